// Time of one authorization over the requests of the Cedar conformance data:
// policies and entities are loaded once per test file; each iteration decides
// the next request in turn. The counter `median_ns` is the median over all
// requests of each request's own time (measured on top of the loop).
//
//   bench_cedar_authorize [ROOT]   (default: $KESTRUM_CEDAR_CONFORMANCE or
//                                   the repository's cedar/tests/conformance)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cedar/authorizer.h"
#include "cedar/entities.h"
#include "cedar/parser.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One request to decide, paired with the policy set and entity store of the test file it came
// from. The shared_ptrs let every request of one file point at a single parsed copy.
struct Loaded {
    std::shared_ptr<cedar::PolicySet> policies;
    std::shared_ptr<cedar::Entities> entities;
    cedar::Request request;
};

// Reads the whole file as raw bytes. A path that cannot be opened leaves the stream empty, so the
// result is an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Defaults to the build-time root. main may replace it before any benchmark runs, and load_all
// reads it only when the benchmark first runs.
fs::path root_dir = CEDAR_CONFORMANCE_ROOT;

std::vector<Loaded> load_all() {
    std::vector<Loaded> out;
    // The directory walk is not sorted, so the order of requests (and which of them a short run
    // reaches) follows the file system.
    for (const auto& entry : fs::recursive_directory_iterator(root_dir)) {
        const auto& p = entry.path();
        // Keeps only test descriptions: entity files ending in .entities.json and any path
        // containing sample-data are skipped.
        if (p.extension() != ".json" || p.string().ends_with(".entities.json") ||
            p.parent_path().filename() == "sample-data" || p.string().find("sample-data") != std::string::npos)
            continue;
        // Parsing without exceptions turns bad JSON into a discarded value, so that file is
        // skipped instead of ending the run.
        json test = json::parse(read_file(p), nullptr, false);
        if (test.is_discarded() || !test.is_object() || !test.contains("requests")) continue;
        // The policy and entity paths named inside a test are resolved against the root, not
        // against the test file's own folder.
        auto set = cedar::parse_policy_set(read_file(root_dir / test.value("policies", "")));
        auto ents = cedar::entities_from_json_text(read_file(root_dir / test.value("entities", "")));
        // If either the policies or the entities fail to load, every request of that test is
        // dropped.
        if (!set || !ents) continue;
        auto policies = std::make_shared<cedar::PolicySet>(std::move(*set));
        auto entities = std::make_shared<cedar::Entities>(std::move(*ents));
        // Principal, action and resource are re-encoded as JSON text for the uid parser, and a
        // missing context becomes an empty object. A part that fails to convert drops only its own
        // request.
        for (const auto& r : test["requests"]) {
            auto pr = cedar::uid_from_json_text(r["principal"].dump());
            auto ac = cedar::uid_from_json_text(r["action"].dump());
            auto rs = cedar::uid_from_json_text(r["resource"].dump());
            auto ctx = cedar::value_from_json_text(r.value("context", json::object()).dump());
            if (!pr || !ac || !rs || !ctx) continue;
            auto context = cedar::Context::from_value(std::move(*ctx));
            if (!context) continue;
            auto req = cedar::Request::make(*pr, *ac, *rs, std::move(*context));
            if (!req) continue;
            out.push_back({policies, entities, std::move(*req)});
        }
    }
    return out;
}

void BM_AuthorizeOneRequest(benchmark::State& state) {
    // Loaded once, on the first run, and reused for every later repetition, so loading time is
    // never timed.
    static const std::vector<Loaded> requests = load_all();
    if (requests.empty()) {
        state.SkipWithError("no conformance requests found");
        return;
    }
    // Decides the requests in turn and wraps at the end: with 3 requests the iterations go 0, 1,
    // 2, 0, 1 and so on.
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& r = requests[i];
        benchmark::DoNotOptimize(cedar::is_authorized(r.request, *r.policies, *r.entities));
        if (++i == requests.size()) i = 0;
    }
    // Per-request median: each request timed on its own, repeated to get
    // above the clock's resolution.
    constexpr int REPEAT = 20;
    // One average time per request, in the same order as requests.
    std::vector<double> times;
    times.reserve(requests.size());
    for (const auto& r : requests) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < REPEAT; ++k)
            benchmark::DoNotOptimize(cedar::is_authorized(r.request, *r.policies, *r.entities));
        const auto end = std::chrono::steady_clock::now();
        // Total span divided by REPEAT gives nanoseconds per decision, e.g. 4000 ns over 20 runs
        // gives 200 ns.
        times.push_back(std::chrono::duration<double, std::nano>(end - start).count() / REPEAT);
    }
    // Partial sort that only places index size/2. With an even count this is the upper middle
    // value, e.g. 4 times give index 2.
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    state.counters["median_ns"] = times[times.size() / 2];
    state.counters["requests"] = static_cast<double>(requests.size());
}
BENCHMARK(BM_AuthorizeOneRequest);

}  // namespace

int main(int argc, char** argv) {
    // The environment variable is read first, and a positional argument overrides it. Initialize
    // runs first and strips benchmark flags, so argv[1] is the first argument left over.
    if (const char* env = std::getenv("KESTRUM_CEDAR_CONFORMANCE")) root_dir = env;
    benchmark::Initialize(&argc, argv);
    if (argc > 1) root_dir = argv[1];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
