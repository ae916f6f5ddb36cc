// Location and display text of a failed parse. Lines break at line feeds (a
// carriage return before one is part of the break); columns count characters.
#include <fmt/format.h>

#include "base/utf8.h"
#include "error.h"

namespace peg {
namespace {

// Joins rule names in list order. One name stands alone, two give "A or B", three or more end with
// ", or" (e.g. "A, B, or C"), and none gives an empty string.
std::string enumerate(const Program& program, const std::vector<std::uint16_t>& rules) {
    std::string out;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) out += i + 1 == rules.size() ? (rules.size() == 2 ? " or " : ", or ") : ", ";
        out += program.rules[rules[i]].name;
    }
    return out;
}

// A limit message takes precedence; otherwise the wording depends on which of the two lists are
// non-empty.
std::string message_of(const Program& program, const GrammarError& e) {
    if (!e.limit_message.empty()) return e.limit_message;
    if (!e.positives.empty() && e.negatives.empty()) return fmt::format("expected {}", enumerate(program, e.positives));
    if (e.positives.empty() && !e.negatives.empty())
        return fmt::format("unexpected {}", enumerate(program, e.negatives));
    // Both lists are non-empty here, so the unexpected rules come before the expected ones.
    if (!e.positives.empty())
        return fmt::format("unexpected {}; expected {}", enumerate(program, e.negatives),
                           enumerate(program, e.positives));
    return "unknown parsing error";
}

}  // namespace

GrammarError make_grammar_error(const Program& program, std::string_view text,
                                std::vector<std::uint16_t> positives,
                                std::vector<std::uint16_t> negatives, std::size_t position,
                                std::string limit_message) {
    GrammarError e;
    e.positives = std::move(positives);
    e.negatives = std::move(negatives);
    e.position = position;
    e.limit_message = std::move(limit_message);

    std::size_t line_start = 0;
    e.line = 1;
    for (std::size_t i = 0; i < position; ++i) {
        if (text[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    // Columns count code points, so a multibyte character takes one column; the example above
    // gives column 2.
    e.column = 1 + base::count_code_points(text, line_start, position);

    std::size_t line_end = text.find('\n', position);
    // The line keeps its terminating line feed; a last line with no feed ends at the end of the
    // text.
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    std::string_view line = text.substr(line_start, line_end - line_start);
    // Carriage returns and line feeds are shown as visible symbols only when the error points at
    // one of them; otherwise they are dropped.
    const bool at_line_end = position < text.size() && (text[position] == '\n' || text[position] == '\r');
    for (char c : line) {
        if (c == '\r') {
            if (at_line_end) e.line_text += "\u240D";
        } else if (c == '\n') {
            if (at_line_end) e.line_text += "\u240A";
        } else {
            e.line_text += c;
        }
    }

    const std::string number = std::to_string(e.line);
    const std::string spacing(number.size(), ' ');
    std::string underline;
    std::size_t chars = 0;
    // Pads with one character per code point before the column, skipping UTF-8 continuation bytes
    // and keeping tabs, so the caret lines up under the shown text.
    for (std::size_t i = 0; i < e.line_text.size() && chars + 1 < e.column; ++i) {
        unsigned char c = static_cast<unsigned char>(e.line_text[i]);
        if ((c & 0xC0) == 0x80) continue;
        underline += c == '\t' ? '\t' : ' ';
        ++chars;
    }
    underline += "^---";
    // The gutter is as wide as the line number, so the six lines align at their bars.
    e.display_text = fmt::format("{0}--> {1}:{2}\n{0} |\n{1} | {3}\n{0} | {4}\n{0} |\n{0} = {5}", spacing,
                                 e.line, e.column, e.line_text, underline, message_of(program, e));
    return e;
}

}  // namespace peg
