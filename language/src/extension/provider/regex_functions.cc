#include "extension/provider/regex_functions.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/utf8.h"

namespace kestrum {
namespace {

// Perl classes in RE2 are ASCII-only; scripts expect the Unicode meaning.
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kSpace =
    "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

std::string_view class_body(char escape) {
    switch (escape) {
        case 'd': case 'D': return kDigit;
        case 'w': case 'W': return kWord;
        default: return kSpace;
    }
}

// Rewrites \d \w \s (and their negations) into Unicode classes and measures
// the nesting depth; nullopt when the pattern nests too deeply.
std::optional<std::string> prepare_pattern(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    int depth = 0;
    int class_depth = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[i + 1];
            const bool perl_class = e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S';
            const bool negated = e == 'D' || e == 'W' || e == 'S';
            if (perl_class && class_depth == 0) {
                out += negated ? "[^" : "[";
                out += class_body(e);
                out += ']';
            } else if (perl_class && !negated) {
                out += class_body(e);
            } else {
                out += c;
                out += e;
            }
            ++i;
            continue;
        }
        if (c == '[') {
            ++class_depth;
            if (++depth > REGEX_MAX_NESTING) return std::nullopt;
            out += c;
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
            continue;
        }
        if (c == ']' && class_depth > 0) {
            --class_depth;
            --depth;
        } else if (class_depth == 0 && c == '(') {
            if (++depth > REGEX_MAX_NESTING) return std::nullopt;
        } else if (class_depth == 0 && c == ')') {
            if (depth > 0) --depth;
        }
        out += c;
    }
    return out;
}

class Unmetered final : public RegexMeter {
public:
    bool charge(std::uint64_t) override { return true; }
    void refuse(std::string) override {}
};

// A pattern past the engine's limits is no answer: answering "no match"
// could let a forbid that tests for a match through.
constexpr std::string_view TOO_DEEP =
    "regular expression nested deeper than {} levels of groups, classes and repetitions";
constexpr std::string_view TOO_LARGE = "regular expression larger than {} MiB once compiled";
// Repetition counts past the engine's own bound (1000, nested ones multiplied).
constexpr std::string_view REPEATS_TOO_MUCH = "regular expression repeats too much: {}";

// Instructions a program may reach before it is refused as too large.
constexpr std::uint64_t MAX_PROGRAM_INSTRUCTIONS = REGEX_MAX_PROGRAM_BYTES / 16;

// `instructions`: the size of the compiled program, for charging;
// `refusal`: set when the pattern passes a limit (null is returned then too).
std::unique_ptr<RE2> compile(std::string_view pattern, std::uint64_t& instructions,
                             std::optional<std::string>& refusal) {
    instructions = 0;
    const auto prepared = prepare_pattern(pattern);
    if (!prepared) {
        refusal = fmt::format(TOO_DEEP, REGEX_MAX_NESTING);
        return nullptr;
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_max_mem(REGEX_MAX_PROGRAM_BYTES + REGEX_MAX_DFA_BYTES);
    auto re = std::make_unique<RE2>(*prepared, options);
    if (!re->ok()) {
        if (re->error_code() == RE2::ErrorPatternTooLarge) {
            instructions = MAX_PROGRAM_INSTRUCTIONS;
            refusal = fmt::format(TOO_LARGE, REGEX_MAX_PROGRAM_BYTES >> 20);
        } else if (re->error_code() == RE2::ErrorRepeatSize) {
            refusal = fmt::format(REPEATS_TOO_MUCH, re->error());
        }
        return nullptr;
    }
    instructions = static_cast<std::uint64_t>(std::max(re->ProgramSize(), 0));
    return re;
}

std::optional<std::string_view> find_from(const RE2& re, std::string_view text, std::size_t from) {
    re2::StringPiece match;
    if (!re.Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                  &match, 1)) {
        return std::nullopt;
    }
    return std::string_view(match.data(), match.size());
}

std::size_t next_char(std::string_view text, std::size_t offset) {
    const auto decoded = base::decode_utf8(text, offset);
    return offset + (decoded ? decoded->length : 1);
}

}  // namespace

namespace {

// Charges for a search starting at `from` with a program of `instructions`;
// false once the budget is spent.
bool charge_search(RegexMeter& meter, std::string_view text, std::size_t from, std::uint64_t instructions) {
    const std::uint64_t bytes = text.size() - std::min(from, text.size());
    return meter.charge(1 + bytes * std::max<std::uint64_t>(instructions, 1) / REGEX_SCAN_WORK_PER_OPERATION);
}

// The compiled pattern (null when it does not compile) and the size of its
// program, or nullopt once the budget is spent or the pattern is refused.
std::optional<std::unique_ptr<RE2>> compile_metered(std::string_view pattern, RegexMeter& meter,
                                                    std::uint64_t& instructions) {
    std::optional<std::string> refusal;
    auto re = compile(pattern, instructions, refusal);
    if (!meter.charge(pattern.size() / REGEX_BYTES_PER_OPERATION + instructions / REGEX_INSTRUCTIONS_PER_OPERATION)) {
        return std::nullopt;
    }
    if (refusal) {
        meter.refuse(std::move(*refusal));
        return std::nullopt;
    }
    return re;
}

}  // namespace

std::optional<bool> regex_is_match(std::string_view pattern, std::string_view text, RegexMeter& meter) {
    std::uint64_t instructions = 0;
    auto re = compile_metered(pattern, meter, instructions);
    if (!re) return std::nullopt;
    if (!*re) return false;
    if (!charge_search(meter, text, 0, instructions)) return std::nullopt;
    return find_from(**re, text, 0).has_value();
}

std::optional<std::string> regex_find(std::string_view pattern, std::string_view text, RegexMeter& meter) {
    std::uint64_t instructions = 0;
    auto re = compile_metered(pattern, meter, instructions);
    if (!re) return std::nullopt;
    if (!*re) return std::string();
    if (!charge_search(meter, text, 0, instructions)) return std::nullopt;
    const auto match = find_from(**re, text, 0);
    return match ? std::string(*match) : std::string();
}

std::optional<std::int64_t> regex_count(std::string_view pattern, std::string_view text, RegexMeter& meter) {
    std::uint64_t instructions = 0;
    auto compiled = compile_metered(pattern, meter, instructions);
    if (!compiled) return std::nullopt;
    if (!*compiled) return 0;
    const RE2& re = **compiled;
    std::int64_t count = 0;
    std::optional<std::size_t> last_end;
    std::size_t from = 0;
    while (from <= text.size()) {
        if (!charge_search(meter, text, from, instructions)) return std::nullopt;
        const auto match = find_from(re, text, from);
        if (!match) break;
        const std::size_t start = match->data() - text.data();
        const std::size_t end = start + match->size();
        if (start == end) {
            if (last_end != end) {
                ++count;
                last_end = end;
            }
            if (end >= text.size()) break;
            from = next_char(text, end);
        } else {
            ++count;
            last_end = end;
            from = end;
        }
    }
    return count;
}

std::optional<bool> regex_is_match(std::string_view pattern, std::string_view text) {
    Unmetered meter;
    return regex_is_match(pattern, text, meter);
}

std::optional<std::string> regex_find(std::string_view pattern, std::string_view text) {
    Unmetered meter;
    return regex_find(pattern, text, meter);
}

std::optional<std::int64_t> regex_count(std::string_view pattern, std::string_view text) {
    Unmetered meter;
    return regex_count(pattern, text, meter);
}

}  // namespace kestrum
