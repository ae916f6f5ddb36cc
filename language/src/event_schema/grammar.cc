// The event-schema grammar table, one row per rule.
#include "event_schema/grammar.h"

#include "extension/temporal/ident_row.h"

namespace kestrum {
namespace {

using K = peg::RuleKind;

// The word-boundary test that ends every keyword.
#define BOUNDARY R"~( !("a".."z" / "A".."Z" / "0".."9" / "_"))~"

// Each row pairs a rule number with its name, kind and PEG body, and the number must equal both
// the row's position and the matching EventSchemaRule value, because parse.cc casts match numbers
// straight back to that enum. Rows 0 to 3 are shared rows and the rest are this grammar's own.
// Keywords end in BOUNDARY, so for example "eventX" does not match kw_event. Ordered choices
// commit to their first success: `selector_call` is tried before `concrete_type`, and `spread`
// before `named_field`. `pin_marker` applies only when an identifier and a colon follow `pin`.
constexpr peg::RuleRow ROWS[] = {
    peg::EOI_ROW,
    peg::WHITESPACE_ROW,
    peg::COMMENT_ROW,
    IDENT_ROW,
    {4, "schema_entry", K::normal, R"~(SOI `max_window_decl`? `event_decl`* `EOI`)~"},
    {5, "max_window_decl", K::normal, R"~(`kw_max_window` "=" `interval`)~"},
    {6, "kw_max_window", K::atomic, R"~("max_window")~" BOUNDARY},
    {7, "interval", K::normal, R"~(`integer` `time_unit`)~"},
    {8, "integer", K::atomic, R"~("0".."9"+)~"},
    {9, "time_unit", K::normal, R"~("s" / "m" / "h" / "d")~"},
    {10, "event_decl", K::normal,
     R"~(`decision_marker`? `kw_event` "<" `binder` ">" "::" `event_kind` "{" `field_list`? "}")~"},
    {11, "decision_marker", K::normal, R"~(`kw_decision`)~"},
    {12, "kw_decision", K::atomic, R"~("decision")~" BOUNDARY},
    {13, "kw_event", K::atomic, R"~("event")~" BOUNDARY},
    {14, "binder", K::normal, R"~(`ident`)~"},
    {15, "event_kind", K::normal, R"~(`ident`)~"},
    {16, "field_list", K::normal, R"~(`field` ("," `field`)* ","?)~"},
    {17, "field", K::normal, R"~(`spread` / `named_field`)~"},
    {18, "spread", K::normal, R"~("..." `selector` "(" `binder_ref` ")")~"},
    {19, "named_field", K::normal, R"~(`pin_marker`? `ident` ":" `type_expr` `pin_rhs`?)~"},
    {20, "pin_marker", K::normal, R"~(`kw_pin` &(`ident` ":"))~"},
    {21, "kw_pin", K::atomic, R"~("pin")~" BOUNDARY},
    {22, "pin_rhs", K::normal, R"~("=" (`pin_scope` / `pin_context`))~"},
    {23, "pin_scope", K::normal, R"~(`pin_scope_root` ("." `ident`)*)~"},
    {24, "pin_scope_root", K::atomic, R"~(("principal" / "resource"))~" BOUNDARY},
    {25, "pin_context", K::normal, R"~("context" ("." `ident`)+)~"},
    {26, "type_expr", K::normal, R"~(`selector_call` / `record_type` / `concrete_type`)~"},
    {27, "selector_call", K::normal, R"~(`selector` "(" `binder_ref` ")")~"},
    {28, "record_type", K::normal, R"~("{" `field_list`? "}")~"},
    {29, "concrete_type", K::normal, R"~(`ident` ("::" `ident`)*)~"},
    {30, "selector", K::normal, R"~(`sel_inputs` / `sel_outputs` / `sel_principal_type` / `sel_resource_type`)~"},
    {31, "sel_inputs", K::atomic, R"~("inputs")~" BOUNDARY},
    {32, "sel_outputs", K::atomic, R"~("outputs")~" BOUNDARY},
    {33, "sel_principal_type", K::atomic, R"~("principalType")~" BOUNDARY},
    {34, "sel_resource_type", K::atomic, R"~("resourceType")~" BOUNDARY},
    {35, "binder_ref", K::normal, R"~(`ident`)~"},
};

#undef BOUNDARY

// This checks only the row count (36) against the enum. It does not check that each row's number
// matches its position.
static_assert(std::size(ROWS) == EVENT_SCHEMA_RULE_COUNT);

}  // namespace

const peg::Grammar& EventSchemaGrammar::grammar() {
    // A function-local static, so the table is compiled on the first call and every later call,
    // including parse and rule_name, reuses the same grammar.
    static const peg::Grammar compiled(ROWS);
    return compiled;
}

std::expected<std::vector<peg::RuleMatch>, peg::GrammarError> EventSchemaGrammar::parse(EventSchemaRule start,
                                                                                        std::string_view text) {
    // The start rule is passed as its underlying 16-bit value, which is its row number in ROWS.
    return grammar().parse(static_cast<std::uint16_t>(start), text);
}

std::string_view EventSchemaGrammar::rule_name(EventSchemaRule rule) {
    // The lookup uses the same enum-to-row-number cast as parse, so a name comes from the row at
    // the enumerator's position.
    return grammar().rule_name(static_cast<std::uint16_t>(rule));
}

}  // namespace kestrum
