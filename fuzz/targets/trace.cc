// Trace text, read on its own and replayed through the fixed program. Each
// event is also read as replay reads it (its context and its entities'
// attributes by the fixture schema's types); a value so read must read the
// same again, or one event would be two values to the history.
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/log_parse.h"

namespace fuzz {

void fuzz_one(std::string_view input) {
    auto events = kestrum::parse_trace(input);
    if (!events) return;
    static const kestrum::Authorizer typed = kestrum::Authorizer::create(fixed_program());
    for (kestrum::TraceEvent& event : *events) {
        kestrum::read_recorded_event(event, typed.request_types());
        kestrum::TraceEvent again = event;
        kestrum::read_recorded_event(again, typed.request_types());
        if (!(again == event)) fail("an event read as declared reads as another value a second time", input);
    }
    (void)kestrum::replay_trace(fixed_program(), input);
}

}  // namespace fuzz
