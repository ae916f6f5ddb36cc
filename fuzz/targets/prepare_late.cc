// Monitors prepared after events were observed: the default temporal engine
// and the plain one observe the first trace, then both are given the
// program's monitors, observe the second trace, and are given the monitors
// again in reverse order. After every step both must agree on every
// monitor (the default engine runs alone on programs that are not
// `checkable`). One history, and one per pin key when the program has pins.
//
// Input: policies, "%%", the first trace, "%%", the second trace. With two
// parts the fixed policies stand in for the first; with one, every event is
// observed before the monitors are known.
#include <algorithm>

#include <fmt/format.h>

#include "api/compile.h"
#include "authorize/backends.h"
#include "differential.h"
#include "fixtures.h"
#include "harness.h"
#include "interpreter/log_parse.h"

namespace fuzz {

namespace {

void observe_then_prepare(const kestrum::CompiledProgram& program, const std::vector<kestrum::TraceEvent>& early,
                          const std::vector<kestrum::TraceEvent>& late, bool partitioned) {
    kestrum::HistoryTemporalEngine engine;
    PlainTemporalEngine plain;
    const bool checked = checkable(program);
    std::vector<kestrum::TemporalMonitor> monitors = program.monitors;
    const char* history = "one history";
    if (partitioned) {
        engine.set_partitions(program.universal_pins);
        plain.set_partitions(program.universal_pins);
        monitors = program.scoped_monitors;
        history = "partitioned";
    }
    auto judge = [&](const std::string& where) {
        if (checked) {
            check_same_results(engine, plain, where);
        } else {
            (void)engine.evaluate_monitors();
        }
    };
    std::size_t observed = 0;
    auto observe = [&](const kestrum::TraceEvent& event, const char* phase) {
        engine.observe(event);
        plain.observe(event);
        judge(fmt::format("{}, {} event {}", history, phase, observed++));
    };
    auto prepare = [&](const char* phase) {
        (void)engine.prepare(monitors, program.schema, {});
        (void)plain.prepare(monitors, program.schema, {});
        if (observed > 0) judge(fmt::format("{}, {}", history, phase));
    };
    for (const kestrum::TraceEvent& event : early) observe(event, "before the monitors,");
    prepare("monitors prepared late");
    for (const kestrum::TraceEvent& event : late) observe(event, "after the monitors,");
    std::reverse(monitors.begin(), monitors.end());
    prepare("monitors prepared again, reversed");
}

std::optional<std::vector<kestrum::TraceEvent>> read_trace(std::string_view text) {
    auto events = kestrum::parse_trace(text);
    if (!events) return std::nullopt;
    return *std::move(events);
}

}  // namespace

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    const auto parts = split_parts(input, 3);
    std::optional<kestrum::CompiledProgram> compiled;
    if (parts.size() == 3) {
        auto program = kestrum::compile(parts[0], environment, POLICY_SCHEMA);
        if (!program) return;
        compiled = *std::move(program);
    }
    const kestrum::CompiledProgram& program = compiled ? *compiled : fixed_program();
    const std::size_t first = parts.size() == 3 ? 1 : 0;
    auto early = read_trace(parts[first]);
    auto late = first + 1 < parts.size() ? read_trace(parts[first + 1]) : std::vector<kestrum::TraceEvent>{};
    if (!early || !late || early->size() + late->size() > MAX_CHECKED_EVENTS) return;
    observe_then_prepare(program, *early, *late, false);
    if (!program.universal_pins.empty()) observe_then_prepare(program, *early, *late, true);
}

}  // namespace fuzz
