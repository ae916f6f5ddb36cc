import json

import pytest

import _kestrum_native as native

POLICY_SCHEMA = """\
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
"""

PERMIT_VIEW = 'permit(principal, action == Action::"view", resource);'

# Allows three views, then denies the same principal once it has made more
# than three requests within one minute (the request itself counts).
RATE_LIMITED = PERMIT_VIEW + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{})) > 3 };
"""

ALICE = 'User::"alice"'
BOB = 'User::"bob"'
DOC = 'Document::"doc"'


def logged(value):
    """A JSON value written as a trace value: records with bare names."""
    if isinstance(value, dict):
        return "{" + ", ".join(f"{name}: {logged(field)}" for name, field in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(logged(element) for element in value) + "]"
    return json.dumps(value)


def validation_outcome(policy, schema):
    """The errors of `validate_policy`, or the one message of a refusal."""
    try:
        return native.validate_policy(policy, schema)["errors"]
    except RuntimeError as refused:
        return [str(refused)]


@pytest.fixture
def make_authorizer():
    def make(policy=RATE_LIMITED, schema=POLICY_SCHEMA, event_schema=None):
        return native.NativeAuthorizer(policy, schema, event_schema)

    return make


def pytest_report_header():
    # Shows whether the run tests the installed wheel or the build folder.
    return f"_kestrum_native: {native.__file__}"
