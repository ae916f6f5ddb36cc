// Value helpers: type names and the two text forms (display and debug).
#include "rhai/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/unicode.h"
#include "base/utf8.h"
#include "format.h"

namespace rhai {

// One copy operation per full KiB of string, so texts under 1024 bytes count as 0 and 3000 bytes
// count as 2.
std::uint64_t copy_operations(const std::string& s) { return s.size() / 1024; }

// Arrays count one operation per 128 elements, whatever the elements hold.
std::uint64_t copy_operations(const Array& a) { return a.size() / 128; }

// Maps count their entries by eights, plus their key bytes by KiB; the values' own sizes are not
// counted. For example, 20 entries with 3000 key bytes give 2 + 2 = 4.
std::uint64_t copy_operations(const Map& m) {
    std::uint64_t key_bytes = 0;
    for (const auto& [k, v] : m) key_bytes += k.size();
    return m.size() / 8 + key_bytes / 1024;
}

// A value that is already shared is returned as it is, so wrapping twice does not put one cell
// inside another; any other value is moved into a new cell.
Value Value::shared(Value inner) {
    Value v;
    if (inner.is(Type::Shared)) return inner;
    v.data_ = std::make_shared<SharedCell>(SharedCell{std::move(inner)});
    return v;
}

// Follows a single level of sharing to the held value; a value that is not shared reads as itself.
const Value& Value::read() const {
    if (type() == Type::Shared) return as_shared()->value;
    return *this;
}

Value& Value::read_mut() {
    if (type() == Type::Shared) return std::get<std::shared_ptr<SharedCell>>(data_)->value;
    return *this;
}

// Copies the value with shared cells replaced by their contents, all the way down. An array whose
// elements are neither shared nor containers is returned as it is, while a map is always rebuilt.
Value Value::flattened() const {
    const Value& v = read();
    switch (v.type()) {
        case Type::Array: {
            bool any = false;
            for (const auto& e : v.as_array()) {
                if (e.is(Type::Shared) || e.is(Type::Array) || e.is(Type::Map)) any = true;
            }
            if (!any) return v;
            Array out;
            out.reserve(v.as_array().size());
            for (const auto& e : v.as_array()) out.push_back(e.flattened());
            return Value(std::move(out));
        }
        case Type::Map: {
            Map out;
            for (const auto& [k, e] : v.as_map()) out.emplace(k, e.flattened());
            return Value(std::move(out));
        }
        default:
            return v;
    }
}

// Sequence reports the same name as Range; inclusive ranges and custom types get their names in
// `type_name` instead.
std::string_view type_name_of(Type t) {
    switch (t) {
        case Type::Unit: return "()";
        case Type::Bool: return "bool";
        case Type::Int: return "i64";
        case Type::Float: return "f64";
        case Type::Decimal: return "decimal";
        case Type::Char: return "char";
        case Type::String: return "string";
        case Type::Array: return "array";
        case Type::Map: return "map";
        case Type::FnPtr: return "Fn";
        case Type::Range: return "range";
        case Type::Blob: return "blob";
        case Type::Timestamp: return "timestamp";
        case Type::Custom: return "custom";
        case Type::Shared: return "shared";
        case Type::Sequence: return "range";
    }
    return "?";
}

// An inclusive range reports "range=", and a custom value reports the name stored with it rather
// than "custom".
std::string_view Value::type_name() const {
    const Value& v = read();
    if (v.is(Type::Range) && v.as_range().inclusive) return "range=";
    if (v.is(Type::Custom)) return std::get<std::shared_ptr<Custom>>(v.data_)->type_name;
    return type_name_of(v.type());
}

namespace {

// With no precision given, `to_chars` writes the shortest text that reads back as the same double,
// and the buffer holds the longest fixed form of any double.
std::string shortest(double x, std::chars_format fmt) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, fmt);
    return std::string(buf, r.ptr);
}

// Scientific text as `1.5e-14` / `1e20` (no plus sign, no padding).
std::string exponent_form(double x) {
    // Rewrites the exponent that `to_chars` gives: the sign is kept only when negative and leading
    // zeros are dropped, but at least one digit stays. For example, "1e+20" becomes "1e20" and
    // "1.5e-14" stays as it is.
    std::string s = shortest(x, std::chars_format::scientific);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = exp[0] == '-';
    std::size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

std::string plain_form(double x) {
    // Shortest fixed text for 42.0 is "42", so ".0" is appended to keep the result readable as a
    // float.
    std::string s = shortest(x, std::chars_format::fixed);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string format_float_display(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0) return "0.0";
    double a = std::fabs(x);
    if (a > 1e13 || a < 1e-13) return exponent_form(x);
    return plain_form(x);
}

// Debug switches to exponent form at 1e16 and below 1e-4 (so 1e-5 gives "1e-5"), and keeps the
// sign of negative zero.
std::string format_float_debug(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    double a = std::fabs(x);
    if (a >= 1e16 || a < 1e-4) return exponent_form(x);
    return plain_form(x);
}

// Bytes that do not decode as UTF-8 are written as \xNN, one byte at a time. A grapheme-extending
// character at the very start is escaped because it would otherwise combine with the opening
// quote. Printable characters are copied as their original bytes.
void append_escaped(std::string& out, std::string_view text, char quote) {
    std::size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        auto d = base::decode_utf8(text, i);
        if (!d) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        char32_t c = d->code_point;
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\\': out += "\\\\"; break;
            case 0: out += "\\0"; break;
            default:
                if (c == static_cast<char32_t>(quote)) {
                    out += '\\';
                    out += quote;
                } else if (!base::is_printable(c) || (first && base::is_grapheme_extend(c))) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                } else {
                    out.append(text.substr(i, d->length));
                }
        }
        first = false;
        i += d->length;
    }
}

std::string quoted_debug(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, '"');
    out += '"';
    return out;
}

namespace {

void append_debug(std::string& out, const Value& value);

// Scalars are written bare and strings unquoted, and unit writes nothing; every other type falls
// through to the debug form.
void append_display(std::string& out, const Value& value) {
    const Value& v = value.read();
    switch (v.type()) {
        case Type::Unit: break;
        case Type::Bool: out += v.as_bool() ? "true" : "false"; break;
        case Type::Int: out += std::to_string(v.as_int()); break;
        case Type::Float: out += format_float_display(v.as_float()); break;
        case Type::Decimal: out += v.as_decimal().to_string(); break;
        case Type::Char: base::append_utf8(out, v.as_char()); break;
        case Type::String: out += v.as_string(); break;
        default: append_debug(out, v);
    }
}

// Strings and map keys are quoted and escaped, and elements are written in debug form recursively.
// Types not listed here, such as bool, integer and decimal, fall back to the display form.
void append_debug(std::string& out, const Value& value) {
    const Value& v = value.read();
    switch (v.type()) {
        case Type::Unit: out += "()"; break;
        case Type::Float: out += format_float_debug(v.as_float()); break;
        case Type::String: out += quoted_debug(v.as_string()); break;
        case Type::Char: {
            // Quoted like a character literal, as in JSON text and inside containers.
            std::string c;
            base::append_utf8(c, v.as_char());
            out += '\'';
            append_escaped(out, c, '\'');
            out += '\'';
            break;
        }
        case Type::Array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_debug(out, e);
            }
            out += ']';
            break;
        }
        case Type::Map: {
            out += "#{";
            bool first = true;
            for (const auto& [k, e] : v.as_map()) {
                if (!first) out += ", ";
                first = false;
                out += quoted_debug(k);
                out += ": ";
                append_debug(out, e);
            }
            out += '}';
            break;
        }
        case Type::FnPtr: out += "Fn(" + v.as_fn().name + ")"; break;
        // An open range has no end written, as in "3..", while a closed one shows its end, as in
        // "1..=5".
        case Type::Range: {
            const Range& r = v.as_range();
            out += std::to_string(r.start);
            if (r.open) {
                out += "..";
            } else {
                out += r.inclusive ? "..=" : "..";
                out += std::to_string(r.end);
            }
            break;
        }
        // Each byte is written as two hex digits, so a blob of 10 and 255 shows as "[0a, ff]".
        case Type::Blob: {
            out += '[';
            bool first = true;
            for (auto b : std::get<std::shared_ptr<Blob>>(v.data())->bytes) {
                if (!first) out += ", ";
                first = false;
                out += fmt::format("{:02x}", b);
            }
            out += ']';
            break;
        }
        case Type::Timestamp: out += "<timestamp>"; break;
        case Type::Sequence: out += "range"; break;
        case Type::Custom: out += std::string(v.type_name()); break;
        default: append_display(out, v);
    }
}

}  // namespace

// Counts every element at every depth. For example, [1, [2, 3]] gives 2 at the top plus 2 nested,
// which is 4. Map keys are not counted apart from their entries.
std::size_t element_count(const Value& value) {
    const Value& v = value.read();
    std::size_t n = 0;
    if (v.is(Type::Array)) {
        for (const auto& e : v.as_array()) n += 1 + element_count(e);
    } else if (v.is(Type::Map)) {
        for (const auto& [k, e] : v.as_map()) n += 1 + element_count(e);
    }
    return n;
}

// For Bits, `from` holds the number whose bits are read, so the counter starts at zero; the other
// kinds start at their first value.
SequenceCursor::SequenceCursor(const Sequence& seq) : seq_(seq) {
    i_ = seq.kind == Sequence::Kind::Bits ? 0 : seq.from;
    f_ = seq.f_from;
    d_ = seq.d_from;
}

// Once `done_` is set, every later call returns false without looking at the sequence again.
bool SequenceCursor::next(Value& out) {
    if (done_) return false;
    switch (seq_.kind) {
        case Sequence::Kind::IntStep: {
            bool more = seq_.step > 0 ? (seq_.inclusive ? i_ <= seq_.to : i_ < seq_.to)
                                      : (seq_.inclusive ? i_ >= seq_.to : i_ > seq_.to);
            if (!more) return done_ = true, false;
            // A value is yielded only when the step from it lands on a
            // number: a step that overflows ends the range there without
            // yielding (`range(1, 10, i64::MAX)` is empty), for decimals too.
            std::int64_t next;
            if (__builtin_add_overflow(i_, seq_.step, &next)) return done_ = true, false;
            out = Value(i_);
            i_ = next;
            return true;
        }
        case Sequence::Kind::FloatStep: {
            // Float sequences always exclude their end, and the direction comes from the sign of
            // the step.
            bool more = seq_.f_step > 0 ? f_ < seq_.f_to : f_ > seq_.f_to;
            if (!more) return done_ = true, false;
            out = Value(f_);
            f_ += seq_.f_step;
            return true;
        }
        case Sequence::Kind::DecimalStep: {
            int c = d_.compare(seq_.d_to);
            // The step's sign picks the direction and the end is excluded; if adding the step
            // fails, the value before it is not yielded.
            bool more = seq_.d_step.negative() ? c > 0 : c < 0;
            if (!more) return done_ = true, false;
            auto n = d_.add(seq_.d_step);
            if (!n) return done_ = true, false;
            out = Value(d_);
            d_ = *n;
            return true;
        }
        case Sequence::Kind::Chars: {
            // A byte that is not UTF-8 yields U+FFFD and advances by exactly one byte, so the scan
            // always moves forward.
            if (offset_ >= seq_.text.size()) return done_ = true, false;
            auto d = base::decode_utf8(seq_.text, offset_);
            out = Value(d ? d->code_point : char32_t(0xFFFD));
            offset_ += d ? d->length : 1;
            return true;
        }
        case Sequence::Kind::Bits: {
            // `step` is the number of bits and `to` is the first bit index. For example, from = 6
            // (binary 110), to = 1 and step = 2 yield true, true.
            if (i_ >= seq_.step) return done_ = true, false;
            std::int64_t bit = seq_.to + i_;
            out = Value(((static_cast<std::uint64_t>(seq_.from) >> bit) & 1) != 0);
            ++i_;
            return true;
        }
    }
    return false;
}

// Display form: strings appear without quotes, and containers use the debug form of their
// elements.
std::string Value::to_display() const {
    std::string out;
    append_display(out, *this);
    return out;
}

// Debug form: strings, characters and keys are quoted and escaped, so the result is unambiguous.
std::string Value::to_debug() const {
    std::string out;
    append_debug(out, *this);
    return out;
}

}  // namespace rhai
