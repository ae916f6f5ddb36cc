// Entity store and the transitive closure of the parent relation.
#include "cedar/entities.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "closure.h"

namespace cedar {

// Equality treats parents as a set, so order and repeats are ignored: parents {A, B, A} equal {B,
// A}. The uid, attributes and tags must match exactly.
bool Entity::operator==(const Entity& o) const {
    if (!(uid == o.uid) || attrs != o.attrs || tags != o.tags) return false;
    // Copies are sorted, so neither entity is changed by the comparison.
    std::vector<EntityUid> a = parents, b = o.parents;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    b.erase(std::unique(b.begin(), b.end()), b.end());
    return a == b;
}

// Builds a store with no base. Any error from add, such as a conflicting duplicate or a cycle, is
// returned instead of a store.
std::expected<Entities, Error> Entities::from_entities(std::vector<Entity> entities) {
    Entities store;
    if (auto r = store.add(std::move(entities)); !r) return std::unexpected(r.error());
    return store;
}

// Starts an empty layer over a shared base. Lookups that miss here fall through to the base, and
// uids numbered here continue from the base's count.
Entities Entities::over(std::shared_ptr<const Entities> base) {
    Entities store;
    store.base_ = std::move(base);
    return store;
}

// Local entries are searched before the base, and the chain of bases is followed until one of them
// knows the uid.
const Entities::Node* Entities::node(const EntityUid& uid) const {
    if (auto it = nodes_.find(uid); it != nodes_.end()) return &it->second;
    return base_ != nullptr ? base_->node(uid) : nullptr;
}

// An entity already known here or in a base, including one added earlier in the same batch, is
// skipped if it is equal and rejected if it differs. On any failure the entities added by this
// call are erased, so the store keeps what it held before.
std::expected<void, Error> Entities::add(std::vector<Entity> entities) {
    std::vector<EntityUid> added;
    for (auto& e : entities) {
        if (const Node* known = node(e.uid)) {
            if (!(known->entity == e)) {
                const std::string uid = e.uid.to_string();
                // The new entries have not been closed yet, so erasing them undoes this call.
                for (const auto& u : added) nodes_.erase(u);
                return std::unexpected(Error{fmt::format("duplicate entity entry `{}`", uid)});
            }
            continue;
        }
        added.push_back(e.uid);
        EntityUid key = e.uid;
        nodes_.emplace(std::move(key), Node{std::move(e), NO_NUMBER, {}});
    }
    // close resets every node's number and ancestors before it can fail. After the new entries are
    // erased it must run again to rebuild the old ones, and the result of that second run is
    // dropped.
    if (auto r = close(); !r) {
        for (const auto& u : added) nodes_.erase(u);
        (void)close();
        return r;
    }
    return {};
}

// Three sources are tried in turn: a number given to a local entity, one given to a uid named only
// as a parent, and then the base's. A uid that nothing names as a parent has no number, so
// is_ancestor treats it as nobody's ancestor.
const Entities::Number* Entities::number(const EntityUid& uid) const {
    if (auto it = nodes_.find(uid); it != nodes_.end() && it->second.number != NO_NUMBER) return &it->second.number;
    if (auto it = numbers_.find(uid); it != numbers_.end()) return &it->second;
    return base_ != nullptr ? base_->number(uid) : nullptr;
}

// The uids that some entity names as a parent are numbered, then the entities
// are closed parents first; a cycle is reported at its first entity in the
// store's order, the one a walk from each entity in turn would meet first.
std::expected<void, Error> Entities::close() {
    // Local numbers start after the base's, so the two ranges never overlap. With a base that
    // numbered 5 uids, the first new uid here gets 5.
    numbers_.clear();
    numbered_ = base_ != nullptr ? base_->numbered_ : 0;
    // A uid the base knows keeps its number there, so that its sets read it.
    const auto number_of = [&](const EntityUid& uid, bool entity) {
        if (const Number* known = base_ != nullptr ? base_->number(uid) : nullptr) return *known;
        // A local entity is numbered only while its number is still NO_NUMBER, so it gets one
        // number. Other uids are deduplicated through numbers_.
        if (entity) return numbered_++;
        auto [it, added] = numbers_.try_emplace(uid, numbered_);
        if (added) ++numbered_;
        return it->second;
    };
    // With no entities, the counter and numbers_ are already reset.
    if (nodes_.empty()) return {};
    std::vector<Node*> order;  // the store's order
    order.reserve(nodes_.size());
    for (auto& [uid, node] : nodes_) {
        // Cleared for every node, so no number or ancestor set from an earlier pass survives into
        // this one.
        node.number = NO_NUMBER;
        node.ancestors.clear();
        order.push_back(&node);
    }
    // Each entity's parents, and those that are entities of this store (a
    // store made per request often has none).
    std::vector<std::vector<detail::ClosureParent>> parents(order.size());
    std::vector<std::vector<std::size_t>> own;
    // Filled with each node's index only when the first parent that is a local entity is found.
    std::unordered_map<const Node*, std::size_t> place;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (const EntityUid& p : order[i]->entity.parents) {
            if (auto it = nodes_.find(p); it != nodes_.end()) {
                if (own.empty()) {
                    own.resize(order.size());
                    for (std::size_t k = 0; k < order.size(); ++k) place.emplace(order[k], k);
                }
                Node& parent = it->second;
                if (parent.number == NO_NUMBER) parent.number = number_of(p, true);
                parents[i].push_back({parent.number, &parent.ancestors});
                // These index edges are what the component search follows. A parent in the base or
                // one known nowhere adds no edge, so it cannot close a cycle here.
                own[i].push_back(place.at(&parent));
            } else if (const Node* shared = base_ != nullptr ? base_->node(p) : nullptr) {
                // One that no base entity names has no number there yet.
                const Number n = shared->number != NO_NUMBER ? shared->number : number_of(p, false);
                parents[i].push_back({n, &shared->ancestors});
            } else {
                // A uid known nowhere still gets a number, so it can be asked about as an
                // ancestor, but it brings no ancestors of its own.
                parents[i].push_back({number_of(p, false), nullptr});
            }
        }
    }
    // With no edge between local entities, every parent's ancestor set is already final, so each
    // entity is closed directly in any order.
    if (own.empty()) {
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i]->ancestors = detail::ancestors_from_parents(std::move(parents[i]));
        return {};
    }

    std::vector<bool> in_cycle(order.size(), false);
    bool cycle = false;
    // Components arrive parents first, so a parent's ancestors are built before a child reads them
    // through its pointer. Once a cycle has been seen, no further sets are built and only cycle
    // members are marked.
    detail::parents_first_components(own, [&](std::span<const std::size_t> members, bool cyclic) {
        if (cyclic) {
            cycle = true;
            for (std::size_t m : members) in_cycle[m] = true;
        } else if (!cycle) {
            // For a component that is not cyclic, only the entity at members.front() is closed.
            order[members.front()]->ancestors = detail::ancestors_from_parents(std::move(parents[members.front()]));
        }
    });
    for (std::size_t i = 0; cycle && i < order.size(); ++i)
        if (in_cycle[i])
            return std::unexpected(Error{fmt::format("input graph has a cycle containing vertex `{}`",
                                                     order[i]->entity.uid.to_string())});
    return {};
}

// Searches this store and then its bases, and returns null when no layer knows the uid.
const Entity* Entities::find(const EntityUid& uid) const {
    const Node* found = node(uid);
    return found == nullptr ? nullptr : &found->entity;
}

// The test is strict: an entity is not its own ancestor here, and an unknown uid has none. The
// ancestor's number is looked up across all layers and then binary-searched in the entity's
// ancestor list, which must therefore be sorted.
bool Entities::is_ancestor(const EntityUid& uid, const EntityUid& ancestor) const {
    const Node* found = node(uid);
    if (found == nullptr || found->ancestors.empty()) return false;
    const Number* wanted = number(ancestor);
    return wanted != nullptr && std::binary_search(found->ancestors.begin(), found->ancestors.end(), *wanted);
}

}  // namespace cedar
