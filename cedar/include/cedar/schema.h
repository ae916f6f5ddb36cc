// A Cedar schema: the declarations of one or more fragments, checked, with
// every name resolved to its fully qualified declaration and every common
// type inlined. This is what entity and request conformance, the validator
// and the schema look-ups read; it never changes once built.
//
// Building (schema_build.cc) refuses: duplicate declarations, undeclared or
// unresolvable names, common types that refer to themselves, declarations
// that shadow the unnamed namespace's, non-record shapes and contexts, unknown
// extension types, cycles in the action hierarchy, and types whose inlined
// form would be deeper than SCHEMA_MAX_DEPTH or larger than
// SCHEMA_MAX_TYPE_NODES (a common type that fans out exponentially), and
// hierarchies whose closures would exceed SCHEMA_MAX_ANCESTOR_LINKS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/names.h"
#include "cedar/schema_fragment.h"

namespace cedar {

inline constexpr std::size_t SCHEMA_MAX_DEPTH = 256;
inline constexpr std::size_t SCHEMA_MAX_TYPE_NODES = 100000;
// Entries of all ancestor sets of entity types (and, apart, of actions).
inline constexpr std::size_t SCHEMA_MAX_ANCESTOR_LINKS = 1000000;

struct RecordType;

// A schema type with its names resolved and its common types inlined. Parts
// are shared between the types that use them, so inlining costs no copies.
struct ResolvedType {
    enum class Kind { Bool, Long, String, Entity, Set, Record, Extension };

    Kind kind = Kind::Bool;
    std::string name;                              // Entity: qualified type; Extension: its name
    std::shared_ptr<const ResolvedType> element;   // Set
    std::shared_ptr<const RecordType> record;      // Record

    static ResolvedType primitive(Kind kind) { return ResolvedType{kind, {}, nullptr, nullptr}; }
    static ResolvedType entity(std::string name) { return ResolvedType{Kind::Entity, std::move(name), nullptr, nullptr}; }
    static ResolvedType extension(std::string name) {
        return ResolvedType{Kind::Extension, std::move(name), nullptr, nullptr};
    }

    bool operator==(const ResolvedType& other) const;
};

struct ResolvedAttribute {
    ResolvedType type;
    bool required = true;

    bool operator==(const ResolvedAttribute&) const = default;
};

struct RecordType {
    std::map<std::string, ResolvedAttribute, std::less<>> attributes;
    bool additional_attributes = false;

    const ResolvedAttribute* find(std::string_view name) const {
        auto it = attributes.find(name);
        return it == attributes.end() ? nullptr : &it->second;
    }
    bool operator==(const RecordType&) const = default;
};

// A type in schema syntax with qualified names (`Set<NS::User>`, `{ a?: Long }`),
// for messages.
std::string to_string(const ResolvedType& type);

struct SchemaEntityType {
    EntityType name;
    std::shared_ptr<const RecordType> attributes;   // never null; empty when undeclared
    std::optional<ResolvedType> tags;
    std::vector<EntityType> parents;                // direct, as declared (resolved)
    std::set<EntityType> ancestors;                 // transitive closure of parents
    std::set<EntityType> descendants;               // the inverse
    std::optional<std::vector<std::string>> enum_ids;
    SchemaAnnotations annotations;
};

// A set of a schema's actions, read like a `std::set<EntityUid>`: the
// actions' places in uid order, ascending, over the table of the schema's
// action uids that all its sets share. An action's ancestors in a long chain
// cost four bytes per link, not a copy of each uid.
class ActionSet {
public:
    using Number = std::uint32_t;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = EntityUid;
        using difference_type = std::ptrdiff_t;
        using pointer = const EntityUid*;
        using reference = const EntityUid&;

        const_iterator() = default;
        const_iterator(const std::vector<EntityUid>* uids, std::vector<Number>::const_iterator at)
            : uids_(uids), at_(at) {}
        reference operator*() const { return (*uids_)[*at_]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }

    private:
        const std::vector<EntityUid>* uids_ = nullptr;
        std::vector<Number>::const_iterator at_;
    };
    using iterator = const_iterator;

    ActionSet() = default;
    // `numbers` ascending, each a place in `uids`, which is in uid order.
    ActionSet(std::shared_ptr<const std::vector<EntityUid>> uids, std::vector<Number> numbers)
        : uids_(std::move(uids)), numbers_(std::move(numbers)) {}

    bool contains(const EntityUid& uid) const;
    std::size_t count(const EntityUid& uid) const { return contains(uid) ? 1 : 0; }
    std::size_t size() const { return numbers_.size(); }
    bool empty() const { return numbers_.empty(); }
    const_iterator begin() const { return {uids_.get(), numbers_.begin()}; }
    const_iterator end() const { return {uids_.get(), numbers_.end()}; }
    // The same uids, whatever tables they are read through.
    bool operator==(const ActionSet& o) const;

private:
    std::shared_ptr<const std::vector<EntityUid>> uids_;
    std::vector<Number> numbers_;
};

struct SchemaAction {
    EntityUid uid;
    bool has_applies_to = false;
    std::vector<EntityType> principal_types;  // empty without appliesTo
    std::vector<EntityType> resource_types;
    std::shared_ptr<const RecordType> context;  // never null; `{}` when unspecified
    std::vector<EntityUid> parents;             // direct
    ActionSet ancestors;                        // transitive closure of parents
    ActionSet descendants;                      // the inverse
    SchemaAnnotations annotations;

    // Whether a request can name this action at all.
    bool applies_to_anything() const { return !principal_types.empty() && !resource_types.empty(); }
};

// One (principal type, action, resource type) combination a request can have.
struct RequestEnvironment {
    EntityType principal;
    EntityUid action;
    EntityType resource;
};

class Schema {
public:
    static std::expected<Schema, Error> from_fragment(const SchemaFragment& fragment);
    static std::expected<Schema, Error> from_fragments(const std::vector<SchemaFragment>& fragments);
    // Schema text; a parse failure gives the parser's message.
    static std::expected<Schema, Error> from_text(std::string_view text);

    // The combined fragment the schema was built from (names as written).
    const SchemaFragment& fragment() const { return *fragment_; }

    const std::map<EntityType, SchemaEntityType>& entity_types() const { return *entity_types_; }
    const std::map<EntityUid, SchemaAction>& actions() const { return *actions_; }
    // Common types by qualified name, inlined.
    const std::map<std::string, ResolvedType>& common_types() const { return *common_types_; }

    const SchemaEntityType* entity_type(const EntityType& name) const;
    const SchemaEntityType* entity_type(std::string_view qualified_name) const;
    const SchemaAction* action(const EntityUid& uid) const;

    // The same schema with the context attribute `name` optional wherever an
    // action's context declares it required: for checking policies against
    // the requests that can arrive, where a caller never gives some attribute
    // that events of another kind carry. The fragment stays as declared.
    Schema with_optional_context_attribute(std::string_view name) const;

    // Declared entity types, and also every action entity type (`NS::Action`).
    bool is_known_entity_type(const EntityType& name) const;
    bool is_action_entity_type(const EntityType& name) const;
    const std::set<EntityType>& action_entity_types() const { return *action_types_; }

    // The union over all actions of their principal (resource) types.
    std::set<EntityType> principals() const;
    std::set<EntityType> resources() const;
    // Actions that some other action names as a parent.
    std::set<EntityUid> action_groups() const;
    // Actions whose appliesTo lists both types.
    std::vector<EntityUid> actions_for(const EntityType& principal, const EntityType& resource) const;
    // Every combination, actions in uid order, then principal and resource
    // types in their declared order.
    std::vector<RequestEnvironment> request_environments() const;

private:
    // A default-constructed schema is the empty one.
    std::shared_ptr<const SchemaFragment> fragment_ = std::make_shared<const SchemaFragment>();
    std::shared_ptr<const std::map<EntityType, SchemaEntityType>> entity_types_ =
        std::make_shared<const std::map<EntityType, SchemaEntityType>>();
    std::shared_ptr<const std::map<EntityUid, SchemaAction>> actions_ =
        std::make_shared<const std::map<EntityUid, SchemaAction>>();
    std::shared_ptr<const std::map<std::string, ResolvedType>> common_types_ =
        std::make_shared<const std::map<std::string, ResolvedType>>();
    std::shared_ptr<const std::set<EntityType>> action_types_ = std::make_shared<const std::set<EntityType>>();

    friend class SchemaBuilder;
};

}  // namespace cedar
