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

// A value table's first index size, and the mark of a free slot in it.
constexpr std::size_t FIRST_SLOTS = 64;
constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();

// The next index of a table of `size` entries.
std::uint32_t next_index(std::size_t size) {
    // Each entry holds at least a value, a name or a field of eight bytes;
    // four billion of them do not fit in memory, so this cannot be reached
    // by any input.
    if (size >= EMPTY) base::internal_error("EventStore: a table is full");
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

std::uint32_t EventStore::name_index(std::string_view name) {
    if (const auto it = name_by_text_.find(name); it != name_by_text_.end()) return it->second;
    const std::uint32_t index = next_index(names_.size());
    names_.emplace_back(name);
    name_by_text_.emplace(std::string(name), index);
    return index;
}

std::size_t EventStore::ValueTable::hash(const Value& value) {
    // Equal values have equal equality keys, so equal hashes; keyed, as
    // the slot is the hash's low bits and the values come from requests.
    std::string key;
    append_equality_key(key, value);
    return base::TextHash{}(key);
}

void EventStore::ValueTable::grow() {
    std::vector<std::uint32_t> slots(slots_.empty() ? FIRST_SLOTS : slots_.size() * 2, EMPTY);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t index = 0; index < values_.size(); ++index) {
        std::size_t slot = hash(values_[index]) & mask;
        while (slots[slot] != EMPTY) slot = (slot + 1) & mask;
        slots[slot] = index;
    }
    slots_ = std::move(slots);
}

std::uint32_t EventStore::ValueTable::intern(Value value) {
    // Seven eighths full at most, so that a probe soon meets a free slot.
    if ((values_.size() + 1) * 8 > slots_.size() * 7) grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(value) & mask;
    for (; slots_[slot] != EMPTY; slot = (slot + 1) & mask) {
        // A value is shared only with one equal to it (`==`), not merely
        // equal as the evaluator compares: 1.0 and 1.00 stay apart.
        if (values_[slots_[slot]] == value) return slots_[slot];
    }
    const std::uint32_t index = next_index(values_.size());
    values_.push_back(std::move(value));
    slots_[slot] = index;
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

EnvironmentSelection::EnvironmentSelection(std::vector<std::string> names) : names_(std::move(names)) {
    std::ranges::sort(names_);
    const auto [first, last] = std::ranges::unique(names_);
    names_.erase(first, last);
}

bool EnvironmentSelection::is_selected(std::string_view key) const {
    return std::ranges::binary_search(names_, key, std::less<>{});
}

bool EnvironmentSelection::leads_to_selected(std::string_view key) const {
    // The names starting with `key` sort together from it on; one leads to
    // it when it is `key` itself or goes on from it with a dot.
    for (auto it = std::ranges::lower_bound(names_, key, std::less<>{}); it != names_.end(); ++it) {
        if (!it->starts_with(key)) return false;
        if (it->size() == key.size() || (*it)[key.size()] == '.') return true;
    }
    return false;
}

ValueMap EnvironmentSelection::select_entries(const ValueMap& entries, const std::string& prefix) const {
    // An entry's name may hold dots, so each selected name under `prefix`
    // names as candidates the rest of it up to each of its dots, and all of
    // it. Only the candidates are looked up: a record of a thousand entries
    // costs what the selected names ask of it.
    std::vector<std::string_view> candidates;
    const auto under = std::ranges::lower_bound(names_, prefix, std::less<>{});
    for (auto it = under; it != names_.end() && it->starts_with(prefix); ++it) {
        const std::string_view rest = std::string_view(*it).substr(prefix.size());
        for (std::size_t dot = rest.find('.');; dot = rest.find('.', dot + 1)) {
            candidates.push_back(rest.substr(0, dot));
            if (dot == std::string_view::npos) break;
        }
    }
    std::ranges::sort(candidates);
    const auto [first, last] = std::ranges::unique(candidates);
    candidates.erase(first, last);
    ValueMap kept;
    for (const std::string_view name : candidates) {
        const auto found = entries.find(name);
        if (found == entries.end()) continue;
        const std::string key = prefix + found->first;
        if (is_selected(key)) {
            kept.emplace_hint(kept.end(), found->first, found->second);
        } else if (const ValueMap* record = found->second.if_record()) {
            // Only on the way to selected names: what is bound under it alone matters.
            ValueMap inner = select_entries(*record, key + ".");
            if (!inner.empty()) kept.emplace_hint(kept.end(), found->first, Value::of_record(std::move(inner)));
        }
    }
    return kept;
}

void EnvironmentSelection::select_into(const TraceEvent& from, TraceEvent& into) const {
    into.request_context = select_entries(from.request_context, "context.");
    // A scope's entity entry is read whole, for its attributes and its id and type.
    auto keep_scope = [&](const std::optional<Value>& scope, std::optional<Value>& kept, std::string_view name) {
        if (!scope || !leads_to_selected(name)) return;
        kept = scope;
        const std::optional<std::string> uid = entity_uid_text(*scope);
        if (!uid) return;
        if (const auto listed = from.entities.find(*uid); listed != from.entities.end()) {
            into.entities.insert_or_assign(listed->first, listed->second);
        }
    };
    keep_scope(from.principal, into.principal, "@principal");
    keep_scope(from.resource, into.resource, "@resource");
}

void EventStore::keep_only(FieldSelection fields, EnvironmentSelection environment) {
    if (keep_ != Keep::Whole) base::internal_error("EventStore::keep_only: the store is cut down already");
    keep_ = Keep::Selected;
    selection_ = std::move(fields);
    environment_ = std::move(environment);
}

void EventStore::keep_count_only() {
    if (keep_ != Keep::Whole) base::internal_error("EventStore::keep_count_only: the store is cut down already");
    keep_ = Keep::Count;
}

void EventStore::retire_newest() {
    ++older_count_;
    if (newest_kept_ == Keep::Count) return;
    if (older_count_ != older_.size() + 1) {
        base::internal_error("EventStore: an event is kept after events only counted");
    }
    const std::size_t first = fields_.size();
    // The newest is replaced next, so its values move into the table.
    auto keep = [&](std::string_view path, Value& value) {
        fields_.push_back(Field{name_index(path), values_.intern(std::move(value))});
    };
    if (newest_kept_ == Keep::Selected) {
        selection_->for_each_selected(newest_->args, keep);
    } else {
        for (auto& [name, value] : newest_->args) {
            // A dotted name is never reached by a path, which splits at every dot.
            if (name.find('.') == std::string::npos) keep(name, value);
        }
    }
    // In path order, for `older_field` to search.
    const auto begin = fields_.begin() + static_cast<std::ptrdiff_t>(first);
    std::sort(begin, fields_.end(), [&](const Field& a, const Field& b) { return names_[a.name] < names_[b.name]; });
    older_.push_back(Older{newest_->timepoint, action_index(*newest_), next_index(first)});
}

void EventStore::push_back(const TraceEvent& event) {
    if (newest_) retire_newest();
    newest_kept_ = keep_;
    if (keep_ == Keep::Whole) {
        newest_ = event;
        return;
    }
    TraceEvent kept;
    kept.action_path = event.action_path;
    kept.action_id = event.action_id;
    kept.kind = event.kind;
    kept.timepoint = event.timepoint;
    if (keep_ == Keep::Selected) {
        kept.args = selection_->select(event.args);
        environment_->select_into(event, kept);
    }
    newest_ = std::move(kept);
}

const EventStore::Older& EventStore::older(std::size_t position) const {
    if (position >= older_.size()) {
        base::internal_error(fmt::format("EventStore: event {} of {} is only counted", position, size()));
    }
    return older_[position];
}

const Value* EventStore::older_field(std::size_t position, std::string_view path) const {
    const auto begin = fields_.begin() + static_cast<std::ptrdiff_t>(older(position).first_field);
    const auto end = position + 1 < older_.size()
                         ? fields_.begin() + static_cast<std::ptrdiff_t>(older_[position + 1].first_field)
                         : fields_.end();
    auto before = [&](const Field& field, std::string_view wanted) { return names_[field.name] < wanted; };
    // The kept paths on the way to `path`: each prefix ending before a dot, then the path itself.
    for (std::size_t dot = path.find('.');; dot = path.find('.', dot + 1)) {
        const std::string_view way = path.substr(0, dot);
        const auto it = std::lower_bound(begin, end, way, before);
        if (it != end && names_[it->name] == way) {
            const Value& kept = values_[it->value];
            if (dot == std::string_view::npos) return &kept;
            const ValueMap* record = kept.if_record();
            return record != nullptr ? field_at(*record, path.substr(dot + 1)) : nullptr;
        }
        if (dot == std::string_view::npos) return nullptr;
    }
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
    if (position < store_->older_count_) return store_->older(position).timepoint;
    return store_->newest().timepoint;
}

const Value* History::field(std::size_t position, std::string_view path) const {
    if (store_ == nullptr) return field_at(events_[position].args, path);
    if (position >= store_->older_count_) return field_at(store_->newest().args, path);
    return store_->older_field(position, path);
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
    if (position < store_->older_count_) {
        const EventStore::Action& action = store_->actions_[store_->older(position).action];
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
    if (store_->newest_kept_ == EventStore::Keep::Count) {
        base::internal_error("History::whole: the store keeps no environment");
    }
    return store_->newest();
}

}  // namespace kestrum
