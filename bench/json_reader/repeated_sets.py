"""Time of one `NativeAuthorizer.authorize_request` call whose input holds a
set of containers that repeat, beside Python's `json.loads` of the same text:
what reading a set costs where equal elements must be found and dropped.

- 50,000 records `{a: Long, b: Set<String>}`, about 200 of them distinct;
- 10,000 copies of one 200-element `Set<Long>`;
- 5,000 copies of one 1,000-string `Set<String>` (about 40 MB);
- 5,000 sets of 1,000 strings that differ only in their last element: no
  repeat, and every comparison runs to the end.

Every module given on the command line is measured in the same run, rounds
interleaved, so a busy machine slows all of them alike. The table gives the
median of the rounds per module, each module's time divided by the first's,
and each module's time divided by `json.loads` of the same text:

    python repeated_sets.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder).
"""

import json
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

ROUNDS = 5
POLICY = "permit(principal, action, resource);"


def records():
    return [{"a": i % 200, "b": [f"tag-{i % 200}-{j}" for j in range(5)]} for i in range(50_000)]


def long_sets():
    one = list(range(200))
    return [list(one) for _ in range(10_000)]


def string_sets():
    one = [f"a-fairly-long-element-{j:05}" for j in range(1_000)]
    return [list(one) for _ in range(5_000)]


def last_differs():
    head = [f"a-fairly-long-element-{j:05}" for j in range(999)]
    return [head + [f"last-{i:05}"] for i in range(5_000)]


def cases():
    yield "records, 200 distinct", "Set<{a: Long, b: Set<String>}>", records()
    yield "Set<Long> x 10,000", "Set<Set<Long>>", long_sets()
    yield "Set<String> x 5,000", "Set<Set<String>>", string_sets()
    yield "last element differs", "Set<Set<String>>", last_differs()


def schema(declared):
    declared = declared.replace("{a: Long, b: Set<String>}", "{ a: Long, b: Set<String> }")
    return ("entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
            f"context: {{ input: {{ v: {declared} }} }} }};")


def main(arguments):
    modules = [(name, load(directory)) for name, directory in (a.split("=", 1) for a in arguments)]
    names = [name for name, _ in modules]
    print(f"{'set':<24}{'json.loads':>12}" + "".join(f"{n:>12}" for n in names) +
          "   ratio to the first   ratio to json.loads")
    for label, declared, value in cases():
        text = json.dumps({"v": value})
        authorizers = [module.NativeAuthorizer(POLICY, schema(declared)) for _, module in modules]
        loads = []
        times = [[] for _ in modules]
        for _ in range(ROUNDS):
            start = time.perf_counter()
            json.loads(text)
            loads.append(time.perf_counter() - start)
            for k, authorizer in enumerate(authorizers):
                start = time.perf_counter()
                decision = authorizer.authorize_request("Action::view", 'User::"a"', 'Doc::"d"', text)
                times[k].append(time.perf_counter() - start)
                assert decision == "Allow", decision
        base = statistics.median(loads) * 1000
        row = [statistics.median(t) * 1000 for t in times]
        print(f"{label:<24}{base:>9.1f} ms" + "".join(f"{m:>9.1f} ms" for m in row) + "   " +
              " ".join(f"{m / row[0]:.2f}" for m in row) + "   " + " ".join(f"{m / base:.2f}" for m in row))


if __name__ == "__main__":
    main(sys.argv[1:])
