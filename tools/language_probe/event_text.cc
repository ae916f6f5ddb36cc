/*
 * Builds the one-line text of values and trace events. value_text switches on a value's kind and
 * recurses into arrays and records. map_text joins a map's entries as quoted name and value text.
 * event_text puts an event's action path, identifiers, optional bindings, argument and context
 * maps, and entity table together from these helpers.
 */
#include "event_text.h"

#include <fmt/format.h>

#include "base/escape.h"

namespace probe {

namespace {

using base::quoted_debug;
using kestrum::Value;

// Entries come out in the map's own iteration order with ", " between them, so an empty map prints
// as "{}" and {a: 1, b: true} prints as {"a": 1, "b": true}.
std::string map_text(const kestrum::ValueMap& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : map) {
        if (!first) out += ", ";
        first = false;
        out += quoted_debug(name);
        out += ": ";
        out += value_text(value);
    }
    return out + "}";
}

// An absent value prints as the bare word none, which keeps it distinct from a present null value,
// which prints as null.
std::string optional_text(const std::optional<Value>& value) {
    return value ? value_text(*value) : "none";
}

}  // namespace

// The readers bound nesting (128 levels), so recursion here stays shallow.
std::string value_text(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return *value.if_bool() ? "true" : "false";
        case Value::Kind::Long: return fmt::format("{}", *value.if_long());
        case Value::Kind::Decimal:
            return fmt::format("decimal({})", quoted_debug(value.if_decimal()->text));
        case Value::Kind::Str: return quoted_debug(*value.if_str());
        case Value::Kind::Entity: return *kestrum::entity_uid_text(value);
        case Value::Kind::Extension:
            return fmt::format("{}({})", value.if_extension()->function(), quoted_debug(value.if_extension()->text()));
        case Value::Kind::Array: {
            std::string out = "[";
            bool first = true;
            for (const auto& e : *value.if_array()) {
                if (!first) out += ", ";
                first = false;
                out += value_text(e);
            }
            return out + "]";
        }
        case Value::Kind::Record: return map_text(*value.if_record());
    }
    // Reached only if kind() returns something outside the cases above; it keeps every path
    // returning a string.
    return "?";
}

std::string event_text(const kestrum::TraceEvent& event) {
    std::string path = "[";
    // The action path prints as a bracketed list of quoted names, for example ["Ns", "Sub"]; the i
    // > 0 test puts a separator before every name but the first.
    for (std::size_t i = 0; i < event.action_path.size(); ++i) {
        if (i) path += ", ";
        path += quoted_debug(event.action_path[i]);
    }
    path += "]";

    std::string entities = "{";
    bool first = true;
    for (const auto& [uid, entry] : event.entities) {
        if (!first) entities += ", ";
        first = false;
        // Each entity prints as its uid, its attribute map, and its parents after "in", for
        // example User::"alice": {"age": 3} in [Group::"g"].
        entities += fmt::format("{}: {} in [", uid, map_text(entry.attributes));
        for (std::size_t i = 0; i < entry.parents.size(); ++i) {
            if (i) entities += ", ";
            entities += value_text(entry.parents[i]);
        }
        entities += "]";
    }
    entities += "}";

    // The timepoint follows @, then the path, the quoted action id and the quoted kind joined by
    // ::, then each labelled field in a fixed order, so scripts can match fields by position.
    return fmt::format("@{} {}::{}::{} principal={} resource={} args={} context={} entities={}",
                       event.timepoint, path, quoted_debug(event.action_id), quoted_debug(event.kind),
                       optional_text(event.principal), optional_text(event.resource),
                       map_text(event.args), map_text(event.request_context), entities);
}

}  // namespace probe
