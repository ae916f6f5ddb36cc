"""Rate limiting with a temporal policy.

The policy lets each user view documents, but denies a user who has asked
more than three times within one minute (the request being decided counts).

1. Compile: print the Cedar policies it lowers to, and validate it.
2. Replay a recorded trace whose events carry time points in seconds: the
   one-minute window slides, so a user who was denied is allowed again once
   the earlier requests have left the window.
3. Decide live requests with one NativeAuthorizer, which keeps the history of
   every request it has seen. Live requests carry no clock: every one of them
   is at time 0, so they all fall within one window and the rule works as a
   quota for the life of the authorizer. A user's fourth request, and every
   later one, is denied.

Run with the module installed (pip install .) or built and on PYTHONPATH
(scripts/example does that).
"""

import re

import _kestrum_native as kestrum

POLICY_SCHEMA = """\
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
"""

POLICY = """\
@id("viewers")
permit(principal, action == Action::"view", resource);

// The built-in event schema pins every event to the requesting principal,
// so the count below only sees this user's own requests.
@id("rate-limit")
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{})) > 3 };
"""

# (seconds, user, document) of the recorded requests.
TRACE = [
    (0, "alice", "plan"),
    (10, "alice", "plan"),
    (20, "bob", "plan"),
    (25, "alice", "budget"),
    (30, "alice", "plan"),    # her fourth within a minute
    (70, "alice", "plan"),    # 0 has left the window; 10, 25, 30 and this one remain
    (100, "alice", "plan"),   # only 70 and this one are within the last minute
]

LIVE_REQUESTS = [
    ("alice", "plan"),
    ("alice", "plan"),
    ("bob", "plan"),
    ("alice", "budget"),
    ("alice", "plan"),
    ("alice", "plan"),
    ("bob", "budget"),
]

REPORT_LINE = re.compile(r"@(-?\d+) \(time point (\d+)\): (true|false)")


def trace_line(seconds, user, document):
    principal, resource = f'User::"{user}"', f'Document::"{document}"'
    return (f"@{seconds} scope(principal: {principal}, resource: {resource}) "
            f'Action::"view"::request(callerPrincipal: {principal}, callerResource: {resource})')


def compile_policy():
    print("Cedar policies:")
    print(kestrum.lower_to_cedar(POLICY, POLICY_SCHEMA))
    report = kestrum.validate_policy(POLICY, POLICY_SCHEMA)
    print("validation passed:", report["passed"])
    for finding in report["errors"] + report["warnings"]:
        print("  ", finding)


def replay_trace():
    print("Replay of a trace with time points (a sliding one-minute window):")
    trace = "\n".join(trace_line(*event) for event in TRACE)
    # One report line per decided event: its time after "@", then its position
    # in the trace (which the report calls its time point).
    for line in kestrum.replay(POLICY, POLICY_SCHEMA, trace).splitlines():
        seconds, position, allowed = REPORT_LINE.fullmatch(line).groups()
        _, user, document = TRACE[int(position)]
        decision = "Allow" if allowed == "true" else "Deny"
        print(f"  at {seconds:>3} s: {user} views {document} -> {decision}")


def decide_live():
    print("Live requests (no clock: all at time 0, so a quota of three per user):")
    authorizer = kestrum.NativeAuthorizer(POLICY, POLICY_SCHEMA)
    for number, (user, document) in enumerate(LIVE_REQUESTS, start=1):
        # The action text is the action's path and its unquoted id joined by "::".
        decision = authorizer.authorize_request(
            "Action::view", f'User::"{user}"', f'Document::"{document}"', "{}")
        print(f"  request {number}: {user} views {document} -> {decision}")


def main():
    compile_policy()
    print()
    replay_trace()
    print()
    decide_live()


if __name__ == "__main__":
    main()
