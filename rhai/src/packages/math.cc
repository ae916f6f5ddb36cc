// The basic mathematics package: floating-point functions, decimal
// rounding, parsing numbers from text and converting between number types.
#include <charconv>
#include <cmath>
#include <numbers>

#include "format.h"
#include "packages/util.h"
#include "rhai/packages.h"

namespace rhai {
namespace {

using namespace pkg;
using RoundMode = Decimal::RoundMode;

// Wraps the C++ floating-point library and the Decimal type as script functions listed in MATH.
// Float functions are stamped out by the FLOAT_FN macro. Decimal transcendental functions run in
// double precision through dec_via_double and come back through decimal_of, while Decimal rounding
// uses Decimal::rounded with a chosen RoundMode. The parsers read integers in radix 2 to 36,
// floats including infinity and NaN spellings, and decimals in plain or scientific form. to_int,
// to_float and to_decimal convert between the number types and report out-of-range results as
// arithmetic errors.
double f(Args a, std::size_t i = 0) { return arg(a, i).as_float(); }

// A double as the shortest decimal text that reads back as it.
std::optional<Decimal> decimal_of(double x) {
    // Non-finite values and magnitudes at or above this bound are refused before formatting, so
    // such results surface as conversion errors.
    if (!std::isfinite(x) || std::fabs(x) >= 7.9228162514264337593543950335e28) return std::nullopt;
    char buf[400];
    // Fixed notation writes every integer digit, so 1e20 becomes "100000000000000000000", which
    // Decimal::parse reads without needing an exponent.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    auto d = Decimal::parse(std::string_view(buf, r.ptr - buf));
    if (!d) return std::nullopt;
    return *d;
}

// Each generated function reads argument 0 as a Float into x and returns the expression as a
// Value.
#define FLOAT_FN(name, expr) \
    Result name(CallContext&, Args a) { double x = f(a); (void)x; return Value(expr); }

// In this block, std::round sends halves away from zero (2.5 to 3, -2.5 to -3), fraction keeps the
// sign of x (-2.75 gives -0.75), and the is_ functions return Bool.
FLOAT_FN(f_sin, std::sin(x))
FLOAT_FN(f_cos, std::cos(x))
FLOAT_FN(f_tan, std::tan(x))
FLOAT_FN(f_sinh, std::sinh(x))
FLOAT_FN(f_cosh, std::cosh(x))
FLOAT_FN(f_tanh, std::tanh(x))
FLOAT_FN(f_asin, std::asin(x))
FLOAT_FN(f_acos, std::acos(x))
FLOAT_FN(f_atan, std::atan(x))
FLOAT_FN(f_asinh, std::asinh(x))
FLOAT_FN(f_acosh, std::acosh(x))
FLOAT_FN(f_atanh, std::atanh(x))
FLOAT_FN(f_to_degrees, x * 180.0 / std::numbers::pi)
FLOAT_FN(f_to_radians, x * std::numbers::pi / 180.0)
FLOAT_FN(f_sqrt, std::sqrt(x))
FLOAT_FN(f_exp, std::exp(x))
FLOAT_FN(f_ln, std::log(x))
FLOAT_FN(f_log10, std::log10(x))
FLOAT_FN(f_floor, std::floor(x))
FLOAT_FN(f_ceiling, std::ceil(x))
FLOAT_FN(f_round, std::round(x))
FLOAT_FN(f_int, std::trunc(x))
FLOAT_FN(f_fraction, x - std::trunc(x))
FLOAT_FN(f_is_nan, std::isnan(x))
FLOAT_FN(f_is_finite, std::isfinite(x))
FLOAT_FN(f_is_infinite, std::isinf(x))
#undef FLOAT_FN

Result f_log_base(CallContext&, Args a) { return Value(std::log(f(a)) / std::log(f(a, 1))); }
// The first argument is passed to atan2 as y and the second as x, so atan(1.0, -1.0) is about
// 2.356.
Result f_atan2(CallContext&, Args a) { return Value(std::atan2(f(a), f(a, 1))); }
Result f_hypot(CallContext&, Args a) { return Value(std::hypot(f(a), f(a, 1))); }
Result pi(CallContext&, Args) { return Value(std::numbers::pi); }
Result e(CallContext&, Args) { return Value(std::numbers::e); }

const Decimal& d(Args a, std::size_t i = 0) { return arg(a, i).as_decimal(); }

// Decimal functions without an exact algorithm go through double precision.
template <double (*F)(double)>
Result dec_via_double(const char* message, Args a, bool (*valid)(const Decimal&)) {
    // When valid is given, it rejects inputs outside the function's domain before any conversion.
    // A result that decimal_of cannot hold gets the same message followed by the input, as with
    // "Exponential overflow: e ** 100".
    const Decimal& x = d(a);
    if (valid && !valid(x)) return arithmetic(fmt::format("{}{}", message, x.to_string()));
    auto r = decimal_of(F(x.to_double()));
    if (!r) return arithmetic(fmt::format("{}{}", message, x.to_string()));
    return Value(*r);
}

double c_sqrt(double x) { return std::sqrt(x); }
double c_exp(double x) { return std::exp(x); }
double c_ln(double x) { return std::log(x); }
double c_log10(double x) { return std::log10(x); }
double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_tan(double x) { return std::tan(x); }
// sqrt accepts zero, whereas ln and log10 use positive and refuse it.
bool non_negative(const Decimal& x) { return !x.negative(); }
bool positive(const Decimal& x) { return !x.negative() && !x.is_zero(); }

Result d_sqrt(CallContext&, Args a) { return dec_via_double<c_sqrt>("Error taking the square root of ", a, non_negative); }
Result d_exp(CallContext&, Args a) { return dec_via_double<c_exp>("Exponential overflow: e ** ", a, nullptr); }
Result d_ln(CallContext&, Args a) { return dec_via_double<c_ln>("Error taking the natural log of ", a, positive); }
Result d_log10(CallContext&, Args a) { return dec_via_double<c_log10>("Error taking the log of ", a, positive); }
Result d_sin(CallContext&, Args a) { return dec_via_double<c_sin>("Cannot convert to Decimal: sin(", a, nullptr); }
Result d_cos(CallContext&, Args a) { return dec_via_double<c_cos>("Cannot convert to Decimal: cos(", a, nullptr); }
Result d_tan(CallContext&, Args a) { return dec_via_double<c_tan>("Cannot convert to Decimal: tan(", a, nullptr); }

Result d_floor(CallContext&, Args a) { return Value(d(a).rounded(0, RoundMode::Floor)); }
Result d_ceiling(CallContext&, Args a) { return Value(d(a).rounded(0, RoundMode::Ceiling)); }
// HalfEven rounds ties to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
Result d_round0(CallContext&, Args a) { return Value(d(a).rounded(0, RoundMode::HalfEven)); }
// Down truncates toward zero, so -2.7 gives -2.
Result d_int(CallContext&, Args a) { return Value(d(a).rounded(0, RoundMode::Down)); }
Result d_fraction(CallContext&, Args a) {
    // Subtracting the truncated value keeps the sign, so -2.75 gives -0.75.
    return Value(*d(a).sub(d(a).rounded(0, RoundMode::Down)));
}

template <RoundMode M>
Result d_round_n(CallContext&, Args a) {
    std::int64_t digits = int_arg(a, 1);
    if (digits < 0) return arithmetic(fmt::format("Invalid number of digits for rounding: {}", digits));
    // Negative digit counts are errors. Counts above 28 are clamped to 28 before the cast to
    // unsigned.
    return Value(d(a).rounded(static_cast<unsigned>(std::min<std::int64_t>(digits, 28)), M));
}

std::string trim_ws(std::string_view s) {
    // Only ASCII whitespace is trimmed, and error messages still quote the untrimmed input.
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

Result parse_int_radix(const std::string& original, std::int64_t radix) {
    // The radix is limited to 2 to 36 because digits run through 0-9 and then a-z, with letters
    // accepted in either case.
    if (radix < 2 || radix > 36) return arithmetic(fmt::format("Invalid radix: '{}'", radix));
    std::string s = trim_ws(original);
    auto fail = [&](std::string_view why) {
        return arithmetic(fmt::format("Error parsing integer number '{}': {}", original, why));
    };
    if (s.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
        // A lone sign has no digits, so it is reported as an invalid digit.
        if (s.size() == 1) return fail("invalid digit found in string");
    }
    unsigned __int128 v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        // Any other character, including a space inside the number, maps to 99, which exceeds
        // every radix and fails.
        int digit = c >= '0' && c <= '9' ? c - '0'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 10
                    : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                           : 99;
        if (digit >= radix) return fail("invalid digit found in string");
        v = v * radix + digit;
        // The 128-bit accumulator saturates at 2^64, so long inputs cannot overflow it, and a
        // saturated value always fails the range checks below.
        if (v > (unsigned __int128)(1) << 64) v = (unsigned __int128)(1) << 64;
    }
    if (negative) {
        // Negative values may reach 2^63, so "-9223372036854775808" parses to INT64_MIN, while the
        // same digits without the sign are too large.
        if (v > (unsigned __int128)(1) << 63) return fail("number too small to fit in target type");
        return Value(static_cast<std::int64_t>(-static_cast<__int128>(v)));
    }
    if (v >= (unsigned __int128)(1) << 63) return fail("number too large to fit in target type");
    return Value(static_cast<std::int64_t>(v));
}

Result parse_int1(CallContext&, Args a) { return parse_int_radix(str_arg(a, 0), 10); }
Result parse_int2(CallContext&, Args a) { return parse_int_radix(str_arg(a, 0), int_arg(a, 1)); }

Result parse_float(CallContext&, Args a) {
    const std::string& original = str_arg(a, 0);
    std::string s = trim_ws(original);
    auto fail = [&] {
        return arithmetic(fmt::format("Error parsing floating-point number '{}': invalid float literal", original));
    };
    std::string body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.erase(0, 1);
    }
    std::string lower;
    for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The sign is removed first, so "-inf" and "-Infinity" give negative infinity, while nan
    // ignores the sign.
    if (lower == "inf" || lower == "infinity") return Value(negative ? -INFINITY : INFINITY);
    if (lower == "nan") return Value(NAN);
    bool digits = false;
    // Only digits, '.', 'e', 'E' and signs pass this filter, and at least one digit is required.
    // This rules out hex floats and stray letters before from_chars runs.
    for (char c : body) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits = true;
        else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return fail();
    }
    if (!digits) return fail();
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // from_chars must consume the whole body. An oversized value such as 1e400 yields infinity
    // with the parsed sign.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        if (r.ec == std::errc::result_out_of_range) return Value(negative ? -INFINITY : INFINITY);
        return fail();
    }
    // Applying the sign afterwards makes "-0" give negative zero.
    return Value(negative ? -v : v);
}

Result parse_decimal(CallContext&, Args a) {
    const std::string& s = str_arg(a, 0);
    // Plain notation is tried first. If both attempts fail, the error reported is the one from the
    // scientific attempt.
    auto plain = Decimal::parse(s);
    if (plain) return Value(*plain);
    auto sci = Decimal::parse_scientific(s);
    if (sci) return Value(*sci);
    return arithmetic(fmt::format("Error parsing decimal number '{}': {}", s, sci.error()));
}

Result to_int(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    switch (v.type()) {
        case Type::Int: return v;
        case Type::Char: return Value(std::int64_t(v.as_char()));
        case Type::Float: {
            double x = std::trunc(v.as_float());
            // The negated test also rejects NaN, because every comparison with NaN is false.
            // Within range, 3.9 gives 3 and -3.9 gives -3.
            if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
                return arithmetic(fmt::format("Integer overflow: to_int({})", v.to_display()));
            }
            return Value(static_cast<std::int64_t>(x));
        }
        default: {
            // A Decimal that does not fit an Int makes to_int fail, and that failure is reported
            // as integer overflow.
            auto i = v.as_decimal().to_int();
            if (!i) return arithmetic(fmt::format("Integer overflow: to_int({})", v.to_display()));
            return Value(*i);
        }
    }
}

Result to_float(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    if (v.is(Type::Int)) return Value(double(v.as_int()));
    if (v.is(Type::Float)) return v;
    return Value(v.as_decimal().to_double());
}

Result to_decimal(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    if (v.is(Type::Int)) return Value(Decimal::from_int(v.as_int()));
    if (v.is(Type::Decimal)) return v;
    // Floats go through decimal_of, so NaN, infinities and very large magnitudes fail to convert.
    auto r = decimal_of(v.as_float());
    if (!r) return arithmetic(fmt::format("Cannot convert to Decimal: to_decimal({})", v.to_display()));
    return Value(*r);
}

// Single-argument log is base 10, and the two-argument form divides natural logs, so log(8.0, 2.0)
// gives 3 up to rounding. The get$ rows repeat handlers under those names, and the Decimal rows
// follow the Float ones.
const NativeRow MATH[] = {
    {"sin", {FLOAT}, f_sin}, {"cos", {FLOAT}, f_cos}, {"tan", {FLOAT}, f_tan},
    {"sinh", {FLOAT}, f_sinh}, {"cosh", {FLOAT}, f_cosh}, {"tanh", {FLOAT}, f_tanh},
    {"asin", {FLOAT}, f_asin}, {"acos", {FLOAT}, f_acos}, {"atan", {FLOAT}, f_atan},
    {"asinh", {FLOAT}, f_asinh}, {"acosh", {FLOAT}, f_acosh}, {"atanh", {FLOAT}, f_atanh},
    {"to_degrees", {FLOAT}, f_to_degrees}, {"to_radians", {FLOAT}, f_to_radians},
    {"atan", {FLOAT, FLOAT}, f_atan2}, {"hypot", {FLOAT, FLOAT}, f_hypot},
    {"sqrt", {FLOAT}, f_sqrt}, {"exp", {FLOAT}, f_exp}, {"ln", {FLOAT}, f_ln},
    {"log", {FLOAT}, f_log10}, {"log", {FLOAT, FLOAT}, f_log_base},
    {"floor", {FLOAT}, f_floor}, {"get$floor", {FLOAT}, f_floor},
    {"ceiling", {FLOAT}, f_ceiling}, {"get$ceiling", {FLOAT}, f_ceiling},
    {"round", {FLOAT}, f_round}, {"get$round", {FLOAT}, f_round},
    {"int", {FLOAT}, f_int}, {"get$int", {FLOAT}, f_int},
    {"fraction", {FLOAT}, f_fraction}, {"get$fraction", {FLOAT}, f_fraction},
    {"is_nan", {FLOAT}, f_is_nan}, {"get$is_nan", {FLOAT}, f_is_nan},
    {"is_finite", {FLOAT}, f_is_finite}, {"get$is_finite", {FLOAT}, f_is_finite},
    {"is_infinite", {FLOAT}, f_is_infinite}, {"get$is_infinite", {FLOAT}, f_is_infinite},
    {"PI", {}, pi}, {"E", {}, e},
    {"sqrt", {DEC}, d_sqrt}, {"exp", {DEC}, d_exp}, {"ln", {DEC}, d_ln}, {"log", {DEC}, d_log10},
    {"sin", {DEC}, d_sin}, {"cos", {DEC}, d_cos}, {"tan", {DEC}, d_tan},
    {"floor", {DEC}, d_floor}, {"get$floor", {DEC}, d_floor},
    {"ceiling", {DEC}, d_ceiling}, {"get$ceiling", {DEC}, d_ceiling},
    {"round", {DEC}, d_round0}, {"get$round", {DEC}, d_round0},
    {"int", {DEC}, d_int}, {"get$int", {DEC}, d_int},
    {"fraction", {DEC}, d_fraction}, {"get$fraction", {DEC}, d_fraction},
    {"round", {DEC, INT}, d_round_n<RoundMode::HalfEven>},
    {"round_up", {DEC, INT}, d_round_n<RoundMode::Up>},
    {"round_down", {DEC, INT}, d_round_n<RoundMode::Down>},
    {"round_half_up", {DEC, INT}, d_round_n<RoundMode::HalfUp>},
    {"round_half_down", {DEC, INT}, d_round_n<RoundMode::HalfDown>},
    {"parse_int", {STR}, parse_int1}, {"parse_int", {STR, INT}, parse_int2},
    {"parse_float", {STR}, parse_float}, {"parse_decimal", {STR}, parse_decimal},
    {"to_int", {INT | FLOAT | DEC}, to_int},
    {"to_float", {INT | FLOAT | DEC}, to_float},
    {"to_decimal", {INT | FLOAT | DEC}, to_decimal},
};

}  // namespace

void register_basic_math_package(NativeRegistry& registry) { registry.add_package(MATH); }

}  // namespace rhai
