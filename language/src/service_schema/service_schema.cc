/*
 * Gathers the three optional compile inputs through setters that each replace the earlier value,
 * then `build_service_schema` consumes the builder. It picks the caller's event schema text or the
 * built-in one, refuses a blank custom text, parses the chosen text once and moves the
 * declarations and macro text into a `ServiceSchema`. `default_service_schema` builds from an
 * empty builder.
 */
#include "service_schema/service_schema.h"

#include "base/deep_stack.h"
#include "base/internal_error.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "defaults.h"
#include "event_schema/parse.h"

namespace kestrum {

SchemaBuilder& SchemaBuilder::event_schema_str(std::string_view text) & {
    event_schema_str_ = std::string(text);
    return *this;
}
// Inside the `&&` overload `*this` is an lvalue, so this calls the `&` setter and moves the result
// back. A chain on a temporary therefore stays an rvalue and can end in the `&&`-only `build()`.
SchemaBuilder&& SchemaBuilder::event_schema_str(std::string_view text) && {
    return std::move(event_schema_str(text));
}
SchemaBuilder& SchemaBuilder::provider_declarations(ProviderDeclarations declarations) & {
    provider_declarations_ = std::move(declarations);
    return *this;
}
SchemaBuilder&& SchemaBuilder::provider_declarations(ProviderDeclarations declarations) && {
    return std::move(provider_declarations(std::move(declarations)));
}
SchemaBuilder& SchemaBuilder::macros_str(std::string_view text) & {
    macros_str_ = std::string(text);
    return *this;
}
SchemaBuilder&& SchemaBuilder::macros_str(std::string_view text) && {
    return std::move(macros_str(text));
}

// An empty string counts as blank because the loop never runs. A byte sequence that fails to
// decode stops the scan with false at once.
bool is_blank_text(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto decoded = base::decode_utf8(text, offset);
        if (!decoded || !base::is_white_space(decoded->code_point)) return false;
        offset += decoded->length;
    }
    return true;
}

std::expected<ServiceSchema, Error> build_service_schema(SchemaBuilder builder) {
    std::string_view text = DEFAULT_EVENT_SCHEMA;
    if (builder.event_schema_str_) {
        // The blank check applies only to a text the caller set. An unset text uses the default
        // and is never checked.
        if (is_blank_text(*builder.event_schema_str_)) {
            return std::unexpected(event_schema_error(std::string(BLANK_EVENT_SCHEMA_MESSAGE)));
        }
        text = *builder.event_schema_str_;
    }
    // A caller's text is read as deep as its records nest, so it is read as
    // an entry (base/deep_stack.h); the built-in one nests nothing.
    auto parsed = !builder.event_schema_str_ ? parse_event_schema(text)
                                             : base::run_text_entry([&] { return parse_event_schema(text); });
    // Parse failures of either text are wrapped the same way as an event schema error.
    if (!parsed) return std::unexpected(event_schema_error(std::move(parsed.error())));
    // Declarations stay absent if never set. The macro text is only chosen here and falls back to
    // `DEFAULT_MACROS`.
    return ServiceSchema{
        .event_schema = std::move(*parsed),
        .provider_declarations = std::move(builder.provider_declarations_),
        .macro_library = builder.macros_str_ ? std::move(*builder.macros_str_) : std::string(DEFAULT_MACROS),
    };
}

ServiceSchema default_service_schema() {
    auto built = build_service_schema(SchemaBuilder{});
    if (!built) base::internal_error("the default event schema always parses: " + built.error().debug());
    return std::move(*built);
}

// Only one mark is removed: a text starting with two marks keeps the second.
std::expected<std::string, Error> strip_bom(std::string_view text) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    return std::string(text);
}

}  // namespace kestrum
