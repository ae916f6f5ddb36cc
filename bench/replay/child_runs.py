"""Runs one `replay` per child process, so that each run's time and peak RSS
are its own, with a time limit and a memory cap that a run of a slow build
cannot pass: the benchmarks of this folder print their rows with it.

A case is a name the calling script knows how to turn into a policy, a
schema and a trace; the child is the calling script itself, run again with
`--child DIR CASE`, which builds the input, times `replay` alone and prints
the seconds and its peak RSS (ru_maxrss, the whole process: interpreter,
module and trace text included), and the peak of the replay alone
(`replay_peak`: the peak reset once the input is built, where Linux allows).
"""

import json
import pathlib
import resource
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

TIME_LIMIT = 120  # seconds of one run
MEMORY_CAP = 4 << 30  # bytes of address space of one child

SCHEMA = ("entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
          "context: { input: { v: String, n: Long } } };")


def line(time_point, key, number=0, action="view"):
    """One trace line: a request of `action` (view or login) carrying
    `input.v` = key and `input.n` = number, in the event's fields and in the
    request's context alike."""
    given = f'input: {{v: "{key}", n: {number}}}'
    return (f'@{time_point} scope(principal: User::"a", resource: Doc::"d") request_context({given}) '
            f'Action::"{action}"::request(callerPrincipal: User::"a", {given})')


def permit_when(condition):
    return f"permit(principal, action, resource) when temporal {{ {condition} }};"


class Outcome:
    """A run's seconds and peak bytes, or why it has none; the decisions it
    made (a string, one letter each) and whether repeated runs made the same
    ones; `figures`, whatever else the child printed."""

    def __init__(self, seconds=None, peak=None, failed=None, decisions=None, steady=True, figures=None):
        self.seconds, self.peak, self.failed = seconds, peak, failed
        self.decisions, self.steady, self.figures = decisions, steady, figures or {}

    def time_text(self):
        return self.failed if self.failed else f"{self.seconds:.2f} s"

    def memory_text(self):
        return self.failed if self.failed else f"{self.peak / 2**20:.0f} MB"


def _capped():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))


# Runs of a case whose first run is quick: the median time is kept, and the
# largest peak. A slow run is not repeated: its figure stands far above the
# machine's noise.
RUNS = 5
QUICK = 5.0  # seconds


def measure(script, directory, case, limit=TIME_LIMIT, runs=RUNS):
    """Runs `case` under the module in `directory` in children of `script`,
    each stopped after `limit` seconds; a quick case `runs` times."""
    outcomes = [measure_once(script, directory, case, limit)]
    if outcomes[0].failed or outcomes[0].seconds > QUICK:
        return outcomes[0]
    for _ in range(runs - 1):
        outcomes.append(measure_once(script, directory, case, limit))
    if any(outcome.failed for outcome in outcomes):
        return next(outcome for outcome in outcomes if outcome.failed)
    seconds = sorted(outcome.seconds for outcome in outcomes)[len(outcomes) // 2]
    steady = len({outcome.decisions for outcome in outcomes}) == 1
    return Outcome(seconds, max(outcome.peak for outcome in outcomes), decisions=outcomes[0].decisions,
                   steady=steady, figures=outcomes[0].figures)


def measure_once(script, directory, case, limit=TIME_LIMIT):
    """Runs `case` under the module in `directory` in one child of `script`."""
    command = [sys.executable, script, "--child", directory, json.dumps(case)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=limit, preexec_fn=_capped)
    except subprocess.TimeoutExpired:
        return Outcome(failed=f"> {limit:g} s")
    if done.returncode != 0:
        # Past the cap, an allocation fails: MemoryError from the module,
        # or an abort where it cannot be turned into one.
        if "MemoryError" in done.stderr or "bad_alloc" in done.stderr or done.returncode < 0:
            return Outcome(failed="over cap")
        raise SystemExit(f"child {case} under {directory} failed:\n{done.stderr}")
    figures = json.loads(done.stdout)
    return Outcome(figures.pop("seconds"), figures.pop("peak"), decisions=figures.pop("decisions", None),
                   figures=figures)


def child(directory, made):
    """In the child: times `replay` on the (policy, schema, trace[, event
    schema]) `made` gives and prints the figures for `measure`."""
    module = load(directory)
    policy, schema, trace, *event_schema = made
    reset = _reset_peak()
    start = time.perf_counter()
    report = module.replay(policy, schema, trace, *event_schema)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    decisions = "".join("1" if answer.endswith("true") else "0" for answer in report.split("\n"))
    figures = {"seconds": seconds, "peak": peak, "decisions": decisions}
    if reset:
        figures["replay_peak"] = _peak_since_reset()
    print(json.dumps(figures))


def _reset_peak():
    """Sets the process's peak RSS back to what it holds now; whether it could."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def _peak_since_reset():
    with open("/proc/self/status") as status:
        for entry in status:
            if entry.startswith("VmHWM:"):
                return int(entry.split()[1]) * 1024
    return None


def modules(arguments):
    """The NAME=DIR pairs of the command line."""
    pairs = [argument.split("=", 1) for argument in arguments]
    if not pairs or any(len(pair) != 2 for pair in pairs):
        raise SystemExit("give each module as NAME=DIR")
    return pairs


def ratio(over, under, field="seconds"):
    """`over / under` (Outcomes) by `field`: a run past the time limit gives a
    lower bound, one past the memory cap or a failed `under` none."""
    low = getattr(under, field)
    if low is None:
        return "-"
    high = getattr(over, field)
    if high is not None:
        return f"{high / low:.1f}x"
    if field == "seconds" and over.failed.startswith(">"):
        limit = float(over.failed.split()[1])
        return f"> {limit / low:.0f}x"
    return "-"
