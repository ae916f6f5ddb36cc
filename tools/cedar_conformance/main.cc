// Runs the Cedar conformance tests: for each test file, loads its policies,
// schema and entities (paths relative to ROOT; entities and contexts typed by
// the schema, requests checked against it), decides every request and compares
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
#include "cedar/schema_data.h"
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

// A text field of an object; empty when the value is absent or not a text
// (tests are data: a malformed one fails, it does not stop the run).
std::string text_field(const json& j, const char* key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Why a request cannot be run, if it cannot.
std::optional<std::string> malformed_request(const json& req) {
    if (!req.is_object()) return "the request is not a JSON object";
    for (const char* key : {"principal", "action", "resource"})
        if (!req.contains(key)) return fmt::format("the request lacks \"{}\"", key);
    return std::nullopt;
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

// A request's context: typed by the action's context record when the test
// has a schema, else read as plain JSON values.
std::expected<cedar::Context, std::string> context_of(const std::optional<cedar::Schema>& schema,
                                                      const cedar::EntityUid& action, const json& context) {
    if (schema) {
        auto typed = cedar::context_from_json(*schema, action, context);
        if (!typed) return std::unexpected(typed.error().message);
        return std::move(*typed);
    }
    auto value = cedar::value_from_json_text(context.dump());
    if (!value) return std::unexpected(value.error().message);
    auto plain = cedar::Context::from_value(std::move(*value));
    if (!plain) return std::unexpected(plain.error().message);
    return std::move(*plain);
}

// Whether the policies pass strict validation, as `shouldValidate` says.
void check_validation(const std::string& name, const json& test, const cedar::PolicySet& policies,
                      const cedar::Schema& schema, Totals& totals) {
    if (!test.contains("shouldValidate") || !test["shouldValidate"].is_boolean()) return;
    const bool want = test["shouldValidate"].get<bool>();
    const auto result = cedar::Validator(schema).validate(policies);
    if (result.passed() == want) {
        ++totals.passed;
        return;
    }
    std::vector<std::string> texts;
    for (const auto& e : result.errors) texts.push_back(e.message);
    std::printf("%s (validation): expected %s, got %s\n", name.c_str(), want ? "valid" : "invalid",
                (want ? "errors " + join(texts) : std::string("no errors")).c_str());
    ++totals.failed;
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
            std::printf("%s \"%s\": %s\n", name.c_str(), text_field(req, "description").c_str(), why.c_str());
            ++totals.failed;
        }
    };
    auto text = read_file(file);
    if (!text) return fail_all(nullptr, "cannot read the test file");
    json test = json::parse(*text, nullptr, false);
    if (test.is_discarded() || !test.is_object()) return fail_all(nullptr, "the test file is not a JSON object");

    auto policy_text = read_file(root / text_field(test, "policies"));
    if (!policy_text) return fail_all(&test, "cannot read the policies");
    auto policies = cedar::parse_policy_set(*policy_text);
    if (!policies) return fail_all(&test, "policies: " + policies.error().message);

    // Entities, contexts and requests are typed and checked by the test's
    // schema, and the policies validated against it.
    std::optional<cedar::Schema> schema;
    if (test.contains("schema")) {
        auto schema_text = read_file(root / text_field(test, "schema"));
        if (!schema_text) return fail_all(&test, "cannot read the schema");
        auto built = cedar::Schema::from_text(*schema_text);
        if (!built) return fail_all(&test, "schema: " + built.error().message);
        schema = std::move(*built);
        check_validation(name, test, *policies, *schema, totals);
    }

    auto entity_text = read_file(root / text_field(test, "entities"));
    if (!entity_text) return fail_all(&test, "cannot read the entities");
    auto entities = schema ? cedar::entities_from_json_text(*schema, *entity_text)
                           : cedar::entities_from_json_text(*entity_text);
    if (!entities) return fail_all(&test, "entities: " + entities.error().message);

    for (const auto& req : test.value("requests", json::array())) {
        const std::string desc = text_field(req, "description");
        auto report = [&](const std::string& why) {
            std::printf("%s \"%s\": %s\n", name.c_str(), desc.c_str(), why.c_str());
            ++totals.failed;
        };
        if (auto why = malformed_request(req)) {
            report(*why);
            continue;
        }
        auto p = request_uid(req["principal"]);
        auto a = request_uid(req["action"]);
        auto r = request_uid(req["resource"]);
        if (!p || !a || !r) {
            report("bad request uid: " + (!p ? p.error() : !a ? a.error() : r.error()));
            continue;
        }
        auto ctx = context_of(schema, *a, req.value("context", json::object()));
        if (!ctx) {
            report("context: " + ctx.error());
            continue;
        }
        auto request = cedar::Request::make(std::move(*p), std::move(*a), std::move(*r), std::move(*ctx));
        if (!request) {
            report("request: " + request.error().message);
            continue;
        }
        if (schema) {
            if (auto conforms = cedar::check_request(*schema, *request); !conforms) {
                report("request: " + conforms.error().message);
                continue;
            }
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
        const std::string want_decision = text_field(req, "decision");
        const auto want_reasons = string_list(req.value("reason", json::array()));
        const auto want_errors = string_list(req.value("errors", json::array()));
        if (decision == want_decision && reasons == want_reasons && errors == want_errors) {
            ++totals.passed;
            continue;
        }
        report(fmt::format("expected {} reasons {} errors {}, got {} reasons {} errors {}", want_decision,
                           join(want_reasons), join(want_errors), decision, join(reasons), join(error_texts)));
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
    if (args.empty()) {
        std::fprintf(stderr, "usage: cedar_conformance [--min-pass N] ROOT TEST.json...\n");
        return 2;
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "no conformance tests found under %s\n", args[0].c_str());
        return 1;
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
