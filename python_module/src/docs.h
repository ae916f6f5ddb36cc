// The texts help() shows for the module, its class and its functions, in one
// place so they read as one manual and agree with README.md and the stub.
// Each callable's text opens with its signature line and "--": the
// interpreter takes that line as `__text_signature__` (what
// inspect.signature reads) and shows the rest as `__doc__`.
#pragma once

namespace kestrum_py::docs {

// The module's own docstring, passed to MODULE_DEF in module.cc. It has no signature line because
// the module is not callable. Each function builds its Sources anew and keeps nothing, which is
// what "compile afresh" promises. RuntimeError and ValueError are the two FailureKind values that
// raise_failure maps, and InternalStop is what the guard raises.
inline constexpr const char* MODULE =
    "Kestrum policies (Cedar-style permit/forbid rules plus past-time temporal\n"
    "conditions judged over a history of events), compiled and decided natively.\n"
    "\n"
    "The functions compile their sources afresh on every call and keep nothing\n"
    "between calls; NativeAuthorizer compiles once and keeps the history of the\n"
    "requests it decides.\n"
    "\n"
    "Every argument is a str; event_schema_source may also be None, which means\n"
    "the built-in event schema. Compile failures raise RuntimeError; an\n"
    "input_json that is not a JSON object raises ValueError; a call on an\n"
    "authorizer from a thread that does not own it, or an internal error of the\n"
    "library, raises InternalStop.\n"
    "\n"
    "Compiling does not validate: a policy that validate_policy rejects still\n"
    "compiles and runs, so validate a policy before deciding with it.\n"
    "\n"
    "Every call holds the interpreter lock until it returns: calls from several\n"
    "threads run one at a time, and Ctrl-C takes effect when the call has ended.";

// Registered with METH_NOARGS, so the signature line has empty parentheses. Its body only returns
// True under the guard, which is why it compiles nothing.
inline constexpr const char* NATIVE_AVAILABLE =
    "native_available()\n--\n\n"
    "Return True: the native module is present.\n"
    "\n"
    "A cheap probe; it compiles nothing.";

// The names in the signature line must match SOURCE_PARAMS in module.cc in the same order, since
// callers may pass each one by keyword. The "=None" marks the one parameter past the two required
// ones. A compile error reaches Python as RuntimeError because compile_sources reports it as a
// Runtime failure.
inline constexpr const char* LOWER_TO_CEDAR =
    "lower_to_cedar(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
    "Compile a policy and return the Cedar policies it lowers to.\n"
    "\n"
    "policy_source: the Kestrum policy text.\n"
    "policy_schema_source: the policy schema, in Cedar schema syntax.\n"
    "event_schema_source: a custom event schema, or None for the built-in one.\n"
    "\n"
    "Returns the Cedar text of the policies, in source order, one after the\n"
    "other on separate lines. Each temporal condition becomes a Boolean\n"
    "context attribute of the request.\n"
    "\n"
    "Raises RuntimeError when the sources do not compile.";

// Same parameter list as lower_to_cedar. The second RuntimeError case is the schema printer's own
// error, which the backend also turns into a Runtime failure.
inline constexpr const char* CEDAR_SCHEMA =
    "cedar_schema(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
    "Compile a policy and return the Cedar schema its requests are decided\n"
    "against.\n"
    "\n"
    "policy_source: the Kestrum policy text.\n"
    "policy_schema_source: the policy schema, in Cedar schema syntax.\n"
    "event_schema_source: a custom event schema, or None for the built-in one.\n"
    "\n"
    "Returns the policy schema as Cedar schema text, with the context attributes\n"
    "that the temporal conditions add.\n"
    "\n"
    "Raises RuntimeError when the sources do not compile or the schema cannot\n"
    "be printed.";

// "passed" is computed from the errors list alone. For example, zero errors with three warnings
// still gives True. Both lists keep the order of the report's texts.
inline constexpr const char* VALIDATE_POLICY =
    "validate_policy(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
    "Compile a policy and validate it against its schemas.\n"
    "\n"
    "policy_source: the Kestrum policy text.\n"
    "policy_schema_source: the policy schema, in Cedar schema syntax.\n"
    "event_schema_source: a custom event schema, or None for the built-in one.\n"
    "\n"
    "Returns a dict: \"passed\" is True when there are no errors (warnings do not\n"
    "count), \"errors\" and \"warnings\" are lists of finding texts. Findings are\n"
    "data, never exceptions. The other functions and NativeAuthorizer do not\n"
    "validate: call this first.\n"
    "\n"
    "Raises RuntimeError when the sources do not compile.";

// trace_source sits third, ahead of event_schema_source, matching REPLAY_PARAMS with three
// required names. That keeps the optional schema last, where read_texts expects it. A trace that
// cannot be read returns through the same RuntimeError path as a compile error.
inline constexpr const char* REPLAY =
    "replay(policy_source, policy_schema_source, trace_source, event_schema_source=None)\n--\n\n"
    "Compile a policy and decide every event of a recorded trace in order, each\n"
    "against the history of the trace up to and including it.\n"
    "\n"
    "policy_source: the Kestrum policy text.\n"
    "policy_schema_source: the policy schema, in Cedar schema syntax.\n"
    "trace_source: the trace, one event a line, its time in seconds after \"@\".\n"
    "event_schema_source: a custom event schema, or None for the built-in one.\n"
    "\n"
    "Returns the report, one line per decided event:\n"
    "\"@{time} (time point {n}): true\" when allowed, \"... false\" when denied,\n"
    "where n is the event's position in the trace, counted from 0. Events of\n"
    "kinds that are not decided (responses, errors) get no line but join the\n"
    "history. The policy is not validated.\n"
    "\n"
    "Raises RuntimeError when the sources do not compile or the trace cannot be\n"
    "read (\"trace parse: ...\").";

// The seven names must match AUTHORIZE_PARAMS, where the first six are required. The empty history
// holds because the backend builds a fresh session for this one call and drops it. ValueError is
// the Value failure the session returns when the request cannot be built from input_json.
inline constexpr const char* AUTHORIZE_REQUEST =
    "authorize_request(policy_source, policy_schema_source, action, principal, resource, "
    "input_json, event_schema_source=None)\n--\n\n"
    "Compile a policy and decide one request, with an empty history.\n"
    "\n"
    "policy_source: the Kestrum policy text.\n"
    "policy_schema_source: the policy schema, in Cedar schema syntax.\n"
    "action: the action's path, \"::\", then its id: Action::view or Action::\"view\".\n"
    "principal, resource: entity uids such as User::\"alice\", read as Cedar\n"
    "    reads a uid; a text Cedar does not read as one names no entity.\n"
    "input_json: a JSON object; its members are the request's context.input\n"
    "    (a policy reads context.input.reason, declared in the schema as\n"
    "    context: { input: { reason: String } }). Where the schema declares\n"
    "    input an entity or extension type, the object is that value in one of\n"
    "    its JSON forms, such as {\"type\": \"User\", \"id\": \"bob\"}.\n"
    "event_schema_source: a custom event schema, or None for the built-in one.\n"
    "\n"
    "Returns \"Allow\", \"Deny\" or \"NoDecision\". A request that no permit\n"
    "allows, that does not fit the policy schema (an undeclared action, a\n"
    "principal or resource type the action does not apply to, an input not of\n"
    "its declared type), or that cannot be judged, is \"Deny\". \"NoDecision\"\n"
    "comes only from a policy schema that declares no action, or a custom event\n"
    "schema that does not declare request as a decision event.\n"
    "The request carries time point 0 and temporal conditions see only this\n"
    "request: NativeAuthorizer keeps a history across requests. The policy is\n"
    "not validated.\n"
    "\n"
    "Raises RuntimeError when the sources do not compile, and ValueError when\n"
    "input_json is not a JSON object.";

// The class's signature line and docstring. Its three parameters are the same as those of the
// module's compile-only functions, with the event schema optional.
inline constexpr const char* NATIVE_AUTHORIZER =
    "NativeAuthorizer(policy_source, policy_schema_source, event_schema_source=None)\n--\n\n"
    "Compiles its sources once and decides every request against the history\n"
    "of all requests it has seen.\n"
    "\n"
    "policy_source: the Kestrum policy text.\n"
    "policy_schema_source: the policy schema, in Cedar schema syntax.\n"
    "event_schema_source: a custom event schema, or None for the built-in one.\n"
    "\n"
    "The policy is not validated: call validate_policy first.\n"
    "\n"
    "An authorizer belongs to the thread that created it: a call from any other\n"
    "thread raises InternalStop, and one whose last reference goes on another\n"
    "thread keeps its memory (the interpreter reports it as unraisable).\n"
    "\n"
    "Raises RuntimeError when the sources do not compile.";

// "$self" marks the first parameter as the bound instance, so inspect.signature leaves it out. The
// lasting "Deny" after a lost request matches the backend's fallback, which calls the session's
// lost() when no stack is available.
inline constexpr const char* NATIVE_AUTHORIZER_AUTHORIZE_REQUEST =
    "authorize_request($self, action, principal, resource, input_json)\n--\n\n"
    "Add one request to this authorizer's history, whatever the answer, and\n"
    "decide it against that history (the request itself counts).\n"
    "\n"
    "action: the action's path, \"::\", then its id: Action::view or Action::\"view\".\n"
    "principal, resource: entity uids such as User::\"alice\", read as Cedar\n"
    "    reads a uid; a text Cedar does not read as one names no entity.\n"
    "input_json: a JSON object; its members are the request's context.input\n"
    "    (where the schema declares input an entity or extension type, the\n"
    "    object is that value).\n"
    "\n"
    "Returns \"Allow\", \"Deny\" or \"NoDecision\" (as the module function\n"
    "authorize_request). Every request carries time point 0: no clock is read.\n"
    "A request the authorizer could not take (no thread could be started with\n"
    "the stack it needs) is \"Deny\", and so is every request after it.\n"
    "\n"
    "Raises ValueError when input_json is not a JSON object (the request is not\n"
    "kept), RuntimeError \"Already borrowed\" when called while a call on this\n"
    "authorizer is running, and InternalStop when called from a thread other\n"
    "than the one that created it.";

}  // namespace kestrum_py::docs
