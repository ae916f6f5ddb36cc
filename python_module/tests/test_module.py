import importlib
import inspect
import pydoc
import re
import sys

import pytest

import _kestrum_native as native

FUNCTION_SIGNATURES = {
    "native_available": "()",
    "lower_to_cedar": "(policy_source, policy_schema_source, event_schema_source=None)",
    "cedar_schema": "(policy_source, policy_schema_source, event_schema_source=None)",
    "validate_policy": "(policy_source, policy_schema_source, event_schema_source=None)",
    "replay": "(policy_source, policy_schema_source, trace_source, event_schema_source=None)",
    "authorize_request": "(policy_source, policy_schema_source, action, principal, resource, "
    "input_json, event_schema_source=None)",
}


def test_all_lists_the_class_the_functions_then_the_internal_stop():
    assert native.__all__ == ["NativeAuthorizer", *FUNCTION_SIGNATURES, "InternalStop"]
    for name in native.__all__:
        assert hasattr(native, name)


@pytest.mark.parametrize("name, signature", FUNCTION_SIGNATURES.items())
def test_functions_keep_their_signature_and_module(name, signature):
    function = getattr(native, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == "_kestrum_native"


# Every callable a user meets (by its path in the module, "" for the module
# itself), and what its help must at least tell besides its parameters: the
# exceptions it raises and the facts that surprise.
DOCUMENTED = {
    "": ["NativeAuthorizer", "RuntimeError", "ValueError", "InternalStop", "does not validate",
         "interpreter lock", "Ctrl-C"],
    "NativeAuthorizer": ["history", "validate_policy", "thread", "InternalStop", "RuntimeError"],
    "NativeAuthorizer.authorize_request": ["Allow", "NoDecision", "context.input", "ValueError",
                                           "Already borrowed", "InternalStop"],
    "InternalStop": ["BaseException"],
    "native_available": ["True"],
    "lower_to_cedar": ["Returns", "RuntimeError"],
    "cedar_schema": ["Returns", "RuntimeError"],
    "validate_policy": ['"passed"', '"errors"', '"warnings"', "RuntimeError"],
    "replay": ["time point", "RuntimeError", "trace parse"],
    "authorize_request": ["context.input", "NoDecision", "decision event", "time point 0",
                          "RuntimeError", "ValueError"],
}


@pytest.mark.parametrize("path", DOCUMENTED)
def test_every_callable_has_a_doc_naming_its_arguments_results_and_exceptions(path):
    obj = native
    for part in filter(None, path.split(".")):
        obj = getattr(obj, part)
    doc = obj.__doc__
    assert doc and doc.strip()
    # The signature line stays in __text_signature__, out of the doc.
    assert "\n--\n" not in doc and not re.match(r"\w+\(", doc)
    try:
        parameters = [p for p in inspect.signature(obj).parameters if p != "self"]
    except (TypeError, ValueError):  # the module and the exception have no signature
        parameters = []
    for phrase in parameters + DOCUMENTED[path]:
        assert phrase in doc, phrase


def test_help_shows_the_docs_of_every_exported_name():
    page = pydoc.render_doc(native, renderer=pydoc.plaintext)
    assert native.__doc__.splitlines()[0] in page
    for name in native.__all__:
        assert getattr(native, name).__doc__.splitlines()[0] in page, name
    assert "class NativeAuthorizer(builtins.object)" in page
    assert "class InternalStop(builtins.BaseException)" in page


def test_native_available_is_true_and_takes_no_arguments():
    assert native.native_available() is True
    with pytest.raises(TypeError):
        native.native_available(1)
    with pytest.raises(TypeError):
        native.native_available(x=1)


def test_reimport_after_removal_yields_the_same_module_object():
    original = sys.modules.pop("_kestrum_native")
    try:
        again = importlib.import_module("_kestrum_native")
        assert again is original
    finally:
        sys.modules["_kestrum_native"] = original


def test_import_into_a_second_interpreter_fails():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        script = (
            "try:\n"
            "    import _kestrum_native\n"
            "    raise SystemExit('imported')\n"
            "except ImportError as error:\n"
            "    assert 'sub-interpreters' in str(error), str(error)\n"
        )
        interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)
