/*
 * Reads a trace text into events, one per non-blank line, each line being `@timestamp`, then the
 * optional sections `scope(...)`, `entities(...)` and `request_context(...)` in that order, then
 * an action head `Path::"id"::kind(args)`. Scanner tracks quotes and bracket depth so that
 * CommaPieces, split_top_level_colon and find_closing_paren cut only at top-level separators.
 * parse_logged_value reads nested arrays, records, entity uids and scalars recursively, bounded by
 * MAX_LOGGED_VALUE_DEPTH. TraceReader hands out events one line at a time and stops for good at
 * the first bad line, and parse_trace gathers them all or returns that first error.
 */
#include "interpreter/log_parse.h"

#include <fmt/format.h>

#include "base/brief.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "cedar/names.h"

namespace kestrum {

namespace {

// Removed only from the very start of the text, by the TraceReader constructor.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// ---- Scanning helpers ----

using base::trim_white_space;

// Tracks quotes and bracket depth byte by byte; every character it cares
// about is ASCII, so UTF-8 sequences pass through untouched.
class Scanner {
public:
    // Feeds one byte; true when the byte is an ordinary character at the top
    // level (outside quotes, depth 0, not itself a quote or bracket).
    bool feed(char c) {
        // Inside quotes no bracket counts and a backslash makes the next byte ordinary, so `\"`
        // does not end the string.
        if (in_quotes_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_quotes_ = false;
            }
            return false;
        }
        switch (c) {
            case '"': in_quotes_ = true; return false;
            case '(': case '[': case '{': ++depth_; return false;
            // The depth is signed: an unmatched closer drives it below zero, and nothing counts as
            // top level again until an opener brings it back to zero.
            case ')': case ']': case '}': --depth_; return false;
            default: return depth_ == 0;
        }
    }
    // This ignores the byte about to be fed, so callers that test it before feeding see an opening
    // `{` or a closing `)` as lying at top level.
    bool at_top_level() const { return !in_quotes_ && depth_ == 0; }

private:
    bool in_quotes_ = false;
    bool escaped_ = false;
    long depth_ = 0;
};

// The pieces of a text between its top-level commas, one at a time, so the
// readers below cut a list without allocating a vector for it.
class CommaPieces {
public:
    explicit CommaPieces(std::string_view text) : text_(text) {}

    // The next untrimmed piece; nothing after the last one.
    std::optional<std::string_view> next() {
        // A start past the end marks that the last piece was handed out. Text "a,b," yields "a",
        // "b" and then "", and empty text yields one "", so every reader skips empty pieces.
        if (start_ > text_.size()) return std::nullopt;
        const std::size_t start = start_;
        // The scanner carries on from the previous call; it is back at top level there, since a
        // piece only ends at a top-level comma.
        for (std::size_t i = start; i < text_.size(); ++i) {
            if (scanner_.feed(text_[i]) && text_[i] == ',') {
                start_ = i + 1;
                return text_.substr(start, i - start);
            }
        }
        start_ = text_.size() + 1;
        return text_.substr(start);
    }

private:
    std::string_view text_;
    std::size_t start_ = 0;
    Scanner scanner_;
};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// A signed 64-bit integer: optional sign, at least one digit, digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        ++i;
    }
    // An empty text or a lone sign has no digit.
    if (i == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
        if (negative ? __builtin_sub_overflow(value, digit, &value)
                     : __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

// `[+-]?(digits "." digits?  |  "." digits)([eE][+-]?digits)?`
bool is_float_text(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t before = digits();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
    const std::size_t after = digits();
    // Refuses "." and "+." with no digit on either side.
    if (before + after == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// Where the quoted part that starts at `open` (a double quote) ends: the
// position of its closing quote, a backslash making the next byte ordinary.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t open) {
    // A backslash as the last byte steps past the end, so the quote stays unclosed and nullopt is
    // returned.
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::nullopt;
}

// Whether the text is one quoted string: its opening quote closes at its
// last character.
bool is_quoted_string(std::string_view text) {
    // `"a" "b"` is not one string: its first quote closes at position 2, not at the last
    // character.
    return text.size() >= 2 && text.front() == '"' && closing_quote(text, 0) == text.size() - 1;
}

// Empty pieces are skipped, so "[1,,2]" gives two elements and "[ ]" an empty array; each element
// is read one level deeper.
std::expected<Value, std::string> parse_array(std::string_view inside, std::size_t depth) {
    Value::Array elements;
    CommaPieces pieces(inside);
    while (const auto piece = pieces.next()) {
        const auto trimmed = trim_white_space(*piece);
        if (trimmed.empty()) continue;
        auto element = parse_logged_value(trimmed, depth + 1);
        if (!element) return element;
        elements.push_back(std::move(*element));
    }
    return Value::of_array(std::move(elements));
}

// Keys go through unquote_unescape, so `"a": 1` and `a: 1` name the same field. The value is read
// before the duplicate check, so an error inside a value is reported first.
std::expected<Value, std::string> parse_record(std::string_view inside, std::size_t depth) {
    Value::Record fields;
    CommaPieces pieces(inside);
    while (const auto piece = pieces.next()) {
        const auto trimmed = trim_white_space(*piece);
        if (trimmed.empty()) continue;
        const auto parts = split_top_level_colon(trimmed);
        if (!parts) return std::unexpected(fmt::format("object field `{}` missing `:`", base::brief(trimmed)));
        std::string key = unquote_unescape(parts->first);
        auto value = parse_logged_value(parts->second, depth + 1);
        if (!value) return value;
        // A repeated key is an error rather than overwriting the earlier field.
        if (fields.contains(key))
            return std::unexpected(fmt::format("record has a duplicate field `{}`", base::brief(key)));
        fields.emplace(std::move(key), std::move(*value));
    }
    return Value::of_record(std::move(fields));
}

// ---- Entities section ----

struct EntityEntryText {
    std::string_view key_text;  // the key as written, for messages
    std::string uid;
    EntityEntry entry;
};

// Reads one entry `Ns::Type::"id": { attributes } in [ parents ]`, where the `in` part is
// optional. The key is read last, so errors in the attributes or the parents come first.
std::expected<EntityEntryText, std::string> parse_entity_entry(std::string_view piece) {
    // 1. The attribute record opens at the first top-level "{".
    std::size_t open = std::string_view::npos;
    {
        Scanner scanner;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            // Tested before feeding, so that the `{` is itself recognized while its depth is still
            // zero.
            if (piece[i] == '{' && scanner.at_top_level()) {
                open = i;
                break;
            }
            scanner.feed(piece[i]);
        }
    }
    if (open == std::string_view::npos)
        return std::unexpected(
            fmt::format("entities entry `{}` missing an attribute record `{{ ... }}`", base::brief(piece)));

    // 2. `key:` before it.
    std::string_view before = trim_white_space(piece.substr(0, open));
    if (before.empty() || before.back() != ':')
        return std::unexpected(fmt::format("entities entry `{}` missing `:` before `{{`", base::brief(piece)));
    const std::string_view key_text = trim_white_space(before.substr(0, before.size() - 1));

    // 3. Its matching "}", counting braces outside quotes only.
    std::size_t close = std::string_view::npos;
    {
        // Braces are matched here while skipping quoted parts with closing_quote. An unterminated
        // quote ends the search and reports the record as unterminated. The opening `{` takes the
        // depth to one, so the close is where it returns to zero.
        long depth = 0;
        for (std::size_t i = open; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '"') {
                const auto end = closing_quote(piece, i);
                if (!end) break;
                i = *end;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                close = i;
                break;
            }
        }
    }
    if (close == std::string_view::npos)
        return std::unexpected(
            fmt::format("entities entry `{}` has an unterminated `{{ ... }}`", base::brief(piece)));

    // 4. The attributes.
    auto attributes = parse_logged_value(piece.substr(open, close + 1 - open), 0);
    if (!attributes) return std::unexpected(std::move(attributes.error()));
    EntityEntryText result;
    result.key_text = key_text;
    result.entry.attributes = std::move(*attributes->if_record());

    // 5. and 6. Optional `in [parents]`.
    const std::string_view trailing = trim_white_space(piece.substr(close + 1));
    if (!trailing.empty()) {
        // Only the two letters are checked here; text after them must then be a bracketed list, so
        // `inside [...]` fails at the list check.
        if (!starts_with(trailing, "in"))
            return std::unexpected(fmt::format(
                "entities entry `{}` has trailing text after its record; expected `in [ ... ]`, "
                "found `{}`",
                key_text, trailing));
        const std::string_view list = trim_white_space(trailing.substr(2));
        if (list.empty() || list.front() != '[' || list.back() != ']' || list.size() < 2)
            return std::unexpected(fmt::format(
                "entities entry `{}` parents must be a bracketed list `in [ ... ]`, found `{}`",
                key_text, list));
        CommaPieces parent_pieces(list.substr(1, list.size() - 2));
        while (const auto parent_piece = parent_pieces.next()) {
            const auto parent_text = trim_white_space(*parent_piece);
            if (parent_text.empty()) continue;
            auto parent = parse_logged_value(parent_text, 0);
            if (!parent) return std::unexpected(std::move(parent.error()));
            // Every parent must read as an entity uid; a string or number is refused.
            if (!parent->if_entity())
                return std::unexpected(fmt::format(
                    "entities entry `{}` parent `{}` is not an entity ref `Ns::Type::\"id\"`",
                    key_text, parent_text));
            result.entry.parents.push_back(std::move(*parent));
        }
    }

    // 7. The key.
    auto key = parse_logged_value(key_text, 0);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!key->if_entity())
        return std::unexpected(fmt::format(
            "entities entry `{}` key is not an entity ref `Ns::Type::\"id\"`", key_text));
    result.uid = *entity_uid_text(*key);
    return result;
}

// Entries are cut at top-level commas, so commas inside a record or a parent list stay within
// their entry. Duplicates are compared by the uid text made from the key, but the message quotes
// the key as written.
std::expected<void, std::string> parse_entities(std::string_view inside, TraceEvent& event) {
    CommaPieces pieces(inside);
    while (const auto piece = pieces.next()) {
        const auto trimmed = trim_white_space(*piece);
        if (trimmed.empty()) continue;
        auto entry = parse_entity_entry(trimmed);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (event.entities.contains(entry->uid))
            return std::unexpected(
                fmt::format("entities envelope has a duplicate uid `{}`", base::brief(entry->key_text)));
        event.entities.emplace(std::move(entry->uid), std::move(entry->entry));
    }
    return {};
}

// ---- One line ----

constexpr std::string_view SECTION_UNCLOSED = "{} missing `)`";

// A section `name(...)` that a line's rest opens with: what its parentheses
// hold, found as every group of a line is (quotes and nested brackets
// skipped, so a `)` inside a quoted id does not close it), and the text
// after it.
struct Section {
    std::string_view inside;
    std::string_view after;  // trimmed
};

// A missing section is nullopt, not an error, so each section is optional. The name must be
// followed at once by `(`, and the sections are tried only in the order parse_line calls them.
std::expected<std::optional<Section>, std::string> read_section(std::string_view rest, std::string_view name) {
    if (!starts_with(rest, name) || !starts_with(rest.substr(name.size()), "(")) return std::nullopt;
    const std::string_view open = rest.substr(name.size() + 1);
    // Searches the text after `(` from depth zero, so the first `)` outside quotes and nested
    // brackets closes the section.
    const auto close = find_closing_paren(open);
    if (!close) return std::unexpected(fmt::format(SECTION_UNCLOSED, name));
    return Section{open.substr(0, *close), trim_white_space(open.substr(*close + 1))};
}

std::expected<TraceEvent, std::string> parse_line(std::string_view line) {
    TraceEvent event;
    // Steps: the timestamp up to the first white space, the three optional sections, then the
    // action head and its argument group.
    if (line.empty() || line[0] != '@') return std::unexpected("timepoint must start with `@`");

    std::size_t i = 1;
    std::optional<std::size_t> blank_at;
    std::size_t blank_length = 0;
    // Walks by whole UTF-8 sequences so that multi-byte white space is found at a character
    // boundary; an undecodable byte advances by one. For "@12 x" the blank is at 3 and the stamp
    // is "12".
    while (i < line.size()) {
        if (const std::size_t length = base::white_space_length(line, i); length != 0) {
            blank_at = i;
            blank_length = length;
            break;
        }
        const auto decoded = base::decode_utf8(line, i);
        i += decoded ? decoded->length : 1;
    }
    if (!blank_at) return std::unexpected("expected whitespace after timestamp");
    const std::string_view stamp = line.substr(1, *blank_at - 1);
    const auto timepoint = parse_i64(stamp);
    if (!timepoint) return std::unexpected(fmt::format("bad timestamp `{}`", base::brief(stamp)));
    event.timepoint = *timepoint;
    std::string_view rest = trim_white_space(line.substr(*blank_at + blank_length));

    auto scope = read_section(rest, "scope");
    if (!scope) return std::unexpected(std::move(scope.error()));
    if (*scope) {
        auto read = parse_arg_list((*scope)->inside);
        if (!read) return std::unexpected(std::move(read.error()));
        // Only these two keys are taken from scope; any other key it holds is parsed and then
        // dropped.
        if (auto it = read->find("principal"); it != read->end()) event.principal = std::move(it->second);
        if (auto it = read->find("resource"); it != read->end()) event.resource = std::move(it->second);
        rest = (*scope)->after;
    }
    auto entities = read_section(rest, "entities");
    if (!entities) return std::unexpected(std::move(entities.error()));
    if (*entities) {
        auto read = parse_entities((*entities)->inside, event);
        if (!read) return std::unexpected(std::move(read.error()));
        rest = (*entities)->after;
    }
    auto context = read_section(rest, "request_context");
    if (!context) return std::unexpected(std::move(context.error()));
    if (*context) {
        auto read = parse_arg_list((*context)->inside);
        if (!read) return std::unexpected(std::move(read.error()));
        event.request_context = std::move(*read);
        rest = (*context)->after;
    }

    // The argument group runs from the first `(` to the last `)`, so arguments may hold
    // parentheses of their own.
    const auto open = rest.find('(');
    if (open == std::string_view::npos) return std::unexpected("event missing `(`");
    const auto close = rest.rfind(')');
    if (close == std::string_view::npos) return std::unexpected("event missing `)`");
    if (close < open) return std::unexpected("event group `(` and `)` are out of order");
    const std::string_view head = trim_white_space(rest.substr(0, open));
    const std::string_view arguments = rest.substr(open + 1, close - open - 1);

    // For the head `App::Action::"view"::http`, id_at is 11, the quote opens at 13 and closes at
    // 18; the uid is parsed from `App::Action::"view"`, and the kind is "http".
    const auto id_at = head.find("::\"");
    if (id_at == std::string_view::npos)
        return std::unexpected(fmt::format("event head `{}` is missing a quoted action id", base::brief(head)));
    const auto id_end = closing_quote(head, id_at + 2);
    if (!id_end)
        return std::unexpected(fmt::format("event head `{}` has an unterminated action id", base::brief(head)));
    auto action = cedar::EntityUid::parse(head.substr(0, *id_end + 1));
    if (!action) return std::unexpected(std::move(action.error().message));
    event.action_path = split_double_colon(action->type.to_string());
    event.action_id = std::move(action->id);
    const std::string_view after_id = trim_white_space(head.substr(*id_end + 1));
    const std::string_view kind =
        starts_with(after_id, "::") ? trim_white_space(after_id.substr(2)) : std::string_view();
    if (kind.empty())
        return std::unexpected(fmt::format("event head `{}` is missing a `::kind` segment", base::brief(head)));
    event.kind = std::string(kind);

    auto args = parse_arg_list(arguments);
    if (!args) return std::unexpected(std::move(args.error()));
    event.args = std::move(*args);
    return event;
}

}  // namespace

// Unlike the readers above, this keeps every piece untrimmed, the empty ones included.
std::vector<std::string_view> split_top_level_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    CommaPieces cut(text);
    while (const auto piece = cut.next()) pieces.push_back(*piece);
    return pieces;
}

// The split is at the first colon outside quotes and brackets, so in `"a:b": 1` the quoted colon
// is passed over.
std::optional<std::pair<std::string_view, std::string_view>> split_top_level_colon(
    std::string_view text) {
    Scanner scanner;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (scanner.feed(text[i]) && text[i] == ':') return std::pair{text.substr(0, i), text.substr(i + 1)};
    }
    return std::nullopt;
}

// Each `)` is tested before it is fed, so a nested `)` is first matched by its own opener and only
// the depth-zero one is returned.
std::optional<std::size_t> find_closing_paren(std::string_view text) {
    Scanner scanner;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ')' && scanner.at_top_level()) return i;
        scanner.feed(text[i]);
    }
    return std::nullopt;
}

// At most one quote is removed from each end, and each end is handled on its own, so `"abc`
// becomes `abc`.
std::string unquote_unescape(std::string_view text) {
    text = trim_white_space(text);
    if (!text.empty() && text.front() == '"') text.remove_prefix(1);
    if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return unescape(text);
}

// The order of tests decides the type: keywords first, then arrays and records by their outer
// brackets, then entity uids, quoted strings, integers and floats. Anything else is kept as a bare
// string, so "42" is a long, "4.2" a decimal kept as written, and "abc" a string.
std::expected<Value, std::string> parse_logged_value(std::string_view text, std::size_t depth) {
    if (depth > MAX_LOGGED_VALUE_DEPTH)
        return std::unexpected(
            fmt::format("logged value nested deeper than the limit of {}", MAX_LOGGED_VALUE_DEPTH));
    text = trim_white_space(text);
    if (text == "null") return Value::of_null();
    if (text == "true") return Value::of_bool(true);
    if (text == "false") return Value::of_bool(false);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return parse_array(text.substr(1, text.size() - 2), depth);
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        return parse_record(text.substr(1, text.size() - 2), depth);
    // `::"` outside a quoted string makes an entity uid, whatever else the
    // text holds: one Cedar refuses stops the trace rather than standing for
    // another id, or for a string.
    if (!is_quoted_string(text) && text.find("::\"") != std::string_view::npos) return read_entity_uid(text);
    // Here a quoted string is recognized only by its first and last characters.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return Value::of_str(unescape(text.substr(1, text.size() - 2)));
    if (const auto n = parse_i64(text)) return Value::of_long(*n);
    if (is_float_text(text)) return Value::of_decimal(std::string(text));
    return Value::of_str(std::string(text));
}

// Argument names are trimmed but, unlike record keys, not unquoted. Every value starts again at
// depth zero, and a repeated name is an error.
std::expected<ValueMap, std::string> parse_arg_list(std::string_view inside) {
    ValueMap args;
    CommaPieces pieces(inside);
    while (const auto piece = pieces.next()) {
        const auto trimmed = trim_white_space(*piece);
        if (trimmed.empty()) continue;
        const auto parts = split_top_level_colon(trimmed);
        if (!parts) return std::unexpected(fmt::format("argument `{}` missing `:`", base::brief(trimmed)));
        const auto name = trim_white_space(parts->first);
        auto value = parse_logged_value(parts->second, 0);
        if (!value) return std::unexpected(std::move(value.error()));
        if (args.contains(name)) return std::unexpected(fmt::format("duplicate field `{}`", base::brief(name)));
        args.emplace(std::string(name), std::move(*value));
    }
    return args;
}

TraceReader::TraceReader(std::string_view text) : text_(text) {
    if (starts_with(text_, BYTE_ORDER_MARK)) text_.remove_prefix(BYTE_ORDER_MARK.size());
}

// Blank lines are skipped but still counted, so the line number in a message matches the text.
// After an error, start_ moves past the end, and every later call returns nullopt.
std::expected<std::optional<TraceEvent>, std::string> TraceReader::next() {
    while (start_ <= text_.size()) {
        ++line_number_;
        auto end = text_.find('\n', start_);
        if (end == std::string_view::npos) end = text_.size();
        const auto line = trim_white_space(text_.substr(start_, end - start_));
        start_ = end + 1;
        if (line.empty()) continue;
        auto event = parse_line(line);
        if (!event) {
            start_ = text_.size() + 1;
            return std::unexpected(fmt::format("line {}: {}", line_number_, event.error()));
        }
        return std::move(*event);
    }
    return std::nullopt;
}

// Reads until the reader runs out of lines, and returns nothing but the error if any line fails.
std::expected<std::vector<TraceEvent>, std::string> parse_trace(std::string_view text) {
    std::vector<TraceEvent> events;
    TraceReader reader(text);
    while (true) {
        auto event = reader.next();
        if (!event) return std::unexpected(std::move(event.error()));
        if (!*event) return events;
        events.push_back(std::move(**event));
    }
}

}  // namespace kestrum
