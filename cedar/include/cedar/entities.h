// The entity store: each entity's attributes, tags, declared parents and the
// transitive closure of its ancestors, computed when the store is built.
// Also the JSON forms of values, entities and contexts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cedar/names.h"
#include "cedar/value.h"

namespace cedar {

struct Entity {
    EntityUid uid;
    RecordMap attrs;
    std::vector<EntityUid> parents;  // as declared
    RecordMap tags;

    bool operator==(const Entity& o) const;
};

class Entities {
public:
    // Refuses two different entities under one uid ("duplicate entity entry
    // `{}`") and a cycle in the parent relation ("input graph has a cycle
    // containing vertex `{}`"); identical duplicates are accepted.
    static std::expected<Entities, Error> from_entities(std::vector<Entity> entities);
    // An empty store over `base`, which it shares, not copies: entities added
    // to it may name the base's as parents. The base's entities name only
    // each other as parents (as a schema's actions do), so that what it
    // worked out of their ancestors holds in every store over it.
    static Entities over(std::shared_ptr<const Entities> base);
    // Adds more entities (same refusals) and recomputes the closure; on a
    // refusal the store is unchanged.
    std::expected<void, Error> add(std::vector<Entity> entities);

    const Entity* find(const EntityUid& uid) const;
    // Whether `ancestor` is among the transitive ancestors of `uid` (a uid is
    // not its own ancestor here; `in` adds the equality).
    bool is_ancestor(const EntityUid& uid, const EntityUid& ancestor) const;
    std::size_t size() const { return nodes_.size() + (base_ != nullptr ? base_->size() : 0); }

private:
    // Every uid named as a parent has a number, and an ancestor set is a
    // sorted list of numbers: a long chain costs four bytes per ancestor link,
    // not a uid. A store over a base keeps the base's numbers and gives its
    // own after them.
    using Number = std::uint32_t;
    static constexpr Number NO_NUMBER = UINT32_MAX;  // an entity no one here names
    struct Node {
        Entity entity;
        Number number = NO_NUMBER;
        std::vector<Number> ancestors;  // ascending
    };
    std::unordered_map<EntityUid, Node> nodes_;
    std::unordered_map<EntityUid, Number> numbers_;  // parents with no entity, first named here
    Number numbered_ = 0;                            // numbers given, the base's included
    std::shared_ptr<const Entities> base_;  // shared; none of its uids is in `nodes_`

    const Node* node(const EntityUid& uid) const;
    const Number* number(const EntityUid& uid) const;

    std::expected<void, Error> close();
};

// JSON values: bool, integer, string, array (set), object (record),
// {"__entity": {"type", "id"}} and {"__extn": {"fn", "arg"}} or
// {"__extn": {"fn", "args": [...]}}. Nesting beyond MAX_JSON_DEPTH is refused.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// The text forms below are parsed here; objects with a repeated key are
// refused ("duplicate key `{}` in JSON object").
std::expected<Value, Error> value_from_json_text(std::string_view json);
std::expected<EntityUid, Error> uid_from_json_text(std::string_view json);
// An array of {"uid", "attrs", "parents", "tags"} objects.
std::expected<Entities, Error> entities_from_json_text(std::string_view json);
std::expected<std::vector<Entity>, Error> entity_list_from_json_text(std::string_view json);

}  // namespace cedar
