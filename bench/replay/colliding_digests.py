"""Replay of a trace whose time points were chosen so that the digests of the
look-back monitor's classes collide, against the same trace shape with
random time points: what a trace costs that chooses its time points against
the digest the monitor files its classes by (`by_digest_`).

The previous main filed a class by a plain sum of splitmix values of its
kept time points (`mix(4 * t + 1)`, 1 the tag of a held mark), which can be
inverted: for any `a`, the `b` with `mix(4a + 1) + mix(4b + 1)` equal to a
chosen value is found by inverting `mix`, so every key whose marks are
{a, b} files under one digest.

The policy is `formerly within 1h (!view{ input.v: context.input.v } &&
formerly within 1h view{ input.v: context.input.v })`: its operand can hold
at every event for every key but the event's own, so each event moves every
class whose inner marks reach it, and they are joined by digest. Each key
has two events: first every key's `b` (far in the future, ascending), then
time goes back once to the keys' `a`, 4,000 s apart and ascending, so the
keys whose `a` passed all keep {a, b}, reach every later event, and are
compared at each.

At 2,000 and 4,000 keys (4,000 and 8,000 lines), each run a child process
(child_runs.py) with a time limit and a memory cap:

    python bench/replay/colliding_digests.py NAME=DIR [NAME=DIR ...]
"""

import json
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import child_runs  # noqa: E402
from child_runs import SCHEMA, line, permit_when  # noqa: E402

KEYED = 'Action::"view"::request{ input.v: context.input.v }'
POLICY = permit_when(f"formerly within 1h (!{KEYED} && formerly within 1h {KEYED})")
SIZES = (2_000, 4_000)
SEED = 68
HELD = 1  # the tag of a mark where the operand held
MASK = (1 << 64) - 1
MIX_FIRST, MIX_SECOND = 0xbf58476d1ce4e5b9, 0x94d049bb133111eb
# The `b` of every key lies beyond every `a`, so that time goes back once.
FAR = 10**12


def mix(x):
    x = ((x ^ (x >> 30)) * MIX_FIRST) & MASK
    x = ((x ^ (x >> 27)) * MIX_SECOND) & MASK
    return x ^ (x >> 31)


def undo_shift(x, shift):
    y = x
    for _ in range(64 // shift + 1):
        y = x ^ (y >> shift)
    return y


def unmix(x):
    x = undo_shift(x, 31)
    x = undo_shift((x * pow(MIX_SECOND, -1, 1 << 64)) & MASK, 27)
    return undo_shift((x * pow(MIX_FIRST, -1, 1 << 64)) & MASK, 30)


def time_points(keys, chosen):
    """Per key its (a, b): `b` chosen so that every key's two marks sum to one
    digest, or random."""
    rng = random.Random(SEED)
    target = rng.getrandbits(64)
    out = []
    while len(out) < keys:
        # `a` moves on by a second until `b` exists (1 in 4 values does).
        a = 4_000 * (len(out) + 1) + rng.randrange(1_000)
        if chosen:
            wanted = unmix((target - mix(4 * a + HELD)) & MASK)
            if wanted % 4 != HELD:
                continue
            b = (wanted - HELD) // 4
        else:
            b = rng.randrange(1 << 62)
        if b >= FAR:
            out.append((a, b))
    return out


def made(case):
    keys, chosen = case
    points = time_points(keys, chosen)
    lines = [line(points[k][1], f"k{k}") for k in sorted(range(keys), key=lambda k: points[k][1])]
    lines += [line(a, f"k{k}") for k, (a, _) in enumerate(points)]
    return POLICY, SCHEMA, "\n".join(lines)


def main(arguments):
    if arguments and arguments[0] == "--child":
        child_runs.child(arguments[1], made(json.loads(arguments[2])))
        return
    pairs = child_runs.modules(arguments)
    script = str(pathlib.Path(__file__).resolve())
    print(f"| {'keys':>6} |" + "".join(f" {name} random | {name} chosen | chosen/random |" for name, _ in pairs))
    print("|" + "---|" * (1 + 3 * len(pairs)))
    for keys in SIZES:
        cells = [f"{keys:>6,}"]
        for _, directory in pairs:
            plain = child_runs.measure(script, directory, [keys, False])
            chosen = child_runs.measure(script, directory, [keys, True])
            cells += [plain.time_text(), chosen.time_text(), child_runs.ratio(chosen, plain)]
        print("| " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
