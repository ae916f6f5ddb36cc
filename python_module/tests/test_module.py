import importlib
import inspect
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


def test_all_lists_the_class_then_the_functions_in_order():
    assert native.__all__ == ["NativeAuthorizer", *FUNCTION_SIGNATURES]
    for name in native.__all__:
        assert hasattr(native, name)


def test_module_doc_is_empty():
    assert native.__doc__ == ""


@pytest.mark.parametrize("name, signature", FUNCTION_SIGNATURES.items())
def test_functions_report_their_signature_and_no_doc(name, signature):
    function = getattr(native, name)
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None
    assert function.__module__ == "_kestrum_native"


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
