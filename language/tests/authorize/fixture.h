// Hand-made compiled programs for authorizer tests that need no compile:
// Cedar policies renamed "policy_{i}", a Cedar schema, and monitors read
// from temporal block texts.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/program.h"
#include "cedar/parser.h"
#include "cedar/schema.h"
#include "extension/temporal/blocks.h"
#include "interpreter/request.h"
#include "interpreter/value.h"
#include "service_schema/provider_declarations_json.h"
#include "service_schema/service_schema.h"

namespace kestrum::testing {

inline constexpr std::string_view DOC_SCHEMA = R"(
entity Group;
entity User in [Group] { dept?: String, level?: Long };
entity Doc { owner?: User };
action view, edit appliesTo { principal: User, resource: Doc };
)";

// DOC_SCHEMA with the context entries that tests give their requests.
inline constexpr std::string_view DOC_CONTEXT_SCHEMA = R"(
entity Group;
entity User in [Group] { dept?: String, level?: Long };
entity Doc { owner?: User };
action view, edit appliesTo {
    principal: User, resource: Doc,
    context: { note?: String, amount?: decimal, input?: { amount: Long } }
};
)";

// The extension value whose canonical text is `canonical`, made by the
// reader of inputs; a test fails where the text is not that reader's own.
inline Value extension_value(std::string_view function, std::string_view canonical) {
    const std::string_view type = function == "ip" ? "ipaddr" : function;
    auto value = read_extension(Value::of_str(std::string(canonical)), type);
    if (!value || !value->if_extension() || value->if_extension()->text() != canonical) {
        ADD_FAILURE() << "`" << canonical << "` is no canonical " << type;
        return Value::of_str(std::string(canonical));
    }
    return *std::move(value);
}

// A service schema whose provider `tenants::seen` takes a set of strings
// and gives back the text of what it receives.
inline std::expected<ServiceSchema, std::string> set_echo_service() {
    auto declarations = provider_declarations_from_json(R"({"tenants::seen": {
        "argumentTypes": [{"type": "set", "element": {"type": "string"}}], "outputType": {"type": "string"},
        "implementation": {"script": "fn evaluate(tenants) { `${tenants}` }"}}})");
    if (!declarations) return std::unexpected(declarations.error());
    auto service = SchemaBuilder{}.provider_declarations(*declarations).build();
    if (!service) return std::unexpected(service.error().display());
    return *std::move(service);
}

inline TemporalMonitor monitor(std::string key, std::string_view block_text) {
    auto block = parse_temporal_block(block_text, 0, block_text.size());
    EXPECT_TRUE(block.has_value()) << (block ? "" : block.error().message);
    TemporalMonitor m;
    m.key = std::move(key);
    if (block) m.condition = std::move(block->condition);
    return m;
}

// Policies from Cedar text under the ids "policy_0", "policy_1", ...
inline CompiledProgram hand_program(std::string_view policies, std::vector<TemporalMonitor> monitors = {},
                                    std::string_view schema_text = DOC_SCHEMA) {
    CompiledProgram program;
    auto templates = cedar::parse_templates(policies);
    EXPECT_TRUE(templates.has_value()) << (templates ? "" : templates.error().message);
    if (templates) {
        for (std::size_t i = 0; i < templates->size(); ++i) {
            cedar::PolicyParts parts = (*templates)[i].parts();
            parts.id = "policy_" + std::to_string(i);
            program.policy_ids.push_back(parts.id);
            auto policy = cedar::Template(std::move(parts)).to_policy();
            EXPECT_TRUE(policy.has_value());
            if (policy) {
                EXPECT_TRUE(program.policy_set.add(*std::move(policy)).has_value());
            }
        }
    }
    auto schema = cedar::Schema::from_text(schema_text);
    EXPECT_TRUE(schema.has_value()) << (schema ? "" : schema.error().message);
    if (schema) program.schema = *std::move(schema);
    program.scoped_monitors = monitors;
    program.monitors = std::move(monitors);
    program.decision_kinds = {"request"};
    return program;
}

// A `view` request (or another kind) by User::"alice" on Doc::"d1".
inline TraceEvent doc_event(std::int64_t timepoint = 0, std::string kind = "request",
                            std::string action = "view") {
    TraceEvent event = new_event({"Action"}, std::move(action), std::move(kind));
    event.timepoint = timepoint;
    event.principal = Value::of_entity("User", "alice");
    event.resource = Value::of_entity("Doc", "d1");
    return event;
}

}  // namespace kestrum::testing
