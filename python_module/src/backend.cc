#include "backend.h"

#include <utility>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "base/deep_stack.h"
#include "interpreter/request.h"
#include "service_schema/service_schema.h"
#include "validate/validate.h"

namespace kestrum_py {
namespace {

Failure runtime_failure(std::string message) { return {FailureKind::Runtime, std::move(message)}; }

std::unexpected<Failure> library_failure(const kestrum::Error& error) {
    return std::unexpected(runtime_failure(error.display()));
}

// Every operation runs whole where the library's entries would each put
// themselves (base/deep_stack.h): on the caller's stack when it has room,
// else on one stack of the library's own, started once for the call.
template <class Run>
auto with_room(Run&& run) -> decltype(run()) {
    return base::run_with_entry_room(
        run, [] { return decltype(run())(std::unexpected(runtime_failure(std::string(base::NO_ENTRY_STACK)))); });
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

class Session {
public:
    // The program never changes after this, so the history keeps only what
    // its monitors read, and requests carry no more arguments than that.
    explicit Session(kestrum::CompiledProgram program)
        : authorizer_(kestrum::Authorizer::create(std::move(program),
                                                  kestrum::HistoryTemporalEngine::Monitors::Fixed)),
          kept_args_(authorizer_.temporal_engine().fields_kept()) {}

    // A request that cannot be built leaves the history as it was; one that
    // could not be read for want of a stack is lost (`lost`).
    Outcome<std::string> decide(const Request& request) {
        auto event = kestrum::build_request(request.action, request.principal, request.resource,
                                            request.input_json, kept_args_, &authorizer_.request_types());
        if (!event && event.error() == base::NO_ENTRY_STACK) return lost();
        if (!event) return std::unexpected(Failure{FailureKind::Value, std::move(event.error())});
        return std::string(kestrum::decision_text(authorizer_.authorize(*event)));
    }

    // A request that never reached the authorizer, as no thread could be
    // started with the stack it needs: it may be the one a forbid counts, so
    // it is denied, and so is every later one.
    std::string lost() {
        return std::string(kestrum::decision_text(authorizer_.lose(kestrum::REQUEST_KIND, base::NO_ENTRY_STACK)));
    }

private:
    kestrum::Authorizer authorizer_;
    const kestrum::FieldSelection* kept_args_;  // owned by the authorizer's engine
};

namespace {

// Compiles the sources and hands the program to `use`, the whole call with
// room on its stack.
template <class Use>
auto with_program(const Sources& sources, Use&& use) -> decltype(use(std::declval<kestrum::CompiledProgram&>())) {
    using Answer = decltype(use(std::declval<kestrum::CompiledProgram&>()));
    return with_room([&]() -> Answer {
        auto program = compile_sources(sources);
        if (!program) return std::unexpected(std::move(program.error()));
        return use(*program);
    });
}

}  // namespace

Outcome<std::string> lower_to_cedar(const Sources& sources) {
    return with_program(sources, [](kestrum::CompiledProgram& program) -> Outcome<std::string> {
        return kestrum::cedar_policy_text(program);
    });
}

Outcome<std::string> cedar_schema(const Sources& sources) {
    return with_program(sources, [](kestrum::CompiledProgram& program) -> Outcome<std::string> {
        auto text = kestrum::cedar_schema_text(program);
        if (!text) return library_failure(text.error());
        return std::move(*text);
    });
}

Outcome<ValidationSummary> validate_policy(const Sources& sources) {
    return with_program(sources, [](kestrum::CompiledProgram& program) -> Outcome<ValidationSummary> {
        kestrum::ValidationReport report = kestrum::validate(program);
        return ValidationSummary{report.error_texts(), report.warning_texts()};
    });
}

Outcome<std::string> replay(const Sources& sources, std::string_view trace) {
    return with_program(sources, [&](kestrum::CompiledProgram& program) -> Outcome<std::string> {
        auto report = kestrum::replay_trace(std::move(program), trace);
        if (!report) return library_failure(report.error());
        return std::move(*report);
    });
}

Outcome<std::string> authorize_request(const Sources& sources, const Request& request) {
    return with_program(sources, [&](kestrum::CompiledProgram& program) -> Outcome<std::string> {
        Session session(std::move(program));
        return session.decide(request);
    });
}

Outcome<Session*> open_session(const Sources& sources) {
    return with_program(sources, [](kestrum::CompiledProgram& program) -> Outcome<Session*> {
        return new Session(std::move(program));
    });
}

Outcome<std::string> decide(Session& session, const Request& request) {
    return base::run_with_entry_room([&] { return session.decide(request); },
                                     [&]() -> Outcome<std::string> { return session.lost(); });
}

void close_session(Session* session) noexcept {
    // Its program and history are dropped as deep as they nest. Without a
    // stack to do that on, they are kept: memory lost, never a crash.
    base::run_with_entry_room([&] { return (delete session, true); }, [] { return false; });
}

}  // namespace kestrum_py
