/*
 * Tests check_temporal_monitors, which checks parsed temporal monitors against the app Cedar
 * schema and an expanded event schema and returns findings with a message and a source span. The
 * helpers build the CheckContext, reduce findings to their messages and spell the "does not vary"
 * message for each syntactic place. The cases cover which conjuncts and operator bodies must
 * depend on the current timepoint, the fixed order in which kinds of findings are reported,
 * per-action typing of context fields and `tp` binders, how repeated findings across actions are
 * merged, raw action id lookup, the `max_window` cap, and very deep condition trees.
 */
#include "validate/temporal_checker.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "defaults.h"
#include "validate_test_util.h"

namespace kestrum {
namespace temporal_checker_test {

using testing::app_schema;
using testing::events_of;
using testing::monitor_of;

const ExpandedEventSchema& default_events() {
    // The schema is parsed once into a function-local static. That lets check's default argument
    // bind to it by reference for the whole test run.
    static const ExpandedEventSchema events = events_of(DEFAULT_EVENT_SCHEMA);
    return events;
}

std::vector<TemporalFinding> check(const std::vector<TemporalMonitor>& monitors,
                                 const ExpandedEventSchema& events = default_events()) {
    // Every check runs against the shared app schema. Finding spans come from the monitors' own
    // offsets, as the span tests below show.
    const CheckContext context{app_schema(), events, share_source("")};
    return check_temporal_monitors(monitors, context);
}

std::vector<std::string> messages(const std::vector<TemporalFinding>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.message);
    return out;
}

std::string no_vary(std::string_view where) {
    // Only the place changes between the "does not vary" messages, so each expected message is
    // built from its place.
    return fmt::format("{} does not vary with the current timepoint; it monitors nothing", where);
}

const std::string CONJUNCT = no_vary("this `when`/`unless` conjunct");
const std::string OPERATOR_BODY = no_vary("this temporal operator's body");
const std::string AGGREGATE_BODY = no_vary("the `where` body of the aggregation");
// The request-event predicate of App's read action. The tests format it into conditions that bind
// `input.amount` to a variable.
const char* const READ = "App::Action::\"read\"::request";

TEST(ConjunctsVary, Findings) {
    struct Case {
        std::string text;
        std::vector<std::string> messages;
    };
    // A conjunct reading only `context` is flagged, while a predicate binding `x` makes a
    // comparison on `x` vary. A negated predicate binds nothing, so its conjunct is flagged.
    // `tp(t)` in a `where` body makes the aggregation vary, and comparing with an `exists`
    // variable counts as varying. With `since`, each side is judged separately.
    const std::vector<Case> cases = {
        {"context.input.amount == 5", {CONJUNCT}},
        {"formerly within 1h context.input.amount == 5", {OPERATOR_BODY}},
        {fmt::format("{} {{ input.amount: x }} && x == 5", READ), {}},
        {fmt::format("formerly within 1h {} {{ input.amount: x }} && x > 5", READ), {}},
        {fmt::format("!{} {{ input.amount: x }} && x > 5", READ), {CONJUNCT}},
        {"(count for (t: Timepoint). where (context.input.amount == 1)) > 1", {AGGREGATE_BODY}},
        {"(count for (t: Timepoint). where (tp(t))) > 1", {}},
        {"1 < (sum v for (v: Long), (t: Timepoint). where (tp(t) && v > 2))", {}},
        {"!(context.input.amount == 1 && tp(t))", {}},
        {"exists (n: Long). formerly within 1h context.input.amount == 1", {OPERATOR_BODY}},
        {"exists (n: Long). context.input.amount == 1", {no_vary("the body of the `exists`")}},
        {"exists (n: Long). context.input.amount == n", {}},
        {"context.input.amount == 1 since within 1h context.input.amount == 2",
         {no_vary("the left side of `since`"), no_vary("the right side of `since`")}},
        {"x == [1, [y]]", {CONJUNCT}},
    };
    for (const auto& c : cases) EXPECT_EQ(messages(check({monitor_of(c.text)})), c.messages) << c.text;
}

// `a || b`: the reader has no disjunction; macro expansion can make one.
TemporalMonitor disjunction(std::string_view left, std::string_view right) {
    TemporalMonitor monitor = monitor_of(left);
    TemporalCondition right_side = testing::condition_of(right);
    // The Or node's span runs from 0 to the end of the right side, since the two sides come from
    // separate parses.
    const std::uint64_t end = right_side.end;
    monitor.condition = TemporalCondition(
        TemporalCondition::Or{std::move(monitor.condition), std::move(right_side)}, 0, end);
    return monitor;
}

TEST(ConjunctsVary, DisjunctionsVaryOnlyWhenBothSidesDo) {
    // One non-varying side makes the whole disjunction a non-varying conjunct, even though `tp(t)`
    // on the other side varies.
    EXPECT_EQ(messages(check({disjunction("context.input.amount == 1", "tp(t)")})),
              std::vector<std::string>{CONJUNCT});
    EXPECT_TRUE(messages(check({disjunction("tp(u)", "tp(t)")})).empty());
    // Variables bound on either side are current.
    TemporalMonitor bound = disjunction(fmt::format("{} {{ input.amount: x }}", READ), "tp(t)");
    TemporalCondition compare = testing::condition_of("x > 5");
    // `x > 5` becomes a second conjunct via And. It passes only if `x`, bound inside the left
    // disjunct, counts as current.
    bound.condition = TemporalCondition(TemporalCondition::And{std::move(bound.condition), std::move(compare)}, 0, 0);
    EXPECT_TRUE(messages(check({bound})).empty());
}

TEST(ConjunctsVary, FindingsSpanTheirPartsInTheSource) {
    //                         0         1         2         3         4
    //                         0123456789012345678901234567890123456789012345
    const std::string text = "tp(t) && formerly within 1h context.input.amount == 5";
    // The monitor starts at offset 120 and `formerly` sits at index 28 of the text. The
    // operator-body finding therefore spans 148 through 120 plus the text's length.
    const auto errors = check({monitor_of(text, {{"App", "read"}}, 120)});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, OPERATOR_BODY);
    EXPECT_EQ(errors[0].start, 120u + 28);
    EXPECT_EQ(errors[0].end, 120u + text.size());
}

TEST(ConjunctsVary, DeepTreesDoNotExhaustTheStack) {
    // Deeper than the reader allows; macro expansion can build such trees.
    TemporalCondition negated = testing::condition_of("context.input.amount == 1");
    // 100000 nested Not nodes around the only non-varying comparison.
    for (int i = 0; i < 100000; ++i) negated = TemporalCondition(TemporalCondition::Not{std::move(negated)}, 0, 0);
    // That comparison becomes the `formerly` body, so exactly one OPERATOR_BODY finding is
    // expected from the whole tree.
    TemporalCondition chain = TemporalCondition(TemporalCondition::Formerly{WithinSpec{Interval{1, TimeUnit::h}},
                                                                            std::move(negated)},
                                                0, 0);
    for (int i = 0; i < 100000; ++i) {
        chain = TemporalCondition(TemporalCondition::And{std::move(chain), testing::condition_of("tp(t)")}, 0, 0);
    }
    // The long And chain sits under a Not, so it is one conjunct at the root. Its `tp(t)` parts
    // make that conjunct vary, which leaves only the body finding.
    TemporalCondition root = TemporalCondition(TemporalCondition::Not{std::move(chain)}, 0, 0);
    TemporalMonitor monitor = monitor_of("tp(t)");
    monitor.condition = std::move(root);
    EXPECT_EQ(messages(check({monitor})), std::vector<std::string>{OPERATOR_BODY});

    // The same chain at the root: one conjunct each.
    TemporalCondition conjuncts = testing::condition_of("tp(t)");
    for (int i = 0; i < 100000; ++i) {
        conjuncts = TemporalCondition(TemporalCondition::And{std::move(conjuncts), testing::condition_of("tp(t)")}, 0, 0);
    }
    monitor.condition = std::move(conjuncts);
    // Every conjunct is `tp(t)`, so even a 100001-conjunct chain yields no findings.
    EXPECT_TRUE(check({monitor}).empty());
}

TEST(TemporalChecker, PredicateMessageSpansTheBlockAndWindowsTheirOperator) {
    //                         0         1         2         3         4
    //                         01234567890123456789012345678901234567890123456789
    const std::string text = "App::Action::\"nope\"::request {} && formerly within 2d tp(t)";
    // The monitor starts at offset 10. The bad predicate's finding covers the whole text, and the
    // second finding starts at `formerly`, index 35: the 31-character predicate block plus " && ".
    const auto errors = check({monitor_of(text, {{"App", "read"}}, 10)});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message,
              "predicate `App::Action::\"nope\"::request` does not name a declared event (no event kind `request` "
              "derived for action `nope`)");
    EXPECT_EQ(errors[0].start, 10u);
    EXPECT_EQ(errors[0].end, 10u + text.size());
    EXPECT_EQ(errors[1].start, 10u + 35);
    EXPECT_EQ(errors[1].end, 10u + text.size());
}

TEST(TemporalChecker, FindingsComeInStepOrder) {
    const std::string text =
        "App::Action::\"nope\"::request {} && "   // predicate
        "x == App::Usr::\"u\" && "                  // entity literal; also does not vary
        "formerly within 25h context.missing == 1 && "  // window, field access
        "tp(t) && 1 < \"a\" && "                 // typing, does not vary
        "(sum v for (v: String), (t: Timepoint). where (tp(t))) > 1";  // sum
    // Findings come out grouped by checking step rather than by text position: predicates, then
    // windows, entity literals, context field access, the vary check, typing and sums. For
    // example, the window finding precedes the entity literal written before it.
    const auto errors = check({monitor_of(text)});
    const auto got = messages(errors);
    // PrintToString shows every message when the count is wrong.
    ASSERT_EQ(got.size(), 9u) << ::testing::PrintToString(got);
    EXPECT_TRUE(got[0].starts_with("predicate `App::Action::\"nope\"::request`"));
    EXPECT_TRUE(got[1].starts_with("temporal window `25h` exceeds"));
    EXPECT_TRUE(got[2].starts_with("unknown entity type `App::Usr`"));
    EXPECT_EQ(got[3], "action `App::read` has no context field `missing` for `context.missing`");
    EXPECT_EQ(got[4], CONJUNCT);  // x == App::Usr::"u"
    EXPECT_EQ(got[5], OPERATOR_BODY);
    EXPECT_EQ(got[6], CONJUNCT);  // 1 < "a"
    EXPECT_EQ(got[7], "comparison requires numeric operands on both sides, got `int` and `string`");
    EXPECT_EQ(got[8], "cannot sum `v`: sum requires a `Long` summand, but `v` is `String`.");
}

TEST(TemporalChecker, TypingFindingsAreKeptOncePerPlaceFieldAccessPerAction) {
    const std::string text = "tp(t) && context.nothing == \"a\" && formerly within 1h 1 < \"a\"";
    // Field-access findings come once per action, since read and write both lack `nothing`. The
    // identical typing finding for `1 < "a"` comes only once.
    const auto errors = check({monitor_of(text, {{"App", "read"}, {"App", "write"}})});
    EXPECT_EQ(messages(errors), (std::vector<std::string>{
                                    "action `App::read` has no context field `nothing` for `context.nothing`",
                                    "action `App::write` has no context field `nothing` for `context.nothing`",
                                    CONJUNCT,
                                    OPERATOR_BODY,
                                    "comparison requires numeric operands on both sides, got `int` and `string`",
                                }));
}

TEST(TemporalChecker, TypingUsesEachActionsInputTypes) {
    // `amount` is Long on read and String on write; `tp(amount)` is judged per action, once per message.
    const std::string text = "tp(amount)";
    const auto errors = check({monitor_of(text, {{"App", "read"}, {"App", "write"}})});
    EXPECT_EQ(messages(errors),
              (std::vector<std::string>{
                  "`tp(amount)` binds `amount` to the current timepoint, but `amount` is declared `int`; a `tp` "
                  "variable must be declared `Timepoint` in a request for `App::read`",
                  "`tp(amount)` binds `amount` to the current timepoint, but `amount` is declared `string`; a `tp` "
                  "variable must be declared `Timepoint` in a request for `App::write`",
              }));
    // A binder declaration replaces the input field's label.
    EXPECT_TRUE(check({monitor_of("exists (amount: Timepoint). tp(amount)")}).empty());
}

TEST(TemporalChecker, ActionsOutOfScopeOrUnknown) {
    const std::string text = "tp(t) && formerly within 1h (tp(t) && context.input.amount == \"a\" && 1 == \"b\")";
    // No actions: neither field access nor typing.
    EXPECT_TRUE(check({monitor_of(text, {})}).empty());
    // An action the schema lacks: typing runs without an action, so only the literal comparison is reported.
    EXPECT_EQ(messages(check({monitor_of(text, {{"App", "gone"}})})),
              std::vector<std::string>{"equality requires both sides to have the same type, got `int` and `string`"});
    // The scope admits no principal type of write: nothing is examined for it.
    EXPECT_TRUE(check({monitor_of("tp(t) && formerly within 1h (tp(t) && context.nothing == 1)", {{"App", "write"}}, 0,
                                  ScopeFilter{ScopeFilter::Is{"App::Bot"}})})
                    .empty());
    // Beside an unknown action, a finding it shares is said of the rule, whichever comes first; one of
    // the known action alone names it.
    const std::string shared = "formerly within 1h (tp(t) && 1 == \"b\" && context.input.amount == \"a\")";
    // The comparison `1 == "b"` fails under both actions, so it is reported once without an action
    // in either action order. The `context.input.amount` comparison is typed only through read's
    // declaration and names read.
    const std::vector<std::string> beside_unknown = {
        "equality requires both sides to have the same type, got `int` and `string`",
        "equality requires both sides to have the same type, got `int` and `string` in a request for `App::read`",
    };
    EXPECT_EQ(messages(check({monitor_of(shared, {{"App", "read"}, {"App", "gone"}})})), beside_unknown);
    EXPECT_EQ(messages(check({monitor_of(shared, {{"App", "gone"}, {"App", "read"}})})), beside_unknown);
    // With read in scope the context field has a label too: two places, two findings.
    EXPECT_EQ(messages(check({monitor_of(text)})),
              (std::vector<std::string>{
                  "equality requires both sides to have the same type, got `int` and `string`",
                  "equality requires both sides to have the same type, got `int` and `string`",
              }));
}

TEST(TemporalChecker, ActionsAreLookedUpByTheirRawIds) {
    // `c\nd` (backslash, n) declares the field; `c<LF>d` and `q"` do not.
    const std::string_view schema_text = R"(entity U;
action "c\\nd" appliesTo { principal: U, resource: U, context: { input: { amount: Long } } };
action "c\nd", "q\"" appliesTo { principal: U, resource: U };)";
    const cedar::Schema schema = testing::schema_of(schema_text);
    // The events are derived from the same schema text, so event kinds exist for these quoted
    // action ids.
    const ExpandedEventSchema events = events_of(DEFAULT_EVENT_SCHEMA, schema_text);
    const CheckContext context{schema, events, share_source("")};
    const auto findings = [&](std::string_view id) {
        const std::string text = "tp(t) && formerly within 1h (tp(t) && context.input.amount == 1)";
        // An empty namespace string, so the id alone selects the action.
        return messages(check_temporal_monitors({monitor_of(text, {{"", std::string(id)}})}, context));
    };
    EXPECT_EQ(findings("c\\nd"), std::vector<std::string>{});
    // The line-feed action declares no context, and the message shows its id escaped as backslash
    // and n.
    EXPECT_EQ(findings("c\nd"), std::vector<std::string>{
                                    "action `c\\nd` has no context field `input` for `context.input`"});
    EXPECT_EQ(findings("q\""), std::vector<std::string>{
                                   "action `q\\\"` has no context field `input` for `context.input`"});
}

TEST(TemporalChecker, MaxWindowComesFromTheEventSchema) {
    // The event schema sets the cap to 1d, so a 25h window exceeds it. With no actions, the window
    // finding is the only one.
    const auto events = events_of("max_window = 1d\nevent <A>::request {}");
    const auto errors = check({monitor_of("formerly within 25h tp(t)", {})}, events);
    EXPECT_EQ(messages(errors),
              std::vector<std::string>{
                  "temporal window `25h` exceeds the maximum allowed window `1d` set by the event schema's "
                  "`max_window`; shorten this window to at most `1d`, or raise `max_window` in the event schema"});
}

TEST(TemporalChecker, MonitorsInOrder) {
    // Findings follow the order of the monitors, and each start offset is the one given to
    // monitor_of. An empty monitor list yields nothing.
    const auto errors = check({monitor_of("1 == 1", {}, 0), monitor_of("2 == 2", {}, 50)});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].start, 0u);
    EXPECT_EQ(errors[1].start, 50u);
    EXPECT_TRUE(check({}).empty());
}

TEST(TemporalChecker, MacroSlotsLeftInExistsStop) {
    TemporalMonitor monitor = monitor_of("exists ($x: Long). tp($x)", {});
    // A `$x` macro slot left unexpanded in an `exists` binder makes the checker throw
    // InternalError instead of returning a finding.
    EXPECT_THROW(check({monitor}), base::InternalError);
}

}  // namespace
}  // namespace kestrum
