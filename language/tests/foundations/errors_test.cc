/*
 * Checks the error values of the parser's error module. locate turns a SpannedError's start and
 * end into an offset and length over a shared source text. attach_parse_error_sources does the
 * same for a list, with every entry holding one source. display yields only the message.
 * debug_string lists fields in declaration order.
 */
#include <gtest/gtest.h>

#include "parser/errors.h"

namespace kestrum {
namespace errors_test {

// Length is end minus start only when end is not before start; otherwise it is 0. The offset is
// start as given, even past the 20-byte source or at UINT64_MAX, and subtracting 0 from UINT64_MAX
// yields length 0 rather than wrapping.
TEST(Locate, SpanFromStartAndEndNeverWraps) {
    struct Case {
        std::uint64_t start, end, offset, length;
    };
    const Case cases[] = {
        {10, 14, 10, 4},
        {10, 7, 10, 0},   // end before start
        {20, 21, 20, 1},  // failure at the end of a 20-byte source
        {0, 0, 0, 0},
        {UINT64_MAX, 0, UINT64_MAX, 0},
    };
    const auto src = share_source(std::string(20, 'x'));
    for (const auto& c : cases) {
        const auto loc = locate(SpannedError{"m", c.start, c.end}, src);
        EXPECT_EQ(loc.span.offset, c.offset);
        EXPECT_EQ(loc.span.length, c.length);
        EXPECT_EQ(loc.src, src);
    }
}

TEST(ParseErrors, ShareOneSourceAndDisplayTheFirstMessage) {
    const auto src = share_source("permit(principal, action, resource) when { x };");
    // The third error has end 30 before start 40, so its span becomes offset 40 with length 0.
    const auto errors = attach_parse_error_sources(
        {{"first", 0, 6}, {"second", 7, 16}, {"third", 40, 30}}, src);
    ASSERT_EQ(errors.errors.size(), 3u);
    EXPECT_EQ(display(errors), "first");
    // All errors point at one source object, not separate copies.
    EXPECT_EQ(errors.errors[0].loc.src.get(), errors.errors[1].loc.src.get());
    EXPECT_EQ(errors.errors[2].loc.span, (SourceSpan{40, 0}));
    EXPECT_EQ(display(errors.errors[1]), "second");

    const ParseError copy = errors.errors[0];
    EXPECT_EQ(copy.loc.src.get(), src.get());  // a copy shares the text
}

TEST(LanguageErrors, DisplayIsTheMessageAlone) {
    const auto src = share_source("abc");
    // Macro, cedarify and parse errors all display the message alone. A cedarify error may carry
    // no location at all.
    EXPECT_EQ(display(to_macro_error({"bad macro", 1, 2}, src)), "bad macro");
    const CedarifyError no_loc{"lowering failed", std::nullopt};
    EXPECT_EQ(display(no_loc), "lowering failed");
    EXPECT_EQ(display(to_cedarify_error({"at b", 1, 2}, src)), "at b");
}

TEST(LanguageErrors, DebugFormsListFieldsInDeclaredOrder) {
    const auto src = share_source("a\"b");
    // Start 1 and end 3 give offset 1 and length 2. The quote inside the source text is escaped in
    // the debug form.
    EXPECT_EQ(debug_string(to_parse_error({"oops", 1, 3}, src)),
              "ParseError { message: \"oops\", loc: SourceLoc { span: SourceSpan { offset: 1, "
              "length: 2 }, src: \"a\\\"b\" } }");
    EXPECT_EQ(debug_string(CedarifyError{"x", std::nullopt}),
              "CedarifyError { message: \"x\", loc: None }");
    // An empty error list prints as an empty bracket pair.
    EXPECT_EQ(debug_string(ParseErrors{}), "ParseErrors([])");
    EXPECT_EQ(debug_string(SpannedError{"m", 1, 2}),
              "SpannedError { message: \"m\", start: 1, end: 2 }");
}

}  // namespace
}  // namespace kestrum
