// The JSON inputs of a decision the host asks for, built into a request
// event and decided twice by a fresh authorizer of the fixed program (the
// second decision reads the first one's history); then read by the types of
// a schema that declares every kind of input, checked and decided. A number
// read where a decimal is declared must keep the value the plain reading
// approximates.
#include <cstdlib>
#include <string>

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
                        when?: datetime, span?: duration, levels?: Set<decimal>,
                        meta?: { note?: String, at?: { ip: ipaddr }, level?: decimal } } }
};
)");
    kestrum::Authorizer typed = kestrum::Authorizer::create(typed_program);
    auto read = kestrum::build_request("Action::view", R"(User::"alice")", R"(Doc::"d1")", input, nullptr,
                                       &typed.request_types());
    if (!read) fail("typed reading refused what plain reading took", std::string(input));
    (void)typed.authorize(*read);

    const auto level_of = [](const kestrum::TraceEvent& request) -> const kestrum::Value::Decimal* {
        const auto input_arg = request.args.find("input");
        if (input_arg == request.args.end()) return nullptr;
        const auto level = input_arg->second.if_record()->find("level");
        return level == input_arg->second.if_record()->end() ? nullptr : level->second.if_decimal();
    };
    // A number the plain reading took as a decimal.
    if (const kestrum::Value::Decimal* near = level_of(*event)) {
        const kestrum::Value::Decimal* exact = level_of(*read);
        if (exact == nullptr) fail("a decimal number read as something else", std::string(input));
        if (std::strtod(exact->text.c_str(), nullptr) != std::strtod(near->text.c_str(), nullptr)) {
            fail("a decimal read from its text changed its value", exact->text + " vs " + near->text);
        }
    }
}

}  // namespace fuzz
