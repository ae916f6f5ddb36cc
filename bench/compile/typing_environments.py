"""Compile and validation time of a rule whose schema gives it many typing
environments: n actions x n principal types x n resource types, whose `addr`
attribute is an `ipaddr`, a `String` or a `datetime` by type, and whose
`context.input.ip` is an `ipaddr` or a `String` by action. One forbid looks
back once, with 270 comparisons of those terms with string literals, each
read as the types the term is declared as; beside it, the same look-back
without literals.

Compile is the construction of a `NativeAuthorizer` (what `authorize_request`
and `replay` also pay per call); validation is `validate_policy`. Every
module given on the command line is measured in the same run, rounds
interleaved; the table gives the median of the rounds and, per module, the
time with literals divided by the time without:

    python typing_environments.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder).
"""

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

SIZES = (20, 40, 60)
LITERALS = 270
ROUNDS = 3
KINDS = ("ipaddr", "String", "datetime")


def schema(n):
    lines = []
    for k in range(n):
        lines.append(f"entity P{k} {{ addr?: {KINDS[k % 3]} }};")
        lines.append(f"entity R{k} {{ addr?: {KINDS[(k + 1) % 3]} }};")
    principals = ", ".join(f"P{k}" for k in range(n))
    resources = ", ".join(f"R{k}" for k in range(n))
    for k in range(n):
        ip = "ipaddr" if k % 2 == 0 else "String"
        lines.append(f"action a{k} appliesTo {{ principal: [{principals}], resource: [{resources}], "
                     f"context: {{ input: {{ ip: {ip} }} }} }};")
    return "\n".join(lines)


def policy(literals):
    terms = ['Action::"a0"::request{}']
    for j in range(literals // 3):
        terms += [f'principal.addr != "10.0.{j // 250}.{j % 250}"',
                  f'resource.addr != "2024-01-{1 + j % 28:02d}"',
                  f'context.input.ip != "10.1.{j // 250}.{j % 250}"']
    return ("permit(principal, action, resource);\n"
            "forbid(principal, action, resource) when temporal { formerly within 1h ("
            + " && ".join(terms) + ") };")


def main(arguments):
    modules = [(name, load(directory)) for name, _, directory in (a.partition("=") for a in arguments)]
    if not modules:
        raise SystemExit(__doc__)
    rows = []  # (module, n, literals, step, call)
    for n in SIZES:
        text = schema(n)
        for literals in (0, LITERALS):
            source = policy(literals)
            for name, module in modules:
                rows.append((name, n, literals, "compile",
                             lambda m=module, s=source, t=text: m.NativeAuthorizer(s, t)))
                rows.append((name, n, literals, "validate",
                             lambda m=module, s=source, t=text: m.validate_policy(s, t)))
    samples = [[] for _ in rows]
    for _ in range(ROUNDS):
        for k, (*_, call) in enumerate(rows):
            start = time.perf_counter()
            call()
            samples[k].append(time.perf_counter() - start)
    medians = {row[:4]: statistics.median(s) for row, s in zip(rows, samples)}
    print(f"median of {ROUNDS} rounds; {LITERALS} literal comparisons in one look-back")
    print("module | n | step | without literals (s) | with (s) | with / without")
    for name, _ in modules:
        for n in SIZES:
            for step in ("compile", "validate"):
                without = medians[(name, n, 0, step)]
                with_ = medians[(name, n, LITERALS, step)]
                print(f"{name} | {n} | {step} | {without:.4f} | {with_:.4f} | {with_ / without:.2f}x")
    first = modules[0][0]
    for name, _ in modules[1:]:
        print(f"\n{name} / {first}, with literals:")
        for n in SIZES:
            for step in ("compile", "validate"):
                print(f"  n={n} {step}: {medians[(name, n, LITERALS, step)] / medians[(first, n, LITERALS, step)]:.3f}x")


if __name__ == "__main__":
    main(sys.argv[1:])
