// The reference evaluator at the newest event of histories of growing length:
// a `formerly` scan, a `since` at its quadratic worst, and a `count` of
// distinct positions, the shapes the built-in aggregation macros expand to.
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

BENCHMARK(BM_Formerly)->RangeMultiplier(4)->Range(64, 16384)->Complexity();
BENCHMARK(BM_Since)->RangeMultiplier(4)->Range(64, 1024)->Complexity();
BENCHMARK(BM_CountPositions)->RangeMultiplier(4)->Range(64, 4096)->Complexity();

}  // namespace
