"""Time `validate_policy` on a macro whose body binds K names in one `for`
list and uses its parameter N times, called with an argument that names M
free names: the capture check compares each use of the parameter with the
binders around it. With `$` binders nothing can be captured, so the same
policy written with them shows what the rest of validation costs; the plain
form should cost about as much. The last sizes are past expansion's budget:
refusing them should cost no more than expansion does.

    python3 capture_check.py DIR [DIR ...]

Each DIR holds a built `_kestrum_native` (a build folder); all are loaded
side by side in one interpreter and every row is timed in each (best of
three), with the ratio of plain to `$` binders per DIR and of each DIR to the
first.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from module_loader import load  # noqa: E402
from validation_timing import validation_seconds  # noqa: E402

SCHEMA = ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
          "context: { input: { n: Long } } };")

SIZES = [(5_000, 30, 500), (10_000, 60, 1_000), (20_000, 120, 2_000)]


def policy(binders, uses, names, sigil):
    listed = ", ".join(f"({sigil}a{i}: Long)" for i in range(binders))
    body = " && ".join(["?s"] * uses)
    argument = " && ".join(f"tp(x{i})" for i in range(names))
    return (f'def temporal big(?s) {{ count for {listed}. where (formerly within 1h '
            f'(Action::"view"::request{{}} && {body})) }};\n'
            f"permit(principal, action, resource) when temporal {{ big({argument}) > 0 }};")


def seconds(module, text):
    return validation_seconds(module, text, SCHEMA)


def main(dirs):
    modules = [load(d) for d in dirs]
    print(f"{'K/N/M':<20}" + "".join(f"{'plain s':>10}{'$ s':>9}{'ratio':>7}" for _ in dirs)
          + "   plain vs first")
    for binders, uses, names in SIZES:
        plain = policy(binders, uses, names, "")
        own = policy(binders, uses, names, "$")
        line = f"{binders:,}/{uses}/{names:,}".ljust(20)
        plains = []
        for module in modules:
            a, b = seconds(module, plain), seconds(module, own)
            plains.append(a)
            line += f"{a:>10.3f}{b:>9.3f}{a / b:>7.2f}"
        line += "   " + " ".join(f"{p / plains[0]:.3f}" for p in plains[1:])
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
