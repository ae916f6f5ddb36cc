#include "interpreter/request.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace kestrum {

namespace {

constexpr int PLAIN_MIN_EXPONENT = -5;
constexpr int PLAIN_MAX_EXPONENT = 15;

// The action type of a request whose action text holds no "::".
constexpr std::string_view BARE_ACTION_TYPE = "Action";

}  // namespace

std::string float_decimal_text(double value) {
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (!std::isfinite(value)) {
        // The reader never yields these; keep a readable text all the same.
        return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    }
    // Shortest round-trip digits, as d.ddde±x.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific);
    const std::string_view scientific(buffer, result.ptr - buffer);
    const auto e = scientific.find('e');
    std::string digits;
    for (char c : scientific.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(e + 1);
    const bool negative_exponent = exponent_text[0] == '-';
    if (exponent_text[0] == '+' || exponent_text[0] == '-') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;

    std::string out = value < 0 ? "-" : "";
    const int count = static_cast<int>(digits.size());
    if (exponent >= PLAIN_MIN_EXPONENT && exponent <= PLAIN_MAX_EXPONENT) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (exponent + 1 >= count) {
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

Value json_to_value(const JsonValue& json) {
    // Nesting is bounded by the reader, so plain recursion is safe here.
    struct Visitor {
        Value operator()(std::nullptr_t) const { return Value::of_null(); }
        Value operator()(bool b) const { return Value::of_bool(b); }
        Value operator()(std::uint64_t n) const {
            if (n <= static_cast<std::uint64_t>(INT64_MAX)) return Value::of_long(static_cast<std::int64_t>(n));
            return Value::of_decimal(fmt::format("{}", n));
        }
        Value operator()(std::int64_t n) const { return Value::of_long(n); }
        Value operator()(double d) const { return Value::of_decimal(float_decimal_text(d)); }
        Value operator()(const std::string& s) const { return Value::of_str(s); }
        Value operator()(const JsonValue::Array& a) const {
            Value::Array elements;
            elements.reserve(a.size());
            for (const auto& e : a) elements.push_back(json_to_value(e));
            return Value::of_array(std::move(elements));
        }
        Value operator()(const JsonValue::Object& o) const {
            Value::Record fields;
            for (const auto& [key, member] : o) fields.insert_or_assign(key, json_to_value(member));
            return Value::of_record(std::move(fields));
        }
    };
    return std::visit(Visitor{}, json.data);
}

std::expected<TraceEvent, std::string> build_request(std::string_view action,
                                                     std::string_view principal,
                                                     std::string_view resource,
                                                     std::string_view input_json,
                                                     const FieldSelection* kept_args) {
    TraceEvent event = event_from_action(action, "request");
    // Only a text without "::" leaves the path empty. Cedar decides such a
    // request as `Action::"<text>"`, so the history records that same action:
    // a predicate `Action::"<text>"::request{}` must match it.
    if (event.action_path.empty()) event.action_path.emplace_back(BARE_ACTION_TYPE);
    event = set_principal_from_text(std::move(event), principal);
    event = set_resource_from_text(std::move(event), resource);

    auto input = read_json_value(input_json);
    if (!input) return std::unexpected(input.error().text());
    if (input->if_record() == nullptr) return std::unexpected(std::string(INPUT_NOT_OBJECT));
    // The history reads the arguments, the policies the context: each keeps
    // its own record. An empty object adds neither.
    if (!input->if_record()->empty()) {
        if (kept_args == nullptr) {
            event.args.insert_or_assign("input", *input);
        } else if (auto kept = kept_args->select_field("input", *input)) {
            event.args.insert_or_assign("input", *std::move(kept));
        }
        event.request_context.insert_or_assign("input", *std::move(input));
    }
    return event;
}

}  // namespace kestrum
