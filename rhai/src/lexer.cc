// Lexer for the script language: literals in every form, identifiers,
// keywords, reserved words and symbols, operators by longest match.
#include "lexer.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "base/utf8.h"
#include "format.h"

namespace rhai {
namespace {

// Filled with max_string_; quoted, raw and back-tick strings compare the byte length of their
// decoded text against that limit.
constexpr std::string_view STRING_TOO_LONG = "Length of string exceeds the maximum limit ({})";

// Built once, on the first call, as a function-local static. Reserved words get Tok::Reserved and
// keep their spelling in the token text (see identifier), so a later stage can name the word it
// rejects. A word missing from the table goes on to the identifier checks.
const std::unordered_map<std::string_view, Tok>& keywords() {
    static const std::unordered_map<std::string_view, Tok> table = {
        {"true", Tok::True}, {"false", Tok::False}, {"let", Tok::Let}, {"const", Tok::Const},
        {"if", Tok::If}, {"else", Tok::Else}, {"switch", Tok::Switch}, {"do", Tok::Do},
        {"while", Tok::While}, {"until", Tok::Until}, {"loop", Tok::Loop}, {"for", Tok::For},
        {"in", Tok::In}, {"continue", Tok::Continue}, {"break", Tok::Break},
        {"return", Tok::Return}, {"throw", Tok::Throw}, {"try", Tok::Try}, {"catch", Tok::Catch},
        {"fn", Tok::Fn}, {"private", Tok::Private}, {"import", Tok::Import},
        {"export", Tok::Export}, {"as", Tok::As}, {"this", Tok::This},
        // reserved for the future: never names
        {"var", Tok::Reserved}, {"static", Tok::Reserved}, {"shared", Tok::Reserved},
        {"is", Tok::Reserved}, {"goto", Tok::Reserved}, {"match", Tok::Reserved},
        {"case", Tok::Reserved}, {"public", Tok::Reserved}, {"protected", Tok::Reserved},
        {"new", Tok::Reserved}, {"use", Tok::Reserved}, {"with", Tok::Reserved},
        {"module", Tok::Reserved}, {"package", Tok::Reserved}, {"super", Tok::Reserved},
        {"thread", Tok::Reserved}, {"spawn", Tok::Reserved}, {"go", Tok::Reserved},
        {"sync", Tok::Reserved}, {"async", Tok::Reserved}, {"await", Tok::Reserved},
        {"yield", Tok::Reserved}, {"default", Tok::Reserved}, {"void", Tok::Reserved},
        {"null", Tok::Reserved}, {"nil", Tok::Reserved},
    };
    return table;
}

// One exact spelling and its kind; next_token reads text[0], so no entry may have empty text.
struct Symbol {
    std::string_view text;
    Tok kind;
};

// Longest first within each leading character.
const Symbol SYMBOLS[] = {
    {"**=", Tok::PowEq}, {"<<=", Tok::ShlEq}, {">>=", Tok::ShrEq}, {"..=", Tok::DotDotEq},
    {"**", Tok::Pow}, {"<<", Tok::Shl}, {">>", Tok::Shr}, {"==", Tok::EqEq}, {"!=", Tok::NotEq},
    {"<=", Tok::Le}, {">=", Tok::Ge}, {"&&", Tok::AndAnd}, {"||", Tok::OrOr}, {"+=", Tok::PlusEq},
    {"-=", Tok::MinusEq}, {"*=", Tok::StarEq}, {"/=", Tok::SlashEq}, {"%=", Tok::PercentEq},
    {"&=", Tok::AmpEq}, {"|=", Tok::PipeEq}, {"^=", Tok::CaretEq}, {"..", Tok::DotDot},
    {"??", Tok::Coalesce}, {"?.", Tok::QDot}, {"?[", Tok::QBracket}, {"::", Tok::DoubleColon},
    {"=>", Tok::FatArrow}, {"#{", Tok::MapStart}, {"+", Tok::Plus}, {"-", Tok::Minus},
    {"*", Tok::Star}, {"/", Tok::Slash}, {"%", Tok::Percent}, {"&", Tok::Amp}, {"|", Tok::Pipe},
    {"^", Tok::Caret}, {"<", Tok::Lt}, {">", Tok::Gt}, {"!", Tok::Bang}, {"=", Tok::Assign},
    {".", Tok::Dot}, {",", Tok::Comma}, {";", Tok::Semi}, {":", Tok::Colon}, {"(", Tok::LParen},
    {")", Tok::RParen}, {"[", Tok::LBracket}, {"]", Tok::RBracket}, {"{", Tok::LBrace},
    {"}", Tok::RBrace},
};

// A spelling from another language that is rejected outright with its message instead of being
// lexed as smaller symbols.
struct BadSymbol {
    std::string_view text;
    std::string_view message;
};

// Scanned before SYMBOLS and in order, first match wins, so "===" reports this message instead of
// lexing as "==" then "=". Every adjacent pair counts: "x--1" fails with "Unknown operator: '--'"
// even though "x - -1" lexes.
const BadSymbol BAD_SYMBOLS[] = {
    {"===", "'===' is not a valid operator. This is not JavaScript! Should it be '=='?"},
    {"!==", "'!==' is not a valid operator. This is not JavaScript! Should it be '!='?"},
    {"::<", "'::<>' is not a valid symbol. This is not Rust! Should it be '::'?"},
    {"...", "'...' is a reserved symbol"},
    {"->", "'->' is not a valid symbol. This is not C or C++!"},
    {"<-", "'<-' is not a valid symbol. This is not Go! Should it be '<='?"},
    {"<|", "'<|' is a reserved symbol"},
    {"|>", "'|>' is a reserved symbol"},
    {":=", "':=' is not a valid assignment operator. This is not Go or Pascal! Should it be simply '='?"},
    {":;", "':;' is not a valid symbol. Should it be '::'?"},
    {"(*", "'(* .. *)' is not a valid comment format. This is not Pascal! Should it be '/* .. */'?"},
    {"*)", "'(* .. *)' is not a valid comment format. This is not Pascal! Should it be '/* .. */'?"},
    {"!.", "'!.' is a reserved symbol"},
    {"#!", "'#!' is a reserved symbol"},
    {"++", "Unknown operator: '++'"},
    {"--", "Unknown operator: '--'"},
};

// Makes a single forward pass over src_, which is only viewed, so the source must outlive the
// Lexer. Token text is copied into std::string.
class Lexer {
public:
    Lexer(std::string_view src, std::size_t max_string) : src_(src), max_string_(max_string) {}

    // run moves out_ away, so it gives the tokens once per Lexer. The output ends with either one
    // Eof token or, after the first error, one Error token and nothing more.
    std::vector<Token> run() {
        // Preallocates for roughly one token per four source bytes, plus some slack for tiny
        // inputs.
        out_.reserve(src_.size() / 4 + 16);
        while (true) {
            skip_space();
            if (failed_) break;
            if (at_end()) {
                // Input ended inside a `${ ... }` whose closing brace never came; the error points
                // at the back-tick that opened the string.
                if (!interp_.empty()) {
                    error(open_interp_pos_, "Open string is not terminated");
                    break;
                }
                Token t;
                t.kind = Tok::Eof;
                t.pos = here();
                out_.push_back(t);
                break;
            }
            next_token();
            if (failed_) break;
        }
        // Leaves out_ moved-from.
        return std::move(out_);
    }

private:
    std::string_view src_;
    std::size_t max_string_;
    std::size_t i_ = 0;
    // Both start at 1. col_ counts code points, not bytes, and a tab counts as one column.
    int line_ = 1, col_ = 1;  // position of src_[i_]
    std::vector<Token> out_;
    // One counter per open interpolation, nested ones included: `{` and `#{` inside it raise the
    // counter and `}` lowers it. A `}` met at zero closes the interpolation instead of producing
    // RBrace.
    std::vector<int> interp_;  // brace depth inside each open `${`
    // Where the most recent back-tick string began; it is the position of unterminated-string
    // errors.
    Position open_interp_pos_;
    // Set by error(); run and the scanners stop at once when it is set.
    bool failed_ = false;

    bool at_end() const { return i_ >= src_.size(); }
    Position here() const { return {line_, col_}; }
    // Past the end this yields '\0', so lookahead such as peek(2) needs no bounds check.
    char peek(std::size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }

    // Reads one code point (or one malformed byte as U+FFFD-like marker).
    char32_t advance() {
        // A decoding failure consumes exactly one byte, so scanning always moves forward.
        auto d = base::decode_utf8(src_, i_);
        char32_t c;
        if (d) {
            c = d->code_point;
            i_ += d->length;
        } else {
            c = 0xFFFD;
            ++i_;
        }
        // Only LF starts a new line here; a CR just moves the column, which lets CR LF count as a
        // single line break.
        if (c == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return c;
    }

    // Every scanner returns right after calling this; the Error token holds the message and
    // becomes the last token.
    void error(Position pos, std::string message) {
        Token t;
        t.kind = Tok::Error;
        t.pos = pos;
        t.text = std::move(message);
        out_.push_back(std::move(t));
        failed_ = true;
    }

    void push(Tok kind, Position pos, std::string text = {}) {
        Token t;
        t.kind = kind;
        t.pos = pos;
        t.text = std::move(text);
        out_.push_back(std::move(t));
    }

    // Whitespace and both comment kinds are skipped in any mix until something else appears.
    void skip_space() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                // A line comment ends at a line feed or a carriage return; a
                // lone CR there starts a new line, CR LF counts once.
                while (!at_end() && peek() != '\n' && peek() != '\r') advance();
                // advance() would count a lone CR as a column, so it is stepped over by hand as a
                // line break. With CR LF the loop stops at the CR and the whitespace branch later
                // takes CR then LF, which counts one line.
                if (peek() == '\r' && peek(1) != '\n') {
                    ++i_;
                    ++line_;
                    col_ = 1;
                }
            } else if (c == '/' && peek(1) == '*') {
                advance();
                advance();
                int depth = 1;
                while (!at_end() && depth > 0) {
                    if (peek() == '/' && peek(1) == '*') {
                        advance();
                        advance();
                        ++depth;
                    } else if (peek() == '*' && peek(1) == '/') {
                        advance();
                        advance();
                        --depth;
                    } else {
                        advance();
                    }
                }
            } else {
                break;
            }
        }
    }

    // Decides whether a '-' right before a digit is the sign of the literal. After a token that
    // ends an operand it is not: "a-1" lexes as Ident, Minus, Int 1, while "(-1" gives LParen, Int
    // -1.
    bool unary_allowed() const {
        if (out_.empty()) return true;
        switch (out_.back().kind) {
            case Tok::Int: case Tok::Float: case Tok::String: case Tok::Char: case Tok::Ident:
            case Tok::Reserved: case Tok::RParen: case Tok::RBracket: case Tok::RBrace:
            case Tok::Unit: case Tok::True: case Tok::False: case Tok::This: case Tok::InterpEnd:
                return false;
            default:
                return true;
        }
    }

    // ASCII only; any other letter falls through to the "Unexpected" error.
    static bool ident_start(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The checks run in a set order. Numbers, names and literals come first, then "!in" and "()",
    // then BAD_SYMBOLS, then brace tracking for interpolation, and last the longest-match SYMBOLS.
    void next_token() {
        Position pos = here();
        char c = peek();
        if (digit(c)) return number(pos, false);
        // The '-' is consumed here, and number() starts its text with the sign.
        if (c == '-' && digit(peek(1)) && unary_allowed()) {
            advance();
            return number(pos, true);
        }
        if (ident_start(c)) return identifier(pos);
        if (c == '"') return quoted_string(pos);
        if (c == '\'') return char_literal(pos);
        if (c == '`') {
            advance();
            open_interp_pos_ = pos;
            return backtick(pos, true);
        }
        // '#' before '"' or '#' opens a raw string; "#{" is left to SYMBOLS as MapStart.
        if (c == '#' && (peek(1) == '"' || peek(1) == '#')) return raw_string(pos);
        // "!in" must not run into a name: "!inside" lexes as Bang then Ident "inside".
        if (c == '!' && peek(1) == 'i' && peek(2) == 'n' && !ident_char(peek(3))) {
            for (int k = 0; k < 3; ++k) advance();
            return push(Tok::NotIn, pos);
        }
        // "()" is one Unit token, so "f()" gives Ident, Unit.
        if (c == '(' && peek(1) == ')') {
            advance();
            advance();
            return push(Tok::Unit, pos);
        }
        for (const auto& bad : BAD_SYMBOLS) {
            if (bad.text[0] == c && src_.substr(i_).starts_with(bad.text)) {
                return error(pos, std::string(bad.message));
            }
        }
        // Brace tracking happens before SYMBOLS produces the token. In "`${#{a:1}.a}`", `#{`
        // raises the count to 1, the first `}` brings it back to 0 and becomes RBrace, and the
        // second `}` closes the interpolation.
        if (!interp_.empty()) {
            if (c == '{' || (c == '#' && peek(1) == '{')) {
                ++interp_.back();
            } else if (c == '}') {
                // The interpolation ends: InterpClose is emitted and back-tick text continues as
                // the next piece.
                if (interp_.back() == 0) {
                    advance();
                    interp_.pop_back();
                    push(Tok::InterpClose, pos);
                    return backtick(pos, false);
                }
                --interp_.back();
            }
        }
        for (const auto& s : SYMBOLS) {
            if (s.text[0] == c && src_.substr(i_).starts_with(s.text)) {
                for (std::size_t k = 0; k < s.text.size(); ++k) advance();
                return push(s.kind, pos);
            }
        }
        switch (c) {
            // These characters reach here only when alone. For example '?' not followed by '?',
            // '.' or '[', or '#' not starting a map, raw string or "#!".
            case '?': case '@': case '$': case '~': case '#': {
                advance();
                return error(pos, fmt::format("'{}' is a reserved symbol", c));
            }
            default: break;
        }
        // advance() takes a whole code point, so the message shows the full character even when it
        // is multi-byte.
        std::size_t start = i_;
        advance();
        return error(pos, fmt::format("Unexpected '{}'", src_.substr(start, i_ - start)));
    }

    // With `negative` set, the '-' is already consumed. `text` gathers the digits without
    // underscores, in a form that from_chars and strtod can read.
    void number(Position pos, bool negative) {
        std::string text = negative ? "-" : "";
        std::string raw;  // as written, for messages
        // Underscores may appear anywhere among the digits and are dropped: "1_000" parses as
        // 1000.
        auto take_digits = [&](auto accept) {
            while (!at_end() && (accept(peek()) || peek() == '_')) {
                char ch = peek();
                raw += ch;
                if (ch != '_') text += ch;
                advance();
            }
        };
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'o' || peek(1) == 'O' ||
                              peek(1) == 'b' || peek(1) == 'B')) {
            // OR-ing with 0x20 lowercases the radix letter, so 0X, 0O and 0B work like 0x, 0o and
            // 0b.
            char r = static_cast<char>(peek(1) | 0x20);
            advance();
            advance();
            int radix = r == 'x' ? 16 : r == 'o' ? 8 : 2;
            std::string digits;
            while (!at_end()) {
                char ch = peek();
                bool ok = ch == '_' ||
                          (radix == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                                       : (ch >= '0' && ch < '0' + radix));
                if (!ok) break;
                if (ch != '_') digits += ch;
                advance();
            }
            // Parsing as unsigned lets a full 64-bit hex value through, and the cast makes it
            // two's complement: 0xFFFF_FFFF_FFFF_FFFF becomes -1. More than 64 bits, or no digits
            // as in "0x", gives "Invalid number", whose message shows the digits without the
            // prefix.
            std::uint64_t v = 0;
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
            if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
                return error(pos, fmt::format("Invalid number: '{}'", digits));
            }
            std::int64_t iv = static_cast<std::int64_t>(v);
            // The negation is done in unsigned arithmetic before the cast: "-0x10" gives -16.
            if (negative) iv = static_cast<std::int64_t>(0 - v);
            Token t;
            t.kind = Tok::Int;
            t.pos = pos;
            t.int_value = iv;
            out_.push_back(t);
            return;
        }
        take_digits(digit);
        bool is_float = false;
        // "1.5" has a fraction. A bare trailing dot also makes a float ("1." is 1.0), except
        // before a second '.' or a name start, so "1..2" stays a range and "1.abs()" stays a
        // method call.
        if (peek() == '.' && digit(peek(1))) {
            is_float = true;
            text += '.';
            advance();
            take_digits(digit);
        } else if (peek() == '.' && peek(1) != '.' && !ident_start(peek(1))) {
            is_float = true;
            advance();
            text += ".0";
        }
        // Only an exponent with digits makes a float: "1e5" is Float, while "1e" lexes as Int 1
        // then Ident "e".
        if ((peek() == 'e' || peek() == 'E') &&
            (digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && digit(peek(2))))) {
            is_float = true;
            text += 'e';
            advance();
            if (peek() == '+' || peek() == '-') {
                text += peek();
                advance();
            }
            take_digits(digit);
        }
        Token t;
        t.pos = pos;
        // A whole number too large for int64 fails from_chars and falls through to strtod, so
        // "9223372036854775808" becomes a Float. The negative form "-9223372036854775808" still
        // fits and stays Int.
        if (!is_float) {
            std::int64_t v = 0;
            auto res = std::from_chars(text.data(), text.data() + text.size(), v);
            if (res.ec == std::errc() && res.ptr == text.data() + text.size()) {
                t.kind = Tok::Int;
                t.int_value = v;
                out_.push_back(t);
                return;
            }
        }
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        // strtod must consume the whole text; otherwise the number is rejected.
        if (end != text.c_str() + text.size()) {
            return error(pos, fmt::format("Invalid number: '{}'", text));
        }
        t.kind = Tok::Float;
        t.float_value = d;
        out_.push_back(t);
    }

    // Names are ASCII letters, digits and '_'. A lone "_" is Underscore. A name made only of
    // underscores, or whose first character after its leading underscores is a digit ("__", "_1"),
    // is rejected, while "_a" is accepted.
    void identifier(Position pos) {
        std::size_t start = i_;
        while (!at_end() && ident_char(peek())) advance();
        std::string_view word = src_.substr(start, i_ - start);
        if (word == "_") return push(Tok::Underscore, pos);
        auto& kw = keywords();
        if (auto it = kw.find(word); it != kw.end()) {
            return push(it->second, pos, it->second == Tok::Reserved ? std::string(word) : std::string());
        }
        std::size_t k = 0;
        while (k < word.size() && word[k] == '_') ++k;
        if (k == word.size() || digit(word[k])) {
            return error(pos, fmt::format("Variable name is not proper: '{}'", word));
        }
        push(Tok::Ident, pos, std::string(word));
    }

    // An escape after the backslash; nullopt after reporting an error.
    std::optional<char32_t> escape(char quote) {
        // Called with i_ just past the backslash. `quote` is the only extra character that may be
        // escaped, so \" works in double-quoted strings and \' in character literals.
        Position esc_pos = here();
        char c = peek();
        // At the end of input no error is recorded here; the caller reports the open literal.
        if (at_end()) return std::nullopt;
        advance();
        switch (c) {
            case '\\': return U'\\';
            case 'n': return U'\n';
            case 'r': return U'\r';
            case 't': return U'\t';
            case 'x': case 'u': case 'U': {
                int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
                std::string hex;
                for (int k = 0; k < n; ++k) {
                    char h = peek();
                    if (!std::isxdigit(static_cast<unsigned char>(h))) {
                        error(esc_pos, fmt::format("Invalid escape sequence: '\\{}{}'", c, hex));
                        return std::nullopt;
                    }
                    hex += h;
                    advance();
                }
                std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
                if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
                    error(esc_pos, fmt::format("Invalid escape sequence: '\\{}{}'", c, hex));
                    return std::nullopt;
                }
                return static_cast<char32_t>(v);
            }
            default:
                if (c == quote) return static_cast<char32_t>(c);
                error(esc_pos, fmt::format("Invalid escape sequence: '\\{}'", c));
                return std::nullopt;
        }
    }

    // A doubled quote inside is one literal quote, and an unescaped line break is an error. A
    // backslash before a line break continues the string: the break is dropped, and so are spaces
    // and tabs while col_ is at most the opening quote's column. With the quote in column 5, up to
    // five leading blanks are skipped and text from column 6 on is kept.
    void quoted_string(Position pos) {
        int open_col = pos.column;
        advance();
        std::string s;
        while (true) {
            if (at_end()) return error(pos, "Open string is not terminated");
            char c = peek();
            if (c == '"') {
                advance();
                if (peek() == '"') {
                    advance();
                    s += '"';
                    continue;
                }
                break;
            }
            if (c == '\n') return error(pos, "Open string is not terminated");
            if (c == '\r' && peek(1) == '\n') {
                return error(pos, "Open string is not terminated");
            }
            if (c == '\\') {
                advance();
                if (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) {
                    if (peek() == '\r') advance();
                    advance();
                    while (!at_end() && (peek() == ' ' || peek() == '\t') && col_ <= open_col) advance();
                    continue;
                }
                auto e = escape('"');
                if (!e) {
                    // An escape at end of input returns nullopt without an error, so the open
                    // string is reported here.
                    if (!failed_) error(pos, "Open string is not terminated");
                    return;
                }
                base::append_utf8(s, *e);
                continue;
            }
            // Other characters are copied as their source bytes, one code point at a time.
            std::size_t start = i_;
            advance();
            s.append(src_.substr(start, i_ - start));
        }
        // The limit applies to the decoded bytes, checked once the closing quote is found.
        if (s.size() > max_string_) return error(pos, fmt::format(STRING_TOO_LONG, max_string_));
        push(Tok::String, pos, std::move(s));
    }

    // After escapes the content must be exactly one code point: "''" and "'ab'" both fail with
    // "Invalid character". `s` keeps the text for that message.
    void char_literal(Position pos) {
        advance();
        std::string s;
        std::vector<char32_t> chars;
        while (true) {
            if (at_end() || peek() == '\n') return error(pos, "Open string is not terminated");
            char c = peek();
            if (c == '\'') {
                advance();
                break;
            }
            if (c == '\\') {
                advance();
                auto e = escape('\'');
                if (!e) return;
                chars.push_back(*e);
                base::append_utf8(s, *e);
                continue;
            }
            std::size_t start = i_;
            chars.push_back(advance());
            s.append(src_.substr(start, i_ - start));
        }
        if (chars.size() != 1) return error(pos, fmt::format("Invalid character: '{}'", s));
        Token t;
        t.kind = Tok::Char;
        t.pos = pos;
        t.char_value = chars[0];
        out_.push_back(t);
    }

    // The opening '#'s are counted, and the string ends only at a quote followed by that many '#'.
    // With one '#', `#"say "hi""#` holds `say "hi"`. There are no escapes; only CR LF becomes LF.
    void raw_string(Position pos) {
        std::size_t hashes = 0;
        while (peek() == '#') {
            advance();
            ++hashes;
        }
        // A run of '#' with no quote after it is not a raw string.
        if (peek() != '"') return error(pos, "'#' is a reserved symbol");
        advance();
        std::string s;
        while (true) {
            if (at_end()) return error(pos, "Open string is not terminated");
            if (peek() == '"') {
                std::size_t k = 1;
                while (k <= hashes && peek(k) == '#') ++k;
                if (k == hashes + 1) {
                    for (std::size_t j = 0; j <= hashes; ++j) advance();
                    break;
                }
            }
            if (peek() == '\r' && peek(1) == '\n') {
                advance();
                continue;
            }
            std::size_t start = i_;
            advance();
            s.append(src_.substr(start, i_ - start));
        }
        if (s.size() > max_string_) return error(pos, fmt::format(STRING_TOO_LONG, max_string_));
        push(Tok::String, pos, std::move(s));
    }

    // Scans back-tick text up to the closing back-tick or the next `${`.
    void backtick(Position pos, bool first) {
        // A line break right after the opening back-tick is not part of the text.
        if (first) {
            if (peek() == '\n') advance();
            else if (peek() == '\r' && peek(1) == '\n') { advance(); advance(); }
        }
        std::string s;
        // The first piece is placed at the back-tick; later pieces start just after the `}` that
        // closed the previous interpolation.
        Position piece_pos = first ? pos : here();
        while (true) {
            if (at_end()) return error(open_interp_pos_, "Open string is not terminated");
            char c = peek();
            if (c == '`') {
                advance();
                if (peek() == '`') {
                    advance();
                    s += '`';
                    continue;
                }
                if (s.size() > max_string_) {
                    return error(piece_pos, fmt::format(STRING_TOO_LONG, max_string_));
                }
                // "`a${x}b`" yields InterpStart "a", Ident x, InterpClose, InterpEnd "b". A string
                // with no `${` is a plain String, and `` `${x}` `` gives empty start and end
                // pieces.
                return push(first ? Tok::String : Tok::InterpEnd, piece_pos, std::move(s));
            }
            // "\${" is literal "${" text. Any other backslash is kept as written, since back-tick
            // text has no escapes.
            if (c == '\\' && peek(1) == '$' && peek(2) == '{') {
                advance();
                advance();
                advance();
                s += "${";
                continue;
            }
            if (c == '$' && peek(1) == '{') {
                advance();
                advance();
                if (s.size() > max_string_) {
                    return error(piece_pos, fmt::format(STRING_TOO_LONG, max_string_));
                }
                push(first ? Tok::InterpStart : Tok::InterpMid, piece_pos, std::move(s));
                // A new depth counter for this interpolation; next_token lexes its contents until
                // the matching `}`.
                interp_.push_back(0);
                return;
            }
            // CR LF is kept as LF only.
            if (c == '\r' && peek(1) == '\n') {
                advance();
                continue;
            }
            std::size_t start = i_;
            advance();
            s.append(src_.substr(start, i_ - start));
        }
    }
};

}  // namespace

// The result ends with Eof, or with a single Error token after the first problem. max_string_size
// limits a string's decoded length in bytes.
std::vector<Token> tokenize(std::string_view source, std::size_t max_string_size) {
    return Lexer(source, max_string_size).run();
}

// The spelling used in messages. Kinds whose text lives in the token, such as literals,
// identifiers and interpolation pieces, get the default result.
std::string_view token_text(Tok kind) {
    switch (kind) {
        case Tok::Eof: return "end of input";
        case Tok::Plus: return "+"; case Tok::Minus: return "-"; case Tok::Star: return "*";
        case Tok::Slash: return "/"; case Tok::Percent: return "%"; case Tok::Pow: return "**";
        case Tok::Shl: return "<<"; case Tok::Shr: return ">>"; case Tok::Amp: return "&";
        case Tok::Pipe: return "|"; case Tok::Caret: return "^"; case Tok::EqEq: return "==";
        case Tok::NotEq: return "!="; case Tok::Lt: return "<"; case Tok::Le: return "<=";
        case Tok::Gt: return ">"; case Tok::Ge: return ">="; case Tok::AndAnd: return "&&";
        case Tok::OrOr: return "||"; case Tok::Bang: return "!"; case Tok::Assign: return "=";
        case Tok::PlusEq: return "+="; case Tok::MinusEq: return "-="; case Tok::StarEq: return "*=";
        case Tok::SlashEq: return "/="; case Tok::PercentEq: return "%="; case Tok::PowEq: return "**=";
        case Tok::ShlEq: return "<<="; case Tok::ShrEq: return ">>="; case Tok::AmpEq: return "&=";
        case Tok::PipeEq: return "|="; case Tok::CaretEq: return "^="; case Tok::DotDot: return "..";
        case Tok::DotDotEq: return "..="; case Tok::Coalesce: return "??"; case Tok::QDot: return "?.";
        case Tok::QBracket: return "?["; case Tok::Dot: return "."; case Tok::Comma: return ",";
        case Tok::Semi: return ";"; case Tok::Colon: return ":"; case Tok::DoubleColon: return "::";
        case Tok::FatArrow: return "=>"; case Tok::Underscore: return "_"; case Tok::LParen: return "(";
        case Tok::RParen: return ")"; case Tok::LBracket: return "["; case Tok::RBracket: return "]";
        case Tok::LBrace: return "{"; case Tok::RBrace: return "}"; case Tok::MapStart: return "#{";
        case Tok::Unit: return "()"; case Tok::In: return "in"; case Tok::NotIn: return "!in";
        case Tok::True: return "true"; case Tok::False: return "false"; case Tok::Let: return "let";
        case Tok::Const: return "const"; case Tok::If: return "if"; case Tok::Else: return "else";
        case Tok::Switch: return "switch"; case Tok::Do: return "do"; case Tok::While: return "while";
        case Tok::Until: return "until"; case Tok::Loop: return "loop"; case Tok::For: return "for";
        case Tok::Continue: return "continue"; case Tok::Break: return "break";
        case Tok::Return: return "return"; case Tok::Throw: return "throw"; case Tok::Try: return "try";
        case Tok::Catch: return "catch"; case Tok::Fn: return "fn"; case Tok::Private: return "private";
        case Tok::Import: return "import"; case Tok::Export: return "export"; case Tok::As: return "as";
        case Tok::This: return "this";
        default: return "";
    }
}

}  // namespace rhai
