"""How the cost of the look-back shapes that have cost the square of the trace
grows: with the trace's length, with one late event, beside a keyed
`formerly` of the same trace, and per live request as the history grows.
Every module given is measured in the same run, side by side, each figure
beside its target, marked met or not.

Traces are requests by one user, one second apart, each carrying `input.v`
(a key) and `input.n` (its place modulo 10 unless said); every 5th is a
login (`L`), the rest views (`V`). `late` moves the 2nd event to `@0`, before
the first. Rows (`--rows` takes their names or a section's):

Section `late`, at 10,000, 20,000 and 40,000 events, in time order and with
one late event (time and peak RSS):
- `previous-negation`: `previous within 1h (!V{ input.v: context.input.v })`,
  keys cycling over 1,000.
- `since-two-levels`: `(!V{ input.v: context.input.v, input.n:
  context.input.n }) since within 1h (formerly within 1m L{ input.v:
  context.input.v })`, 1,000 keys; also skewed, as `keyed-in-formerly`.
- `negation-and-formerly`: `formerly within 1h (!V{ input.v: context.input.v }
  && formerly within 1h V{ input.v: context.input.v })`, 5,000 keys.
- `negation-and-formerly-busy`: the same, each key for 3,600 events in a
  row (one busy key after another).
- `formerly-in-keyed`: `formerly within 1h (V{ input.v: context.input.v } &&
  formerly within 1h V{ input.n: context.input.n })`, a `formerly` in a
  keyed `formerly`, the key changing every 4 events (1,000 keys). (With
  `V{ input.n: 7 }` inside, the previous main is linear.)
- `since-keyed-both`: `V{ input.v: context.input.v } since within 1h V{
  input.v: context.input.v, input.n: 0 }`, a keyed `since` whose left
  operand breaks at every event of another key, the key changing every 4
  events (1,000 keys); also skewed, as `keyed-in-formerly`.
- `since-unkeyed-right`: `V{ input.v: context.input.v } since within 1h V{
  input.n: 7 }`, the key changing every 4 events.
- `keyed-in-formerly`: `formerly within 1h (V{} && formerly within 1h V{
  input.v: context.input.v })`, the key changing every 4 events; also as
  three hosts whose clocks are 0, +3 and -2 s off, merged in arrival order,
  against the same events sorted; and shuffled, each event up to an hour
  late, against the same events sorted (with `negation-and-formerly` too).
- `formerly-negation`: `formerly within 1h (!V{ input.v: context.input.v })`,
  the key changing every 4 events.

Section `time-order`, at 1,000, 2,000, 4,000 and 8,000 events of 100 keys,
`input.n` the event's place (each value once), each beside `formerly within
1h V{ input.v: context.input.v }` of the same trace, and with one late event:
- `since-of-previous`: `(V{ input.v: context.input.v }) since within 1h
  (previous within 1h V{ input.n: context.input.n })`.
- `three-deep`: `formerly within 1h (V{ input.v: context.input.v } &&
  formerly within 1h (V{ input.n: context.input.n } && previous within 1h
  L{}))`.
- `negation-joined`: `formerly within 1h (!V{ input.v: context.input.v } &&
  formerly within 1h V{ input.n: context.input.n })`; also skewed and
  shuffled, as `keyed-in-formerly`.
- `negation-previous`: the same with `previous within 1h` inside.
- `three-deep-apart`: `formerly within 1h ((V{ input.v: context.input.v }
  && !(formerly within 2s L{})) && formerly within 1s (V{ input.n:
  context.input.n } && previous within 1h L{}))`, one key, `input.n`
  modulo 2: the two operands never meet within the second, and each holds
  at hundreds of positions in the hour for the values a request asks.

Section `aggregates`, as `time-order` but `input.n` modulo 10:
- `cool-down`: `formerly within 15m ((count_within(10m, L{})) >= 3)`, a
  login every 8,000 events, so that `L{}` rarely holds (and live, with every
  request at time 0, the count stays below 3).
- `keyed-cool-down`: `formerly within 15m ((count_within(10m, V{ input.v:
  context.input.v })) >= 3)`, 100 keys: the count keyed by the request,
  each anchor judged against the decided key's events.
- `keyed-count-sparse`: `formerly within 1s ((count_within(1h, V{ input.v:
  context.input.v })) >= 1)`, 1,000 keys: a key's events far apart under a
  short look-back, many anchors on each step of a key's count.
- `keyed-count-swinging`: `formerly within 1s ((count_within(24h, V{
  input.v: context.input.v })) >= 1)`, 10 keys, going back as every other
  event stamped 60,000 s less its place (against the same events in time
  order): a key's count is one step over both ends.
- `keyed-count-scattered`: `formerly within 1s ((count_within(1h, V{ input.v:
  context.input.v })) >= 1)`, 100 keys, going back as each event stamped at
  a time drawn at random from 1,000,000 s (against the same events sorted):
  each anchor lies on a step of its own of every key's count.
- `keyed-count-scattered-day`: the same with `count_within(24h, ...)`.
- `keyed-count-since`: `((count_within(10m, V{ input.v: context.input.v }))
  < 3) since within 15m V{ input.n: 7 }`, 100 keys: a keyed count on the
  left of a pinned `since`; also scattered.
- `keyed-count-since-at-least`: the same with `>= 3`, and
  `keyed-count-since-equal` with `== 1`: anchors fail only until the key's
  count reaches a number, so the ranges where they fail close.
- `keyed-count-since-unpinned`, `keyed-count-since-at-least-unpinned`: the
  `< 3` and `>= 3` rows under an event schema without the principal's pin:
  the `since` as written, where every event after R is an anchor, at any
  time point; also scattered, and clustered: n keys whose counts reach 3
  at a random half of n clusters of time points, then, n times, events at
  a random half of the clusters, R and a decision of each key (n the root
  of a third of the events): the worst case, keys times events.
- `count-compound`: `(count_within(1h, (!(!V{ input.v: context.input.v } &&
  !V{ input.n: 7 })))) > 3`.
- `sum-compound`: `(sum_within(x, 1h, V{ input.v: context.input.v } && V{
  input.n: x })) > context.input.n`.
- `distinct-compound`: `(count_distinct_within(k, 1h, V{ input.v: k } &&
  !V{ input.n: 7 })) > 3`: distinct values, a negation beside them (which a
  compile keys by the principal, as it keys the rest).

Live (`--parts live`): each row's condition in a `NativeAuthorizer`, fed the
row's requests (no clock: all at time 0), then the median time of 51 more
requests after histories of 250, 2,000 and 16,000; and the keyed `formerly`
over the time-order trace.

Targets: one late event within 3x the time in order and its peak RSS within
2x + 30 MB; twice the events at most 2.5x the time (in order, and late); in
time order within 10x the keyed `formerly`; live, a request after 2,000 at
most 2x one after 250.

Each run is a child process (child_runs.py) with a time limit (`--limit`,
60 s) and a memory cap; a quick one is run 5 times (`--runs`) and its median
kept. A run past the limit prints "> 60 s" and the larger sizes of its row
are not run. Every policy is compiled under each module first; every run's
decisions are compared across modules, and a row says so where they differ.

    python bench/replay/lookback_growth.py NAME=DIR [NAME=DIR ...] [--rows a,b]
        [--sizes 1000,2000] [--histories 250,2000] [--parts replay,live]
        [--limit 60] [--runs 5] [--quick] [--replay-peak]

`--replay-peak` gives each replay's peak RSS from when its trace text is
built (where Linux allows), not the whole process's: building the text
peaks above what most replays add, which hides their memory.
`--quick` keeps each section's smallest size, histories of 250 and 2,000, 3
runs and a 10 s limit. DIR holds a built `_kestrum_native` module, e.g.
`previous=/work/base/build/python_module main=build`.
"""

import argparse
import json
import pathlib
import random
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import child_runs  # noqa: E402
from child_runs import line, permit_when  # noqa: E402
from module_loader import load  # noqa: E402

SCHEMA = ("entity User; entity Doc; action view, login appliesTo { principal: User, resource: Doc, "
          "context: { input: { v: String, n: Long } } };")
VIEW = 'Action::"view"::request'
LOGIN = 'Action::"login"::request'
KEYED = f"{VIEW}{{ input.v: context.input.v }}"
REFERENCE_CONDITION = f"formerly within 1h {KEYED}"
# Fewer than 3 logins in 16,051 requests: live, where every request is at time
# 0, the cool-down's count never reaches 3 either.
RARE_LOGINS = 8_000
SKEWS = (0, 3, -2)  # seconds off, of the three hosts of a skewed trace
SHUFFLE_SPAN, SHUFFLE_SEED = 3_600, 73  # a shuffled trace: each event up to an hour late
SCATTER_SPAN = 1_000_000  # a scattered trace: each event at a time drawn from this many seconds
LIVE_REQUESTS = 51

# Targets.
LATE_TIMES = 3.0
LATE_MEMORY, LATE_MEMORY_SLACK = 2.0, 30 << 20
DOUBLED = 2.5
OVER_KEYED_FORMERLY = 10.0
LIVE_GROWTH = 2.0


class Row:
    """A condition and the trace it is measured on: `keys` cycled, each for
    `run` events; `input.n` the event's place modulo `numbers` (None: its
    place); a login every `login_every` events."""

    def __init__(self, name, section, family, condition, keys, run=1, numbers=10, login_every=5,
                 going_back=("late",), pinned=True):
        self.name, self.section, self.family, self.condition = name, section, family, condition
        self.keys, self.run, self.numbers, self.login_every = keys, run, numbers, login_every
        self.going_back, self.pinned = going_back, pinned

    def policy(self, beside=False):
        return permit_when(REFERENCE_CONDITION if beside else self.condition)

    def event_schema(self):
        """None for the built-in event schema; unpinned, it without the pin."""
        return None if self.pinned else unpinned_event_schema()

    def trace_shape(self):
        return self.keys, self.run, self.numbers, self.login_every


NEGATION, LEVELS = "keyed negation under a look-back", "key terms at different levels"
INSIDE, SINCE = "keyed operand inside an unkeyed look-back", "keyed since"
AGGREGATE_INSIDE, AGGREGATE_COMPOUND = "aggregate inside a look-back", "aggregate over a compound operand"
ROWS = [
    Row("previous-negation", "late", NEGATION, f"previous within 1h (!{KEYED})", 1_000),
    Row("since-two-levels", "late", LEVELS,
        f"(!{VIEW}{{ input.v: context.input.v, input.n: context.input.n }}) since within 1h "
        f"(formerly within 1m {LOGIN}{{ input.v: context.input.v }})", 1_000, going_back=("late", "skewed")),
    Row("negation-and-formerly", "late", NEGATION, f"formerly within 1h (!{KEYED} && formerly within 1h {KEYED})",
        5_000, going_back=("late", "shuffled")),
    # One busy key after another, each for an hour of requests: a key's own
    # events fill the window, so a walk over them at each request is paid.
    Row("negation-and-formerly-busy", "late", NEGATION,
        f"formerly within 1h (!{KEYED} && formerly within 1h {KEYED})", 1_000, run=3_600),
    Row("formerly-in-keyed", "late", "look-back inside a keyed look-back",
        f"formerly within 1h ({KEYED} && formerly within 1h {VIEW}{{ input.n: context.input.n }})", 1_000, run=4),
    Row("since-keyed-both", "late", SINCE,
        f"{KEYED} since within 1h {VIEW}{{ input.v: context.input.v, input.n: 0 }}", 1_000, run=4,
        going_back=("late", "skewed")),
    Row("since-unkeyed-right", "late", SINCE, f"{KEYED} since within 1h {VIEW}{{ input.n: 7 }}", 1_000, run=4),
    Row("keyed-in-formerly", "late", INSIDE, f"formerly within 1h ({VIEW}{{}} && formerly within 1h {KEYED})",
        1_000, run=4, going_back=("late", "skewed", "shuffled")),
    Row("formerly-negation", "late", NEGATION, f"formerly within 1h (!{KEYED})", 1_000, run=4),
    Row("since-of-previous", "time-order", LEVELS,
        f"({KEYED}) since within 1h (previous within 1h {VIEW}{{ input.n: context.input.n }})", 100, numbers=None),
    Row("three-deep", "time-order", LEVELS,
        f"formerly within 1h ({KEYED} && formerly within 1h ({VIEW}{{ input.n: context.input.n }} && "
        f"previous within 1h {LOGIN}{{}}))", 100, numbers=None),
    # One key, two values of `n`: the outer operand never holds within the
    # inner window of the inner's, so a decision over the positions of its
    # values would walk the hour.
    Row("three-deep-apart", "time-order", LEVELS,
        f"formerly within 1h (({KEYED} && !(formerly within 2s {LOGIN}{{}})) && formerly within 1s "
        f"({VIEW}{{ input.n: context.input.n }} && previous within 1h {LOGIN}{{}}))", 1, numbers=2),
    # An operand that holds for every value of `v` but the event's, beside
    # one of `n`: the positions where it fails are few per value.
    Row("negation-joined", "time-order", LEVELS,
        f"formerly within 1h (!{KEYED} && formerly within 1h {VIEW}{{ input.n: context.input.n }})", 100,
        numbers=None, going_back=("late", "skewed", "shuffled")),
    Row("negation-previous", "time-order", LEVELS,
        f"formerly within 1h (!{KEYED} && previous within 1h {VIEW}{{ input.n: context.input.n }})", 100,
        numbers=None, going_back=("late", "skewed", "shuffled")),
    Row("cool-down", "aggregates", AGGREGATE_INSIDE, f"formerly within 15m ((count_within(10m, {LOGIN}{{}})) >= 3)",
        100, login_every=RARE_LOGINS),
    Row("keyed-cool-down", "aggregates", AGGREGATE_INSIDE,
        f"formerly within 15m ((count_within(10m, {KEYED})) >= 3)", 100),
    # A key's events 1,000 s apart under a look-back of a second: once time
    # has gone back, a step of a key's count holds anchors that a look-back's
    # window tells apart.
    Row("keyed-count-sparse", "aggregates", AGGREGATE_INSIDE,
        f"formerly within 1s ((count_within(1h, {KEYED})) >= 1)", 1_000),
    # Time points swinging between two ends, the count's window both: a
    # key's count is one step over anchors on both ends, on both sides of
    # the windows of later decisions, with none inside them.
    Row("keyed-count-swinging", "aggregates", AGGREGATE_INSIDE,
        f"formerly within 1s ((count_within(24h, {KEYED})) >= 1)", 10, going_back=("swinging",)),
    # Time points drawn over days: every key's count steps between any two
    # anchors, so a walk over the anchors of a key's segment is paid per key.
    Row("keyed-count-scattered", "aggregates", AGGREGATE_INSIDE,
        f"formerly within 1s ((count_within(1h, {KEYED})) >= 1)", 100, going_back=("scattered",)),
    Row("keyed-count-scattered-day", "aggregates", AGGREGATE_INSIDE,
        f"formerly within 1s ((count_within(24h, {KEYED})) >= 1)", 100, going_back=("scattered",)),
    Row("keyed-count-since", "aggregates", AGGREGATE_INSIDE,
        f"((count_within(10m, {KEYED})) < 3) since within 15m {VIEW}{{ input.n: 7 }}", 100,
        going_back=("late", "scattered")),
    # Where anchors fail only until the count reaches a number: the ranges
    # where they fail close as a key's events come.
    Row("keyed-count-since-at-least", "aggregates", AGGREGATE_INSIDE,
        f"((count_within(10m, {KEYED})) >= 3) since within 15m {VIEW}{{ input.n: 7 }}", 100,
        going_back=("late", "scattered")),
    Row("keyed-count-since-equal", "aggregates", AGGREGATE_INSIDE,
        f"((count_within(10m, {KEYED})) == 1) since within 15m {VIEW}{{ input.n: 7 }}", 100,
        going_back=("late", "scattered")),
    Row("count-compound", "aggregates", AGGREGATE_COMPOUND,
        f"(count_within(1h, (!(!{KEYED} && !{VIEW}{{ input.n: 7 }})))) > 3", 100),
    Row("sum-compound", "aggregates", AGGREGATE_COMPOUND,
        f"(sum_within(x, 1h, {KEYED} && {VIEW}{{ input.n: x }})) > context.input.n", 100),
    Row("distinct-compound", "aggregates", AGGREGATE_COMPOUND,
        f"(count_distinct_within(k, 1h, {VIEW}{{ input.v: k }} && !{VIEW}{{ input.n: 7 }})) > 3", 100),
    # The same as written: without the pin, every event after R is an anchor.
    Row("keyed-count-since-unpinned", "aggregates", AGGREGATE_INSIDE,
        f"((count_within(10m, {KEYED})) < 3) since within 15m {VIEW}{{ input.n: 7 }}", 100,
        going_back=("late", "scattered", "clustered"), pinned=False),
    Row("keyed-count-since-at-least-unpinned", "aggregates", AGGREGATE_INSIDE,
        f"((count_within(10m, {KEYED})) >= 3) since within 15m {VIEW}{{ input.n: 7 }}", 100,
        going_back=("late", "scattered", "clustered"), pinned=False),
]
# Beside every row, over the row's trace; live, over the time-order rows'.
REFERENCE = Row("keyed-formerly", "reference", "keyed formerly", REFERENCE_CONDITION, 100, numbers=None)
BY_NAME = {row.name: row for row in ROWS + [REFERENCE]}
SECTIONS = {
    "late": ("Shapes that cost the square after one late event", (10_000, 20_000, 40_000)),
    "time-order": ("Shapes that cost the square in time order", (1_000, 2_000, 4_000, 8_000)),
    "aggregates": ("Aggregates inside a look-back and over compound operands", (1_000, 2_000, 4_000, 8_000)),
}
HISTORIES = (250, 2_000, 16_000)
# Each way of going back, against its order.
IN_ORDER = {"late": "order", "skewed": "sorted", "shuffled": "unshuffled", "swinging": "order",
            "scattered": "gathered", "clustered": "sorted clusters"}
CLUSTER_GAP, CLUSTER_SEED = 10_000, 5  # seconds between the clusters of a clustered trace
SWING = 60_000  # seconds: the far end of a swinging trace, within a day of the near one


def unpinned_event_schema():
    """The built-in event schema, as the sources keep it, without its pin on
    the caller's principal."""
    source = (pathlib.Path(__file__).resolve().parents[2] / "language" / "src" / "defaults.cc").read_text()
    text = source.split('DEFAULT_EVENT_SCHEMA = R"kst(', 1)[1].split(')kst"', 1)[0]
    pinned = "pin callerPrincipal: principalType(A) = principal"
    if pinned not in text:
        raise SystemExit("the built-in event schema has no pin on callerPrincipal")
    return text.replace(pinned, "callerPrincipal: principalType(A)")


def events(row, count):
    """The row's requests: (action, key, number) of each."""
    return [("login" if k % row.login_every == row.login_every - 1 else "view", f"k{(k // row.run) % row.keys}",
             k % row.numbers if row.numbers else k) for k in range(count)]


def clustered(count):
    """About `count` requests, (time point, (action, key, number)) each, of
    n keys over n clusters of time points (n the root of a third of
    `count`): each key's count reaches 3 at a random half of the clusters;
    then, n times, events of no key at a random half of the clusters, R
    (`input.n` 7) and a request of each key, so that every key's decision
    asks again each of its ranges those events met, though none came after
    R: keys times events, as for any summary that answers each key."""
    n = max(2, int((count / 3) ** 0.5))
    drawn = random.Random(CLUSTER_SEED)
    stamped = [(c * CLUSTER_GAP, ("view", f"k{j}", 0)) for j in range(n) for c in range(n)
               if drawn.random() < 0.5 for _ in range(3)]
    for round_ in range(n):
        now = n * CLUSTER_GAP + 1_000 * round_
        stamped += [(c * CLUSTER_GAP, ("view", "none", 0)) for c in range(n) if drawn.random() < 0.5]
        stamped.append((now, ("view", "none", 7)))
        stamped += [(now, ("view", f"k{j}", 0)) for j in range(n)]
    return stamped[:count]


def trace(row, count, kind):
    stamped = list(zip(range(1, count + 1), events(row, count)))
    if kind in ("clustered", "sorted clusters"):
        stamped = clustered(count)
    if kind == "late":
        stamped[1] = (0, stamped[1][1])
    if kind == "swinging":
        stamped = [(t if k % 2 == 0 else SWING - t, event) for k, (t, event) in enumerate(stamped)]
    if kind in ("skewed", "sorted"):
        stamped = [(t + SKEWS[k % len(SKEWS)], event) for k, (t, event) in enumerate(stamped)]
    if kind in ("shuffled", "unshuffled"):
        late = random.Random(SHUFFLE_SEED)
        stamped = [(t - late.randrange(SHUFFLE_SPAN), event) for t, event in stamped]
    if kind in ("scattered", "gathered"):
        drawn = random.Random(SHUFFLE_SEED)
        stamped = [(drawn.randrange(SCATTER_SPAN), event) for _, event in stamped]
    if kind in ("sorted", "unshuffled", "gathered", "sorted clusters"):
        stamped.sort(key=lambda pair: pair[0])
    return "\n".join(line(t, key, number, action) for t, (action, key, number) in stamped)


def answer_letter(answer):
    return {"Allow": "1", "Deny": "0"}.get(answer, "?")


def live_child(directory, row, history):
    """Feeds `history` requests to an authorizer, then times LIVE_REQUESTS
    more one by one."""
    authorizer = load(directory).NativeAuthorizer(row.policy(), SCHEMA, row.event_schema())
    requests = [(f'Action::"{action}"', 'User::"a"', 'Doc::"d"', json.dumps({"v": key, "n": number}))
                for action, key, number in events(row, history + LIVE_REQUESTS)]
    answers = []
    start = time.perf_counter()
    for request in requests[:history]:
        answers.append(authorizer.authorize_request(*request))
    fed = time.perf_counter() - start
    seconds = []
    for request in requests[history:]:
        start = time.perf_counter()
        answers.append(authorizer.authorize_request(*request))
        seconds.append(time.perf_counter() - start)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": statistics.median(seconds), "peak": peak, "fed": fed,
                      "decisions": "".join(map(answer_letter, answers))}))


def check_child(directory, names):
    """Compiles each row's policy, validates it and replays a few events of
    its trace: the first error of each, or None."""
    module = load(directory)
    found = {}
    for name in names:
        row = BY_NAME[name]
        try:
            module.NativeAuthorizer(row.policy(), SCHEMA, row.event_schema())
            module.replay(row.policy(), SCHEMA, trace(row, 3, "order"), row.event_schema())
            validated = module.validate_policy(row.policy(), SCHEMA, row.event_schema())
            found[name] = None if validated["passed"] else f"validation: {validated['errors']}"
        except Exception as error:  # noqa: BLE001 (whatever it is, the row cannot run)
            found[name] = f"{type(error).__name__}: {error}"
    print(json.dumps(found))


def child(arguments):
    directory, case = arguments[0], json.loads(arguments[1])
    kind, *rest = case
    if kind == "replay":
        name, count, order, beside = rest
        row = BY_NAME[name]
        child_runs.child(directory, (row.policy(beside), SCHEMA, trace(row, count, order), row.event_schema()))
    elif kind == "live":
        name, history = rest
        live_child(directory, BY_NAME[name], history)
    elif kind == "check":
        check_child(directory, rest)
    else:
        raise SystemExit(f"no case {kind}")


def judged(over, under, bound, slack=0.0, field="seconds", share=1):
    """`over / under` (Outcomes) by `field`, as text, and whether `over` is
    within `bound * under + slack`: None where that cannot be told (a run not
    made, or one cut at a time limit below the bound). The seconds of a run
    cut at the limit are at least the limit over `share`; the peak of one
    past the memory cap at least the cap."""
    low, high = getattr(under, field), getattr(over, field)
    if low is None:
        return "-", None
    if high is not None:
        return f"{high / low:.1f}x", high <= bound * low + slack
    least = None
    if field == "seconds" and over.failed.startswith(">"):
        least = float(over.failed.split()[1]) / share
    if field == "peak" and over.failed == "over cap":
        least = child_runs.MEMORY_CAP
    if least is None:
        return "-", None
    return f"> {least / low:.1f}x", False if least > bound * low + slack else None


def all_met(*verdicts):
    if False in verdicts:
        return False
    return None if None in verdicts else True


def figures_text(outcome):
    return outcome.failed or f"{outcome.time_text()}, {outcome.memory_text()}"


def mark(met):
    return "" if met is None else (" met" if met else " NOT met")


def table_head(header):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header), flush=True)


class Bench:
    def __init__(self, options, pairs):
        self.options, self.pairs = options, pairs
        self.script = str(pathlib.Path(__file__).resolve())
        self.broken = {}  # (module, row) -> why its policy does not compile
        self.cut = set()  # (module, row, kind) of a run cut at the limit: larger sizes are not run
        self.reference = {}  # (module, trace shape, events) -> Outcome of the keyed formerly
        self.alarms = []
        self.tally = {name: [0, 0] for name, _ in pairs}  # targets met, not met

    def verdict(self, name, text, met):
        if met is not None:
            self.tally[name][0 if met else 1] += 1
        return text + mark(met)

    def run(self, name, directory, case, cut_key=None):
        if cut_key in self.cut:
            return child_runs.Outcome(failed="not run")
        runs = 1 if case[0] == "live" else self.options.runs
        outcome = child_runs.measure(self.script, directory, case, limit=self.options.limit, runs=runs)
        if self.options.replay_peak and outcome.figures.get("replay_peak"):
            outcome.peak = outcome.figures["replay_peak"]
        if outcome.failed and cut_key:
            self.cut.add(cut_key)
        if not outcome.steady:
            self.alarm(f"{name}: repeated runs of {case} decided differently")
        return outcome

    def alarm(self, text):
        self.alarms.append(text)
        print(f"| **WARNING: {text}** |", flush=True)

    def compare(self, label, outcomes):
        """Warns where the modules' decisions for one case differ."""
        decided = [(name, outcome.decisions) for name, outcome in outcomes if outcome.decisions is not None]
        if not decided:
            return
        first_name, first = decided[0]
        for name, decisions in decided[1:]:
            if decisions == first:
                continue
            differing = [k for k, (a, b) in enumerate(zip(first, decisions)) if a != b]
            at = differing[0] if differing else min(len(first), len(decisions))
            self.alarm(f"decisions differ, {label}: {first_name} and {name} at "
                       f"{len(differing) + abs(len(first) - len(decisions)):,} of {len(first):,} events, the "
                       f"first at event {at:,} ({first[at:at + 1]} against {decisions[at:at + 1]}; 1 allow, 0 deny)")

    def check(self, names):
        """Compiles every policy under every module first."""
        for name, directory in self.pairs:
            command = [sys.executable, self.script, "--child", directory, json.dumps(["check", *names])]
            done = subprocess.run(command, capture_output=True, text=True, timeout=600)
            if done.returncode != 0:
                raise SystemExit(f"checking the policies under {directory} failed:\n{done.stderr}")
            for row, error in json.loads(done.stdout).items():
                if error and not error.startswith("validation"):
                    self.broken[name, row] = error
                if error:
                    self.alarm(f"{row} under {name}: {error}")

    def replay(self, name, directory, row, count, kind):
        if (name, row.name) in self.broken:
            return child_runs.Outcome(failed="does not compile")
        return self.run(name, directory, ["replay", row.name, count, kind, False], (name, row.name, kind))

    def keyed_formerly(self, name, directory, row, count):
        """The keyed formerly over the row's trace in time order."""
        key = name, row.trace_shape(), count
        if key not in self.reference:
            self.reference[key] = self.run(name, directory, ["replay", row.name, count, "order", True])
        return self.reference[key]

    def section(self, section, rows, sizes):
        print(f"\n### {SECTIONS[section][0]}\n")
        print(f"Targets: going back within {LATE_TIMES:g}x the time in order and {LATE_MEMORY:g}x + "
              f"{LATE_MEMORY_SLACK >> 20} MB its peak RSS; in order within {OVER_KEYED_FORMERLY:g}x the keyed "
              f"formerly over the same trace.\n")
        header = ["row", "events"]
        for name, _ in self.pairs:
            header += [f"{name} in order", f"{name} going back", f"{name} going back / in order",
                       f"{name} keyed formerly", f"{name} in order / keyed formerly"]
        table_head(header)
        figures = {}
        for row in rows:
            for going_back in row.going_back:
                label = row.name + ("" if going_back == "late" else f" ({going_back})")
                for count in sizes:
                    cells = [label, f"{count:,}"]
                    ordered_all, back_all = [], []
                    for name, directory in self.pairs:
                        ordered = self.replay(name, directory, row, count, IN_ORDER[going_back])
                        back = self.replay(name, directory, row, count, going_back)
                        reference = self.keyed_formerly(name, directory, row, count)
                        figures[name, row.name, going_back, count] = ordered, back
                        ordered_all.append((name, ordered))
                        back_all.append((name, back))
                        times, times_met = judged(back, ordered, LATE_TIMES)
                        memory, memory_met = judged(back, ordered, LATE_MEMORY, LATE_MEMORY_SLACK, "peak")
                        late = "-" if times == "-" else f"{times}, {memory} memory"
                        cells += [figures_text(ordered), figures_text(back),
                                  self.verdict(name, late, all_met(times_met, memory_met)),
                                  reference.time_text(),
                                  self.verdict(name, *judged(ordered, reference, OVER_KEYED_FORMERLY))]
                    print("| " + " | ".join(cells) + " |", flush=True)
                    self.compare(f"{label} at {count:,} in order", ordered_all)
                    self.compare(f"{label} at {count:,} {going_back}", back_all)
        self.doubling(rows, sizes, figures)

    def doubling(self, rows, sizes, figures):
        steps = list(zip(sizes, sizes[1:]))
        if not steps:
            return
        print(f"\nTwice the events: at most {DOUBLED:g}x the time.\n")
        table_head(["row", "series"] + [f"{name} {large:,}/{small:,}" for name, _ in self.pairs
                                        for small, large in steps])
        for row in rows:
            for going_back in row.going_back:
                for series, at in ((IN_ORDER[going_back], 0), (going_back, 1)):
                    cells = [row.name, series]
                    for name, _ in self.pairs:
                        for small, large in steps:
                            over = figures[name, row.name, going_back, large][at]
                            under = figures[name, row.name, going_back, small][at]
                            cells.append(self.verdict(name, *judged(over, under, DOUBLED)))
                    print("| " + " | ".join(cells) + " |", flush=True)

    def live(self, rows, histories):
        print(f"\n### Live: one request after a history (median of {LIVE_REQUESTS}, us)\n")
        first = histories[0]
        if len(histories) > 1:
            print(f"Target: after {histories[1]:,} at most {LIVE_GROWTH:g}x the time after {first:,}.\n")
        header = ["row", "family"]
        for name, _ in self.pairs:
            header += [f"{name} after {h:,}" for h in histories] + [f"{name} {h:,}/{first:,}" for h in histories[1:]]
        table_head(header)
        for row in rows:
            cells = [row.name, row.family]
            by_history = {h: [] for h in histories}
            for name, directory in self.pairs:
                outcomes = {}
                for h in histories:
                    if (name, row.name) in self.broken:
                        outcomes[h] = child_runs.Outcome(failed="does not compile")
                    else:
                        outcomes[h] = self.run(name, directory, ["live", row.name, h], (name, row.name, "live"))
                    by_history[h].append((name, outcomes[h]))
                cells += [f"{outcomes[h].failed} to feed" if outcomes[h].failed and outcomes[h].failed[0] == ">"
                          else outcomes[h].failed or f"{outcomes[h].seconds * 1e6:,.1f}" for h in histories]
                for k, h in enumerate(histories[1:]):
                    # A history not fed within the limit: its requests took
                    # more than limit / h each on average.
                    text, met = judged(outcomes[h], outcomes[first], LIVE_GROWTH, share=h)
                    cells.append(self.verdict(name, text, met if k == 0 else None))
            print("| " + " | ".join(cells) + " |", flush=True)
            for h in histories:
                self.compare(f"{row.name} live after {h:,}", by_history[h])


def main(arguments):
    if arguments and arguments[0] == "--child":
        child(arguments[1:])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("modules", nargs="+", metavar="NAME=DIR")
    parser.add_argument("--rows", help="rows or sections, by name, comma-separated")
    parser.add_argument("--sizes", help="events of every replay row, comma-separated")
    parser.add_argument("--histories", help="live histories, comma-separated")
    parser.add_argument("--parts", default="replay,live", help="replay, live or both")
    parser.add_argument("--limit", type=float, help="seconds of one run (60; 10 with --quick)")
    parser.add_argument("--runs", type=int, help="runs of a quick case, the median kept (5; 3 with --quick)")
    parser.add_argument("--quick", action="store_true", help="each section's smallest size only")
    parser.add_argument("--replay-peak", action="store_true",
                        help="peak RSS of the replay alone, from when its input is built (Linux)")
    options = parser.parse_args(arguments)
    options.limit = options.limit or (10 if options.quick else 60)
    options.runs = options.runs or (3 if options.quick else child_runs.RUNS)
    pairs = child_runs.modules(options.modules)
    picked = options.rows.split(",") if options.rows else list(SECTIONS)
    unknown = [name for name in picked if name not in BY_NAME and name not in SECTIONS]
    if unknown:
        raise SystemExit(f"no row or section {', '.join(unknown)}; rows: {', '.join(BY_NAME)}")
    rows = [row for row in ROWS if row.name in picked or row.section in picked]
    parts = options.parts.split(",")
    histories = (tuple(int(h) for h in options.histories.split(",")) if options.histories
                 else HISTORIES[:2] if options.quick else HISTORIES)

    bench = Bench(options, pairs)
    print(f"Modules: {', '.join(f'{name}={directory}' for name, directory in pairs)}; "
          f"limit {options.limit:g} s per run, the median of {options.runs} runs of a quick case, "
          f"cap {child_runs.MEMORY_CAP >> 20:,} MB per run.\n")
    table_head(["compile check"])
    bench.check([row.name for row in rows] + [REFERENCE.name])
    if not bench.broken:
        print("| every policy compiled under every module |")
    if "replay" in parts:
        for section, (_, sizes) in SECTIONS.items():
            chosen = [row for row in rows if row.section == section]
            if options.sizes:
                sizes = tuple(int(size) for size in options.sizes.split(","))
            elif options.quick:
                sizes = sizes[:1]
            if chosen:
                bench.section(section, chosen, sizes)
    if "live" in parts:
        bench.live(rows + [REFERENCE], histories)
    print("\n### Summary\n")
    for name, (met, missed) in bench.tally.items():
        print(f"- {name}: {met} targets met, {missed} not met")
    if bench.alarms:
        print(f"- **{len(bench.alarms)} warnings**:")
        for text in bench.alarms:
            print(f"  - {text}")
    else:
        print("- every decision the same under every module")


if __name__ == "__main__":
    main(sys.argv[1:])
