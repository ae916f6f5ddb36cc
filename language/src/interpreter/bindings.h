// The environment temporal conditions are judged in, and the matching of one
// predicate against one event of the history.
//
// The environment of a decided event names its request context ("context.a.b")
// and its principal and resource ("@principal", "@principal.dept", ...) by
// dotted paths, each bound to a copy of the value it reaches; predicates add
// plain variable names as they match. Nested values are walked with an
// explicit work list, so any depth of record is safe.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/history.h"
#include "interpreter/value.h"

namespace kestrum {

// Binding name to value, ordered by bytes.
using Bindings = std::map<std::string, Value, std::less<>>;

// The environment of the event at `position` (inside the history).
Bindings event_bindings(History history, std::size_t position);

// Binds `key` to `value` and, for a Record, every dotted path into it.
void bind_flattened(Bindings& bindings, std::string_view key, const Value& value);

// Binds "@" + scope, and for an entity its attributes and its id and type.
void bind_scope_entity(Bindings& bindings, std::string_view scope, const Value& value,
                       const TraceEvent& event);

// The value a string literal stands for in the environment `bindings`
// describes: a string, or the value of the type it meets there (see
// `Term::Str`); nullopt for a text that spells no value of that type.
std::optional<Value> literal_value(const Bindings& bindings, const Term::Str& literal);

// The value a term stands for, or nullopt when it names nothing bound.
std::optional<Value> resolve_term(const Bindings& bindings, const Term& term);

// Matches a predicate against the event at `position`; on a match, the
// variables the match binds (only those).
std::optional<Bindings> match_predicate(History history, std::size_t position,
                                        const Bindings& bindings,
                                        const TemporalCondition::Predicate& predicate);

// Matches a predicate's named arguments against the fields of the event at `position`.
std::optional<Bindings> match_fields(const Bindings& bindings, History history, std::size_t position,
                                     std::span<const NamedArg> named_args);

// Appends the dotted field paths that matching the predicates of `condition`
// (at any depth, aggregates included) can read. False when the condition
// holds a form whose reads are not known here (a macro left unexpanded):
// then any field may be read.
bool append_fields_read(const TemporalCondition& condition, std::vector<std::string>& paths);

// Appends the names of the decided event's environment ("context.a.b",
// "@principal.dept") that judging `condition` can look up. False, as for
// `append_fields_read`, when its reads are not known.
bool append_environment_read(const TemporalCondition& condition, std::vector<std::string>& names);

// The field of `args` at a dotted path, descending through Records; nullptr
// when a segment is missing or a value on the way is not a Record.
const Value* field_at(const ValueMap& args, std::string_view path);

// Stops unless `position` lies inside the history; `who` names the caller.
void require_position(History history, std::size_t position, std::string_view who);

}  // namespace kestrum
