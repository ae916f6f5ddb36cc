// Entity store and the transitive closure of the parent relation.
#include "cedar/entities.h"

#include <fmt/format.h>

namespace cedar {

bool Entity::operator==(const Entity& o) const {
    if (!(uid == o.uid) || attrs != o.attrs || tags != o.tags) return false;
    std::vector<EntityUid> a = parents, b = o.parents;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return a == b;
}

std::expected<Entities, Error> Entities::from_entities(std::vector<Entity> entities) {
    Entities store;
    if (auto r = store.add(std::move(entities)); !r) return std::unexpected(r.error());
    return store;
}

std::expected<void, Error> Entities::add(std::vector<Entity> entities) {
    std::vector<EntityUid> added;
    for (auto& e : entities) {
        auto it = nodes_.find(e.uid);
        if (it != nodes_.end()) {
            if (!(it->second.entity == e)) {
                const std::string uid = e.uid.to_string();
                for (const auto& u : added) nodes_.erase(u);
                return std::unexpected(Error{fmt::format("duplicate entity entry `{}`", uid)});
            }
            continue;
        }
        added.push_back(e.uid);
        EntityUid key = e.uid;
        nodes_.emplace(std::move(key), Node{std::move(e), {}});
    }
    if (auto r = close(); !r) {
        for (const auto& u : added) nodes_.erase(u);
        (void)close();
        return r;
    }
    return {};
}

// For every entity, a walk over its parents (iterative, so that long chains
// are fine) collects the ancestors; meeting the entity itself is a cycle.
std::expected<void, Error> Entities::close() {
    for (auto& [uid, node] : nodes_) {
        node.ancestors.clear();
        std::vector<const EntityUid*> todo;
        for (const auto& p : node.entity.parents) todo.push_back(&p);
        while (!todo.empty()) {
            const EntityUid* p = todo.back();
            todo.pop_back();
            if (*p == uid) return std::unexpected(Error{fmt::format("input graph has a cycle containing vertex `{}`", uid.to_string())});
            if (!node.ancestors.insert(*p).second) continue;
            auto it = nodes_.find(*p);
            if (it == nodes_.end()) continue;
            for (const auto& q : it->second.entity.parents) todo.push_back(&q);
        }
    }
    return {};
}

const Entity* Entities::find(const EntityUid& uid) const {
    auto it = nodes_.find(uid);
    return it == nodes_.end() ? nullptr : &it->second.entity;
}

bool Entities::is_ancestor(const EntityUid& uid, const EntityUid& ancestor) const {
    auto it = nodes_.find(uid);
    return it != nodes_.end() && it->second.ancestors.contains(ancestor);
}

}  // namespace cedar
