#include "parser/escape_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/cedar_escape.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "parser/nested_reading.h"

namespace kestrum {
namespace {

using base::EscapeFault;

constexpr std::string_view ESCAPE_UNKNOWN =
    "the escape `{}` at line {}, column {} is not one Cedar reads; write `\\\\{}` for a backslash and `{}`";
constexpr std::string_view ESCAPE_STAR =
    "the escape `\\*` at line {}, column {} is read by Cedar only in a `like` pattern; write `*` for a star";
constexpr std::string_view ESCAPE_HEX_DIGITS =
    "the escape `{}` at line {}, column {} needs two hex digits after `\\x`; write `\\x09` and the like, or "
    "`\\\\{}` for a backslash and `{}`";
constexpr std::string_view ESCAPE_HEX_ABOVE_ASCII =
    "the escape `{}` at line {}, column {} is past `\\x7F`, the last one Cedar reads; write `\\u{{{:x}}}` for "
    "U+{:04X}, or `\\\\{}` for a backslash and `{}`";
constexpr std::string_view ESCAPE_UNICODE_FORM =
    "the escape `{}` at line {}, column {} is not written as Cedar reads it (one to six hex digits between "
    "braces); write `\\u{{{:x}}}` for U+{:04X}";
constexpr std::string_view ESCAPE_UNICODE_NONE =
    "the escape `{}` at line {}, column {} names no character Cedar reads (`\\u{{...}}` takes one to six hex "
    "digits up to 10FFFF, not D800 to DFFF); write `\\\\{}` for a backslash and `{}`";
// Findings of one text reported one by one; a text with more gets one more
// finding that counts the rest, so the report stays small.
constexpr std::size_t MAX_ESCAPE_FINDINGS = 100;
constexpr std::string_view MORE_ESCAPES =
    "{} more escapes Cedar refuses stand in the text after the first {} reported";
constexpr std::string_view PARENTHESISED_PATTERN =
    "`like` takes a pattern literal, not a parenthesised expression: Cedar refuses the parentheses at line {}, "
    "column {}; write the pattern right after `like`";
constexpr std::string_view BARE_CARRIAGE_RETURN =
    "a carriage return stands inside a string at line {}, column {}; Cedar refuses it there, write `\\r`";

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};

// Line and column (in characters, both from 1) of `offset`, counting on from
// the offset asked before, so that a scan over the whole text stays linear.
// The text is valid UTF-8 (the reader refuses any other).
class Positions {
public:
    explicit Positions(std::string_view text) : text_(text) {}

    Position at(std::size_t offset) {
        for (; scanned_ < offset; ++scanned_) {
            const auto c = static_cast<unsigned char>(text_[scanned_]);
            if (c == '\n') {
                ++where_.line;
                where_.column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++where_.column;
            }
        }
        return where_;
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    Position where_;
};

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the keyword `like` stands at `at`: the word itself, not part of a
// longer name.
bool like_keyword_at(std::string_view text, std::size_t at) {
    if (text.substr(at, 4) != "like") return false;
    return (at == 0 || !is_ident_char(text[at - 1])) && (at + 4 == text.size() || !is_ident_char(text[at + 4]));
}

// Whether the next string is a `like` pattern, fed the policy text between
// strings and comments as the scan meets it. Cedar reads the pattern after
// blanks and comments; the policy grammar also past opening parentheses,
// which Cedar refuses there.
class LikePattern {
public:
    // The text [from, to), which holds no string and no comment.
    void code(std::string_view text, std::size_t from, std::size_t to) {
        std::size_t at = from;
        while (at < to) {
            if (const std::size_t blank = base::white_space_length(text, at); blank != 0) {
                at += blank;
            } else if (text[at] == '(') {
                if (after_like_ && !parenthesis_) parenthesis_ = at;
                ++at;
            } else if (like_keyword_at(text, at)) {
                after_like_ = true;
                parenthesis_.reset();
                at += 4;
            } else {
                after_like_ = false;
                ++at;
            }
        }
    }
    // A string opens: whether it is the pattern.
    bool pattern() const { return after_like_; }
    // Where the parentheses around the pattern open, if any.
    std::optional<std::size_t> parenthesis() const { return after_like_ ? parenthesis_ : std::nullopt; }
    // Past the string: what follows is no pattern until the next `like`.
    void string_read() { after_like_ = false; }

private:
    bool after_like_ = false;
    std::optional<std::size_t> parenthesis_;
};

std::string refusal(std::string_view written, const base::CedarEscape& escape, Position where) {
    const std::string shown = base::brief(written);
    const std::string after = base::brief(written.substr(1));  // what follows the backslash
    switch (escape.fault) {
        case EscapeFault::hex_digits:
            return fmt::format(ESCAPE_HEX_DIGITS, shown, where.line, where.column, after, after);
        case EscapeFault::hex_above_ascii: {
            const auto code = base::braced_escape_code(written.substr(2));
            return fmt::format(ESCAPE_HEX_ABOVE_ASCII, shown, where.line, where.column,
                               static_cast<std::uint32_t>(*code), static_cast<std::uint32_t>(*code), after, after);
        }
        case EscapeFault::unicode_value: {
            // `\u{+41}` and `\u{0000041}`, which the policy reads as a
            // character but Cedar does not, have a spelling Cedar reads.
            const std::string_view digits = written.substr(3, written.size() - 4);
            if (const auto code = base::braced_escape_code(digits)) {
                return fmt::format(ESCAPE_UNICODE_FORM, shown, where.line, where.column,
                                   static_cast<std::uint32_t>(*code), static_cast<std::uint32_t>(*code));
            }
            return fmt::format(ESCAPE_UNICODE_NONE, shown, where.line, where.column, after, after);
        }
        default:
            if (written == "\\*") return fmt::format(ESCAPE_STAR, where.line, where.column);
            return fmt::format(ESCAPE_UNKNOWN, shown, where.line, where.column, after, after);
    }
}

}  // namespace

std::vector<SpannedError> refused_escapes(std::string_view source) {
    std::vector<SpannedError> out;
    std::size_t unreported = 0;
    Positions positions(source);
    // `message_of` a position makes the finding's text, only for those reported.
    const auto report = [&](auto message_of, std::size_t start, std::size_t end) {
        if (out.size() >= MAX_ESCAPE_FINDINGS) {
            ++unreported;
            return;
        }
        out.push_back({message_of(positions.at(start)), start, end});
    };
    LikePattern like;
    std::size_t i = 0;
    while (i < source.size()) {
        const std::size_t next = source.find_first_of("\"/", i);
        like.code(source, i, next == std::string_view::npos ? source.size() : next);
        if (next == std::string_view::npos) break;
        if (source[next] == '/') {
            if (source.substr(next, 2) == "//") {
                const std::size_t line_end = source.find_first_of("\n\r", next);
                i = line_end == std::string_view::npos ? source.size() : line_end;
            } else {
                like.code(source, next, next + 1);
                i = next + 1;
            }
            continue;
        }
        const bool pattern = like.pattern();
        const std::size_t close = string_literal_end(source, next);
        if (const auto open = like.parenthesis()) {
            report([](Position where) { return fmt::format(PARENTHESISED_PATTERN, where.line, where.column); }, *open,
                   std::min(close + 1, source.size()));
        }
        like.string_read();
        const std::size_t from = next + 1;
        const std::string_view body = source.substr(from, close - from);
        std::size_t at = 0;
        while (at < body.size()) {
            const std::size_t stop = body.find_first_of("\\\r", at);
            if (stop == std::string_view::npos) break;
            at = stop;
            if (body[at] == '\r') {
                report([](Position where) { return fmt::format(BARE_CARRIAGE_RETURN, where.line, where.column); },
                       from + at, from + at + 1);
                ++at;
                continue;
            }
            const base::CedarEscape escape = base::read_cedar_escape(body, at, pattern);
            if (escape.fault == EscapeFault::none) {
                at += escape.length;
                continue;
            }
            const std::string_view written = body.substr(at, escape.length);
            report([&](Position where) { return refusal(written, escape, where); }, from + at,
                   from + at + escape.length);
            // The backslash takes one character; the scan goes on after it.
            const auto taken = base::decode_utf8(body, at + 1);
            at += 1 + (taken ? taken->length : 1);
        }
        i = close + 1;
    }
    if (unreported > 0) out.push_back({fmt::format(MORE_ESCAPES, unreported, MAX_ESCAPE_FINDINGS), 0, 0});
    return out;
}

}  // namespace kestrum
