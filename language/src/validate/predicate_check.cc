/*
 * Checks each predicate of a temporal condition against the expanded events. A predicate must
 * match an event by action path, action id and kind, and each argument's dotted path must lead
 * through field groups to a leaf field. check_event_predicates walks the condition with its own
 * stack over walk_children and stops at the first predicate that fails. find_predicate_event and
 * predicate_display are also exported, so other code can find and name a predicate the same way.
 * Findings carry a kind and a message but no span.
 */
#include "validate/predicate_check.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/brief.h"
#include "validate/condition_walk.h"

namespace kestrum {

namespace {

constexpr std::string_view MSG_NO_EVENT =
    "predicate `{}` does not name a declared event (no event kind `{}` derived for action `{}`)";
constexpr std::string_view MSG_UNDECLARED_FIELD =
    "predicate `{}` mentions field `{}`, which is not declared on that event (declared fields: {})";
constexpr std::string_view MSG_FIELD_GROUP =
    "predicate `{0}` mentions `{1}`, which is a field group, not a field; address a field inside it (e.g. "
    "`{1}.<field>`)";

// Empty pieces are kept: "a..b" gives "a", "", "b", and "" gives one empty segment. A malformed
// path is therefore looked up as written rather than read as "a.b".
std::vector<std::string> split_keep_empty(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(separator, from);
        if (at == std::string::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

std::string declared_fields(const ExpandedEvent& event) {
    std::vector<std::string> paths;
    flatten_field_paths(event.fields, "", paths);
    // Sorted so the listing in the message does not depend on the map's order; joined with ", ",
    // and empty when the event has no fields.
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += paths[i];
    }
    return out;
}

std::optional<PredicateFinding> check_predicate(const TemporalCondition::Predicate& predicate,
                                                const std::vector<ExpandedEvent>& events) {
    const ExpandedEvent* event = find_predicate_event(predicate, events);
    // The brief display names the predicate in each message below.
    const std::string display =
        base::brief(predicate_display(predicate.action_path, predicate.action_id, predicate.event_kind));
    // No event matches on all three parts.
    if (event == nullptr) {
        return PredicateFinding{FindingKind::UndeclaredEvent,
                                fmt::format(fmt::runtime(MSG_NO_EVENT), display, base::brief(predicate.event_kind),
                                            base::brief(predicate.action_id))};
    }
    // The first failing argument ends the check; later arguments are not looked at.
    for (const auto& arg : predicate.args) {
        const auto segments = split_keep_empty(arg.path, '.');
        // `level` is the map the next segment is looked up in; it becomes null after a leaf, so a
        // further segment counts as undeclared. With group `a` holding leaf `b`: "a.b" reaches
        // `b`, "a.b.c" fails at `c`, and "a" stops on the group.
        const ExpandedFieldMap* level = &event->fields;
        const ExpandedField* reached = nullptr;
        bool undeclared = false;
        for (const auto& segment : segments) {
            if (level == nullptr) {  // a leaf with segments left
                undeclared = true;
                break;
            }
            const auto it = level->find(segment);
            if (it == level->end()) {
                undeclared = true;
                break;
            }
            reached = &it->second;
            level = reached->is_group() ? &reached->group : nullptr;
        }
        // Either a segment was not found, or segments remained past a leaf.
        if (undeclared || reached == nullptr) {
            return PredicateFinding{FindingKind::UndeclaredField,
                                    fmt::format(fmt::runtime(MSG_UNDECLARED_FIELD), display, base::brief(arg.path),
                                                declared_fields(*event))};
        }
        // A path that ends on a group names no single field; this case gets the Plain kind rather
        // than UndeclaredField.
        if (reached->is_group()) {
            return PredicateFinding{FindingKind::Plain,
                                    fmt::format(fmt::runtime(MSG_FIELD_GROUP), display, base::brief(arg.path))};
        }
    }
    return std::nullopt;
}

}  // namespace

const ExpandedEvent* find_predicate_event(const TemporalCondition::Predicate& predicate,
                                          const std::vector<ExpandedEvent>& events) {
    // All three parts must be equal; if several events match, the first in vector order wins.
    const auto event = std::find_if(events.begin(), events.end(), [&](const ExpandedEvent& e) {
        return e.action_id == predicate.action_id && e.kind == predicate.event_kind &&
               e.action_path == predicate.action_path;
    });
    return event == events.end() ? nullptr : &*event;
}

std::string predicate_display(const std::vector<std::string>& action_path, const std::string& action_id,
                              const std::string& event_kind) {
    // Path segments are joined with "::", and the id is placed in double quotes as it is.
    if (action_path.empty()) return fmt::format("\"{}\"::{}", action_id, event_kind);
    std::string path = action_path.front();
    for (std::size_t i = 1; i < action_path.size(); ++i) path += "::" + action_path[i];
    return fmt::format("{}::\"{}\"::{}", path, action_id, event_kind);
}

std::optional<PredicateFinding> check_event_predicates(const TemporalCondition& condition,
                                                       const std::vector<ExpandedEvent>& events) {
    // Pre-order with an explicit stack, children pushed in reverse so the left is taken first. A
    // predicate node is checked but not descended into, and the first failing one returns at once.
    std::vector<const TemporalCondition*> stack{&condition};
    while (!stack.empty()) {
        const TemporalCondition* node = stack.back();
        stack.pop_back();
        if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node->kind)) {
            if (auto finding = check_predicate(*predicate, events)) return finding;
            continue;
        }
        auto children = walk_children(*node);
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return std::nullopt;
}

}  // namespace kestrum
