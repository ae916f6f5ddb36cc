// The compile entry and the two text outputs of a compiled program.
#include "api/compile.h"

#include "api/entry_stack.h"
#include "cedar/printer.h"
#include "cedarify/schema_augment.h"

namespace kestrum {

// The failure every entry returns when no stack with enough room could be had: a parse error
// carrying the NO_ENTRY_STACK message and no location.
Error not_run_error() { return parse_error(ParseErrors{{ParseError{std::string(base::NO_ENTRY_STACK), {}}}}); }

std::expected<CompiledProgram, Error> compile(std::string_view policy_source, const ServiceSchema& schema,
                                              std::string_view policy_schema_text) {
    // All three stages run inside one entry. Each stage is an entry itself and, called from inside
    // this one, runs in place.
    return run_entry([&]() -> std::expected<CompiledProgram, Error> {
        auto expanded = parse_and_expand(policy_source, schema);
        if (!expanded) return std::unexpected(std::move(expanded.error()));
        if (auto checked = reject_array_constants(*expanded); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
        return lower_and_build(*expanded, policy_schema_text);
    });
}

std::expected<std::string, Error> cedar_schema_text(const CompiledProgram& program) {
    return run_entry([&]() -> std::expected<std::string, Error> {
        // Printed as requests meet it, so Cedar's engine given this text
        // decides and validates as the program does.
        auto requested = with_optional_output(program.schema_fragment);
        // Both failures, from adding the optional output and from printing, surface as
        // SchemaSerialize.
        if (!requested) return std::unexpected(Error(Error::SchemaSerialize{std::move(requested.error())}));
        auto text = cedar::print_schema_text(*requested);
        if (!text) return std::unexpected(Error(Error::SchemaSerialize{text.error().message}));
        return std::move(*text);
    });
}

std::string cedar_policy_text(const CompiledProgram& program) { return cedar::to_cedar(program.policy_set); }

std::string ResolvedProviderCall::provider_name() const {
    std::string name;
    // Joins the path segments with "::", so {"a","b"} gives "a::b" and an empty path gives an
    // empty name. assemble_program looks provider declarations up by this name.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) name += "::";
        name += path[i];
    }
    return name;
}

}  // namespace kestrum
