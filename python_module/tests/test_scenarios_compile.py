"""End-to-end compile and validation scenarios, written as a policy author meets them."""
import re

import pytest

import _kestrum_native as native

# A shop with two actions in a namespace; both carry an input record.
SHOP_SCHEMA = """\
namespace Shop {
  entity User;
  entity Order;
  action checkout appliesTo {
    principal: User,
    resource: Order,
    context: { input: { amount: Long, coupon: String } }
  };
  action browse appliesTo {
    principal: User,
    resource: Order,
    context: { input: { page: Long } }
  };
}
"""

CHECKOUT = 'Shop::Action::"checkout"'

# A custom event schema: one decision event with a pin, and a one-day cap.
DAY_EVENTS = """\
max_window = 1d
decision event <A>::request {
    ...inputs(A),
    pin who: principalType(A) = principal,
}
"""


def compile_error(function, *args):
    with pytest.raises(RuntimeError) as caught:
        function(*args)
    return str(caught.value)


def errors_of(policy, schema=SHOP_SCHEMA, events=None):
    report = native.validate_policy(policy, schema, events)
    assert report["passed"] is (not report["errors"])
    return report["errors"]


# --- lower_to_cedar ---------------------------------------------------------

def test_temporal_blocks_become_context_attributes_numbered_per_policy():
    policy = f"""
forbid(principal, action == {CHECKOUT}, resource)
when temporal {{ formerly within 1h {CHECKOUT}::request{{}} }}
unless temporal {{ previous within 5m {CHECKOUT}::request{{}} }};
forbid(principal, action == {CHECKOUT}, resource)
when temporal {{ formerly within 2h {CHECKOUT}::request{{}} }};
"""
    text = native.lower_to_cedar(policy, SHOP_SCHEMA)
    assert "temporal" not in text.replace("__temporal_", "")
    first, second = text.split("\n\nforbid") if "\n\nforbid" in text else text.split("\nforbid", 1)
    assert "context.policy_0__temporal_0" in first
    assert "context.policy_0__temporal_1" in first
    # The unless clause is negated and joined after the when clause.
    assert re.search(r"context\.policy_0__temporal_0\)?\s*&&\s*\(?!\s*\(?context\.policy_0__temporal_1", first)
    # The key counter restarts with the second policy.
    assert "context.policy_1__temporal_0" in second
    assert "policy_1__temporal_1" not in second


def test_record_values_are_numbered_in_key_order_and_unless_is_negated():
    request = f"{CHECKOUT}::request{{}}"
    text = native.lower_to_cedar(
        f"permit(principal, action, resource) when {{ {{b: temporal {{ formerly within 1h {request} }}, "
        f"a: temporal {{ previous within 1h {request} }}}}.a }} unless temporal {{ formerly within 1m {request} }};",
        SHOP_SCHEMA)
    flat = re.sub(r"\s+", " ", text)
    assert "{a: context.policy_0__temporal_0, b: context.policy_0__temporal_1}.a" in flat
    assert "!(context.policy_0__temporal_2)" in flat


def test_conditions_join_left_to_right_and_a_bare_policy_gets_true():
    text = native.lower_to_cedar(
        'permit(principal, action, resource) when { 1 == 1 } unless { 2 == 2 } when { 3 == 3 };\n'
        'permit(principal, action, resource);', SHOP_SCHEMA)
    first, second = re.sub(r"\s+", " ", text).split("; ")
    assert "when { ((1 == 1) && (!(2 == 2))) && (3 == 3) }" in first
    assert second.endswith("when { true };")


def test_annotations_keep_the_later_duplicate_and_empty_values():
    text = native.lower_to_cedar(
        '@id("first") @id("second") @marker\npermit(principal, action, resource);', SHOP_SCHEMA)
    assert '@id("second")' in text
    assert "first" not in text
    assert '@marker("")' in text


def test_scopes_are_kept_exactly_as_written():
    text = native.lower_to_cedar(
        f'permit(principal == Shop::User::"alice", action in [{CHECKOUT}, Shop::Action::"browse"], '
        f'resource is Shop::Order);', SHOP_SCHEMA)
    assert 'principal == Shop::User::"alice"' in text
    assert re.search(r'action in \[Shop::Action::"checkout",\s*Shop::Action::"browse"\]', text)
    assert "resource is Shop::Order" in text


def test_own_cedar_macro_is_expanded_before_lowering():
    policy = """
def cedar is_big(?x) { ?x > 100 };
permit(principal, action, resource) when { is_big(context.input.amount) };
"""
    text = native.lower_to_cedar(policy, SHOP_SCHEMA)
    assert "is_big" not in text and "def" not in text
    # `a > b` lowers to the negation of `a <= b`.
    assert re.search(r"!\(+context\.input\)?\.amount\)? <= 100\)", text)


def test_library_macros_compile_and_the_policy_may_shadow_them():
    library = f"""
forbid(principal, action == {CHECKOUT}, resource)
when temporal {{ (count_within(1h, {CHECKOUT}::request{{}})) > 3 }};
"""
    assert "context.policy_0__temporal_0" in native.lower_to_cedar(library, SHOP_SCHEMA)
    # A policy's own count_within replaces the library's (here with one parameter);
    # the other library macros stay callable.
    own = f"""
def temporal count_within(?s) {{ count for ($t: Timepoint). where (formerly within 1m (?s && tp($t))) }};
forbid(principal, action == {CHECKOUT}, resource)
when temporal {{ (count_within({CHECKOUT}::request{{}})) > 3 }}
when temporal {{ (sum_within(a, 1h, {CHECKOUT}::request{{input.amount: a}})) > 500 }};
"""
    text = native.lower_to_cedar(own, SHOP_SCHEMA)
    assert "policy_0__temporal_1" in text
    # Called with the library's arity, the policy's own one-parameter definition wins.
    wrong = own.replace(f"count_within({CHECKOUT}", f"count_within(1h, {CHECKOUT}")
    assert compile_error(native.lower_to_cedar, wrong, SHOP_SCHEMA) == \
        "macro `count_within` expects 1 argument(s), got 2"


def test_macro_misuse_reports_the_expansion_message():
    cases = [
        ("permit(principal, action, resource) when { nosuch(1) };",
         "unknown function or macro `nosuch` (not a Cedar built-in and not a declared macro)"),
        ("permit(principal, action, resource) when temporal { nosuch(1h) };",
         "unknown macro `nosuch` (no declared `def temporal`)"),
        ("permit(principal, action, resource) when { count_within(1, 2) };",
         "macro `count_within` is a temporal macro and cannot be called in a cedar expression position"),
        (f"permit(principal, action, resource) when temporal {{ count_within(1h, {CHECKOUT}::request{{}}) }};",
         "macro `count_within` is an aggregation macro; it must appear as a comparison operand "
         "(e.g. `exists (n: Long). ((…) == n && n > 0)`), not as a standalone condition"),
    ]
    for policy, message in cases:
        assert compile_error(native.lower_to_cedar, policy, SHOP_SCHEMA) == message, policy


def test_array_constants_in_temporal_predicates_are_refused():
    policy = f"""
permit(principal, action, resource) when temporal {{ formerly within 1h {CHECKOUT}::request{{input.coupon: ["a", "b"]}} }};
"""
    assert compile_error(native.lower_to_cedar, policy, SHOP_SCHEMA) == (
        "temporal predicate arguments cannot contain array constants (e.g. `field: [\"a\", \"b\"]`); "
        "use scalar values or `context` field references instead")
    nested = f"""
permit(principal, action, resource)
when temporal {{ (count for (t: Timepoint). where (formerly within 1h ({CHECKOUT}::request{{input.coupon: ["x"]}} && tp(t)))) > 1 }};
"""
    assert compile_error(native.lower_to_cedar, nested, SHOP_SCHEMA).startswith(
        "temporal predicate arguments cannot contain array constants")


# --- cedar_schema -----------------------------------------------------------

def test_schema_gains_one_required_boolean_per_block_on_the_scoped_actions():
    policy = f"""
forbid(principal, action == {CHECKOUT}, resource)
when temporal {{ formerly within 1h {CHECKOUT}::request{{}} }};
forbid(principal, action, resource)
when temporal {{ formerly within 1h {CHECKOUT}::request{{}} }};
"""
    text = native.cedar_schema(policy, SHOP_SCHEMA)
    assert "namespace Shop" in text
    checkout = text[text.index('action "checkout"') if 'action "checkout"' in text else text.index("action checkout"):]
    checkout = checkout[:checkout.index("};") + 2]
    browse = text[text.index('action "browse"') if 'action "browse"' in text else text.index("action browse"):]
    browse = browse[:browse.index("};") + 2]
    # The first block is scoped to checkout only; the second to every action.
    assert re.search(r'"?policy_0__temporal_0"?\s*:\s*Bool\b', checkout)
    assert re.search(r'"?policy_1__temporal_0"?\s*:\s*Bool\b', checkout)
    assert "policy_0__temporal_0" not in browse
    assert re.search(r'"?policy_1__temporal_0"?\s*:\s*Bool\b', browse)
    assert "policy_0__temporal_0?" not in text


def test_schema_without_temporal_blocks_is_the_base_schema():
    plain = native.cedar_schema("permit(principal, action, resource);", SHOP_SCHEMA)
    assert "__temporal_" not in plain
    assert "amount" in plain and "coupon" in plain and "page" in plain


def test_schema_errors_of_the_augmentation():
    missing_ns = 'permit(principal, action == Other::Action::"x", resource) when temporal { formerly within 1h Other::Action::"x"::request{} };'
    assert compile_error(native.cedar_schema, missing_ns, SHOP_SCHEMA) == \
        "schema augmentation failed: namespace `Other` not found in schema"
    missing_action = missing_ns.replace("Other::", "Shop::")
    assert compile_error(native.cedar_schema, missing_action, SHOP_SCHEMA) == \
        "schema augmentation failed: action `x` not found in schema"
    entity_context = "entity U; entity D; action a appliesTo { principal: U, resource: D, context: U };"
    assert compile_error(
        native.cedar_schema,
        'permit(principal, action, resource) when temporal { formerly within 1h Action::"a"::request{} };',
        entity_context) == "schema augmentation failed: action `a` context is not a record type"


MIXED_SCHEMA = """\
type Ctx = { input: { n: Long } };
entity U;
entity D;
action a appliesTo { principal: U, resource: D, context: Ctx };
action b;
namespace Z {
  entity E;
  action c appliesTo { principal: E, resource: E };
}
"""


def test_unconstrained_policies_reach_every_requestable_action_across_namespaces():
    text = native.cedar_schema(
        'permit(principal, action, resource) when temporal { formerly within 1h Action::"a"::request{} };',
        MIXED_SCHEMA)
    body = lambda name: text[text.index(f'action "{name}"'):].split("};", 1)[0]
    # The common-type context is inlined so that the key can be added to it.
    assert re.search(r"input: \{\s*n: Long\s*\},\s*policy_0__temporal_0: Bool", body("a"))
    assert "policy_0__temporal_0: Bool" in body("c")
    # An action without appliesTo can never be requested and gets nothing.
    assert 'action "b";' in text
    # An equality scope on that action resolves to nothing: no attribute, no error.
    only_b = native.cedar_schema(
        'permit(principal, action == Action::"b", resource) when temporal { formerly within 1h Action::"a"::request{} };',
        MIXED_SCHEMA)
    assert "__temporal_" not in only_b


# --- event schemas ------------------------------------------------------------

@pytest.mark.parametrize("events, message", [
    ("  \n\t", "event schema error: event_schema_str was given an empty event schema, which declares no "
     "events (so authorization could never run); omit event_schema_str to use the default "
     "request/response schema, or pass a schema that declares a `decision` event"),
    ("decision event <A>::request { ...principalType(A) }",
     "event schema error: selector `principalType` cannot be spread (it yields entity types, not a field "
     "record); use it as a field type instead"),
    ("decision event <A>::request { x: inputs(A) }",
     "event schema error: selector `inputs` cannot be used as a field type (it yields a field record, "
     "not a type); spread it with `...` instead"),
    ("decision event <A>::request { a: String, a: Long }",
     "event schema error: event-schema field `a` is defined more than once on `browse::request`; field "
     "names must be unique at each level"),
    ("decision event <A>::request { ...inputs(A), input: String }",
     "event schema error: event-schema field `input` (injected on `browse::request`) collides with the "
     "`input` field group produced by a spread; a named field may not shadow a spread group"),
    ("decision event <A>::request { input: String, ...inputs(A) }",
     "event schema error: the `input` field group produced by `...inputs(A)` (on `browse::request`) "
     "collides with another field named `input`; a spread group and a named field may not share a name"),
])
def test_event_schema_errors_carry_their_exact_texts(events, message):
    # Actions expand in id order, so browse comes before checkout.
    assert compile_error(native.lower_to_cedar, "permit(principal, action, resource);", SHOP_SCHEMA, events) \
        == message


def test_event_schema_parse_errors_are_prefixed():
    message = compile_error(native.validate_policy, "permit(principal, action, resource);", SHOP_SCHEMA,
                            "event <A>::request {")
    assert message.startswith("event schema error: event schema parse error: ")


def test_an_unparsable_policy_schema_fails_in_event_expansion():
    message = compile_error(native.lower_to_cedar, "permit(principal, action, resource);", "entity ;")
    assert message.startswith("event schema error: parse action schema: ")


# --- validate_policy: windows --------------------------------------------------

def window_policy(window, op="formerly"):
    return (f"forbid(principal, action == {CHECKOUT}, resource) "
            f"when temporal {{ {op} within {window} {CHECKOUT}::request{{}} }};")


def exceeds(window, cap):
    return (f"temporal window `{window}` exceeds the maximum allowed window `{cap}` set by the event "
            f"schema's `max_window`; shorten this window to at most `{cap}`, or raise `max_window` in "
            f"the event schema")


@pytest.mark.parametrize("window, events, expected", [
    ("24h", None, []),
    ("1440m", None, []),
    ("86400s", None, []),
    ("25h", None, [exceeds("25h", "24h")]),
    ("1441m", None, [exceeds("1441m", "24h")]),
    ("1d", DAY_EVENTS, []),
    ("25h", DAY_EVENTS, [exceeds("25h", "1d")]),
    ("-5m", None, ["temporal window `-5m` must be positive; a zero or negative window matches no events, "
                   "silently disabling this guard"]),
    ("0s", None, ["temporal window `0s` must be positive; a zero or negative window matches no events, "
                  "silently disabling this guard"]),
    ("106751991167300d", "max_window = 106751991167300d\n" + DAY_EVENTS.split("\n", 1)[1], []),
    ("106751991167301d", None, ["temporal window `106751991167301d` is too large; its length in seconds "
                                "overflows a 64-bit integer. Use a smaller window."]),
])
def test_window_caps(window, events, expected):
    assert errors_of(window_policy(window), events=events) == expected


def test_windows_inside_library_macros_are_capped_after_expansion():
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) "
              f"when temporal {{ (count_within(91m, {CHECKOUT}::request{{}})) > 3 }};")
    assert errors_of(policy) == []
    ninety = DAY_EVENTS.replace("max_window = 1d", "max_window = 90m")
    assert errors_of(policy, events=ninety) == [exceeds("91m", "90m")]
    assert errors_of(policy.replace("91m", "25h")) == [exceeds("25h", "24h")]


def test_every_temporal_operator_is_capped_separately():
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) when temporal {{ "
              f"previous within 2d {CHECKOUT}::request{{}} && "
              f"!(formerly within 30h {CHECKOUT}::request{{}}) && "
              f"({CHECKOUT}::request{{}} since within 3d {CHECKOUT}::request{{}}) }};")
    assert errors_of(policy) == [exceeds("2d", "24h"), exceeds("30h", "24h"), exceeds("3d", "24h")]


# --- validate_policy: types, events, fields ---------------------------------------

STATIC = "this `when`/`unless` conjunct does not vary with the current timepoint; it monitors nothing"


def test_a_context_only_block_monitors_nothing():
    policy = f"forbid(principal, action == {CHECKOUT}, resource) when temporal {{ context.input.amount > 5 }};"
    assert errors_of(policy) == [STATIC]
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) "
              f"when temporal {{ formerly within 1h context.input.amount > 5 }};")
    assert errors_of(policy) == ["this temporal operator's body does not vary with the current timepoint; "
                                 "it monitors nothing"]


def test_a_bound_variable_makes_the_comparison_vary():
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) "
              f"when temporal {{ exists (x: Long). (formerly within 1h {CHECKOUT}::request{{input.amount: x}} && x > 5) }};")
    assert errors_of(policy) == []


def test_unknown_events_and_fields_are_reported():
    unknown_event = (f"forbid(principal, action == {CHECKOUT}, resource) "
                     f"when temporal {{ formerly within 1h {CHECKOUT}::refund{{}} }};")
    assert errors_of(unknown_event) == [
        'predicate `Shop::Action::"checkout"::refund` does not name a declared event '
        '(no event kind `refund` derived for action `checkout`)']
    unknown_action = (f"forbid(principal, action == {CHECKOUT}, resource) "
                      f'when temporal {{ formerly within 1h Shop::Action::"pay"::request{{}} }};')
    assert errors_of(unknown_action) == [
        'predicate `Shop::Action::"pay"::request` does not name a declared event '
        '(no event kind `request` derived for action `pay`)']
    unknown_field = (f"forbid(principal, action == {CHECKOUT}, resource) "
                     f"when temporal {{ formerly within 1h {CHECKOUT}::request{{input.total: 3}} }};")
    # The default schema's fields, sorted, with the input group flattened.
    assert errors_of(unknown_field) == [
        'predicate `Shop::Action::"checkout"::request` mentions field `input.total`, which is not declared '
        'on that event (declared fields: callerPrincipal, callerResource, input.amount, input.coupon, '
        'requestId, sessionId)']
    group = unknown_field.replace("input.total: 3", "input: 5")
    assert errors_of(group) == [
        'predicate `Shop::Action::"checkout"::request` mentions `input`, which is a field group, not a '
        'field; address a field inside it (e.g. `input.<field>`)',
        "argument `input` of `checkout` expects `object` but got `int`"]


def test_unknown_actions_in_scopes():
    # Without a temporal block the Cedar validator reports it; with one, the
    # schema cannot be augmented and the compile fails.
    report = native.validate_policy('permit(principal, action == Shop::Action::"pay", resource);', SHOP_SCHEMA)
    assert report["passed"] is False
    assert any("Shop::Action::\"pay\"" in text for text in report["errors"])
    assert compile_error(
        native.validate_policy,
        'permit(principal, action == Shop::Action::"pay", resource) '
        'when temporal { formerly within 1h Shop::Action::"pay"::request{} };',
        SHOP_SCHEMA) == "schema augmentation failed: action `pay` not found in schema"


def test_custom_event_schema_decides_which_fields_exist():
    # The custom schema has no requestId field, the default one does.
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) "
              f'when temporal {{ formerly within 1h {CHECKOUT}::request{{requestId: "r1"}} }};')
    assert errors_of(policy) == []
    # Pins are declared fields too.
    assert errors_of(policy, events=DAY_EVENTS) == [
        'predicate `Shop::Action::"checkout"::request` mentions field `requestId`, which is not declared '
        'on that event (declared fields: input.amount, input.coupon, who)']


def test_type_errors_in_temporal_predicates():
    mismatched = (f"forbid(principal, action == {CHECKOUT}, resource) "
                  f'when temporal {{ formerly within 1h {CHECKOUT}::request{{input.amount: "many"}} }};')
    assert errors_of(mismatched) == ["argument `input.amount` of `checkout` expects `int` but got `string`"]
    ordering = (f"forbid(principal, action == {CHECKOUT}, resource) "
                f"when temporal {{ exists (c: String). (formerly within 1h {CHECKOUT}::request{{input.coupon: c}} && c > 5) }};")
    expected = ["comparison requires numeric operands on both sides, got `string` and `int`"]
    assert errors_of(ordering) == expected
    # Two actions in scope give the same typing finding once.
    both = ordering.replace(f"action == {CHECKOUT}", f'action in [{CHECKOUT}, Shop::Action::"browse"]')
    assert errors_of(both) == expected
    long_tp = (f"forbid(principal, action == {CHECKOUT}, resource) "
               f"when temporal {{ exists (t: Long). ({CHECKOUT}::request{{}} && tp(t)) }};")
    assert errors_of(long_tp) == ["`tp(t)` binds `t` to the current timepoint, but `t` is declared `int`; "
                                  "a `tp` variable must be declared `Timepoint`"]


def test_cedar_findings_come_before_temporal_findings():
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) when temporal {{ formerly within 2d {CHECKOUT}::request{{}} }};\n"
              f"permit(principal, action == {CHECKOUT}, resource) when {{ context.nope }};")
    errors = errors_of(policy)
    assert len(errors) == 2
    assert errors[1] == exceeds("2d", "24h")
    assert "nope" in errors[0]


def test_empty_policy_source_passes():
    assert native.validate_policy("", SHOP_SCHEMA) == {"passed": True, "errors": [], "warnings": []}


def test_a_program_with_findings_still_compiles():
    policy = window_policy("2d")
    assert errors_of(policy)
    assert "policy_0__temporal_0" in native.lower_to_cedar(policy, SHOP_SCHEMA)
    assert "policy_0__temporal_0" in native.cedar_schema(policy, SHOP_SCHEMA)


# --- event schema expansion against awkward policy schemas ----------------------

PERMIT_ALL = "permit(principal, action, resource);"


def one_action(input_type, prelude=""):
    return (f"{prelude}entity U; action v appliesTo "
            f"{{ principal: U, resource: U, context: {{ input: {input_type} }} }};")


def nested_records(count):
    """An input type of `count` nested records, the input record itself included."""
    return "{ a: " * (count - 1) + "Long" + " }" * (count - 1)


FAN_OUT = "".join(f"type R{i} = {{ a: R{i + 1}, b: R{i + 1} }}; " for i in range(12)) + \
    "type R12 = { a: Long, b: Long }; "


@pytest.mark.parametrize("schema, message", [
    # An input as deep as the schema reader lets types nest expands.
    (one_action(nested_records(127)), None),
    (one_action("Node", "type Node = { next: Node }; "),
     "event schema error: event-schema field type aliases through more than 64 common types; the action "
     "schema likely has a cyclic type definition"),
    (one_action("{ x: A }", "type A = B; type B = A; "),
     "event schema error: event-schema field type aliases through more than 64 common types; the action "
     "schema likely has a cyclic type definition"),
    (one_action("R0", FAN_OUT),
     "event schema error: event-schema field record expands to more than 10000 fields; the action schema "
     "likely has a type whose nesting fans out exponentially"),
    (one_action("{ t: Other::Thing }", "namespace Other { entity E; } "),
     "event schema error: type reference `Other::Thing` does not resolve to a declared common type"),
])
def test_runaway_or_dangling_input_types_end_with_a_message(schema, message):
    if message is None:
        assert native.lower_to_cedar(PERMIT_ALL, schema)
    else:
        assert compile_error(native.lower_to_cedar, PERMIT_ALL, schema) == message


def test_an_input_one_record_deeper_than_the_schema_allows_names_the_limit():
    message = compile_error(native.lower_to_cedar, PERMIT_ALL, one_action(nested_records(128)))
    assert message.startswith("event schema error: parse action schema: types nest deeper than 128 levels"), message


def test_namespaces_expand_in_order_of_their_last_name():
    schema = ("namespace A::B { entity U; action x appliesTo { principal: U, resource: U }; }\n"
              "namespace B::A { entity U; action y appliesTo { principal: U, resource: U }; }")
    # B::A (last name A) comes first, so its action is the one named.
    assert compile_error(native.lower_to_cedar, PERMIT_ALL, schema,
                         "decision event <A>::request { a: String, a: Long }") == \
        "event schema error: event-schema field `a` is defined more than once on `y::request`; field " \
        "names must be unique at each level"


def test_a_non_record_input_gives_an_empty_input_group():
    policy = 'forbid(principal, action, resource) when temporal { formerly within 1h Action::"v"::request{input.x: 1} };'
    assert errors_of(policy, schema=one_action("String")) == [
        'predicate `Action::"v"::request` mentions field `input.x`, which is not declared on that event '
        '(declared fields: callerPrincipal, callerResource, requestId, sessionId)']


# --- lowering failures -----------------------------------------------------------

def test_lowering_and_expansion_failures_surface_with_their_texts():
    assert compile_error(native.lower_to_cedar, "permit(principal == ?principal, action, resource);",
                         SHOP_SCHEMA).startswith("policy is not static (contains a template slot): ")
    assert compile_error(native.lower_to_cedar, "permit(principal, action, resource) when { ?p };",
                         SHOP_SCHEMA) == "stray macro parameter reference `?p` outside a macro body"
    # An array constant in a later policy is still found.
    policies = "\n".join(
        f"permit(principal, action, resource) when temporal {{ formerly within 1h {CHECKOUT}::request{{{arg}}} }};"
        for arg in ["", "input.amount: [1]", "input.amount: [2]"])
    assert compile_error(native.lower_to_cedar, policies, SHOP_SCHEMA).startswith(
        "temporal predicate arguments cannot contain array constants")


# --- validate_policy: entity literals and context fields ---------------------------

@pytest.mark.parametrize("argument, expected", [
    ('callerResource: Shop::Nope::"x"',
     ["unknown entity type `Shop::Nope`; known entity types: Shop::Order, Shop::User"]),
    ("input.amount: context.input.amount", []),
    ("input.amount: context.input.coupon", ["argument `input.amount` of `checkout` expects `int` but got `string`"]),
    ("input.amount: context.input.nope", ["record has no field `nope` in `context.input.nope` path"]),
])
def test_entity_literals_and_context_fields_in_predicates(argument, expected):
    policy = (f"forbid(principal, action == {CHECKOUT}, resource) "
              f"when temporal {{ formerly within 1h {CHECKOUT}::request{{{argument}}} }};")
    assert errors_of(policy) == expected


def test_findings_of_one_block_follow_the_checker_order():
    scope = f'action in [{CHECKOUT}, Shop::Action::"browse"]'
    request = f"{CHECKOUT}::request"
    # Field access alike in every action in scope is reported once; typing too.
    field = (f"forbid(principal, {scope}, resource) "
             f"when temporal {{ formerly within 1h {request}{{input.amount: context.input.nope}} }};")
    assert errors_of(field) == ["record has no field `nope` in `context.input.nope` path"]
    # Window caps, then the conjuncts that do not vary, then typing.
    mixed = (f"forbid(principal, {scope}, resource) "
             f'when temporal {{ formerly within 30h {request}{{}} && 1 == "a" }};')
    assert errors_of(mixed) == [exceeds("30h", "24h"), STATIC,
                                "equality requires both sides to have the same type, got `int` and `string`"]


@pytest.mark.parametrize("condition, expected", [
    (f"(sum_within(a, 1h, {CHECKOUT}::request{{input.amount: a}})) > 500", []),
    (f"(count_distinct_within(c, 1h, {CHECKOUT}::request{{input.coupon: c}})) > 2", []),
    (f"bind(k, count_within(1h, {CHECKOUT}::request{{}}), k > 3)", []),
    # The library's sum binder is a Long, so a String field rejects it.
    (f"(sum_within(c, 1h, {CHECKOUT}::request{{input.coupon: c}})) > 500",
     ["argument `input.coupon` of `checkout` expects `string` but got `int`"]),
    (f"({CHECKOUT}::request{{}} since within 1h context.input.amount > 3)",
     ["the right side of `since` does not vary with the current timepoint; it monitors nothing"]),
])
def test_library_macros_validate_after_expansion(condition, expected):
    policy = f"forbid(principal, action == {CHECKOUT}, resource) when temporal {{ {condition} }};"
    assert errors_of(policy) == expected


def test_an_existing_context_attribute_named_like_a_key_becomes_a_required_boolean():
    schema = ("entity U; action v appliesTo { principal: U, resource: U, "
              "context: { policy_0__temporal_0?: Long, input: { n: Long } } };")
    request = 'Action::"v"::request{}'
    text = native.cedar_schema(
        f"permit(principal, action, resource) when {{ temporal {{ formerly within 1h {request} }} "
        f"&& temporal {{ previous within 1h {request} }} }};", schema)
    assert "policy_0__temporal_0: Bool," in text and "policy_0__temporal_1: Bool" in text
    assert "?" not in text and "Long\n    }," in text
