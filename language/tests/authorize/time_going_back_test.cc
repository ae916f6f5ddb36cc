// One history per principal answers as the single history when time points
// go back: the default engine and the plain one, through the authorizer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/plain_engine.h"
#include "interpreter/log_parse.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view, edit, login appliesTo { principal: User, resource: Doc };
)";

std::vector<Decision> decisions(std::string_view policy, std::string_view trace, bool partitioned, bool plain) {
    auto program = compile(policy, default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << program.error().display();
    PrepareOptions options;
    options.program = *std::move(program);
    options.partitioned = partitioned;
    if (plain) options.temporal_engine = std::make_unique<PlainTemporalEngine>();
    auto authorizer = Authorizer::with_options(std::move(options));
    EXPECT_TRUE(authorizer.has_value());
    auto events = parse_trace(trace);
    EXPECT_TRUE(events.has_value());
    std::vector<Decision> out;
    for (const TraceEvent& event : *events) {
        if (auto response = authorizer->authorize(event)) out.push_back(response->decision);
    }
    return out;
}

TEST(TimeGoingBack, OneHistoryPerPrincipalAnswersAsTheSingleHistory) {
    // The login's `previous` inside its window is the view @10: the edit
    // @20 lies after the login's time point, outside the window.
    constexpr std::string_view POLICY = R"(permit(principal, action, resource);
forbid(principal, action, resource) when { temporal { previous within 1s Action::"view"::request{} } };)";
    constexpr std::string_view TRACE = R"(@10 scope(principal: User::"alice", resource: Doc::"d") Action::"view"::request(callerPrincipal: User::"alice", callerResource: Doc::"d", requestId: "r", sessionId: "s")
@20 scope(principal: User::"alice", resource: Doc::"d") Action::"edit"::request(callerPrincipal: User::"alice", callerResource: Doc::"d", requestId: "r", sessionId: "s")
@10 scope(principal: User::"alice", resource: Doc::"d") Action::"login"::request(callerPrincipal: User::"alice", callerResource: Doc::"d", requestId: "r", sessionId: "s")
)";
    const std::vector<Decision> expected{Decision::Allow, Decision::Allow, Decision::Deny};
    for (const bool plain : {false, true}) {
        for (const bool partitioned : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (plain ? "plain" : "default") << " engine, "
                                              << (partitioned ? "one history per principal" : "one history"));
            EXPECT_EQ(decisions(POLICY, TRACE, partitioned, plain), expected);
        }
    }
}

}  // namespace
}  // namespace kestrum
