// PolicyGrammar: the recogniser for policy sources, macro libraries and the
// bodies of "def cedar" definitions.
//
//   PolicyGrammar::parse(PolicyRule::policies, text)    a whole source or macro library
//   PolicyGrammar::parse(PolicyRule::expr_entry, text)  a "def cedar" body
//     -> the match tree (one match for the start rule), or a peg::GrammarError.
//   Both draw from the thread's SourceCallBudget when one is live.
//   PolicyGrammar::rule_name(rule) -> the rule's display name.
// Rule numbers are fixed: error lists sort by them. The rules named "or" and
// "and" are the enumerators `or_` and `and_` (the display names stay).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "peg/peg.h"

namespace kestrum {

enum class PolicyRule : std::uint16_t {
    EOI, WHITESPACE, COMMENT, ident_start, ident_cont, ident, kw_def, kw_def_cedar,
    kw_def_temporal, kw_true, kw_false, kw_if, kw_then, kw_else, kw_in, kw_has, kw_like, kw_is,
    kw_permit, kw_forbid, kw_when, kw_unless, kw_principal, kw_action, kw_resource, kw_context,
    number, string, slot_principal, slot_resource, slot_other, common_ident, special_ident,
    any_ident, bare_ident, policy_entry, expr_entry, policies, def_decl, def_kind, param_list,
    param, policy, effect, scope, annotation, variable_def, cond, cond_kw, extension_marker,
    dialect_tag, guardrails_tag, block_inner, expr, if_expr, or_, and_, rel, rel_op_tail,
    has_tail, has_rhs, has_if_rhs, like_tail, is_tail, rel_op, add, mult, add_op, mult_op, unary,
    bang_run, dash_run, member, mem_access, access_field, access_call, access_index, primary,
    paren_expr, list, record, rec_init, rec_init_if, rec_init_expr, name, ref_, ref_record,
    ref_init, slot, literal,
};

inline constexpr std::size_t POLICY_RULE_COUNT = 90;

// While alive, every PolicyGrammar and TemporalGrammar parse on this thread
// draws its rule calls from one peg::CallBudget sized by the whole source
// text: the reader of a source sets it up, so that its policies, `def` bodies
// and temporal blocks share one budget. Scopes nest; the innermost counts.
class SourceCallBudget {
public:
    explicit SourceCallBudget(std::size_t source_size);
    ~SourceCallBudget();
    SourceCallBudget(const SourceCallBudget&) = delete;
    SourceCallBudget& operator=(const SourceCallBudget&) = delete;

    bool exhausted() const { return budget_.exhausted(); }
    // The innermost live budget of this thread, or null.
    static peg::CallBudget* current();

private:
    peg::CallBudget budget_;
    peg::CallBudget* outer_;
};

struct PolicyGrammar {
    static std::expected<std::vector<peg::RuleMatch>, peg::GrammarError> parse(PolicyRule start,
                                                                               std::string_view text);
    static std::string_view rule_name(PolicyRule rule);
    static const peg::Grammar& grammar();
    // The same table with runs of alternatives that cannot begin at the next
    // byte tried one by one: what `grammar()` is checked against, to the call.
    static const peg::Grammar& one_by_one_grammar();
};

}  // namespace kestrum
