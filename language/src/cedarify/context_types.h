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

// Replaces, in place, every action context that names a type by the type it
// denotes. Contexts that are inline records are left alone. On failure the
// fragment keeps all of its old contexts.
std::expected<void, std::string> inline_action_contexts(cedar::SchemaFragment& fragment);

// Substitutes definitions for the common-type references of a JSON type, at
// every position (record attributes, set elements); a bare extension type name
// becomes its `__cedar::` form. A type that contains itself, or whose
// substitution would nest deeper than cedar::SCHEMA_MAX_NESTING or grow past
// cedar::SCHEMA_MAX_TYPE_NODES types, is refused with a message.
std::expected<cedar::json, std::string> resolve_json_type_refs(cedar::json value,
                                                               const JsonTypeDefinitions& definitions,
                                                               const std::vector<std::string>& extension_names);

}  // namespace kestrum
