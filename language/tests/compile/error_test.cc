// Display and debug texts of the library error, one row per variant.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "error/error.h"

namespace kestrum {
namespace error_test {

// This builds a location from a byte offset and length over `text` passed through `share_source`.
// The display form never shows it.
SourceLoc loc_at(std::uint64_t offset, std::uint64_t length, const std::string& text) {
    return SourceLoc{SourceSpan{offset, length}, share_source(text)};
}

// Each row pairs an error with the kind tag it must report and its exact display text.
struct DisplayCase {
    Error error;
    Error::Kind kind;
    std::string display;
};

// Every variant has its row, in variant order; the payload alone converts
// into an `Error`, as library code returns them.
TEST(LibraryError, EveryVariantDisplaysItsFixedText) {
    const std::vector<DisplayCase> cases = {
        {parse_error(ParseErrors{{ParseError{"first", loc_at(0, 1, "ab")}, ParseError{"second", loc_at(1, 1, "ab")}}}),
         Error::Kind::Parse, "first"},
        {macro_error(MacroError{"undefined macro `m`", loc_at(3, 2, "abcdef")}), Error::Kind::Macro,
         "undefined macro `m`"},
        {cedarify_error(CedarifyError{"bad thing", std::nullopt}), Error::Kind::Cedarify, "bad thing"},
        {Error::PolicySet{cedar::Error{"duplicate policy id `p`"}}, Error::Kind::PolicySet,
         "duplicate policy id `p`"},
        {Error::CedarSchema{cedar::Error{"undeclared entity type `X`"}}, Error::Kind::CedarSchema,
         "undeclared entity type `X`"},
        {Error::SchemaSerialize{"no text form"}, Error::Kind::SchemaSerialize,
         "serialize augmented schema: no text form"},
        {Error::McpSchema{"x"}, Error::Kind::McpSchema, "MCP schema generation: x"},
        {Error::TraceParse{"line 3: bad"}, Error::Kind::TraceParse, "trace parse: line 3: bad"},
        {Error::RequestMissingAction{}, Error::Kind::RequestMissingAction, "request has no action"},
        {Error::ContextRead{"not an object"}, Error::Kind::ContextRead, "context read: not an object"},
        {event_schema_error("event schema parse error: oops"), Error::Kind::EventSchema,
         "event schema error: event schema parse error: oops"},
        {Error::Leaf{"leaf.id", "went wrong"}, Error::Kind::Leaf, "extension leaf `leaf.id`: went wrong"},
        {Error::InvalidDistincter{"9x"}, Error::Kind::InvalidDistincter,
         "invalid distincter `9x`: must be a Cedar identifier ([_A-Za-z][_A-Za-z0-9]*)"},
        {Error::PartitioningUnsupported{}, Error::Kind::PartitioningUnsupported,
         "partitioned temporal evaluation requested but the temporal engine does not support partitioning"},
    };
    // There must be one row per alternative of `Error::Value`, so adding a variant fails this test
    // until its row is added in variant order.
    ASSERT_EQ(cases.size(), std::variant_size_v<Error::Value>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(kind_name(cases[i].kind));
        EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
        // This check holds only because the rows follow the variant order.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);  // the tag is the variant number
        EXPECT_EQ(cases[i].error.display(), cases[i].display);
    }
}

// Display shows only the first record, but every record stays reachable through `get_if`, with its
// message and its location.
TEST(LibraryError, ParseKeepsEveryRecordButShowsTheFirst) {
    const Error error = parse_error(
        ParseErrors{{ParseError{"one", loc_at(0, 1, "xyz")}, ParseError{"two", loc_at(2, 1, "xyz")}}});
    EXPECT_EQ(error.display(), "one");
    const auto* parse = error.get_if<Error::Parse>();
    ASSERT_NE(parse, nullptr);
    ASSERT_EQ(parse->errors.errors.size(), 2u);
    EXPECT_EQ(parse->errors.errors[1].message, "two");
    EXPECT_EQ(parse->errors.errors[1].loc.span.offset, 2u);
}

// Payloads are inserted with no quoting or trimming. Backticks, empty strings, spaces and newlines
// appear exactly as given.
TEST(LibraryError, PayloadTextsAreInsertedUnchanged) {
    struct Case {
        Error error;
        std::string display;
    };
    const std::vector<Case> cases = {
        {Error(Error::InvalidDistincter{"a `b` c"}),
         "invalid distincter `a `b` c`: must be a Cedar identifier ([_A-Za-z][_A-Za-z0-9]*)"},
        {Error(Error::Leaf{" id ", "`m`"}), "extension leaf ` id `: `m`"},
        {Error(Error::Leaf{"", ""}), "extension leaf ``: "},
        {Error(Error::SchemaSerialize{""}), "serialize augmented schema: "},
        {Error(Error::TraceParse{""}), "trace parse: "},
        {Error(Error::ContextRead{""}), "context read: "},
        {Error(Error::EventSchema{""}), "event schema error: "},
        {Error(Error::McpSchema{""}), "MCP schema generation: "},
        {Error(Error::EventSchema{"  two\nlines "}), "event schema error:   two\nlines "},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(LibraryError, LocationsNeverShowInTheDisplay) {
    // The message is the same but the locations differ. Display ignores the location, while
    // equality compares it.
    const Error a = cedarify_error(CedarifyError{"same", loc_at(0, 3, "abcdef")});
    const Error b = cedarify_error(CedarifyError{"same", loc_at(4, 1, "other text")});
    EXPECT_EQ(a.display(), b.display());
    EXPECT_FALSE(a == b);
}

// Debug output quotes and escapes string payloads and prints variants without payload by bare
// name. Nested values print in struct form, with `None` for an absent location.
TEST(LibraryError, DebugFormNamesTheVariantAndItsPayload) {
    struct Case {
        Error error;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {event_schema_error("bad \"x\""), "EventSchema(\"bad \\\"x\\\"\")"},
        {Error(Error::Leaf{"i", "m"}), "Leaf { id: \"i\", message: \"m\" }"},
        {Error(Error::RequestMissingAction{}), "RequestMissingAction"},
        {Error(Error::PartitioningUnsupported{}), "PartitioningUnsupported"},
        {Error(Error::InvalidDistincter{"9"}), "InvalidDistincter(\"9\")"},
        {Error(Error::PolicySet{cedar::Error{"dup"}}), "PolicySet(Error { message: \"dup\" })"},
        {cedarify_error(CedarifyError{"m", std::nullopt}), "Cedarify(CedarifyError { message: \"m\", loc: None })"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.debug(), c.debug);
}

}  // namespace
}  // namespace kestrum
