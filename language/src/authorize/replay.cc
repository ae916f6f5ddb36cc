// Replay: the trace is read whole first, so a bad line anywhere means no
// decision at all rather than a partial report.
#include "authorize/replay.h"

#include <fmt/format.h>

#include "authorize/authorizer.h"
#include "interpreter/log_parse.h"

namespace kestrum {

namespace {

constexpr std::string_view REPORT_LINE = "@{} (time point {}): {}";

}  // namespace

std::expected<std::string, Error> replay_trace(CompiledProgram program, std::string_view trace_text) {
    auto events = parse_trace(trace_text);
    if (!events) return std::unexpected(Error(Error::TraceParse{std::move(events.error())}));

    Authorizer authorizer = Authorizer::create(std::move(program));
    std::string report;
    for (std::size_t position = 0; position < events->size(); ++position) {
        const TraceEvent& event = (*events)[position];
        const auto response = authorizer.authorize(event);
        if (!response) continue;
        if (!report.empty()) report += '\n';
        fmt::format_to(std::back_inserter(report), REPORT_LINE, event.timepoint, position,
                       response->decision == Decision::Allow);
    }
    return report;
}

}  // namespace kestrum
