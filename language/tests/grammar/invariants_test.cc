// Properties every parse keeps, checked over every prefix and many one-byte
// edits of real texts: a failure names at least one expected rule at a
// character boundary and never a forbidden one; a success yields a tree of
// nested, ordered, non-overlapping spans.
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "defaults.h"
#include "event_schema/grammar.h"
#include "extension/temporal/grammar.h"
#include "parser/grammar.h"

namespace kestrum {
namespace invariants_test {

// Walks sibling matches from left to right. Each must start at or after the previous sibling's
// end, have start <= end, end no later than the parent's bound, and sit on UTF-8 character
// boundaries. It then recurses, using the match's own span as the bounds for its children. An
// ASSERT failure returns only from the current call, so the caller's loop carries on.
void check_tree(std::span<const peg::RuleMatch> ms, std::size_t lo, std::size_t hi, std::string_view text) {
    // Siblings may touch but never overlap: spans 0–3 then 3–5 pass, while 0–3 then 2–5 fail at
    // the first check.
    std::size_t at = lo;
    for (const peg::RuleMatch& m : ms) {
        ASSERT_LE(at, m.start);
        ASSERT_LE(m.start, m.end);
        ASSERT_LE(m.end, hi);
        ASSERT_TRUE(base::is_char_boundary(text, m.start) && base::is_char_boundary(text, m.end));
        check_tree(m.children, m.start, m.end, text);
        at = m.end;
    }
}

// A parse that succeeds must yield exactly one top-level match, covering the text from byte 0 to
// its end.
void check(const peg::Grammar& g, std::uint16_t start, std::string_view text) {
    auto r = g.parse(start, text);
    if (r) {
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].start, 0u);
        EXPECT_EQ((*r)[0].end, text.size());
        check_tree(*r, 0, text.size(), text);
        return;
    }
    // A refused text must name at least one expected rule and no negatives. It must not be a limit
    // failure, and its position must lie inside the text on a character boundary.
    const peg::GrammarError& e = r.error();
    EXPECT_FALSE(e.positives.empty()) << text;
    EXPECT_TRUE(e.negatives.empty()) << text;
    EXPECT_TRUE(e.limit_message.empty()) << text;
    EXPECT_LE(e.position, text.size());
    EXPECT_TRUE(base::is_char_boundary(text, e.position));
    // The rendered error has exactly five line breaks for any refused text, the empty one
    // included.
    EXPECT_EQ(std::count(e.display_text.begin(), e.display_text.end(), '\n'), 5);
}

// Checks every prefix, from the empty text to the full one, then inserts one junk token at every
// seventh byte offset.
void check_prefixes_and_edits(const peg::Grammar& g, std::uint16_t start, std::string_view text) {
    for (std::size_t i = 0; i <= text.size(); ++i) check(g, start, text.substr(0, i));
    const std::string_view junk[] = {"}", "\"", "(", "::", ",", "\u00e9"};
    for (std::size_t i = 0; i < text.size(); i += 7) {
        std::string edited(text);
        edited.insert(i, junk[i % std::size(junk)]);
        check(g, start, edited);
    }
}

// The default event schema text, parsed from schema_entry.
TEST(GrammarInvariants, EventSchemaTexts) {
    check_prefixes_and_edits(EventSchemaGrammar::grammar(), static_cast<std::uint16_t>(EventSchemaRule::schema_entry),
                             DEFAULT_EVENT_SCHEMA);
}

TEST(GrammarInvariants, PolicyTexts) {
    const auto start = static_cast<std::uint16_t>(PolicyRule::policies);
    check_prefixes_and_edits(PolicyGrammar::grammar(), start, DEFAULT_MACROS);
    // A hand-written policy covering annotations, scope operators, records, lists, if, has, a
    // nested temporal block and a temporal condition.
    check_prefixes_and_edits(
        PolicyGrammar::grammar(), start,
        "@id(\"a\") permit(principal in Group::\"g\", action == Action::\"r\", resource is Doc)\n"
        "when { resource.owner == principal && [1, 2].contains(3) && {a: -1}.a < 0 }\n"
        "unless { principal has \"x\" || (if a then b else c) } when temporal { formerly within 1h ?s };\n");
}

TEST(GrammarInvariants, TemporalTexts) {
    check_prefixes_and_edits(
        TemporalGrammar::grammar(), static_cast<std::uint16_t>(TemporalRule::condition_entry),
        "formerly within 5m App::Action::\"pay\"::request { amount: $a, to: principal.id } && "
        "!previous within ?w (?s { k: context.key } && tp($t)) && (count for ($t: Timepoint). where ?s) >= 2 && "
        "exists ($e: App::User). f(1h, ?x, [1, \"s\"]) since within 1h $e == decimal(\"1.5\")");
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace invariants_test {

// Random texts built from the grammars' own tokens plus stray bytes (also
// invalid UTF-8), parsed from every start rule of every grammar.
TEST(GrammarInvariants, RandomTextsFromEveryStartRule) {
    // The pool mixes words from all three grammars with blanks, a comment, a two-byte character, a
    // lone 0xff byte and a truncated three-byte sequence, so texts may be invalid UTF-8.
    const std::string_view tokens[] = {
        "permit", "forbid", "(", ")", "{", "}", "[", "]", ",", ";", ":", "::", ".", "..." , "?x", "$t", "\"",
        "\\", "\"s\"", "if", "then", "else", "&&", "||", "!", "-", "==", "<=", "<", "=", "temporal", "def",
        "cedar", "within", "1h", "5", "formerly", "since", "exists", "count", "for", "where", "tp", "event",
        "<A>", "decision", "pin", "inputs(A)", "principal", "context", "max_window", " ", "\n", "// c\n",
        "\t", "\r", "x", "_", "\u00e9", "\xff", "\xe2\x82", "*", "@", "#"};
    // A fixed seed makes the 600 texts identical on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // An xorshift step with shifts 13, 7 and 17; it updates state in place and returns the new
    // value.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const peg::Grammar* grammars[] = {&PolicyGrammar::grammar(), &TemporalGrammar::grammar(),
                                      &EventSchemaGrammar::grammar()};
    for (int round = 0; round < 600; ++round) {
        std::string text;
        // Takes 0 to 23 tokens, so empty texts occur.
        const std::size_t pieces = next() % 24;
        for (std::size_t i = 0; i < pieces; ++i) text += tokens[next() % std::size(tokens)];
        for (const peg::Grammar* g : grammars) {
            // Every rule serves as a start rule, not only the entry rules. Such rules need not
            // reach the end of the text, so a success is only checked for nesting, not for
            // covering the whole text.
            for (std::size_t rule = 0; rule < g->rule_count(); ++rule) {
                auto r = g->parse(static_cast<std::uint16_t>(rule), text);
                if (r) {
                    check_tree(*r, 0, text.size(), text);
                } else {
                    // Positives are not required here; only the bounded position and the absence
                    // of negatives and limit messages are checked.
                    EXPECT_LE(r.error().position, text.size());
                    EXPECT_TRUE(r.error().negatives.empty());
                    EXPECT_TRUE(r.error().limit_message.empty()) << text;
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrum
