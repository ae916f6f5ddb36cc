// A decision whose monitors need more work than the judge's limit is denied
// with the limit's message, whether or not other monitors are summarised.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/look_back_meaning.h"
#include "authorize/replay.h"
#include "authorize/window_summaries.h"
#include "fixture.h"
#include "interpreter/bindings.h"
#include "interpreter/judge.h"
#include "interpreter/log_parse.h"
#include "service_schema/service_schema.h"

namespace kestrum {
namespace work_limit_test {

using testing::doc_event;
using testing::hand_program;
using testing::monitor;

// For each earlier response n = x, a scan of the whole history for an edit
// with the same n: quadratic in the history, each x read once. The history
// below takes it just past the limit.
constexpr const char* HEAVY = R"(exists (x: Long). formerly within 1d (Action::"view"::response { n: x } &&
                                   formerly within 0s Action::"edit"::response { n: x }))";
constexpr int RESPONSES = 6400;

TEST(WorkLimit, PastItTheDecisionIsDenied) {
    static_assert(std::uint64_t{RESPONSES} * RESPONSES / 2 > JUDGE_WORK_LIMIT);
    struct Case {
        const char* name;
        std::vector<TemporalMonitor> monitors;
    };
    const Case cases[] = {
        {"every monitor judged together", {monitor("heavy", HEAVY)}},
        {"beside a summarised monitor",
         {monitor("recent", R"(formerly within 1h Action::"view"::request {})"), monitor("heavy", HEAVY)}},
    };
    // The two roads through the engine: no summary at all, or some.
    ASSERT_EQ(summarise(cases[0].monitors[0].condition), nullptr);
    ASSERT_NE(summarise(cases[1].monitors[0].condition), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Authorizer authorizer = Authorizer::create(hand_program(
            "permit(principal, action, resource);\nforbid(principal, action, resource) when { context.heavy };",
            c.monitors));
        // Few responses: the monitor is judged, false, and the request allowed.
        for (int k = 0; k < 10; ++k) {
            TraceEvent response = doc_event(k, "response");
            response.args["n"] = Value::of_long(k);
            EXPECT_EQ(authorizer.authorize(response), std::nullopt);
        }
        auto early = authorizer.authorize(doc_event(10));
        ASSERT_TRUE(early.has_value());
        EXPECT_EQ(early->decision, Decision::Allow);
        for (int k = 10; k < RESPONSES; ++k) {
            TraceEvent response = doc_event(k, "response");
            response.args["n"] = Value::of_long(k);
            EXPECT_EQ(authorizer.authorize(response), std::nullopt);
        }
        auto late = authorizer.authorize(doc_event(RESPONSES));
        ASSERT_TRUE(late.has_value());
        EXPECT_EQ(late->decision, Decision::Deny);
        EXPECT_EQ(late->errors,
                  std::vector<std::string>{
                      "temporal evaluation: monitor `heavy` passed the work limit of 20000000 steps for one decision"});
    }
}


TEST(WorkLimit, NestedLookBacksWithoutBindersNeverReachIt) {
    // No `move` ever happens, so the condition holds. Judged by rescanning
    // the inner look-back for every outer position, it passed the limit near
    // 6,325 responses (relativized to the principal, as every monitor under
    // the built-in event schema is) and the request was denied.
    constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action pay, move appliesTo { principal: User, resource: Doc };
)";
    constexpr std::string_view POLICY = R"(permit(principal, action, resource) when { temporal {
        !(formerly within 1h (Action::"pay"::response{} && formerly within 1h Action::"move"::response{}))
    } };)";
    constexpr int RESPONSES = 100'000;
    static_assert(std::uint64_t{RESPONSES} * RESPONSES / 2 > JUDGE_WORK_LIMIT);
    auto program = compile(POLICY, default_service_schema(), SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    ASSERT_NE(summarise(program->monitors.at(0).condition), nullptr);
    ASSERT_NE(summarise(program->scoped_monitors.at(0).condition), nullptr);
    std::string trace;
    constexpr std::string_view CALL =
        R"(scope(principal: User::"alice", resource: Doc::"d1") Action::"pay"::{}(callerPrincipal: User::"alice", )"
        R"(callerResource: Doc::"d1", requestId: "r", sessionId: "s"))";
    for (int k = 0; k < RESPONSES; ++k) fmt::format_to(std::back_inserter(trace), "@0 {}\n", fmt::format(fmt::runtime(CALL), "response"));
    fmt::format_to(std::back_inserter(trace), "@0 {}\n", fmt::format(fmt::runtime(CALL), "request"));
    auto report = replay_trace(*program, trace);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(*report, fmt::format("@0 (time point {}): true", RESPONSES));

    // One history per principal: the condition as written, on alice's history.
    auto events = parse_trace(trace);
    ASSERT_TRUE(events.has_value()) << events.error();
    PrepareOptions options;
    options.program = *std::move(program);
    options.partitioned = true;
    auto authorizer = Authorizer::with_options(std::move(options));
    ASSERT_TRUE(authorizer.has_value());
    std::optional<Response> last;
    for (const TraceEvent& event : *events) last = authorizer->authorize(event);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->decision, Decision::Allow) << (last->errors.empty() ? "" : last->errors[0]);
}


// A trace line of the built-in event schema whose request carries `input`.
std::string keyed_line(std::int64_t time, std::string_view action, std::string_view kind, int rid, int n) {
    return fmt::format(
        R"(@{0} scope(principal: User::"alice", resource: Doc::"d") request_context(input: {{rid: {1}, n: {2}}}) )"
        R"(Action::"{3}"::{4}(input: {{rid: {1}, n: {2}}}, callerPrincipal: User::"alice", callerResource: Doc::"d", )"
        R"(requestId: "r", sessionId: "s"))"
        "\n",
        time, rid, n, action, kind);
}

TEST(WorkLimit, KeyedSinceChainsWithTimeGoingBackKeepTheirMeaning) {
    // A `since` chain five deep whose predicates compare the decided
    // request's id and amount, one principal, time going back once near
    // event 120. Judged by the evaluator from the step back on, decisions
    // passed the work limit and were denied where the condition holds.
    constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view, pay, edit appliesTo { principal: User, resource: Doc, context: { input: { rid: Long, n: Long } } };
)";
    constexpr std::string_view POLICY = R"(permit(principal, action, resource) when { temporal {
        !Action::"edit"::request{ input.rid: context.input.rid } since within 1h
          (Action::"view"::response{ input.n: context.input.n } since within 1h
            (!Action::"pay"::response{ input.rid: context.input.rid } since within 1h
              (Action::"view"::request{} since within 1h
                (!Action::"edit"::response{ input.n: context.input.n } since within 1h
                  Action::"pay"::request{ input.rid: context.input.rid }))))
    } };)";
    auto program = compile(POLICY, default_service_schema(), SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    ASSERT_NE(summarise(program->monitors.at(0).condition), nullptr);
    std::string trace;
    constexpr std::string_view ACTIONS[] = {"view", "pay", "edit"};
    std::int64_t time = 1000;
    for (int k = 0; k < 451; ++k) {
        time += k == 120 ? -600 : (k % 3 == 0 ? 1 : 0);
        const std::string_view kind = k % 4 == 3 ? "request" : (k % 2 == 0 ? "request" : "response");
        trace += keyed_line(time, ACTIONS[(k * 5 + k / 7) % 3], kind, (k * 7) % 3, (k / 3) % 2);
    }
    auto events = parse_trace(trace);
    ASSERT_TRUE(events.has_value()) << events.error();
    const TemporalCondition& written = program->scoped_monitors.at(0).condition;
    LookBackMeaning meaning(History(*events), program->expanded_events.events, program->universal_pins);
    Authorizer authorizer = Authorizer::create(*program);
    int decisions = 0;
    int allowed = 0;
    for (std::size_t k = 0; k < events->size(); ++k) {
        auto response = authorizer.authorize((*events)[k]);
        if (!response) continue;
        ++decisions;
        const Bindings bindings = event_bindings(History(events->data(), k + 1), k);
        std::string decision;
        for (const char* name : {"context.input.rid", "context.input.n"}) append_equality_key(decision, bindings.at(name));
        const bool meant = meaning.holds(written, k, bindings, decision);
        ASSERT_EQ(response->decision == Decision::Allow, meant) << "event " << k;
        EXPECT_TRUE(response->errors.empty()) << response->errors.at(0);
        allowed += meant;
    }
    EXPECT_GT(decisions, 200);
    EXPECT_GT(allowed, 10);
}

// The schema of the keyed traces: every event and request carries `input`.
constexpr std::string_view KEYED_SCHEMA = R"(
entity User;
entity Doc;
action login, view, pay appliesTo { principal: User, resource: Doc, context: { input: { rid: Long, n: Long } } };
)";

struct Decided {
    int decisions = 0;
    int allowed = 0;
};

// Decides `events` keyed lines of login, view and pay, every fifth a
// request, time moving on and, every `back_every` events, 100 s back; no
// decision may carry an error (the work limit's among them).
Decided decide_keyed(const CompiledProgram& program, int events, int back_every) {
    std::string trace;
    constexpr std::string_view ACTIONS[] = {"login", "view", "pay"};
    std::int64_t time = 0;
    for (int k = 0; k < events; ++k) {
        time += back_every != 0 && k % back_every == back_every - 1 ? -100 : 1;
        trace += keyed_line(time, ACTIONS[(k * 7 + k / 3) % 3], k % 5 == 4 ? "request" : "response", k % 11, k % 3);
    }
    auto parsed = parse_trace(trace);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    Decided decided;
    if (!parsed) return decided;
    Authorizer authorizer = Authorizer::create(program);
    for (const TraceEvent& event : *parsed) {
        auto response = authorizer.authorize(event);
        if (!response) continue;
        ++decided.decisions;
        decided.allowed += response->decision == Decision::Allow;
        if (!response->errors.empty()) {
            ADD_FAILURE() << "event " << decided.decisions << ": " << response->errors.at(0);
            return decided;
        }
    }
    return decided;
}

TEST(WorkLimit, KeyedLookBacksOverLongHistoriesNeverReachIt) {
    // Request ids, amounts, time points going back every few hundred events:
    // every decision judged by the look-back monitor, none by the evaluator.
    constexpr std::string_view POLICY = R"(permit(principal, action, resource) when {
        temporal { formerly within 1h (Action::"login"::request{} && previous within 1m Action::"view"::request{ input.rid: context.input.rid }) }
        || temporal { previous within 1h (formerly within 1m (Action::"pay"::request{} && context.input.n > 0)) }
    };)";
    constexpr int EVENTS = 30'000;
    auto program = compile(POLICY, default_service_schema(), KEYED_SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    EXPECT_EQ(decide_keyed(*program, EVENTS, 300).decisions, EVENTS / 5);
}

TEST(WorkLimit, ConditionsPastTheSummariesDepthNeverReachIt) {
    // A chain of 70 `&&` and a nest of 17 `since` (each four levels deep),
    // with request ids and time points going back: past the summaries'
    // depth, judged by the look-back monitor all the same.
    constexpr int LINKS = 70;
    constexpr int NEST = 17;
    static_assert(LINKS > MAX_SUMMARY_DEPTH && 4 * NEST > MAX_SUMMARY_DEPTH);
    std::string chain = R"(Action::"login"::request{})";
    std::string nest = R"(Action::"view"::request{ input.rid: context.input.rid })";
    for (int k = 0; k < LINKS; ++k) {
        chain += k % 2 == 0 ? R"( && !(!(formerly within 1m Action::"pay"::request{ input.rid: context.input.rid }) && !(Action::"login"::response{} && context.input.n > 0)))"
                            : R"( && !(previous within 1m Action::"view"::response{}))";
    }
    for (int k = 0; k < NEST; ++k) {
        nest = fmt::format(R"((!Action::"{}"::request{{}} since within 1h (!(!{} && !(previous within 1m Action::"login"::request{{}})))))",
                           k % 2 == 0 ? "pay" : "login", nest);
    }
    const std::string policy = fmt::format(
        "permit(principal, action, resource) when {{\n  temporal {{ formerly within 1h ({}) }}\n  || temporal {{ {} }}\n}};",
        chain, nest);
    auto program = compile(policy, default_service_schema(), KEYED_SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    for (const TemporalMonitor& monitor : program->monitors) ASSERT_NE(summarise(monitor.condition), nullptr);
    // Once time goes back every key keeps its own time points, each event
    // moving each key: a shorter history there.
    struct Case {
        const char* name;
        int events;
        int back_every;
    };
    for (const Case c : {Case{"time moving on", 30'000, 0}, Case{"time going back", 3'000, 300}}) {
        SCOPED_TRACE(c.name);
        const Decided decided = decide_keyed(*program, c.events, c.back_every);
        EXPECT_EQ(decided.decisions, c.events / 5);
        EXPECT_GT(decided.allowed, 0);
        EXPECT_LT(decided.allowed, decided.decisions);
    }
}

}  // namespace
}  // namespace kestrum
