// What one older event settles of a predicate on its own, without the
// decided event: its action and kind, the fields that must equal constants
// and the fields that must merely be there. Both incremental engines read
// predicates this way before they look at the fields keyed by the decided
// event.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/history.h"
#include "interpreter/value.h"

namespace kestrum {

using FieldConstants = std::vector<std::pair<const std::string*, Value>>;

inline bool event_fits(const TemporalCondition::Predicate& predicate, const FieldConstants& constants,
                       const std::vector<const std::string*>& present, History history, std::size_t position) {
    if (!history.is_event(position, predicate.action_path, predicate.action_id, predicate.event_kind)) return false;
    for (const auto& [path, value] : constants) {
        const Value* field = history.field(position, *path);
        if (field == nullptr || !values_equal(*field, value)) return false;
    }
    for (const std::string* path : present) {
        if (history.field(position, *path) == nullptr) return false;
    }
    return true;
}

}  // namespace kestrum
