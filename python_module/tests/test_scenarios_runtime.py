"""End-to-end scenarios: temporal policies judged through the module, as an
application would drive it (one NativeAuthorizer per service, or replay of a
recorded trace). Every expected decision is worked out by hand from the
policy's meaning, not taken from the engine's output."""

import json

import pytest

import _kestrum_native as native

SCHEMA = """\
entity User { level: Long };
entity Document;
action view, login, logout, refund appliesTo { principal: User, resource: Document };
action pay appliesTo {
    principal: User,
    resource: Document,
    context: { input: { amount: Long, to?: String } },
};
action deposit appliesTo { principal: User, resource: Document, context: { input: { amount: decimal } } };
"""

ALICE = 'User::"alice"'
BOB = 'User::"bob"'
DOC = 'Document::"doc"'


def permits(*actions):
    return "\n".join(f'permit(principal, action == Action::"{a}", resource);' for a in actions)


def decide(authorizer, steps):
    """steps: (action, principal, input_json) triples; returns the decisions."""
    return [authorizer.authorize_request(f"Action::{a}", who, DOC, inputs) for a, who, inputs in steps]


def pay(who, amount, to="shop"):
    return ("pay", who, f'{{"amount": {amount}, "to": "{to}"}}')


# --- histories across NativeAuthorizer calls (all requests at time point 0) ---


def test_sum_within_caps_spending_per_principal():
    policy = permits("pay") + """
forbid(principal, action == Action::"pay", resource)
when temporal { (sum_within(a, 1h, Action::"pay"::request{ input.amount: a })) > 100 };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    # Running totals, the request itself included: 40, 90, 100, 101 (denied
    # requests stay in the history and keep counting), then bob starts at 100.
    assert decide(authorizer, [pay(ALICE, 40), pay(ALICE, 50), pay(ALICE, 10), pay(ALICE, 1),
                               pay(BOB, 100), pay(ALICE, 0)]) == ["Allow", "Allow", "Allow", "Deny", "Allow", "Deny"]
    # Equal amounts at two positions are two occurrences, not one.
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    assert decide(authorizer, [pay(ALICE, 60), pay(ALICE, 60)]) == ["Allow", "Deny"]


def test_count_distinct_within_counts_recipients_not_payments():
    policy = permits("pay") + """
forbid(principal, action == Action::"pay", resource)
when temporal { (count_distinct_within(r, 1h, Action::"pay"::request{ input.to: r })) > 2 };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [pay(ALICE, 1, "a"), pay(ALICE, 1, "b"), pay(ALICE, 1, "a"), pay(BOB, 1, "c"),
             pay(ALICE, 1, "c"), pay(ALICE, 1, "a")]
    assert decide(authorizer, steps) == ["Allow", "Allow", "Allow", "Allow", "Deny", "Deny"]


def test_bind_names_an_aggregate_for_a_range_test():
    policy = """
permit(principal, action == Action::"view", resource)
when temporal { bind(n, count_within(1h, Action::"view"::request{}), n >= 2 && n <= 3) };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    assert decide(authorizer, [("view", ALICE, "{}")] * 5) == ["Deny", "Allow", "Allow", "Deny", "Deny"]


def test_formerly_requires_an_earlier_login_of_the_same_principal():
    policy = permits("login") + """
permit(principal, action == Action::"view", resource)
when temporal { formerly within 1h Action::"login"::request{} };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [("view", ALICE, "{}"), ("login", ALICE, "{}"), ("view", ALICE, "{}"), ("view", BOB, "{}")]
    assert decide(authorizer, steps) == ["Deny", "Allow", "Allow", "Deny"]


def test_since_holds_from_login_until_logout():
    policy = permits("login", "logout") + """
permit(principal, action == Action::"view", resource)
when temporal { !Action::"logout"::request{} since within 1h Action::"login"::request{} };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [("view", ALICE, "{}"), ("login", ALICE, "{}"), ("view", ALICE, "{}"), ("view", ALICE, "{}"),
             ("logout", ALICE, "{}"), ("view", ALICE, "{}"), ("login", ALICE, "{}"), ("view", ALICE, "{}")]
    assert decide(authorizer, steps) == ["Deny", "Allow", "Allow", "Allow", "Allow", "Deny", "Allow", "Allow"]


def test_previous_looks_at_the_event_just_before():
    # Under the built-in schema `previous` is the previous event of the same
    # principal: bob's request in between neither sees alice's login nor
    # hides it from alice.
    policy = permits("login") + """
permit(principal, action == Action::"view", resource)
when temporal { previous within 1m Action::"login"::request{} };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [("login", ALICE, "{}"), ("view", ALICE, "{}"), ("view", ALICE, "{}"),
             ("login", ALICE, "{}"), ("view", BOB, "{}"), ("view", ALICE, "{}"), ("view", ALICE, "{}")]
    assert decide(authorizer, steps) == ["Allow", "Allow", "Deny", "Allow", "Deny", "Allow", "Deny"]


def test_exists_over_an_earlier_large_payment():
    policy = permits("pay") + """
permit(principal, action == Action::"refund", resource)
when temporal { exists (a: Long). (formerly within 1h (Action::"pay"::request{ input.amount: a } && a > 50)) };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [("refund", ALICE, "{}"), pay(ALICE, 20), ("refund", ALICE, "{}"), pay(ALICE, 60),
             ("refund", ALICE, "{}"), ("refund", BOB, "{}")]
    assert decide(authorizer, steps) == ["Deny", "Allow", "Deny", "Allow", "Allow", "Deny"]


RATE = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{})) > 2 };
"""

UNPINNED_SCHEMA = """
decision event <A>::request {
    ...inputs(A),
    callerPrincipal: principalType(A),
    callerResource: resourceType(A),
}
"""


def test_default_schema_pins_history_per_principal_and_a_custom_one_need_not():
    steps = [("view", ALICE, "{}"), ("view", ALICE, "{}"), ("view", BOB, "{}"), ("view", BOB, "{}")]
    assert decide(native.NativeAuthorizer(RATE, SCHEMA), steps) == ["Allow"] * 4
    # Without the pin, the limit is shared by everybody.
    assert decide(native.NativeAuthorizer(RATE, SCHEMA, UNPINNED_SCHEMA), steps) == ["Allow", "Allow", "Deny", "Deny"]


def test_rejected_and_denied_requests_in_the_history():
    authorizer = native.NativeAuthorizer(RATE, SCHEMA)
    # An unparsable principal is denied; its event still joins the history but
    # belongs to no principal, so alice's count is unaffected.
    assert authorizer.authorize_request("Action::view", "alice", DOC, "{}") == "Deny"
    with pytest.raises(ValueError):
        authorizer.authorize_request("Action::view", ALICE, DOC, "{")
    assert decide(authorizer, [("view", ALICE, "{}")] * 3) == ["Allow", "Allow", "Deny"]


# --- fail-closed decisions ---


@pytest.mark.parametrize("input_json", [
    '{"amount": 0.123456}',  # more than four fraction digits
    '{"amount": 1e16}',      # printed with an exponent
])
def test_context_values_cedar_cannot_read_deny(input_json):
    # A JSON number with a fraction is read as a decimal.
    allow_all = "permit(principal, action, resource);"
    assert native.authorize_request(allow_all, SCHEMA, "Action::deposit", ALICE, DOC, '{"amount": 1.5}') == "Allow"
    assert native.authorize_request(allow_all, SCHEMA, "Action::deposit", ALICE, DOC, input_json) == "Deny"


def test_undeclared_provider_denies_every_decision():
    policy = """
permit(principal, action, resource);
forbid(principal, action == Action::"pay", resource) when { risk::score(context.input.amount) > 5 };
"""
    for action in ("Action::pay", "Action::view"):
        assert native.authorize_request(policy, SCHEMA, action, ALICE, DOC, '{"amount": 1}') == "Deny"


def test_a_policy_reading_context_input():
    policy = 'permit(principal, action == Action::"pay", resource) when { context.input.amount < 100 };'
    cases = [('{"amount": 50}', "Allow"), ('{"amount": 500}', "Deny"), ("{}", "Deny"),
             ('{"amount": "50"}', "Deny")]
    for input_json, expected in cases:
        assert native.authorize_request(policy, SCHEMA, "Action::pay", ALICE, DOC, input_json) == expected


# --- replay ---


def req(tp, who, action="view", kind="request", context=""):
    section = f"request_context({context}) " if context else ""
    return (f"@{tp} scope(principal: {who}, resource: {DOC}) {section}"
            f'Action::"{action}"::{kind}(callerPrincipal: {who}, callerResource: {DOC})')


def test_replay_rate_limit_over_sliding_window():
    trace = "\n".join([
        req(0, ALICE), req(10, ALICE), req(20, BOB), req(30, ALICE),
        req(100, ALICE),   # 100 - 30 > 60: only itself in the window
        req(160, ALICE),   # 160 - 100 == 60: still inside
        req(161, ALICE, kind="response"),
        req(170, ALICE),   # @100 has left the window: @160 and itself
    ])
    assert native.replay(RATE, SCHEMA, trace) == "\n".join([
        "@0 (time point 0): true", "@10 (time point 1): true", "@20 (time point 2): true",
        "@30 (time point 3): false", "@100 (time point 4): true", "@160 (time point 5): true",
        "@170 (time point 7): true"])


def test_replay_non_decision_events_feed_the_history():
    policy = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { formerly within 5m Action::"login"::error{} };
"""
    trace = "\n".join([
        req(0, ALICE), req(10, ALICE, "login", "error"), req(20, ALICE), req(20, BOB),
        req(400, ALICE),
        req(-5, ALICE),  # the error's time point is later: never inside the window
    ])
    assert native.replay(policy, SCHEMA, trace) == "\n".join([
        "@0 (time point 0): true", "@20 (time point 2): false", "@20 (time point 3): true",
        "@400 (time point 4): true", "@-5 (time point 5): true"])


def test_replay_previous_window_edges():
    policy = """
permit(principal, action == Action::"view", resource)
when temporal { previous within 1m Action::"login"::response{} };
"""
    trace = "\n".join([
        req(0, ALICE, "login", "response"), req(60, ALICE),
        req(100, ALICE, "login", "response"), req(161, ALICE),
        req(161, BOB, "login", "response"), req(162, ALICE),
    ])
    assert native.replay(policy, SCHEMA, trace) == "\n".join([
        "@60 (time point 1): true", "@161 (time point 3): false", "@162 (time point 5): false"])


def test_replay_sum_with_time_windows():
    policy = permits("pay") + """
forbid(principal, action == Action::"pay", resource)
when temporal { (sum_within(a, 1h, Action::"pay"::request{ input.amount: a })) > 100 };
"""

    def p(tp, amount):
        inputs = f'input: {{amount: {amount}, to: "x"}}'
        return (f"@{tp} scope(principal: {ALICE}, resource: {DOC}) request_context({inputs}) "
                f'Action::"pay"::request(callerPrincipal: {ALICE}, {inputs})')

    trace = "\n".join([p(0, 60), p(1800, 40), p(3600, 1), p(3601, 50), p(3602, 50)])
    # Totals: 60, 100, 101, then @3601 drops @0 (3601 > 3600): 40+1+50 = 91,
    # then 40+1+50+50 = 141.
    assert native.replay(policy, SCHEMA, trace) == "\n".join([
        "@0 (time point 0): true", "@1800 (time point 1): true", "@3600 (time point 2): false",
        "@3601 (time point 3): true", "@3602 (time point 4): false"])


def test_replay_entities_and_fail_closed_events():
    policy = 'permit(principal, action == Action::"view", resource) when { principal.level > 2 };'
    entities = 'entities(User::"alice": {level: 3}, User::"carol": {level: 1}) '
    lines = [
        f"@1 scope(principal: {ALICE}, resource: {DOC}) {entities}" + 'Action::"view"::request()',
        # carol's level is too low; bob is not described and has no attributes.
        f'@2 scope(principal: User::"carol", resource: {DOC}) {entities}' + 'Action::"view"::request()',
        f"@3 scope(principal: {BOB}, resource: {DOC}) " + 'Action::"view"::request()',
        # No principal, a principal that is a string, no resource.
        f"@4 scope(resource: {DOC}) " + 'Action::"view"::request()',
        f'@5 scope(principal: "alice", resource: {DOC}) ' + 'Action::"view"::request()',
        f"@6 scope(principal: {ALICE}) {entities}" + 'Action::"view"::request()',
        # An attribute the schema does not allow.
        f'@7 scope(principal: {ALICE}, resource: {DOC}) entities(User::"alice": {{level: "high"}}) '
        + 'Action::"view"::request()',
    ]
    assert native.replay(policy, SCHEMA, "\n".join(lines)) == "\n".join(
        [f"@{tp} (time point {tp - 1}): {'true' if tp == 1 else 'false'}" for tp in range(1, 8)])


def test_replay_without_decisions_and_blank_lines():
    trace = "\ufeff\n" + req(0, ALICE, kind="response") + "\r\n\n  \n" + req(1, ALICE, kind="error") + "\n"
    assert native.replay(RATE, SCHEMA, trace) == ""
    assert native.replay(RATE, SCHEMA, "") == ""
    # Two identical requests: the second sees the first.
    assert native.replay(permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { previous within 1m Action::"view"::request{} };
""", SCHEMA, req(0, ALICE) + "\n" + req(0, ALICE)) == "@0 (time point 0): true\n@0 (time point 1): false"


@pytest.mark.parametrize("bad_line, message", [
    ("view", "line 3: timepoint must start with `@`"),
    ("@12", "line 3: expected whitespace after timestamp"),
    ("@1x view", "line 3: bad timestamp `1x`"),
    ("@99999999999999999999 x", "line 3: bad timestamp `99999999999999999999`"),
    ('@1 Action::"view"::request', "line 3: event missing `(`"),
    ('@1 Action::"view"(a: 1)', 'line 3: event head `Action::"view"` is missing a `::kind` segment'),
    ('@1 Action::view::request(a: 1)', "line 3: event head `Action::view::request` is missing a quoted action id"),
    ('@1 Action::"view"::request(a: 1, a: 2)', "line 3: duplicate field `a`"),
    ('@1 Action::"view"::request(a)', "line 3: argument `a` missing `:`"),
])
def test_replay_trace_errors_fail_the_whole_trace(bad_line, message):
    trace = req(0, ALICE) + "\n\n" + bad_line + "\n" + req(1, ALICE)
    with pytest.raises(RuntimeError) as caught:
        native.replay(RATE, SCHEMA, trace)
    assert str(caught.value) == "trace parse: " + message


def test_replay_nesting_limit():
    def line(depth):
        return f"@0 scope(principal: {ALICE}, resource: {DOC}) " + 'Action::"view"::request(a: ' + \
            "[" * depth + "]" * depth + ")"

    assert native.replay(permits("view"), SCHEMA, line(129)) == "@0 (time point 0): true"
    with pytest.raises(RuntimeError, match="^trace parse: line 1: logged value nested deeper than the limit of 128$"):
        native.replay(permits("view"), SCHEMA, line(130))


MAX = 9223372036854775807


def test_sum_saturates_and_ignores_non_integer_amounts():
    policy = permits("pay") + """
forbid(principal, action == Action::"pay", resource)
when temporal { (sum_within(a, 1h, Action::"pay"::request{ input.amount: a })) > 100 };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    # Two maximal amounts clamp at the maximum instead of wrapping negative.
    assert decide(authorizer, [pay(ALICE, MAX), pay(ALICE, MAX)]) == ["Deny", "Deny"]
    # A decimal amount does not fit the declared Long: it is denied, and in
    # the history it adds nothing to the sum.
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    assert decide(authorizer, [pay(BOB, 99.5), pay(BOB, 100), pay(BOB, 1)]) == ["Deny", "Allow", "Deny"]


def test_since_with_a_plain_left_operand_counts_only_own_events():
    # "every event of this principal since the login was a view"
    policy = permits("login", "pay") + """
permit(principal, action == Action::"view", resource)
when temporal { Action::"view"::request{} since within 1h Action::"login"::request{} };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [("view", ALICE, "{}"), ("login", ALICE, "{}"), ("view", ALICE, "{}"), pay(BOB, 1),
             ("view", ALICE, "{}"), pay(ALICE, 1), ("view", ALICE, "{}"), ("login", ALICE, "{}"),
             ("view", ALICE, "{}")]
    assert decide(authorizer, steps) == ["Deny", "Allow", "Allow", "Allow", "Allow", "Allow", "Deny", "Allow", "Allow"]


def test_replay_windows_follow_time_not_position():
    trace = "\n".join([req(100, ALICE), req(50, ALICE), req(60, ALICE), req(100, ALICE)])
    # @50: the first event is later in time, so it is outside the window.
    # @60: @50 and itself. @100 (last): all four lie within 60 seconds before it.
    assert native.replay(RATE, SCHEMA, trace) == "\n".join([
        "@100 (time point 0): true", "@50 (time point 1): true", "@60 (time point 2): true",
        "@100 (time point 3): false"])


def test_replay_zero_and_huge_windows():
    zero = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(0s, Action::"view"::request{})) > 1 };
"""
    trace = "\n".join([req(5, ALICE), req(6, ALICE), req(6, ALICE)])
    assert native.replay(zero, SCHEMA, trace) == "@5 (time point 0): true\n@6 (time point 1): true\n@6 (time point 2): false"
    huge = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { formerly within 4611686018427387904d Action::"login"::error{} };
"""
    trace = "\n".join([f"@{-MAX - 1} scope(principal: {ALICE}, resource: {DOC}) "
                       f'Action::"login"::error(callerPrincipal: {ALICE})', req(MAX, ALICE), req("+7", BOB)])
    assert native.replay(huge, SCHEMA, trace) == f"@{MAX} (time point 1): false\n@7 (time point 2): true"


def test_request_context_named_like_a_monitor_key_is_denied():
    trace = (f"@0 scope(principal: {ALICE}, resource: {DOC}) request_context(policy_1__temporal_0: false) "
             f'Action::"view"::request(callerPrincipal: {ALICE})')
    assert native.replay(RATE, SCHEMA, trace) == "@0 (time point 0): false"
    ok = trace.replace("request_context(policy_1__temporal_0: false) ", "")
    assert native.replay(RATE, SCHEMA, ok) == "@0 (time point 0): true"


def test_replay_entity_hierarchy_and_escaped_ids():
    schema = """
entity Group;
entity User in [Group];
entity Document;
action view appliesTo { principal: User, resource: Document };
"""
    policy = 'permit(principal in Group::"admins", action == Action::"view", resource);'
    ents = 'entities(User::"a\\"b": {} in [Group::"admins"], User::"c": {} in [Group::"staff"], Group::"admins": {}) '
    lines = [f'@0 scope(principal: User::"a\\"b", resource: {DOC}) {ents}Action::"view"::request()',
             f'@1 scope(principal: User::"c", resource: {DOC}) {ents}Action::"view"::request()']
    assert native.replay(policy, schema, "\n".join(lines)) == "@0 (time point 0): true\n@1 (time point 1): false"


@pytest.mark.parametrize("action, principal, expected", [
    ("view", 'User::"a\\"b"', "Allow"),           # a bare action id is an `Action` entity
    ("Action::view", 'User::"a\\\\b"', "Deny"),  # another id
    ("Action::view", 'User::"a\\"b"', "Allow"),
    ("Other::view", 'User::"a\\"b"', "Deny"),
])
def test_python_action_and_principal_texts(action, principal, expected):
    policy = 'permit(principal == User::"a\\"b", action == Action::"view", resource);'
    assert native.authorize_request(policy, SCHEMA, action, principal, DOC, "{}") == expected


def test_unsigned_json_integer_is_not_a_cedar_decimal():
    # 2^63 becomes a decimal without a fraction, which Cedar cannot read.
    allow_all = "permit(principal, action, resource);"
    assert native.authorize_request(allow_all, SCHEMA, "Action::pay", ALICE, DOC, '{"amount": 9223372036854775807}') == "Allow"
    assert native.authorize_request(allow_all, SCHEMA, "Action::pay", ALICE, DOC, '{"amount": 9223372036854775808}') == "Deny"


def _view(who):
    return ("view", who, "{}")


def _login(who):
    return ("login", who, "{}")


@pytest.mark.parametrize("condition, steps, expected", [
    # The previous event of the same principal was not a login.
    ('previous within 1h (!Action::"login"::request{})',
     [_view(ALICE), _login(ALICE), _view(ALICE), _view(ALICE), _view(BOB), _login(BOB), _view(ALICE)],
     ["Deny", "Allow", "Deny", "Allow", "Deny", "Allow", "Allow"]),
    # A left operand that is no plain negation: only the principal's own
    # events since the login must satisfy it.
    ('(!Action::"logout"::request{} && !Action::"pay"::request{}) since within 1h Action::"login"::request{}',
     [_view(ALICE), _login(ALICE), _view(ALICE), pay(BOB, 1), _view(ALICE), ("logout", BOB, "{}"), _view(ALICE),
      pay(ALICE, 1), _view(ALICE), _login(ALICE), _view(ALICE)],
     ["Deny", "Allow", "Allow", "Allow", "Allow", "Allow", "Allow", "Allow", "Deny", "Allow", "Allow"]),
    # Some earlier event of the principal directly followed one of its logins.
    ('formerly within 1h (previous within 1h Action::"login"::request{})',
     [_view(ALICE), _login(ALICE), _view(BOB), _view(ALICE), _view(ALICE), _view(BOB)],
     ["Deny", "Allow", "Deny", "Allow", "Allow", "Deny"]),
    ('!(previous within 1h Action::"view"::request{})',
     [_view(ALICE), _view(ALICE), _login(ALICE), _view(ALICE), _view(BOB)],
     ["Allow", "Deny", "Allow", "Allow", "Allow"]),
    # A time-point binder of the policy's own next to an aggregate.
    ('exists (t: Timepoint). (formerly within 1h (Action::"login"::request{} && tp(t))) && '
     '(count for (u: Timepoint). where (formerly within 1h (Action::"view"::request{} && tp(u)))) <= 2',
     [_view(ALICE), _login(ALICE), _view(ALICE), _view(ALICE), _view(BOB)],
     ["Deny", "Allow", "Allow", "Deny", "Deny"]),
])
def test_relativized_operators_per_principal(condition, steps, expected):
    policy = permits("login", "logout", "pay") + \
        '\npermit(principal, action == Action::"view", resource) when temporal { %s };' % condition
    assert decide(native.NativeAuthorizer(policy, SCHEMA), steps) == expected


def test_per_tenant_history_through_a_context_pin():
    schema = SCHEMA.replace("action view, login", "action login").replace(
        "action pay", "action view appliesTo { principal: User, resource: Document, "
                      "context: { input: { tenant: String } } };\naction pay")
    event_schema = """
decision event <A>::request {
    input: { pin tenant: String = context.input.tenant },
}
"""
    authorizer = native.NativeAuthorizer(RATE, schema, event_schema)

    def view(who, tenant):
        return ("view", who, '{"tenant": "%s"}' % tenant)

    steps = [view(ALICE, "t1"), view(BOB, "t1"), view(ALICE, "t2"), view(BOB, "t1"), view(ALICE, "t2")]
    assert decide(authorizer, steps) == ["Allow", "Allow", "Allow", "Deny", "Allow"]


def test_policy_errors_and_action_groups():
    schema = """
entity User { level: Long };
entity Document;
action read;
action view in [read] appliesTo { principal: User, resource: Document };
"""
    # The forbid cannot read bob's missing attribute: it does not apply.
    policy = 'permit(principal, action in Action::"read", resource);\n' \
             'forbid(principal, action, resource) when { principal.level > 2 };'
    assert native.authorize_request(policy, schema, "Action::view", BOB, DOC, "{}") == "Allow"
    assert native.authorize_request(policy, schema, "Action::view", BOB, "doc", "{}") == "Deny"
    # `read` applies to no principal and resource: no request can name it.
    assert native.authorize_request(policy, schema, "Action::read", BOB, DOC, "{}") == "Deny"


LOCKOUT_EVENTS = """
max_window = 1h
decision event <A>::attempt {
    pin callerPrincipal: principalType(A) = principal,
}
event <A>::failure {
    pin callerPrincipal: principalType(A) = principal,
}
"""

LOCKOUT = permits("login") + """
forbid(principal, action == Action::"login", resource)
when temporal { (count_within(5m, Action::"login"::failure{})) >= 2 };
"""


def test_replay_with_a_custom_event_schema_decides_its_own_kinds():
    trace = "\n".join([
        req(0, ALICE, "login", "attempt"), req(10, ALICE, "login", "failure"), req(20, ALICE, "login", "failure"),
        req(30, ALICE, "login", "attempt"), req(30, BOB, "login", "attempt"),
        req(400, ALICE, "login", "attempt"),   # 400 - 20 > 300: the failures have expired
        req(401, ALICE, "login"),              # a kind this schema does not decide
    ])
    assert native.replay(LOCKOUT, SCHEMA, trace, LOCKOUT_EVENTS) == "\n".join([
        "@0 (time point 0): true", "@30 (time point 3): false", "@30 (time point 4): true",
        "@400 (time point 5): true"])
    # Requests from Python have the kind "request": never decided here.
    authorizer = native.NativeAuthorizer(LOCKOUT, SCHEMA, LOCKOUT_EVENTS)
    assert decide(authorizer, [_login(ALICE)] * 2) == ["NoDecision"] * 2


def test_replay_context_without_provider_calls_and_compile_errors_first():
    # Without provider calls, `providers` is a context entry like any other.
    schema = SCHEMA.replace("action view, login", "action login").replace(
        "action pay", "action view appliesTo { principal: User, resource: Document, "
                      "context: { providers?: Long } };\naction pay")
    line = f"@0 scope(principal: {ALICE}, resource: {DOC}) request_context(providers: 1) " + \
        'Action::"view"::request()'
    assert native.replay(permits("view"), schema, line) == "@0 (time point 0): true"
    has_providers = 'permit(principal, action, resource) when { context has providers };'
    assert native.replay(has_providers, schema, line.replace("request_context(providers: 1) ", "")) == \
        "@0 (time point 0): false"
    # The policy is compiled before the trace is read.
    with pytest.raises(RuntimeError) as caught:
        native.replay("permit(", SCHEMA, "not a trace")
    assert not str(caught.value).startswith("trace parse: ")


def _pay_json(who, to=None, amount=1):
    fields = {"amount": amount}
    if to is not None:
        fields["to"] = to
    return ("pay", who, json.dumps(fields))


@pytest.mark.parametrize("condition, steps, expected", [
    # A predicate field compared with the request being decided.
    ('(count_within(1h, Action::"pay"::request{ input.to: context.input.to })) > 1',
     [_pay_json(ALICE, "a"), _pay_json(ALICE, "b"), _pay_json(ALICE, "a"), _pay_json(BOB, "a")],
     ["Allow", "Allow", "Deny", "Allow"]),
    ('formerly within 1h Action::"pay"::request{ input.to: "evil" }',
     [_pay_json(ALICE, "a"), _pay_json(ALICE, "evil"), _pay_json(ALICE, "b"), _pay_json(BOB, "a")],
     ["Allow", "Deny", "Deny", "Allow"]),
    # A wildcard needs the field to be there.
    ('(count_within(1h, Action::"pay"::request{ input.to: * })) > 1',
     [_pay_json(ALICE), _pay_json(ALICE, "a"), _pay_json(ALICE), _pay_json(ALICE, "b")],
     ["Allow", "Allow", "Allow", "Deny"]),
    # Per recipient totals.
    ('(sum_within(a, 1h, Action::"pay"::request{ input.amount: a, input.to: context.input.to })) >= 10',
     [_pay_json(ALICE, "x", 5), _pay_json(ALICE, "y", 5), _pay_json(ALICE, "x", 4), _pay_json(ALICE, "x", 1),
      _pay_json(ALICE, "y", 1)],
     ["Allow", "Allow", "Allow", "Deny", "Allow"]),
])
def test_predicate_fields_against_the_request(condition, steps, expected):
    policy = permits("pay") + \
        '\nforbid(principal, action == Action::"pay", resource) when temporal { %s };' % condition
    assert decide(native.NativeAuthorizer(policy, SCHEMA), steps) == expected


def test_count_distinct_resources():
    policy = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_distinct_within(r, 1h, Action::"view"::request{ callerResource: r })) > 2 };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    steps = [(ALICE, "1"), (ALICE, "2"), (ALICE, "1"), (ALICE, "3"), (BOB, "4")]
    decisions = [authorizer.authorize_request("Action::view", who, f'Document::"{doc}"', "{}") for who, doc in steps]
    assert decisions == ["Allow", "Allow", "Allow", "Deny", "Allow"]


@pytest.mark.parametrize("entity_id", [
    r'a\"b', r'a\\b', r'a\nb', r'a\rb', r'\0', r"\'", "é", r"\u{1F600}", r"\u{301}x", r"\u{200D}", r"\u{FEFF}",
    r"\u{7f}", "\u00a0", r"\u{10FFFF}",
])
def test_entity_ids_survive_the_road(entity_id):
    policy = f'permit(principal == User::"{entity_id}", action, resource);'
    principal = f'User::"{entity_id}"'
    assert native.authorize_request(policy, SCHEMA, "Action::view", principal, DOC, "{}") == "Allow"
    assert native.authorize_request(policy, SCHEMA, "Action::view", ALICE, DOC, "{}") == "Deny"
    line = f'@0 scope(principal: {principal}, resource: {DOC}) Action::"view"::request()'
    assert native.replay(policy, SCHEMA, line) == "@0 (time point 0): true"


@pytest.mark.parametrize("condition, amounts, expected", [
    # Decimals are equal by value, never equal to a Long.
    ('formerly within 1h Action::"pay"::request{ input.amount: decimal("5.0") }',
     ["5", "5.00", "50000e-4"], ["Allow", "Deny", "Deny"]),
    ('exists (a: Long). (formerly within 1h (Action::"pay"::request{ input.amount: a } && a == decimal("5.0")))',
     ["5", "5.0", "5.0000"], ["Allow", "Deny", "Deny"]),
    # Ordering needs two Longs: a decimal amount never compares.
    ('exists (a: Long). (formerly within 1h (Action::"pay"::request{ input.amount: a } && a < 10))',
     ["5", "5.0", "11"], ["Deny", "Allow", "Allow"]),
])
def test_decimal_and_long_amounts_in_conditions(condition, amounts, expected):
    policy = permits("pay") + \
        '\nforbid(principal, action == Action::"pay", resource) when temporal { %s };' % condition
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    # A decimal amount does not fit the declared Long, yet joins the history:
    # each amount is followed by a payment that fits, from the same principal
    # and only its own, whose answer shows how the amount compared.
    decisions = []
    for i, amount in enumerate(amounts):
        authorizer.authorize_request("Action::pay", f'User::"u{i}"', DOC, '{"amount": %s}' % amount)
        decisions.append(authorizer.authorize_request("Action::pay", f'User::"u{i}"', DOC, '{"amount": 100}'))
    assert decisions == expected


NAMESPACED_SCHEMA = """
namespace App {
    entity User;
    entity Doc;
    action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
}
"""

NAMESPACED_POLICY = """
permit(principal, action == App::Action::"view", resource);
forbid(principal, action == App::Action::"view", resource)
when temporal { (sum_within(k, 1h, App::Action::"view"::request{ input.n: k })) > 3 };
"""


def test_namespaced_actions_live_and_replayed():
    authorizer = native.NativeAuthorizer(NAMESPACED_POLICY, NAMESPACED_SCHEMA)
    steps = [('App::User::"a"', 2), ('App::User::"b"', 2), ('App::User::"a"', 1), ('App::User::"a"', 1)]
    decisions = [authorizer.authorize_request("App::Action::view", who, 'App::Doc::"d"', '{"n": %d}' % n)
                 for who, n in steps]
    assert decisions == ["Allow", "Allow", "Allow", "Deny"]
    # The same id outside the namespace is another action, permitted by nothing.
    assert authorizer.authorize_request("Action::view", 'App::User::"a"', 'App::Doc::"d"', "{}") == "Deny"
    trace = "\n".join(
        f'@{tp} scope(principal: App::User::"a", resource: App::Doc::"d") '
        f'request_context(input: {{n: {n}}}) '
        f'App::Action::"view"::request(callerPrincipal: App::User::"a", input: {{n: {n}}})'
        for tp, n in [(0, 2), (10, 2), (4000, 1)])
    expected = "@0 (time point 0): true\n@10 (time point 1): false\n@4000 (time point 2): true"
    # Each replay starts from an empty history.
    assert native.replay(NAMESPACED_POLICY, NAMESPACED_SCHEMA, trace) == expected
    assert native.replay(NAMESPACED_POLICY, NAMESPACED_SCHEMA, trace) == expected


def test_replay_without_pins_sees_every_principal():
    previous = permits("login") + """
permit(principal, action == Action::"view", resource)
when temporal { previous within 1m Action::"login"::request{} };
"""
    trace = "\n".join([req(0, ALICE, "login"), req(60, BOB), req(100, ALICE, "login"), req(161, ALICE)])
    assert native.replay(previous, SCHEMA, trace, UNPINNED_SCHEMA) == "\n".join([
        "@0 (time point 0): true", "@60 (time point 1): true", "@100 (time point 2): true",
        "@161 (time point 3): false"])
    since = permits("login", "pay") + """
permit(principal, action == Action::"view", resource)
when temporal { Action::"view"::request{} since within 1h Action::"login"::request{} };
"""
    trace = "\n".join([req(0, ALICE, "login"), req(1, BOB), req(2, ALICE, "pay", context="input: {amount: 1}"),
                       req(3, ALICE)])
    assert native.replay(since, SCHEMA, trace, UNPINNED_SCHEMA) == "\n".join([
        "@0 (time point 0): true", "@1 (time point 1): true", "@2 (time point 2): true",
        "@3 (time point 3): false"])


def test_a_request_that_fails_to_authorize_still_counts():
    authorizer = native.NativeAuthorizer(RATE, SCHEMA)
    # The first request's context cannot be built: denied, yet part of alice's history.
    steps = [("view", ALICE, '{"x": 0.123456}'), ("view", ALICE, "{}"), ("view", ALICE, "{}")]
    assert decide(authorizer, steps) == ["Deny", "Allow", "Deny"]


def test_history_pinned_per_resource_counts_distinct_viewers():
    event_schema = """
decision event <A>::request {
    ...inputs(A),
    callerPrincipal: principalType(A),
    pin callerResource: resourceType(A) = resource,
}
"""
    policy = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_distinct_within(u, 1h, Action::"view"::request{ callerPrincipal: u })) > 2 };
"""
    authorizer = native.NativeAuthorizer(policy, SCHEMA, event_schema)
    carol = 'User::"carol"'
    steps = [(ALICE, "d1"), (BOB, "d1"), (ALICE, "d1"), (carol, "d2"), (carol, "d1"), (ALICE, "d2")]
    decisions = [authorizer.authorize_request("Action::view", who, f'Document::"{doc}"', "{}") for who, doc in steps]
    assert decisions == ["Allow", "Allow", "Allow", "Allow", "Deny", "Allow"]


def test_replay_response_outputs_feed_a_lockout():
    schema = SCHEMA.replace("action view, login", "action login").replace(
        "action pay", "action view appliesTo { principal: User, resource: Document, "
                      "context: { input?: {}, output?: { status: Long } } };\naction pay")
    policy = permits("view") + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1h, Action::"view"::response{ output.status: 500 })) >= 2 };
"""

    def response(tp, who, status):
        return (f"@{tp} scope(principal: {who}, resource: {DOC}) "
                f'Action::"view"::response(callerPrincipal: {who}, output: {{status: {status}}})')

    trace = "\n".join([req(0, ALICE), response(1, ALICE, 500), req(2, ALICE), response(3, ALICE, 500),
                       response(4, ALICE, 200), req(5, ALICE), req(6, BOB)])
    assert native.replay(policy, schema, trace) == "\n".join([
        "@0 (time point 0): true", "@2 (time point 2): true", "@5 (time point 5): false", "@6 (time point 6): true"])


def test_policy_macros_beside_the_built_in_ones():
    # The policy's own binder `t` and the one inside count_within stay apart.
    own_binder = permits("login") + """
permit(principal, action == Action::"view", resource) when temporal {
    exists (t: Timepoint). (formerly within 1h (Action::"login"::request{} && tp(t)))
    && (count_within(1h, Action::"view"::request{})) >= 2 };
"""
    steps = [_view(ALICE), _login(ALICE), _view(ALICE), _view(BOB), _view(ALICE)]
    assert decide(native.NativeAuthorizer(own_binder, SCHEMA), steps) == ["Deny", "Allow", "Allow", "Deny", "Allow"]
    # A definition in the policy replaces the built-in one of the same name.
    redefined = """
def temporal count_within(?w, ?s) {
    count for ($t: Timepoint). where (formerly within ?w (Action::"login"::request{} && tp($t)))
};
""" + permits("login") + """
permit(principal, action == Action::"view", resource)
when temporal { (count_within(1h, Action::"view"::request{})) >= 2 };
"""
    steps = [_view(ALICE), _login(ALICE), _view(ALICE), _login(ALICE), _view(ALICE)]
    assert decide(native.NativeAuthorizer(redefined, SCHEMA), steps) == ["Deny", "Allow", "Deny", "Allow", "Allow"]


def test_replay_window_scan_does_not_stop_at_the_first_outsider():
    # Between @1000 and @1001 lie many events outside the window, in both directions.
    lines = [req(1000, ALICE)] + [req(0, ALICE)] * 50 + [req(5000, ALICE)] * 3 + [req(1001, ALICE), req(1002, ALICE)]
    assert native.replay(RATE, SCHEMA, "\n".join(lines)).splitlines()[-2:] == [
        "@1001 (time point 54): true", "@1002 (time point 55): false"]
