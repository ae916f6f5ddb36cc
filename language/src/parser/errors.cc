/*
 * Turns spanned errors into located error records by attaching a shared source text, and renders
 * those records for display and debugging. `locate` derives offset and length from a start and end
 * pair, and the three `to_*` converters and `attach_parse_error_sources` all go through it, so
 * every record built from one text holds the same shared pointer. `display` returns the message
 * alone, while `debug_string` nests the debug forms of inner records inside outer ones.
 */
#include "parser/errors.h"

#include <fmt/format.h>

#include "base/escape.h"

namespace kestrum {

using base::quoted_debug;

SharedSource share_source(std::string text) {
    // The text is moved into one immutable string held by reference count, so any number of
    // records can point into it without copying it.
    return std::make_shared<const std::string>(std::move(text));
}

bool SourceLoc::operator==(const SourceLoc& other) const {
    if (span != other.span) return false;
    // The same pointer, both null included, is equal without reading the text; one null and one
    // set are unequal; otherwise the texts are compared, so two separate copies of "a+b" with
    // equal spans compare equal.
    if (src == other.src) return true;
    if (!src || !other.src) return false;
    return *src == *other.src;
}

SourceLoc locate(const SpannedError& error, const SharedSource& src) {
    // With start 5 and end 9 the length is 4; with start 9 and end 5 it is 0 instead of wrapping
    // to a huge unsigned value.
    const std::uint64_t length = error.end >= error.start ? error.end - error.start : 0;
    return SourceLoc{SourceSpan{error.start, length}, src};
}

ParseError to_parse_error(const SpannedError& error, const SharedSource& src) {
    return ParseError{error.message, locate(error, src)};
}

MacroError to_macro_error(const SpannedError& error, const SharedSource& src) {
    return MacroError{error.message, locate(error, src)};
}

CedarifyError to_cedarify_error(const SpannedError& error, const SharedSource& src) {
    return CedarifyError{error.message, locate(error, src)};
}

ParseErrors attach_parse_error_sources(const std::vector<SpannedError>& errors,
                                       const SharedSource& src) {
    ParseErrors out;
    out.errors.reserve(errors.size());
    for (const auto& error : errors) out.errors.push_back(to_parse_error(error, src));
    return out;
}

const std::string& display(const ParseError& error) { return error.message; }
const std::string& display(const MacroError& error) { return error.message; }
const std::string& display(const CedarifyError& error) { return error.message; }

std::string display(const ParseErrors& errors) {
    // An empty list displays as the empty string; otherwise only the first message shows and the
    // rest are dropped.
    return errors.errors.empty() ? std::string() : errors.errors.front().message;
}

std::string debug_string(const SpannedError& error) {
    return fmt::format("SpannedError {{ message: {}, start: {}, end: {} }}",
                       quoted_debug(error.message), error.start, error.end);
}

std::string debug_string(const SourceSpan& span) {
    return fmt::format("SourceSpan {{ offset: {}, length: {} }}", span.offset, span.length);
}

std::string debug_string(const SourceLoc& loc) {
    // A null source prints as None.
    return fmt::format("SourceLoc {{ span: {}, src: {} }}", debug_string(loc.span),
                       loc.src ? quoted_debug(*loc.src) : std::string("None"));
}

std::string debug_string(const ParseError& error) {
    return fmt::format("ParseError {{ message: {}, loc: {} }}", quoted_debug(error.message),
                       debug_string(error.loc));
}

std::string debug_string(const ParseErrors& errors) {
    std::string list;
    for (const auto& error : errors.errors) {
        // The separator goes between entries only, so an empty list prints `ParseErrors([])`.
        if (!list.empty()) list += ", ";
        list += debug_string(error);
    }
    return fmt::format("ParseErrors([{}])", list);
}

std::string debug_string(const MacroError& error) {
    return fmt::format("MacroError {{ message: {}, loc: {} }}", quoted_debug(error.message),
                       debug_string(error.loc));
}

std::string debug_string(const CedarifyError& error) {
    // The optional location prints as Some(...) or None.
    return fmt::format("CedarifyError {{ message: {}, loc: {} }}", quoted_debug(error.message),
                       error.loc ? fmt::format("Some({})", debug_string(*error.loc))
                                 : std::string("None"));
}

}  // namespace kestrum
