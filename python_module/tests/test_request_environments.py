"""A term's declared type is found per request environment: an action of the
rule's scope with a principal type and a resource type it applies to,
narrowed by the rule's scope. A string literal beside a term is read, in each
environment, as the type the term is declared there; validation judges each
environment, as Cedar's validator does. Where cedarpy is installed, Cedar's
own engine decides the same requests with the literal written by its type."""

import json

import pytest

import _kestrum_native as native

# `addr` is an address for a User and a string for an Admin.
PEOPLE = """\
entity Group;
entity User in [Group] { addr?: ipaddr };
entity Admin { addr?: String };
entity Document;
action view appliesTo {
    principal: [User, Admin], resource: Document,
    context: { input: { n: Long } }
};
"""


def forbid_recent_view(scope, literal):
    return ("permit(principal, action, resource);\n"
            f"forbid({scope}, action == Action::\"view\", resource) when temporal {{ formerly within 1h "
            f'(Action::"view"::request{{}} && principal.addr == "{literal}") }};')


def view_line(who, addr):
    return (f'@0 scope(principal: {who}, resource: Document::"d") entities({who}: {{addr: "{addr}"}}) '
            f'request_context(input: {{n: 1}}) Action::"view"::request(callerPrincipal: {who}, input: {{n: 1}})')


# (scope, principal, its addr, literal, allowed)
PEOPLE_ROWS = [
    ("principal", 'User::"u"', "10.0.0.1", "10.0.0.1", False),
    ("principal", 'User::"u"', "10.0.0.1", "10.0.0.1/32", False),
    ("principal", 'User::"u"', "10.0.0.1", "10.0.0.2", True),
    ("principal", 'Admin::"a"', "10.0.0.1", "10.0.0.1", False),
    ("principal", 'Admin::"a"', "10.0.0.1", "10.0.0.1/32", True),
    # The rule's scope narrows the environments to those of a User.
    ("principal is User", 'User::"u"', "10.0.0.1", "10.0.0.1/32", False),
    ("principal is User", 'User::"u"', "10.0.0.1", "10.0.0.2", True),
    ('principal == User::"u"', 'User::"u"', "10.0.0.1", "10.0.0.1/32", False),
    # Not in the group: the rule does not apply.
    ('principal is User in Group::"g"', 'User::"u"', "10.0.0.1", "10.0.0.1/32", True),
    ("principal is Admin", 'Admin::"a"', "10.0.0.1", "10.0.0.1", False),
    ("principal is Admin", 'Admin::"a"', "10.0.0.1", "10.0.0.1/32", True),
]


def row_id(row):
    return f"{row[0]}, {row[1]} at {row[2]}, literal {row[3]}"


@pytest.mark.parametrize("row", PEOPLE_ROWS, ids=[row_id(row) for row in PEOPLE_ROWS])
def test_an_attribute_literal_is_read_per_principal_type(row):
    scope, who, addr, literal, allowed = row
    policy = forbid_recent_view(scope, literal)
    assert native.validate_policy(policy, PEOPLE)["errors"] == []
    report = native.replay(policy, PEOPLE, view_line(who, addr))
    assert report == f"@0 (time point 0): {'true' if allowed else 'false'}"


def test_cedar_decides_the_attribute_rows_alike():
    cedarpy = pytest.importorskip("cedarpy")
    for scope, who, addr, literal, allowed in PEOPLE_ROWS:
        if " in " in scope:
            continue  # Cedar has no history; the scope alone is the same
        user = who.startswith("User")
        typed = f'ip("{literal}")' if user else f'"{literal}"'
        policy = ("permit(principal, action, resource);\n"
                  f"forbid({scope}, action, resource) when {{ principal has addr && principal.addr == {typed} }};")
        kind, uid = who.split("::", 1)
        entities = [{"uid": {"type": kind, "id": json.loads(uid)}, "attrs": {"addr": addr}, "parents": []}]
        request = {"principal": who, "action": 'Action::"view"', "resource": 'Document::"d"',
                   "context": {"input": {"n": 1}}}
        answer = cedarpy.is_authorized(request, policy, entities, schema=PEOPLE)
        assert answer.allowed == allowed, (scope, who, literal, answer.diagnostics)


# `ip` is an address in `a`'s requests and a string in `b`'s.
ACTIONS = """\
entity User;
entity Document;
action a appliesTo { principal: User, resource: Document, context: { input: { ip: ipaddr } } };
action b appliesTo { principal: User, resource: Document, context: { input: { ip: String } } };
"""

RECENT_A = """permit(principal, action, resource);
forbid(principal, action in [Action::"a", Action::"b"], resource) when temporal {
    formerly within 1h (Action::"a"::request{} && context.input.ip == "10.0.0.1") };"""

# (requests in one history, as (action, ip), decisions)
ACTION_ROWS = [
    ([("a", "10.0.0.1/32")], ["Deny"]),
    ([("a", "10.0.0.2")], ["Allow"]),
    ([("a", "10.0.0.2"), ("b", "10.0.0.1")], ["Allow", "Deny"]),
    ([("a", "10.0.0.2"), ("b", "10.0.0.1/32")], ["Allow", "Allow"]),
    ([("b", "10.0.0.1")], ["Allow"]),  # no request of `a` yet
]


@pytest.mark.parametrize("requests, decisions", ACTION_ROWS, ids=[str(row[0]) for row in ACTION_ROWS])
def test_a_context_literal_is_read_per_action(requests, decisions):
    assert native.validate_policy(RECENT_A, ACTIONS)["errors"] == []
    authorizer = native.NativeAuthorizer(RECENT_A, ACTIONS)
    live = [authorizer.authorize_request(f"Action::{action}", 'User::"u"', 'Document::"d"',
                                         json.dumps({"ip": ip})) for action, ip in requests]
    assert live == decisions
    lines = [f'@{k} scope(principal: User::"u", resource: Document::"d") request_context(input: {{ip: "{ip}"}}) '
             f'Action::"{action}"::request(callerPrincipal: User::"u", input: {{ip: "{ip}"}})'
             for k, (action, ip) in enumerate(requests)]
    report = native.replay(RECENT_A, ACTIONS, "\n".join(lines)).split("\n")
    assert report == [f"@{k} (time point {k}): {'true' if d == 'Allow' else 'false'}" for k, d in enumerate(decisions)]


def test_cedar_decides_the_first_request_of_each_action_alike():
    cedarpy = pytest.importorskip("cedarpy")
    policy = ("permit(principal, action, resource);\n"
              'forbid(principal, action == Action::"a", resource) when { context.input.ip == ip("10.0.0.1") };')
    for ip, allowed in [("10.0.0.1/32", False), ("10.0.0.2", True)]:
        request = {"principal": 'User::"u"', "action": 'Action::"a"', "resource": 'Document::"d"',
                   "context": {"input": {"ip": ip}}}
        assert cedarpy.is_authorized(request, policy, [], schema=ACTIONS).allowed == allowed


def validated(schema, condition, scope="principal, action, resource"):
    return native.validate_policy(f"permit({scope}) when temporal {{ {condition} }};", schema)["errors"]


LOGINS = """\
entity User;
entity Document;
action login appliesTo {
    principal: User, resource: Document,
    context: { input: { ip: ipaddr, when: datetime, v: ipaddr } }
};
action share appliesTo { principal: User, resource: Document, context: { input: { reason: String } } };
action view appliesTo { principal: User, resource: Document };
"""

# (schema, condition, errors[, scope]): what validation says per environment.
VALIDATION_ROWS = [
    # Each use of a name has the type of the nearest binder around it.
    (LOGINS, 'exists (d: String). (Action::"share"::request{ input.reason: d } && exists (d: Document). '
             'formerly within 1h Action::"view"::request{ callerResource: d })', []),
    # A field that is an address in one action and a string in another meets
    # an address variable: never equal in `b`'s requests only.
    (ACTIONS, 'exists (x: ipaddr). formerly within 1h (Action::"a"::request{ input.ip: x }) && context.input.ip == x',
     ["equality requires both sides to have the same type, got `string` and `ipaddr` in a request for `b`"]),
    # Never equal for an Admin, whose addr is a string; a User's may be.
    (PEOPLE, 'exists (x: ipaddr). formerly within 1h (Action::"view"::request{} && principal.addr == x)',
     ["`==` compares values of types `String` and `ipaddr`, which are never equal, so the comparison never holds "
      "in a request for `view` whose principal is of type `Admin`"]),
    # The rule's scope leaves the Users only.
    (PEOPLE, 'exists (x: ipaddr). formerly within 1h (Action::"view"::request{} && principal.addr == x)', [],
     "principal is User, action, resource"),
]


@pytest.mark.parametrize("row", VALIDATION_ROWS, ids=[f"{k}: {row[1][:50]}" for k, row in enumerate(VALIDATION_ROWS)])
def test_validation_judges_each_environment(row):
    schema, condition, errors, *scope = row
    assert validated(schema, condition, *scope) == errors


# (condition, what validation says): messages about comparisons across types.
MESSAGE_ROWS = [
    ('exists (a: String). formerly within 1h (Action::"login"::request{ input.v: a } && a != "10.0.0.1")',
     ['`a` is bound to `input.v` of type `ipaddr` and compared by `!=` with `"10.0.0.1"` of type `String`, whose '
      "values are never equal, so the comparison always holds"]),
    ('exists (a: String). formerly within 1h (Action::"login"::request{ input.v: a } && a == "10.0.0.1")',
     ['`a` is bound to `input.v` of type `ipaddr` and to `"10.0.0.1"` of type `String`, whose values are never '
      "equal, so the two never hold together"]),
    ('(count for (a: ipaddr). where formerly within 1h Action::"login"::request{ input.when: a }) > 1',
     ["argument `input.when` of `login` expects `datetime` but got `ipaddr`"]),
    ('formerly within 1h Action::"login"::request{ input.ip: 1 }',
     ["argument `input.ip` of `login` expects `ipaddr` but got `int`"]),
    # No extension-typed side: as before.
    ('formerly within 1h Action::"share"::request{ input.reason: 1 }',
     ["argument `input.reason` of `share` expects `string` but got `int`"]),
]


@pytest.mark.parametrize("condition, errors", MESSAGE_ROWS, ids=[row[0][:60] for row in MESSAGE_ROWS])
def test_messages_name_the_types_as_the_schema_writes_them(condition, errors):
    assert validated(LOGINS, condition) == errors


# A constructor call where a term stands, as a predicate's argument or as an
# operand of a comparison: the value is written as a string.
CALL_ROWS = [
    ('formerly within 1h Action::"login"::request{ input.when: datetime("2026-03-01") }',
     "datetime", "datetime", '"2026-03-01"'),
    ('formerly within 1h Action::"login"::request{ input.ip: ip("10.0.0.1") }', "ip", "ipaddr", '"10.0.0.1"'),
    ('formerly within 1h Action::"login"::request{ input.ip: [duration("1h")] }', "duration", "duration", '"1h"'),
    ('formerly within 1h Action::"login"::request{ input.ip: ip(context.input.ip) }', "ip", "ipaddr", '"..."'),
    ('exists (w: datetime). formerly within 1h (Action::"login"::request{ input.when: w } '
     '&& w == datetime("2026-03-01"))', "datetime", "datetime", '"2026-03-01"'),
    ('exists (a: ipaddr). formerly within 1h (Action::"login"::request{ input.ip: a } && ip("10.0.0.1") != a)',
     "ip", "ipaddr", '"10.0.0.1"'),
]


@pytest.mark.parametrize("condition, function, type_, text", CALL_ROWS, ids=[row[0][35:95] for row in CALL_ROWS])
def test_a_constructor_call_says_to_write_a_string(condition, function, type_, text):
    with pytest.raises(RuntimeError) as raised:
        validated(LOGINS, condition)
    assert (f"`{function}(...)` is Cedar's constructor, which temporal conditions do not have; "
            f"write the value as a string (`{text}`): a field declared `{type_}` reads it as one") in str(raised.value)
