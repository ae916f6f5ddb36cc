"""What the history keeps, measured through the Python module: the peak RSS a
`replay` adds per trace line beyond its report text, and what a
`NativeAuthorizer` keeps per call for its whole life.

The replays' rids never repeat, so a monitor keyed by the rid never meets a
key twice: what it adds per line over the plain policy (in brackets) is what
the history and the monitor keep for a key that is never read again.

Every module given on the command line is measured, each case in a fresh
interpreter (the peak of a process only grows), the modules in turn, so the
figures stand side by side from one run:

    python module_memory.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder). A child resets
its peak (writing 5 to /proc/self/clear_refs) after it has built its input and
warmed up, then runs the case and reads VmHWM.
"""

import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402

SCHEMA = """\
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { rid: Long, n: Long } } };
action read appliesTo { principal: User, resource: Doc, context: { input: { rid: String, n: Long } } };
"""

PLAIN = "permit(principal, action, resource);"
FORMERLY = """permit(principal, action, resource) when { temporal {
    !(formerly within 1s Action::"{action}"::request{ input.rid: context.input.rid }) } };"""
COUNT = """permit(principal, action, resource) when { temporal {
    (count_within(1m, Action::"{action}"::request{ input.rid: context.input.rid })) > 5 } };"""

LINES = 200_000
CALLS = 1_000_000

# (label, policy, rid kind): replay of LINES lines whose input.rid never repeats.
REPLAYS = [
    ("replay, no temporal block, Long rid", PLAIN, "long"),
    ("replay, formerly within 1s, Long rid", FORMERLY, "long"),
    ("replay, count_within(1m) > 5, Long rid", COUNT, "long"),
    ("replay, no temporal block, short string rid", PLAIN, "str"),
    ("replay, formerly within 1s, short string rid", FORMERLY, "str"),
]
# (label, policy): CALLS calls of one NativeAuthorizer.
LIVE = [
    ("live calls, no temporal block", PLAIN),
]




def trace(lines, rid_kind):
    action = "view" if rid_kind == "long" else "read"
    out = []
    for k in range(lines):
        user = f'User::"u{k % 97}"'
        doc = f'Doc::"d{k % 13}"'
        rid = str(k) if rid_kind == "long" else f'"r{k}"'
        args = f"input: {{rid: {rid}, n: {k % 5}}}"
        out.append(f"@{k} scope(principal: {user}, resource: {doc}) request_context({args}) "
                   f"Action::\"{action}\"::request({args}, callerPrincipal: {user}, callerResource: {doc}, "
                   f"sessionId: \"s{k % 31}\")")
    return "\n".join(out) + "\n"


def status(field):
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise SystemExit(f"no {field}")


def reset_peak():
    pathlib.Path("/proc/self/clear_refs").write_text("5")


def child(directory, kind, index):
    module = load(directory)
    if kind == "replay":
        _, policy, rid_kind = REPLAYS[index]
        policy = policy.replace("{action}", "view" if rid_kind == "long" else "read")
        text = trace(LINES, rid_kind)
        module.replay(policy, SCHEMA, trace(10, rid_kind))
        reset_peak()
        before = status("VmRSS")
        report = module.replay(policy, SCHEMA, text)
        grown = status("VmHWM") - before - len(report)
        print(grown / LINES)
    else:
        _, policy = LIVE[index]
        authorizer = module.NativeAuthorizer(policy, SCHEMA)
        call = authorizer.authorize_request
        for _ in range(10_000):
            call("Action::view", 'User::"alice"', 'Doc::"d"', '{"rid": 1, "n": 2}')
        reset_peak()
        before = status("VmRSS")
        for _ in range(CALLS):
            call("Action::view", 'User::"alice"', 'Doc::"d"', '{"rid": 1, "n": 2}')
        print((status("VmHWM") - before) / CALLS)


def main(arguments):
    if arguments and arguments[0] == "--child":
        child(arguments[1], arguments[2], int(arguments[3]))
        return
    modules = [argument.partition("=")[::2] for argument in arguments]
    if not modules:
        raise SystemExit(__doc__)
    cases = [("replay", k, label) for k, (label, _, _) in enumerate(REPLAYS)]
    cases += [("live", k, label) for k, (label, _) in enumerate(LIVE)]
    print(f"Bytes per line ({LINES:,} lines, one a second) or per call ({CALLS:,} calls); in brackets, "
          "over the plain policy with the same rids:")
    print()
    print("| " + " | ".join(["case"] + [name for name, _ in modules]) + " |")
    print("|" + "---|" * (len(modules) + 1))
    plain = {}
    for kind, index, label in cases:
        row = [label]
        for name, directory in modules:
            out = subprocess.run([sys.executable, __file__, "--child", directory, kind, str(index)],
                                 check=True, capture_output=True, text=True).stdout
            figure = float(out)
            row.append(f"{figure:.1f}")
            if kind == "replay":
                _, policy, rid_kind = REPLAYS[index]
                if policy == PLAIN:
                    plain[name, rid_kind] = figure
                elif (name, rid_kind) in plain:
                    row[-1] += f" ({figure - plain[name, rid_kind]:+.1f})"
        print("| " + " | ".join(row) + " |", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
