"""Time of one `NativeAuthorizer.authorize_request` call whose input holds one
large set, for each kind of element the schema may declare: what reading a
large set costs a request, from the JSON text to the decision.

- `Set<String>`, `Set<Long>`, `Set<User>`, `Set<decimal>`: 100,000 distinct
  elements written in no order.
- `Set<ipaddr>` and `Set<String>` of the same 100,000 address texts: what
  reading an element as an address adds to reading it as a string.
- Sets nested 2 and 125 deep, of about 11 MB each: 4,000 elements, each a
  set of 220 strings (2 deep), or the same 200 strings under 123 sets of one
  (125 deep). The deep one holds half a million more sets in about the same
  number of bytes, one set for every 23 bytes. Beside them, one chain 125
  deep whose innermost set holds 500,000 strings: depth alone.

Every module given on the command line is measured in the same run, rounds
interleaved, so a busy machine slows all of them alike. The first table gives
the median of the rounds per module and each module's time divided by the
first's; the second, per module, the address set's time divided by the
string set's of the same texts, and the deep set's divided by the shallow
one's:

    python large_set.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder).
"""

import json
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

SET_SIZE = 100_000
ROUNDS = 7
POLICY = "permit(principal, action, resource);"
NESTED_ELEMENTS = 4_000
CHAIN_STRINGS = 500_000


def element(kind, i):
    if kind == "String":
        return f"tenant-{i}"
    if kind == "Long":
        return i
    if kind == "User":
        return {"type": "User", "id": f"u{i}"}
    return i + 0.5  # decimal


def address(i):
    return f"10.{i // 65536}.{i // 256 % 256}.{i % 256}"


def nested(depth):
    strings = 220 if depth == 2 else 200  # the same size in bytes
    elements = []
    for i in range(NESTED_ELEMENTS):
        value = [f"s-{i}-{j}" for j in reversed(range(strings))]
        for _ in range(depth - 2):
            value = [value]
        elements.append(value)
    return elements


def chain(depth):
    value = [f"tenant-{(i * 7919) % CHAIN_STRINGS}" for i in range(CHAIN_STRINGS)]
    for _ in range(depth - 2):
        value = [value]
    return [value]


def set_type(element_type, depth=1):
    for _ in range(depth):
        element_type = f"Set<{element_type}>"
    return element_type


def schema(declared):
    return ("entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
            f"context: {{ input: {{ tags: {declared} }} }} }};")


def in_no_order(make):
    # A stride coprime to the size visits every index once, out of order.
    return [make((i * 7919) % SET_SIZE) for i in range(SET_SIZE)]


def cases():
    for kind in ["String", "Long", "User", "decimal"]:
        yield f"Set<{kind}>", set_type(kind), in_no_order(lambda i, kind=kind: element(kind, i))
    yield "Set<ipaddr>", set_type("ipaddr"), in_no_order(address)
    yield "Set<String> of addresses", set_type("String"), in_no_order(address)
    for depth in (2, 125):
        yield f"Set nested {depth} deep", set_type("String", depth), nested(depth)
    for depth in (2, 125):
        yield f"One chain {depth} deep", set_type("String", depth), chain(depth)


PAIRS = [("Set<ipaddr>", "Set<String> of addresses"), ("Set nested 125 deep", "Set nested 2 deep"),
         ("One chain 125 deep", "One chain 2 deep")]


def median_seconds(modules, schema_text, input_text, rounds=ROUNDS):
    """Per module, the median time of one request with `input_text` under
    `schema_text`, rounds interleaved."""
    authorizers = [module.NativeAuthorizer(POLICY, schema_text) for _, module in modules]
    times = [[] for _ in modules]
    for _ in range(rounds):
        for k, authorizer in enumerate(authorizers):
            start = time.perf_counter()
            decision = authorizer.authorize_request("Action::view", 'User::"a"', 'Doc::"d"', input_text)
            times[k].append(time.perf_counter() - start)
            assert decision == "Allow", decision
    return [statistics.median(t) for t in times]


def print_ratios(modules, medians, pairs, width=50):
    """Per module, each pair's first median divided by its second."""
    print()
    print(f"{'ratio':<{width}}" + "".join(f"{name:>14}" for name, _ in modules))
    for slower, faster in pairs:
        print(f"{slower + ' / ' + faster:<{width}}" +
              "".join(f"{s / f:>14.2f}" for s, f in zip(medians[slower], medians[faster])))


def main(arguments):
    modules = [(name, load(directory)) for name, directory in (a.split("=", 1) for a in arguments)]
    print(f"{'set':<26}" + "".join(f"{name:>14}" for name, _ in modules) + "   ratio to the first")
    medians = {}
    for label, declared, tags in cases():
        medians[label] = [m * 1000 for m in median_seconds(modules, schema(declared), json.dumps({"tags": tags}))]
        row = medians[label]
        print(f"{label:<26}" + "".join(f"{m:>11.1f} ms" for m in row) + "   " +
              " ".join(f"{m / row[0]:.2f}" for m in row))
    print_ratios(modules, medians, PAIRS)


if __name__ == "__main__":
    main(sys.argv[1:])
