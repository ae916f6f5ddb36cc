/*
 * Implements the text forms, variant names and equality for the library's `Error` variant, plus
 * shorthand constructors. `display` gives the text shown to users for each variant. `debug` joins
 * the variant name from `kind_name` to a payload form. `operator==` compares kinds first and then
 * payloads. `kind_name` indexes a name table by the variant index that `kind()` returns, so the
 * table, the `Kind` enum and the `Value` variant must all list the variants in the same order.
 */
#include "error/error.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/escape.h"
#include "base/overloaded.h"

namespace kestrum {

using base::quoted_debug;

namespace {

// Engine errors are shown by their message only. The doubled braces are fmt's escape for literal
// `{` and `}`.
std::string debug_engine_error(const cedar::Error& error) {
    return fmt::format("Error {{ message: {} }}", quoted_debug(error.message));
}

}  // namespace

const char* kind_name(Error::Kind kind) {
    // There are 14 names, one per `Kind` value from 0 to 13, in variant order. A new variant needs
    // its name added at the matching position.
    static constexpr const char* NAMES[] = {
        "Parse",       "Macro",      "Cedarify", "PolicySet",   "CedarSchema",
        "SchemaSerialize", "McpSchema", "TraceParse", "RequestMissingAction", "ContextRead",
        "EventSchema", "Leaf",       "InvalidDistincter", "PartitioningUnsupported",
    };
    // The lookup has no bounds check, so `kind` must be one of the declared enumerators.
    return NAMES[static_cast<std::size_t>(kind)];
}

// Each variant maps to a location-free line. Parsed, macro and lowering errors use their own
// `display`, and engine errors use their `to_string` text.
std::string Error::display() const {
    return std::visit(
        base::Overloaded{
            [](const Parse& e) { return kestrum::display(e.errors); },
            [](const Macro& e) { return kestrum::display(e.error); },
            [](const Cedarify& e) { return kestrum::display(e.error); },
            [](const PolicySet& e) { return e.error.to_string(); },
            [](const CedarSchema& e) { return e.error.to_string(); },
            [](const SchemaSerialize& e) { return fmt::format("serialize augmented schema: {}", e.text); },
            [](const McpSchema& e) { return fmt::format("MCP schema generation: {}", e.text); },
            [](const TraceParse& e) { return fmt::format("trace parse: {}", e.text); },
            [](const RequestMissingAction&) { return std::string("request has no action"); },
            [](const ContextRead& e) { return fmt::format("context read: {}", e.text); },
            [](const EventSchema& e) { return fmt::format("event schema error: {}", e.text); },
            [](const Leaf& e) { return fmt::format("extension leaf `{}`: {}", e.id, e.message); },
            [](const InvalidDistincter& e) {
                return fmt::format(
                    "invalid distincter `{}`: must be a Cedar identifier ([_A-Za-z][_A-Za-z0-9]*)",
                    e.distincter);
            },
            [](const PartitioningUnsupported&) {
                return std::string(
                    "partitioned temporal evaluation requested but the temporal engine does not "
                    "support partitioning");
            },
        },
        value_);
}

// There are three payload shapes: `(quoted text)` for one-field variants, nothing for the empty
// variants, and `{ id: ..., message: ... }` for `Leaf`. An `EventSchema` with text `bad` becomes
// `EventSchema` followed by the quoted text in parentheses.
std::string Error::debug() const {
    const std::string payload = std::visit(
        base::Overloaded{
            [](const Parse& e) { return fmt::format("({})", debug_string(e.errors)); },
            [](const Macro& e) { return fmt::format("({})", debug_string(e.error)); },
            [](const Cedarify& e) { return fmt::format("({})", debug_string(e.error)); },
            [](const PolicySet& e) { return fmt::format("({})", debug_engine_error(e.error)); },
            [](const CedarSchema& e) { return fmt::format("({})", debug_engine_error(e.error)); },
            [](const SchemaSerialize& e) { return fmt::format("({})", quoted_debug(e.text)); },
            [](const McpSchema& e) { return fmt::format("({})", quoted_debug(e.text)); },
            [](const TraceParse& e) { return fmt::format("({})", quoted_debug(e.text)); },
            [](const RequestMissingAction&) { return std::string(); },
            [](const ContextRead& e) { return fmt::format("({})", quoted_debug(e.text)); },
            [](const EventSchema& e) { return fmt::format("({})", quoted_debug(e.text)); },
            [](const Leaf& e) {
                return fmt::format(" {{ id: {}, message: {} }}", quoted_debug(e.id),
                                   quoted_debug(e.message));
            },
            [](const InvalidDistincter& e) {
                return fmt::format("({})", quoted_debug(e.distincter));
            },
            [](const PartitioningUnsupported&) { return std::string(); },
        },
        value_);
    // The name and payload are joined with no space, except that `Leaf`'s payload begins with its
    // own space.
    return kind_name(kind()) + payload;
}

bool Error::operator==(const Error& other) const {
    // Checking the kind first makes the `std::get` below safe from throwing, because both values
    // then hold the same alternative.
    if (kind() != other.kind()) return false;
    return std::visit(
        [&other](const auto& mine) {
            using T = std::decay_t<decltype(mine)>;
            const T& theirs = std::get<T>(other.value_);
            if constexpr (std::is_same_v<T, Parse>) {
                return mine.errors == theirs.errors;
            } else if constexpr (std::is_same_v<T, Macro> || std::is_same_v<T, Cedarify>) {
                return mine.error == theirs.error;
            } else if constexpr (std::is_same_v<T, PolicySet> || std::is_same_v<T, CedarSchema>) {
                // Engine errors count as equal when their messages match, whatever else they hold.
                return mine.error.message == theirs.error.message;
            } else if constexpr (std::is_same_v<T, Leaf>) {
                return mine.id == theirs.id && mine.message == theirs.message;
            } else if constexpr (std::is_same_v<T, InvalidDistincter>) {
                return mine.distincter == theirs.distincter;
            } else if constexpr (std::is_same_v<T, RequestMissingAction> ||
                                 std::is_same_v<T, PartitioningUnsupported>) {
                // The variants with no fields are equal whenever their kinds match.
                return true;
            } else {
                // The five remaining variants (`SchemaSerialize`, `McpSchema`, `TraceParse`,
                // `ContextRead`, `EventSchema`) each hold a single `text` field, which is compared
                // here.
                return mine.text == theirs.text;
            }
        },
        value_);
}

// Each shorthand wraps its argument in the matching payload struct and converts it through the
// implicit `Error` constructor.
Error parse_error(ParseErrors errors) { return Error(Error::Parse{std::move(errors)}); }
Error macro_error(MacroError error) { return Error(Error::Macro{std::move(error)}); }
Error cedarify_error(CedarifyError error) { return Error(Error::Cedarify{std::move(error)}); }
Error event_schema_error(std::string text) { return Error(Error::EventSchema{std::move(text)}); }

}  // namespace kestrum
