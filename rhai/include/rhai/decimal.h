// Fixed-point decimal numbers: sign, a 96-bit unsigned mantissa and a scale
// of 0 to 28 fractional digits. The scale is kept as written (1.50 keeps two
// digits) because scripts observe it when the number is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace rhai {

class Decimal {
public:
    using u128 = unsigned __int128;
    static constexpr unsigned MAX_SCALE = 28;
    static constexpr u128 MAX_MANTISSA = (u128(1) << 96) - 1;

    Decimal() = default;
    // nullopt when the mantissa needs more than 96 bits or the scale is over 28.
    static std::optional<Decimal> from_parts(u128 mantissa, unsigned scale, bool negative);
    static Decimal from_int(std::int64_t value);

    // Plain notation: optional sign, digits with at most one point, `_` after
    // the first digit. The error is the reason text ("no digits found", ...).
    static std::expected<Decimal, std::string> parse(std::string_view text);
    // Mantissa in plain notation, then `e`/`E` and a signed exponent.
    static std::expected<Decimal, std::string> parse_scientific(std::string_view text);

    std::string to_string() const;

    u128 mantissa() const { return mantissa_; }
    unsigned scale() const { return scale_; }
    bool negative() const { return negative_; }
    bool is_zero() const { return mantissa_ == 0; }

    // Numeric comparison, ignoring the scale: -1, 0 or 1.
    int compare(const Decimal& other) const;
    bool operator==(const Decimal& other) const { return compare(other) == 0; }

    Decimal negated() const;
    Decimal abs() const { Decimal d = *this; d.negative_ = false; return d; }
    // nullopt on overflow; division and remainder also on a zero divisor.
    std::optional<Decimal> add(const Decimal& other) const;
    std::optional<Decimal> sub(const Decimal& other) const;
    std::optional<Decimal> mul(const Decimal& other) const;
    std::optional<Decimal> div(const Decimal& other) const;
    std::optional<Decimal> rem(const Decimal& other) const;
    std::optional<Decimal> pow(std::int64_t exponent) const;

    // The whole-number part as an integer, truncating; nullopt outside i64.
    std::optional<std::int64_t> to_int() const;
    double to_double() const;
    // Drops trailing fractional zeros.
    Decimal normalized() const;
    // Rounds to `digits` fractional digits; `mode` is one of the RoundMode values.
    enum class RoundMode { HalfEven, Up, Down, HalfUp, HalfDown, Floor, Ceiling };
    Decimal rounded(unsigned digits, RoundMode mode) const;

private:
    u128 mantissa_ = 0;
    std::uint8_t scale_ = 0;
    bool negative_ = false;
};

}  // namespace rhai
