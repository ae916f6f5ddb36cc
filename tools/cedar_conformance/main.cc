// Runs the Cedar conformance tests: for each test file, loads its policies
// and entities (paths relative to ROOT), decides every request and compares
// the decision, the determining policies and the erring policies with the
// expected ones; then validates the policies against the schema and compares
// the outcome with `shouldValidate` (counted as one more result per test).
// Prints one line per failing request or validation, then "N passed, M failed".
//
//   cedar_conformance [--min-pass N] ROOT TEST.json...
//
// Exit status 0 when every request passed, or, with --min-pass, when at
// least N did (so that known gaps do not hide regressions).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cedar/authorizer.h"
#include "cedar/entities.h"
#include "cedar/parser.h"
#include "cedar/schema.h"
#include "cedar/validator.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string join(std::vector<std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
}

std::vector<std::string> string_list(const json& j) {
    std::vector<std::string> out;
    if (j.is_array())
        for (const auto& e : j)
            if (e.is_string()) out.push_back(e.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

std::expected<cedar::EntityUid, std::string> request_uid(const json& j) {
    auto r = cedar::uid_from_json_text(j.dump());
    if (!r) return std::unexpected(r.error().message);
    return std::move(*r);
}

struct Totals {
    std::size_t passed = 0;
    std::size_t failed = 0;
};

// What this engine cannot do yet; named in the failure lines so that the
// reason of a known gap is visible.
std::string gaps(const json& test) {
    std::vector<std::string> missing;
    if (test.contains("schema")) missing.push_back("schema-based typing of entity and context JSON and schema action groups");
    if (missing.empty()) return "";
    return fmt::format(" (not available yet: {})", fmt::join(missing, "; "));
}

// Whether the policies pass strict validation, as `shouldValidate` says.
void check_validation(const fs::path& root, const std::string& name, const json& test, const cedar::PolicySet& policies,
                      Totals& totals) {
    if (!test.contains("shouldValidate") || !test["shouldValidate"].is_boolean()) return;
    const bool want = test["shouldValidate"].get<bool>();
    auto fail = [&](const std::string& why) {
        std::printf("%s (validation): %s\n", name.c_str(), why.c_str());
        ++totals.failed;
    };
    auto schema_text = read_file(root / test.value("schema", ""));
    if (!schema_text) return fail("cannot read the schema");
    auto schema = cedar::Schema::from_text(*schema_text);
    if (!schema) return fail("schema: " + schema.error().message);
    const auto result = cedar::Validator(std::move(*schema)).validate(policies);
    if (result.passed() == want) {
        ++totals.passed;
        return;
    }
    std::vector<std::string> texts;
    for (const auto& e : result.errors) texts.push_back(e.message);
    fail(fmt::format("expected {}, got {}", want ? "valid" : "invalid",
                     want ? "errors " + join(texts) : std::string("no errors")));
}

void run_test(const fs::path& root, const fs::path& file, Totals& totals) {
    const std::string name = file.string();
    // A test that cannot be loaded fails each of its requests.
    auto fail_all = [&](const json* test, const std::string& why) {
        if (!test || !test->contains("requests") || (*test)["requests"].empty()) {
            std::printf("%s: %s\n", name.c_str(), why.c_str());
            ++totals.failed;
            return;
        }
        for (const auto& req : (*test)["requests"]) {
            std::printf("%s \"%s\": %s\n", name.c_str(), req.value("description", "").c_str(), why.c_str());
            ++totals.failed;
        }
    };
    auto text = read_file(file);
    if (!text) return fail_all(nullptr, "cannot read the test file");
    json test = json::parse(*text, nullptr, false);
    if (test.is_discarded() || !test.is_object()) return fail_all(nullptr, "the test file is not a JSON object");

    auto policy_text = read_file(root / test.value("policies", ""));
    if (!policy_text) return fail_all(&test, "cannot read the policies");
    auto policies = cedar::parse_policy_set(*policy_text);
    if (!policies) return fail_all(&test, "policies: " + policies.error().message);

    check_validation(root, name, test, *policies, totals);

    auto entity_text = read_file(root / test.value("entities", ""));
    if (!entity_text) return fail_all(&test, "cannot read the entities");
    auto entities = cedar::entities_from_json_text(*entity_text);
    if (!entities) return fail_all(&test, "entities: " + entities.error().message + gaps(test));

    for (const auto& req : test.value("requests", json::array())) {
        const std::string desc = req.value("description", "");
        auto report = [&](const std::string& why) {
            std::printf("%s \"%s\": %s\n", name.c_str(), desc.c_str(), why.c_str());
            ++totals.failed;
        };
        auto p = request_uid(req["principal"]);
        auto a = request_uid(req["action"]);
        auto r = request_uid(req["resource"]);
        if (!p || !a || !r) {
            report("bad request uid: " + (!p ? p.error() : !a ? a.error() : r.error()));
            continue;
        }
        auto ctx_value = cedar::value_from_json_text(req.value("context", json::object()).dump());
        if (!ctx_value) {
            report("context: " + ctx_value.error().message + gaps(test));
            continue;
        }
        auto ctx = cedar::Context::from_value(std::move(*ctx_value));
        if (!ctx) {
            report("context: " + ctx.error().message);
            continue;
        }
        auto request = cedar::Request::make(std::move(*p), std::move(*a), std::move(*r), std::move(*ctx));
        if (!request) {
            report("request: " + request.error().message);
            continue;
        }
        const auto response = cedar::is_authorized(*request, *policies, *entities);
        const std::string decision = response.decision == cedar::Decision::Allow ? "allow" : "deny";
        std::vector<std::string> reasons = response.reasons;
        std::sort(reasons.begin(), reasons.end());
        std::vector<std::string> errors, error_texts;
        for (const auto& e : response.errors) {
            errors.push_back(e.policy_id);
            error_texts.push_back(e.to_string());
        }
        std::sort(errors.begin(), errors.end());
        const std::string want_decision = req.value("decision", "");
        const auto want_reasons = string_list(req.value("reason", json::array()));
        const auto want_errors = string_list(req.value("errors", json::array()));
        if (decision == want_decision && reasons == want_reasons && errors == want_errors) {
            ++totals.passed;
            continue;
        }
        report(fmt::format("expected {} reasons {} errors {}, got {} reasons {} errors {}{}", want_decision,
                           join(want_reasons), join(want_errors), decision, join(reasons), join(error_texts),
                           gaps(test)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::size_t> min_pass;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--min-pass" && i + 1 < argc) {
            min_pass = std::stoul(argv[++i]);
            continue;
        }
        args.push_back(a);
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: cedar_conformance [--min-pass N] ROOT TEST.json...\n");
        return 2;
    }
    const fs::path root = args[0];
    Totals totals;
    for (std::size_t i = 1; i < args.size(); ++i) {
        fs::path file = args[i];
        if (file.is_relative() && !fs::exists(file)) file = root / file;
        run_test(root, file, totals);
    }
    std::printf("%zu passed, %zu failed\n", totals.passed, totals.failed);
    if (min_pass) return totals.passed >= *min_pass ? 0 : 1;
    return totals.failed == 0 ? 0 : 1;
}
