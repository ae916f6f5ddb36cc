// Predicates read into the keys of events and decisions (see
// predicate_keys.h).
#include "authorize/predicate_keys.h"

#include <variant>

namespace kestrum::summaries {

// Sorts each argument by the kind of its term. For example, `{a: x, b: _, c: context.f, d: 3}`
// read with variable `x` gives bound `a`, present `b`, keyed `c` and constant `d`. The read fails
// on a second variable, on a variable other than `variable`, or on an aggregate or macro term.
std::optional<Pattern> read_pattern(const TemporalCondition::Predicate& predicate, const std::string* variable) {
    Pattern out;
    out.predicate = &predicate;
    for (const NamedArg& arg : predicate.args) {
        const Term& term = arg.value;
        if (const auto* v = std::get_if<Term::Variable>(&term.value)) {
            if (variable == nullptr || v->name != *variable || out.bound_path != nullptr) return std::nullopt;
            out.bound_path = &arg.path;
        } else if (std::holds_alternative<Term::Wildcard>(term.value)) {
            out.present.push_back(&arg.path);
        } else if (std::holds_alternative<Term::ContextField>(term.value) ||
                   std::holds_alternative<Term::ScopeField>(term.value)) {
            out.keyed.emplace_back(&arg.path, &term);
        } else if (std::holds_alternative<Term::AggregateTerm>(term.value) ||
                   std::holds_alternative<Term::MacroParam>(term.value) ||
                   std::holds_alternative<Term::MacroBinder>(term.value)) {
            return std::nullopt;
        } else {
            // A literal; an array naming the decided event resolves to nothing here.
            auto value = resolve_term(Bindings{}, term);
            if (!value) return std::nullopt;
            out.constants.emplace_back(&arg.path, *std::move(value));
        }
    }
    // When a variable is required, the predicate must actually bind it.
    if (variable != nullptr && out.bound_path == nullptr) return std::nullopt;
    return out;
}

// Fields are appended in `keyed` order, the same order `decision_key` uses, so that an event's key
// and a decision's key can meet.
bool append_keyed_fields(const KeyedFields& keyed, History history, std::size_t position, std::string& out) {
    for (const auto& [path, term] : keyed) {
        const Value* field = history.field(position, *path);
        if (field == nullptr) return false;
        append_equality_key(out, *field);
    }
    return true;
}

std::optional<std::string> event_key(const Pattern& pattern, History history, std::size_t position,
                                     const Value** bound) {
    // A null predicate skips the action and field checks entirely.
    if (pattern.predicate != nullptr && !event_fits(*pattern.predicate, pattern.constants, pattern.present, history, position)) return std::nullopt;
    std::string key;
    if (!append_keyed_fields(pattern.keyed, history, position, key)) return std::nullopt;
    if (pattern.bound_path != nullptr) {
        *bound = history.field(position, *pattern.bound_path);
        if (*bound == nullptr) return std::nullopt;
    }
    return key;
}

// Builds its key from the decided event's terms, in the same order as `append_keyed_fields` builds
// an event's key from its fields.
std::optional<std::string> decision_key(const Pattern& pattern, const Bindings& bindings) {
    std::string key;
    for (const auto& [path, term] : pattern.keyed) {
        auto value = resolve_term(bindings, *term);
        if (!value) return std::nullopt;
        append_equality_key(key, *value);
    }
    return key;
}

}  // namespace kestrum::summaries
