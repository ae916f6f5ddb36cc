// The JSON inputs of a decision the host asks for, built into a request
// event and decided twice by a fresh authorizer of the fixed program (the
// second decision reads the first one's history).
#include "authorize/authorizer.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/request.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    auto event = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input);
    if (!event) return;
    kestrum::Authorizer authorizer = kestrum::Authorizer::create(fixed_program());
    (void)authorizer.authorize(*event);
    (void)authorizer.authorize(*event);
}

}  // namespace fuzz
