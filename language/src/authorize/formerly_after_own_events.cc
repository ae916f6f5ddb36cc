// The outer `formerly` holds at i for key k when some world event t (A:
// A0, and not one of k's own events where `!B` stands beside it) with
// ts(t) in [ts(i) - W, ts(i)] follows, at or after in position, an own
// event o of k with ts(t) in [ts(o), ts(o) + V]. Kept:
// - per world (the values of A0's terms, read off the key's values), its
//   events in a tree by time point whose subtrees keep their newest
//   position and, to leave out a key's own events, the newest of another
//   key (`Newest`): "a world event of another key at or after position p
//   with a time point in [x, y]" is one descent;
// - per key, its own time points, the position of its newest own event p,
//   and the marks: time points of world events before p where the inner
//   `formerly` held (`settle`).
// Every own event precedes the world events after p, so for those the
// positions no longer count: their time points must lie in the union of
// [ts(o), ts(o) + V], which meets a window of W <= V in at most two ranges
// (from the window's start to the newest own time point at or before it,
// plus V; from the oldest own time point inside it to its end). A decision
// is two descents and a look at the marks.
//
// When the key's next own event comes, the world events between its own
// events are settled into marks. The marks only answer windows of length W,
// so of the world events covered in a settled span the oldest one, the
// newest one at most W after it, and so on, are enough: a window holding a
// covered event holds one of those. In time order that is a few marks per
// own event; once time went back, as many as the span of the settled time
// points counts windows, found by descents over the world's tree and the
// key's own time points (an uncovered stretch between two own time points
// costs one more).
#include "authorize/formerly_after_own_events.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "authorize/event_match.h"
#include "authorize/look_back_forms.h"
#include "authorize/treaps.h"
#include "base/internal_error.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

using C = TemporalCondition;
using look_back_forms::plain_term;

constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t LATEST = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t NO_KEY = std::numeric_limits<std::uint32_t>::max();  // an event not B's
constexpr std::uint32_t NONE_LEFT_OUT = NO_KEY - 1;  // no key is left out: A without `!B`

// The newest position (plus one: 0 is none) among some world events, its
// own key, and the newest of a key other than that one.
struct Newest {
    std::uint64_t first = 0;
    std::uint32_t key = NO_KEY;
    std::uint64_t second = 0;

    std::uint64_t leaving_out(std::uint32_t key_left_out) const { return key == key_left_out ? second : first; }
};

Newest merged(const Newest& a, const Newest& b) {
    const Newest& top = a.first >= b.first ? a : b;
    const Newest& other = a.first >= b.first ? b : a;
    return Newest{top.first, top.key, std::max(top.second, other.leaving_out(top.key))};
}

// World events by time point.
class WorldEvents {
public:
    using Root = std::uint32_t;
    static constexpr Root EMPTY = 0;

    void add(Root& root, std::int64_t t, std::size_t position, std::uint32_t key) {
        const Newest one{position + 1, key, 0};
        if (const Root found = trees_.find(root, t); found != EMPTY) {
            trees_.nodes[found].here = merged(trees_.nodes[found].here, one);
            repull(root, t);
            return;
        }
        const Root x = trees_.make(t);
        trees_.nodes[x].here = one;
        pull(x);
        root = trees_.insert(root, x, [this](Root n) { pull(n); });
    }

    // The newest (or oldest) time point in [from, to] of a world event at or
    // after `position` not of key `left_out`.
    std::optional<std::int64_t> newest(Root root, std::int64_t from, std::int64_t to, std::size_t position,
                                       std::uint32_t left_out) const {
        return find(root, from, to, position + 1, left_out, true);
    }
    std::optional<std::int64_t> oldest(Root root, std::int64_t from, std::int64_t to, std::size_t position,
                                       std::uint32_t left_out) const {
        return find(root, from, to, position + 1, left_out, false);
    }

private:
    struct Node {
        std::int64_t key = 0;
        Root left = EMPTY, right = EMPTY;
        std::uint32_t priority = 0;
        Newest here, all;
        std::int64_t low = 0, high = 0;  // of the subtree's time points
    };

    void pull(Root n) {
        Node& node = trees_.nodes[n];
        node.all = node.here;
        node.low = node.high = node.key;
        if (node.left != EMPTY) {
            node.all = merged(node.all, trees_.nodes[node.left].all);
            node.low = trees_.nodes[node.left].low;
        }
        if (node.right != EMPTY) {
            node.all = merged(node.all, trees_.nodes[node.right].all);
            node.high = trees_.nodes[node.right].high;
        }
    }

    void repull(Root n, std::int64_t t) {
        std::vector<Root> path;
        while (trees_.nodes[n].key != t) {
            path.push_back(n);
            n = t < trees_.nodes[n].key ? trees_.nodes[n].left : trees_.nodes[n].right;
        }
        pull(n);
        for (auto it = path.rbegin(); it != path.rend(); ++it) pull(*it);
    }

    std::optional<std::int64_t> find(Root n, std::int64_t from, std::int64_t to, std::uint64_t least,
                                     std::uint32_t left_out, bool newest) const {
        if (n == EMPTY || from > to) return std::nullopt;
        const Node& node = trees_.nodes[n];
        if (node.high < from || node.low > to) return std::nullopt;
        if (from <= node.low && node.high <= to && node.all.leaving_out(left_out) < least) return std::nullopt;
        const Root first = newest ? node.right : node.left;
        const Root last = newest ? node.left : node.right;
        if (auto found = find(first, from, to, least, left_out, newest)) return found;
        if (from <= node.key && node.key <= to && node.here.leaving_out(left_out) >= least) return node.key;
        return find(last, from, to, least, left_out, newest);
    }

    summaries::Treaps<Node> trees_;
};

// An event predicate as read here: what an event must be, and the terms its
// keyed fields are compared with (indices into the monitor's terms).
struct Reading {
    const C::Predicate* predicate = nullptr;
    FieldConstants constants;
    std::vector<const std::string*> present;
    std::vector<std::pair<const std::string*, std::size_t>> keyed;
    std::vector<std::size_t> level;  // its terms, sorted, each once
};

// What a key keeps.
struct Own {
    std::size_t last = 0;              // the position of its newest own event
    std::set<std::int64_t> times;      // of its own events
    std::set<std::int64_t> marks;      // settled: see the file's comment
    std::vector<WorldEvents::Root*> worlds;
};

class FormerlyAfterOwnEvents final : public MonitorSummary {
public:
    static std::unique_ptr<MonitorSummary> read(const C& condition) {
        auto monitor = std::unique_ptr<FormerlyAfterOwnEvents>(new FormerlyAfterOwnEvents());
        if (!monitor->compile(condition)) return nullptr;
        return monitor;
    }

    void observe(History history, std::size_t position) override {
        const std::int64_t t = history.timepoint(position);
        std::uint32_t key = NO_KEY;
        std::vector<std::optional<std::string>> values(terms_.size());
        if (carried(own_, history, position, values)) {
            std::string id = key_of(own_.level, values);
            if (owns_.size() >= NONE_LEFT_OUT) base::internal_error("FormerlyAfterOwnEvents: more keys than an id holds");
            auto [it, made] = ids_.try_emplace(std::move(id), static_cast<std::uint32_t>(owns_.size()));
            key = it->second;
            if (made) {
                owns_.emplace_back();
                for (const std::vector<std::size_t>& level : world_levels_) {
                    owns_.back().worlds.push_back(&worlds_[world_id(level, values)]);
                }
                if (every_event_) owns_.back().worlds.push_back(&worlds_[std::string()]);
            } else {
                settle(key);
            }
            Own& own = owns_[key];
            own.last = position;
            own.times.insert(t);
            ++moved_;
        }
        if (every_event_) {
            events_.add(worlds_[std::string()], t, position, key);
            ++moved_;
        }
        for (const Reading& world : world_) {
            std::vector<std::optional<std::string>> carried_values(terms_.size());
            if (!carried(world, history, position, carried_values)) continue;
            events_.add(worlds_[world_id(world.level, carried_values)], t, position, key);
            ++moved_;
        }
    }

    bool holds(History history, std::size_t i, const Bindings& bindings) override {
        std::vector<std::optional<std::string>> values(terms_.size());
        for (std::size_t t : own_.level) {
            // A term that names nothing matches no event: no own event, no answer.
            auto value = resolve_term(bindings, *terms_[t]);
            if (!value) return false;
            values[t].emplace();
            append_equality_key(*values[t], *value);
        }
        const auto found = ids_.find(key_of(own_.level, values));
        if (found == ids_.end()) return false;
        const std::uint32_t key = found->second;
        const Own& own = owns_[key];
        const std::int64_t to = history.timepoint(i);
        const std::int64_t from = window_start(to, outer_);
        if (auto mark = own.marks.upper_bound(to); mark != own.marks.begin() && *std::prev(mark) >= from) return true;
        const std::uint32_t left_out = negated_ ? key : NONE_LEFT_OUT;
        // Own time points at or before the window's start reach into it up to the newest one's inner end.
        if (auto before = own.times.upper_bound(from); before != own.times.begin()) {
            const std::int64_t reach = window_end(*std::prev(before), inner_);
            if (reach >= from && any_world(own, from, std::min(reach, to), own.last, left_out)) return true;
        }
        // Those inside it reach its end, V being at least W.
        if (auto inside = own.times.upper_bound(from); inside != own.times.end() && *inside <= to) {
            if (any_world(own, *inside, to, own.last, left_out)) return true;
        }
        return false;
    }

    std::size_t keys_kept() const override { return owns_.size() + worlds_.size(); }
    std::size_t key_slots_moved() const override { return moved_; }

private:
    FormerlyAfterOwnEvents() = default;

    bool compile(const C& condition) {
        const auto* outer = std::get_if<C::Formerly>(&condition.kind);
        if (outer == nullptr) return false;
        std::vector<const C*> conjuncts;
        std::vector<const C*> pending{outer->body.get()};
        while (!pending.empty()) {
            const C* c = pending.back();
            pending.pop_back();
            if (const auto* n = std::get_if<C::And>(&c->kind)) {
                pending.push_back(n->right.get());
                pending.push_back(n->left.get());
            } else {
                conjuncts.push_back(c);
            }
        }
        const C::Formerly* inner = nullptr;
        const C* negated = nullptr;
        const C* world = nullptr;
        for (const C* c : conjuncts) {
            if (const auto* n = std::get_if<C::Formerly>(&c->kind);
                n != nullptr && std::holds_alternative<C::Predicate>(n->body->kind) && inner == nullptr) {
                inner = n;
            } else if (const auto* n = std::get_if<C::Not>(&c->kind); n != nullptr && negated == nullptr) {
                negated = n->body.get();
            } else if (world == nullptr) {
                world = c;
            } else {
                return false;
            }
        }
        if (inner == nullptr || (negated != nullptr && !same_event(*negated, *inner->body))) return false;
        negated_ = negated != nullptr;
        if (!window_of(outer->within, outer_) || !window_of(inner->within, inner_) || !reaches(inner_, outer_)) {
            return false;
        }
        if (!reading_of(std::get<C::Predicate>(inner->body->kind), own_)) return false;
        every_event_ = world == nullptr;
        std::vector<const C*> disjuncts;
        if (world != nullptr) pending.push_back(world);
        while (!pending.empty()) {
            const C* c = pending.back();
            pending.pop_back();
            if (const auto* n = std::get_if<C::Or>(&c->kind)) {
                pending.push_back(n->right.get());
                pending.push_back(n->left.get());
            } else if (std::holds_alternative<C::Predicate>(c->kind)) {
                disjuncts.push_back(c);
            } else {
                return false;
            }
        }
        const std::size_t own_terms = terms_.size();
        for (const C* c : disjuncts) {
            Reading reading;
            if (!reading_of(std::get<C::Predicate>(c->kind), reading)) return false;
            // A world must be read off the key's values.
            if (terms_.size() != own_terms) return false;
            if (std::find(world_levels_.begin(), world_levels_.end(), reading.level) == world_levels_.end()) {
                world_levels_.push_back(reading.level);
            }
            world_.push_back(std::move(reading));
        }
        return true;
    }

    // Whether two predicates read the same events, wherever they stand in the text.
    static bool same_event(const C& a, const C& b) {
        const auto* p = std::get_if<C::Predicate>(&a.kind);
        const auto* q = std::get_if<C::Predicate>(&b.kind);
        return p != nullptr && q != nullptr && p->action_path == q->action_path && p->action_id == q->action_id &&
               p->event_kind == q->event_kind && p->args == q->args;
    }

    static bool window_of(const WithinSpec& within, std::int64_t& length) {
        const auto* interval = std::get_if<Interval>(&within.value);
        if (interval == nullptr) return false;
        length = window_length(*interval);
        return !admits_nothing(length);
    }

    // Whether a window of `inner` is at least one of `outer`.
    static bool reaches(std::int64_t inner, std::int64_t outer) {
        if (inner == UNBOUNDED_WINDOW) return true;
        return outer != UNBOUNDED_WINDOW && inner >= outer;
    }

    bool reading_of(const C::Predicate& predicate, Reading& reading) {
        reading.predicate = &predicate;
        for (const NamedArg& arg : predicate.args) {
            const Term& term = arg.value;
            if (std::holds_alternative<Term::Wildcard>(term.value)) {
                reading.present.push_back(&arg.path);
                continue;
            }
            if (!plain_term(term)) return false;
            if (auto constant = resolve_term(Bindings{}, term)) {
                reading.constants.emplace_back(&arg.path, *std::move(constant));
                continue;
            }
            auto known = std::find_if(terms_.begin(), terms_.end(), [&](const Term* t) { return *t == term; });
            const auto index = static_cast<std::size_t>(known - terms_.begin());
            if (known == terms_.end()) terms_.push_back(&term);
            reading.keyed.emplace_back(&arg.path, index);
            reading.level.push_back(index);
        }
        std::sort(reading.level.begin(), reading.level.end());
        reading.level.erase(std::unique(reading.level.begin(), reading.level.end()), reading.level.end());
        return true;
    }

    // Whether the event at `position` is `reading`'s, and the values its keyed fields carry.
    static bool carried(const Reading& reading, History history, std::size_t position,
                        std::vector<std::optional<std::string>>& values) {
        if (!event_fits(*reading.predicate, reading.constants, reading.present, history, position)) return false;
        for (const auto& [path, term] : reading.keyed) {
            const Value* field = history.field(position, *path);
            if (field == nullptr) return false;
            std::string value;
            append_equality_key(value, *field);
            // Two fields compared with one term must agree with each other.
            if (values[term] && *values[term] != value) return false;
            values[term] = std::move(value);
        }
        return true;
    }

    static std::string key_of(const std::vector<std::size_t>& level, const std::vector<std::optional<std::string>>& values) {
        std::string id;
        for (std::size_t t : level) id += *values[t];
        return id;
    }

    std::string world_id(const std::vector<std::size_t>& level, const std::vector<std::optional<std::string>>& values) const {
        const auto tag = static_cast<std::size_t>(std::find(world_levels_.begin(), world_levels_.end(), level) -
                                                  world_levels_.begin());
        return std::to_string(tag) + ":" + key_of(level, values);
    }

    bool any_world(const Own& own, std::int64_t from, std::int64_t to, std::size_t position,
                   std::uint32_t left_out) const {
        return std::any_of(own.worlds.begin(), own.worlds.end(), [&](const WorldEvents::Root* world) {
            return events_.newest(*world, from, to, position, left_out).has_value();
        });
    }

    // Whether an own time point of `own` lies within V before `t`.
    bool covered(const Own& own, std::int64_t t) const {
        auto after = own.times.upper_bound(t);
        return after != own.times.begin() && window_end(*std::prev(after), inner_) >= t;
    }

    // The oldest (newest) time point in [from, to] of a world event at or
    // after the key's newest own event, not its own where `!B` stands,
    // that one of its own time points covers.
    std::optional<std::int64_t> oldest_covered(const Own& own, std::uint32_t left_out, std::int64_t from) const {
        while (true) {
            std::optional<std::int64_t> oldest;
            for (const WorldEvents::Root* world : own.worlds) {
                auto found = events_.oldest(*world, from, LATEST, own.last, left_out);
                if (found && (!oldest || *found < *oldest)) oldest = found;
            }
            if (!oldest || covered(own, *oldest)) return oldest;
            // The next own time point starts the next covered stretch.
            auto next = own.times.upper_bound(*oldest);
            if (next == own.times.end()) return std::nullopt;
            from = *next;
        }
    }
    std::optional<std::int64_t> newest_covered(const Own& own, std::uint32_t left_out, std::int64_t from,
                                               std::int64_t to) const {
        while (from <= to) {
            std::optional<std::int64_t> newest;
            for (const WorldEvents::Root* world : own.worlds) {
                auto found = events_.newest(*world, from, to, own.last, left_out);
                if (found && (!newest || *found > *newest)) newest = found;
            }
            if (!newest || covered(own, *newest)) return newest;
            // Uncovered: the stretch below ends where the own time point before it reaches.
            auto before = own.times.upper_bound(*newest);
            if (before == own.times.begin()) return std::nullopt;
            to = window_end(*std::prev(before), inner_);
        }
        return std::nullopt;
    }

    // Before the key's next own event, marks where the inner
    // `formerly` held at the world events since its last own event.
    void settle(std::uint32_t key) {
        Own& own = owns_[key];
        const std::uint32_t left_out = negated_ ? key : NONE_LEFT_OUT;
        std::int64_t from = EARLIEST;
        while (auto first = oldest_covered(own, left_out, from)) {
            own.marks.insert(*first);
            const std::int64_t last = newest_covered(own, left_out, *first, window_end(*first, outer_)).value_or(*first);
            own.marks.insert(last);
            if (last == LATEST) break;
            from = last + 1;
        }
    }

    std::vector<const Term*> terms_;
    Reading own_;                    // B
    bool negated_ = false;           // `!B` stands beside A0
    std::vector<Reading> world_;     // A0's disjuncts
    std::vector<std::vector<std::size_t>> world_levels_;
    bool every_event_ = false;       // no A0: every event is the world's
    std::int64_t outer_ = 0, inner_ = 0;  // W and V
    WorldEvents events_;
    std::unordered_map<std::string, WorldEvents::Root> worlds_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<Own> owns_;
    std::size_t moved_ = 0;
};

}  // namespace

std::unique_ptr<MonitorSummary> judge_formerly_after_own_events(const TemporalCondition& condition) {
    return FormerlyAfterOwnEvents::read(condition);
}

}  // namespace kestrum
