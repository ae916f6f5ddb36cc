"""A `NativeAuthorizer` under a schema whose actions form one `in` chain
(`action a1 in [a0]; action a2 in [a1]; ...`, each applying to User and Doc),
at 500, 1,000 and 1,400 actions: the time to make it and answer one decision
(the chain's last action `in` its first), and the peak RSS of the process
that did it; then the time to validate a policy that asks, in each of the
chain's request environments, whether an action can be in a principal. A chain of n actions has n(n-1)/2 ancestor links, so twice the
actions may cost up to four times as much, no more.

Each run is a fresh interpreter (the peak of a process only grows); the
modules given take turns, row by row, so the figures stand side by side from
one run:

    python chained_actions.py NAME=DIR [NAME=DIR ...]

A child prints the peak RSS of the interpreter with the module loaded (its
floor), then the seconds and the peak after the authorizer is made and has
decided.
"""

import json
import pathlib
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

ACTIONS = (500, 1_000, 1_400)
RUNS = 3
POLICY = 'permit(principal, action in Action::"a0", resource);'
VALIDATED = 'permit(principal, action in Action::"a0", resource) when { action is Action in principal };'


def schema(actions):
    lines = ["entity User;", "entity Doc;", "action a0 appliesTo { principal: User, resource: Doc };"]
    lines += [f"action a{i} in [a{i - 1}] appliesTo {{ principal: User, resource: Doc }};" for i in range(1, actions)]
    return "\n".join(lines)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child(directory, actions):
    module = load(directory)
    text = schema(actions)
    floor = peak_mb()
    start = time.perf_counter()
    authorizer = module.NativeAuthorizer(POLICY, text)
    made = time.perf_counter() - start
    decision = authorizer.authorize_request(f"Action::a{actions - 1}", 'User::"u"', 'Doc::"d"', "{}")
    seconds = time.perf_counter() - start
    assert decision == "Allow", decision
    start = time.perf_counter()
    decision = authorizer.authorize_request(f"Action::a{actions - 1}", 'User::"u"', 'Doc::"d"', "{}")
    again = time.perf_counter() - start
    assert decision == "Allow", decision
    peak = peak_mb()
    start = time.perf_counter()
    module.validate_policy(VALIDATED, text)
    validated = time.perf_counter() - start
    print(json.dumps({"floor": floor, "made": made, "seconds": seconds, "decision": again, "peak": peak,
                      "validated": validated}))


def main(arguments):
    if arguments and arguments[0] == "--child":
        child(arguments[1], int(arguments[2]))
        return
    modules = [argument.partition("=")[::2] for argument in arguments]
    if not modules:
        raise SystemExit(__doc__)
    print(f"Make + one decision, median of {RUNS} runs (a fresh interpreter each); peak RSS of the run "
          "(in brackets, the interpreter with the module loaded); a second decision; validating:")
    print()
    print("| actions | " + " | ".join(f"{name} s | {name} MB | {name} decision | {name} validate" for name, _ in modules) + " |")
    print("|---|" + "---|---|---|---|" * len(modules))
    medians = {}
    for actions in ACTIONS:
        runs = {name: [] for name, _ in modules}
        for _ in range(RUNS):
            for name, directory in modules:
                out = subprocess.run([sys.executable, __file__, "--child", directory, str(actions)], check=True,
                                     capture_output=True, text=True).stdout
                runs[name].append(json.loads(out))
        row = [f"{actions:,}"]
        for name, _ in modules:
            seconds = statistics.median(r["seconds"] for r in runs[name])
            peak = max(r["peak"] for r in runs[name])
            floor = max(r["floor"] for r in runs[name])
            decision = statistics.median(r["decision"] for r in runs[name])
            validated = statistics.median(r["validated"] for r in runs[name])
            medians[name, actions] = seconds
            row += [f"{seconds:.3f}", f"{peak:.0f} ({floor:.0f})", f"{decision * 1e6:.0f} us", f"{validated:.3f} s"]
        print("| " + " | ".join(row) + " |", flush=True)
    print()
    for name, _ in modules:
        ratios = ", ".join(f"{a:,} / {ACTIONS[0]:,}: {medians[name, a] / medians[name, ACTIONS[0]]:.2f}"
                           for a in ACTIONS[1:])
        print(f"{name}: {ratios}")


if __name__ == "__main__":
    main(sys.argv[1:])
