"""Time of one `NativeAuthorizer.authorize_request` call whose input holds one
set of 100,000 distinct elements, written in no order, for each kind of
element the schema may declare: what reading a large set costs a request,
from the JSON text to the decision.

Every module given on the command line is measured in the same run, rounds
interleaved, so a busy machine slows all of them alike; the table gives the
median of the rounds per module, and each module's time divided by the
first's:

    python large_set.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder).
"""

import json
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

SET_SIZE = 100_000
ROUNDS = 7
POLICY = "permit(principal, action, resource);"


def element(kind, i):
    if kind == "String":
        return f"tenant-{i}"
    if kind == "Long":
        return i
    if kind == "User":
        return {"type": "User", "id": f"u{i}"}
    return i + 0.5  # decimal


KINDS = ["String", "Long", "User", "decimal"]


def schema(kind):
    return ("entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
            f"context: {{ input: {{ tags: Set<{kind}> }} }} }};")


def input_json(kind):
    # A stride coprime to the size visits every index once, out of order.
    return json.dumps({"tags": [element(kind, (i * 7919) % SET_SIZE) for i in range(SET_SIZE)]})


def main(arguments):
    modules = [(name, load(directory)) for name, directory in (a.split("=", 1) for a in arguments)]
    print(f"{'set':<14}" + "".join(f"{name:>14}" for name, _ in modules) + "   ratio to the first")
    for kind in KINDS:
        text = input_json(kind)
        authorizers = [module.NativeAuthorizer(POLICY, schema(kind)) for _, module in modules]
        times = [[] for _ in modules]
        for _ in range(ROUNDS):
            for k, authorizer in enumerate(authorizers):
                start = time.perf_counter()
                decision = authorizer.authorize_request("Action::view", 'User::"a"', 'Doc::"d"', text)
                times[k].append(time.perf_counter() - start)
                assert decision == "Allow", decision
        medians = [statistics.median(t) * 1000 for t in times]
        print(f"{'Set<' + kind + '>':<14}" + "".join(f"{m:>11.1f} ms" for m in medians) + "   " +
              " ".join(f"{m / medians[0]:.2f}" for m in medians))


if __name__ == "__main__":
    main(sys.argv[1:])
