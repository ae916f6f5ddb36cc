// Literal typing and validation ask each question once per distinct answer
// (per action, per principal type, per resource type), judging a comparison
// once per distinct pair of declared types. Checked, over generated schemas
// and scopes, against asking every request environment one by one.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/typed_literals.h"
#include "validate/type_labels.h"
#include "validate_test_util.h"

namespace kestrum {
namespace environment_typing_test {

using testing::condition_of;
using testing::monitor_of;
using testing::schema_of;

// Count of random schema-and-rule pairs per test, and also the bar the final counters must pass,
// so more than one interesting case per round is required on average.
constexpr int ROUNDS = 300;
// Count of principal types P0.. and of resource types R0.. in each schema.
constexpr std::size_t TYPES = 4;
// Count of actions a0.. declared in each schema.
constexpr std::size_t ACTIONS = 4;

// The three operands compared: two scope attributes and one context field. Each may have a
// different declared type in each request environment.
const std::vector<std::string> TERMS = {"principal.addr", "resource.addr", "context.input.ip"};

// Splits on dots, so "context.input.ip" becomes a ContextField with path {input, ip}, and
// "principal.addr" a ScopeField with path {principal, addr}.
Term term_of(const std::string& text) {
    std::vector<std::string> path;
    for (std::size_t at = 0, next; at <= text.size(); at = next + 1) {
        next = text.find('.', at);
        if (next == std::string::npos) next = text.size();
        path.push_back(text.substr(at, next - at));
    }
    if (path.front() == "context") return Term{Term::ContextField{{path.begin() + 1, path.end()}}};
    return Term{Term::ScopeField{std::move(path)}};
}

// One random case: the schema text, the actions the rule names, and its principal and resource
// scopes.
struct Generated {
    std::string schema;
    std::vector<ActionPair> actions;  // of the rule
    ScopeFilter principal;
    ScopeFilter resource;
};

// Types whose `addr` (and actions whose `input.ip`) is of a type drawn from
// `kinds`, "" leaving it out; actions applying to some of the types.
Generated generate(std::mt19937& random, const std::vector<std::string>& kinds) {
    // Uniform index in [0, n-1]; n must be at least 1.
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    // An empty kind gives an empty field list, so the attribute is not declared at all.
    const auto field = [&](std::string_view name) {
        const std::string& kind = kinds[pick(kinds.size())];
        return kind.empty() ? std::string() : fmt::format("{}: {}", name, kind);
    };
    // Keeps each of the type names with even odds. If none is kept, one random name is added, so
    // an appliesTo list is never empty.
    const auto some = [&](char prefix) {
        std::vector<std::string> names;
        for (std::size_t k = 0; k < TYPES; ++k) {
            if (pick(2) == 0) names.push_back(fmt::format("{}{}", prefix, k));
        }
        if (names.empty()) names.push_back(fmt::format("{}{}", prefix, pick(TYPES)));
        return fmt::format("[{}]", fmt::join(names, ", "));
    };
    Generated out;
    for (std::size_t k = 0; k < TYPES; ++k) {
        // Doubled braces are fmt escapes for literal braces. Every P_k and R_k draws its own addr
        // type.
        out.schema += fmt::format("entity P{} {{ {} }};\nentity R{} {{ {} }};\n", k, field("addr"), k, field("addr"));
    }
    for (std::size_t k = 0; k < ACTIONS; ++k) {
        out.schema += fmt::format("action a{} appliesTo {{ principal: {}, resource: {}, context: {{ input: {{ {} }} }} }};\n",
                                  k, some('P'), some('R'), field("ip"));
        // Each action joins the rule with odds 3 in 4, so a rule may name no action.
        if (pick(4) != 0) out.actions.emplace_back("", fmt::format("a{}", k));
    }
    // With odds 1 in 3 a scope is narrowed to `is` one type; otherwise it stays
    // default-constructed.
    if (pick(3) == 0) out.principal = ScopeFilter{ScopeFilter::Is{fmt::format("P{}", pick(TYPES))}};
    if (pick(3) == 0) out.resource = ScopeFilter{ScopeFilter::Is{fmt::format("R{}", pick(TYPES))}};
    return out;
}

// The readings a literal beside `term` gets, asked of every environment.
std::pair<std::vector<std::string>, bool> plain_readings(const cedar::Schema& schema, const Generated& rule,
                                                         const Term& term) {
    // Reference answer: asks every request environment of every rule action in turn, instead of
    // once per distinct answer.
    std::vector<std::string> types;
    bool also_string = false;
    for (const auto& [ns, id] : rule.actions) {
        const auto action = lookup_action(schema, std::nullopt, id);
        for (const RequestEnvironment& environment : request_environments(*action, rule.principal, rule.resource)) {
            const cedar::ResolvedType* type = declared_type_in(environment, term);
            // An environment where the term is not declared adds no reading.
            if (type == nullptr) continue;
            const std::string name(literal_type_of(type));
            // An empty type name counts as a plain string reading rather than a typed one.
            if (name.empty()) {
                also_string = true;
            } else if (std::ranges::find(types, name) == types.end()) {
                types.push_back(name);
            }
        }
    }
    // also_string also holds when no environment gives a typed reading, so such a literal stays a
    // plain string.
    return {types, types.empty() || also_string};
}

TEST(EnvironmentTyping, LiteralReadingsAgreeWithEveryEnvironment) {
    // A fixed seed makes every run generate the same cases.
    std::mt19937 random(62);
    const std::vector<std::string> kinds = {"ipaddr", "datetime", "duration", "String", "Long", ""};
    std::size_t mixed = 0;  // literals read as more than one type
    for (int round = 0; round < ROUNDS; ++round) {
        const Generated rule = generate(random, kinds);
        SCOPED_TRACE(rule.schema);
        const cedar::Schema schema = schema_of(rule.schema);
        std::string text;
        for (const std::string& term : TERMS) text += (text.empty() ? "" : " && ") + term + " == \"10.0.0.1\"";
        TemporalMonitor monitor = monitor_of(text, rule.actions, 0, rule.principal, rule.resource);
        type_string_literals(monitor, schema);
        std::size_t compared = 0;
        for_each_node(monitor.condition, [&](const TemporalCondition& node) {
            const auto* compare = std::get_if<TemporalCondition::Compare>(&node.kind);
            if (compare == nullptr) return;
            // Every comparison built above has a string literal on its right, so std::get does not
            // throw here.
            const auto& literal = std::get<Term::Str>(compare->right.value);
            std::vector<std::string> types;
            for (const Term::TypedReading& reading : literal.readings) types.push_back(reading.type);
            EXPECT_EQ(std::pair(types, literal.also_string), plain_readings(schema, rule, compare->left))
                << operand_text(compare->left);
            // Counts literals with more than one reading, where the plain string reading counts as
            // one.
            mixed += types.size() + (literal.also_string ? 1 : 0) > 1;
            ++compared;
        });
        // Every comparison node must be visited exactly once.
        EXPECT_EQ(compared, TERMS.size());
    }
    // Guards against a generator that only produces single-reading literals, where agreement would
    // prove little.
    EXPECT_GT(mixed, std::size_t(ROUNDS));
}

// Per environment (principal, resource), the never-equal messages of one
// comparison.
using ByEnvironment = std::map<std::pair<std::string, std::string>, std::set<std::string>>;

// Rebuilds the checker's never-equal message from two declared type labels.
std::string never_equal(const std::string& left, const std::string& right) {
    return fmt::format("`==` compares values of types `{}` and `{}`, which are never equal, so the comparison never "
                       "holds",
                       schema_type_text(left), schema_type_text(right));
}

TEST(EnvironmentTyping, ComparisonsJudgedPerPairAgreeWithEveryEnvironment) {
    std::mt19937 random(65);
    // Every one a string to the plain labels, so only the declared types
    // tell the environments apart.
    const std::vector<std::string> kinds = {"ipaddr", "datetime", "duration", "String"};
    std::size_t partial = 0;  // actions where a comparison never holds in some environments only
    for (int round = 0; round < ROUNDS; ++round) {
        const Generated rule = generate(random, kinds);
        SCOPED_TRACE(rule.schema);
        const cedar::Schema schema = schema_of(rule.schema);
        for (const std::string& left_text : TERMS) {
            for (const std::string& right_text : TERMS) {
                // A term is not compared with itself, leaving six ordered pairs.
                if (left_text == right_text) continue;
                SCOPED_TRACE(left_text + " == " + right_text);
                const Term left = term_of(left_text);
                const Term right = term_of(right_text);
                const TemporalCondition condition = condition_of(left_text + " == " + right_text);
                // One memo is shared by every action of the rule for this comparison, so later
                // actions reuse earlier pair judgements; results must still match per environment.
                LabelMemo memo;
                for (const auto& [ns, id] : rule.actions) {
                    const auto action = lookup_action(schema, std::nullopt, id);
                    const auto environments = action_environments(*action, rule.principal, rule.resource);
                    // When action_environments yields nothing for the scope, the action is
                    // skipped.
                    if (!environments) continue;
                    ByEnvironment expected;
                    for (const RequestEnvironment& environment :
                         request_environments(*action, rule.principal, rule.resource)) {
                        // No kind here is empty, so every term is declared in every environment
                        // and the dereference is valid.
                        const std::string l = declared_type_label(*declared_type_in(environment, left));
                        const std::string r = declared_type_label(*declared_type_in(environment, right));
                        if (declared_match(l, r, true) != DeclaredMatch::Never) continue;
                        // Expected findings are keyed by the (principal, resource) type names of
                        // the environment.
                        expected[{environment.principal->to_string(), environment.resource->to_string()}].insert(
                            never_equal(l, r));
                    }
                    std::vector<NodeFinding> findings;
                    const VariableTypes none;
                    TypingContext context{schema,   none,  action,          rule.principal, rule.resource,
                                          findings, &none, &*environments, &memo};
                    check_condition_types(condition, context);
                    ByEnvironment found;
                    for (const NodeFinding& finding : findings) {
                        // A block stands for every pairing of its principals with its resources,
                        // so it is expanded into single environments before comparing.
                        for (const EnvironmentBlock& block : finding.where) {
                            EXPECT_EQ(block.action.action, action->action);
                            for (const cedar::EntityType* p : block.principals) {
                                for (const cedar::EntityType* r : block.resources) {
                                    found[{p->to_string(), r->to_string()}].insert(finding.message);
                                }
                            }
                        }
                    }
                    EXPECT_EQ(found, expected) << id;
                    // Counts actions where the comparison never holds in some of their
                    // environments but not all.
                    partial += !expected.empty() && expected.size() < environments->size();
                }
            }
        }
    }
    // Partial cases must come up more than once per round on average, so per-pair judging is
    // exercised across environments.
    EXPECT_GT(partial, std::size_t(ROUNDS));
}

}  // namespace
}  // namespace kestrum
