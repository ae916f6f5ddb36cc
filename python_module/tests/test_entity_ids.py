"""A principal or resource is read as Cedar reads an entity uid, live and in
a trace: never as another id. Live, a text Cedar refuses names no entity,
and the request is denied; in a trace, it fails the trace at its line."""

import pytest

import _kestrum_native as native

SCHEMA = "entity User; entity Document; action view appliesTo { principal: User, resource: Document };"
DOC = 'Document::"doc"'
# Allows `a"::"b` alone, the id that `User::"a"::"b"` was once read as.
POLICY = r'permit(principal == User::"a\"::\"b", action, resource);'
PERMIT_ALL = "permit(principal, action, resource);"

# (principal text, whether Cedar reads it as a uid, the decision under
# POLICY). A trace reads each as Cedar does, but for the two with blanks:
# it trims the blank after an id, and a text without `::"` is no id there.
IDS = [
    (r'User::"a\"::\"b"', True, "Allow"),
    ('User::"alice"', True, "Deny"),
    # A parenthesis inside the quotes is the id's own, in a trace's scope too.
    ('User::"a)b"', True, "Deny"),
    ('User::"a(b"', True, "Deny"),
    (r'User::"\")"', True, "Deny"),
    ('User::"a"::"b"', False, "Deny"),
    ('1User::"x"', False, "Deny"),
    ('::"x"', False, "Deny"),
    ('Us-er::"x"', False, "Deny"),
    ('__cedar::User::"x"', False, "Deny"),
    ('User::::"x"', False, "Deny"),
    ('User::"x', False, "Deny"),
    (r'User::"a\q"', False, "Deny"),
    ('User :: "x"', False, "Deny"),
    ('User::"x" ', False, "Deny"),
]
WITH_BLANKS = ('User :: "x"', 'User::"x" ')


def live(policy, principal, resource=DOC):
    return native.authorize_request(policy, SCHEMA, "Action::view", principal, resource, "{}")


def line(principal, resource=DOC, at=0):
    return (f"@{at} scope(principal: {principal}, resource: {resource}) "
            f'Action::"view"::request(callerPrincipal: {principal}, callerResource: {resource})')


@pytest.mark.parametrize("principal, read, expected", IDS, ids=[row[0] for row in IDS])
def test_an_id_is_read_as_cedar_reads_it_live_and_in_replay(principal, read, expected):
    assert live(POLICY, principal) == expected
    # Under a policy that permits every request, only a uid Cedar reads is let through.
    assert live(PERMIT_ALL, principal) == ("Allow" if read else "Deny")
    assert live(PERMIT_ALL, 'User::"alice"', principal.replace("User", "Document", 1)) == (
        "Allow" if read else "Deny")
    trace = line('User::"alice"') + "\n" + line(principal, at=1)
    if read or principal in WITH_BLANKS:
        assert native.replay(POLICY, SCHEMA, trace) == (
            f"@0 (time point 0): false\n@1 (time point 1): {'true' if expected == 'Allow' else 'false'}")
    else:
        with pytest.raises(RuntimeError, match=r"^trace parse: line 2: invalid entity uid `"):
            native.replay(POLICY, SCHEMA, trace)


def test_a_parenthesis_in_a_quoted_id_is_read_alike_live_and_in_a_traces_scope():
    policy = 'permit(principal == User::"a)b", action, resource == Document::"(d))");'
    for principal, resource, allowed in [('User::"a)b"', 'Document::"(d))"', True),
                                         ('User::"a"', 'Document::"(d))"', False),
                                         ('User::"a)b"', 'Document::"(d)"', False)]:
        assert live(policy, principal, resource) == ("Allow" if allowed else "Deny")
        assert native.replay(policy, SCHEMA, line(principal, resource)) == (
            f"@0 (time point 0): {'true' if allowed else 'false'}")


@pytest.mark.parametrize("place", ["principal", "resource", "parent", "argument"])
def test_a_trace_id_cedar_refuses_is_an_error_of_its_line_wherever_it_stands(place):
    for refused, read, _ in IDS:
        if read or refused in WITH_BLANKS:
            continue
        good = line('User::"alice"')
        bad = {
            "principal": line(refused, at=1),
            "resource": line('User::"alice"', refused, at=1),
            "parent": ('@1 scope(principal: User::"alice", resource: Document::"doc") '
                       f'entities(User::"alice": {{}} in [{refused}]) Action::"view"::request()'),
            "argument": f'@1 Action::"view"::request(owner: {refused})',
        }[place]
        # An unterminated quote may swallow the end of its section, which then fails first.
        expected = r"^trace parse: line 2: " if refused == 'User::"x' else r"^trace parse: line 2: invalid entity uid `"
        with pytest.raises(RuntimeError, match=expected):
            native.replay(PERMIT_ALL, SCHEMA, good + "\n" + bad)


def test_cedar_reads_the_ids_as_the_library_does():
    cedarpy = pytest.importorskip("cedarpy")
    for principal, read, expected in IDS:
        request = {"principal": principal, "action": 'Action::"view"', "resource": DOC, "context": {}}
        answer = cedarpy.is_authorized(request, POLICY, [], schema=SCHEMA)
        if read:
            assert not answer.diagnostics.errors, (principal, answer.diagnostics.errors)
            assert ("Allow" if answer.allowed else "Deny") == expected, principal
        else:
            assert answer.diagnostics.errors, principal
            assert not answer.allowed, principal
