#include "fixtures.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "cedar/authorizer.h"
#include "cedar/parser.h"
#include "cedar/schema_data.h"
#include "cedar/validator.h"
#include "harness.h"
#include "interpreter/log_parse.h"
#include "interpreter/request.h"
#include "validate/validate.h"

namespace fuzz {

namespace {

// A fixture that must read; a failure is a fault of the fixture itself.
template <typename T, typename E>
T must(std::expected<T, E> read, std::string_view what) {
    if (!read) {
        if constexpr (requires { read.error().display(); }) {
            fail(what, read.error().display());
        } else {
            fail(what, read.error().message);
        }
    }
    return *std::move(read);
}

}  // namespace

const kestrum::CompiledProgram& fixed_program() {
    static const kestrum::CompiledProgram program =
        must(kestrum::compile(POLICIES, kestrum::default_service_schema(), POLICY_SCHEMA), "fixture program");
    return program;
}

void exercise_program(const kestrum::CompiledProgram& program, std::string_view trace) {
    (void)kestrum::validate(program);
    (void)kestrum::cedar_policy_text(program);
    (void)kestrum::cedar_schema_text(program);
    (void)kestrum::replay_trace(program, trace);
    // The partitioned history too: one history per universal-pin key.
    auto events = kestrum::parse_trace(trace);
    if (!events) return;
    kestrum::PrepareOptions options;
    options.program = program;
    options.partitioned = true;
    auto authorizer = kestrum::Authorizer::with_options(std::move(options));
    if (!authorizer) return;
    for (const kestrum::TraceEvent& event : *events) (void)authorizer->authorize(event);
}

std::vector<kestrum::TraceEvent> read_requests(std::string_view text, const kestrum::RequestTypes* types) {
    std::vector<kestrum::TraceEvent> events;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        std::optional<std::int64_t> time;
        if (line.starts_with('@')) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            std::int64_t at = 0;
            const auto read = std::from_chars(line.data() + 1, line.data() + tab, at);
            if (read.ec != std::errc() || read.ptr != line.data() + tab) continue;
            time = at;
            line.remove_prefix(tab + 1);
        }
        // The input JSON is the rest of the line, tabs and all.
        std::string_view fields[4];
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) break;
            fields[k] = line.substr(0, tab);
            line.remove_prefix(tab + 1);
            fields[k + 1] = line;
        }
        if (fields[3].data() == nullptr) continue;
        auto event = kestrum::build_request(fields[0], fields[1], fields[2], fields[3], nullptr, types);
        if (!event) continue;
        if (time) event->timepoint = *time;
        events.push_back(*std::move(event));
    }
    return events;
}

kestrum::CompiledProgram must_compile(std::string_view policies, const kestrum::ServiceSchema& environment,
                                      std::string_view schema) {
    return must(kestrum::compile(policies, environment, schema), "fixture program");
}

void compile_and_exercise(std::string_view policies, const kestrum::ServiceSchema& environment,
                          std::string_view trace) {
    auto program = kestrum::compile(policies, environment, POLICY_SCHEMA);
    if (program) exercise_program(*program, trace);
}

void compile_in(kestrum::SchemaBuilder builder, std::string_view policies) {
    auto environment = std::move(builder).build();
    if (environment) compile_and_exercise(policies, *environment);
}

const cedar::Schema& cedar_schema() {
    static const cedar::Schema schema = must(cedar::Schema::from_text(CEDAR_SCHEMA), "fixture schema");
    return schema;
}

const cedar::Entities& cedar_entities() {
    static const cedar::Entities entities =
        must(cedar::entities_from_json_text(cedar_schema(), CEDAR_ENTITIES), "fixture entities");
    return entities;
}

const cedar::PolicySet& cedar_policies() {
    static const cedar::PolicySet policies = must(cedar::parse_policy_set(CEDAR_POLICIES), "fixture policies");
    return policies;
}

namespace {

struct RequestText {
    std::string_view principal, action, resource, context;
};

constexpr RequestText REQUESTS[] = {
    {R"(User::"alice")", R"(Action::"view")", R"(Photo::"p.jpg")",
     R"({"authenticated": true, "confidence_score": "0.6", "source_ip": "10.0.0.1"})"},
    {R"(User::"bob")", R"(Action::"edit")", R"(Album::"trip")",
     R"({"authenticated": false, "confidence_score": "1.25", "source_ip": "192.168.0.0/16"})"},
};

// The requests are typed by the fixture schema, so they read once.
const std::vector<cedar::Request>& fixed_requests() {
    static const std::vector<cedar::Request> requests = [] {
        std::vector<cedar::Request> out;
        for (const RequestText& text : REQUESTS) {
            const auto action = must(cedar::EntityUid::parse(text.action), "fixture request");
            auto context = must(cedar::context_from_json(cedar_schema(), action, nlohmann::json::parse(text.context)),
                                "fixture request");
            out.push_back(must(cedar::Request::make(must(cedar::EntityUid::parse(text.principal), "fixture request"),
                                                    action,
                                                    must(cedar::EntityUid::parse(text.resource), "fixture request"),
                                                    std::move(context)),
                               "fixture request"));
        }
        return out;
    }();
    return requests;
}

}  // namespace

void decide_cedar(const cedar::PolicySet& policies, const cedar::Schema& schema, const cedar::Entities& entities) {
    (void)cedar::Validator(schema).validate(policies);
    for (const cedar::Request& request : fixed_requests()) (void)cedar::is_authorized(request, policies, entities);
}

}  // namespace fuzz
