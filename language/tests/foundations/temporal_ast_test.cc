/*
 * Exercises the temporal condition tree and its helpers: interval formatting and checked or
 * saturating conversion to seconds, binder type names, accessors that stop on macro leftovers, one
 * phrase per kind variant, and two printed forms of a tree. Trees are built from the leaves up,
 * with Box owning each child. The tree tests then check deep copy, equality, subtrees shared
 * through Box::shared until something writes to them, and 200,000-deep chains handled without
 * recursion. sample_tree supplies one tree holding eleven of the thirteen condition kinds.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/internal_error.h"
#include "extension/temporal/ast.h"

namespace kestrum {
namespace temporal_ast_test {

using C = TemporalCondition;

// Wraps a condition built from kind and span in an owning Box so nested kinds can be written
// inline; the span defaults to 0..0.
Box<C> box(C::Kind kind, std::uint64_t start = 0, std::uint64_t end = 0) {
    return Box<C>(C(std::move(kind), start, end));
}

// A predicate on Ns::Action::"read" with the given event kind and one argument a.b = "x"; with
// "request" it prints as (pred Ns::Action::"read"::request (a.b "x")).
C predicate(std::string kind) {
    C::Predicate p{{"Ns", "Action"}, "read", std::move(kind), {}, 0, 10};
    p.args.push_back(NamedArg{"a.b", Term{Term::Str{"x"}}});
    return C(std::move(p), 0, 10);
}

// Formatting writes the amount and the unit letter with no space and keeps the sign.
// interval_seconds multiplies by the unit's seconds and gives nullopt when int64 overflows: 2h is
// 2 * 3600 = 7200, and 106751991167300 days still fits while one day more does not. The saturated
// form clamps that overflow to INT64_MAX or INT64_MIN by sign.
TEST(Interval, FormatAndCheckedSeconds) {
    EXPECT_EQ(format_interval({90, TimeUnit::m}), "90m");
    EXPECT_EQ(format_interval({-1, TimeUnit::d}), "-1d");
    EXPECT_EQ(format_interval({0, TimeUnit::s}), "0s");
    EXPECT_EQ(format_interval({12, TimeUnit::h}), "12h");

    EXPECT_EQ(interval_seconds({2, TimeUnit::h}), 7200);
    EXPECT_EQ(interval_seconds({-3, TimeUnit::m}), -180);
    EXPECT_EQ(interval_seconds({INT64_MAX, TimeUnit::s}), INT64_MAX);
    EXPECT_EQ(interval_seconds({INT64_MAX, TimeUnit::d}), std::nullopt);
    EXPECT_EQ(interval_seconds({INT64_MIN, TimeUnit::m}), std::nullopt);
    EXPECT_EQ(interval_seconds({106751991167300, TimeUnit::d}), 106751991167300 * 86400);
    EXPECT_EQ(interval_seconds({106751991167301, TimeUnit::d}), std::nullopt);

    EXPECT_EQ(saturated_interval_seconds({2, TimeUnit::h}), 7200);
    EXPECT_EQ(saturated_interval_seconds({INT64_MAX, TimeUnit::d}), INT64_MAX);
    EXPECT_EQ(saturated_interval_seconds({INT64_MIN, TimeUnit::m}), INT64_MIN);
    EXPECT_EQ(saturated_interval_seconds({-106751991167301, TimeUnit::d}), INT64_MIN);
}

// Only the bare Timepoint variant prints as Timepoint; a named type whose last segment is
// Timepoint keeps its namespace.
TEST(BinderTypeName, TimepointIsOneSegmentOnly) {
    EXPECT_EQ(binder_type_name({BinderType::Timepoint{}}), "Timepoint");
    EXPECT_EQ(binder_type_name({BinderType::Named{{"Ns", "Type"}}}), "Ns::Type");
    EXPECT_EQ(binder_type_name({BinderType::Named{{"Ns", "Timepoint"}}}), "Ns::Timepoint");
    EXPECT_EQ(binder_type_name({BinderType::Named{{"Long"}}}), "Long");
}

// Returns the message of a base::InternalError thrown by f, or "(no stop)" if f returns; any other
// exception propagates and fails the test.
std::string internal_message(auto&& f) {
    try {
        f();
    } catch (const base::InternalError& e) {
        return e.message();
    }
    return "(no stop)";
}

// The accessors return a value only in the resolved form; a leftover ?w, ?t or $t throws an
// InternalError naming the accessor and the sigil.
TEST(Accessors, MacroLeftoversStopWithInternalErrors) {
    const WithinSpec w{WithinSpec::MacroParam{"w"}};
    EXPECT_EQ(internal_message([&] { (void)w.interval(); }),
              "WithinSpec::interval: still a ?w after expansion (parser bug or pre-expansion call)");
    const WithinSpec ok{Interval{5, TimeUnit::m}};
    EXPECT_EQ(ok.interval(), (Interval{5, TimeUnit::m}));

    const BinderSlot binder{BinderSlot::Kind::MacroBinder, "t"};
    EXPECT_EQ(internal_message([&] { (void)binder.name(); }),
              "BinderSlot::name: still a $t after expansion (parser bug or pre-expansion call)");
    const BinderSlot param{BinderSlot::Kind::MacroParam, "t"};
    EXPECT_EQ(internal_message([&] { (void)param.name(); }),
              "BinderSlot::name: still a ?t after expansion (parser bug or pre-expansion call)");
    const BinderSlot name{BinderSlot::Kind::Name, "t"};
    EXPECT_EQ(name.name(), "t");
}

// Checking index() against the table position pins each alternative's place in C::Kind, so
// reordering the variant fails here as well as any change to a phrase.
TEST(DescribeConditionKind, OnePhrasePerVariantInOrder) {
    const std::vector<std::pair<C::Kind, std::string>> cases = {
        {C::And{}, "a conjunction (`&&`)"},
        {C::Or{}, "a disjunction (internal)"},
        {C::Not{}, "a negation (`!`)"},
        {C::Formerly{}, "a `formerly` operator"},
        {C::Previous{}, "a `previous` operator"},
        {C::Since{}, "a `since` operator"},
        {C::Predicate{}, "a predicate"},
        {C::Compare{}, "a comparison"},
        {C::Exists{}, "an `exists` binder"},
        {C::Tp{}, "a `tp(…)`"},
        {C::Call{}, "an unexpanded macro call"},
        {C::Sigil{}, "an unresolved macro parameter"},
        {C::Refine{}, "a refinement"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first.index(), i);
        EXPECT_EQ(describe_condition_kind(cases[i].first), cases[i].second);
    }
}

// Builds the tree in the comment from the leaves up; each box takes its part by move, so the
// locals are empty after use. Only the aggregate (1..50), the comparison (0..55) and the root
// (0..99) carry nonzero spans.
C sample_tree() {
    // count for (t: Timepoint). where (formerly within 5m (read && tp(t))) >= 3
    //   && !(?s since within ?w exists (x: Ns::User). refine)
    auto inner = box(C::And{Box<C>(predicate("request")),
                            box(C::Tp{BinderSlot{BinderSlot::Kind::Name, "t"}})});
    auto formerly = box(C::Formerly{WithinSpec{Interval{5, TimeUnit::m}}, std::move(inner)});
    Aggregate count{Aggregate::Count{{TypedBinder{{BinderSlot::Kind::Name, "t"},
                                                  {BinderType::Timepoint{}}}},
                                     std::move(formerly)},
                    1, 50};
    C compare(C::Compare{Term{Term::AggregateTerm{Box<Aggregate>(std::move(count))}},
                         Term{Term::Integer{3}}, CmpOp::Ge},
              0, 55);
    C::Refine refine{{NamedArg{"user", Term{Term::ScopeField{{"principal", "id"}}}}},
                     box(C::Sigil{"e", false}),
                     0,
                     0};
    auto exists = box(C::Exists{{{BinderSlot::Kind::Name, "x"}, {BinderType::Named{{"Ns", "User"}}}},
                                box(std::move(refine))});
    // The within here is still the macro parameter ?w: printing shows it as is, while interval()
    // would stop on it.
    auto since = box(C::Since{WithinSpec{WithinSpec::MacroParam{"w"}}, box(C::Sigil{"s", false}),
                              std::move(exists)});
    auto negation = box(C::Not{std::move(since)});
    // One argument of each form: an interval, a term holding a macro binder, and a condition. The
    // true flag makes the Sigil print as $q, where false gives ?e.
    C::Call call{"m",
                 {CallArg{Interval{10, TimeUnit::m}}, CallArg{Term{Term::MacroBinder{"b"}}},
                  CallArg{box(C::Sigil{"q", true})}},
                 0,
                 0};
    auto and2 = box(C::And{Box<C>(std::move(compare)), std::move(negation)});
    return C(C::And{std::move(and2), box(std::move(call))}, 0, 99);
}

// The second half checks leaf terms one by one: entity ids escape the quote, decimals print as
// (decimal ...), context fields join with dots, and arrays use brackets.
TEST(TemporalTree, PrintedFormShowsEveryPart) {
    EXPECT_EQ(print_condition(sample_tree()),
              "(and (and (>= (count ((t Timepoint)) (formerly 5m (and (pred "
              "Ns::Action::\"read\"::request (a.b \"x\")) (tp t)))) 3) (not (since ?w ?s (exists "
              "(x Ns::User) (refine ?e (user principal.id)))))) (call m 10m $b $q))");
    const Term terms[] = {
        Term{Term::Entity{"Ns::T", "a\"b"}},
        Term{Term::Decimal{"1.25"}},
        Term{Term::Bool{true}},
        Term{Term::ContextField{{"a", "b"}}},
        Term{Term::Variable{"v"}},
        Term{Term::Wildcard{}},
        Term{Term::Array{{Term{Term::Integer{-7}}, Term{Term::MacroParam{"p"}}}}},
    };
    std::string printed;
    for (const auto& term : terms) printed += print_term(term) + " ";
    EXPECT_EQ(printed, "Ns::T::\"a\\\"b\" (decimal \"1.25\") true context.a.b v * [-7 ?p] ");
}

// written_term turns a name with a $-suffix back into what the user wrote, so x$3 becomes $x both
// where it is bound and where it is used. Unsuffixed names such as t and u stay as they are.
TEST(TemporalTree, WrittenFormNamesExpansionMadeNamesAsWritten) {
    // sum w$3 for (w$3: Long), (t: Timepoint). where (exists (x$3: Ns::User).
    //   read { a.b: x$3, n: w$3 } && tp(t)), in an array beside v$12 and u
    const auto name = [](std::string text) { return BinderSlot{BinderSlot::Kind::Name, std::move(text)}; };
    C::Predicate read{{"Ns", "Action"}, "read", "request", {}, 0, 10};
    read.args.push_back(NamedArg{"a.b", Term{Term::Variable{"x$3"}}});
    read.args.push_back(NamedArg{"n", Term{Term::Variable{"w$3"}}});
    auto exists = box(C::Exists{{name("x$3"), {BinderType::Named{{"Ns", "User"}}}}, box(std::move(read))});
    auto body = box(C::And{std::move(exists), box(C::Tp{name("t")})});
    Aggregate sum{Aggregate::Sum{name("w$3"),
                                 {TypedBinder{name("w$3"), {BinderType::Named{{"Long"}}}},
                                  TypedBinder{name("t"), {BinderType::Timepoint{}}}},
                                 std::move(body)},
                  0, 10};
    const Term term{Term::Array{{Term{Term::Variable{"v$12"}}, Term{Term::Variable{"u"}},
                                 Term{Term::AggregateTerm{Box<Aggregate>(std::move(sum))}}}}};
    EXPECT_EQ(written_term(term),
              "[$v u (sum $w (($w Long) (t Timepoint)) (and (exists ($x Ns::User) (pred "
              "Ns::Action::\"read\"::request (a.b $x) (n $w))) (tp t)))]");
    // The form tests and probes read keeps the names the tree holds.
    EXPECT_EQ(print_term(term),
              "[v$12 u (sum w$3 ((w$3 Long) (t Timepoint)) (and (exists (x$3 Ns::User) (pred "
              "Ns::Action::\"read\"::request (a.b x$3) (n w$3))) (tp t)))]");
    EXPECT_EQ(written_slot(name("x$3")), "$x");
    EXPECT_EQ(written_slot(BinderSlot{BinderSlot::Kind::MacroParam, "p"}), "?p");
}

// The changed operator must not show in the original, and the node addresses differ, so the copy
// shares no nodes.
TEST(TemporalTree, CopyIsDeepAndEqual) {
    const C original = sample_tree();
    C copy = original;
    EXPECT_EQ(copy, original);
    // Nothing is shared: changing the copy leaves the original alone.
    auto& outer = std::get<C::And>(copy.kind);
    auto& inner = std::get<C::And>(outer.left->kind);
    EXPECT_NE(inner.left.get(), std::get<C::And>(std::get<C::And>(original.kind).left->kind).left.get());
    std::get<C::Compare>(inner.left->kind).op = CmpOp::Lt;
    EXPECT_NE(copy, original);
    EXPECT_EQ(print_condition(original).find("(< "), std::string::npos);
}

// A Box made by Box::shared holds a const subtree. Copies of its holder, even one inside a deep
// copy, keep the same pointer. Non-const access through the Box first gives it a private copy, so
// the write through b leaves shared and a unchanged.
TEST(TemporalTree, SharedSubtreeIsCopiedAsAPointerAndNeverChanged) {
    auto shared = std::make_shared<const C>(predicate("request"));
    auto holder = [&] { return C(C::Not{Box<C>::shared(shared)}, 0, 1); };
    const C a = holder();
    C b = holder();
    EXPECT_EQ(a, b);
    // as_const selects the const get(), so reading the pointer does not make the Box take its own
    // copy.
    EXPECT_EQ(std::as_const(std::get<C::Not>(a.kind).body).get(), shared.get());

    // A copy shares it too, down inside a deep copy of its holder.
    const C outer(C::And{Box<C>(a), Box<C>(predicate("error"))}, 0, 2);
    const C copy = outer;
    EXPECT_EQ(copy, outer);
    const auto& copied_not = std::get<C::Not>(std::get<C::And>(copy.kind).left->kind);
    EXPECT_TRUE(copied_not.body.is_shared());
    EXPECT_EQ(copied_not.body.get(), shared.get());

    // Changing it through one holder gives that holder its own copy.
    auto& mine = std::get<C::Not>(b.kind).body;
    std::get<C::Predicate>(mine->kind).event_kind = "response";
    EXPECT_FALSE(mine.is_shared());
    EXPECT_EQ(std::get<C::Predicate>(shared->kind).event_kind, "request");
    EXPECT_NE(a, b);
    EXPECT_EQ(shared.use_count(), 4);  // `shared`, `a`, and inside `outer` and `copy`; `b` no longer
}

TEST(TemporalTree, LongChainsAreCopiedComparedPrintedAndReleasedWithoutRecursion) {
    // 200,000 nested negations and a 200,000-long left-nested conjunction:
    // walking either by recursion would overflow the stack.
    constexpr int N = 200000;
    C chain(C::Sigil{"a", false}, 0, 1);
    for (int i = 0; i < N; ++i) chain = C(C::Not{Box<C>(std::move(chain))}, 0, 1);
    C conj(C::Sigil{"a", false}, 0, 1);
    for (int i = 0; i < N; ++i) {
        conj = C(C::And{Box<C>(std::move(conj)), box(C::Sigil{"b", false})}, 0, 1);
    }
    const C chain_copy = chain;
    EXPECT_TRUE(chain_copy == chain);
    C conj_copy = conj;
    EXPECT_TRUE(conj_copy == conj);
    // Differ at the far end of the chain.
    C* leaf = &conj_copy;
    while (auto* node = std::get_if<C::And>(&leaf->kind)) leaf = node->left.get();
    // The renamed leaf is the deepest left node, so equality has to walk the whole chain to see
    // the difference.
    std::get<C::Sigil>(leaf->kind).name = "z";
    EXPECT_FALSE(conj_copy == conj);

    const std::string printed = print_condition(chain);
    // Each level prints "(not " (5 characters) and ")" (1), so N levels give 6N characters plus
    // the 2 of ?a, which starts after the N openings at offset 5N.
    EXPECT_EQ(printed.size(), std::size_t{N} * 6 + 2);
    EXPECT_TRUE(printed.starts_with("(not (not "));
    EXPECT_EQ(printed.find("?a"), std::size_t{N} * 5);
    conj_copy = chain;  // assignment over a long chain releases the old one
    EXPECT_TRUE(conj_copy == chain);
}

}  // namespace
}  // namespace kestrum
