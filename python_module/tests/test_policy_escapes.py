"""Escapes in policy text read as Cedar reads them: in a string, an entity
id, a `like` pattern and a temporal literal, live, in replay and as
`lower_to_cedar` writes them. Escapes Cedar refuses fail validation and
still compile as they always have. Where cedarpy is installed, Cedar's own
engine reads the same texts as a peer."""

import json

import pytest

import _kestrum_native as native

SCHEMA = ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
          "context: { input: { name: String } } };")
ALICE = 'User::"alice"'
DOC = 'Document::"doc"'
VIEW = 'Action::"view"'

# An escape as written between quotes, and the character Cedar reads.
ESCAPES = [
    (r"\n", "\n"), (r"\r", "\r"), (r"\t", "\t"), (r"\\", "\\"), (r"\0", "\0"), (r"\'", "'"), (r"\"", '"'),
    (r"\x00", "\x00"), (r"\x09", "\t"), (r"\x41", "A"), (r"\x61", "a"), (r"\x7F", "\x7f"), (r"\x7f", "\x7f"),
    (r"\x411", "A1"), (r"\u{41}", "A"), (r"\u{0}", "\0"), (r"\u{e9}", "\u00e9"), (r"\u{1F600}", "\U0001F600"),
    (r"\u{10FFFF}", "\U0010FFFF"), (r"\u{1_F600}", "\U0001F600"),
]

# An escape Cedar refuses, and what the policy still reads it as.
REFUSED = [
    (r"\q", "\\q"), (r"\x80", "\\x80"), (r"\xFF", "\\xFF"), (r"\x4", "\\x4"), (r"\u{D800}", "\\u{D800}"),
    (r"\u{}", "\\u{}"), (r"\u{110000}", "\\u{110000}"), (r"\*", "*"), (r"\u{+41}", "A"),
]


def forbid_when(condition):
    return f"permit(principal, action, resource); forbid(principal, action, resource) when {{ {condition} }};"


def forbid_name(escape):
    return forbid_when(f'context.input.name == "{escape}"')


def decision(policy, name, principal=ALICE):
    return native.authorize_request(policy, SCHEMA, VIEW, principal, DOC, json.dumps({"name": name}))


def cedar_decision(cedarpy, policy, name, principal=ALICE):
    request = {"principal": principal, "action": VIEW, "resource": DOC, "context": {"input": {"name": name}}}
    answer = cedarpy.is_authorized(request, policy, [], schema=SCHEMA)
    assert not answer.diagnostics.errors, (policy, answer.diagnostics.errors)
    return "Allow" if answer.allowed else "Deny"


def trace_line(k, name_text):
    """A view request whose input name is written as `name_text` between quotes."""
    name = f'{{name: "{name_text}"}}'
    return (f"@{k} scope(principal: {ALICE}, resource: {DOC}) request_context(input: {name}) "
            f"{VIEW}::request(callerPrincipal: {ALICE}, input: {name})")


def ids(rows):
    return [row[0] for row in rows]


@pytest.mark.parametrize("escape, character", ESCAPES, ids=ids(ESCAPES))
def test_an_escape_cedar_reads_means_its_character(escape, character):
    policy = forbid_name(escape)
    assert native.validate_policy(policy, SCHEMA)["passed"]
    assert decision(policy, character) == "Deny"
    assert decision(policy, character + "x") == "Allow"
    # The lowered text says the same character, in a spelling both read.
    lowered = native.lower_to_cedar(policy, SCHEMA)
    assert decision(lowered, character) == "Deny"
    assert decision(lowered, character + "x") == "Allow"


@pytest.mark.parametrize("escape, character", ESCAPES, ids=ids(ESCAPES))
def test_a_trace_spelled_like_the_policy_reads_alike(escape, character):
    line = trace_line(0, escape)
    assert native.replay(forbid_name(escape), SCHEMA, line) == "@0 (time point 0): false"
    assert native.replay(forbid_name(escape + "x"), SCHEMA, line) == "@0 (time point 0): true"


# Quoted text in other places: an entity id, a `like` pattern and a temporal literal.
PLACES = [
    ("entity id", forbid_when(r'principal == User::"\x41"'), "B", 'User::"A"', "Deny"),
    ("entity id, another", forbid_when(r'principal == User::"\x41"'), "B", 'User::"B"', "Allow"),
    ("like pattern", forbid_when(r'context.input.name like "\x41*"'), "AB", ALICE, "Deny"),
    ("like pattern, no match", forbid_when(r'context.input.name like "\x41*"'), "x41B", ALICE, "Allow"),
    ("like pattern, escaped star", forbid_when(r'context.input.name like "\x41\*"'), "A*", ALICE, "Deny"),
    ("like pattern, escaped star only", forbid_when(r'context.input.name like "\x41\*"'), "AB", ALICE, "Allow"),
    ("record key", forbid_when(r'{"\x41": 1}.A == 1'), "B", ALICE, "Deny"),
]


@pytest.mark.parametrize("name, policy, value, principal, expected", PLACES, ids=ids(PLACES))
def test_an_escape_reads_alike_wherever_a_policy_writes_text(name, policy, value, principal, expected):
    assert native.validate_policy(policy, SCHEMA)["passed"], name
    assert decision(policy, value, principal) == expected
    assert decision(native.lower_to_cedar(policy, SCHEMA), value, principal) == expected


def test_a_temporal_literal_reads_the_escape_as_its_character():
    policy = ("permit(principal, action, resource); forbid(principal, action, resource) when temporal "
              '{ (count_within(1h, Action::"view"::request{ input.name: "\\x41" })) > 0 };')
    assert native.validate_policy(policy, SCHEMA)["passed"]
    authorizer = native.NativeAuthorizer(policy, SCHEMA)
    assert authorizer.authorize_request(VIEW, ALICE, DOC, json.dumps({"name": "B"})) == "Allow"
    assert authorizer.authorize_request(VIEW, ALICE, DOC, json.dumps({"name": "A"})) == "Deny"
    lines = [trace_line(0, r"\x42"), trace_line(1, r"\x41")]
    assert native.replay(policy, SCHEMA, "\n".join(lines)) == "@0 (time point 0): true\n@1 (time point 1): false"


@pytest.mark.parametrize("escape, read_as", REFUSED, ids=ids(REFUSED))
def test_an_escape_cedar_refuses_fails_validation_and_compiles_as_before(escape, read_as):
    policy = forbid_name(escape)
    report = native.validate_policy(policy, SCHEMA)
    assert not report["passed"]
    assert len(report["errors"]) == 1
    message = report["errors"][0]
    assert message.startswith(f"the escape `{escape}` at line 1, column ") or escape == r"\*", message
    assert "write `" in message
    assert decision(policy, read_as) == "Deny"


def test_an_escaped_star_is_refused_outside_a_pattern_only():
    assert not native.validate_policy(forbid_name(r"\*"), SCHEMA)["passed"]
    assert native.validate_policy(forbid_when(r'context.input.name like "\*"'), SCHEMA)["passed"]


def test_cedar_reads_each_escape_as_the_policy_does():
    cedarpy = pytest.importorskip("cedarpy")
    for escape, character in ESCAPES:
        policy = forbid_name(escape)
        for name in (character, character + "x"):
            assert cedar_decision(cedarpy, policy, name) == decision(policy, name), escape
            lowered = native.lower_to_cedar(policy, SCHEMA)
            assert cedar_decision(cedarpy, lowered, name) == decision(policy, name), (escape, lowered)
    for name, policy, value, principal, expected in PLACES:
        assert cedar_decision(cedarpy, policy, value, principal) == expected, name


def test_cedar_refuses_each_escape_validation_refuses():
    cedarpy = pytest.importorskip("cedarpy")
    for escape, _ in REFUSED:
        request = {"principal": ALICE, "action": VIEW, "resource": DOC, "context": {"input": {"name": "x"}}}
        answer = cedarpy.is_authorized(request, forbid_name(escape), [], schema=SCHEMA)
        assert answer.diagnostics.errors, escape


# A message quotes a literal of any length in a few hundred characters.
LONG = "z" * (1 << 20)
LONG_LITERALS = [
    ("ip", f'ip("{LONG}") == ip("10.0.0.1")'),
    ("decimal", f'decimal("{LONG}") == decimal("1.0")'),
    ("datetime", f'datetime("{LONG}") == datetime("2020-01-01")'),
    ("attribute", f'context.input["{LONG}"] == "a"'),
    ("escape", f'context.input.name == "\\u{{{"9" * (1 << 20)}}}"'),
]


@pytest.mark.parametrize("name, condition", LONG_LITERALS, ids=ids(LONG_LITERALS))
def test_a_message_quotes_a_long_literal_briefly(name, condition):
    report = native.validate_policy(forbid_when(condition), SCHEMA)
    assert report["errors"], name
    for message in report["errors"]:
        assert len(message) < 1000 and "\u2026" in message, (name, message[:300])


def test_a_like_pattern_that_is_no_literal_is_quoted_briefly():
    with pytest.raises(RuntimeError) as refused:
        native.validate_policy(forbid_when(f"context.input.name like context.input.{'n' * 100000}"), SCHEMA)
    assert len(str(refused.value)) < 1000 and "\u2026" in str(refused.value)


@pytest.mark.parametrize("line", [
    f'@0 {VIEW}::request({LONG})',
    f'@{LONG} {VIEW}::request()',
    f'@0 entities({LONG}) {VIEW}::request()',
], ids=["argument", "timestamp", "entities"])
def test_a_trace_message_quotes_a_long_piece_briefly(line):
    with pytest.raises(RuntimeError) as refused:
        native.replay("permit(principal, action, resource);", SCHEMA, line)
    assert len(str(refused.value)) < 1000 and "\u2026" in str(refused.value)


# `like` patterns: only `\*` is a literal star, any other escape that spells
# one is the wildcard. (pattern, input name, decision of a forbid on a match)
STAR_ROWS = [
    (r"\u{2a}", "admin", "Deny"),
    (r"\x2a", "admin", "Deny"),
    (r"\u{2A}", "", "Deny"),
    (r"adm\u{2a}", "admin", "Deny"),
    (r"adm\x2a", "adx", "Allow"),
    (r"\*", "admin", "Allow"),
    (r"\*", "*", "Deny"),
    (r"a\x2a\*", "abc*", "Deny"),
    (r"a\x2a\*", "abc", "Allow"),
]


def forbid_like(pattern):
    return forbid_when(f'context.input.name like "{pattern}"')


def trace_name(name):
    """The name as a trace writes it between quotes."""
    return json.dumps(name)[1:-1]


@pytest.mark.parametrize("pattern, name, expected", STAR_ROWS, ids=[f"{r[0]} {r[1]}" for r in STAR_ROWS])
def test_an_escape_spelling_a_star_is_the_wildcard_live_in_replay_and_lowered(pattern, name, expected):
    policy = forbid_like(pattern)
    assert native.validate_policy(policy, SCHEMA)["passed"]
    assert decision(policy, name) == expected
    replayed = native.replay(policy, SCHEMA, trace_line(0, trace_name(name)))
    assert replayed == f"@0 (time point 0): {'true' if expected == 'Allow' else 'false'}"
    lowered = native.lower_to_cedar(policy, SCHEMA)
    assert "\\x2a" not in lowered and "\\u{2" not in lowered, lowered
    assert decision(lowered, name) == expected


def test_an_escaped_star_is_written_as_the_wildcard():
    lowered = native.lower_to_cedar(forbid_like(r"adm\u{2a}\x2a\*"), SCHEMA)
    assert 'like "adm**\\*"' in lowered, lowered


def test_an_escape_spelling_a_star_is_the_wildcard_in_a_macro_argument_and_beside_a_temporal_block():
    macro = ('def cedar both(?a, ?b) { ?a && ?b };\n'
             + forbid_when(r'both(context.input.name like "adm\u{2a}", context.input.name like "\x2a")'))
    beside = forbid_when(r'temporal { formerly within 1h Action::"view"::request{} } && '
                         r'context.input.name like "adm\x2a"')
    for policy in (macro, beside):
        assert native.validate_policy(policy, SCHEMA)["passed"], policy
        assert decision(policy, "admin") == "Deny", policy
        assert decision(policy, "bob") == "Allow", policy
        assert native.replay(policy, SCHEMA, trace_line(0, "admin")) == "@0 (time point 0): false", policy


def test_cedar_reads_each_star_row_as_the_policy_does():
    cedarpy = pytest.importorskip("cedarpy")
    for pattern, name, expected in STAR_ROWS:
        policy = forbid_like(pattern)
        assert cedar_decision(cedarpy, policy, name) == expected, pattern
        assert cedar_decision(cedarpy, native.lower_to_cedar(policy, SCHEMA), name) == expected, pattern


# Where a `like` pattern stands: after blanks and comments, as Cedar reads it;
# in parentheses the policy reads it all the same, but Cedar refuses it there.
# (name, the text between `like` and the pattern's end, whether Cedar reads it)
PARENTHESISED = ("`like` takes a pattern literal, not a parenthesised expression: Cedar refuses the parentheses at "
                 "line ")
LIKE_PLACES = [
    ("right after `like`", r'"adm\*"', True),
    ("after a comment", '// a comment\n "adm\\*"', True),
    ("after a comment holding a quote", '// "adm\\q\n  "adm\\*"', True),
    ("after blank lines", '\n\n\t "adm\\*"', True),
    ("in parentheses", r'("adm\*")', False),
    ("in two parentheses", r'( ( "adm\*" ) )', False),
    ("after a comment, in parentheses", '// c\n("adm\\*")', False),
]


@pytest.mark.parametrize("name, pattern, cedar_reads", LIKE_PLACES, ids=ids(LIKE_PLACES))
def test_a_like_pattern_is_found_where_cedar_reads_it(name, pattern, cedar_reads):
    policy = forbid_when(f"context.input.name like {pattern}")
    report = native.validate_policy(policy, SCHEMA)
    assert report["passed"] == cedar_reads
    if not cedar_reads:
        [message] = report["errors"]
        assert message.startswith(PARENTHESISED), message
        assert message.endswith("; write the pattern right after `like`"), message
    # Compiled as it always has been: the pattern, its `\*` a star.
    assert decision(policy, "adm*") == "Deny"
    assert decision(policy, "admin") == "Allow"


def test_cedar_reads_a_like_pattern_where_validation_does():
    cedarpy = pytest.importorskip("cedarpy")
    for name, pattern, cedar_reads in LIKE_PLACES:
        policy = forbid_when(f"context.input.name like {pattern}")
        request = {"principal": ALICE, "action": VIEW, "resource": DOC, "context": {"input": {"name": "adm*"}}}
        answer = cedarpy.is_authorized(request, policy, [], schema=SCHEMA)
        assert (not answer.diagnostics.errors) == cedar_reads, name
