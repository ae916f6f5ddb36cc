// One decision through `Authorizer::authorize` after N earlier events of the
// same principal, for each monitor shape, judged by the built-in history
// engine and by an engine running the plain evaluator (the cost before the
// evaluator shared its work), side by side in one run.
//
// Live: every event at time point 0, so every window holds the whole history.
// Replay: one event per second, so a one-minute window holds 60 of them.
// The events alternate between `view` (70%) and `pay` (30%). Each timed call
// adds its own event, so a run grows the history by its iteration count.
//
// Arguments: N, then 1 for the plain evaluator, then 1 for replay. The plain
// evaluator runs only up to the N where one decision still takes seconds.
//
// Memory: heap bytes per event that the history holds, with and without the
// monitors' summaries; for a monitor keyed by a value that never repeats,
// what its summary adds per event, live and in replay.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/plain_engine.h"
#include "authorize/window_summaries.h"
#include "../prepared_authorizer.h"

namespace {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
action pay appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
)";

// One policy per shape; the decision may go either way.
struct Shape {
    const char* name;
    const char* condition;
    std::int64_t plain_limit = 1000;  // the largest N the plain evaluator is run at
};
constexpr Shape SHAPES[] = {
    {"count_within", R"((count_within(1m, Action::"view"::request{})) >= 0)"},
    {"sum_within", R"((sum_within(a, 1m, Action::"pay"::request{input.n: a})) >= 0)"},
    {"count_distinct_within", R"((count_distinct_within(k, 1m, Action::"pay"::request{input.n: k})) >= 0)"},
    {"bind", R"(bind(c, count_within(1m, Action::"pay"::request{}), c >= 0))"},
    {"formerly", R"(!(formerly within 1h Action::"view"::error{}))"},
    {"previous", R"(previous within 1h Action::"pay"::request{})", 200},
    {"since", R"(!(Action::"view"::request{} since within 1h Action::"pay"::request{}))", 200},
    {"general_since",
     R"(exists (m: Long). (context.input.n >= m since within 1h Action::"pay"::request{input.n: m}))", 200},
    {"no_temporal", nullptr},
};

// `distinct`: every event's input differs from all others, so nothing of it
// can be shared.
kestrum::TraceEvent request(std::size_t k, bool replay, bool distinct = false) {
    const bool pay = k % 10 < 3;
    kestrum::TraceEvent event = kestrum::event_from_action(pay ? "Action::pay" : "Action::view", "request");
    event = kestrum::set_principal_from_text(std::move(event), R"(User::"alice")");
    event = kestrum::set_resource_from_text(std::move(event), R"(Doc::"d1")");
    const auto n = kestrum::Value::of_long(static_cast<std::int64_t>(distinct ? k : k % 7));
    event = kestrum::insert_arg_field(std::move(event), "input", "n", n);
    event = kestrum::insert_context_field(std::move(event), "input", "n", n);
    event.timepoint = replay ? static_cast<std::int64_t>(k) : 0;
    return event;
}

// Events kept as whole `TraceEvent`s with the environment of all but the
// newest cleared: the form the built-in engine kept before its compact store.
class WholeEventHistory final : public kestrum::TemporalEngine {
public:
    std::expected<void, kestrum::Error> prepare(std::span<const kestrum::TemporalMonitor>, const cedar::Schema&,
                                                std::span<const kestrum::EventDescriptor>) override {
        return {};
    }
    void observe(const kestrum::TraceEvent& event) override {
        if (!events_.empty()) {
            kestrum::TraceEvent& older = events_.back();
            older.request_context.clear();
            older.entities.clear();
            older.principal.reset();
            older.resource.reset();
        }
        events_.push_back(event);
    }
    std::expected<kestrum::TemporalResults, std::string> evaluate_monitors() const override { return {}; }
    bool supports_partitioning() const override { return false; }
    void set_partitions(std::span<const kestrum::EventPin>) override {}

private:
    std::vector<kestrum::TraceEvent> events_;
};

std::string policy_text(const Shape& shape) {
    if (shape.condition == nullptr) return "permit(principal, action, resource);";
    return std::string("permit(principal, action, resource) when { temporal { ") + shape.condition + " } };";
}

kestrum::Authorizer prepared(const Shape& shape, std::size_t events, bool plain, bool replay) {
    std::unique_ptr<kestrum::TemporalEngine> engine;
    if (plain) {
        engine = std::make_unique<kestrum::PlainTemporalEngine>();
    } else {
        engine = std::make_unique<kestrum::HistoryTemporalEngine>();
    }
    for (std::size_t k = 0; k < events; ++k) engine->observe(request(k, replay));
    return bench::prepared_authorizer(policy_text(shape), SCHEMA, std::move(engine));
}

void BM_Decision(benchmark::State& state, const Shape& shape) {
    const auto events = static_cast<std::size_t>(state.range(0));
    const bool plain = state.range(1) != 0;
    const bool replay = state.range(2) != 0;
    kestrum::Authorizer authorizer = prepared(shape, events, plain, replay);
    std::size_t k = events;
    for (auto _ : state) {
        auto response = authorizer.authorize(request(k++, replay));
        if (!response || !response->errors.empty()) {
            state.SkipWithError("the request was not decided cleanly");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
}

// Bytes allocated and not freed, large (mapped) blocks included.
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Every shape's policy in one program.
kestrum::CompiledProgram all_shapes() {
    std::string text;
    for (const Shape& shape : SHAPES) text += policy_text(shape) + "\n";
    auto program = kestrum::compile(text, kestrum::default_service_schema(), SCHEMA);
    if (!program) std::abort();
    return *std::move(program);
}

// Heap bytes held per observed event (live) by the built-in engine; argument
// 1: by one that keeps every event whole instead; 2: by the built-in engine
// prepared with every shape's monitor, its summaries included; 3: by whole
// events stripped of their environment; 4: by the built-in engine, every
// event's input distinct.
void BM_MemoryPerEvent(benchmark::State& state) {
    const auto events = static_cast<std::size_t>(state.range(0));
    const kestrum::CompiledProgram program = all_shapes();
    double per_event = 0;
    for (auto _ : state) {
        const auto before = heap_in_use();
        std::unique_ptr<kestrum::TemporalEngine> engine;
        if (state.range(1) == 1) {
            engine = std::make_unique<kestrum::PlainTemporalEngine>();
        } else if (state.range(1) == 3) {
            engine = std::make_unique<WholeEventHistory>();
        } else {
            engine = std::make_unique<kestrum::HistoryTemporalEngine>();
        }
        if (state.range(1) == 2 && !engine->prepare(program.monitors, program.schema, {})) std::abort();
        for (std::size_t k = 0; k < events; ++k) engine->observe(request(k, false, state.range(1) == 4));
        const auto after = heap_in_use();
        per_event = (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(events);
        benchmark::DoNotOptimize(engine);
    }
    state.counters["bytes_per_event"] = per_event;
}

// Monitors keyed by a value of the decided event: one summary group per
// value inside the window.
constexpr std::string_view KEYED_SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { rid: String, n: Long } } };
)";
constexpr Shape KEYED_SHAPES[] = {
    {"formerly", R"(formerly within 1m Action::"view"::request{ input.rid: context.input.rid })"},
    {"count_within", R"((count_within(1m, Action::"view"::request{ input.rid: context.input.rid })) >= 1)"},
    {"sum_within", R"((sum_within(a, 1m, Action::"view"::request{ input.rid: context.input.rid, input.n: a })) >= 0)"},
    {"count_distinct_within",
     R"((count_distinct_within(k, 1m, Action::"view"::request{ input.rid: context.input.rid, input.n: k })) >= 1)"},
};

// A `view` whose `rid` no other event shares, one per second (replay) or
// all at time point 0 (live).
kestrum::TraceEvent keyed_request(std::size_t k, bool replay) {
    kestrum::TraceEvent event = kestrum::event_from_action("Action::view", "request");
    event = kestrum::set_principal_from_text(std::move(event), R"(User::"alice")");
    event = kestrum::set_resource_from_text(std::move(event), R"(Doc::"d1")");
    const auto rid = kestrum::Value::of_str("r" + std::to_string(k));
    const auto n = kestrum::Value::of_long(static_cast<std::int64_t>(k % 7));
    event = kestrum::insert_arg_field(std::move(event), "input", "rid", rid);
    event = kestrum::insert_context_field(std::move(event), "input", "rid", rid);
    event = kestrum::insert_arg_field(std::move(event), "input", "n", n);
    event = kestrum::insert_context_field(std::move(event), "input", "n", n);
    event.timepoint = replay ? static_cast<std::int64_t>(k) : 0;
    return event;
}

// Heap bytes per observed event held by the built-in engine prepared with
// `monitors`.
double keyed_bytes_per_event(std::span<const kestrum::TemporalMonitor> monitors, const cedar::Schema& schema,
                             std::size_t events, bool replay) {
    const auto before = heap_in_use();
    double per_event = 0;
    {
        kestrum::HistoryTemporalEngine engine;
        if (!engine.prepare(monitors, schema, {})) std::abort();
        for (std::size_t k = 0; k < events; ++k) engine.observe(keyed_request(k, replay));
        per_event = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) / static_cast<double>(events);
        benchmark::DoNotOptimize(engine);
    }
    return per_event;
}

// The extra heap bytes per event that the keyed monitor's summary holds,
// beyond the history itself, for rids that never repeat. Argument 1: one
// event a second (the window keeps a minute of them), else all at time
// point 0 (the window keeps every one).
void BM_KeyedMonitorMemory(benchmark::State& state, const Shape& shape) {
    const auto events = static_cast<std::size_t>(state.range(0));
    const bool replay = state.range(1) != 0;
    auto program = kestrum::compile(policy_text(shape), kestrum::default_service_schema(), KEYED_SCHEMA);
    if (!program || program->monitors.size() != 1 || !kestrum::summarise(program->monitors[0].condition)) std::abort();
    double history = 0;
    double with_monitor = 0;
    for (auto _ : state) {
        history = keyed_bytes_per_event({}, program->schema, events, replay);
        with_monitor = keyed_bytes_per_event(program->monitors, program->schema, events, replay);
    }
    state.counters["history_bytes_per_event"] = history;
    state.counters["extra_bytes_per_event"] = with_monitor - history;
}

void register_all() {
    // The plain evaluator is measured only where it finishes in reasonable time.
    const std::vector<std::int64_t> sizes{100, 200, 1000, 10000, 100000};
    for (const Shape& shape : SHAPES) {
        for (std::int64_t replay : {0, 1}) {
            for (std::int64_t plain : {0, 1}) {
                for (std::int64_t n : sizes) {
                    if (plain ? n > shape.plain_limit : n == 200) continue;
                    const std::string name = std::string("BM_Decision/") + shape.name + (replay ? "/replay" : "/live") +
                                             (plain ? "/plain" : "/judge");
                    benchmark::RegisterBenchmark(name.c_str(), BM_Decision, shape)
                        ->Args({n, plain, replay})
                        ->Iterations(plain ? 3 : 20)
                        ->Repetitions(3)
                        ->ReportAggregatesOnly(true)
                        ->Unit(benchmark::kMicrosecond);
                }
            }
        }
    }
    // 16,384 whole events fill a vector's storage exactly; 10,000 leave it part empty.
    for (std::int64_t events : {10000, 16384, 100000}) {
        benchmark::RegisterBenchmark("BM_MemoryPerEvent", BM_MemoryPerEvent)
            ->Args({events, 0})
            ->Args({events, 1})
            ->Args({events, 2})
            ->Args({events, 3})
            ->Args({events, 4})
            ->Iterations(1);
    }
    for (const Shape& shape : KEYED_SHAPES) {
        const std::string name = std::string("BM_KeyedMonitorMemory/") + shape.name;
        for (std::int64_t events : {10000, 100000}) {
            benchmark::RegisterBenchmark(name.c_str(), BM_KeyedMonitorMemory, shape)
                ->Args({events, 0})
                ->Args({events, 1})
                ->Iterations(1);
        }
    }
}

const int registered = (register_all(), 0);

}  // namespace
