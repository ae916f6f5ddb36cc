"""Windows at the edges of the 64-bit time range: a gap between two time
points is compared with the window exactly, so one past the longest window
is outside it wherever the two time points lie."""

import pytest

import _kestrum_native as native

from conftest import ALICE, POLICY_SCHEMA

LONGEST = 2**63 - 1
EVENT_SCHEMA = f"max_window = {LONGEST}s\n" + """
decision event <A>::request {
    ...inputs(A),
    pin callerPrincipal: principalType(A) = principal,
    callerResource:    resourceType(A),
}
"""
EARLIER = 'Action::"view"::request{ callerResource: Document::"earlier" }'
CONDITIONS = {
    "formerly": f"formerly within {LONGEST}s {EARLIER}",
    "count_within": f"(count_within({LONGEST}s, {EARLIER})) >= 1",
    "since": f'!Action::"view"::request{{ callerResource: Document::"none" }} since within {LONGEST}s {EARLIER}',
}


def line(time, document):
    return (f'@{time} scope(principal: {ALICE}, resource: Document::"{document}") '
            f'Action::"view"::request(callerPrincipal: {ALICE}, callerResource: Document::"{document}")')


@pytest.mark.parametrize("condition", sorted(CONDITIONS))
@pytest.mark.parametrize("earlier, now, inside", [
    (-1, LONGEST, False),              # a gap of 2**63 seconds
    (-(2**63), 0, False),
    (-(2**63), LONGEST, False),        # the widest gap there is
    (0, LONGEST, True),                # a gap of the window's length
    (-(2**63), -1, True),
    (LONGEST, LONGEST, True),
])
def test_a_gap_past_the_longest_window_is_outside_it(condition, earlier, now, inside):
    policy = f"permit(principal, action, resource) when temporal {{ {CONDITIONS[condition]} }};"
    trace = "\n".join([line(earlier, "earlier"), line(now, "later")])
    report = native.replay(policy, POLICY_SCHEMA, trace, EVENT_SCHEMA).splitlines()
    assert report[-1].endswith("true" if inside else "false")


@pytest.mark.parametrize("condition", sorted(CONDITIONS))
def test_a_window_past_the_64_bit_range_admits_every_earlier_time_point(condition):
    overflowing = CONDITIONS[condition].replace(f"{LONGEST}s", "4611686018427387904d")
    policy = f"permit(principal, action, resource) when temporal {{ {overflowing} }};"
    trace = "\n".join([line(-(2**63), "earlier"), line(LONGEST, "later")])
    assert native.replay(policy, POLICY_SCHEMA, trace, EVENT_SCHEMA).splitlines()[-1].endswith("true")
