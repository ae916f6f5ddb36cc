"""`validate_policy` reads each variable at its nearest binder, in every check
that reads binders; quotes input in its messages briefly, however long the
input (a list gives its first names and how many more); and shows a name
that expansion made for a macro's `$w` binder as `$w`."""

import json

import pytest

import _kestrum_native as native
from conftest import validation_outcome

SCHEMA = """\
entity User;
entity Document;
action view, download appliesTo {
    principal: User, resource: Document,
    context: { input: { n: Long, ip: ipaddr, s: String } }
};
"""

PERMIT = "permit(principal, action, resource)"
VIEW = 'Action::"view"::request'
DOWNLOADED_D = 'formerly within 1h Action::"download"::request{ callerResource: d }'
BIG = 100_000
LONG_NAME = "a" * BIG


def temporal(condition):
    return f"{PERMIT} when temporal {{ {condition} }};"


def outcome(policy):
    return validation_outcome(policy, SCHEMA)


def for_list(count):
    return ", ".join(f"(a{i}: Long)" for i in range(count))


# (name, policy, errors)
BINDER_ROWS = [
    ("a sum reads its own `d`, not an inner `exists (d: Document)`",
     temporal(f"(sum d for (d: Long), (t: Timepoint). where (formerly within 1h ({VIEW}{{ input.n: d }} && "
              f"(exists (d: Document). {DOWNLOADED_D}) && tp(t)))) > 1"), []),
    ("a sum over its own `d: Document` is refused whatever binds `d` inside",
     temporal(f"(sum d for (d: Document), (t: Timepoint). where (formerly within 1h "
              f"(Action::\"download\"::request{{ callerResource: d }} && "
              f"(exists (d: Long). {VIEW}{{ input.n: d }}) && tp(t)))) > 1"),
     ["cannot sum `d`: sum requires a `Long` summand, but `d` is `Document`."]),
    ("an inner `String` binder of the same name is another variable",
     temporal(f"exists (a: String). (formerly within 1h {VIEW}{{ input.ip: a }} && "
              f"(exists (a: String). formerly within 1h {VIEW}{{ input.s: a }}))"), []),
    ("one `String` binder at an address and at a string never holds",
     temporal(f"exists (a: String). (formerly within 1h {VIEW}{{ input.ip: a }} && "
              f"formerly within 1h {VIEW}{{ input.s: a }})"),
     ["`a` is bound to `input.ip` of type `ipaddr` and to `input.s` of type `String`, whose values are never "
      "equal, so the two never hold together"]),
    ("a name made for a `$w` binder is shown as the author wrote it",
     f"def temporal c(?s) {{ count for ($w: Long). where (formerly within 1h ({VIEW}{{ input.n: $w }} && ?s)) }};\n"
     + temporal(f"c({VIEW}{{ input.n: w }}) > 1"),
     ["temporal binding check failed after expansion: variable `w` is used in the aggregation body but is bound "
      "by neither the `for` list ($w) nor an enclosing binder; add it to the `for` list"]),
]


@pytest.mark.parametrize("name, policy, errors", BINDER_ROWS, ids=[row[0] for row in BINDER_ROWS])
def test_binder_checks_read_the_nearest_binder(name, policy, errors):
    assert outcome(policy) == errors


# (name, policy, a text the message begins with); each input holds 100 KB.
LONG_INPUT_ROWS = [
    ("unexpected token", f"{PERMIT} when {{ 1 {LONG_NAME} }};", "unexpected token `aaa"),
    ("unexpected token in a temporal block",
     temporal(f"formerly within 1h {VIEW}{{}} {LONG_NAME}"), "unexpected token `aaa"),
    ("scope word", f"permit({LONG_NAME});", "unexpected scope variable `aaa"),
    ("integer literal", f"{PERMIT} when {{ context.input.n == {'9' * BIG} }};", "integer literal `999"),
    ("integer literal in a predicate", temporal(f"formerly within 1h {VIEW}{{ input.n: {'9' * BIG} }}"),
     "integer literal `999"),
    ("predicate naming an unknown action", temporal(f'formerly within 1h Action::"{LONG_NAME}"::request{{}}'),
     'predicate `Action::"aaa'),
    ("predicate naming an unknown field", temporal(f"formerly within 1h {VIEW}{{ input.{LONG_NAME}: 1 }}"),
     "predicate `Action::\"view\"::request` mentions field `input.aaa"),
    ("unknown function or macro", f"{PERMIT} when {{ {LONG_NAME}(1) }};", "unknown function or macro `aaa"),
    ("binding check over a 5,000-binder `for` list",
     temporal(f"(count for {for_list(5000)}. where (formerly within 1h {VIEW}{{ input.n: w }} && "
              + " && ".join(f"formerly within 1h {VIEW}{{ input.n: a{i} }}" for i in range(5000)) + ")) > 1"),
     "variable `w` is used in the aggregation body but is bound by neither the `for` list "
     "(a0, a1, a2, a3, a4, ... and 4995 more) nor an enclosing binder"),
]


@pytest.mark.parametrize("name, policy, begins", LONG_INPUT_ROWS, ids=[row[0] for row in LONG_INPUT_ROWS])
def test_messages_quote_long_input_briefly(name, policy, begins):
    [message] = outcome(policy)
    assert len(message.encode()) < 1000
    assert begins in message


@pytest.mark.parametrize("action", [f'Action::"{LONG_NAME}"x"', f'{LONG_NAME}::"'])
def test_a_malformed_request_action_is_quoted_briefly(action):
    with pytest.raises(ValueError) as refused:
        native.authorize_request(f"{PERMIT};", SCHEMA, action, 'User::"a"', 'Document::"d"', json.dumps({}))
    assert str(refused.value).startswith("malformed action `")
    assert len(str(refused.value).encode()) < 1000



def declaring(declarations, context="n: Long, ip: ipaddr, s: String"):
    """SCHEMA's entities and actions, with more declarations and another input."""
    return (f"entity User; entity Document; {declarations}\naction view, download appliesTo {{ principal: User, "
            f"resource: Document, context: {{ input: {{ {context} }} }} }};")


LONG_TYPE = "U" * BIG
THOUSANDS_OF_TYPES = declaring("".join(f"entity T{k};" for k in range(3000)))
THOUSANDS_OF_LONG_TYPES = declaring("".join(f"entity T{k}{'x' * 1000};" for k in range(3000)))
THOUSANDS_OF_IDS = declaring("entity Level enum [" + ", ".join(f'"{LONG_NAME[:1000]}{k}"' for k in range(3000)) + "];")
NO_TYPE = temporal('formerly within 1h Action::"view"::request{ callerPrincipal: Nope::"x" }')

# (name, schema, policy, a text the message begins with): names of 100 KB, or
# thousands of declared names; every message stays under a kilobyte.
LONG_NAME_ROWS = [
    ("a declared input field that a literal spells no value of", declaring(f"", f"ip: ipaddr, {LONG_NAME}: ipaddr"),
     temporal(f'formerly within 1h ({VIEW}{{}} && context.input.{LONG_NAME} == "x")'), "`context.input.aaa"),
    ("a predicate argument that a literal spells no value of", declaring("", f"{LONG_NAME}: ipaddr"),
     temporal(f'formerly within 1h {VIEW}{{ input.{LONG_NAME}: "x" }}'), "`input.aaa"),
    ("an unknown entity type in `callerPrincipal`", SCHEMA,
     temporal(f'formerly within 1h {VIEW}{{ callerPrincipal: {LONG_TYPE}::"x" }}'), "unknown entity type `UUU"),
    ("a binder's type where an address is expected", SCHEMA,
     temporal(f"exists (w: {LONG_TYPE}). formerly within 1h {VIEW}{{ input.ip: w }}"),
     "argument `input.ip` of `view` expects `ipaddr` but got `UUU"),
    ("3,000 known entity types", THOUSANDS_OF_TYPES, NO_TYPE,
     "unknown entity type `Nope`; known entity types: Document, T0, T1, T10, T100, ... and 2997 more"),
    ("3,000 known entity types of 1 KB", THOUSANDS_OF_LONG_TYPES, NO_TYPE,
     "unknown entity type `Nope`; known entity types: Document, ... and 3001 more"),
    ("3,000 permitted ids of 1 KB", THOUSANDS_OF_IDS,
     temporal(f'formerly within 1h {VIEW}{{ callerPrincipal: Level::"{LONG_NAME}" }}'),
     "`Level` is an enum entity type; `\"aaa"),
]


@pytest.mark.parametrize("name, schema, policy, begins", LONG_NAME_ROWS, ids=[row[0] for row in LONG_NAME_ROWS])
def test_messages_quote_long_names_and_long_lists_briefly(name, schema, policy, begins):
    messages = validation_outcome(policy, schema)
    assert any(message.startswith(begins) for message in messages), messages
    for message in messages:
        assert len(message.encode()) < 1000, message[:300]
