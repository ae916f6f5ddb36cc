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

Entities Entities::over(std::shared_ptr<const Entities> base) {
    Entities store;
    store.base_ = std::move(base);
    return store;
}

const Entities::Node* Entities::node(const EntityUid& uid) const {
    if (auto it = nodes_.find(uid); it != nodes_.end()) return &it->second;
    return base_ != nullptr ? base_->node(uid) : nullptr;
}

std::expected<void, Error> Entities::add(std::vector<Entity> entities) {
    std::vector<EntityUid> added;
    for (auto& e : entities) {
        if (const Node* known = node(e.uid)) {
            if (!(known->entity == e)) {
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
            if (it == nodes_.end()) {
                // A base entity's ancestors are worked out already, and
                // none of them is in this store's own entities.
                if (const Node* shared = base_ != nullptr ? base_->node(*p) : nullptr) {
                    node.ancestors.insert(shared->ancestors.begin(), shared->ancestors.end());
                }
                continue;
            }
            for (const auto& q : it->second.entity.parents) todo.push_back(&q);
        }
    }
    return {};
}

const Entity* Entities::find(const EntityUid& uid) const {
    const Node* found = node(uid);
    return found == nullptr ? nullptr : &found->entity;
}

bool Entities::is_ancestor(const EntityUid& uid, const EntityUid& ancestor) const {
    const Node* found = node(uid);
    return found != nullptr && found->ancestors.contains(ancestor);
}

}  // namespace cedar
