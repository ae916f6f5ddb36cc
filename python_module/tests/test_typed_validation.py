"""`validate_policy` judges values the policy schema declares `ipaddr`,
`datetime` or `duration` by their declared types: a comparison that can never
hold fails, a string literal that spells no value of its field's type fails,
and binders of these types are accepted. A look-back without predicates names
each pin and each action whose requests cannot carry the pin's target.

Where cedarpy is installed, Cedar's own validator judges the same comparisons
written in Cedar, with the same schema, as a peer."""

import pytest

import _kestrum_native as native

SCHEMA = """\
entity User { addr: ipaddr, name: String };
entity Doc;
action login appliesTo {
    principal: User, resource: Doc,
    context: { input: { ip: ipaddr, dt: datetime, du: duration, s: String, n: Long,
                        ips: Set<ipaddr>, names: Set<String> } },
};
"""


def policy(condition):
    return ("permit(principal, action, resource);\n"
            f"forbid(principal, action, resource) when temporal {{ {condition} }};")


def login(args):
    return f'Action::"login"::request{{ {args} }}'


def within(body):
    return f"formerly within 1h {body}"


def argument(path, declared, given):
    return (f"argument `{path}` of `login` is declared `{declared}` but its value is of type `{given}`; "
            "values of these types are never equal, so the predicate never matches")


def comparison(op, left, right):
    outcome = "never holds" if op == "==" else "always holds"
    return f"`{op}` compares values of types `{left}` and `{right}`, which are never equal, so the comparison {outcome}"


def spelling(field, declared, text):
    return f'`{field}` is declared `{declared}`, and "{text}" spells no `{declared}`; it matches nothing'


def joined(variable, first, first_type, second, second_type):
    return (f"`{variable}` is bound to `{first}` of type `{first_type}` and to `{second}` of type `{second_type}`, "
            "whose values are never equal, so the two never hold together")


# (name, temporal condition, errors, the same comparison in Cedar or None)
ROWS = [
    # Comparisons that can never hold.
    ("address beside instant", within(login("input.ip: context.input.dt")),
     [argument("input.ip", "ipaddr", "datetime")], "context.input.ip == context.input.dt"),
    ("address beside string field", within(login("input.ip: context.input.s")),
     [argument("input.ip", "ipaddr", "String")], "context.input.ip == context.input.s"),
    ("string beside address field", within(login("input.s: context.input.ip")),
     [argument("input.s", "String", "ipaddr")], "context.input.s == context.input.ip"),
    ("address beside an id", within(login("input.ip: principal.id")),
     [argument("input.ip", "ipaddr", "String")], None),
    ("address beside a string attribute", within(login("input.ip: principal.name")),
     [argument("input.ip", "ipaddr", "String")], "context.input.ip == principal.name"),
    ("duration beside an address attribute", within(login("input.du: principal.addr")),
     [argument("input.du", "duration", "ipaddr")], "context.input.du == principal.addr"),
    ("sets", within(login("input.ips: context.input.names")),
     [argument("input.ips", "Set<ipaddr>", "Set<String>")], "context.input.ips == context.input.names"),
    ("==", within(f'({login("")} && context.input.ip == context.input.s)'),
     [comparison("==", "ipaddr", "String")], "context.input.ip == context.input.s"),
    ("!=", within(f'({login("")} && context.input.dt != principal.addr)'),
     [comparison("!=", "datetime", "ipaddr")], "context.input.dt != principal.addr"),
    ("a String binder joining an address and a string",
     f'exists (a: String). ({within(login("input.ip: a"))}) && {login("input.s: a")}',
     [joined("a", "input.ip", "ipaddr", "input.s", "String")], "context.input.ip == context.input.s"),
    ("a String binder joining an address and a literal",
     f'exists (a: String). {login("input.ip: a")} && a == "10.0.0.1"',
     [joined("a", "input.ip", "ipaddr", '"10.0.0.1"', "String")], 'context.input.ip == "10.0.0.1"'),
    # Literals read as their field's type.
    ("an address", within(login('input.ip: "10.0.0.1"')), [], 'context.input.ip == ip("10.0.0.1")'),
    ("an address range", within(login('input.ip: "10.0.0.0/24"')), [], 'context.input.ip == ip("10.0.0.0/24")'),
    ("a date", within(login('input.dt: "2024-01-01"')), [], 'context.input.dt == datetime("2024-01-01")'),
    ("a duration", within(login('input.du: "1h"')), [], 'context.input.du == duration("1h")'),
    ("== an address", within(f'({login("")} && context.input.ip == "10.0.0.1")'), [],
     'context.input.ip == ip("10.0.0.1")'),
    ("no address", within(login('input.ip: "10.0.0.x"')), [spelling("input.ip", "ipaddr", "10.0.0.x")],
     'context.input.ip == ip("10.0.0.x")'),
    ("no date", within(login('input.dt: "2024-13-01"')), [spelling("input.dt", "datetime", "2024-13-01")],
     'context.input.dt == datetime("2024-13-01")'),
    ("no duration", within(login('input.du: "an hour"')), [spelling("input.du", "duration", "an hour")],
     'context.input.du == duration("an hour")'),
    ("== no address", within(f'({login("")} && principal.addr == "home")'),
     [spelling("principal.addr", "ipaddr", "home")], 'principal.addr == ip("home")'),
    # Fields of one type, and binders of these types.
    ("addresses", within(login("input.ip: principal.addr")), [], "context.input.ip == principal.addr"),
    ("strings", within(login("input.s: principal.name")), [], "context.input.s == principal.name"),
    ("exists ipaddr", f'exists (a: ipaddr). {within(login("input.ip: a"))}', [], None),
    ("count for datetime", f'(count for (a: datetime). where {login("input.dt: a")}) > 1', [], None),
    ("exists String at one address", f'exists (a: String). {within(login("input.ip: a"))}', [], None),
    ("exists String joining two addresses",
     f'exists (a: String). ({within(login("input.ip: a"))}) && {login("input.ip: a")}', [], None),
    # What the labels report keeps its text.
    ("exists ipaddr at a number", f'exists (a: ipaddr). {within(login("input.n: a"))}',
     ["argument `input.n` of `login` expects `int` but got `ipaddr`"], None),
    ("address beside a number", within(login("input.ip: 5")),
     ["argument `input.ip` of `login` expects `ipaddr` but got `int`"], "context.input.ip == 5"),
]


@pytest.mark.parametrize("name, condition, errors, cedar", ROWS, ids=[row[0] for row in ROWS])
def test_comparisons_are_judged_by_declared_types(name, condition, errors, cedar):
    report = native.validate_policy(policy(condition), SCHEMA)
    assert report["errors"] == errors
    assert report["passed"] == (not errors)


@pytest.mark.parametrize("name, condition, errors, cedar",
                         [row for row in ROWS if row[3] is not None], ids=[row[0] for row in ROWS if row[3]])
def test_cedar_judges_the_same_comparisons_alike(name, condition, errors, cedar):
    cedarpy = pytest.importorskip("cedarpy")
    result = cedarpy.validate_policies(f"permit(principal, action, resource) when {{ {cedar} }};", SCHEMA)
    assert result.validation_passed == (not errors), [str(error) for error in result.errors]


def test_a_literal_that_validates_matches_the_request_that_spells_it():
    # The first row: validation passes and the forbid fires.
    schema = ("entity User; entity Doc; action login appliesTo { principal: User, resource: Doc, "
              "context: { input: { ip: ipaddr } } };")
    blocklist = policy(within(login('input.ip: "10.0.0.1"')))
    assert native.validate_policy(blocklist, schema)["passed"]
    authorizer = native.NativeAuthorizer(blocklist, schema, None)
    decision = authorizer.authorize_request("Action::login", 'User::"alice"', 'Doc::"d"', '{"ip": "10.0.0.1"}')
    assert decision == "Deny"


@pytest.mark.parametrize("text, errors", [
    ("10.0.0.1", []),
    ("10.0.0.x", [spelling("input.ip", "ipaddr", "10.0.0.x")]),
], ids=["an address", "no address"])
def test_a_macro_argument_is_judged_as_the_literal_it_becomes(text, errors):
    source = ('def temporal logged_in_from(?ip) { formerly within 1h Action::"login"::request{ input.ip: ?ip } };\n'
              + policy(f'logged_in_from("{text}")'))
    assert native.validate_policy(source, SCHEMA)["errors"] == errors


# A look-back without predicates is judged under the pins every event
# declares, for every action the rule applies to.
PIN_SCHEMA = """\
entity User; entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { other: String } } };
action list appliesTo { principal: User, resource: Doc, context: { input: { region: String } } };
action edit appliesTo { principal: User, resource: Doc, context: { input: { tenant: String, region: String } } };
"""
TENANT_PIN = "decision event <A>::request { input: { pin tenant: String = context.input.tenant } }"
TWO_PINS = ("decision event <A>::request { input: { pin tenant: String = context.input.tenant, "
            "pin region: String = context.input.region } }")
ANY_EVENT = "(count for (t: Timepoint). where formerly within 1m tp(t)) > 2"


def unresolved(pin, action):
    return (f"pin `input.{pin}` targets `context.input.{pin}`, which action `{action}` cannot carry "
            f"(`context.input` has no field `{pin}`): its requests match no event under the pin, so they escape "
            "every look-back the pin scopes")


@pytest.mark.parametrize("scope, event_schema, condition, errors", [
    ("action", TENANT_PIN, ANY_EVENT, [unresolved("tenant", "list"), unresolved("tenant", "view")]),
    ('action in [Action::"view", Action::"edit"]', TENANT_PIN, ANY_EVENT, [unresolved("tenant", "view")]),
    ('action == Action::"edit"', TENANT_PIN, ANY_EVENT, []),
    ("action", TWO_PINS, ANY_EVENT,
     [unresolved("tenant", "list"), unresolved("tenant", "view"), unresolved("region", "view")]),
    # At a predicate the pins are its arguments: field access reports them,
    # once for the actions that find them.
    ("action", TENANT_PIN, '(count_within(1m, Action::"view"::request{})) > 2',
     ["in a request for `list` or `view`: record has no field `tenant` in `context.input.tenant` path"]),
], ids=["two actions", "one action in scope", "none in scope", "two pins", "at a predicate"])
def test_pin_targets_are_named_per_pin_and_action(scope, event_schema, condition, errors):
    source = f"permit(principal, {scope}, resource)\nunless temporal {{ {condition} }};"
    assert native.validate_policy(source, PIN_SCHEMA, event_schema)["errors"] == errors
