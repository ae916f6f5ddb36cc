// EventSchemaGrammar: the recogniser for event-schema texts.
//
//   EventSchemaGrammar::parse(EventSchemaRule::schema_entry, text)
//     -> the match tree (one `schema_entry` match over the whole text), or a
//        peg::GrammarError whose display_text users read as is.
//   EventSchemaGrammar::rule_name(rule) -> the rule's display name.
// Rule numbers are fixed: error lists sort by them.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "peg/peg.h"

namespace kestrum {

enum class EventSchemaRule : std::uint16_t {
    EOI, WHITESPACE, COMMENT, ident, schema_entry, max_window_decl, kw_max_window, interval,
    integer, time_unit, event_decl, decision_marker, kw_decision, kw_event, binder, event_kind,
    field_list, field, spread, named_field, pin_marker, kw_pin, pin_rhs, pin_scope,
    pin_scope_root, pin_context, type_expr, selector_call, record_type, concrete_type, selector,
    sel_inputs, sel_outputs, sel_principal_type, sel_resource_type, binder_ref,
};

inline constexpr std::size_t EVENT_SCHEMA_RULE_COUNT = 36;

struct EventSchemaGrammar {
    static std::expected<std::vector<peg::RuleMatch>, peg::GrammarError> parse(EventSchemaRule start,
                                                                               std::string_view text);
    static std::string_view rule_name(EventSchemaRule rule);
    static const peg::Grammar& grammar();
};

}  // namespace kestrum
