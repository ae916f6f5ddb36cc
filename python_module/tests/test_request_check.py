"""Requests are checked against the policy schema before they are decided, and
their inputs are read as the schema declares them.

One table of requests goes through the three roads to a decision: the module
function `authorize_request`, a `NativeAuthorizer`, and the decision events
of `replay`. Where cedarpy is installed, Cedar's own engine answers the same
requests with the same schema and policies as a peer."""

import json

import pytest

import _kestrum_native as native
from conftest import ALICE, DOC, logged

SCHEMA = """\
entity User;
entity Document;
entity Level enum ["low", "high"];
action view appliesTo {
    principal: User, resource: Document,
    context: { input: {
        amount: Long,
        ip?: ipaddr, level?: decimal, owner?: User, tags?: Set<String>,
        meta?: { note: String }, when?: datetime, span?: duration, grade?: Level,
    } },
};
action delete appliesTo { principal: User, resource: Document };
"""

# Each forbid names the one input it reads, so that the answer shows whether
# that input was read as its declared type.
POLICY = """\
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource) when { context.input.amount > 1000 };
forbid(principal, action == Action::"view", resource)
    when { context.input has ip && context.input.ip.isInRange(ip("10.0.0.0/8")) };
forbid(principal, action == Action::"view", resource)
    when { context.input has level && context.input.level.greaterThan(decimal("2.5")) };
forbid(principal, action == Action::"view", resource)
    when { context.input has owner && context.input.owner == User::"mallory" };
forbid(principal, action == Action::"view", resource)
    when { context.input has when && context.input.when == datetime("2020-01-01") };
forbid(principal, action == Action::"view", resource)
    when { context.input has span && context.input.span.toMinutes() > 60 };
forbid(principal, action == Action::"delete", resource) unless { principal == User::"admin" };
"""

VIEW = "Action::view"
ADMIN = 'User::"admin"'


def amount(**more):
    return json.dumps({"amount": 5, **more})


# (name, action, principal, input_json, decision)
CASES = [
    # Requests that fit keep their answers.
    ("fits", VIEW, ALICE, amount(), "Allow"),
    ("fits, forbidden", VIEW, ALICE, '{"amount": 5000}', "Deny"),
    ("quoted action", 'Action::"view"', ALICE, amount(), "Allow"),
    ("declared action without context", "Action::delete", ADMIN, "{}", "Allow"),
    # Inputs that do not fit the declared type.
    ("long as a string", VIEW, ALICE, '{"amount": "5000"}', "Deny"),
    ("long as a float", VIEW, ALICE, '{"amount": 5000.0}', "Deny"),
    ("long as null", VIEW, ALICE, '{"amount": null}', "Deny"),
    ("long as a boolean", VIEW, ALICE, '{"amount": true}', "Deny"),
    ("long as a list", VIEW, ALICE, '{"amount": [5000]}', "Deny"),
    ("required attribute missing", VIEW, ALICE, '{"amt": 5000}', "Deny"),
    ("no input at all", VIEW, ALICE, "{}", "Deny"),
    ("undeclared attribute", VIEW, ALICE, amount(extra=1), "Deny"),
    ("input where the action declares no context", "Action::delete", ADMIN, amount(), "Deny"),
    ("set element of another type", VIEW, ALICE, amount(tags=[1]), "Deny"),
    ("set as a string", VIEW, ALICE, amount(tags="a"), "Deny"),
    ("nested record missing its attribute", VIEW, ALICE, amount(meta={}), "Deny"),
    ("nested record with an undeclared attribute", VIEW, ALICE, amount(meta={"note": "n", "x": 1}), "Deny"),
    ("nested record attribute of another type", VIEW, ALICE, amount(meta={"note": 1}), "Deny"),
    ("ipaddr that does not parse", VIEW, ALICE, amount(ip="nope"), "Deny"),
    ("ipaddr built by another function", VIEW, ALICE, amount(ip={"fn": "decimal", "arg": "1.0"}), "Deny"),
    ("entity of another type", VIEW, ALICE, amount(owner={"type": "Document", "id": "mallory"}), "Deny"),
    ("entity as a uid text", VIEW, ALICE, amount(owner='User::"bob"'), "Deny"),
    ("datetime that does not parse", VIEW, ALICE, amount(when="yesterday"), "Deny"),
    ("enumerated entity of an undeclared id", VIEW, ALICE, amount(grade={"type": "Level", "id": "mid"}), "Deny"),
    ("enumerated entity of a declared id", VIEW, ALICE, amount(grade={"type": "Level", "id": "low"}), "Allow"),
    # Actions, principals and resources the schema does not allow.
    ("action with a trailing blank", "Action::delete ", ADMIN, "{}", "Deny"),
    ("action in another case", "Action::Delete", ADMIN, "{}", "Deny"),
    ("undeclared action", "Action::nope", ADMIN, "{}", "Deny"),
    ("empty action text", "", ADMIN, "{}", "Deny"),
    ("undeclared principal type", VIEW, 'Nope::"alice"', amount(), "Deny"),
    ("principal type the action does not apply to", VIEW, 'Document::"alice"', amount(), "Deny"),
    # Typed forms, each read as its declared type.
    ("ipaddr from a string", VIEW, ALICE, amount(ip="10.1.2.3"), "Deny"),
    ("ipaddr outside the range", VIEW, ALICE, amount(ip="192.168.1.1"), "Allow"),
    ("ipaddr from __extn", VIEW, ALICE, amount(ip={"__extn": {"fn": "ip", "arg": "10.1.2.3"}}), "Deny"),
    ("ipaddr from fn and arg", VIEW, ALICE, amount(ip={"fn": "ip", "arg": "10.1.2.3"}), "Deny"),
    ("decimal from a string", VIEW, ALICE, amount(level="3.0"), "Deny"),
    ("decimal below the bound", VIEW, ALICE, amount(level="1.5"), "Allow"),
    ("decimal from __extn", VIEW, ALICE, amount(level={"__extn": {"fn": "decimal", "arg": "3.0"}}), "Deny"),
    ("entity from __entity", VIEW, ALICE, amount(owner={"__entity": {"type": "User", "id": "mallory"}}), "Deny"),
    ("entity from type and id", VIEW, ALICE, amount(owner={"type": "User", "id": "mallory"}), "Deny"),
    ("another entity", VIEW, ALICE, amount(owner={"type": "User", "id": "bob"}), "Allow"),
    ("datetime from a string", VIEW, ALICE, amount(when="2020-01-01T00:00:00Z"), "Deny"),
    ("datetime from fn and arg", VIEW, ALICE, amount(when={"fn": "datetime", "arg": "2020-01-01"}), "Deny"),
    ("another datetime", VIEW, ALICE, amount(when="2021-06-01"), "Allow"),
    ("duration from a string", VIEW, ALICE, amount(span="2h"), "Deny"),
    ("short duration", VIEW, ALICE, amount(span="30m"), "Allow"),
    ("set and record that fit", VIEW, ALICE, amount(tags=["a", "b"], meta={"note": "n"}), "Allow"),
]


def ids(cases):
    return [case[0] for case in cases]


@pytest.mark.parametrize("name, action, principal, input_json, decision", CASES, ids=ids(CASES))
def test_authorize_request(name, action, principal, input_json, decision):
    assert native.authorize_request(POLICY, SCHEMA, action, principal, DOC, input_json) == decision


def test_native_authorizer_answers_the_whole_table_in_one_history():
    authorizer = native.NativeAuthorizer(POLICY, SCHEMA)
    answers = [authorizer.authorize_request(action, principal, DOC, input_json)
               for _, action, principal, input_json, _ in CASES]
    assert answers == [decision for *_, decision in CASES]


def test_replay_answers_the_table_from_a_trace():
    # The trace gives each request as the module builds it: the input in
    # the request context and in the arguments. Texts the trace reader cannot
    # take as an action (the empty one) are left out.
    rows = [case for case in CASES if case[1] and '"' not in case[1] and case[1] == case[1].strip()]
    lines = []
    for k, (_, action, principal, input_json, _) in enumerate(rows):
        path, _, action_id = action.rpartition("::")
        value = json.loads(input_json)
        context = f"request_context(input: {logged(value)}) " if value else ""
        args = f"input: {logged(value)}, " if value else ""
        lines.append(f"@{k} scope(principal: {principal}, resource: {DOC}) {context}"
                     f'{path}::"{action_id}"::request({args}callerPrincipal: {principal})')
    report = native.replay(POLICY, SCHEMA, "\n".join(lines)).split("\n")
    expected = [f"@{k} (time point {k}): {'true' if row[4] == 'Allow' else 'false'}" for k, row in enumerate(rows)]
    assert report == expected
    assert len(rows) > len(CASES) - 6


def test_a_namespaced_schema_needs_the_namespace():
    schema = "namespace App { entity User; entity Document; action view appliesTo { principal: User, resource: Document }; }"
    policy = 'permit(principal, action == App::Action::"view", resource);'
    principal, resource = 'App::User::"alice"', 'App::Document::"doc"'
    assert native.authorize_request(policy, schema, "App::Action::view", principal, resource, "{}") == "Allow"
    assert native.authorize_request(policy, schema, "Action::view", principal, resource, "{}") == "Deny"
    assert native.authorize_request(policy, schema, "App::Action::view", ALICE, resource, "{}") == "Deny"
    assert native.authorize_request(policy, schema, "App::Action::view", principal, principal, "{}") == "Deny"


def test_a_schema_without_actions_decides_nothing():
    assert native.authorize_request("permit(principal, action, resource);", "entity User;", VIEW, ALICE, DOC,
                                    '{"anything": 1}') == "NoDecision"


def test_a_request_that_does_not_fit_still_joins_the_history():
    # Views count whether they fit or not; a view whose action text has a
    # trailing blank is counted under its own name, never as a view.
    policy = """\
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{})) > 2 };
"""
    schema = ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
              "context: { input: { n: Long } } };")
    authorizer = native.NativeAuthorizer(policy, schema)
    answers = [authorizer.authorize_request("Action::view ", ALICE, DOC, '{"n": 1}') for _ in range(3)]
    answers += [authorizer.authorize_request(VIEW, ALICE, DOC, '{"n": 1}')]
    answers += [authorizer.authorize_request(VIEW, ALICE, DOC, '{"n": "1"}') for _ in range(2)]
    # The two misfit views and this one make three.
    answers += [authorizer.authorize_request(VIEW, ALICE, DOC, '{"n": 1}')]
    assert answers == ["Deny", "Deny", "Deny", "Allow", "Deny", "Deny", "Deny"]


def test_typed_inputs_compare_as_their_type_in_the_history():
    # The same address given in three forms counts three times; another
    # address has its own count.
    policy = """\
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{ input.ip: context.input.ip })) > 2 };
"""
    schema = ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
              "context: { input: { ip: ipaddr } } };")
    forms = ['"10.1.2.3"', '{"__extn": {"fn": "ip", "arg": "10.1.2.3"}}', '{"fn": "ip", "arg": "10.1.2.3/32"}']
    authorizer = native.NativeAuthorizer(policy, schema)
    answers = [authorizer.authorize_request(VIEW, ALICE, DOC, f'{{"ip": {form}}}') for form in forms]
    answers.append(authorizer.authorize_request(VIEW, ALICE, DOC, '{"ip": "10.1.2.4"}'))
    assert answers == ["Allow", "Allow", "Deny", "Allow"]


def test_distinct_aggregates_count_typed_values_once_whatever_their_form():
    policy = """\
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
when temporal { (count_distinct_within(v, 1h, Action::"view"::request{ input.ip: v })) > 1 };
forbid(principal, action == Action::"view", resource)
when temporal { (count_distinct_within(v, 1h, Action::"view"::request{ input.level: v })) > 1 };
"""
    schema = ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
              "context: { input: { ip?: ipaddr, level?: decimal } } };")
    authorizer = native.NativeAuthorizer(policy, schema)
    same = ['{"ip": "10.1.2.3"}', '{"ip": {"fn": "ip", "arg": "10.1.2.3/32"}}',
            '{"level": "1.5"}', '{"level": {"__extn": {"fn": "decimal", "arg": "1.50"}}}']
    assert [authorizer.authorize_request(VIEW, ALICE, DOC, inputs) for inputs in same] == ["Allow"] * 4
    assert authorizer.authorize_request(VIEW, ALICE, DOC, '{"ip": "10.1.2.4"}') == "Deny"


@pytest.mark.parametrize("input_json, message", [
    ("[1]", "input_json must be a JSON object"),
    ('{"amount": ', "EOF while parsing a value at line 1 column 11"),
])
def test_input_that_is_not_an_object_is_still_a_value_error_and_not_recorded(input_json, message):
    authorizer = native.NativeAuthorizer(POLICY, SCHEMA)
    with pytest.raises(ValueError) as caught:
        authorizer.authorize_request(VIEW, ALICE, DOC, input_json)
    assert str(caught.value) == message


def view_schema(context):
    return ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
            f"context: {context} }};")


PERMIT = "permit(principal, action, resource);"
# Each row's policy reads the value a decimal input must keep.
KEEPS_DIGITS = 'permit(principal, action, resource) when { context.input.a == decimal("92233720368547.1234") };'


def permit_when(condition):
    return f"permit(principal, action, resource) when {{ {condition} }};"


def decimal_peer(text):
    return {"input": {"a": {"__extn": {"fn": "decimal", "arg": text}}}}


# Requests whose caller gives all it has: an empty input where the schema
# requires one with nothing in it required, no output (which only response
# events carry), an input of any declared type, a number where a decimal is
# declared, read by its value. Each was answered wrongly before, or stopped
# the process. (name, declared context, policy, input_json, decision, the
# context Cedar is given for the same request, or None where Cedar reads no
# such request).
CALLER_CASES = [
    ("empty input, nothing in it required", "{ input: { note?: String } }", PERMIT, "{}", "Allow",
     {"input": {}}),
    ("empty input, an empty record", "{ input: {} }", PERMIT, "{}", "Allow", {"input": {}}),
    ("empty input, read by a policy", "{ input: { note?: String } }",
     permit_when("context has input && !(context.input has note)"), "{}", "Allow", {"input": {}}),
    ("output declared", "{ input: { ip: String }, output: { ok: Bool } }", PERMIT, '{"ip": "1.2.3.4"}', "Allow",
     None),
    ("an entity input", "{ input: User }", permit_when('context.input == User::"x"'),
     '{"type": "User", "id": "x"}', "Allow", {"input": {"__entity": {"type": "User", "id": "x"}}}),
    ("an escaped entity input", "{ input: User }", PERMIT, '{"__entity": {"type": "User", "id": "x"}}', "Allow",
     {"input": {"__entity": {"type": "User", "id": "x"}}}),
    ("an optional entity input", "{ input?: User }", permit_when('context.input == User::"x"'),
     '{"type": "User", "id": "x"}', "Allow", {"input": {"__entity": {"type": "User", "id": "x"}}}),
    ("an ipaddr input", "{ input: ipaddr }", permit_when('context.input.isInRange(ip("10.0.0.0/8"))'),
     '{"fn": "ip", "arg": "10.1.2.3"}', "Allow", {"input": {"__extn": {"fn": "ip", "arg": "10.1.2.3"}}}),
    ("a decimal input", "{ input: decimal }", permit_when('context.input == decimal("1.5")'),
     '{"fn": "decimal", "arg": "1.5"}', "Allow", {"input": {"__extn": {"fn": "decimal", "arg": "1.5"}}}),
    ("an entity of another type", "{ input: User }", PERMIT, '{"type": "Document", "id": "x"}', "Deny",
     {"input": {"__entity": {"type": "Document", "id": "x"}}}),
    ("a decimal of many digits", "{ input: { a: decimal } }", KEEPS_DIGITS, '{"a": 92233720368547.1234}', "Allow",
     decimal_peer("92233720368547.1234")),
    ("a decimal with trailing zeros", "{ input: { a: decimal } }", permit_when('context.input.a == decimal("1.5")'),
     '{"a": 1.500000}', "Allow", decimal_peer("1.5")),
    ("a decimal of five written places", "{ input: { a: decimal } }",
     permit_when('context.input.a == decimal("1.1")'), '{"a": 1.10000}', "Allow", decimal_peer("1.1")),
    ("a decimal zero with an exponent", "{ input: { a: decimal } }", PERMIT, '{"a": 0e-5}', "Allow",
     decimal_peer("0.0")),
    ("a decimal with a negative exponent", "{ input: { a: decimal } }",
     permit_when('context.input.a == decimal("0.001")'), '{"a": 100e-5}', "Allow", decimal_peer("0.001")),
    ("a whole-number decimal", "{ input: { a: decimal } }", permit_when('context.input.a == decimal("5.0")'),
     '{"a": 5}', "Allow", decimal_peer("5.0")),
    ("a decimal of five places", "{ input: { a: decimal } }", PERMIT, '{"a": 1.00001}', "Deny",
     decimal_peer("1.00001")),
]


@pytest.mark.parametrize("name, context, policy, input_json, decision, peer", CALLER_CASES, ids=ids(CALLER_CASES))
def test_a_request_is_asked_only_for_what_its_caller_gives(name, context, policy, input_json, decision, peer):
    schema = view_schema(context)
    assert native.authorize_request(policy, schema, VIEW, ALICE, DOC, input_json) == decision
    # Twice through one authorizer: the second decision reads the first's history.
    authorizer = native.NativeAuthorizer(policy, schema)
    assert [authorizer.authorize_request(VIEW, ALICE, DOC, input_json) for _ in range(2)] == [decision] * 2


# A trace writes its own numbers, as written; its requests are the rest. A
# typed input is logged in its JSON form, which replay reads as declared.
TRACED_CALLER_CASES = [case for case in CALLER_CASES if "decimal" not in case[1]]


@pytest.mark.parametrize("name, context, policy, input_json, decision, peer", TRACED_CALLER_CASES,
                         ids=ids(TRACED_CALLER_CASES))
def test_replay_asks_a_trace_only_for_what_its_caller_gives(name, context, policy, input_json, decision, peer):
    value = json.loads(input_json)
    given = f"request_context(input: {logged(value)}) " if value else ""
    trace = (f"@0 scope(principal: {ALICE}, resource: {DOC}) {given}"
             f'Action::"view"::request(callerPrincipal: {ALICE})')
    expected = "true" if decision == "Allow" else "false"
    assert native.replay(policy, view_schema(context), trace) == f"@0 (time point 0): {expected}"


def test_replay_gives_the_empty_input_only_to_an_event_that_carries_none():
    # The first event carries its input among its fields but not in its
    # request context: the policies never read it, so it is checked as it is
    # and does not fit. The second carries none at all.
    policy = """\
permit(principal, action, resource);
forbid(principal, action, resource) when { context.input has amount && context.input.amount > 1000 };
"""
    trace = "\n".join([
        f'@0 scope(principal: {ALICE}, resource: {DOC}) '
        f'Action::"view"::request(callerPrincipal: {ALICE}, input: {{amount: 5000}})',
        f'@1 scope(principal: {ALICE}, resource: {DOC}) Action::"view"::request(callerPrincipal: {ALICE})',
    ])
    report = native.replay(policy, view_schema("{ input: { amount?: Long } }"), trace)
    assert report == "@0 (time point 0): false\n@1 (time point 1): true"


OUTPUT_SCHEMA = view_schema("{ input: { note?: String }, output: { ok: Bool } }")


@pytest.mark.parametrize("policy, passed", [
    # No request carries `output`: a condition reads it only after asking.
    ('forbid(principal, action, resource) when { !context.output.ok };', False),
    ('forbid(principal, action, resource) when { context has output && !context.output.ok };', True),
    # Response events carry it, typed as declared.
    ('forbid(principal, action, resource) when temporal '
     '{ formerly within 1h Action::"view"::response{ output.ok: false } };', True),
    ('forbid(principal, action, resource) when temporal '
     '{ formerly within 1h Action::"view"::response{ output.ok: "no" } };', False),
])
def test_a_declared_output_is_validated_as_no_request_carries_it(policy, passed):
    report = native.validate_policy(PERMIT + "\n" + policy, OUTPUT_SCHEMA)
    assert report["passed"] is passed, report["errors"]


PINNED_TENANT = "decision event <A>::request { input: { pin tenant: String = context.input.tenant } }"
LIMITED = """\
permit(principal, action, resource)
unless temporal { (count_within(1m, Action::"view"::request{})) > 2 };
"""


@pytest.mark.parametrize("context, passed", [
    ("{ input: { tenant?: String } }", False),
    ("{ input?: { tenant: String } }", False),
    ("{ input: { tenant: String } }", True),
])
def test_a_pin_target_a_request_may_leave_out_fails_validation(context, passed):
    report = native.validate_policy(LIMITED, view_schema(context), PINNED_TENANT)
    assert report["passed"] is passed, report["errors"]
    if not passed:
        assert any("context.input.tenant" in error and "pin" in error for error in report["errors"])


def test_a_required_pin_target_leaves_no_request_outside_the_limit():
    # A request without the pinned field does not fit; with it, the limit
    # counts per tenant.
    authorizer = native.NativeAuthorizer(LIMITED, view_schema("{ input: { tenant: String } }"), PINNED_TENANT)
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Deny"
    answers = [authorizer.authorize_request(VIEW, ALICE, DOC, '{"tenant": "t1"}') for _ in range(3)]
    assert answers == ["Allow", "Allow", "Deny"]
    assert authorizer.authorize_request(VIEW, ALICE, DOC, '{"tenant": "t2"}') == "Allow"


def test_cedar_agrees_on_the_table():
    cedarpy = pytest.importorskip("cedarpy")
    for name, action, principal, input_json, decision in CASES:
        if not action:
            continue  # not a uid Cedar reads
        path, _, action_id = action.rpartition("::")
        action_uid = action if '"' in action else f'{path}::"{action_id}"'
        request = {"principal": principal, "action": action_uid, "resource": DOC,
                   "context": {"input": json.loads(input_json)} if input_json != "{}" else {}}
        answer = cedarpy.is_authorized(request, POLICY, [], schema=SCHEMA)
        assert ("Allow" if answer.allowed else "Deny") == decision, (name, answer.diagnostics)


def test_cedar_agrees_on_what_a_caller_gives():
    cedarpy = pytest.importorskip("cedarpy")
    for name, context, policy, _, decision, peer in CALLER_CASES:
        if peer is None:
            continue
        request = {"principal": ALICE, "action": 'Action::"view"', "resource": DOC, "context": peer}
        answer = cedarpy.is_authorized(request, policy, [], schema=view_schema(context))
        assert ("Allow" if answer.allowed else "Deny") == decision, (name, answer.diagnostics)


# A set is one value, whatever the order and repeats of its elements. Each
# row declares `input.x` and gives four spellings of one value, or four
# different values; two limits read it: a predicate that compares it with the
# request's, and a look-back without predicates under a pin on it.
SET_ROWS = [
    # (name, declared type of x, spellings, decisions, traced)
    ("orders", "Set<String>", ['["a", "b"]', '["b", "a"]', '["a", "b"]', '["b", "a"]'], None, True),
    ("repeats", "Set<String>", ['["a", "b"]', '["a", "b", "a"]', '["b", "b", "a"]', '["a", "a", "b", "b"]'],
     None, True),
    ("entity forms", "Set<User>",
     ['[{"type": "User", "id": "x"}, {"type": "User", "id": "y"}]',
      '[{"__entity": {"type": "User", "id": "y"}}, {"type": "User", "id": "x"}]',
      '[{"type": "User", "id": "y"}, {"__entity": {"id": "x", "type": "User"}}, {"type": "User", "id": "y"}]',
      '[{"id": "x", "type": "User"}, {"id": "y", "type": "User"}]'], None, True),
    # A trace writes its own numbers, so this row is live only.
    ("decimals by value", "Set<decimal>",
     ['[1.5, 2]', '[2.000, 1.50]', '["1.5", 2.0, 1.5]', '[{"fn": "decimal", "arg": "2.0"}, "1.50"]'], None, False),
    ("addresses", "Set<ipaddr>",
     ['["10.0.0.1", "::1"]', '["0:0:0:0:0:0:0:1", "10.0.0.1"]', '["::1", "10.0.0.1", "0::1"]',
      '[{"fn": "ip", "arg": "10.0.0.1"}, "::1"]'], None, True),
    ("records", "Set<{ a: Long, b?: String }>",
     ['[{"a": 1}, {"a": 2, "b": "z"}]', '[{"b": "z", "a": 2}, {"a": 1}]', '[{"a": 1}, {"a": 2, "b": "z"}, {"a": 1}]',
      '[{"a": 2, "b": "z"}, {"a": 1}]'], None, True),
    ("sets of sets", "Set<Set<String>>",
     ['[["a", "b"], ["c"]]', '[["c"], ["b", "a"]]', '[["b", "a", "b"], ["c", "c"], ["a", "b"]]', '[["c"], ["a", "b"]]'],
     None, True),
    ("a set inside a record", "{ tags: Set<String> }",
     ['{"tags": ["a", "b"]}', '{"tags": ["b", "a"]}', '{"tags": ["b", "b", "a"]}', '{"tags": ["a", "b", "b"]}'],
     None, True),
    ("different sets stay apart", "Set<String>", ['["a", "b"]', '["a"]', '["a", "b", "c"]', '[]'], ["Allow"] * 4, True),
]

COMPARED_LIMIT = """\
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{ input.x: context.input.x })) > 2 };
"""
PINNED_LIMIT = """\
permit(principal, action, resource)
unless temporal { (count for (t: Timepoint). where formerly within 1m tp(t)) > 2 };
"""
PINNED_X = "decision event <A>::request { input: { pin x: String = context.input.x } }"
LIMITS = [("compared", COMPARED_LIMIT, None), ("pinned", PINNED_LIMIT, PINNED_X)]


def set_row_decisions(row):
    return row[3] or ["Allow", "Allow", "Deny", "Deny"]


@pytest.mark.parametrize("row", SET_ROWS, ids=[row[0] for row in SET_ROWS])
@pytest.mark.parametrize("limit", LIMITS, ids=[limit[0] for limit in LIMITS])
def test_a_set_is_one_value_to_a_native_authorizer(row, limit):
    _, declared, spellings, _, _ = row
    _, policy, event_schema = limit
    schema = view_schema(f"{{ input: {{ x: {declared} }} }}")
    authorizer = native.NativeAuthorizer(policy, schema, event_schema)
    answers = [authorizer.authorize_request(VIEW, ALICE, DOC, f'{{"x": {x}}}') for x in spellings]
    assert answers == set_row_decisions(row)


@pytest.mark.parametrize("row", [row for row in SET_ROWS if row[4]], ids=[row[0] for row in SET_ROWS if row[4]])
@pytest.mark.parametrize("limit", LIMITS, ids=[limit[0] for limit in LIMITS])
def test_a_set_is_one_value_in_replay(row, limit):
    _, declared, spellings, _, _ = row
    _, policy, event_schema = limit
    schema = view_schema(f"{{ input: {{ x: {declared} }} }}")
    lines = []
    for k, x in enumerate(spellings):
        value = logged({"x": json.loads(x)})
        lines.append(f"@{k} scope(principal: {ALICE}, resource: {DOC}) request_context(input: {value}) "
                     f'Action::"view"::request(input: {value}, callerPrincipal: {ALICE})')
    report = native.replay(policy, schema, "\n".join(lines), event_schema).split("\n")
    assert report == [f"@{k} (time point {k}): {'true' if decision == 'Allow' else 'false'}"
                      for k, decision in enumerate(set_row_decisions(row))]


def test_cedar_agrees_that_the_spellings_are_one_set():
    cedarpy = pytest.importorskip("cedarpy")
    for name, declared, spellings, decisions, _ in SET_ROWS:
        if decisions is not None or "decimal" in declared:
            continue  # cedarpy reads a JSON number as no decimal
        schema = view_schema(f"{{ input: {{ x: {declared}, y: {declared} }} }}")
        policy = "permit(principal, action, resource) when { context.input.x == context.input.y };"
        for x in spellings[1:]:
            context = {"input": {"x": json.loads(spellings[0]), "y": json.loads(x)}}
            request = {"principal": ALICE, "action": 'Action::"view"', "resource": DOC, "context": context}
            answer = cedarpy.is_authorized(request, policy, [], schema=schema)
            assert answer.allowed, (name, x, answer.diagnostics)


# A look-back without predicates is judged under the pins every event
# declares: each pin target a request of a judged action cannot have is
# reported, naming the pin and the action.
ANY_EVENT_LIMIT = PINNED_LIMIT
PINNED_CODE = "decision event <A>::request { output: { pin code: Long = context.output.code } }"
EDIT_WITHOUT_TENANT = ("action edit appliesTo { principal: User, resource: Document, "
                       "context: { input: { other: String } } };")


def unresolved_pin(pin, action, why):
    return (f"pin `{pin}` targets `context.{pin}`, which action `{action}` cannot carry ({why}): its requests "
            "match no event under the pin, so they escape every look-back the pin scopes")


@pytest.mark.parametrize("context, event_schema, more, errors", [
    ("{ input: { tenant: String } }", PINNED_TENANT, "", []),
    ("{ input: { other: String } }", PINNED_TENANT, "",
     [unresolved_pin("input.tenant", "view", "`context.input` has no field `tenant`")]),
    ("{ input: User }", PINNED_TENANT, "", [unresolved_pin("input.tenant", "view", "`context.input` is not a record")]),
    ("{ input: { tenant: String } }", PINNED_TENANT, EDIT_WITHOUT_TENANT,
     [unresolved_pin("input.tenant", "edit", "`context.input` has no field `tenant`")]),
    ("{ input: { tenant: String } }", PINNED_CODE, "",
     [unresolved_pin("output.code", "view", "its context has no field `output`")]),
    ("{ input: { tenant: String }, output: { code: Long } }", PINNED_CODE, "",
     ["action `view` may be requested without `context.output.code`, the target of a pin: such a request matches "
      "no event under the pin, so it escapes every look-back the pin scopes; no request carries `context.output`; "
      "pin a field of the request"]),
], ids=["required target", "missing field", "entity-typed input", "a second action", "output undeclared",
        "output declared"])
def test_a_look_back_without_predicates_checks_its_pin_targets(context, event_schema, more, errors):
    report = native.validate_policy(ANY_EVENT_LIMIT, view_schema(context) + more, event_schema)
    assert report["errors"] == errors
