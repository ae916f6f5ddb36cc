"""Condition 10 of README.md (keyed by the resource, three look-backs deep)
decided live: requests one after another through
`NativeAuthorizer.authorize_request`, as a server makes them, each decided
against the history of all before it (every request at time point 0, so
every window holds the whole history). One principal; the actions edit,
view and pay in the bench's order; a new resource every ten requests.

Every module given on the command line is measured in the same run, its
calls interleaved with the others' request by request, so a busy machine
slows all of them alike. Prints the mean microseconds per decision over the
first and the last 1,000 requests, and whether every decision was the same.
A module whose calls have taken more than LIMIT seconds in all is stopped.

    python3 live.py [--limit SECONDS] [--requests N] NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder).
"""

import argparse
import json
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

SCHEMA = """\
entity User;
entity Doc;
action login, view, pay, move, edit appliesTo { principal: User, resource: Doc,
    context: { input: { rid: Long, n: Long, level: Long } } };
"""
POLICY = """permit(principal, action, resource) when { temporal {
    formerly within 1h (Action::"edit"::request{} && formerly within 1h (Action::"view"::request{}
        && formerly within 1h Action::"edit"::request{callerResource: resource})) } };"""
ACTIONS = ("edit", "view", "pay")
WINDOW = 1000


def request(k):
    """The k-th request: as the replay bench's `Trace::Resources` rows."""
    action = ACTIONS[(k * 7 + k // 3) % 3]
    text = json.dumps({"rid": k // 10, "n": k % 3, "level": k % 5})
    return f"Action::{action}", 'User::"u0"', f'Doc::"d{k // 10}"', text


def ratio(a, b):
    """As run.sh writes a ratio: two figures, or whole above 10."""
    r = a / b
    return f"{r:.0f}" if r >= 10 else f"{r:.1f}" if r >= 0.995 else f"{r:.2g}"


def mean_us(seconds, start, stop):
    return sum(seconds[start:stop]) / (stop - start) * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--limit", type=float, default=60)
    parser.add_argument("--requests", type=int, default=6000)
    parser.add_argument("modules", nargs="+", metavar="NAME=DIR")
    arguments = parser.parse_args()
    if arguments.requests < WINDOW:
        raise SystemExit(f"--requests must be at least {WINDOW}")
    names, authorizers = [], []
    for argument in arguments.modules:
        name, _, directory = argument.partition("=")
        names.append(name)
        authorizers.append(load(directory).NativeAuthorizer(POLICY, SCHEMA))
    seconds = [[] for _ in names]
    answers = [[] for _ in names]
    spent = [0.0 for _ in names]
    for k in range(arguments.requests):
        call = request(k)
        for m, authorizer in enumerate(authorizers):
            if spent[m] > arguments.limit:
                continue
            start = time.perf_counter()
            answer = authorizer.authorize_request(*call)
            took = time.perf_counter() - start
            spent[m] += took
            seconds[m].append(took)
            answers[m].append(answer)

    n = arguments.requests
    print(f"Condition 10 decided live, {n:,} requests through NativeAuthorizer (us per decision):")
    print()
    header = ["requests"] + names
    if len(names) == 2:
        header.append(f"{names[1]} / {names[0]}")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for label, start in ((f"first {WINDOW:,}", 0), (f"last {WINDOW:,}", n - WINDOW)):
        cells, figures = [label], []
        for m in range(len(names)):
            made = len(seconds[m])
            if made < start + WINDOW:
                cells.append(f"no answer in {arguments.limit:g} s: stopped after {made:,} requests, "
                             f"{mean_us(seconds[m], made - WINDOW, made):,.0f} over the last {WINDOW:,} of them")
                figures.append(None)
            else:
                figures.append(mean_us(seconds[m], start, start + WINDOW))
                cells.append(f"{figures[-1]:.1f}")
        if len(names) == 2:
            cells.append(ratio(figures[1], figures[0]) if None not in figures else "")
        print("| " + " | ".join(cells) + " |")
    decided = min(len(a) for a in answers)
    differing = sum(1 for k in range(decided) if len({a[k] for a in answers}) > 1)
    allowed = sum(1 for answer in answers[0][:decided] if answer == "Allow")
    print()
    print(f"Of the {decided:,} requests all decided, {allowed:,} allowed; "
          + ("every decision the same." if differing == 0 else f"{differing:,} decisions differ."))


if __name__ == "__main__":
    main()
