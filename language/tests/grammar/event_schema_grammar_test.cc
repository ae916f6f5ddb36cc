// EventSchemaGrammar: accepted and refused texts, match extents, error lists
// and the display text users read.
#include <gtest/gtest.h>

#include "defaults.h"
#include "event_schema/grammar.h"
#include "grammar_test_util.h"

namespace kestrum {
namespace event_schema_grammar_test {

using R = EventSchemaRule;
using testing::find_match;

// The grammar object whose rule numbers testing::names and render_tree turn back into rule names.
const peg::Grammar& G() { return EventSchemaGrammar::grammar(); }

// Matches store rule numbers as uint16, so enum values are cast before they are compared with
// RuleMatch::rule.
std::uint16_t n(R r) { return static_cast<std::uint16_t>(r); }

TEST(EventSchemaGrammar, WorkedDisplayTexts) {
    auto a = EventSchemaGrammar::parse(R::schema_entry, "\n  x");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().position, 3u);
    EXPECT_EQ(a.error().line, 2u);
    EXPECT_EQ(a.error().column, 3u);
    EXPECT_EQ(a.error().line_text, "  x");
    EXPECT_TRUE(a.error().negatives.empty());
    EXPECT_EQ(a.error().display_text,
              " --> 2:3\n  |\n2 |   x\n  |   ^---\n  |\n  = expected EOI, kw_max_window, or event_decl");

    auto b = EventSchemaGrammar::parse(R::schema_entry, "x");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().display_text, " --> 1:1\n  |\n1 | x\n  | ^---\n  |\n  = expected schema_entry");
}

// positives is the space-separated names of the rules expected at position, in the order
// testing::names returns them.
struct Refused {
    std::string_view text;
    std::size_t position;
    std::string_view positives;
};

// When the reported position is 0, the expected list is just the start rule schema_entry. The same
// failure after a leading blank, as in " foo", lists the alternatives EOI, kw_max_window and
// event_decl at byte 1. None of these refusals may carry negatives or a limit message.
TEST(EventSchemaGrammar, RefusedTextsReportPositionAndExpectedRules) {
    const Refused cases[] = {
        {"event <A>::x { a: }", 18, "type_expr"},
        {"event <A>::x { a: String b: Long }", 25, "pin_rhs"},
        {"event <A>::x { ...inputs(A) ...outputs(A) }", 0, "schema_entry"},
        {"event <A>::x { ...foo(A) }", 18, "selector"},
        {"event <A>::x { a: String = context }", 27, "pin_scope_root pin_context"},
        {"event <A>::x { a: String,, }", 25, "field"},
        {"event <A>::x { a: Ns:: }", 23, "ident"},
        {"event <A>::x { pin }", 19, "ident"},
        {"event <>::x {}", 7, "ident"},
        {"event <A>::x {} max_window = 24h", 16, "EOI event_decl"},
        {"event <A>::x { a: String } event", 27, "EOI kw_decision"},
        {"max_window = 24hours", 16, "EOI event_decl"},
        {"max_window = 24", 15, "time_unit"},
        {"max_window = -5h", 13, "integer"},
        {"decision", 8, "kw_event"},
        {"event <A>::x", 0, "schema_entry"},
        {"max_window 24h", 0, "schema_entry"},
        {"decisionevent <A>::x {}", 0, "schema_entry"},
        {"foo", 0, "schema_entry"},
        {" foo", 1, "EOI kw_max_window event_decl"},
        // Edge cases around the table above.
        {"max_windows = 1h", 0, "schema_entry"},
        {"decision decision event <A>::x {}", 9, "kw_event"},
        {"event <1A>::x {}", 7, "ident"},
        {"event <A>::x { pin a String }", 15, "field"},
        {"event <A>::x { a: { b } }", 20, "field"},
        {"event <A>::x { a: String = principalx }", 27, "pin_scope_root pin_context"},
        {"event <A>::x { a: String = }", 27, "pin_scope_root pin_context"},
        {"event <A>::x { a: String = context.b. }", 38, "ident"},
        {"event <A>::x { a: String = principal. }", 38, "ident"},
        {"event <A>::x { a: String, , }", 26, "field"},
        {"event <A>::x { , }", 15, "field"},
        {"event <A> : : x {}", 0, "schema_entry"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = EventSchemaGrammar::parse(R::schema_entry, c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().position, c.position);
        EXPECT_EQ(testing::names(G(), r.error().positives), c.positives);
        EXPECT_TRUE(r.error().negatives.empty());
        EXPECT_TRUE(r.error().limit_message.empty());
    }
}

// Each text must give one top-level match spanning all of it. Blanks and // comments may sit
// inside :: and < >, and between the amount and the unit of max_window. Keywords serve as binder,
// event kind and field names, and a field list may end with a comma.
TEST(EventSchemaGrammar, AcceptedTexts) {
    const std::string_view schemas[] = {
        "max_window = 24h",
        "max_window=24h",
        "max_window = 24 h",
        "max_window = 007d",
        "max_window = 24 // amount\n  // and unit\nh",
        "decision  event <A>::x {}",
        "decision // marker\nevent <A>::x {}",
        "event <A> :: x {}",
        "event < A >::x {}",
        "event<A>::x{}",
        "event <pin>::event { decision: inputs, context: String }",
        "max_window = 1h event <A>::x {} event <B>::y { a: Long }",
        "event <A>::x { ... inputs ( A ) }",
        "event <A>::x { a: String, }",
        "event <A>::x { a: {} }",
        "event <A>::x { a: { b: Long, c: { d: String } } }",
        "event <A>::x { a: { ...inputs(A), pin b: Long = principal.id, } }",
    };
    for (std::string_view s : schemas) {
        SCOPED_TRACE(std::string(s));
        auto r = EventSchemaGrammar::parse(R::schema_entry, s);
        ASSERT_TRUE(r) << r.error().display_text;
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].start, 0u);
        EXPECT_EQ((*r)[0].end, s.size());
    }
}

// Input with no declarations still matches: schema_entry spans the whole text, and its only child
// is an empty EOI match at the end.
TEST(EventSchemaGrammar, BlankTextsGiveOnlyEoi) {
    for (std::string_view s : {std::string_view(""), std::string_view(" \t\r\n// c\n//\n// last")}) {
        auto r = EventSchemaGrammar::parse(R::schema_entry, s);
        ASSERT_TRUE(r);
        EXPECT_EQ(testing::render_tree(G(), *r),
                  "schema_entry 0 " + std::to_string(s.size()) + "\n  EOI " + std::to_string(s.size()) + " " +
                      std::to_string(s.size()) + "\n");
    }
}

// The size check fails first if the default text changes, before the structural checks below.
TEST(EventSchemaGrammar, DefaultSchemaParses) {
    ASSERT_EQ(DEFAULT_EVENT_SCHEMA.size(), 929u);
    auto r = EventSchemaGrammar::parse(R::schema_entry, DEFAULT_EVENT_SCHEMA);
    ASSERT_TRUE(r) << r.error().display_text;
    const peg::RuleMatch& entry = (*r)[0];
    ASSERT_EQ(entry.children.size(), 4u);  // three declarations and EOI
    EXPECT_EQ(entry.children[0].children[0].rule, n(R::decision_marker));
    for (int i = 0; i < 3; ++i) {
        // find_match searches the given matches and their descendants for the first one with that
        // rule number, returning nullptr if there is none.
        const peg::RuleMatch* list = find_match(entry.children[static_cast<std::size_t>(i)].children, n(R::field_list));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(DEFAULT_EVENT_SCHEMA[list->end - 1], ',');
    }
    // Every pin mark covers "pin" and the blank after it.
    const peg::RuleMatch* pin = find_match(*r, n(R::pin_marker));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(DEFAULT_EVENT_SCHEMA.substr(pin->start, pin->end - pin->start), "pin ");
}

// Returns the display text on failure, so a refused input appears in the EXPECT_EQ difference
// instead of being read as a missing value.
std::string tree_of(std::string_view text) {
    auto r = EventSchemaGrammar::parse(R::schema_entry, text);
    if (!r) return r.error().display_text;
    return testing::render_tree(G(), *r);
}

// Each rendered line is the rule name with its start and end byte offsets, indented two spaces per
// level. Punctuation such as "=", "..." and ":" leaves no match of its own, and pin_marker ends at
// 19, past the blank that follows kw_pin at 18.
TEST(EventSchemaGrammar, PinnedFieldTree) {
    //                0         1         2         3         4         5         6
    //                0123456789012345678901234567890123456789012345678901234567890123456
    EXPECT_EQ(tree_of("event <A>::x { pin c: principalType(A) = principal, ...inputs(A), }"),
              "schema_entry 0 67\n"
              "  event_decl 0 67\n"
              "    kw_event 0 5\n"
              "    binder 7 8\n"
              "      ident 7 8\n"
              "    event_kind 11 12\n"
              "      ident 11 12\n"
              "    field_list 15 65\n"
              "      field 15 50\n"
              "        named_field 15 50\n"
              "          pin_marker 15 19\n"
              "            kw_pin 15 18\n"
              "          ident 19 20\n"
              "          type_expr 22 38\n"
              "            selector_call 22 38\n"
              "              selector 22 35\n"
              "                sel_principal_type 22 35\n"
              "              binder_ref 36 37\n"
              "                ident 36 37\n"
              "          pin_rhs 39 50\n"
              "            pin_scope 41 50\n"
              "              pin_scope_root 41 50\n"
              "      field 52 64\n"
              "        spread 52 64\n"
              "          selector 55 61\n"
              "            sel_inputs 55 61\n"
              "          binder_ref 62 63\n"
              "            ident 62 63\n"
              "  EOI 67 67\n");
}

// covered is the exact text that the first match of rule in the field list must span.
struct Extent {
    std::string_view fields;  // inside "event <A>::x { ... }"
    R rule;
    std::string_view covered;
};

TEST(EventSchemaGrammar, MatchExtentsFollowTheSkipRules) {
    const Extent cases[] = {
        {"a: String }", R::concrete_type, "String "},
        {"a: String }", R::type_expr, "String "},
        {"a: String }", R::named_field, "a: String "},
        {"a: String }", R::field_list, "a: String "},
        {"d: Ns::T }", R::concrete_type, "Ns::T"},
        {"d: Ns::T }", R::named_field, "d: Ns::T "},
        {"a: String = context.b  }", R::pin_context, "context.b  "},
        {"a: String = context.b.c  }", R::pin_context, "context.b.c"},
        {"a: String = principal  }", R::pin_scope, "principal  "},
        {"a: String = principal  }", R::pin_scope_root, "principal"},
        {"a: String = principal . name . first }", R::pin_scope, "principal . name . first"},
        {"pin: String }", R::ident, "pin"},
        {"pin pin: String }", R::pin_marker, "pin "},
        {"pin : String }", R::ident, "pin"},
        {"pinned: String }", R::ident, "pinned"},
        {"a: principalType }", R::concrete_type, "principalType "},
        {"a: resourceType ( A ) }", R::selector_call, "resourceType ( A )"},
        {"a: principalType(B) }", R::selector_call, "principalType(B)"},
    };
    for (const Extent& c : cases) {
        std::string text = "event <A>::x { " + std::string(c.fields);
        SCOPED_TRACE(text);
        auto r = EventSchemaGrammar::parse(R::schema_entry, text);
        ASSERT_TRUE(r) << r.error().display_text;
        const peg::RuleMatch* list = find_match(*r, n(R::field_list));
        // The field_list match is the one already found, so it is used directly; any other rule is
        // searched for below it.
        const peg::RuleMatch* m = c.rule == R::field_list ? list : find_match(list->children, n(c.rule));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(text.substr(m->start, m->end - m->start), c.covered);
    }
    // Only "pin pin: String" is pinned.
    for (std::string_view f : {"pin: String }", "pin : String }", "pinned: String }"}) {
        // "pin" marks a field only when a field name follows it; standing alone, even before a
        // spaced colon, it is the field name.
        auto r = EventSchemaGrammar::parse(R::schema_entry, "event <A>::x { " + std::string(f));
        ASSERT_TRUE(r);
        EXPECT_EQ(find_match(*r, n(R::pin_marker)), nullptr) << f;
    }
}

// A start rule other than schema_entry need not reach the end: ident stops after "abc". WHITESPACE
// succeeds but leaves no match, because skip rules add no nodes.
TEST(EventSchemaGrammar, StartRuleWithoutEoiMayLeaveText) {
    auto r = EventSchemaGrammar::parse(R::ident, "abc def");
    ASSERT_TRUE(r);
    EXPECT_EQ(testing::render_tree(G(), *r), "ident 0 3\n");
    auto ws = EventSchemaGrammar::parse(R::WHITESPACE, " x");
    ASSERT_TRUE(ws);
    EXPECT_TRUE(ws->empty());
}

struct Shown {
    std::string_view text;
    std::string_view display;
};

// Columns count characters, not bytes. The caret row copies tabs from the line so the caret stays
// under the error, and the gutter widens to fit the line number's digits.
TEST(EventSchemaGrammar, DisplayTextLocatesTheError) {
    const Shown cases[] = {
        // At the very end after a final line feed: empty line text.
        {"decision\n", " --> 2:1\n  |\n2 | \n  | ^---\n  |\n  = expected kw_event"},
        // Tabs stay tabs in the underline; a CR LF pair is one line break.
        {"\r\n\tevent <A>::x { a: }", " --> 2:20\n  |\n2 | \tevent <A>::x { a: }\n  | \t"
                                       "                  ^---\n  |\n  = expected type_expr"},
        // Columns count characters: the two-byte \u00e9 is one column.
        {"event <A>::x { a: \u00e9 }", " --> 1:19\n  |\n1 | event <A>::x { a: \u00e9 }\n  |                   ^---\n"
                                        "  |\n  = expected type_expr"},
        // Line 12 widens the margin.
        {"\n\n\n\n\n\n\n\n\n\n\n decision", "  --> 12:10\n   |\n12 |  decision\n   |          ^---\n   |\n"
                                             "   = expected kw_event"},
        // A lone carriage return counts as a column but leaves the line text.
        {"decision\r", " --> 1:10\n  |\n1 | decision\n  |         ^---\n  |\n  = expected kw_event"},
    };
    for (const Shown& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = EventSchemaGrammar::parse(R::schema_entry, c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display_text, c.display);
    }
}

// When the error sits on a line break, line_text shows the break characters as the control
// pictures U+240D and U+240A, not an empty line. "ab\n" parses because ident need not reach the
// end.
TEST(EventSchemaGrammar, ErrorAtALineEndShowsTheLineEnds) {
    auto r = EventSchemaGrammar::parse(R::ident, "\r\nx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line_text, "\u240D\u240A");
    EXPECT_EQ(r.error().display_text, " --> 1:1\n  |\n1 | \u240D\u240A\n  | ^---\n  |\n  = expected ident");
    auto lf = EventSchemaGrammar::parse(R::ident, "ab\n");
    ASSERT_TRUE(lf);
    auto mid = EventSchemaGrammar::parse(R::time_unit, "\nx");
    ASSERT_FALSE(mid);
    EXPECT_EQ(mid.error().line_text, "\u240A");
}

// Form feed, vertical tab, no-break space and block comments are not skipped, so each fails at
// byte 0. A // comment ends at CR or LF. Inside integer and kw_event no skipping happens, so "2
// 4h" and "ev ent" are refused.
TEST(EventSchemaGrammar, WhitespaceIsExactlyFourCharacters) {
    // Form feed, vertical tab, no-break space and "/*" stop the skip.
    for (std::string_view s : {"\f", "\v", "\u00a0", "/* c */"}) {
        auto r = EventSchemaGrammar::parse(R::schema_entry, s);
        ASSERT_FALSE(r) << s;
        EXPECT_EQ(r.error().position, 0u);
    }
    // A lone CR ends a comment; "//" inside a comment is still one comment.
    EXPECT_TRUE(EventSchemaGrammar::parse(R::schema_entry, "// a // b\revent <A>::x {}"));
    EXPECT_TRUE(EventSchemaGrammar::parse(R::schema_entry, "//\nevent <A>::x {}//"));
    // No skipping inside atomic rules.
    EXPECT_FALSE(EventSchemaGrammar::parse(R::schema_entry, "max_window = 2 4h"));
    EXPECT_FALSE(EventSchemaGrammar::parse(R::schema_entry, "ev ent <A>::x {}"));
}

// Rule numbers follow this list from EOI at 0, and rule_name maps each back. rule_count must equal
// the list's 36 entries, so binder_ref, the last, is number 35.
TEST(EventSchemaGrammar, RuleNamesAndNumbers) {
    const std::string_view expected[] = {
        "EOI", "WHITESPACE", "COMMENT", "ident", "schema_entry", "max_window_decl", "kw_max_window", "interval",
        "integer", "time_unit", "event_decl", "decision_marker", "kw_decision", "kw_event", "binder",
        "event_kind", "field_list", "field", "spread", "named_field", "pin_marker", "kw_pin", "pin_rhs",
        "pin_scope", "pin_scope_root", "pin_context", "type_expr", "selector_call", "record_type",
        "concrete_type", "selector", "sel_inputs", "sel_outputs", "sel_principal_type", "sel_resource_type",
        "binder_ref"};
    ASSERT_EQ(G().rule_count(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(EventSchemaGrammar::rule_name(static_cast<R>(i)), expected[i]);
    EXPECT_EQ(n(R::binder_ref), 35);
}

}  // namespace
}  // namespace kestrum
