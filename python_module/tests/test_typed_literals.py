"""A string literal that meets a field declared ipaddr, datetime or duration is
that type's value.

The temporal language has no address, instant or duration literal: a policy
writes `input.ip: "10.0.0.1"`. The literal is read as the field's declared
type, so it matches every spelling of its value a request or a trace gives
(`"10.0.0.1/32"`, the `__extn` form) and no other value, through
`authorize_request`, a `NativeAuthorizer` and `replay`. A text that spells no
such value matches nothing."""

import json

import pytest

import _kestrum_native as native
from conftest import ALICE, DOC, logged

SCHEMA = """\
entity User;
entity Document;
action login appliesTo {
    principal: User, resource: Document,
    context: { input: { ip?: ipaddr, dt?: datetime, du?: duration, s?: String } },
};
"""

LOGIN = "Action::login"


def forbid_when(condition):
    return ("permit(principal, action, resource);\n"
            f"forbid(principal, action, resource) when temporal {{ {condition} }};\n")


def login_from(path, literal):
    return f'formerly within 1h Action::"login"::request{{ {path}: "{literal}" }}'


def extn(fn, arg):
    return {"__extn": {"fn": fn, "arg": arg}}


# (name, temporal condition, inputs in one history, decisions)
CASES = [
    # The main fixture: an address blocklist.
    ("address as written", login_from("input.ip", "10.0.0.1"), [{"ip": "10.0.0.1"}], ["Deny"]),
    ("address with a prefix length", login_from("input.ip", "10.0.0.1"), [{"ip": "10.0.0.1/32"}], ["Deny"]),
    ("address escaped", login_from("input.ip", "10.0.0.1"), [{"ip": extn("ip", "10.0.0.1")}], ["Deny"]),
    ("address as fn and arg", login_from("input.ip", "10.0.0.1"), [{"ip": {"fn": "ip", "arg": "10.0.0.1"}}],
     ["Deny"]),
    ("another address", login_from("input.ip", "10.0.0.1"), [{"ip": "10.0.0.2"}], ["Allow"]),
    ("literal with a prefix length", login_from("input.ip", "10.0.0.1/32"), [{"ip": "10.0.0.1"}], ["Deny"]),
    ("a range is not an address in it", login_from("input.ip", "10.0.0.0/8"), [{"ip": "10.0.0.1"}], ["Allow"]),
    ("an earlier login in the window", login_from("input.ip", "10.0.0.1"),
     [{"ip": "10.0.0.2"}, {"ip": "10.0.0.1/32"}, {"ip": "10.0.0.3"}], ["Allow", "Deny", "Deny"]),
    ("a text that spells no address matches nothing", login_from("input.ip", "10.0.0.256"),
     [{"ip": "10.0.0.1"}, {"ip": "10.0.0.0"}], ["Allow", "Allow"]),
    ("instant as a day", login_from("input.dt", "2024-01-01"), [{"dt": "2024-01-01"}], ["Deny"]),
    ("instant with its time", login_from("input.dt", "2024-01-01"), [{"dt": "2024-01-01T00:00:00Z"}], ["Deny"]),
    ("instant escaped", login_from("input.dt", "2024-01-01T00:00:00Z"), [{"dt": extn("datetime", "2024-01-01")}],
     ["Deny"]),
    ("another instant", login_from("input.dt", "2024-01-01"), [{"dt": "2024-01-01T00:00:01Z"}], ["Allow"]),
    ("a text that spells no instant matches nothing", login_from("input.dt", "2024-13-01"),
     [{"dt": "2024-01-01"}], ["Allow"]),
    ("duration as written", login_from("input.du", "1h"), [{"du": "1h"}], ["Deny"]),
    ("duration in seconds", login_from("input.du", "1h"), [{"du": "3600s"}], ["Deny"]),
    ("duration escaped", login_from("input.du", "90m"), [{"du": extn("duration", "1h30m")}], ["Deny"]),
    ("another duration", login_from("input.du", "1h"), [{"du": "61m"}], ["Allow"]),
    ("a text that spells no duration matches nothing", login_from("input.du", "1 hour"), [{"du": "1h"}],
     ["Allow"]),
    # A String field compares texts.
    ("a String field", login_from("input.s", "10.0.0.1"), [{"s": "10.0.0.1/32"}, {"s": "10.0.0.1"}],
     ["Allow", "Deny"]),
    # A comparison with a field of the decided request.
    ("comparison", 'context.input.ip == "10.0.0.1"', [{"ip": "10.0.0.1/32"}, {"ip": "10.0.0.2"}],
     ["Deny", "Allow"]),
    ("comparison the other way round", '"2024-01-01" == context.input.dt',
     [{"dt": extn("datetime", "2024-01-01T00:00:00Z")}, {"dt": "2024-01-02"}], ["Deny", "Allow"]),
    ("unequal comparison", 'context.input.du != "1h"', [{"du": "60m"}, {"du": "2h"}], ["Allow", "Deny"]),
    # A binder declared of the type.
    ("binder of the type",
     'exists (a: ipaddr). formerly within 1h (Action::"login"::request{ input.ip: a } && a == "10.0.0.1")',
     [{"ip": "10.0.0.2"}, {"ip": "10.0.0.1/32"}], ["Allow", "Deny"]),
    # A macro's argument is the literal it passes.
    ("through a macro argument", '(count_within(1h, Action::"login"::request{ input.ip: "10.0.0.1" })) > 1',
     [{"ip": "10.0.0.1"}, {"ip": "10.0.0.2"}, {"ip": extn("ip", "10.0.0.1/32")}], ["Allow", "Allow", "Deny"]),
]


def ids(cases):
    return [case[0] for case in cases]


def trace(inputs):
    lines = []
    for k, value in enumerate(inputs):
        written = logged(value)
        lines.append(f"@{k} scope(principal: {ALICE}, resource: {DOC}) request_context(input: {written}) "
                     f'Action::"login"::request(input: {written}, callerPrincipal: {ALICE})')
    return "\n".join(lines)


@pytest.mark.parametrize("name, condition, inputs, decisions", CASES, ids=ids(CASES))
def test_native_authorizer(name, condition, inputs, decisions):
    authorizer = native.NativeAuthorizer(forbid_when(condition), SCHEMA)
    assert [authorizer.authorize_request(LOGIN, ALICE, DOC, json.dumps(value)) for value in inputs] == decisions


@pytest.mark.parametrize("name, condition, inputs, decisions", CASES, ids=ids(CASES))
def test_replay(name, condition, inputs, decisions):
    report = native.replay(forbid_when(condition), SCHEMA, trace(inputs))
    expected = [f"@{k} (time point {k}): {'true' if d == 'Allow' else 'false'}" for k, d in enumerate(decisions)]
    assert report.split("\n") == expected


def test_the_module_function_reads_the_first_request_alike():
    policy = forbid_when(login_from("input.ip", "10.0.0.1"))
    assert native.authorize_request(policy, SCHEMA, LOGIN, ALICE, DOC, '{"ip": "10.0.0.1"}') == "Deny"
    assert native.authorize_request(policy, SCHEMA, LOGIN, ALICE, DOC, '{"ip": "10.0.0.2"}') == "Allow"


def test_a_policy_macro_parameter_is_read_as_the_field_it_meets():
    policy = ('def temporal logged_in_from(?ip) { formerly within 1h Action::"login"::request{ input.ip: ?ip } };\n'
              + forbid_when('logged_in_from("10.0.0.1")'))
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    inputs = [{"ip": "10.0.0.2"}, {"ip": extn("ip", "10.0.0.1/32")}]
    assert [authorizer.authorize_request(LOGIN, ALICE, DOC, json.dumps(v)) for v in inputs] == ["Allow", "Deny"]
    assert native.replay(policy, SCHEMA, trace(inputs)) == "@0 (time point 0): true\n@1 (time point 1): false"


# The comparison rows as Cedar writes them with the type's constructor.
PEERS = [
    ('context.input.ip == "10.0.0.1"', 'context.input has ip && context.input.ip == ip("10.0.0.1")'),
    ('"2024-01-01" == context.input.dt', 'context.input has dt && datetime("2024-01-01") == context.input.dt'),
    ('context.input.du != "1h"', 'context.input has du && context.input.du != duration("1h")'),
]


@pytest.mark.parametrize("condition, cedar_condition", PEERS, ids=[peer[0] for peer in PEERS])
def test_cedar_decides_the_comparisons_alike(condition, cedar_condition):
    cedarpy = pytest.importorskip("cedarpy")
    _, _, inputs, decisions = next(case for case in CASES if case[1] == condition)
    policy = f"permit(principal, action, resource);\nforbid(principal, action, resource) when {{ {cedar_condition} }};"
    for value, decision in zip(inputs, decisions):
        request = {"principal": ALICE, "action": 'Action::"login"', "resource": DOC, "context": {"input": value}}
        answer = cedarpy.is_authorized(request, policy, [], schema=SCHEMA)
        assert ("Allow" if answer.allowed else "Deny") == decision, (value, answer.diagnostics)
