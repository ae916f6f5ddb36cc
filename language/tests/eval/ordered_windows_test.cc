// Windows kept in time order, for histories whose time points go back,
// against the plain evaluator after every event: `count_within`,
// `sum_within`, `count_distinct_within` and `formerly` of one predicate,
// keyed by the decided event's terms or not, read alone, compared, bound by
// `bind` and under `&&`, `||` and `!`; over one late event, jitter, ties,
// time points far apart and at the ends of the 64-bit range; in one history
// and in one per principal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "authorize/backends.h"
#include "authorize/window_summaries.h"
#include "authorize/windows.h"
#include "builders.h"
#include "window_histories.h"
#include "interpreter/bindings.h"
#include "interpreter/reference_eval.h"

namespace kestrum {
namespace ordered_windows_test {

using namespace kestrum::testing;
using namespace kestrum::testing::windows;
using summaries::TallyKind;
using summaries::TimeOrder;

// A fixed seed, so every run draws the same cases; each test offsets it (`SEED + 1`) so their
// draws differ.
constexpr std::uint32_t SEED = 20261215;

// One of the aggregates a window tallies, with the window itself.
struct Tallied {
    // The term handed to the plain evaluator; `tallied` builds it over the same `within` and
    // `predicate` the window is given, so both read one window.
    Term aggregate;
    TallyKind kind = TallyKind::Count;
    WithinSpec within;
    C predicate;                  // as the window reads it
    // Null for `count_within`, "a" for `sum_within`, "k" for `count_distinct_within`: the variable
    // the predicate binds and the window tallies.
    const char* variable = nullptr;
};

// Each of the three aggregates is drawn with chance 1/3. The sum and distinct cases append a named
// argument to `out.predicate` itself, so the window built from that field reads the same argument
// as the aggregate.
Tallied tallied(Random& r) {
    Tallied out{lng(0), TallyKind::Count, window(r), predicate(r)};
    switch (r.below(3)) {
        case 0:  // count_within
            out.aggregate = count({binder(slot("t"))}, formerly(out.within, and_(out.predicate, tp("t"))));
            break;
        case 1:  // sum_within
            out.kind = TallyKind::Sum;
            out.variable = "a";
            // `std::get` throws `std::bad_variant_access` unless `predicate(r)` returned a
            // condition whose kind is `C::Predicate`.
            std::get<C::Predicate>(out.predicate.kind).args.push_back(NamedArg{"amount", var("a")});
            out.aggregate = sum("a", {binder("a"), binder(slot("t"))}, formerly(out.within, and_(out.predicate, tp("t"))));
            break;
        default:  // count_distinct_within
            out.kind = TallyKind::Distinct;
            out.variable = "k";
            // The distinct value is read from "user" in 60% of draws, else from "amount", while
            // the binder is still typed String.
            std::get<C::Predicate>(out.predicate.kind).args.push_back(NamedArg{r.chance(60) ? "user" : "amount", var("k")});
            out.aggregate = count({binder("k", "String")}, formerly(out.within, out.predicate));
            break;
    }
    return out;
}

CmpOp op(Random& r) {
    const CmpOp ops[] = {CmpOp::Le, CmpOp::Lt, CmpOp::Ge, CmpOp::Gt, CmpOp::Eq, CmpOp::Ne};
    return r.pick(ops);
}

// One draw in six compares with the context's `limit`, one with an end of the 64-bit range, and
// the rest with a small constant.
Term bound(Random& r) {
    switch (r.below(6)) {
        case 0: return ctx({"limit"});
        case 1: return lng(r.chance(50) ? MOST : LEAST);
        default: return lng(r.below(4));
    }
}

// A monitor of the shapes a summary reads into windows.
C windowed(Random& r, int depth) {
    // `depth` bounds nesting: `windowed(r, 2)` gives at most two levels of `&&`, `||` and `!`
    // above the leaves.
    if (depth > 0 && r.chance(45)) {
        switch (r.below(3)) {
            case 0: return and_(windowed(r, depth - 1), windowed(r, depth - 1));
            case 1: return or_(windowed(r, depth - 1), windowed(r, depth - 1));
            default: return not_(windowed(r, depth - 1));
        }
    }
    switch (r.below(6)) {
        case 0: return formerly(window(r), predicate(r));
        case 1: return predicate(r);
        case 2: {  // bind
            Term aggregate = tallied(r).aggregate;
            // Binds the aggregate's value to `n`, then reads `n` twice, against a bound and
            // against `limit`, so the summary must carry one tally into both comparisons.
            return exists("n", and_(cmp(std::move(aggregate), CmpOp::Eq, var("n")),
                                    or_(cmp(var("n"), op(r), bound(r)), cmp(ctx({"limit"}), CmpOp::Eq, var("n")))));
        }
        // The aggregate is placed on either side of the comparison so both operand orders are
        // read.
        case 3: return cmp(bound(r), op(r), tallied(r).aggregate);
        default: return cmp(tallied(r).aggregate, op(r), bound(r));
    }
}

// For each case a window built by `window_of` with `TimeOrder::MayGoBack` is fed the history one
// event at a time, and its tally after each event must equal the plain evaluator's value of the
// same aggregate.
TEST(OrderedWindows, TalliesEqualThePlainEvaluatorsAggregatesAfterEveryEvent) {
    Random r(SEED);
    for (int n = 0; n < 700; ++n) {
        // Cycles through `ALL_TIMES`, so each time pattern gets an equal share of the cases.
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        const std::vector<TraceEvent> events = history(r, times, 1 + r.below(40));
        const Tallied t = tallied(r);
        // Kept alive for the whole case because `window_of` is handed a pointer to it.
        const std::string variable = t.variable != nullptr ? t.variable : "";
        auto window = summaries::window_of(t.kind, t.within, std::get<C::Predicate>(t.predicate.kind),
                                           t.variable != nullptr ? &variable : nullptr, TimeOrder::MayGoBack);
        ASSERT_NE(window, nullptr);
        for (std::size_t k = 0; k < events.size(); ++k) {
            // A history of the first k+1 events only, as a replay would see it, with event k
            // decided.
            const History h(events.data(), k + 1);
            const Bindings bindings = event_bindings(h, k);
            // `observe` comes before `tally`, so the tally counts event k itself.
            window->observe(h, k);
            const auto expected = reference::resolve_operand(bindings, h, k, t.aggregate);
            ASSERT_TRUE(expected.has_value());
            SCOPED_TRACE(::testing::Message() << "case " << n << " (" << name_of(times) << ") after event " << k
                                              << " @" << events[k].timepoint << ": "
                                              << print_condition(cmp(t.aggregate, CmpOp::Eq, lng(0))));
            ASSERT_EQ(Value::of_long(window->tally(h, k, bindings)), *expected);
        }
    }
}

// The events of the first `count` whose pinned principal is that of the
// last of them: the history of its partition.
std::vector<TraceEvent> partition_of(const std::vector<TraceEvent>& events, std::size_t count) {
    // Needs `count >= 1`. For example, callers u0, u1, u0 with `count` 3 give events 0 and 2.
    const Value& principal = events[count - 1].args.at("callerPrincipal");
    std::vector<TraceEvent> out;
    for (std::size_t k = 0; k < count; ++k) {
        if (values_equal(events[k].args.at("callerPrincipal"), principal)) out.push_back(events[k]);
    }
    return out;
}

TEST(OrderedWindows, SummariesAgreeWithThePlainEvaluatorWhateverTheTimeOrder) {
    Random r(SEED + 1);
    for (int n = 0; n < 900; ++n) {
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        const std::vector<TraceEvent> events = history(r, times, 1 + r.below(30));
        std::vector<TemporalMonitor> monitors(1 + r.below(3));
        std::vector<std::unique_ptr<MonitorSummary>> alone;
        for (std::size_t m = 0; m < monitors.size(); ++m) {
            monitors[m].key = "m" + std::to_string(m);
            monitors[m].condition = windowed(r, 2);
            // Each monitor also gets a summary of its own, fed directly and checked against the
            // whole history whether or not the engine partitions.
            alone.push_back(summarise(monitors[m].condition, TimeOrder::MayGoBack));
            ASSERT_NE(alone.back(), nullptr) << print_condition(monitors[m].condition);
        }
        // The engine remakes its summaries where time first goes back, in
        // one history or in one per principal; some events come before the
        // monitors are known.
        HistoryTemporalEngine engine;
        // Every third case runs the engine with one history per principal.
        const bool partitioned = n % 3 == 2;
        if (partitioned) engine.set_partitions(principal_pins());
        // In 30% of cases the events before `early` reach the engine before `prepare`, so it must
        // build summaries over events it already holds.
        const std::size_t early = r.chance(30) ? static_cast<std::size_t>(r.below(static_cast<int>(events.size()))) : 0;
        for (std::size_t k = 0; k < early; ++k) engine.observe(events[k]);
        ASSERT_TRUE(engine.prepare(monitors, cedar::Schema(), partitioned ? pinned_descriptors() : std::vector<EventDescriptor>{})
                        .has_value());
        for (std::size_t k = 0; k < events.size(); ++k) {
            // Events before `early` were already observed, and feeding them again would count them
            // twice.
            if (k >= early) engine.observe(events[k]);
            const History h(events.data(), k + 1);
            const Bindings bindings = event_bindings(h, k);
            for (auto& summary : alone) summary->observe(h, k);
            // Until event early-1 the engine has already seen more events than the prefix h, so
            // its results are first compared at k = early-1.
            if (k + 1 < early) continue;
            auto results = engine.evaluate_monitors();
            ASSERT_TRUE(results.has_value()) << results.error();
            const std::vector<TraceEvent> own = partitioned ? partition_of(events, k + 1) : std::vector<TraceEvent>{};
            // When partitioned, the engine decides over the last event's principal's own events,
            // so the plain evaluator reads that partition with its last event decided.
            const History engines = partitioned ? History(own) : h;
            for (std::size_t m = 0; m < monitors.size(); ++m) {
                SCOPED_TRACE(::testing::Message() << "case " << n << " (" << name_of(times) << ") after event "
                                                  << k << ": " << print_condition(monitors[m].condition));
                const bool expected = reference::eval(h, k, bindings, monitors[m].condition);
                ASSERT_EQ(alone[m]->holds(h, k, bindings), expected);
                const std::size_t last = engines.size() - 1;
                ASSERT_EQ(results->at(monitors[m].key),
                          reference::eval(engines, last, event_bindings(engines, last), monitors[m].condition))
                    << (partitioned ? "partitioned" : "one history");
            }
        }
    }
}

// Hand-made histories at the points where a window's arithmetic could slip.
TEST(OrderedWindows, HandPickedHistories) {
    const NamedArg amount_a{"amount", var("a")};
    const Term sum_within_hour =
        sum("a", {binder("a"), binder(slot("t"))}, formerly(within(1, TimeUnit::h), and_(pred("a", {amount_a}), tp("t"))));
    // A width of `MOST` seconds, the largest a 64-bit count holds.
    const Term count_longest = count({binder(slot("t"))}, formerly(within(MOST, TimeUnit::s), and_(pred("a"), tp("t"))));
    const Term count_short_of_longest =
        count({binder(slot("t"))}, formerly(within(MOST - 1, TimeUnit::s), and_(pred("a"), tp("t"))));
    const Term distinct_users_second =
        count({binder("k", "String")}, formerly(within(1, TimeUnit::s), pred("a", {{"user", var("k")}})));
    struct Case {
        const char* name;
        Term aggregate;
        std::vector<std::pair<std::int64_t, ValueMap>> events;  // time point, fields
        std::vector<std::int64_t> values;                    // the aggregate after each event
    };
    auto amount = [](std::int64_t n) { return fields({{"amount", Value::of_long(n)}}); };
    auto user = [](const char* u) { return fields({{"user", Value::of_str(u)}}); };
    // Trace of the second case at event 3 (time 3700): the window reaches back 3600 s and keeps
    // the events at 100 (3600 back) while dropping 50, giving 1+4+8 = 13. At event 4 (time 60) the
    // events at 100 are later and dropped, giving 2+16 = 18.
    const Case cases[] = {
        {"sums past the 64-bit range inside a subtree, back within it in total", sum_within_hour,
         {{10, amount(MOST)}, {5, amount(MOST)}, {6, amount(MOST)}, {7, amount(LEAST)}, {8, amount(LEAST)}, {20, amount(0)}},
         {MOST, MOST, MOST, MOST - 1, -2, MOST - 2}},
        {"an event later than the decided one is outside its window", sum_within_hour,
         {{100, amount(1)}, {50, amount(2)}, {100, amount(4)}, {3700, amount(8)}, {60, amount(16)}},
         {1, 2, 7, 13, 18}},
        {"the longest window leaves out a gap beyond the 64-bit range", count_longest,
         {{MOST, {}}, {LEAST, {}}, {MOST, {}}, {0, {}}, {-1, {}}},
         {1, 1, 2, 1, 2}},
        {"one second less leaves it out", count_short_of_longest,
         {{MOST, {}}, {LEAST, {}}, {MOST, {}}, {0, {}}, {MOST - 1, {}}},
         {1, 1, 2, 1, 2}},
        {"a value comes back, earlier and later than it was", distinct_users_second,
         {{10, user("x")}, {12, user("x")}, {11, user("y")}, {13, user("y")}, {11, user("x")}, {12, user("z")}},
         {1, 1, 2, 2, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected value travels in the context's `want`, so `holds` is true exactly when the
        // summary's aggregate equals it.
        const C condition = exists("n", and_(cmp(c.aggregate, CmpOp::Eq, var("n")), cmp(var("n"), CmpOp::Eq, ctx({"want"}))));
        auto summary = summarise(condition, TimeOrder::MayGoBack);
        ASSERT_NE(summary, nullptr);
        std::vector<TraceEvent> events;
        for (std::size_t k = 0; k < c.events.size(); ++k) {
            events.push_back(event("a", c.events[k].first, c.events[k].second));
            // Set before the event is observed, so the bindings of decided event k carry it.
            events.back().request_context["want"] = Value::of_long(c.values[k]);
            const History h(events);
            const Bindings bindings = event_bindings(h, k);
            summary->observe(h, k);
            EXPECT_EQ(reference::resolve_operand(bindings, h, k, c.aggregate), Value::of_long(c.values[k])) << k;
            EXPECT_TRUE(summary->holds(h, k, bindings)) << "after event " << k;
        }
    }
}

}  // namespace
}  // namespace kestrum
