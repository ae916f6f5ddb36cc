"""Action ids that Cedar text must escape, or that are not plain ASCII, name
one action from the policy's scope through the schema, the temporal checker
and the history of decisions."""

import unicodedata

import pytest

import _kestrum_native as native

from conftest import ALICE, DOC, POLICY_SCHEMA, RATE_LIMITED

NOT_PRINTED = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}


def cedar_escaped(text):
    """The text as Cedar writes it between the quotes of a uid."""
    out = []
    for ch in text:
        if ch in '\\"':
            out.append("\\" + ch)
        elif ch == "\t":
            out.append("\\t")
        elif ch != " " and unicodedata.category(ch) in NOT_PRINTED:
            out.append(f"\\u{{{ord(ch):x}}}")
        else:
            out.append(ch)
    return "".join(out)


ACTION_IDS = [
    pytest.param('vi"ew', id="quote"),
    pytest.param("vi\\ew", id="backslash"),
    pytest.param("vi\tew", id="tab"),
    pytest.param("vi\u200bew", id="zero-width-space"),
    pytest.param("vi\u00a0ew", id="no-break-space"),
    pytest.param("café", id="accent"),
    pytest.param("vi\U0001f600ew", id="emoji"),
]


@pytest.mark.parametrize("action_id", ACTION_IDS)
def test_an_action_id_names_one_action_from_scope_to_history(action_id):
    uid = f'Action::"{cedar_escaped(action_id)}"'
    # `plain` has the same context: a scope read escaped would reach it, or nothing.
    schema = f"""\
entity User;
entity Document;
action "{cedar_escaped(action_id)}", plain appliesTo {{ principal: User, resource: Document }};
"""
    # Three requests within a minute are allowed, then the forbid holds; the
    # `in` form is resolved through the same raw id as `==`.
    policy = f"""\
permit(principal, action == {uid}, resource);
forbid(principal, action in {uid}, resource)
when temporal {{ (count_within(1m, {uid}::request{{}})) > 3 }};
"""
    assert "context.policy_1__temporal_0" in native.lower_to_cedar(policy, schema)
    schema_text = native.cedar_schema(policy, schema)
    assert schema_text.count("policy_1__temporal_0: Bool") == 1

    unknown_field = f"""\
permit(principal, action == {uid}, resource)
when temporal {{ formerly within 1h {uid}::request{{}} && context.nope == 1 }};
"""
    report = native.validate_policy(unknown_field, schema)
    assert report["errors"].count(
        f"action `{cedar_escaped(action_id)}` has no context field `nope` for `context.nope`") == 1

    authorizer = native.NativeAuthorizer(policy, schema)
    decisions = [authorizer.authorize_request(f"Action::{action_id}", ALICE, DOC, "{}") for _ in range(5)]
    assert decisions == ["Allow"] * 3 + ["Deny"] * 2


def test_a_bare_action_text_is_the_action_cedar_decides():
    for action in ("view", "Action::view"):
        authorizer = native.NativeAuthorizer(RATE_LIMITED, POLICY_SCHEMA)
        decisions = [authorizer.authorize_request(action, ALICE, DOC, "{}") for _ in range(5)]
        assert decisions == ["Allow"] * 3 + ["Deny"] * 2, action
    # Both texts name one action, so they share one history.
    authorizer = native.NativeAuthorizer(RATE_LIMITED, POLICY_SCHEMA)
    decisions = [authorizer.authorize_request(action, ALICE, DOC, "{}") for action in ["view", "Action::view"] * 2]
    assert decisions == ["Allow"] * 3 + ["Deny"]


# Texts with a quoted id that Cedar's uid reader refuses, whatever follows
# the closing quote. Split at their last "::", each would name the action
# after it (`"view" `, ...), which the schema below declares.
REFUSED_ACTION_TEXTS = [
    pytest.param('Action::"view" ', id="trailing blank"),
    pytest.param('Action::"view"\t', id="trailing tab"),
    pytest.param('Action::"view"x', id="trailing text"),
    pytest.param('Action::"view"//c', id="trailing comment"),
    pytest.param('Action::"view"::', id="trailing separator"),
    pytest.param('Action::"view', id="unterminated"),
    pytest.param('Action ::"view"', id="blank before the separator"),
]


@pytest.mark.parametrize("action", REFUSED_ACTION_TEXTS)
def test_an_action_text_cedar_refuses_raises_and_joins_no_history(action):
    split_id = cedar_escaped(action.rsplit("::", 1)[1])
    schema = f"""\
entity User;
entity Document;
action view, "{split_id}" appliesTo {{ principal: User, resource: Document }};
"""
    # A view is denied once a request for the action the text would split into is in the history.
    policy = f"""\
permit(principal, action == Action::"view", resource);
forbid(principal, action == Action::"view", resource)
when temporal {{ formerly within 1h Action::"{split_id}"::request{{}} }};
"""
    assert native.validate_policy(policy, schema)["passed"]
    authorizer = native.NativeAuthorizer(policy, schema)
    with pytest.raises(ValueError) as refused:
        authorizer.authorize_request(action, ALICE, DOC, "{}")
    assert str(refused.value).startswith(f"malformed action `{action}`: invalid entity uid ")
    with pytest.raises(ValueError):
        native.authorize_request(policy, schema, action, ALICE, DOC, "{}")
    assert authorizer.authorize_request('Action::"view"', ALICE, DOC, "{}") == "Allow"
