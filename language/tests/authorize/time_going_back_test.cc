// One history per principal answers as the single history when time points
// go back: the default engine and the plain one, through the authorizer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/plain_engine.h"
#include "interpreter/log_parse.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace time_going_back_test {

// Every action applies only to a User principal and a Doc resource, which are the kinds that each
// trace line below names.
constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view, edit, login, download appliesTo { principal: User, resource: Doc };
)";

// Compiles the policy against SCHEMA and builds an authorizer, either with one history per
// principal or with one history for all. When plain is set, the authorizer uses a
// PlainTemporalEngine; otherwise the options keep their own engine. Each parsed event is
// authorized in the order it was parsed, and the decision of each response is collected. An event
// without a response adds nothing, so the result comes out shorter and fails the comparison with
// the expected list.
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
    // Events are fed in the order they were parsed, not sorted by time point, so a line stamped
    // earlier than the one before it makes time go back.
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
    // The view at @10 and the edit at @20 are allowed, so the view lies outside the edit's 1s
    // window. The login then goes back to @10, where the view at the same time point is its
    // previous event inside the window, so it is denied.
    constexpr std::string_view TRACE = R"(@10 scope(principal: User::"alice", resource: Doc::"d") Action::"view"::request(callerPrincipal: User::"alice", callerResource: Doc::"d", requestId: "r", sessionId: "s")
@20 scope(principal: User::"alice", resource: Doc::"d") Action::"edit"::request(callerPrincipal: User::"alice", callerResource: Doc::"d", requestId: "r", sessionId: "s")
@10 scope(principal: User::"alice", resource: Doc::"d") Action::"login"::request(callerPrincipal: User::"alice", callerResource: Doc::"d", requestId: "r", sessionId: "s")
)";
    // One decision is expected for each of the three trace lines, in order.
    const std::vector<Decision> expected{Decision::Allow, Decision::Allow, Decision::Deny};
    // All four combinations of engine and history layout must give the same decisions.
    for (const bool plain : {false, true}) {
        for (const bool partitioned : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (plain ? "plain" : "default") << " engine, "
                                              << (partitioned ? "one history per principal" : "one history"));
            EXPECT_EQ(decisions(POLICY, TRACE, partitioned, plain), expected);
        }
    }
}

// One line of a trace: alice's `action` on `doc` at `time`.
std::string line(std::int64_t time, std::string_view action, std::string_view doc = "plan") {
    // The doc fills both the scope's resource and callerResource, so patterns such as
    // `callerResource: resource` match alice's own events.
    return fmt::format(R"(@{} scope(principal: User::"alice", resource: Doc::"{}") Action::"{}"::request(callerPrincipal: User::"alice", callerResource: Doc::"{}", requestId: "r", sessionId: "s"))",
                       time, doc, action, doc);
}

TEST(TimeGoingBack, TimePointsBelowZeroAreDecidedAsAnyOthers) {
    // Only the gaps between time points count: each trace is decided alike
    // below 0, across it and far from it, with time going back or not.
    const std::string forbid_after_other =
        R"(forbid(principal, action, resource) when temporal { previous within 1h (!Action::"download"::request{ callerResource: resource }) };)";
    // A download is denied when a view of the same doc happened within the hour before it.
    const std::string forbid_viewed =
        R"(forbid(principal, action == Action::"download", resource) when temporal { formerly within 1h Action::"view"::request{ callerResource: resource } };)";
    // A download is denied while no edit has happened since a view of the same doc within the
    // hour.
    const std::string forbid_since =
        R"(forbid(principal, action == Action::"download", resource) when temporal { !Action::"edit"::request{} since within 1h Action::"view"::request{ callerResource: resource } };)";
    struct Row {
        const char* name;
        std::string forbid;
        std::vector<std::pair<std::int64_t, std::string_view>> events;  // time point, action
        std::vector<Decision> expected;
    };
    constexpr Decision A = Decision::Allow, D = Decision::Deny;
    // The row with a view at -4000 and a download at 1 has a gap of 4001, which lies outside the
    // hour, so both are allowed. In the last row the download is stamped at -3, before the view at
    // -2, so the view is not formerly within its window and the download is allowed.
    const std::vector<Row> rows{
        {"a view then a download, both at -3", forbid_after_other, {{-3, "view"}, {-3, "download"}}, {A, D}},
        {"a view then a download, both at 3", forbid_after_other, {{3, "view"}, {3, "download"}}, {A, D}},
        {"a view at -2, a download at 1", forbid_after_other, {{-2, "view"}, {1, "download"}}, {A, D}},
        {"two downloads below 0", forbid_after_other, {{-3, "download"}, {-2, "download"}}, {A, A}},
        {"a view at -2, a download later at -1", forbid_viewed, {{-2, "view"}, {-1, "download"}}, {A, D}},
        {"a view below 0, a download more than an hour later", forbid_viewed, {{-4000, "view"}, {1, "download"}}, {A, A}},
        {"a view, an edit, a download, all below 0", forbid_since, {{-5, "view"}, {-4, "edit"}, {-3, "download"}}, {A, A, A}},
        {"a view, then a download below 0", forbid_since, {{-5, "view"}, {-4, "download"}}, {A, D}},
        {"a download stamped before the view it follows", forbid_viewed, {{-2, "view"}, {-3, "download"}}, {A, A}},
    };
    // FAR_BELOW is -2^62, so shifting by it or by its negation moves the time points near ±2^62.
    // The gaps of a few thousand used here keep them well inside int64's range.
    constexpr std::int64_t FAR_BELOW = -(std::int64_t{1} << 62);
    for (const Row& row : rows) {
        const std::string policy = "permit(principal, action, resource);\n" + row.forbid;
        // A shift of -1,100,000 puts every event of every row below zero, because the largest time
        // point in the rows is 3.
        for (const std::int64_t shift : {std::int64_t{0}, std::int64_t{-1'100'000}, FAR_BELOW, -FAR_BELOW}) {
            std::string trace;
            for (const auto& [time, action] : row.events) trace += line(time + shift, action) + "\n";
            for (const bool plain : {false, true}) {
                for (const bool partitioned : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << row.name << ", moved by " << shift << ", "
                                                      << (plain ? "plain" : "default") << " engine, "
                                                      << (partitioned ? "one history per principal" : "one history"));
                    // Every shift, engine and history layout must reproduce the row's expected
                    // decisions unchanged.
                    EXPECT_EQ(decisions(policy, trace, partitioned, plain), row.expected);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kestrum
