/*
 * Checks the trace reader. parse_trace turns each non-blank line of the form "@time [scope(...)]
 * [entities(...)] [request_context(...)] Path::\"id\"::kind(args)" into a TraceEvent, in line
 * order. It stops at the first bad line with an error that starts "line N: ". parse_logged_value
 * reads one logged value. The scanners split text at top-level commas or colons and find closing
 * parentheses while skipping quoted text. TraceReader yields the same events one call at a time. A
 * randomised test damages a rich line many times to show that every failure still names a line.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"
#include "interpreter/log_parse.h"

namespace kestrum {
namespace trace_reader_test {

// Wraps inner in depth opening and depth closing brackets, used for the nesting limit of 128.
std::string nested_arrays(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Line numbers count from 1 and include blank lines. A line ending "\r\n" still ends the line. The
// timestamp must be a signed integer that fits int64, so 9223372036854775808 is refused. Sections
// are read in the order scope, entities, request_context, then the head.
TEST(TraceReader, ReportsEveryMessageWithItsLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"#5 A::\"v\"::request()", "line 1: timepoint must start with `@`"},
        {"@5", "line 1: expected whitespace after timestamp"},
        {"@ 5 A::\"v\"::request()", "line 1: bad timestamp ``"},
        {"@1.5 A::\"v\"::request()", "line 1: bad timestamp `1.5`"},
        {"@+ A::\"v\"::request()", "line 1: bad timestamp `+`"},
        {"@9223372036854775808 A::\"v\"::request()", "line 1: bad timestamp `9223372036854775808`"},
        {"@1 scope(principal: User::\"a\" A::\"v\"::request", "line 1: scope missing `)`"},
        {"@1 entities(User::\"a\": {} A::\"v\"::request", "line 1: entities missing `)`"},
        {"@1 entities(User::\"a\") A::\"v\"::request()",
         "line 1: entities entry `User::\"a\"` missing an attribute record `{ ... }`"},
        {"@1 entities(User::\"a\" {}) A::\"v\"::request()",
         "line 1: entities entry `User::\"a\" {}` missing `:` before `{`"},
        // Brackets of any kind balance the section; only braces close the record.
        {"@1 entities(User::\"a\": {x]) A::\"v\"::request()",
         "line 1: entities entry `User::\"a\": {x]` has an unterminated `{ ... }`"},
        {"@1 entities(User::\"a\": {} extra) A::\"v\"::request()",
         "line 1: entities entry `User::\"a\"` has trailing text after its record; expected "
         "`in [ ... ]`, found `extra`"},
        {"@1 entities(User::\"a\": {} inside [G::\"g\"]) A::\"v\"::request()",
         "line 1: entities entry `User::\"a\"` parents must be a bracketed list `in [ ... ]`, found "
         "`side [G::\"g\"]`"},
        {"@1 entities(User::\"a\": {} in G::\"g\") A::\"v\"::request()",
         "line 1: entities entry `User::\"a\"` parents must be a bracketed list `in [ ... ]`, found "
         "`G::\"g\"`"},
        {"@1 entities(User::\"a\": {} in [G::\"g\", 5]) A::\"v\"::request()",
         "line 1: entities entry `User::\"a\"` parent `5` is not an entity ref `Ns::Type::\"id\"`"},
        {"@1 entities(\"a\": {}) A::\"v\"::request()",
         "line 1: entities entry `\"a\"` key is not an entity ref `Ns::Type::\"id\"`"},
        {"@1 entities(User::\"a\": {}, User::\"\\x61\": {}) A::\"v\"::request()",
         "line 1: entities envelope has a duplicate uid `User::\"\\x61\"`"},
        {"@1 request_context(a: (1) A::\"v\"::request", "line 1: request_context missing `)`"},
        {"@1 A::\"v\"::request", "line 1: event missing `(`"},
        {"@1 A::\"v\"::request(", "line 1: event missing `)`"},
        {"@1 A::\"v\"::request) (", "line 1: event group `(` and `)` are out of order"},
        {"@1 \"v\"::request()", "line 1: event head `\"v\"::request` is missing a quoted action id"},
        {"@1 A::\"v::request()", "line 1: event head `A::\"v::request` has an unterminated action id"},
        {"@1 A::\"v\\\"::request()",
         "line 1: event head `A::\"v\\\"::request` has an unterminated action id"},
        {"@1 A::\"v\"()", "line 1: event head `A::\"v\"` is missing a `::kind` segment"},
        {"@1 A::\"v\"::  ()", "line 1: event head `A::\"v\"::` is missing a `::kind` segment"},
        {"@1 A::\"v\" kind()", "line 1: event head `A::\"v\" kind` is missing a `::kind` segment"},
        {"@1 A::\"v\"::request(a 1)", "line 1: argument `a 1` missing `:`"},
        {"@1 A::\"v\"::request(a: 1, a: 2)", "line 1: duplicate field `a`"},
        {"@1 A::\"v\"::request(a: {x})", "line 1: object field `x` missing `:`"},
        {"@1 A::\"v\"::request(a: {a: 1, \"a\": 2})", "line 1: record has a duplicate field `a`"},
        {"@1 A::\"v\"::request(a: " + nested_arrays(129, "1") + ")",
         "line 1: logged value nested deeper than the limit of 128"},
        // Sections out of order end in a head error naming the leftover text.
        {"@1 entities() scope() A::\"v\"::request()",
         "line 1: event head `scope` is missing a quoted action id"},
        // Blank lines count.
        {"\n  \n@x A::\"v\"::request()", "line 3: bad timestamp `x`"},
        {"@1 A::\"v\"::request()\r\n@2 bad", "line 2: event missing `(`"},
    };
    for (const auto& c : cases) {
        const auto events = parse_trace(c.text);
        ASSERT_FALSE(events.has_value()) << c.text;
        EXPECT_EQ(events.error(), c.error) << c.text;
    }
}

// An id is read as Cedar reads a uid wherever it stands in a line; one
// Cedar refuses stops the trace at its line, never standing for another id
// or for a string.
TEST(TraceReader, AnIdCedarRefusesIsAnErrorOfItsLine) {
    // Each id is malformed in its own way: a leading digit, an empty or doubled path segment, a
    // hyphen, a reserved namespace, an unterminated or extra quoted part, or a bad escape.
    const std::string refused[] = {
        "1User::\"x\"", "::\"x\"", "Us-er::\"x\"", "__cedar::User::\"x\"", "User::::\"x\"",
        "User::\"x", "User::\"a\"::\"b\"", "User::\"a\\q\"",
    };
    // `ID` is where the id stands.
    const std::string places[] = {
        "@1 scope(principal: ID) A::\"v\"::k()",
        "@1 scope(principal: User::\"u\", resource: ID) A::\"v\"::k()",
        "@1 entities(User::\"u\": {} in [G::\"g\", ID]) A::\"v\"::k()",
        "@1 entities(ID: {}) A::\"v\"::k()",
        "@1 entities(User::\"u\": {boss: ID}) A::\"v\"::k()",
        "@1 request_context(input: {who: [ID]}) A::\"v\"::k()",
        "@1 A::\"v\"::k(callerPrincipal: ID)",
    };
    for (const std::string& place : places) {
        for (const std::string& id : refused) {
            std::string line = place;
            line.replace(line.find("ID"), 2, id);
            const auto events = parse_trace("@0 A::\"v\"::k(callerPrincipal: User::\"u\")\n" + line);
            ASSERT_FALSE(events.has_value()) << line;
            // An unterminated quote may swallow the end of its section, which
            // then fails first.
            const std::string expected = id == "User::\"x" ? "line 2: " : "line 2: invalid entity uid `" + id;
            EXPECT_EQ(events.error().rfind(expected, 0), 0u) << line << ": " << events.error();
        }
    }
    // The action head follows the same uid rules, so a bad head is reported as an invalid entity
    // uid, not as a head-shape error.
    for (const std::string head : {"1A::\"v\"", "::\"v\"", "A-B::\"v\"", "A::\"v\\q\""}) {
        const auto events = parse_trace("@0 " + head + "::k()");
        ASSERT_FALSE(events.has_value()) << head;
        EXPECT_EQ(events.error().rfind("line 1: invalid entity uid `" + head + "`", 0), 0u) << events.error();
    }
    // A quoted string may hold `::"`, and a text without `::"` is no id (a
    // string, as before); an id Cedar reads is read as before.
    const auto read = parse_trace(
        "@0 scope(principal: Ns::User::\"a\\\"b\\x41\") A::\"v\"::k(note: \"x::\", who: [User::\"\"], "
        "spaced: User :: \"x\")");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->front().principal, Value::of_entity("Ns::User", "a\"bA"));
    EXPECT_EQ(read->front().args.at("note"), Value::of_str("x::"));
    EXPECT_EQ(read->front().args.at("who"), Value::of_array({Value::of_entity("User", "")}));
    EXPECT_EQ(read->front().args.at("spaced"), Value::of_str("User :: \"x\""));
}

// A byte-order mark, ASCII white space and Unicode white space beyond ASCII all count as blank. A
// text made only of them yields an empty event list, not an error.
TEST(TraceReader, EmptyTextsGiveNoEvents) {
    for (const char* text : {"", "   ", "\n\n", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n \t\n", "\u3000\n"}) {
        const auto events = parse_trace(text);
        ASSERT_TRUE(events.has_value()) << text;
        EXPECT_TRUE(events->empty());
    }
}

// The checks here show that a leading byte-order mark is skipped and that the timepoint may be
// negative. A scope value may be any logged value, such as the long 7. Entities are keyed by their
// uid text as written, and repeated parents are kept in order. The form "{}in[]" needs no spaces,
// and text after the argument list is ignored.
TEST(TraceReader, ReadsEveryPartOfAnEventLine) {
    const auto events = parse_trace(
        "\xEF\xBB\xBF@-3 scope(principal: User::\"alice\", resource: 7, other: x) "
        "entities(User::\"alice\": {dept: \"eng\", n: {k: 1}} in [Group::\"g\", Group::\"g\"], "
        "Doc::\"d\": {}in[], Doc::\"e\": {} in []) "
        "request_context(input: {amount: 5}) "
        "Ns::Action::\"view\"::request(a: 1, b: \"t\") trailing ignored\n");
    ASSERT_TRUE(events.has_value()) << events.error();
    ASSERT_EQ(events->size(), 1u);
    const TraceEvent& e = events->front();
    EXPECT_EQ(e.timepoint, -3);
    EXPECT_EQ(e.principal, Value::of_entity("User", "alice"));
    EXPECT_EQ(e.resource, Value::of_long(7));
    EXPECT_EQ(e.action_path, (std::vector<std::string>{"Ns", "Action"}));
    EXPECT_EQ(e.action_id, "view");
    EXPECT_EQ(e.kind, "request");
    EXPECT_EQ(e.args, (ValueMap{{"a", Value::of_long(1)}, {"b", Value::of_str("t")}}));
    EXPECT_EQ(e.request_context,
              (ValueMap{{"input", Value::of_record({{"amount", Value::of_long(5)}})}}));
    ASSERT_EQ(e.entities.size(), 3u);
    const auto& alice = e.entities.at("User::\"alice\"");
    EXPECT_EQ(alice.attributes.at("n"), Value::of_record({{"k", Value::of_long(1)}}));
    EXPECT_EQ(alice.parents, (std::vector<Value>{Value::of_entity("Group", "g"), Value::of_entity("Group", "g")}));
    EXPECT_TRUE(e.entities.at("Doc::\"d\"").parents.empty());
    EXPECT_TRUE(e.entities.contains("Doc::\"e\""));
}

// White space around "::" and around the kind is trimmed, while space inside the kind is kept. A
// "::" or an escaped quote inside the quoted id belongs to the id. The timestamp may carry a "+"
// and be followed by a tab.
TEST(TraceReader, ScopeAndHeadEdgeCases) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
        std::string id;
        std::string kind;
        std::optional<Value> principal;
    };
    const Case cases[] = {
        {"@0 A::B::\"a\\\"b\"  ::  the kind  ()", {"A", "B"}, "a\"b", "the kind", std::nullopt},
        {"@0 A::\"x::\\\"y\"::k()", {"A"}, "x::\"y", "k", std::nullopt},
        {"@+7\tscope(principal: \"p\") A::\"v\"::k()", {"A"}, "v", "k", Value::of_str("p")},
    };
    for (const auto& c : cases) {
        const auto events = parse_trace(c.text);
        ASSERT_TRUE(events.has_value()) << c.text << ": " << events.error();
        const TraceEvent& e = events->front();
        EXPECT_EQ(e.action_path, c.path) << c.text;
        EXPECT_EQ(e.action_id, c.id) << c.text;
        EXPECT_EQ(e.kind, c.kind) << c.text;
        EXPECT_EQ(e.principal, c.principal) << c.text;
    }
}

// Every section of a line closes at the ")" that balances its "(", outside
// quotes: a ")" or "(" inside a quoted id or string belongs to the value, in
// the scope as in the entities and the request context.
TEST(TraceReader, EverySectionReadsQuotedTextWhole) {
    struct Case {
        std::string line;
        std::optional<Value> principal;
        std::optional<Value> resource;
    };
    const Case cases[] = {
        {"@0 scope(principal: User::\"a)b\", resource: Doc::\"d\") A::\"v\"::k()", Value::of_entity("User", "a)b"),
         Value::of_entity("Doc", "d")},
        {"@0 scope(principal: User::\"a(b\") A::\"v\"::k()", Value::of_entity("User", "a(b"), std::nullopt},
        {"@0 scope(principal: User::\"x\", resource: Doc::\")\") A::\"v\"::k()", Value::of_entity("User", "x"),
         Value::of_entity("Doc", ")")},
        {"@0 scope(principal: User::\"\\\")\") A::\"v\"::k()", Value::of_entity("User", "\")"), std::nullopt},
        {"@0 scope(principal: \"a)b\") A::\"v\"::k()", Value::of_str("a)b"), std::nullopt},
        {"@0 scope(principal: [User::\"a)\"]) A::\"v\"::k()", Value::of_array({Value::of_entity("User", "a)")}),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto events = parse_trace(c.line);
        ASSERT_TRUE(events.has_value()) << c.line << ": " << events.error();
        EXPECT_EQ(events->front().principal, c.principal) << c.line;
        EXPECT_EQ(events->front().resource, c.resource) << c.line;
        EXPECT_EQ(events->front().action_id, "v") << c.line;
    }
    // Puts ")" inside quotes in all four sections of one line. The argument p must read the same
    // entity as the principal, which shows both places share one uid reader.
    const auto kept = parse_trace(
        "@0 scope(principal: User::\"a)b\") entities(U::\"a)\": {x: \")\"}) request_context(c: \")\") "
        "A::\"v\"::k(p: User::\"a)b\")");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->front().request_context.at("c"), Value::of_str(")"));
    EXPECT_EQ(kept->front().entities.at("U::\"a)\"").attributes.at("x"), Value::of_str(")"));
    EXPECT_EQ(kept->front().args.at("p"), *kept->front().principal);
    // A section left open is an error of its own, whatever its quotes hold.
    for (const std::string section : {"scope", "entities", "request_context"}) {
        // The quoted ")" never closes the section, so the section is left open and reports its own
        // missing ")".
        const auto open = parse_trace("@0 " + section + "(x: \")\" A::\"v\"::k()");
        ASSERT_FALSE(open.has_value()) << section;
        EXPECT_EQ(open.error(), "line 1: " + section + " missing `)`");
    }
}

// Integers may carry "+" and must fit int64, otherwise they stay strings. A number with a dot
// becomes a decimal kept exactly as written, while an exponent without a dot stays a string.
// Unquoted text is kept raw. Quoted text has its escapes decoded, and an escape that does not
// decode is left as written. Empty array elements are dropped, record keys are sorted, and 128
// nested arrays are still accepted.
TEST(TraceReader, ReadsLoggedValues) {
    struct Case {
        std::string text;
        Value value;
    };
    const Case cases[] = {
        {"null", Value::of_null()},
        {"true", Value::of_bool(true)},
        {"12", Value::of_long(12)},
        {"+12", Value::of_long(12)},
        {"-9223372036854775808", Value::of_long(INT64_MIN)},
        {"9223372036854775808", Value::of_str("9223372036854775808")},
        {"1.50", Value::of_decimal("1.50")},
        {"-.5e+3", Value::of_decimal("-.5e+3")},
        {"5.", Value::of_decimal("5.")},
        {"1e3", Value::of_str("1e3")},
        {"1.2.3", Value::of_str("1.2.3")},
        {".", Value::of_str(".")},
        {"abc", Value::of_str("abc")},
        {"", Value::of_str("")},
        {"\"a\\nb\"", Value::of_str("a\nb")},
        {"\"ends with \\\"\"", Value::of_str("ends with \"")},
        {"\"", Value::of_str("\"")},
        {"raw\\n", Value::of_str("raw\\n")},
        {"[1, , 2,]", Value::of_array({Value::of_long(1), Value::of_long(2)})},
        {"[]", Value::of_array()},
        {"{b: 1, a: 2}", Value::of_record({{"a", Value::of_long(2)}, {"b", Value::of_long(1)}})},
        {"{\"k:\\\"q\": 1}", Value::of_record({{"k:\"q", Value::of_long(1)}})},
        {"{k:}", Value::of_record({{"k", Value::of_str("")}})},
        {"Ns::T::\"id\"", Value::of_entity("Ns::T", "id")},
        {"T::\"a\\\"\"", Value::of_entity("T", "a\"")},
        {"\"q::\"", Value::of_str("q::")},
        {"\\x41\\x4g\\u{1F600}\\u{D800}\\u{}\\q", Value::of_str("\\x41\\x4g\\u{1F600}\\u{D800}\\u{}\\q")},
        {"\"\\x41\\x4g\\u{1F600}\\u{D800}\\u{}\\q\"",
         Value::of_str("A\x04g\U0001F600\\u{D800}\\u{}\\q")},
        {nested_arrays(128, "1"), [] {
             Value v = Value::of_long(1);
             for (int i = 0; i < 128; ++i) {
                 Value::Array a;
                 a.push_back(std::move(v));
                 v = Value::of_array(std::move(a));
             }
             return v;
         }()},
    };
    for (const auto& c : cases) {
        const auto value = parse_logged_value(c.text, 0);
        ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
        EXPECT_EQ(*value, c.value) << c.text;
    }
}

// Brackets, braces and parentheses all raise the depth, and quoted text with escaped quotes is
// skipped. An empty input still splits into one empty piece. A colon inside braces is not
// top-level, so that case gives nullopt. In "a, (b), \")\")x", the ")" at index 5 closes "(b)" and
// the one at index 9 is quoted, so depth zero first closes at index 11.
TEST(TraceReader, ScannersRespectQuotesAndDepth) {
    EXPECT_EQ(split_top_level_commas(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(split_top_level_commas("a, [b, c], \"d,\\\"e\", (f,g)"),
              (std::vector<std::string_view>{"a", " [b, c]", " \"d,\\\"e\"", " (f,g)"}));
    // Once the depth goes below zero nothing later is top-level.
    EXPECT_EQ(split_top_level_commas("a], b, c"), (std::vector<std::string_view>{"a], b, c"}));
    EXPECT_EQ(split_top_level_colon("\"a:b\": c: d"),
              (std::pair<std::string_view, std::string_view>{"\"a:b\"", " c: d"}));
    EXPECT_EQ(split_top_level_colon("{a: 1}"), std::nullopt);
    EXPECT_EQ(find_closing_paren("a, (b), \")\")x"), 11u);
    EXPECT_EQ(find_closing_paren("a, [b)"), std::nullopt);
    EXPECT_EQ(unquote_unescape("  \"a\\tb\"  "), "a\tb");
    EXPECT_EQ(unquote_unescape("\"open"), "open");
}

// Events keep their line order even when the timepoints run backwards, and the blank line between
// them is skipped.
TEST(TraceReader, KeepsEventsInLineOrder) {
    const auto events = parse_trace("@2 A::\"b\"::k()\n\n@1 A::\"a\"::k()\n");
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].action_id, "b");
    EXPECT_EQ((*events)[1].timepoint, 1);
}

// Trimming classifies ASCII bytes without the Unicode tables; it must agree
// with them for every ASCII character and still trim the others.
TEST(TraceReader, TrimsExactlyUnicodeWhiteSpace) {
    std::vector<char32_t> characters{0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x200B, 0x2028, 0x3000, 0xFEFF};
    for (char32_t c = 0; c < 0x80; ++c) characters.push_back(c);
    for (const char32_t c : characters) {
        // A backslash or a quote would change what unquote_unescape does with the text, so both
        // are left out of the white-space check.
        if (c == '\\' || c == '"') continue;
        std::string around;
        base::append_utf8(around, c);
        const std::string text = around + "x" + around;
        EXPECT_EQ(unquote_unescape(text), base::is_white_space(c) ? "x" : text) << static_cast<std::uint32_t>(c);
        // The time point ends at the first white space, whatever its width.
        if (c == '\n') continue;  // it would end the line
        // The test expects this line to parse exactly when the character is white space: any white
        // space ends the timepoint, and anything else runs into it.
        const auto events = parse_trace("@7" + around + "A::\"v\"::k()");
        EXPECT_EQ(events.has_value(), base::is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
}

// Event by event: the good lines before a bad one, then its error, then
// nothing more, so a caller cannot read past a line that does not read.
TEST(TraceReader, ReadsEventByEventUpToTheFirstBadLine) {
    TraceReader reader("\xEF\xBB\xBF@1 A::\"a\"::k()\n\n@2 A::\"b\"::k()\nbad\n@3 A::\"c\"::k()\n");
    std::vector<std::string> seen;
    // next() gives an error, or an optional event that is empty at the end. After an error the
    // following call must give the end, so the loop records exactly one error and then breaks.
    while (true) {
        auto event = reader.next();
        if (!event) {
            seen.push_back(event.error());
            continue;
        }
        if (!*event) break;
        seen.push_back((*event)->action_id);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "line 4: timepoint must start with `@`"}));
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace trace_reader_test {

// Damaged copies of a rich trace line are read without crashing, and every
// failure names a line.
TEST(TraceReader, SurvivesDamagedLines) {
    // The line uses every section, nested values, escaped quotes and a quoted ")", so the random
    // edits hit every part of the reader.
    const std::string line =
        "@5 scope(principal: User::\"a\", resource: [1, {x: \"y\"}]) "
        "entities(User::\"a\": {dept: \"e\\\"ng\", n: {k: [1.5, -2]}} in [Group::\"g\"]) "
        "request_context(input: {amount: 5, s: \"a)b\"}) Ns::Action::\"v\\\"w\"::request(a: 1, b: \"t\")";
    // The damage alphabet holds the reader's delimiters, digits, letters used in keywords and
    // numbers, a newline, a tab and a two-byte UTF-8 sequence.
    static constexpr std::string_view ALPHABET = "@()[]{},:\"\\ -.0123456789einx\n\t\xc3\xa9";
    // The fixed seed makes every run apply the same edits, so any failure can be repeated.
    std::mt19937 rng(7);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    int failures = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string text = line;
        // Each round applies one to three edits: erasing, inserting or replacing one byte at a
        // random position. The line is far longer than three bytes, so text is never empty when
        // pick(text.size()) runs.
        for (int k = 0, edits = 1 + static_cast<int>(pick(3)); k < edits; ++k) {
            const std::size_t at = pick(text.size());
            const char c = ALPHABET[pick(ALPHABET.size())];
            switch (pick(3)) {
                case 0: text.erase(at, 1); break;
                case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                default: text[at] = c;
            }
        }
        const auto events = parse_trace(text);
        if (!events) {
            ++failures;
            EXPECT_EQ(events.error().rfind("line ", 0), 0u) << text;
        }
    }
    // Requires that more than 500 of the 5000 damaged texts are rejected, which shows the edits
    // really reach the reader's error paths.
    EXPECT_GT(failures, 500);
}

}  // namespace
}  // namespace kestrum
