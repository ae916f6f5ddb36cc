// The compact event store and the history view over it or over whole events.
#include "interpreter/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "base/internal_error.h"
#include "interpreter/bindings.h"

namespace kestrum {
namespace {

// Each piece preceded by its length, so that no two different actions share a key.
void append_piece(std::string& key, std::string_view piece) {
    key += std::to_string(piece.size());
    key += ':';
    key += piece;
}

// The next index of a table of `size` entries.
std::uint32_t next_index(std::size_t size) {
    // Each entry holds at least a value or a name; four billion of them do
    // not fit in memory, so this cannot be reached by any input.
    if (size >= std::numeric_limits<std::uint32_t>::max()) base::internal_error("EventStore: a table is full");
    return static_cast<std::uint32_t>(size);
}

}  // namespace

std::uint32_t EventStore::action_index(const TraceEvent& event) {
    std::string key;
    append_piece(key, event.action_id);
    append_piece(key, event.kind);
    for (const std::string& segment : event.action_path) append_piece(key, segment);
    const auto [it, fresh] = action_by_key_.try_emplace(std::move(key), next_index(actions_.size()));
    if (fresh) actions_.push_back(Action{event.action_path, event.action_id, event.kind});
    return it->second;
}

std::uint32_t EventStore::name_index(const std::string& name) {
    const auto [it, fresh] = name_by_text_.try_emplace(name, next_index(names_.size()));
    if (fresh) names_.push_back(name);
    return it->second;
}

std::uint32_t EventStore::value_index(Value value) {
    // Equal values have equal equality keys, so equal hashes.
    std::string key;
    append_equality_key(key, value);
    const std::size_t hash = std::hash<std::string>{}(key);
    const auto [first, last] = value_by_hash_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
        if (values_[it->second] == value) return it->second;
    }
    const std::uint32_t index = next_index(values_.size());
    values_.push_back(std::move(value));
    value_by_hash_.emplace(hash, index);
    return index;
}

FieldSelection::FieldSelection(std::span<const std::string> paths) {
    for (const std::string& path : paths) {
        Node* node = &root_;
        std::size_t from = 0;
        while (true) {
            const std::size_t dot = path.find('.', from);
            const std::string_view segment =
                std::string_view(path).substr(from, dot == std::string::npos ? std::string::npos : dot - from);
            auto it = node->children.find(segment);
            if (it == node->children.end()) it = node->children.emplace(std::string(segment), Node{}).first;
            node = &it->second;
            if (dot == std::string::npos) break;
            from = dot + 1;
        }
        node->whole = true;
    }
}

ValueMap FieldSelection::select(const ValueMap& fields) const {
    ValueMap out;
    select_into(root_, fields, out);
    return out;
}

std::optional<Value> FieldSelection::select_field(std::string_view name, const Value& value) const {
    const auto child = root_.children.find(name);
    if (child == root_.children.end()) return std::nullopt;
    return select_value(child->second, value);
}

std::optional<Value> FieldSelection::select_value(const Node& node, const Value& value) {
    if (node.whole) return value;
    // A path through a value that is no record reads nothing, kept or not.
    const ValueMap* record = value.if_record();
    if (record == nullptr) return std::nullopt;
    ValueMap inner;
    select_into(node, *record, inner);
    if (inner.empty()) return std::nullopt;
    return Value::of_record(std::move(inner));
}

void FieldSelection::select_into(const Node& node, const ValueMap& fields, ValueMap& out) {
    // Paths are as deep as a policy writes them, so recursion is bounded by
    // the policy, never by the event.
    for (const auto& [name, child] : node.children) {
        const auto found = fields.find(name);
        if (found == fields.end()) continue;
        if (auto kept = select_value(child, found->second)) out.emplace(name, *std::move(kept));
    }
}

void EventStore::keep_only(FieldSelection selection, bool keep_environment) {
    selection_ = std::move(selection);
    keeps_environment_ = keep_environment;
}

void EventStore::push_back(const TraceEvent& event) {
    if (newest_) {
        Older older{newest_->timepoint, action_index(*newest_), 0, fields_.size()};
        for (auto& [name, value] : newest_->args) {
            fields_.push_back(Field{name_index(name), value_index(std::move(value))});
        }
        older.field_count = next_index(newest_->args.size());
        older_.push_back(older);
    }
    newest_has_environment_ = !selection_ || keeps_environment_;
    if (!selection_) {
        newest_ = event;
        return;
    }
    TraceEvent kept;
    kept.action_path = event.action_path;
    kept.action_id = event.action_id;
    kept.kind = event.kind;
    kept.args = selection_->select(event.args);
    kept.timepoint = event.timepoint;
    if (keeps_environment_) {
        kept.request_context = event.request_context;
        kept.entities = event.entities;
        kept.principal = event.principal;
        kept.resource = event.resource;
    }
    newest_ = std::move(kept);
}

const Value* EventStore::older_field(std::size_t position, std::string_view name) const {
    const Older& older = older_[position];
    auto begin = fields_.begin() + static_cast<std::ptrdiff_t>(older.first_field);
    auto end = begin + older.field_count;
    // In name order, as the event's fields were.
    auto before = [&](const Field& field, std::string_view wanted) { return names_[field.name] < wanted; };
    auto it = std::lower_bound(begin, end, name, before);
    if (it == end || names_[it->name] != name) return nullptr;
    return &values_[it->value];
}

const TraceEvent& EventStore::newest() const {
    if (!newest_) base::internal_error("EventStore::newest: the store is empty");
    return *newest_;
}

History History::first(std::size_t count) const {
    if (count > size_) base::internal_error(fmt::format("History::first: {} of {} events", count, size_));
    History out = *this;
    out.size_ = count;
    if (store_ == nullptr) out.events_ = events_.first(count);
    return out;
}

std::int64_t History::timepoint(std::size_t position) const {
    if (store_ == nullptr) return events_[position].timepoint;
    if (position < store_->older_.size()) return store_->older_[position].timepoint;
    return store_->newest().timepoint;
}

const Value* History::field(std::size_t position, std::string_view path) const {
    if (store_ == nullptr) return field_at(events_[position].args, path);
    if (position >= store_->older_.size()) return field_at(store_->newest().args, path);
    const std::size_t dot = path.find('.');
    const Value* top = store_->older_field(position, path.substr(0, dot));
    if (top == nullptr || dot == std::string_view::npos) return top;
    const ValueMap* record = top->if_record();
    return record != nullptr ? field_at(*record, path.substr(dot + 1)) : nullptr;
}

bool History::is_event(std::size_t position, std::span<const std::string> action_path, std::string_view action_id,
                       std::string_view kind) const {
    auto same = [&](const std::vector<std::string>& path, const std::string& id, const std::string& k) {
        return id == action_id && k == kind && std::ranges::equal(path, action_path);
    };
    if (store_ == nullptr) {
        const TraceEvent& event = events_[position];
        return same(event.action_path, event.action_id, event.kind);
    }
    if (position < store_->older_.size()) {
        const EventStore::Action& action = store_->actions_[store_->older_[position].action];
        return same(action.path, action.id, action.kind);
    }
    const TraceEvent& event = store_->newest();
    return same(event.action_path, event.action_id, event.kind);
}

const TraceEvent& History::whole(std::size_t position) const {
    if (store_ == nullptr) return events_[position];
    if (position + 1 != store_->size()) {
        base::internal_error(fmt::format("History::whole: event {} of {} is kept without its environment", position,
                                         store_->size()));
    }
    if (!store_->newest_has_environment_) base::internal_error("History::whole: the store keeps no environment");
    return store_->newest();
}

}  // namespace kestrum
