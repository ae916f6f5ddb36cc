// Name resolution inside a schema: which declaration a type name, an entity
// type name or an action parent written in some namespace denotes. Shared by
// the fully qualified copy and the schema builder so both read names alike.
//
// An unqualified name `N` written in namespace `NS` is tried as `NS::N`, then
// as `N` of the unnamed namespace; a qualified name means exactly itself. Where
// both kinds may stand, a common type wins over an entity type at each
// candidate. The built-in names (`Long`, `ipaddr`, ...) come last, so a user
// declaration of that name takes them over; `__cedar::N` always means the
// built-in.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cedar/schema_fragment.h"

namespace cedar::detail {

std::string qualify(const std::string& ns, const std::string& name);

// Appends a member whose key is known to be new: the JSON library's own
// insertion searches the object first, which is quadratic over many keys.
// Growing the member vector copies every member (their keys are const), so
// reserve first where the count is known.
inline void reserve_members(json& object, std::size_t count) {
    if (!object.is_object()) object = json::object();
    object.get_ref<json::object_t&>().reserve(count);
}

inline void append_member(json& object, std::string key, json value) {
    if (!object.is_object()) object = json::object();
    object.get_ref<json::object_t&>().emplace_back(std::move(key), std::move(value));
}


// A type name as the JSON form may hold it: identifiers joined by "::", none
// reserved, except that `__cedar` may lead a reference to a built-in type.
bool valid_type_name(std::string_view name, bool builtin_prefix);

// The built-in type a short name stands for: a primitive kind, or an
// extension type (kind Extension, name set).
std::optional<SchemaType> builtin_type(std::string_view short_name);

struct DeclaredNames {
    std::set<std::string> entity_types;  // fully qualified
    std::set<std::string> common_types;  // fully qualified
    std::set<std::pair<std::string, std::string>> actions;  // (action type, id)

    static DeclaredNames of(const SchemaFragment& fragment);
};

struct ResolvedName {
    enum class Kind { Common, Entity, Builtin };
    Kind kind;
    std::string name;     // Common, Entity: fully qualified
    SchemaType builtin;   // Builtin
};

// A name where a common or an entity type may stand.
std::optional<ResolvedName> resolve_entity_or_common(const DeclaredNames& names, const std::string& ns,
                                                     const std::string& name);
// A name where only a common type (or a built-in) may stand.
std::optional<ResolvedName> resolve_common(const DeclaredNames& names, const std::string& ns,
                                           const std::string& name);
// A name where only an entity type may stand.
std::optional<std::string> resolve_entity(const DeclaredNames& names, const std::string& ns,
                                          const std::string& name);

// The action entity type of namespace `ns` ("Action" or "NS::Action").
std::string action_type_of(const std::string& ns);

// The (action type, id) an action parent denotes; nullopt when undeclared.
std::optional<std::pair<std::string, std::string>> resolve_action_ref(const DeclaredNames& names,
                                                                      const std::string& ns,
                                                                      const ActionRef& ref);

}  // namespace cedar::detail
