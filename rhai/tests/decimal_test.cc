// Decimal parsing, printing and arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "rhai/decimal.h"
#include "rhai/rhai.h"

namespace decimal_test {

using rhai::Decimal;

std::string parsed(std::string_view text) {
    auto d = Decimal::parse(text);
    if (!d) return "error: " + d.error();
    return d->to_string();
}

std::string scientific(std::string_view text) {
    auto d = Decimal::parse_scientific(text);
    if (!d) return "error: " + d.error();
    return d->to_string();
}

// Dereferences the parse result without checking it, so every caller here passes text that parses.
Decimal dec(std::string_view text) { return *Decimal::parse(text); }

TEST(Decimal, ParsesAndPrintsPlainNotation) {
    // Sign and underscores are accepted, and a bare point on either side is allowed. The scale
    // stays as written even on zero: "-0.00" prints "0.00". Digits past the 28th fractional place
    // are rounded, so the 29-place input ending in 789 prints ending in 79. Exponents and
    // surrounding spaces are rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"1.50", "1.50"}, {"0.005", "0.005"}, {"-3", "-3"}, {"+7", "7"}, {".5", "0.5"}, {"5.", "5"},
        {"1_000.25", "1000.25"}, {"-0.00", "0.00"}, {"0", "0"},
        {"79228162514264337593543950335", "79228162514264337593543950335"},
        {"79228162514264337593543950336", "error: overflow from too many digits"},
        {"0.12345678901234567890123456789", "0.1234567890123456789012345679"},
        {"", "error: empty"}, {"-", "error: no digits found"}, {"1.2.3", "error: two decimal points"},
        {"12a", "error: unknown character"}, {" 1", "error: unknown character"},
        {"1e5", "error: unknown character"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(parsed(in), out) << in;
}

TEST(Decimal, ParsesScientificNotation) {
    // An exponent shifts the scale: "1.50e1" has scale 2 minus 1 and prints "15.0", while "1e-30"
    // would need scale 30, above the 28 allowed.
    const std::pair<const char*, const char*> cases[] = {
        {"2.5E2", "250"}, {"1E2", "100"}, {"1.5e-3", "0.0015"}, {"1.50e1", "15.0"}, {"1e+2", "100"},
        {"-2.5e1", "-25"}, {"1e-30", "error: Scale exceeds the maximum precision allowed: 30 > 28"},
        {"abc", "error: Failed to parse"}, {"1e", "error: Failed to parse"}, {"1ex", "error: Failed to parse"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(scientific(in), out) << in;
}

TEST(Decimal, ArithmeticKeepsScalesAsWritten) {
    // Sums print as the cases show: 1.50 + 1 gives "2.50", but 1.5 + 0.00 gives "1.5". Products
    // add scales, so 1.50 × 2 is "3.00", except that the zero product prints "0". A quotient that
    // ends early stops there (10 / 4 is "2.5"); others round at 28 places, so 2 / 3 ends in 7.
    EXPECT_EQ(dec("1.5").add(dec("1.25"))->to_string(), "2.75");
    EXPECT_EQ(dec("1.50").add(dec("1"))->to_string(), "2.50");
    EXPECT_EQ(dec("1.5").add(dec("0.00"))->to_string(), "1.5");
    EXPECT_EQ(dec("1.5").sub(dec("2.25"))->to_string(), "-0.75");
    EXPECT_EQ(dec("1.5").mul(dec("1.5"))->to_string(), "2.25");
    EXPECT_EQ(dec("1.50").mul(dec("2"))->to_string(), "3.00");
    EXPECT_EQ(dec("1.50").mul(dec("0"))->to_string(), "0");
    EXPECT_EQ(dec("6.00").div(dec("2"))->to_string(), "3.00");
    EXPECT_EQ(dec("1").div(dec("4"))->to_string(), "0.25");
    EXPECT_EQ(dec("10").div(dec("4"))->to_string(), "2.5");
    EXPECT_EQ(dec("1").div(dec("3"))->to_string(), "0.3333333333333333333333333333");
    EXPECT_EQ(dec("2").div(dec("3"))->to_string(), "0.6666666666666666666666666667");
    EXPECT_EQ(dec("1").div(dec("0.5"))->to_string(), "2");
    // Division by zero gives an empty result, and so does the overflowing sum below.
    EXPECT_FALSE(dec("1").div(dec("0")).has_value());
    EXPECT_EQ(dec("-7.5").rem(dec("2"))->to_string(), "-1.5");
    EXPECT_FALSE(dec("79228162514264337593543950335").add(dec("1")).has_value());
    // The exact product needs 29 fractional places, so it is rounded to 28 and prints as zero with
    // scale 28.
    EXPECT_EQ(dec("0.0000000000000000000000000001").mul(dec("0.1"))->to_string(),
              "0.0000000000000000000000000000");
    EXPECT_EQ(dec("1.5").pow(3)->to_string(), "3.375");
    EXPECT_EQ(dec("1.5").compare(dec("1.50")), 0);
    EXPECT_LT(dec("-2").compare(dec("1")), 0);
}

TEST(Decimal, Rounding) {
    using M = Decimal::RoundMode;
    // HalfEven sends ties to the even digit (2.5 to 2, 3.5 to 4, 1.005 to 1.00) and HalfUp sends
    // them up (1.01). Up rounds any remainder away from zero (1.01 to 2). Asking for more places
    // than the value holds leaves 1.5 as it is.
    EXPECT_EQ(dec("2.5").rounded(0, M::HalfEven).to_string(), "2");
    EXPECT_EQ(dec("3.5").rounded(0, M::HalfEven).to_string(), "4");
    EXPECT_EQ(dec("1.005").rounded(2, M::HalfEven).to_string(), "1.00");
    EXPECT_EQ(dec("1.005").rounded(2, M::HalfUp).to_string(), "1.01");
    EXPECT_EQ(dec("1.01").rounded(0, M::Up).to_string(), "2");
    EXPECT_EQ(dec("1.5").rounded(2, M::HalfEven).to_string(), "1.5");
}

TEST(Decimal, InScripts) {
    rhai::Engine engine;
    auto script = engine.compile(
        "fn evaluate(d) { [d, d + 1, d * d, d / 3, d - d, d == 1.5.to_string(), d > 1, type_of(d)] }");
    ASSERT_TRUE(script.has_value());
    // The decimal argument has scale 2. Mixing it with integer literals keeps decimal arithmetic:
    // 1.50 × 1.50 is 2.2500 and 1.50 / 3 is 0.50. Comparing it with a string yields false, not an
    // error.
    auto r = engine.call_script_function(*script, "evaluate", {rhai::Value(dec("1.50"))});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->to_debug(),
              "[1.50, 2.50, 2.2500, 0.50, 0.00, false, true, \"decimal\"]");
}

}  // namespace
