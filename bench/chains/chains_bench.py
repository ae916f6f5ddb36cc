"""Time to compile a policy whose forbid holds one long chain, and to decide
one request with it, through the Python module (`NativeAuthorizer`).

    python3 chains_bench.py DIR [DIR ...]

Each DIR holds a built `_kestrum_native` (a build folder or a site-packages
folder); the runs alternate between them, each in a fresh interpreter, and
the medians are printed side by side with their ratio to the first DIR.
"""

import json
import statistics
import subprocess
import sys

SCHEMA = """entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
"""

CHAINS = {
    "or": lambda n: " || ".join(f'principal == User::"u{i}"' for i in range(n)),
    "sum": lambda n: " + ".join(["1"] * n) + " > 0",
    "has": lambda n: " || ".join(f"context has x{i}" for i in range(n - 1)) + ' || principal == User::"u0"',
}
SIZES = [999, 20000, 100000]
ROUNDS = 7

ONE_RUN = """
import json, sys, time
sys.path.insert(0, sys.argv[1])
import _kestrum_native as native
cases = json.loads(sys.stdin.read())
# The first compile builds what every later one shares: not measured.
native.NativeAuthorizer(*next(iter(cases.values())))
out = {}
for name, (policy, schema) in cases.items():
    t0 = time.perf_counter()
    try:
        a = native.NativeAuthorizer(policy, schema)
        t1 = time.perf_counter()
        decision = a.authorize_request("Action::view", 'User::"u0"', 'Document::"d"', "{}")
    except RuntimeError as e:
        t1 = time.perf_counter()
        decision = "refused"
    t2 = time.perf_counter()
    a = None  # released outside the timed part
    out[name] = [t1 - t0, t2 - t1, decision]
print(json.dumps(out))
"""


def cases():
    out = {}
    for name, chain in CHAINS.items():
        for n in SIZES:
            policy = ("permit(principal, action, resource);\n"
                      "forbid(principal, action, resource) when { " + chain(n) + " };")
            out[f"{name}-{n}"] = (policy, SCHEMA)
    return out


def main(dirs):
    payload = json.dumps(cases())
    runs = {d: [] for d in dirs}
    for _ in range(ROUNDS):
        for d in dirs:
            done = subprocess.run([sys.executable, "-c", ONE_RUN, d], input=payload, capture_output=True,
                                  text=True, check=True)
            runs[d].append(json.loads(done.stdout))
    names = list(cases())
    print(f"{'case':<12}" + "".join(f"{'compile+decide s':>18}{'decision':>10}" for _ in dirs) + "   ratio")
    for name in names:
        line = f"{name:<12}"
        totals = []
        for d in dirs:
            total = statistics.median(r[name][0] + r[name][1] for r in runs[d])
            totals.append(total)
            line += f"{total:>18.4f}{runs[d][0][name][2]:>10}"
        line += "   " + " ".join(f"{t / totals[0]:.2f}" for t in totals[1:])
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
