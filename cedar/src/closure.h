// Transitive closures of a parent relation, as the entity store and the
// schema's action hierarchy make them: the strongly connected components
// parents first, and each vertex's ancestors (sorted vertex numbers) from its
// parents' ones, so that a chain costs its links.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cedar::detail {

// Tarjan's algorithm, iterative so that long chains are fine. `parents[v]`
// lists the vertices v names (repeats allowed). `done(members)` is called once
// per component, after every component its vertices reach; `cyclic` says
// whether it holds a cycle (more than one vertex, or one that is its own
// parent).
template <class Done>
void parents_first_components(const std::vector<std::vector<std::size_t>>& parents, Done&& done) {
    constexpr std::size_t UNSEEN = SIZE_MAX;
    const std::size_t n = parents.size();
    std::vector<std::size_t> index(n, UNSEEN), low(n), stack;
    std::vector<bool> on_stack(n, false);
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // vertex, next parent to visit
    std::size_t visited = 0;
    const auto enter = [&](std::size_t v) {
        index[v] = low[v] = visited++;
        stack.push_back(v);
        on_stack[v] = true;
        calls.emplace_back(v, 0);
    };
    for (std::size_t root = 0; root < n; ++root) {
        if (index[root] != UNSEEN) continue;
        enter(root);
        while (!calls.empty()) {
            const std::size_t v = calls.back().first;
            if (calls.back().second < parents[v].size()) {
                const std::size_t w = parents[v][calls.back().second++];
                if (index[w] == UNSEEN) {
                    enter(w);
                } else if (on_stack[w]) {
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[v]);
            if (low[v] != index[v]) continue;
            auto first = std::find(stack.rbegin(), stack.rend(), v).base() - 1;
            const std::span<const std::size_t> members(&*first, static_cast<std::size_t>(stack.end() - first));
            const bool cyclic =
                members.size() > 1 || std::find(parents[v].begin(), parents[v].end(), v) != parents[v].end();
            for (std::size_t m : members) on_stack[m] = false;
            done(members, cyclic);
            stack.erase(first, stack.end());
        }
    }
}

// A parent: its number and, when it has any, its ancestors (ascending).
struct ClosureParent {
    std::uint32_t number;
    const std::vector<std::uint32_t>* ancestors;
};

// The union of each parent and its ancestors, ascending. Parents with bigger
// sets go first, so that a parent already among them (and so its ancestors
// too) adds nothing: a vertex that names all its ancestors costs no more than
// one that names its nearest parent.
inline std::vector<std::uint32_t> ancestors_from_parents(std::vector<ClosureParent> parents) {
    const auto size_of = [](const ClosureParent& p) { return p.ancestors != nullptr ? p.ancestors->size() : 0; };
    std::vector<std::uint32_t> out;
    if (parents.empty()) return out;
    if (parents.size() == 1) {
        const ClosureParent& p = parents.front();
        out.reserve(size_of(p) + 1);
        if (p.ancestors != nullptr) out.assign(p.ancestors->begin(), p.ancestors->end());
        out.insert(std::lower_bound(out.begin(), out.end(), p.number), p.number);
        return out;
    }
    std::stable_sort(parents.begin(), parents.end(),
                     [&](const ClosureParent& a, const ClosureParent& b) { return size_of(a) > size_of(b); });
    std::unordered_set<std::uint32_t> seen;
    for (const ClosureParent& p : parents) {
        if (!seen.insert(p.number).second) continue;
        out.push_back(p.number);
        if (p.ancestors == nullptr) continue;
        for (std::uint32_t a : *p.ancestors)
            if (seen.insert(a).second) out.push_back(a);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace cedar::detail
