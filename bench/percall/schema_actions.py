"""One decision through a `NativeAuthorizer` under a schema of 10, 1,000 and
4,000 actions with plain names, `permit(principal, action, resource);`:
what the schema's size adds to every decision. Every module given is
measured in the same run, rounds interleaved:

    python schema_actions.py NAME=DIR [NAME=DIR ...]
"""

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

ACTIONS = (10, 1_000, 4_000)
ROUNDS = 21
CALLS_PER_ROUND = 300
POLICY = "permit(principal, action, resource);"


def schema(actions):
    declared = "\n".join(f"action a{i} appliesTo {{ principal: User, resource: Doc }};" for i in range(actions))
    return f"entity User; entity Doc;\n{declared}"


def main(arguments):
    modules = [(name, load(directory)) for name, directory in (a.split("=", 1) for a in arguments)]
    print(f"{'actions':<10}" + "".join(f"{name:>16}" for name, _ in modules))
    medians = {}
    for actions in ACTIONS:
        authorizers = [module.NativeAuthorizer(POLICY, schema(actions)) for _, module in modules]
        times = [[] for _ in modules]
        for _ in range(ROUNDS):
            for k, authorizer in enumerate(authorizers):
                start = time.perf_counter()
                for _ in range(CALLS_PER_ROUND):
                    decision = authorizer.authorize_request("Action::a1", 'User::"u"', 'Doc::"d"', "{}")
                times[k].append((time.perf_counter() - start) / CALLS_PER_ROUND)
                assert decision == "Allow", decision
        medians[actions] = [statistics.median(t) * 1e6 for t in times]
        print(f"{actions:<10}" + "".join(f"{m:>13.1f} us" for m in medians[actions]), flush=True)
    print()
    print(f"{'ratio':<20}" + "".join(f"{name:>16}" for name, _ in modules))
    for actions in ACTIONS[1:]:
        print(f"{f'{actions} / {ACTIONS[0]}':<20}" +
              "".join(f"{a / b:>16.2f}" for a, b in zip(medians[actions], medians[ACTIONS[0]])))


if __name__ == "__main__":
    main(sys.argv[1:])
