// The "more strings" package. Positions and lengths count characters, not
// bytes; functions marked as changing their first argument do so in place
// and return `()`.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <optional>

#include "base/unicode.h"
#include "base/utf8.h"
#include "format.h"
#include "packages/util.h"
#include "rhai/packages.h"
#include "text_search.h"

namespace rhai {
namespace {

using namespace pkg;

// Argument i read as its string through arg; the default of 0 is the string the method is called
// on.
const std::string& str(Args a, std::size_t i = 0) { return arg(a, i).as_string(); }
// The first argument's string, through target, for editing in place; only functions whose table
// rows carry the true flag call it.
std::string& str_mut(Args a) { return target(a).string_mut(); }

// The text of a STR or CHAR argument.
std::string text_of(const Value& v) { return v.is(Type::Char) ? char_text(v.as_char()) : v.as_string(); }

// Takes len characters from character start: CharBounds maps the start to its byte offset, and
// offset_after finds the byte after len more characters. For "héllo" (é is two bytes), start 1 and
// len 2 give bytes 1 to 4, "él". Callers pass a start and length already bounded by offset_rule or
// slice_range, where a start equal to the count selects the empty tail.
std::string substr_chars(const std::string& s, std::size_t start, std::size_t len) {
    CharBounds b(s);
    std::size_t from = b[start];
    return s.substr(from, b.offset_after(from, len) - from);
}

// Characters, not bytes: "é" has len 1 but bytes 2. The get$ rows in the table let `s.len` and the
// others be read as properties.
Result len(CallContext&, Args a) { return Value(std::int64_t(char_count(str(a)))); }
Result bytes(CallContext&, Args a) { return Value(std::int64_t(str(a).size())); }
Result is_empty(CallContext&, Args a) { return Value(str(a).empty()); }

// A string argument is appended as it is; any other value is appended as its display text, so
// appending 42 adds "42".
Result append(CallContext&, Args a) {
    std::string more = arg(a, 1).is(Type::String) ? str(a, 1) : arg(a, 1).to_display();
    str_mut(a) += more;
    return Value();
}

// b holds one offset per character plus the end, so n is the character count. A negative index
// counts back from the end: on "abc", -1 becomes 2 and gives 'c', while -4 becomes -1 and gives ()
// rather than an error.
Result get(CallContext&, Args a) {
    auto b = char_bounds(str(a));
    std::int64_t n = static_cast<std::int64_t>(b.size() - 1);
    std::int64_t i = int_arg(a, 1);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value();
    return Value(char_at(str(a), b[i]));
}

// Same index rule as get, and () with the string untouched when the index falls outside. The
// character's bytes are swapped for the new one's UTF-8, so the byte length can change: writing
// 'é' over 'e' adds a byte.
Result set(CallContext&, Args a) {
    auto b = char_bounds(str(a));
    std::int64_t n = static_cast<std::int64_t>(b.size() - 1);
    std::int64_t i = int_arg(a, 1);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value();
    std::string c = char_text(arg(a, 2).as_char());
    std::size_t from = b[i];
    str_mut(a).replace(from, b.offset_after(from, 1) - from, c);
    return Value();
}

// A byte that does not start a valid UTF-8 sequence becomes U+FFFD and the scan moves on by one
// byte, so the loop always advances.
Result to_chars(CallContext&, Args a) {
    Array out;
    const std::string& s = str(a);
    for (std::size_t i = 0; i < s.size();) {
        auto d = base::decode_utf8(s, i);
        out.push_back(Value(d ? d->code_point : char32_t(0xFFFD)));
        i += d ? d->length : 1;
    }
    return Value(std::move(out));
}

// The raw UTF-8 bytes, so "é" gives a blob of two bytes.
Result to_blob(CallContext&, Args a) {
    const std::string& s = str(a);
    return Value(Blob{std::vector<std::uint8_t>(s.begin(), s.end())});
}

// A CHAR needle is matched as its UTF-8 text through text_of, so these three tests compare bytes,
// and a character needle behaves as a one-character string.
Result contains(CallContext&, Args a) { return Value(find_text(str(a), text_of(arg(a, 1))) != std::string::npos); }
Result starts_with(CallContext&, Args a) { return Value(str(a).starts_with(text_of(arg(a, 1)))); }
Result ends_with(CallContext&, Args a) { return Value(str(a).ends_with(text_of(arg(a, 1)))); }

// A search finds nothing in an empty string, not even the empty string
// (so `"".index_of("")` is -1, not 0), nor from a start at or past the end;
// a negative start counts from the end, and one further back than any
// string can reach (the smallest integer) finds nothing either.
Result index_of_from(const std::string& s, const std::string& needle, std::int64_t start) {
    auto b = char_bounds(s);
    std::int64_t n = static_cast<std::int64_t>(b.size() - 1);
    if (n == 0 || start == INT64_MIN) return Value(std::int64_t(-1));
    // On "abc", start -2 becomes 1, and start -9 becomes 0 and searches the whole text.
    if (start < 0) start = std::max<std::int64_t>(0, start + n);
    if (start >= n) return Value(std::int64_t(-1));
    // The search runs over bytes, from the byte offset of the start character.
    std::size_t pos = find_text(s, needle, b[start]);
    if (pos == std::string::npos) return Value(std::int64_t(-1));
    // The byte position found is turned back into a character index by counting the characters
    // before it: in "héllo", "l" is found at byte 3, and the two characters "hé" before it give 2.
    return Value(static_cast<std::int64_t>(CharBounds(std::string_view(s).substr(0, pos)).size() - 1));
}
// Without a start, the search begins at the first character.
Result index_of1(CallContext&, Args a) { return index_of_from(str(a), text_of(arg(a, 1)), 0); }
Result index_of2(CallContext&, Args a) { return index_of_from(str(a), text_of(arg(a, 1)), int_arg(a, 2)); }

// INT64_MAX as the length means "to the end", clamped by offset_rule: "hello".sub_string(-3)
// starts at 2 and takes 3 characters, "llo".
Result sub_string1(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), INT64_MAX, char_count(str(a)));
    return Value(substr_chars(str(a), s, l));
}
// An over-long length is clamped, so "hello".sub_string(1, 10) is "ello"; a length of 0 or less
// gives "".
Result sub_string2(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), int_arg(a, 2), char_count(str(a)));
    return Value(substr_chars(str(a), s, l));
}
// Ranges go through slice_range: on "hello", 1..3 gives "el", 3..1 gives "", and 3..=1 gives "l",
// its end raised to the start.
Result sub_string_range(CallContext&, Args a) {
    auto [s, l] = slice_range(arg(a, 1).as_range(), char_count(str(a)));
    return Value(substr_chars(str(a), s, l));
}

// Same selection as sub_string, but the result replaces the receiver and the call returns ():
// crop(2) on "hello" leaves "llo".
Result crop1(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), INT64_MAX, char_count(str(a)));
    target(a) = Value(substr_chars(str(a), s, l));
    return Value();
}
Result crop2(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), int_arg(a, 2), char_count(str(a)));
    target(a) = Value(substr_chars(str(a), s, l));
    return Value();
}
Result crop_range(CallContext&, Args a) {
    auto [s, l] = slice_range(arg(a, 1).as_range(), char_count(str(a)));
    target(a) = Value(substr_chars(str(a), s, l));
    return Value();
}

// Whether the character at byte i is white space, with len set to its byte length for the caller
// to step by. ASCII counts space, and tab through carriage return; other characters are decoded
// and tested with base::is_white_space, and an undecodable byte counts as one non-space byte.
bool is_space_at(const std::string& s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {  // ASCII: no decoding
        len = 1;
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    auto d = base::decode_utf8(s, i);
    len = d ? d->length : 1;
    return d && base::is_white_space(d->code_point);
}

// A word is pushed when a run of spaces begins, so runs of spaces add no empty pieces, but space
// at either end does: " a  b " gives ["", "a", "b", ""], and "" gives [""].
Result split_ws(CallContext&, Args a) {
    const std::string& s = str(a);
    Array out;
    std::size_t word = 0;  // where the current word starts
    bool in_space = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len;
        bool space = is_space_at(s, i, len);
        if (space && !in_space) out.push_back(Value(s.substr(word, i - word)));
        if (!space && in_space) word = i;
        in_space = space;
        i += len;
    }
    // The final piece is empty if the text ended in space, and otherwise the last word.
    out.push_back(Value(in_space ? std::string() : s.substr(word)));
    return Value(std::move(out));
}

// An index of 0 or less counts from the end, so 0 splits after the last
// character (`"ab".split(0)` is ["ab", ""]); one further back than the
// first character splits before it.
Result split_at(CallContext&, Args a) {
    const std::string& s = str(a);
    auto b = char_bounds(s);
    std::int64_t n = static_cast<std::int64_t>(b.size() - 1);
    std::int64_t i = int_arg(a, 1);
    // On "abc", -1 splits at 2 giving ["ab", "c"], and 5 is clamped to 3 giving ["abc", ""].
    if (i <= 0) i = std::max<std::int64_t>(0, i + n);
    i = std::min(i, n);
    std::size_t at = b[i];
    return Value(Array{Value(s.substr(0, at)), Value(s.substr(at))});
}

// The pieces of `s` between occurrences of `delim`, at most `max` of them
// (the last holds the rest; a `max` below 2 gives `s` whole), from the
// start or, for `split_rev`, from the end. Occurrences do not overlap; the
// empty delimiter occurs at every character boundary, both ends included,
// so `"ab".split("")` is ["", "a", "b", ""] and its `split_rev` is
// ["", "b", "a", ""].
Array split_pieces(const std::string& s, const std::string& delim, std::int64_t max, bool from_end) {
    if (max <= 1) return Array{Value(s)};
    // Searching the reversed texts forwards finds the occurrences from the end.
    std::string rs, rdelim;
    if (from_end && !delim.empty()) {
        rs.assign(s.rbegin(), s.rend());
        rdelim.assign(delim.rbegin(), delim.rend());
    }
    Array out;
    // What is left to split, and where the next occurrence may begin (or,
    // from the end, finish); none once the empty delimiter passed an end.
    std::size_t begin = 0, end = s.size();
    std::optional<std::size_t> bound = from_end ? s.size() : 0;
    // One slot stays free for the rest, which is pushed after the loop: with max 2, only the first
    // occurrence splits.
    while (bound && static_cast<std::int64_t>(out.size()) + 1 < max) {
        std::size_t at = *bound;  // where the occurrence starts
        if (!delim.empty()) {
            // bound is where a backward occurrence must end, and reading rs from s.size() - bound
            // looks at that same spot; there is no room when fewer bytes than the delimiter lie
            // before the bound. Trace "a,b,c" split_rev ",": the first hit gives the piece "c",
            // the next gives "b", then nothing is found and "a" is the rest.
            const std::size_t found = from_end ? (*bound < delim.size() ? std::string::npos
                                                                        : find_text(rs, rdelim, s.size() - *bound))
                                               : find_text(s, delim, *bound);
            if (found == std::string::npos) break;
            // A hit at found in rs starts at s.size() - found - delim.size() in s: in "a,b,c", a
            // hit at 1 in "c,b,a" is the comma at 3.
            at = from_end ? s.size() - found - delim.size() : found;
        }
        if (from_end) {
            // From the end, a piece runs from after the occurrence to the current end, which then
            // moves back to the occurrence's start; begin stays 0.
            out.push_back(Value(s.substr(at + delim.size(), end - at - delim.size())));
            end = at;
        } else {
            out.push_back(Value(s.substr(begin, at - begin)));
            begin = at + delim.size();
        }
        // The bound moves past a non-empty delimiter, so occurrences never overlap:
        // "aaa".split("aa") is ["", "a"]. The empty delimiter instead steps one whole character,
        // which keeps multi-byte characters together, and it stops once it has been used at the
        // end it walks towards.
        if (!delim.empty()) bound = from_end ? at : at + delim.size();
        else if (from_end) bound = at == 0 ? std::nullopt : std::optional(previous_char_start(s, at));
        else bound = at == s.size() ? std::nullopt : std::optional(next_char_start(s, at));
    }
    // The rest always joins, so the result has at least one piece.
    out.push_back(Value(s.substr(begin, end - begin)));
    return out;
}

// Without a count, the split has no limit.
Result split1(CallContext&, Args a) { return Value(split_pieces(str(a), text_of(arg(a, 1)), INT64_MAX, false)); }
Result split2(CallContext&, Args a) { return Value(split_pieces(str(a), text_of(arg(a, 1)), int_arg(a, 2), false)); }
Result split_rev1(CallContext&, Args a) {
    return Value(split_pieces(str(a), text_of(arg(a, 1)), INT64_MAX, true));
}
Result split_rev2(CallContext&, Args a) {
    return Value(split_pieces(str(a), text_of(arg(a, 1)), int_arg(a, 2), true));
}

// replace_text builds the result in r and reports false when it would pass the string size limit.
// The operation charge for the bytes made comes next; the receiver is replaced only after both
// succeed, so on either error it keeps its old text.
Result replace(CallContext& ctx, Args a) {
    std::string r;
    if (!replace_text(str(a), text_of(arg(a, 1)), text_of(arg(a, 2)), ctx.limits().max_string_size, r)) {
        return error(ErrorKind::DataTooLarge, "Length of string too large");
    }
    // Each occurrence may grow the text by the whole replacement.
    if (auto c = charge_made(ctx, r.size()); !c) return std::unexpected(std::move(c.error()));
    target(a) = Value(std::move(r));
    return Value();
}

// Removing never makes the text longer, so, unlike replace, this passes 0 as the limit and charges
// nothing.
Result remove(CallContext&, Args a) {
    std::string r;
    replace_text(str(a), text_of(arg(a, 1)), "", 0, r);
    target(a) = Value(std::move(r));
    return Value();
}

// len is the wanted length in characters. The receiver stays as it is when len is not above its
// length or the padding is empty. Example: "ab".pad(7, "xyz") has room 5, so one whole copy and
// the rest "xy" give "abxyzxy".
Result pad(CallContext& ctx, Args a) {
    std::int64_t len = int_arg(a, 1);
    const std::string padding = text_of(arg(a, 2));
    std::size_t have = char_count(str(a));
    if (len <= 0 || static_cast<std::size_t>(len) <= have || padding.empty()) return Value();
    // Whole copies of the padding, then the characters of one more that fit.
    const std::size_t room = static_cast<std::size_t>(len) - have;
    const std::size_t pad_chars = char_count(padding);
    const std::size_t copies = room / pad_chars;
    const std::string rest = substr_chars(padding, 0, room % pad_chars);
    // Measured before anything is made: copies * padding.size() cannot
    // overflow while it stays under the limit.
    const std::size_t max = ctx.limits().max_string_size;
    const std::size_t old_size = str(a).size();
    const std::size_t limit = max ? max : SIZE_MAX;
    // A limit of 0 stands for none and is read as SIZE_MAX. Both tests subtract from the limit:
    // with 10 bytes left after the old text and the rest, a 3-byte padding passes with 3 copies
    // and fails with 4.
    if (old_size + rest.size() > limit || copies > (limit - old_size - rest.size()) / padding.size()) {
        return error(ErrorKind::DataTooLarge, "Length of string too large");
    }
    const std::size_t added = copies * padding.size() + rest.size();
    // The charge is taken before the string is built, so a refused charge leaves nothing made.
    if (auto c = charge_made(ctx, added); !c) return std::unexpected(std::move(c.error()));
    std::string s;
    // Reserving the final size up front lets the appends below fill the string without growing it
    // again.
    s.reserve(old_size + added);
    s += str(a);
    append_copies(s, padding, copies);
    s += rest;
    target(a) = Value(std::move(s));
    return Value();
}

// The last character starts at the second-to-last bound; it is returned and cut off. An empty
// string gives ().
Result pop1(CallContext&, Args a) {
    const std::string& s = str(a);
    if (s.empty()) return Value();
    auto b = char_bounds(s);
    std::size_t last = b[b.size() - 2];
    char32_t c = char_at(s, last);
    str_mut(a).resize(last);
    return Value(c);
}

// Removes and returns the last n characters: "hello".pop(2) returns "lo" and leaves "hel". An n of
// 0 or less returns "" and changes nothing; an n at or above the count takes the whole text.
Result pop2(CallContext&, Args a) {
    std::int64_t n = int_arg(a, 1);
    if (n <= 0) return Value(std::string());
    auto b = char_bounds(str(a));
    std::size_t count = b.size() - 1;
    std::size_t keep = static_cast<std::size_t>(n) >= count ? 0 : count - static_cast<std::size_t>(n);
    std::size_t at = b[keep];
    std::string tail = str(a).substr(at);
    str_mut(a).resize(at);
    return Value(std::move(tail));
}

Result clear(CallContext&, Args a) {
    str_mut(a).clear();
    return Value();
}

// Keeps the first n characters: 0 or less empties the text, and n at or above the count leaves it
// whole.
Result truncate(CallContext&, Args a) {
    std::int64_t n = int_arg(a, 1);
    auto b = char_bounds(str(a));
    if (n <= 0) str_mut(a).clear();
    else if (static_cast<std::size_t>(n) < b.size() - 1) str_mut(a).resize(b[n]);
    return Value();
}

// White space is skipped from the front, then from the back one character at a time: p steps back
// over UTF-8 continuation bytes (10xxxxxx) to the start of the last character, never below start.
// A text of only spaces becomes empty, and the receiver is rewritten only when something was cut.
Result trim(CallContext&, Args a) {
    const std::string& s = str(a);
    std::size_t start = 0, end = s.size();
    while (start < end) {
        std::size_t len;
        if (!is_space_at(s, start, len)) break;
        start += len;
    }
    while (end > start) {
        std::size_t p = end - 1;
        while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        std::size_t len;
        if (!is_space_at(s, p, len)) break;
        end = p;
    }
    if (start > 0 || end < s.size()) target(a) = Value(s.substr(start, end - start));
    return Value();
}

// Texts made only of ASCII bytes are mapped byte by byte. Anything else goes through ICU with the
// root locale, whose full case mapping can change the length, as "ß" upper-cases to "SS".
std::string convert_case(const std::string& s, bool upper) {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c >= 0x80) ascii = false;
    }
    if (ascii) {
        std::string out = s;
        for (auto& c : out) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                                        : std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    if (upper) u.toUpper(icu::Locale::getRoot());
    else u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// A character maps only to a single character. When the mapped text holds more than one (as 'ß'
// does in upper case), or fails to decode, the character is returned unchanged.
char32_t convert_char(char32_t c, bool upper) {
    std::string mapped = convert_case(char_text(c), upper);
    auto d = base::decode_utf8(mapped, 0);
    if (!d || d->length != mapped.size()) return c;  // maps to several characters
    return d->code_point;
}

// Returns a new value of the argument's type: a character gives a character, and a string gives a
// string.
template <bool Upper>
Result to_case(CallContext&, Args a) {
    const Value& v = arg(a, 0);
    if (v.is(Type::Char)) return Value(convert_char(v.as_char(), Upper));
    return Value(convert_case(v.as_string(), Upper));
}

// Like to_case, but writes the result over the receiver and returns ().
template <bool Upper>
Result make_case(CallContext&, Args a) {
    Value& t = target(a);
    if (t.is(Type::Char)) t = Value(convert_char(t.as_char(), Upper));
    else t = Value(convert_case(t.as_string(), Upper));
    return Value();
}

// Characters compare by code point and strings by std::string ordering, byte by byte. second is
// set only on a strict win, so equal arguments return the first.
template <bool Max>
Result min_max(CallContext&, Args a) {
    const Value& x = arg(a, 0);
    const Value& y = arg(a, 1);
    bool second;
    if (x.is(Type::Char)) second = Max ? y.as_char() > x.as_char() : y.as_char() < x.as_char();
    else second = Max ? y.as_string() > x.as_string() : y.as_string() < x.as_string();
    return second ? y : x;
}

// Each row gives the script name, the parameter types, the function, and true for functions that
// change their first argument. Rows that share a name are overloads told apart by count and types.
// A get$ name serves a property read of that name, since the parser looks natives up under "get$"
// plus the property name.
const NativeRow MORE_STRINGS[] = {
    {"len", {STR}, len}, {"get$len", {STR}, len},
    {"bytes", {STR}, bytes}, {"get$bytes", {STR}, bytes},
    {"is_empty", {STR}, is_empty}, {"get$is_empty", {STR}, is_empty},
    {"append", {STR, ANY}, append, true},
    {"get", {STR, INT}, get},
    {"set", {STR, INT, CHAR}, set, true},
    {"to_chars", {STR}, to_chars},
    {"to_blob", {STR}, to_blob},
    {"contains", {STR, STR | CHAR}, contains},
    {"starts_with", {STR, STR | CHAR}, starts_with},
    {"ends_with", {STR, STR | CHAR}, ends_with},
    {"index_of", {STR, STR | CHAR}, index_of1},
    {"index_of", {STR, STR | CHAR, INT}, index_of2},
    {"sub_string", {STR, INT}, sub_string1},
    {"sub_string", {STR, INT, INT}, sub_string2},
    {"sub_string", {STR, RANGE}, sub_string_range},
    {"crop", {STR, INT}, crop1, true},
    {"crop", {STR, INT, INT}, crop2, true},
    {"crop", {STR, RANGE}, crop_range, true},
    {"split", {STR}, split_ws},
    {"split", {STR, INT}, split_at},
    {"split", {STR, STR | CHAR}, split1},
    {"split", {STR, STR | CHAR, INT}, split2},
    {"split_rev", {STR, STR | CHAR}, split_rev1},
    {"split_rev", {STR, STR | CHAR, INT}, split_rev2},
    {"replace", {STR, STR | CHAR, STR | CHAR}, replace, true},
    {"remove", {STR, STR | CHAR}, remove, true},
    {"pad", {STR, INT, STR | CHAR}, pad, true},
    {"pop", {STR}, pop1, true},
    {"pop", {STR, INT}, pop2, true},
    {"clear", {STR}, clear, true},
    {"truncate", {STR, INT}, truncate, true},
    {"trim", {STR}, trim, true},
    {"to_upper", {STR | CHAR}, to_case<true>},
    {"to_lower", {STR | CHAR}, to_case<false>},
    {"make_upper", {STR | CHAR}, make_case<true>, true},
    {"make_lower", {STR | CHAR}, make_case<false>, true},
    {"min", {STR, STR}, min_max<false>},
    {"max", {STR, STR}, min_max<true>},
    {"min", {CHAR, CHAR}, min_max<false>},
    {"max", {CHAR, CHAR}, min_max<true>},
};

}  // namespace

// Adds every row of the table to the registry.
void register_more_string_package(NativeRegistry& registry) { registry.add_package(MORE_STRINGS); }

}  // namespace rhai
