// A custom event schema and macro library with policies that use them, and a
// trace, each event read as replay reads it, through an authorizer of that
// program beside one judged by the plain evaluator, one history and
// partitioned: after every event both must agree on every monitor and on the
// response.
//
// Input: event schema, "%%", macro library, "%%", policies, "%%", trace. A
// blank schema or library part keeps the built-in one.
#include "api/compile.h"
#include "differential.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/log_parse.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    const auto parts = split_parts(input, 4);
    if (parts.size() < 4) return;
    kestrum::SchemaBuilder builder;
    if (!kestrum::is_blank_text(parts[0])) builder.event_schema_str(parts[0]);
    if (!kestrum::is_blank_text(parts[1])) builder.macros_str(parts[1]);
    auto environment = std::move(builder).build();
    if (!environment) return;
    auto program = kestrum::compile(parts[2], *environment, POLICY_SCHEMA);
    if (!program) return;
    auto events = kestrum::parse_trace(parts[3]);
    if (events) authorize_recorded(*program, *events);
}

}  // namespace fuzz
