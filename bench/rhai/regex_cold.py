"""The regular-expression charge measured cold: each loop below runs in a
provider script until the operation limit stops it, through one decision,
in a process of its own that has compiled no pattern before. Printed: the
median seconds of that decision over the runs, and its ratio to the plain
loop (the pattern "a" tested against "a" every round) of the same build;
then the median peak memory of the process, and how far it lies above the
plain loop's.

    python3 regex_cold.py [--runs N] BUILD [BUILD ...]

Each BUILD is a build folder holding `bench/rhai/rhai_regex_cold` (or the
executable itself); the builds take turns for every run of every loop, so
they are measured side by side. The Python module takes no provider
declarations, so the decision is made by that small executable, which links
the same library; for an older tree, build it there from `regex_cold.cc`
and `provider_decision.h` (they use only the library's public headers).
"""

import argparse
import os
import pathlib
import statistics
import subprocess


def pattern_loop(call):
    return f"fn evaluate(x) {{ let n = 0; loop {{ if {call} {{ n += 1; }} }} }}"


def new_pattern_loop(pattern, tail, before=""):
    """A loop that tests a new pattern every round: `pattern`, the round's
    number, then `tail`."""
    return (f"fn evaluate(x) {{ {before} let n = 0; loop {{ regex_is_match({pattern} + n + \"{tail}\", \"a\"); "
            f"n += 1; }} }}")


TWENTY_CLASSES = '"' + r"[\\W\\S\\D]" * 20 + '"'

PLAIN = "plain: regex_is_match(\"a\", \"a\")"
LOOPS = {
    PLAIN: pattern_loop('regex_is_match("a", "a")'),
    r"[\W\S\D]+n": new_pattern_loop(r'"[\\W\\S\\D]"', ""),
    r"[\W\S\D]+n+)": new_pattern_loop(r'"[\\W\\S\\D]"', ")"),
    r"\w+n": new_pattern_loop(r'"\\w"', ""),
    r"a+n": new_pattern_loop('"a"', ""),
    r"20 x [\W\S\D]+n+)": new_pattern_loop(TWENTY_CLASSES, ")"),
    r"(?:\pL{999}){1}\pL{999}+n+)": new_pattern_loop(r'"(?:\\pL{999}){1}\\pL{999}"', ")"),
    "60 KB literal+n+(": new_pattern_loop("big", "(", 'let big = "x"; while big.len() < 60000 { big += big; } '
                                                      "big.truncate(60000);"),
    "pad(65000)": 'fn evaluate(x) { loop { let t = "x"; t.pad(65000, "y"); } }',
    r"(?i)[\W\S\D]+n+)": new_pattern_loop(r'"(?i)[\\W\\S\\D]"', ")"),
    r"(?i)\pL\p{Lu}\p{Ll}+n+)": new_pattern_loop(r'"(?i)\\pL\\p{Lu}\\p{Ll}"', ")"),
    # A negated class that holds negated Perl classes is the one kind still
    # spelled out, once per process; and a search that finds where matches
    # start.
    r"[^\W\S\D]+n": new_pattern_loop(r'"[^\\W\\S\\D]"', ""),
    r"regex_find \w+n": 'fn evaluate(x) { let n = 0; loop { regex_find("\\\\w" + n, "a"); n += 1; } }',
    r"a new a|n each round": r'fn evaluate(x) { let n = 0; loop { n += 1; if regex_is_match(`a|${n}`, "a") '
                             r"{ n += 1; } } }",
    r"a new \w|n each round": r'fn evaluate(x) { let n = 0; loop { n += 1; if regex_is_match(`\w|${n}`, "a") '
                              r"{ n += 1; } } }",
}


def literal(pattern):
    """`pattern` as a script's string literal."""
    return '"' + pattern.replace("\\", "\\\\") + '"'


# Patterns whose programs run to hundreds of thousands of instructions,
# each tested every round: the loop stops at the operation limit.
for large in (r"\w{400}", r"(?:\w{20}){20}", r"(?i)(?:\w{20}){20}", r"\pL{400}", r"(?:[^\W_]{20}){20}",
              r"(?:\W{20}){20}", r"(?:[\w\s]{20}){20}"):
    LOOPS[large] = pattern_loop(f'regex_is_match({literal(large)}, "a")')


def executable(build):
    path = pathlib.Path(build)
    return str(path if path.is_file() else path / "bench" / "rhai" / "rhai_regex_cold")


def decide(binary, script):
    """Seconds of one decision in a fresh process, and the process's peak
    memory in MB; the loop must have stopped at the operation limit."""
    process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    process.stdin.write(script)
    process.stdin.close()
    out = process.stdout.read()
    process.stdout.close()
    # Reaped here rather than by Popen, so its resource use can be read.
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{binary} failed")
    seconds, error = out.rstrip("\n").split("\t", 1)
    if "Too many operations" not in error:
        raise RuntimeError(f"{binary}: the loop did not stop at the operation limit: {error!r}")
    return float(seconds), usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    binaries = [executable(b) for b in args.builds]
    times = {name: [[] for _ in binaries] for name in LOOPS}
    peaks = {name: [[] for _ in binaries] for name in LOOPS}
    for _ in range(args.runs):
        for name, script in LOOPS.items():
            for i, binary in enumerate(binaries):
                seconds, peak = decide(binary, script)
                times[name][i].append(seconds)
                peaks[name][i].append(peak)
    seconds = {name: [statistics.median(t) for t in per_build] for name, per_build in times.items()}
    mb = {name: [statistics.median(m) for m in per_build] for name, per_build in peaks.items()}
    print(f"{'loop':<34}" + "".join(f"{'s':>9}{'x plain':>9}{'MB':>7}{'+MB':>7}" for _ in binaries))
    for name in LOOPS:
        print(f"{name:<34}" + "".join(f"{seconds[name][i]:>9.3f}{seconds[name][i] / seconds[PLAIN][i]:>9.2f}"
                                      f"{mb[name][i]:>7.0f}{mb[name][i] - mb[PLAIN][i]:>7.0f}"
                                      for i in range(len(binaries))))
    print("builds: " + ", ".join(args.builds))


if __name__ == "__main__":
    main()
