// The events a temporal condition looks back over, and the compact form a
// long-lived history keeps them in.
//
// Only the decided (newest) event's context, scope and entities are ever read;
// older events are matched by action, kind and fields, and placed by time
// point. `EventStore` keeps each older event as just that, with its action,
// its field names and its top-level field values as indexes into tables of
// the distinct ones seen: events mostly repeat their principal, resource and
// small inputs, so a kept event costs a few dozen bytes where a whole
// `TraceEvent` costs a kilobyte. `History` reads a store or a plain list of
// whole events the same way.
//
// A store told which fields its readers can ask for (`keep_only`) keeps only
// those of each event it is handed, the newest included, and the newest's
// environment only when asked to: a request's input may be a record of a
// thousand keys that no monitor ever looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

private:
    struct Node {
        bool whole = false;  // the value here is selected as it stands
        std::map<std::string, Node, std::less<>> children;
    };
    static void select_into(const Node& node, const ValueMap& fields, ValueMap& out);
    // What is kept of `value` under `node`; nullopt when nothing is.
    static std::optional<Value> select_value(const Node& node, const Value& value);

    Node root_;
};

class EventStore {
public:
    // From now on keep of each event only the selected fields, and of the
    // newest its context, scope and entities only with `keep_environment`.
    // Events stored before are kept as they are.
    void keep_only(FieldSelection selection, bool keep_environment);
    void push_back(const TraceEvent& event);
    std::size_t size() const { return older_.size() + (newest_ ? 1 : 0); }
    bool empty() const { return !newest_; }
    // Stops when the store is empty.
    const TraceEvent& newest() const;

private:
    friend class History;
    struct Action {
        std::vector<std::string> path;
        std::string id;
        std::string kind;
    };
    struct Older {
        std::int64_t timepoint = 0;
        std::uint32_t action = 0;       // index into `actions_`
        std::uint32_t field_count = 0;  // its fields: `field_count` entries of `fields_` from `first_field`
        std::size_t first_field = 0;
    };
    struct Field {
        std::uint32_t name = 0;   // index into `names_`
        std::uint32_t value = 0;  // index into `values_`
    };
    std::uint32_t action_index(const TraceEvent& event);
    std::uint32_t name_index(const std::string& name);
    std::uint32_t value_index(Value value);
    // The top-level field `name` of the older event at `position`, or nullptr.
    const Value* older_field(std::size_t position, std::string_view name) const;

    std::vector<Action> actions_;
    std::unordered_map<std::string, std::uint32_t> action_by_key_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::uint32_t> name_by_text_;
    std::deque<Value> values_;
    // Hash of a value's equality key to the values of `values_` that have it;
    // a value is shared only with one equal to it (`==`).
    std::unordered_multimap<std::size_t, std::uint32_t> value_by_hash_;
    // Deques: no spare capacity, no copies as they grow.
    std::deque<Older> older_;
    std::deque<Field> fields_;  // each event's fields in name order
    std::optional<TraceEvent> newest_;
    std::optional<FieldSelection> selection_;
    bool keeps_environment_ = true;
    bool newest_has_environment_ = true;  // what `History::whole` promises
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
