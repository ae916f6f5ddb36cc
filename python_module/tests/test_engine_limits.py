"""No engine limit lets a forbid through: long chains decide as the language
says, nesting past the depth limit is refused when compiling, and an action
written as Cedar writes it names that action."""

import pytest

import _kestrum_native as native

SCHEMA = """\
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
"""


def with_forbid(condition):
    return "permit(principal, action, resource);\nforbid(principal, action, resource) when { " + condition + " };"


def decide(policies, action="Action::view"):
    return native.NativeAuthorizer(policies, SCHEMA).authorize_request(action, 'User::"u0"', 'Document::"d"', "{}")


CHAINS = {
    "or": lambda n: " || ".join(f'principal == User::"u{i}"' for i in range(n)),
    "sum": lambda n: " + ".join(["1"] * n) + " > 0",
    "has": lambda n: " || ".join(f"context has x{i}" for i in range(n - 1)) + ' || principal == User::"u0"',
}


@pytest.mark.parametrize("terms", [999, 1000, 5000, 100000])
@pytest.mark.parametrize("chain", sorted(CHAINS))
def test_a_forbid_with_a_long_chain_denies(chain, terms):
    assert decide(with_forbid(CHAINS[chain](terms))) == "Deny"


@pytest.mark.parametrize("terms", [1000, 100000])
def test_a_false_long_chain_leaves_the_permit(terms):
    condition = " || ".join(f'principal == User::"u{i}"' for i in range(1, terms + 1))
    assert decide(with_forbid(condition)) == "Allow"


def test_nesting_past_the_depth_limit_is_refused_naming_the_policy_and_the_limit():
    # `principal == …` is two levels; each `!` one more.
    assert decide(with_forbid("!" * 998 + '(principal == User::"u0")')) == "Deny"
    with pytest.raises(RuntimeError) as caught:
        decide(with_forbid("!" * 999 + '(principal == User::"u0")'))
    assert "policy `policy_1` is nested too deeply: its condition nests deeper than 1000 levels" in str(caught.value)


@pytest.mark.parametrize("action", ["Action::view", 'Action::"view"', "view"])
def test_the_cedar_spelling_of_an_action_names_the_action(action):
    policies = 'permit(principal, action, resource);\nforbid(principal, action == Action::"view", resource);'
    assert decide(policies, action) == "Deny"


def test_a_malformed_quoted_action_is_a_value_error():
    with pytest.raises(ValueError) as caught:
        decide("permit(principal, action, resource);", 'Action::"\\q"')
    assert str(caught.value).startswith('malformed action `Action::"\\q"`: ')
