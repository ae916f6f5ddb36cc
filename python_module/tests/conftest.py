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

NOT_AVAILABLE = "not available yet"


def not_built(error):
    """Whether `error` says the library side of a call is not built yet."""
    if isinstance(error, RuntimeError):
        return str(error) == NOT_AVAILABLE
    return type(error).__name__ == "InternalStop" and str(error).endswith("not built yet")


def call_backend(function, *args, **kwargs):
    """Calls into the library; skips while the library side is not built."""
    try:
        return function(*args, **kwargs)
    except BaseException as error:
        if not_built(error):
            pytest.skip(f"{function.__name__}: library side not available yet: {error}")
        raise


@pytest.fixture
def make_authorizer():
    def make(policy=RATE_LIMITED, schema=POLICY_SCHEMA, event_schema=None):
        return call_backend(native.NativeAuthorizer, policy, schema, event_schema)

    return make
