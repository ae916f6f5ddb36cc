"""Types of the Kestrum extension module.

Every argument is a ``str``; ``event_schema_source`` may also be ``None``,
which means the built-in event schema. Compile failures raise
``RuntimeError``; an ``input_json`` that is not a JSON object raises
``ValueError``; a call on an authorizer from a thread that does not own it,
or an internal error of the library, raises ``InternalStop``.
Compiling does not validate: call ``validate_policy`` first.
"""

from typing import Literal, TypedDict, final

__all__ = [
    "NativeAuthorizer",
    "native_available",
    "lower_to_cedar",
    "cedar_schema",
    "validate_policy",
    "replay",
    "authorize_request",
    "InternalStop",
]

_Decision = Literal["Allow", "Deny", "NoDecision"]

class _ValidationReport(TypedDict):
    passed: bool
    errors: list[str]
    warnings: list[str]

class InternalStop(BaseException):
    """Raised when the native library stops on an internal error (a state it
    rules out, i.e. a bug). It derives from BaseException, like SystemExit,
    so that handlers for ordinary exceptions do not catch it: the interpreter
    usually ends.
    """

@final
class NativeAuthorizer:
    """Compiles its sources once and decides every request against the history
    of all requests it has seen.

    policy_source: the Kestrum policy text.
    policy_schema_source: the policy schema, in Cedar schema syntax.
    event_schema_source: a custom event schema, or None for the built-in one.

    The policy is not validated: call validate_policy first.

    An authorizer belongs to the thread that created it: a call from any other
    thread raises InternalStop, and one whose last reference goes on another
    thread keeps its memory (the interpreter reports it as unraisable).

    Raises RuntimeError when the sources do not compile.
    """

    def __new__(
        cls,
        policy_source: str,
        policy_schema_source: str,
        event_schema_source: str | None = None,
    ) -> NativeAuthorizer: ...
    def authorize_request(
        self, action: str, principal: str, resource: str, input_json: str
    ) -> _Decision:
        """Add one request to this authorizer's history, whatever the answer, and
        decide it against that history (the request itself counts).

        action: the action's path, "::", then its id: Action::view or Action::"view".
        principal, resource: entity uids such as User::"alice", read as Cedar
            reads a uid; a text Cedar does not read as one names no entity.
        input_json: a JSON object; its members are the request's context.input
            (where the schema declares input an entity or extension type, the
            object is that value).

        Returns "Allow", "Deny" or "NoDecision" (as the module function
        authorize_request). Every request carries time point 0: no clock is read.
        A request the authorizer could not take (no thread could be started with
        the stack it needs) is "Deny", and so is every request after it.

        Raises ValueError when input_json is not a JSON object (the request is not
        kept), RuntimeError "Already borrowed" when called while a call on this
        authorizer is running, and InternalStop when called from a thread other
        than the one that created it.
        """

def native_available() -> Literal[True]:
    """Return True: the native module is present.

    A cheap probe; it compiles nothing.
    """

def lower_to_cedar(
    policy_source: str,
    policy_schema_source: str,
    event_schema_source: str | None = None,
) -> str:
    """Compile a policy and return the Cedar policies it lowers to.

    policy_source: the Kestrum policy text.
    policy_schema_source: the policy schema, in Cedar schema syntax.
    event_schema_source: a custom event schema, or None for the built-in one.

    Returns the Cedar text of the policies, in source order, one after the
    other on separate lines. Each temporal condition becomes a Boolean
    context attribute of the request.

    Raises RuntimeError when the sources do not compile.
    """

def cedar_schema(
    policy_source: str,
    policy_schema_source: str,
    event_schema_source: str | None = None,
) -> str:
    """Compile a policy and return the Cedar schema its requests are decided
    against.

    policy_source: the Kestrum policy text.
    policy_schema_source: the policy schema, in Cedar schema syntax.
    event_schema_source: a custom event schema, or None for the built-in one.

    Returns the policy schema as Cedar schema text, with the context attributes
    that the temporal conditions add.

    Raises RuntimeError when the sources do not compile or the schema cannot
    be printed.
    """

def validate_policy(
    policy_source: str,
    policy_schema_source: str,
    event_schema_source: str | None = None,
) -> _ValidationReport:
    """Compile a policy and validate it against its schemas.

    policy_source: the Kestrum policy text.
    policy_schema_source: the policy schema, in Cedar schema syntax.
    event_schema_source: a custom event schema, or None for the built-in one.

    Returns a dict: "passed" is True when there are no errors (warnings do not
    count), "errors" and "warnings" are lists of finding texts. Findings are
    data, never exceptions. The other functions and NativeAuthorizer do not
    validate: call this first.

    Raises RuntimeError when the sources do not compile.
    """

def replay(
    policy_source: str,
    policy_schema_source: str,
    trace_source: str,
    event_schema_source: str | None = None,
) -> str:
    """Compile a policy and decide every event of a recorded trace in order, each
    against the history of the trace up to and including it.

    policy_source: the Kestrum policy text.
    policy_schema_source: the policy schema, in Cedar schema syntax.
    trace_source: the trace, one event a line, its time in seconds after "@".
    event_schema_source: a custom event schema, or None for the built-in one.

    Returns the report, one line per decided event:
    "@{time} (time point {n}): true" when allowed, "... false" when denied,
    where n is the event's position in the trace, counted from 0. Events of
    kinds that are not decided (responses, errors) get no line but join the
    history. The policy is not validated.

    Raises RuntimeError when the sources do not compile or the trace cannot be
    read ("trace parse: ...").
    """

def authorize_request(
    policy_source: str,
    policy_schema_source: str,
    action: str,
    principal: str,
    resource: str,
    input_json: str,
    event_schema_source: str | None = None,
) -> _Decision:
    """Compile a policy and decide one request, with an empty history.

    policy_source: the Kestrum policy text.
    policy_schema_source: the policy schema, in Cedar schema syntax.
    action: the action's path, "::", then its id: Action::view or Action::"view".
    principal, resource: entity uids such as User::"alice", read as Cedar
        reads a uid; a text Cedar does not read as one names no entity.
    input_json: a JSON object; its members are the request's context.input
        (a policy reads context.input.reason, declared in the schema as
        context: { input: { reason: String } }). Where the schema declares
        input an entity or extension type, the object is that value in one of
        its JSON forms, such as {"type": "User", "id": "bob"}.
    event_schema_source: a custom event schema, or None for the built-in one.

    Returns "Allow", "Deny" or "NoDecision". A request that no permit
    allows, that does not fit the policy schema (an undeclared action, a
    principal or resource type the action does not apply to, an input not of
    its declared type), or that cannot be judged, is "Deny". "NoDecision"
    comes only from a policy schema that declares no action, or a custom event
    schema that does not declare request as a decision event.
    The request carries time point 0 and temporal conditions see only this
    request: NativeAuthorizer keeps a history across requests. The policy is
    not validated.

    Raises RuntimeError when the sources do not compile, and ValueError when
    input_json is not a JSON object.
    """

