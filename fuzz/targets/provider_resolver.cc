// Provider calls answered by a resolver with fuzzed outcomes, for requests
// built as the Python module builds them. The first part holds one answer
// per line, the first for each decision's first call, the next for its
// second, and so on (from the start again when they run out):
//
//   resolved VALUE     a value in trace syntax (`parse_logged_value`)
//   unhandled          the call runs its declared script
//   failed TEXT        the decision fails with TEXT
//
// After a "%%" line come the requests (`read_requests`). Every decision is
// made beside one judged by the plain evaluator, one history and
// partitioned, and must fail closed: a failed answer gives Deny with that
// text alone, and a `forbid` whose provider value cannot be read does not let
// the permit through.
#include <memory>

#include "differential.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/log_parse.h"
#include "service_schema/provider_declarations_json.h"

namespace fuzz {

namespace {

constexpr std::string_view DECLARATIONS = R"({
  "version": 1,
  "availableProviders": {
    "risk::score": {"argumentTypes": [{"type": "long"}], "outputType": {"type": "long"},
                    "implementation": {"script": "fn evaluate(n) { n * 2 }"}},
    "risk::rate": {"argumentTypes": [{"type": "string"}], "outputType": {"type": "decimal"},
                   "implementation": {"script": "fn evaluate(s) { parse_decimal(\"0.25\") }"}},
    "risk::tags": {"argumentTypes": [], "outputType": {"type": "set", "element": {"type": "string"}},
                   "implementation": {"script": "fn evaluate() { [\"a\"] }"}},
    "risk::profile": {"argumentTypes": [{"type": "entity", "name": "User"}],
                      "outputType": {"type": "record", "attributes": {"level": {"type": "long"},
                                                                      "ok": {"type": "bool"}},
                                     "required": ["level"]},
                      "availableMethods": {"level": {"argumentTypes": [], "outputType": {"type": "long"},
                                                     "inputType": {"type": "record"}}},
                      "implementation": {"script": "fn evaluate(p) { #{ level: 1 } } fn level(r) { r.level }"}}
  }
})";

// Everything is permitted unless a `forbid` reading a provider value holds,
// so an Allow beside an evaluation error means a value the policies could
// not read slipped through. Temporal conditions stand beside the calls.
constexpr std::string_view PROVIDER_POLICIES = R"(
permit(principal, action, resource);
forbid(principal, action == Action::"view", resource) when { risk::score(context.input.n) > 6 };
forbid(principal, action, resource) when { decimal("0.5").lessThan(risk::rate("x")) };
forbid(principal, action, resource) when { risk::tags().contains("blocked") };
forbid(principal, action, resource) when { risk::profile(principal).level() > 3 };
forbid(principal, action, resource) when {
    risk::score(1) == 4 && temporal { (count_within(1h, Action::"view"::request {})) >= 2 }
};
)";

using kestrum::ProviderResolution;

// The answers in turn from each decision's start; the failed ones given are
// kept, so that the target can hold the decision to them.
class ScriptedResolver final : public kestrum::ProviderResolver {
public:
    explicit ScriptedResolver(std::shared_ptr<const std::vector<ProviderResolution>> answers)
        : answers_(std::move(answers)) {}

    ProviderResolution resolve(std::span<const std::string> /*path*/,
                               std::span<const kestrum::Value> /*args*/) override {
        if (answers_->empty()) return ProviderResolution{ProviderResolution::Unhandled{}};
        const ProviderResolution& answer = (*answers_)[next_++ % answers_->size()];
        if (const auto* failed = std::get_if<ProviderResolution::Failed>(&answer.outcome)) {
            failures_.push_back(failed->error);
        }
        return answer;
    }

    // A new decision starts from the first answer.
    void start_decision() {
        next_ = 0;
        failures_.clear();
    }
    const std::vector<std::string>& failures() const { return failures_; }

private:
    std::shared_ptr<const std::vector<ProviderResolution>> answers_;
    std::size_t next_ = 0;
    std::vector<std::string> failures_;
};

std::vector<ProviderResolution> read_answers(std::string_view text) {
    std::vector<ProviderResolution> answers;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line == "unhandled") {
            answers.push_back(ProviderResolution{ProviderResolution::Unhandled{}});
        } else if (line.starts_with("failed ")) {
            answers.push_back(ProviderResolution{ProviderResolution::Failed{std::string(line.substr(7))}});
        } else if (line.starts_with("resolved ")) {
            auto value = kestrum::parse_logged_value(line.substr(9), 0);
            if (value) answers.push_back(ProviderResolution{ProviderResolution::Resolved{*std::move(value)}});
        }
    }
    return answers;
}

const kestrum::CompiledProgram& provider_program() {
    static const kestrum::CompiledProgram program = [] {
        auto declarations = kestrum::provider_declarations_from_json(DECLARATIONS);
        if (!declarations) fail("fixture declarations", declarations.error());
        auto environment = kestrum::SchemaBuilder{}.provider_declarations(*std::move(declarations)).build();
        if (!environment) fail("fixture environment", environment.error().display());
        return must_compile(PROVIDER_POLICIES, *environment);
    }();
    return program;
}

}  // namespace

void fuzz_one(std::string_view input) {
    const auto parts = split_parts(input, 2);
    if (parts.size() < 2) return;
    const auto answers = std::make_shared<const std::vector<ProviderResolution>>(read_answers(parts[0]));
    const std::vector<kestrum::TraceEvent> events = read_requests(parts[1]);
    for (const bool partitioned : {false, true}) {
        // The first resolver made serves the default engine's side.
        std::vector<ScriptedResolver*> resolvers;
        PairedAuthorizer pair = PairedAuthorizer::make(provider_program(), partitioned, [&] {
            auto made = std::make_unique<ScriptedResolver>(answers);
            resolvers.push_back(made.get());
            return made;
        });
        for (const kestrum::TraceEvent& event : events) {
            if (pair.full()) break;
            for (ScriptedResolver* resolver : resolvers) resolver->start_decision();
            const auto response = pair.authorize(event);
            const std::vector<std::string>& failures = resolvers.front()->failures();
            if (!response) continue;
            if (!failures.empty() &&
                (response->decision != kestrum::Decision::Deny || response->errors != failures)) {
                fail("failed provider answer not denied", failures.front());
            }
            if (response->decision == kestrum::Decision::Allow && !response->errors.empty()) {
                fail("allowed beside an evaluation error", response->errors.front());
            }
        }
    }
}

}  // namespace fuzz
