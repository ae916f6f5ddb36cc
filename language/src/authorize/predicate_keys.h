// How a summary reads an event predicate: the fields it compares with
// constants, those that must merely be there, those compared with terms of
// the decided event, and the one field an aggregate's variable reads. The
// fields compared with the decided event's terms make a key: an older event
// is kept under the key its fields give, and a decision looks up the key
// its terms give, so that both meet without rereading the history.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authorize/event_match.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/history.h"
#include "interpreter/value.h"

namespace kestrum::summaries {

// The fields compared with terms of the decided event, each with its term.
using KeyedFields = std::vector<std::pair<const std::string*, const Term*>>;

struct Pattern {
    // Its action and kind; nullptr: every event, whatever its action (and
    // then it constrains no field).
    const TemporalCondition::Predicate* predicate = nullptr;
    FieldConstants constants;
    std::vector<const std::string*> present;
    KeyedFields keyed;
    const std::string* bound_path = nullptr;
};

// `variable`: the one variable the predicate may bind (the aggregate's); any
// other variable, or none where one is required, leaves it unread.
std::optional<Pattern> read_pattern(const TemporalCondition::Predicate& predicate, const std::string* variable);

// Appends the equality keys of the keyed fields of the event at `position`;
// false when one of them is missing.
bool append_keyed_fields(const KeyedFields& keyed, History history, std::size_t position, std::string& out);

// The key of the event at `position`, or nullopt when no decision can make
// the predicate match it; `bound` receives the bound field's value.
std::optional<std::string> event_key(const Pattern& pattern, History history, std::size_t position,
                                     const Value** bound);

// The key the decided event asks for; nullopt when a term names nothing.
std::optional<std::string> decision_key(const Pattern& pattern, const Bindings& bindings);

}  // namespace kestrum::summaries
