"""The facts the README states about the module hold (its Python block runs
in test_doc_blocks.py)."""

import pytest

import _kestrum_native as native
from conftest import ALICE, DOC

VIEW = "Action::view"


def schema_with_context(context):
    return ("entity User; entity Document;\n"
            f"action view appliesTo {{ principal: User, resource: Document, context: {context} }};\n")


INPUT_SCHEMA = schema_with_context("{ input: { reason: String } }")
FLAT_SCHEMA = schema_with_context("{ reason: String }")
PERMIT_WHEN = 'permit(principal, action == Action::"view", resource) when {{ {} == "audit" }};'


@pytest.mark.parametrize("schema, read, passed, decision", [
    (INPUT_SCHEMA, "context.input.reason", True, "Allow"),
    # Valid against its schema, yet the input never arrives where it declares it: denied.
    (FLAT_SCHEMA, "context.reason", True, "Deny"),
    (INPUT_SCHEMA, "context.reason", False, "Deny"),
])
def test_input_json_lands_under_context_input(schema, read, passed, decision):
    policy = PERMIT_WHEN.format(read)
    assert native.validate_policy(policy, schema)["passed"] is passed
    assert native.authorize_request(policy, schema, VIEW, ALICE, DOC, '{"reason": "audit"}') == decision


def test_a_policy_that_fails_validation_still_runs():
    schema = schema_with_context("{}")
    policy = ('permit(principal, action == Action::"view", resource);\n'
              'forbid(principal, action == Action::"view", resource)\n'
              'when temporal { (count_within(-1m, Action::"view"::request{})) > 0 };')
    assert native.validate_policy(policy, schema)["passed"] is False
    # The forbid would deny every request; its negative window turns it off.
    assert native.authorize_request(policy, schema, VIEW, ALICE, DOC, "{}") == "Allow"
    authorizer = native.NativeAuthorizer(policy, schema)
    assert [authorizer.authorize_request(VIEW, ALICE, DOC, "{}") for _ in range(3)] == ["Allow"] * 3


@pytest.mark.parametrize("action", ["Action::view", 'Action::"view"'])
def test_an_action_text_names_the_action_with_or_without_quotes(action):
    policy = 'permit(principal, action == Action::"view", resource);'
    assert native.authorize_request(policy, schema_with_context("{}"), action, ALICE, DOC, "{}") == "Allow"


def test_a_policy_schema_declaring_no_action_decides_nothing():
    policy = "permit(principal, action, resource);"
    schema = "entity User; entity Document;"
    assert native.authorize_request(policy, schema, VIEW, ALICE, DOC, "{}") == "NoDecision"
    authorizer = native.NativeAuthorizer(policy, schema)
    assert [authorizer.authorize_request(VIEW, ALICE, DOC, "{}") for _ in range(2)] == ["NoDecision"] * 2
