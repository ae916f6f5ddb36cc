// A fragment printed as Cedar schema text.
//
// The layout is fixed so that printing is stable and text printed once parses
// and prints again to the same bytes: declarations sorted by name inside each
// namespace (common types, entity types, actions), one blank line between
// items and between namespaces, two spaces per indentation level, one record
// attribute per line. Names print as they are stored. A built-in type held as
// a JSON primitive or extension prints by its short name (`Long`, `ipaddr`),
// or as `__cedar::Long` where the fragment declares a type of that short name
// that would otherwise capture it.
#include <fmt/format.h>

#include <set>

#include "cedar/schema_fragment.h"

namespace cedar {
namespace {

using Kind = SchemaType::Kind;

// The short names that a declaration of the current namespace or of the
// unnamed one takes over from the built-in types.
using Shadowed = std::set<std::string>;

// Appends indent spaces; indents are counted in spaces, two per level.
void indent_to(std::string& out, std::size_t indent) { out.append(indent, ' '); }

// Writes a name bare when it is an identifier and not a reserved word; otherwise it is written
// quoted, so "first name" prints as `"first name"`.
void append_attribute_name(std::string& out, const std::string& name) {
    if (is_any_identifier(name) && !is_reserved_word(name)) out += name;
    else append_quoted(out, name);
}

// Writes each annotation on its own line at the given indent, before the item it belongs to:
// `@key` alone for a null value, `@key("value")` otherwise.
void append_annotations(std::string& out, const SchemaAnnotations& annotations, std::size_t indent) {
    for (const auto& [key, value] : annotations) {
        indent_to(out, indent);
        out += '@';
        out += key;
        if (value) {
            out += '(';
            append_quoted(out, *value);
            out += ')';
        }
        out += '\n';
    }
}

// Adds the `__cedar::` prefix when a declaration shadows the short name. With no set, as from
// print_schema_type, the short name is always written.
void append_builtin(std::string& out, std::string_view name, const Shadowed* shadowed) {
    if (shadowed && shadowed->contains(std::string(name))) out += "__cedar::";
    out += name;
}

// Writes a type in place, with no trailing newline. Booleans print as `Bool`, and entity and
// common references print their stored name unchanged. A non-empty record puts each attribute on
// its own line at indent + 2 and closes at indent, so at indent 0 it prints "{\n  a: Long,\n  b?:
// String\n}".
void append_type(std::string& out, const SchemaType& type, std::size_t indent, const Shadowed* shadowed) {
    switch (type.kind) {
        case Kind::String: append_builtin(out, "String", shadowed); return;
        case Kind::Long: append_builtin(out, "Long", shadowed); return;
        case Kind::Boolean: append_builtin(out, "Bool", shadowed); return;
        case Kind::Extension: append_builtin(out, type.name, shadowed); return;
        case Kind::Entity:
        case Kind::EntityOrCommon:
        case Kind::CommonRef: out += type.name; return;
        case Kind::Set:
            out += "Set<";
            append_type(out, type.element(), indent, shadowed);
            out += '>';
            return;
        case Kind::Record: {
            out += '{';
            // An empty record prints `indent` spaces between its braces, so only at indent 0 does
            // it come out as `{}`.
            if (type.attributes.empty()) {
                indent_to(out, indent);
                out += '}';
                return;
            }
            out += '\n';
            std::size_t left = type.attributes.size();
            for (const auto& [name, attr] : type.attributes) {
                append_annotations(out, attr.annotations, indent + 2);
                indent_to(out, indent + 2);
                append_attribute_name(out, name);
                if (!attr.required) out += '?';
                out += ": ";
                append_type(out, attr.type, indent + 2, shadowed);
                // left counts the attributes still to print, giving each one but the last a comma.
                if (--left > 0) out += ',';
                out += '\n';
            }
            indent_to(out, indent);
            out += '}';
            return;
        }
    }
}

// Always bracketed, even for one name: ["User"] prints `[User]`, and an empty list prints `[]`.
void append_name_list(std::string& out, const std::vector<std::string>& names) {
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    out += ']';
}

// An untyped parent means "this namespace's action if declared, else the
// unnamed namespace's"; outside the unnamed namespace only the bare string
// keeps that meaning, so `Action::"x"` is written only where it is the same.
void append_action_ref(std::string& out, const ActionRef& ref, bool unnamed_namespace) {
    // For example, {"id":"view","type":"NS::Action"} prints `NS::Action::"view"`. An untyped
    // "view" prints `Action::"view"` in the unnamed namespace and `"view"` elsewhere.
    if (ref.type) {
        out += *ref.type;
        out += "::";
    } else if (unnamed_namespace) {
        out += "Action::";
    }
    append_quoted(out, ref.id);
}

// Returns the built-in short names that a common or entity type of the current namespace, or of
// the unnamed one, declares. For the unnamed namespace both lookups find the same declarations,
// and the set absorbs the repeats.
Shadowed shadowed_builtins(const SchemaFragment& fragment, const std::string& ns_name) {
    // Built once, on the first call: the three primitive names followed by the extension type
    // names.
    static const std::vector<std::string> builtins = [] {
        std::vector<std::string> b = {"String", "Long", "Bool"};
        for (const auto& e : extension_type_names()) b.push_back(e);
        return b;
    }();
    Shadowed out;
    for (const std::string* name : {&ns_name, static_cast<const std::string*>(nullptr)}) {
        const NamespaceDecl* ns = fragment.find_namespace(name ? *name : std::string());
        if (!ns) continue;
        for (const auto& b : builtins)
            if (ns->common_types.contains(b) || ns->entity_types.contains(b)) out.insert(b);
    }
    return out;
}

// True when the type, or any type reached through Set elements and record attributes, is a record
// that allows additional attributes.
bool has_open_record(const SchemaType& type) {
    if (type.kind == Kind::Set) return has_open_record(type.element());
    if (type.kind != Kind::Record) return false;
    if (type.additional_attributes) return true;
    for (const auto& [_, attr] : type.attributes)
        if (has_open_record(attr.type)) return true;
    return false;
}

// Checks common types, entity shapes and tags, and action contexts in every namespace.
bool fragment_has_open_record(const SchemaFragment& fragment) {
    for (const auto& [_, ns] : fragment.namespaces) {
        for (const auto& [_, c] : ns.common_types)
            if (has_open_record(c.type)) return true;
        for (const auto& [_, e] : ns.entity_types)
            if ((e.shape && has_open_record(*e.shape)) || (e.tags && has_open_record(*e.tags))) return true;
        for (const auto& [_, a] : ns.actions)
            if (a.applies_to && has_open_record(a.applies_to->context)) return true;
    }
    return false;
}

}  // namespace

// Prints without shadowing information, so built-in types always use their short names.
std::string print_schema_type(const SchemaType& type, std::size_t indent) {
    std::string out;
    append_type(out, type, indent, nullptr);
    return out;
}

// Refuses fragments the text form cannot express before writing anything. It then prints each
// namespace in the fragment's iteration order: the unnamed one bare at indent 0, and named ones
// inside `namespace X { }` at indent 2. Each namespace lists common types, then entity types, then
// actions.
std::expected<std::string, Error> print_schema_text(const SchemaFragment& fragment) {
    std::vector<std::string> collisions, shapes;
    for (const auto& [ns_name, ns] : fragment.namespaces) {
        // T in namespace NS becomes "NS::T"; in the unnamed namespace it stays "T".
        auto qualify = [&](const std::string& n) { return ns_name.empty() ? n : ns_name + "::" + n; };
        for (const auto& [name, _] : ns.common_types)
            if (ns.entity_types.contains(name)) collisions.push_back(qualify(name));
        for (const auto& [name, e] : ns.entity_types)
            if (!e.enum_ids && e.shape && !e.shape->is_record()) shapes.push_back(qualify(name));
    }
    auto list = [](const std::vector<std::string>& names) {
        std::string s;
        // A list of A and B gives "`A`, `B`".
        for (const auto& n : names) s += (s.empty() ? "`" : ", `") + n + "`";
        return s;
    };
    if (!collisions.empty())
        return std::unexpected(Error{fmt::format(
            "schema text cannot declare an entity type and a common type of the same name: {}", list(collisions))});
    if (!shapes.empty())
        return std::unexpected(Error{fmt::format(
            "schema text cannot express an entity shape that is not a record type: {}", list(shapes))});

    // Printed closed, such a record would mean something else when read back.
    if (fragment_has_open_record(fragment))
        return std::unexpected(Error{"schema text cannot express a record type that allows additional attributes"});

    std::string out;
    bool first_namespace = true;
    for (const auto& [ns_name, ns] : fragment.namespaces) {
        const bool named = !ns_name.empty();
        const std::size_t indent = named ? 2 : 0;
        const Shadowed shadowed = shadowed_builtins(fragment, ns_name);
        // One blank line separates namespaces, and begin_item puts one between items.
        if (!first_namespace) out += '\n';
        first_namespace = false;
        if (named) {
            append_annotations(out, ns.annotations, 0);
            // `{{` is fmt's escape for a literal brace.
            out += fmt::format("namespace {} {{\n", ns_name);
        }
        bool first_item = true;
        auto begin_item = [&] {
            if (!first_item) out += '\n';
            first_item = false;
        };
        for (const auto& [name, c] : ns.common_types) {
            begin_item();
            append_annotations(out, c.annotations, indent);
            indent_to(out, indent);
            out += "type ";
            out += name;
            out += " = ";
            append_type(out, c.type, indent, &shadowed);
            out += ";\n";
        }
        for (const auto& [name, e] : ns.entity_types) {
            begin_item();
            append_annotations(out, e.annotations, indent);
            indent_to(out, indent);
            out += "entity ";
            out += name;
            // Enum entities print only their ids, then skip the rest of the entity layout.
            if (e.enum_ids) {
                out += " enum [";
                for (std::size_t i = 0; i < e.enum_ids->size(); ++i) {
                    if (i) out += ", ";
                    append_quoted(out, (*e.enum_ids)[i]);
                }
                out += "];\n";
                continue;
            }
            if (!e.member_of_types.empty()) {
                out += " in ";
                append_name_list(out, e.member_of_types);
            }
            // An empty shape prints nothing, matching the parser, which drops `{}` shapes.
            if (e.shape && !e.shape->attributes.empty()) {
                out += " = ";
                append_type(out, *e.shape, indent, &shadowed);
            }
            if (e.tags) {
                out += " tags ";
                append_type(out, *e.tags, indent, &shadowed);
            }
            out += ";\n";
        }
        for (const auto& [id, a] : ns.actions) {
            begin_item();
            append_annotations(out, a.annotations, indent);
            indent_to(out, indent);
            out += "action ";
            // Action ids are always quoted, even when they would be valid identifiers.
            append_quoted(out, id);
            if (a.member_of && !a.member_of->empty()) {
                out += " in [";
                for (std::size_t i = 0; i < a.member_of->size(); ++i) {
                    if (i) out += ", ";
                    append_action_ref(out, (*a.member_of)[i], !named);
                }
                out += ']';
            }
            // appliesTo is written only when both type lists are non-empty, since the parser
            // refuses an empty list. context then always follows, printed as `{}` when it is an
            // empty record.
            if (a.applies_to && !a.applies_to->principal_types.empty() && !a.applies_to->resource_types.empty()) {
                const AppliesTo& ap = *a.applies_to;
                out += " appliesTo {\n";
                indent_to(out, indent + 2);
                out += "principal: ";
                append_name_list(out, ap.principal_types);
                out += ",\n";
                indent_to(out, indent + 2);
                out += "resource: ";
                append_name_list(out, ap.resource_types);
                out += ",\n";
                indent_to(out, indent + 2);
                out += "context: ";
                // Printed directly because append_type would put indent + 2 spaces between the
                // braces.
                if (ap.context.is_record() && ap.context.attributes.empty()) out += "{}";
                else append_type(out, ap.context, indent + 2, &shadowed);
                out += '\n';
                indent_to(out, indent);
                out += '}';
            }
            out += ";\n";
        }
        // Closes the namespace block opened above.
        if (named) out += "}\n";
    }
    return out;
}

}  // namespace cedar
