// Cedar schema text: read and built into a schema, printed back (the print
// must read again), and used to validate the fixed policies.
#include <nlohmann/json.hpp>

#include "cedar/schema.h"
#include "cedar/schema_fragment.h"
#include "cedar/validator.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    auto fragment = cedar::parse_schema_text(input);
    if (!fragment) return;
    if (auto printed = cedar::print_schema_text(*fragment)) {
        if (auto reread = cedar::parse_schema_text(*printed); !reread) {
            fail("printed schema does not read back", reread.error().message + "\n" + *printed);
        }
    }
    (void)cedar::fragment_to_json(*fragment);
    auto schema = cedar::Schema::from_fragment(*fragment);
    if (!schema) return;
    (void)cedar::Validator(*std::move(schema)).validate(cedar_policies());
}

}  // namespace fuzz
