// Replay reads the trace twice: a first pass that only reads every line, so
// that a bad line anywhere means no decision at all rather than a partial
// report, then a second that reads, decides and reports event by event.
// Holding one parsed event at a time keeps memory to the history's compact
// store and the report, however long the trace.
#include "authorize/replay.h"

#include <fmt/format.h>

#include "authorize/authorizer.h"
#include "base/internal_error.h"
#include "interpreter/log_parse.h"

namespace kestrum {

namespace {

constexpr std::string_view REPORT_LINE = "@{} (time point {}): {}";

// The report's length were every event decided false (the longer word): an
// upper bound, so the report is allocated once rather than grown by copies.
std::expected<std::size_t, std::string> checked_report_bound(std::string_view trace_text) {
    TraceReader reader(trace_text);
    std::size_t bound = 0;
    for (std::size_t position = 0;; ++position) {
        auto event = reader.next();
        if (!event) return std::unexpected(std::move(event.error()));
        if (!*event) return bound;
        bound += fmt::formatted_size(REPORT_LINE, (*event)->timepoint, position, false) + 1;
    }
}

}  // namespace

std::expected<std::string, Error> replay_trace(CompiledProgram program, std::string_view trace_text) {
    auto bound = checked_report_bound(trace_text);
    if (!bound) return std::unexpected(Error(Error::TraceParse{std::move(bound.error())}));

    // The program is prepared once, so the history need keep only what its
    // monitors read.
    Authorizer authorizer = Authorizer::create(std::move(program), HistoryTemporalEngine::Monitors::Fixed);
    std::string report;
    report.reserve(*bound);
    TraceReader reader(trace_text);
    for (std::size_t position = 0;; ++position) {
        auto event = reader.next();
        if (!event) base::internal_error("a trace that read once reads again");
        if (!*event) break;
        const auto response = authorizer.authorize(**event);
        if (!response) continue;
        if (!report.empty()) report += '\n';
        fmt::format_to(std::back_inserter(report), REPORT_LINE, (*event)->timepoint, position,
                       response->decision == Decision::Allow);
    }
    return report;
}

}  // namespace kestrum
