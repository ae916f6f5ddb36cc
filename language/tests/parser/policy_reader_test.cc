// The policy source reader: whole sources into policy files, one error per
// faulty item, byte-order marks, macro definitions and hostile nesting.
#include <pthread.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"

#include "defaults.h"
#include "parser/nested_reading.h"
#include "reader_test_util.h"

namespace kestrum {
namespace policy_reader_test {

using testing::read_source;

// One row: a label for the trace, a whole source, and the read_source rendering expected. That
// rendering has "policy start end" and "def ..." blocks, or one "error start end message" line per
// fault.
struct Case {
    std::string_view label;
    std::string_view text;
    std::string_view expected;
};

// All rows go through one EXPECT_EQ, so SCOPED_TRACE names the row that failed.
void check_all(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.label));
        EXPECT_EQ(read_source(c.text), c.expected);
    }
}

// "permit(principal, action, resource);" is 36 bytes and prints as "policy 0 36". Spans are thus
// end-exclusive and include the `;`. In the interleaved source, every policy prints before every
// definition, yet each keeps its own offsets: f is at 0 to 32, and the first policy at 33, after
// the newline. Empty or comment-only sources print nothing and raise no error.
TEST(PolicyReader, PoliciesAndDefinitions) {
    check_all({
        {"empty", "", ""},
        {"blanks and comments", "  // nothing here\n\t", ""},
        {"bare policy", "permit(principal, action, resource);",
         "policy 0 36\n  permit\n  principal\n  action\n  resource\n"},
        {"annotations and conditions",
         "@id(\"p1\") @a\nforbid(principal == User::\"a\", action, resource)\n"
         "when { context.x == 1 } unless { principal in Group::\"g\" };",
         "policy 0 121\n  @id(\"p1\")\n  @a\n  forbid\n  principal == User::\"a\"\n  action\n  resource\n"
         "  when 62 85 (== (. context \"x\") 1)\n"
         "  unless 86 120 (in principal Group::\"g\")\n"},
        {"guardrails tag leaves no trace",
         "permit(principal, action, resource) when guardrails { true };",
         "policy 0 61\n  permit\n  principal\n  action\n  resource\n  when 36 60 true\n"},
        {"definitions and policies interleaved",
         "def cedar f(?a, ?b) { ?a + ?b };\npermit(principal, action, resource);\n"
         "def cedar g() { true };\npermit(principal, action, resource);\nforbid(principal, action, resource);",
         "policy 33 69\n  permit\n  principal\n  action\n  resource\n"
         "policy 94 130\n  permit\n  principal\n  action\n  resource\n"
         "policy 131 167\n  forbid\n  principal\n  action\n  resource\n"
         "def cedar f(?a, ?b) 0 32\n  (+ ?a ?b)\n"
         "def cedar g() 70 93\n  true\n"},
    });
}

// A failing temporal block reports the whole inner text. In "faulty temporal block" the span runs
// from 52 to 52 + "formerly within 1h ) " (21) = 73, trailing blank included. In the `def
// temporal` body the span starts after "def temporal f() { " (19) and ends at 40.
TEST(PolicyReader, TemporalBlocksAndDefinitions) {
    check_all({
        {"temporal condition",
         "permit(principal, action, resource) when temporal { formerly within 1h App::Action::\"view\"::request{} };",
         "policy 0 104\n  permit\n  principal\n  action\n  resource\n"
         "  when 36 103 (temporal (formerly 1h (pred App::Action::\"view\"::request)))\n"},
        {"temporal block inside an expression",
         "permit(principal, action, resource) when { context.a && temporal { formerly within 1h "
         "App::Action::\"view\"::request{} } };",
         "policy 0 121\n  permit\n  principal\n  action\n  resource\n"
         "  when 36 120 (&& (. context \"a\") (temporal (formerly 1h (pred App::Action::\"view\"::request))))\n"},
        {"def temporal condition and aggregation",
         "def temporal recent(?w) { formerly within ?w App::Action::\"view\"::request{} };\n"
         "def temporal cnt(?w) { count for ($x: User). where formerly within ?w App::Action::\"view\"::request{} };",
         "def temporal recent(?w) 0 78\n  condition (formerly ?w (pred App::Action::\"view\"::request))\n"
         "def temporal cnt(?w) 79 182\n"
         "  aggregate (count (($x User)) (formerly ?w (pred App::Action::\"view\"::request)))\n"},
        // A block's failure covers its whole inner text, wherever the grammar stopped.
        {"faulty temporal block",
         "permit(principal, action, resource) when temporal { formerly within 1h ) };",
         "error 52 73 unexpected token `)`, expected temporal condition\n"},
        {"faulty def temporal body", "def temporal f() { count_within(1) && x };",
         "error 19 40 in `def temporal` body: unexpected token `&&`, expected end of input\n"},
    });
    // The block's `start` is the offset of its inner text in the source: 35 + " when temporal { "
    // (17) = 52.
    auto file = parse_policy_source(
        "permit(principal, action, resource) when temporal { formerly within 1h App::Action::\"view\"::request{} };");
    ASSERT_TRUE(file);
    const auto& block = std::get<Expr::Temporal>(file->policies.front().conditions.front().body.kind).block;
    EXPECT_EQ(block.start, 52u);  // the inner text, in the source
}

// `@a` with no value gives nullopt, while `@e("")` gives an empty string. The duplicate `@a` is
// kept, in order. Decoding turns `\"` into a quote, `\\` into a backslash and `\t` into a tab.
// cedar::quoted writes these escapes back.
TEST(PolicyReader, AnnotationValuesDecodeEscapesAndPrintBack) {
    auto file = parse_policy_source(R"(@a @a("x") @e("") @q("\"q\\") @t("x\ty") permit(principal, action, resource);)");
    ASSERT_TRUE(file);
    const auto& annotations = file->policies.front().annotations;
    ASSERT_EQ(annotations.size(), 5u);
    EXPECT_EQ(annotations[0], (Annotation{"a", std::nullopt}));
    EXPECT_EQ(annotations[1], (Annotation{"a", "x"}));
    EXPECT_EQ(annotations[2], (Annotation{"e", ""}));
    EXPECT_EQ(annotations[3], (Annotation{"q", "\"q\\"}));  // one quote off each end
    EXPECT_EQ(annotations[4], (Annotation{"t", "x\ty"}));
    EXPECT_EQ(cedar::quoted(*annotations[3].value), R"("\"q\\")");
    EXPECT_EQ(cedar::quoted(*annotations[4].value), R"("x\ty")");
    // Quotes written as escapes at either end stay part of the value.
    auto quoted = parse_policy_source(R"(@q("\"q\"") permit(principal, action, resource);)");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->policies.front().annotations.front().value, "\"q\"");
}

// Each span covers the offending word, for example "allow" at 0 to 5. In the three-policy source,
// the lines take 50 and 37 bytes with their newlines. The `/` is therefore at 87 + 43 + 2 = 132,
// and the good middle policy does not stop the third from being checked. The `def cedar` errors
// are shifted by the body's start, 16: the bad tree's `/` at body offset 2 becomes 18. In the
// UTF-8 row, the \xff byte follows the quote at 43.
TEST(PolicyReader, OneErrorPerFaultyItemInSourceOrder) {
    check_all({
        {"effect word", "allow(principal, action, resource);",
         "error 0 5 policy effect must be `permit` or `forbid`, found `allow`\n"},
        {"condition keyword", "permit(principal, action, resource) whenever { true };",
         "error 36 44 condition keyword must be `when` or `unless`, found `whenever`\n"},
        {"two faulty policies around a good one",
         "permit(principal, action, resource) when { foo };\n"
         "permit(principal, action, resource);\n"
         "permit(principal, action, resource) when { 1 / 2 };",
         "error 43 46 `foo` is not a valid variable\nerror 132 133 `/` is not a supported operator\n"},
        {"only the first fault of a policy",
         "permit(principal, principal, action) when { foo };",
         "error 18 27 duplicate `principal` in scope\n"},
        {"missing final semicolon",
         "permit(principal, action, resource) when { true }",
         "error 49 50 unexpected end of input, expected identifier\n"},
        {"missing semicolon, comment after",
         "permit(principal, action, resource) // no end\n",
         "error 46 47 unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition\n"},
        {"def cedar body rejected by the grammar", "def cedar f() { 1 + };",
         "error 20 21 in `def cedar` body: unexpected end of input, expected expression\n"},
        // Errors of the body's tree are placed in the whole source too.
        {"def cedar body with a bad tree", "def cedar f() { 1 / 2 };",
         "error 18 19 in `def cedar` body: `/` is not a supported operator\n"},
        {"invalid UTF-8", "permit(principal, action, resource) when { \"\xff\" };",
         "error 44 45 policy source is not valid UTF-8\n"},
    });
}

// The 3-byte mark is counted in every offset: "policy 3 39" is 36 + 3. Only one leading mark is
// skipped, so a second mark fails at 3 and is quoted as the token there.
TEST(PolicyReader, ByteOrderMarkCountsInTheOffsets) {
    check_all({
        {"mark alone", "\xEF\xBB\xBF", ""},
        {"mark then a policy", "\xEF\xBB\xBFpermit(principal, action, resource);",
         "policy 3 39\n  permit\n  principal\n  action\n  resource\n"},
        {"mark then a faulty policy", "\xEF\xBB\xBF" "allow(principal, action, resource);",
         "error 3 8 policy effect must be `permit` or `forbid`, found `allow`\n"},
        {"mark then a grammar failure", "\xEF\xBB\xBFpermit(principal, action, resource)",
         "error 38 39 unexpected end of input; expected `;` to end the policy, or `when`/`unless` to add a condition\n"},
        {"two marks: the second is no blank", "\xEF\xBB\xBF\xEF\xBB\xBF",
         "error 3 4 unexpected token `\xEF\xBB\xBF`, expected 'def', end of input, policy\n"},
    });
    // Locations point into the text as given, mark included.
    const SharedSource source = share_source("\xEF\xBB\xBFpermit(principal == U::\"a\", action, resource);");
    // loc.text() slices the shared source, so its offsets must include the mark to land on
    // `U::"a"`.
    auto file = parse_policy_source(source);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->policies.front().principal.ref->loc.text(), "U::\"a\"");
}

// Parameter spans are source offsets: "def cedar f(" is 12 bytes, so `?a` spans 12 to 14 and `?b`
// spans 16 to 18. The definition ends at 29, `;` included. The body tree keeps offsets relative to
// the body text: `?a.x` spans 0 to 4. Errors, by contrast, are shifted into the source.
TEST(PolicyReader, MacroDefinitionTrees) {
    auto file = parse_policy_source("def cedar f(?a, ?b) { ?a.x };");
    ASSERT_TRUE(file);
    const MacroDef& def = file->macro_defs.front();
    EXPECT_EQ(def.name, "f");
    ASSERT_EQ(def.params.size(), 2u);
    EXPECT_EQ(def.params[0], (MacroParamDecl{"a", 12, 14}));
    EXPECT_EQ(def.params[1], (MacroParamDecl{"b", 16, 18}));
    EXPECT_EQ(def.start, 0u);
    EXPECT_EQ(def.end, 29u);
    // The body's spans count from the body text.
    const Expr& body = std::get<MacroBody::CedarBody>(def.body.value).expr;
    EXPECT_EQ(body.start, 0u);
    EXPECT_EQ(body.end, 4u);
}

// If reading fails, the first error is rendered in the failure message. The names are compared in
// the order they appear in macro_defs.
TEST(PolicyReader, BuiltInMacroLibraryReads) {
    auto file = parse_policy_source(DEFAULT_MACROS);
    ASSERT_TRUE(file) << testing::render(file.error().front());
    EXPECT_TRUE(file->policies.empty());
    std::vector<std::string> names;
    for (const MacroDef& def : file->macro_defs) names.push_back(def.name);
    EXPECT_EQ(names, (std::vector<std::string>{"count_within", "sum_within", "count_distinct_within", "bind"}));
}

// The body runs on a 512 KiB stack. Because an ASSERT inside this helper ends only the helper,
// callers check their own results afterwards.
void on_small_stack(std::function<void()> body) {
    ASSERT_TRUE(base::testing::run_on_small_stack(512 * 1024, body));
}

using base::testing::repeat;

// The prefix is 43 bytes, so a position p in `expr` is at 43 + p in the source.
std::string in_condition(std::string_view expr) {
    return "permit(principal, action, resource) when { " + std::string(expr) + " };";
}

// 100 000 levels are placed in a condition, a set, a `def` body and a scope entity. Each is read
// on the 512 KiB stack, and the case passes only if reading ends with exactly one "nesting too
// deep" error.
TEST(PolicyReader, DeepNestingGivesTheNestingError) {
    const std::size_t n = 100'000;
    const std::string cases[] = {
        in_condition(repeat("(", n) + "1" + repeat(")", n)),
        in_condition(repeat("[", n) + repeat("]", n)),
        "def cedar f() { " + repeat("(", n) + "1" + repeat(")", n) + " };",
        "permit(principal == " + repeat("(", n) + "U::\"a\"" + repeat(")", n) + ", action, resource);",
    };
    for (const std::string& text : cases) {
        // The optional is set inside the lambda. ASSERT_TRUE(result) first confirms the body ran,
        // then ASSERT_FALSE(*result) checks that reading failed.
        std::optional<PolicyParseResult> result;
        on_small_stack([&] { result = parse_policy_source(text); });
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        ASSERT_EQ(result->error().size(), 1u);
        EXPECT_NE(result->error().front().message.find("nesting too deep"), std::string::npos)
            << result->error().front().message;
    }
}

// A run of `!` or `-` and a chain of comparisons nest one level per sign or
// link; past the depth a policy may have they are refused while reading,
// whatever their length, with a message naming the limit.
TEST(PolicyReader, RunsAndChainsPastTheDepthLimitAreRefusedWhileReading) {
    // Runs are tried just past MAX_RUN_NESTING and far past it. A run of `!` or `-` is reported
    // with its own length; `- ` with blanks still counts as one run. Chains use CHAIN_TOO_DEEP,
    // which names only the limit.
    const std::pair<std::string, std::string> cases[] = {
        {in_condition(repeat("!", MAX_RUN_NESTING + 1) + "true"),
         fmt::format("nesting too deep: a run of {} `!` nests more than {} levels", MAX_RUN_NESTING + 1,
                     MAX_RUN_NESTING)},
        {in_condition(repeat("!", 1'000'000) + "true"),
         fmt::format("nesting too deep: a run of 1000000 `!` nests more than {} levels", MAX_RUN_NESTING)},
        {in_condition(repeat("- ", MAX_RUN_NESTING + 1) + "context.a"),
         fmt::format("nesting too deep: a run of {} `-` nests more than {} levels", MAX_RUN_NESTING + 1,
                     MAX_RUN_NESTING)},
        {in_condition("1" + repeat(" == 1", MAX_RUN_NESTING + 1)), fmt::format(CHAIN_TOO_DEEP, MAX_RUN_NESTING)},
        {in_condition("principal" + repeat(" in principal", 1'000'000)), fmt::format(CHAIN_TOO_DEEP, MAX_RUN_NESTING)},
        {"def cedar f() { 1" + repeat(" < 2", MAX_RUN_NESTING + 1) + " };", fmt::format(CHAIN_TOO_DEEP, MAX_RUN_NESTING)},
    };
    // Each text gives exactly one error. Texts reach a million bytes, so only the first 80 are
    // printed.
    for (const auto& [text, message] : cases) {
        const auto result = parse_policy_source(text);
        ASSERT_FALSE(result) << text.substr(0, 80);
        ASSERT_EQ(result.error().size(), 1u);
        EXPECT_EQ(result.error().front().message, message) << text.substr(0, 80);
    }
    // A chain split by `&&`, `||`, commas or brackets is many short chains.
    for (const char* join : {" && ", " || ", ", "}) {
        // Each text holds 2 * MAX_RUN_NESTING + 1 comparisons. With commas, the text is wrapped as
        // a set compared to `[]` so it still reads as an expression.
        std::string text = "1 == 1";
        for (std::size_t i = 0; i < 2 * MAX_RUN_NESTING; ++i) text += std::string(join) + "1 == 1";
        if (std::string_view(join) == ", ") text = "[" + text + "] == []";
        EXPECT_EQ(comparison_chain_past(in_condition(text), MAX_RUN_NESTING), std::nullopt) << join;
    }
    // Comparison signs inside a string or a comment are not counted, even against a limit of 10.
    EXPECT_EQ(comparison_chain_past("x == \"" + repeat("==", 5000) + "\" // " + repeat("<", 5000), 10),
              std::nullopt);
    // The bracketed comparisons are one link each. The outer chain has links at offsets 9 and 21,
    // and with a limit of 1 the offset of the link past it, 21, is returned.
    EXPECT_EQ(comparison_chain_past("(a == b) == (c == d) == e", 1), std::optional<std::size_t>(21));
    // The temporal grammar makes a match per `!`: a run is counted first.
    EXPECT_EQ(bang_run_past("! ! // c\n!x", 2), std::optional<std::size_t>(9));
    // Operands split the signs into runs of two, and the `!` of `!=` is not counted.
    EXPECT_EQ(bang_run_past("!!x != y !!", 2), std::nullopt);
    // The `!` signs in the string are not counted.
    EXPECT_EQ(bang_run_past("\"!!!!\" !!", 2), std::nullopt);
    // A million `!` signs in a temporal block are refused with the temporal message, which names
    // 1000 levels.
    const std::string block = "temporal { " + repeat("!", 1'000'000) + "formerly within 1h A::\"a\"::request{} }";
    const auto refused = parse_policy_source("permit(principal, action, resource) when " + block + ";");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().front().message, "temporal condition is nested too deeply (more than 1000 levels)");
}

// Just under the grammar's cap the readers build the whole tree, and long
// operator chains fold without recursion.
TEST(PolicyReader, DeepButAcceptedInputIsRead) {
    // Depths 1, 2, … are tried until the grammar first rejects one. `deepest` keeps the last
    // accepted text.
    std::string deepest;
    for (std::size_t depth = 1;; ++depth) {
        const std::string text = in_condition(repeat("(", depth) + "1" + repeat(")", depth));
        if (!PolicyGrammar::parse(PolicyRule::policies, text)) break;
        deepest = text;
    }
    // Each text sits at a limit: the deepest accepted bracketing, runs and chains of exactly
    // MAX_RUN_NESTING, and 20 000-link operator or field chains. Each must read fully on the 512
    // KiB stack.
    const std::string chains[] = {
        deepest,
        in_condition(repeat("1 + ", 20'000) + "1"),
        in_condition(repeat("context.a", 1) + repeat(".a", 20'000)),
        in_condition(repeat("!", MAX_RUN_NESTING) + "true"),
        in_condition("1" + repeat(" == 1", MAX_RUN_NESTING)),
        in_condition(repeat("- ", 20'000) + "5"),
        in_condition(repeat("true && ", 20'000) + "true"),
    };
    for (const std::string& text : chains) {
        std::optional<PolicyParseResult> result;
        on_small_stack([&] { result = parse_policy_source(text); });
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result) << text.substr(0, 80);
    }
}

// One rule-call budget covers the whole source: its policies, `def` bodies
// and temporal blocks draw from it together.
TEST(PolicyReader, OneCallBudgetCoversTheWholeSource) {
    // Each level of call-in-argument is read twice: 12 levels take about a
    // third of the budget of a small source.
    const std::string block = "permit(principal, action, resource) when { temporal { " + repeat("f(", 12) + "?a" +
                              repeat(")", 12) + " } };\n";
    // Counts the errors whose message reports the exhausted call budget; a successful result gives
    // 0.
    auto limit_errors = [](const PolicyParseResult& result) {
        std::size_t count = 0;
        if (!result) {
            for (const SpannedError& error : result.error()) {
                count += error.message.find("input too complex: more than ") != std::string::npos;
            }
        }
        return count;
    };
    // Both sources are read on one small stack. Three blocks fit the shared budget and four do
    // not, yielding a single error, the limit error.
    std::optional<PolicyParseResult> three, four;
    on_small_stack([&] {
        three = parse_policy_source(repeat(block, 3));
        four = parse_policy_source(repeat(block, 4));
    });
    EXPECT_TRUE(*three);
    ASSERT_FALSE(*four);
    EXPECT_EQ(limit_errors(*four), 1u);
    EXPECT_EQ(four->error().size(), 1u);

    // A body that exhausts the budget alone: the first copy reports it and
    // reading stops there, however many copies follow.
    const std::string body = "def temporal m(?a) { " + repeat("f(", 20) + "?a" + repeat(")", 20) + " };\n";
    // The body exhausts the budget by itself. A thousand copies still give one error.
    std::optional<PolicyParseResult> copies;
    on_small_stack([&] { copies = parse_policy_source(repeat(body, 1000)); });
    ASSERT_FALSE(*copies);
    ASSERT_EQ(copies->error().size(), 1u) << copies->error().front().message;
    EXPECT_EQ(limit_errors(*copies), 1u);
    // The error starts before body.size(), which places it in the first copy.
    EXPECT_LT(copies->error().front().start, body.size());  // in the first copy
}

}  // namespace
}  // namespace kestrum
