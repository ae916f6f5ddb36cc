// Time per event of a replay whose monitor nests look-backs, through
// `replay_trace` with the built-in event schema: every event at time point
// 0 (so every window holds the whole history, as in live use), every tenth
// event a request (a decision), the others responses.
//
// Usage: nested_lookbacks_bench CONDITION EVENTS [PRINCIPALS] [RUNS] [TIME]
// CONDITION: the rows of README.md, 4 the `move` example (EVENTS - 1 `pay`
// responses, then one `pay` request). TIME, when given, replaces the row's
// own time points (see `TimeMode`). Prints the best microseconds per event
// over RUNS runs (default 3), what the decisions came to (their number, how
// many allowed and a digest of the report, so that two builds' answers can be
// compared) and the last report line.
//
// The same source is built against this tree and against a baseline build
// (run.sh), so the two are compared side by side in one run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "api/compile.h"
#include "authorize/replay.h"
#include "defaults.h"
#include "service_schema/service_schema.h"

namespace {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action login, view, pay, move, edit appliesTo { principal: User, resource: Doc,
    context: { input: { rid: Long, n: Long, level: Long } } };
)";

// How a row's trace is made.
enum class Trace {
    Plain,         // the first rows: no inputs read
    Keyed,         // request ids never repeating after their ten events, amounts, levels
    Resources,     // a new resource every ten events
    BackAtStart,   // one step back in time at the start, then time moving on
    NewPrincipals, // each event from a new principal, one login first: schema without pins
};

// Time points that replace a row's own: the modes under which the engine
// must keep its cost when time no longer stands still.
enum class TimeMode {
    Own,       // the row's own: time point 0, or one step back at the start
    Advance,   // one second per event
    BackOnce,  // one step back at the start (the second event), then one second per event
    Jitter,    // one second per event, every 50th event 30 s back
};
constexpr std::string_view TIME_MODE_NAMES[] = {"own", "advance", "back", "jitter"};
constexpr std::int64_t JITTER_PERIOD = 50;
constexpr std::int64_t JITTER_STEP_BACK = 30;

std::int64_t time_point(TimeMode mode, std::size_t event) {
    const auto k = static_cast<std::int64_t>(event);
    switch (mode) {
    case TimeMode::Own: return 0;
    case TimeMode::Advance: return k;
    case TimeMode::BackOnce: return k == 1 ? 0 : k + 1;
    case TimeMode::Jitter: return k % JITTER_PERIOD == JITTER_PERIOD - 1 ? k - JITTER_STEP_BACK : k;
    }
    return 0;
}

struct Row {
    std::string_view condition;
    Trace trace;
};

constexpr Row ROWS[] = {
    {R"(formerly within 1h (Action::"login"::request{} && previous within 1m Action::"view"::response{}))", Trace::Plain},
    {R"((!Action::"login"::request{} since within 1h (Action::"view"::request{} && previous within 1m Action::"pay"::response{})))",
     Trace::Plain},
    {R"(previous within 1h (formerly within 1h (Action::"view"::request{} since within 1m Action::"pay"::response{})))",
     Trace::Plain},
    {R"(formerly within 1h (Action::"login"::request{} && formerly within 1m Action::"pay"::response{}))", Trace::Plain},
    {R"(!(formerly within 1h (Action::"pay"::response{} && formerly within 1h Action::"move"::response{})))", Trace::Plain},
    // The rows of issue 37's table.
    {R"(formerly within 1h (Action::"login"::request{} && previous within 1m Action::"view"::request{ input.rid: context.input.rid }))",
     Trace::Keyed},
    {R"((!Action::"login"::request{ input.rid: context.input.rid } since within 1h (Action::"view"::request{ input.rid: context.input.rid } && previous within 1m Action::"pay"::response{})))",
     Trace::Keyed},
    {R"(formerly within 1m (Action::"pay"::request{} && context.input.n > 0))", Trace::Keyed},
    {R"(previous within 1h (formerly within 1m (Action::"pay"::request{} && context.input.n > 0)))", Trace::Keyed},
    {R"(previous within 1h (previous within 1h (Action::"view"::request{} && context.input.level > 2)))", Trace::Keyed},
    {R"(formerly within 1h (Action::"edit"::request{} && formerly within 1h (Action::"view"::request{} && formerly within 1h Action::"edit"::request{callerResource: resource})))",
     Trace::Resources},
    {R"(formerly within 1h ((previous within 1h (Action::"view"::request{})) && (formerly within 1h (Action::"edit"::request{}))))",
     Trace::BackAtStart},
    {R"(formerly within 1h ((!Action::"view"::request{callerPrincipal: principal}) since within 1h Action::"login"::request{}))",
     Trace::NewPrincipals},
    // Written out by `condition_text`: past the summaries' depth.
    {"", Trace::Keyed},
    // Forms whose cost per event still grows with the keys kept: three
    // nested levels of keys under a look-back whose operand holds for every
    // key (each key of the top level visited at its events), and levels of
    // keys that do not nest (a key first decided reads the history again).
    {R"(formerly within 1h (Action::"login"::request{} && formerly within 1h (Action::"view"::request{ input.rid: context.input.rid } && formerly within 1h Action::"pay"::request{ input.rid: context.input.rid, input.n: context.input.n })))",
     Trace::Keyed},
    {R"(formerly within 1h (Action::"view"::request{ input.rid: context.input.rid } && formerly within 1h Action::"pay"::request{ input.n: context.input.n }))",
     Trace::Keyed},
};
constexpr int MOVE_EXAMPLE = 4;
constexpr int DEEP_CHAIN = 13;
constexpr int DEEP_CHAIN_LINKS = 70;

// A row's condition: `formerly` of a chain of DEEP_CHAIN_LINKS `&&` for
// DEEP_CHAIN, keyed by the request id and reading its amount.
std::string condition_text(int row) {
    if (row != DEEP_CHAIN) return std::string(ROWS[row].condition);
    std::string chain = R"(Action::"login"::request{})";
    for (int k = 0; k < DEEP_CHAIN_LINKS; ++k) {
        chain += k % 2 == 0 ? R"( && !(previous within 1m Action::"view"::request{ input.rid: context.input.rid }))"
                            : R"( && !(!(formerly within 1m Action::"pay"::request{}) && !(Action::"login"::response{} && context.input.n > 0)))";
    }
    return fmt::format("formerly within 1h ({})", chain);
}

// The built-in event schema without its pin.
std::string unpinned_schema() {
    std::string text(kestrum::DEFAULT_EVENT_SCHEMA);
    const std::string_view pinned = "pin callerPrincipal: principalType(A) = principal";
    for (std::size_t at = text.find(pinned); at != std::string::npos; at = text.find(pinned)) {
        text.replace(at, pinned.size(), "callerPrincipal: principalType(A)");
    }
    return text;
}

struct Call {
    std::string_view action;
    std::string_view kind;
    std::size_t principal = 0;
    std::size_t resource = 0;
    std::size_t rid = 0, n = 0, level = 0;
    std::int64_t time = 0;
};

std::string line(const Call& c) {
    const std::string input = fmt::format("input: {{rid: {}, n: {}, level: {}}}", c.rid, c.n, c.level);
    return fmt::format(
        R"(@{0} scope(principal: User::"u{1}", resource: Doc::"d{2}") request_context({3}) Action::"{4}"::{5}({3}, )"
        R"(callerPrincipal: User::"u{1}", callerResource: Doc::"d{2}", requestId: "r", sessionId: "s"))"
        "\n",
        c.time, c.principal, c.resource, input, c.action, c.kind);
}

std::string trace(int row, std::size_t events, std::size_t principals, TimeMode mode) {
    std::string text;
    if (row == MOVE_EXAMPLE) {
        for (std::size_t k = 0; k + 1 < events; ++k) text += line({"pay", "response"});
        text += line({"pay", "request"});
        return text;
    }
    constexpr std::string_view ACTIONS[] = {"login", "view", "pay"};
    constexpr std::string_view EDITING[] = {"edit", "view", "pay"};
    const Trace kind = ROWS[row].trace;
    for (std::size_t k = 0; k < events; ++k) {
        const std::size_t pick = (k * 7 + k / 3) % 3;
        Call c;
        c.action = kind == Trace::Resources || kind == Trace::BackAtStart ? EDITING[pick] : ACTIONS[pick];
        c.kind = k % 10 == 9 ? "request" : (kind == Trace::Plain ? "response" : (k % 2 == 0 ? "request" : "response"));
        c.principal = (k / 10) % principals;
        c.rid = k / 10;
        c.n = k % 3;
        c.level = k % 5;
        if (kind == Trace::Resources) c.resource = k / 10;
        c.time = time_point(mode == TimeMode::Own && kind == Trace::BackAtStart ? TimeMode::BackOnce : mode, k);
        if (kind == Trace::NewPrincipals) {
            c.principal = k;
            c.action = k == 0 ? "login" : ACTIONS[1 + pick % 2];
        }
        text += line(c);
    }
    return text;
}

// FNV-1a of the report: equal reports give equal digests.
std::uint64_t digest(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash;
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) {
        ++found;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONDITION EVENTS [PRINCIPALS] [RUNS] [own|advance|back|jitter]\n", argv[0]);
        return 2;
    }
    const int condition = std::atoi(argv[1]);
    const auto events = static_cast<std::size_t>(std::atol(argv[2]));
    const auto principals = static_cast<std::size_t>(argc > 3 ? std::max(1L, std::atol(argv[3])) : 1L);
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    const std::string_view mode_name = argc > 5 ? argv[5] : "own";
    const auto* const mode_at = std::find(std::begin(TIME_MODE_NAMES), std::end(TIME_MODE_NAMES), mode_name);
    if (condition < 0 || condition >= static_cast<int>(std::size(ROWS)) || events == 0 ||
        mode_at == std::end(TIME_MODE_NAMES)) {
        return 2;
    }
    const auto mode = static_cast<TimeMode>(mode_at - std::begin(TIME_MODE_NAMES));
    const std::string policy =
        fmt::format("permit(principal, action, resource) when {{ temporal {{ {} }} }};", condition_text(condition));
    kestrum::ServiceSchema service = kestrum::default_service_schema();
    if (ROWS[condition].trace == Trace::NewPrincipals) {
        auto unpinned = kestrum::build_service_schema(std::move(kestrum::SchemaBuilder{}.event_schema_str(unpinned_schema())));
        if (!unpinned) {
            std::fprintf(stderr, "schema: %s\n", unpinned.error().display().c_str());
            return 1;
        }
        service = *std::move(unpinned);
    }
    const std::string text = trace(condition, events, principals, mode);
    double best = 0;
    std::string report_text;
    for (int run = 0; run < runs; ++run) {
        auto program = kestrum::compile(policy, service, SCHEMA);
        if (!program) {
            std::fprintf(stderr, "compile: %s\n", program.error().display().c_str());
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        auto report = kestrum::replay_trace(*std::move(program), text);
        const auto stop = std::chrono::steady_clock::now();
        if (!report) {
            std::fprintf(stderr, "replay: %s\n", report.error().display().c_str());
            return 1;
        }
        const double us = std::chrono::duration<double, std::micro>(stop - start).count() / static_cast<double>(events);
        best = run == 0 ? us : std::min(best, us);
        report_text = *std::move(report);
    }
    const std::size_t last_at = report_text.rfind('\n');
    const std::string_view last = std::string_view(report_text).substr(last_at == std::string::npos ? 0 : last_at + 1);
    std::printf("%.2f us/event  %zu decisions, %zu allowed, digest %016llx  last: %.*s\n", best,
                report_text.empty() ? 0 : count(report_text, "\n") + 1, count(report_text, "): true"),
                static_cast<unsigned long long>(digest(report_text)), static_cast<int>(last.size()), last.data());
    return 0;
}
