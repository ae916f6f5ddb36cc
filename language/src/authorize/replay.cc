// Replay reads, decides and reports event by event. Holding one parsed event
// at a time keeps memory to the history's compact store and the report,
// however long the trace. A bad line anywhere means no report at all: the
// authorizer is replay's own and answers no one else, so what it decided
// before the bad line is simply dropped.
#include "authorize/replay.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/entry_stack.h"
#include "authorize/authorizer.h"
#include "cedar/names.h"
#include "interpreter/log_parse.h"

namespace kestrum {

namespace {

constexpr std::string_view REPORT_LINE = "@{} (time point {}): {}";
// Room reserved per trace line, so that the report is seldom copied as it
// grows: a report line is 21 bytes and the digits of its time point and
// position, which this covers up to about ten digits each.
constexpr std::size_t REPORT_LINE_GUESS = 40;

// The type of an entity by its uid text, read by the policy engine's uid
// parser, so that every id it reads (`User::"a::"`, escaped quotes) finds
// its type; empty for a text it does not read.
std::string uid_type(std::string_view uid_text) {
    auto uid = cedar::EntityUid::parse(uid_text);
    return uid ? uid->type.to_string() : std::string();
}

}  // namespace

void read_recorded_event(TraceEvent& event, const RequestTypes& types) {
    // The context as a host's request is read; a response's output too, so
    // that a set it holds is one value to the history however written.
    const auto* declared = types.action(event.action_path, event.action_id);
    if (declared != nullptr && declared->reading) read_request_context(event, *declared->reading);
    for (auto& [uid_text, entry] : event.entities) {
        if (const InputReading* reading = types.entity_attributes(uid_type(uid_text))) {
            read_typed_fields(entry.attributes, *reading);
        }
    }
}

namespace {

std::expected<std::string, Error> replay_here(CompiledProgram program, std::string_view trace_text) {
    // The program is prepared once, so the history need keep only what its
    // monitors read.
    Authorizer authorizer = Authorizer::create(std::move(program), HistoryTemporalEngine::Monitors::Fixed);
    std::string report;
    report.reserve(REPORT_LINE_GUESS * static_cast<std::size_t>(std::count(trace_text.begin(), trace_text.end(), '\n') + 1));
    TraceReader reader(trace_text);
    for (std::size_t position = 0;; ++position) {
        auto event = reader.next();
        if (!event) return std::unexpected(Error(Error::TraceParse{std::move(event.error())}));
        if (!*event) break;
        TraceEvent& recorded = **event;
        // Before the history keeps any of it: Cedar, the monitors and the
        // scripts all read the event's values as declared.
        read_recorded_event(recorded, authorizer.request_types());
        const auto response = authorizer.authorize(recorded);
        if (!response) continue;
        if (!report.empty()) report += '\n';
        fmt::format_to(std::back_inserter(report), REPORT_LINE, (*event)->timepoint, position,
                       response->decision == Decision::Allow);
    }
    return report;
}

}  // namespace

std::expected<std::string, Error> replay_trace(CompiledProgram&& program, std::string_view trace_text) {
    // Trace values, the program and the history are walked as deep as they
    // nest, and the program is dropped where it was walked.
    return run_entry([&] { return replay_here(std::move(program), trace_text); });
}

std::expected<std::string, Error> replay_trace(const CompiledProgram& program, std::string_view trace_text) {
    return run_entry([&] { return replay_here(program, trace_text); });
}

}  // namespace kestrum
