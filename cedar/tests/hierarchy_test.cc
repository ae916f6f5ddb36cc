// Ancestor closures of the schema's actions and of the entity store: chains,
// diamonds, parents that repeat the whole closure, cycles, and the order in
// which a cycle and the link limit are reported. A seeded walk over random
// hierarchies holds them to plain reachability.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cedar/schema.h"
#include "cedar/schema_data.h"

namespace hierarchy_test {

using cedar::EntityUid;
using cedar::Schema;

EntityUid action(const std::string& id) { return *EntityUid::parse("Action::\"" + id + "\""); }
EntityUid group(const std::string& id) { return *EntityUid::parse("G::\"" + id + "\""); }

// Each vertex's parents, by name; a name with no entry has no parents.
using Hierarchy = std::map<std::string, std::vector<std::string>>;

// Plain reachability over parents: every vertex reached, the start only when
// a cycle leads back to it.
std::set<std::string> reached(const Hierarchy& h, const std::string& start) {
    std::set<std::string> out;
    std::deque<std::string> work;
    const auto parents_of = [&](const std::string& v) {
        if (auto it = h.find(v); it != h.end()) work.insert(work.end(), it->second.begin(), it->second.end());
    };
    parents_of(start);
    while (!work.empty()) {
        std::string v = work.front();
        work.pop_front();
        if (out.insert(v).second) parents_of(v);
    }
    return out;
}

std::string schema_text(const Hierarchy& h) {
    std::string text;
    for (const auto& [name, parents] : h) {
        text += "action " + name;
        for (std::size_t i = 0; i < parents.size(); ++i) text += (i == 0 ? " in [" : ", ") + parents[i];
        text += parents.empty() ? ";\n" : "];\n";
    }
    return text;
}

std::set<std::string> ids(const cedar::ActionSet& set) {
    std::set<std::string> out;
    for (const auto& uid : set) out.insert(uid.id);
    return out;
}

// The first action in uid order that reaches itself: the one a cycle is
// reported at.
std::string first_on_cycle(const Hierarchy& h) {
    for (const auto& [name, _] : h)
        if (reached(h, name).contains(name)) return name;
    return "";
}

// The schema's closure and the action store against plain reachability; a
// cycle reported at the first action on one.
void expect_schema_closes(const Hierarchy& h) {
    auto schema = Schema::from_text(schema_text(h));
    if (const std::string cyclic = first_on_cycle(h); !cyclic.empty()) {
        ASSERT_FALSE(schema) << schema_text(h);
        EXPECT_EQ(schema.error().message, "cycle in action hierarchy containing `Action::\"" + cyclic + "\"`");
        return;
    }
    ASSERT_TRUE(schema) << schema.error().message;
    auto store = cedar::action_store(*schema);
    ASSERT_TRUE(store) << store.error().message;
    std::map<std::string, std::set<std::string>> below;
    for (const auto& [name, _] : h) {
        const std::set<std::string> above = reached(h, name);
        for (const auto& a : above) below[a].insert(name);
        const cedar::SchemaAction* declared = schema->action(action(name));
        ASSERT_NE(declared, nullptr);
        EXPECT_EQ(ids(declared->ancestors), above) << name;
        for (const auto& [other, _] : h) {
            EXPECT_EQ(declared->ancestors.contains(action(other)), above.contains(other)) << name << " " << other;
            EXPECT_EQ((*store)->is_ancestor(action(name), action(other)), above.contains(other)) << name << " " << other;
        }
    }
    for (const auto& [name, _] : h) EXPECT_EQ(ids(schema->action(action(name))->descendants), below[name]) << name;
}

TEST(Hierarchy, SchemaActionsCloseChainsDiamondsAndRefuseCycles) {
    const Hierarchy cases[] = {
        {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"c"}}},                 // chain
        {{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}, {"d", {"a", "b", "c"}}},  // each names its whole closure
        {{"top", {}}, {"l", {"top"}}, {"r", {"top"}}, {"low", {"l", "r"}}},    // diamond
        {{"a", {}}, {"b", {}}, {"c", {"a", "b", "a"}}},                        // a parent named twice
        {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},                            // a cycle
        {{"a", {"a"}}},                                                        // its own parent
        {{"a", {"q"}}, {"b", {"a"}}, {"p", {"q"}}, {"q", {"p"}}},              // first on the cycle: p, not a
        {{"x", {"c"}}, {"c", {"d"}}, {"d", {"c"}}, {"e", {"x"}}},
    };
    for (const auto& h : cases) expect_schema_closes(h);
}

TEST(Hierarchy, RandomHierarchiesCloseAsPlainReachability) {
    for (unsigned seed = 0; seed < 60; ++seed) {
        std::mt19937 random(seed);
        const int n = 2 + static_cast<int>(random() % 30);
        Hierarchy h;
        for (int v = 0; v < n; ++v) {
            auto& parents = h["a" + std::to_string(v)];
            const int count = static_cast<int>(random() % 4);
            for (int k = 0; k < count && v > 0; ++k) parents.push_back("a" + std::to_string(random() % v));
        }
        // One seed in three gets an edge back down, which may close a cycle.
        if (seed % 3 == 0) h["a" + std::to_string(random() % n)].push_back("a" + std::to_string(random() % n));
        SCOPED_TRACE(schema_text(h));
        expect_schema_closes(h);
    }
}

// A cycle and too many links: the walk from each action in uid order meets
// whichever comes first.
TEST(Hierarchy, ACycleAndTheLinkLimitAreReportedInUidOrder) {
    std::string chain = "action a0;\n";
    for (int i = 1; i <= 1500; ++i) chain += "action a" + std::to_string(i) + " in [a" + std::to_string(i - 1) + "];\n";
    auto before = Schema::from_text(chain + "action Z1 in [Z2]; action Z2 in [Z1];");
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message, "cycle in action hierarchy containing `Action::\"Z1\"`");
    auto after = Schema::from_text(chain + "action z1 in [z2]; action z2 in [z1];");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "the action hierarchy has more than 1000000 ancestor links");
}

// 1,414 chained actions hold 998,991 links; one more action whose parent has
// 1,008 (1,009) ancestors brings them to 1,000,000 (1,000,001).
TEST(Hierarchy, TheLinkLimitAtItsEdge) {
    std::string chain = "action a0;\n";
    for (int i = 1; i < 1414; ++i) chain += "action a" + std::to_string(i) + " in [a" + std::to_string(i - 1) + "];\n";
    auto at = Schema::from_text(chain + "action x in [a1008];");
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_EQ(at->action(action("a1413"))->ancestors.size(), 1413U);
    auto over = Schema::from_text(chain + "action x in [a1009];");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the action hierarchy has more than 1000000 ancestor links");
}

// Entities: as plain reachability, alone and over a store they share, with
// parents that are not entities; a cycle reported at an entity on it.
TEST(Hierarchy, RandomEntityStoresCloseAsPlainReachability) {
    for (unsigned seed = 0; seed < 60; ++seed) {
        std::mt19937 random(seed);
        const int n = 2 + static_cast<int>(random() % 30);
        const int shared = static_cast<int>(random() % n);  // g0 .. below it go in the shared store
        Hierarchy h;
        std::vector<cedar::Entity> below, above;
        for (int v = 0; v < n; ++v) {
            const std::string name = "g" + std::to_string(v);
            cedar::Entity e;
            e.uid = group(name);
            const int count = static_cast<int>(random() % 4);
            for (int k = 0; k < count; ++k) {
                // Shared entities name only each other; some parents are no entity.
                const int limit = v < shared ? v : n;
                const bool missing = random() % 5 == 0;
                if (!missing && limit == 0) continue;
                const std::string parent =
                    missing ? "m" + std::to_string(random() % 3) : "g" + std::to_string(random() % limit);
                h[name].push_back(parent);
                e.parents.push_back(group(parent));
            }
            (v < shared ? below : above).push_back(std::move(e));
        }
        std::set<std::string> on_cycle;
        for (int v = 0; v < n; ++v)
            if (const std::string name = "g" + std::to_string(v); reached(h, name).contains(name)) on_cycle.insert(name);
        SCOPED_TRACE(schema_text(h));
        std::vector<cedar::Entity> all = below;
        all.insert(all.end(), above.begin(), above.end());
        auto whole = cedar::Entities::from_entities(all);
        auto base = cedar::Entities::from_entities(below);
        ASSERT_TRUE(base) << base.error().message;
        auto over = cedar::Entities::over(std::make_shared<const cedar::Entities>(*std::move(base)));
        auto added = over.add(above);
        if (!on_cycle.empty()) {
            ASSERT_FALSE(whole);
            ASSERT_FALSE(added);
            for (const auto& message : {whole.error().message, added.error().message}) {
                const std::string prefix = "input graph has a cycle containing vertex `G::\"";
                ASSERT_EQ(message.substr(0, prefix.size()), prefix);
                const std::string vertex = message.substr(prefix.size(), message.size() - prefix.size() - 2);
                EXPECT_TRUE(on_cycle.contains(vertex)) << message;
            }
            EXPECT_EQ(over.size(), below.size());  // the refused ones are not kept
            continue;
        }
        ASSERT_TRUE(whole) << whole.error().message;
        ASSERT_TRUE(added) << added.error().message;
        std::vector<std::string> names{"m0", "m1", "m2", "none"};
        for (int v = 0; v < n; ++v) names.push_back("g" + std::to_string(v));
        for (int v = 0; v < n; ++v) {
            const std::string name = "g" + std::to_string(v);
            const std::set<std::string> expected = reached(h, name);
            for (const auto& other : names) {
                EXPECT_EQ(whole->is_ancestor(group(name), group(other)), expected.contains(other)) << name << " " << other;
                EXPECT_EQ(over.is_ancestor(group(name), group(other)), expected.contains(other)) << name << " " << other;
            }
        }
    }
}

}  // namespace
