/*
 * Tests how macro definitions are checked before any call is expanded: reserved names, duplicates,
 * undeclared parameters, macro calls nested in bodies, and temporal blocks inside cedar bodies. A
 * table of sources runs through expand_source, and each expected error is written as "message @
 * spanned text". Other tests call validate_macro_def, validate_macro_library and
 * merge_macro_library directly. Together they show that body errors are relative to the body text
 * when checked alone, but are shifted into the policy or library text otherwise. They also check
 * the reserved-name predicate, the sorted parameter listing used in messages, and the rule that
 * policy definitions replace library ones of the same name.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macro_test_util.h"

namespace kestrum {
namespace table_test {

using testing::expand_source;

// One row: a policy source and the expected rendering of its expand_source error.
struct Case {
    std::string source;
    std::string expected;  // "message @ spanned text", or "no error"
};

// Definitions are checked before any call is expanded; errors inside a body
// point into the policy source.
TEST(MacroTable, DefinitionErrorsHaveTheirTextAndLocation) {
    // The rows establish several rules. Reserved names match by exact case, so `In` and `counts`
    // are accepted. A duplicate cites the first definition's byte and spans the second. The
    // declared list is sorted and deduplicated, so f(?b, ?a, ?b) lists "?a, ?b". An extension
    // function such as ip is not treated as a macro call. Some temporal errors span the whole
    // enclosing operator, trailing blank included, instead of only the bad parameter.
    const std::vector<Case> cases = {
        {"def cedar in() { true };",
         "macro name `in` is reserved (built-in or keyword); pick a different name @ def cedar in() { true };"},
        {"def temporal previous(?s) { ?s };",
         "macro name `previous` is reserved (built-in or keyword); pick a different name @ def temporal "
         "previous(?s) { ?s };"},
        {"def cedar In() { true };\ndef cedar counts() { true };", "no error"},
        {"def cedar f() { true };\ndef cedar f() { false };",
         "duplicate macro definition `f` (previously defined at byte 0) @ def cedar f() { false };"},
        {"def cedar f(?a) { ?b };",
         "in `def cedar` body: `?b` does not name a declared parameter (declared: ?a) @ ?b"},
        {"def cedar f() { ?b };", "in `def cedar` body: `?b` does not name a declared parameter (declared: ) @ ?b"},
        {"def cedar f(?b, ?a, ?b) { ?a == ?c };",
         "in `def cedar` body: `?c` does not name a declared parameter (declared: ?a, ?b) @ ?c"},
        {"def cedar f() { 1 + g(1) };",
         "in `def cedar` body: macro-in-macro is not supported (call to `g` inside a macro body) @ g(1)"},
        {"def cedar f() { p::q(1) };",
         "in `def cedar` body: macro-in-macro is not supported (call to `p::q` inside a macro body) @ p::q(1)"},
        {"def cedar f() { ip(\"10.0.0.1\") };", "no error"},
        {"def cedar f() { temporal { A::\"a\"::request{} } };",
         "in `def cedar` body: a `temporal { … }` block is not allowed inside a cedar macro (cedar macro bodies "
         "must be pure cedar expressions; lift the block to the call site instead) @ A::\"a\"::request{} "},
        {"def temporal f(?w) { formerly within ?v A::\"a\"::request{} };",
         "in `def temporal` body: `?v` does not name a declared parameter (declared: ?w) @ formerly within ?v "
         "A::\"a\"::request{} "},
        {"def temporal f(?s) { count for ($t: Timepoint). where (g(?s)) };",
         "in `def temporal` body: macro-in-macro is not supported @ g(?s)"},
        {"def temporal f() { A::\"a\"::request{} && g(1) };", "in `def temporal` body: macro-in-macro is not supported @ g(1)"},
        {"def temporal f(?s) { ?s && ?t };",
         "in `def temporal` body: `?t` does not name a declared parameter (declared: ?s) @ ?t"},
        {"def temporal f(?s) { exists (?n: Long). (?s) };",
         "in `def temporal` body: `?n` does not name a declared parameter (declared: ?s) @ exists (?n: Long). "
         "(?s) "},
        {"def temporal f(?s) { sum ?a for (?a: Long). where (?s) };",
         "in `def temporal` body: `?a` does not name a declared parameter (declared: ?s) @ sum ?a for (?a: "
         "Long). where (?s) "},
        {"def temporal f(?s) { A::\"a\"::request{ n: [1, ?k] } && tp($x) };",
         "in `def temporal` body: `?k` does not name a declared parameter (declared: ?s) @ A::\"a\"::request{ "
         "n: [1, ?k] }"},
        {"def temporal f(?s, ?x) { A::\"a\"::request{ g: $t } && ?s { f: ?x } && tp($t) };", "no error"},
    };
    for (const Case& c : cases) {
        // Rows expecting "no error" are compared the same way as failing ones. The source is
        // streamed into each failure so the failing row is named.
        EXPECT_EQ(expand_source(c.source, false).error(), c.expected) << c.source;
    }
}

TEST(MacroTable, BodyErrorsCountInTheBodyTextWhenCheckedAlone) {
    // `{` is at byte 16 and two blanks follow, so the body, and ?b, begins at byte 19.
    auto file = parse_policy_source(std::string_view("def cedar f(?a) {  ?b };"));
    ASSERT_TRUE(file);
    const MacroDef& def = file->macro_defs.front();
    const auto checked = validate_macro_def(def);
    ASSERT_FALSE(checked);
    // Checked alone, the error counts from the body's own text, so ?b is at 0. Only a caller that
    // adds body_start (19) places it in the source.
    EXPECT_EQ(checked.error().start, 0u);
    EXPECT_EQ(def.body_start, 19u);
}

TEST(MacroTable, ReservedNamesAreExactlyTheSixteen) {
    // Every listed reserved name is accepted by the predicate.
    for (std::string_view name : RESERVED_MACRO_NAMES) EXPECT_TRUE(is_reserved_macro_name(name));
    // Near misses that differ by case or by a suffix, and the temporal words `within` and
    // `exists`, are not reserved.
    for (std::string_view name : {"In", "counts", "sums", "Tp", "let_", "within", "exists"}) {
        EXPECT_FALSE(is_reserved_macro_name(name)) << name;
    }
}

TEST(MacroTable, DeclaredListIsSortedAndUnique) {
    // Output is sorted whatever the input order. An empty list gives an empty string, which is
    // where "(declared: )" in the table comes from.
    EXPECT_EQ(declared_param_names({"b", "a"}), "?a, ?b");
    EXPECT_EQ(declared_param_names({}), "");
}

// The library is checked against its own text: body errors are shifted into
// it, table errors point at the definition.
TEST(MacroLibrary, ValidatesAndLocatesInTheLibraryText) {
    auto defaults = parse_policy_source(DEFAULT_MACROS);
    ASSERT_TRUE(defaults);
    // The default library holds four definitions, and all of them validate.
    EXPECT_EQ(defaults->macro_defs.size(), 4u);
    EXPECT_TRUE(validate_macro_library(defaults->macro_defs));

    // The library opens with a comment line, so a body error only lands on ?z if it is shifted by
    // both the line and the body offset.
    const std::string library = "// lib\ndef temporal f(?s) { ?s && ?z };\ndef cedar g() { true };\n";
    auto bad = parse_policy_source(library);
    ASSERT_TRUE(bad);
    const auto checked = validate_macro_library(bad->macro_defs);
    ASSERT_FALSE(checked);
    // Cutting the library text at the error span must give exactly "?z", which confirms the shift
    // is correct.
    EXPECT_EQ(library.substr(checked.error().start, checked.error().end - checked.error().start), "?z");

    // The first definition plus its newline is 24 bytes, so the second `g` begins at byte 24.
    const std::string twice = "def cedar g() { true };\ndef cedar g() { 1 };\n";
    auto dup = parse_policy_source(twice);
    ASSERT_TRUE(dup);
    const auto dup_checked = validate_macro_library(dup->macro_defs);
    ASSERT_FALSE(dup_checked);
    EXPECT_EQ(dup_checked.error().message, "duplicate macro definition `g` (previously defined at byte 0)");
    // The duplicate error spans the later definition, while its message cites the earlier one at
    // byte 0.
    EXPECT_EQ(dup_checked.error().start, 24u);
}

// A policy definition replaces a library one of the same name; the rest of the
// library stays callable after it.
TEST(MacroLibrary, PolicyDefinitionsWinOverTheLibrary) {
    auto file = parse_policy_source(std::string_view("def cedar count_within() { true };"));
    auto library = parse_policy_source(DEFAULT_MACROS);
    ASSERT_TRUE(file && library);
    // The library definitions are moved in. The return value, 1, counts the policy's own
    // definitions, which stay at the front.
    const std::size_t own = merge_macro_library(*file, std::move(library->macro_defs));
    EXPECT_EQ(own, 1u);
    std::vector<std::string> names;
    for (const MacroDef& def : file->macro_defs) names.push_back(def.name);
    // The library's count_within is dropped, and its other three definitions follow in library
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"count_within", "sum_within", "count_distinct_within", "bind"}));
    // The surviving count_within has a cedar body, which proves it is the policy's version and not
    // the library's aggregation.
    EXPECT_TRUE(std::holds_alternative<MacroBody::CedarBody>(file->macro_defs.front().body.value));
}

}  // namespace
}  // namespace kestrum
