"""The request the per-call benchmarks time, and how they time it: one trivial
policy over a schema that declares the input, a request from alice for a
document, inputs of many flat keys."""

TRIVIAL = 'permit(principal, action == Action::"view", resource);'
SCHEMA = """\
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
"""
ACTION = "Action::view"
PRINCIPAL = 'User::"alice"'
RESOURCE = 'Document::"doc"'

ROUNDS = 15
CALLS_PER_ROUND = 200


def cedar_type(value, name=""):
    """The schema type of a JSON value; a member named `ip` is an ipaddr."""
    if isinstance(value, bool):
        return "Bool"
    if isinstance(value, int):
        return "Long"
    if isinstance(value, str):
        return "ipaddr" if name == "ip" else "String"
    if isinstance(value, list):
        return f"Set<{cedar_type(value[0])}>"
    return "{ " + ", ".join(f"{key}: {cedar_type(member, key)}" for key, member in value.items()) + " }"


def declared_schema(inputs):
    """SCHEMA with `inputs` declared as `context.input`, so that requests
    carrying them fit the schema (an empty input declares nothing)."""
    if not inputs:
        return SCHEMA
    return SCHEMA.replace("resource: Document }",
                          f"resource: Document, context: {{ input: {cedar_type(inputs)} }} }}")


def flat_input(keys):
    return {f"field{k:04d}": (k if k % 3 == 0 else f"value {k}" if k % 3 == 1 else k % 2 == 0) for k in range(keys)}
