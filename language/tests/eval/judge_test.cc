// The judge's remembered answers and its work limit: nested look-backs that
// share a variable stay polynomial, and a decision that needs more work than
// the limit fails instead of answering.
#include "interpreter/judge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "builders.h"
#include "cedarify/lowering.h"
#include "interpreter/eval.h"
#include "interpreter/reference_eval.h"

namespace kestrum {
namespace judge_test {

using namespace kestrum::testing;

// `formerly within 1h (A::"v"::request { n: a } && formerly within 1h (...))`
// nested `depth` deep around the one variable a, the innermost look-back
// asking for `innermost` instead.
C nested_look_backs(int depth, const std::string& innermost) {
    const auto v = [](const std::string& id) { return pred(id, {NamedArg{"n", var("a")}}, "request", {"A"}); };
    C condition = formerly(within(1, TimeUnit::h), v(innermost));
    for (int k = 1; k < depth; ++k) condition = formerly(within(1, TimeUnit::h), and_(v("v"), std::move(condition)));
    return exists("a", std::move(condition));
}

// Events A::"v" one second apart, all with n = 1, after one A::"w" whose n
// is `first`.
std::vector<TraceEvent> v_history(int length, std::int64_t first) {
    std::vector<TraceEvent> history;
    for (int k = 0; k < length; ++k) {
        TraceEvent e = new_event({"A"}, k == 0 ? "w" : "v", "request");
        e.timepoint = k;
        e.args["n"] = Value::of_long(k == 0 ? first : 1);
        history.push_back(std::move(e));
    }
    return history;
}

TEST(Judge, NestedLookBacksAroundOneVariableDecideAtEveryEvent) {
    // Each look-back is judged once per position and value of a: before,
    // every path through the nesting was followed anew (14 deep over 14
    // events took most of a minute).
    struct Case {
        const char* name;
        std::int64_t first;  // n of the oldest event, the only A::"w"
        bool holds;          // at every event after the first
    };
    const Case cases[] = {
        {"the chain reaches the oldest event", 1, true},
        {"no chain does: every path is tried", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<TraceEvent> events = v_history(14, c.first);
        std::vector<TemporalMonitor> monitors(1);
        monitors[0].key = "m";
        monitors[0].condition = nested_look_backs(14, "w");
        for (std::size_t i = 0; i < events.size(); ++i) {
            const History history(events.data(), i + 1);
            const auto judged = judge_monitors(history, i, event_bindings(history, i), monitors);
            ASSERT_TRUE(judged.has_value()) << judged.error();
            EXPECT_EQ(judged->at(0).second, c.holds && i > 0) << "at " << i;
        }
    }
    // Shallow enough for the plain evaluator, which agrees.
    const C shallow = nested_look_backs(5, "w");
    for (std::int64_t first : {1, 2}) {
        const std::vector<TraceEvent> events = v_history(8, first);
        const Bindings bindings = event_bindings(events, 7);
        EXPECT_EQ(eval(events, 7, bindings, shallow), reference::eval(events, 7, bindings, shallow));
    }
}

TEST(Judge, WorkLimitEdge) {
    // The work a decision needs, measured without a limit, fits a limit of
    // exactly that much and fails one step below it.
    const std::vector<TraceEvent> events = v_history(10, 2);
    const History history(events);
    const std::size_t i = events.size() - 1;
    const Bindings bindings = event_bindings(history, i);
    std::vector<TemporalMonitor> monitors(2);
    monitors[0].key = "plain";
    monitors[0].condition = formerly(within(1, TimeUnit::h), pred("w", {}, "request", {"A"}));
    monitors[1].key = "nested";
    monitors[1].condition = nested_look_backs(6, "w");
    Judge unlimited(history, JUDGE_UNLIMITED);
    for (const TemporalMonitor& monitor : monitors) unlimited.holds(i, bindings, monitor.condition);
    const std::uint64_t needed = unlimited.work();
    ASSERT_GT(needed, 100u);

    const auto at_edge = judge_monitors(history, i, bindings, monitors, needed);
    ASSERT_TRUE(at_edge.has_value()) << at_edge.error();
    EXPECT_EQ(*at_edge, (std::vector<std::pair<std::string, bool>>{{"plain", true}, {"nested", false}}));

    const auto past_edge = judge_monitors(history, i, bindings, monitors, needed - 1);
    ASSERT_FALSE(past_edge.has_value());
    EXPECT_EQ(past_edge.error(),
              "monitor `nested` passed the work limit of " + std::to_string(needed - 1) + " steps for one decision");
    EXPECT_EQ(work_limit_message("m"), "monitor `m` passed the work limit of 20000000 steps for one decision");
}

}  // namespace
}  // namespace kestrum
