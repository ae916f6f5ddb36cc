"""Time `validate_policy` on policies whose binder checks walk many scopes: a
`for` list of K names all used in its body, `exists` nested D deep (each
shadowing the one around it), and a sum whose summand is hidden inside by
binders of its name. Every binder check reads the nearest binder of a name
from one scoped walk; these are its long lists and deep nestings.

    python3 binder_scopes.py DIR [DIR ...]

Each DIR holds a built `_kestrum_native` (a build folder); all are loaded
side by side in one interpreter and every row is timed in each (best of
three), with the ratio of each DIR to the first.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from module_loader import load  # noqa: E402
from validation_timing import validation_seconds  # noqa: E402

SCHEMA = ("entity User; entity Document; action view, download appliesTo { principal: User, resource: Document, "
          "context: { input: { n: Long, s: String } } };")
VIEW = 'Action::"view"::request'


def temporal(condition):
    return f"permit(principal, action, resource) when temporal {{ {condition} }};"


def long_for_list(k):
    listed = ", ".join(f"(a{i}: Long)" for i in range(k))
    body = " && ".join(f"{VIEW}{{ input.n: a{i} }}" for i in range(k))
    return temporal(f"(count for {listed}. where (formerly within 1h ({body}))) > 1")


def deep_exists(depth):
    condition = f"formerly within 1h {VIEW}{{ input.s: x }}"
    for i in range(depth):
        name = "x" if i % 2 == 0 else "y"
        condition = f"exists ({name}: String). (formerly within 1h {VIEW}{{ input.s: {name} }} && {condition})"
    return temporal(condition)


def hidden_summands(count):
    inner = " && ".join(f"(exists (d: Document). formerly within 1h Action::\"download\"::request{{ callerResource: d }})"
                        for _ in range(count))
    return temporal(f"(sum d for (d: Long), (t: Timepoint). where (formerly within 1h "
                    f"({VIEW}{{ input.n: d }} && {inner} && tp(t)))) > 1")


ROWS = [
    ("for list of 2,000", long_for_list(2_000)),
    ("for list of 8,000", long_for_list(8_000)),
    ("exists 200 deep", deep_exists(200)),
    ("exists 400 deep", deep_exists(400)),
    ("sum, 2,000 inner binders", hidden_summands(2_000)),
]


def seconds(module, text):
    return validation_seconds(module, text, SCHEMA)


def main(dirs):
    modules = [load(d) for d in dirs]
    print(f"{'case':<28}" + "".join(f"{'s':>9}" for _ in dirs) + "   vs first")
    for name, text in ROWS:
        times = [seconds(module, text) for module in modules]
        print(f"{name:<28}" + "".join(f"{t:>9.3f}" for t in times) + "   "
              + " ".join(f"{t / times[0]:.2f}" for t in times[1:]))


if __name__ == "__main__":
    main(sys.argv[1:])
