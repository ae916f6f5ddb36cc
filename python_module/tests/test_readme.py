"""The Python usage shown in the README runs and prints what it says, and the
facts the README states about the module hold."""

import contextlib
import io
import pathlib
import re

import pytest

import _kestrum_native as native
from conftest import ALICE, DOC

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
VIEW = "Action::view"


def readme_python_block():
    (code,) = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    return code


def test_readme_python_usage_runs():
    code = readme_python_block()
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(README), "exec"), {})
    lines = printed.getvalue().splitlines()
    assert "True [] []" in lines
    assert "  ((context.input).reason) == \"audit\"" in lines
    start = lines.index("audit Allow")
    assert lines[start:start + 4] == ["audit Allow", "curiosity Deny", "audit Allow", "audit Deny"]
    assert lines[-5:] == ["@0 (time point 0): true", "@10 (time point 1): true",
                          "@20 (time point 2): true", "@30 (time point 3): false",
                          "@100 (time point 4): true"]


def schema_with_context(context):
    return ("entity User; entity Document;\n"
            f"action view appliesTo {{ principal: User, resource: Document, context: {context} }};\n")


INPUT_SCHEMA = schema_with_context("{ input: { reason: String } }")
FLAT_SCHEMA = schema_with_context("{ reason: String }")
PERMIT_WHEN = 'permit(principal, action == Action::"view", resource) when {{ {} == "audit" }};'


@pytest.mark.parametrize("schema, read, passed, decision", [
    (INPUT_SCHEMA, "context.input.reason", True, "Allow"),
    # Valid against its schema, yet the input is never there: skipped, so denied.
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
