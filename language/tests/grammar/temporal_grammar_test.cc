// TemporalGrammar: accepted and refused conditions and macro bodies, and the
// match shapes and spans that the tree builders rely on.
#include <gtest/gtest.h>

#include "event_schema/grammar.h"
#include "extension/temporal/grammar.h"
#include "grammar_test_util.h"

namespace kestrum {
namespace temporal_grammar_test {

using R = TemporalRule;

// Every helper here goes through this grammar; n turns an enum value into the uint16_t rule number
// that the peg API takes.
const peg::Grammar& G() { return TemporalGrammar::grammar(); }
std::uint16_t n(R r) { return static_cast<std::uint16_t>(r); }

// Wraps testing::outcome with a start rule. Judging by the expectations, the result is "ok" or
// "error@<position>: <positive rule names separated by spaces>".
std::string condition(std::string_view text) { return testing::outcome(G(), n(R::condition_entry), text); }
std::string body(std::string_view text) { return testing::outcome(G(), n(R::temporal_macro_body_entry), text); }

// The accepted list includes keyword-like words that are not followed by their syntax ("formerly
// == 1", "formerlywithin 1h ?a", "previously(?x)", "tpx($t)"), which parse as identifiers or
// calls. It also includes interval spellings such as "within5m", "5 m" and "-5m".
TEST(TemporalGrammar, ConditionsTheGrammarAccepts) {
    const std::string_view accepted[] = {
        "?a && ?b && ?c", "!!?a", "! ! ?a", "!?a since within 1h ?b", "!(?a since within 1h ?b)",
        "(?a since within 1h ?b) since within 2h ?c", "?a since within 1h (?b since within 2h ?c)", "formerly == 1",
        "formerly within 5m ?s", "previous within ?w (?a && ?b)", "formerly within 5m (!?a)",
        "formerly within 5m (previous within 1h ?a)", "formerly within 5m (exists ($t: Timepoint). tp($t))",
        "exists ($t: Timepoint). tp($t) && ?a", "(exists ($t: Timepoint). tp($t)) && ?a", "tp($t)", "tp ( $t )",
        "tp($t, $u)", "tp($t) < tp($u)", "f(?x) >= 2", "?n >= 2", "formerly within 1h (f(?x) >= 2)",
        "formerly within 1h x >= 2", "formerly within 1h App::Action::\"a\" == $e", "(?a)", "formerly within 1h (?a)",
        "App::Action::\"transfer\"::request { amount: $a, to: * }", "Action::\"view\"::request {}",
        "Action::\"view\" == $x", "Action::\"v\"::request { a.b: 1 }",
        "Action::\"pay\"::request { to: $r } { amount: $a } {}", "?s {}", "?s { amount: $a }", "x <= 1", "x >= 1",
        "x != 1", "x == 1", "x < 1", "x > 1", "exists($t: Timepoint).tp($t)", "formerlywithin 1h ?a",
        "previously(?x)", "tpx($t)", "x == decimal(\"1.5\")", "x == decimal ( \"1.25\" )", "x == decimal(x)",
        "x == (count for ($t: Timepoint). where ?s)", "x == [1, [2, 3]]", "x == []", "f(5m, ?w, x, \"s\")", "f()",
        "x == principal", "x == principal . dept", "x == resource.owner.name", "x == context", "x == context.a.b",
        "x == context . a . b", "x == _", "x == *", "x == -5", "x == 007", "x == Role::\"admin\"",
        "x == Ns::User::\"a\"", "x == User :: \"u1\"", "formerly within5m ?a", "formerly within 5 m ?a",
        "formerly within -5m ?a", "formerly within 5min(?x)", "formerly within 5sec(?x)", "f(10d, 10 d, -1h)",
        "f(tp($t))", "f(g(1))", "f(count for ($t: Timepoint). where ?s)", "x == \"a\\\"b\"", "x == \"\\q\"",
        "x == \"line\nbreak\"", "  ?a  // trailing comment", "?a // c\n && ?b",
    };
    // The text is streamed into the failure message, so a failing entry shows which input broke.
    for (std::string_view t : accepted) EXPECT_EQ(condition(t), "ok") << t;
}

// position is the byte offset reported for the failure. positives is the space-separated list of
// rule names expected there, in the order outcome prints them.
struct Refused {
    std::string_view text;
    std::size_t position;
    std::string_view positives;
};

// Worked case: in "?a since within 1h ?b since within 2h ?c" the first since-chain ends after "?b
// " at offset 22. There the grammar wants only EOI or a field block, so a second since needs
// parentheses, as the accepted list shows. Empty and blank inputs fail after the skipped blanks,
// expecting neg_conjunct.
TEST(TemporalGrammar, ConditionsTheGrammarRefuses) {
    const Refused cases[] = {
        {"", 0, "neg_conjunct"},
        {"  ", 2, "neg_conjunct"},
        {"?a || ?b", 3, "EOI field_block cmp_op"},
        {"?a & ?b", 3, "EOI field_block cmp_op"},
        {"?a since within 1h ?b since within 2h ?c", 22, "EOI field_block"},
        {"?a since ?b", 9, "within"},
        {"formerly ?a", 9, "cmp_op within"},
        {"previous ?a", 9, "cmp_op within"},
        {"formerly within 5m !?a", 19, "atom"},
        {"formerly within 5m previous within 1h ?a", 28, "cmp_op"},
        {"formerly within 5m exists ($t: Timepoint). tp($t)", 29, "cmp_op"},
        {"formerly within 1h f(?x) >= 2", 25, "EOI"},
        {"formerly within 1h ?n >= 2", 22, "EOI field_block"},
        {"formerly within 1h tp($t) < 3", 26, "EOI"},
        {"Action::\"view\"::request", 14, "cmp_op"},
        {"Action::\"view\"", 14, "cmp_op"},
        {"Action::\"v\"::request { a: 1, }", 29, "ident"},
        {"Action::\"v\"::request { a = 1 }", 23, "named_arg"},
        {"?s { a: 1, }", 11, "ident"},
        {"x = 1", 2, "cmp_op"},
        {"x =< 1", 2, "cmp_op"},
        {"x < = 1", 4, "term"},
        {"1 < x < 2", 6, "EOI"},
        {"x == - 5", 5, "term"},
        {"x == (5)", 6, "agg_expr"},
        {"x == ((count for ($t: Timepoint). where ?s))", 6, "agg_expr"},
        {"x == [1,]", 8, "term"},
        {"f(10 seconds)", 1, "cmp_op"},
        {"f(a,)", 4, "call_arg"},
        {"within 5m", 7, "cmp_op"},
        {"\"abc", 0, "neg_conjunct"},
        {"\"abc\\\"", 0, "neg_conjunct"},
        {"x == \"abc\\", 5, "term"},
        {"formerly within x ?a", 16, "within_payload"},
        {"formerly within 5x ?a", 17, "time_unit"},
        {"formerly within 5M ?a", 17, "time_unit"},
        {"formerly within ? w ?a", 16, "within_payload"},
        {"formerly within 1.5h ?a", 17, "time_unit"},
        {"formerly within", 15, "within_payload"},
        {"x == decimal(1.25)", 14, "cmp_op time_unit"},
        {"x == contexts.a", 13, "EOI"},
    };
    // Builds the expected string in the same format as outcome, so position and rule list are
    // compared together.
    for (const Refused& c : cases) {
        std::string want = "error@" + std::to_string(c.position) + ": " + std::string(c.positives);
        EXPECT_EQ(condition(c.text), want) << c.text;
    }
}

// The body entry takes either an aggregate or a condition. "count_within(1h, ?s) >= 3" fails at 21
// wanting EOI, while "3 <= count_within(1h, ?s)" and "(count_within(1h, ?s)) >= 3" succeed. So
// once the aggregate alternative matches a leading call, the rest must be end of input.
TEST(TemporalGrammar, MacroBodies) {
    const std::string_view accepted[] = {
        "count_within(1h, ?s)",
        "count for ($t: Timepoint). where (formerly within ?w (?s && tp($t)))",
        "formerly within ?w ?s",
        "3 <= count_within(1h, ?s)",
        "(count_within(1h, ?s)) >= 3",
        "sum ?a for (?a: Long), ($t: Timepoint). where ?s",
        "sumx for (x: Long). where ?s",
        "countfor ($t: Timepoint). where ?s",
        "count for (e: App::User). where ?s > 3",
    };
    for (std::string_view t : accepted) EXPECT_EQ(body(t), "ok") << t;
    const Refused refused[] = {
        {"count_within(1h, ?s) >= 3", 21, "EOI"},
        {"f(?x) && ?y", 6, "EOI"},
        {"count for ($t: Timepoint) where ?s", 11, "param_ref"},
        {"count for . where ?s", 10, "typed_binder"},
        {"count for ($t: Timepoint), . where ?s", 27, "typed_binder"},
        {"count for ($t: Timepoint) ($u: Timepoint). where ?s", 11, "param_ref"},
        {"count for (x). where ?s", 11, "param_ref binder_ref"},
        {"", 0, "temporal_macro_body_entry"},
    };
    for (const Refused& c : refused) {
        std::string want = "error@" + std::to_string(c.position) + ": " + std::string(c.positives);
        EXPECT_EQ(body(c.text), want) << c.text;
    }
    // The first alternative of the body decides which child it gets.
    EXPECT_EQ(testing::children_of(G(), n(R::temporal_macro_body_entry), "count_within(1h, ?s)",
                                   n(R::temporal_macro_body_entry)),
              "agg_expr EOI");
    EXPECT_EQ(testing::children_of(G(), n(R::temporal_macro_body_entry), "3 <= count_within(1h, ?s)",
                                   n(R::temporal_macro_body_entry)),
              "condition EOI");
}

// start is the entry rule used for parsing and rule is the rule whose match is inspected. children
// lists that match's direct child rule names in order, and is empty when the match has no
// children.
struct Shape {
    R start;
    std::string_view text;
    R rule;
    std::string_view children;
};

// Keywords and punctuation such as "since", "&&" or "::" leave no child, so only named rules
// appear. Where a rule matches more than once, the expectations follow its first match in the
// text. For example, in "x == Role::\"admin\"" the term is x, an ident, while with the operands
// swapped the term is an entity. Bare "context" is an ident, not a context_field.
TEST(TemporalGrammar, MatchShapes) {
    const Shape cases[] = {
        {R::condition_entry, "?a && ?b && ?c", R::condition, "conjunct_or_since conjunct_or_since conjunct_or_since"},
        {R::condition_entry, "?a", R::conjunct, "refinable"},
        {R::condition_entry, "?a", R::refinable, "sigil_cond"},
        {R::condition_entry, "?a", R::sigil_cond, "param_ref"},
        {R::condition_entry, "!!?a", R::neg_conjunct, "bang bang conjunct"},
        {R::condition_entry, "!?a since within 1h ?b", R::conjunct_or_since, "neg_conjunct within atom"},
        {R::condition_entry, "formerly within 5m ?s", R::conjunct, "temporal_op"},
        {R::condition_entry, "formerly within 5m ?s", R::temporal_op, "once_op"},
        {R::condition_entry, "formerly within 5m ?s", R::once_op, "within atom"},
        {R::condition_entry, "formerly within 5m ?s", R::within, "within_payload"},
        {R::condition_entry, "formerly within 5m ?s", R::within_payload, "integer time_unit"},
        {R::condition_entry, "formerly within ?w ?s", R::within_payload, "param_ref"},
        {R::condition_entry, "formerly within 5m ?s", R::atom, "refinable"},
        {R::condition_entry, "previous within ?w (?a && ?b)", R::previous_op, "within atom"},
        {R::condition_entry, "previous within ?w (?a && ?b)", R::atom, "condition"},
        {R::condition_entry, "formerly within 1h x >= 2", R::atom, "comparison"},
        {R::condition_entry, "(?a)", R::conjunct, "parenthesized"},
        {R::condition_entry, "(?a)", R::parenthesized, "condition"},
        {R::condition_entry, "exists ($t: Timepoint). tp($t) && ?a", R::exists_op, "typed_binder condition"},
        {R::condition_entry, "exists ($t: Timepoint). tp($t) && ?a", R::condition, "conjunct_or_since"},
        {R::condition_entry, "tp($t)", R::tp_op, "binder_slot"},
        {R::condition_entry, "tp($t)", R::binder_slot, "binder_ref"},
        {R::condition_entry, "tp(?x)", R::binder_slot, "param_ref"},
        {R::condition_entry, "tp(x)", R::binder_slot, "ident"},
        {R::condition_entry, "tp($t, $u)", R::conjunct, "call"},
        {R::condition_entry, "tp($t) < tp($u)", R::conjunct, "comparison"},
        {R::condition_entry, "tp($t) < tp($u)", R::comparison, "term cmp_op term"},
        {R::condition_entry, "tp($t) < tp($u)", R::term, "agg_expr"},
        {R::condition_entry, "f(?x) >= 2", R::conjunct, "comparison"},
        {R::condition_entry, "previously(?x)", R::conjunct, "call"},
        {R::condition_entry, "App::Action::\"transfer\"::request { amount: $a, to: * }", R::predicate,
         "qualified_action event_kind named_arg_list"},
        {R::condition_entry, "App::Action::\"transfer\"::request { amount: $a, to: * }", R::qualified_action,
         "ident ident string"},
        {R::condition_entry, "App::Action::\"transfer\"::request { amount: $a, to: * }", R::named_arg_list,
         "named_arg named_arg"},
        {R::condition_entry, "App::Action::\"transfer\"::request { amount: $a, to: * }", R::named_arg,
         "field_path term"},
        {R::condition_entry, "Action::\"view\"::request {}", R::predicate, "qualified_action event_kind"},
        {R::condition_entry, "Action::\"pay\"::request { to: $r } { amount: $a } {}", R::refinable,
         "predicate field_block field_block"},
        {R::condition_entry, "?s {}", R::refinable, "sigil_cond field_block"},
        {R::condition_entry, "?s {}", R::field_block, ""},
        {R::condition_entry, "?s { a.b.c: 1 }", R::field_path, "ident ident ident"},
        {R::condition_entry, "?s { a . b: 1 }", R::field_path, "ident ident"},
        {R::condition_entry, "x == Role::\"admin\"", R::term, "ident"},
        {R::condition_entry, "Role::\"admin\" == x", R::term, "entity"},
        {R::condition_entry, "Ns::User::\"a\" == x", R::entity, "ident ident string"},
        {R::condition_entry, "decimal(\"1.5\") == x", R::term, "decimal_lit"},
        {R::condition_entry, "decimal(\"1.5\") == x", R::decimal_lit, "string"},
        {R::condition_entry, "decimal(x) == x", R::term, "agg_expr"},
        {R::condition_entry, "-5 == x", R::term, "integer"},
        {R::condition_entry, "principal.id == x", R::term, "scope_field"},
        {R::condition_entry, "principal == x", R::scope_field, "scope_root"},
        {R::condition_entry, "resource.owner.name == x", R::scope_field, "scope_root ident ident"},
        {R::condition_entry, "context.amount == x", R::term, "context_field"},
        {R::condition_entry, "context.a.b == x", R::context_field, "ident ident"},
        {R::condition_entry, "context == x", R::term, "ident"},
        {R::condition_entry, "* == x", R::term, "wildcard"},
        {R::condition_entry, "_ == x", R::term, "ident"},
        {R::condition_entry, "?p == x", R::term, "param_ref"},
        {R::condition_entry, "$b == x", R::term, "binder_ref"},
        {R::condition_entry, "true == x", R::term, "kw_true"},
        {R::condition_entry, "trueish == x", R::term, "ident"},
        {R::condition_entry, "[] == x", R::array, ""},
        {R::condition_entry, "[1, [2, 3]] == x", R::array, "term term"},
        {R::condition_entry, "(count for ($t: Timepoint). where ?s) > 3", R::term, "paren_agg"},
        {R::condition_entry, "(count for ($t: Timepoint). where ?s) > 3", R::paren_agg, "agg_expr"},
        {R::condition_entry, "f()", R::call, "ident"},
        {R::condition_entry, "f(5m, ?w, x, \"s\")", R::call_arg_list, "call_arg call_arg call_arg call_arg"},
        {R::condition_entry, "f(5m)", R::call_arg, "interval_lit"},
        {R::condition_entry, "f(5m)", R::interval_lit, "integer time_unit"},
        {R::condition_entry, "f(?w)", R::call_arg, "condition"},
        {R::condition_entry, "f(g(1))", R::call_arg, "condition"},
        {R::condition_entry, "f(decimal(\"1.5\"))", R::call_arg, "condition"},
        {R::condition_entry, "f(x)", R::call_arg, "term"},
        {R::condition_entry, "f(count for ($t: Timepoint). where ?s)", R::call_arg, "term"},
        {R::temporal_macro_body_entry, "sum ?a for (?a: Long), ($t: Timepoint). where ?s", R::sum_expr,
         "binder_slot for_binders condition"},
        {R::temporal_macro_body_entry, "sum ?a for (?a: Long), ($t: Timepoint). where ?s", R::for_binders,
         "typed_binder typed_binder"},
        {R::temporal_macro_body_entry, "count for (e: App::User). where ?s", R::typed_binder, "binder_slot type_expr"},
        {R::temporal_macro_body_entry, "count for (e: App::User). where ?s", R::type_expr, "ident ident"},
        {R::temporal_macro_body_entry, "count for ($t: Timepoint). where ?s", R::count_expr, "for_binders condition"},
        {R::temporal_macro_body_entry, "count_within(5m, ?s)", R::agg_expr, "call"},
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // The rule's name is added to the failure output, since the enum value alone would print
        // as a number.
        EXPECT_EQ(testing::children_of(G(), n(c.start), c.text, n(c.rule)), c.children) << G().rule_name(n(c.rule));
    }
}

// covered is the exact slice of text that the rule's match spans.
struct Span {
    std::string_view text;
    R rule;
    std::string_view covered;
};

// Spans show which rules take trailing whitespace. conjunct_or_since covers "?a " but sigil_cond
// covers "?a". A single-word field_path keeps its trailing blanks, while a dotted one ends at its
// last ident. Worked case: in "formerly within 5min(?x)" the within match takes "5m" as its
// interval, and the leftover "in(?x)" is parsed as the atom, a call.
TEST(TemporalGrammar, MatchSpansFollowTheSkipRules) {
    const Span cases[] = {
        {"?a && ?b", R::conjunct_or_since, "?a "},
        {"?a && ?b", R::neg_conjunct, "?a "},
        {"?a && ?b", R::refinable, "?a "},
        {"?a && ?b", R::sigil_cond, "?a"},
        {"?a { f: 1 } && ?b", R::refinable, "?a { f: 1 }"},
        {"?a { f: 1 } && ?b", R::conjunct_or_since, "?a { f: 1 } "},
        {"?a && ?b ", R::condition, "?a && ?b "},
        {"!!?a", R::bang, "!"},
        {"x  >= 1", R::cmp_op, ">="},
        {"?s { amount  : 1 }", R::field_path, "amount  "},
        {"?s { a.b  : 1 }", R::field_path, "a.b"},
        {"?s { a: 1 , b: 2 }", R::named_arg_list, "a: 1 , b: 2"},
        {"?s { a: 1 }", R::named_arg_list, "a: 1 "},
        {"context.a  == x", R::context_field, "context.a  "},
        {"context.a.b  == x", R::context_field, "context.a.b"},
        {"principal  == x", R::scope_field, "principal  "},
        {"principal.9 == x", R::scope_field, "<error>"},
        {"f(x )", R::call_arg_list, "x "},
        {"f(x , y )", R::call_arg_list, "x , y"},
        {"formerly within 5min(?x)", R::within, "within 5m"},
        {"formerly within 5sec(?x)", R::time_unit, "s"},
        {"formerly within 5min(?x)", R::atom, "in(?x)"},
        {"f(10 d)", R::interval_lit, "10 d"},
        {"\"a\\\"b\" == x", R::string, "\"a\\\"b\""},
        {"App::Action::\"a\"::k {}", R::qualified_action, "App::Action::\"a\""},
        {"exists ($t: Timepoint). tp($t)  ", R::exists_op, "exists ($t: Timepoint). tp($t)  "},
        {"  ?a  ", R::EOI, ""},
    };
    for (const Span& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        std::string got = testing::covered(G(), n(R::condition_entry), c.text, n(c.rule));
        // "<error>" in the table is a marker, and only the prefix of the helper's result is
        // compared, so any failure detail after it is ignored.
        if (c.covered == "<error>") {
            EXPECT_TRUE(got.starts_with("<error>")) << got;
        } else {
            EXPECT_EQ(got, c.covered) << G().rule_name(n(c.rule));
        }
    }
}

// Each word-level rule is used directly as the start rule. Trailing text is allowed, as "4.5"
// covering "4" and "true)" covering "true" show, so success is judged by how far the first match
// reaches. Keywords need a word boundary: "trueish" and "true_1" are refused by kw_true.
TEST(TemporalGrammar, WordLevelRules) {
    struct Word {
        R rule;
        std::string_view text;
        std::string_view covered;  // "" when the rule refuses the text
    };
    const Word cases[] = {
        {R::ident, "_", "_"}, {R::ident, "_9", "_9"}, {R::ident, "snake_Case1", "snake_Case1"}, {R::ident, "9a", ""},
        {R::ident, "a\u00e9", "a"}, {R::integer, "42", "42"}, {R::integer, "-42", "-42"}, {R::integer, "007", "007"},
        {R::integer, "- 42", ""}, {R::integer, "+5", ""}, {R::integer, "-", ""}, {R::integer, "4.5", "4"},
        {R::string, "\"\"", "\"\""}, {R::string, "\"abc", ""}, {R::string, "\"abc\\", ""},
        {R::kw_true, "true", "true"}, {R::kw_true, "true)", "true"}, {R::kw_true, "trueish", ""},
        {R::kw_true, "true_1", ""}, {R::kw_true, "True", ""}, {R::kw_false, "false ", "false"},
        {R::param_ref, "?w", "?w"}, {R::param_ref, "?_tmp", "?_tmp"}, {R::param_ref, "? w", ""},
        {R::param_ref, "?9", ""}, {R::binder_ref, "$t", "$t"}, {R::binder_ref, "$ t", ""},
        {R::type_expr, "Ns :: User", "Ns :: User"}, {R::type_expr, "Ns:: )", "Ns"},
        {R::field_path, "a. )", "a"}, {R::within, "within", ""}, {R::within, "within ? w", ""},
        {R::entity, "User::u1", ""}, {R::entity, "\"u1\"", ""}, {R::decimal_lit, "decimals(\"1\")", ""},
        {R::context_field, "context", ""}, {R::context_field, "contexts.a", ""},
        {R::context_field, "context.a. )", "context.a"}, {R::scope_field, "principals", ""},
        {R::scope_field, "principal_id", ""}, {R::wildcard, "**", "*"}, {R::wildcard, "_", ""},
    };
    for (const Word& w : cases) {
        SCOPED_TRACE(std::string(w.text));
        auto r = TemporalGrammar::parse(w.rule, w.text);
        if (w.covered.empty()) {
            EXPECT_FALSE(r) << G().rule_name(n(w.rule));
        } else {
            ASSERT_TRUE(r) << G().rule_name(n(w.rule));
            // Element 0 is taken as the start rule's match, and its end offset marks the prefix
            // that must equal covered.
            EXPECT_EQ(w.text.substr(0, (*r)[0].end), w.covered);
        }
    }
}

// The ident rule is checked to carry the same name and number in both grammars, and to accept and
// end at the same offset on the samples.
TEST(TemporalGrammar, IdentIsTheSameRuleAsTheEventSchemaOne) {
    EXPECT_EQ(TemporalGrammar::rule_name(R::ident), EventSchemaGrammar::rule_name(EventSchemaRule::ident));
    EXPECT_EQ(n(R::ident), static_cast<std::uint16_t>(EventSchemaRule::ident));
    // The samples include an empty string, a leading digit and a hyphen, so refusals must agree as
    // well as successes.
    for (std::string_view t : {"abc", "_9x", "9", "a-b", ""}) {
        auto a = TemporalGrammar::parse(R::ident, t);
        auto b = EventSchemaGrammar::parse(EventSchemaRule::ident, t);
        ASSERT_EQ(a.has_value(), b.has_value()) << t;
        if (a) {
            EXPECT_EQ((*a)[0].end, (*b)[0].end) << t;
        }
    }
}

// The expected names are listed in enum order, so index i must be the name of rule i.
TEST(TemporalGrammar, RuleNamesAndNumbers) {
    const std::string_view expected[] = {
        "EOI", "WHITESPACE", "COMMENT", "ident", "integer", "string", "kw_true", "kw_false", "param_ref",
        "binder_ref", "binder_slot", "condition_entry", "temporal_macro_body_entry", "condition",
        "conjunct_or_since", "neg_conjunct", "bang", "conjunct", "sigil_cond", "refinable", "field_block",
        "parenthesized", "tp_op", "exists_op", "temporal_op", "once_op", "previous_op", "atom", "qualified_action",
        "predicate", "event_kind", "named_arg_list", "named_arg", "field_path", "comparison", "cmp_op", "agg_expr",
        "sum_expr", "count_expr", "for_binders", "typed_binder", "type_expr", "within", "within_payload",
        "time_unit", "call", "call_arg_list", "call_arg", "interval_lit", "term", "paren_agg", "entity",
        "decimal_lit", "array", "context_field", "scope_field", "scope_root", "wildcard"};
    // Checked against both the grammar's own count and TEMPORAL_RULE_COUNT, so adding a rule
    // without updating the list fails here before any name comparison.
    ASSERT_EQ(G().rule_count(), std::size(expected));
    ASSERT_EQ(std::size(expected), TEMPORAL_RULE_COUNT);
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(TemporalGrammar::rule_name(static_cast<R>(i)), expected[i]) << i;
    // Spot checks of two rule numbers, one in the middle of the list and the last one.
    EXPECT_EQ(n(R::field_path), 33);
    EXPECT_EQ(n(R::wildcard), 57);
}

}  // namespace
}  // namespace kestrum
