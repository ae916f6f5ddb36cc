#include "extension/provider/regex_functions.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "base/utf8.h"

namespace kestrum {
namespace {

// Perl classes in RE2 are ASCII-only; scripts expect the Unicode meaning.
// \w is the characters of kWordBesideDigits and the digits; a character has
// one general category, so the two are apart, and the spaces (separators
// and controls) are apart from both.
constexpr std::string_view kDigit = "\\p{Nd}";
constexpr std::string_view kWord = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view kWordBesideDigits = "\\p{L}\\p{M}\\p{Pc}\\x{200C}\\x{200D}";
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

bool is_perl_class(char e) { return e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S'; }
bool is_negated_perl_class(char e) { return e == 'D' || e == 'W' || e == 'S'; }

void append_range(std::string& out, char32_t first, char32_t last) {
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(first));
    if (last != first) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(last));
}

// Every character (surrogates aside) in order, UTF-8 encoded: the text
// classes are measured over. Made once, written straight into place.
const std::string& every_character() {
    static const std::string all = [] {
        std::string out(4 * 0x110000, '\0');
        char* at = out.data();
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            if (c < 0x80) {
                *at++ = static_cast<char>(c);
            } else if (c < 0x800) {
                *at++ = static_cast<char>(0xC0 | (c >> 6));
                *at++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                *at++ = static_cast<char>(0xE0 | (c >> 12));
                *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *at++ = static_cast<char>(0x80 | (c & 0x3F));
            } else {
                *at++ = static_cast<char>(0xF0 | (c >> 18));
                *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *at++ = static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        out.resize(static_cast<std::size_t>(at - out.data()));
        return out;
    }();
    return all;
}

// The characters outside \d, \w and \s, as class members. Inside brackets
// the engine's own \W, \S, \D are ASCII-only and a negated class cannot be
// a member, so in a negated class the complements are spelled out,
// measured once over every character with the engine's own tables: `[^\W_]`
// then agrees with `\w` but for `_`. The text is taken in runs of
// characters of one kind (digits, other word characters, spaces, the
// rest), each the longest match of its kind anchored where the last run
// ended: one pass of the engine's automata over the text, with no search
// for where a run starts.
struct Complements {
    std::string digit, word, space;
};

Complements measure_complements() {
    enum Kind { other, word_beside_digits, digit, space };
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    options.set_longest_match(true);
    options.set_max_mem(64 << 20);
    // By kind, the most text first.
    const RE2 runs[] = {RE2(fmt::format("[^{}{}]+", kWord, kSpace), options),
                        RE2(fmt::format("[{}]+", kWordBesideDigits), options),
                        RE2(fmt::format("[{}]+", kDigit), options), RE2(fmt::format("[{}]+", kSpace), options)};
    // Which kinds each complement holds.
    constexpr bool OUTSIDE_DIGIT[] = {true, true, false, true};
    constexpr bool OUTSIDE_WORD[] = {true, false, false, true};
    constexpr bool OUTSIDE_SPACE[] = {true, true, true, false};
    struct Collecting {  // a complement's members, and the range it is adding to
        std::string* members;
        const bool* holds;
        char32_t first = 0, last = 0;
        bool open = false;
        void close() {
            if (open) append_range(*members, first, last);
            open = false;
        }
        void add(int kind, char32_t from, char32_t to) {
            if (!holds[kind]) return close();
            if (open && from == last + 1) {
                last = to;
                return;
            }
            close();
            first = from;
            last = to;
            open = true;
        }
    };
    Complements out;
    Collecting ranges[] = {{&out.digit, OUTSIDE_DIGIT}, {&out.word, OUTSIDE_WORD}, {&out.space, OUTSIDE_SPACE}};
    const std::string& all = every_character();
    const re2::StringPiece text(all.data(), all.size());
    re2::StringPiece run;
    std::size_t from = 0;
    while (from < all.size()) {
        int kind = 0;
        while (kind < 4 && !runs[kind].Match(text, from, all.size(), RE2::ANCHOR_START, &run, 1)) ++kind;
        if (kind == 4) base::internal_error("a character is of no kind of class");
        const std::size_t end = from + run.size();
        std::size_t last_start = end - 1;
        while (last_start > from && (static_cast<unsigned char>(all[last_start]) & 0xC0) == 0x80) --last_start;
        const char32_t first = base::decode_utf8(all, from)->code_point;
        const char32_t last = base::decode_utf8(all, last_start)->code_point;
        for (auto& r : ranges) {
            // Runs are contiguous in the text, which skips the surrogates.
            if (first < 0xD800 && last > 0xDFFF) {
                r.add(kind, first, 0xD7FF);
                r.close();
                r.add(kind, 0xE000, last);
            } else {
                r.add(kind, first, last);
            }
        }
        from = end;
    }
    for (auto& r : ranges) r.close();
    return out;
}

// What a negated Perl class stands for inside a negated class; measured on
// the first use of any (some twenty milliseconds, once per process).
const std::string& negated_members(char escape) {
    static const Complements complements = measure_complements();
    switch (escape) {
        case 'D': return complements.digit;
        case 'W': return complements.word;
        default: return complements.space;
    }
}

enum class Unprepared { too_deep, too_large, malformed };

// The pattern rewritten for the engine: \d \w \s (and their negations) with
// their Unicode meaning inside and outside brackets, and classes nested in
// classes (`[a[bc]]`, a union) flattened, since the engine reads a `[`
// inside brackets as a character. Groups and classes together nest at most
// REGEX_MAX_NESTING deep, and the rewritten pattern holds at most
// REGEX_MAX_PREPARED_BYTES (a negated class spelled out inside a negated one is
// long). Malformed: a class left open, or a negated class inside another,
// which the engine cannot spell.
class PatternWriter {
public:
    explicit PatternWriter(std::string_view pattern) : in_(pattern) { out_.reserve(pattern.size() + 16); }

    std::expected<std::string, Unprepared> write() {
        int depth = 0;
        while (i_ < in_.size()) {
            const char c = in_[i_];
            if (c == '\\' && i_ + 1 < in_.size()) {
                const char e = in_[i_ + 1];
                if (is_perl_class(e)) {
                    out_ += is_negated_perl_class(e) ? "[^" : "[";
                    out_ += class_body(e);
                    out_ += ']';
                } else {
                    out_ += c;
                    out_ += e;
                }
                i_ += 2;
                continue;
            }
            if (c == '[') {
                if (depth + 1 > REGEX_MAX_NESTING) return std::unexpected(Unprepared::too_deep);
                if (auto done = bracket(depth + 1); !done) return std::unexpected(done.error());
                continue;
            }
            if (c == '(' && ++depth > REGEX_MAX_NESTING) return std::unexpected(Unprepared::too_deep);
            if (c == ')' && depth > 0) --depth;
            out_ += c;
            ++i_;
        }
        if (out_.size() > REGEX_MAX_PREPARED_BYTES) return std::unexpected(Unprepared::too_large);
        return std::move(out_);
    }

private:
    // A whole class from its `[`. A class that holds negated Perl classes
    // and is not negated itself is written as the alternation of its other
    // members and each negated class (`[a\W]` as `(?:[a]|[^...])`), which
    // the engine reads as one class again; a negated one, as one engine
    // class with the negated Perl classes spelled out.
    std::expected<void, Unprepared> bracket(int depth) {
        ++i_;
        const bool negated = i_ < in_.size() && in_[i_] == '^';
        if (negated) ++i_;
        const std::size_t open = out_.size();
        out_ += negated ? "[^" : "[";
        std::string spelled;  // the negated Perl classes met in this class
        if (auto done = members(depth, negated, spelled); !done) return done;
        if (negated || spelled.empty()) {
            out_ += ']';
        } else {
            const bool others = out_.size() > open + 1;
            if (others) {
                out_ += ']';
                out_.insert(open, "(?:");
            } else {
                out_.resize(open);
                out_ += "(?:";
            }
            for (std::size_t k = 0; k < spelled.size(); ++k) {
                if (others || k > 0) out_ += '|';
                out_ += "[^";
                out_ += class_body(spelled[k]);
                out_ += ']';
            }
            out_ += ')';
        }
        if (out_.size() > REGEX_MAX_PREPARED_BYTES) return std::unexpected(Unprepared::too_large);
        return {};
    }

    // The members of a class up to its `]`, nested classes' members included.
    std::expected<void, Unprepared> members(int depth, bool negated, std::string& spelled) {
        // A `]` first in a class is a member.
        if (i_ < in_.size() && in_[i_] == ']') {
            out_ += "\\]";
            ++i_;
        }
        while (i_ < in_.size()) {
            const char c = in_[i_];
            if (c == ']') {
                ++i_;
                return {};
            }
            if (c == '\\' && i_ + 1 < in_.size()) {
                const char e = in_[i_ + 1];
                if (is_negated_perl_class(e)) {
                    if (spelled.find(e) == std::string::npos) {
                        if (negated) out_ += negated_members(e);
                        spelled += e;
                    }
                } else if (is_perl_class(e)) {
                    out_ += class_body(e);
                } else {
                    out_ += c;
                    out_ += e;
                }
                i_ += 2;
                continue;
            }
            if (c == '[' && i_ + 1 < in_.size() && in_[i_ + 1] == ':') {
                const std::size_t close = in_.find(":]", i_ + 2);
                if (close == std::string_view::npos) return std::unexpected(Unprepared::malformed);
                out_ += in_.substr(i_, close + 2 - i_);
                i_ = close + 2;
                continue;
            }
            if (c == '[') {
                if (depth + 1 > REGEX_MAX_NESTING) return std::unexpected(Unprepared::too_deep);
                ++i_;
                if (i_ < in_.size() && in_[i_] == '^') return std::unexpected(Unprepared::malformed);
                if (auto done = members(depth + 1, negated, spelled); !done) return done;
                continue;
            }
            out_ += c;
            ++i_;
        }
        return std::unexpected(Unprepared::malformed);
    }

    std::string_view in_;
    std::size_t i_ = 0;
    std::string out_;
};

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
constexpr std::string_view TOO_LARGE_PREPARED = "regular expression larger than {} MiB once its classes are spelled out";
// Repetition counts past the engine's own bound (1000, nested ones multiplied).
constexpr std::string_view REPEATS_TOO_MUCH = "regular expression repeats too much: {}";

// Instructions a program may reach before it is refused as too large.
constexpr std::uint64_t MAX_PROGRAM_INSTRUCTIONS = REGEX_MAX_PROGRAM_BYTES / 16;

// What reading a Unicode property class costs, from where its name starts
// (after `\p`). Those that \d and \w are spelled with cost by their size
// (four operations per instruction of the engine's program for them, as
// measured with the engine); any other, as much as the largest, that of
// letters.
std::uint64_t property_operations(std::string_view from) {
    struct Known {
        std::string_view name;
        std::uint64_t operations;
    };
    static constexpr Known KNOWN[] = {{"{M}", 2240}, {"{Nd}", 360}, {"{Pc}", 80}};
    for (const auto& [name, operations] : KNOWN) {
        if (from.starts_with(name)) return operations;
    }
    return REGEX_PROPERTY_CLASS_OPERATIONS;
}

// What reading `prepared` costs the engine before it knows whether the
// pattern compiles: making any pattern, its bytes, and each Unicode
// property class it names, twice over where it is negated (`\P`, or in a
// `[^...]` class: the engine spells out its complement) and twice again
// where a flag group names `i` (the class is folded to both cases, which
// takes about as long again).
std::uint64_t parse_operations(std::string_view prepared) {
    std::uint64_t properties = 0;
    bool folded = false;
    bool in_class = false, negated_class = false;
    for (std::size_t i = 0; i + 1 < prepared.size(); ++i) {
        const char c = prepared[i];
        if (!in_class && c == '(' && prepared[i + 1] == '?') {
            // The flags, up to the first character that is none.
            for (std::size_t f = i + 2; f < prepared.size() && std::string_view("imsU-").contains(prepared[f]); ++f) {
                folded = folded || prepared[f] == 'i';
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            negated_class = prepared[i + 1] == '^';
            if (negated_class) ++i;
            continue;
        }
        if (in_class && c == '[' && prepared[i + 1] == ':') {
            const std::size_t close = prepared.find(":]", i + 2);
            if (close == std::string_view::npos) break;
            i = close + 1;
            continue;
        }
        if (in_class && c == ']') {
            in_class = false;
            continue;
        }
        if (c != '\\') continue;
        const char e = prepared[i + 1];
        if (e == 'p' || e == 'P') {
            const bool negated = e == 'P' || (in_class && negated_class);
            properties += (negated ? 2 : 1) * property_operations(prepared.substr(i + 2));
        }
        ++i;
    }
    return REGEX_COMPILE_OPERATIONS + prepared.size() / REGEX_PREPARED_BYTES_PER_OPERATION +
           (folded ? 2 : 1) * properties;
}

// The pattern as the engine will read it, or why it will not; `parse_ops`
// is what reading it costs, charged before the engine reads it.
struct Prepared {
    std::expected<std::string, Unprepared> text;
    std::uint64_t parse_ops = 0;
};

Prepared prepare(std::string_view pattern) {
    Prepared out{PatternWriter(pattern).write()};
    out.parse_ops = out.text ? parse_operations(*out.text)
                             : REGEX_COMPILE_OPERATIONS + pattern.size() / REGEX_PREPARED_BYTES_PER_OPERATION;
    return out;
}

// The engine gives a program two thirds of its memory budget, at eight
// bytes an instruction, less a fixed part for the program itself (measured
// with the engine: `RegexFunctions.AProgramIsBuiltOnlyWhenTheCallCanPayForIt`).
constexpr std::int64_t ENGINE_BUDGET_BYTES_PER_INSTRUCTION = 12;
constexpr std::int64_t ENGINE_PROGRAM_BYTES = 1024;
// While building, the engine also counts instructions it drops from the
// finished program (about a third more for Unicode classes): a probe may
// build twice the instructions the call pays for, so a program it can pay
// for is never stopped.
constexpr std::int64_t ENGINE_BUILT_PER_KEPT_INSTRUCTION = 2;
// The usual budget: the largest program allowed and its search cache.
constexpr std::int64_t ENGINE_BUDGET = REGEX_MAX_PROGRAM_BYTES + REGEX_MAX_DFA_BYTES;

// The engine's memory budget for a program of at most `instructions`, or
// the usual one when that is less.
std::int64_t engine_budget(std::uint64_t instructions) {
    constexpr auto most = static_cast<std::uint64_t>(ENGINE_BUDGET / ENGINE_BUDGET_BYTES_PER_INSTRUCTION /
                                                      ENGINE_BUILT_PER_KEPT_INSTRUCTION);
    if (instructions >= most) return ENGINE_BUDGET;
    const auto built = static_cast<std::int64_t>(instructions) * ENGINE_BUILT_PER_KEPT_INSTRUCTION;
    return std::min(built * ENGINE_BUDGET_BYTES_PER_INSTRUCTION + ENGINE_PROGRAM_BYTES, ENGINE_BUDGET);
}

// Whether `prepared` repeats something a counted number of times (`{n`
// outside classes and escapes): only those programs grow far past what
// reading the pattern costs.
bool repeats_by_count(std::string_view prepared) {
    bool in_class = false;
    for (std::size_t i = 0; i + 1 < prepared.size(); ++i) {
        const char c = prepared[i];
        if (c == '\\') {
            // `\x{...}`, `\p{...}`: braces that count nothing.
            if (i + 2 < prepared.size() && prepared[i + 2] == '{') {
                i = prepared.find('}', i);
                if (i == std::string_view::npos) return false;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '[') in_class = true;
        else if (c == ']') in_class = false;
        else if (c == '{' && !in_class && std::isdigit(static_cast<unsigned char>(prepared[i + 1]))) return true;
    }
    return false;
}

// `instructions`: the size of the compiled program, for charging (for a
// program past `affordable` instructions, which is left unbuilt, one more
// than that: the least it would cost); `refusal`: set when the pattern
// passes a limit (null is returned then too); `over_budget`: set when the
// program costs more than the call can pay.
std::unique_ptr<RE2> compile(const Prepared& prepared, std::uint64_t affordable, std::uint64_t& instructions,
                             std::optional<std::string>& refusal, bool& over_budget) {
    instructions = 0;
    over_budget = false;
    if (!prepared.text) {
        if (prepared.text.error() == Unprepared::too_deep) refusal = fmt::format(TOO_DEEP, REGEX_MAX_NESTING);
        if (prepared.text.error() == Unprepared::too_large) {
            instructions = MAX_PROGRAM_INSTRUCTIONS;
            refusal = fmt::format(TOO_LARGE_PREPARED, REGEX_MAX_PREPARED_BYTES >> 20);
        }
        return nullptr;
    }
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    // A probe built only as far as the call pays is dropped once it is
    // built: the program to search with gets the usual budget for its
    // search cache. A probe that fails for any other reason fails as the
    // pattern would.
    std::unique_ptr<RE2> re;
    const std::int64_t budget = engine_budget(affordable);
    if (budget < ENGINE_BUDGET && repeats_by_count(*prepared.text)) {
        options.set_max_mem(budget);
        re = std::make_unique<RE2>(*prepared.text, options);
        if (re->error_code() == RE2::ErrorPatternTooLarge) {
            instructions = affordable + 1;
            over_budget = true;
            return nullptr;
        }
        if (re->ok()) re.reset();
    }
    if (!re) {
        options.set_max_mem(ENGINE_BUDGET);
        re = std::make_unique<RE2>(*prepared.text, options);
    }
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

}  // namespace

// A pattern as compiled: `re` is null when it does not compile, and
// `refusal` says which limit it passes, if any; `parse_ops` and
// `instructions` (the size of its program) are what it costs.
struct CompiledPattern {
    std::unique_ptr<RE2> re;
    std::uint64_t parse_ops = 0;
    std::uint64_t instructions = 0;
    std::optional<std::string> refusal;
    // Left unbuilt as the compiling call could not pay for it; kept by no
    // one, as another call may.
    bool over_budget = false;

    // The cost of compiling: reading the pattern, or building its program
    // where that costs more.
    std::uint64_t operations() const {
        return std::max(parse_ops, REGEX_COMPILE_OPERATIONS + instructions * REGEX_OPERATIONS_PER_INSTRUCTION);
    }
};

std::shared_ptr<const CompiledPattern> RegexPatterns::find(std::string_view pattern) const {
    const auto it = by_text_.find(std::string(pattern));
    return it == by_text_.end() ? nullptr : it->second;
}

void RegexPatterns::keep(std::string_view pattern, std::shared_ptr<const CompiledPattern> compiled) {
    if (compiled->over_budget || by_text_.size() >= REGEX_CALL_PATTERNS || instructions_ + compiled->instructions > REGEX_CALL_INSTRUCTIONS) {
        return;
    }
    instructions_ += compiled->instructions;
    by_text_.emplace(std::string(pattern), std::move(compiled));
}

namespace {

// The process's recently compiled patterns, oldest first; RE2 objects are
// safe to search from many threads at once.
class SharedPatterns {
public:
    std::shared_ptr<const CompiledPattern> find(std::string_view pattern) {
        std::lock_guard lock(mutex_);
        for (const auto& [text, compiled] : kept_) {
            if (text == pattern) return compiled;
        }
        return nullptr;
    }

    // Compiles `prepared`, the pattern's text for the engine, up to a
    // program of `affordable` instructions, and keeps it.
    std::shared_ptr<const CompiledPattern> compile(std::string_view pattern, const Prepared& prepared,
                                                   std::uint64_t affordable) {
        auto out = std::make_shared<CompiledPattern>();
        out->parse_ops = prepared.parse_ops;
        out->re = kestrum::compile(prepared, affordable, out->instructions, out->refusal, out->over_budget);
        std::shared_ptr<const CompiledPattern> compiled = std::move(out);
        if (compiled->refusal || compiled->over_budget || compiled->instructions > REGEX_SHARED_INSTRUCTIONS) {
            return compiled;
        }
        std::lock_guard lock(mutex_);
        kept_.emplace_back(std::string(pattern), compiled);
        instructions_ += compiled->instructions;
        while (kept_.size() > REGEX_SHARED_PATTERNS || instructions_ > REGEX_SHARED_INSTRUCTIONS) {
            instructions_ -= kept_.front().second->instructions;
            kept_.pop_front();
        }
        return compiled;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::shared_ptr<const CompiledPattern>>> kept_;
    std::uint64_t instructions_ = 0;
};

SharedPatterns& shared_patterns() {
    // Never destroyed: calls on other threads may still use it at exit.
    static SharedPatterns* const patterns = new SharedPatterns();
    return *patterns;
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

// The largest program the call can still pay for, once reading the pattern
// (`parse_ops`) is paid: building it costs the larger of the two.
std::uint64_t affordable_instructions(const RegexMeter& meter, std::uint64_t parse_ops) {
    const std::uint64_t left = meter.operations_left();
    if (left == UINT64_MAX) return UINT64_MAX;
    const std::uint64_t payable = left + parse_ops;
    if (payable < REGEX_COMPILE_OPERATIONS) return 0;
    return (payable - REGEX_COMPILE_OPERATIONS) / REGEX_OPERATIONS_PER_INSTRUCTION;
}

// The pattern compiled, from the call's patterns or the process's, paid
// for on its first use in the call; nullopt once the budget is spent or the
// pattern is refused. Reading the pattern is paid before the engine reads
// it (whether or not it compiles), building its program once it is built.
std::optional<std::shared_ptr<const CompiledPattern>> compile_metered(std::string_view pattern, RegexMeter& meter) {
    RegexPatterns* kept = meter.patterns();
    if (kept) {
        if (auto compiled = kept->find(pattern)) return compiled;
    }
    auto compiled = shared_patterns().find(pattern);
    if (!compiled) {
        const Prepared prepared = prepare(pattern);
        if (!meter.charge(prepared.parse_ops)) return std::nullopt;
        compiled = shared_patterns().compile(pattern, prepared, affordable_instructions(meter, prepared.parse_ops));
    } else if (!meter.charge(compiled->parse_ops)) {
        return std::nullopt;
    }
    if (!meter.charge(compiled->operations() - compiled->parse_ops)) return std::nullopt;
    if (compiled->refusal) {
        meter.refuse(*compiled->refusal);
        return std::nullopt;
    }
    if (kept) kept->keep(pattern, compiled);
    return compiled;
}

}  // namespace

std::optional<bool> regex_is_match(std::string_view pattern, std::string_view text, RegexMeter& meter) {
    const auto compiled = compile_metered(pattern, meter);
    if (!compiled) return std::nullopt;
    const CompiledPattern& p = **compiled;
    if (!p.re) return false;
    if (!charge_search(meter, text, 0, p.instructions)) return std::nullopt;
    // Asking for no bounds spares the engine the reverse program it makes
    // to find where a match starts.
    return p.re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<std::string> regex_find(std::string_view pattern, std::string_view text, RegexMeter& meter) {
    const auto compiled = compile_metered(pattern, meter);
    if (!compiled) return std::nullopt;
    const CompiledPattern& p = **compiled;
    if (!p.re) return std::string();
    if (!charge_search(meter, text, 0, p.instructions)) return std::nullopt;
    const auto match = find_from(*p.re, text, 0);
    return match ? std::string(*match) : std::string();
}

std::optional<std::int64_t> regex_count(std::string_view pattern, std::string_view text, RegexMeter& meter) {
    const auto compiled = compile_metered(pattern, meter);
    if (!compiled) return std::nullopt;
    if (!(*compiled)->re) return 0;
    const RE2& re = *(*compiled)->re;
    const std::uint64_t instructions = (*compiled)->instructions;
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
