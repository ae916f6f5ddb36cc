// The event-schema reader: runs the event-schema grammar over a text and
// builds the `EventSchemaDef`, checking what the grammar cannot (selector
// arguments name the event's binder, the window cap is positive and fits,
// pins are written consistently). Failures are message texts; the first in
// source order wins and nothing partial is returned.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "event_schema/ast.h"
#include "peg/peg.h"

namespace kestrum {

// A leading UTF-8 byte-order mark is dropped first; spans count from after it.
std::expected<EventSchemaDef, std::string> parse_event_schema(std::string_view text);

// One `field` match of the event whose action binder is `binder`; `text` is
// the text the grammar was given.
std::expected<FieldDecl, std::string> build_field_decl(const peg::RuleMatch& field,
                                                       std::string_view binder,
                                                       std::string_view text);

Selector build_selector(const peg::RuleMatch& selector);

}  // namespace kestrum
