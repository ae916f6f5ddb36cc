/*
 * Checks that condition expressions lower to Cedar AST nodes. It covers the printed Cedar text of
 * each form, the source span each node keeps, the engine node kinds chosen, and the error reported
 * for forms that cannot lower. Temporal blocks and provider calls are replaced by context
 * attributes. The tests trace how the lowering context records a monitor or call for each
 * replacement and numbers their keys with one counter per policy. Failures are checked for their
 * message and span, and for the context state they leave behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cedarify/to_ast.h"
#include "lowering_test_util.h"

namespace kestrum {
namespace expr_lowering_test {

using testing::lower_one;
using testing::lower_source;
using testing::when;

// One condition and its expected result: the Cedar text on success, or the `error <covered text>:
// <message>` string that lower_one builds on failure.
struct Case {
    const char* condition;
    const char* cedar;
};

TEST(ExpressionLowering, FormsPrintAsCedar) {
    // The expected texts show the rewrites. != becomes a negated ==, > a negated <=, and >= a
    // negated <. An && or || of two literals folds (true && false is false), while one with a
    // non-literal left operand does not. Records print with their keys sorted. A decimal string
    // that is not a number still lowers as a call.
    const std::vector<Case> cases = {
        {"principal == resource.owner",
         "principal == (resource.owner)"},
        {"context.a != context.b",
         "!((context.a) == (context.b))"},
        {"context.a > context.b",
         "!((context.a) <= (context.b))"},
        {"context.a >= context.b",
         "!((context.a) < (context.b))"},
        {"context.a < 1 && context.b <= 2",
         "((context.a) < 1) && ((context.b) <= 2)"},
        {"true && false",
         "false"},
        {"context.x && false",
         "(context.x) && false"},
        {"true || false",
         "true"},
        {"!context.x",
         "!(context.x)"},
        {"-context.n",
         "-(context.n)"},
        {"-3 + 4 * context.n - 1",
         "((-3) + (4 * (context.n))) - 1"},
        {"principal in resource.owners",
         "principal in (resource.owners)"},
        {"[1, 2].contains(1)",
         "[1, 2].contains(1)"},
        {"[1, 2].containsAll([1])",
         "[1, 2].containsAll([1])"},
        {"[1, 2].containsAny([3])",
         "[1, 2].containsAny([3])"},
        {"[1, 2].isEmpty()",
         "[1, 2].isEmpty()"},
        {"principal.getTag(\"t\") == 1",
         "(principal.getTag(\"t\")) == 1"},
        {"principal.hasTag(\"t\")",
         "principal.hasTag(\"t\")"},
        {"context[\"a b\"] == context.c",
         "(context[\"a b\"]) == (context.c)"},
        {"context has a.b.c",
         "context has a.b.c"},
        {"context.s like \"a*b\\*\"",
         "(context.s) like \"a*b\\*\""},
        {"principal is User",
         "principal is User"},
        {"principal is Ns::User in resource.team",
         "principal is Ns::User in (resource.team)"},
        {"if context.a then 1 else 2",
         "if (context.a) then 1 else 2"},
        {"{ b: 1, a: [true, \"s\"] } == context.r",
         "{a: [true, \"s\"], b: 1} == (context.r)"},
        {"User::\"alice\" == principal",
         "User::\"alice\" == principal"},
        {"decimal(\"1.5\").lessThan(decimal(\"2\"))",
         "(decimal(\"1.5\")).lessThan(decimal(\"2\"))"},
        {"decimal(\"not a number\")",
         "decimal(\"not a number\")"},
        {"ip(\"10.0.0.1\").isLoopback()",
         "(ip(\"10.0.0.1\")).isLoopback()"},
        {"ip(\"10.0.0.1\").isInRange(ip(\"10.0.0.0/8\"))",
         "(ip(\"10.0.0.1\")).isInRange(ip(\"10.0.0.0/8\"))"},
        {"datetime(\"2024-01-01\").offset(duration(\"1d\")).toDays() > 0",
         "!((((datetime(\"2024-01-01\")).offset(duration(\"1d\"))).toDays()) <= 0)"},
        {"datetime(\"2024-01-01\").durationSince(datetime(\"2023-01-01\"))",
         "(datetime(\"2024-01-01\")).durationSince(datetime(\"2023-01-01\"))"},
        {"context.d.greaterThanOrEqual(context.e) && context.d.lessThanOrEqual(context.e)",
         "((context.d).greaterThanOrEqual(context.e)) && ((context.d).lessThanOrEqual(context.e))"},
        {"context.d.greaterThan(context.e)",
         "(context.d).greaterThan(context.e)"},
        {"ip(\"::1\").isIpv4() || ip(\"::1\").isIpv6() || ip(\"::1\").isMulticast()",
         "(((ip(\"::1\")).isIpv4()) || ((ip(\"::1\")).isIpv6())) || ((ip(\"::1\")).isMulticast())"},
        {"duration(\"1h\").toMilliseconds() + duration(\"1h\").toSeconds() + duration(\"1h\").toMinutes() + duration(\"1h\").toHours()",
         "((((duration(\"1h\")).toMilliseconds()) + ((duration(\"1h\")).toSeconds())) + ((duration(\"1h\")).toMinutes())) + ((duration(\"1h\")).toHours())"},
        {"datetime(\"2024-01-01\").toDate() == datetime(\"2024-01-01\").toTime()",
         "((datetime(\"2024-01-01\")).toDate()) == ((datetime(\"2024-01-01\")).toTime())"},
    };
    // The condition text is streamed into each failure so that a broken case names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(lower_one(c.condition), c.cedar) << c.condition;
    }
}


// The span of a Cedar node as the text it covers.
std::string covered(const std::string& source, const cedar::Expr& node) {
    // Relies on every location being an offset and a length into the same text the policy was
    // parsed from.
    return source.substr(node.loc().offset, node.loc().length);
}

TEST(ExpressionLowering, NodesCarryTheSpanOfTheFormThatBuiltThem) {
    const std::string text = when("context.a != context.b && context.c > 1");
    auto lowered = lower_source(text);
    ASSERT_TRUE(lowered);
    const cedar::Expr& conjunction = *lowered->conditions[0];
    EXPECT_EQ(covered(text, conjunction), "context.a != context.b && context.c > 1");
    const cedar::Expr& negation = *conjunction.args()[0];
    ASSERT_EQ(negation.kind(), cedar::ExprKind::Not);
    // The != lowers to a Not over an ==, and both nodes keep the span of the != they were built
    // from.
    EXPECT_EQ(covered(text, negation), "context.a != context.b");
    EXPECT_EQ(covered(text, *negation.args()[0]), "context.a != context.b");
    EXPECT_EQ(covered(text, *negation.args()[0]->args()[0]), "context.a");
    EXPECT_EQ(covered(text, *negation.args()[0]->args()[0]->args()[0]), "context");
    const cedar::Expr& greater = *conjunction.args()[1];
    // The > likewise lowers to a Not whose operand, the <=, spans the whole comparison context.c >
    // 1.
    EXPECT_EQ(covered(text, *greater.args()[0]), "context.c > 1");
    EXPECT_EQ(covered(text, *greater.args()[0]->args()[1]), "1");
    // Locations hold the very shared source object the context holds, compared by pointer.
    EXPECT_EQ(negation.loc().source.get(), lowered->context.source.get());
}

TEST(ExpressionLowering, TemporalBlockBecomesAContextAttributeWithAMonitor) {
    const std::string text =
        "permit(principal == User::\"a\", action == Ns::Action::\"read\", resource is Doc) "
        "when { temporal { formerly within 1h Ns::Action::\"view\"::request{} } };";
    // The block is parsed on its own here so that the monitor's condition and bounds can be
    // compared field by field with what was written.
    auto file = parse_policy_source(text);
    ASSERT_TRUE(file);
    const TemporalBlock& block =
        std::get<Expr::Temporal>(file->policies[0].conditions[0].body.kind).block;
    auto lowered = lower_source(text);
    ASSERT_TRUE(lowered);
    // The block becomes an attribute of context named by the policy id, `__temporal_` and the
    // entry number, which is 0 for the first entry.
    EXPECT_EQ(lowered->text(), "context.policy_0__temporal_0");
    const cedar::Expr& access = *lowered->conditions[0];
    // Both the attribute access and the context variable beneath it span the whole temporal block.
    EXPECT_EQ(covered(text, access), covered(text, *access.args()[0]));
    EXPECT_EQ(covered(text, access), "temporal { formerly within 1h Ns::Action::\"view\"::request{} }");
    ASSERT_EQ(lowered->context.monitors.size(), 1u);
    const TemporalMonitor& monitor = lowered->context.monitors[0];
    EXPECT_EQ(monitor.key, "policy_0__temporal_0");
    EXPECT_TRUE(monitor.actions.empty());
    EXPECT_EQ(monitor.action_scope, (ActionScope{ActionScope::One{"Ns", "read"}}));
    // `principal == User::"a"` is recorded as a Uid filter on User with the flag false; a later
    // test shows `principal in` setting the flag true.
    EXPECT_EQ(monitor.principal_filter, (ScopeFilter{ScopeFilter::Uid{"User", false}}));
    EXPECT_EQ(monitor.resource_filter, (ScopeFilter{ScopeFilter::Is{"Doc"}}));
    EXPECT_EQ(monitor.condition, block.condition);
    EXPECT_EQ(monitor.start, block.start);
    EXPECT_EQ(monitor.end, block.end);
    // One entry was taken, so the next key number is 1.
    EXPECT_EQ(lowered->context.next_entry, 1u);
}

TEST(ExpressionLowering, PlainExpressionsLeaveTheContextAlone) {
    // Without temporal blocks or provider calls, no entry number is drawn and nothing is recorded.
    auto lowered = lower_source(when("principal == resource.owner"));
    ASSERT_TRUE(lowered);
    EXPECT_TRUE(lowered->context.monitors.empty());
    EXPECT_TRUE(lowered->context.provider_calls.empty());
    EXPECT_EQ(lowered->context.next_entry, 0u);
}

// Monitors and provider calls draw numbers from one counter in evaluation order. The counter keeps
// running across the conditions of a policy and restarts at 0 for each new policy.
TEST(ExpressionLowering, KeysFollowEvaluationOrderAndRestartPerPolicy) {
    struct NumberingCase {
        std::string source;
        std::vector<std::string> monitor_keys;
        std::vector<std::string> provider_keys;
        std::vector<std::string> cedar;
    };
    const std::string A = "temporal { formerly within 1h A::Action::\"a\"::request{} }";
    const std::string B = "temporal { formerly within 2h A::Action::\"b\"::request{} }";
    // In the first case, A takes 0, a::b takes p_1, B takes 2, and the second when clause's A
    // takes 3. In the if case, the condition comes first, then the then branch, then the set
    // elements in order, and finally the contains argument, giving 0 to 4.
    const std::vector<NumberingCase> cases = {
        {"permit(principal, action, resource) when { " + A + " && a::b(context.x) || " + B +
             " } when { " + A + " };",
         {"policy_0__temporal_0", "policy_0__temporal_2", "policy_0__temporal_3"},
         {"policy_0_p_1"},
         {"((context.policy_0__temporal_0) && ((context.providers).policy_0_p_1)) || "
          "(context.policy_0__temporal_2)",
          "context.policy_0__temporal_3"}},
        {"permit(principal, action, resource) when { " + A + " };\n"
         "permit(principal, action, resource) when { " + A + " };",
         {"policy_0__temporal_0", "policy_1__temporal_0"},
         {},
         {"context.policy_0__temporal_0", "context.policy_1__temporal_0"}},
        {"permit(principal, action, resource) when { " + A + " && " + A + " };",
         {"policy_0__temporal_0", "policy_0__temporal_1"},
         {},
         {"(context.policy_0__temporal_0) && (context.policy_0__temporal_1)"}},
        {"permit(principal, action, resource) when { a::b(1) } unless { " + A + " };",
         {"policy_0__temporal_1"},
         {"policy_0_p_0"},
         {"(context.providers).policy_0_p_0", "context.policy_0__temporal_1"}},
        // Record values in key order, whatever the order written.
        {"permit(principal, action, resource) when { { b: " + B + ", a: " + A + " } == context.r };",
         {"policy_0__temporal_0", "policy_0__temporal_1"},
         {},
         {"{a: context.policy_0__temporal_0, b: context.policy_0__temporal_1} == (context.r)"}},
        {"permit(principal, action, resource) when { if " + A + " then a::b(1) else [" + B +
             ", a::c(2)].contains(" + A + ") };",
         {"policy_0__temporal_0", "policy_0__temporal_2", "policy_0__temporal_4"},
         {"policy_0_p_1", "policy_0_p_3"},
         {"if (context.policy_0__temporal_0) then ((context.providers).policy_0_p_1) else "
          "([context.policy_0__temporal_2, (context.providers).policy_0_p_3].contains("
          "context.policy_0__temporal_4))"}},
        {"permit(principal, action, resource) when { " + A + " is T in " + B + " };",
         {"policy_0__temporal_0", "policy_0__temporal_1"},
         {},
         {"(context.policy_0__temporal_0) is T in (context.policy_0__temporal_1)"}},
    };
    // Keys and texts are gathered in recorded order, so a case fails if either the numbering or
    // the order differs.
    for (const auto& c : cases) {
        auto lowered = lower_source(c.source);
        ASSERT_TRUE(lowered) << c.source;
        std::vector<std::string> monitors, providers, cedar;
        for (const auto& m : lowered->context.monitors) monitors.push_back(m.key);
        for (const auto& p : lowered->context.provider_calls) providers.push_back(p.key);
        for (std::size_t i = 0; i < lowered->conditions.size(); ++i) cedar.push_back(lowered->text(i));
        EXPECT_EQ(monitors, c.monitor_keys) << c.source;
        EXPECT_EQ(providers, c.provider_keys) << c.source;
        EXPECT_EQ(cedar, c.cedar) << c.source;
    }
}

// Each monitor copies the scope of the policy it came from, keeping the namespace of an action id
// apart from its name.
TEST(ExpressionLowering, MonitorsRecordTheScopeOfTheirPolicy) {
    auto lowered = lower_source(
        "permit(principal in Team::\"x\", action in [A::Action::\"a\", B::C::Action::\"q\\\"\"], "
        "resource == ?resource) when { temporal { formerly within 1h A::Action::\"a\"::request{} } };\n"
        "permit(principal is P in Team::\"y\", action in A::Action::\"a\", resource) when { "
        "temporal { formerly within 1h A::Action::\"a\"::request{} } };");
    ASSERT_TRUE(lowered);
    ASSERT_EQ(lowered->context.monitors.size(), 2u);
    const TemporalMonitor& first = lowered->context.monitors[0];
    // Ids are held raw, as the schema keys them: `"q\""` in the policy is `q"`.
    EXPECT_EQ(first.action_scope, (ActionScope{ActionScope::List{{{"A", "a"}, {"B::C", "q\""}}}}));
    // `principal in` gives a Uid filter with the flag true, and the slot `?resource` gives Any.
    EXPECT_EQ(first.principal_filter, (ScopeFilter{ScopeFilter::Uid{"Team", true}}));
    EXPECT_EQ(first.resource_filter, (ScopeFilter{ScopeFilter::Any{}}));
    const TemporalMonitor& second = lowered->context.monitors[1];
    // A single action after `in` is still a List of one entry, unlike `action ==`, which gave One
    // in the earlier test.
    EXPECT_EQ(second.action_scope, (ActionScope{ActionScope::List{{{"A", "a"}}}}));
    // With `is P in Team::"y"`, the filter keeps just the type P.
    EXPECT_EQ(second.principal_filter, (ScopeFilter{ScopeFilter::Is{"P"}}));
    EXPECT_EQ(second.resource_filter, (ScopeFilter{ScopeFilter::Any{}}));
}

// Each failure spans the form that caused it, not the whole condition; bar is reported at its own
// call, deep inside the conjunction.
TEST(ExpressionLowering, FailuresNameTheFormAndSpanIt) {
    // foo(1).m() is reported as an unknown method rather than an unresolved call, so the method
    // error takes precedence over the base call's.
    const std::vector<Case> cases = {
        {"foo(1)",
         "error foo(1): unresolved call to `foo` reached lowering — it is not a declared "
         "information provider, not a declared macro, and not a Cedar built-in (macro expansion "
         "runs before lowering)"},
        {"context.a && (1 + bar(context.x, 2) == 3)",
         "error bar(context.x, 2): unresolved call to `bar` reached lowering — it is not a declared "
         "information provider, not a declared macro, and not a Cedar built-in (macro expansion "
         "runs before lowering)"},
        {"context.a == ?p",
         "error ?p: macro parameter `?p` reached lowering — expansion did not substitute it"},
        {"context.x.m()", "error context.x.m(): unknown method `m`"},
        {"foo(1).m()", "error foo(1).m(): unknown method `m`"},
        {"a::b(1).f.m()",
         "error a::b(1).f.m(): a field or index projection may not appear before a provider method "
         "in the same chain; put projections after the method chain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lower_one(c.condition), c.cedar) << c.condition;
    }
}

// A failure returns the context as it stood, so the monitor recorded for the earlier temporal
// block and the number it used both survive.
TEST(ExpressionLowering, AFailureAfterATemporalBlockKeepsItsMonitor) {
    const std::string text =
        when("temporal { formerly within 1h A::Action::\"a\"::request{} } && [1, ?q]");
    auto lowered = lower_source(text);
    ASSERT_FALSE(lowered);
    const LoweringError& error = lowered.error().error;
    EXPECT_EQ(error.message, "macro parameter `?q` reached lowering — expansion did not substitute it");
    ASSERT_TRUE(error.span);
    // The span covers only the slot ?q inside the set, not the conjunction around it.
    EXPECT_EQ(text.substr(error.span->start, error.span->end - error.span->start), "?q");
    EXPECT_EQ(lowered.error().context.monitors.size(), 1u);
    EXPECT_EQ(lowered.error().context.next_entry, 1u);
}

// A ByteSpan holds start and end, while a SourceSpan holds offset and length: {3, 9} becomes {3,
// 6}, covering foo(1) in xx foo(1).
TEST(ExpressionLowering, ErrorsBecomeLocatedCedarifyErrors) {
    const SharedSource source = share_source("xx foo(1)");
    const LoweringError error{ByteSpan{3, 9}, "m"};
    const CedarifyError located = to_cedarify_error(error, source);
    EXPECT_EQ(located.message, "m");
    ASSERT_TRUE(located.loc);
    EXPECT_EQ(located.loc->span, (SourceSpan{3, 6}));
    EXPECT_EQ(located.loc->src.get(), source.get());
    // An end before the start, as in {5, 2}, gives length 0 rather than a negative length.
    EXPECT_EQ(to_cedarify_error(LoweringError{ByteSpan{5, 2}, "m"}, source).loc->span,
              (SourceSpan{5, 0}));
    // An error without a span gets no location at all.
    EXPECT_FALSE(to_cedarify_error(LoweringError{std::nullopt, "m"}, source).loc);
}

TEST(ExpressionLowering, SlotsLowerToTemplateSlots) {
    auto lowered = lower_source("permit(principal == ?principal, action, resource) when { ?principal == ?resource };");
    ASSERT_TRUE(lowered);
    // Template slots inside conditions survive lowering and print as slots.
    EXPECT_EQ(lowered->text(), "?principal == ?resource");
}

// Checks the kind of each root node. isEmpty, contains and getTag get their own kinds, > becomes
// Not, a folded && becomes Lit, and an unparsable decimal is still an ExtCall.
TEST(ExpressionLowering, EngineFormsOfOperatorsAndPatterns) {
    struct KindCase {
        const char* condition;
        cedar::ExprKind kind;
    };
    const std::vector<KindCase> cases = {
        {"[1, 2].isEmpty()", cedar::ExprKind::IsEmpty},
        {"decimal(\"not a number\")", cedar::ExprKind::ExtCall},
        {"context.a > context.b", cedar::ExprKind::Not},
        {"context.a.contains(1)", cedar::ExprKind::Contains},
        {"principal.getTag(\"t\")", cedar::ExprKind::GetTag},
        {"context.x && false", cedar::ExprKind::And},
        {"true && false", cedar::ExprKind::Lit},
        {"principal is T in resource", cedar::ExprKind::IsIn},
    };
    for (const auto& c : cases) {
        auto lowered = lower_source(when(c.condition));
        ASSERT_TRUE(lowered) << c.condition;
        EXPECT_EQ(lowered->conditions[0]->kind(), c.kind) << c.condition;
    }

    auto offset = lower_source(when("context.t.offset(context.d)"));
    ASSERT_TRUE(offset);
    const cedar::Expr& ext = *offset->conditions[0];
    ASSERT_EQ(ext.kind(), cedar::ExprKind::ExtCall);
    // A method-style extension call such as offset becomes an ExtCall whose first argument is the
    // receiver, here context.t, followed by the method's own argument.
    EXPECT_EQ(ext.function(), cedar::ExtFn::Offset);
    ASSERT_EQ(ext.args().size(), 2u);
    EXPECT_EQ(ext.args()[0]->attr(), "t");
    EXPECT_EQ(ext.args()[1]->attr(), "d");

    auto like = lower_source(when(R"(context.s like "a*\*")"));
    ASSERT_TRUE(like);
    // In the raw text a*\*, the bare star becomes a wildcard element, marked true with character
    // 0, while the escaped star stays a literal character.
    EXPECT_EQ(like->conditions[0]->pattern(),
              (std::vector<cedar::PatternElem>{{false, U'a'}, {true, 0}, {false, U'*'}}));
}

}  // namespace
}  // namespace kestrum
