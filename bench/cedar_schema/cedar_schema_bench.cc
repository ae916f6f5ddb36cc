// Schema text parsing, printing and schema building on a generated schema of
// N namespaces, each with entity types, a common context type and actions
// grouped in a small hierarchy.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "cedar/schema.h"
#include "cedar/schema_fragment.h"

namespace {

// Builds one block per namespace, App0, App1 and so on. Each block holds a record type Ctx, a
// Group hierarchy, ten entity types E0..E9 with String tags, an action `all`, and ten actions in
// it whose resource is E0..E9 in turn. Two namespaces give 24 declarations.
std::string make_schema(int namespaces) {
    std::string s;
    for (int n = 0; n < namespaces; ++n) {
        s += "namespace App" + std::to_string(n) + " {\n";
        s += "  type Ctx = { ip: ipaddr, amount: decimal, tags: Set<String>, meta: { level: Long, note?: String } };\n";
        s += "  entity Group in [Group];\n";
        for (int e = 0; e < 10; ++e)
            s += "  @doc(\"entity\") entity E" + std::to_string(e) +
                 " in [Group] = { name: String, age?: Long, owner: E0, friends: Set<E" + std::to_string(e) +
                 ">, info: { a: Long, b: Bool } } tags String;\n";
        s += "  action all;\n";
        for (int a = 0; a < 10; ++a)
            s += "  action act" + std::to_string(a) + " in [all] appliesTo { principal: [E0, E1], resource: [E" +
                 std::to_string(a) + "], context: Ctx };\n";
        s += "}\n";
    }
    return s;
}

void BM_ParseSchemaText(benchmark::State& state) {
    // The text is built before timing, so only parsing is measured. Its size gives the
    // bytes-per-second figure.
    const std::string text = make_schema(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(cedar::parse_schema_text(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSchemaText)->Arg(1)->Arg(20);

void BM_PrintSchemaText(benchmark::State& state) {
    // Parsed once before timing, so only printing the fragment is measured. This relies on the
    // generated text parsing.
    const auto fragment = *cedar::parse_schema_text(make_schema(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(cedar::print_schema_text(fragment));
}
BENCHMARK(BM_PrintSchemaText)->Arg(1)->Arg(20);

void BM_BuildSchema(benchmark::State& state) {
    const auto fragment = *cedar::parse_schema_text(make_schema(static_cast<int>(state.range(0))));
    // Each iteration builds a schema from the same parsed fragment, so parsing cost stays out of
    // the timing.
    for (auto _ : state) benchmark::DoNotOptimize(cedar::Schema::from_fragment(fragment));
}
BENCHMARK(BM_BuildSchema)->Arg(1)->Arg(20);

}  // namespace

namespace {

void BM_ParseSchemaTextJson(benchmark::State& state) {
    const std::string text = make_schema(static_cast<int>(state.range(0)));
    // Same generated text and byte count as BM_ParseSchemaText, run only at one namespace.
    for (auto _ : state) benchmark::DoNotOptimize(cedar::parse_schema_text_json(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSchemaTextJson)->Arg(1);

}  // namespace

namespace {

// One namespace with many entity types: the cost per declaration must not
// grow with their number.
void BM_ParseManyEntityTypes(benchmark::State& state) {
    // Top-level declarations with no namespace, one per line: Arg 100 gives E0 through E99.
    std::string text;
    for (int i = 0; i < state.range(0); ++i) text += "entity E" + std::to_string(i) + " = { a: Long };\n";
    for (auto _ : state) benchmark::DoNotOptimize(cedar::parse_schema_text(text));
    // An item is one declaration, so items per second shows whether each declaration gets slower
    // as their count grows.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseManyEntityTypes)->Arg(100)->Arg(5000);

}  // namespace
