// Our JSON reader, for the request inputs that arrive from the host.
//
// - Objects keep their keys in document order; a repeated key keeps its first
//   position and the value of its last occurrence.
// - Integers are told apart from floating-point numbers by how they are
//   written: a number without fraction or exponent is an unsigned 64-bit
//   integer when positive and a signed one when negative, unless it does not
//   fit (or is "-0"), in which case it is read as a 64-bit float like every
//   number with a fraction or exponent (correctly rounded).
// - Where the caller names the places of a document that hold decimals
//   (`DecimalPlaces`), a number there, whole or not, is read by its value
//   from its own text, never through a double: `exact_decimal_text`.
// - Arrays and objects nest at most MAX_JSON_NESTING levels, the top level
//   included, which also bounds the reader's recursion.
// - Errors read "{message} at line {line} column {column}": lines count from
//   1, columns are byte positions within the line counted from 1 (0 for an
//   error at the very start of an empty line or text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "interpreter/value.h"

namespace kestrum {

inline constexpr std::size_t MAX_JSON_NESTING = 127;

struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;  // keys unique, document order

    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>
        data;

    // Defaulted out of line: `Object` holds JsonValue itself, which is still
    // incomplete here, and Clang instantiates the members in the class.
    JsonValue();
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();

    bool operator==(const JsonValue&) const;
};

struct JsonError {
    std::string message;  // one of the reader's fixed messages
    std::size_t line = 1;
    std::size_t column = 0;

    // "{} at line {} column {}"
    std::string text() const;
};

std::expected<JsonValue, JsonError> read_json(std::string_view text);

// The places of a document where a schema declares a decimal, walked as the
// reader descends. A null place has no decimal anywhere inside it.
class DecimalPlaces {
public:
    // The places inside the value of an object's member `key`.
    virtual const DecimalPlaces* member(std::string_view key) const = 0;
    // The places inside each element of an array.
    virtual const DecimalPlaces* elements() const = 0;
    // Whether a number right here is a decimal.
    virtual bool is_decimal() const = 0;

protected:
    ~DecimalPlaces() = default;
};

// The interpreter value of the text: the same value as `json_to_value` of
// `read_json`, and the same errors, without building the tree in between.
// Requests read their inputs this way. At a place `decimals` marks, any
// number becomes the Decimal of `exact_decimal_text`, or the Decimal of its
// text as written when no decimal holds its value (which the policy engine
// then refuses). The reader's own errors come first: a number beyond a
// double's range fails there too.
std::expected<Value, JsonError> read_json_value(std::string_view text, const DecimalPlaces* decimals = nullptr);

// A decimal holds at most this many digits after the point and before it
// (the policy engine's decimals: four places, 64 bits).
inline constexpr std::size_t DECIMAL_FRACTION_DIGITS = 4;
inline constexpr std::size_t DECIMAL_INTEGER_DIGITS = 15;

// A JSON number's value in a decimal's notation, its exponent expanded
// exactly and the zeros that carry no value dropped: "1E2" is "100.0",
// "-1.5e-3" is "-0.0015", "2.50" is "2.5", "5" is "5.0", "-0e-9" is "0.0".
// Nullopt when the value needs more digits than a decimal holds on either
// side of the point ("1.00001", "1e16"), so that a huge exponent never
// expands, and for a text that is not a JSON number. Whether a value of
// fifteen integer digits is in range is the engine's to say.
std::optional<std::string> exact_decimal_text(std::string_view number);

// The interpreter value of a tree, by the same rules, as `read_json_value`
// builds it from text: integers stay Long where they fit, other numbers
// become Decimal texts, objects become records ordered by key; never an
// Entity.
Value json_to_value(const JsonValue& json);

// How JSON numbers become values, whichever way the text is read: integers
// stay Long where they fit, other numbers become Decimal texts.
Value json_unsigned_value(std::uint64_t n);
// A float as Decimal text: the shortest digits that read back as the same
// double, in plain notation for magnitudes from 1e-5 up to below 1e16
// ("100.0", "0.00001") and scientific notation otherwise ("1e+16", "1.5e-7").
std::string float_decimal_text(double value);

}  // namespace kestrum
