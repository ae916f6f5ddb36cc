"""Every module entry answers input at the limits on a thread with the
smallest stack Python's `threading.stack_size` allows as it does on the main
thread. The calls run in a child process, so that a crash fails the test."""

import json
import os
import subprocess
import sys

import pytest

import _kestrum_native as native

from conftest import logged

SCHEMA = "entity User; entity Document; action view appliesTo { principal: User, resource: Document };"
SETS = 125  # Set<...> nested as deep as the policy schema takes it
LOOK_BACKS = 990  # near the 1,000 levels a policy text may nest
REQUEST_DEPTH = 127  # MAX_JSON_NESTING
TRACE_DEPTH = 128  # MAX_LOGGED_VALUE_DEPTH
EVENT_RECORDS = 190  # near the deepest the event schema's reader takes


def schema_with_input(input_type):
    return ("entity User; entity Document; action view appliesTo { principal: User, resource: Document, "
            f"context: {{ input: {input_type} }} }};")


def nested(levels, inner=1):
    return inner if levels == 0 else [nested(levels - 1, inner)]


def view_line(at, value):
    return (f'@{at} scope(principal: User::"u", resource: Document::"d") request_context(input: {logged(value)}) '
            f'Action::"view"::request(callerPrincipal: User::"u", input: {logged(value)})')


def deep_set(levels):
    return "Set<" * levels + "Long" + ">" * levels


# (name, policy, policy schema, request input, trace, event schema or None)
CASES = [
    ("schema sets and their values compared",
     'permit(principal, action, resource);\n'
     'forbid(principal, action, resource) when { context.input.a == context.input.b };',
     schema_with_input(f"{{ a: {deep_set(SETS)}, b: {deep_set(SETS)} }}"),
     json.dumps({"a": nested(SETS - 1), "b": nested(SETS - 1)}),
     view_line(0, {"a": nested(SETS - 1)}), None),
    ("nested look-backs",
     'permit(principal, action, resource);\nforbid(principal, action, resource) when temporal { '
     + "formerly within 1h (" * LOOK_BACKS + 'Action::"view"::request{}' + ")" * LOOK_BACKS + " };",
     SCHEMA, "{}", view_line(0, {}) + "\n" + view_line(1, {}), None),
    ("parentheses",
     'permit(principal, action, resource);\nforbid(principal, action, resource) when { '
     + "(" * LOOK_BACKS + "1 == 1" + ")" * LOOK_BACKS + " };",
     SCHEMA, "{}", view_line(0, {}), None),
    ("undeclared values at the readers' limits",
     'permit(principal, action, resource);\n'
     'forbid(principal, action, resource) when temporal { formerly within 1h Action::"view"::request{} };',
     SCHEMA, json.dumps({"b": nested(REQUEST_DEPTH - 2)}), view_line(0, {"b": nested(TRACE_DEPTH - 2)}), None),
    ("records nested in the event schema",
     'permit(principal, action, resource);\n'
     'forbid(principal, action, resource) when temporal { formerly within 1h Action::"view"::request{} };',
     SCHEMA, "{}", view_line(0, {}),
     "decision event <A>::request { pin callerPrincipal: principalType(A) = principal, x: "
     + "{ a: " * EVENT_RECORDS + "Long" + " }" * EVENT_RECORDS + ", }"),
]

CHILD = """
import json, sys, threading
import _kestrum_native as native

def attempt(call):
    try:
        return repr(call())
    except Exception as error:
        return type(error).__name__ + ": " + str(error)

def answers(policy, schema, request_input, trace, events):
    view = ("Action::view", 'User::"u"', 'Document::"d"', request_input)
    out = {
        "validate_policy": attempt(lambda: native.validate_policy(policy, schema, events)),
        "lower_to_cedar": attempt(lambda: len(native.lower_to_cedar(policy, schema, events))),
        "cedar_schema": attempt(lambda: len(native.cedar_schema(policy, schema, events))),
        "replay": attempt(lambda: native.replay(policy, schema, trace, events)),
        "authorize_request": attempt(lambda: native.authorize_request(policy, schema, *view, events)),
    }
    def kept():
        authorizer = native.NativeAuthorizer(policy, schema, events)
        decisions = [authorizer.authorize_request(*view) for _ in range(2)]
        del authorizer  # dropped on the thread that made it
        return decisions
    out["NativeAuthorizer"] = attempt(kept)
    return out

cases = json.load(sys.stdin)
if sys.argv[1] != "main":
    threading.stack_size(int(sys.argv[1]))
results = []
worker = threading.Thread(target=lambda: results.extend(answers(*case) for case in cases))
worker.start()
worker.join()
print(json.dumps(results))
"""


def run_child(stack):
    cases = [case[1:] for case in CASES]
    child = subprocess.run([sys.executable, "-c", CHILD, stack], input=json.dumps(cases), capture_output=True,
                           text=True, env=os.environ, timeout=300)
    assert child.returncode == 0, (stack, child.returncode, child.stderr[-2000:])
    return json.loads(child.stdout)


@pytest.fixture(scope="module")
def on_a_roomy_stack():
    return run_child("main")


# 32 KiB: the least `threading.stack_size` takes.
@pytest.mark.parametrize("stack", [32 * 1024, 64 * 1024, 128 * 1024])
def test_every_entry_answers_on_a_small_thread_stack_as_on_a_roomy_one(stack, on_a_roomy_stack):
    small = run_child(str(stack))
    for (name, *_), roomy, answered in zip(CASES, on_a_roomy_stack, small):
        assert answered == roomy, name


def test_the_cases_are_taken_and_decided(on_a_roomy_stack):
    for (name, *_), answers in zip(CASES, on_a_roomy_stack):
        assert "'passed': True" in answers["validate_policy"], (name, answers)
        assert answers["authorize_request"] in ("'Allow'", "'Deny'"), (name, answers)
        assert answers["NativeAuthorizer"].startswith("["), (name, answers)
        assert "(time point 0)" in answers["replay"], (name, answers)



# The second of four requests is asked while no thread can be started (the
# address space left, 32 MiB, is half a deep stack), on a thread too small to
# decide in place: the authorizer never takes that request, so it denies it
# and every request after it, as the forbid may have counted it.
NO_THREAD_CHILD = """
import json, resource, threading
import _kestrum_native as native

policy = ('permit(principal, action, resource);\\n'
          'forbid(principal, action, resource) when temporal '
          '{ (count_within(1h, Action::"view"::request{})) > 2 };')
schema = "entity User; entity Document; action view appliesTo { principal: User, resource: Document };"

def address_space_in_use():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

def attempt(call):
    try:
        return call()
    except Exception as error:
        return type(error).__name__ + ": " + str(error)

answers = []
def run():
    authorizer = native.NativeAuthorizer(policy, schema)
    view = lambda: attempt(lambda: authorizer.authorize_request("Action::view", 'User::"u"', 'Document::"d"', "{}"))
    answers.append(view())
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_in_use() + (32 << 20), hard))
    answers.append(view())
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    answers.append(view())
    answers.append(view())

threading.stack_size(32 * 1024)
worker = threading.Thread(target=run)
worker.start()
worker.join()
print(json.dumps(answers))
"""


def test_a_request_no_thread_could_take_is_denied_and_so_is_every_later_one():
    child = subprocess.run([sys.executable, "-c", NO_THREAD_CHILD], capture_output=True, text=True, env=os.environ,
                           timeout=120)
    assert child.returncode == 0, (child.returncode, child.stderr[-2000:])
    assert json.loads(child.stdout) == ["Allow", "Deny", "Deny", "Deny"]


def test_with_room_the_same_requests_are_counted():
    authorizer = native.NativeAuthorizer(
        'permit(principal, action, resource);\nforbid(principal, action, resource) when temporal '
        '{ (count_within(1h, Action::"view"::request{})) > 2 };', SCHEMA)
    decisions = [authorizer.authorize_request("Action::view", 'User::"u"', 'Document::"d"', "{}") for _ in range(4)]
    assert decisions == ["Allow", "Allow", "Deny", "Deny"]
