// Throughput of the request JSON reader on a document of about 1 MB: records
// with strings (some escaped), integers, floats, booleans and small nested
// arrays, the mix a request input is made of. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "cedar/schema.h"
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

// An input holding one set of SET_SIZE elements, read by the schema's types:
// the argument picks the element type. Every element is distinct and they
// come in no order, so the reader keeps them all.
constexpr std::size_t SET_SIZE = 100'000;

struct SetCase {
    const char* type;      // the declared element type
    const char* format;    // one element's JSON, of its index
};
constexpr SetCase SET_CASES[] = {
    {"String", R"("tenant-{}")"},
    {"Long", "{}"},
    {"User", R"({{"type": "User", "id": "u{}"}})"},
    {"decimal", "{}.5"},
};

void BM_BuildRequestSet(benchmark::State& state) {
    const SetCase& set = SET_CASES[state.range(0)];
    auto schema = cedar::Schema::from_text(fmt::format(
        "entity User; entity Doc; action view appliesTo {{ principal: User, resource: Doc, "
        "context: {{ input: {{ tags: Set<{}> }} }} }};",
        set.type));
    if (!schema) {
        state.SkipWithError("schema");
        return;
    }
    const kestrum::RequestTypes types(*schema, {});
    std::string doc = R"({"tags": [)";
    for (std::size_t i = 0; i < SET_SIZE; ++i) {
        if (i) doc += ", ";
        // A stride coprime to the size visits every index once, out of order.
        fmt::format_to(std::back_inserter(doc), fmt::runtime(set.format), (i * 7919) % SET_SIZE);
    }
    doc += "]}";
    for (auto _ : state) {
        auto event = kestrum::build_request("view", "User::\"alice\"", "Doc::\"d\"", doc, nullptr, &types);
        if (!event) state.SkipWithError(event.error().c_str());
        benchmark::DoNotOptimize(event);
    }
    state.SetLabel(fmt::format("Set<{}>", set.type));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * SET_SIZE));
}
BENCHMARK(BM_BuildRequestSet)->DenseRange(0, std::size(SET_CASES) - 1)->Unit(benchmark::kMillisecond);

}  // namespace
