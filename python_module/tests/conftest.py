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


@pytest.fixture
def make_authorizer():
    def make(policy=RATE_LIMITED, schema=POLICY_SCHEMA, event_schema=None):
        return native.NativeAuthorizer(policy, schema, event_schema)

    return make


def pytest_report_header():
    # Shows whether the run tests the installed wheel or the build folder.
    return f"_kestrum_native: {native.__file__}"
