import pytest

import _kestrum_native as native
from conftest import DOC, ALICE, PERMIT_VIEW, POLICY_SCHEMA

P, S = PERMIT_VIEW, POLICY_SCHEMA

# (callee, positional arguments, keyword arguments, TypeError text)
ARGUMENT_ERRORS = [
    (native.cedar_schema, (P,), {},
     "cedar_schema() missing 1 required positional argument: 'policy_schema_source'"),
    (native.lower_to_cedar, (), {},
     "lower_to_cedar() missing 2 required positional arguments: 'policy_source' and 'policy_schema_source'"),
    (native.replay, (), {"event_schema_source": None},
     "replay() missing 3 required positional arguments: 'policy_source', 'policy_schema_source', "
     "and 'trace_source'"),
    (native.authorize_request, (P, S), {"resource": DOC},
     "authorize_request() missing 3 required positional arguments: 'action', 'principal', and 'input_json'"),
    (native.replay, (P, S, "", None, "x"), {},
     "replay() takes from 3 to 4 positional arguments but 5 were given"),
    (native.authorize_request, (P, S, "view", ALICE, DOC, "{}", None, "x"), {},
     "authorize_request() takes from 6 to 7 positional arguments but 8 were given"),
    # Too many positional arguments is reported before a bad keyword.
    (native.validate_policy, (P, S, None, None), {"bogus": 1},
     "validate_policy() takes from 2 to 3 positional arguments but 4 were given"),
    (native.validate_policy, (P, S), {"bogus": 1},
     "validate_policy() got an unexpected keyword argument 'bogus'"),
    # A bad keyword is reported before missing parameters.
    (native.cedar_schema, (), {"policy": P},
     "cedar_schema() got an unexpected keyword argument 'policy'"),
    (native.lower_to_cedar, (P, S), {"policy_source": P},
     "lower_to_cedar() got multiple values for argument 'policy_source'"),
    (native.lower_to_cedar, (P, S, None), {"event_schema_source": None},
     "lower_to_cedar() got multiple values for argument 'event_schema_source'"),
    (native.NativeAuthorizer, (), {},
     "NativeAuthorizer.__new__() missing 2 required positional arguments: 'policy_source' and "
     "'policy_schema_source'"),
    (native.NativeAuthorizer, (P, S, None, None), {},
     "NativeAuthorizer.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    (native.NativeAuthorizer, (P, S), {"schema": S},
     "NativeAuthorizer.__new__() got an unexpected keyword argument 'schema'"),
]


@pytest.mark.parametrize("callee, args, kwargs, message", ARGUMENT_ERRORS)
def test_argument_count_and_keyword_errors(callee, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        callee(*args, **kwargs)
    assert str(caught.value) == message


# (callee, positional arguments, keyword arguments, the parameter named in the error)
CONVERSION_ERRORS = [
    (native.lower_to_cedar, (1, S), {}, "policy_source", "int"),
    (native.lower_to_cedar, (1, 2), {}, "policy_source", "int"),  # the first one wins
    (native.cedar_schema, (P, b"entity A;"), {}, "policy_schema_source", "bytes"),
    (native.validate_policy, (P, S, 5), {}, "event_schema_source", "int"),
    (native.replay, (P, S), {"trace_source": ["x"]}, "trace_source", "list"),
    (native.authorize_request, (P, S, "view", ALICE, DOC, {}), {}, "input_json", "dict"),
    (native.authorize_request, (P, S, "view", None, DOC, "{}"), {}, "principal", "NoneType"),
    (native.NativeAuthorizer, (P, 3.5), {}, "policy_schema_source", "float"),
    # A conversion error comes before any compile error of the sources.
    (native.lower_to_cedar, ("not a policy", S, 0), {}, "event_schema_source", "int"),
]


@pytest.mark.parametrize("callee, args, kwargs, parameter, type_name", CONVERSION_ERRORS)
def test_non_str_arguments_name_the_parameter_and_the_type(callee, args, kwargs, parameter, type_name):
    with pytest.raises(TypeError) as caught:
        callee(*args, **kwargs)
    text = str(caught.value)
    assert text.startswith(f"argument '{parameter}': ")
    assert f"'{type_name}'" in text


def reaches_library(callee, *args, **kwargs):
    """True once the arguments were accepted and the call did its work."""
    return isinstance(callee(*args, **kwargs), (str, dict))


def test_every_parameter_may_be_given_by_keyword_in_any_order():
    assert reaches_library(native.lower_to_cedar, event_schema_source=None,
                           policy_schema_source=S, policy_source=P)
    assert reaches_library(native.authorize_request, input_json="{}", resource=DOC, principal=ALICE,
                           action="Action::view", policy_schema_source=S, policy_source=P)
    assert reaches_library(native.replay, P, trace_source="", policy_schema_source=S)


def test_str_subclasses_are_accepted():
    class Text(str):
        pass

    assert reaches_library(native.cedar_schema, Text(P), Text(S), None)
    assert reaches_library(native.lower_to_cedar, policy_source=Text(P), policy_schema_source=Text(S))


def test_lone_surrogates_raise_the_interpreters_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        native.lower_to_cedar("permit\udc80", S)
    with pytest.raises(UnicodeEncodeError):
        native.NativeAuthorizer(P, S, "\ud800")
