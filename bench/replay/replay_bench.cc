// Replay of a long trace: the heap it holds at its peak beyond the report
// text, per line, and its time, for the streaming `replay_trace` beside the
// way it used to run (every line parsed into one list of events before the
// first decision), side by side in one run.
//
// Arguments: lines; the way: 0 streaming, 1 the old way, 2 only reading the
// trace event by event (the first pass of the streaming way); the trace: 0
// when its inputs repeat (a few users, documents and small inputs), 1 when
// `input.rid` never repeats; the policy: 0 without temporal blocks, 1 with a
// monitor keyed by `input.rid`. One event a second throughout.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "interpreter/log_parse.h"

// ---- Heap accounting: every operator new and delete of the process ----

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_allocation(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    const std::size_t now = live_bytes.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) +
                            malloc_usable_size(block);
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return block;
}

void counted_release(void* block) noexcept {
    if (block == nullptr) return;
    live_bytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

// The array, sized and nothrow forms of the standard library call these.
void* operator new(std::size_t size) { return counted_allocation(size); }
void operator delete(void* block) noexcept { counted_release(block); }
void operator delete(void* block, std::size_t) noexcept { counted_release(block); }

namespace {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { rid: Long, n: Long } } };
)";

constexpr std::string_view NO_TEMPORAL = "permit(principal, action, resource);";
constexpr std::string_view KEYED_MONITOR = R"(
permit(principal, action, resource) when {
    temporal { !(formerly within 1m Action::"view"::request{ input.rid: context.input.rid }) }
};
)";

// One request a second from a few dozen users.
std::string trace(std::size_t lines, bool distinct) {
    std::string text;
    for (std::size_t k = 0; k < lines; ++k) {
        const std::string user = fmt::format(R"(User::"u{}")", k % 97);
        const std::string doc = fmt::format(R"(Doc::"d{}")", k % 13);
        const std::string input = fmt::format("input: {{rid: {}, n: {}}}", distinct ? k : k % 7, k % 5);
        fmt::format_to(std::back_inserter(text),
                       "@{} scope(principal: {}, resource: {}) request_context({}) Action::\"view\"::request({}, "
                       "callerPrincipal: {}, callerResource: {}, sessionId: \"s{}\")\n",
                       k, user, doc, input, input, user, doc, k % 31);
    }
    return text;
}

kestrum::CompiledProgram program(bool keyed) {
    auto compiled = kestrum::compile(keyed ? KEYED_MONITOR : NO_TEMPORAL, kestrum::default_service_schema(), SCHEMA);
    if (!compiled) {
        std::fprintf(stderr, "compile: %s\n", compiled.error().display().c_str());
        std::abort();
    }
    return *std::move(compiled);
}

// The way replay ran before it streamed: the whole trace parsed into events,
// then decided, the report grown line by line.
std::string replay_whole(kestrum::CompiledProgram compiled, std::string_view text) {
    auto events = kestrum::parse_trace(text);
    if (!events) std::abort();
    kestrum::Authorizer authorizer = kestrum::Authorizer::create(std::move(compiled));
    std::string report;
    for (std::size_t position = 0; position < events->size(); ++position) {
        const auto response = authorizer.authorize((*events)[position]);
        if (!response) continue;
        if (!report.empty()) report += '\n';
        fmt::format_to(std::back_inserter(report), "@{} (time point {}): {}", (*events)[position].timepoint,
                       position, response->decision == kestrum::Decision::Allow);
    }
    return report;
}

// Only the reading, the report left empty.
std::string read_only(std::string_view text) {
    kestrum::TraceReader reader(text);
    while (true) {
        auto event = reader.next();
        if (!event) std::abort();
        if (!*event) return {};
        benchmark::DoNotOptimize(*event);
    }
}

std::string replayed(benchmark::State& state, kestrum::CompiledProgram compiled, std::string_view text) {
    if (state.range(1) == 1) return replay_whole(std::move(compiled), text);
    if (state.range(1) == 2) return read_only(text);
    auto report = kestrum::replay_trace(std::move(compiled), text);
    if (!report) std::abort();
    return *std::move(report);
}

void BM_Replay(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    const std::string text = trace(lines, state.range(2) != 0);
    double per_line = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kestrum::CompiledProgram compiled = program(state.range(3) != 0);
        const std::size_t before = live_bytes.load();
        peak_bytes.store(before);
        state.ResumeTiming();
        const std::string report = replayed(state, std::move(compiled), text);
        state.PauseTiming();
        const double grown = static_cast<double>(peak_bytes.load()) - static_cast<double>(before) -
                             static_cast<double>(report.size());
        per_line = grown / static_cast<double>(lines);
        state.ResumeTiming();
    }
    state.counters["peak_bytes_per_line"] = per_line;
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

// The name carries the trace and the policy; the arguments give the way.
void add(const char* name, std::int64_t lines, std::int64_t way, std::int64_t distinct, std::int64_t keyed,
         int iterations) {
    auto* bench = benchmark::RegisterBenchmark(name, BM_Replay)
                      ->Args({lines, way, distinct, keyed})
                      ->Iterations(iterations)
                      ->Unit(benchmark::kMillisecond);
    if (iterations > 1) bench->Repetitions(3)->ReportAggregatesOnly(true);
}

void register_all() {
    struct Run {
        const char* name;
        std::int64_t distinct;
        std::int64_t keyed;
    };
    constexpr Run RUNS[] = {
        {"BM_Replay/repeating_inputs/no_temporal", 0, 0},
        {"BM_Replay/distinct_rid/no_temporal", 1, 0},
        {"BM_Replay/distinct_rid/keyed_monitor", 1, 1},
    };
    // Memory: one long replay each way.
    for (const Run& run : RUNS) {
        for (std::int64_t way : {0, 1}) add(run.name, 200000, way, run.distinct, run.keyed, 1);
    }
    // Time: shorter replays, repeated; the reading alone once.
    for (const Run& run : RUNS) {
        for (std::int64_t way : {0, 1}) add(run.name, 20000, way, run.distinct, run.keyed, 5);
    }
    add("BM_Replay/repeating_inputs/read_only", 20000, 2, 0, 0, 5);
}

const int registered = (register_all(), 0);

}  // namespace
