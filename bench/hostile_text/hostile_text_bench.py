"""Peak memory and time to validate policy texts built to be expensive: a
macro that uses its parameter many times called with a long string, and runs
of `!` and chains of comparisons far past the depth a policy may have. Each
must be refused (or pass) at about the cost of a text at its limit.

    python3 hostile_text_bench.py DIR [DIR ...]

Each DIR holds a built `_kestrum_native` (a build folder or a site-packages
folder); every case runs in a fresh interpreter per DIR, and the peak
resident memory (the interpreter's own included) and the time are printed
side by side with their ratio to the first DIR.
"""

import json
import subprocess
import sys

SCHEMA = ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
          "context: { input: { name: String } } };")


def cedar_macro(uses, size):
    body = " || ".join(["context.input.name == ?x"] * uses)
    return f'def cedar m(?x) {{ {body} }};\npermit(principal, action, resource) when {{ m("{"a" * size}") }};'


def temporal_macro(uses, size):
    body = " && ".join(['formerly within 1h Action::"view"::request{ input.name: ?x }'] * uses)
    return (f"def temporal m(?x) {{ {body} }};\n"
            f'permit(principal, action, resource) when temporal {{ m("{"a" * size}") }};')


def condition(text):
    return f"permit(principal, action, resource) when {{ {text} }};"


CASES = {
    "cedar macro 3000 x 64 KiB": lambda: cedar_macro(3000, 65536),
    "cedar macro 255 x 64 KiB": lambda: cedar_macro(255, 65536),
    "temporal macro 1000 x 64 KiB": lambda: temporal_macro(1000, 65536),
    "! x 1,000,000": lambda: condition("!" * 1_000_000 + "true"),
    "! x 1,000": lambda: condition("!" * 1000 + "true"),
    "temporal ! x 1,000,000": lambda: ("permit(principal, action, resource) when temporal { " + "!" * 1_000_000
                                       + 'formerly within 1h Action::"view"::request{} };'),
    "== x 1,000,000": lambda: condition(" == ".join(["1"] * 1_000_000)),
    "== x 1,000": lambda: condition(" == ".join(["1"] * 1000)),
}

ONE_RUN = """
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
import _kestrum_native as native
policy, schema = json.loads(sys.stdin.read())
t0 = time.perf_counter()
try:
    outcome = "passed" if native.validate_policy(policy, schema)["passed"] else "failed"
except RuntimeError:
    outcome = "refused"
seconds = time.perf_counter() - t0
print(json.dumps([resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, seconds, outcome]))
"""


def main(dirs):
    print(f"{'case':<30}" + "".join(f"{'peak MB':>10}{'s':>8}{'outcome':>9}" for _ in dirs) + "   MB ratio")
    for name, make in CASES.items():
        payload = json.dumps([make(), SCHEMA])
        line = f"{name:<30}"
        peaks = []
        for d in dirs:
            done = subprocess.run([sys.executable, "-c", ONE_RUN, d], input=payload, capture_output=True, text=True,
                                  check=True)
            peak, seconds, outcome = json.loads(done.stdout)
            peaks.append(peak)
            line += f"{peak:>10.1f}{seconds:>8.2f}{outcome:>9}"
        line += "   " + " ".join(f"{p / peaks[0]:.2f}" for p in peaks[1:])
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
