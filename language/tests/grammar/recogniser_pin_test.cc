// Pins everything the recogniser reports (match trees; for failures the
// rule lists, position, display text and limit message) over a seeded set of
// generated and mutated inputs for the three grammars, folded into one hash.
// Work on the recogniser's speed must leave this hash unchanged; a change of
// a grammar table changes it too, and then the new value printed on failure
// is pinned after the other grammar tests have been checked.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_schema/grammar.h"
#include "extension/temporal/grammar.h"
#include "grammar_test_util.h"
#include "parser/grammar.h"

namespace kestrum {
namespace recogniser_pin_test {

// Seed texts for the policies start rule. Each is parsed once as written, then drawn from again as
// the base of mutated inputs and as the source of spliced fragments, so editing, adding or
// reordering any string changes the pinned hash.
const std::vector<std::string> POLICY_TEXTS = {
    "def cedar is_owner(?p, ?r) { ?p == ?r.owner };\n"
    "def temporal recent(?w, ?s) { count for ($t: Timepoint). where (formerly within ?w (?s && tp($t))) };\n",
    "// policy 1\n@id(\"p1\")\npermit(principal in Group::\"g1\", action == Action::\"read\", resource is Doc)\n"
    "when { resource.owner == principal && context.amount + 3 * 2 <= 100 && [1, 2, 3].contains(1) }\n"
    "unless { principal has \"suspended\" || (if resource.public then false else !principal.admin) }\n"
    "when temporal { formerly within 1h Action::\"login\"::request { user: $u } && count_within(1h, ?s) >= 3 };\n",
    "forbid(principal, action in [Action::\"a\", Action::\"b\"], resource) when { {a: 1, \"b\": -2}.a like \"x*y\" };",
    "@a @b(\"c\") permit(principal is User in Group::\"g\", action, resource);",
};
const std::vector<std::string> EXPR_TEXTS = {
    "a.b + 1 * -c", "if x then y else z", "[1,2,{a:\"b\"}].contains(?p)", "principal.x like \"*a\\*\"",
    "!!a && b || c == d", "ip(\"10.0.0.1\") has foo",
};
// These texts are used by two runs, condition_entry and temporal_macro_body_entry, which differ
// only in start rule, seed and count.
const std::vector<std::string> TEMPORAL_TEXTS = {
    "formerly within 5m App::Action::\"pay\"::request { amount: $a1, to: principal.id }\n"
    "&& !previous within ?w (?s { k: context.key } && tp($t))",
    "(count for ($t: Timepoint). where ?s) >= 3 && (exists ($e: App::User). "
    "Action::\"view\"::request { who: $e } since within 1h $e == \"u3\")",
    "historically within 2d (x == 1) || once within 30s Foo::\"bar\"::response",
};
// The last two entries are a stray identifier after a newline and a line of only blanks, a comment
// and line-end characters, which test the schema entry's handling of skipped text.
const std::vector<std::string> SCHEMA_TEXTS = {
    "max_window = 30d\n// event\ndecision event <A>::kind0 {\n    ...inputs(A),\n    ...outputs(A),\n"
    "    pin callerPrincipal: principalType(A) = principal,\n    owner: resourceType(A) = resource.owner.id,\n"
    "    nested: { a: Long, b: { c: Ns::Sub::Type, d: Bool }, },\n    sessionId: String,\n}\n\n",
    "event <A>::kind1 {\n    sessionId: String,\n}\n",
    "\n  x",
    "   // c\n\t\r\n",
};

// Pieces inserted by the mutations: structure, keywords, line ends, comments,
// multi-byte and invalid UTF-8.
const std::vector<std::string> PIECES = {
    " ", "\n", "\t", "\r", "\"", "(", ")", "{", "}", "[", "]", ",", ";", ":", ".", "!", "&", "|", "<", ">",
    "=", "+", "-", "*", "/", "\\", "?", "$", "@", "a", "Z", "0", "9", "_", "\xC3\xA9", "\xE2\x80\xA8",
    "//", "when", "permit", "within", "event", "::", "\xFF", std::string(1, '\0'),
};

// Applies one to three random edits to s. The inputs depend on the exact sequence of rng() draws,
// so adding, removing or reordering a draw here changes every later input and therefore the hash.
std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& texts) {
    const int steps = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < steps; ++k) {
        // The range includes s.size(), so an edit can land at the end; for an empty string at is
        // always 0.
        const std::size_t at = rng() % (s.size() + 1);
        switch (rng() % 4) {
        case 0:
            // At the end position erase has no character to remove, so s stays unchanged, but the
            // draws are still consumed.
            if (at < s.size()) s.erase(at, 1);
            break;
        case 1: s.insert(at, PIECES[rng() % PIECES.size()]); break;
        // at never exceeds s.size(), so this only ever truncates; at == 0 empties the string.
        case 2: s.resize(at); break;
        default: {
            const std::string& from = texts[rng() % texts.size()];
            const std::size_t b = rng() % (from.size() + 1);
            // Copies one to eight characters of a seed text; substr clamps the length at the end,
            // so from "abc" with b = 2 and length 5 gives "c", and b == from.size() gives an empty
            // insert.
            s.insert(at, from.substr(b, 1 + rng() % 8));
            break;
        }
        }
    }
    return s;
}

// Serialises a parse result into the bytes that get hashed. A success becomes "ok" plus the
// rendered tree. A failure becomes "error" followed by the positive and negative rule names, the
// position, the limit message and the display text, each on its own line, so a change to any of
// these changes the hash.
std::string render(const peg::Grammar& g, const std::expected<std::vector<peg::RuleMatch>, peg::GrammarError>& r) {
    if (r) return "ok\n" + testing::render_tree(g, *r);
    const peg::GrammarError& e = r.error();
    return "error\n" + testing::names(g, e.positives) + "\n" + testing::names(g, e.negatives) + "\n" +
           std::to_string(e.position) + "\n" + e.limit_message + "\n" + e.display_text + "\n";
}

// Accumulates one FNV-1a hash over everything passed to add, in call order, plus counts of
// successful and failed parses across all runs.
struct Tally {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    int ok = 0;
    int failed = 0;
    void add(const std::string& s) {
        // The multiply wraps modulo 2^64, which is defined for unsigned types, so the hash is the
        // same on every platform.
        for (unsigned char c : s) hash = (hash ^ c) * 1099511628211ull;
    }
};

// Parses every seed text as written, then count generated inputs, all from an rng seeded with
// seed, so each run sees the same inputs every time. For example, POLICY_TEXTS with count 300
// gives 4 + 300 = 304 parses.
void run(Tally& t, const peg::Grammar& g, std::uint16_t start, const std::vector<std::string>& texts,
         std::uint32_t seed, int count) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count + static_cast<int>(texts.size()); ++i) {
        // The ternary draws from rng only on the generated branch, so the seed texts consume no
        // random numbers.
        std::string text = i < static_cast<int>(texts.size()) ? texts[static_cast<std::size_t>(i)]
                                                               : texts[rng() % texts.size()];
        if (i >= static_cast<int>(texts.size())) {
            // One generated input in four joins two seed texts before mutating, which reaches text
            // that follows a complete construct.
            if (rng() % 4 == 0) text += texts[rng() % texts.size()];
            text = mutate(std::move(text), rng, texts);
        }
        auto r = g.parse(start, text);
        (r ? t.ok : t.failed) += 1;
        // The input text is hashed as well as the result, so a change in generation alters the
        // hash even where the rendered outcomes happen to coincide.
        t.add(text);
        t.add(render(g, r));
    }
}

TEST(RecogniserPin, ResultsOverGeneratedInputsAreUnchanged) {
    Tally t;
    // Each run has its own seed, so runs on the same grammar still see different inputs. Across
    // the five runs there are 304 + 156 + 253 + 83 + 254 = 1050 parses.
    run(t, PolicyGrammar::grammar(), static_cast<std::uint16_t>(PolicyRule::policies), POLICY_TEXTS, 1, 300);
    run(t, PolicyGrammar::grammar(), static_cast<std::uint16_t>(PolicyRule::expr_entry), EXPR_TEXTS, 2, 150);
    run(t, TemporalGrammar::grammar(), static_cast<std::uint16_t>(TemporalRule::condition_entry), TEMPORAL_TEXTS,
        3, 250);
    run(t, TemporalGrammar::grammar(), static_cast<std::uint16_t>(TemporalRule::temporal_macro_body_entry),
        TEMPORAL_TEXTS, 4, 80);
    run(t, EventSchemaGrammar::grammar(), static_cast<std::uint16_t>(EventSchemaRule::schema_entry), SCHEMA_TEXTS,
        5, 250);
    // The inputs exercise both outcomes.
    EXPECT_GT(t.ok, 50);
    // These lower bounds guard against the mutations drifting so far that nearly every input
    // succeeds or nearly every input fails.
    EXPECT_GT(t.failed, 300);
    // On mismatch the new value is printed in hex, in the same form as the literal, so it can be
    // copied in once the change is meant.
    EXPECT_EQ(t.hash, 0x0bcf34e73a3995cfull) << "new hash: 0x" << std::hex << t.hash;
}

}  // namespace
}  // namespace kestrum
