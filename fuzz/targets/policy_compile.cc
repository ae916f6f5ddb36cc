// Policy source through the whole compile step (parse, macro expansion,
// lowering, schema augmentation), then validation and printing. The replay
// is left to compile_replay, which fuzzes the trace as well. The source is
// also parsed with runs of unstartable alternatives tried one by one, which
// must give the same outcome and use the same rule calls. Each compiled
// condition, printed as Cedar text, must read back as itself.
#include <string>

#include "api/compile.h"
#include "cedar/parser.h"
#include "cedar/printer.h"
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
    auto program = kestrum::compile(input, environment, POLICY_SCHEMA);
    if (!program) return;
    // Every compiled condition's Cedar text reads back as the same condition.
    for (const cedar::Policy& policy : program->policy_set.policies()) {
        const std::string printed = cedar::to_cedar(*policy.condition());
        auto again = cedar::parse_templates("permit(principal, action, resource) when { " + printed + " };");
        if (!again) fail("printed condition does not read back", again.error().message + "\n---\n" + printed);
        const cedar::Expr& read = *again->front().parts().condition;
        if (const std::string reprinted = cedar::to_cedar(read); reprinted != printed)
            fail("printed condition reads back differently", printed + "\n---\n" + reprinted);
        if (read.depth() != policy.condition()->depth()) fail("printed condition reads back deeper", printed);
    }
    exercise_program(*program, "");
}

}  // namespace fuzz
