// PolicyGrammar: accepted and refused texts, the match shapes and spans that
// the tree builders rely on, and the built-in macro library.
#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "defaults.h"
#include "extension/temporal/grammar.h"
#include "grammar_test_util.h"
#include "parser/grammar.h"

namespace kestrum {
namespace policy_grammar_test {

using R = PolicyRule;

// The grammar under test, shared by every helper below.
const peg::Grammar& G() { return PolicyGrammar::grammar(); }
// Converts a rule enum to the uint16_t id that the peg API and the test helpers take.
std::uint16_t n(R r) { return static_cast<std::uint16_t>(r); }

// Parses text as a whole expression from expr_entry and returns "ok" or "error@POS: expected
// rules".
std::string expr(std::string_view text) { return testing::outcome(G(), n(R::expr_entry), text); }
// Does the same for a whole source file, parsed from policies.
std::string source(std::string_view text) { return testing::outcome(G(), n(R::policies), text); }

// Texts that must parse as expressions. They include chained relations, trailing and lone commas,
// reserved words after "." or "has" and as record keys, stacked prefix operators, blanks and
// comments around "::", and unusual string escapes.
TEST(PolicyGrammar, ExpressionsTheGrammarAccepts) {
    const std::string_view accepted[] = {
        "a < b < c", "a == b in c", "(a has b) == c", "a is T in g", "a is T", "a in b", "a <= b", "a = b",
        "a == b", "a / b", "a % b", "if c then a else b", "if c then a else b || d", "x || (if c then a else b)",
        "if a then if b then c else d else e", "f()", "f(a,)", "f(a, b,)", "f(,)", "x.if", "x.true", "x.permit",
        "x . y", "a[0][1]", "a.b(c)[d]", "x has if", "x has if.y", "x has iffy", "x has \"a b\"", "!!x", "! !x",
        "--x", "- -x", "!(-x)", "!a == b", "-x.y", "a--b", "a<=-b", "a!=!b", "temporal { a }",
        "temporal // c\n { a }", "temporality", "true", "truex", "User::\"u1\"", "User :: \"u1\"",
        "A::B::\"x\"", "User::Admin", "?principal", "?resource", "?principals", "?x", "[]", "[1]", "[1,]",
        "[,]", "{}", "{a: 1}", "{a: 1,}", "{,}", "{if: 1}", "{iffy: 1}", "{\"if\": 1}",
        "{if x then 1 else 2: 3}", "{true: 1}", "{then: 1}", "(1)", "{a: {b: [1, 2]}}", "if::x", "x::true",
        "permit", "in", "principal", "User::{}", "User::{,}", "User::{a: 1}", "User::{a: 1,}", "User::{if: 1}",
        "User::{a: 1, c: true}", "User::x", "a :: b", "a ::// c\nb", "\"a//b\"", "\"a\\\"b\"", "\"\\q\"",
        "\"line\nbreak\"", "007", "1234567890123456789012345678901234567890", "  x  // trailing",
    };
    // On failure the text is streamed, so the failing entry is visible.
    for (std::string_view t : accepted) EXPECT_EQ(expr(t), "ok") << t;
}

// An expected refusal: the text, the byte offset the error points at, and the expected rule names
// joined by single spaces in the order the parser reports them.
struct Refused {
    std::string_view text;
    std::size_t position;
    std::string_view positives;
};

// For example, "a has b == c" fails at byte 8, the first "=". rel_op is absent from its expected
// list, so a has-test cannot be followed by a comparison.
TEST(PolicyGrammar, ExpressionsTheGrammarRefuses) {
    const Refused cases[] = {
        {"a has b == c", 8, "EOI add_op mult_op mem_access"},
        {"a is T == u", 7, "EOI kw_in add_op mult_op mem_access"},
        {"a in b has c", 7, "EOI kw_in add_op mult_op mem_access"},
        {"a inb", 2, "EOI kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"a < = b", 4, "unary"},
        {"a => b", 3, "unary"},
        {"if c then a", 11, "kw_else kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"x || if c then a else b", 5, "unary"},
        {"if a then if b then c else d", 28, "kw_else kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"f(a,,)", 4, "expr"},
        {"f(, a)", 2, "expr"},
        {"x.1", 2, "any_ident"},
        {"1.5", 2, "any_ident"},
        {"a[]", 2, "expr"},
        {"!-x", 1, "primary"},
        {"-!x", 1, "primary"},
        {"a->b", 2, "unary"},
        {"true::x", 4, "EOI kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"[,1]", 1, "expr"},
        {"[1,,]", 3, "expr"},
        {"[1,,2]", 3, "expr"},
        {"[1 2]", 3, "kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"{a}", 2, "kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"{a 1}", 3, "kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"()", 1, "expr"},
        {"(1, 2)", 2, "kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"true::false", 4, "EOI kw_in kw_has kw_like kw_is add_op mult_op mem_access"},
        {"if", 2, "expr"},
        {"User::{a: 1,,}", 12, "any_ident"},
        {"User::{a: 1 b: 2}", 10, "kw_true kw_false"},
        {"User::{a: -1}", 10, "literal"},
        {"User::{a: x}", 10, "literal"},
        {"User::{\"a\": 1}", 7, "any_ident"},
        {"?", 0, "expr"},
        {"? principal", 0, "expr"},
        {"", 0, "expr"},
        // An unterminated string is reported at its opening quote.
        {"x == \"abc", 5, "unary"},
        {"\"abc\\\"", 0, "expr"},
    };
    // Rebuilds the string outcome() yields for a failure. {"a inb", 2, ...} becomes "error@2: EOI
    // kw_in ...", because "inb" is not the keyword "in".
    for (const Refused& c : cases) {
        std::string want = "error@" + std::to_string(c.position) + ": " + std::string(c.positives);
        EXPECT_EQ(expr(c.text), want) << c.text;
    }
}

// Whole sources that must parse: empty and comment-only input, empty and trailing-comma scopes,
// spaced annotations, definitions of both kinds, dialect-tagged conditions, and raw blocks holding
// braces, quotes and comments.
TEST(PolicyGrammar, SourcesTheGrammarAccepts) {
    const std::string_view accepted[] = {
        "",
        "  // only a comment\n",
        "permit(principal, action, resource);",
        "permit();",
        "permit(,);",
        "permit(principal, action,);",
        "permit(principal: User, action, resource);",
        "permit(principal is User in Group::\"g\", action, resource);",
        "permit(principal, action in [Action::\"a\"], resource);",
        "permit(principal < 3, action, resource);",
        "def cedar f() { principal == resource };",
        "def temporal g(?w, ?s) { formerly within ?w ?s };",
        "@ key ( \"v\" ) permit(principal, action, resource);",
        "@key permit(principal, action, resource);",
        "def(principal, action, resource);",
        "permit(principal, action, resource) when { x };",
        "permit(principal, action, resource) when guardrails { x };",
        "permit(principal, action, resource) when temporal{ formerly within 1h ?s };",
        "permit(principal, action, resource) when { temporal { x } && x };",
        "permit(principal, action, resource) unless { a } when { b };",
        "def cedar f() { a { b } c };",
        "def cedar f() { };",
        "def cedar f() {};",
        "def cedar f() { \"}\" };",
        "def cedar f() { \"\\\"}\" };",
        "def cedar f() { \" };",
        "def cedar f() {// }\n x };",
        "def cedar f(?a ) { x };",
        "def cedar f(?a, ?b ) { x };",
        "forbid(principal, action, resource) when { a } ; permit(principal, action, resource);",
    };
    for (std::string_view t : accepted) EXPECT_EQ(source(t), "ok") << t;
}

// "permit(principal, action, resource)" is 35 bytes long, so its error sits at the end of the
// input, with any_ident as the only expected rule.
TEST(PolicyGrammar, SourcesTheGrammarRefuses) {
    const Refused cases[] = {
        {"permit(principal, action, resource)", 35, "any_ident"},
        {"def cedar f() { true }", 12, "param"},
        {"def cedar f(?a,) { true };", 15, "param"},
        {"def cedar f(? a) { true };", 13, "ident"},
        {"@doc(\"x\") def cedar f() { true };", 10, "kw_then kw_else kw_in kw_has kw_like kw_is kw_permit kw_forbid kw_when kw_unless kw_principal kw_action kw_resource kw_context special_ident annotation"},
        {"permit(principal, action, resource) when guardrailsx { x };", 41, "dialect_tag guardrails_tag"},
        {"permit(principal, action, resource) when temporalx { x };", 41, "dialect_tag guardrails_tag"},
        {"def cedar f() { { };", 12, "param"},
        {"def cedar f() { \" }; \"x\"", 12, "param"},
        // A "}" in a comment closes a raw block, leaving the rest unbalanced.
        {"def cedar f() { x // }\n };", 12, "param"},
        {"def cedar f() { x };;", 20, "EOI kw_def policy"},
    };
    // Several raw-definition failures point at byte 12, the ")" of the empty parameter list, with
    // param expected, rather than at the place the block broke off.
    for (const Refused& c : cases) {
        std::string want = "error@" + std::to_string(c.position) + ": " + std::string(c.positives);
        EXPECT_EQ(source(c.text), want) << c.text;
    }
}

// Parses text from start, takes the first match of rule in pre-order, and compares the text it
// covers with covered.
struct Span {
    R start;
    std::string_view text;
    R rule;
    std::string_view covered;
};

// Blanks belong to different rules depending on the text. For "x   ", primary covers only "x". For
// "f(x)  ", member and unary stop at "f(x)", and only mult takes the blanks.
TEST(PolicyGrammar, MatchSpansFollowTheSkipRules) {
    const Span cases[] = {
        // A lone name covers the blanks after it at every level up to expr.
        {R::expr_entry, "x   ", R::expr, "x   "},
        {R::expr_entry, "x   ", R::or_, "x   "},
        {R::expr_entry, "x   ", R::rel, "x   "},
        {R::expr_entry, "x   ", R::member, "x   "},
        {R::expr_entry, "x   ", R::primary, "x"},
        {R::expr_entry, "f(x)  ", R::member, "f(x)"},
        {R::expr_entry, "f(x)  ", R::unary, "f(x)"},
        {R::expr_entry, "f(x)  ", R::mult, "f(x)  "},
        {R::expr_entry, "! x", R::bang_run, "! "},
        {R::expr_entry, "!! x", R::bang_run, "!!"},
        {R::expr_entry, "! // c\nx", R::bang_run, "! // c\n"},
        {R::expr_entry, "a--b", R::dash_run, "-"},
        {R::expr_entry, "a <= b", R::rel_op, "<="},
        {R::expr_entry, "a = b", R::rel_op, "="},
        {R::expr_entry, "a in b", R::rel_op, "in"},
        {R::expr_entry, "a / b", R::mult_op, "/"},
        {R::expr_entry, "[a::b  ]", R::name, "a::b  "},
        {R::expr_entry, "[a::b::c  ]", R::name, "a::b::c"},
        {R::expr_entry, "[a  ]", R::name, "a"},
        {R::expr_entry, "User::\"u1\"", R::name, "User"},
        {R::expr_entry, "A::B::\"x\"", R::name, "A::B"},
        {R::expr_entry, "User :: \"u1\"", R::name, "User"},
        {R::expr_entry, "User::\"u1\"", R::string, "\"u1\""},
        {R::expr_entry, "\"a\\\"b\"", R::string, "\"a\\\"b\""},
        {R::expr_entry, "\"a\\\\\"", R::string, "\"a\\\\\""},
        {R::expr_entry, "{a: x }", R::rec_init_expr, "a: x "},
        {R::expr_entry, "?principal.id", R::slot_principal, "?principal"},
        {R::expr_entry, "?principals", R::slot_other, "?principals"},
        {R::expr_entry, "?resource_2", R::slot_other, "?resource_2"},
        {R::bare_ident, "na\u00ef", R::bare_ident, "na"},
        {R::expr_entry, "temporal { a }", R::block_inner, "a "},
        {R::policies, "def cedar f() { a { b } c };", R::block_inner, "a { b } c "},
        {R::policies, "def cedar f() { };", R::block_inner, ""},
        {R::policies, "def cedar f() {// c\n  x };", R::block_inner, "x "},
        {R::policies, "def cedar f() { \"}\" };", R::block_inner, "\"}\" "},
        {R::policies, "def cedar f() { \" }; \"x\" };", R::block_inner, "\" }; \"x\" "},
        {R::policies, "def cedar f(?a ) { x };", R::param_list, "?a "},
        {R::policies, "def cedar f(?a, ?b ) { x };", R::param_list, "?a, ?b"},
        {R::policies, "def cedar f(?a, ?b ) { x };", R::param, "?a"},
        {R::policies, "permit();", R::scope, ""},
        {R::policies, "permit(,);", R::scope, ","},
        {R::policies, "permit(principal );", R::scope, "principal "},
        {R::policies, "@key permit();", R::annotation, "@key "},
        {R::policies, "@k(\"v\") permit();", R::annotation, "@k(\"v\")"},
        {R::policies, "permit(principal, action, resource) when { x } ;", R::cond, "when { x }"},
        {R::policies, "permit(principal, action, resource) when { x } ;", R::policy,
         "permit(principal, action, resource) when { x } ;"},
    };
    // The trace shows the text and the message names the rule, so a mismatch pins down its case.
    for (const Span& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(testing::covered(G(), n(c.start), c.text, n(c.rule)), c.covered) << G().rule_name(n(c.rule));
    }
}

// The expected child rule names of the first pre-order match of rule, separated by spaces; an
// empty string means the match has no children.
struct Shape {
    R start;
    std::string_view text;
    R rule;
    std::string_view children;
};

// Binary operators give flat child lists, not nested pairs: "a || b || c" gives or three and
// children, and "a * b % c" alternates unary and mult_op. Lone and trailing commas add no
// children.
TEST(PolicyGrammar, MatchShapes) {
    const Shape cases[] = {
        {R::expr_entry, "a is T in g", R::is_tail, "kw_is add kw_in add"},
        {R::expr_entry, "a is T", R::is_tail, "kw_is add"},
        {R::expr_entry, "a < b < c", R::rel_op_tail, "rel_op add rel_op add"},
        {R::expr_entry, "a in b", R::rel_op, "kw_in"},
        {R::expr_entry, "a || b || c", R::or_, "and and and"},
        {R::expr_entry, "a && b", R::and_, "rel rel"},
        {R::expr_entry, "a--b", R::add, "mult add_op mult"},
        {R::expr_entry, "a * b % c", R::mult, "unary mult_op unary mult_op unary"},
        {R::expr_entry, "-x.y", R::unary, "dash_run member"},
        {R::expr_entry, "-x.y", R::member, "primary mem_access"},
        {R::expr_entry, "a.b(c)[d]", R::member, "primary mem_access mem_access mem_access"},
        {R::expr_entry, "a.b(c)[d]", R::mem_access, "access_field"},
        {R::expr_entry, "a[0][1]", R::member, "primary mem_access mem_access"},
        {R::expr_entry, "f()", R::access_call, ""},
        {R::expr_entry, "f(a,)", R::access_call, "expr"},
        {R::expr_entry, "f(a, b,)", R::access_call, "expr expr"},
        {R::expr_entry, "f(,)", R::access_call, ""},
        {R::expr_entry, "if c then a else b || d", R::if_expr, "kw_if expr kw_then expr kw_else expr"},
        {R::expr_entry, "x has if.y", R::has_tail, "kw_has has_rhs"},
        {R::expr_entry, "x has if.y", R::has_rhs, "has_if_rhs"},
        {R::expr_entry, "x has if.y", R::has_if_rhs, "kw_if mem_access"},
        {R::expr_entry, "x has iffy", R::has_rhs, "add"},
        {R::expr_entry, "x like \"a*\"", R::like_tail, "kw_like add"},
        {R::expr_entry, "temporal { a }", R::primary, "extension_marker"},
        {R::expr_entry, "temporal { a }", R::extension_marker, "dialect_tag block_inner"},
        {R::expr_entry, "temporal", R::primary, "name"},
        {R::expr_entry, "true", R::primary, "literal"},
        {R::expr_entry, "true", R::literal, "kw_true"},
        {R::expr_entry, "truex", R::primary, "name"},
        {R::expr_entry, "User::\"u1\"", R::ref_, "name string"},
        {R::expr_entry, "User::Admin", R::primary, "name"},
        {R::expr_entry, "User::Admin", R::name, "any_ident any_ident"},
        {R::expr_entry, "a", R::name, "common_ident"},
        {R::expr_entry, "?principal", R::slot, "slot_principal"},
        {R::expr_entry, "?resource", R::slot, "slot_resource"},
        {R::expr_entry, "?action", R::slot, "slot_other"},
        {R::expr_entry, "[1,]", R::list, "expr"},
        {R::expr_entry, "[,]", R::list, ""},
        {R::expr_entry, "{a: 1, b: 2}", R::record, "rec_init rec_init"},
        {R::expr_entry, "{,}", R::record, ""},
        {R::expr_entry, "{if: 1}", R::rec_init, "rec_init_if"},
        {R::expr_entry, "{if: 1}", R::rec_init_if, "kw_if expr"},
        {R::expr_entry, "{iffy: 1}", R::rec_init, "rec_init_expr"},
        {R::expr_entry, "{a: 1}", R::rec_init_expr, "expr expr"},
        {R::expr_entry, "User::{}", R::ref_record, ""},
        {R::expr_entry, "User::{,}", R::ref_record, ""},
        {R::expr_entry, "User::{a: 1, c: true}", R::ref_record, "ref_init ref_init"},
        {R::expr_entry, "User::{if: 1}", R::ref_init, "any_ident literal"},
        {R::expr_entry, "(1)", R::paren_expr, "expr"},
        {R::expr_entry, "x", R::expr_entry, "expr EOI"},
        {R::policies, "", R::policies, "EOI"},
        {R::policies, "permit(principal, action, resource);", R::policy, "effect scope"},
        {R::policies, "permit(principal, action, resource);", R::scope, "variable_def variable_def variable_def"},
        {R::policies, "permit(principal: User, action, resource);", R::variable_def, "any_ident name"},
        {R::policies, "permit(principal is User in Group::\"g\", action, resource);", R::variable_def,
         "any_ident kw_is add rel_op expr"},
        {R::policies, "permit(principal is User, action, resource);", R::variable_def, "any_ident kw_is add"},
        {R::policies, "permit(principal == ?principal);", R::variable_def, "any_ident rel_op expr"},
        {R::policies, "@a @b(\"x\") forbid(principal) when { x } unless { y };", R::policy,
         "annotation annotation effect scope cond cond"},
        {R::policies, "@b(\"x\") forbid();", R::annotation, "any_ident string"},
        {R::policies, "permit() when { x };", R::cond, "cond_kw expr"},
        {R::policies, "permit() when guardrails { x };", R::cond, "cond_kw guardrails_tag expr"},
        {R::policies, "permit() when temporal { x };", R::cond, "cond_kw extension_marker"},
        {R::policies, "permit() when { x };", R::cond_kw, "any_ident"},
        {R::policies, "def cedar f() { x };", R::def_decl, "kw_def def_kind ident block_inner"},
        {R::policies, "def temporal g(?w, ?s) { x };", R::def_decl, "kw_def def_kind ident param_list block_inner"},
        {R::policies, "def temporal g(?w, ?s) { x };", R::def_kind, "kw_def_temporal"},
        {R::policies, "def temporal g(?w, ?s) { x };", R::param_list, "param param"},
        {R::policies, "def temporal g(?w) { x };", R::param, "ident"},
        {R::policies, "def cedar f() { x }; permit();", R::policies, "def_decl policy EOI"},
        {R::policy_entry, " permit(); ", R::policy_entry, "policy EOI"},
    };
    for (const Shape& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(testing::children_of(G(), n(c.start), c.text, n(c.rule)), c.children) << G().rule_name(n(c.rule));
    }
}

// Classifies each word under three identifier rules, each parsed on its own as the start rule.
TEST(PolicyGrammar, IdentifierClasses) {
    // word, then what each class makes of it (child rule, or error).
    struct Word {
        std::string_view text;
        std::string_view any_ident;
        std::string_view common_ident;
        std::string_view bare_ident;
    };
    // "if", "true" and "false" pass only any_ident, through special_ident. Other keywords pass
    // common_ident through their kw_ rule but fail bare_ident. Words that merely resemble keywords
    // ("permits", "True", "in_") are plain bare identifiers, and "1a" fails all three.
    const Word words[] = {
        {"if", "special_ident", "error", "error"},
        {"true", "special_ident", "error", "error"},
        {"false", "special_ident", "error", "error"},
        {"then", "common_ident", "kw_then", "error"},
        {"else", "common_ident", "kw_else", "error"},
        {"in", "common_ident", "kw_in", "error"},
        {"permit", "common_ident", "kw_permit", "error"},
        {"context", "common_ident", "kw_context", "error"},
        {"def", "common_ident", "bare_ident", "ok"},
        {"temporal", "common_ident", "bare_ident", "ok"},
        {"guardrails", "common_ident", "bare_ident", "ok"},
        {"permits", "common_ident", "bare_ident", "ok"},
        {"in_", "common_ident", "bare_ident", "ok"},
        {"iff", "common_ident", "bare_ident", "ok"},
        {"is2", "common_ident", "bare_ident", "ok"},
        {"True", "common_ident", "bare_ident", "ok"},
        {"CONTEXT", "common_ident", "bare_ident", "ok"},
        {"_", "common_ident", "bare_ident", "ok"},
        {"_1", "common_ident", "bare_ident", "ok"},
        {"1a", "error", "error", "error"},
    };
    for (const Word& w : words) {
        SCOPED_TRACE(std::string(w.text));
        // Returns "error" on failure, and "partial" when the first top-level match stops before
        // the word's end. Otherwise it returns "ok" for a match without children, or the first
        // child's rule name; "then" under common_ident yields kw_then.
        auto first_child = [&](R rule) -> std::string {
            auto r = PolicyGrammar::parse(rule, w.text);
            if (!r) return "error";
            if (r->empty() || r->front().end != w.text.size()) return "partial";
            if (r->front().children.empty()) return "ok";
            return std::string(G().rule_name(r->front().children[0].rule));
        };
        EXPECT_EQ(first_child(R::any_ident), w.any_ident);
        EXPECT_EQ(first_child(R::common_ident), w.common_ident);
        EXPECT_EQ(first_child(R::bare_ident), w.bare_ident);
    }
    // A reserved word before a non-identifier character is still reserved.
    EXPECT_EQ(testing::outcome(G(), n(R::bare_ident), "if("), "error@0: bare_ident");
    EXPECT_EQ(testing::outcome(G(), n(R::bare_ident), "true."), "error@0: bare_ident");
    // any_ident takes "if" and stops before "(" without an error, because a start rule alone need
    // not reach the end.
    EXPECT_EQ(testing::covered(G(), n(R::any_ident), "if(", n(R::any_ident)), "if");
    // ident stops at the first blank, so "per mit" covers only "per".
    EXPECT_EQ(testing::covered(G(), n(R::ident), "per mit", n(R::ident)), "per");
    // Keywords end at the boundary; other characters pass it.
    for (std::string_view t : {"if", "if ", "if(", "if-", "if.", "if\u00e9"})
        EXPECT_EQ(testing::covered(G(), n(R::kw_if), t, n(R::kw_if)), "if") << t;
    // An identifier character straight after "if", or a change of case, makes kw_if fail at byte
    // 0.
    for (std::string_view t : {"iff", "if_", "if2", "ifX", "IF"})
        EXPECT_EQ(testing::outcome(G(), n(R::kw_if), t), "error@0: kw_if") << t;
    // A keyword that is a prefix of a longer word is refused in the same way.
    EXPECT_EQ(testing::outcome(G(), n(R::kw_def), "define"), "error@0: kw_def");
    EXPECT_EQ(testing::outcome(G(), n(R::kw_def_temporal), "temporally"), "error@0: kw_def_temporal");
    // number stops at the first non-digit, and a leading sign is not part of it.
    EXPECT_EQ(testing::covered(G(), n(R::number), "12abc", n(R::number)), "12");
    EXPECT_EQ(testing::outcome(G(), n(R::number), "-5"), "error@0: number");
    // An identifier failing where none starts leaves one entry.
    EXPECT_EQ(testing::outcome(G(), n(R::any_ident), "("), "error@0: any_ident");
}

// The default macro library must parse as four temporal definitions whose bodies also parse under
// the temporal grammar.
TEST(PolicyGrammar, DefaultMacroLibraryParses) {
    const std::string_view text = DEFAULT_MACROS;
    auto r = PolicyGrammar::parse(R::policies, text);
    ASSERT_TRUE(r) << r.error().display_text;
    // The single top-level match is policies; its children are the definitions, followed by EOI.
    const peg::RuleMatch& top = (*r)[0];
    ASSERT_EQ(top.children.size(), 5u);  // four definitions and EOI
    const std::string_view names[] = {"count_within", "sum_within", "count_distinct_within", "bind"};
    for (std::size_t i = 0; i < 4; ++i) {
        const peg::RuleMatch& def = top.children[i];
        ASSERT_EQ(def.rule, n(R::def_decl));
        // Takes the first ident in pre-order under the definition; its text must be the macro
        // name, in library order.
        const peg::RuleMatch* name = testing::find_match(def.children, n(R::ident));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(text.substr(name->start, name->end - name->start), names[i]);
        // Index 1 is def_kind, matching the def_decl shape kw_def def_kind ident param_list
        // block_inner.
        const peg::RuleMatch& kind = def.children[1];
        EXPECT_EQ(kind.children[0].rule, n(R::kw_def_temporal));
        // The raw body is the last child; its exact text goes to the temporal grammar's macro body
        // entry.
        const peg::RuleMatch& body = def.children.back();
        ASSERT_EQ(body.rule, n(R::block_inner));
        std::string_view body_text = text.substr(body.start, body.end - body.start);
        auto parsed = TemporalGrammar::parse(TemporalRule::temporal_macro_body_entry, body_text);
        EXPECT_TRUE(parsed) << names[i] << ": " << parsed.error().display_text;
    }
}

// Everything a parse yields, the rule calls it used included.
std::string everything(const peg::Grammar& g, std::uint16_t start, std::string_view text, peg::CallBudget budget) {
    // The call count read after the parse is part of the result, so two grammars agree only if
    // they also spend the same number of rule calls.
    auto r = g.parse(start, text, budget);
    // Positives, negatives and the limit message are separated by " | ", so a difference in any of
    // them shows.
    std::string out = r ? testing::render_tree(g, *r)
                        : "error@" + std::to_string(r.error().position) + ": " +
                              testing::names(g, r.error().positives) + " | " + testing::names(g, r.error().negatives) +
                              " | " + r.error().limit_message;
    return out + " [" + std::to_string(budget.used()) + " calls]";
}

// Failing a run of unstartable alternatives in one step changes neither trees
// nor errors nor the rule calls counted, so every budget runs out at the same
// point: checked on seeded random texts, long chains and the macro library.
TEST(PolicyGrammar, UnstartableRunsMatchTryingEachAlternative) {
    // The reference grammar that G() must match exactly in trees, errors and rule calls.
    const peg::Grammar& plain = PolicyGrammar::one_by_one_grammar();
    // Compares both grammars twice: once with a budget built from the text length, and once with a
    // budget of exactly tight calls.
    auto same = [&](std::uint16_t start, std::string_view text, std::uint64_t tight) {
        SCOPED_TRACE(text);
        ASSERT_EQ(everything(G(), start, text, peg::CallBudget(text.size())),
                  everything(plain, start, text, peg::CallBudget(text.size())));
        ASSERT_EQ(everything(G(), start, text, peg::CallBudget::of_calls(tight)),
                  everything(plain, start, text, peg::CallBudget::of_calls(tight)));
    };
    // Counts the rule calls the reference grammar spends on a text under the text-length budget;
    // tight budgets are chosen around this count.
    auto calls = [&](std::uint16_t start, std::string_view text) {
        peg::CallBudget budget(text.size());
        (void)plain.parse(start, text, budget);
        return budget.used();
    };
    const std::string_view tokens[] = {
        "permit", "forbid", "when", "unless", "(", ")", "{", "}", "[", "]", ",", ";", ":", "::", ".", "?principal",
        "?x", "\"", "\"s\"", "if", "then", "else", "in", "has", "like", "is", "true", "false", "&&", "||", "!", "-",
        "+", "*", "==", "<=", "<", "=", "temporal", "def", "cedar", "principal", "action", "resource", "context",
        "User", "x", "_", "7", " ", "\n", "// c\n", "@", "\u00e9"};
    // A fixed seed makes the 1500 texts identical on every run.
    std::mt19937 random(20261214);
    for (int round = 0; round < 1500; ++round) {
        std::string text;
        const std::size_t pieces = random() % 24;
        for (std::size_t i = 0; i < pieces; ++i) text += tokens[random() % std::size(tokens)];
        // Odd rounds parse as an expression, even rounds as a source file.
        const std::uint16_t start = round % 2 ? n(R::expr_entry) : n(R::policies);
        // tight ranges from 0 to calls + 1. A text costing 40 calls gets a budget between 0 and
        // 41, so the budget may run out at any point or may suffice.
        same(start, text, random() % (calls(start, text) + 2));
    }
    std::string chain;
    // Builds 300 comparisons joined by " || ", with no separator before the first.
    for (int i = 0; i < 300; ++i) chain += (i ? " || " : "") + std::string("principal == User::\"u") + std::to_string(i) + "\"";
    const std::pair<std::uint16_t, std::string> long_texts[] = {
        {n(R::expr_entry), chain}, {n(R::expr_entry), chain + " ||"}, {n(R::policies), std::string(DEFAULT_MACROS)}};
    for (const auto& [start, text] : long_texts) {
        const std::uint64_t used = calls(start, text);
        // Budgets at a third, a half, one short of and exactly the reference count: 900 calls
        // gives 300, 450, 899 and 900.
        for (std::uint64_t tight : {used / 3, used / 2, used - 1, used}) same(start, text, tight);
    }
}

// Pins the numbering of every rule: entry i must be the name of rule i, and the list length must
// equal both the grammar's rule count and POLICY_RULE_COUNT.
TEST(PolicyGrammar, RuleNamesAndNumbers) {
    const std::string_view expected[] = {
        "EOI", "WHITESPACE", "COMMENT", "ident_start", "ident_cont", "ident", "kw_def", "kw_def_cedar",
        "kw_def_temporal", "kw_true", "kw_false", "kw_if", "kw_then", "kw_else", "kw_in", "kw_has", "kw_like",
        "kw_is", "kw_permit", "kw_forbid", "kw_when", "kw_unless", "kw_principal", "kw_action", "kw_resource",
        "kw_context", "number", "string", "slot_principal", "slot_resource", "slot_other", "common_ident",
        "special_ident", "any_ident", "bare_ident", "policy_entry", "expr_entry", "policies", "def_decl",
        "def_kind", "param_list", "param", "policy", "effect", "scope", "annotation", "variable_def", "cond",
        "cond_kw", "extension_marker", "dialect_tag", "guardrails_tag", "block_inner", "expr", "if_expr", "or",
        "and", "rel", "rel_op_tail", "has_tail", "has_rhs", "has_if_rhs", "like_tail", "is_tail", "rel_op",
        "add", "mult", "add_op", "mult_op", "unary", "bang_run", "dash_run", "member", "mem_access",
        "access_field", "access_call", "access_index", "primary", "paren_expr", "list", "record", "rec_init",
        "rec_init_if", "rec_init_expr", "name", "ref_", "ref_record", "ref_init", "slot", "literal"};
    ASSERT_EQ(G().rule_count(), std::size(expected));
    ASSERT_EQ(std::size(expected), POLICY_RULE_COUNT);
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(PolicyGrammar::rule_name(static_cast<R>(i)), expected[i]) << i;
    // Spot checks on ids; the enum members or_ and and_ carry rule names without the trailing
    // underscore.
    EXPECT_EQ(n(R::or_), 55);
    EXPECT_EQ(n(R::and_), 56);
    EXPECT_EQ(n(R::block_inner), 52);
    EXPECT_EQ(n(R::literal), 89);
    // Pins the RuleKind of two rules.
    EXPECT_EQ(G().rule_kind(n(R::common_ident)), peg::RuleKind::compound_atomic);
    EXPECT_EQ(G().rule_kind(n(R::ident_start)), peg::RuleKind::silent);
}

}  // namespace
}  // namespace kestrum
