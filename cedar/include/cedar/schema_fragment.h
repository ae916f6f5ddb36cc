// Schema fragments: a Cedar schema as it was written, before any name is
// resolved. The shape mirrors the JSON schema format one to one (namespaces,
// their common types, entity types and actions), so that a fragment can be
// read from JSON, written back, edited in place and printed as Cedar schema
// text. Names stay as written; `Schema` (schema.h) resolves and checks them.
//
// Stages, one file each:
//   schema_parse.cc  Cedar schema text -> JSON form (ordered_json)
//   schema_json.cc   JSON form <-> SchemaFragment, types <-> JSON
//   schema_print.cc  SchemaFragment -> Cedar schema text
//   schema_fragment.cc  combining, the fully qualified copy, extension names
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cedar/names.h"

namespace cedar {

using json = nlohmann::ordered_json;

// Nesting of types (sets and records) accepted from text or JSON. Deeper input
// is refused with a message rather than risking the stack in later passes.
inline constexpr std::size_t SCHEMA_MAX_NESTING = 128;

// Annotations of schema items by key, in key order. A key written without a value (`@a`)
// holds no value, which stays distinct from `@a("")`.
using SchemaAnnotations = std::map<std::string, std::optional<std::string>>;

struct AttributeType;

// A schema type as written.
struct SchemaType {
    enum class Kind {
        String,          // JSON "String"
        Long,            // JSON "Long"
        Boolean,         // JSON "Boolean"; `Bool` in schema text
        Set,             // element
        Record,          // attributes, additional_attributes
        Entity,          // name: an entity type
        EntityOrCommon,  // name: common type if one exists, else entity type
        Extension,       // name: decimal, ipaddr, datetime, duration
        CommonRef,       // name: a common type (JSON `{"type": "<name>"}`)
    };

    Kind kind = Kind::Record;
    std::string name;
    std::map<std::string, AttributeType> attributes;
    bool additional_attributes = false;

    SchemaType() = default;
    SchemaType(const SchemaType& other);
    SchemaType(SchemaType&&) noexcept = default;
    SchemaType& operator=(const SchemaType& other);
    SchemaType& operator=(SchemaType&&) noexcept = default;
    ~SchemaType();

    static SchemaType primitive(Kind kind);
    static SchemaType named(Kind kind, std::string name);
    static SchemaType set_of(SchemaType element);
    static SchemaType record();  // empty, closed

    const SchemaType& element() const { return *element_; }
    SchemaType& element() { return *element_; }
    bool has_element() const { return element_ != nullptr; }

    bool is_record() const { return kind == Kind::Record; }
    // The name a reference denotes: set for CommonRef and EntityOrCommon only.
    std::optional<std::string> reference_name() const;

    bool operator==(const SchemaType& other) const;

private:
    std::unique_ptr<SchemaType> element_;
};

// A record attribute: its type, whether it must be present, its annotations.
struct AttributeType {
    SchemaType type;
    bool required = true;
    SchemaAnnotations annotations;

    bool operator==(const AttributeType&) const = default;
};

struct CommonTypeDecl {
    SchemaType type;
    SchemaAnnotations annotations;

    bool operator==(const CommonTypeDecl&) const = default;
};

struct EntityTypeDecl {
    std::vector<std::string> member_of_types;       // entity type names as written
    std::optional<SchemaType> shape;                // a record, or a reference to one
    std::optional<SchemaType> tags;
    std::optional<std::vector<std::string>> enum_ids;  // an enumerated type
    SchemaAnnotations annotations;

    bool operator==(const EntityTypeDecl&) const = default;
};

// A parent of an action: its id and, when written, its action entity type.
struct ActionRef {
    std::string id;
    std::optional<std::string> type;  // e.g. "NS::Action"

    bool operator==(const ActionRef&) const = default;
};

struct AppliesTo {
    std::vector<std::string> principal_types;
    std::vector<std::string> resource_types;
    SchemaType context = SchemaType::record();  // a record, or a reference to one

    bool operator==(const AppliesTo&) const = default;
};

struct ActionDecl {
    std::optional<std::vector<ActionRef>> member_of;
    std::optional<AppliesTo> applies_to;
    SchemaAnnotations annotations;

    bool operator==(const ActionDecl&) const = default;
};

struct NamespaceDecl {
    std::map<std::string, CommonTypeDecl> common_types;
    std::map<std::string, EntityTypeDecl> entity_types;
    std::map<std::string, ActionDecl> actions;  // by action id, byte order
    SchemaAnnotations annotations;

    bool operator==(const NamespaceDecl&) const = default;
};

// Namespace order: the unnamed namespace ("") first, then names ordered by
// their last segment, ties broken by the leading segments one by one (a
// shorter list first).
struct NamespaceOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct SchemaFragment {
    std::map<std::string, NamespaceDecl, NamespaceOrder> namespaces;  // "" = unnamed

    const NamespaceDecl* find_namespace(std::string_view name) const;
    NamespaceDecl* find_namespace(std::string_view name);

    bool operator==(const SchemaFragment&) const = default;
};

// A failure to read schema text, with its 1-based line and column (in
// characters). `message` is the display text: "{detail} at line {}, column {}".
struct SchemaParseError {
    std::string message;
    std::string detail;
    std::size_t line = 0;
    std::size_t column = 0;

    const std::string& to_string() const { return message; }
};

// Cedar schema text into the JSON schema form. Names are kept as written
// (every type name becomes `EntityOrCommon`, `context: Name` a common-type
// reference); cycles and unknown names are left for `Schema` to report.
// Declarations outside any namespace go to the "" namespace.
std::expected<json, SchemaParseError> parse_schema_text_json(std::string_view text);

// The same, read into a fragment.
std::expected<SchemaFragment, SchemaParseError> parse_schema_text(std::string_view text);

// The JSON schema form, read and written. Unknown keys and malformed shapes are
// refused with the path to the offending member.
std::expected<SchemaFragment, Error> fragment_from_json(const json& document);
// The JSON form as text; a key repeated in one object is refused ("duplicate
// key `k` in JSON object"), malformed text with the reader's message.
std::expected<SchemaFragment, Error> fragment_from_json_text(std::string_view text);
json fragment_to_json(const SchemaFragment& fragment);

// One type, read and written in the JSON form. Reading accepts `__cedar::`
// names of built-in types as references (they resolve to the built-in).
std::expected<SchemaType, Error> type_from_json(const json& value);
json type_to_json(const SchemaType& type);

// Several fragments as one. The same namespace may appear in several; a
// declaration made twice is refused ("duplicate entity type `X`", ...).
std::expected<SchemaFragment, Error> combine_fragments(const std::vector<SchemaFragment>& parts);

// A copy in which every type name is resolved against the fragment's own
// declarations and written fully qualified: an `EntityOrCommon` name becomes a
// common-type reference or an entity type, a built-in name its primitive or
// extension type, an action parent gets its action type. A context given by
// name may resolve to an entity type (it is then no reference any more). A
// name that only an entity type may take and that none declares is qualified
// with its namespace and left for `Schema` to report. Fails on any other
// name that resolves to nothing ("failed to resolve type: X").
std::expected<SchemaFragment, Error> qualified_copy(const SchemaFragment& fragment);

// Legal but confusing declarations, one message each: a common type named
// like an entity type of its namespace, a type named like a built-in.
std::vector<std::string> schema_warnings(const SchemaFragment& fragment);

// The names of the extension types: "decimal", "ipaddr", "datetime", "duration".
const std::vector<std::string>& extension_type_names();

// Cedar schema text, in a fixed layout: namespaces in `NamespaceOrder`, in
// each its common types, entity types and actions, each group by name, one
// blank line between items, two spaces per level. `appliesTo` is printed
// only when both its lists are non-empty. Fails for fragments that schema
// text cannot express (an entity and a common type of one name in one
// namespace, an entity shape that is not a literal record, a record open to
// additional attributes).
std::expected<std::string, Error> print_schema_text(const SchemaFragment& fragment);

// One type in schema syntax, as it would stand at indentation `indent`.
std::string print_schema_type(const SchemaType& type, std::size_t indent = 0);

}  // namespace cedar
