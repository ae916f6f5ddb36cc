// Action contexts given by name. Both schema augmentations add attributes to
// the context records of actions, so a context written as a common type (or a
// chain of them) is first replaced by the record it finally denotes, with the
// references nested inside it resolved too. The work is done on the JSON form
// of the types, against the fragment's fully qualified copy.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "cedar/schema_fragment.h"

namespace kestrum {

// JSON forms of the common types by qualified name ("Ns::T", or "T" for the
// unnamed namespace).
using JsonTypeDefinitions = std::map<std::string, cedar::json>;

// How deep an inlined context may nest: as deep as the schema reader lets a
// type be written inline, so a context given by name is taken whenever the
// same context written out would be. Counted in type levels: `{ a: Long }`
// has two. Deeper contexts would overflow the stack of later passes.
inline constexpr std::size_t CONTEXT_MAX_NESTING = cedar::SCHEMA_MAX_NESTING;

// Type nodes that one compile may write into action contexts: every inlined
// context (a context type shared by many actions is written out once per
// action, and a type that fans out doubles at each level) and the attributes
// both augmentations add. Past it the compile fails instead of exhausting
// memory; the augmented schema, and everything that reads it, stays bounded.
inline constexpr std::size_t CONTEXT_TYPE_NODE_BUDGET = 1'000'000;

// The nodes written so far; a compile passes one budget to both augmentations.
struct ContextTypeBudget {
    std::size_t used = 0;

    // Counts `nodes` more; false once the total passes the budget.
    bool take(std::size_t nodes) {
        used += nodes;
        return used <= CONTEXT_TYPE_NODE_BUDGET;
    }
};

// "... more than {} type nodes ..." for an action whose context passed the budget.
std::string context_budget_message();

// Replaces, in place, every action context that names a type by the type it
// denotes. Contexts that are inline records are left alone. On failure the
// fragment keeps all of its old contexts.
std::expected<void, std::string> inline_action_contexts(cedar::SchemaFragment& fragment, ContextTypeBudget& budget);
std::expected<void, std::string> inline_action_contexts(cedar::SchemaFragment& fragment);

// Substitutes definitions for the common-type references of a JSON type, at
// every position (record attributes, set elements); a bare extension type name
// becomes its `__cedar::` form. A common type that contains itself (through
// an attribute or an element), or a substitution that would nest deeper than
// CONTEXT_MAX_NESTING or take the budget past CONTEXT_TYPE_NODE_BUDGET nodes,
// is refused with a message.
std::expected<cedar::json, std::string> resolve_json_type_refs(cedar::json value,
                                                               const JsonTypeDefinitions& definitions,
                                                               const std::vector<std::string>& extension_names,
                                                               ContextTypeBudget& budget);
std::expected<cedar::json, std::string> resolve_json_type_refs(cedar::json value,
                                                               const JsonTypeDefinitions& definitions,
                                                               const std::vector<std::string>& extension_names);

}  // namespace kestrum
