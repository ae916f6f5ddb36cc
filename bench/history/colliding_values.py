"""Requests through one `NativeAuthorizer` whose values were chosen to share
one value of the standard library's string hash, against random values of
the same length: what a client flooding the history's tables costs.

- `keyed look-back`: `count_within` keyed by `input.v`; the key text and
  the value kept in the history's value table both collide.
- `value table`: a look-back reading `input.v` against a constant: only
  the history's value table keeps the values.
- `undeclared action`: requests naming actions the schema does not declare
  (denied, but kept in the history), whose keys collide.
- `look-back tables`: a trace (`replay`, one event a second) for a keyed
  `since` over a `previous`, which the look-back monitor keeps one table for
  per value; the table's key (its level, the value, the principal) collides.
- `entity store`: one trace line (`replay`) whose principal has N parents
  whose ids collide, for Cedar's entity store.
- `judge's distinct rows`: `count for` with a comparison the monitors do
  not take, judged anew at each decision over all earlier values: its rows
  (the binder's name and value) collide. At 1,000 and 2,000 requests, as
  its random rows alone cost a second at 1,000 and grow with the square.

The colliding texts come from the `std_hash_collisions` tool of the build
given first (bench/history). Every module is measured in the same run:

    python colliding_values.py TOOL_BUILD NAME=DIR [NAME=DIR ...]
"""

import json
import pathlib
import random
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

SIZES = (8_000, 20_000)
SCHEMA = ("entity User; entity Doc; action view appliesTo { principal: User, resource: Doc, "
          "context: { input: { v: String } } };")
KEYED = ('permit(principal, action, resource) when temporal '
         '{ (count_within(1h, Action::"view"::request{ input.v: context.input.v })) >= 0 };')
CONSTANT = ('permit(principal, action, resource) when temporal '
            '{ previous within 1h Action::"view"::request{ input.v: "zz" } };')
GROUPS_SCHEMA = ("entity Group; entity User in [Group]; entity Doc; "
                 "action view appliesTo { principal: User, resource: Doc };")
IN_GROUP = 'permit(principal in Group::"zz", action, resource);'
SINCE = ('permit(principal, action, resource) when temporal { (!Action::"view"::request{ input.v: context.input.v } '
         'since within 1h (Action::"view"::request{ input.v: context.input.v } '
         '&& previous within 1m Action::"view"::request{})) };')
COUNT_FOR = ('permit(principal, action, resource) when temporal { (count for (v: String). where '
             '(formerly within 1h Action::"view"::request{ input.v: v } && v != context.input.v)) >= 0 };')
JUDGE_SIZES = (1_000, 2_000)
PRINTABLE = [chr(c) for c in range(0x20, 0x7f) if chr(c) not in '"\\']


def colliding(tool, prefix, suffix, count):
    out = subprocess.run([tool, prefix, suffix, str(count)], check=True, capture_output=True, text=True).stdout
    return out.split("\n")[:count]


def random_texts(length, count, seed):
    rng = random.Random(seed)
    return ["".join(rng.choice(PRINTABLE) for _ in range(length)) for _ in range(count)]


def keyed_requests(values):
    # The equality key of a string of 20 bytes is "s20:" and the string.
    return [("Action::view", json.dumps({"v": v})) for v in values]


def action_requests(ids):
    # An action's key is its id, its kind and its path, each after its length.
    return [(f'Action::"{i}"', "{}") for i in ids]


def trace_line(group_ids):
    # The store's hash of a uid once multiplied its type's in: one type,
    # colliding ids, one chain.
    parents = ", ".join(f'Group::"{i}"' for i in group_ids)
    return (f'@0 scope(principal: User::"alice", resource: Doc::"d") entities(User::"alice": {{}} in [{parents}]) '
            'Action::"view"::request(callerPrincipal: User::"alice")')


def trace_of(values):
    return "\n".join(f'@{k} scope(principal: User::"a", resource: Doc::"d") request_context(input: {{v: "{v}"}}) '
                     f'Action::"view"::request(callerPrincipal: User::"a", input: {{v: "{v}"}})'
                     for k, v in enumerate(values))


def cases(tool, count):
    values = colliding(tool, "s20:", "", count)
    yield "keyed look-back", KEYED, keyed_requests(random_texts(20, count, 1)), keyed_requests(values)
    yield "value table", CONSTANT, keyed_requests(random_texts(20, count, 1)), keyed_requests(values)
    yield "undeclared action", KEYED, action_requests(random_texts(21, count, 2)), \
        action_requests(colliding(tool, "21:", "7:request6:Action", count))
    # A level's key opens with its number, eight bytes; the principal's key closes it.
    yield "look-back tables", SINCE, (SCHEMA, trace_of(random_texts(20, count, 4))), \
        (SCHEMA, trace_of(colliding(tool, "\\x01" + "\\x00" * 7 + "s20:", "e4:User:1:a", count)))
    yield "entity store", IN_GROUP, (GROUPS_SCHEMA, trace_line(random_texts(16, count, 3))), \
        (GROUPS_SCHEMA, trace_line(colliding(tool, "", "", count)))


def judge_cases(tool, count):
    # A row's key is the binder's name after its length, then the value's key.
    yield "judge's distinct rows", COUNT_FOR, keyed_requests(random_texts(17, count, 5)), \
        keyed_requests(colliding(tool, "1:vs17:", "", count))


def run(module, policy, requests):
    start = time.perf_counter()
    if isinstance(requests, tuple):
        module.replay(policy, *requests)
        return time.perf_counter() - start
    authorizer = module.NativeAuthorizer(policy, SCHEMA)
    for action, text in requests:
        authorizer.authorize_request(action, 'User::"a"', 'Doc::"d"', text)
    return time.perf_counter() - start


def main(arguments):
    tool = str(next(pathlib.Path(arguments[0]).rglob("std_hash_collisions")))
    modules = [(name, load(directory)) for name, directory in (a.split("=", 1) for a in arguments[1:])]
    print(f"{'table':<24}{'N':>8}" + "".join(f"{name + ' random':>18}{name + ' colliding':>20}{'ratio':>8}"
                                             for name, _ in modules))
    runs = [(count, cases(tool, count)) for count in SIZES] + [(count, judge_cases(tool, count)) for count in JUDGE_SIZES]
    for count, made in runs:
        for label, policy, plain, chosen in made:
            row = f"{label:<24}{count:>8}"
            for _, module in modules:
                random_time = run(module, policy, plain)
                colliding_time = run(module, policy, chosen)
                row += f"{random_time:>16.2f} s{colliding_time:>18.2f} s{colliding_time / random_time:>8.2f}"
            print(row, flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
