// The policy grammar table, one row per rule.
#include "parser/grammar.h"

namespace kestrum {
namespace {

using K = peg::RuleKind;

// The word-boundary test that ends every keyword.
#define BOUNDARY R"~( !("a".."z" / "A".."Z" / "0".."9" / "_"))~"

// Builds the policy grammar from a constant table of rows, each holding a rule number, a display
// name, a rule kind and the rule's expression text, and compiles that table lazily into two static
// peg::Grammar objects. The two share the same rows and options and differ only in
// skip_unstartable_runs. parse starts at the given rule and uses the thread's innermost
// SourceCallBudget when a budget scope is live. SourceCallBudget scopes link through a
// thread-local pointer, each keeping the one it replaced, so they must end in the reverse order
// they began, as automatic objects do.
constexpr peg::RuleRow ROWS[] = {
    peg::EOI_ROW,
    peg::WHITESPACE_ROW,
    peg::COMMENT_ROW,
    {3, "ident_start", K::silent, R"~("a".."z" / "A".."Z" / "_")~"},
    {4, "ident_cont", K::silent, R"~("a".."z" / "A".."Z" / "0".."9" / "_")~"},
    {5, "ident", K::atomic, R"~(`ident_start` `ident_cont`*)~"},
    {6, "kw_def", K::atomic, R"~("def")~" BOUNDARY},
    {7, "kw_def_cedar", K::atomic, R"~("cedar")~" BOUNDARY},
    {8, "kw_def_temporal", K::atomic, R"~("temporal")~" BOUNDARY},
    {9, "kw_true", K::atomic, R"~("true")~" BOUNDARY},
    {10, "kw_false", K::atomic, R"~("false")~" BOUNDARY},
    {11, "kw_if", K::atomic, R"~("if")~" BOUNDARY},
    {12, "kw_then", K::atomic, R"~("then")~" BOUNDARY},
    {13, "kw_else", K::atomic, R"~("else")~" BOUNDARY},
    {14, "kw_in", K::atomic, R"~("in")~" BOUNDARY},
    {15, "kw_has", K::atomic, R"~("has")~" BOUNDARY},
    {16, "kw_like", K::atomic, R"~("like")~" BOUNDARY},
    {17, "kw_is", K::atomic, R"~("is")~" BOUNDARY},
    {18, "kw_permit", K::atomic, R"~("permit")~" BOUNDARY},
    {19, "kw_forbid", K::atomic, R"~("forbid")~" BOUNDARY},
    {20, "kw_when", K::atomic, R"~("when")~" BOUNDARY},
    {21, "kw_unless", K::atomic, R"~("unless")~" BOUNDARY},
    {22, "kw_principal", K::atomic, R"~("principal")~" BOUNDARY},
    {23, "kw_action", K::atomic, R"~("action")~" BOUNDARY},
    {24, "kw_resource", K::atomic, R"~("resource")~" BOUNDARY},
    {25, "kw_context", K::atomic, R"~("context")~" BOUNDARY},
    {26, "number", K::atomic, R"~("0".."9"+)~"},
    {27, "string", K::atomic, R"~(U+0022 (U+005C ANY / !U+0022 !U+005C ANY)* U+0022)~"},
    {28, "slot_principal", K::atomic, R"~("?principal")~" BOUNDARY},
    {29, "slot_resource", K::atomic, R"~("?resource")~" BOUNDARY},
    {30, "slot_other", K::atomic, R"~("?" ("a".."z" / "A".."Z" / "_") ("a".."z" / "A".."Z" / "0".."9" / "_")*)~"},
    {31, "common_ident", K::compound_atomic,
     R"~(`kw_permit` / `kw_forbid` / `kw_when` / `kw_unless` / `kw_in` / `kw_has` / `kw_like` / `kw_is` / `kw_then` / `kw_else` / `kw_principal` / `kw_action` / `kw_resource` / `kw_context` / `bare_ident`)~"},
    {32, "special_ident", K::compound_atomic, R"~(`kw_if` / `kw_true` / `kw_false`)~"},
    {33, "any_ident", K::compound_atomic, R"~(`special_ident` / `common_ident`)~"},
    {34, "bare_ident", K::atomic,
     R"~(!(("true" / "false" / "if" / "then" / "else" / "in" / "has" / "like" / "is" / "permit" / "forbid" / "when" / "unless" / "principal" / "action" / "resource" / "context") !`ident_cont`) `ident_start` `ident_cont`*)~"},
    {35, "policy_entry", K::normal, R"~(SOI `policy` `EOI`)~"},
    {36, "expr_entry", K::normal, R"~(SOI `expr` `EOI`)~"},
    {37, "policies", K::normal, R"~(SOI (`def_decl` / `policy`)* `EOI`)~"},
    {38, "def_decl", K::normal,
     R"~(`kw_def` `def_kind` `ident` "(" `param_list`? ")" "{" `block_inner` "}" ";")~"},
    {39, "def_kind", K::normal, R"~(`kw_def_cedar` / `kw_def_temporal`)~"},
    {40, "param_list", K::normal, R"~(`param` ("," `param`)*)~"},
    {41, "param", K::compound_atomic, R"~("?" `ident`)~"},
    {42, "policy", K::normal, R"~(`annotation`* `effect` "(" `scope` ")" `cond`* ";")~"},
    {43, "effect", K::normal, R"~(`any_ident`)~"},
    {44, "scope", K::normal, R"~((`variable_def` ("," `variable_def`)*)? ","?)~"},
    {45, "annotation", K::normal, R"~("@" `any_ident` ("(" `string` ")")?)~"},
    {46, "variable_def", K::normal, R"~(`any_ident` (":" `name`)? (`kw_is` `add`)? (`rel_op` `expr`)?)~"},
    {47, "cond", K::normal, R"~(`cond_kw` (`extension_marker` / `guardrails_tag`? "{" `expr` "}"))~"},
    {48, "cond_kw", K::normal, R"~(`any_ident`)~"},
    {49, "extension_marker", K::normal, R"~(`dialect_tag` "{" `block_inner` "}")~"},
    {50, "dialect_tag", K::atomic, R"~("temporal")~" BOUNDARY},
    {51, "guardrails_tag", K::atomic, R"~("guardrails")~" BOUNDARY},
    {52, "block_inner", K::atomic, R"~((`string` / "{" `block_inner` "}" / !"{" !"}" ANY)*)~"},
    {53, "expr", K::normal, R"~(`if_expr` / `or`)~"},
    {54, "if_expr", K::normal, R"~(`kw_if` `expr` `kw_then` `expr` `kw_else` `expr`)~"},
    {55, "or", K::normal, R"~(`and` ("||" `and`)*)~"},
    {56, "and", K::normal, R"~(`rel` ("&&" `rel`)*)~"},
    {57, "rel", K::normal, R"~(`add` (`has_tail` / `like_tail` / `is_tail` / `rel_op_tail`)?)~"},
    {58, "rel_op_tail", K::normal, R"~((`rel_op` `add`)+)~"},
    {59, "has_tail", K::normal, R"~(`kw_has` `has_rhs`)~"},
    {60, "has_rhs", K::normal, R"~(`has_if_rhs` / `add`)~"},
    {61, "has_if_rhs", K::normal, R"~(`kw_if` `mem_access`*)~"},
    {62, "like_tail", K::normal, R"~(`kw_like` `add`)~"},
    {63, "is_tail", K::normal, R"~(`kw_is` `add` (`kw_in` `add`)?)~"},
    {64, "rel_op", K::normal, R"~("<=" / ">=" / "!=" / "==" / "<" / ">" / `kw_in` / "=")~"},
    {65, "add", K::normal, R"~(`mult` (`add_op` `mult`)*)~"},
    {66, "mult", K::normal, R"~(`unary` (`mult_op` `unary`)*)~"},
    {67, "add_op", K::normal, R"~("+" / "-")~"},
    {68, "mult_op", K::normal, R"~("*" / "/" / "%")~"},
    {69, "unary", K::normal, R"~((`bang_run` / `dash_run`)? `member`)~"},
    {70, "bang_run", K::normal, R"~("!"+)~"},
    {71, "dash_run", K::normal, R"~("-"+)~"},
    {72, "member", K::normal, R"~(`primary` `mem_access`*)~"},
    {73, "mem_access", K::normal, R"~(`access_field` / `access_call` / `access_index`)~"},
    {74, "access_field", K::normal, R"~("." `any_ident`)~"},
    {75, "access_call", K::normal, R"~("(" (`expr` ("," `expr`)*)? ","? ")")~"},
    {76, "access_index", K::normal, R"~("[" `expr` "]")~"},
    {77, "primary", K::normal,
     R"~(`extension_marker` / `literal` / `slot` / `ref_` / `name` / `paren_expr` / `list` / `record`)~"},
    {78, "paren_expr", K::normal, R"~("(" `expr` ")")~"},
    {79, "list", K::normal, R"~("[" (`expr` ("," `expr`)*)? ","? "]")~"},
    {80, "record", K::normal, R"~("{" (`rec_init` ("," `rec_init`)*)? ","? "}")~"},
    {81, "rec_init", K::normal, R"~(`rec_init_if` / `rec_init_expr`)~"},
    {82, "rec_init_if", K::normal, R"~(`kw_if` ":" `expr`)~"},
    {83, "rec_init_expr", K::normal, R"~(`expr` ":" `expr`)~"},
    {84, "name", K::normal, R"~(`any_ident` ("::" `any_ident`)+ / `common_ident`)~"},
    {85, "ref_", K::normal, R"~(`name` "::" (`string` / `ref_record`))~"},
    {86, "ref_record", K::normal, R"~("{" (`ref_init` ("," `ref_init`)*)? ","? "}")~"},
    {87, "ref_init", K::normal, R"~(`any_ident` ":" `literal`)~"},
    {88, "slot", K::normal, R"~(`slot_principal` / `slot_resource` / `slot_other`)~"},
    {89, "literal", K::normal, R"~(`kw_true` / `kw_false` / `number` / `string`)~"},
};

#undef BOUNDARY

// This checks only the row count (90). The number written in each row must also match its
// PolicyRule enumerator, since parse and rule_name cast a PolicyRule straight to a rule number.
static_assert(std::size(ROWS) == POLICY_RULE_COUNT);

}  // namespace

// Stray quotes in a raw block would otherwise make string attempts quadratic.
constexpr std::uint16_t FAIL_FAST[] = {static_cast<std::uint16_t>(PolicyRule::string)};

// Every parenthesis, bracket, brace, call and conditional nests through
// `expr`; braces in a block's raw text through `block_inner`.
peg::GrammarOptions policy_options() {
    // The options are built fresh on each call, so one_by_one_grammar can change its own copy
    // without touching the grammar that grammar() compiles.
    return {.fail_fast_after_unterminated = {std::begin(FAIL_FAST), std::end(FAIL_FAST)},
            .level_rules = {static_cast<std::uint16_t>(PolicyRule::expr),
                            static_cast<std::uint16_t>(PolicyRule::block_inner)},
            .max_rule_nesting = peg::LEVELLED_RULE_NESTING};
}

const peg::Grammar& PolicyGrammar::grammar() {
    // A function-local static is compiled on the first call, with thread-safe initialisation, and
    // every later call returns the same object.
    static const peg::Grammar compiled(ROWS, policy_options());
    return compiled;
}

const peg::Grammar& PolicyGrammar::one_by_one_grammar() {
    static const peg::Grammar compiled = [] {
        peg::GrammarOptions options = policy_options();
        // This is the only way it differs from grammar(). It makes the table be tried alternative
        // by alternative, so the two grammars can be compared call for call.
        options.skip_unstartable_runs = false;
        return peg::Grammar(ROWS, std::move(options));
    }();
    return compiled;
}

namespace {
// This is thread-local, so a budget set up on one thread never limits parses on another. Null
// means no scope is live and parses run without a budget.
thread_local peg::CallBudget* current_budget = nullptr;
}  // namespace

// Keeps the budget that was innermost until now, then installs its own, sized by the whole source
// length.
SourceCallBudget::SourceCallBudget(std::size_t source_size) : budget_(source_size), outer_(current_budget) {
    current_budget = &budget_;
}

// Puts the outer budget back. If scopes ended out of order, the pointer would be left at a budget
// that no longer exists.
SourceCallBudget::~SourceCallBudget() { current_budget = outer_; }

peg::CallBudget* SourceCallBudget::current() { return current_budget; }

std::expected<std::vector<peg::RuleMatch>, peg::GrammarError> PolicyGrammar::parse(PolicyRule start,
                                                                                   std::string_view text) {
    // Inside a scope, every parse on this thread, whatever its start rule, draws from the same
    // shared budget, so the calls for several policies and bodies add up.
    if (peg::CallBudget* budget = SourceCallBudget::current()) {
        return grammar().parse(static_cast<std::uint16_t>(start), text, *budget);
    }
    return grammar().parse(static_cast<std::uint16_t>(start), text);
}

// Reads the display name from the compiled table, so `or_` gives "or".
std::string_view PolicyGrammar::rule_name(PolicyRule rule) {
    return grammar().rule_name(static_cast<std::uint16_t>(rule));
}

}  // namespace kestrum
