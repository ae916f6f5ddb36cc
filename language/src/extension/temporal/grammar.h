// TemporalGrammar: the recogniser for temporal conditions and the bodies of
// "def temporal" definitions.
//
//   TemporalGrammar::parse(TemporalRule::condition_entry, text)            a temporal block's text
//   TemporalGrammar::parse(TemporalRule::temporal_macro_body_entry, text)  a "def temporal" body
//     -> the match tree (one match for the start rule), or a peg::GrammarError.
//   TemporalGrammar::rule_name(rule) -> the rule's display name.
// Rule numbers are fixed: error lists sort by them.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "peg/peg.h"

namespace kestrum {

enum class TemporalRule : std::uint16_t {
    EOI, WHITESPACE, COMMENT, ident, integer, string, kw_true, kw_false, param_ref, binder_ref,
    binder_slot, condition_entry, temporal_macro_body_entry, condition, conjunct_or_since,
    neg_conjunct, bang, conjunct, sigil_cond, refinable, field_block, parenthesized, tp_op,
    exists_op, temporal_op, once_op, previous_op, atom, qualified_action, predicate, event_kind,
    named_arg_list, named_arg, field_path, comparison, cmp_op, agg_expr, sum_expr, count_expr,
    for_binders, typed_binder, type_expr, within, within_payload, time_unit, call, call_arg_list,
    call_arg, interval_lit, term, paren_agg, entity, decimal_lit, array, context_field,
    scope_field, scope_root, wildcard,
};

inline constexpr std::size_t TEMPORAL_RULE_COUNT = 58;

struct TemporalGrammar {
    static std::expected<std::vector<peg::RuleMatch>, peg::GrammarError> parse(TemporalRule start,
                                                                               std::string_view text);
    static std::string_view rule_name(TemporalRule rule);
    static const peg::Grammar& grammar();
};

}  // namespace kestrum
