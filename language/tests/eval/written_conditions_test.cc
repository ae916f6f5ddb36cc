// Conditions as users write them, read by the block reader and judged at every
// position of a trace read by the trace reader: the whole road the evaluator
// sits on, in the surface syntax.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "defaults.h"
#include "extension/temporal/blocks.h"
#include "interpreter/bindings.h"
#include "interpreter/eval.h"
#include "interpreter/log_parse.h"
#include "macros/expand.h"
#include "parser/parse.h"

namespace kestrum {
namespace written_conditions_test {

constexpr const char* TRACE = R"(@0 S::A::"login"::request(user: "bob", n: 3)
@30 S::A::"pay"::request(user: "bob", n: 7)
@60 S::A::"pay"::request(user: "eve", n: 7)
@90 S::A::"pay"::request(user: "bob", n: 9)
@200 S::A::"logout"::request(user: "bob")
)";

// "1" or "0" per position: the block judged at i over events 0..i.
std::string judge_everywhere(const std::string& block_text, const std::string& trace_text) {
    // The block is read from the whole text, so the reader sees the span from 0 to its end.
    auto block = parse_temporal_block(block_text, 0, block_text.size());
    // Errors come back as text rather than stopping the test, so a bad block or trace shows its
    // message inside the EXPECT_EQ failure for that case.
    if (!block) return "block error: " + block.error().message;
    auto events = parse_trace(trace_text);
    if (!events) return "trace error: " + events.error();
    const History trace(*events);
    std::string out;
    // Output has one character per trace position. Each position is judged against its own prefix
    // of the trace.
    for (std::size_t i = 0; i < trace.size(); ++i) {
        // Taking the first i+1 events keeps later events out of reach, so `formerly`, `count` and
        // `sum` at position i see only what came before or at it.
        const History history = trace.first(i + 1);
        // Position i is the decided event. Its bindings supply the names the condition reads from
        // that event.
        out += eval(history, i, event_bindings(history, i), block->condition) ? '1' : '0';
    }
    return out;
}

// The trace has a login at 0s, payments of 7, 7 and 9 at 30s, 60s and 90s, and a logout at 200s.
// The 30s, 1m and 1h windows each split these positions differently.
TEST(WrittenConditions, JudgedAtEveryPositionOfATrace) {
    struct Case {
        const char* block;
        const char* expected;
    };
    // Worked traces: `previous within 30s` pay is 1 at 60s and 90s, because the prior pay is 30s
    // back, and 0 at 200s, where the gap is 110s. `since` fails only at 200s, where the decided
    // event is not a pay. The users counted reach 2 when eve pays at 60s. Summing over (n, t) rows
    // gives 7+7+9 = 23, while rows keyed by n alone merge the two 7s into 16. The `!` case fails
    // only at 90s, where x = 9 > 8. The count of payment times reaches 3 at 90s.
    const Case cases[] = {
        // The window's edge (60s) is inside.
        {R"(formerly within 1m S::A::"login"::request {})", "11100"},
        {R"(previous within 30s S::A::"pay"::request {})", "00110"},
        {R"(S::A::"pay"::request {} since within 1h S::A::"login"::request {})", "11110"},
        {R"((count for (u: String). where (formerly within 1h S::A::"pay"::request { user: u })) >= 2)", "00111"},
        // Two payments of 7 at different positions both count.
        {R"((sum n for (n: Long), (t: Timepoint). where (formerly within 1h (S::A::"pay"::request { n: n } && tp(t)))) == 23)",
         "00011"},
        {R"((sum n for (n: Long). where (formerly within 1h S::A::"pay"::request { n: n })) == 16)", "00011"},
        {R"(exists (u: String). (S::A::"pay"::request { user: u } && formerly within 1h S::A::"login"::request { user: u }))",
         "01010"},
        // Under `!` the body is judged by eval: the predicate's x reaches
        // `x > 8` only through the enclosing row, not through the inner `&&`.
        {R"(exists (x: Long). (S::A::"pay"::request { n: x } && !((S::A::"pay"::request { n: x } && S::A::"pay"::request {}) && x > 8)))",
         "01100"},
        {R"(exists (c: Long). ((count for (t: Timepoint). where (formerly within 1h (S::A::"pay"::request {} && tp(t)))) == c && c > 2))",
         "00011"},
    };
    // The block text is attached to each failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(judge_everywhere(c.block, TRACE), c.expected) << c.block;
}

// Principal, entity attributes and context come from the decided event, not from the event a
// `formerly` clause matched.
TEST(WrittenConditions, ContextAndScopeNameTheDecidedEvent) {
    const std::string trace = R"(@0 scope(principal: User::"alice") Shop::Action::"login"::request(user: "alice", dept: "eng")
@5 scope(principal: User::"bob") entities(User::"bob": {dept: "ops"}) Shop::Action::"login"::request(user: "bob", dept: "eng")
@9 scope(principal: User::"alice") entities(User::"alice": {dept: "eng"}) request_context(input: {limit: 2}) Shop::Action::"pay"::request(amount: 2)
@9 scope(principal: User::"bob") entities(User::"bob": {dept: "ops"}) request_context(input: {limit: 5}) Shop::Action::"pay"::request(amount: 2)
)";
    // Only position 2 holds. There, alice's entity dept is "eng", matching her login. At position
    // 3, bob's entity dept "ops" does not match his login's "eng". At position 0, alice has no
    // entity attributes.
    EXPECT_EQ(judge_everywhere(R"(formerly within 1h Shop::Action::"login"::request { user: principal.id, dept: principal.dept })",
                               trace),
              "0010");
    // Both pays share time 9. Only the one whose context limit is 2 matches its amount of 2; the
    // other has limit 5.
    EXPECT_EQ(judge_everywhere(R"(Shop::Action::"pay"::request { amount: context.input.limit })", trace), "0010");
}


// The condition of a policy whose `when` body is one `temporal` block, with
// the built-in macro library expanded into it.
std::expected<TemporalCondition, std::string> expanded_block(const std::string& policy) {
    // The policy and the default library are parsed separately. A parse failure reports only its
    // first message.
    auto file = parse_policy_source(policy);
    if (!file) return std::unexpected(file.error().front().message);
    auto library = parse_policy_source(DEFAULT_MACROS);
    if (!library) return std::unexpected(library.error().front().message);
    ExpandOptions options;
    // Library definitions are merged into the file's own before expansion, so the file's macro
    // calls resolve against both.
    options.own_definitions = merge_macro_library(*file, std::move(library->macro_defs));
    // Expansion runs before the body is read, because the condition returned below is read from
    // `file` after expand_macros has worked on it.
    if (auto expanded = expand_macros(*file, options); !expanded) return std::unexpected(expanded.error().message);
    const auto& body = file->policies.at(0).conditions.at(0).body;
    // std::get throws if the first condition's body is not a temporal block. Each policy built
    // below has exactly one.
    return std::get<Expr::Temporal>(body.kind).block.condition;
}

// Each macro must judge the same as its hand-written form above. For example, `count_within(40s,
// bob pays)` is 1 at 30s, 60s and 90s. At 200s the last bob payment is 110s old, so it is 0.
TEST(WrittenConditions, BuiltInMacrosExpandIntoWhatTheEvaluatorJudges) {
    struct Case {
        const char* block;
        const char* expected;
    };
    const Case cases[] = {
        {R"(count_within(1h, S::A::"pay"::request {}) >= 2)", "00111"},
        {R"(count_within(40s, S::A::"pay"::request { user: "bob" }) >= 1)", "01110"},
        {R"(sum_within(n, 1h, S::A::"pay"::request { n: n }) == 23)", "00011"},
        {R"(count_distinct_within(u, 1h, S::A::"pay"::request { user: u }) == 2)", "00111"},
    };
    auto events = parse_trace(TRACE);
    ASSERT_TRUE(events) << events.error();
    const History trace(*events);
    for (const auto& c : cases) {
        // The block is wrapped as the only `when` body of a permit policy, which is the shape
        // expanded_block reads.
        const std::string policy = std::string("permit(principal, action, resource) when { temporal { ") + c.block + " } };";
        auto condition = expanded_block(policy);
        ASSERT_TRUE(condition) << c.block << ": " << condition.error();
        std::string judged;
        for (std::size_t i = 0; i < trace.size(); ++i) {
            const History history = trace.first(i + 1);
            judged += eval(history, i, event_bindings(history, i), *condition) ? '1' : '0';
        }
        // On failure, the expanded condition is printed so the macro's output can be compared with
        // the expectation.
        EXPECT_EQ(judged, c.expected) << c.block << "\n" << print_condition(*condition);
    }
}

}  // namespace
}  // namespace kestrum
