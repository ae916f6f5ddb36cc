#include "backend.h"

#include "api/compile.h"
#include "interpreter/request.h"
#include "service_schema/service_schema.h"
#include "validate/validate.h"

namespace kestrum_py {
namespace {

constexpr std::string_view NOT_AVAILABLE = "not available yet";

Failure runtime_failure(std::string message) { return {FailureKind::Runtime, std::move(message)}; }

std::unexpected<Failure> not_available() { return std::unexpected(runtime_failure(std::string(NOT_AVAILABLE))); }

std::unexpected<Failure> library_failure(const kestrum::Error& error) {
    return std::unexpected(runtime_failure(error.display()));
}

// The shared compile step: the environment (a custom event schema, or the
// built-in one), the policy schema without a byte-order mark, then compile.
Outcome<kestrum::CompiledProgram> compile_sources(const Sources& sources) {
    kestrum::ServiceSchema environment;
    if (sources.event_schema) {
        auto built = kestrum::SchemaBuilder().event_schema_str(*sources.event_schema).build();
        if (!built) return library_failure(built.error());
        environment = std::move(*built);
    } else {
        environment = kestrum::default_service_schema();
    }
    auto policy_schema = kestrum::strip_bom(sources.policy_schema);
    if (!policy_schema) return library_failure(policy_schema.error());
    auto program = kestrum::compile(sources.policy, environment, *policy_schema);
    if (!program) return library_failure(program.error());
    return std::move(*program);
}

}  // namespace

class Session {};

Outcome<std::string> lower_to_cedar(const Sources& sources) {
    auto program = compile_sources(sources);
    if (!program) return std::unexpected(std::move(program.error()));
    return kestrum::cedar_policy_text(*program);
}

Outcome<std::string> cedar_schema(const Sources& sources) {
    auto program = compile_sources(sources);
    if (!program) return std::unexpected(std::move(program.error()));
    auto text = kestrum::cedar_schema_text(*program);
    if (!text) return library_failure(text.error());
    return std::move(*text);
}

Outcome<ValidationSummary> validate_policy(const Sources& sources) {
    auto program = compile_sources(sources);
    if (!program) return std::unexpected(std::move(program.error()));
    kestrum::ValidationReport report = kestrum::validate(*program);
    return ValidationSummary{report.error_texts(), report.warning_texts()};
}

Outcome<std::string> replay(const Sources&, std::string_view) { return not_available(); }

Outcome<std::string> authorize_request(const Sources&, const Request&) { return not_available(); }

Outcome<Session*> open_session(const Sources&) { return not_available(); }

Outcome<std::string> decide(Session&, const Request& request) {
    auto event = kestrum::build_request(request.action, request.principal, request.resource,
                                        request.input_json);
    if (!event) return std::unexpected(Failure{FailureKind::Value, std::move(event.error())});
    return not_available();
}

void close_session(Session* session) noexcept { delete session; }

}  // namespace kestrum_py
