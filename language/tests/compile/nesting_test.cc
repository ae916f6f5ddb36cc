// Policy text nests as Cedar's does: every kind of nesting reads at 500
// levels and up to the grammar's level limit through the whole compile, on a
// small stack, and what compiles prints Cedar text that reads back with the
// same meaning.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "cedar/parser.h"
#include "cedar/printer.h"
#include "interpreter/request.h"
#include "peg/peg.h"

namespace kestrum {
namespace nesting_test {

using base::testing::chain;
using base::testing::repeat;

constexpr std::string_view SCHEMA = R"(
entity User;
entity Document;
action view appliesTo { principal: User, resource: Document };
)";

// Deciding recurses through the evaluator, which at the depth limit wants
// more than 256 KiB; reading alone runs on 256 KiB (`parse_policy_source`
// tests).
void on_small_stack(const std::function<void()>& body) { base::testing::run_with_small_stack(body, 512 * 1024); }

std::string with_forbid(std::string_view condition) {
    return "permit(principal, action, resource);\nforbid(principal, action, resource) when { " +
           std::string(condition) + " };";
}

// "Allow", "Deny", or the compile error's text.
std::string decide(std::string_view policies) {
    auto program = compile(policies, default_service_schema(), SCHEMA);
    if (!program) return program.error().display();
    Authorizer authorizer = Authorizer::create(*std::move(program));
    auto event = build_request("Action::view", R"(User::"u0")", R"(Document::"d")", "{}");
    if (!event) return event.error();
    return std::string(decision_text(authorizer.authorize(*event)));
}

// Conditions that enter `levels` nested expressions, the condition itself
// being the first; each true.
struct Nesting {
    const char* name;
    std::function<std::string(std::size_t levels)> condition;
};

const Nesting NESTINGS[] = {
    {"parentheses", [](std::size_t n) { return repeat("(", n - 1) + "1 == 1" + repeat(")", n - 1); }},
    {"negations", [](std::size_t n) { return repeat("!!(", n - 1) + "1 == 1" + repeat(")", n - 1); }},
    {"conditionals", [](std::size_t n) { return repeat("if true then ", n - 1) + "true" + repeat(" else false", n - 1); }},
    {"sets", [](std::size_t n) { return repeat("[", n - 1) + "1" + repeat("]", n - 1) + " != []"; }},
    {"records", [](std::size_t n) { return repeat("{a: ", n - 1) + "1" + repeat("}", n - 1) + " != {}"; }},
    {"calls", [](std::size_t n) { return repeat("[1].contains(", n - 1) + "1" + repeat(")", n - 1) + " || true"; }},
};

TEST(Nesting, FiveHundredLevelsOfEveryKindCompileAndDecideOnASmallStack) {
    for (const auto& nesting : NESTINGS) {
        std::string decision;
        on_small_stack([&] { decision = decide(with_forbid(nesting.condition(500))); });
        EXPECT_EQ(decision, "Deny") << nesting.name;
    }
}

TEST(Nesting, TheLevelLimitHoldsAtItsEdgeOnASmallStack) {
    const std::string refused = fmt::format("nesting too deep: more than {} nested levels", peg::MAX_NESTING_LEVELS);
    // Parentheses add no depth to the lowered tree: only the level limit meets them.
    const auto& parentheses = NESTINGS[0];
    std::string at, over;
    on_small_stack([&] {
        at = decide(with_forbid(parentheses.condition(peg::MAX_NESTING_LEVELS)));
        over = decide(with_forbid(parentheses.condition(peg::MAX_NESTING_LEVELS + 1)));
    });
    EXPECT_EQ(at, "Deny");
    EXPECT_NE(over.find(refused), std::string::npos) << over;
}

// The compiled forbid's condition, printed as Cedar text and read back.
void expect_reads_back(const std::string& condition, const std::string& label, const std::string& macros = "") {
    auto program = compile(macros + with_forbid(condition), default_service_schema(), SCHEMA);
    if (!program) {
        // Refused only for depth, with a depth error: the compiled tree's, or
        // the reader's for a chain past the depth limit.
        const std::string shown = program.error().display();
        EXPECT_TRUE(shown.find("is nested too deeply") != std::string::npos ||
                    shown.find("nesting too deep: a chain of more than") != std::string::npos)
            << label << ": " << program.error().display().substr(0, 300);
        return;
    }
    const cedar::Policy& forbid = program->policy_set.policies().at(1);
    const std::string printed = cedar::to_cedar(forbid);
    auto again = cedar::parse_policy_set(printed);
    ASSERT_TRUE(again) << label << ": " << again.error().message;
    EXPECT_EQ(cedar::to_cedar(*again->policies().front().condition()), cedar::to_cedar(*forbid.condition())) << label;
    EXPECT_EQ(again->policies().front().condition()->depth(), forbid.condition()->depth()) << label;
}

TEST(Nesting, CompiledChainsOfEveryOperatorPrintTextThatReadsBack) {
    const std::pair<const char*, const char*> links[] = {
        {"==", " == true"}, {"<", " < 2"},   {"<=", " <= 2"},     {">", " > 2"},  {">=", " >= 2"},
        {"!=", " != true"}, {"in", " in principal"}, {"||", " || true"}, {"&&", " && true"},
        {"+", " + 1"},      {"-", " - 1"},   {"*", " * 1"},
    };
    for (const std::size_t n : {31u, 32u, 33u, 98u, 99u, 500u, 998u, 999u, 1000u, 1001u, 5000u}) {
        for (const auto& [name, link] : links) {
            const std::string label = fmt::format("{} x {}", name, n);
            const std::string first = std::string_view(name) == "in" ? "principal" : "1 < 2";
            on_small_stack([&] { expect_reads_back(chain(first, link, n - 1), label); });
        }
    }
}

// Short chains print as Cedar prints them, a pair of parentheses per link;
// nested inside one another they must still read back.
TEST(Nesting, NestedShortChainsPrintTextThatReadsBack) {
    for (const std::size_t levels : {10u, 40u, 400u, 998u}) {
        for (const char* link : {" || false", " && true", " + 1"}) {
            std::string condition = std::string_view(link) == " + 1" ? "1" : "1 == 1";
            for (std::size_t i = 0; i < levels; ++i) {
                condition = std::string_view(link) == " + 1" ? "-(" + condition + ")" + repeat(link, 31)
                                                             : "!(" + condition + ")" + repeat(link, 31);
            }
            if (std::string_view(link) == " + 1") condition += " > 0";
            on_small_stack([&] { expect_reads_back(condition, fmt::format("{} levels of{}", levels, link)); });
        }
    }
}

// Chains of different operators nested by macro expansion (`(a || b) && c`)
// need their parentheses: each such level counts.
TEST(Nesting, MacroNestedAlternatingChainsPrintTextThatReadsBack) {
    const std::string macro = "def cedar m(?x) { ?x && true || false };\n";
    for (const std::size_t calls : {10u, 100u, 300u}) {
        const std::string condition = repeat("m(", calls) + "1 == 1" + repeat(")", calls);
        on_small_stack([&] { expect_reads_back(condition, fmt::format("{} calls", calls), macro); });
    }
}

// `!P0 && ... && !Pn` nests nothing: it compiles and decides at any length.
TEST(Nesting, TemporalChainsCompileAndDecideAtAnyLength) {
    const auto block = [](std::size_t n, std::string_view last) {
        return "temporal { " + chain("!Action::\"view\"::response{}", " && !Action::\"view\"::response{}", n - 2) +
               " && " + std::string(last) + " }";
    };
    for (const std::size_t n : {1000u, 1001u, 20'000u}) {
        std::string holds, fails;
        on_small_stack([&] {
            holds = decide(with_forbid(block(n, "formerly within 1h Action::\"view\"::request{}")));
            fails = decide(with_forbid(block(n, "Action::\"view\"::response{}")));
        });
        EXPECT_EQ(holds, "Deny") << n;
        EXPECT_EQ(fails, "Allow") << n;
    }
}

}  // namespace
}  // namespace kestrum
