// The compile environment: the parsed event schema, the provider declarations
// a host supplies, and the macro library text, gathered once by a
// `SchemaBuilder` and then read by any number of compiles. Absent options
// fall back to the built-in `DEFAULT_EVENT_SCHEMA` and `DEFAULT_MACROS`.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cedarify/provider_declaration.h"
#include "error/error.h"
#include "event_schema/ast.h"

namespace kestrum {

// Immutable once built; compiles copy from it.
struct ServiceSchema {
    EventSchemaDef event_schema;
    std::optional<ProviderDeclarations> provider_declarations;
    std::string macro_library;  // parsed by every compile, never here

    bool operator==(const ServiceSchema&) const = default;
};

class SchemaBuilder;

// Consumes the builder: parses the chosen event schema once.
std::expected<ServiceSchema, Error> build_service_schema(SchemaBuilder builder);

// Collects the three options; each is absent until set.
class SchemaBuilder {
public:
    SchemaBuilder() = default;

    // Each setter replaces a former value and returns the builder.
    SchemaBuilder& event_schema_str(std::string_view text) &;
    SchemaBuilder&& event_schema_str(std::string_view text) &&;
    SchemaBuilder& provider_declarations(ProviderDeclarations declarations) &;
    SchemaBuilder&& provider_declarations(ProviderDeclarations declarations) &&;
    SchemaBuilder& macros_str(std::string_view text) &;
    SchemaBuilder&& macros_str(std::string_view text) &&;

    const std::optional<std::string>& event_schema_str() const { return event_schema_str_; }
    const std::optional<ProviderDeclarations>& provider_declarations() const { return provider_declarations_; }
    const std::optional<std::string>& macros_str() const { return macros_str_; }

    std::expected<ServiceSchema, Error> build() && { return build_service_schema(std::move(*this)); }

private:
    friend std::expected<ServiceSchema, Error> build_service_schema(SchemaBuilder builder);

    std::optional<std::string> event_schema_str_;
    std::optional<ProviderDeclarations> provider_declarations_;
    std::optional<std::string> macros_str_;
};

// The fixed message for a custom event schema that holds nothing but blanks.
inline constexpr std::string_view BLANK_EVENT_SCHEMA_MESSAGE =
    "event_schema_str was given an empty event schema, which declares no events (so authorization "
    "could never run); omit event_schema_str to use the default request/response schema, or pass a "
    "schema that declares a `decision` event";

// The environment with every option absent. The built-in event schema always
// parses; a failure would be an internal error.
ServiceSchema default_service_schema();

// A copy of `text` without one leading UTF-8 byte-order mark. Never fails; the
// result type matches the other compile inputs.
std::expected<std::string, Error> strip_bom(std::string_view text);

// Whether `text` holds only characters with the Unicode White_Space property
// (invalid UTF-8 counts as content).
bool is_blank_text(std::string_view text);

}  // namespace kestrum
