// Throughput of the request JSON reader on a document of about 1 MB: records
// with strings (some escaped), integers, floats, booleans and small nested
// arrays, the mix a request input is made of. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "interpreter/json_reader.h"
#include "interpreter/request.h"

namespace {

std::string make_document(std::size_t target_bytes) {
    std::string doc = "{\"items\": [";
    for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
        if (i) doc += ",\n";
        fmt::format_to(std::back_inserter(doc),
                       R"({{"id": {}, "name": "user-{}", "note": "line\nwith \"quotes\" and \u00e9", )"
                       R"("score": {}.{}, "big": {}, "active": {}, "tags": ["a", "b", {}], )"
                       R"("nested": {{"x": -{}, "y": 1.5e-3, "z": null}}}})",
                       i, i, i % 1000, i % 97, 9007199254740993ull + i, i % 2 ? "true" : "false",
                       i, i);
    }
    doc += "]}";
    return doc;
}

const std::string& document() {
    static const std::string doc = make_document(1 << 20);
    return doc;
}

void BM_ReadJson(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto json = kestrum::read_json(doc);
        if (!json) state.SkipWithError(json.error().text().c_str());
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);

// The whole request road: read, convert to values, build the event.
void BM_BuildRequest(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto event = kestrum::build_request("Ns::Action::view", "User::\"alice\"", "Doc::\"d\"", doc);
        if (!event) state.SkipWithError(event.error().c_str());
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BuildRequest)->Unit(benchmark::kMillisecond);

}  // namespace
