// Operations on whole fragments: name resolution, combining several
// fragments, the fully qualified copy and the extension type names.
#include <fmt/format.h>

#include "cedar/schema_fragment.h"
#include "schema_names.h"

namespace cedar {

const std::vector<std::string>& extension_type_names() {
    // Built once on first use. Its order is the order in which `builtin_type` tries the names.
    static const std::vector<std::string> names = {"decimal", "ipaddr", "datetime", "duration"};
    return names;
}

// Reports two cases within each namespace, and neither is an error: a common type with the same
// short name as an entity type, and any common or entity type whose short name is a builtin. Names
// in different namespaces are not compared.
std::vector<std::string> schema_warnings(const SchemaFragment& fragment) {
    std::vector<std::string> out;
    for (const auto& [ns_name, ns] : fragment.namespaces) {
        for (const auto& [name, _] : ns.common_types)
            if (ns.entity_types.contains(name))
                out.push_back(fmt::format("The common type name {} shadows an entity name", detail::qualify(ns_name, name)));
        auto builtin = [&](const std::string& name) {
            if (detail::builtin_type(name))
                out.push_back(fmt::format(
                    "The name `{}` shadows a builtin Cedar name. You'll have to refer to the builtin as `__cedar::{}`.",
                    detail::qualify(ns_name, name), name));
        };
        for (const auto& [name, _] : ns.common_types) builtin(name);
        for (const auto& [name, _] : ns.entity_types) builtin(name);
    }
    return out;
}

namespace detail {

std::string qualify(const std::string& ns, const std::string& name) {
    // An empty namespace is the unnamed one, so its names stay bare. For example, `qualify("App",
    // "User")` gives `App::User`.
    return ns.empty() ? name : ns + "::" + name;
}

// Takes only short names. Qualified forms are stripped or refused by `builtin` before this is
// called. Note that `Bool` maps to the `Boolean` kind.
std::optional<SchemaType> builtin_type(std::string_view short_name) {
    using Kind = SchemaType::Kind;
    if (short_name == "String") return SchemaType::primitive(Kind::String);
    if (short_name == "Long") return SchemaType::primitive(Kind::Long);
    if (short_name == "Bool") return SchemaType::primitive(Kind::Boolean);
    for (const auto& e : extension_type_names())
        if (short_name == e) return SchemaType::named(Kind::Extension, e);
    return std::nullopt;
}

// All names are fully qualified. Actions are keyed by the pair (action type, id), where the action
// type is `ns::Action`, or `Action` in the unnamed namespace.
DeclaredNames DeclaredNames::of(const SchemaFragment& fragment) {
    DeclaredNames out;
    for (const auto& [ns_name, ns] : fragment.namespaces) {
        for (const auto& [name, _] : ns.entity_types) out.entity_types.insert(qualify(ns_name, name));
        for (const auto& [name, _] : ns.common_types) out.common_types.insert(qualify(ns_name, name));
        for (const auto& [id, _] : ns.actions) out.actions.emplace(action_type_of(ns_name), id);
    }
    return out;
}

namespace {

constexpr std::string_view BUILTIN_PREFIX = "__cedar::";

// A name that already contains `::`, or any name in the unnamed namespace, has a single candidate.
// Otherwise the namespace comes first: `("App", "User")` gives `App::User`, then `User`.
std::vector<std::string> candidates(const std::string& ns, const std::string& name) {
    if (name.find("::") != std::string::npos || ns.empty()) return {name};
    return {qualify(ns, name), name};
}

std::optional<ResolvedName> builtin(const std::string& name) {
    std::string_view short_name = name;
    if (short_name.starts_with(BUILTIN_PREFIX)) short_name.remove_prefix(BUILTIN_PREFIX.size());
    else if (name.find("::") != std::string::npos) return std::nullopt;
    auto t = builtin_type(short_name);
    if (!t) return std::nullopt;
    return ResolvedName{ResolvedName::Kind::Builtin, {}, std::move(*t)};
}

}  // namespace

std::optional<ResolvedName> resolve_entity_or_common(const DeclaredNames& names, const std::string& ns,
                                                     const std::string& name) {
    // A prefixed name is looked up only among the builtins, so declarations cannot shadow it.
    if (name.starts_with(BUILTIN_PREFIX)) return builtin(name);
    // At each candidate a common type wins over an entity type. Names in the current namespace win
    // over the unnamed one, and builtins come last, which is the shadowing that `schema_warnings`
    // reports.
    for (const auto& c : candidates(ns, name)) {
        if (names.common_types.contains(c)) return ResolvedName{ResolvedName::Kind::Common, c, {}};
        if (names.entity_types.contains(c)) return ResolvedName{ResolvedName::Kind::Entity, c, {}};
    }
    return builtin(name);
}

std::optional<ResolvedName> resolve_common(const DeclaredNames& names, const std::string& ns,
                                           const std::string& name) {
    if (name.starts_with(BUILTIN_PREFIX)) return builtin(name);
    for (const auto& c : candidates(ns, name))
        if (names.common_types.contains(c)) return ResolvedName{ResolvedName::Kind::Common, c, {}};
    return builtin(name);
}

// Builtins and the `__cedar::` prefix play no part here; only declared entity types match.
std::optional<std::string> resolve_entity(const DeclaredNames& names, const std::string& ns,
                                          const std::string& name) {
    for (const auto& c : candidates(ns, name))
        if (names.entity_types.contains(c)) return c;
    return std::nullopt;
}

std::string action_type_of(const std::string& ns) { return qualify(ns, "Action"); }

std::optional<std::pair<std::string, std::string>> resolve_action_ref(const DeclaredNames& names,
                                                                      const std::string& ns,
                                                                      const ActionRef& ref) {
    // An explicit type is taken exactly as written, with no fallback.
    if (ref.type) {
        std::pair<std::string, std::string> key{*ref.type, ref.id};
        if (names.actions.contains(key)) return key;
        return std::nullopt;
    }
    // In namespace `App`, id `view` tries `App::Action` and then `Action`. In the unnamed
    // namespace both tries are `Action`.
    for (const auto& type : {action_type_of(ns), std::string("Action")}) {
        std::pair<std::string, std::string> key{type, ref.id};
        if (names.actions.contains(key)) return key;
    }
    return std::nullopt;
}

}  // namespace detail

// Namespaces of the same name merge. Repeating a common type, entity type, action id or annotation
// key within one namespace fails the whole combine, with no partial result.
std::expected<SchemaFragment, Error> combine_fragments(const std::vector<SchemaFragment>& parts) {
    SchemaFragment out;
    for (const auto& part : parts) {
        for (const auto& [ns_name, ns] : part.namespaces) {
            NamespaceDecl& target = out.namespaces[ns_name];
            for (const auto& [name, c] : ns.common_types)
                if (!target.common_types.emplace(name, c).second)
                    return std::unexpected(
                        Error{fmt::format("duplicate common type `{}`", detail::qualify(ns_name, name))});
            for (const auto& [name, e] : ns.entity_types)
                if (!target.entity_types.emplace(name, e).second)
                    return std::unexpected(
                        Error{fmt::format("duplicate entity type `{}`", detail::qualify(ns_name, name))});
            for (const auto& [id, a] : ns.actions)
                if (!target.actions.emplace(id, a).second)
                    return std::unexpected(Error{
                        fmt::format("duplicate action `{}::{}`", detail::action_type_of(ns_name), cedar::quoted(id))});
            for (const auto& [key, value] : ns.annotations)
                if (!target.annotations.emplace(key, value).second)
                    return std::unexpected(Error{fmt::format("duplicate annotations: `{}`", key)});
        }
    }
    return out;
}

namespace {

// References become fully qualified. Common or ambiguous names fail when unresolved, and builtins
// are replaced by their type. Entity references never fail: unresolved ones are qualified into
// `ns`. Sets and records recurse; any other kind is returned unchanged.
std::expected<SchemaType, Error> qualify_type(const SchemaType& type, const detail::DeclaredNames& names,
                                              const std::string& ns) {
    using Kind = SchemaType::Kind;
    using RK = detail::ResolvedName::Kind;
    switch (type.kind) {
        case Kind::EntityOrCommon:
        case Kind::CommonRef: {
            auto r = type.kind == Kind::CommonRef ? detail::resolve_common(names, ns, type.name)
                                                  : detail::resolve_entity_or_common(names, ns, type.name);
            if (!r) return std::unexpected(Error{fmt::format("failed to resolve type: {}", type.name)});
            if (r->kind == RK::Builtin) return r->builtin;
            return SchemaType::named(r->kind == RK::Common ? Kind::CommonRef : Kind::Entity, r->name);
        }
        case Kind::Entity: {
            auto r = detail::resolve_entity(names, ns, type.name);
            return SchemaType::named(Kind::Entity, r ? *r : detail::qualify(ns, type.name));
        }
        case Kind::Set: {
            auto e = qualify_type(type.element(), names, ns);
            if (!e) return e;
            return SchemaType::set_of(std::move(*e));
        }
        case Kind::Record: {
            SchemaType out = SchemaType::record();
            out.additional_attributes = type.additional_attributes;
            for (const auto& [name, attr] : type.attributes) {
                auto t = qualify_type(attr.type, names, ns);
                if (!t) return t;
                out.attributes.emplace(name, AttributeType{std::move(*t), attr.required, attr.annotations});
            }
            return out;
        }
        default: return type;
    }
}

// Uses the same fallback as entity references in `qualify_type`: an unresolved name is qualified
// into `ns` rather than rejected.
std::vector<std::string> qualify_entity_names(const std::vector<std::string>& list,
                                              const detail::DeclaredNames& names, const std::string& ns) {
    std::vector<std::string> out;
    for (const auto& n : list) {
        auto r = detail::resolve_entity(names, ns, n);
        out.push_back(r ? *r : detail::qualify(ns, n));
    }
    return out;
}

}  // namespace

std::expected<SchemaFragment, Error> qualified_copy(const SchemaFragment& fragment) {
    // Names come from the whole fragment first, so a reference into another namespace resolves
    // whatever order the namespaces are visited in.
    const auto names = detail::DeclaredNames::of(fragment);
    SchemaFragment out;
    for (const auto& [ns_name, ns] : fragment.namespaces) {
        NamespaceDecl copy;
        copy.annotations = ns.annotations;
        for (const auto& [name, c] : ns.common_types) {
            auto t = qualify_type(c.type, names, ns_name);
            if (!t) return std::unexpected(t.error());
            copy.common_types.emplace(name, CommonTypeDecl{std::move(*t), c.annotations});
        }
        for (const auto& [name, e] : ns.entity_types) {
            EntityTypeDecl d = e;
            d.member_of_types = qualify_entity_names(e.member_of_types, names, ns_name);
            if (e.shape) {
                auto t = qualify_type(*e.shape, names, ns_name);
                if (!t) return std::unexpected(t.error());
                d.shape = std::move(*t);
            }
            if (e.tags) {
                auto t = qualify_type(*e.tags, names, ns_name);
                if (!t) return std::unexpected(t.error());
                d.tags = std::move(*t);
            }
            copy.entity_types.emplace(name, std::move(d));
        }
        for (const auto& [id, a] : ns.actions) {
            ActionDecl d = a;
            if (a.member_of) {
                for (auto& ref : *d.member_of) {
                    auto r = detail::resolve_action_ref(names, ns_name, ref);
                    // Example: in namespace `App`, an untyped ref to an id declared only as
                    // `Action` becomes `Action`. An unresolved ref keeps its explicit type, or
                    // else gets `App::Action`.
                    ref.type = r ? r->first : ref.type.value_or(detail::action_type_of(ns_name));
                }
            }
            if (a.applies_to) {
                d.applies_to->principal_types = qualify_entity_names(a.applies_to->principal_types, names, ns_name);
                d.applies_to->resource_types = qualify_entity_names(a.applies_to->resource_types, names, ns_name);
                // `context: Name` in schema text may name any type; the
                // reference is read as either kind here.
                SchemaType context = a.applies_to->context;
                if (context.kind == SchemaType::Kind::CommonRef) context.kind = SchemaType::Kind::EntityOrCommon;
                auto t = qualify_type(context, names, ns_name);
                if (!t) return std::unexpected(t.error());
                d.applies_to->context = std::move(*t);
            }
            copy.actions.emplace(id, std::move(d));
        }
        out.namespaces.emplace(ns_name, std::move(copy));
    }
    return out;
}

}  // namespace cedar
