import concurrent.futures
import gc
import inspect
import os
import pickle
import subprocess
import sys
import threading

import pytest

import _kestrum_native as native
from conftest import ALICE, BOB, DOC, PERMIT_VIEW, POLICY_SCHEMA, RATE_LIMITED

VIEW = "Action::view"  # the action text: path segments, then the id, joined by "::"


def test_class_shape():
    cls = native.NativeAuthorizer
    assert cls.__name__ == cls.__qualname__ == "NativeAuthorizer"
    assert cls.__bases__ == (object,)
    assert str(inspect.signature(cls)) == "(policy_source, policy_schema_source, event_schema_source=None)"
    assert str(inspect.signature(cls.authorize_request)) == "(self, /, action, principal, resource, input_json)"
    assert {name for name in vars(cls) if not name.startswith("__")} == {"authorize_request"}


def test_the_class_reports_its_module(make_authorizer):
    cls = native.NativeAuthorizer
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("_kestrum_native", "NativeAuthorizer",
                                                                "NativeAuthorizer")
    assert repr(cls) == "<class '_kestrum_native.NativeAuthorizer'>"
    assert repr(make_authorizer()).startswith("<_kestrum_native.NativeAuthorizer object at ")
    # The class pickles by reference; an instance, holding a history, does not.
    assert pickle.loads(pickle.dumps(cls)) is cls
    with pytest.raises(TypeError) as caught:
        pickle.dumps(make_authorizer())
    assert str(caught.value) == "cannot pickle '_kestrum_native.NativeAuthorizer' object"


def test_importing_draws_no_warning():
    # A class built without a module would draw the interpreter's
    # DeprecationWarning, and `-W error` would make the import fail.
    result = subprocess.run([sys.executable, "-W", "error", "-c", "import _kestrum_native"],
                            capture_output=True, text=True, env=dict(os.environ))
    assert (result.returncode, result.stderr) == (0, "")


def test_class_cannot_be_subclassed():
    with pytest.raises(TypeError) as caught:
        type("Sub", (native.NativeAuthorizer,), {})
    assert str(caught.value) == "type '_kestrum_native.NativeAuthorizer' is not an acceptable base type"


def test_instances_have_no_dict_and_no_weak_references(make_authorizer):
    import weakref

    authorizer = make_authorizer()
    with pytest.raises(AttributeError) as caught:
        authorizer.extra = 1
    assert str(caught.value) == "'_kestrum_native.NativeAuthorizer' object has no attribute 'extra'"
    with pytest.raises(AttributeError) as caught:
        authorizer.__dict__
    assert str(caught.value) == "'_kestrum_native.NativeAuthorizer' object has no attribute '__dict__'"
    with pytest.raises(TypeError) as caught:
        weakref.ref(authorizer)
    assert str(caught.value) == "cannot create weak reference to '_kestrum_native.NativeAuthorizer' object"


def test_a_call_made_while_another_holds_the_instance_is_already_borrowed(make_authorizer):
    authorizer = make_authorizer()
    inner = []

    # Converting a non-str argument reads its type's name; this one calls back
    # into the authorizer while the outer call holds it.
    class Meta(type):
        @property
        def __name__(cls):
            try:
                inner.append(authorizer.authorize_request(VIEW, ALICE, DOC, "{}"))
            except RuntimeError as error:
                inner.append(error)
            return "Intruder"

    class Intruder(metaclass=Meta):
        pass

    with pytest.raises(TypeError) as caught:
        authorizer.authorize_request(VIEW, ALICE, Intruder(), "{}")
    assert str(caught.value) == "argument 'resource': an object of type 'Intruder' cannot be converted to a string"
    assert [type(error) for error in inner] == [RuntimeError]
    assert str(inner[0]) == "Already borrowed"
    # Neither call joined the history, and the instance is free again.
    decisions = [authorizer.authorize_request(VIEW, ALICE, DOC, "{}") for _ in range(4)]
    assert decisions == ["Allow", "Allow", "Allow", "Deny"]


def test_compile_failure_in_the_constructor_is_a_runtime_error():
    with pytest.raises(RuntimeError) as caught:
        native.NativeAuthorizer("permit(", POLICY_SCHEMA)
    assert str(caught.value) != ""
    with pytest.raises(RuntimeError) as caught:
        native.NativeAuthorizer(PERMIT_VIEW, POLICY_SCHEMA, "")
    assert str(caught.value).startswith("event schema error: ")


def test_method_argument_errors(make_authorizer):
    authorizer = make_authorizer()
    cases = [
        ((VIEW, ALICE, DOC), {},
         "NativeAuthorizer.authorize_request() missing 1 required positional argument: 'input_json'"),
        ((VIEW, ALICE, DOC, "{}", "x"), {},
         "NativeAuthorizer.authorize_request() takes 4 positional arguments but 5 were given"),
        ((VIEW, ALICE, DOC, "{}"), {"action": VIEW},
         "NativeAuthorizer.authorize_request() got multiple values for argument 'action'"),
        ((VIEW,), {"who": ALICE},
         "NativeAuthorizer.authorize_request() got an unexpected keyword argument 'who'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as caught:
            authorizer.authorize_request(*args, **kwargs)
        assert str(caught.value) == message
    with pytest.raises(TypeError, match="^argument 'resource': "):
        authorizer.authorize_request(VIEW, ALICE, 7, "{}")


def test_history_carries_across_calls(make_authorizer):
    authorizer = make_authorizer()
    decisions = [authorizer.authorize_request(VIEW, ALICE, DOC, "{}") for _ in range(5)]
    assert decisions == ["Allow", "Allow", "Allow", "Deny", "Deny"]
    # The count is kept per principal: bob starts fresh.
    assert authorizer.authorize_request(VIEW, BOB, DOC, "{}") == "Allow"
    # The module-level function keeps no history at all.
    for _ in range(5):
        assert native.authorize_request(RATE_LIMITED, POLICY_SCHEMA, VIEW, ALICE, DOC, "{}") == "Allow"


def test_keyword_arguments_and_first_call_matches_module_function(make_authorizer):
    authorizer = make_authorizer()
    decision = authorizer.authorize_request(input_json="{}", resource=DOC, principal=ALICE, action=VIEW)
    assert decision == native.authorize_request(RATE_LIMITED, POLICY_SCHEMA, VIEW, ALICE, DOC, "{}")


@pytest.mark.parametrize("input_json, message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("x", "expected value at line 1 column 1"),
    ("{} x", "trailing characters at line 1 column 4"),
    ("[]", "input_json must be a JSON object"),
    ("null", "input_json must be a JSON object"),
    ("3", "input_json must be a JSON object"),
    ('"s"', "input_json must be a JSON object"),
])
def test_bad_input_json_is_a_value_error_and_joins_no_history(make_authorizer, input_json, message):
    authorizer = make_authorizer()
    for _ in range(3):
        assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Allow"
    for _ in range(3):
        with pytest.raises(ValueError) as caught:
            authorizer.authorize_request(VIEW, ALICE, DOC, input_json)
        assert str(caught.value) == message
    # Three rejected requests added nothing: the fourth real one is the first denied.
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Deny"


def test_nesting_limit_of_input_json(make_authorizer):
    authorizer = make_authorizer()
    # Read, then denied: the schema declares no input.
    assert authorizer.authorize_request(VIEW, BOB, DOC, '{"a": ' + "[" * 126 + "]" * 126 + "}") == "Deny"
    with pytest.raises(ValueError, match="^recursion limit exceeded"):
        authorizer.authorize_request(VIEW, BOB, DOC, '{"a": ' + "[" * 127 + "]" * 127 + "}")
    with pytest.raises(ValueError, match="^recursion limit exceeded"):
        authorizer.authorize_request(VIEW, BOB, DOC, '{"a": ' + "[" * 100000)


def test_unparsable_principal_is_denied_and_joins_history(make_authorizer):
    authorizer = make_authorizer(policy=PERMIT_VIEW)
    assert authorizer.authorize_request(VIEW, "alice", DOC, "{}") == "Deny"
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Allow"


def run_on_other_thread(work):
    outcome = {}

    def body():
        try:
            outcome["result"] = work()
        except BaseException as error:  # the internal stop is not an Exception
            outcome["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    return outcome


def test_a_call_from_another_thread_is_an_internal_stop_and_leaves_the_instance_usable(make_authorizer, capfd):
    authorizer = make_authorizer()
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Allow"
    outcome = run_on_other_thread(lambda: authorizer.authorize_request(VIEW, ALICE, DOC, "{}"))
    error = outcome["error"]
    assert type(error) is native.InternalStop
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert native.InternalStop.__bases__ == (BaseException,)
    assert native.InternalStop.__module__ == "_kestrum_native"
    assert str(error).startswith("kestrum_py_native::NativeAuthorizer is unsendable, but sent to another thread")
    assert "unsendable" in capfd.readouterr().err
    # Neither the flag nor the history moved: two more allowed, then denied.
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Allow"
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Allow"
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Deny"


def test_the_internal_stop_of_a_foreign_thread_is_caught_by_name(make_authorizer, capfd):
    authorizer = make_authorizer()
    caught = []

    def call():
        try:
            authorizer.authorize_request(VIEW, ALICE, DOC, "{}")
        except Exception:  # not an Exception: passes by
            caught.append("Exception")
        except native.InternalStop as stop:
            caught.append(stop)

    thread = threading.Thread(target=call)
    thread.start()
    thread.join()
    assert [type(stop) for stop in caught] == [native.InternalStop]
    assert "sent to another thread" in str(caught[0])

    # An executor's future carries it back to the caller, who catches it by name.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        future = pool.submit(authorizer.authorize_request, VIEW, ALICE, DOC, "{}")
        assert type(future.exception()) is native.InternalStop
        with pytest.raises(native.InternalStop, match="sent to another thread"):
            future.result()
    capfd.readouterr()
    assert authorizer.authorize_request(VIEW, ALICE, DOC, "{}") == "Allow"


DROPPED_MESSAGE = "kestrum_py_native::NativeAuthorizer is unsendable, but is being dropped on another thread"


@pytest.fixture
def unraisable(monkeypatch):
    gc.collect()
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(str(info.exc_value)))
    return seen


def test_an_instance_built_on_another_thread_belongs_to_it(make_authorizer, unraisable):
    outcome = run_on_other_thread(make_authorizer)
    if "error" in outcome:
        raise outcome["error"]
    authorizer = outcome.pop("result")
    with pytest.raises(BaseException) as caught:
        authorizer.authorize_request(VIEW, ALICE, DOC, "{}")
    assert "sent to another thread" in str(caught.value)
    del caught, authorizer
    gc.collect()
    assert unraisable == [DROPPED_MESSAGE]


def test_dropping_the_last_reference_on_another_thread_is_unraisable(make_authorizer, unraisable):
    holder = [make_authorizer()]
    run_on_other_thread(holder.clear)
    gc.collect()
    assert unraisable == [DROPPED_MESSAGE]
    # Dropping on the owner thread is silent.
    unraisable.clear()
    authorizer = make_authorizer()
    del authorizer
    gc.collect()
    assert unraisable == []


def test_not_a_decision_event_gives_no_decision_and_still_joins_history():
    # "request" is declared, but not as a decision event.
    event_schema = """
event <A>::request {
    pin callerPrincipal: principalType(A) = principal,
}
"""
    authorizer = native.NativeAuthorizer(RATE_LIMITED, POLICY_SCHEMA, event_schema)
    assert [authorizer.authorize_request(VIEW, ALICE, DOC, "{}") for _ in range(2)] == ["NoDecision"] * 2
