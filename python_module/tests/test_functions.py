import pytest

import _kestrum_native as native
from conftest import ALICE, DOC, PERMIT_VIEW, POLICY_SCHEMA, RATE_LIMITED

VIEW = "Action::view"  # the action text: path segments, then the id, joined by "::"
FORBID_BOB = 'forbid(principal == User::"bob", action, resource);'


def test_lower_to_cedar_separates_policies_by_single_line_breaks():
    one = native.lower_to_cedar(PERMIT_VIEW, POLICY_SCHEMA)
    both = native.lower_to_cedar(PERMIT_VIEW + "\n" + FORBID_BOB, POLICY_SCHEMA)
    assert isinstance(one, str) and one.startswith("permit")
    assert both.startswith(one + "\n")
    assert "forbid" in both[len(one):]
    assert not both.endswith("\n")
    assert native.lower_to_cedar("", POLICY_SCHEMA) == ""


def test_an_absent_or_none_event_schema_is_the_built_in_one():
    absent = native.lower_to_cedar(RATE_LIMITED, POLICY_SCHEMA)
    assert native.lower_to_cedar(RATE_LIMITED, POLICY_SCHEMA, None) == absent
    assert native.lower_to_cedar(RATE_LIMITED, POLICY_SCHEMA, event_schema_source=None) == absent


@pytest.mark.parametrize("function", [native.lower_to_cedar, native.cedar_schema, native.validate_policy])
def test_an_empty_event_schema_is_an_error_not_the_default(function):
    with pytest.raises(RuntimeError) as caught:
        function(PERMIT_VIEW, POLICY_SCHEMA, "")
    assert str(caught.value).startswith("event schema error: ")


def test_compile_errors_are_runtime_errors_with_the_error_text():
    with pytest.raises(RuntimeError) as caught:
        native.lower_to_cedar("permit(principal, action, resource", POLICY_SCHEMA)
    assert str(caught.value)
    # The compile error comes before the JSON error of the request.
    with pytest.raises(RuntimeError):
        native.authorize_request("permit(", POLICY_SCHEMA, VIEW, ALICE, DOC, "not json")


def test_a_byte_order_mark_before_the_policy_schema_is_ignored():
    plain = native.cedar_schema(PERMIT_VIEW, POLICY_SCHEMA)
    assert native.cedar_schema(PERMIT_VIEW, "\ufeff" + POLICY_SCHEMA) == plain
    assert isinstance(plain, str) and "User" in plain and "Document" in plain


def test_validate_policy_returns_an_ordered_report():
    report = native.validate_policy(RATE_LIMITED, POLICY_SCHEMA)
    assert list(report) == ["passed", "errors", "warnings"]
    assert report["passed"] is True
    assert report["errors"] == []
    assert isinstance(report["warnings"], list)


def test_validate_policy_reports_findings_as_data():
    report = native.validate_policy(
        'permit(principal, action == Action::"view", resource) when { context.nope };', POLICY_SCHEMA)
    assert report["passed"] is False
    assert report["errors"] and all(isinstance(text, str) for text in report["errors"])


def test_replay_reports_trace_errors():
    with pytest.raises(RuntimeError) as caught:
        native.replay(PERMIT_VIEW, POLICY_SCHEMA, "this is not a trace")
    assert str(caught.value).startswith("trace parse: ")


def test_authorize_request_decides_without_history():
    decisions = [native.authorize_request(RATE_LIMITED, POLICY_SCHEMA, VIEW, ALICE, DOC, "{}")
                 for _ in range(5)]
    assert decisions == ["Allow"] * 5
    assert native.authorize_request(FORBID_BOB, POLICY_SCHEMA, VIEW, ALICE, DOC, "{}") == "Deny"
    assert native.authorize_request(PERMIT_VIEW, POLICY_SCHEMA, VIEW, "alice", DOC, "{}") == "Deny"


@pytest.mark.parametrize("input_json, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[1]", "input_json must be a JSON object"),
    ('{"a": 1,}', "trailing comma at line 1 column 9"),
])
def test_authorize_request_input_json_errors_are_value_errors(input_json, message):
    with pytest.raises(ValueError) as caught:
        native.authorize_request(PERMIT_VIEW, POLICY_SCHEMA, VIEW, ALICE, DOC, input_json)
    assert str(caught.value) == message


def request_line(timepoint, principal=ALICE):
    return (f"@{timepoint} scope(principal: {principal}, resource: {DOC}) "
            f'Action::"view"::request(callerPrincipal: {principal}, callerResource: {DOC})')


def test_replay_feeds_one_history_and_reports_each_decision():
    trace = "\n".join([request_line(-5), *[request_line(t) for t in range(1, 5)], request_line(9, 'User::"bob"')])
    report = native.replay(RATE_LIMITED, POLICY_SCHEMA, trace)
    assert report == "\n".join([
        "@-5 (time point 0): true",
        "@1 (time point 1): true",
        "@2 (time point 2): true",
        "@3 (time point 3): false",
        "@4 (time point 4): false",
        "@9 (time point 5): true",
    ])
    # Each call starts from an empty history.
    assert native.replay(RATE_LIMITED, POLICY_SCHEMA, trace) == report
    assert native.replay(RATE_LIMITED, POLICY_SCHEMA, trace_source="") == ""


INPUT_SCHEMA = """\
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document, context: { input: { n: Long } } };
"""
ABOVE_FIVE = 'permit(principal, action == Action::"view", resource) when { context.input.n > 5 };'


@pytest.mark.parametrize("input_json, decision", [
    ('{"n": 9}', "Allow"),
    ('{"n": 1}', "Deny"),
    ('{"n": 9223372036854775807}', "Allow"),
    ('{"n": 1, "n": 7}', "Allow"),  # the last value of a repeated key wins
    ('{"n": 7, "n": 1}', "Deny"),
    ('{"n": 9223372036854775808}', "Deny"),  # beyond Long: a decimal, not comparable
    ('{"n": 9.0}', "Deny"),
    ('{"n": "9"}', "Deny"),
    ("{}", "Deny"),  # no input record at all
    (' {"n": 6}\n', "Allow"),
])
def test_input_json_members_become_the_request_context_input(input_json, decision):
    assert native.authorize_request(ABOVE_FIVE, INPUT_SCHEMA, VIEW, ALICE, DOC, input_json) == decision


def test_validate_policy_with_only_warnings_passes():
    report = native.validate_policy(
        'permit(principal, action == Action::"view", resource) when { "a" like "\u202e*" };', POLICY_SCHEMA)
    assert report["passed"] is True
    assert report["errors"] == []
    assert len(report["warnings"]) == 1 and "policy_0" in report["warnings"][0]


@pytest.mark.parametrize("call", [
    lambda: native.lower_to_cedar(
        "permit(principal, action, resource) when {" + "(" * 100000 + "true" + ")" * 100000 + "};",
        POLICY_SCHEMA),
    lambda: native.validate_policy(
        "permit(principal, action, resource) when temporal {" + "(" * 50000, POLICY_SCHEMA),
    lambda: native.replay(PERMIT_VIEW, POLICY_SCHEMA, "@0 " + "[" * 100000),
    lambda: native.NativeAuthorizer(PERMIT_VIEW, "entity A in [" + "[" * 100000),
])
def test_hostile_nesting_is_an_error_not_a_crash(call):
    with pytest.raises(RuntimeError):
        call()


# A child process under an address-space cap: wherever memory runs out during
# the call, the caller gets MemoryError (or the call fits), never an abort.
OUT_OF_MEMORY_CHILD = """
import os, resource, sys
import _kestrum_native as native
block = 'Action::"view"::request {}'
for _ in range(14):
    block = 'previous within 1h (' + block + ')'
source = 'permit(principal, action, resource) when { temporal { ' + block + ' } };'
schema = 'entity User; entity Document; action view appliesTo { principal: User, resource: Document };'
native.validate_policy('permit(principal, action, resource);', schema)
cap = int(sys.argv[1]) << 20
resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
try:
    native.validate_policy(source, schema)
    outcome = b"fits"
except MemoryError:
    outcome = b"MemoryError"
os.write(1, outcome)  # writes without allocating
"""


def test_running_out_of_memory_is_a_memory_error_not_an_abort():
    import os
    import subprocess
    import sys
    outcomes = set()
    for cap in range(90, 240, 15):
        child = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, str(cap)], capture_output=True,
                               text=True, env=os.environ, timeout=60)
        assert child.returncode == 0, (cap, child.returncode, child.stderr[-500:])
        outcomes.add(child.stdout.strip())
    assert "MemoryError" in outcomes
