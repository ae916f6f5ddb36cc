"""`cedar_schema` prints the schema that requests are read and policies
validated with: a declared `output` is optional in every action's context, as
no request carries one. Where cedarpy is installed, Cedar's own engine given
the printed schema and the lowered policies validates and decides as Kestrum
does, for a policy that reads `output` with and without `has`."""

import json

import pytest

import _kestrum_native as native

INLINE = """\
entity User;
entity Document;
action view appliesTo {
    principal: User, resource: Document,
    context: { input: { reason: String }, output: { ok: Bool } }
};
"""

# The same context given by name.
NAMED = """\
entity User;
entity Document;
type Exchange = { input: { reason: String }, output: { ok: Bool } };
action view appliesTo { principal: User, resource: Document, context: Exchange };
"""

READS = """permit(principal, action, resource);
forbid(principal, action, resource) when { !context.output.ok };"""
ASKS_FIRST = """permit(principal, action, resource);
forbid(principal, action, resource) when { context has output && !context.output.ok };"""

# (policy, whether it passes validation)
POLICIES = [(READS, False), (ASKS_FIRST, True)]

# A live request has no output; a trace request may log one.
OUTPUTS = [None, {"ok": False}, {"ok": True}]


def logged(value):
    return "{" + ", ".join(f"{name}: {json.dumps(field)}" for name, field in value.items()) + "}"


def kestrum_decision(policy, schema, output):
    if output is None:
        return native.authorize_request(policy, schema, "Action::view", 'User::"alice"', 'Document::"plan"',
                                        '{"reason": "audit"}')
    line = ('@0 scope(principal: User::"alice", resource: Document::"plan") '
            f'request_context(input: {{reason: "audit"}}, output: {logged(output)}) '
            'Action::"view"::request(callerPrincipal: User::"alice", callerResource: Document::"plan", '
            'input: {reason: "audit"})')
    return "Allow" if native.replay(policy, schema, line).endswith("true") else "Deny"


@pytest.mark.parametrize("schema", [INLINE, NAMED], ids=["inline", "named"])
def test_output_is_printed_optional(schema):
    text = native.cedar_schema(READS, schema)
    assert "output?: {" in text
    assert "output: {" not in text.split("action")[1]


@pytest.mark.parametrize("schema", [INLINE, NAMED], ids=["inline", "named"])
@pytest.mark.parametrize("policy, passes", POLICIES, ids=["reads", "asks first"])
def test_kestrum_validates_and_decides(schema, policy, passes):
    assert native.validate_policy(policy, schema)["passed"] is passes
    assert [kestrum_decision(policy, schema, output) for output in OUTPUTS] == ["Allow", "Deny", "Allow"]


@pytest.mark.parametrize("schema", [INLINE, NAMED], ids=["inline", "named"])
@pytest.mark.parametrize("policy, passes", POLICIES, ids=["reads", "asks first"])
def test_cedar_with_the_printed_schema_agrees(schema, policy, passes):
    cedarpy = pytest.importorskip("cedarpy")
    printed = native.cedar_schema(policy, schema)
    lowered = native.lower_to_cedar(policy, schema)
    validated = cedarpy.validate_policies(lowered, printed)
    assert validated.validation_passed is native.validate_policy(policy, schema)["passed"] is passes
    for output in OUTPUTS:
        context = {"input": {"reason": "audit"}}
        if output is not None:
            context["output"] = output
        request = {"principal": 'User::"alice"', "action": 'Action::"view"', "resource": 'Document::"plan"',
                   "context": context}
        answer = cedarpy.is_authorized(request, lowered, [], schema=printed)
        assert ("Allow" if answer.allowed else "Deny") == kestrum_decision(policy, schema, output), (
            output, answer.diagnostics)
