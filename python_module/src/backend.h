// What the module asks of the language library, in plain C++ terms: the
// shared compile step and one operation per module function. Failures come
// back as values naming the Python exception they become.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum_py {

enum class FailureKind { Runtime, Value };

struct Failure {
    FailureKind kind;
    std::string message;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

struct Sources {
    std::string_view policy;
    std::string_view policy_schema;
    std::optional<std::string_view> event_schema;  // nullopt: the built-in event schema
};

struct Request {
    std::string_view action;
    std::string_view principal;
    std::string_view resource;
    std::string_view input_json;
};

struct ValidationSummary {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};

Outcome<std::string> lower_to_cedar(const Sources& sources);
Outcome<std::string> cedar_schema(const Sources& sources);
Outcome<ValidationSummary> validate_policy(const Sources& sources);
Outcome<std::string> replay(const Sources& sources, std::string_view trace);
// A fresh authorizer with an empty history, dropped after the one decision.
Outcome<std::string> authorize_request(const Sources& sources, const Request& request);

// One authorizer kept across decisions, with its event history.
class Session;
Outcome<Session*> open_session(const Sources& sources);
Outcome<std::string> decide(Session& session, const Request& request);
void close_session(Session* session) noexcept;

}  // namespace kestrum_py
