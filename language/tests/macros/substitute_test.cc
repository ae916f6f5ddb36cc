/*
 * Tests macro substitution and a few expansion entry points, comparing printed trees and exact
 * SpannedError values. Three helpers set up each test: one parses a temporal condition, one pulls
 * a named definition from the default macro library, and one builds an ExpansionContext holding a
 * macro name and call span. Each test then adds bindings, an error placement or a budget to that
 * context before calling the function under test. The call span does two jobs: fresh binder names
 * are suffixed with call_start, and errors in library bodies are reported at the call rather than
 * in the body.
 */
#include <string>

#include <gtest/gtest.h>

#include "extension/temporal/blocks.h"
#include "extension/temporal/parse.h"
#include "macro_test_util.h"
#include "macros/expand.h"
#include "macros/substitute.h"

namespace kestrum {
namespace substitute_test {

using C = TemporalCondition;

// A parse failure is recorded as a nonfatal test failure, and a default-constructed condition is
// returned so the calling test keeps running and fails on its own checks.
C condition_of(std::string_view text) {
    auto parsed = parse_condition(text);
    if (!parsed) ADD_FAILURE() << parsed.error().message;
    return parsed ? std::move(*parsed) : C{};
}

// Parses the whole DEFAULT_MACROS text on every call and moves out the first definition with a
// matching name. An unknown name records a failure and yields an empty MacroDef.
MacroDef library_macro(std::string_view name) {
    auto library = parse_policy_source(DEFAULT_MACROS);
    EXPECT_TRUE(library);
    for (MacroDef& def : library->macro_defs) {
        if (def.name == name) return std::move(def);
    }
    ADD_FAILURE() << name;
    return {};
}

// Only the name and call span are set. Bindings, placement and budget keep their defaults until a
// test changes them.
ExpansionContext context_for(std::string name, std::uint64_t start, std::uint64_t end) {
    ExpansionContext context;
    context.macro_name = std::move(name);
    context.call_start = start;
    context.call_end = end;
    return context;
}

// The count_within body's binder `t` is renamed with the call's start offset 40, giving t$40. The
// rename is remembered in fresh_names, so asking for `t` again returns the same name, while an
// unseen binder `u` gets a new name from the same offset.
TEST(Substitution, BindersGetOneFreshNamePerCall) {
    const MacroDef def = library_macro("count_within");
    // std::get throws unless count_within's body is an aggregation body, so this line also pins
    // that kind of the library definition.
    Aggregate body = std::get<MacroBody::AggregationBody>(def.body.value).aggregate;
    ExpansionContext context = context_for("count_within", 40, 70);
    // Bindings are keyed by the parameter name without its `?`. Here `w` gets a one-hour interval
    // and `s` a boxed condition.
    context.bindings.emplace("w", CallArg{Interval{1, TimeUnit::h}});
    context.bindings.emplace("s", CallArg{Box<C>(condition_of("A::\"a\"::request{}"))});
    ASSERT_TRUE(substitute_aggregate(body, context));
    // The expected tree shows ?w replaced by 1h, ?s replaced by the request predicate, and the
    // renamed binder used both in the aggregate's binding list and in tp.
    EXPECT_EQ(print_aggregate(body),
              "(count ((t$40 Timepoint)) (formerly 1h (and (pred A::\"a\"::request) (tp t$40))))");
    EXPECT_EQ(context.fresh_names.at("t"), "t$40");
    EXPECT_EQ(rename_binder(context, "t"), "t$40");
    EXPECT_EQ(rename_binder(context, "u"), "u$40");
}

TEST(Substitution, ShapeErrorsNameTheMacroAndParameter) {
    // The flag set to true is the `$x` binder form, as the expected message shows. It spans bytes
    // 3..5.
    C sigil_binder(C::Sigil{"x", true}, 3, 5);
    ExpansionContext context = context_for("m", 100, 120);
    // With no placement set, the error keeps the sigil's own span, not the call span 100..120.
    auto result = substitute_condition(sigil_binder, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (SpannedError{"macro binder `$x` used as a whole condition has no meaning", 3, 5}));

    // The flag set to false is the `?q` parameter form. Because q has no binding yet, the
    // unbound-parameter error is reported.
    C sigil(C::Sigil{"q", false}, 7, 9);
    result = substitute_condition(sigil, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (SpannedError{"unbound macro parameter `?q` in body of `m`", 7, 9}));

    // A library body reports at the call, shifted into the policy source.
    context.placement = ErrorPlacement{1000, std::nullopt};
    // q is now bound to an interval where a condition is needed, so the shape check fails. With
    // placement base 1000, the call span 100..120 is reported as 1100..1120.
    context.bindings.emplace("q", CallArg{Interval{1, TimeUnit::s}});
    result = substitute_condition(sigil, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (SpannedError{"macro `m` parameter `?q` is used in a condition position, so the call-site argument "
                            "must be a temporal condition (got a different shape)",
                            1100, 1120}));
}

TEST(Substitution, FieldInjectionNeedsAPredicate) {
    // The predicate already carries `x: 1`. Injecting `x: 2` yields both fields in source order.
    auto injected = apply_field_injection(condition_of("A::\"a\"::request{ x: 1 }"),
                                          {NamedArg{"x", Term{Term::Integer{2}}}}, 0, 1);
    ASSERT_TRUE(injected);
    // Appended, never merged.
    EXPECT_EQ(print_condition(*injected), "(pred A::\"a\"::request (x 1) (x 2))");

    // A `formerly` operator is refused even with an empty injection list. The error carries the
    // span passed in, 4..9.
    auto refused = apply_field_injection(condition_of("formerly within 1h A::\"a\"::request{}"), {}, 4, 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (SpannedError{"a `{ … }` field-injection applies only to a single predicate, but the refined term "
                            "is a `formerly` operator",
                            4, 9}));
}

// The budget allows two copies, and substituting the bound conjunction exceeds that. The error is
// placed at call_start 5, not at the sigil's own start 0.
TEST(Substitution, BudgetStopsCopies) {
    ExpansionBudget budget;
    budget.remaining = 2;
    ExpansionContext context = context_for("m", 5, 6);
    // The context keeps a pointer to the budget, so the budget must stay alive for the whole
    // substitution.
    context.budget = &budget;
    context.bindings.emplace("s", CallArg{Box<C>(condition_of("A::\"a\"::request{} && A::\"b\"::request{}"))});
    C sigil(C::Sigil{"s", false}, 0, 2);
    auto result = substitute_condition(sigil, context);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("macro expansion is too large"));
    EXPECT_EQ(result.error().start, 5u);
}

}  // namespace
}  // namespace kestrum

namespace kestrum {
namespace substitute_test {

// Shapes the readers never build still fail with a message, never a stop.
TEST(Expansion, UnreachableShapesStillFailWithTheirMessage) {
    // An empty table: only the stray-binder check can fire here.
    const MacroTable table;
    C sigil(C::Sigil{"x", true}, 2, 4);
    // A bare `$x` outside any macro body fails at its own span instead of being expanded.
    auto result = expand_temporal_condition(sigil, table);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (SpannedError{"stray macro binder reference `$x` outside a macro body", 2, 4}));

    // The body uses ?b, which f does not declare. Parsing accepts this, so instantiation is where
    // the fault must be caught.
    auto file = parse_policy_source(std::string_view("def cedar f(?a) {  ?a + ?b };"));
    ASSERT_TRUE(file);
    // A single argument is supplied for f's one parameter ?a.
    auto instantiated = instantiate_cedar_macro(file->macro_defs.front(), {Expr(Expr::Var{}, 0, 1)});
    ASSERT_FALSE(instantiated);
    EXPECT_EQ(instantiated.error().message, "unbound macro parameter `?b` in macro body");
    // The source error sits at ?b, five bytes into the body: 19 + 5 = 24.
    EXPECT_EQ(instantiated.error().start, 24u);  // in the source: the body starts at 19

    MacroDef def = file->macro_defs.front();
    // Two arguments against one declared parameter fails, and the error carries the call span 5..9
    // that was passed in.
    EXPECT_EQ(check_macro_arity(def, 2, 5, 9),
              (std::expected<void, SpannedError>(
                  std::unexpected(SpannedError{"macro `f` expects 1 argument(s), got 2", 5, 9}))));
}

TEST(Expansion, ASecondRunFindsNothingToDo) {
    // Macro `t` is used once inside a policy condition.
    auto file = parse_policy_source(std::string_view(
        "def cedar t() { true };\npermit(principal, action, resource) when { t() };"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(expand_macros(*file));
    // After expansion the definitions are removed from the file.
    EXPECT_TRUE(file->macro_defs.empty());
    // The snapshot is taken after the first run. The second run must leave the file equal to it,
    // which proves expansion is idempotent.
    const PolicyFile once = *file;
    ASSERT_TRUE(expand_macros(*file));
    EXPECT_EQ(*file, once);
}

}  // namespace
}  // namespace kestrum
