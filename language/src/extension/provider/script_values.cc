/*
 * Converts interpreter values to script values and back, recursing through arrays and records with
 * a depth counter that stops at SCRIPT_MAX_VALUE_DEPTH. On the way in, every text is checked as
 * UTF-8: strings, field names, entity uids, extension texts and unreadable decimals. The first
 * failure or depth overrun ends the whole conversion with a reason phrase. On the way out, each
 * value is read through its sharing first, and a type with no interpreter form, at any depth,
 * gives nullopt for the whole value.
 */
#include "extension/provider/script_values.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "rhai/decimal.h"

namespace kestrum {
namespace {

constexpr const char* INVALID_TEXT = "holds text that is not valid UTF-8";
// A runtime format string with one placeholder, filled with the depth limit.
constexpr const char* TOO_DEEP = "nests arrays and records deeper than {} levels";

using ToDynamic = std::expected<rhai::Value, std::string>;

// This is the one UTF-8 gate for text entering a script; an invalid sequence anywhere in the text
// fails the value.
ToDynamic text_to_dynamic(std::string text) {
    if (!base::is_valid_utf8(text)) return std::unexpected(INVALID_TEXT);
    return rhai::Value(std::move(text));
}

// A decimal text the engine cannot hold (too many digits, too large a scale,
// not a number at all) reaches the script as the text itself.
ToDynamic decimal_to_dynamic(const std::string& text) {
    // Plain decimal notation is tried first. Only a text holding e or E, such as 1.5e3, is retried
    // as scientific notation.
    if (auto d = rhai::Decimal::parse(text)) return rhai::Value(*d);
    if (text.find_first_of("eE") != std::string::npos) {
        if (auto d = rhai::Decimal::parse_scientific(text)) return rhai::Value(*d);
    }
    // Text that neither parser reads still reaches the script as text, and it must pass the UTF-8
    // check.
    return text_to_dynamic(text);
}

// Recursion is bounded by `depth`, which counts the arrays and records
// entered so far.
ToDynamic to_dynamic(const Value& value, int depth) {
    switch (value.kind()) {
        case Value::Kind::Null: return rhai::Value();
        case Value::Kind::Bool: return rhai::Value(*value.if_bool());
        case Value::Kind::Long: return rhai::Value(*value.if_long());
        case Value::Kind::Decimal: return decimal_to_dynamic(value.if_decimal()->text);
        case Value::Kind::Str: return text_to_dynamic(*value.if_str());
        // An entity becomes its uid text; to_value has no case that makes entities, so it comes
        // back as a string.
        case Value::Kind::Entity: return text_to_dynamic(*entity_uid_text(value));
        case Value::Kind::Extension: return text_to_dynamic(value.if_extension()->text());
        case Value::Kind::Array: {
            // The check comes before entering. The root is at depth 0, so arrays may nest 256
            // levels (depths 0 to 255), and one at depth 256 is refused.
            if (depth >= SCRIPT_MAX_VALUE_DEPTH) {
                return std::unexpected(fmt::format(fmt::runtime(TOO_DEEP), SCRIPT_MAX_VALUE_DEPTH));
            }
            rhai::Array out;
            out.reserve(value.if_array()->size());
            for (const Value& element : *value.if_array()) {
                auto converted = to_dynamic(element, depth + 1);
                // The first failing element's error is returned unchanged, so the reason is the
                // first one met in element order.
                if (!converted) return converted;
                out.push_back(std::move(*converted));
            }
            return rhai::Value(std::move(out));
        }
        case Value::Kind::Record: {
            if (depth >= SCRIPT_MAX_VALUE_DEPTH) {
                return std::unexpected(fmt::format(fmt::runtime(TOO_DEEP), SCRIPT_MAX_VALUE_DEPTH));
            }
            rhai::Map out;
            for (const auto& [name, field] : *value.if_record()) {
                // Field names are script map keys, so they pass the same UTF-8 check as string
                // values.
                if (!base::is_valid_utf8(name)) return std::unexpected(INVALID_TEXT);
                auto converted = to_dynamic(field, depth + 1);
                if (!converted) return converted;
                out.emplace_hint(out.end(), name, std::move(*converted));
            }
            return rhai::Value(std::move(out));
        }
    }
    // Reached only for a kind outside the switch; it gives unit.
    return rhai::Value();
}

std::optional<Value> to_value(const rhai::Value& shared_or_value, int depth) {
    // `read()` comes first, so a shared value converts as its content. Shared elements inside
    // arrays and maps recurse through here too.
    const rhai::Value& value = shared_or_value.read();
    switch (value.type()) {
        case rhai::Type::Unit: return Value::of_null();
        case rhai::Type::Bool: return Value::of_bool(value.as_bool());
        case rhai::Type::Int: return Value::of_long(value.as_int());
        // Decimals come back as their text form, not as the engine's number.
        case rhai::Type::Decimal: return Value::of_decimal(value.as_decimal().to_string());
        case rhai::Type::String: return Value::of_str(value.as_string());
        case rhai::Type::Array: {
            // Unlike the inbound direction, an overrun gives only nullopt, with no reason.
            if (depth >= SCRIPT_MAX_VALUE_DEPTH) return std::nullopt;
            Value::Array out;
            out.reserve(value.as_array().size());
            for (const rhai::Value& element : value.as_array()) {
                auto converted = to_value(element, depth + 1);
                if (!converted) return std::nullopt;
                out.push_back(std::move(*converted));
            }
            return Value::of_array(std::move(out));
        }
        case rhai::Type::Map: {
            if (depth >= SCRIPT_MAX_VALUE_DEPTH) return std::nullopt;
            Value::Record out;
            for (const auto& [key, field] : value.as_map()) {
                auto converted = to_value(field, depth + 1);
                if (!converted) return std::nullopt;
                out.emplace_hint(out.end(), key, std::move(*converted));
            }
            return Value::of_record(std::move(out));
        }
        // Every other engine type has no interpreter form. The nullopt propagates up, so an array
        // or map holding one fails as a whole.
        default: return std::nullopt;
    }
}

}  // namespace

// Both entry points start at depth 0, which is the root.
std::expected<rhai::Value, std::string> value_to_dynamic(const Value& value) {
    return to_dynamic(value, 0);
}

std::optional<Value> dynamic_to_value(const rhai::Value& value) { return to_value(value, 0); }

}  // namespace kestrum
