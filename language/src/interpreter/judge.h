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
//   that counting or finding them inside a range of positions is a search;
// - for a look-back or `exists` over an open body, and for an aggregate, the
//   answer at each position under each set of values of the variables it
//   reads, so that nested look-backs sharing a variable judge each inner one
//   once per position and value instead of once per path leading to it.
// Duplicate rows are found by hashing their equality key text instead of
// comparing every pair. Where only the set of rows matters (`exists`, the
// aggregates, a conjunction asked for one row), the duplicates that gather
// from several positions are dropped as the rows are made; `rows` alone keeps
// them all, as its contract says. A look-back
// whose body ties a time-point variable that is already bound examines that
// one position, and one whose later conjuncts bound the variable
// (`tj < tk && tk < ti`) examines only that range. `since` keeps, while it steps back, whether its left operand has
// held at every later position, instead of re-checking them per candidate.
//
// None of this changes a result: the plain evaluator in reference_eval.h is
// the definition, and a seeded differential test compares the two.
//
// A judge serves one environment: the decided event's, extended only by the
// variables conditions bind. It counts its work in steps (a judgement, a
// position examined, a row combined; more for what it keeps) and stops past
// its limit: from then on every answer is empty and `exhausted` is true, so
// the caller must turn the decision into a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/occurrences.h"

namespace kestrum {

// Steps one decision may spend judging its monitors. Sharing and remembering
// keep ordinary monitors polynomial in the history's length; this bounds what
// remains (many variables each ranging over the whole history), so that one
// request cannot hold the process for long or fill its memory.
inline constexpr std::uint64_t JUDGE_WORK_LIMIT = 20'000'000;
// The steps charged for each row made and each answer remembered, for the
// memory it holds: under the limit, at most five million of them.
inline constexpr std::uint64_t JUDGE_ROW_STEPS = 4;
// For the evaluator's own entry points (`eval`, `match_occurrences`), which
// tests and tools call with inputs they chose.
inline constexpr std::uint64_t JUDGE_UNLIMITED = UINT64_MAX;

// The failure once a decision's judge passed JUDGE_WORK_LIMIT while judging
// the monitor `monitor_key`.
std::string work_limit_message(std::string_view monitor_key, std::uint64_t limit = JUDGE_WORK_LIMIT);

class Judge {
public:
    explicit Judge(History history, std::uint64_t work_limit = JUDGE_WORK_LIMIT)
        : history_(history), work_limit_(work_limit) {}
    Judge(const Judge&) = delete;
    Judge& operator=(const Judge&) = delete;

    // `eval`: whether the condition holds at `i`.
    bool holds(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // `match_occurrences`: every row, in the plain evaluator's order.
    std::vector<BindingRow> rows(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // The same set of rows as `rows`, in no promised order, without the
    // duplicates that look-backs, disjunctions and `exists` gather.
    std::vector<BindingRow> row_set(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // Whether `rows` would give at least one row; stops at the first.
    bool has_row(std::size_t i, const Bindings& bindings, const TemporalCondition& condition);
    // `resolve_operand`.
    std::optional<Value> operand(const Bindings& bindings, std::size_t i, const Term& term);

    History history() const { return history_; }

    // Counts `units` steps; false once the work limit is passed.
    bool step(std::uint64_t units = 1) {
        work_ += units;
        if (work_ > work_limit_) exhausted_ = true;
        return !exhausted_;
    }
    // Whether the work limit was passed: every answer since then is void.
    bool exhausted() const { return exhausted_; }
    std::uint64_t work() const { return work_; }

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
    // Answers kept by a key made of bound values, which requests choose.
    template <typename Answer>
    using KeptBy = std::unordered_map<std::string, Answer, base::TextHash>;

    // The facts of a sub-condition, made on first need; a closed one's truths
    // are filled in as they are judged.
    Facts& known_facts(const TemporalCondition& condition);
    // One question (`question` tells them apart in `kept`) about `node` at
    // `i`: one step, and for a look-back or `exists` the answer is kept per
    // values of what the node reads, for JUDGE_ROW_STEPS more per answer and
    // per row it holds. Past the work limit, an empty answer.
    template <typename Answer, typename Compute>
    Answer remembered(KeptBy<Answer>& kept, char question, const TemporalCondition& node,
                      std::size_t i, const Bindings& bindings, Compute compute);

    // The key of a remembered answer: the question, the node, the position
    // and the values (or absence) of the variables the node reads.
    static std::string memo_key(char question, const void* node, std::size_t i,
                                const std::vector<std::string>& reads, const Bindings& bindings);

    History history_;
    std::uint64_t work_limit_;
    std::uint64_t work_ = 0;
    bool exhausted_ = false;
    std::unordered_map<const TemporalCondition*, Facts> facts_;
    std::map<std::pair<const TemporalCondition::Formerly*, std::size_t>, std::vector<std::size_t>> tied_;
    KeptBy<bool> truths_;
    KeptBy<std::vector<BindingRow>> row_sets_;
    KeptBy<std::optional<Value>> operands_;
};

// The condition's conjuncts: the operands of its `&&` chain, left to right
// (the condition alone when it is not a conjunction).
std::vector<const TemporalCondition*> conjuncts(const TemporalCondition& condition);

}  // namespace kestrum
