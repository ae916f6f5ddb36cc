// Cedar entities JSON: read plainly and typed by the fixture schema; the
// typed store decides the fixture requests under the fixed policies.
#include "cedar/entities.h"
#include "cedar/schema_data.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    (void)cedar::entities_from_json_text(input);
    auto entities = cedar::entities_from_json_text(cedar_schema(), input);
    if (!entities) return;
    decide_cedar(cedar_policies(), cedar_schema(), *entities);
}

}  // namespace fuzz
