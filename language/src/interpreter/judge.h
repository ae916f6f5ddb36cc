// The temporal evaluator at work on one decision: the rules of eval.h and
// occurrences.h, with the work they would repeat done once.
//
// A `Judge` is made for one history and one decided event and lives while
// that event's monitors are judged. It remembers:
// - which variables each sub-condition reads from its environment; a
//   sub-condition that reads none ("closed") has one truth per position,
//   which is computed once;
// - for a look-back over a closed body tied to a time point (`formerly
//   (P && tp(t))`), the positions inside the window where the body holds, so
//   that counting or finding them inside a range of positions is a search.
// Duplicate rows are found by hashing their equality key text instead of
// comparing every pair. A look-back whose body ties a time-point variable
// that is already bound examines that one position, and one whose later
// conjuncts bound the variable (`tj < tk && tk < ti`) examines only that
// range. `since` keeps, while it steps back, whether its left operand has
// held at every later position, instead of re-checking them per candidate.
//
// None of this changes a result: the plain evaluator in reference_eval.h is
// the definition, and a seeded differential test compares the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/occurrences.h"

namespace kestrum {

class Judge {
public:
    explicit Judge(History history) : history_(history) {}
    Judge(const Judge&) = delete;
    Judge& operator=(const Judge&) = delete;

    // `eval`: whether the condition holds at `i`.
    bool holds(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // `match_occurrences`: every row, in the plain evaluator's order.
    std::vector<BindingRow> rows(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // Whether `rows` would give at least one row; stops at the first.
    bool has_row(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // `resolve_operand`.
    std::optional<Value> operand(const Bindings& bindings, std::size_t i, const Term& term);

    History history() const { return history_; }

    // What is known of one sub-condition.
    struct Facts {
        std::vector<std::string> free;  // names it reads from its environment, sorted
        std::vector<std::int8_t> truth;  // closed only: per position, -1 unknown, else 0 or 1
    };
    const Facts& facts(const TemporalCondition& condition);
    bool closed(const TemporalCondition& condition) { return facts(condition).free.empty(); }

    // A look-back of the form `formerly within W (closed && ... && tp(v))`.
    struct TiedLookBack {
        const TemporalCondition::Formerly* formerly;
        std::string variable;  // v
    };
    // Positions up to `i`, inside the window, where the closed conjuncts hold.
    const std::vector<std::size_t>& tied_positions(std::size_t i, const Bindings& bindings,
                                                   const TiedLookBack& look_back);

private:
    History history_;
    std::unordered_map<const TemporalCondition*, Facts> facts_;
    std::map<std::pair<const TemporalCondition::Formerly*, std::size_t>, std::vector<std::size_t>> tied_;
};

// The condition's conjuncts: the operands of its `&&` chain, left to right
// (the condition alone when it is not a conjunction).
std::vector<const TemporalCondition*> conjuncts(const TemporalCondition& condition);

}  // namespace kestrum
