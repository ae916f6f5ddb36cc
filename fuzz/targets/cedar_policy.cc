// Cedar policy text: read as templates and as a policy set; the set is
// printed and must read back, then validated against the fixture schema and
// decided on the fixture requests.
#include "cedar/parser.h"
#include "cedar/printer.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    (void)cedar::parse_templates(input);
    auto policies = cedar::parse_policy_set(input);
    if (!policies) return;
    const std::string printed = cedar::to_cedar(*policies);
    if (auto reread = cedar::parse_policy_set(printed); !reread) {
        fail("printed policy set does not read back", reread.error().message + "\n" + printed);
    }
    decide_cedar(*policies);
}

}  // namespace fuzz
