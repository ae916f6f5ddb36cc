// The outer `formerly` holds at i for key k when some world event t (A:
// A0, and not one of k's own events where `!B` stands beside it) with
// ts(t) in [ts(i) - W, ts(i)] follows, at or after in position, an own
// event o of k with ts(t) in [ts(o), ts(o) + V].
//
// Take the time points that some own event of k covers ([ts(o), ts(o) + V])
// and cut them into parts, each put by the first own event (in position)
// that covered it. A world event t whose time point lies in the part of o
// counts exactly when it is at or after o: no own event before o covers its
// time point, and every later one covering it is after o too. The world
// events that were there when o came lie at or below the newest time point
// the world had then; above it, every world event of the part comes after o
// and counts whatever its position. So a part is clean (label 0: every
// world event in it counts) or, below that time point, labelled with o's
// position. Clean parts that touch are merged.
//
// Kept: per world (the values of A0's terms, read off the key's values), its
// events in a tree by time point whose subtrees keep their newest position
// and, to leave out a key's own events, the newest of another key
// (`Newest`): "a world event of another key at or after position p with a
// time point in [x, y]" is one descent. Per key: its own time points and its
// parts. An own event adds at most one covered stretch (the time points of
// [ts(o), ts(o) + V] that the own time points before and after ts(o) leave
// uncovered form one range), so it costs a few logarithms; a world event
// costs one insertion. A decision looks at the parts that meet its window,
// a descent each, and stops at the first part where a world event counts.
// A window of W <= V meets at most two covered stretches; within one, two
// touching parts in which no world event counts are merged when the second
// is put (`put`), so before the first part where one counts there are at
// most a few: a decision costs a few descents, whatever the order of the
// time points.
//
// What can no longer decide is dropped. Let D be a floor below which the
// world events, the own time points whose cover [ts(o), ts(o) + V] ends,
// and the parts that end, are gone. An event at t with t - W >= D is judged
// as if nothing had gone: its window reads world events at or above
// t - W >= D, all kept; as an own event (t >= D) it reads the own time
// points just below t (whose covers reach t only if they reach D: kept)
// and just above it (above D: kept), the world events from t up, and the
// newest world time point (gone only when no kept one is newer, and then
// it lies below t, where it changes nothing); what it puts below D (a part
// or a label computed without what is gone) is never read by such an event
// again. A key whose own time points and parts are all gone is forgotten:
// it has nothing at or above D, and the world events it left out (its own
// events) lie below D too, so its id may be given again. A later event
// below that (t - W < D) finds its state rebuilt from the history with a
// lower floor: the floor trails the newest time point by W and a slack of
// twice the latest an event has come so far, so the replay drops nothing a
// replayed event reads (each came at most that late). Rebuilt again before
// twice as many events have come, it keeps everything from then on: the
// replays cost at most three times the history.
#include "authorize/formerly_after_own_events.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "authorize/event_match.h"
#include "authorize/treaps.h"
#include "base/internal_error.h"
#include "interpreter/eval.h"

namespace kestrum {
namespace {

using C = TemporalCondition;

constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t LATEST = std::numeric_limits<std::int64_t>::max();
constexpr std::uint32_t NO_KEY = std::numeric_limits<std::uint32_t>::max();  // an event not B's
constexpr std::uint32_t NONE_LEFT_OUT = NO_KEY - 1;  // no key is left out: A without `!B`
// What is kept is looked over for what can go once as many events have
// come as it holds, and at least this many: each look costs what is kept,
// so it costs a few steps per event.
constexpr std::size_t DROP_LOOK_EVENTS = 64;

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

    // Whether a world event at or after `position`, not of key `left_out`,
    // has a time point in [from, to].
    bool any(Root root, std::int64_t from, std::int64_t to, std::size_t position, std::uint32_t left_out) const {
        return find(root, from, to, position + 1, left_out);
    }

    // The newest time point of the tree; nullopt when it is empty.
    std::optional<std::int64_t> latest(Root root) const {
        if (root == EMPTY) return std::nullopt;
        return trees_.nodes[root].high;
    }

    // How many nodes the trees hold, those left out included.
    std::size_t size() const { return trees_.nodes.size() - 1; }

    // Leaves out of the tree the time points below `floor`; whether there were any.
    bool drop_below(Root& root, std::int64_t floor) {
        if (root == EMPTY || trees_.nodes[root].low >= floor) return false;
        Root below = EMPTY;
        trees_.split_where(root, [floor](const Node& node) { return node.key < floor; }, below, root,
                           [this](Root n) { pull(n); });
        return true;
    }

    // Keeps only the nodes of `roots` (the others were left out), which are
    // moved and renumbered; how many there are.
    std::size_t keep_only(const std::vector<Root*>& roots) {
        std::vector<Node> kept(1);
        for (Root* root : roots) *root = copy(*root, kept);
        trees_.nodes.swap(kept);
        return trees_.nodes.size() - 1;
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

    Root copy(Root n, std::vector<Node>& into) const {
        if (n == EMPTY) return EMPTY;
        const Node& node = trees_.nodes[n];
        const Root left = copy(node.left, into);
        const Root right = copy(node.right, into);
        into.push_back(node);
        into.back().left = left;
        into.back().right = right;
        return static_cast<Root>(into.size() - 1);
    }

    bool find(Root n, std::int64_t from, std::int64_t to, std::uint64_t least, std::uint32_t left_out) const {
        if (n == EMPTY || from > to) return false;
        const Node& node = trees_.nodes[n];
        if (node.high < from || node.low > to) return false;
        if (from <= node.low && node.high <= to) return node.all.leaving_out(left_out) >= least;
        if (from <= node.key && node.key <= to && node.here.leaving_out(left_out) >= least) return true;
        return find(node.left, from, to, least, left_out) || find(node.right, from, to, least, left_out);
    }

    summaries::Treaps<Node> trees_;
};

// An event predicate as read here: what an event must be, and the terms its
// keyed fields are compared with (indices into the monitor's terms).
struct Reading : FieldReading {
    const C::Predicate* predicate = nullptr;
};

// The events of one world, and how many keys read it.
struct World {
    WorldEvents::Root root = WorldEvents::EMPTY;
    std::size_t keys = 0;
};

// What a key keeps.
struct Own {
    struct Part {
        std::int64_t end = 0;
        std::size_t label = 0;  // the first position whose world events count
    };
    std::set<std::int64_t> times;           // of its own events
    std::map<std::int64_t, Part> parts;     // by first time point
    std::vector<World*> worlds;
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
        if (std::int64_t late = 0; t < newest_) {
            if (__builtin_sub_overflow(newest_, t, &late)) late = LATEST;
            latest_by_ = std::max(latest_by_, late);
        }
        if (window_start(t, outer_) < dropped_below_) rebuild(history, position);
        take_in(history, position);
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
        const std::uint32_t left_out = negated_ ? key : NONE_LEFT_OUT;
        auto part = own.parts.upper_bound(from);
        if (part != own.parts.begin() && std::prev(part)->second.end >= from) --part;
        for (; part != own.parts.end() && part->first <= to; ++part) {
            const std::int64_t low = std::max(part->first, from);
            const std::int64_t high = std::min(part->second.end, to);
            if (any_world(own, low, high, part->second.label, left_out)) return true;
        }
        return false;
    }

    std::size_t keys_kept() const override { return ids_.size() + worlds_.size(); }
    std::size_t key_slots_moved() const override { return moved_; }

private:
    FormerlyAfterOwnEvents() = default;

    bool compile(const C& condition) {
        const auto* outer = std::get_if<C::Formerly>(&condition.kind);
        if (outer == nullptr) return false;
        const std::vector<const C*> conjuncts = operands<C::And>(*outer->body);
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
        const std::vector<const C*> disjuncts = world != nullptr ? operands<C::Or>(*world) : std::vector<const C*>{};
        if (!std::all_of(disjuncts.begin(), disjuncts.end(),
                         [](const C* c) { return std::holds_alternative<C::Predicate>(c->kind); })) {
            return false;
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

    // Takes in the event at `position`, which nothing dropped can decide.
    void take_in(History history, std::size_t position) {
        const std::int64_t t = history.timepoint(position);
        if (window_start(t, outer_) < dropped_below_) {
            base::internal_error("FormerlyAfterOwnEvents: an event below what was dropped");
        }
        newest_ = std::max(newest_, t);
        std::uint32_t key = NO_KEY;
        std::vector<std::optional<std::string>> values(terms_.size());
        if (carried(own_, history, position, values)) {
            key = key_of_values(values);
            cover(key, t, position);
            ++moved_;
        }
        if (every_event_) {
            events_.add(worlds_[std::string()].root, t, position, key);
            ++moved_;
        }
        for (const Reading& world : world_) {
            std::vector<std::optional<std::string>> carried_values(terms_.size());
            if (!carried(world, history, position, carried_values)) continue;
            events_.add(worlds_[world_id(world.level, carried_values)].root, t, position, key);
            ++moved_;
        }
        if (++taken_ >= next_look_) drop_what_cannot_decide(t);
    }

    // The id of the key of an own event carrying `values`, made when new.
    std::uint32_t key_of_values(const std::vector<std::optional<std::string>>& values) {
        const bool reuse = !free_keys_.empty();
        if (!reuse && owns_.size() >= NONE_LEFT_OUT) {
            base::internal_error("FormerlyAfterOwnEvents: more keys than an id holds");
        }
        const std::uint32_t fresh = reuse ? free_keys_.back() : static_cast<std::uint32_t>(owns_.size());
        auto [it, made] = ids_.try_emplace(key_of(own_.level, values), fresh);
        if (!made) return it->second;
        if (reuse) {
            free_keys_.pop_back();
        } else {
            owns_.emplace_back();
        }
        Own& own = owns_[fresh];
        for (const std::vector<std::size_t>& level : world_levels_) own.worlds.push_back(&worlds_[world_id(level, values)]);
        if (every_event_) own.worlds.push_back(&worlds_[std::string()]);
        for (World* world : own.worlds) ++world->keys;
        return fresh;
    }

    // Where what is kept may be cut, after the event at `t`: W and the
    // slack below the newest time point, and no higher than the event's own
    // window reaches.
    std::int64_t cut_at(std::int64_t t) const {
        if (keep_all_) return EARLIEST;
        const std::int64_t slack = latest_by_ > LATEST / 2 ? UNBOUNDED_WINDOW : 2 * latest_by_;
        return std::min(window_start(window_start(newest_, slack), outer_), window_start(t, outer_));
    }

    // Drops what lies below the floor after the event at `t`, and forgets
    // the keys and worlds left with nothing.
    void drop_what_cannot_decide(std::int64_t t) {
        const std::int64_t below = cut_at(t);
        bool dropped = false;
        for (auto& [name, world] : worlds_) dropped = events_.drop_below(world.root, below) || dropped;
        std::size_t kept = 0;
        for (auto it = ids_.begin(); it != ids_.end();) {
            Own& own = owns_[it->second];
            while (!own.times.empty() && window_end(*own.times.begin(), inner_) < below) {
                own.times.erase(own.times.begin());
                dropped = true;
            }
            while (!own.parts.empty() && own.parts.begin()->second.end < below) {
                own.parts.erase(own.parts.begin());
                dropped = true;
            }
            kept += own.times.size() + own.parts.size();
            if (!own.times.empty() || !own.parts.empty()) {
                ++it;
                continue;
            }
            for (World* world : own.worlds) --world->keys;
            own = Own{};
            free_keys_.push_back(it->second);
            it = ids_.erase(it);
        }
        std::erase_if(worlds_, [](const auto& named) { return named.second.root == WorldEvents::EMPTY && named.second.keys == 0; });
        std::size_t nodes = 0;
        if (dropped) {
            std::vector<WorldEvents::Root*> roots;
            for (auto& [name, world] : worlds_) roots.push_back(&world.root);
            nodes = events_.keep_only(roots);
            dropped_below_ = std::max(dropped_below_, below);
        } else {
            nodes = events_.size();
        }
        kept += nodes + ids_.size() + worlds_.size();
        next_look_ = taken_ + std::max(kept, DROP_LOOK_EVENTS);
    }

    // Takes in again, from the history, the events before `position`, whose
    // time point lies below what was dropped.
    void rebuild(History history, std::size_t position) {
        keep_all_ = keep_all_ || position < 2 * rebuilt_at_;
        rebuilt_at_ = position;
        events_ = WorldEvents();
        worlds_.clear();
        ids_.clear();
        owns_.clear();
        free_keys_.clear();
        newest_ = EARLIEST;
        dropped_below_ = EARLIEST;
        taken_ = 0;
        next_look_ = DROP_LOOK_EVENTS;
        for (std::size_t q = 0; q < position; ++q) take_in(history, q);
    }

    // The operands of a chain of `Node`s (`&&` or `||`), left to right.
    template <class Node>
    static std::vector<const C*> operands(const C& chain) {
        std::vector<const C*> found;
        std::vector<const C*> pending{&chain};
        while (!pending.empty()) {
            const C* c = pending.back();
            pending.pop_back();
            if (const auto* n = std::get_if<Node>(&c->kind)) {
                pending.push_back(n->right.get());
                pending.push_back(n->left.get());
            } else {
                found.push_back(c);
            }
        }
        return found;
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
        return read_fields(predicate, terms_, reading);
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

    // Whether a world event of `own`'s at or after `position`, not of key
    // `left_out`, has a time point in [from, to].
    bool any_world(const Own& own, std::int64_t from, std::int64_t to, std::size_t position,
                   std::uint32_t left_out) const {
        return std::any_of(own.worlds.begin(), own.worlds.end(), [&](const World* world) {
            return events_.any(world->root, from, to, position, left_out);
        });
    }

    // Takes in the own event of `key` at `position`, at time point `t`:
    // the time points it is the first to cover become a part.
    void cover(std::uint32_t key, std::int64_t t, std::size_t position) {
        Own& own = owns_[key];
        std::int64_t low = t;
        std::int64_t high = window_end(t, inner_);
        auto after = own.times.upper_bound(t);
        if (after != own.times.end()) high = std::min(high, *after - 1);
        if (after != own.times.begin()) {
            const std::int64_t reach = window_end(*std::prev(after), inner_);
            if (reach == LATEST) high = EARLIEST;  // all covered already
            low = std::max(low, reach == LATEST ? LATEST : reach + 1);
        }
        own.times.insert(t);
        if (low > high) return;
        std::optional<std::int64_t> newest;
        for (const World* world : own.worlds) {
            const auto latest = events_.latest(world->root);
            if (latest && (!newest || *latest > *newest)) newest = latest;
        }
        const std::uint32_t left_out = negated_ ? key : NONE_LEFT_OUT;
        if (newest && *newest >= low) {
            // The world events already there came before this own event.
            const std::int64_t end = std::min(high, *newest);
            const bool any_there = any_world(own, low, end, 0, left_out);
            put(own, low, end, any_there ? position : 0, position, left_out);
            if (end == high) return;
            low = end + 1;
        }
        put(own, low, high, 0, position, left_out);
    }

    // Puts the part [low, high], which no world event counts in yet, and
    // merges it with the parts it touches: clean with clean; else, where no
    // world event counts in the neighbour either, under the label of the
    // event at `position` (every world event there now came before it,
    // every later one counts). So the parts that meet a window are few:
    // parts in which nothing counts yet are never side by side.
    void put(Own& own, std::int64_t low, std::int64_t high, std::size_t label, std::size_t position,
             std::uint32_t left_out) const {
        bool nothing_counts = true;
        auto merge = [&](std::map<std::int64_t, Own::Part>::iterator next) {
            const bool clean = label == 0 && next->second.label == 0;
            const bool empty = !any_world(own, next->first, next->second.end, next->second.label, left_out);
            if (!clean && !(nothing_counts && empty)) return false;
            nothing_counts = nothing_counts && empty;
            if (!clean) label = position;
            low = std::min(low, next->first);
            high = std::max(high, next->second.end);
            own.parts.erase(next);
            return true;
        };
        if (auto before = own.parts.lower_bound(low); before != own.parts.begin() && low > EARLIEST) {
            --before;
            if (before->second.end == low - 1) merge(before);
        }
        if (high < LATEST) {
            if (auto after = own.parts.find(high + 1); after != own.parts.end()) merge(after);
        }
        own.parts.emplace(low, Own::Part{high, label});
    }

    std::vector<const Term*> terms_;
    Reading own_;                    // B
    bool negated_ = false;           // `!B` stands beside A0
    std::vector<Reading> world_;     // A0's disjuncts
    std::vector<std::vector<std::size_t>> world_levels_;
    bool every_event_ = false;       // no A0: every event is the world's
    std::int64_t outer_ = 0, inner_ = 0;  // W and V
    WorldEvents events_;
    std::unordered_map<std::string, World> worlds_;
    std::unordered_map<std::string, std::uint32_t> ids_;
    std::vector<Own> owns_;
    std::vector<std::uint32_t> free_keys_;  // of keys forgotten, to give again
    std::size_t moved_ = 0;
    // What is dropped, and when (see the top of the file).
    std::int64_t newest_ = EARLIEST;         // the newest time point taken in
    std::int64_t latest_by_ = 0;             // the most an event has come after the newest before it
    std::int64_t dropped_below_ = EARLIEST;  // D: what lay below it may be gone
    bool keep_all_ = false;                  // rebuilt too often to drop again
    std::size_t rebuilt_at_ = 0;
    std::size_t taken_ = 0;                  // events taken in since the last rebuild
    std::size_t next_look_ = DROP_LOOK_EVENTS;
};

}  // namespace

std::unique_ptr<MonitorSummary> judge_formerly_after_own_events(const TemporalCondition& condition) {
    return FormerlyAfterOwnEvents::read(condition);
}

}  // namespace kestrum
