// Where a failure lies in a source text, and the language's located error
// records. Readers, checks and expansion report a `SpannedError` (a message and
// a byte range of the text they were given); the compile pipeline attaches the
// text itself, shared by reference count, and turns it into `ParseError`,
// `MacroError` or `CedarifyError`. Offsets and lengths count bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {

// A failure before the source text is attached. `end` is exclusive and may lie
// one past the end of the text (a grammar failure at the very end).
struct SpannedError {
    std::string message;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(const SpannedError&) const = default;
};

struct SourceSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const SourceSpan&) const = default;
};

// The whole text a span points into; every record located in one text shares
// one immutable copy.
using SharedSource = std::shared_ptr<const std::string>;

SharedSource share_source(std::string text);

struct SourceLoc {
    SourceSpan span;
    SharedSource src;

    // Equal spans into equal texts (the texts are compared, not the pointers).
    bool operator==(const SourceLoc& other) const;
};

struct ParseError {
    std::string message;
    SourceLoc loc;

    bool operator==(const ParseError&) const = default;
};

// The errors of one failed parse, in source order; never empty once it is
// the payload of a library error.
struct ParseErrors {
    std::vector<ParseError> errors;

    bool operator==(const ParseErrors&) const = default;
};

struct MacroError {
    std::string message;
    SourceLoc loc;

    bool operator==(const MacroError&) const = default;
};

struct CedarifyError {
    std::string message;
    std::optional<SourceLoc> loc;  // absent when the failing step knows no position

    bool operator==(const CedarifyError&) const = default;
};

// Locates `error` in `src`: offset `start`, length `end - start`, or 0 when
// `end` lies before `start` (never wraps). The text is not read, so offsets
// beyond its end stay as they are.
SourceLoc locate(const SpannedError& error, const SharedSource& src);

ParseError to_parse_error(const SpannedError& error, const SharedSource& src);
MacroError to_macro_error(const SpannedError& error, const SharedSource& src);
CedarifyError to_cedarify_error(const SpannedError& error, const SharedSource& src);

// One `ParseError` per spanned error, in the same order, all sharing `src`.
ParseErrors attach_parse_error_sources(const std::vector<SpannedError>& errors,
                                       const SharedSource& src);

// Display texts: the message alone, with no location or excerpt. A list
// displays as its first error.
const std::string& display(const ParseError& error);
const std::string& display(const MacroError& error);
const std::string& display(const CedarifyError& error);
std::string display(const ParseErrors& errors);

// Structured debug forms: the record's name and its fields in declared order.
std::string debug_string(const SpannedError& error);
std::string debug_string(const SourceSpan& span);
std::string debug_string(const SourceLoc& loc);
std::string debug_string(const ParseError& error);
std::string debug_string(const ParseErrors& errors);
std::string debug_string(const MacroError& error);
std::string debug_string(const CedarifyError& error);

}  // namespace kestrum
