"""Time of one `NativeAuthorizer.authorize_request` call under a policy whose
one monitor reads one field of the input, against the same call under a
trivial policy, with a 1,000-key input: what reading that field costs a call.

Every module given on the command line is measured in the same run, rounds
interleaved, so a busy machine slows all of them alike; the table reports the
median of the rounds and each monitor policy's time divided by the trivial
policy's, per module:

    python one_monitor.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder).
"""

import json
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402
from call_fixture import (  # noqa: E402
    ACTION, CALLS_PER_ROUND, PRINCIPAL, RESOURCE, ROUNDS, TRIVIAL, declared_schema, flat_input as many_keys)


POLICIES = [
    ("trivial", TRIVIAL),
    ("input.f against a constant", TRIVIAL + """
forbid(principal, action == Action::"view", resource)
when temporal { formerly within 1m Action::"view"::request{ input.f: "no such value" } };"""),
    ("input.f against context.input.f", TRIVIAL + """
forbid(principal, action == Action::"view", resource)
when temporal { (count_within(1m, Action::"view"::request{ input.f: context.input.f })) > 1000000 };"""),
]


def flat_input(keys):
    members = many_keys(keys - 1)
    members["f"] = "the field read"
    return members


def main(arguments):
    modules = [(name, load(directory)) for name, _, directory in (a.partition("=") for a in arguments)]
    if not modules:
        raise SystemExit(__doc__)
    inputs = flat_input(1000)
    text = json.dumps(inputs)
    schema = declared_schema(inputs)
    calls = []
    for name, module in modules:
        for label, policy in POLICIES:
            authorizer = module.NativeAuthorizer(policy, schema)
            if authorizer.authorize_request(ACTION, PRINCIPAL, RESOURCE, text) != "Allow":
                raise SystemExit(f"{name}: {label} denied the request")
            calls.append((name, label, lambda a=authorizer: a.authorize_request(ACTION, PRINCIPAL, RESOURCE, text)))
    samples = [[] for _ in calls]
    for _ in range(ROUNDS):
        for k, (_, _, call) in enumerate(calls):
            start = time.perf_counter()
            for _ in range(CALLS_PER_ROUND):
                call()
            samples[k].append((time.perf_counter() - start) / CALLS_PER_ROUND)
    medians = [statistics.median(s) for s in samples]
    print(f"1,000-key input ({len(text)} bytes); median of {ROUNDS} rounds of {CALLS_PER_ROUND} calls")
    print("module | policy | us per call | / trivial")
    for k, (name, label, _) in enumerate(calls):
        trivial = medians[k - k % len(POLICIES)]
        print(f"{name} | {label} | {medians[k] * 1e6:.1f} | {medians[k] / trivial:.2f}x")


if __name__ == "__main__":
    main(sys.argv[1:])
