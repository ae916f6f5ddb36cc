// Cedar schema JSON: read into a fragment, written back and built into a
// schema that validates the fixed policies.
#include <nlohmann/json.hpp>

#include "cedar/schema.h"
#include "cedar/schema_fragment.h"
#include "cedar/validator.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    auto fragment = cedar::fragment_from_json_text(input);
    if (!fragment) return;
    (void)cedar::fragment_to_json(*fragment);
    (void)cedar::print_schema_text(*fragment);
    auto schema = cedar::Schema::from_fragment(*fragment);
    if (!schema) return;
    (void)cedar::Validator(*std::move(schema)).validate(cedar_policies());
}

}  // namespace fuzz
