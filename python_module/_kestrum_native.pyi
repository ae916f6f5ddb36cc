"""Types of the Kestrum extension module.

Every argument is a ``str``; ``event_schema_source`` may also be ``None``,
which means the built-in event schema. Compile failures raise
``RuntimeError``; an ``input_json`` that is not a JSON object raises
``ValueError``.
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
]

_Decision = Literal["Allow", "Deny", "NoDecision"]

class _ValidationReport(TypedDict):
    passed: bool
    errors: list[str]
    warnings: list[str]

@final
class NativeAuthorizer:
    """Compiles its sources once and decides every request against the
    history of all requests it has seen. Usable only from the thread that
    created it."""

    def __new__(
        cls,
        policy_source: str,
        policy_schema_source: str,
        event_schema_source: str | None = None,
    ) -> NativeAuthorizer: ...
    def authorize_request(
        self, action: str, principal: str, resource: str, input_json: str
    ) -> _Decision: ...

def native_available() -> Literal[True]: ...
def lower_to_cedar(
    policy_source: str,
    policy_schema_source: str,
    event_schema_source: str | None = None,
) -> str: ...
def cedar_schema(
    policy_source: str,
    policy_schema_source: str,
    event_schema_source: str | None = None,
) -> str: ...
def validate_policy(
    policy_source: str,
    policy_schema_source: str,
    event_schema_source: str | None = None,
) -> _ValidationReport: ...
def replay(
    policy_source: str,
    policy_schema_source: str,
    trace_source: str,
    event_schema_source: str | None = None,
) -> str: ...
def authorize_request(
    policy_source: str,
    policy_schema_source: str,
    action: str,
    principal: str,
    resource: str,
    input_json: str,
    event_schema_source: str | None = None,
) -> _Decision: ...
