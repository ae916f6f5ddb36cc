"""Sets whose elements were chosen against the search for equal elements,
and sets nested deep, each through one `NativeAuthorizer.authorize_request`:

- `crafted pairs`: input `tags: Set<Set<Long>>` of N pairs `[x, y]`, `x` worked
  out from `y` so that the previous main's unkeyed element hash (which can
  be run backwards) gives every pair one value; shuffled, one pair repeated.
  Beside them, N random pairs.
- `nested`: `[[..300,000 strings..], []]` nested 2 and 125 deep.

Every module given is measured in the same run, rounds interleaved:

    python crafted_pairs.py NAME=DIR [NAME=DIR ...]
"""

import json
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from large_set import median_seconds, print_ratios, schema, set_type  # noqa: E402

ROUNDS = 3
PAIRS = (32_000, 100_000)
DEPTHS = (2, 125)
STRINGS = 300_000
MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
ARRAY, LONG = 6, 2  # the kinds' numbers in the hash


def mix(h, x):
    return (h ^ ((x + GOLDEN + (h << 6) + (h >> 2)) & MASK)) & MASK


def signed(x):
    return x - (1 << 64) if x >= 1 << 63 else x


def crafted_pair(rng, target):
    # The old hash of a set of two Longs mixes in its kind, its size, then
    # the larger element and the smaller, each after its kind: the last mix
    # is solved for the smaller.
    while True:
        y = rng.randrange(-(1 << 62), 1 << 62)
        h = mix(mix(mix(mix(mix(0xCBF29CE484222325, ARRAY), 2), LONG), y & MASK), LONG)
        x = signed(((target ^ h) - GOLDEN - (h << 6) - (h >> 2)) & MASK)
        if x < y:
            return [x, y]


def random_pair(rng):
    while True:
        x, y = sorted(rng.randrange(-(1 << 62), 1 << 62) for _ in range(2))
        if x < y:
            return [x, y]


def pairs(count, crafted, seed):
    rng = random.Random(seed)
    made = [crafted_pair(rng, 0x1234567) if crafted else random_pair(rng) for _ in range(count)]
    made.append(made[count // 2])
    rng.shuffle(made)
    return made


def nested(depth):
    value = [f"tenant-{(i * 7919) % STRINGS}" for i in range(STRINGS)]
    value = [value, []]
    for _ in range(depth - 2):
        value = [value, []]
    return value


def cases():
    for count in PAIRS:
        yield f"random pairs {count}", set_type("Long", 2), pairs(count, False, count)
        yield f"crafted pairs {count}", set_type("Long", 2), pairs(count, True, count)
    for depth in DEPTHS:
        yield f"nested {depth} deep", set_type("String", depth), nested(depth)


RATIOS = [(f"crafted pairs {n}", f"random pairs {n}") for n in PAIRS] + [("nested 125 deep", "nested 2 deep")]


def main(arguments):
    modules = [(name, load(directory)) for name, directory in (a.split("=", 1) for a in arguments)]
    print(f"{'case':<24}" + "".join(f"{name:>14}" for name, _ in modules))
    medians = {}
    for label, declared, value in cases():
        medians[label] = median_seconds(modules, schema(declared), json.dumps({"tags": value}), ROUNDS)
        print(f"{label:<24}" + "".join(f"{m:>12.3f} s" for m in medians[label]), flush=True)
    print_ratios(modules, medians, RATIOS, 40)


if __name__ == "__main__":
    main(sys.argv[1:])
