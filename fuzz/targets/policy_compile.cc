// Policy source through the whole compile step (parse, macro expansion,
// lowering, schema augmentation), then validation and printing. The replay
// is left to compile_replay, which fuzzes the trace as well. The source is
// also parsed with runs of unstartable alternatives tried one by one, which
// must give the same outcome and use the same rule calls.
#include <string>

#include "fixtures.h"
#include "harness.h"
#include "parser/grammar.h"

namespace fuzz {
namespace {

std::string outcome(const peg::Grammar& grammar, std::string_view text) {
    peg::CallBudget budget(text.size());
    auto parsed = grammar.parse(static_cast<std::uint16_t>(kestrum::PolicyRule::policies), text, budget);
    std::string out = parsed ? "ok" : parsed.error().display_text;
    return out + " [" + std::to_string(budget.used()) + " calls]";
}

}  // namespace

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    if (const std::string fast = outcome(kestrum::PolicyGrammar::grammar(), input),
        plain = outcome(kestrum::PolicyGrammar::one_by_one_grammar(), input);
        fast != plain) {
        fail("policy grammar shortcuts disagree", fast + "\n---\n" + plain);
    }
    compile_and_exercise(input, environment, "");
}

}  // namespace fuzz
