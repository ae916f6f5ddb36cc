"""A macro body's plain binder that would bind a variable the caller wrote in
an argument under it is reported by `validate_policy`, naming the macro, the
binder, the variable and the fix; a `$` binder never captures. Expansion
keeps its rule, so `replay` shows what a captured variable does, and the `$`
form decides as the condition written out by hand."""

import pytest

import _kestrum_native as native

SCHEMA = """\
entity User;
entity Document;
action view, download, share appliesTo {
    principal: User, resource: Document,
    context: { input: { reason: String } }
};
"""

VIEWED_AND = ('def temporal viewed_and(?s) { exists (d: Document). '
              '(formerly within 1h Action::"view"::request{ callerResource: d } && ?s) };')
VIEWED_AND_OWN = VIEWED_AND.replace("(d:", "($d:").replace("callerResource: d }", "callerResource: $d }")
WRAP = ('def temporal wrap(?s) { exists (d: Document). '
        '(formerly within 1h Action::"download"::request{ callerResource: d } && ?s) };')
USES_D = 'def temporal uses_d() { formerly within 1h Action::"view"::request{ callerResource: d } };'
COUNTED = ('def temporal counted(?s) { count for (t: Timepoint). where (formerly within 1h (?s && tp(t))) };')

VIEW_D = 'Action::"view"::request{ callerResource: d }'
DOWNLOADED_D = 'formerly within 1h Action::"download"::request{ callerResource: d }'


def permit(condition, definitions=""):
    return f"{definitions}\npermit(principal, action, resource) when temporal {{ {condition} }};"


def shared(call, binder="d: Document", field="callerResource"):
    """The caller's `exists` around a share of `d` and `call`."""
    return f'exists ({binder}). (Action::"share"::request{{ {field}: d }} && {call})'


def capture(macro, variable, binder, param):
    return (f"macro `{macro}` would capture the caller's variable `{variable}`: its binder `{binder}` encloses "
            f"`?{param}`, and the argument given for `?{param}` uses `{variable}`; write `${variable}` in "
            f"`{macro}` so that the binder stays the macro's own")


def event(at, action, document, reason="audit"):
    return (f'@{at} scope(principal: User::"alice", resource: Document::"{document}") '
            f'request_context(input: {{reason: "{reason}"}}) '
            f'Action::"{action}"::request(callerPrincipal: User::"alice", callerResource: Document::"{document}", '
            f'input: {{reason: "{reason}"}})')


# Alice views plan, downloads plan, then shares budget; then views and
# downloads budget and shares it.
TRACE = "\n".join([event(0, "view", "plan"), event(10, "download", "plan"), event(20, "share", "budget"),
                   event(30, "view", "budget"), event(40, "download", "budget"), event(50, "share", "budget")])


def decisions(policy):
    return [line.rsplit(": ", 1)[1] for line in native.replay(policy, SCHEMA, TRACE).splitlines()]


BY_HAND = shared(f'formerly within 1h Action::"view"::request{{ callerResource: d }} && {DOWNLOADED_D}')

# (name, policy, errors, the policy it decides as)
ROWS = [
    ("a plain binder over the argument's variable", permit(shared(f"viewed_and({DOWNLOADED_D})"), VIEWED_AND),
     [capture("viewed_and", "d", "exists (d: Document)", "s")],
     # The share of budget at 20 is allowed on plan's download.
     permit(shared(f'exists (d: Document). (formerly within 1h {VIEW_D} && {DOWNLOADED_D})'))),
    ("a `$` binder", permit(shared(f"viewed_and({DOWNLOADED_D})"), VIEWED_AND_OWN), [], permit(BY_HAND)),
    ("the inner call of two captures", permit(shared(f"wrap(viewed_and({DOWNLOADED_D}))"), WRAP + VIEWED_AND),
     [capture("viewed_and", "d", "exists (d: Document)", "s")], None),
    ("the outer call captures through a `$` inner one",
     permit(shared(f"wrap(viewed_and({DOWNLOADED_D}))"), WRAP + VIEWED_AND_OWN),
     [capture("wrap", "d", "exists (d: Document)", "s")], None),
    ("a body's free name is the caller's", permit(shared(f"uses_d() && {DOWNLOADED_D}"), USES_D), [],
     permit(BY_HAND)),
    ("a built-in macro's `$t`",
     permit('exists (t: Document). (Action::"share"::request{ callerResource: t } && '
            '(count_within(1h, Action::"view"::request{ callerResource: t })) >= 1)'), [],
     permit('exists (t: Document). (Action::"share"::request{ callerResource: t } && '
            '(count for (n: Timepoint). where (formerly within 1h (Action::"view"::request{ callerResource: t } '
            '&& tp(n)))) >= 1)')),
    ("a plain binder of the policy's own counting macro",
     permit('exists (t: Document). (Action::"share"::request{ callerResource: t } && '
            '(counted(Action::"view"::request{ callerResource: t })) >= 1)', COUNTED),
     [capture("counted", "t", "count for (t: Timepoint)", "s")], None),
]


@pytest.mark.parametrize("name, policy, errors, decides_as", ROWS, ids=[row[0] for row in ROWS])
def test_capture_is_reported_and_expansion_keeps_its_rule(name, policy, errors, decides_as):
    report = native.validate_policy(policy, SCHEMA)
    assert report["errors"][:len(errors)] == errors
    if not errors:
        assert report["passed"], report
    if decides_as is not None:
        assert decisions(policy) == decisions(decides_as)


def test_the_guide_s_trace():
    # Written with a plain `d`, the share of budget is allowed on plan's
    # download; with `$d`, or by hand, it is not.
    captured = permit(shared(f"viewed_and({DOWNLOADED_D})"), VIEWED_AND)
    own = permit(shared(f"viewed_and({DOWNLOADED_D})"), VIEWED_AND_OWN)
    assert decisions(captured) == ["false", "false", "true", "false", "false", "true"]
    assert decisions(own) == decisions(permit(BY_HAND)) == ["false", "false", "false", "false", "false", "true"]


def test_a_caller_binder_of_another_type():
    # The caller's `d` is a String; the macro's binder is a Document. The
    # capture comes first, then what it does to the caller's predicates.
    policy = permit(shared(
        'viewed_and(formerly within 1h Action::"download"::request{ input.reason: d })',
        binder="d: String", field="input.reason"), VIEWED_AND)
    errors = native.validate_policy(policy, SCHEMA)["errors"]
    assert errors[0] == capture("viewed_and", "d", "exists (d: Document)", "s")
    assert "argument `input.reason` of `download` expects `string` but got `Document`" in errors[1:]
    assert native.validate_policy(policy.replace(VIEWED_AND, VIEWED_AND_OWN), SCHEMA)["passed"]
