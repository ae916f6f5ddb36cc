"""A trace's entities are read as the policy schema declares their types, as a
request's input is: sets as one value, extension values from their text or
their `__extn` form, entities from `Type::"id"` or their `__entity` form.
Cedar's conditions and the temporal terms see the same values. Where cedarpy
is installed, Cedar's own engine decides the same entities as a peer."""

import json

import pytest

import _kestrum_native as native
from conftest import ALICE, DOC, logged


def user_schema(attributes, context=None):
    applies = "principal: User, resource: Document" + (f", context: {context}" if context else "")
    return f"entity User {{ {attributes} }}; entity Document; action view appliesTo {{ {applies} }};"


def view_line(k, attributes, input_text=None):
    """A view by alice at time point k, alice's attributes written as the
    trace writes them; an input goes in the context and among the fields."""
    context = f"request_context(input: {input_text}) " if input_text else ""
    field = f", input: {input_text}" if input_text else ""
    return (f"@{k} scope(principal: {ALICE}, resource: {DOC}) entities({ALICE}: {attributes}) {context}"
            f'Action::"view"::request(callerPrincipal: {ALICE}{field})')


def replayed(policy, schema, lines):
    return native.replay(policy, schema, "\n".join(lines)).split("\n")


def reported(decisions):
    return [f"@{k} (time point {k}): {'true' if allowed else 'false'}" for k, allowed in enumerate(decisions)]


def permit_when(condition):
    return f"permit(principal, action, resource) when {{ {condition} }};"


IP = 'principal.a == ip("10.0.0.1")'

# (name, declared type of `a`, the trace's spelling, the same in Cedar's JSON
# (None: no JSON spelling Cedar reads), condition, allowed)
ATTRIBUTE_ROWS = [
    ("ipaddr text", "ipaddr", '"10.0.0.1"', "10.0.0.1", IP, True),
    ("ipaddr __extn", "ipaddr", '{__extn: {fn: "ip", arg: "10.0.0.1"}}',
     {"__extn": {"fn": "ip", "arg": "10.0.0.1"}}, IP, True),
    ("ipaddr fn, arg", "ipaddr", '{fn: "ip", arg: "10.0.0.1/32"}', {"fn": "ip", "arg": "10.0.0.1/32"}, IP, True),
    ("ipaddr, another address", "ipaddr", '"10.0.0.2"', "10.0.0.2", IP, False),
    ("ipaddr in range", "ipaddr", '"10.0.0.1"', "10.0.0.1", 'principal.a.isInRange(ip("10.0.0.0/8"))', True),
    ("decimal text", "decimal", '"1.5"', "1.5", 'principal.a == decimal("1.50")', True),
    ("decimal number", "decimal", "1.50", None, 'principal.a.greaterThan(decimal("1.4"))', True),
    ("decimal __extn", "decimal", '{__extn: {fn: "decimal", arg: "1.5"}}',
     {"__extn": {"fn": "decimal", "arg": "1.5"}}, 'principal.a == decimal("1.5")', True),
    ("datetime text", "datetime", '"2024-01-01"', "2024-01-01", 'principal.a == datetime("2024-01-01T00:00:00Z")',
     True),
    ("datetime fn, arg", "datetime", '{fn: "datetime", arg: "2024-01-01T00:00:00Z"}',
     {"fn": "datetime", "arg": "2024-01-01T00:00:00Z"}, 'principal.a == datetime("2024-01-01")', True),
    ("duration text", "duration", '"1h"', "1h", 'principal.a == duration("60m")', True),
    ("duration __extn", "duration", '{__extn: {fn: "duration", arg: "3600s"}}',
     {"__extn": {"fn": "duration", "arg": "3600s"}}, 'principal.a == duration("1h")', True),
    ("entity literal", "User", 'User::"bob"', None, 'principal.a == User::"bob"', True),
    ("entity __entity", "User", '{__entity: {type: "User", id: "bob"}}', {"__entity": {"type": "User", "id": "bob"}},
     'principal.a == User::"bob"', True),
    ("entity type, id", "User", '{type: "User", id: "bob"}', {"type": "User", "id": "bob"},
     'principal.a == User::"bob"', True),
    ("Set<decimal>", "Set<decimal>", '["1.5", "2.5", "2.50"]', ["1.5", "2.5", "2.50"],
     'principal.a.contains(decimal("2.50")) && principal.a.containsAll([decimal("1.50")])', True),
    ("Set<ipaddr>", "Set<ipaddr>", '["10.0.0.1", {fn: "ip", arg: "::1"}]', ["10.0.0.1", {"fn": "ip", "arg": "::1"}],
     'principal.a.contains(ip("::1"))', True),
    ("Set<String>", "Set<String>", '["b", "a", "b"]', ["b", "a", "b"], 'principal.a == ["a", "b"]', True),
    ("a record", "{ ip: ipaddr, at?: datetime }", '{ip: "10.0.0.1", at: "2024-01-01"}',
     {"ip": "10.0.0.1", "at": "2024-01-01"},
     'principal.a.ip == ip("10.0.0.1") && principal.a.at == datetime("2024-01-01")', True),
    # A string stays a string where the schema declares one.
    ("a String that spells an address", "String", '"10.0.0.1"', "10.0.0.1", 'principal.a == "10.0.0.1"', True),
    # What does not fit its declared type is denied, whatever the policy.
    ("no address", "ipaddr", '"nope"', "nope", None, False),
    ("another constructor", "ipaddr", '{fn: "decimal", arg: "1.0"}', {"fn": "decimal", "arg": "1.0"}, None, False),
    ("a call as in a policy", "ipaddr", 'ip("10.0.0.1")', 'ip("10.0.0.1")', None, False),
    ("five decimal places", "decimal", '"1.55555"', "1.55555", None, False),
    ("a Long for a decimal", "decimal", "1", 1, None, False),
    ("no date", "datetime", '"2024-13-01"', "2024-13-01", None, False),
    ("an entity of another type", "User", '{type: "Document", id: "bob"}', {"type": "Document", "id": "bob"}, None,
     False),
    ("a set with one bad element", "Set<ipaddr>", '["10.0.0.1", "nope"]', ["10.0.0.1", "nope"], None, False),
]


def attribute_policy(condition):
    return permit_when(condition) if condition else "permit(principal, action, resource);"


@pytest.mark.parametrize("row", ATTRIBUTE_ROWS, ids=[row[0] for row in ATTRIBUTE_ROWS])
def test_a_typed_attribute_is_read_as_declared_in_replay(row):
    _, declared, written, _, condition, allowed = row
    report = replayed(attribute_policy(condition), user_schema(f"a: {declared}"), [view_line(0, f"{{a: {written}}}")])
    assert report == reported([allowed])


def test_an_undeclared_attribute_is_not_read_and_does_not_fit():
    # Cedar's engine refuses it as well.
    line = view_line(0, '{a: "10.0.0.1", b: "10.0.0.1"}')
    assert replayed("permit(principal, action, resource);", user_schema("a: ipaddr"), [line]) == reported([False])


def cedar_entities(attributes):
    return [{"uid": {"type": "User", "id": "alice"}, "attrs": attributes, "parents": []}]


def cedar_decides(cedarpy, policy, schema, attributes, context=None):
    request = {"principal": ALICE, "action": 'Action::"view"', "resource": DOC, "context": context or {}}
    return cedarpy.is_authorized(request, policy, cedar_entities(attributes), schema=schema)


def test_cedar_agrees_on_typed_attributes():
    cedarpy = pytest.importorskip("cedarpy")
    for name, declared, _, peer, condition, allowed in ATTRIBUTE_ROWS:
        if peer is None:
            continue
        answer = cedar_decides(cedarpy, attribute_policy(condition), user_schema(f"a: {declared}"), {"a": peer})
        assert answer.allowed == allowed, (name, answer.diagnostics)
    answer = cedar_decides(cedarpy, "permit(principal, action, resource);", user_schema("a: ipaddr"),
                           {"a": "10.0.0.1", "b": "10.0.0.1"})
    assert not answer.allowed


# The principal's set against the request's input: the same set, spelled two
# ways (the second view within the minute is refused), or two sets (none is).
SET_ROWS = [
    # (name, declared type, the entity's set, the input's set, same)
    ("order", "Set<String>", ["b", "a"], ["b", "a"], True),
    ("order and repeats", "Set<String>", ["b", "a", "b"], ["a", "b"], True),
    ("a repeated Long", "Set<Long>", [0, 0], [0], True),
    ("Longs in order", "Set<Long>", [2, 1], [1, 2], True),
    ("sets of sets", "Set<Set<String>>", [["b", "a"], ["c"]], [["c", "c"], ["a", "b", "a"]], True),
    ("decimals by value", "Set<decimal>", ["1.50", "2.0"], ["2.0", "1.5", "1.5"], True),
    ("address spellings", "Set<ipaddr>", ["10.0.0.1", "::1"],
     [{"fn": "ip", "arg": "0::1"}, {"__extn": {"fn": "ip", "arg": "10.0.0.1"}}], True),
    ("entity forms", "Set<User>", [{"__entity": {"type": "User", "id": "b"}}, {"type": "User", "id": "a"}],
     [{"type": "User", "id": "a"}, {"__entity": {"type": "User", "id": "b"}}, {"type": "User", "id": "a"}], True),
    ("a subset", "Set<String>", ["a"], ["a", "b"], False),
    ("another Long", "Set<Long>", [1, 2], [1, 2, 3], False),
]

COUNTED = """\
permit(principal, action, resource);
forbid(principal, action, resource)
    when temporal { (count_within(1m, Action::"view"::request{ input.x: principal.groups })) > 1 };
"""


def set_schema(declared):
    return user_schema(f"groups: {declared}", f"{{ input: {{ x: {declared} }} }}")


@pytest.mark.parametrize("row", SET_ROWS, ids=[row[0] for row in SET_ROWS])
def test_a_set_attribute_is_one_value_to_a_temporal_term(row):
    _, declared, groups, x, same = row
    attributes = f"{{groups: {logged(groups)}}}"
    lines = [view_line(k, attributes, f"{{x: {logged(x)}}}") for k in range(3)]
    assert replayed(COUNTED, set_schema(declared), lines) == reported([True, not same, not same])


def test_a_set_attribute_written_as_entity_literals_is_one_value():
    lines = [view_line(k, '{groups: [User::"b", User::"a", User::"b"]}', '{x: [User::"a", User::"b"]}')
             for k in range(3)]
    assert replayed(COUNTED, set_schema("Set<User>"), lines) == reported([True, False, False])


def test_cedar_agrees_which_sets_are_one():
    cedarpy = pytest.importorskip("cedarpy")
    policy = permit_when("context.input.x == principal.groups")
    for name, declared, groups, x, same in SET_ROWS:
        answer = cedar_decides(cedarpy, policy, set_schema(declared), {"groups": groups}, {"input": {"x": x}})
        assert answer.allowed == same, (name, answer.diagnostics)


# Entity ids as Cedar writes them, the trace's uid text beside the id it
# spells: each is read by the policy engine's uid parser, so its type, and so
# its declared attributes, are found whatever the id holds.
UID_ROWS = [
    ('User::"a::"', "User", "a::"),
    ('User::"::"', "User", "::"),
    (r'User::"a\"b"', "User", 'a"b'),
    (r'User::"a\"::"', "User", 'a"::'),
    (r'User::"\u{41}::\u{1F600}"', "User", "A::\U0001F600"),
    (r'User::"a\\"', "User", "a\\"),
    ('NS::Box::"x::"', "NS::Box", "x::"),
]
UID_SCHEMA = ("namespace NS { entity Box { addr: ipaddr }; } entity User { addr: ipaddr }; entity Document; "
              "action view appliesTo { principal: [User, NS::Box], resource: Document };")
UID_POLICY = 'permit(principal, action, resource) when { principal.addr == ip("10.0.0.1") };'


@pytest.mark.parametrize("uid, kind, id_", UID_ROWS, ids=[row[0] for row in UID_ROWS])
def test_every_entity_id_finds_its_declared_type(uid, kind, id_):
    line = (f'@0 scope(principal: {uid}, resource: {DOC}) entities({uid}: {{addr: "10.0.0.1/32"}}) '
            f"Action::\"view\"::request(callerPrincipal: {uid})")
    assert native.replay(UID_POLICY, UID_SCHEMA, line) == "@0 (time point 0): true"


def test_cedar_reads_the_entity_ids_alike():
    cedarpy = pytest.importorskip("cedarpy")
    for uid, kind, id_ in UID_ROWS:
        entities = [{"uid": {"type": kind, "id": id_}, "attrs": {"addr": "10.0.0.1/32"}, "parents": []}]
        # Cedar's request takes a uid only as it writes one itself.
        written = f"{kind}::{json.dumps(id_, ensure_ascii=False)}"
        request = {"principal": written, "action": 'Action::"view"', "resource": DOC, "context": {}}
        answer = cedarpy.is_authorized(request, UID_POLICY, entities, schema=UID_SCHEMA)
        assert answer.allowed, (uid, answer.diagnostics)
