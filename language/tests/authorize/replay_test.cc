// Replay reads, decides and reports one event at a time; it must report
// exactly what deciding the whole parsed trace in one go reports, and a bad
// line anywhere must still mean an error and no report.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "interpreter/log_parse.h"

namespace kestrum {
namespace {

constexpr std::string_view SCHEMA = R"(
entity User { level: Long };
entity Doc;
action view appliesTo { principal: User, resource: Doc, context: { input: { n: Long } } };
action edit appliesTo { principal: User, resource: Doc };
)";

// Decisions that depend on the history (counts, the previous event, a
// monitor keyed by the request's own input) and on the line's entities.
constexpr std::string_view POLICIES = R"(
permit(principal, action == Action::"view", resource) when {
    temporal { (count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) < 4 }
};
permit(principal, action == Action::"edit", resource) when { principal.level > 1 };
forbid(principal, action, resource) when {
    temporal { previous within 1h Action::"view"::error {} }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { formerly within 1m Action::"view"::response { input.n: context.input.n } }
};
)";

CompiledProgram compiled() {
    auto program = compile(POLICIES, default_service_schema(), SCHEMA);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error().display());
    return program ? *std::move(program) : CompiledProgram{};
}

std::string shown(const std::expected<std::string, Error>& report) {
    return report ? *report : "error: " + report.error().display();
}

// Replay as plainly as it can be said: the whole trace parsed, then every
// event decided in order.
std::string replayed_whole(std::string_view text) {
    auto events = parse_trace(text);
    if (!events) return "error: " + Error(Error::TraceParse{events.error()}).display();
    Authorizer authorizer = Authorizer::create(compiled());
    std::vector<std::string> lines;
    for (std::size_t position = 0; position < events->size(); ++position) {
        const auto response = authorizer.authorize((*events)[position]);
        if (!response) continue;
        lines.push_back(fmt::format("@{} (time point {}): {}", (*events)[position].timepoint, position,
                                    response->decision == Decision::Allow));
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// A trace of every shape replay meets: time points out of order and
// negative, every event kind, lines without a principal or with entities,
// blank lines, carriage returns and sometimes a byte-order mark.
std::string varied_trace(std::mt19937& rng, int lines) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static constexpr const char* USERS[] = {R"(User::"alice")", R"(User::"bob")", R"(User::"carol")"};
    static constexpr const char* KINDS[] = {"request", "request", "request", "request", "response", "error"};
    std::string text = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
    std::int64_t time = pick(200) - 100;
    for (int k = 0; k < lines; ++k) {
        time += pick(10) == 0 ? -pick(4000) : pick(900);
        const char* user = USERS[pick(3)];
        const bool view = pick(3) != 0;
        const int n = pick(4);
        fmt::format_to(std::back_inserter(text), "@{} ", time);
        if (pick(8) != 0) {
            fmt::format_to(std::back_inserter(text), R"(scope(principal: {}, resource: Doc::"d1") )", user);
        } else {
            text += R"(scope(resource: Doc::"d1") )";
        }
        if (pick(3) == 0) fmt::format_to(std::back_inserter(text), "entities({}: {{level: {}}}) ", user, pick(4));
        if (view) fmt::format_to(std::back_inserter(text), "request_context(input: {{n: {}}}) ", n);
        fmt::format_to(std::back_inserter(text), R"(Action::"{}"::{}({}callerPrincipal: {}))", view ? "view" : "edit",
                       KINDS[pick(6)], view ? fmt::format("input: {{n: {}}}, ", n) : "", user);
        text += pick(5) == 0 ? "\r\n" : "\n";
        if (pick(10) == 0) text += "  \n";
    }
    return text;
}

TEST(Replay, ReportsWhatDecidingTheWholeTraceReports) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        const std::string trace = varied_trace(rng, 150);
        const std::string expected = replayed_whole(trace);
        ASSERT_FALSE(expected.starts_with("error")) << expected;
        EXPECT_EQ(shown(replay_trace(compiled(), trace)), expected) << "seed " << seed;
    }
}

// Decisions are made line by line, yet a bad line gives the reader's error
// and no report, wherever it stands.
TEST(Replay, BadLineAnywhereGivesTheReadersErrorAlone) {
    struct Case {
        int at;  // the bad line's index among the good ones; -1 for after the last
        std::string bad;
        std::string error;
    };
    const Case cases[] = {
        {0, "not an event", "timepoint must start with `@`"},
        {20, "@5 Action::\"view\"::request(a: 1, a: 2)", "duplicate field `a`"},
        {-1, "@5", "expected whitespace after timestamp"},
    };
    for (const Case& c : cases) {
        std::mt19937 rng(99);
        std::string good = varied_trace(rng, 40);
        std::vector<std::string> lines;
        for (std::size_t start = 0; start < good.size();) {
            const auto end = good.find('\n', start);
            lines.push_back(good.substr(start, end - start));
            start = end + 1;
        }
        const std::size_t at = c.at < 0 ? lines.size() : static_cast<std::size_t>(c.at);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), c.bad);
        const std::string trace = fmt::format("{}", fmt::join(lines, "\n"));
        const auto report = replay_trace(compiled(), trace);
        ASSERT_FALSE(report.has_value()) << c.bad;
        EXPECT_EQ(report.error().kind(), Error::Kind::TraceParse);
        EXPECT_EQ(report.error().display(), fmt::format("trace parse: line {}: {}", at + 1, c.error));
        EXPECT_EQ(shown(report), replayed_whole(trace));
    }
}

}  // namespace
}  // namespace kestrum
