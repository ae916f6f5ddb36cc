"""A macro's `$w` binder is renamed at every call (`w$<n>`), so that it never
meets the caller's names. Every message of `validate_policy` that names a
variable, a binder or a term shows it as the author wrote it, `$w`; the Cedar
policies the rule lowers to are those of the same rule with plain names."""

import re

import pytest

import _kestrum_native as native
from conftest import validation_outcome

SCHEMA = """\
entity User;
entity Document;
action view appliesTo {
    principal: User, resource: Document,
    context: { input: { n: Long, ip: ipaddr, s: String } }
};
"""

PERMIT = "permit(principal, action, resource)"
VIEW = 'Action::"view"::request'
# A name as expansion makes it: no author can write one.
MADE_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\$[0-9]")


def called(body, call="c()"):
    return f"def temporal c() {{ {body} }};\n{PERMIT} when temporal {{ {call} }};"


def outcome(policy):
    return validation_outcome(policy, SCHEMA)


# (name, policy, one message): each message names `$w`, the binder of `c`.
ROWS = [
    ("a `tp` of a binder not declared `Timepoint`",
     called(f"exists ($w: Long). formerly within 1h ({VIEW}{{ input.n: $w }} && tp($w))"),
     "`tp($w)` binds `$w` to the current timepoint, but `$w` is declared `int`; a `tp` variable must be declared "
     "`Timepoint`"),
    ("a sum of a binder not declared `Long`",
     called(f"sum $w for ($w: String), (t: Timepoint). where (formerly within 1h ({VIEW}{{ input.s: $w }} && "
            f"tp(t)))", "c() > 1"),
     "cannot sum `$w`: sum requires a `Long` summand, but `$w` is `String`."),
    ("a `String` binder bound at two types",
     called(f"exists ($w: String). (formerly within 1h {VIEW}{{ input.ip: $w }} && "
            f"formerly within 1h {VIEW}{{ input.s: $w }})"),
     "`$w` is bound to `input.ip` of type `ipaddr` and to `input.s` of type `String`, whose values are never equal, "
     "so the two never hold together"),
    ("a `String` binder compared with a term",
     called(f"exists ($w: String). (formerly within 1h {VIEW}{{ input.ip: $w }} && $w != \"a\")"),
     "`$w` is bound to `input.ip` of type `ipaddr` and compared by `!=` with `\"a\"` of type `String`, whose "
     "values are never equal, so the comparison always holds"),
    ("a literal beside a binder that spells no value of its type",
     called(f"exists ($w: ipaddr). (formerly within 1h {VIEW}{{ input.ip: $w }} && $w == \"nope\")"),
     "`$w` is declared `ipaddr`, and \"nope\" spells no `ipaddr`; it matches nothing"),
    ("a `for` list quoted whole",
     called(f"count for ($w: Long), ($v: Long). where (formerly within 1h {VIEW}{{ input.n: $w }})", "c() > 1"),
     "temporal binding check failed after expansion: `for`-variable `$v` does not occur in the aggregation body "
     "($w, $v); a group-by variable must be used in the `where` body, otherwise the grouping ranges over an "
     "unbounded domain"),
    ("a filter before the conjunct that binds",
     called(f"exists ($w: Long). ($w > 1 && formerly within 1h {VIEW}{{ input.n: $w }})"),
     "temporal binding check failed after expansion: variable `$w` is used in a filter (a comparison or negation) "
     "that is not range-restricted by a preceding conjunct; place a conjunct that binds `$w` (a predicate, `tp`, "
     "or a binding equality) before it"),
    ("an `exists` binder nothing binds",
     called(f"exists ($w: Long). formerly within 1h {VIEW}{{}}"),
     "temporal binding check failed after expansion: existential variable `$w` is not range-restricted by any "
     "positive atom in the `exists` body; bind it with a predicate field (`P{ f: $w }`), a `tp($w)`, or an "
     "equality (`(count …) == $w`)"),
    ("an equality that binds one binder by reading another",
     called(f"exists ($w: Long). exists ($v: Long). (((count for (t: Timepoint). where (formerly within 1h "
            f"({VIEW}{{ input.n: $w }} && tp(t)))) == $v) && formerly within 1h {VIEW}{{ input.n: $w }})"),
     "temporal binding check failed after expansion: the equality binding `$v` reads `$w` inside its aggregate "
     "operand (`$w` is used in the aggregation body but not bound by its `for` list), and `$w` is not "
     "range-restricted by a preceding conjunct; place the conjunct that binds `$w` before the equality, widening "
     "the `exists` scope if needed"),
    ("a sum of a variable its `for` list lacks",
     called(f"exists ($w: Long). ((sum $w for (t: Timepoint). where (formerly within 1h ({VIEW}{{}} && tp(t)))) "
            f"== $w)"),
     "temporal binding check failed after expansion: aggregation sums `$w`, which is not one of its `for` binders "
     "(t); the summed variable must appear in the `for` list (the sum is computed over the `for` columns)"),
]


@pytest.mark.parametrize("name, policy, message", ROWS, ids=[row[0] for row in ROWS])
def test_messages_show_a_macro_binder_as_written(name, policy, message):
    errors = outcome(policy)
    assert errors == [message]
    assert "$w" in message and not MADE_NAME.search(message)


def test_lowered_cedar_is_that_of_plain_names():
    body = f"exists ({{0}}: Long). formerly within 1h ({VIEW}{{{{ input.n: {{0}} }}}} && {{0}} > 1)"
    with_binder = called(body.format("$w"))
    plain = called(body.format("w"))
    assert native.validate_policy(with_binder, SCHEMA)["passed"]
    assert native.lower_to_cedar(with_binder, SCHEMA) == native.lower_to_cedar(plain, SCHEMA)
