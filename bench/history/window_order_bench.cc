// The window aggregates over traces whose time points go back, against the
// same events in time order: the built-in history engine takes in every
// event of a trace and decides after each, for `count_within` (keyed by the
// decided request's value, and not keyed), `sum_within`,
// `count_distinct_within` and keyed `formerly`, one-hour windows.
//
// Traces (the second argument), in pairs to read side by side:
//   0 / 1: 20,000 events whose time points step by -50..+60 s (seeded),
//          sorted / as they come;
//   2 / 3: 16,000 events all at time point 0 / the first at 10, the rest at 0;
//   4 / 5: 16,000 events one second apart, every key distinct / the same
//          with the 2nd event at time point 0, so the rest come after one
//          late event (memory: every key and time point is kept from then on);
//   6 / 7: 20,000 events over ten keys at time points spread over 30 years,
//          each alone in its window, sorted / shuffled: a distinct value
//          then keeps thousands of spans apart.
// Each run also reports the heap bytes the engine holds per event.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/compile.h"
#include "authorize/backends.h"

namespace {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { v: String, n: Long } } };
)";

struct Shape {
    const char* name;
    const char* condition;
};
constexpr Shape SHAPES[] = {
    {"count_within", R"((count_within(1h, Action::"view"::request{ input.v: context.input.v })) > 3)"},
    {"count_within_unkeyed", R"((count_within(1h, Action::"view"::request{})) > 3)"},
    {"sum_within", R"((sum_within(x, 1h, Action::"view"::request{ input.n: x })) > 5000)"},
    {"count_distinct_within", R"((count_distinct_within(r, 1h, Action::"view"::request{ input.v: r })) > 50)"},
    {"formerly", R"(formerly within 1h Action::"view"::request{ input.v: context.input.v })"},
};

constexpr int KEYS = 1000;  // of the traces whose keys repeat
constexpr std::uint32_t SEED = 68;

kestrum::TraceEvent view(std::int64_t time, const std::string& key, std::int64_t n) {
    kestrum::TraceEvent event = kestrum::event_from_action("Action::view", "request");
    event = kestrum::set_principal_from_text(std::move(event), R"(User::"a")");
    event = kestrum::set_resource_from_text(std::move(event), R"(Doc::"d")");
    for (auto field : {std::pair{"v", kestrum::Value::of_str(key)}, std::pair{"n", kestrum::Value::of_long(n)}}) {
        event = kestrum::insert_arg_field(std::move(event), "input", field.first, field.second);
        event = kestrum::insert_context_field(std::move(event), "input", field.first, field.second);
    }
    event.timepoint = time;
    return event;
}

std::vector<kestrum::TraceEvent> trace(int kind) {
    std::vector<kestrum::TraceEvent> events;
    std::mt19937 random(SEED);
    if (kind <= 1) {
        std::vector<std::int64_t> times;
        std::int64_t now = 100'000;
        for (int k = 0; k < 20'000; ++k) times.push_back(now += std::uniform_int_distribution<int>(-50, 60)(random));
        if (kind == 0) std::sort(times.begin(), times.end());
        for (const std::int64_t time : times) {
            events.push_back(view(time, "k" + std::to_string(random() % KEYS), random() % 10));
        }
    } else if (kind <= 3) {
        for (int k = 0; k < 16'000; ++k) events.push_back(view(kind == 3 && k == 0 ? 10 : 0, "k" + std::to_string(k % KEYS), k % 10));
    } else if (kind <= 5) {
        for (int k = 0; k < 16'000; ++k) events.push_back(view(kind == 5 && k == 1 ? 0 : k + 1, "k" + std::to_string(k), k % 10));
    } else {
        std::vector<std::int64_t> times;
        for (int k = 0; k < 20'000; ++k) times.push_back(std::int64_t{k} * 50'000 + random() % 1000);
        if (kind == 7) std::shuffle(times.begin(), times.end(), random);
        for (const std::int64_t time : times) events.push_back(view(time, "k" + std::to_string(random() % 10), random() % 10));
    }
    return events;
}

std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_WindowOrder(benchmark::State& state, const Shape& shape) {
    const std::string policy =
        std::string("permit(principal, action, resource) when { temporal { ") + shape.condition + " } };";
    auto program = kestrum::compile(policy, kestrum::default_service_schema(), SCHEMA);
    if (!program || program->monitors.size() != 1) std::abort();
    const std::vector<kestrum::TraceEvent> events = trace(static_cast<int>(state.range(0)));
    double per_event = 0;
    std::size_t allowed = 0;
    for (auto _ : state) {
        const auto before = heap_in_use();
        kestrum::HistoryTemporalEngine engine;
        if (!engine.prepare(program->monitors, program->schema, {})) std::abort();
        allowed = 0;
        for (const kestrum::TraceEvent& event : events) {
            engine.observe(event);
            auto results = engine.evaluate_monitors();
            if (!results) std::abort();
            allowed += results->begin()->second;
        }
        per_event = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / static_cast<double>(events.size());
        benchmark::DoNotOptimize(engine);
    }
    state.counters["bytes_per_event"] = per_event;
    state.counters["held"] = static_cast<double>(allowed);
}

void register_all() {
    for (const Shape& shape : SHAPES) {
        benchmark::RegisterBenchmark((std::string("BM_WindowOrder/") + shape.name).c_str(), BM_WindowOrder, shape)
            ->DenseRange(0, 7)
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (register_all(), 0);

}  // namespace
