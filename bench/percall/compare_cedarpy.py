"""Time of one `NativeAuthorizer.authorize_request` call against cedarpy's
`is_authorized` for the same request, by input size.

Both sides get the same trivial policy, the same schema, which declares the
input (so that both check the request against it and read its `ip` as an
ipaddr), an empty entity list and the input as JSON text (cedarpy's context is
`{"input": <that text>}`, handed over as a string, so neither side pays for
Python's JSON writer). cedarpy keeps its policy set and schema parsed across
calls, as our authorizer keeps its compiled program.

Every module given on the command line is measured in the same run, rounds
interleaved, so a busy machine slows all of them alike; the table reports the
median of the rounds and cedarpy's time divided by each module's.

    python compare_cedarpy.py NAME=DIR [NAME=DIR ...]

DIR holds a built `_kestrum_native` module (a build folder). cedarpy 4.12.2
must be installed in the running interpreter, for example in a virtual
environment of its own; the test suite never needs it:

    python3 -m venv build/benchvenv
    build/benchvenv/bin/pip install cedarpy==4.12.2
    build/benchvenv/bin/python bench/percall/compare_cedarpy.py now=build
"""

import importlib.metadata
import json
import pathlib
import statistics
import sys
import time

import cedarpy

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from module_loader import load  # noqa: E402
from call_fixture import (  # noqa: E402
    ACTION, CALLS_PER_ROUND, PRINCIPAL, RESOURCE, ROUNDS, TRIVIAL as POLICY, declared_schema, flat_input)


def nested_input():
    # About 1.2 KB: a user with 20 groups and 20 tags, a document, an address.
    return {
        "user": {
            "id": "alice@example.com",
            "department": "engineering",
            "groups": [f"group-engineering-team-{k:02d}" for k in range(20)],
            "tags": [f"tag-project-{k:02d}" for k in range(20)],
            "level": 7,
            "active": True,
        },
        "document": {"id": "doc-4711", "owner": "bob@example.com", "classification": "internal",
                     "size": 52311, "folder": "projects/kestrum"},
        "ip": "10.20.30.40",
    }


CASES = [
    ("1,000 keys", json.dumps(flat_input(1000))),
    ("300 keys", json.dumps(flat_input(300))),
    ("1.2 KB nested", json.dumps(nested_input())),
    ("empty", "{}"),
]




def seconds_per_call(call):
    start = time.perf_counter()
    for _ in range(CALLS_PER_ROUND):
        call()
    return (time.perf_counter() - start) / CALLS_PER_ROUND


def main(arguments):
    modules = []
    for argument in arguments:
        name, _, directory = argument.partition("=")
        modules.append((name, load(directory)))
    if not modules:
        raise SystemExit(__doc__)

    policies = cedarpy.PolicySet.from_str(POLICY) if hasattr(cedarpy, "PolicySet") else POLICY
    entities = cedarpy.Entities.from_json_str("[]") if hasattr(cedarpy, "Entities") else "[]"

    print(f"cedarpy {importlib.metadata.version('cedarpy')}; median of {ROUNDS} rounds of {CALLS_PER_ROUND} calls")
    header = ["input", "bytes", "cedarpy us"] + [f"{name} us" for name, _ in modules]
    header += [f"cedarpy/{name}" for name, _ in modules]
    print(" | ".join(header))
    for label, text in CASES:
        schema_text = declared_schema(json.loads(text))
        schema = cedarpy.Schema.from_str(schema_text) if hasattr(cedarpy, "Schema") else schema_text
        request = {"principal": PRINCIPAL, "action": 'Action::"view"', "resource": RESOURCE,
                   "context": '{"input": ' + text + "}" if text != "{}" else "{}"}
        answer = cedarpy.is_authorized(request, policies, entities, schema=schema)
        if not answer.allowed:
            raise SystemExit(f"cedarpy denied the {label} request")
        authorizers = []
        for name, module in modules:
            authorizer = module.NativeAuthorizer(POLICY, schema_text)
            if authorizer.authorize_request(ACTION, PRINCIPAL, RESOURCE, text) != "Allow":
                raise SystemExit(f"{name} denied the {label} request")
            authorizers.append(authorizer)

        def peer():
            cedarpy.is_authorized(request, policies, entities, schema=schema)

        calls = [peer] + [
            (lambda a=a: a.authorize_request(ACTION, PRINCIPAL, RESOURCE, text)) for a in authorizers
        ]
        samples = [[] for _ in calls]
        for _ in range(ROUNDS):
            for k, call in enumerate(calls):
                samples[k].append(seconds_per_call(call))
        medians = [statistics.median(s) for s in samples]
        row = [label, str(len(text))] + [f"{m * 1e6:.1f}" for m in medians]
        row += [f"{medians[0] / m:.2f}x" for m in medians[1:]]
        print(" | ".join(row), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
