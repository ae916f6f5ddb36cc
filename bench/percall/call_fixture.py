"""The request the per-call benchmarks time, and how they time it: one trivial
policy over one schema, a request from alice for a document, inputs of many
flat keys."""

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


def flat_input(keys):
    return {f"field{k:04d}": (k if k % 3 == 0 else f"value {k}" if k % 3 == 1 else k % 2 == 0) for k in range(keys)}
