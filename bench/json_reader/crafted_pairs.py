"""Sets whose elements were chosen against the search for equal elements,
and sets nested deep, each through one `NativeAuthorizer.authorize_request`:

- `crafted pairs`: input `s: Set<Set<Long>>` of N pairs `[x, y]`, `x` worked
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
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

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


def set_type(element, depth):
    for _ in range(depth):
        element = f"Set<{element}>"
    return element


def schema(declared):
    return ("entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
            f"context: {{ input: {{ s: {declared} }} }} }};")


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
        text = json.dumps({"s": value})
        authorizers = [module.NativeAuthorizer("permit(principal, action, resource);", schema(declared))
                       for _, module in modules]
        times = [[] for _ in modules]
        for _ in range(ROUNDS):
            for k, authorizer in enumerate(authorizers):
                start = time.perf_counter()
                decision = authorizer.authorize_request("Action::view", 'User::"a"', 'Doc::"d"', text)
                times[k].append(time.perf_counter() - start)
                assert decision == "Allow", decision
        medians[label] = [statistics.median(t) for t in times]
        print(f"{label:<24}" + "".join(f"{m:>12.3f} s" for m in medians[label]), flush=True)
    print()
    print(f"{'ratio':<40}" + "".join(f"{name:>14}" for name, _ in modules))
    for slower, faster in RATIOS:
        print(f"{slower + ' / ' + faster:<40}" +
              "".join(f"{s / f:>14.2f}" for s, f in zip(medians[slower], medians[faster])))


if __name__ == "__main__":
    main(sys.argv[1:])
