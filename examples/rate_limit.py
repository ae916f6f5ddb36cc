"""Rate limiting with a temporal policy.

Compiles a policy that lets each user view documents, but denies a user who
has asked more than three times within one minute, then decides a few
requests with one NativeAuthorizer, which keeps the history of every request
it has seen. Run with the built module on PYTHONPATH (scripts/example does).
"""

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

REQUESTS = [
    ('User::"alice"', 'Document::"plan"'),
    ('User::"alice"', 'Document::"plan"'),
    ('User::"bob"', 'Document::"plan"'),
    ('User::"alice"', 'Document::"budget"'),
    ('User::"alice"', 'Document::"plan"'),
    ('User::"alice"', 'Document::"plan"'),
    ('User::"bob"', 'Document::"budget"'),
]


def main():
    print("Cedar policies:")
    print(kestrum.lower_to_cedar(POLICY, POLICY_SCHEMA))
    print()
    report = kestrum.validate_policy(POLICY, POLICY_SCHEMA)
    print("validation passed:", report["passed"])
    for finding in report["errors"] + report["warnings"]:
        print("  ", finding)
    print()

    authorizer = kestrum.NativeAuthorizer(POLICY, POLICY_SCHEMA)
    for number, (principal, resource) in enumerate(REQUESTS, start=1):
        # The action text is the action's path and id joined by "::".
        decision = authorizer.authorize_request("Action::view", principal, resource, "{}")
        print(f"request {number}: {principal} views {resource} -> {decision}")


if __name__ == "__main__":
    main()
