"""A finding that holds in some request environments of a rule (an action,
with a principal type and a resource type) names them and gives the types of
those environments; one that holds in all of them says so once, unqualified.
Identical findings of several actions are one finding naming the actions.
Which policies pass validation does not depend on the wording."""

import pytest

import _kestrum_native as native

# `addr` is an address for a User and a string for an Admin; `t` an instant
# in `view`'s requests and a string in `edit`'s.
PEOPLE = """\
entity User { addr?: ipaddr };
entity Admin { addr?: String };
entity Document { addr?: ipaddr };
entity Note { addr?: datetime };
action view appliesTo {
    principal: [User, Admin], resource: [Document, Note], context: { input: { t: datetime } }
};
action edit appliesTo {
    principal: [User, Admin], resource: [Document, Note], context: { input: { t: String } }
};
"""

# `list` is for Users alone.
LISTS = PEOPLE + "action list appliesTo { principal: User, resource: Document, context: { input: { t: String } } };\n"

# A workstation is an address for a Clinician; a Nurse has none.
WARD = "entity Clinician { workstation: ipaddr };\nentity Nurse;\nentity Record;\n" + "".join(
    f"action a{k} appliesTo {{ principal: [Clinician, Nurse], resource: Record, "
    f"context: {{ input: {{ t: {'datetime' if k < 2 else 'String'} }} }} }};\n" for k in range(7))

# `s` is a string in `view`'s requests and a number in `edit`'s, `u` a string
# in both; `t` an address in `view`'s and a string in `edit`'s.
TYPED = """\
entity User;
entity Doc;
action view appliesTo {
    principal: User, resource: Doc, context: { input: { s: String, u: String, ip: ipaddr, t: ipaddr } }
};
action edit appliesTo {
    principal: User, resource: Doc, context: { input: { s: Long, u: String, ip: ipaddr, t: String } }
};
"""

VIEW = 'action == Action::"view"'
A0_TO_A3 = 'action in [Action::"a0", Action::"a1", Action::"a2", Action::"a3"]'


def qualified(finding, where):
    return finding + (f" in a request for {where}" if where else "")


def never(op, left, right, where=""):
    holds = "never holds" if op == "==" else "always holds"
    text = f"`{op}` compares values of types `{left}` and `{right}`, which are never equal, so the comparison {holds}"
    return qualified(text, where)


def spells_nothing(field, declared, text, where=""):
    finding = f'`{field}` is declared `{declared}`, and "{text}" spells no `{declared}`; it matches nothing'
    return qualified(finding, where)


def unequal_types(left, right, where=""):
    return qualified(f"equality requires both sides to have the same type, got `{left}` and `{right}`", where)


def not_numeric(left, right, where=""):
    return qualified(f"comparison requires numeric operands on both sides, got `{left}` and `{right}`", where)


def workstation_undeclared(where):
    return (f"in a request for {where}: `principal.workstation` does not resolve for every entity the rule's "
            "`principal` may be: `Nurse` declares no attribute `workstation`, so for those requests the comparison "
            "can never match and the condition is permanently false. Narrow the rule's scope (`principal is <type>`) "
            "if only some types are meant.")


# (name, schema, scope, comparison in a look-back at the action, errors)
ROWS = [
    ("a literal that spells no address matches an Admin's text", PEOPLE, f"principal, {VIEW}, resource",
     'principal.addr == "2024-01-01"',
     [spells_nothing("principal.addr", "ipaddr", "2024-01-01", "`view` whose principal is of type `User`")]),
    ("every environment of a User: said once", PEOPLE, f"principal is User, {VIEW}, resource",
     'principal.addr == "2024-01-01"', [spells_nothing("principal.addr", "ipaddr", "2024-01-01")]),
    ("all of one action's environments and some of another's", LISTS, "principal, action, resource",
     'principal.addr == "2024-01-01"',
     [spells_nothing("principal.addr", "ipaddr", "2024-01-01",
                     "`edit` or `view` whose principal is of type `User`, or for `list`")]),
    ("a User's address that is one passes", PEOPLE, f"principal is User, {VIEW}, resource",
     'principal.addr == "10.0.0.1"', []),
    ("a context field declared `datetime` by one action of the scope", PEOPLE, "principal, action, resource",
     'context.input.t == "10.0.0.1"', [spells_nothing("context.input.t", "datetime", "10.0.0.1", "`view`")]),
    ("each environment with its own types", PEOPLE, f"principal, {VIEW}, resource",
     "principal.addr == context.input.t",
     [never("==", "ipaddr", "datetime", "`view` whose principal is of type `User`"),
      never("==", "String", "datetime", "`view` whose principal is of type `Admin`")]),
    ("types by principal and by action", PEOPLE, "principal, action, resource", "principal.addr != context.input.t",
     [never("!=", "ipaddr", "String", "`edit` whose principal is of type `User`"),
      never("!=", "ipaddr", "datetime", "`view` whose principal is of type `User`"),
      never("!=", "String", "datetime", "`view` whose principal is of type `Admin`")]),
    ("types by principal and by resource", PEOPLE, f"principal, {VIEW}, resource", "principal.addr == resource.addr",
     [never("==", "ipaddr", "datetime", "`view` whose principal is of type `User` and resource of type `Note`"),
      never("==", "String", "ipaddr", "`view` whose principal is of type `Admin` and resource of type `Document`"),
      never("==", "String", "datetime", "`view` whose principal is of type `Admin` and resource of type `Note`")]),
    ("one finding for four actions alike, naming them", WARD, f"principal, {A0_TO_A3}, resource",
     'principal.workstation == "10.20.30.40"',
     [workstation_undeclared("`a0`, `a1`, `a2` or `a3` whose principal is of type `Nurse`")]),
    ("a spelling of four actions alike", WARD, f"principal is Clinician, {A0_TO_A3}, resource",
     'principal.workstation == "10.20.30"', [spells_nothing("principal.workstation", "ipaddr", "10.20.30")]),
    ("actions alike named together", WARD, f"principal is Clinician, {A0_TO_A3}, resource",
     "principal.workstation == context.input.t",
     [never("==", "ipaddr", "datetime", "`a0` or `a1`"), never("==", "ipaddr", "String", "`a2` or `a3`")]),
    ("a long list of actions is cut short", WARD, "principal, action, resource",
     'principal.workstation == "10.20.30.40"',
     [workstation_undeclared("`a0`, `a1`, `a2`, `a3`, `a4` or 2 more whose principal is of type `Nurse`")]),
    # Typing by the labels of each action's fields: said of the actions whose
    # types fail, with those types.
    ("an equality of one action's types", TYPED, "principal, action, resource", "context.input.s == 3",
     [unequal_types("string", "int", "`view`")]),
    ("the same field failing in the other action", TYPED, "principal, action, resource",
     'context.input.s == "x"', [unequal_types("int", "string", "`edit`")]),
    ("each action with its own types", TYPED, "principal, action, resource", "context.input.s == true",
     [unequal_types("int", "boolean", "`edit`"), unequal_types("string", "boolean", "`view`")]),
    ("an ordering of one action's types", TYPED, "principal, action, resource", "context.input.s > 3",
     [not_numeric("string", "int", "`view`")]),
    ("a predicate argument of one action's type", TYPED, "principal, action, resource",
     'Action::"view"::request{ input.s: context.input.s }',
     [qualified("argument `input.s` of `view` expects `string` but got `int`", "`edit`")]),
    ("a binder joined to a field of one action's type", TYPED, "principal, action, resource",
     'exists (w: String). (Action::"view"::request{ input.ip: w } && w == context.input.t)',
     [qualified("`w` is bound to `input.ip` of type `ipaddr` and to `context.input.t` of type `String`, whose "
                "values are never equal, so the two never hold together", "`edit`")]),
    ("a typing finding of every action: said once", TYPED, "principal, action, resource", "context.input.u == 3",
     [unequal_types("string", "int")]),
]


@pytest.mark.parametrize("name, schema, scope, comparison, errors", ROWS, ids=[row[0] for row in ROWS])
def test_a_finding_names_the_environments_it_holds_in(name, schema, scope, comparison, errors):
    first = "a0" if schema is WARD else "view"
    policy = (f"forbid({scope}) when temporal {{ formerly within 1h "
              f'(Action::"{first}"::request{{}} && {comparison}) }};')
    report = native.validate_policy(policy, schema)
    assert report["errors"] == errors
    assert report["passed"] == (errors == [])


def test_the_environments_named_are_brief():
    long = "a" * 100_000
    schema = PEOPLE.replace("action edit", f'action "{long}"')
    policy = ('forbid(principal, action, resource) when temporal { formerly within 1h '
              '(Action::"view"::request{} && principal.addr == "2024-01-01") };')
    [error] = native.validate_policy(policy, schema)["errors"]
    assert len(error) < 1_000
    assert error.startswith(spells_nothing("principal.addr", "ipaddr", "2024-01-01", "`aaaa"))
    assert error.endswith("…` or `view` whose principal is of type `User`")


def many_environments(name, attribute="addr"):
    """Eight actions, each for its own eight principal types, all named after `name`."""
    types = "".join(f"entity U{k}{name} {{ {attribute}?: ipaddr }}; entity A{k}{name} {{ {attribute}?: String }};"
                    for k in range(8))
    actions = "".join(
        f'action "act{k}{name}" appliesTo {{ principal: [A{k}{name}, '
        + ", ".join(f"U{(k + j) % 8}{name}" for j in range(7)) + "], resource: Document };"
        for k in range(8))
    return types + "entity Document;" + actions


@pytest.mark.parametrize("length", [1, 30, 1000, 100_000])
def test_a_long_list_of_environments_is_brief_whatever_the_names(length):
    name = "a" * length
    policy = ('forbid(principal, action, resource) when temporal { formerly within 1h '
              f'(Action::"act0{name}"::request{{}} && principal.addr == "2024-01-01") }};')
    [error] = native.validate_policy(policy, many_environments(name))["errors"]
    assert len(error.encode()) < 1_000
    assert error.startswith(spells_nothing("principal.addr", "ipaddr", "2024-01-01", "`act0a"))
    assert error.endswith(" more")


def test_a_finding_that_quotes_long_names_leaves_its_environments_the_room_left():
    name = attribute = literal = "a" * 100_000
    policy = ('forbid(principal, action, resource) when temporal { formerly within 1h '
              f'(Action::"act0{name}"::request{{}} && principal.{attribute} == "{literal}") }};')
    [error] = native.validate_policy(policy, many_environments(name, attribute))["errors"]
    assert len(error.encode()) < 1_000
    assert " in a request for `act0aaa" in error
