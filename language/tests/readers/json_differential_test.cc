// Compares our JSON reader with an independent one on generated documents and
// on damaged copies of them: the two must accept and reject the same texts
// and read the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "interpreter/json_reader.h"
#include "interpreter/request.h"

namespace kestrum {
namespace json_differential_test {

using Reference = nlohmann::ordered_json;

// Produces random JSON texts and damaged copies from a single seeded engine, so the same seed
// repeats the same sequence of documents and a failure can be reproduced.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        value(out, 0);
        return out;
    }

    // One to three random byte edits.
    std::string damage(std::string text) {
        // The alphabet holds JSON's structural characters, digits, escape and number characters,
        // letters of the literals, a newline and a control byte, so edits often yield texts that
        // are nearly valid.
        static constexpr std::string_view ALPHABET = "{}[],:\"\\0123456789eE.-+ tfnulx\n\x01";
        const int edits = pick(1, 3);
        for (int k = 0; k < edits; ++k) {
            // An empty text takes position 0; there only an insert changes anything, since erase
            // and overwrite are skipped.
            const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
            const char c = ALPHABET[static_cast<std::size_t>(pick(0, static_cast<int>(ALPHABET.size()) - 1))];
            switch (pick(0, 2)) {
                case 0: if (!text.empty()) text.erase(at, 1); break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: if (!text.empty()) text[at] = c; break;
            }
        }
        return text;
    }

private:
    // Both bounds are inclusive, so `pick(0, 2)` returns 0, 1 or 2.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    void blank(std::string& out) {
        // Two of the six entries are empty, making no whitespace twice as likely as each single
        // kind.
        static constexpr std::string_view BLANKS[] = {"", "", " ", "\n", "\t ", "\r\n"};
        out += BLANKS[pick(0, 5)];
    }

    void string(std::string& out) {
        static constexpr std::string_view PIECES[] = {
            "a", "key", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\u00e9", "\\ud83d\\ude00",
            "\xc3\xa9", "\xe2\x82\xac", " ", "x"};
        out += '"';
        for (int n = pick(0, 4); n > 0; --n) out += PIECES[pick(0, 12)];
        out += '"';
    }

    void number(std::string& out) {
        // The integers sit on both sides of the signed and unsigned 64-bit limits, and 1e-400 is
        // below the smallest double, so both readers' overflow and underflow handling is compared.
        static constexpr std::string_view NUMBERS[] = {
            "0", "7", "-3", "42", "9223372036854775807", "9223372036854775808",
            "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
            "18446744073709551616", "1.5", "-0.25", "1e3", "2.5E-3", "1e-400", "0.1",
            "123456789012345678901234567890", "6.02214076e23"};
        out += NUMBERS[pick(0, 17)];
    }

    void value(std::string& out, int depth) {
        blank(out);
        // From depth 4 on, only kinds 0 to 4 (scalars) are drawn, which bounds nesting. Kinds 2
        // and 3 both give numbers, making numbers twice as likely as other scalars.
        const int kind = pick(0, depth >= 4 ? 4 : 6);
        switch (kind) {
            case 0: out += "null"; break;
            case 1: out += pick(0, 1) ? "true" : "false"; break;
            case 2: case 3: number(out); break;
            case 4: string(out); break;
            case 5: {
                out += '[';
                for (int n = pick(0, 4), i = 0; i < n; ++i) {
                    if (i) out += ',';
                    value(out, depth + 1);
                }
                blank(out);
                out += ']';
                break;
            }
            default: {
                out += '{';
                for (int n = pick(0, 4), i = 0; i < n; ++i) {
                    if (i) out += ',';
                    blank(out);
                    out += '"';
                    // Keys come only from "a" to "d", so duplicate keys appear. The object
                    // comparison then checks that both readers kept the same members in the same
                    // order.
                    out += static_cast<char>('a' + pick(0, 3));  // repeats happen
                    out += '"';
                    blank(out);
                    out += ':';
                    value(out, depth + 1);
                }
                blank(out);
                out += '}';
            }
        }
        blank(out);
    }

    std::mt19937 rng_;
};

// Recurses through arrays and objects alike, since iterating a structured value visits its element
// or member values.
bool has_infinity(const Reference& r) {
    if (r.is_number_float()) return !std::isfinite(r.get<double>());
    if (r.is_structured()) {
        for (const auto& e : r) {
            if (has_infinity(e)) return true;
        }
    }
    return false;
}

// Same shape and values; returns a description of the first difference.
std::string difference(const JsonValue& ours, const Reference& theirs) {
    // Each alternative of our value is checked against the reference's kind and value. An empty
    // result means equal; otherwise it names the first mismatch found.
    struct Visitor {
        const Reference& r;
        std::string operator()(std::nullptr_t) const { return r.is_null() ? "" : "null"; }
        std::string operator()(bool b) const { return r.is_boolean() && r.get<bool>() == b ? "" : "bool"; }
        std::string operator()(std::uint64_t n) const {
            return r.is_number_unsigned() && r.get<std::uint64_t>() == n ? "" : "unsigned " + std::to_string(n);
        }
        std::string operator()(std::int64_t n) const {
            // The integer class must agree too: a number read as signed by one reader and unsigned
            // by the other counts as a difference even when the values are equal.
            return r.is_number_integer() && !r.is_number_unsigned() && r.get<std::int64_t>() == n
                       ? ""
                       : "signed " + std::to_string(n);
        }
        std::string operator()(double d) const {
            // "-0" is a float to us (it has no integer of its own), an integer to them.
            if (d == 0 && std::signbit(d) && r.is_number_integer() && r.get<std::int64_t>() == 0)
                return "";
            return r.is_number_float() && r.get<double>() == d ? "" : "float " + std::to_string(d);
        }
        std::string operator()(const std::string& s) const {
            return r.is_string() && r.get<std::string>() == s ? "" : "string " + s;
        }
        std::string operator()(const JsonValue::Array& a) const {
            if (!r.is_array() || r.size() != a.size()) return "array size";
            for (std::size_t i = 0; i < a.size(); ++i) {
                auto d = difference(a[i], r[i]);
                if (!d.empty()) return d;
            }
            return "";
        }
        // Members are compared by position, key and value, so both readers must keep document
        // order; the reference is an ordered_json for this.
        std::string operator()(const JsonValue::Object& o) const {
            if (!r.is_object() || r.size() != o.size()) return "object size";
            std::size_t i = 0;
            for (auto it = r.begin(); it != r.end(); ++it, ++i) {
                if (it.key() != o[i].first) return "key order " + it.key();
                auto d = difference(o[i].second, it.value());
                if (!d.empty()) return d;
            }
            return "";
        }
    };
    return std::visit(Visitor{theirs}, ours.data);
}

TEST(JsonDifferential, AgreesWithAnIndependentReader) {
    Generator generator(20261213);
    int rejected_damaged = 0;
    // Each of the 10,000 rounds reads the generated document and one damaged copy.
    for (int round = 0; round < 10000; ++round) {
        const std::string document = generator.document();
        for (const std::string& text : {document, generator.damage(document)}) {
            const auto ours = read_json(text);
            // Reading straight into values gives what converting the tree does.
            const auto values = read_json_value(text);
            // The direct reader must match the tree reader on acceptance and on the exact error
            // text.
            ASSERT_EQ(values.has_value(), ours.has_value()) << text;
            if (ours) {
                ASSERT_EQ(*values, json_to_value(*ours)) << text;
            } else {
                ASSERT_EQ(values.error().text(), ours.error().text()) << text;
            }
            Reference theirs;
            bool accepted = true;
            try {
                theirs = Reference::parse(text);
            } catch (const nlohmann::json::exception&) {
                accepted = false;
            }
            // Such texts are skipped before any comparison and are not counted.
            if (accepted && has_infinity(theirs)) continue;  // we refuse infinities
            ASSERT_EQ(ours.has_value(), accepted)
                << text << "\n" << (ours ? std::string("ours accepted") : ours.error().text());
            if (!accepted) {
                ++rejected_damaged;
                continue;
            }
            const auto d = difference(*ours, theirs);
            ASSERT_TRUE(d.empty()) << text << "\n" << d;
        }
    }
    EXPECT_GT(rejected_damaged, 1000);  // the damage does exercise the errors
}

// A random JSON number, the parts of which the plain shift below reads back.
struct WrittenNumber {
    bool negative = false;
    std::string whole, fraction;
    int exponent = 0;
    bool has_exponent = false;

    // For example, negative, whole "12", fraction "50" and exponent -1 give "-12.50e-1".
    std::string text() const {
        std::string out = negative ? "-" : "";
        out += whole;
        if (!fraction.empty()) out += "." + fraction;
        if (has_exponent) out += "e" + std::to_string(exponent);
        return out;
    }

    // The number with its point moved by the exponent, zeros padded and the
    // places' trailing zeros dropped, in a decimal's notation (zero unsigned);
    // nullopt past a decimal's digits.
    std::optional<std::string> shifted() const {
        // Traced: "12.50e-1" gives digits "1250" and point 2 - 1 = 1, so integer "1" and places
        // "250", trimmed to "25", giving "1.25". For "5e-3", point is -2, so three zeros are
        // prefixed: "0005" with point 1 yields "0.005".
        std::string digits = whole + fraction;
        int point = static_cast<int>(whole.size()) + exponent;
        if (point < 1) {
            digits.insert(0, static_cast<std::size_t>(1 - point), '0');
            point = 1;
        }
        // For "7e2": digits "700" with point 3, integer "700", places empty and then "0", giving
        // "700.0".
        if (point > static_cast<int>(digits.size())) digits.append(point - digits.size(), '0');
        std::string integer = digits.substr(0, static_cast<std::size_t>(point));
        std::string places = digits.substr(static_cast<std::size_t>(point));
        // With all zeros, `find_last_not_of` returns npos, and npos + 1 wraps to 0, so every place
        // is erased and "0" is put back below.
        places.erase(std::min(places.find_last_not_of('0') + 1, places.size()));
        if (places.empty()) places = "0";
        // Capping at size - 1 keeps one "0" when the integer part is all zeros.
        integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size() - 1));
        // Past either digit limit, no shifted form exists; the test then expects the decimal's
        // text to be the number exactly as written.
        if (places.size() > DECIMAL_FRACTION_DIGITS || integer.size() > DECIMAL_INTEGER_DIGITS) return std::nullopt;
        // Zero of either sign, such as "-0.000", reads as unsigned "0.0".
        if (integer == "0" && places == "0") return "0.0";
        return (negative ? "-" : "") + integer + "." + places;
    }
};

TEST(JsonDifferential, ADeclaredDecimalIsReadByItsValue) {
    std::mt19937 rng(20261214);
    const auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const auto digits = [&](int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += static_cast<char>('0' + pick(0, 9));
        return out;
    };
    // `a` is declared a decimal, `b` is not.
    struct Places final : DecimalPlaces {
        // The nested type marks a leaf decimal with no members or elements; at the root, only
        // member "a" maps to it.
        struct Decimal final : DecimalPlaces {
            const DecimalPlaces* member(std::string_view) const override { return nullptr; }
            const DecimalPlaces* elements() const override { return nullptr; }
            bool is_decimal() const override { return true; }
        } decimal;
        const DecimalPlaces* member(std::string_view key) const override { return key == "a" ? &decimal : nullptr; }
        const DecimalPlaces* elements() const override { return nullptr; }
        bool is_decimal() const override { return false; }
    } places;
    for (int round = 0; round < 20000; ++round) {
        WrittenNumber number;
        number.negative = pick(0, 1) == 1;
        // The whole part is "0" one time in four; otherwise it is a nonzero digit followed by up
        // to 17 more, so it never has a leading zero.
        number.whole = pick(0, 3) == 0 ? "0" : std::to_string(pick(1, 9)) + digits(pick(0, 17));
        // Trailing zeros now and then, which carry no value.
        if (pick(0, 2) > 0) number.fraction = digits(pick(1, 7)) + std::string(pick(0, 1) * pick(1, 6), '0');
        number.has_exponent = pick(0, 2) == 0;
        if (number.has_exponent) number.exponent = pick(-20, 20);
        const std::string text = number.text();
        // Doubled braces are literal; `{0}` puts the same text in both members, so only the
        // declaration differs between them.
        const auto read = read_json_value(fmt::format(R"({{"a": {0}, "b": {0}}})", text), &places);
        ASSERT_TRUE(read.has_value()) << text;
        const Value::Decimal* exact = read->if_record()->at("a").if_decimal();
        ASSERT_NE(exact, nullptr) << text;
        EXPECT_EQ(exact->text, number.shifted().value_or(text)) << text;
        // The same value as the double a plain reading takes.
        EXPECT_EQ(std::strtod(exact->text.c_str(), nullptr), std::strtod(text.c_str(), nullptr)) << text;
        const auto plain = read_json_value(fmt::format("{}", text));
        ASSERT_TRUE(plain.has_value()) << text;
        // The undeclared member `b` must read exactly as the bare number does with no places
        // given.
        EXPECT_EQ(read->if_record()->at("b"), *plain) << text;
    }
}

}  // namespace
}  // namespace kestrum
