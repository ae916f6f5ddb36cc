#include "fixtures.h"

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
#include "validate/validate.h"

namespace fuzz {

const kestrum::CompiledProgram& fixed_program() {
    static const kestrum::CompiledProgram program = [] {
        auto compiled = kestrum::compile(POLICIES, kestrum::default_service_schema(), POLICY_SCHEMA);
        if (!compiled) fail("fixture program", compiled.error().display());
        return *std::move(compiled);
    }();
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
    static const cedar::Schema schema = [] {
        auto read = cedar::Schema::from_text(CEDAR_SCHEMA);
        if (!read) fail("fixture schema", read.error().message);
        return *std::move(read);
    }();
    return schema;
}

const cedar::Entities& cedar_entities() {
    static const cedar::Entities entities = [] {
        auto read = cedar::entities_from_json_text(cedar_schema(), CEDAR_ENTITIES);
        if (!read) fail("fixture entities", read.error().message);
        return *std::move(read);
    }();
    return entities;
}

const cedar::PolicySet& cedar_policies() {
    static const cedar::PolicySet policies = [] {
        auto read = cedar::parse_policy_set(CEDAR_POLICIES);
        if (!read) fail("fixture policies", read.error().message);
        return *std::move(read);
    }();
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
            auto principal = cedar::EntityUid::parse(text.principal);
            auto action = cedar::EntityUid::parse(text.action);
            auto resource = cedar::EntityUid::parse(text.resource);
            if (!principal || !action || !resource) fail("fixture request", text.principal);
            auto context = cedar::context_from_json(cedar_schema(), *action, nlohmann::json::parse(text.context));
            if (!context) fail("fixture request", context.error().message);
            auto request = cedar::Request::make(*principal, *action, *resource, *std::move(context));
            if (!request) fail("fixture request", request.error().message);
            out.push_back(*std::move(request));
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
