// What one older event settles of a predicate on its own, without the
// decided event: its action and kind, the fields that must equal constants
// and the fields that must merely be there. Both incremental engines read
// predicates this way before they look at the fields keyed by the decided
// event.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "authorize/look_back_forms.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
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

// A predicate's fields as the look-back monitors read them: those that must
// equal constants, those that must be there, and those compared with terms
// of the decided event.
struct FieldReading {
    FieldConstants constants;
    std::vector<const std::string*> present;
    std::vector<std::pair<const std::string*, std::size_t>> keyed;  // a field and the term it is compared with
    std::vector<std::size_t> level;                                  // the terms, sorted, once each
};

// Reads `predicate`'s fields into `reading`, numbering the terms by their
// place in `terms`, which takes in those it does not hold yet; false where a
// term is not plain (look_back_forms.h).
inline bool read_fields(const TemporalCondition::Predicate& predicate, std::vector<const Term*>& terms,
                        FieldReading& reading) {
    for (const NamedArg& arg : predicate.args) {
        const Term& term = arg.value;
        if (std::holds_alternative<Term::Wildcard>(term.value)) {
            reading.present.push_back(&arg.path);
            continue;
        }
        if (!look_back_forms::plain_term(term)) return false;
        if (auto constant = resolve_term(Bindings{}, term)) {
            reading.constants.emplace_back(&arg.path, *std::move(constant));
            continue;
        }
        auto known = std::find_if(terms.begin(), terms.end(), [&](const Term* t) { return *t == term; });
        const auto index = static_cast<std::size_t>(known - terms.begin());
        if (known == terms.end()) terms.push_back(&term);
        reading.keyed.emplace_back(&arg.path, index);
        reading.level.push_back(index);
    }
    std::sort(reading.level.begin(), reading.level.end());
    reading.level.erase(std::unique(reading.level.begin(), reading.level.end()), reading.level.end());
    return true;
}

}  // namespace kestrum
