// The JSON inputs of a decision the host asks for, built into a request
// event and decided twice by a fresh authorizer of the fixed program (the
// second decision reads the first one's history); then read by the types of
// a schema that declares every kind of input, checked and decided.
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

    static const kestrum::CompiledProgram typed_program =
        must_compile("permit(principal, action, resource);", kestrum::default_service_schema(), R"(
entity User;
entity Doc;
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { n?: Long, ip?: ipaddr, level?: decimal, owner?: User, tags?: Set<Set<String>>,
                        when?: datetime, span?: duration, meta?: { note?: String, at?: { ip: ipaddr } } } }
};
)");
    kestrum::Authorizer typed = kestrum::Authorizer::create(typed_program);
    auto read = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input, nullptr,
                                       &typed.request_types());
    if (!read) fail("typed reading refused what plain reading took", std::string(input));
    (void)typed.authorize(*read);
}

}  // namespace fuzz
