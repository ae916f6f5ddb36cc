// No limit of the engine lets a forbid through: long chains compile and decide
// as the language says, on a small stack; nesting past the evaluator's depth
// limit is refused at compile time, naming the policy and the limit; and an
// action written as Cedar writes it names the action it names in Cedar.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "cedar/expr.h"
#include "interpreter/request.h"
#include "service_schema/provider_declarations_json.h"
#include "validate/validate.h"

namespace kestrum {
namespace engine_limits_test {

// Two actions over the same types: decide forbids only under a condition, and the spelling test
// below uses `edit` as the action its forbid does not name, so that request stays Allow.
constexpr std::string_view SCHEMA = R"(
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
action edit appliesTo { principal: User, resource: Document };
)";

using base::testing::chain;
using base::testing::repeat;

// A blanket permit followed by a forbid guarded by `condition`: a request that compiles decides
// Deny when the condition is true and Allow when it is false. The forbid is the second policy, so
// it gets the id `policy_1` that the refusal text below names.
std::string with_forbid(std::string_view condition) {
    return "permit(principal, action, resource);\nforbid(principal, action, resource) when { " +
           std::string(condition) + " };";
}

// "Allow", "Deny", or the compile error's or the request's text.
std::string decide(std::string_view policies, std::string_view action = "Action::view",
                   std::string_view schema = SCHEMA, std::string_view principal = R"(User::"u0")") {
    // A refused compile yields its display text instead of a decision; the depth test searches
    // this text for the refusal message.
    auto program = compile(policies, default_service_schema(), schema);
    if (!program) return program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    // The resource's namespace follows the principal's, so an `Ns::User` principal is paired with
    // `Ns::Document` as NS_SCHEMA's appliesTo requires.
    const std::string resource = principal.starts_with("Ns::") ? R"(Ns::Document::"d")" : R"(Document::"d")";
    // Every request here has an empty context, so any `context has` test is false; a malformed
    // action returns build_request's error text as the result.
    auto event = build_request(action, principal, resource, "{}");
    if (!event) return event.error();
    return std::string(decision_text(authorizer.authorize(*event)));
}

// Bodies run with a 512 * 1024 = 524288 byte stack, so a 20000-term chain must compile, validate
// and decide without exhausting a small stack.
void on_small_stack(const std::function<void()>& body) { base::testing::run_with_small_stack(body, 512 * 1024); }

TEST(EngineLimits, LongChainsDecideAsTheLanguageSays) {
    // 999 and 1000 sit at the 1000 levels the macro case below reaches, and 20000 is far past it;
    // chain length alone must never trip the depth limit.
    for (const std::size_t terms : {999u, 1000u, 20000u}) {
        // Each condition is true for principal u0, so the forbid must apply. In the second and
        // fourth, only the last of the `terms` alternatives holds. The third sums `terms` ones,
        // for example 999 > 0. The fifth needs 2 * 3 - 1 = 5 >= 5 at every link.
        const std::string conditions[] = {
            chain("principal == User::\"u0\"", " || principal == User::\"u1\"", terms - 1),
            chain("principal == User::\"u1\"", " || principal == User::\"u1\"", terms - 2,
                  " || principal == User::\"u0\""),
            chain("1", " + 1", terms - 1, " > 0"),
            chain("context has x0", " || context has x1", terms - 2, " || principal == User::\"u0\""),
            chain("true", " && 2 * 3 - 1 >= 5", terms - 1),
        };
        for (const auto& condition : conditions) {
            std::string decision;
            on_small_stack([&] { decision = decide(with_forbid(condition)); });
            EXPECT_EQ(decision, "Deny") << terms << " terms: " << condition.substr(0, 60);
        }
        // The same chains, false: the permit stands.
        std::string decision;
        // Every alternative compares against u1 or u2 while the principal is u0, so the forbid is
        // false and the permit decides.
        on_small_stack([&] {
            decision = decide(with_forbid(chain("principal == User::\"u1\"", " || principal == User::\"u2\"", terms)));
        });
        EXPECT_EQ(decision, "Allow") << terms;
    }
}

TEST(EngineLimits, LongChainsValidateOnASmallStack) {
    const std::string conditions[] = {
        chain("principal == User::\"u0\"", " || principal == User::\"u1\"", 20000),
        chain("1", " + 1", 20000, " > 0"),
        chain("context has x0", " && context has x1", 20000),
        chain("!(principal == User::\"u0\")", " || principal == User::\"u1\"", 20000),
    };
    for (const auto& condition : conditions) {
        std::optional<ValidationReport> report;
        // Compiling and validating both run inside the small stack, so validation also walks the
        // long chains without deep recursion.
        on_small_stack([&] {
            auto program = compile(with_forbid(condition), default_service_schema(), SCHEMA);
            // A failed ASSERT inside the lambda returns only from the lambda. `report` then stays
            // empty, and the ASSERT after the call catches that.
            ASSERT_TRUE(program.has_value()) << program.error().display();
            report = validate(*program);
        });
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->passed()) << condition.substr(0, 60);
    }
}

// Conditions `depth` levels deep as the evaluator counts them, true for an
// even count of negations; each form of nesting fills up with a run of `!`.
struct Nesting {
    const char* name;
    // Builds a condition exactly `depth` levels deep. `depth` must be at least the count the form
    // subtracts, up to 42 for parentheses, or the size_t subtraction wraps around.
    std::string (*condition)(std::size_t depth);
};

// Each `!` adds one level, so d - 2 negations around EQ reach depth d.
const std::string EQ = "(principal == User::\"u0\")";  // two levels

// Parentheses add no level: 40 `!(` plus d - 42 bangs plus EQ's 2 give d. Thirty `if`s count one
// level each. A set with its `contains`, and a record with its `.k`, count two levels. In "chain
// beside", the `||` chain adds one level, and the compared user is u1, so an odd count of bangs
// makes it true.
const Nesting NESTINGS[] = {
    {"negations", [](std::size_t d) { return std::string(d - 2, '!') + EQ; }},
    {"parentheses", [](std::size_t d) { return repeat("!(", 40) + std::string(d - 42, '!') + EQ + repeat(")", 40); }},
    {"conditionals",
     [](std::size_t d) {
         // At d = 1000, 968 bangs keep EQ true and every `if` takes `then true`.
         return repeat("if ", 30) + std::string(d - 32, '!') + EQ + repeat(" then true else false", 30);
     }},
    {"sets", [](std::size_t d) { return "[" + std::string(d - 4, '!') + EQ + "].contains(true)"; }},
    {"records", [](std::size_t d) { return "{k: " + std::string(d - 4, '!') + EQ + "}.k"; }},
    {"chain beside",
     [](std::size_t d) { return std::string(d - 3, '!') + "(principal == User::\"u1\") || false || false"; }},
};

TEST(EngineLimits, NestingPastTheDepthLimitIsRefusedWhenCompiling) {
    // The condition at exactly the limit must still decide Deny; one level more must be refused at
    // compile time with this exact text.
    const std::size_t limit = cedar::MAX_EXPR_DEPTH;
    const std::string refused = fmt::format(
        "policy `policy_1` is nested too deeply: its condition nests deeper than {} levels once macros are expanded",
        limit);
    for (const auto& nesting : NESTINGS) {
        std::string at, over;
        on_small_stack([&] {
            at = decide(with_forbid(nesting.condition(limit)));
            over = decide(with_forbid(nesting.condition(limit + 1)));
        });
        EXPECT_EQ(at, "Deny") << nesting.name;
        EXPECT_NE(over.find(refused), std::string::npos) << nesting.name << ": " << over;
    }
    // Macro expansion multiplies nesting: two calls of a body 499 negations
    // deep around two levels make 1000.
    const std::string macro = "def cedar n(?p) { " + std::string(499, '!') + "(?p) };\n";
    // 499 + 499 + 2 = 1000 levels, and 998 negations leave the condition true.
    EXPECT_EQ(decide(macro + with_forbid("n(n(principal == User::\"u0\"))")), "Deny");
    // The extra `!` makes 1001 levels, one past what the previous line decides.
    const std::string over = decide(macro + with_forbid("n(n(!(principal == User::\"u0\")))"));
    EXPECT_NE(over.find(refused), std::string::npos) << over;
}

// A forbid whose condition is a provider's answer: a script stopped by one
// of the engine's limits gives no answer, and the decision is Deny.
TEST(EngineLimits, AProviderStoppedByALimitDenies) {
    // Each pair is a label used only in failure messages and a script body written to run into one
    // engine limit.
    const std::pair<const char*, const char*> cases[] = {
        {"operations", "loop { }"},
        {"call levels", "f(n) } fn f(n) { f(n + 1)"},
        {"string size", "let s = \"x\"; for i in 0..17 { s += s; } true"},
        {"array size", "let a = []; a.pad(4097, 0); true"},
        {"map size", "let m = #{}; for i in 0..4097 { m[`k${i}`] = i; } true"},
        {"modules", "import \"m\" as m; true"},
        {"value depth", "let a = true; for i in 0..300 { a = [a]; } true"},
        {"regex nesting",
         "let p = \"a\"; for i in 0..251 { p = `(${p})`; } regex_is_match(p, \"a\")"},
        {"regex repetition", "regex_is_match(\"a{1001}\", \"a\")"},
        {"regex size", "regex_is_match(\"[\\\\p{L}\\\\p{N}]{1000}\", \"a\")"},
    };
    // A fresh service schema and program per case, so the state of one script cannot affect
    // another.
    for (const auto& [limit, body] : cases) {
        ProviderDeclaration declaration;
        declaration.output_type.type = "bool";
        declaration.argument_types = {ProviderType{"long", {}, std::nullopt, {}}};
        // Doubled braces are fmt's literal braces. The "call levels" body closes `evaluate` early
        // and defines a function `f` that recurses without end.
        declaration.implementation = ProviderImplementation{fmt::format("fn evaluate(n) {{ {} }}", body), std::nullopt};
        ProviderDeclarations declarations;
        // The key matches the call `risk::blocked(1)` in the forbid; the declaration takes one
        // long and returns bool.
        declarations["risk::blocked"] = declaration;
        auto environment = SchemaBuilder{}.provider_declarations(declarations).build();
        ASSERT_TRUE(environment.has_value()) << environment.error().display();
        auto program = compile(with_forbid("risk::blocked(1)"), *environment, SCHEMA);
        ASSERT_TRUE(program.has_value()) << limit << ": " << program.error().display();
        Authorizer authorizer = Authorizer::create(*std::move(program));
        auto event = build_request("Action::view", R"(User::"u0")", R"(Document::"d")", "{}");
        ASSERT_TRUE(event);
        const auto response = authorizer.authorize(*event);
        ASSERT_TRUE(response.has_value());
        // A stopped provider must not let the forbid lapse: the request denies, and it reports
        // exactly one error.
        EXPECT_EQ(response->decision, Decision::Deny) << limit;
        EXPECT_EQ(response->errors.size(), 1u) << limit;
    }
}

TEST(EngineLimits, CedarSpellingOfAnActionNamesTheAction) {
    const std::string policies = "permit(principal, action, resource);\n"
                                 "forbid(principal, action == Action::\"view\", resource);";
    for (const char* action : {"Action::view", "Action::\"view\"", "view", "Action::\"vi\\u{65}w\""}) {
        EXPECT_EQ(decide(policies, action), "Deny") << action;
    }
    EXPECT_EQ(decide(policies, "Action::\"edit\""), "Allow");

    // Same shape under namespace Ns, so the action's path becomes Ns::Action.
    constexpr std::string_view NS_SCHEMA = R"(namespace Ns {
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
})";
    const std::string ns_policies = "permit(principal, action, resource);\n"
                                    "forbid(principal, action == Ns::Action::\"view\", resource);";
    for (const char* action : {"Ns::Action::view", "Ns::Action::\"view\""}) {
        EXPECT_EQ(decide(ns_policies, action, NS_SCHEMA, R"(Ns::User::"u0")"), "Deny") << action;
    }
}

TEST(EngineLimits, RequestActionTextsReadAsCedarReadsAQuotedId) {
    struct Case {
        const char* action;
        std::vector<std::string> path;
        const char* id;  // null: refused with `error`
        // The expected prefix of the refusal text; the detail after it is not compared.
        const char* error = "";
    };
    // A quoted id is read as a Cedar string, with `::` and escaped quotes kept as text. Anything
    // outside the quotes, even a single blank, is refused. An id without quotes is split at the
    // last `::` and taken as written, a trailing blank included.
    const Case cases[] = {
        {"view", {"Action"}, "view"},
        {"Action::view", {"Action"}, "view"},
        {"Action::\"view\"", {"Action"}, "view"},
        {"Ns::Action::\"view\"", {"Ns", "Action"}, "view"},
        {"Action::\"a::b\"", {"Action"}, "a::b"},
        {"Action::\"say \\\"hi\\\"\"", {"Action"}, "say \"hi\""},
        {"\"view\"", {"Action"}, "\"view\""},
        {"Action::\"\\q\"", {}, nullptr, "malformed action `Action::\"\\q\"`: "},
        {"Action::\"a\" x\"", {}, nullptr, "malformed action `Action::\"a\" x\"`: "},
        // Read as Cedar reads a uid: a type name Cedar takes, nothing after the id.
        {"Action::\"a\"::\"b\"", {}, nullptr, "malformed action `Action::\"a\"::\"b\"`: invalid entity uid "},
        {"Action::\"a\" //\n\"", {}, nullptr, "malformed action `Action::\"a\" //\n\"`: invalid entity uid "},
        {"1Action::\"view\"", {}, nullptr, "malformed action `1Action::\"view\"`: invalid entity uid "},
        // Whatever follows the closing quote, blanks included, as for a principal.
        {"Action::\"view\" ", {}, nullptr, "malformed action `Action::\"view\" `: invalid entity uid "},
        {"Action::\"view\"\t", {}, nullptr, "malformed action `Action::\"view\"\t`: invalid entity uid "},
        {"Action::\"view\"x", {}, nullptr, "malformed action `Action::\"view\"x`: invalid entity uid "},
        {"Action::\"view\"//c", {}, nullptr, "malformed action `Action::\"view\"//c`: invalid entity uid "},
        {"Action::\"view\"::", {}, nullptr, "malformed action `Action::\"view\"::`: invalid entity uid "},
        {" Action::\"view\"", {}, nullptr, "malformed action ` Action::\"view\"`: invalid entity uid "},
        {"Action ::\"view\"", {}, nullptr, "malformed action `Action ::\"view\"`: invalid entity uid "},
        {"Action::\"view", {}, nullptr, "malformed action `Action::\"view`: invalid entity uid "},
        {"Action::\"", {}, nullptr, "malformed action `Action::\"`: invalid entity uid "},
        // No quoted id: split at the last "::" as before.
        {"Action::vi\"ew", {"Action"}, "vi\"ew"},
        {"Action::view ", {"Action"}, "view "},
    };
    for (const auto& c : cases) {
        auto event = build_request(c.action, R"(User::"u0")", R"(Document::"d")", "{}");
        if (!c.id) {
            ASSERT_FALSE(event) << c.action;
            // Only the prefix is checked, so the parser's detail after the colon may vary.
            EXPECT_TRUE(event.error().starts_with(c.error)) << event.error();
            continue;
        }
        ASSERT_TRUE(event) << c.action << ": " << event.error();
        // `view` alone gets the default path Action, and a namespaced action keeps each segment,
        // for example {"Ns", "Action"}.
        EXPECT_EQ(event->action_path, c.path) << c.action;
        EXPECT_EQ(event->action_id, c.id) << c.action;
    }
}

}  // namespace
}  // namespace kestrum
