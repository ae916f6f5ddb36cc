// The JSON schema form, read into a `SchemaFragment` and written back.
//
// Reading is strict: unknown keys, wrong value kinds and malformed names are
// refused, each message naming where the member stands. Writing emits keys in
// the order of the JSON schema format and leaves out what is empty, so that
// text parsed and written again gives the parser's own JSON.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cedar/schema_fragment.h"
#include "schema_names.h"

namespace cedar {

// ---- SchemaType -----------------------------------------------------------------

SchemaType::SchemaType(const SchemaType& other)
    : kind(other.kind),
      name(other.name),
      attributes(other.attributes),
      additional_attributes(other.additional_attributes),
      element_(other.element_ ? std::make_unique<SchemaType>(*other.element_) : nullptr) {}

// Copy-assignment builds a full deep copy first and only then moves it in, so a throw while
// copying the element chain leaves `*this` unchanged; self-assignment is skipped.
SchemaType& SchemaType::operator=(const SchemaType& other) {
    if (this != &other) {
        SchemaType copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SchemaType::~SchemaType() = default;

// Gives a type carrying only its kind, with an empty name, no attributes and no element; used for
// String, Long and Boolean.
SchemaType SchemaType::primitive(Kind kind) {
    SchemaType t;
    t.kind = kind;
    return t;
}

SchemaType SchemaType::named(Kind kind, std::string name) {
    SchemaType t;
    t.kind = kind;
    t.name = std::move(name);
    return t;
}

// The element is owned through `element_`, which the copy constructor clones, so copies of a set
// type never share their element.
SchemaType SchemaType::set_of(SchemaType element) {
    SchemaType t;
    t.kind = Kind::Set;
    t.element_ = std::make_unique<SchemaType>(std::move(element));
    return t;
}

// A default-built SchemaType is the empty record that the writer compares a context against when
// deciding whether to omit it.
SchemaType SchemaType::record() { return SchemaType{}; }

// Only CommonRef and EntityOrCommon report a name here; Entity and Extension types also carry a
// name but give nullopt.
std::optional<std::string> SchemaType::reference_name() const {
    if (kind == Kind::CommonRef || kind == Kind::EntityOrCommon) return name;
    return std::nullopt;
}

// Compares the element chain by value, not by pointer, so two separately built `Set<Long>` types
// are equal.
bool SchemaType::operator==(const SchemaType& other) const {
    if (kind != other.kind || name != other.name || attributes != other.attributes ||
        additional_attributes != other.additional_attributes)
        return false;
    // When either side lacks an element, they are equal only if both lack one; comparing the two
    // unique_ptrs gives exactly that.
    if (!element_ || !other.element_) return element_ == other.element_;
    return *element_ == *other.element_;
}

// Orders names by their last `::` segment first and the namespace segments before it second, so a
// name's declarations sort by base name across namespaces.
bool NamespaceOrder::operator()(const std::string& a, const std::string& b) const {
    // The empty name (the unnamed namespace) sorts before every other name, and two empty names
    // are equivalent.
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    // Splits on every "::"; a name without one yields a single part, so `back()` below is never
    // called on an empty vector.
    auto split = [](const std::string& s) {
        std::vector<std::string_view> parts;
        std::string_view rest(s);
        for (;;) {
            const auto p = rest.find("::");
            parts.push_back(rest.substr(0, p));
            if (p == std::string_view::npos) break;
            rest.remove_prefix(p + 2);
        }
        return parts;
    };
    auto pa = split(a), pb = split(b);
    // Example: "B" against "A::C" compares "B" with "C", so "B" comes first even though "A" would
    // sort before "B".
    if (pa.back() != pb.back()) return pa.back() < pb.back();
    pa.pop_back();
    pb.pop_back();
    // With equal last segments the shorter prefix wins a tie, so "X" (prefix empty) sorts before
    // "A::X", and "A::X" before "B::X".
    return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

const NamespaceDecl* SchemaFragment::find_namespace(std::string_view name) const {
    auto it = namespaces.find(std::string(name));
    return it == namespaces.end() ? nullptr : &it->second;
}

NamespaceDecl* SchemaFragment::find_namespace(std::string_view name) {
    auto it = namespaces.find(std::string(name));
    return it == namespaces.end() ? nullptr : &it->second;
}

namespace detail {

// Walks the name segment by segment between "::" separators; each segment must be an identifier,
// and any failing segment rejects the whole name.
bool valid_type_name(std::string_view name, bool builtin_prefix) {
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const auto p = name.find("::", start);
        const auto seg = name.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
        if (!is_any_identifier(seg)) return false;
        // A reserved segment is let through only as the first of several segments, only when
        // `builtin_prefix` is set and only when it is `__cedar`; so `__cedar` alone, or in a later
        // position, is still refused.
        if (is_reserved_word(seg) && !(first && builtin_prefix && seg == "__cedar" && p != std::string_view::npos))
            return false;
        if (p == std::string_view::npos) return true;
        start = p + 2;
        first = false;
    }
}

}  // namespace detail

namespace {

using Kind = SchemaType::Kind;
using detail::valid_type_name;

// Wraps a message as the error alternative so every reader below can return it directly from a
// function yielding `std::expected`.
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Keys must be identifiers; a JSON null value is kept as an annotation with no value, which
// `annotations_json` writes back as null, so null and string survive a round trip.
std::expected<SchemaAnnotations, Error> read_annotations(const json& v, std::string_view where) {
    if (!v.is_object()) return fail(fmt::format("annotations of {} must be an object", where));
    SchemaAnnotations out;
    for (const auto& [key, value] : v.items()) {
        if (!is_any_identifier(key))
            return fail(fmt::format("annotation key `{}` of {} is not an identifier", key, where));
        if (value.is_null()) out.emplace(key, std::nullopt);
        else if (value.is_string()) out.emplace(key, value.get<std::string>());
        else return fail(fmt::format("annotation `{}` of {} must be a string", key, where));
    }
    return out;
}

// Each array item must be a string forming a valid type name without the `__cedar` exception; an
// empty array is accepted and yields an empty list.
std::expected<std::vector<std::string>, Error> read_type_names(const json& v, std::string_view where) {
    if (!v.is_array()) return fail(fmt::format("{} must be an array of entity type names", where));
    std::vector<std::string> out;
    for (const auto& item : v) {
        if (!item.is_string())
            return fail(fmt::format("{} holds a JSON {}, not an entity type name", where, item.type_name()));
        if (!valid_type_name(item.get<std::string>(), false))
            return fail(fmt::format("{} holds `{}`, which is not an entity type name", where, item.get<std::string>()));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Where a type stands decides which extra members it may carry.
struct TypeSlot {
    // Only record attributes set this; it lets the type object carry `required` besides
    // `annotations`.
    bool attribute = false;    // "required" and "annotations"
    // Common type definitions set this alone, so they may be annotated but cannot say `required`.
    bool annotated = false;    // "annotations"
};

std::expected<SchemaType, Error> read_type(const json& v, std::size_t depth, TypeSlot slot, bool* required,
                                           SchemaAnnotations* annotations, std::string_view where);

// `depth` counts type levels below the top, `where` names the member for error messages, and
// `required` and `annotations` are written only when non-null and only if the keys are present and
// non-null.
std::expected<SchemaType, Error> read_type(const json& v, std::size_t depth, TypeSlot slot, bool* required,
                                           SchemaAnnotations* annotations, std::string_view where) {
    // Each Set element and record attribute calls back with depth plus one, so a type nested this
    // many levels is refused before the recursion can grow further.
    if (depth >= SCHEMA_MAX_NESTING)
        return fail(fmt::format("types nest deeper than {} levels", SCHEMA_MAX_NESTING));
    if (!v.is_object()) return fail(fmt::format("the type of {} must be an object", where));
    auto it = v.find("type");
    if (it == v.end() || !it->is_string()) return fail(fmt::format("the type of {} has no `type` string", where));
    const std::string tag = it->get<std::string>();
    SchemaType out;
    // Keys are added to `allowed` as each branch accepts them; the unknown-key check runs only
    // after the tag is handled, because until then the permitted keys are not known.
    std::vector<std::string_view> allowed = {"type"};
    if (slot.attribute) allowed.push_back("required");
    if (slot.attribute || slot.annotated) allowed.push_back("annotations");

    // Adds `name` to the allowed keys and builds a named type; Extension names skip the name
    // check, and only EntityOrCommon may use the `__cedar` prefix.
    auto need_name = [&](Kind kind, bool builtin_prefix) -> std::expected<void, Error> {
        allowed.push_back("name");
        auto n = v.find("name");
        if (n == v.end() || !n->is_string())
            return fail(fmt::format("the `{}` type of {} needs a `name` string", tag, where));
        const std::string name = n->get<std::string>();
        if (kind != Kind::Extension && !valid_type_name(name, builtin_prefix))
            return fail(fmt::format("`{}` in {} is not a valid type name", name, where));
        out = SchemaType::named(kind, name);
        return {};
    };

    if (tag == "String") out = SchemaType::primitive(Kind::String);
    else if (tag == "Long") out = SchemaType::primitive(Kind::Long);
    else if (tag == "Boolean") out = SchemaType::primitive(Kind::Boolean);
    else if (tag == "Set") {
        allowed.push_back("element");
        auto e = v.find("element");
        if (e == v.end()) return fail(fmt::format("the `Set` type of {} needs an `element`", where));
        // The element is read with an empty slot and no out-pointers, so `required` or
        // `annotations` inside an element is reported as an unknown key.
        auto element = read_type(*e, depth + 1, {}, nullptr, nullptr, where);
        if (!element) return element;
        out = SchemaType::set_of(std::move(*element));
    } else if (tag == "Record") {
        // A record may omit `attributes` entirely; it then reads as a record with no attributes.
        allowed.push_back("attributes");
        allowed.push_back("additionalAttributes");
        out = SchemaType::record();
        auto a = v.find("attributes");
        if (a != v.end()) {
            if (!a->is_object()) return fail(fmt::format("the attributes of {} must be an object", where));
            for (const auto& [name, attr] : a->items()) {
                const std::string inner = fmt::format("attribute `{}`", name);
                AttributeType at;
                // Each attribute is read in the attribute slot, so its own `required` and
                // `annotations` land in `at`; attribute names come from a JSON object and so never
                // repeat.
                auto t = read_type(attr, depth + 1, {true, true}, &at.required, &at.annotations, inner);
                if (!t) return std::unexpected(t.error());
                at.type = std::move(*t);
                out.attributes.emplace(name, std::move(at));
            }
        }
        auto extra = v.find("additionalAttributes");
        // An explicit null is treated like an absent key, leaving the default the record was built
        // with.
        if (extra != v.end() && !extra->is_null()) {
            if (!extra->is_boolean())
                return fail(fmt::format("`additionalAttributes` of {} must be a boolean", where));
            out.additional_attributes = extra->get<bool>();
        }
    } else if (tag == "Entity") {
        if (auto r = need_name(Kind::Entity, false); !r) return std::unexpected(r.error());
    } else if (tag == "EntityOrCommon") {
        if (auto r = need_name(Kind::EntityOrCommon, true); !r) return std::unexpected(r.error());
    } else if (tag == "Extension") {
        if (auto r = need_name(Kind::Extension, false); !r) return std::unexpected(r.error());
    } else {
        // Any other tag is read as a reference to a common type; for example `{"type":
        // "__cedar::Long"}` passes validation and becomes a CommonRef named `__cedar::Long`.
        if (!valid_type_name(tag, true))
            return fail(fmt::format("`{}` in {} is not a valid type name", tag, where));
        out = SchemaType::named(Kind::CommonRef, tag);
    }

    // Runs after any nested element or attributes were read, so an error deep inside is reported
    // ahead of an unknown key at this level.
    for (const auto& [key, _] : v.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return fail(fmt::format("unknown key `{}` in the type of {}", key, where));
    // The `required` pointer is given only together with the attribute slot, so `required` is
    // never read where it was refused as unknown.
    if (required) {
        auto r = v.find("required");
        if (r != v.end() && !r->is_null()) {
            if (!r->is_boolean()) return fail(fmt::format("`required` of {} must be a boolean", where));
            *required = r->get<bool>();
        }
    }
    // Absent annotations leave the caller's map as it was; present ones replace it whole.
    if (annotations) {
        auto an = v.find("annotations");
        if (an != v.end()) {
            auto read = read_annotations(*an, where);
            if (!read) return std::unexpected(read.error());
            *annotations = std::move(*read);
        }
    }
    return out;
}

// Refuses the first key of `v` that is not listed; `v` must already be known to be an object.
std::expected<void, Error> check_keys(const json& v, std::initializer_list<std::string_view> allowed,
                                      std::string_view where) {
    for (const auto& [key, _] : v.items())
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return fail(fmt::format("unknown key `{}` in {}", key, where));
    return {};
}

// `name` is only used for messages here; the caller checks it as an identifier before calling.
std::expected<EntityTypeDecl, Error> read_entity(const json& v, const std::string& name) {
    const std::string where = fmt::format("entity type `{}`", name);
    if (!v.is_object()) return fail(fmt::format("{} must be an object", where));
    if (auto r = check_keys(v, {"memberOfTypes", "shape", "tags", "enum", "annotations"}, where); !r)
        return std::unexpected(r.error());
    EntityTypeDecl out;
    // An enumerated entity type stands alone: any `memberOfTypes`, `shape` or `tags` key, even one
    // holding null, is refused beside `enum`.
    if (auto e = v.find("enum"); e != v.end()) {
        if (v.contains("memberOfTypes") || v.contains("shape") || v.contains("tags"))
            return fail(fmt::format("enumerated {} cannot have `memberOfTypes`, `shape` or `tags`", where));
        if (!e->is_array()) return fail(fmt::format("`enum` of {} must be an array of strings", where));
        std::vector<std::string> ids;
        for (const auto& id : *e) {
            if (!id.is_string()) return fail(fmt::format("`enum` of {} must be an array of strings", where));
            ids.push_back(id.get<std::string>());
        }
        // The ids are not checked for form or for repeats, only that the list is non-empty.
        if (ids.empty()) return fail(fmt::format("`enum` of {} must list at least one id", where));
        out.enum_ids = std::move(ids);
    }
    if (auto m = v.find("memberOfTypes"); m != v.end()) {
        auto names = read_type_names(*m, fmt::format("`memberOfTypes` of {}", where));
        if (!names) return std::unexpected(names.error());
        out.member_of_types = std::move(*names);
    }
    if (auto s = v.find("shape"); s != v.end()) {
        // Shape and tags start a fresh type at depth 0 with no extra keys, so `required` or
        // `annotations` on them is unknown.
        auto t = read_type(*s, 0, {}, nullptr, nullptr, fmt::format("the shape of {}", where));
        if (!t) return std::unexpected(t.error());
        out.shape = std::move(*t);
    }
    if (auto t = v.find("tags"); t != v.end()) {
        auto ty = read_type(*t, 0, {}, nullptr, nullptr, fmt::format("the tags of {}", where));
        if (!ty) return std::unexpected(ty.error());
        out.tags = std::move(*ty);
    }
    if (auto a = v.find("annotations"); a != v.end()) {
        auto an = read_annotations(*a, where);
        if (!an) return std::unexpected(an.error());
        out.annotations = std::move(*an);
    }
    return out;
}

// Action ids are not validated here; any JSON key is taken as the id.
std::expected<ActionDecl, Error> read_action(const json& v, const std::string& id) {
    const std::string where = fmt::format("action `{}`", id);
    if (!v.is_object()) return fail(fmt::format("{} must be an object", where));
    if (auto r = check_keys(v, {"memberOf", "appliesTo", "annotations", "attributes"}, where); !r)
        return std::unexpected(r.error());
    // `attributes` passes the key check only so that an explicit null is accepted; any other value
    // is refused.
    if (auto a = v.find("attributes"); a != v.end() && !a->is_null())
        return fail(fmt::format("{} has `attributes`, which are not supported", where));
    ActionDecl out;
    // A null `memberOf` is treated as absent, leaving `member_of` empty as opposed to an empty
    // list, and the writer keeps that difference.
    if (auto m = v.find("memberOf"); m != v.end() && !m->is_null()) {
        if (!m->is_array()) return fail(fmt::format("`memberOf` of {} must be an array", where));
        std::vector<ActionRef> refs;
        for (const auto& item : *m) {
            if (!item.is_object()) return fail(fmt::format("`memberOf` of {} must hold objects", where));
            if (auto r = check_keys(item, {"id", "type"}, fmt::format("`memberOf` of {}", where)); !r)
                return std::unexpected(r.error());
            ActionRef ref;
            auto i = item.find("id");
            if (i == item.end() || !i->is_string())
                return fail(fmt::format("a `memberOf` entry of {} needs an `id` string", where));
            ref.id = i->get<std::string>();
            // The `type` of a parent is optional and null counts as absent; when present it must
            // be a valid type name without the `__cedar` prefix.
            if (auto t = item.find("type"); t != item.end() && !t->is_null()) {
                if (!t->is_string() || !valid_type_name(t->get<std::string>(), false))
                    return fail(fmt::format("a `memberOf` entry of {} has an invalid `type`", where));
                ref.type = t->get<std::string>();
            }
            refs.push_back(std::move(ref));
        }
        out.member_of = std::move(refs);
    }
    if (auto a = v.find("appliesTo"); a != v.end() && !a->is_null()) {
        const std::string inner = fmt::format("`appliesTo` of {}", where);
        if (!a->is_object()) return fail(fmt::format("{} must be an object", inner));
        if (auto r = check_keys(*a, {"principalTypes", "resourceTypes", "context"}, inner); !r)
            return std::unexpected(r.error());
        AppliesTo applies;
        // Both lists must be present, though either may be empty; a missing key is refused rather
        // than defaulted.
        for (const char* key : {"principalTypes", "resourceTypes"}) {
            auto p = a->find(key);
            if (p == a->end()) return fail(fmt::format("{} is missing `{}`", inner, key));
            auto names = read_type_names(*p, fmt::format("`{}` of {}", key, where));
            if (!names) return std::unexpected(names.error());
            (std::string_view(key) == "principalTypes" ? applies.principal_types : applies.resource_types) =
                std::move(*names);
        }
        // A missing or null context leaves the AppliesTo context at its default value.
        if (auto c = a->find("context"); c != a->end() && !c->is_null()) {
            auto t = read_type(*c, 0, {}, nullptr, nullptr, fmt::format("the context of {}", where));
            if (!t) return std::unexpected(t.error());
            applies.context = std::move(*t);
        }
        out.applies_to = std::move(applies);
    }
    if (auto a = v.find("annotations"); a != v.end()) {
        auto an = read_annotations(*a, where);
        if (!an) return std::unexpected(an.error());
        out.annotations = std::move(*an);
    }
    return out;
}

// `name` is empty for the unnamed namespace; that choice decides the wording of messages and
// whether annotations are allowed.
std::expected<NamespaceDecl, Error> read_namespace(const json& v, const std::string& name) {
    const std::string where = name.empty() ? "the unnamed namespace" : fmt::format("namespace `{}`", name);
    if (!v.is_object()) return fail(fmt::format("{} must be an object", where));
    if (auto r = check_keys(v, {"entityTypes", "actions", "commonTypes", "annotations"}, where); !r)
        return std::unexpected(r.error());
    NamespaceDecl out;
    auto entities = v.find("entityTypes");
    // `entityTypes` and `actions` are both required, even as empty objects, which is why the
    // writer always emits them.
    if (entities == v.end() || !entities->is_object())
        return fail(fmt::format("{} needs an `entityTypes` object", where));
    for (const auto& [key, value] : entities->items()) {
        // Each entity type name must parse as a single identifier through `Id::parse`; the
        // parser's message is appended to say why it failed.
        if (auto id = Id::parse(key); !id) return fail(fmt::format("entity type name `{}` in {}: {}", key, where, id.error().message));
        auto decl = read_entity(value, key);
        if (!decl) return std::unexpected(decl.error());
        out.entity_types.emplace(key, std::move(*decl));
    }
    auto actions = v.find("actions");
    if (actions == v.end() || !actions->is_object()) return fail(fmt::format("{} needs an `actions` object", where));
    for (const auto& [key, value] : actions->items()) {
        auto decl = read_action(value, key);
        if (!decl) return std::unexpected(decl.error());
        out.actions.emplace(key, std::move(*decl));
    }
    if (auto c = v.find("commonTypes"); c != v.end()) {
        if (!c->is_object()) return fail(fmt::format("`commonTypes` of {} must be an object", where));
        for (const auto& [key, value] : c->items()) {
            if (auto id = Id::parse(key); !id)
                return fail(fmt::format("common type name `{}` in {}: {}", key, where, id.error().message));
            // Common type names may not be one of these schema keywords; the check runs after
            // `Id::parse`, so a name reaching it is already an identifier.
            for (auto w : {"Bool", "Boolean", "Entity", "Extension", "Long", "Record", "Set", "String"})
                if (key == w) return fail(fmt::format("this uses a reserved schema keyword: `{}`", key));
            CommonTypeDecl decl;
            // Common types are read in the annotated slot, so annotations on a definition go to
            // `decl.annotations` and `required` is refused.
            auto t = read_type(value, 0, {false, true}, nullptr, &decl.annotations,
                               fmt::format("common type `{}`", key));
            if (!t) return std::unexpected(t.error());
            decl.type = std::move(*t);
            out.common_types.emplace(key, std::move(decl));
        }
    }
    if (auto a = v.find("annotations"); a != v.end()) {
        // An empty annotations object is tolerated on the unnamed namespace and any non-empty
        // value is refused before it is read.
        if (name.empty() && !a->empty()) return fail("the unnamed namespace cannot have annotations");
        auto an = read_annotations(*a, where);
        if (!an) return std::unexpected(an.error());
        out.annotations = std::move(*an);
    }
    return out;
}

// Members are appended in the map's iteration order; a missing value is written as JSON null.
json annotations_json(const SchemaAnnotations& annotations) {
    json out = json::object();
    detail::reserve_members(out, annotations.size());
    for (const auto& [k, v] : annotations) detail::append_member(out, k, v ? json(*v) : json(nullptr));
    return out;
}

// Builds keys in insertion order: `type` first, then `element`, `attributes` or `name`, then
// `required` and `annotations`; `attribute` and `annotations` are non-null only for attributes and
// common type definitions.
json type_json(const SchemaType& type, const AttributeType* attribute, const SchemaAnnotations* annotations) {
    json out = json::object();
    switch (type.kind) {
        case Kind::String: out["type"] = "String"; break;
        case Kind::Long: out["type"] = "Long"; break;
        case Kind::Boolean: out["type"] = "Boolean"; break;
        case Kind::Set:
            out["type"] = "Set";
            // Elements are written with no attribute or annotations, matching the reader, which
            // refuses both inside an element.
            out["element"] = type_json(type.element(), nullptr, nullptr);
            break;
        case Kind::Record: {
            out["type"] = "Record";
            json attrs = json::object();
            detail::reserve_members(attrs, type.attributes.size());
            for (const auto& [name, attr] : type.attributes)
                detail::append_member(attrs, name, type_json(attr.type, &attr, &attr.annotations));
            // `attributes` is written even when empty, while `additionalAttributes` appears only
            // when true.
            out["attributes"] = std::move(attrs);
            if (type.additional_attributes) out["additionalAttributes"] = true;
            break;
        }
        case Kind::Entity: out["type"] = "Entity"; out["name"] = type.name; break;
        case Kind::EntityOrCommon: out["type"] = "EntityOrCommon"; out["name"] = type.name; break;
        case Kind::Extension: out["type"] = "Extension"; out["name"] = type.name; break;
        // A common reference is written with its name as the `type` tag, the form the reader's
        // fallback branch accepts.
        case Kind::CommonRef: out["type"] = type.name; break;
    }
    // Only a false `required` is written, so an attribute marked required emits no `required` key.
    if (attribute && !attribute->required) out["required"] = false;
    if (annotations && !annotations->empty()) out["annotations"] = annotations_json(*annotations);
    return out;
}

}  // namespace

// A standalone type is read at depth 0 with no slot, so top-level `required` or `annotations` keys
// are refused.
std::expected<SchemaType, Error> type_from_json(const json& value) {
    return read_type(value, 0, {}, nullptr, nullptr, "the type");
}

json type_to_json(const SchemaType& type) { return type_json(type, nullptr, nullptr); }

// Each top-level key names a namespace, and each value is read whole by `read_namespace`.
std::expected<SchemaFragment, Error> fragment_from_json(const json& document) {
    if (!document.is_object()) return fail("a JSON schema must be an object of namespaces");
    // Catches a namespace body written at the top level; `{"entityTypes": {"User": {}}, "actions":
    // {}}` fails here, while a namespace actually named `entityTypes` holds its own `entityTypes`
    // key and passes.
    if (document.contains("entityTypes") && document["entityTypes"].is_object() &&
        !document["entityTypes"].contains("entityTypes"))
        return fail(
            "JSON formatted schema must specify a namespace; to use the unnamed namespace, "
            "write `{\"\": {...}}`");
    SchemaFragment out;
    for (const auto& [key, value] : document.items()) {
        // The empty key is the unnamed namespace and skips parsing; any other key must parse as a
        // name through `Name::parse`.
        if (!key.empty()) {
            auto name = Name::parse(key);
            if (!name) return fail(fmt::format("namespace `{}`: {}", key, name.error().message));
        }
        auto ns = read_namespace(value, key);
        if (!ns) return std::unexpected(ns.error());
        out.namespaces.emplace(key, std::move(*ns));
    }
    return out;
}

namespace {

// Nesting the JSON form of a schema can need: two levels per type level
// (a record and its attributes) and a few for the levels above a type.
constexpr std::size_t MAX_JSON_SCHEMA_DEPTH = 2 * SCHEMA_MAX_NESTING + 8;

// A first pass over the text, before any tree is built: the JSON library
// builds and copies trees recursively, so nesting is bounded here, and a key
// repeated in one object (which the library would silently drop) is found.
class SchemaTextCheck : public nlohmann::json_sax<json> {
public:
    // Holds the message for the first problem found; it is set just before a handler returns false
    // and so stops the parse.
    std::optional<std::string> problem;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Each object pushes a fresh key set, so the same key in sibling or nested objects is not a
    // duplicate.
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return enter();
    }
    bool key(string_t& key) override {
        // `insert` reports false for a key already seen in the innermost open object; for example
        // `{"a": 1, "a": 2}` stops at the second `a`.
        if (keys_.back().insert(key).second) return true;
        problem = fmt::format("duplicate key `{}` in JSON object", key);
        return false;
    }
    bool end_object() override {
        keys_.pop_back();
        // Arrays push no key set, so only `end_object` pops one; both closings lower the shared
        // depth.
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Keeps the library's own message so the caller can report where the text broke.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        problem = fmt::format("malformed JSON schema: {}", e.what());
        return false;
    }

private:
    // Objects and arrays share one depth count: `{"a": [{}]}` reaches depth 3, and the first
    // opening past the limit fails.
    bool enter() {
        if (++depth_ <= MAX_JSON_SCHEMA_DEPTH) return true;
        problem = fmt::format("JSON schema nests deeper than {} levels", MAX_JSON_SCHEMA_DEPTH);
        return false;
    }

    std::size_t depth_ = 0;
    // One set of keys per object that is still open, innermost last.
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

// The text is parsed twice: the SAX pass bounds nesting and finds repeated keys without building a
// tree, and only then is the tree built.
std::expected<SchemaFragment, Error> fragment_from_json_text(std::string_view text) {
    SchemaTextCheck check;
    if (!json::sax_parse(text.begin(), text.end(), &check))
        return fail(check.problem.value_or("malformed JSON schema"));
    // Parsing without exceptions yields a discarded value on failure; with the SAX pass already
    // passed, this is a second guard.
    json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return fail("malformed JSON schema");
    return fragment_from_json(document);
}

// Writes each namespace with `entityTypes` and `actions` always present and every other member
// only when non-empty, the form `read_namespace` accepts.
json fragment_to_json(const SchemaFragment& fragment) {
    json out = json::object();
    detail::reserve_members(out, fragment.namespaces.size());
    for (const auto& [name, ns] : fragment.namespaces) {
        json def = json::object();
        json entities = json::object();
        detail::reserve_members(entities, ns.entity_types.size());
        for (const auto& [ename, e] : ns.entity_types) {
            json ej = json::object();
            // An enumerated type writes only `enum` and annotations, keeping the reader's rule
            // that `enum` stands apart from `memberOfTypes`, `shape` and `tags`.
            if (e.enum_ids) {
                ej["enum"] = *e.enum_ids;
            } else {
                if (!e.member_of_types.empty()) ej["memberOfTypes"] = e.member_of_types;
                if (e.shape) ej["shape"] = type_json(*e.shape, nullptr, nullptr);
                if (e.tags) ej["tags"] = type_json(*e.tags, nullptr, nullptr);
            }
            if (!e.annotations.empty()) ej["annotations"] = annotations_json(e.annotations);
            detail::append_member(entities, ename, std::move(ej));
        }
        json actions = json::object();
        detail::reserve_members(actions, ns.actions.size());
        for (const auto& [id, a] : ns.actions) {
            json aj = json::object();
            // An absent `memberOf` stays absent, while an empty list is written as `[]`, keeping
            // the difference the reader makes.
            if (a.member_of) {
                json refs = json::array();
                for (const auto& r : *a.member_of) {
                    json rj = json::object();
                    rj["id"] = r.id;
                    if (r.type) rj["type"] = *r.type;
                    refs.push_back(std::move(rj));
                }
                aj["memberOf"] = std::move(refs);
            }
            if (a.applies_to) {
                json ap = json::object();
                ap["principalTypes"] = a.applies_to->principal_types;
                ap["resourceTypes"] = a.applies_to->resource_types;
                // A context equal to the empty record is omitted, the same value a context-free
                // `appliesTo` reads as.
                if (!(a.applies_to->context == SchemaType::record()))
                    ap["context"] = type_json(a.applies_to->context, nullptr, nullptr);
                aj["appliesTo"] = std::move(ap);
            }
            if (!a.annotations.empty()) aj["annotations"] = annotations_json(a.annotations);
            detail::append_member(actions, id, std::move(aj));
        }
        // Keys are assigned in the format's order, so the object lists entity types, then actions,
        // then common types and annotations.
        def["entityTypes"] = std::move(entities);
        def["actions"] = std::move(actions);
        if (!ns.common_types.empty()) {
            json common = json::object();
            detail::reserve_members(common, ns.common_types.size());
            for (const auto& [cname, c] : ns.common_types)
                detail::append_member(common, cname, type_json(c.type, nullptr, &c.annotations));
            def["commonTypes"] = std::move(common);
        }
        if (!ns.annotations.empty()) def["annotations"] = annotations_json(ns.annotations);
        // Namespace keys come from the fragment's map and are therefore distinct, so each can be
        // appended without a search.
        detail::append_member(out, name, std::move(def));
    }
    return out;
}

}  // namespace cedar
