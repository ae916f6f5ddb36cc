// The reference evaluator at the newest event of histories of growing length:
// a `formerly` scan, a `since` at its quadratic worst, and a `count` of
// distinct positions, the shapes the built-in aggregation macros expand to;
// and look-backs nested around one variable.
// The baseline a faster evaluator must beat with identical results.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "extension/temporal/ast.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"

namespace {

using kestrum::TemporalCondition;
using C = TemporalCondition;

C node(C::Kind kind) { return C(std::move(kind), 0, 0); }

// Events alternate between actions "a" and "b", one per second; each carries
// a user among 16 and an amount.
std::vector<kestrum::TraceEvent> make_history(std::size_t length) {
    std::vector<kestrum::TraceEvent> history;
    for (std::size_t k = 0; k < length; ++k) {
        auto event = kestrum::new_event({"Shop"}, k % 2 ? "b" : "a", "request");
        event.timepoint = static_cast<std::int64_t>(k);
        event.args["user"] = kestrum::Value::of_str("user-" + std::to_string(k % 16));
        event.args["amount"] = kestrum::Value::of_long(static_cast<std::int64_t>(k % 100));
        history.push_back(std::move(event));
    }
    history.back().request_context["user"] = kestrum::Value::of_str("user-3");
    return history;
}

C predicate(std::string id, std::vector<kestrum::NamedArg> args = {}) {
    return node(C::Predicate{{"Shop"}, std::move(id), "request", std::move(args), 0, 0});
}

kestrum::WithinSpec day() { return kestrum::WithinSpec{kestrum::Interval{1, kestrum::TimeUnit::d}}; }

void run(benchmark::State& state, const C& condition, const char* newest_action = nullptr) {
    auto events = make_history(static_cast<std::size_t>(state.range(0)));
    if (newest_action != nullptr) events.back().action_id = newest_action;
    const kestrum::History history(events);
    const std::size_t newest = history.size() - 1;
    const auto bindings = kestrum::event_bindings(history, newest);
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::eval(history, newest, bindings, condition));
    state.SetComplexityN(state.range(0));
}

void BM_Formerly(benchmark::State& state) {
    // Never true, so the scan covers the whole history.
    const C condition = node(C::Formerly{
        day(), predicate("a", {{"user", kestrum::Term{kestrum::Term::Str{"nobody"}}}})});
    run(state, condition);
}

void BM_Since(benchmark::State& state) {
    // (a || b) since a, judged at an event that is neither: every candidate
    // position re-checks the left operand up to the newest event.
    const C condition = node(C::Since{day(), node(C::Or{predicate("a"), predicate("b")}), predicate("a")});
    run(state, condition, "c");
}

void BM_CountPositions(benchmark::State& state) {
    using kestrum::Term;
    const kestrum::BinderSlot t{kestrum::BinderSlot::Kind::Name, "t"};
    const C body = node(C::Formerly{
        day(), node(C::And{predicate("a", {{"user", Term{Term::ContextField{{"user"}}}}}), node(C::Tp{t})})});
    const Term count{Term::AggregateTerm{kestrum::Aggregate{
        kestrum::Aggregate::Count{{kestrum::TypedBinder{t, kestrum::BinderType{kestrum::BinderType::Timepoint{}}}},
                                  body},
        0, 0}}};
    const C condition = node(C::Compare{count, Term{Term::Integer{5}}, kestrum::CmpOp::Ge});
    run(state, condition);
}

// `exists a. formerly (A::"v" {n: a} && formerly (A::"v" {n: a} && ...))`
// nested as deep as the argument over 14 events, its innermost look-back
// asking for the one A::"w" event, whose n differs: every chain is tried.
void BM_NestedLookBacks(benchmark::State& state) {
    using kestrum::Term;
    const auto v = [](const char* id) {
        return node(C::Predicate{{"A"}, id, "request", {{"n", Term{Term::Variable{"a"}}}}, 0, 0});
    };
    const kestrum::WithinSpec hour{kestrum::Interval{1, kestrum::TimeUnit::h}};
    C condition = node(C::Formerly{hour, v("w")});
    for (std::int64_t k = 1; k < state.range(0); ++k) {
        condition = node(C::Formerly{hour, node(C::And{v("v"), std::move(condition)})});
    }
    const kestrum::BinderSlot a{kestrum::BinderSlot::Kind::Name, "a"};
    condition = node(C::Exists{
        kestrum::TypedBinder{a, kestrum::BinderType{kestrum::BinderType::Named{{"Long"}}}}, std::move(condition)});
    std::vector<kestrum::TraceEvent> events;
    for (std::int64_t k = 0; k < 14; ++k) {
        auto event = kestrum::new_event({"A"}, k == 0 ? "w" : "v", "request");
        event.timepoint = k;
        event.args["n"] = kestrum::Value::of_long(k == 0 ? 2 : 1);
        events.push_back(std::move(event));
    }
    const kestrum::History history(events);
    const auto bindings = kestrum::event_bindings(history, 13);
    for (auto _ : state) benchmark::DoNotOptimize(kestrum::eval(history, 13, bindings, condition));
}

BENCHMARK(BM_Formerly)->RangeMultiplier(4)->Range(64, 16384)->Complexity();
BENCHMARK(BM_NestedLookBacks)->DenseRange(2, 14, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Since)->RangeMultiplier(4)->Range(64, 1024)->Complexity();
BENCHMARK(BM_CountPositions)->RangeMultiplier(4)->Range(64, 4096)->Complexity();

}  // namespace
