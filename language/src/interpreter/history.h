// The events a temporal condition looks back over, and the compact form a
// long-lived history keeps them in.
//
// Only the decided (newest) event's context, scope and entities are ever read;
// older events are matched by action, kind and fields, and placed by time
// point. `EventStore` keeps each older event as just that, with its action,
// its field paths and their values as indexes into tables of the distinct
// ones seen: events mostly repeat their principal, resource and small
// inputs, so a kept event costs a few dozen bytes where a whole `TraceEvent`
// costs a kilobyte, and a value that never repeats little more than itself. `History` reads a store or a plain list of
// whole events the same way.
//
// A store told which fields its readers can ask for (`keep_only`) keeps only
// those of each event it is handed, the newest included, each selected path
// as its own field (no record around it), and of the newest's environment
// only the names they read: a request's input may be a record of a thousand
// keys that no monitor ever looks at. A store whose owner never looks back
// keeps only a count (`keep_count_only`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.h"
#include "interpreter/value.h"

namespace kestrum {

// Some fields of an event, by dotted path, as `History::field` reads them.
// An event's fields cut down to a selection answer every read of a selected
// path exactly as the whole fields do.
class FieldSelection {
public:
    explicit FieldSelection(std::span<const std::string> paths);

    // The selected fields of `fields`: the value at each selected path, with
    // the records on the way to it holding nothing else.
    ValueMap select(const ValueMap& fields) const;
    // The selected part of one top-level field `name` holding `value`, as
    // `select` would keep it; nullopt when nothing of it is selected.
    std::optional<Value> select_field(std::string_view name, const Value& value) const;
    // Calls `visit(path, value)` for each selected path that `fields` holds
    // a value at, in no set order; a path under one visited is not visited.
    // `Fields` is ValueMap, const or not, so that a visit may take the value.
    template <typename Fields, typename Visit>
    void for_each_selected(Fields& fields, Visit&& visit) const {
        std::string path;
        visit_selected(root_, fields, path, visit);
    }

private:
    struct Node {
        bool whole = false;  // the value here is selected as it stands
        std::map<std::string, Node, std::less<>> children;
    };
    static void select_into(const Node& node, const ValueMap& fields, ValueMap& out);
    // Paths are as deep as a policy writes them, so recursion is bounded by
    // the policy, never by the event.
    template <typename Fields, typename Visit>
    static void visit_selected(const Node& node, Fields& fields, std::string& path, Visit& visit) {
        for (const auto& [name, child] : node.children) {
            const auto found = fields.find(name);
            if (found == fields.end()) continue;
            const std::size_t length = path.size();
            if (length > 0) path += '.';
            path += name;
            if (child.whole) {
                visit(std::string_view(path), found->second);
            } else if (auto* record = found->second.if_record()) {
                visit_selected(child, *record, path, visit);
            }
            path.resize(length);
        }
    }
    // What is kept of `value` under `node`; nullopt when nothing is.
    static std::optional<Value> select_value(const Node& node, const Value& value);

    Node root_;
};

// The names of a decided event's environment ("context.a.b", "@principal",
// "@resource.dept") that its readers can ask for. An environment cut down to
// a selection binds every selected name to what the whole environment binds
// it to: the entries kept are those whose names lead to a selected one.
class EnvironmentSelection {
public:
    explicit EnvironmentSelection(std::vector<std::string> names);

    // The environment of `from` (its context, scope and the entities of its
    // scope) cut down to the selection, set into `into`.
    void select_into(const TraceEvent& from, TraceEvent& into) const;

private:
    // The entries of `entries`, each bound under `prefix` + its name, that
    // lead to a selected name; the others are never looked at.
    ValueMap select_entries(const ValueMap& entries, const std::string& prefix) const;
    // Whether a selected name is `key` or lies under it.
    bool leads_to_selected(std::string_view key) const;
    bool is_selected(std::string_view key) const;

    std::vector<std::string> names_;  // sorted, unique
};

class EventStore {
public:
    // From now on keep of each event only the fields `fields` selects, and
    // of the newest only the part of its environment `environment` selects.
    // Events stored before are kept as they are. A store is cut down once.
    void keep_only(FieldSelection fields, EnvironmentSelection environment);
    // From now on keep of the events only how many there are and the
    // newest's action, kind and time point: for an owner that never looks
    // back. Reading an older event of such a store stops.
    void keep_count_only();
    void push_back(const TraceEvent& event);
    std::size_t size() const { return older_count_ + (newest_ ? 1 : 0); }
    bool empty() const { return !newest_; }
    // Stops when the store is empty.
    const TraceEvent& newest() const;

private:
    friend class History;
    enum class Keep : std::uint8_t { Whole, Selected, Count };
    struct Action {
        std::vector<std::string> path;
        std::string id;
        std::string kind;
    };
    // Its fields are the entries of `fields_` from `first_field` up to the
    // next event's `first_field` (the end of `fields_` for the last).
    struct Older {
        std::int64_t timepoint = 0;
        std::uint32_t action = 0;  // index into `actions_`
        std::uint32_t first_field = 0;
    };
    // One kept field of an older event: a top-level field, or with a
    // selection the value at one selected path. The kept paths of an event
    // never lie one under another, so a read finds at most one of them on
    // its way.
    struct Field {
        std::uint32_t name = 0;   // index into `names_`: the field's path
        std::uint32_t value = 0;  // index into `values_`
    };
    // The distinct values kept, each once: a value that never repeats (a
    // request id) costs its `Value` and a few bytes of index.
    class ValueTable {
    public:
        std::uint32_t intern(Value value);
        const Value& operator[](std::uint32_t index) const { return values_[index]; }

    private:
        static std::size_t hash(const Value& value);
        void grow();

        std::deque<Value> values_;  // never moved, so readers may point into it
        // Open addressing over `values_`, a power of two in size, at most
        // seven eighths full; EMPTY marks a free slot.
        std::vector<std::uint32_t> slots_;
    };
    std::uint32_t action_index(const TraceEvent& event);
    std::uint32_t name_index(std::string_view name);
    // Moves the newest event into the older ones.
    void retire_newest();
    // Stops for an event only counted.
    const Older& older(std::size_t position) const;
    // The field of the older event at `position` at a dotted path, read from
    // the kept field on its way; nullptr when there is none.
    const Value* older_field(std::size_t position, std::string_view path) const;

    std::vector<Action> actions_;
    std::unordered_map<std::string, std::uint32_t, base::TextHash, std::equal_to<>> action_by_key_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t, base::TextHash, std::equal_to<>> name_by_text_;
    ValueTable values_;
    std::size_t older_count_ = 0;
    // Deques: no spare capacity, no copies as they grow.
    std::deque<Older> older_;   // none of the events only counted
    std::deque<Field> fields_;  // each event's fields in path order
    std::optional<TraceEvent> newest_;
    Keep keep_ = Keep::Whole;
    Keep newest_kept_ = Keep::Whole;  // how the newest was kept when it came
    std::optional<FieldSelection> selection_;
    std::optional<EnvironmentSelection> environment_;
};

// The events observed so far, oldest first: a span of whole events, or a store.
class History {
public:
    History() = default;
    History(std::span<const TraceEvent> events) : events_(events), size_(events.size()) {}
    History(const std::vector<TraceEvent>& events) : History(std::span<const TraceEvent>(events)) {}
    History(const TraceEvent* events, std::size_t count) : History(std::span<const TraceEvent>(events, count)) {}
    explicit History(const EventStore& store) : store_(&store), size_(store.size()) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The oldest `count` events.
    History first(std::size_t count) const;

    std::int64_t timepoint(std::size_t position) const;
    // The field of the event at `position` at a dotted path, as `field_at`
    // reads it; nullptr when there is none.
    const Value* field(std::size_t position, std::string_view path) const;
    bool is_event(std::size_t position, std::span<const std::string> action_path, std::string_view action_id,
                  std::string_view kind) const;
    // The whole event; a store keeps only its newest whole, and asking for an
    // older one, or for the newest of a store that keeps no environment, stops.
    const TraceEvent& whole(std::size_t position) const;

private:
    std::span<const TraceEvent> events_;
    const EventStore* store_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kestrum
