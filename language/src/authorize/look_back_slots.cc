// Look-backs without binders of their own, judged by their slots per key:
// the newest position or two at which each sub-condition's operands held,
// one table per key, caught up lazily. Past a number of keys that take in
// every event, the look-back monitor judges instead.
#include "authorize/look_back_slots.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "authorize/look_back_monitor.h"
#include "authorize/pinned_forms.h"
#include "authorize/predicate_keys.h"
#include "base/internal_error.h"
#include "interpreter/eval.h"

namespace kestrum::summaries {
namespace {

using C = TemporalCondition;

const Interval* interval_of(const WithinSpec& within) { return std::get_if<Interval>(&within.value); }

template <typename Node>
const Node* as(const C& condition) {
    return std::get_if<Node>(&condition.kind);
}

// A condition built from event predicates with `!`, `&&`, `||`, `formerly`,
// `previous`, `since` and the pinned forms of `previous` and `since`, judged
// by the past-time monitor: its sub-conditions in bottom-up order, each
// judged at every event from its operands' values there and the newest
// position or two at which an operand held before, so that judging the
// newest event costs the size of the condition. With time points that never
// decrease, a look-back's newest candidate is its best one: an older
// position is no nearer the window.
//
// The pinned forms are judged for what they mean, not as written (with
// time-point variables and counts): `previous` holds when the newest
// position before the decided one at which its body held lies inside the
// window and no pinned position lies strictly between them; `L since R`
// holds when the newest position at which R held lies inside the window and
// no pinned position after it broke L.
//
// The predicates may compare fields with constants and with terms of the
// decided event, all of them with the same fields to the same terms (the
// pins, say): their values form the event's key, and a predicate reading
// them holds at an event only for the decisions that ask for its key
// ("its own" events; the others are foreign to it). One table of slots
// serves every key no event carried (`unseen_`), another each key whose
// slots differ from it.
//
// At a foreign event a key's look-backs see what the unseen table sees,
// unless an operand reads a look-back that depends on the key (nested pinned
// look-backs) and is not held false there. A predicate that reads the key
// holds it false: the pins put in front of a body, or the pinned fields a
// compiled program's predicates carry, as no foreign event has the key's
// values. A predicate that does not read the key leaves it open (`login &&
// previous within 1m view` over predicates without pins: at anyone's login
// it asks whether a view, by anyone, came no earlier than the key's own last
// event).
// A key's table is brought up to date only at its own events and decisions,
// by taking from the unseen table the positions it took since (`catch_up`),
// while the look-backs that others read agree with the unseen table's at
// every foreign event to come (`settled`); until they do, the table takes in
// every event. In the example that is until the next view, by anyone, so an
// event costs the condition's size times the few keys whose events came
// since, whatever the number of keys. A look-back that only the key's own
// events move (its operands all read the key), read by another through a
// predicate without pins, settles only once it fails for good, at the
// latest when its positions leave the window: until then its key takes in
// every event.
// A key whose slots become those of the unseen table is dropped, which
// happens once its events have left the windows; tables are checked for
// that whenever their number has doubled.
class LookBackSlots final : public Node {
public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    enum class Op : std::uint8_t { Event, Fixed, Not, And, Or, Once, Previous, PinnedPrevious, Since };
    // A step's value at an event foreign to the key: fixed, the same for
    // every key (what the unseen table computes), or depending on the key's
    // own slots. A predicate that reads the key fails there, and fixes the
    // `&&` above it: the pins put in front of a look-back's body keep that
    // body false at foreign events, however deep the look-backs inside it.
    enum class AtForeign : std::uint8_t { False, True, Same, Varies };
    struct Step {
        Op op = Op::Event;
        std::size_t a = 0, b = 0;  // operand steps: Since has the break in a, the right operand in b
        std::int64_t length = 0;
        std::optional<Pattern> pattern;  // Event
        bool fixed = false;              // Fixed: its value everywhere
        bool keyed = false;              // its value may depend on the decision's key
        AtForeign at_foreign = AtForeign::Same;
        std::size_t slot = 0;            // the first of its slots in its table (look-backs)
    };

    // nullptr when the condition is not of these shapes.
    static std::unique_ptr<LookBackSlots> read(const C& condition) {
        auto slots = std::unique_ptr<LookBackSlots>(new LookBackSlots());
        auto root = slots->add(condition, 0);
        if (!root) return nullptr;
        slots->finish();
        return slots;
    }

    void observe(History history, std::size_t position) override {
        if (position > 0 && history.timepoint(position) < history.timepoint(position - 1)) {
            // Summaries are dropped before this: windows are trimmed by time.
            base::internal_error("LookBackSlots: time points went back");
        }
        advance_shared(history, position);
        if (keyed_slot_count_ == 0) return;
        if (by_key_.size() >= scan_at_) drop_unneeded(history, position - 1);
        std::optional<std::string> key = event_key_of(history, position);
        Table* own = nullptr;
        if (key) {
            // A new key saw only foreign events: the unseen table's slots.
            own = &by_key_.try_emplace(*key, unseen_).first->second;
            catch_up(history, position - 1, *own);
            advance(history, position, *own, true);
        }
        advance(history, position, unseen_, false);
        for (std::size_t k = 0; k < unsettled_.size();) {
            Table& table = *unsettled_[k];
            if (&table != own) advance(history, position, table, false);
            if (settled(history, position, table)) {
                table.unsettled = false;
                unsettled_[k] = unsettled_.back();
                unsettled_.pop_back();
            } else {
                ++k;
            }
        }
        if (own == nullptr) return;
        if (!own->unsettled && !settled(history, position, *own)) {
            own->unsettled = true;
            unsettled_.push_back(own);
        }
        // Equal slots settle every look-back, so the table is not in `unsettled_`.
        if (*own == unseen_) by_key_.erase(*key);
    }

    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        if (!steps_.back().keyed) return shared_.holds;
        std::string key;
        for (const auto& [path, term] : key_fields_) {
            auto value = resolve_term(bindings, *term);
            // A term that names nothing matches no event: the key never seen.
            if (!value) return unseen_.holds;
            append_equality_key(key, *value);
        }
        auto it = by_key_.find(key);
        if (it == by_key_.end()) return unseen_.holds;
        Table& table = it->second;
        if (table.synced != i) {
            // The decided event is foreign to the key it asks for.
            catch_up(history, i, table);
            table.holds = foreign_value(history, i, table);
        }
        return table.holds;
    }

    std::size_t keys_kept() const override { return by_key_.size(); }
    std::size_t key_slots_moved() const override { return key_slots_moved_; }
    // The keys whose tables take in every event.
    std::size_t unsettled() const { return unsettled_.size(); }

private:
    // What one key, or every key alike, keeps: the slots of its look-backs,
    // the position they are up to date with, and whether the condition held
    // there.
    struct Table {
        std::vector<std::size_t> slots;
        std::size_t synced = NONE;
        bool holds = false;
        bool unsettled = false;  // in `unsettled_`
        // Tables up to date with one position: the same from then on.
        bool operator==(const Table& other) const { return slots == other.slots && holds == other.holds; }
    };

    // The newest positions (one or two) at which a look-back's operand held.
    struct Chain {
        std::size_t operand;
        std::size_t slot;
        std::size_t depth;
        std::int64_t length;
    };

    LookBackSlots() = default;

    std::optional<std::size_t> push(Step step) {
        steps_.push_back(std::move(step));
        return steps_.size() - 1;
    }
    std::optional<std::size_t> push(Op op, std::size_t a, std::size_t b = 0, std::int64_t length = 0) {
        Step step;
        step.op = op;
        step.a = a;
        step.b = b;
        step.length = length;
        return push(std::move(step));
    }

    std::optional<std::size_t> add(const C& condition, int depth) {
        if (depth > MAX_SUMMARY_DEPTH) return std::nullopt;
        auto unary = [&](Op op, const C& body, std::int64_t length) -> std::optional<std::size_t> {
            auto a = add(body, depth + 1);
            if (!a) return std::nullopt;
            return push(op, *a, 0, length);
        };
        auto binary = [&](Op op, const C& left, const C& right, std::int64_t length) -> std::optional<std::size_t> {
            auto a = add(left, depth + 1);
            auto b = a ? add(right, depth + 1) : std::nullopt;
            if (!b) return std::nullopt;
            return push(op, *a, *b, length);
        };
        if (const auto* p = as<C::Predicate>(condition)) return event_step(*p);
        if (const auto* n = as<C::Compare>(condition)) return fixed_step(*n);
        if (const auto* n = as<C::Not>(condition)) return unary(Op::Not, *n->body, 0);
        if (const auto* n = as<C::And>(condition)) return binary(Op::And, *n->left, *n->right, 0);
        if (const auto* n = as<C::Or>(condition)) return binary(Op::Or, *n->left, *n->right, 0);
        if (const auto* n = as<C::Formerly>(condition)) {
            const Interval* interval = interval_of(n->within);
            if (interval == nullptr) return std::nullopt;
            return unary(Op::Once, *n->body, window_length(*interval));
        }
        if (const auto* n = as<C::Previous>(condition)) {
            const Interval* interval = interval_of(n->within);
            if (interval == nullptr) return std::nullopt;
            return unary(Op::Previous, *n->body, window_length(*interval));
        }
        if (const auto* n = as<C::Since>(condition)) {
            const Interval* interval = interval_of(n->within);
            if (interval == nullptr) return std::nullopt;
            // It breaks where the left operand fails.
            auto left = add(*n->left, depth + 1);
            if (!left) return std::nullopt;
            auto breaks = push(Op::Not, *left);
            auto right = add(*n->right, depth + 1);
            if (!right) return std::nullopt;
            return push(Op::Since, *breaks, *right, window_length(*interval));
        }
        if (auto parts = pinned_previous_parts(condition)) {
            const Interval* interval = interval_of(*parts->within);
            if (interval == nullptr) return std::nullopt;
            return binary(Op::PinnedPrevious, *parts->body, *parts->pins, window_length(*interval));
        }
        if (auto parts = pinned_since_parts(condition)) {
            const Interval* interval = interval_of(*parts->within);
            if (interval == nullptr) return std::nullopt;
            // It breaks at a pinned position where the left operand fails.
            auto pins = add(*parts->pins, depth + 1);
            auto left = pins ? add(*parts->left, depth + 1) : std::nullopt;
            if (!left) return std::nullopt;
            auto fails = push(Op::Not, *left);
            auto breaks = push(Op::And, *pins, *fails);
            auto right = add(*parts->right, depth + 1);
            if (!right) return std::nullopt;
            return push(Op::Since, *breaks, *right, window_length(*interval));
        }
        return std::nullopt;
    }

    std::optional<std::size_t> event_step(const C::Predicate& predicate) {
        auto pattern = read_pattern(predicate, nullptr);
        if (!pattern) return std::nullopt;
        Step step;
        step.pattern = std::move(pattern);
        step.keyed = !step.pattern->keyed.empty();
        if (step.keyed) {
            if (key_fields_.empty()) {
                key_fields_ = step.pattern->keyed;
            } else if (!same_fields(key_fields_, step.pattern->keyed)) {
                return std::nullopt;
            }
        }
        return push(std::move(step));
    }

    // A comparison of literals: the same at every position for every decision.
    std::optional<std::size_t> fixed_step(const C::Compare& compare) {
        auto literal = [](const Term& term) -> std::optional<Value> {
            if (!std::holds_alternative<Term::Integer>(term.value) && !std::holds_alternative<Term::Decimal>(term.value) &&
                !std::holds_alternative<Term::Str>(term.value) && !std::holds_alternative<Term::Bool>(term.value) &&
                !std::holds_alternative<Term::Entity>(term.value)) {
                return std::nullopt;
            }
            return resolve_term(Bindings{}, term);
        };
        auto left = literal(compare.left);
        auto right = literal(compare.right);
        if (!left || !right) return std::nullopt;
        Step step;
        step.op = Op::Fixed;
        step.fixed = compare_values(*left, compare.op, *right);
        return push(std::move(step));
    }

    using Fields = KeyedFields;
    static bool same_fields(const Fields& a, const Fields& b) {
        auto within = [](const Fields& x, const Fields& y) {
            return std::all_of(x.begin(), x.end(), [&](const auto& f) {
                return std::any_of(y.begin(), y.end(),
                                   [&](const auto& g) { return *f.first == *g.first && *f.second == *g.second; });
            });
        };
        return within(a, b) && within(b, a);
    }

    static bool takes_two(Op op) {
        return op == Op::And || op == Op::Or || op == Op::PinnedPrevious || op == Op::Since;
    }
    static bool looks_back(Op op) {
        return op == Op::Once || op == Op::Previous || op == Op::PinnedPrevious || op == Op::Since;
    }

    AtForeign at_foreign(const Step& step) const {
        using enum AtForeign;
        if (step.op == Op::Fixed) return step.fixed ? True : False;
        if (!step.keyed) return Same;
        auto operand = [&](std::size_t k) { return steps_[k].at_foreign; };
        switch (step.op) {
            case Op::Event: return False;
            case Op::Not: {
                const AtForeign a = operand(step.a);
                return a == False ? True : (a == True ? False : a);
            }
            case Op::And:
            case Op::Or: {
                // `dominant` decides the operator alone; the other leaves the
                // second operand to decide.
                const AtForeign dominant = step.op == Op::And ? False : True;
                const AtForeign a = operand(step.a);
                const AtForeign b = operand(step.b);
                if (a == dominant || b == dominant) return dominant;
                if (a != Same && a != Varies) return b;
                if (b != Same && b != Varies) return a;
                return a == Varies || b == Varies ? Varies : Same;
            }
            default: return Varies;  // a look-back over the key's own slots
        }
    }

    // The keyed look-backs whose values make the operand `k` vary at a
    // foreign event between keys, reached through `!`, `&&` and `||`.
    void mark_read_by_others(std::size_t k) {
        std::vector<std::size_t> pending{k};
        while (!pending.empty()) {
            const Step& step = steps_[pending.back()];
            const std::size_t at = pending.back();
            pending.pop_back();
            if (step.at_foreign != AtForeign::Varies) continue;
            if (looks_back(step.op)) {
                if (std::find(read_by_others_.begin(), read_by_others_.end(), at) == read_by_others_.end()) {
                    read_by_others_.push_back(at);
                }
                continue;
            }
            pending.push_back(step.a);
            if (takes_two(step.op)) pending.push_back(step.b);
        }
    }

    // Whether the table's look-backs read by others hold at every foreign
    // event from now on exactly where the unseen table's do: their slots are
    // the same and take in the same positions, except the chain that breaks
    // a pinned `previous` or `since`, which no foreign event moves: it may
    // differ while it broke before the newest position of the other chain,
    // as every position that chain takes in is newer still; or, when no
    // foreign event moves any of its slots, it fails from now on, as the
    // unseen table's does. While some
    // look-back of a key's table is not settled, the table takes in every
    // event; once settled, it catches up at its own events and decisions.
    bool settled(History history, std::size_t position, const Table& table) const {
        for (std::size_t k : read_by_others_) {
            const Step& step = steps_[k];
            const std::size_t* mine = &table.slots[step.slot];
            const std::size_t* theirs = &unseen_.slots[step.slot];
            auto same = [&](std::size_t first, std::size_t count) {
                return std::equal(mine + first, mine + first + count, theirs + first);
            };
            auto broke_before = [&](std::size_t breaks, std::size_t newest) {
                return breaks == NONE || newest == NONE || breaks <= newest;
            };
            bool agrees = false;
            switch (step.op) {
                case Op::Once: agrees = same(0, 1); break;
                case Op::Previous: agrees = same(0, 2); break;
                case Op::PinnedPrevious:
                    agrees = same(0, 2) && (same(2, 2) || (steps_[step.b].at_foreign == AtForeign::False &&
                                                           broke_before(mine[2], mine[0])));
                    break;
                case Op::Since:
                    agrees = same(1, 1) && (same(0, 1) || (steps_[step.a].at_foreign == AtForeign::False &&
                                                           broke_before(mine[0], mine[1])));
                    break;
                default: break;
            }
            if (!agrees && !false_from_now_on(history, position, table, step)) return false;
        }
        return true;
    }

    // Whether a look-back that no foreign event moves (every operand held
    // false there: the unseen table's never holds) fails at every foreign
    // event after `position`, whose time none precedes.
    bool false_from_now_on(History history, std::size_t position, const Table& table, const Step& step) const {
        const bool frozen = steps_[step.a].at_foreign == AtForeign::False &&
                            (!takes_two(step.op) || steps_[step.b].at_foreign == AtForeign::False);
        if (!frozen) return false;
        const std::size_t* slots = &table.slots[step.slot];
        auto alive = [&](std::size_t slot) { return slot != NONE && in_window(history, position, slot, step.length); };
        switch (step.op) {
            case Op::Once: return !alive(slots[0]);
            case Op::Previous: return slots[0] != position || !alive(slots[0]);
            case Op::PinnedPrevious: return !alive(slots[0]) || (slots[2] != NONE && slots[0] < slots[2]);
            case Op::Since: return !alive(slots[1]) || (slots[0] != NONE && slots[0] > slots[1]);
            default: return false;
        }
    }

    // Marks what depends on the key and lays out the slots.
    void finish() {
        std::size_t shared = 0;
        for (Step& step : steps_) {
            const bool two = takes_two(step.op);
            if (step.op != Op::Event && step.op != Op::Fixed) {
                step.keyed = steps_[step.a].keyed || (two && steps_[step.b].keyed);
            }
            step.at_foreign = at_foreign(step);
            if (step.keyed && looks_back(step.op)) {
                mark_read_by_others(step.a);
                if (two) mark_read_by_others(step.b);
            }
            std::size_t& next = step.keyed ? keyed_slot_count_ : shared;
            std::vector<Chain>& chains = step.keyed ? chains_ : shared_chains_;
            step.slot = next;
            auto chain = [&](std::size_t operand, std::size_t depth) {
                chains.push_back(Chain{operand, next, depth, step.length});
                next += depth;
            };
            switch (step.op) {
                case Op::Once: chain(step.a, 1); break;
                case Op::Previous: chain(step.a, 2); break;
                case Op::PinnedPrevious: chain(step.a, 2), chain(step.b, 2); break;
                case Op::Since: chain(step.a, 1), chain(step.b, 1); break;
                default: break;
            }
        }
        shared_.slots.assign(shared, NONE);
        unseen_.slots.assign(keyed_slot_count_, NONE);
        values_.assign(steps_.size(), false);
    }

    std::optional<std::string> event_key_of(History history, std::size_t position) {
        std::string key;
        if (!append_keyed_fields(key_fields_, history, position, key)) return std::nullopt;
        return key;
    }

    static bool matches(const Pattern& pattern, History history, std::size_t position) {
        return event_fits(*pattern.predicate, pattern.constants, pattern.present, history, position);
    }

    // Takes in the operand's value at `position`, then clears what has left
    // the window: no later position can bring it back inside, and the
    // cleared tables of keys compare equal.
    static void move_on(History history, std::size_t position, const Chain& chain, bool held,
                        std::vector<std::size_t>& slots) {
        std::size_t* newest = &slots[chain.slot];
        if (held) {
            if (chain.depth == 2) slots[chain.slot + 1] = *newest;
            *newest = position;
        }
        for (std::size_t k = 0; k < chain.depth; ++k) {
            std::size_t& slot = slots[chain.slot + k];
            if (slot != NONE && !in_window(history, position, slot, chain.length)) slot = NONE;
        }
    }

    // A key's table brought from its last position to `position`, all of
    // them foreign to it: its chains took what the unseen table's took.
    void catch_up(History history, std::size_t position, Table& table) {
        if (table.synced == position) return;
        ++key_slots_moved_;
        const std::size_t since = table.synced;
        for (const Chain& chain : chains_) {
            std::size_t* mine = &table.slots[chain.slot];
            const std::size_t* theirs = &unseen_.slots[chain.slot];
            auto taken = [&](std::size_t slot) { return slot != NONE && (since == NONE || slot > since); };
            if (taken(theirs[0])) {
                if (chain.depth == 2) mine[1] = taken(theirs[1]) ? theirs[1] : mine[0];
                mine[0] = theirs[0];
            }
            for (std::size_t k = 0; k < chain.depth; ++k) {
                if (mine[k] != NONE && !in_window(history, position, mine[k], chain.length)) mine[k] = NONE;
            }
        }
        table.synced = position;
    }

    // A look-back's value at `position` from its slots up to date with it.
    bool looked_back(History history, std::size_t position, const Step& step, const std::vector<std::size_t>& slots) const {
        auto alive = [&](std::size_t slot) { return slot != NONE && in_window(history, position, slot, step.length); };
        // The newest position before `position` of a chain of two.
        auto before = [&](std::size_t slot) { return slots[slot] == position ? slots[slot + 1] : slots[slot]; };
        switch (step.op) {
            case Op::Once: return alive(slots[step.slot]);
            case Op::Previous: {
                const std::size_t last = before(step.slot);
                return position > 0 && last == position - 1 && alive(last);
            }
            case Op::PinnedPrevious: {
                const std::size_t body = before(step.slot);
                const std::size_t pinned = before(step.slot + 2);
                return alive(body) && (pinned == NONE || body >= pinned);
            }
            case Op::Since: {
                const std::size_t broke = slots[step.slot];
                const std::size_t right = slots[step.slot + 1];
                return alive(right) && (broke == NONE || broke <= right);
            }
            default: break;
        }
        base::internal_error("LookBackSlots: not a look-back");
    }

    // The value of a step that is not a look-back, from its operands'.
    bool combined(const Step& step, bool own, History history, std::size_t position) const {
        switch (step.op) {
            case Op::Event: return (!step.keyed || own) && matches(*step.pattern, history, position);
            case Op::Fixed: return step.fixed;
            case Op::Not: return !values_[step.a];
            case Op::And: return values_[step.a] && values_[step.b];
            case Op::Or: return values_[step.a] || values_[step.b];
            default: break;
        }
        base::internal_error("LookBackSlots: a look-back");
    }

    // The steps `keyed` picks (all that do not depend on the key, or all
    // that do) judged at `position` for one table: each look-back's chains
    // take in its operands' values first.
    void judge(History history, std::size_t position, Table& table, bool keyed, bool own,
               const std::vector<Chain>& chains) {
        std::size_t next_chain = 0;
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            if (step.keyed != keyed) continue;
            if (!looks_back(step.op)) {
                values_[k] = combined(step, own, history, position);
                continue;
            }
            const std::size_t count = step.op == Op::Once || step.op == Op::Previous ? 1 : 2;
            for (std::size_t c = 0; c < count; ++c, ++next_chain) {
                const Chain& chain = chains[next_chain];
                move_on(history, position, chain, values_[chain.operand], table.slots);
            }
            values_[k] = looked_back(history, position, step, table.slots);
        }
        table.holds = values_.back();
        table.synced = position;
    }

    void advance_shared(History history, std::size_t position) {
        judge(history, position, shared_, false, false, shared_chains_);
    }
    // `own`: the event carries the table's key.
    void advance(History history, std::size_t position, Table& table, bool own) {
        if (&table != &unseen_) ++key_slots_moved_;
        judge(history, position, table, true, own, chains_);
    }

    // The condition at `position`, foreign to the table's key, from its
    // slots up to date with it.
    bool foreign_value(History history, std::size_t position, const Table& table) {
        for (std::size_t k = 0; k < steps_.size(); ++k) {
            const Step& step = steps_[k];
            if (!step.keyed) continue;
            values_[k] = looks_back(step.op) ? looked_back(history, position, step, table.slots)
                                             : combined(step, false, history, position);
        }
        return values_.back();
    }

    // Drops the tables whose slots became the unseen one's, all brought up
    // to `newest`, the last position taken in (whose decisions are made).
    void drop_unneeded(History history, std::size_t newest) {
        for (auto it = by_key_.begin(); it != by_key_.end();) {
            catch_up(history, newest, it->second);
            const bool unneeded = it->second.slots == unseen_.slots && !it->second.unsettled;
            it = unneeded ? by_key_.erase(it) : std::next(it);
        }
        scan_at_ = std::max(FIRST_SCAN_SIZE, 2 * by_key_.size());
    }

    // Tables this few are not scanned: what they keep is small anyway.
    static constexpr std::size_t FIRST_SCAN_SIZE = 4;

    std::vector<Step> steps_;  // operands before the steps that read them; the condition last
    Fields key_fields_;        // the fields every keyed predicate compares, with the terms
    std::size_t keyed_slot_count_ = 0;
    std::vector<Chain> chains_;         // of the keyed look-backs, in step order
    std::vector<Chain> shared_chains_;  // of the others
    std::vector<std::size_t> read_by_others_;  // the keyed look-backs whose values vary in others' operands
    std::vector<Table*> unsettled_;             // the tables that take in every event
    Table shared_;   // the slots of the steps that do not depend on the key
    Table unseen_;   // a key no event carried, or none kept apart
    std::unordered_map<std::string, Table> by_key_;
    std::size_t scan_at_ = FIRST_SCAN_SIZE;
    std::vector<bool> values_;  // per step, its value at the event being taken in
    std::size_t key_slots_moved_ = 0;
};

// Look-backs without binders of their own, by their slots per key while few
// keys take in every event (see LookBackSlots): a key whose look-back only
// its own events move, read at everyone's events, may never settle (a `since`
// broken by the key's own event, waiting for a right operand that does not
// come), and then every event moves every such key. Past
// UNSETTLED_KEYS_SWITCH of them, the look-back monitor judges instead, read
// from the history once: its keys of equal state move together.
class SettlingLookBacks final : public Node {
public:
    SettlingLookBacks(const C& condition, std::unique_ptr<LookBackSlots> slots)
        : condition_(condition), slots_(std::move(slots)) {}
    void observe(History history, std::size_t position) override {
        if (!monitor_) {
            slots_->observe(history, position);
            if (slots_->unsettled() <= UNSETTLED_KEYS_SWITCH) return;
            monitor_ = judge_look_backs(condition_);
            if (!monitor_) base::internal_error("SettlingLookBacks: slots read a condition the monitor does not");
            for (std::size_t p = 0; p <= position; ++p) monitor_->observe(history, p);
            moved_before_ = slots_->key_slots_moved();
            slots_.reset();
            return;
        }
        monitor_->observe(history, position);
    }
    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        return monitor_ ? monitor_->holds(history, i, bindings) : slots_->holds(history, i, bindings);
    }
    std::size_t keys_kept() const override { return monitor_ ? monitor_->keys_kept() : slots_->keys_kept(); }
    std::size_t key_slots_moved() const override {
        return monitor_ ? moved_before_ + monitor_->key_slots_moved() : slots_->key_slots_moved();
    }

private:
    // Keys taking in every event, at most, before the monitor takes over: a
    // few are the norm (those whose inner look-back awaits the next event of
    // its operand).
    static constexpr std::size_t UNSETTLED_KEYS_SWITCH = 64;
    const C& condition_;
    std::unique_ptr<LookBackSlots> slots_;
    std::unique_ptr<MonitorSummary> monitor_;
    std::size_t moved_before_ = 0;
};

}  // namespace

NodePtr look_backs(const C& condition) {
    if (auto slots = LookBackSlots::read(condition)) return std::make_unique<SettlingLookBacks>(condition, std::move(slots));
    auto monitor = judge_look_backs(condition);
    if (!monitor) return nullptr;
    return std::make_unique<Monitored>(std::move(monitor));
}

}  // namespace kestrum::summaries
