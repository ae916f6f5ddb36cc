// The recogniser on small grammars: contexts, skipping, recording, limits.
#include <pthread.h>

#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/small_stack.h"

#include "base/deep_stack.h"
#include "base/internal_error.h"
#include "peg/peg.h"

namespace peg {
namespace recogniser_test {

using K = RuleKind;

std::string render(const Grammar& g, std::span<const RuleMatch> ms) {
    std::string out;
    for (const RuleMatch& m : ms) {
        out += g.rule_name(m.rule);
        out += '[';
        out += std::to_string(m.start);
        out += ',';
        out += std::to_string(m.end);
        out += ']';
        if (!m.children.empty()) out += "(" + render(g, m.children) + ")";
        out += " ";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

std::string names(const Grammar& g, const std::vector<std::uint16_t>& rules) {
    std::string out;
    for (std::uint16_t r : rules) {
        if (!out.empty()) out += ' ';
        out += g.rule_name(r);
    }
    return out;
}

// Runs `body` on a thread with a small stack, as embedders may use.
void on_small_stack(std::size_t bytes, std::function<void()> body) {
    ASSERT_TRUE(base::testing::run_on_small_stack(bytes, body));
}

const RuleRow CONTEXT_ROWS[] = {
    EOI_ROW,
    WHITESPACE_ROW,
    COMMENT_ROW,
    {3, "word", K::atomic, R"~(("a".."z")+)~"},
    {4, "pair", K::normal, R"~(`word` `word`)~"},
    {5, "tight", K::atomic, R"~(`word` "-" `pair`)~"},
    {6, "compound", K::compound_atomic, R"~(`word` "-" `pair`)~"},
    {7, "hidden", K::silent, R"~(`word` ",")~"},
    {8, "list", K::normal, R"~(`hidden`* `word`)~"},
    {9, "not_kw", K::normal, R"~(!`kw` `word`)~"},
    {10, "kw", K::atomic, R"~("if" !("a".."z"))~"},
    {11, "digits", K::normal, R"~("0".."9"+)~"},
    {12, "tail", K::normal, R"~(`word` `digits`?)~"},
    {13, "unicode", K::normal, "\"\u00e0\"..\"\u00ff\" ANY"},
};

const Grammar& context_grammar() {
    static const Grammar g(CONTEXT_ROWS);
    return g;
}

struct Case {
    std::uint16_t rule;
    std::string_view text;
    std::string_view tree;  // or "error@POS: positives" / "error@POS: unexpected negatives"
};

std::string outcome(const Grammar& g, std::uint16_t rule, std::string_view text) {
    auto r = g.parse(rule, text);
    if (r) return render(g, *r);
    std::string s = "error@" + std::to_string(r.error().position) + ": " + names(g, r.error().positives);
    if (!r.error().negatives.empty()) s += " unexpected " + names(g, r.error().negatives);
    return s;
}

TEST(Recogniser, ContextsDecideSkippingAndMatches) {
    const Case cases[] = {
        // Normal rules skip between elements.
        {4, "ab  // c\n cd", "pair[0,12](word[0,2] word[10,12])"},
        // Atomic: no skip, no inner matches, even for normal rules inside.
        {5, "ab-cd ef", "error@0: tight"},
        {5, "ab-cdef", "error@0: tight"},
        // Compound-atomic: no skip but inner rules produce matches.
        {6, "ab-cd", "error@5: word"},
        {6, "ab-cd ef", "error@5: word"},
        // Silent rules produce nothing and are never recorded.
        {8, "a, b ,c", "list[0,7](word[0,1] word[3,4] word[6,7])"},
        // A negative lookahead refuses the keyword and records it as unexpected.
        {9, "if", "error@0:  unexpected kw"},
        {9, "iffy", "not_kw[0,4](word[0,4])"},
        // e+ in a normal rule keeps the skip after its first step.
        {11, "1 2 x", "digits[0,3]"},
        {11, "1 x", "digits[0,2]"},
        // The skip before an optional that matches nothing stays consumed...
        {12, "ab  ", "tail[0,4](word[0,2])"},
        // ...and a start rule needs not reach the end.
        {4, "ab cd ef", "pair[0,5](word[0,2] word[3,5])"},
        // Ranges compare code points; ANY takes whole characters.
        {13, "\u00e9\u4e2d", "unicode[0,5]"},
        {13, "e\u4e2d", "error@0: unicode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(outcome(context_grammar(), c.rule, c.text), c.tree);
    }
    // Inside a compound-atomic rule a normal rule does not skip either.
    const RuleRow rows[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW,
                            {3, "word", K::atomic, R"~(("a".."z")+)~"},
                            {4, "seq", K::normal, R"~(`word` "-" `word`)~"},
                            {5, "outer", K::compound_atomic, R"~(`seq` "!")~"},
                            {6, "loose", K::normal, R"~(`seq` "!")~"}};
    Grammar g(rows);
    EXPECT_EQ(outcome(g, 5, "ab-cd!"), "outer[0,6](seq[0,5](word[0,2] word[3,5]))");
    EXPECT_EQ(outcome(g, 5, "ab - cd!"), "error@0: seq");
    EXPECT_EQ(outcome(g, 6, "ab - cd !"), "loose[0,9](seq[0,7](word[0,2] word[5,7]))");
}

TEST(Recogniser, OneInnerEntryStandsForItsRule) {
    // `a` fails at 0 after `x` alone failed there: `x` stands for `a`.
    // `b` fails after two entries at 0: `b` replaces them.
    const RuleRow rows[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW,
                            {3, "x", K::normal, R"~("x")~"},
                            {4, "y", K::normal, R"~("y")~"},
                            {5, "a", K::normal, R"~(`x` "!")~"},
                            {6, "b", K::normal, R"~(`x` / `y`)~"},
                            {7, "one", K::normal, R"~(SOI `a`? `EOI`)~"},
                            {8, "two", K::normal, R"~(SOI `b`? `EOI`)~"},
                            {9, "later", K::normal, R"~(SOI `x`? `y` `EOI`)~"}};
    Grammar g(rows);
    EXPECT_EQ(outcome(g, 7, " z"), "error@1: EOI x");
    EXPECT_EQ(outcome(g, 8, " z"), "error@1: EOI b");
    // A success records nothing and removes nothing: `x` failed at 1, then `y`.
    EXPECT_EQ(outcome(g, 9, " z"), "error@1: x y");
    // A farther failure empties the lists.
    EXPECT_EQ(outcome(g, 9, " x  y z"), "error@6: EOI");
    // Attempts at the start rule's own position collapse into it.
    EXPECT_EQ(outcome(g, 9, "z"), "error@0: later");
}

TEST(Recogniser, DisplayTextOfNegativesAndBoth) {
    const RuleRow rows[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW,
                            {3, "kw", K::normal, R"~("if")~"},
                            {4, "num", K::normal, R"~("0".."9")~"},
                            {5, "e", K::normal, R"~(!`kw` `num`)~"},
                            {6, "start", K::normal, R"~(SOI `e`)~"}};
    Grammar g(rows);
    auto neg = g.parse(5, "if");
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().display_text, " --> 1:1\n  |\n1 | if\n  | ^---\n  |\n  = unexpected kw");
    auto both = g.parse(5, "x");
    ASSERT_FALSE(both);
    EXPECT_EQ(names(g, both.error().positives), "num");
    // A success inside a negative lookahead is recorded; then num fails too.
    auto mixed = g.parse(3, "x");
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().display_text.substr(mixed.error().display_text.rfind('=')), "= expected kw");
}

const RuleRow NEST_ROWS[] = {
    EOI_ROW,
    WHITESPACE_ROW,
    COMMENT_ROW,
    {3, "nest", K::normal, R"~("(" `nest` ")" / "x")~"},
    {4, "entry", K::normal, R"~(SOI `nest` `EOI`)~"},
    {5, "blowup", K::normal, R"~("x" `blowup` "y" / "x" `blowup` "z" / "x" `blowup` "w" / "x")~"},
    {6, "blowup_entry", K::normal, R"~(SOI `blowup` `EOI`)~"},
};

TEST(Recogniser, DeepNestingFailsCleanlyOnASmallStack) {
    static const Grammar g(NEST_ROWS);
    const std::string deep = std::string(100'000, '(') + "x" + std::string(100'000, ')');
    const std::string fine = std::string(300, '(') + "x" + std::string(300, ')');
    std::optional<std::expected<std::vector<RuleMatch>, GrammarError>> deep_result, fine_result;
    on_small_stack(512 * 1024, [&] {
        deep_result = g.parse(4, deep);
        fine_result = g.parse(4, fine);
    });
    ASSERT_TRUE(deep_result && fine_result);
    ASSERT_FALSE(*deep_result);
    const GrammarError& e = deep_result->error();
    EXPECT_EQ(e.limit_message, "nesting too deep: more than 1000 nested grammar rules");
    EXPECT_TRUE(e.positives.empty());
    EXPECT_EQ(e.position, 999u);
    EXPECT_EQ(e.display_text.substr(e.display_text.rfind('\n') + 1),
              "  = nesting too deep: more than 1000 nested grammar rules");
    EXPECT_TRUE(*fine_result);
}

// One level per `(`, three rules per level.
const RuleRow LEVEL_ROWS[] = {
    EOI_ROW,
    WHITESPACE_ROW,
    COMMENT_ROW,
    {3, "level", K::normal, R"~(`inner`)~"},
    {4, "inner", K::normal, R"~(`paren` / "x")~"},
    {5, "paren", K::normal, R"~("(" `level` ")")~"},
    {6, "entry", K::normal, R"~(SOI `level` `EOI`)~"},
};

std::string parenthesised(std::size_t levels) {
    return std::string(levels - 1, '(') + "x" + std::string(levels - 1, ')');
}

TEST(Recogniser, LevelRulesHoldNestingToTheLevelLimitOnASmallStack) {
    static const Grammar g(LEVEL_ROWS, {.level_rules = {3}, .max_rule_nesting = LEVELLED_RULE_NESTING});
    std::optional<std::expected<std::vector<RuleMatch>, GrammarError>> at, over;
    on_small_stack(256 * 1024, [&] {
        at = g.parse(6, parenthesised(MAX_NESTING_LEVELS));
        over = g.parse(6, parenthesised(MAX_NESTING_LEVELS + 1));
    });
    ASSERT_TRUE(at && over);
    EXPECT_TRUE(*at);
    ASSERT_FALSE(*over);
    EXPECT_EQ(over->error().limit_message, fmt::format("nesting too deep: more than {} nested levels", MAX_NESTING_LEVELS));
    EXPECT_TRUE(over->error().positives.empty());
    // Without level rules the rule nesting stops it first, a third as deep.
    static const Grammar plain(LEVEL_ROWS);
    auto stopped = plain.parse(6, parenthesised(MAX_RULE_NESTING / 3 + 1));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().limit_message, "nesting too deep: more than 1000 nested grammar rules");
}

TEST(Recogniser, ALevelledGrammarAllowsDeeperRuleNestingToItsOwnLimit) {
    // Three rules a level: `n` levels nest 3n rule calls.
    static const Grammar g(LEVEL_ROWS, {.max_rule_nesting = LEVELLED_RULE_NESTING});
    std::optional<std::expected<std::vector<RuleMatch>, GrammarError>> at, over;
    on_small_stack(256 * 1024, [&] {
        at = g.parse(6, parenthesised(LEVELLED_RULE_NESTING / 3));
        over = g.parse(6, parenthesised(LEVELLED_RULE_NESTING / 3 + 1));
    });
    ASSERT_TRUE(at && over);
    EXPECT_TRUE(*at);
    ASSERT_FALSE(*over);
    EXPECT_EQ(over->error().limit_message,
              fmt::format("nesting too deep: more than {} nested grammar rules", LEVELLED_RULE_NESTING));
}

// A parse too deep for the caller's stack runs again on a stack of its own:
// the same matches, the same calls drawn from the budget, the same errors as
// a parse that starts there.
TEST(Recogniser, AParseMovedToADeepStackGivesTheSameAnswer) {
    static const Grammar g(LEVEL_ROWS, {.level_rules = {3}, .max_rule_nesting = LEVELLED_RULE_NESTING});
    const std::string texts[] = {parenthesised(900), parenthesised(900) + ")", parenthesised(MAX_NESTING_LEVELS + 1),
                                 parenthesised(20)};
    for (const std::string& text : texts) {
        CallBudget roomy(text.size()), small(text.size());
        std::optional<std::expected<std::vector<RuleMatch>, GrammarError>> on_roomy, on_small;
        ASSERT_TRUE(base::run_on_deep_stack([&] { on_roomy = g.parse(6, text, roomy); }));
        on_small_stack(256 * 1024, [&] { on_small = g.parse(6, text, small); });
        ASSERT_TRUE(on_roomy && on_small);
        EXPECT_EQ(small.used(), roomy.used()) << text.size();
        ASSERT_EQ(on_roomy->has_value(), on_small->has_value()) << text.size();
        if (on_roomy->has_value()) {
            EXPECT_EQ(on_small->value().front().end, on_roomy->value().front().end);
        } else {
            EXPECT_EQ(on_small->error().display_text, on_roomy->error().display_text);
            EXPECT_EQ(on_small->error().positives, on_roomy->error().positives);
        }
    }
}

TEST(Recogniser, RuleCallBudgetStopsExponentialBacktracking) {
    static const Grammar g(NEST_ROWS);
    const std::string text(40, 'x');  // 4^40 calls without the budget
    auto r = g.parse(6, text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().limit_message, "input too complex: more than 1002560 grammar rule calls");
    auto small = g.parse(6, "xxxxy");
    EXPECT_FALSE(small);
    EXPECT_TRUE(small.error().limit_message.empty());
}

TEST(Recogniser, OneCallBudgetCoversEveryParseOfAnInput) {
    static const Grammar g(NEST_ROWS);
    const std::string text = "((((x))))";
    CallBudget measured(text.size());
    ASSERT_TRUE(g.parse(4, text, measured));
    const std::uint64_t cost = measured.used();
    ASSERT_GT(cost, 5u);

    CallBudget exact = CallBudget::of_calls(cost);
    EXPECT_TRUE(g.parse(4, text, exact));
    EXPECT_FALSE(exact.exhausted());
    CallBudget short_by_one = CallBudget::of_calls(cost - 1);
    auto refused = g.parse(4, text, short_by_one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().limit_message,
              "input too complex: more than " + std::to_string(cost - 1) + " grammar rule calls");
    EXPECT_TRUE(short_by_one.exhausted());

    // Parses of pieces of one input draw from the same budget.
    CallBudget shared = CallBudget::of_calls(3 * cost);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.parse(4, text, shared)) << i;
    auto fourth = g.parse(4, text, shared);
    ASSERT_FALSE(fourth);
    EXPECT_FALSE(fourth.error().limit_message.empty());
    // Once spent, even the smallest parse is refused.
    EXPECT_FALSE(g.parse(4, "x", shared));
}

// Long skips and long atomic matches are remembered by position; the plain
// recogniser scans them every time. Both give the same results.
TEST(Recogniser, RememberedScansMatchPlainScanning) {
    const RuleRow rows[] = {
        EOI_ROW,
        WHITESPACE_ROW,
        COMMENT_ROW,
        {3, "word", K::atomic, R"~(("a".."z")+)~"},
        {4, "str", K::atomic, R"~(U+0022 (!U+0022 ANY)* U+0022)~"},
        {5, "tok", K::normal, R"~(`word` / `str`)~"},
        {6, "group", K::normal, R"~("(" `stmt`* ")")~"},
        {7, "stmt", K::normal,
         R"~(`tok` `tok` "." / `tok` `tok` ";" / `tok` "," / `group` / !`word` `str` "!" / &`word` `word` "?")~"},
        {8, "joined", K::compound_atomic, R"~(`word` "-" `word`)~"},
        {9, "glued", K::atomic, R"~(`joined` "+" / `word` "+")~"},
        {10, "entry", K::normal, R"~(SOI (`glued` / `joined` / `stmt`)* `EOI`)~"},
    };
    const Grammar remembering(rows);
    const Grammar plain(rows, GrammarOptions{{}, false});
    const std::string long_word(40, 'q');
    const std::string long_blank(40, ' ');
    const std::vector<std::string> pieces = {
        "ab", long_word, " ", long_blank, " ab ", "ab.", "ab;", "ab,", "// note\n", "//" + long_word + "\n", "\"s\"", "\"" + long_word + "\"",
        "\"", ".", ";", ",", "(", ")", "!", "?", "-", "+",
    };
    std::mt19937 random(20261213);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        SCOPED_TRACE(text);
        ASSERT_EQ(outcome(remembering, 10, text), outcome(plain, 10, text));
    }
}

// Three records a byte outgrow the first page of records several times over;
// the first alternative records them all and then fails, so truncation and
// re-recording cross every page boundary.
TEST(Recogniser, ManyRecordsKeepTheirTreeAcrossPages) {
    const RuleRow rows[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW,
                            {3, "x", K::normal, R"~("a")~"},
                            {4, "b", K::normal, R"~(`x`)~"},
                            {5, "c", K::normal, R"~(`b`)~"},
                            {6, "item", K::normal, R"~(`c`+ "!" / `c`+ "?")~"},
                            {7, "entry", K::normal, R"~(SOI `item` `EOI`)~"}};
    const Grammar g(rows);
    for (const std::size_t n : {std::size_t{1}, std::size_t{5000}, std::size_t{70000}}) {
        SCOPED_TRACE(n);
        const std::string text = std::string(n, 'a') + "?";
        auto r = g.parse(7, text);
        ASSERT_TRUE(r) << r.error().display_text;
        ASSERT_EQ(r->size(), 1u);
        ASSERT_EQ((*r)[0].children.size(), 2u);  // item, EOI
        const RuleMatch& item = (*r)[0].children[0];
        ASSERT_EQ(item.rule, 6);
        ASSERT_EQ(item.children.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const RuleMatch& c = item.children[i];
            ASSERT_EQ(render(g, std::span(&c, 1)), fmt::format("c[{0},{1}](b[{0},{1}](x[{0},{1}]))", i, i + 1));
        }
    }
}

// A parse keeps each top-level match's tree in one block; what is copied out
// of it stands alone once the tree is gone, and lists taken from it or built
// by hand grow, copy and move as vectors do.
TEST(Recogniser, MatchListsCopyOutOfTheirTreeAndGrowAsVectors) {
    const RuleRow rows[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW,
                            {3, "x", K::normal, R"~("a")~"},
                            {4, "pair", K::normal, R"~(`x` `x`)~"},
                            {5, "item", K::normal, R"~(`pair`+)~"},
                            {6, "entry", K::normal, R"~(SOI `item` `EOI`)~"}};
    const Grammar g(rows);
    const std::string text = "aa aa aa";
    const std::string expected = "item[0,8](pair[0,2](x[0,1] x[1,2]) pair[3,5](x[3,4] x[4,5]) pair[6,8](x[6,7] x[7,8]))";
    RuleMatch item_copy;
    std::vector<RuleMatch> whole_copy;
    MatchList pairs_moved;
    {
        auto r = g.parse(6, text);
        ASSERT_TRUE(r) << r.error().display_text;
        ASSERT_EQ(render(g, *r), "entry[0,8](" + expected + " EOI[8,8])");
        item_copy = (*r)[0].children[0];
        whole_copy = *r;
        MatchList pairs = (*r)[0].children[0].children;
        pairs_moved = std::move(pairs);
        EXPECT_TRUE(pairs.empty());
        // Growing a list that refers into the tree leaves the tree as it was.
        RuleMatch& borrowed = (*r)[0].children[0];
        borrowed.children.push_back(RuleMatch{3, 8, 8, {}});
        ASSERT_EQ(borrowed.children.size(), 4u);
        EXPECT_EQ(render(g, std::span(borrowed.children.data(), 3)), render(g, pairs_moved));
        EXPECT_EQ(item_copy.children.size(), 3u);
    }
    EXPECT_EQ(render(g, std::span(&item_copy, 1)), expected);
    EXPECT_EQ(render(g, whole_copy), "entry[0,8](" + expected + " EOI[8,8])");
    EXPECT_EQ(render(g, pairs_moved), "pair[0,2](x[0,1] x[1,2]) pair[3,5](x[3,4] x[4,5]) pair[6,8](x[6,7] x[7,8])");

    std::vector<RuleMatch> built;
    for (std::size_t i = 0; i < 100; ++i) built.push_back(RuleMatch{3, i, i + 1, {}});
    RuleMatch parent{5, 0, 100, std::move(built)};
    parent.children.push_back(RuleMatch{4, 100, 100, std::vector<RuleMatch>{RuleMatch{3, 100, 100, {}}}});
    RuleMatch again = parent;
    parent = again;
    ASSERT_EQ(again.children.size(), 101u);
    EXPECT_EQ(again.children.back().children.front().start, 100u);
    EXPECT_EQ(parent.children.at(99).start, 99u);
    EXPECT_THROW((void)parent.children.at(101), std::out_of_range);
}

// Runs of keyword alternatives that cannot begin at the next byte fail in one
// step; trying them one by one gives the same trees, the same recorded rules
// and the same rule calls, so every budget runs out at the same point.
TEST(Recogniser, UnstartableRunsMatchTryingEachAlternative) {
    const RuleRow rows[] = {
        EOI_ROW,
        WHITESPACE_ROW,
        COMMENT_ROW,
        {3, "kw_if", K::atomic, R"~("if" !("a".."z"))~"},
        {4, "kw_in", K::atomic, R"~("in" !("a".."z"))~"},
        {5, "kw_is", K::atomic, R"~("is" !("a".."z"))~"},
        {6, "kw_then", K::atomic, R"~("then" !("a".."z"))~"},
        {7, "number", K::atomic, R"~(("0".."9")+)~"},
        {8, "word", K::atomic, R"~(!(("if" / "in" / "is" / "then") !("a".."z")) ("a".."z")+)~"},
        {9, "keyword", K::compound_atomic, R"~(`kw_if` / `kw_in` / `kw_is` / `kw_then`)~"},
        {10, "ident", K::compound_atomic, R"~(`kw_in` / `kw_is` / `word`)~"},
        {11, "name", K::normal, R"~(`ident` ("::" `ident`)+ / `ident`)~"},
        {12, "atom", K::normal, R"~(`kw_if` / `kw_then` / `number` / `name` "::" `number` / `name` / "(" `expr` ")")~"},
        {13, "guard", K::normal, R"~(!`keyword` `atom` / &`number` `atom` / `keyword` `atom`)~"},
        {14, "expr", K::normal, R"~(`guard` (("+" / "==") `guard`)*)~"},
        {15, "entry", K::normal, R"~(SOI `expr`* `EOI`)~"},
    };
    const Grammar batched(rows);
    const Grammar one_by_one(rows, GrammarOptions{{}, true, false});
    const std::vector<std::string> pieces = {"if", "in", "is", "then", "x", "ab", "7", "42", "::", "+",
                                             "==", "(", ")", " ", "// c\n", "i", "t", "th"};
    auto run = [](const Grammar& g, std::string_view text, CallBudget budget) {
        auto r = g.parse(15, text, budget);
        std::string out = r ? render(g, *r)
                            : fmt::format("error@{}: {} | {} | {}", r.error().position, names(g, r.error().positives),
                                          names(g, r.error().negatives), r.error().limit_message);
        return fmt::format("{} [{} calls]", out, budget.used());
    };
    std::mt19937 random(20261214);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 16);
        for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        SCOPED_TRACE(text);
        ASSERT_EQ(run(batched, text, CallBudget(text.size())), run(one_by_one, text, CallBudget(text.size())));
        CallBudget measured(text.size());
        (void)one_by_one.parse(15, text, measured);
        const std::uint64_t tight = random() % (measured.used() + 2);
        ASSERT_EQ(run(batched, text, CallBudget::of_calls(tight)), run(one_by_one, text, CallBudget::of_calls(tight)));
    }
}

TEST(Recogniser, UnterminatedFailFastKeepsResults) {
    // A string rule and a scanner that tries it at every quote.
    const RuleRow rows[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW,
                            {3, "string", K::atomic, R"~(U+0022 (U+005C ANY / !U+0022 !U+005C ANY)* U+0022)~"},
                            {4, "scan", K::atomic, R"~((`string` / !"}" ANY)* "}")~"},
                            {5, "entry", K::normal, R"~(SOI `scan` `EOI`)~"}};
    Grammar plain(rows);
    Grammar fast(rows, GrammarOptions{{3}});
    const std::string_view texts[] = {"\"a\"}", "\"a}", "x\"\\\"\"}\"", "\"\\\"}\"}", "\"\"\"}", "\"}\"}", "}\"",
                                      "\"\\", "a\"b\\\"c\"}\"d\"\"}\"}"};
    for (std::string_view t : texts) {
        SCOPED_TRACE(std::string(t));
        EXPECT_EQ(outcome(plain, 5, t), outcome(fast, 5, t));
    }
    // Many stray quotes: quadratic without the shortcut, linear with it.
    std::string quotes = "\"";
    for (int i = 0; i < 100'000; ++i) quotes += "\\\"";
    quotes += "}";
    EXPECT_TRUE(fast.parse(5, quotes));
}

TEST(Recogniser, MalformedTablesAreInternalErrors) {
    const RuleRow unknown[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW, {3, "a", K::normal, "`b`"}};
    EXPECT_THROW(Grammar{unknown}, base::InternalError);
    const RuleRow misnumbered[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW, {4, "a", K::normal, "\"a\""}};
    EXPECT_THROW(Grammar{misnumbered}, base::InternalError);
    const RuleRow unbalanced[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW, {3, "a", K::normal, "(\"a\""}};
    EXPECT_THROW(Grammar{unbalanced}, base::InternalError);
    const RuleRow twice[] = {EOI_ROW, WHITESPACE_ROW, COMMENT_ROW, {3, "EOI", K::normal, "\"a\""}};
    EXPECT_THROW(Grammar{twice}, base::InternalError);
}

TEST(Recogniser, ParsesRunOnManyThreadsAtOnce) {
    static const Grammar g(NEST_ROWS);
    const std::string text = std::string(200, '(') + "x" + std::string(200, ')');
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j)
                if (g.parse(4, text) && !g.parse(4, text + ")")) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace peg
