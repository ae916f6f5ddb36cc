// Strict validation of the conformance policies against their schemas: all
// tests of the corpus per iteration (policies parsed and schemas built
// beforehand), and the same with the schema built and the validator made
// each time. The data folder can be moved with KESTRUM_CEDAR_CONFORMANCE.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cedar/parser.h"
#include "cedar/schema.h"
#include "cedar/validator.h"

namespace {

namespace fs = std::filesystem;

// A test that has a schema. The schema text is kept for the benchmark that rebuilds it, beside the
// schema and policies built once from it.
struct Case {
    std::string schema_text;
    cedar::Schema schema;
    cedar::PolicySet policies;
};

// Reads a whole file as bytes. A path that cannot be opened gives an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Built once, on the first call, through a lambda-initialized static. Later calls return the same
// cases, so corpus loading is not timed.
const std::vector<Case>& corpus() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> out;
        const char* env = std::getenv("KESTRUM_CEDAR_CONFORMANCE");
        const fs::path root = env ? fs::path(env) : fs::path(CEDAR_CONFORMANCE_ROOT);
        std::vector<fs::path> files;
        // Only the tests and corpus-tests subfolders of the root are searched, and a missing one
        // is skipped.
        for (const char* dir : {"tests", "corpus-tests"}) {
            if (!fs::exists(root / dir)) continue;
            for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
                const std::string name = e.path().filename().string();
                // Keeps every .json file whose name does not contain ".entities.".
                if (e.path().extension() == ".json" && name.find(".entities.") == std::string::npos)
                    files.push_back(e.path());
            }
        }
        // Sorting makes the case order, and with it the validator order, independent of the
        // directory walk.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            auto test = nlohmann::json::parse(read(f), nullptr, false);
            // A file that fails to parse becomes a discarded value, which is not an object. It is
            // skipped, as is any test without a schema key.
            if (!test.is_object() || !test.contains("schema")) continue;
            auto policies = cedar::parse_policy_set(read(root / test.value("policies", "")));
            std::string schema_text = read(root / test.value("schema", ""));
            auto schema = cedar::Schema::from_text(schema_text);
            // A test is kept only if both its policies and its schema load.
            if (!policies || !schema) continue;
            out.push_back(Case{std::move(schema_text), std::move(*schema), std::move(*policies)});
        }
        return out;
    }();
    return cases;
}

void BM_ValidateCorpus(benchmark::State& state) {
    const auto& cases = corpus();
    // One validator per case, built before timing and index-aligned with cases.
    std::vector<cedar::Validator> validators;
    for (const auto& c : cases) validators.emplace_back(c.schema);
    // The error counts are summed and passed to DoNotOptimize, so the validation results are used.
    std::size_t errors = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto r = validators[i].validate(cases[i].policies);
            errors += r.errors.size();
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["tests"] = static_cast<double>(cases.size());
    // kIsRate divides the count by elapsed time and kInvert flips it, giving seconds per test: 500
    // tests × 10 iterations in 2 s give 0.4 ms.
    state.counters["per_test"] = benchmark::Counter(static_cast<double>(state.iterations() * cases.size()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(errors);
}
BENCHMARK(BM_ValidateCorpus)->Unit(benchmark::kMillisecond);

void BM_BuildSchemaAndValidateCorpus(benchmark::State& state) {
    const auto& cases = corpus();
    for (auto _ : state) {
        for (const auto& c : cases) {
            // The schema is rebuilt from text and a fresh validator made for each test, so both
            // costs fall inside the timing.
            auto schema = cedar::Schema::from_text(c.schema_text);
            auto r = cedar::Validator(std::move(*schema)).validate(c.policies);
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["tests"] = static_cast<double>(cases.size());
}
BENCHMARK(BM_BuildSchemaAndValidateCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
