// The past-time monitor for conditions without binders (see
// look_back_monitor.h).
//
// The condition is compiled into steps in bottom-up order. At every event
// each step's value there is computed from its operands' values there and,
// for a look-back, from what it kept of earlier events. Position j lies in
// the window of position i when j <= i, ts(j) <= ts(i) and
// ts(i) - ts(j) <= W. The meanings kept, with i the newest position:
// - `formerly within W X`: X held at some j in the window of i. Kept: the
//   time points at which X held; asked for one in [ts(i) - W, ts(i)].
// - `previous within W X`: i > 0, i - 1 lies in the window of i and X held
//   at i - 1. Kept: X's value at the position before.
// - `L since within W R`: R held at some j in the window of i and L at
//   every position in (j, i]. Kept: the time points at which R held since
//   L last failed (forgotten where it fails; R's own position counts).
// - relativized `previous` (Π the pin condition, X' = X with Π in front
//   unless anchored): X' held at some j < i in the window and Π at no
//   position of the window strictly between j and i. Kept: per time point
//   the newest position where X' or Π held, tagged X' when X' did. It holds
//   exactly when the newest such position in the window (before i) is
//   tagged X': any position where only Π held is newer than every X' below
//   it, and an X' position newer than every Π position has nothing between.
// - relativized `since`: R' held at some j in the window and L at every
//   position of the window in (j, i] where Π holds. The same, with breaks
//   (Π and not L) for Π and R' for X', position i included: R' wins at its
//   own position, as only the positions after j must keep L.
// While time points never decrease, the newest kept time point is the only
// one that can lie in a later window; once one goes back, every one is kept
// (time_marks.h), and the monitor is built again from the history in that
// mode.
//
// The condition reads the decided request in two ways: event predicates
// compare fields with its terms (the pins, `input.rid: context.input.rid`,
// `callerResource: resource`), and comparisons read it alone
// (`context.input.n > 0`), each one truth value per decision. The value of
// every step at a position is fixed once the position is taken in, given
// those values: they form the key of the state kept.
// - The comparisons' truth values pick a `World`: one set of state per
//   combination that decisions asked for, built from the history when
//   first asked for.
// - Within a world, the terms' values pick a table of state. Predicates
//   that compare fields with terms read a set of terms each (a level).
//   When the levels nest (the pins, then the pins and a request id), a table
//   is kept per level and values of that level's terms carried by some
//   event: a key is served by the table of its deepest level whose values
//   some event carried, or by the table of a key no event carried
//   (`unseen`). A table is made where an event first carries its values,
//   from the table that served them until then, and dropped once its state
//   equals that table's again (the state then evolves alike). When the
//   levels do not nest, a table is kept per whole key a decision asked for,
//   built from the history when first asked for.
// Every table takes in every event.
#include "authorize/look_back_monitor.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "authorize/pinned_forms.h"
#include "authorize/time_marks.h"
#include "base/internal_error.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

using C = TemporalCondition;

enum class Op : std::uint8_t { Event, Decided, Not, And, Or, Once, Previous, PinnedPrevious, Since, PinnedSince };

// Sets of decided-request terms that predicates read, at most; a condition
// with more (one predicate per set) is left to the evaluator.
constexpr std::size_t MAX_LEVELS = 255;

// Tags of the marks of the relativized forms: what held at the position.
constexpr std::uint8_t HELD = 1;   // X' of `previous`, R' of `since`
constexpr std::uint8_t OTHER = 2;  // Π alone, or a break

// Whether a term names a value without variables, aggregates or macro
// leftovers: a constant, or a value of the decided request.
bool plain_term(const Term& term) {
    if (std::holds_alternative<Term::Variable>(term.value) || std::holds_alternative<Term::AggregateTerm>(term.value) ||
        std::holds_alternative<Term::MacroParam>(term.value) ||
        std::holds_alternative<Term::MacroBinder>(term.value) || std::holds_alternative<Term::Wildcard>(term.value)) {
        return false;
    }
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        return std::all_of(array->elements.begin(), array->elements.end(), plain_term);
    }
    return true;
}

struct Keyed {
    const std::string* path;
    std::size_t term;  // into the monitor's terms
};

struct Step {
    Op op = Op::Event;
    std::size_t a = 0, b = 0;  // operands; `since`: the breaks in a, the right operand in b
    std::int64_t length = 0;
    // Event:
    const C::Predicate* predicate = nullptr;
    std::vector<std::pair<const std::string*, Value>> constants;
    std::vector<const std::string*> present;
    std::vector<Keyed> keyed;
    std::size_t level = 0;  // of the keyed terms
    // Decided: its comparison.
    const C::Compare* compare = nullptr;
    std::size_t bit = 0;
    // Look-backs: their marks, or for `previous` the operand's last value.
    std::size_t slot = 0;
};

// What one key keeps: per look-back its marks, per `previous` its operand's
// value at the position before, and whether the condition held at the
// newest position.
struct Table {
    std::vector<std::optional<std::string>> values;  // per term; none: no event carries it
    std::vector<TimeMarks> marks;
    std::vector<std::uint8_t> before;
    bool holds = false;
    bool same_state(const Table& other) const {
        return holds == other.holds && before == other.before && marks == other.marks;
    }
};

struct World {
    std::vector<bool> bits;  // per comparison
    Table unseen;
    std::unordered_map<std::string, Table> tables;  // by level and values
    std::size_t scan_at = 0;
};

class LookBackMonitor final : public MonitorSummary {
public:
    static std::unique_ptr<LookBackMonitor> read(const C& condition) {
        auto monitor = std::unique_ptr<LookBackMonitor>(new LookBackMonitor());
        if (!monitor->add(condition, 0)) return nullptr;
        monitor->finish();
        return monitor;
    }

    void observe(History history, std::size_t position) override {
        const std::int64_t now = history.timepoint(position);
        if (position > 0 && now < newest_time_ && !ordered_) {
            ordered_ = true;
            rebuild(history, position);
            return;
        }
        newest_time_ = position == 0 ? now : std::max(newest_time_, now);
        for (World& world : worlds_) take_in(history, position, world);
    }

    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        std::vector<bool> bits(bit_count_);
        for (const Step& step : steps_) {
            if (step.op != Op::Decided) continue;
            auto left = resolve_term(bindings, step.compare->left);
            auto right = resolve_term(bindings, step.compare->right);
            bits[step.bit] = left && right && compare_values(*left, step.compare->op, *right);
        }
        World* world = nullptr;
        for (World& w : worlds_) {
            if (w.bits == bits) world = &w;
        }
        if (world == nullptr) world = &new_world(history, i, std::move(bits));

        std::vector<std::optional<std::string>> values(terms_.size());
        for (std::size_t t = 0; t < terms_.size(); ++t) {
            // A term that names nothing matches no event: as a value no event carries.
            if (auto value = resolve_term(bindings, *terms_[t])) {
                values[t].emplace();
                append_equality_key(*values[t], *value);
            }
        }
        if (nested_) return serving(*world, values, levels_.size()).holds;
        const std::string id = whole_key(values);
        auto it = world->tables.find(id);
        if (it == world->tables.end()) {
            Table table = fresh(values);
            for (std::size_t p = 0; p <= i; ++p) {
                read_event(history, p);
                advance(history, p, *world, table);
            }
            it = world->tables.emplace(id, std::move(table)).first;
        }
        return it->second.holds;
    }

    std::size_t keys_kept() const override {
        std::size_t kept = 0;
        for (const World& world : worlds_) kept += world.tables.size();
        return kept;
    }
    std::size_t key_slots_moved() const override { return key_slots_moved_; }

private:
    LookBackMonitor() = default;

    std::size_t push(Step step) {
        steps_.push_back(std::move(step));
        return steps_.size() - 1;
    }
    std::size_t push(Op op, std::size_t a, std::size_t b = 0, std::int64_t length = 0) {
        Step step;
        step.op = op;
        step.a = a;
        step.b = b;
        step.length = length;
        return push(std::move(step));
    }

    std::optional<std::size_t> add(const C& condition, int depth) {
        if (depth > MAX_SUMMARY_DEPTH) return std::nullopt;
        auto length_of = [](const WithinSpec& within) -> std::optional<std::int64_t> {
            const auto* interval = std::get_if<Interval>(&within.value);
            if (interval == nullptr) return std::nullopt;
            return window_length(*interval);
        };
        if (const auto* p = std::get_if<C::Predicate>(&condition.kind)) return event_step(*p);
        if (const auto* n = std::get_if<C::Compare>(&condition.kind)) {
            if (!plain_term(n->left) || !plain_term(n->right)) return std::nullopt;
            Step step;
            step.op = Op::Decided;
            step.compare = n;
            step.bit = bit_count_++;
            return push(std::move(step));
        }
        if (const auto* n = std::get_if<C::Not>(&condition.kind)) {
            auto a = add(*n->body, depth + 1);
            if (!a) return std::nullopt;
            return push(Op::Not, *a);
        }
        if (std::holds_alternative<C::And>(condition.kind) || std::holds_alternative<C::Or>(condition.kind)) {
            const auto* n = std::get_if<C::And>(&condition.kind);
            const auto* o = std::get_if<C::Or>(&condition.kind);
            auto a = add(n != nullptr ? *n->left : *o->left, depth + 1);
            auto b = a ? add(n != nullptr ? *n->right : *o->right, depth + 1) : std::nullopt;
            if (!b) return std::nullopt;
            return push(n != nullptr ? Op::And : Op::Or, *a, *b);
        }
        if (const auto* n = std::get_if<C::Formerly>(&condition.kind)) {
            auto length = length_of(n->within);
            auto body = length ? add(*n->body, depth + 1) : std::nullopt;
            if (!body) return std::nullopt;
            return push(Op::Once, *body, 0, *length);
        }
        if (const auto* n = std::get_if<C::Previous>(&condition.kind)) {
            auto length = length_of(n->within);
            auto body = length ? add(*n->body, depth + 1) : std::nullopt;
            if (!body) return std::nullopt;
            return push(Op::Previous, *body, 0, *length);
        }
        if (const auto* n = std::get_if<C::Since>(&condition.kind)) {
            auto length = length_of(n->within);
            if (!length) return std::nullopt;
            auto left = add(*n->left, depth + 1);
            auto right = left ? add(*n->right, depth + 1) : std::nullopt;
            if (!right) return std::nullopt;
            return push(Op::Since, push(Op::Not, *left), *right, *length);
        }
        if (auto parts = pinned_previous_parts(condition)) {
            auto length = length_of(*parts->within);
            auto body = length ? add(*parts->body, depth + 1) : std::nullopt;
            auto pins = body ? add(*parts->pins, depth + 1) : std::nullopt;
            if (!pins) return std::nullopt;
            return push(Op::PinnedPrevious, *body, *pins, *length);
        }
        if (auto parts = pinned_since_parts(condition)) {
            auto length = length_of(*parts->within);
            auto pins = length ? add(*parts->pins, depth + 1) : std::nullopt;
            auto left = pins ? add(*parts->left, depth + 1) : std::nullopt;
            auto right = left ? add(*parts->right, depth + 1) : std::nullopt;
            if (!right) return std::nullopt;
            const std::size_t breaks = push(Op::And, *pins, push(Op::Not, *left));
            return push(Op::PinnedSince, breaks, *right, *length);
        }
        return std::nullopt;
    }

    std::optional<std::size_t> event_step(const C::Predicate& predicate) {
        Step step;
        step.op = Op::Event;
        step.predicate = &predicate;
        std::vector<std::size_t> level;
        for (const NamedArg& arg : predicate.args) {
            const Term& term = arg.value;
            if (std::holds_alternative<Term::Wildcard>(term.value)) {
                step.present.push_back(&arg.path);
                continue;
            }
            if (!plain_term(term)) return std::nullopt;
            if (auto constant = resolve_term(Bindings{}, term)) {
                step.constants.emplace_back(&arg.path, *std::move(constant));
                continue;
            }
            auto known = std::find_if(terms_.begin(), terms_.end(), [&](const Term* t) { return *t == term; });
            const auto index = static_cast<std::size_t>(known - terms_.begin());
            if (known == terms_.end()) terms_.push_back(&term);
            step.keyed.push_back(Keyed{&arg.path, index});
            level.push_back(index);
        }
        // Levels are told apart by one byte of a table's key.
        if (!step.keyed.empty() && levels_.size() >= MAX_LEVELS) return std::nullopt;
        if (!step.keyed.empty()) {
            std::sort(level.begin(), level.end());
            level.erase(std::unique(level.begin(), level.end()), level.end());
            auto known = std::find(levels_.begin(), levels_.end(), level);
            step.level = static_cast<std::size_t>(known - levels_.begin());
            if (known == levels_.end()) levels_.push_back(std::move(level));
        }
        return push(std::move(step));
    }

    // Orders the levels from the fewest terms up and lays out the state.
    void finish() {
        std::vector<std::size_t> order(levels_.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return levels_[a].size() < levels_[b].size(); });
        std::vector<std::size_t> rank(levels_.size());
        std::vector<std::vector<std::size_t>> sorted;
        for (std::size_t k = 0; k < order.size(); ++k) {
            rank[order[k]] = k;
            sorted.push_back(levels_[order[k]]);
        }
        levels_ = std::move(sorted);
        nested_ = true;
        for (std::size_t k = 1; k < levels_.size(); ++k) {
            nested_ = nested_ && std::includes(levels_[k].begin(), levels_[k].end(), levels_[k - 1].begin(),
                                               levels_[k - 1].end());
        }
        for (Step& step : steps_) {
            if (step.op == Op::Event && !step.keyed.empty()) step.level = rank[step.level];
            if (step.op == Op::Previous) {
                step.slot = before_count_++;
            } else if (step.op == Op::Once || step.op == Op::Since || step.op == Op::PinnedPrevious ||
                       step.op == Op::PinnedSince) {
                step.slot = marks_count_++;
            }
        }
        values_.assign(steps_.size(), false);
        keys_.assign(steps_.size(), {});
        matched_.assign(steps_.size(), false);
    }

    Table fresh(std::vector<std::optional<std::string>> values) const {
        Table table;
        table.values = std::move(values);
        table.marks.resize(marks_count_);
        table.before.assign(before_count_, 0);
        return table;
    }

    World& new_world(History history, std::size_t i, std::vector<bool> bits) {
        World& world = worlds_.emplace_back();
        world.bits = std::move(bits);
        world.unseen = fresh(std::vector<std::optional<std::string>>(terms_.size()));
        for (std::size_t p = 0; p <= i; ++p) take_in(history, p, world);
        return world;
    }

    // Every world built again from the history, keeping every time point.
    void rebuild(History history, std::size_t newest) {
        for (World& world : worlds_) {
            world.unseen = fresh(std::vector<std::optional<std::string>>(terms_.size()));
            if (nested_) {
                world.tables.clear();
            } else {
                for (auto& [id, table] : world.tables) table = fresh(std::move(table.values));
            }
        }
        newest_time_ = history.timepoint(0);
        for (std::size_t p = 0; p <= newest; ++p) {
            newest_time_ = std::max(newest_time_, history.timepoint(p));
            for (World& world : worlds_) take_in(history, p, world);
        }
    }

    // Reads what the event predicates see of the event at `position`: whether
    // each matches, but for its keyed fields, and the values of those.
    void read_event(History history, std::size_t position) {
        if (read_at_ == position) return;
        read_at_ = position;
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            if (step.op != Op::Event) continue;
            matched_[k] = matches(step, history, position);
        }
    }

    bool matches(const Step& step, History history, std::size_t position) {
        const std::size_t k = static_cast<std::size_t>(&step - steps_.data());
        const C::Predicate& p = *step.predicate;
        if (!history.is_event(position, p.action_path, p.action_id, p.event_kind)) return false;
        for (const auto& [path, value] : step.constants) {
            const Value* field = history.field(position, *path);
            if (field == nullptr || !values_equal(*field, value)) return false;
        }
        for (const std::string* path : step.present) {
            if (history.field(position, *path) == nullptr) return false;
        }
        std::vector<std::string>& keys = keys_[k];
        keys.assign(terms_.size(), std::string());
        std::vector<bool> seen(terms_.size(), false);
        for (const Keyed& keyed : step.keyed) {
            const Value* field = history.field(position, *keyed.path);
            if (field == nullptr) return false;
            std::string key;
            append_equality_key(key, *field);
            // Two fields compared with one term must agree with each other.
            if (seen[keyed.term] && keys[keyed.term] != key) return false;
            seen[keyed.term] = true;
            keys[keyed.term] = std::move(key);
        }
        return true;
    }

    std::string level_key(std::size_t level, const std::vector<std::optional<std::string>>& values) const {
        std::string id(1, static_cast<char>(level));
        for (std::size_t t : levels_[level]) id += *values[t];
        return id;
    }

    static std::string whole_key(const std::vector<std::optional<std::string>>& values) {
        std::string id;
        for (const auto& value : values) {
            id += value ? '1' : '0';
            if (value) id += *value;
        }
        return id;
    }

    // The table serving `values` among the levels below `below`.
    Table& serving(World& world, const std::vector<std::optional<std::string>>& values, std::size_t below) {
        for (std::size_t level = below; level-- > 0;) {
            const bool carried = std::all_of(levels_[level].begin(), levels_[level].end(),
                                             [&](std::size_t t) { return values[t].has_value(); });
            if (!carried) continue;
            auto it = world.tables.find(level_key(level, values));
            if (it != world.tables.end()) return it->second;
        }
        return world.unseen;
    }

    void take_in(History history, std::size_t position, World& world) {
        read_event(history, position);
        if (nested_) {
            for (std::size_t k = 0; k < steps_.size(); ++k) {
                const Step& step = steps_[k];
                if (step.op != Op::Event || step.keyed.empty() || !matched_[k]) continue;
                std::vector<std::optional<std::string>> values(terms_.size());
                for (std::size_t t : levels_[step.level]) values[t] = keys_[k][t];
                const std::string id = level_key(step.level, values);
                if (world.tables.contains(id)) continue;
                Table table = serving(world, values, step.level);
                table.values = std::move(values);
                world.tables.emplace(id, std::move(table));
            }
        }
        advance(history, position, world, world.unseen);
        for (auto& [id, table] : world.tables) {
            ++key_slots_moved_;
            advance(history, position, world, table);
        }
        if (nested_ && world.tables.size() >= world.scan_at) drop_served_alike(world);
    }

    // Drops the tables whose state equals that of the table that would
    // serve their keys without them.
    void drop_served_alike(World& world) {
        for (auto it = world.tables.begin(); it != world.tables.end();) {
            const std::size_t level = static_cast<unsigned char>(it->first[0]);
            const Table& other = serving(world, it->second.values, level);
            it = it->second.same_state(other) ? world.tables.erase(it) : std::next(it);
        }
        world.scan_at = std::max<std::size_t>(FIRST_SCAN_SIZE, 2 * world.tables.size());
    }

    bool event_value(const Step& step, std::size_t k, const Table& table) const {
        if (!matched_[k]) return false;
        for (const Keyed& keyed : step.keyed) {
            const auto& mine = table.values[keyed.term];
            if (!mine || *mine != keys_[k][keyed.term]) return false;
        }
        return true;
    }

    void advance(History history, std::size_t position, const World& world, Table& table) {
        const std::int64_t now = history.timepoint(position);
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            bool value = false;
            switch (step.op) {
                case Op::Event: value = event_value(step, k, table); break;
                case Op::Decided: value = world.bits[step.bit]; break;
                case Op::Not: value = !values_[step.a]; break;
                case Op::And: value = values_[step.a] && values_[step.b]; break;
                case Op::Or: value = values_[step.a] || values_[step.b]; break;
                case Op::Once: {
                    TimeMarks& marks = table.marks[step.slot];
                    if (values_[step.a]) marks.put(now, position, HELD, ordered_);
                    value = marks.newest_within(now, step.length).has_value();
                    break;
                }
                case Op::Previous: {
                    std::uint8_t& before = table.before[step.slot];
                    value = position > 0 && before != 0 && in_window(history, position, position - 1, step.length);
                    before = values_[step.a] ? 1 : 0;
                    break;
                }
                case Op::PinnedPrevious: {
                    TimeMarks& marks = table.marks[step.slot];
                    const auto newest = marks.newest_within(now, step.length);
                    value = newest && newest->tag == HELD;
                    if (values_[step.a]) {
                        marks.put(now, position, HELD, ordered_);
                    } else if (values_[step.b]) {
                        marks.put(now, position, OTHER, ordered_);
                    }
                    break;
                }
                case Op::Since: {
                    TimeMarks& marks = table.marks[step.slot];
                    if (values_[step.a]) marks.clear();
                    if (values_[step.b]) marks.put(now, position, HELD, ordered_);
                    value = marks.newest_within(now, step.length).has_value();
                    break;
                }
                case Op::PinnedSince: {
                    TimeMarks& marks = table.marks[step.slot];
                    if (values_[step.b]) {
                        marks.put(now, position, HELD, ordered_);
                    } else if (values_[step.a]) {
                        marks.put(now, position, OTHER, ordered_);
                    }
                    const auto newest = marks.newest_within(now, step.length);
                    value = newest && newest->tag == HELD;
                    break;
                }
            }
            values_[k] = value;
        }
        table.holds = values_.back();
    }

    // Tables this few are not scanned: what they keep is small anyway.
    static constexpr std::size_t FIRST_SCAN_SIZE = 4;

    std::vector<Step> steps_;  // operands before the steps that read them; the condition last
    std::vector<const Term*> terms_;                // of the decided request, compared with fields
    std::vector<std::vector<std::size_t>> levels_;  // the sets of terms predicates read, fewest first
    bool nested_ = true;                            // each level holds the one below
    std::size_t bit_count_ = 0;
    std::size_t marks_count_ = 0;
    std::size_t before_count_ = 0;
    std::vector<World> worlds_;
    bool ordered_ = false;  // time points went back: every mark kept
    std::int64_t newest_time_ = 0;
    // The event read last, per event step: whether it matched, and its keyed fields' values.
    std::size_t read_at_ = static_cast<std::size_t>(-1);
    std::vector<bool> matched_;
    std::vector<std::vector<std::string>> keys_;
    std::vector<bool> values_;  // per step, at the position being taken in
    std::size_t key_slots_moved_ = 0;
};

}  // namespace

std::unique_ptr<MonitorSummary> judge_look_backs(const TemporalCondition& condition) {
    return LookBackMonitor::read(condition);
}

}  // namespace kestrum
