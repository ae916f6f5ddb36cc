/*
 * Parses JSON text by recursive descent into either the reader's own tree or interpreter values.
 * One `Reader` template does the parsing and calls a builder's static hooks (null, boolean,
 * integers, floating, string, array, member, object) to shape each node. On the first error the
 * reader records the message, line and column, and every caller returns false straight up. `read`
 * then requires that only white space follows the value. A `DecimalPlaces` pointer is carried into
 * array elements and object members as parsing descends, and it marks where numbers are read as
 * exact decimals instead of doubles. The free helpers turn doubles and number texts into decimal
 * text, and `json_to_value` replays a parsed tree through the same value builder.
 */
#include "interpreter/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <numeric>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/utf8.h"

namespace kestrum {

namespace {

// The reader's messages, as users read them.
constexpr std::string_view EOF_IN_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_IN_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_IN_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_IN_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

// One level more than the deepest allowed nesting: the level that would use
// up the last unit fails.
constexpr std::size_t DEPTH_BUDGET = MAX_JSON_NESTING + 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string bytes: the quote, the backslash and
// the control characters.
constexpr auto STOPS_PLAIN_RUN = [] {
    // Built at compile time. Every byte from 0x20 up is plain, including DEL and all bytes of 0x80
    // and above, so multibyte UTF-8 passes through the fast loop and is checked once, at the
    // string's end.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
    table['"'] = table['\\'] = true;
    return table;
}();

// A repeated key keeps its first position and its last value.
void keep_last_of_repeated_keys(JsonValue::Object& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    // With up to eight members, a pairwise scan of at most 28 comparisons finds whether any key
    // repeats. An object with no repeats returns here without allocating the order and drop
    // vectors.
    if (n <= 8) {
        // Small objects: look for a repeat before sorting anything.
        bool repeated = false;
        for (std::size_t i = 0; i < n && !repeated; ++i) {
            for (std::size_t j = i + 1; j < n && !repeated; ++j)
                repeated = members[i].first == members[j].first;
        }
        if (!repeated) return;
    }
    // Sorting keeps equal keys in document order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
    });
    std::vector<bool> drop(n, false);
    bool any = false;
    // Each pass takes one run of equal keys, from order[k] to order[end-1]. Example: [a:1, b:2,
    // a:3] gives order [0, 2, 1]. The run for a covers positions 0 and 2, so member 0 takes value
    // 3 and member 2 is marked to drop.
    for (std::size_t k = 0; k < n;) {
        std::size_t end = k + 1;
        while (end < n && members[order[end]].first == members[order[k]].first) ++end;
        if (end - k > 1) {
            members[order[k]].second = std::move(members[order[end - 1]].second);
            for (std::size_t m = k + 1; m < end; ++m) drop[order[m]] = true;
            any = true;
        }
        k = end;
    }
    if (!any) return;
    // Compacts in place and keeps the survivors in document order, so the example ends as [a:3,
    // b:2]. `write` never passes `read`, so each move goes to an earlier slot or to the same one,
    // and the same one is skipped.
    std::size_t write = 0;
    for (std::size_t read = 0; read < n; ++read) {
        if (drop[read]) continue;
        if (write != read) members[write] = std::move(members[read]);
        ++write;
    }
    members.resize(write);
}

// The reader's own tree.
struct TreeBuilder {
    using Node = JsonValue;
    using Array = JsonValue::Array;
    using Members = JsonValue::Object;
    static void null(Node& out) { out.data = nullptr; }
    static void boolean(Node& out, bool b) { out.data = b; }
    static void unsigned_integer(Node& out, std::uint64_t n) { out.data = n; }
    static void signed_integer(Node& out, std::int64_t n) { out.data = n; }
    static void floating(Node& out, double d) { out.data = d; }
    static void string(Node& out, std::string s) { out.data = std::move(s); }
    static void array(Node& out, Array elements) { out.data = std::move(elements); }
    // Appends a member with an empty node and returns a reference for the reader to fill. Nested
    // objects build their own vectors, so nothing is added to this one until the reference has
    // been filled. Repeats stay until `object` folds them.
    static Node& member(Members& members, std::string key) { return members.emplace_back(std::move(key), Node{}).second; }
    static void object(Node& out, Members members) {
        keep_last_of_repeated_keys(members);
        out.data = std::move(members);
    }
};

// Interpreter values, from the text or (`json_to_value`) from the tree.
struct ValueBuilder {
    using Node = Value;
    using Array = Value::Array;
    using Members = Value::Record;
    static void null(Node& out) { out = Value::of_null(); }
    static void boolean(Node& out, bool b) { out = Value::of_bool(b); }
    // Integers above INT64_MAX do not fit a long, so they go through `json_unsigned_value`, which
    // makes them decimals.
    static void unsigned_integer(Node& out, std::uint64_t n) { out = json_unsigned_value(n); }
    static void signed_integer(Node& out, std::int64_t n) { out = Value::of_long(n); }
    // A double becomes a decimal through its shortest round-trip text, so 0.1 gives "0.1" rather
    // than the double's full binary expansion.
    static void floating(Node& out, double d) { out = Value::of_decimal(float_decimal_text(d)); }
    // A number where a decimal is declared: its exact value, else as written.
    static void decimal_number(Node& out, std::string_view written) {
        // Example: "1.50" gives "1.5". `exact_decimal_text` returns nullopt beyond its digit
        // limits, and then the written text is used unchanged.
        out = Value::of_decimal(exact_decimal_text(written).value_or(std::string(written)));
    }
    static void string(Node& out, std::string s) { out = Value::of_str(std::move(s)); }
    static void array(Node& out, Array elements) { out = Value::of_array(std::move(elements)); }
    // The slot the member's value is read into. Keys mostly come in order
    // and go in at the end; a repeated key reuses its slot, so that its last
    // value is the one that stays.
    static Node& member(Members& members, std::string key) {
        // Comparing against the last key lets the common in-order case insert at the end with a
        // hint. Any other key, whether new or repeated, takes the general lookup below.
        if (members.empty() || members.rbegin()->first < key) {
            return members.emplace_hint(members.end(), std::move(key), Value())->second;
        }
        Value& slot = members[std::move(key)];
        slot = Value();
        return slot;
    }
    static void object(Node& out, Members members) { out = Value::of_record(std::move(members)); }
};

// Recursive descent over the bytes. `pos_` is the number of bytes consumed.
// An error is located either at the last consumed byte (`fail`) or at the
// byte looked at but not consumed (`fail_at_peek`); both give the 1-based
// column of the offending byte.
template <typename Builder>
class Reader {
public:
    using Node = typename Builder::Node;

    // `decimals` may be null, and then no number anywhere is read as a declared decimal;
    // `read_json` always passes null.
    explicit Reader(std::string_view text, const DecimalPlaces* decimals = nullptr)
        : text_(text), places_(decimals) {}

    // A Reader reads one text: `pos_`, `depth_budget_` and `error_` are never reset. On failure,
    // `error_` already holds the first error, because every failing path returns without parsing
    // further.
    std::expected<Node, JsonError> read() {
        Node value;
        if (!parse_value(value)) return std::unexpected(std::move(error_));
        if (skip_white_space() != END) {
            fail_at_peek(TRAILING_CHARACTERS);
            return std::unexpected(std::move(error_));
        }
        return value;
    }

private:
    static constexpr int END = -1;

    // The byte is returned as unsigned, so bytes of 0x80 and above stay positive and cannot be
    // mistaken for END.
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : END; }

    // Skips only the four JSON white space bytes. It returns the next byte without consuming it,
    // or END at the end of the text.
    int skip_white_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return END;
    }

    // Counts the newlines before `offset` to find the line; the column is offset minus the line's
    // start. Example: in "[1,]" the bad ']' is at index 3, so `fail_at_peek` passes offset 4 and
    // the column is 4. The scan from the start runs only once, on failure.
    bool fail_at(std::string_view message, std::size_t offset) {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        error_ = JsonError{std::string(message), line, offset - line_start};
        return false;
    }
    bool fail(std::string_view message) { return fail_at(message, pos_); }
    bool fail_at_peek(std::string_view message) {
        return fail_at(message, std::min(text_.size(), pos_ + 1));
    }

    // Dispatches on the first non-blank byte. For the literals, the node is set before the rest of
    // the word is checked; if the check fails, the whole read fails and that early value is never
    // returned.
    bool parse_value(Node& out) {
        const int c = skip_white_space();
        switch (c) {
            case END: return fail_at_peek(EOF_IN_VALUE);
            case 'n': ++pos_; Builder::null(out); return parse_ident("ull");
            case 't': ++pos_; Builder::boolean(out, true); return parse_ident("rue");
            case 'f': ++pos_; Builder::boolean(out, false); return parse_ident("alse");
            case '-': ++pos_; return parse_number(false, out);
            case '"': {
                ++pos_;
                std::string s;
                if (!parse_string(s)) return false;
                Builder::string(out, std::move(s));
                return true;
            }
            case '[': case '{': {
                // The budget is taken before the bracket is consumed, so the error points at the
                // bracket. It is given back when the container returns, so sibling containers do
                // not add up. Starting from MAX_JSON_NESTING + 1, containers nested
                // MAX_JSON_NESTING deep leave 1, and one more brings it to 0 and fails.
                if (--depth_budget_ == 0) return fail_at_peek(RECURSION_LIMIT);
                ++pos_;
                const bool ok = c == '[' ? parse_array(out) : parse_object(out);
                ++depth_budget_;
                return ok;
            }
            default:
                // Only a digit or '-' starts a number; a leading '+' or '.' falls through to
                // "expected value".
                if (is_digit(static_cast<char>(c))) return parse_number(true, out);
                return fail_at_peek(EXPECTED_VALUE);
        }
    }

    // Called after the literal's first byte. Each further byte is consumed before it is compared,
    // so a wrong byte is reported by `fail` at its own column.
    bool parse_ident(std::string_view rest) {
        for (char expected : rest) {
            if (pos_ == text_.size()) return fail(EOF_IN_VALUE);
            if (text_[pos_++] != expected) return fail(EXPECTED_IDENT);
        }
        return true;
    }

    bool parse_array(Node& out) {
        typename Builder::Array elements;
        const DecimalPlaces* const outer = places_;
        // The element places come from the array's own places and apply to every element alike.
        // `places_` is set to them for each element and restored to `outer` once the array closes,
        // so the caller sees its own places again.
        const DecimalPlaces* const inner = outer ? outer->elements() : nullptr;
        bool first = true;
        while (true) {
            int c = skip_white_space();
            if (c == END) return fail_at_peek(EOF_IN_LIST);
            if (c == ']') {
                ++pos_;
                break;
            }
            // A comma is accepted only after an element, and END or ']' right after it fails, so
            // "[1,]" is a trailing comma. "[,1]" reaches `parse_value` at the comma and fails as
            // "expected value"; "[1 2]" fails as "expected `,` or `]`".
            if (c == ',' && !first) {
                ++pos_;
                c = skip_white_space();
                if (c == END) return fail_at_peek(EOF_IN_VALUE);
                if (c == ']') return fail_at_peek(TRAILING_COMMA);
            } else if (first) {
                first = false;
            } else {
                return fail_at_peek(EXPECTED_LIST_COMMA_OR_END);
            }
            elements.emplace_back();
            places_ = inner;
            if (!parse_value(elements.back())) return false;
        }
        places_ = outer;
        Builder::array(out, std::move(elements));
        return true;
    }

    bool parse_object(Node& out) {
        typename Builder::Members members;
        const DecimalPlaces* const outer = places_;
        bool first = true;
        while (true) {
            int c = skip_white_space();
            if (c == END) return fail_at_peek(EOF_IN_OBJECT);
            if (c == '}') {
                ++pos_;
                break;
            }
            if (c == ',' && !first) {
                ++pos_;
                c = skip_white_space();
                if (c == END) return fail_at_peek(EOF_IN_VALUE);
            } else if (first) {
                first = false;
            } else {
                return fail_at_peek(EXPECTED_OBJECT_COMMA_OR_END);
            }
            // A '}' right after a comma is a trailing comma; the '}' of an empty object was
            // already taken above while `first` still held.
            if (c == '}') return fail_at_peek(TRAILING_COMMA);
            if (c != '"') return fail_at_peek(KEY_MUST_BE_STRING);
            ++pos_;
            std::string key;
            if (!parse_string(key)) return false;
            c = skip_white_space();
            if (c == END) return fail_at_peek(EOF_IN_OBJECT);
            if (c != ':') return fail_at_peek(EXPECTED_COLON);
            ++pos_;
            // A member's places are looked up by its key before the key is moved into the builder.
            // With no outer places, nested values are read with none.
            places_ = outer ? outer->member(key) : nullptr;
            // The builder returns the slot first and the value is parsed straight into it, so no
            // node is copied after reading.
            if (!parse_value(Builder::member(members, std::move(key)))) return false;
        }
        places_ = outer;
        Builder::object(out, std::move(members));
        return true;
    }

    bool parse_string(std::string& out) {
        std::size_t start = pos_;
        unsigned char seen = 0;  // OR of the plain bytes: UTF-8 needs checking only past ASCII
        while (true) {
            // The inner loop consumes plain bytes up to a stop byte or the end. `start` marks the
            // first byte not yet copied, so each plain run is appended once, when a quote or a
            // backslash ends it.
            while (pos_ < text_.size()) {
                const unsigned char c = static_cast<unsigned char>(text_[pos_]);
                if (STOPS_PLAIN_RUN[c]) break;
                seen |= c;
                ++pos_;
            }
            // Reaching the end inside a run, or right after an escape, means the closing quote is
            // missing.
            if (pos_ == text_.size()) return fail(EOF_IN_STRING);
            const char c = text_[pos_];
            if (c == '"') {
                out.append(text_.substr(start, pos_ - start));
                ++pos_;
                // Invalid UTF-8 is reported at the byte after the closing quote, because the check
                // runs only once the whole string has been read.
                if ((seen & 0x80) && !base::is_valid_utf8(out)) return fail(INVALID_CODE_POINT);
                return true;
            }
            if (c == '\\') {
                out.append(text_.substr(start, pos_ - start));
                ++pos_;
                if (!parse_escape(out)) return false;
                start = pos_;
                continue;
            }
            // A control byte is consumed first so that `fail` reports its own column.
            ++pos_;
            return fail(CONTROL_CHARACTER);
        }
    }

    bool parse_escape(std::string& out) {
        if (pos_ == text_.size()) return fail(EOF_IN_STRING);
        const char c = text_[pos_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': return parse_unicode_escape(out);
            default: return fail(INVALID_ESCAPE);
        }
    }

    // When fewer than four bytes remain, `pos_` jumps to the end, so the error is placed at the
    // end of the text rather than inside the partial digits. A non-hex byte is consumed and
    // reported at its own column.
    bool parse_hex4(std::uint32_t& value) {
        if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return fail(EOF_IN_STRING);
        }
        value = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = base::hex_digit_value(text_[pos_++]);
            if (digit < 0) return fail(INVALID_ESCAPE);
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool parse_unicode_escape(std::string& out) {
        std::uint32_t first = 0;
        if (!parse_hex4(first)) return false;
        if (first >= 0xDC00 && first <= 0xDFFF) return fail(LONE_LEADING_SURROGATE);
        // Code points outside the UTF-16 surrogate range 0xD800 to 0xDFFF are written directly as
        // UTF-8.
        if (first < 0xD800 || first > 0xDBFF) {
            base::append_utf8(out, static_cast<char32_t>(first));
            return true;
        }
        // A leading surrogate must be followed by `\u` and a trailing one.
        for (char expected : {'\\', 'u'}) {
            if (pos_ == text_.size()) return fail(EOF_IN_STRING);
            if (text_[pos_++] != expected) return fail(UNEXPECTED_END_OF_HEX_ESCAPE);
        }
        std::uint32_t second = 0;
        if (!parse_hex4(second)) return false;
        if (second < 0xDC00 || second > 0xDFFF) return fail(LONE_LEADING_SURROGATE);
        base::append_utf8(out, static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
        return true;
    }

    // Where a decimal is declared, any number, whole or not, is that decimal,
    // read from its own text: true when the number at [start, pos_) was.
    bool declared_decimal(Node& out, std::size_t start) {
        // The requires check happens at compile time. `TreeBuilder` has no `decimal_number`, so
        // for the tree this always returns false and every number takes the integer or double
        // path.
        if constexpr (requires { Builder::decimal_number(out, std::string_view()); }) {
            // The raw text from `start`, sign included, is passed on, so whole numbers, fractions
            // and exponent forms all go through `exact_decimal_text`.
            if (places_ != nullptr && places_->is_decimal()) {
                Builder::decimal_number(out, text_.substr(start, pos_ - start));
                return true;
            }
        }
        return false;
    }

    // A number that is no 64-bit integer: the double nearest to it, unless a
    // decimal is declared here.
    void floating(Node& out, double value, std::size_t start) {
        if (!declared_decimal(out, start)) Builder::floating(out, value);
    }

    // Called with the sign consumed; `pos_` is at the first digit.
    bool parse_number(bool positive, Node& out) {
        // `number_start` includes a leading '-', so a declared decimal keeps its sign.
        // `digits_start` excludes it, because `from_chars` below parses the magnitude and the sign
        // is applied afterwards.
        const std::size_t digits_start = pos_;
        const std::size_t number_start = positive ? pos_ : pos_ - 1;
        if (pos_ == text_.size()) return fail(EOF_IN_VALUE);
        const char lead = text_[pos_++];
        bool fits = true;  // whether the integer digits fit 64 unsigned bits
        std::uint64_t significand = 0;
        if (lead == '0') {
            if (is_digit(static_cast<char>(peek()))) return fail_at_peek(INVALID_NUMBER);
        } else if (is_digit(lead)) {
            significand = static_cast<std::uint64_t>(lead - '0');
            while (is_digit(static_cast<char>(peek()))) {
                const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
                // Overflow is tested before multiplying: significand * 10 + digit exceeds
                // UINT64_MAX exactly when significand > (UINT64_MAX - digit) / 10. After an
                // overflow, later digits are still consumed but no longer accumulated, and the
                // number is read as a double.
                if (fits && (significand > (UINT64_MAX - digit) / 10)) fits = false;
                if (fits) significand = significand * 10 + digit;
                ++pos_;
            }
        } else {
            // A byte after '-' that is not a digit is consumed and reported at its own column.
            return fail(INVALID_NUMBER);
        }

        bool is_float = !fits;
        // Stays true only while every digit seen is zero; below, it decides whether a huge
        // exponent gives zero or an overflow. An integer part that overflowed is never all zero.
        bool all_zero = significand == 0 && fits;
        if (peek() == '.') {
            is_float = true;
            ++pos_;
            const std::size_t fraction_start = pos_;
            while (is_digit(static_cast<char>(peek()))) {
                if (text_[pos_] != '0') all_zero = false;
                ++pos_;
            }
            // A '.' needs at least one digit after it: "1." at the end of the text fails as EOF,
            // and "1.x" fails as an invalid number.
            if (pos_ == fraction_start)
                return fail_at_peek(peek() == END ? EOF_IN_VALUE : INVALID_NUMBER);
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            ++pos_;
            bool positive_exponent = true;
            if (peek() == '+' || peek() == '-') positive_exponent = text_[pos_++] == '+';
            if (pos_ == text_.size()) return fail(EOF_IN_VALUE);
            // An exponent needs at least one digit after its optional sign; "1e" and "1e+" fail
            // here.
            if (!is_digit(text_[pos_++])) return fail(INVALID_NUMBER);
            std::int64_t exponent = text_[pos_ - 1] - '0';
            while (is_digit(static_cast<char>(peek()))) {
                exponent = exponent * 10 + (text_[pos_++] - '0');
                // Checked after every digit, so the accumulator passes INT32_MAX by at most one
                // digit's worth and the int64 cannot overflow. Example: "1e9999999999" fails as
                // out of range, while "0e9999999999" and "1e-9999999999" read as zero, negative
                // zero under a minus sign.
                if (exponent > INT32_MAX) {
                    // An exponent beyond 32 bits: infinity is refused, anything
                    // else is zero.
                    if (!all_zero && positive_exponent) return fail(NUMBER_OUT_OF_RANGE);
                    while (is_digit(static_cast<char>(peek()))) ++pos_;
                    floating(out, positive ? 0.0 : -0.0, number_start);
                    return true;
                }
            }
        }

        // Whole numbers that fit 64 bits, with no fraction or exponent. A declared decimal takes
        // precedence even here.
        if (!is_float) {
            if (declared_decimal(out, number_start)) return true;
            if (positive) {
                Builder::unsigned_integer(out, significand);
            } else if (significand <= static_cast<std::uint64_t>(INT64_MAX) + 1 && significand != 0) {
                Builder::signed_integer(out, static_cast<std::int64_t>(0 - significand));
            } else {
                floating(out, -static_cast<double>(significand), number_start);  // "-0" and below INT64_MIN
            }
            return true;
        }

        // `from_chars` parses the unsigned digits with their fraction and exponent and rounds
        // correctly; the sign is applied to the result.
        double value = 0;
        const char* first = text_.data() + digits_start;
        const char* last = text_.data() + pos_;
        const auto [end, ec] = std::from_chars(first, last, value);
        // An out-of-range result covers both overflow and underflow, and `magnitude_exponent`
        // tells them apart from the text. Example: "1.5e400" gives 400 + 1 > 0 and fails;
        // "0.001e-400" gives -400 - 2 < 0 and reads as zero.
        if (ec == std::errc::result_out_of_range) {
            if (magnitude_exponent(std::string_view(first, last - first)) > 0)
                return fail(NUMBER_OUT_OF_RANGE);
            value = 0;
        } else if (ec != std::errc() || end != last) {
            return fail(INVALID_NUMBER);  // cannot happen: the syntax was checked above
        }
        floating(out, positive ? value : -value, number_start);
        return true;
    }

    // Roughly the power of ten of a number's leading digit; only its sign
    // matters, to tell overflow from underflow.
    static std::int64_t magnitude_exponent(std::string_view number) {
        std::int64_t exponent = 0;
        const auto e = number.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::string_view digits = number.substr(e + 1);
            bool negative = false;
            if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
                negative = digits[0] == '-';
                digits.remove_prefix(1);
            }
            // Saturating at INT32_MAX keeps an exponent of any length from overflowing the
            // accumulator.
            for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), INT32_MAX);
            if (negative) exponent = -exponent;
            number = number.substr(0, e);
        }
        const auto dot = number.find('.');
        const std::string_view integer = number.substr(0, dot);
        // Leading zeros of the integer part carry no magnitude. With a nonzero integer part, its
        // digit count from the first nonzero digit is added; with none, each leading zero of the
        // fraction subtracts one.
        const auto first_nonzero = integer.find_first_not_of('0');
        if (first_nonzero != std::string_view::npos)
            return exponent + static_cast<std::int64_t>(integer.size() - first_nonzero);
        const std::string_view fraction = dot == std::string_view::npos ? "" : number.substr(dot + 1);
        const auto lead = fraction.find_first_not_of('0');
        return exponent - static_cast<std::int64_t>(lead == std::string_view::npos ? 0 : lead);
    }

    std::string_view text_;
    // Switched by `parse_array` and `parse_object` as reading descends; null means no declaration
    // applies to the value being read.
    const DecimalPlaces* places_;  // of the value being read
    std::size_t pos_ = 0;
    // Counts down for each opened array or object and back up when it closes.
    std::size_t depth_budget_ = DEPTH_BUDGET;
    JsonError error_;
};

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;
bool JsonValue::operator==(const JsonValue&) const = default;

// The tree reader passes no decimal places, so every number becomes an integer or a double.
std::expected<JsonValue, JsonError> read_json(std::string_view text) { return Reader<TreeBuilder>(text).read(); }

// Floats in plain notation within these decimal exponents.
constexpr int PLAIN_MIN_EXPONENT = -5;
// These exponents are the power of ten of the leading digit, as `to_chars` prints it in scientific
// form.
constexpr int PLAIN_MAX_EXPONENT = 15;

std::string float_decimal_text(double value) {
    // Zero is handled first so that its sign survives: -0.0 gives "-0.0".
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    if (!std::isfinite(value)) {
        // The reader never yields these; keep a readable text all the same.
        return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    }
    // Shortest round-trip digits, as d.ddde±x.
    char buffer[64];
    // Formats the magnitude, and the sign is added to `out` below. Without a precision, `to_chars`
    // gives the shortest digits that read back to the same double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific);
    const std::string_view scientific(buffer, result.ptr - buffer);
    const auto e = scientific.find('e');
    std::string digits;
    // `digits` holds the significant digits with the point removed: "1.2345e+03" gives "12345" and
    // exponent 3.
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
    // In the plain range the point goes exponent + 1 digits into `digits`. Example: 1234.5 splits
    // "12345" after four digits. For 100.0, digits "1" and exponent 2 get two zeros and ".0"
    // appended. For 0.00012, exponent -4 gives "0.", three zeros, then "12".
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
    // Outside that range: one digit before the point and an exponent with an explicit sign. 1e20
    // gives "1e+20" and 1.5e-7 gives "1.5e-7".
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
}

Value json_unsigned_value(std::uint64_t n) {
    // Values that fit a long stay integers. Larger ones, up to UINT64_MAX, become decimals written
    // with all their digits; 9223372036854775808 is the first.
    if (n <= static_cast<std::uint64_t>(INT64_MAX)) return Value::of_long(static_cast<std::int64_t>(n));
    return Value::of_decimal(fmt::format("{}", n));
}

std::expected<Value, JsonError> read_json_value(std::string_view text, const DecimalPlaces* decimals) {
    return Reader<ValueBuilder>(text, decimals).read();
}

// Accepts only the JSON number grammar over the whole text, with no leading '+'. It returns the
// value as digits with a point and at least one digit on each side, or nullopt when the text is no
// such number or needs more digits than DECIMAL_INTEGER_DIGITS or DECIMAL_FRACTION_DIGITS allow.
std::optional<std::string> exact_decimal_text(std::string_view number) {
    std::string_view rest = number;
    const bool negative = !rest.empty() && rest.front() == '-';
    if (negative) rest.remove_prefix(1);
    const auto digit_run = [&rest] {
        const std::size_t n = std::min(rest.find_first_not_of("0123456789"), rest.size());
        const std::string_view run = rest.substr(0, n);
        rest.remove_prefix(n);
        return run;
    };
    const std::string_view whole = digit_run();
    // As in JSON, a leading zero may only stand alone: "0.5" passes, "05" does not.
    if (whole.empty() || (whole.size() > 1 && whole.front() == '0')) return std::nullopt;
    std::string_view fraction;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        fraction = digit_run();
        if (fraction.empty()) return std::nullopt;
    }
    // The exponent saturates far beyond any digit count a text can have.
    constexpr std::int64_t EXPONENT_SATURATION = std::int64_t{1} << 40;
    std::int64_t exponent = 0;
    if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
        rest.remove_prefix(1);
        bool negative_exponent = false;
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
            negative_exponent = rest.front() == '-';
            rest.remove_prefix(1);
        }
        const std::string_view exponent_digits = digit_run();
        if (exponent_digits.empty()) return std::nullopt;
        for (char c : exponent_digits) exponent = std::min(exponent * 10 + (c - '0'), EXPONENT_SATURATION);
        if (negative_exponent) exponent = -exponent;
    }
    if (!rest.empty()) return std::nullopt;

    // The digits written, the point `point` digits into them (beyond either
    // end: zeros fill the gap). Zeros at either end carry no value.
    std::string digits = std::string(whole) + std::string(fraction);
    // `point` is where the decimal point falls in `digits` once the exponent shifts it. Example:
    // "12.500e-1" has digits "12500" and point 2 - 1 = 1.
    const std::int64_t point = static_cast<std::int64_t>(whole.size()) + exponent;
    const std::size_t last_nonzero = digits.find_last_not_of('0');
    if (last_nonzero == std::string::npos) return std::string("0.0");  // zero, whatever its sign
    // Trailing zeros are dropped, but leading ones stay so that indexes keep lining up with
    // `point`. The example trims to "12".
    digits.resize(last_nonzero + 1);
    const auto size = static_cast<std::int64_t>(digits.size());
    const auto first_nonzero = static_cast<std::int64_t>(digits.find_first_not_of('0'));
    // Only digits from the first nonzero up to the point count toward the integer limit, and only
    // digits after the point count toward the fraction limit, so leading zeros never count. The
    // example has one of each.
    const std::int64_t integer_digits = std::max<std::int64_t>(point - first_nonzero, 0);
    const std::int64_t fraction_digits = std::max<std::int64_t>(size - point, 0);
    if (fraction_digits > static_cast<std::int64_t>(DECIMAL_FRACTION_DIGITS) ||
        integer_digits > static_cast<std::int64_t>(DECIMAL_INTEGER_DIGITS)) {
        return std::nullopt;
    }

    std::string out = negative ? "-" : "";
    if (integer_digits == 0) {
        out += '0';
    } else {
        // Positions beyond the written digits are zeros added by the exponent: "5e2" gives "500"
        // before the point and ".0" after it.
        for (std::int64_t k = first_nonzero; k < point; ++k) out += k < size ? digits[static_cast<std::size_t>(k)] : '0';
    }
    out += '.';
    if (fraction_digits == 0) {
        out += '0';
    } else {
        // Negative positions are zeros the exponent adds after the point. "0.5e-2" has digits "05"
        // and point -1, so the fraction reads positions -1, 0 and 1 as "005", giving "0.005"; the
        // earlier example ends as "1.2".
        for (std::int64_t k = point; k < size; ++k) out += k < 0 ? '0' : digits[static_cast<std::size_t>(k)];
    }
    return out;
}

Value json_to_value(const JsonValue& json) {
    // The builder the text reader uses, fed from the tree, so that the two
    // roads share every rule. Nesting is bounded by the reader that built
    // the tree, so plain recursion is safe here.
    using B = ValueBuilder;
    Value out;
    std::visit(
        [&](const auto& data) {
            using D = std::decay_t<decltype(data)>;
            if constexpr (std::is_same_v<D, std::nullptr_t>) {
                B::null(out);
            } else if constexpr (std::is_same_v<D, bool>) {
                B::boolean(out, data);
            } else if constexpr (std::is_same_v<D, std::uint64_t>) {
                B::unsigned_integer(out, data);
            } else if constexpr (std::is_same_v<D, std::int64_t>) {
                B::signed_integer(out, data);
            } else if constexpr (std::is_same_v<D, double>) {
                // A double stored in the tree becomes a decimal through its shortest text, just as
                // when text is read with no declared places.
                B::floating(out, data);
            } else if constexpr (std::is_same_v<D, std::string>) {
                B::string(out, data);
            } else if constexpr (std::is_same_v<D, JsonValue::Array>) {
                B::Array elements;
                elements.reserve(data.size());
                for (const JsonValue& element : data) elements.push_back(json_to_value(element));
                B::array(out, std::move(elements));
            } else {
                B::Members members;
                // `TreeBuilder::object` already folded repeated keys in the tree, so each key
                // arrives once; `member` still returns the slot that the converted value is
                // assigned into.
                for (const auto& [key, member] : data) B::member(members, key) = json_to_value(member);
                B::object(out, std::move(members));
            }
        },
        json.data);
    return out;
}

}  // namespace kestrum
