// Time per event of a replay whose monitor nests look-backs, through
// `replay_trace` with the built-in event schema: every event at time point
// 0 (so every window holds the whole history, as in live use), every tenth
// event a request (a decision), the others responses.
//
// Usage: nested_lookbacks_bench CONDITION EVENTS [PRINCIPALS] [RUNS]
// CONDITION: 0-3 the rows of the table in README.md, 4 the `move` example
// (EVENTS - 1 `pay` responses, then one `pay` request). Prints the best
// microseconds per event over RUNS runs (default 3) and the last report line.
//
// The same source is built against this tree and against a baseline build
// (run.sh), so the two are compared side by side in one run.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "api/compile.h"
#include "authorize/replay.h"
#include "service_schema/service_schema.h"

namespace {

constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action login, view, pay, move appliesTo { principal: User, resource: Doc };
)";

constexpr std::string_view CONDITIONS[] = {
    R"(formerly within 1h (Action::"login"::request{} && previous within 1m Action::"view"::response{}))",
    R"((!Action::"login"::request{} since within 1h (Action::"view"::request{} && previous within 1m Action::"pay"::response{})))",
    R"(previous within 1h (formerly within 1h (Action::"view"::request{} since within 1m Action::"pay"::response{})))",
    R"(formerly within 1h (Action::"login"::request{} && formerly within 1m Action::"pay"::response{}))",
    R"(!(formerly within 1h (Action::"pay"::response{} && formerly within 1h Action::"move"::response{})))",
};
constexpr int MOVE_EXAMPLE = 4;

std::string line(std::string_view action, std::string_view kind, std::size_t principal) {
    return fmt::format(
        R"(@0 scope(principal: User::"u{0}", resource: Doc::"d") Action::"{1}"::{2}(callerPrincipal: User::"u{0}", )"
        R"(callerResource: Doc::"d", requestId: "r", sessionId: "s"))"
        "\n",
        principal, action, kind);
}

std::string trace(int condition, std::size_t events, std::size_t principals) {
    std::string text;
    if (condition == MOVE_EXAMPLE) {
        for (std::size_t k = 0; k + 1 < events; ++k) text += line("pay", "response", 0);
        text += line("pay", "request", 0);
        return text;
    }
    constexpr std::string_view ACTIONS[] = {"login", "view", "pay"};
    for (std::size_t k = 0; k < events; ++k) {
        const std::string_view action = ACTIONS[(k * 7 + k / 3) % 3];
        text += line(action, k % 10 == 9 ? "request" : "response", (k / 10) % principals);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CONDITION EVENTS [PRINCIPALS] [RUNS]\n", argv[0]);
        return 2;
    }
    const int condition = std::atoi(argv[1]);
    const auto events = static_cast<std::size_t>(std::atol(argv[2]));
    const auto principals = static_cast<std::size_t>(argc > 3 ? std::max(1L, std::atol(argv[3])) : 1L);
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
    if (condition < 0 || condition > MOVE_EXAMPLE || events == 0) return 2;
    const std::string policy =
        fmt::format("permit(principal, action, resource) when {{ temporal {{ {} }} }};", CONDITIONS[condition]);
    const std::string text = trace(condition, events, principals);
    double best = 0;
    std::string last;
    for (int run = 0; run < runs; ++run) {
        auto program = kestrum::compile(policy, kestrum::default_service_schema(), SCHEMA);
        if (!program) {
            std::fprintf(stderr, "compile: %s\n", program.error().display().c_str());
            return 1;
        }
        const auto start = std::chrono::steady_clock::now();
        auto report = kestrum::replay_trace(*std::move(program), text);
        const auto stop = std::chrono::steady_clock::now();
        if (!report) return 1;
        const double us = std::chrono::duration<double, std::micro>(stop - start).count() / static_cast<double>(events);
        best = run == 0 ? us : std::min(best, us);
        last = report->substr(report->rfind('\n') == std::string::npos ? 0 : report->rfind('\n') + 1);
    }
    std::printf("%.2f us/event  last: %s\n", best, last.c_str());
    return 0;
}
