#include "backend.h"

#include "interpreter/request.h"

namespace kestrum_py {
namespace {

constexpr std::string_view NOT_AVAILABLE = "not available yet";

Failure runtime_failure(std::string message) { return {FailureKind::Runtime, std::move(message)}; }

std::unexpected<Failure> not_available() { return std::unexpected(runtime_failure(std::string(NOT_AVAILABLE))); }

}  // namespace

class Session {};

Outcome<std::string> lower_to_cedar(const Sources&) { return not_available(); }

Outcome<std::string> cedar_schema(const Sources&) { return not_available(); }

Outcome<ValidationSummary> validate_policy(const Sources&) { return not_available(); }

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
