// The temporal grammar table, one row per rule.
#include "extension/temporal/grammar.h"

#include "extension/temporal/ident_row.h"
#include "parser/grammar.h"

namespace kestrum {
namespace {

using K = peg::RuleKind;

// Each row gives a rule number, a name, a kind and a PEG expression in which backquoted names
// refer to other rows, quoted text is literal and U+ codes name characters. Keywords and
// scope_root end in a negative lookahead on identifier characters, so "trueish" or "principals"
// fails them and falls through to ident. Ordered choice decides ties: in cmp_op "<=" comes before
// "<", which would otherwise match and leave "=" unparsed, and in term entity comes before ident,
// so A::"x" parses as an entity rather than a bare ident.
constexpr peg::RuleRow ROWS[] = {
    peg::EOI_ROW,
    peg::WHITESPACE_ROW,
    peg::COMMENT_ROW,
    IDENT_ROW,
    {4, "integer", K::atomic, R"~("-"? "0".."9"+)~"},
    {5, "string", K::atomic, R"~(U+0022 (U+005C ANY / !U+0022 !U+005C ANY)* U+0022)~"},
    {6, "kw_true", K::atomic, R"~("true" !("a".."z" / "A".."Z" / "0".."9" / "_"))~"},
    {7, "kw_false", K::atomic, R"~("false" !("a".."z" / "A".."Z" / "0".."9" / "_"))~"},
    {8, "param_ref", K::atomic, R"~("?" ("a".."z" / "A".."Z" / "_") ("a".."z" / "A".."Z" / "0".."9" / "_")*)~"},
    {9, "binder_ref", K::atomic, R"~("$" ("a".."z" / "A".."Z" / "_") ("a".."z" / "A".."Z" / "0".."9" / "_")*)~"},
    {10, "binder_slot", K::normal, R"~(`param_ref` / `binder_ref` / `ident`)~"},
    {11, "condition_entry", K::normal, R"~(SOI `condition` `EOI`)~"},
    {12, "temporal_macro_body_entry", K::normal, R"~(SOI (`agg_expr` / `condition`) `EOI`)~"},
    {13, "condition", K::normal, R"~(`conjunct_or_since` ("&&" `conjunct_or_since`)*)~"},
    {14, "conjunct_or_since", K::normal, R"~(`neg_conjunct` ("since" `within` `atom`)?)~"},
    {15, "neg_conjunct", K::normal, R"~(`bang`* `conjunct`)~"},
    {16, "bang", K::normal, R"~("!")~"},
    {17, "conjunct", K::normal,
     R"~(`comparison` / `parenthesized` / `temporal_op` / `exists_op` / `tp_op` / `call` / `refinable`)~"},
    {18, "sigil_cond", K::normal, R"~(`param_ref`)~"},
    {19, "refinable", K::normal, R"~((`predicate` / `sigil_cond`) `field_block`*)~"},
    {20, "field_block", K::normal, R"~("{" `named_arg_list`? "}")~"},
    {21, "parenthesized", K::normal, R"~("(" `condition` ")")~"},
    {22, "tp_op", K::normal, R"~("tp" "(" `binder_slot` ")")~"},
    {23, "exists_op", K::normal, R"~("exists" `typed_binder` "." `condition`)~"},
    {24, "temporal_op", K::normal, R"~(`once_op` / `previous_op`)~"},
    {25, "once_op", K::normal, R"~("formerly" `within` `atom`)~"},
    {26, "previous_op", K::normal, R"~("previous" `within` `atom`)~"},
    {27, "atom", K::normal, R"~("(" `condition` ")" / `tp_op` / `call` / `refinable` / `comparison`)~"},
    {28, "qualified_action", K::normal, R"~(`ident` ("::" `ident`)* "::" `string`)~"},
    {29, "predicate", K::normal, R"~(`qualified_action` "::" `event_kind` "{" `named_arg_list`? "}")~"},
    {30, "event_kind", K::normal, R"~(`ident`)~"},
    {31, "named_arg_list", K::normal, R"~(`named_arg` ("," `named_arg`)*)~"},
    {32, "named_arg", K::normal, R"~(`field_path` ":" `term`)~"},
    {33, "field_path", K::normal, R"~(`ident` ("." `ident`)*)~"},
    {34, "comparison", K::normal, R"~(`term` `cmp_op` `term`)~"},
    {35, "cmp_op", K::normal, R"~("<=" / ">=" / "!=" / "==" / "<" / ">")~"},
    {36, "agg_expr", K::normal, R"~(`sum_expr` / `count_expr` / `call`)~"},
    {37, "sum_expr", K::normal, R"~("sum" `binder_slot` `for_binders` "where" `condition`)~"},
    {38, "count_expr", K::normal, R"~("count" `for_binders` "where" `condition`)~"},
    {39, "for_binders", K::normal, R"~("for" `typed_binder` ("," `typed_binder`)* ".")~"},
    {40, "typed_binder", K::normal, R"~("(" `binder_slot` ":" `type_expr` ")")~"},
    {41, "type_expr", K::normal, R"~(`ident` ("::" `ident`)*)~"},
    {42, "within", K::normal, R"~("within" `within_payload`)~"},
    {43, "within_payload", K::normal, R"~(`param_ref` / `integer` `time_unit`)~"},
    {44, "time_unit", K::normal, R"~("s" / "m" / "h" / "d")~"},
    {45, "call", K::normal, R"~(`ident` "(" `call_arg_list`? ")")~"},
    {46, "call_arg_list", K::normal, R"~(`call_arg` ("," `call_arg`)*)~"},
    {47, "call_arg", K::normal, R"~(`interval_lit` / `condition` / `term`)~"},
    {48, "interval_lit", K::normal, R"~(`integer` `time_unit`)~"},
    {49, "term", K::normal,
     R"~(`entity` / `decimal_lit` / `paren_agg` / `agg_expr` / `integer` / `string` / `kw_true` / `kw_false` / `array` / `context_field` / `scope_field` / `wildcard` / `param_ref` / `binder_ref` / `ident`)~"},
    {50, "paren_agg", K::normal, R"~("(" `agg_expr` ")")~"},
    {51, "entity", K::normal, R"~(`ident` ("::" `ident`)* "::" `string`)~"},
    {52, "decimal_lit", K::normal, R"~("decimal" "(" `string` ")")~"},
    {53, "array", K::normal, R"~("[" (`term` ("," `term`)*)? "]")~"},
    {54, "context_field", K::normal, R"~("context" ("." `ident`)+)~"},
    {55, "scope_field", K::normal, R"~(`scope_root` ("." `ident`)*)~"},
    {56, "scope_root", K::atomic, R"~(("principal" / "resource") !("a".."z" / "A".."Z" / "0".."9" / "_"))~"},
    {57, "wildcard", K::normal, R"~("*")~"},
};

// Adding a row without raising TEMPORAL_RULE_COUNT, or the reverse, fails compilation here; only
// the count is checked, not that each row's number matches its position or its TemporalRule value.
static_assert(std::size(ROWS) == TEMPORAL_RULE_COUNT);

}  // namespace

// The table is compiled once, on the first call, into a function-local static that every later
// call shares; C++ guarantees that this first initialization runs only once even when threads
// race. The compiled grammar marks string for fail-fast after an unterminated match and treats
// condition and array as levelled rules whose nesting is capped at LEVELLED_RULE_NESTING.
const peg::Grammar& TemporalGrammar::grammar() {
    // Stray quotes in a body would otherwise make string attempts quadratic.
    // Conditions nest through `condition`, arrays through `array`.
    static const peg::Grammar compiled(
        ROWS, {.fail_fast_after_unterminated = {static_cast<std::uint16_t>(TemporalRule::string)},
               .level_rules = {static_cast<std::uint16_t>(TemporalRule::condition),
                               static_cast<std::uint16_t>(TemporalRule::array)},
               .max_rule_nesting = peg::LEVELLED_RULE_NESTING});
    // The reference stays valid for the rest of the program, so callers may hold it.
    return compiled;
}

// Parses text from the given start rule and returns either the rule matches or the grammar's
// error; the grammar is compiled on the first call.
std::expected<std::vector<peg::RuleMatch>, peg::GrammarError> TemporalGrammar::parse(TemporalRule start,
                                                                                     std::string_view text) {
    // When a source call budget is active, the parse receives that budget. With no budget, it
    // falls back to the overload without one, so parsing never requires a budget to be set up.
    if (peg::CallBudget* budget = SourceCallBudget::current()) {
        return grammar().parse(static_cast<std::uint16_t>(start), text, *budget);
    }
    return grammar().parse(static_cast<std::uint16_t>(start), text);
}

// Looks the name up in the same compiled grammar, converting the enum to its numeric rule index
// the same way parse does, so it also triggers compilation if nothing has run yet.
std::string_view TemporalGrammar::rule_name(TemporalRule rule) {
    return grammar().rule_name(static_cast<std::uint16_t>(rule));
}

}  // namespace kestrum
