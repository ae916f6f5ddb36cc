"""Replay of traces whose time points go back, against the same events in
time order: what one late event, jittered clocks or a first event later than
the rest cost the look-back monitor, in time and peak memory.

Every trace is of views by one user, each carrying `input.v` (a key) and
`input.n`, one event a line; windows are one hour. Rows:

- `late`: `!view{ input.v: context.input.v } since within 1h view{}`, each
  key carried twice (the keys of the first half again in the second), at
  8,000 and 16,000 events one second apart, the 2nd event at `@0`; the same with every key distinct. Time and
  peak RSS, the ratio late/in order per build, and the time at 16,000 over
  that at 8,000 (late traces).
- `far apart`: the same policy at 8,000 events 4,000 s apart, each alone
  in its window, the 2nd at `@0`, the keys cycling over 1,000 values.
- `jitter`: 20,000 events whose time points step by -50..+60 s (seeded),
  against the same events sorted, for `formerly`, `count_distinct_within`,
  `sum_within`, `count_within`, keyed `since` and nested `formerly`.
- `first later`: 16,000 events, the first at `@10` and the rest at `@0`,
  against all at `@0`, for `count_within` and `count_distinct_within`.

Each run is a child process (child_runs.py) with a time limit and a memory
cap; a run past them prints "> 120 s" or "over cap". Every module given is
measured in the same run, side by side:

    python bench/replay/time_going_back.py NAME=DIR [NAME=DIR ...] [--rows late,jitter]

e.g. `previous=/work/baseline/build/python_module new=build/python_module`.
DIR holds a built `_kestrum_native` module.
"""

import json
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import child_runs  # noqa: E402
from child_runs import SCHEMA, line, permit_when  # noqa: E402

VIEW = 'Action::"view"::request'
KEYED = f"{VIEW}{{ input.v: context.input.v }}"
LATE_SINCE = permit_when(f"!{KEYED} since within 1h {VIEW}{{}}")
SHAPES = {
    "formerly": permit_when(f"formerly within 1h {KEYED}"),
    "count_distinct_within": permit_when(f"(count_distinct_within(r, 1h, {VIEW}{{ input.v: r }})) > 50"),
    "sum_within": permit_when(f"(sum_within(x, 1h, {VIEW}{{ input.n: x }})) > 5000"),
    "count_within": permit_when(f"(count_within(1h, {KEYED})) > 3"),
    "keyed since": LATE_SINCE,
    "nested formerly": permit_when(f"formerly within 1h ({KEYED} && formerly within 1h {VIEW}{{ input.n: 7 }})"),
}
CYCLE = 1_000  # keys of the other traces
JITTER_EVENTS = 20_000
FIRST_LATER_EVENTS = 16_000
SEED = 68


def late_trace(events, gap, late, distinct):
    # The 2nd event goes back to @0 from @gap; the others advance by `gap`.
    times = [gap * (k + 1) for k in range(events)]
    if late:
        times[1] = 0
    keys = events if distinct else (events // 2 if gap == 1 else CYCLE)
    return [line(t, f"k{k % keys}", k % 10) for k, t in enumerate(times)]


def jitter_trace(jittered):
    rng = random.Random(SEED)
    times, now = [], 100_000
    for _ in range(JITTER_EVENTS):
        now += rng.randint(-50, 60)
        times.append(now)
    events = [(t, f"k{rng.randrange(CYCLE)}", rng.randrange(10)) for t in times]
    if not jittered:
        events.sort(key=lambda event: event[0])
    return [line(*event) for event in events]


def first_later_trace(later):
    return [line(10 if k == 0 and later else 0, f"k{k % CYCLE}", k % 10) for k in range(FIRST_LATER_EVENTS)]


def made(case):
    """The policy, schema and trace of a case (a list, as JSON carries it)."""
    kind, *rest = case
    if kind == "late":
        events, gap, late, distinct = rest
        return LATE_SINCE, SCHEMA, "\n".join(late_trace(events, gap, late, distinct))
    if kind == "jitter":
        shape, jittered = rest
        return SHAPES[shape], SCHEMA, "\n".join(jitter_trace(jittered))
    if kind == "first later":
        shape, later = rest
        return SHAPES[shape], SCHEMA, "\n".join(first_later_trace(later))
    raise SystemExit(f"no case {kind}")


# Per row: its label, the case in time order and the case going back.
ROWS = {
    "late": [(f"late, {n:,} events{', all keys distinct' if d else ''}",
              ["late", n, 1, False, d], ["late", n, 1, True, d])
             for d in (False, True) for n in (8_000, 16_000)],
    "far apart": [("far apart, 8,000 events", ["late", 8_000, 4_000, False, False],
                   ["late", 8_000, 4_000, True, False])],
    "jitter": [(f"jitter, {shape}", ["jitter", shape, False], ["jitter", shape, True]) for shape in SHAPES],
    "first later": [(f"first later, {shape}", ["first later", shape, False], ["first later", shape, True])
                    for shape in ("count_within", "count_distinct_within")],
}


def main(arguments):
    if arguments and arguments[0] == "--child":
        child_runs.child(arguments[1], made(json.loads(arguments[2])))
        return
    rows = list(ROWS)
    if "--rows" in arguments:
        at = arguments.index("--rows")
        rows = arguments[at + 1].split(",")
        arguments = arguments[:at] + arguments[at + 2:]
    pairs = child_runs.modules(arguments)
    script = str(pathlib.Path(__file__).resolve())
    header = f"| {'trace':<46} |" + "".join(f" {name} in order | {name} going back | ratio |" for name, _ in pairs)
    print(header)
    print("|" + "---|" * (1 + 3 * len(pairs)))
    late_times = {}
    for row in rows:
        for label, ordered, going_back in ROWS[row]:
            cells = [f"{label:<46}"]
            for name, directory in pairs:
                before = child_runs.measure(script, directory, ordered)
                after = child_runs.measure(script, directory, going_back)
                memory = row == "late"
                cells.append(before.time_text() + (f", {before.memory_text()}" if memory else ""))
                cells.append(after.time_text() + (f", {after.memory_text()}" if memory else ""))
                cells.append(child_runs.ratio(after, before) +
                             (f", {child_runs.ratio(after, before, 'peak')}" if memory else ""))
                if row == "late":
                    late_times[name, ordered[1], ordered[4]] = after
            print("| " + " | ".join(cells) + " |", flush=True)
    if late_times:
        print()
        print("Late traces, 16,000 events over 8,000:")
        for name, _ in pairs:
            for distinct in (False, True):
                figure = child_runs.ratio(late_times[name, 16_000, distinct], late_times[name, 8_000, distinct])
                print(f"  {name}{', all keys distinct' if distinct else ''}: {figure}")


if __name__ == "__main__":
    main(sys.argv[1:])
