// The core package: number helpers, ranges and iteration, `take`, JSON
// reading, function pointers. Printing and type names come with the
// language core every engine has.
#include <cmath>

#include <nlohmann/json.hpp>

#include "format.h"
#include "packages/util.h"
#include "rhai/packages.h"

namespace rhai {
namespace {

using namespace pkg;

// Registers the numeric helpers, range and stepped-sequence constructors, character and bit
// iteration, `take`, tagging and JSON parsing as native functions, through the CORE table that
// register_core_package hands to a registry. Each handler reads its arguments through the pkg
// helpers (arg, int_arg, str_arg, target) and returns either a Value or an error in Result. The
// range constructors and the chars and bits functions build a Sequence whose kind selects which of
// its fields carry meaning. register_standard_packages adds this table and then the logic, math,
// array, map, bit-field and string packages, in that order.
std::string radix_text(std::int64_t v, int bits_per_digit) {
    // The cast makes a negative input print as its 64-bit two's-complement pattern, so -1 in hex
    // becomes sixteen f digits.
    auto u = static_cast<std::uint64_t>(v);
    if (u == 0) return "0";
    std::string s;
    // bits_per_digit is 4 for hex and 1 for binary, and the mask picks the lowest digit. For 255
    // in hex the loop yields f and then f, giving "ff". Digits are inserted at the front because
    // they come out least significant first.
    const unsigned mask = (1u << bits_per_digit) - 1;
    while (u) {
        s.insert(s.begin(), "0123456789abcdef"[u & mask]);
        u >>= bits_per_digit;
    }
    return s;
}

Result to_hex(CallContext&, Args a) { return Value(radix_text(int_arg(a, 0), 4)); }
Result to_octal(CallContext&, Args a) {
    // This is the same digit loop as radix_text with three bits per digit and the same
    // two's-complement view of negatives, so 8 gives "10".
    auto u = static_cast<std::uint64_t>(int_arg(a, 0));
    if (u == 0) return Value("0");
    std::string s;
    while (u) {
        s.insert(s.begin(), static_cast<char>('0' + (u & 7)));
        u >>= 3;
    }
    return Value(s);
}
Result to_binary(CallContext&, Args a) { return Value(radix_text(int_arg(a, 0), 1)); }
Result char_to_int(CallContext&, Args a) { return Value(std::int64_t(arg(a, 0).as_char())); }

Result is_zero(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    // The row accepts NUM, so anything that is neither Int nor Float is read as Decimal.
    if (v.is(Type::Int)) return Value(v.as_int() == 0);
    if (v.is(Type::Float)) return Value(v.as_float() == 0.0);
    return Value(v.as_decimal().is_zero());
}
Result is_odd(CallContext&, Args a) { return Value((int_arg(a, 0) & 1) != 0); }
Result is_even(CallContext&, Args a) { return Value((int_arg(a, 0) & 1) == 0); }

Result abs_fn(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    if (v.is(Type::Int)) {
        // INT64_MIN has no positive counterpart in 64 bits, so negating it is reported as an
        // arithmetic error instead of being computed.
        if (v.as_int() == INT64_MIN) return arithmetic(fmt::format("Negation overflow: -{}", v.as_int()));
        return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
    }
    if (v.is(Type::Float)) return Value(std::fabs(v.as_float()));
    return Value(v.as_decimal().abs());
}

Result sign_fn(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    // Subtracting the two comparisons yields -1, 0 or 1, so -7 gives 0 - 1 = -1.
    if (v.is(Type::Int)) return Value(std::int64_t(v.as_int() > 0) - std::int64_t(v.as_int() < 0));
    if (v.is(Type::Float)) {
        double x = v.as_float();
        // NaN compares false both ways and would otherwise report 0, so it is rejected.
        if (std::isnan(x)) return arithmetic("Sign of NaN is undefined");
        return Value(std::int64_t(x > 0) - std::int64_t(x < 0));
    }
    const Decimal& d = v.as_decimal();
    return Value(std::int64_t(d.is_zero() ? 0 : d.negative() ? -1 : 1));
}

// Moves the value out of the target and leaves unit in its place, so the returned value is the
// only remaining copy.
Result take(CallContext&, Args a) {
    Value v = std::move(target(a));
    target(a) = Value();
    return v;
}

Result sleep_fn(CallContext&, Args) { return Value(); }  // scripts may not block the host

// Two integers make a plain exclusive, non-open range from the first to the second.
Result range2(CallContext&, Args a) { return Value(Range{int_arg(a, 0), int_arg(a, 1), false, false}); }

Result step_error() {
    return std::unexpected(
        EvalError::make(ErrorKind::Arithmetic, "step value cannot be zero"));
}

// The type of from picks the branch, and the table rows give all three arguments the same type, so
// to and step are read in that same representation. A zero step is rejected in every branch
// because the sequence would never advance.
Result range3(CallContext&, Args a) {
    const Value& from = arg(a, 0);
    const Value& to = arg(a, 1);
    const Value& step = arg(a, 2);
    Sequence s;
    if (from.is(Type::Int)) {
        if (step.as_int() == 0) return step_error();
        s.kind = Sequence::Kind::IntStep;
        s.from = from.as_int();
        s.to = to.as_int();
        s.step = step.as_int();
    } else if (from.is(Type::Float)) {
        if (step.as_float() == 0) return step_error();
        s.kind = Sequence::Kind::FloatStep;
        s.f_from = from.as_float();
        s.f_to = to.as_float();
        s.f_step = step.as_float();
    } else {
        if (step.as_decimal().is_zero()) return step_error();
        s.kind = Sequence::Kind::DecimalStep;
        s.d_from = from.as_decimal();
        s.d_to = to.as_decimal();
        s.d_step = step.as_decimal();
    }
    return Value(std::move(s));
}

Result range_step(CallContext&, Args a) {
    const Range& r = arg(a, 0).as_range();
    std::int64_t step = int_arg(a, 1);
    if (step == 0) return step_error();
    Sequence s;
    s.from = r.start;
    s.to = r.end;
    s.step = step;
    // A range that is either inclusive or open becomes an inclusive sequence between the copied
    // start and end.
    s.inclusive = r.inclusive || r.open;
    return Value(std::move(s));
}

Result range_start(CallContext&, Args a) { return Value(arg(a, 0).as_range().start); }
Result range_end(CallContext&, Args a) { return Value(arg(a, 0).as_range().end); }
Result range_inclusive(CallContext&, Args a) { return Value(arg(a, 0).as_range().inclusive); }
Result range_exclusive(CallContext&, Args a) { return Value(!arg(a, 0).as_range().inclusive); }
Result range_empty(CallContext&, Args a) {
    const Range& r = arg(a, 0).as_range();
    // An open range is never empty. An inclusive range is empty only when end is below start
    // (5..=4), and an exclusive one also when the two are equal (5..5).
    return Value(!r.open && (r.inclusive ? r.end < r.start : r.end <= r.start));
}
Result range_contains(CallContext&, Args a) {
    const Range& r = arg(a, 0).as_range();
    std::int64_t x = int_arg(a, 1);
    // An open range has no upper bound, so only the lower bound is tested. For example, 5 lies in
    // 1..=5 but not in 1..5.
    return Value(x >= r.start && (r.open || (r.inclusive ? x <= r.end : x < r.end)));
}

// start and len count characters, not bytes. CharBounds turns the start character into its byte
// offset, and offset_after finds the byte just past len characters, so the substring is cut on
// character boundaries.
Value chars_of(const std::string& s, std::size_t start, std::size_t len) {
    CharBounds b(s);
    std::size_t from = b[start];
    Sequence seq;
    seq.kind = Sequence::Kind::Chars;
    seq.text = s.substr(from, b.offset_after(from, len) - from);
    return Value(std::move(seq));
}

Result chars1(CallContext&, Args a) {
    const std::string& s = str_arg(a, 0);
    return chars_of(s, 0, char_count(s));
}
Result chars2(CallContext&, Args a) {
    const std::string& s = str_arg(a, 0);
    // offset_rule normalises the script's start against the character count. Passing INT64_MAX as
    // the length lets the sequence run to the end of the string.
    auto [st, len] = offset_rule(int_arg(a, 1), INT64_MAX, char_count(s));
    return chars_of(s, st, len);
}
Result chars3(CallContext&, Args a) {
    const std::string& s = str_arg(a, 0);
    auto [st, len] = offset_rule(int_arg(a, 1), int_arg(a, 2), char_count(s));
    return chars_of(s, st, len);
}
Result chars_range(CallContext&, Args a) {
    const std::string& s = str_arg(a, 0);
    // The range is first turned into a start and a count, then passed through the same offset_rule
    // as the integer forms.
    auto [from, count] = range_start_len(arg(a, 1).as_range(), Reversed::Empty);
    auto [st, len] = offset_rule(from, count, char_count(s));
    return chars_of(s, st, len);
}

Result bits_of(std::int64_t value, std::int64_t start, std::int64_t count) {
    // A negative start counts down from the top, so -1 means bit 63 and -64 means bit 0. Anything
    // still outside 0..63 is a bounds error.
    std::int64_t bit = start < 0 ? 64 + start : start;
    if (bit < 0 || bit >= 64) {
        return std::unexpected(EvalError::out_of_bounds(ErrorKind::BitFieldBounds, start, 64));
    }
    Sequence s;
    s.kind = Sequence::Kind::Bits;
    s.from = value;
    s.to = bit;
    // from carries the value, to the first bit and step the number of bits, clamped to the bits
    // left. Start 60 with count 10 gives 4, and a negative count gives 0.
    s.step = std::max<std::int64_t>(0, std::min<std::int64_t>(count, 64 - bit));
    return Value(std::move(s));
}

Result bits1(CallContext&, Args a) { return bits_of(int_arg(a, 0), 0, 64); }
Result bits2(CallContext&, Args a) { return bits_of(int_arg(a, 0), int_arg(a, 1), 64); }
Result bits3(CallContext&, Args a) { return bits_of(int_arg(a, 0), int_arg(a, 1), int_arg(a, 2)); }
Result bits_range(CallContext&, Args a) {
    // When bit_range_start_count fails, its error is passed on unchanged.
    auto field = bit_range_start_count(arg(a, 1).as_range());
    if (!field) return std::unexpected(std::move(field.error()));
    return bits_of(int_arg(a, 0), field->first, field->second);
}

// Converts parsed JSON into script values, recursing once per nesting level: arrays become Array,
// objects become Map and null becomes unit.
Value from_json(const nlohmann::ordered_json& j) {
    using nlohmann::ordered_json;
    switch (j.type()) {
        case ordered_json::value_t::null: return Value();
        case ordered_json::value_t::boolean: return Value(j.get<bool>());
        case ordered_json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case ordered_json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            // Unsigned numbers above INT64_MAX cannot fit an Int and become a Float, so
            // 18446744073709551615 reads as about 1.8e19.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(u));
            return Value(static_cast<std::int64_t>(u));
        }
        case ordered_json::value_t::number_float: return Value(j.get<double>());
        case ordered_json::value_t::string: return Value(j.get<std::string>());
        case ordered_json::value_t::array: {
            Array a;
            for (const auto& e : j) a.push_back(from_json(e));
            return Value(std::move(a));
        }
        case ordered_json::value_t::object: {
            Map m;
            for (const auto& [k, e] : j.items()) m.insert_or_assign(k, from_json(e));
            return Value(std::move(m));
        }
        // The remaining JSON kinds, such as binary and discarded, become unit.
        default: return Value();
    }
}

Result parse_json(CallContext&, Args a) {
    // Nesting is bounded before parsing: the JSON reader recurses.
    const std::string& text = str_arg(a, 0);
    // Quotes toggle in_string and a backslash skips the next character, so brackets inside
    // strings, including those after an escaped quote, are not counted. For example, "[[1]]"
    // yields max_depth 2.
    int depth = 0, max_depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            max_depth = std::max(max_depth, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    if (max_depth > 64) return error(ErrorKind::Parsing, "Syntax error: Expression exceeds maximum complexity");
    // Passing false disables exceptions, so malformed text comes back as a discarded value. Only a
    // top-level object is accepted, so "[1]" is refused as well.
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return error(ErrorKind::Parsing, "Syntax error: Invalid JSON object map");
    }
    return from_json(j);
}

Result tag_of(CallContext&, Args a) { return Value(std::int64_t(arg(a, 0).tag())); }

Result set_tag(CallContext&, Args a) {
    std::int64_t tag = int_arg(a, 1);
    // Tags are stored as 32-bit integers, so script integers outside that range are rejected
    // instead of truncated.
    if (tag < INT32_MIN || tag > INT32_MAX) {
        return arithmetic(fmt::format("Tag {} is out of range: it must lie between {} and {}", tag, INT32_MIN,
                                      INT32_MAX));
    }
    target(a).set_tag(static_cast<std::int32_t>(tag));
    return Value();
}

// Each row gives a name, the accepted argument types and a handler. Rows ending in true are
// exactly those whose handlers write through target. The get$ and set$ rows register the same
// handler a second time under those names.
const NativeRow CORE[] = {
    {"to_hex", {INT}, to_hex},
    {"to_octal", {INT}, to_octal},
    {"to_binary", {INT}, to_binary},
    {"to_int", {CHAR}, char_to_int},
    {"is_zero", {NUM}, is_zero},
    {"get$is_zero", {NUM}, is_zero},
    {"is_odd", {INT}, is_odd},
    {"get$is_odd", {INT}, is_odd},
    {"is_even", {INT}, is_even},
    {"get$is_even", {INT}, is_even},
    {"abs", {NUM}, abs_fn},
    {"sign", {NUM}, sign_fn},
    {"take", {ANY}, take, true},
    {"tag", {ANY}, tag_of},
    {"get$tag", {ANY}, tag_of},
    {"set_tag", {ANY, INT}, set_tag, true},
    {"set$tag", {ANY, INT}, set_tag, true},
    {"sleep", {INT | FLOAT}, sleep_fn},
    {"parse_json", {STR}, parse_json},
    {"range", {INT, INT}, range2},
    {"range", {INT, INT, INT}, range3},
    {"range", {FLOAT, FLOAT, FLOAT}, range3},
    {"range", {DEC, DEC, DEC}, range3},
    {"range", {RANGE, INT}, range_step},
    {"start", {RANGE}, range_start},
    {"get$start", {RANGE}, range_start},
    {"end", {RANGE}, range_end},
    {"get$end", {RANGE}, range_end},
    {"is_inclusive", {RANGE}, range_inclusive},
    {"get$is_inclusive", {RANGE}, range_inclusive},
    {"is_exclusive", {RANGE}, range_exclusive},
    {"get$is_exclusive", {RANGE}, range_exclusive},
    {"is_empty", {RANGE}, range_empty},
    {"get$is_empty", {RANGE}, range_empty},
    {"contains", {RANGE, INT}, range_contains},
    {"chars", {STR}, chars1},
    {"get$chars", {STR}, chars1},
    {"chars", {STR, INT}, chars2},
    {"chars", {STR, INT, INT}, chars3},
    {"chars", {STR, RANGE}, chars_range},
    {"bits", {INT}, bits1},
    {"get$bits", {INT}, bits1},
    {"bits", {INT, INT}, bits2},
    {"bits", {INT, INT, INT}, bits3},
    {"bits", {INT, RANGE}, bits_range},
};

}  // namespace

void register_core_package(NativeRegistry& registry) { registry.add_package(CORE); }

// Adds the core table first, then the other standard packages in the order listed.
void register_standard_packages(NativeRegistry& registry) {
    register_core_package(registry);
    register_logic_package(registry);
    register_basic_math_package(registry);
    register_basic_array_package(registry);
    register_basic_map_package(registry);
    register_bit_field_package(registry);
    register_more_string_package(registry);
}

}  // namespace rhai
