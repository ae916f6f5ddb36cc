/*
 * Tests the two authorization backends. CedarPolicyEngine keeps the policy set and schema given to
 * prepare and answers decide with reasons, errors and a decision. HistoryTemporalEngine stores
 * observed trace events and judges its prepared monitors at the newest one. The temporal tests
 * follow the call order prepare, observe, evaluate_monitors, and check what a second prepare,
 * set_partitions and the Fixed monitor mode do to the history read back through history(). Helpers
 * build one fixed document request, a partition pin that copies an argument path into the context,
 * and events that may carry a session argument.
 */
#include "authorize/backends.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authorize/cedar_request.h"
#include "base/internal_error.h"
#include "cedar/evaluator.h"
#include "cedar/schema_data.h"
#include "fixture.h"

namespace kestrum {
namespace backends_test {

using testing::doc_event;
using testing::hand_program;
using testing::monitor;

// Builds the fixed scope alice, view, d1 with an empty context. Each parse and make result is
// dereferenced unchecked, so these texts must stay valid.
cedar::Request doc_request() {
    auto uid = [](const char* text) { return *cedar::EntityUid::parse(text); };
    return *cedar::Request::make(uid(R"(User::"alice")"), uid(R"(Action::"view")"), uid(R"(Doc::"d1")"),
                                 cedar::Context());
}

TEST(CedarPolicyEngine, DeniesBeforePrepare) {
    const CedarPolicyEngine engine;
    const EngineResponse response = engine.decide(doc_request(), cedar::Entities());
    // An unprepared engine does not fail the call: it answers Deny with no reasons and exactly one
    // error.
    EXPECT_EQ(response, (EngineResponse{{}, {"policy engine was not prepared"}, Decision::Deny}));
}

TEST(CedarPolicyEngine, PassesTheAuthorizersAnswerThrough) {
    const CompiledProgram program = hand_program(
        "permit(principal, action, resource);\n"
        "permit(principal, action, resource) when { principal.level > 1 };\n"
        "forbid(principal, action, resource) when { resource.owner == principal };\n");
    CedarPolicyEngine engine;
    ASSERT_TRUE(engine.prepare(program.policy_set, program.schema).has_value());
    // `principal.level` is missing: an evaluation error beside the decision.
    const cedar::Entities store;
    // With an empty entity store, the unconditional policy_0 grants Allow. The test expects two
    // errors beside the decision, the first naming policy_1, and the errors do not change the
    // decision.
    const EngineResponse response = engine.decide(doc_request(), store);
    EXPECT_EQ(response.decision, Decision::Allow);
    EXPECT_EQ(response.reasons, (std::vector<std::string>{"policy_0"}));
    ASSERT_EQ(response.errors.size(), 2u);
    EXPECT_NE(response.errors[0].find("policy_1"), std::string::npos) << response.errors[0];

    // A second prepare replaces the kept set.
    const CompiledProgram empty = hand_program("");
    ASSERT_TRUE(engine.prepare(empty.policy_set, empty.schema).has_value());
    // The empty set yields the bare default, Deny with neither reasons nor errors, which shows the
    // earlier policies are gone.
    EXPECT_EQ(engine.decide(doc_request(), store), (EngineResponse{{}, {}, Decision::Deny}));
}

TEST(HistoryTemporalEngine, NothingObservedIsAnError) {
    HistoryTemporalEngine bare;
    // No event has been seen, so evaluation fails with the same message whether or not monitors
    // are prepared.
    EXPECT_EQ(bare.evaluate_monitors(), std::unexpected(std::string("no event observed")));
    HistoryTemporalEngine with_monitor;
    const TemporalMonitor m = monitor("m", R"(formerly within 1h Action::"view"::request {})");
    // {&m, 1} passes a one-element span over m. The schema and the last argument are empty.
    ASSERT_TRUE(with_monitor.prepare({&m, 1}, cedar::Schema(), {}).has_value());
    EXPECT_EQ(with_monitor.evaluate_monitors(), std::unexpected(std::string("no event observed")));
    // Partitioning support is reported before any partitions are set.
    EXPECT_TRUE(with_monitor.supports_partitioning());
}

TEST(HistoryTemporalEngine, OneEventAndNoMonitorsGiveEmptyResults) {
    HistoryTemporalEngine engine;
    engine.observe(doc_event());
    const auto results = engine.evaluate_monitors();
    ASSERT_TRUE(results.has_value());
    // Without monitors, one observed event is enough for a successful but empty result map.
    EXPECT_TRUE(results->empty());
}

TEST(HistoryTemporalEngine, MonitorsAreJudgedAtTheNewestEventWithItsBindings) {
    HistoryTemporalEngine engine;
    const std::vector<TemporalMonitor> monitors = {
        // Matches the first event only when the newest event's context says 3.
        monitor("b_first", R"(formerly within 1h Action::"view"::request { n: context.n })"),
        monitor("a_prev", R"(previous within 1h Action::"edit"::request {})"),
        monitor("c_count",
                R"((count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) == 2)"),
    };
    ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());

    TraceEvent first = doc_event(0);
    first.args.emplace("n", Value::of_long(3));
    engine.observe(first);
    engine.observe(doc_event(10, "request", "edit"));
    TraceEvent third = doc_event(20);
    third.request_context.emplace("n", Value::of_long(3));
    engine.observe(third);

    const auto results = engine.evaluate_monitors();
    ASSERT_TRUE(results.has_value()) << results.error();
    // Worked trace: a_prev holds because the event before the newest, at 10, is an edit. b_first
    // binds n to 3 from the newest request context and finds the first view, whose args hold n 3.
    // c_count sees views at 0 and 20, both within the hour, so the count is 2. Results are keyed
    // by monitor name.
    EXPECT_EQ(*results, (TemporalResults{{"a_prev", true}, {"b_first", true}, {"c_count", true}}));
}

TEST(HistoryTemporalEngine, PrepareReplacesMonitorsAndKeepsTheHistory) {
    HistoryTemporalEngine engine;
    const TemporalMonitor first = monitor("first", R"(formerly within 1h Action::"view"::request {})");
    const TemporalMonitor second = monitor("second", R"(formerly within 1h Action::"edit"::request {})");
    ASSERT_TRUE(engine.prepare({&first, 1}, cedar::Schema(), {}).has_value());
    engine.observe(doc_event(0, "request", "edit"));
    // The second prepare swaps the monitor list but keeps the edit observed at 0, so second finds
    // that edit when judged at the view at 1.
    ASSERT_TRUE(engine.prepare({&second, 1}, cedar::Schema(), {}).has_value());
    engine.observe(doc_event(1));
    EXPECT_EQ(engine.evaluate_monitors(), (TemporalResults{{"second", true}}));
}

TEST(HistoryTemporalEngine, SameKeyTwiceKeepsTheLaterValue) {
    HistoryTemporalEngine engine;
    const std::vector<TemporalMonitor> monitors = {
        monitor("k", R"(formerly within 1h Action::"view"::request {})"),
        monitor("k", R"(formerly within 1h Action::"edit"::request {})"),
    };
    ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), {}).has_value());
    engine.observe(doc_event());
    // Both monitors share the key k. Only a view was observed, so the edit monitor's false,
    // written last, is the value kept.
    EXPECT_EQ(engine.evaluate_monitors(), (TemporalResults{{"k", false}}));
}

// Builds a pin that reads the event argument at field_path and targets the context path sessionId.
EventPin arg_pin(std::vector<std::string> field_path) {
    EventPin pin;
    pin.field_path = std::move(field_path);
    pin.target_path = {"sessionId"};
    pin.target = PinTarget::Context;
    return pin;
}

TraceEvent session_event(std::int64_t timepoint, std::optional<std::string> session) {
    TraceEvent event = doc_event(timepoint);
    // A missing session leaves the sid argument absent rather than set to null.
    if (session) event.args.emplace("sid", Value::of_str(*session));
    return event;
}

TEST(HistoryTemporalEngine, PartitionsKeepOneHistoryPerKey) {
    HistoryTemporalEngine engine;
    const TemporalMonitor seen_twice = monitor(
        "twice", R"((count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) == 2)");
    ASSERT_TRUE(engine.prepare({&seen_twice, 1}, cedar::Schema(), {}).has_value());

    engine.observe(session_event(0, "A"));
    const EventPin pin = arg_pin({"sid"});
    // Setting partitions switches history() to the Partitioned form and drops the event observed
    // at 0.
    engine.set_partitions({&pin, 1});
    // The events kept before are dropped; nothing is current yet.
    EXPECT_EQ(engine.evaluate_monitors(), std::unexpected(std::string("no event observed")));

    engine.observe(session_event(1, "A"));
    engine.observe(session_event(2, "B"));
    // The newest event belongs to B, and B's history holds one view, so the count is 1, not 2.
    EXPECT_EQ(engine.evaluate_monitors(), (TemporalResults{{"twice", false}}));
    engine.observe(session_event(3, "A"));
    // A's own history now holds the views at 1 and 3, so the count is 2.
    EXPECT_EQ(engine.evaluate_monitors(), (TemporalResults{{"twice", true}}));

    // Missing pinned fields still give a key of their own.
    engine.observe(session_event(4, std::nullopt));
    EXPECT_EQ(engine.evaluate_monitors(), (TemporalResults{{"twice", false}}));
    const auto& partitioned = std::get<HistoryTemporalEngine::Partitioned>(engine.history());
    // Worked: the three keys are A, B and the key for an absent sid, and that last key is current.
    // A's history holds two events because the event at 0 was dropped.
    EXPECT_EQ(partitioned.by_key.size(), 3u);
    EXPECT_EQ(partitioned.current_key, std::optional<std::string>("<none>"));
    EXPECT_EQ(partitioned.by_key.at("s1:A").size(), 2u);
}

TEST(HistoryTemporalEngine, FixedMonitorsArePreparedOnlyOnce) {
    HistoryTemporalEngine engine(HistoryTemporalEngine::Monitors::Fixed);
    const TemporalMonitor m = monitor("m", R"(formerly within 1h Action::"view"::request {})");
    ASSERT_TRUE(engine.prepare({&m, 1}, cedar::Schema(), {}).has_value());
    // In Fixed mode a second prepare is an internal error that is thrown, not returned as an
    // unexpected value.
    EXPECT_THROW((void)engine.prepare({&m, 1}, cedar::Schema(), {}), base::InternalError);
}

// The newest event's fields, or of the event at `position` of the single history.
const Value* kept_field(const HistoryTemporalEngine& engine, std::size_t position, std::string_view path) {
    // std::get throws std::bad_variant_access on a partitioned engine, so this helper suits Single
    // histories only.
    return History(std::get<HistoryTemporalEngine::Single>(engine.history()).events).field(position, path);
}

// Compares a Fixed engine with a default one fed the same events. Fixed must trim stored fields
// without changing any result.
TEST(HistoryTemporalEngine, FixedMonitorsKeepOnlyTheFieldsTheyRead) {
    auto noisy_event = [](std::int64_t timepoint, std::int64_t n) {
        TraceEvent event = doc_event(timepoint);
        // Each event carries fields a monitor can read (input.n, context n) beside ones none reads
        // (input.noise, callerPrincipal, context noise).
        event.args.emplace("input", Value::of_record({{"n", Value::of_long(n)}, {"noise", Value::of_str("x")}}));
        event.args.emplace("callerPrincipal", Value::of_entity("User", "alice"));
        event.request_context.emplace("n", Value::of_long(3));
        event.request_context.emplace("noise", Value::of_str("x"));
        return event;
    };
    const TemporalMonitor same_n = monitor("m", R"(formerly within 1h Action::"view"::request { input.n: context.n })");
    struct Case {
        const char* name;
        std::vector<TemporalMonitor> monitors;
        bool n_kept;
    };
    const std::vector<Case> cases = {
        {"a monitor keeps the field it reads", {same_n}, true},
        {"no monitor keeps only a count", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryTemporalEngine fixed(HistoryTemporalEngine::Monitors::Fixed);
        HistoryTemporalEngine whole;
        // Observed before the monitors are known: kept whole.
        for (HistoryTemporalEngine* engine : {&fixed, &whole}) {
            engine->observe(noisy_event(0, 1));
            ASSERT_TRUE(engine->prepare(c.monitors, cedar::Schema(), {}).has_value());
            engine->observe(noisy_event(1, 3));
            engine->observe(noisy_event(2, 2));
        }
        EXPECT_EQ(fixed.evaluate_monitors(), whole.evaluate_monitors());
        // The event at position 0 was observed before prepare, so even its unread fields survive.
        EXPECT_NE(kept_field(fixed, 0, "input.noise"), nullptr);
        // Of the newest's environment, only what the monitors read.
        const EventStore& store = std::get<HistoryTemporalEngine::Single>(fixed.history()).events;
        EXPECT_EQ(store.newest().request_context.contains("n"), c.n_kept);
        EXPECT_FALSE(store.newest().request_context.contains("noise"));
        if (!c.n_kept) {
            // Nothing reads back, so later events leave only their number.
            EXPECT_THROW(kept_field(fixed, 1, "input.n"), base::InternalError);
            EXPECT_EQ(kept_field(fixed, 2, "input.n"), nullptr);
            EXPECT_NE(kept_field(whole, 1, "input.noise"), nullptr);
            continue;
        }
        // Positions 1 and 2 were observed after prepare. In fixed the unread fields are gone and
        // input.n stays only when a monitor reads it, while whole keeps everything.
        for (std::size_t position : {1, 2}) {
            EXPECT_EQ(kept_field(fixed, position, "input.noise"), nullptr) << position;
            EXPECT_EQ(kept_field(fixed, position, "callerPrincipal"), nullptr) << position;
            EXPECT_EQ(kept_field(fixed, position, "input.n") != nullptr, c.n_kept) << position;
            EXPECT_NE(kept_field(whole, position, "input.noise"), nullptr) << position;
        }
    }
}

}  // namespace
}  // namespace kestrum
