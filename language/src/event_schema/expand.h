// Event-schema expansion: the event declarations, written once over an action
// binder, instantiated for every action of a Cedar policy schema. Each
// (action, declaration) pair becomes an `ExpandedEvent` whose field tree takes
// its types from the action's `appliesTo` (principal and resource types, the
// `input` / `output` records of its context). Also the flattening of field
// trees, their sort order, and the short type labels of checker messages.
//
// Everything here is a pure function of its arguments. Schema types are user
// input and may be cyclic or fan out exponentially: the walks are capped
// (`EXPANSION_MAX_*`) and refuse such input with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/schema.h"
#include "cedar/schema_fragment.h"
#include "event_schema/ast.h"

namespace kestrum {

// Record levels below a spread's attribute, aliases followed along one path,
// and types visited per spread group. Records may nest as deep as the policy
// schema lets types nest, so every input a schema can declare expands; the
// field counts bound the work.
inline constexpr std::size_t EXPANSION_MAX_DEPTH = cedar::SCHEMA_MAX_NESTING;
inline constexpr std::size_t EXPANSION_MAX_ALIASES = 64;
inline constexpr std::size_t EXPANSION_MAX_FIELDS = 10000;
// Fields made over the whole expansion (all actions, all declarations).
inline constexpr std::size_t EXPANSION_MAX_TOTAL_FIELDS = 1000000;
// Nesting of record fields written in the event schema itself. The reader's
// own limits keep parsed schemas far below it; trees built in memory may not.
inline constexpr std::size_t EXPANSION_MAX_DECLARED_DEPTH = 256;

struct ExpandedField;
using ExpandedFieldMap = std::map<std::string, ExpandedField>;

// One field of an expanded event: a leaf with a Cedar schema type text, a leaf
// with entity type names (from `principalType(A)` / `resourceType(A)`), or a
// group of fields (a spread's group or a record-typed field).
struct ExpandedField {
    enum class Kind : std::uint8_t { Type = 0, EntityTypes = 1, Group = 2 };

    Kind kind = Kind::Type;
    std::string type;                       // Type: e.g. "String", "Set<Long>", "Ns::T"
    std::vector<std::string> entity_types;  // EntityTypes: as written in appliesTo; may be empty
    ExpandedFieldMap group;                 // Group: by field name

    ExpandedField() = default;
    ExpandedField(const ExpandedField&) = default;
    ExpandedField(ExpandedField&&) noexcept = default;
    ExpandedField& operator=(const ExpandedField&) = default;
    ExpandedField& operator=(ExpandedField&&) noexcept = default;
    // Takes nested groups apart one at a time: a caller may drop a program
    // with deep records on a thread with little stack.
    ~ExpandedField();

    static ExpandedField of_type(std::string text);
    static ExpandedField of_entity_types(std::vector<std::string> types);
    static ExpandedField of_group(ExpandedFieldMap fields);

    bool is_group() const { return kind == Kind::Group; }
    bool operator==(const ExpandedField& other) const;
};

// One pin of an expanded event; also the item type of the universal pins.
struct EventPin {
    std::vector<std::string> field_path;   // top level down to the pinned field
    std::vector<std::string> target_path;  // the pin's path (Scope: "principal"/"resource", ...)
    PinTarget target = PinTarget::Scope;

    bool operator==(const EventPin&) const = default;
};

// One event declaration instantiated for one action.
struct ExpandedEvent {
    std::vector<std::string> action_path;  // namespace segments, then "Action"
    std::string action_id;
    std::string kind;
    std::vector<EventPin> pins;  // depth-first field order
    ExpandedFieldMap fields;
    bool decision = false;

    bool operator==(const ExpandedEvent&) const = default;
};

struct ExpandedEventSchema {
    std::vector<ExpandedEvent> events;  // namespaces, then action ids, then declarations
    Interval max_window{24, TimeUnit::h};

    bool operator==(const ExpandedEventSchema&) const = default;
};

// One leaf of a flattened field tree; `ty` is never a group.
struct FlatField {
    std::vector<std::string> path;
    ExpandedField ty;

    bool operator==(const FlatField&) const = default;
};

// Parses `policy_schema_text` (Cedar schema syntax) and expands every
// declaration of `schema` for every action it declares. The first failure is
// the result (a message text); nothing partial is returned.
std::expected<ExpandedEventSchema, std::string> expand_event_schema(const EventSchemaDef& schema,
                                                                    std::string_view policy_schema_text);
// The same over a schema fragment already parsed (names as written).
std::expected<ExpandedEventSchema, std::string> expand_event_schema(const EventSchemaDef& schema,
                                                                    const cedar::SchemaFragment& fragment);

// Appends the dotted names of all leaves, in key order ("a", "g.b", ...).
void flatten_field_paths(const ExpandedFieldMap& fields, std::string_view prefix,
                         std::vector<std::string>& out);
// Appends one `FlatField` per leaf, in key order, paths under `prefix`.
void flatten_event_fields(const ExpandedFieldMap& fields, const std::vector<std::string>& prefix,
                          std::vector<FlatField>& out);
// Paths joined with "." and compared byte by byte, a prefix first.
bool compare_field_paths(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool flat_field_less(const FlatField& a, const FlatField& b);

// The extension types whose values the temporal language writes only as
// strings: an address, an instant, a duration. (A decimal has its own
// literal.)
bool is_string_read_extension(std::string_view type_name);

// How `type_label` names the extension types written as strings.
enum class StringReadLabel {
    AsString,  // "string", as every checker message has long named them
    ByName,    // "ipaddr", "datetime", "duration": as the schema declares them
};

// The short name of a schema type in checker messages: "boolean", "int",
// "string" (also ipaddr, datetime, duration, unless `ByName`), "decimal",
// "entity:User" (the entity type's last name segment), "array<int>" /
// "array", "object".
std::string type_label(const cedar::ResolvedType& type, StringReadLabel string_read = StringReadLabel::AsString);
// The label of the type of no value.
inline constexpr std::string_view NEVER_TYPE_LABEL = "never";

// One-line forms for tests and probes.
std::string print_expanded_field(const ExpandedField& field);
std::string print_expanded_event(const ExpandedEvent& event);

}  // namespace kestrum
