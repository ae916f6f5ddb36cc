/*
 * Checks how temporal conditions are relativized to the universal pins. Parsed text goes through
 * relativize_condition with a RelativizationContext built from expanded events and pins. The
 * result is compared as a printed tree, built here by small string helpers, or by walking the
 * TemporalCondition variants directly. The tests read the context after each call: counter numbers
 * the fresh __pin_ names, nodes_built is checked against a node limit, and pin_condition holds the
 * shared disjunction of pinned event predicates. A fresh context restarts the numbering, while a
 * pin_condition copied into a new context is reused.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/internal_error.h"
#include "event_schema/relativize.h"
#include "extension/temporal/parse.h"

namespace kestrum {
namespace relativize_test {

using C = TemporalCondition;

// Builds an event whose action path is the namespace followed by "Action"; with TWO_EVENTS this
// prints as E::Action::"a"::request inside PI.
ExpandedEvent event(std::string ns, std::string id, std::string kind) {
    ExpandedEvent e;
    e.action_path = {std::move(ns), "Action"};
    e.action_id = std::move(id);
    e.kind = std::move(kind);
    return e;
}

// The pin most tests use: the event field callerPrincipal bound to the scope's principal, printed
// as the argument (callerPrincipal principal) of each pinned predicate.
const EventPin CALLER{{"callerPrincipal"}, {"principal"}, PinTarget::Scope};

// Parses test text and throws with the text and the parser's message, so a malformed input names
// the case that failed.
C read(std::string_view text) {
    auto condition = parse_condition(text);
    if (!condition) throw std::runtime_error(std::string(text) + ": " + condition.error().message);
    return std::move(*condition);
}

// What a test compares: the printed rewrite and how many fresh variable names the context handed
// out.
struct Rewritten {
    std::string tree;
    std::uint64_t counter;
};

// Each call uses a fresh context, so names start again at 0. value() is taken unchecked, so only
// inputs expected to relativize belong here.
Rewritten rewrite(std::string_view text, const std::vector<ExpandedEvent>& events,
                  const std::vector<EventPin>& pins) {
    RelativizationContext context{events, pins};
    const C rewritten = relativize_condition(context, read(text)).value();
    return {print_condition(rewritten), context.counter};
}

// The produced trees written in the notation of the rewrite, as printed.
std::string And(std::string a, std::string b) { return "(and " + a + " " + b + ")"; }
// Folds to the left to match the printed nesting: Ands({a, b, c}) gives (and (and a b) c). Reads
// xs[0] without a check, so it needs at least one element.
std::string Ands(std::vector<std::string> xs) {
    std::string acc = xs[0];
    for (std::size_t i = 1; i < xs.size(); ++i) acc = And(acc, xs[i]);
    return acc;
}
std::string Not(std::string a) { return "(not " + a + ")"; }
std::string F(std::string w, std::string a) { return "(formerly " + w + " " + a + ")"; }
std::string Tp(std::string x) { return "(tp " + x + ")"; }
std::string Lt(std::string a, std::string b) { return "(< " + a + " " + b + ")"; }
std::string Le(std::string a, std::string b) { return "(<= " + a + " " + b + ")"; }
std::string Eq(std::string a, std::string b) { return "(== " + a + " " + b + ")"; }
std::string Ex(std::string x, std::string type, std::string body) {
    return "(exists (" + x + " " + type + ") " + body + ")";
}
// The count's binder is always written as a Timepoint, the form both counts of the since rewrite
// use below.
std::string Count(std::string x, std::string body) { return "(count ((" + x + " Timepoint)) " + body + ")"; }

const std::vector<ExpandedEvent> TWO_EVENTS = {event("E", "a", "request"), event("E", "b", "response")};
// The pin condition for TWO_EVENTS and CALLER: one pinned predicate per event, joined by or.
const std::string PI = "(or (pred E::Action::\"a\"::request (callerPrincipal principal)) "
                       "(pred E::Action::\"b\"::response (callerPrincipal principal)))";

// The body has no event predicate, so it gets PI. previous then becomes: some ti holds, some tj
// before it within 10m satisfies the pinned body, and no pinned event tk lies strictly between tj
// and ti. The three names ti0, tj1 and tk2 leave the counter at 3.
TEST(Relativization, PreviousOverAnUnanchoredBody) {
    const std::string level = "(> context.level 2)";
    const std::string phi = And(PI, level);
    const std::string ti = "__pin_ti0", tj = "__pin_tj1", tk = "__pin_tk2";
    const std::string r = F("10m", And(phi, Tp(tj)));
    const std::string c = Ands({F("10m", And(PI, Tp(tk))), r, Tp(ti), Lt(tj, tk), Lt(tk, ti)});
    const std::string expected =
        Ex(ti, "Timepoint",
           Ex(tj, "Timepoint", Ands({Tp(ti), r, Lt(tj, ti), Not(Ex(tk, "Timepoint", c))})));
    const Rewritten out = rewrite("previous within 10m context.level > 2", TWO_EVENTS, {CALLER});
    EXPECT_EQ(out.tree, expected);
    EXPECT_EQ(out.counter, 3u);
}

// The left operand is unanchored and the right is a predicate, so the general case applies. Two
// counts over the same window must agree: pinned events after tj up to ti, and those that also
// meet the left operand. Six names are used: ti, tj, both count binders and both Long totals.
TEST(Relativization, SinceGeneralCase) {
    const std::string q = "(pred E::Action::\"q\"::request)";
    const std::string level = "(> context.level 2)";
    const std::string ti = "__pin_ti0", tj = "__pin_tj1", all = "__pin_tk_all2",
                      left = "__pin_tk_left3", na = "__pin_n4", nb = "__pin_n5";
    const std::string r = F("1d", And(q, Tp(tj)));
    const std::string ca = Ands({F("1d", And(PI, Tp(all))), r, Tp(ti), Lt(tj, all), Le(all, ti)});
    const std::string cl =
        Ands({F("1d", And(And(PI, level), Tp(left))), r, Tp(ti), Lt(tj, left), Le(left, ti)});
    const std::string expected = Ex(
        ti, "Timepoint",
        Ex(tj, "Timepoint",
           Ex(na, "Long",
              Ex(nb, "Long",
                 Ands({Tp(ti), r, Eq(Count(all, ca), na), Eq(Count(left, cl), nb), Eq(na, nb)})))));
    const Rewritten out =
        rewrite("context.level > 2 since within 1d E::Action::\"q\"::request {}", TWO_EVENTS, {CALLER});
    EXPECT_EQ(out.tree, expected);
    EXPECT_EQ(out.counter, 6u);
}

// A since stays a since when its left operand is one negation of an anchored body; then only an
// unanchored right operand gets the pin condition, and no names are taken. A double negation, an
// unnegated predicate or a negated comparison falls to the general case, checked by its prefix and
// its six names.
TEST(Relativization, SinceOfANegatedAnchorStaysASince) {
    struct SinceCase {
        const char* text;
        const char* tree;  // nullptr: the general case
        std::uint64_t counter;
    };
    const std::string pinned_level = And(PI, "(> context.level 2)");
    const std::vector<SinceCase> cases = {
        {"!E::Action::\"x\"::error {} since within 1h E::Action::\"q\"::request {}",
         "(since 1h (not (pred E::Action::\"x\"::error)) (pred E::Action::\"q\"::request))", 0},
        {"!(E::Action::\"x\"::error {} && context.a == 1) since within 1h context.level > 2",
         nullptr, 0},
        {"!!E::Action::\"x\"::error {} since within 1h E::Action::\"q\"::request {}", nullptr, 6},
        {"E::Action::\"x\"::error {} since within 1h E::Action::\"q\"::request {}", nullptr, 6},
        {"!context.a == 1 since within 1h E::Action::\"q\"::request {}", nullptr, 6},
    };
    for (const auto& c : cases) {
        const Rewritten out = rewrite(c.text, TWO_EVENTS, {CALLER});
        if (c.tree) {
            EXPECT_EQ(out.tree, c.tree) << c.text;
        } else if (c.counter == 0) {
            // Anchored negation, unanchored right operand: pinned through pin_body only.
            EXPECT_EQ(out.tree, "(since 1h (not (and (pred E::Action::\"x\"::error) (== context.a 1))) " +
                                    pinned_level + ")")
                << c.text;
        } else {
            // rfind starting at position 0 can only match at the start, so this checks that the
            // tree begins with the four binders of the general case.
            EXPECT_EQ(out.tree.rfind("(exists (__pin_ti0 Timepoint) (exists (__pin_tj1 Timepoint) "
                                     "(exists (__pin_n4 Long) (exists (__pin_n5 Long)",
                                     0),
                      0u)
                << c.text << "\n" << out.tree;
        }
        EXPECT_EQ(out.counter, c.counter) << c.text;
    }
}

// formerly takes no names. An anchored body is kept as it is: a predicate, a conjunction with a
// predicate on either side, or an exists over one. Any other body gets PI in front, including a
// negation, a nested formerly and a refined predicate.
TEST(Relativization, FormerlyGetsThePinConditionUnlessAnchored) {
    const std::string p = "(pred E::Action::\"p\"::request)";
    struct FormerlyCase {
        const char* body;
        std::string tree;  // the rewritten body
    };
    const std::vector<FormerlyCase> cases = {
        {"E::Action::\"p\"::request {}", p},
        {"(E::Action::\"p\"::request {} && context.a == 1)", And(p, "(== context.a 1)")},
        {"(context.a == 1 && E::Action::\"p\"::request {})", And("(== context.a 1)", p)},
        {"(exists (x: Long). E::Action::\"p\"::request { v: x })",
         "(exists (x Long) (pred E::Action::\"p\"::request (v x)))"},
        {"(!E::Action::\"p\"::request {})", And(PI, Not(p))},
        {"context.a == 1", And(PI, "(== context.a 1)")},
        {"(exists (x: Timepoint). tp(x))", And(PI, "(exists (x Timepoint) (tp x))")},
        {"(formerly within 2h E::Action::\"p\"::request {})", And(PI, F("2h", p))},
        {"E::Action::\"p\"::request {} { a: 1 }", And(PI, "(refine " + p + " (a 1))")},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("formerly within 1h ") + c.body;
        const Rewritten out = rewrite(text, TWO_EVENTS, {CALLER});
        EXPECT_EQ(out.tree, F("1h", c.tree)) << text;
        EXPECT_EQ(out.counter, 0u) << text;
    }
}

// The temporal language has no disjunction; it arises from earlier rewrites.
TEST(Relativization, DisjunctionAnchorsWhenBothSidesDo) {
    // Or is built by hand because the parser cannot produce it; spans are 0 because no text backs
    // these nodes.
    const C p = read("E::Action::\"p\"::request {}");
    const C cmp = read("context.a == 1");
    auto formerly_or = [](const C& a, const C& b) {
        return C(C::Formerly{WithinSpec{Interval{1, TimeUnit::h}},
                             Box<C>(C(C::Or{Box<C>(a), Box<C>(b)}, 0, 0))},
                 0, 0);
    };
    const std::string printed_p = "(pred E::Action::\"p\"::request)";
    RelativizationContext context{TWO_EVENTS, {CALLER}};
    // Both sides are anchored, so the disjunction stays unpinned.
    EXPECT_EQ(print_condition(relativize_condition(context, formerly_or(p, p)).value()),
              F("1h", "(or " + printed_p + " " + printed_p + ")"));
    // One unanchored side is enough to pin the whole disjunction.
    EXPECT_EQ(print_condition(relativize_condition(context, formerly_or(p, cmp)).value()),
              F("1h", And(PI, "(or " + printed_p + " (== context.a 1))")));
    EXPECT_FALSE(is_event_anchored(C(C::Or{Box<C>(cmp), Box<C>(p)}, 0, 0)));
}

// With one event the pin condition is a bare predicate with no or. Each pin adds one argument in
// order: a scope pin names its target path, and a context pin joins its path with dots behind
// context.
TEST(Relativization, PinConditionOfOneEventAndOfSeveralPins) {
    const std::vector<ExpandedEvent> one = {event("Ns::Sub", "r", "request")};
    const std::vector<EventPin> pins = {
        CALLER,
        {{"callerResource"}, {"resource"}, PinTarget::Scope},
        {{"session", "id"}, {"session", "id"}, PinTarget::Context},
    };
    const Rewritten out = rewrite("formerly within 1h context.a == 1", one, pins);
    EXPECT_EQ(out.tree,
              F("1h", And("(pred Ns::Sub::Action::\"r\"::request (callerPrincipal principal) "
                          "(callerResource resource) (session.id context.session.id))",
                          "(== context.a 1)")));
}

TEST(Relativization, CounterFollowsNestingOrder) {
    // The inner `since` is rewritten first (0..5), the `previous` then takes 6..8.
    const Rewritten nested = rewrite(
        "previous within 1h (context.a == 1 since within 1h E::Action::\"q\"::request {})", TWO_EVENTS,
        {CALLER});
    // Six names for the since plus three for the previous.
    EXPECT_EQ(nested.counter, 9u);
    EXPECT_EQ(nested.tree.rfind("(exists (__pin_ti6 Timepoint) (exists (__pin_tj7 Timepoint)", 0), 0u);
    EXPECT_NE(nested.tree.find("__pin_tk8"), std::string::npos);
    EXPECT_NE(nested.tree.find("(exists (__pin_ti0 Timepoint)"), std::string::npos);

    // Inside a `since`, the right operand's rewrites come before the left's.
    const Rewritten since = rewrite(
        "(previous within 1h context.l == 1) since within 1h (previous within 1h context.r == 1)",
        TWO_EVENTS, {CALLER});
    // Three names for each previous and six for the since: the right previous takes 0..2, the left
    // one 3..5, and the since 6..11.
    EXPECT_EQ(since.counter, 12u);
    const auto right = since.tree.find("(== context.r 1)");
    const auto left = since.tree.find("(== context.l 1)");
    ASSERT_NE(right, std::string::npos);
    ASSERT_NE(left, std::string::npos);
    EXPECT_NE(since.tree.find("(exists (__pin_ti0 Timepoint) (exists (__pin_tj1 Timepoint) (and (and "
                              "(and (tp __pin_ti0) (formerly 1h (and (and " + PI + " (== context.r 1))"),
              std::string::npos)
        << since.tree;
    EXPECT_NE(since.tree.find("(formerly 1h (and (and " + PI + " (== context.l 1)) (tp __pin_tj4)))"),
              std::string::npos)
        << since.tree;

    // Left before right in `and`; aggregates in comparisons are rewritten in place.
    const Rewritten both = rewrite(
        "(count for (t: Timepoint). where (previous within 1h tp(t))) == 1 && previous within 1h context.x == 1",
        TWO_EVENTS, {CALLER});
    // The previous inside the count takes 0..2, and the later conjunct's previous takes 3..5.
    EXPECT_EQ(both.counter, 6u);
    EXPECT_LT(both.tree.find("__pin_ti0"), both.tree.find("(== context.x 1)"));
    EXPECT_NE(both.tree.find("(exists (__pin_ti3 Timepoint)"), std::string::npos);
}

// Each rewrite builds its own context, so the second pass starts its names at 0 again rather than
// continuing at 3.
TEST(Relativization, EachMonitorCountsFromZero) {
    const std::vector<EventPin> pins = {CALLER};
    for (int i = 0; i < 2; ++i) {
        const Rewritten out = rewrite("previous within 1h context.x == 1", TWO_EVENTS, pins);
        EXPECT_NE(out.tree.find("__pin_ti0"), std::string::npos);
    }
}

// None of these has previous, since or formerly, so the result equals the input and no name is
// taken; count_within is left alone.
TEST(Relativization, UntouchedFormsAreCopied) {
    const char* texts[] = {
        "E::Action::\"p\"::request {} && context.a == 1",
        "exists (x: Timepoint). tp(x) && !(context.a == 1)",
        "count_within(1h, E::Action::\"p\"::request {}) >= 3",
        "(sum v for (v: Long). where (E::Action::\"p\"::request { v: v })) > 10",
    };
    for (const char* text : texts) {
        const C original = read(text);
        RelativizationContext context{TWO_EVENTS, {CALLER}};
        EXPECT_EQ(relativize_condition(context, original).value(), original) << text;
        EXPECT_EQ(context.counter, 0u);
    }
}

TEST(Relativization, CreatedNodesCarryTheRewrittenNodesSpan) {
    //                                   0         1         2
    //                                   0123456789012345678901234567
    const C original = read("context.x == 1 && previous within 1h context.y == 2");
    // Checks the span of each created node by walking the rewrite of the right conjunct, whose
    // span the ruler above marks.
    RelativizationContext context{TWO_EVENTS, {CALLER}};
    const C out = relativize_condition(context, original).value();
    const auto& outer = std::get<C::And>(out.kind);
    const C& previous = std::get<C::And>(original.kind).right.operator*();
    // Walk the whole rewrite: every node lies in the `previous` span, except the
    // copied body and the conjunction that pins it, which keep the body's span,
    // and the shared pin condition, which points at no text.
    const C& rewritten = *outer.right;
    EXPECT_EQ(rewritten.start, previous.start);
    EXPECT_EQ(rewritten.end, previous.end);
    const auto& ti = std::get<C::Exists>(rewritten.kind);
    const auto& tj = std::get<C::Exists>(ti.body->kind);
    const auto& chain = std::get<C::And>(tj.body->kind);  // (((tp ∧ R) ∧ <) ∧ ¬)
    EXPECT_EQ(chain.right->start, previous.start);
    // chain.left is ((tp ∧ R) ∧ <), its left is (tp ∧ R), and the right of that is R, the formerly
    // over the pinned body.
    const auto& r = std::get<C::Formerly>(
        std::get<C::And>(std::get<C::And>(chain.left->kind).left->kind).right->kind);
    const auto& phi_tp = std::get<C::And>(r.body->kind);
    const C& phi = *phi_tp.left;
    const C& body = *std::get<C::Previous>(previous.kind).body;
    EXPECT_EQ(phi.start, body.start);
    EXPECT_EQ(phi.end, body.end);
    const auto& pinned = std::get<C::And>(phi.kind);
    // The PI operand is the context's shared node, not a copy made for this place, and its
    // predicates carry the empty span 0..0.
    EXPECT_TRUE(pinned.left.is_shared());
    const auto& predicate = std::get<C::Predicate>(std::get<C::Or>(pinned.left->kind).left->kind);
    EXPECT_EQ(predicate.start, 0u);
    EXPECT_EQ(predicate.end, 0u);
    EXPECT_EQ(phi_tp.right->start, previous.start);
    // R keeps the window of the previous it came from, here 1h.
    EXPECT_EQ(std::get<C::Formerly>(std::get<C::And>(std::get<C::And>(chain.left->kind).left->kind).right->kind)
                  .within,
              std::get<C::Previous>(previous.kind).within);
}

// With no events there is nothing to join into a pin condition, so the rewrite stops by throwing
// an internal error instead of returning an error.
TEST(Relativization, PinConditionWithoutEventsIsAnInternalStop) {
    const std::vector<ExpandedEvent> none;
    RelativizationContext context{none, {CALLER}};
    try {
        relativize_condition(context, read("formerly within 1h context.a == 1"));
        ADD_FAILURE() << "no stop";
    } catch (const base::InternalError& stop) {
        EXPECT_EQ(stop.message(), "universal_pins is empty for an event-less schema; rewrite not entered");
    }
}

// Each chain nests 200000 conjunctions to the left. The anchored predicate at the deepest leaf
// must still be found, and the unanchored chain under formerly must still get PI, whose or node
// shows up as the new conjunction's left operand.
TEST(Relativization, LongChainsAreWalkedWithoutRecursion) {
    constexpr std::size_t LENGTH = 200000;
    auto leaf = [] {
        return C(C::Compare{Term{Term::ContextField{{"a"}}}, Term{Term::Integer{1}}, CmpOp::Eq}, 0, 0);
    };
    C chain = leaf();
    for (std::size_t i = 0; i < LENGTH; ++i) {
        chain = C(C::And{Box<C>(std::move(chain)), Box<C>(leaf())}, 0, 0);
    }
    C anchored = C(C::Predicate{{"E", "Action"}, "a", "request", {}, 0, 0}, 0, 0);
    for (std::size_t i = 0; i < LENGTH; ++i) {
        anchored = C(C::And{Box<C>(std::move(anchored)), Box<C>(leaf())}, 0, 0);
    }
    EXPECT_FALSE(is_event_anchored(chain));
    EXPECT_TRUE(is_event_anchored(anchored));
    const C formerly(C::Formerly{WithinSpec{Interval{1, TimeUnit::h}}, Box<C>(std::move(chain))}, 0, 0);
    RelativizationContext context{TWO_EVENTS, {CALLER}};
    const C out = relativize_condition(context, formerly).value();
    const auto& pinned = std::get<C::And>(std::get<C::Formerly>(out.kind).body->kind);
    EXPECT_TRUE(std::holds_alternative<C::Or>(pinned.left->kind));
}

// `previous` nested `depth` times around a comparison, or `since` with the
// nesting as its right operand.
std::string nested(std::string_view op, int depth) {
    // Depth 0 is just the comparison; for example nested("previous", 2) gives previous within 1h
    // (previous within 1h (context.a == 1)).
    std::string text = "context.a == 1";
    for (int i = 0; i < depth; ++i) {
        text = op == "previous" ? "previous within 1h (" + text + ")"
                                : "(context.b == 2) since within 1h (" + text + ")";
    }
    return text;
}

// Raises the nesting one level at a time until the default limit of one million built nodes
// refuses it, and records the size of the last depth that fit.
TEST(Relativization, NodeBudgetOfOneMonitorStopsNestingThatMultipliesTheCondition) {
    for (std::string_view op : {"previous", "since"}) {
        // The deepest nesting that fits: every node built is in the result;
        // the shared pin condition is not the monitor's.
        int depth = 1;
        std::uint64_t fitting = 0;
        for (;; ++depth) {
            RelativizationContext context{TWO_EVENTS, {CALLER}};
            auto out = relativize_condition(context, read(nested(op, depth)));
            if (!out) {
                EXPECT_EQ(out.error(),
                          "temporal condition too large once relativized to the universal pins: more than "
                          "1000000 nodes");
                break;
            }
            // The pin condition exists after any success, yet nodes_built still equals the node
            // count of the returned tree alone.
            ASSERT_TRUE(context.pin_condition) << op << depth;
            EXPECT_EQ(context.nodes_built, condition_node_count(*out)) << op << depth;
            fitting = context.nodes_built;
        }
        // The limit must not be reached before depth 4, so the edge check below runs on a real
        // nesting.
        EXPECT_GT(depth, 3) << op;
        // The count is exact: a limit of `fitting` nodes takes it, one less not.
        const C fits = read(nested(op, depth - 1));
        // The fifth initializer is the node limit, as the error text reporting fitting - 1 shows.
        // A limit equal to the exact count still succeeds.
        RelativizationContext at_edge{TWO_EVENTS, {CALLER}, 0, 0, fitting};
        EXPECT_TRUE(relativize_condition(at_edge, fits).has_value()) << op;
        EXPECT_EQ(at_edge.nodes_built, fitting);
        RelativizationContext past_edge{TWO_EVENTS, {CALLER}, 0, 0, fitting - 1};
        auto refused = relativize_condition(past_edge, fits);
        ASSERT_FALSE(refused.has_value()) << op;
        EXPECT_EQ(refused.error(), fmt::format("temporal condition too large once relativized to the universal pins: "
                                               "more than {} nodes",
                                               fitting - 1));
    }
}

TEST(Relativization, PinConditionIsBuiltOnceAndSharedByEveryPlaceAndMonitor) {
    // Pin conditions in a general `since` and in a `previous`: all the same
    // node, built by the first monitor and only reused by the next.
    RelativizationContext first{TWO_EVENTS, {CALLER}};
    const C since = relativize_condition(first, read("(context.b == 2) since within 1h context.a == 1")).value();
    ASSERT_TRUE(first.pin_condition);
    EXPECT_EQ(print_condition(*first.pin_condition), PI);
    EXPECT_EQ(condition_node_count(*first.pin_condition), 3u);  // two predicates and their `or`
    EXPECT_EQ(first.nodes_built, condition_node_count(since));

    RelativizationContext second{TWO_EVENTS, {CALLER}};
    // Copying the pointer hands the built node to the next monitor, which must reuse it and not
    // replace it.
    second.pin_condition = first.pin_condition;
    const C previous = relativize_condition(second, read("previous within 1h context.a == 1")).value();
    EXPECT_EQ(second.pin_condition, first.pin_condition);
    EXPECT_EQ(second.nodes_built, condition_node_count(previous));

    // Every pin condition in either tree is the shared node.
    std::size_t shared = 0;
    // An explicit stack walks both trees. It descends only And, Not, Formerly, Exists and a count
    // body on the left of a comparison; every other kind is treated as a leaf.
    std::vector<const C*> pending{&since, &previous};
    while (!pending.empty()) {
        const C& c = *pending.back();
        pending.pop_back();
        std::visit(
            [&](const auto& n) {
                using T = std::decay_t<decltype(n)>;
                if constexpr (std::is_same_v<T, C::And>) {
                    // A shared left operand is counted but not entered, so the pin condition's own
                    // nodes are never walked or counted twice.
                    if (n.left.is_shared()) {
                        EXPECT_EQ(n.left.get(), first.pin_condition.get());
                        ++shared;
                    } else {
                        pending.push_back(n.left.get());
                    }
                    pending.push_back(n.right.get());
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Exists>) {
                    pending.push_back(n.body.get());
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&n.left.value)) {
                        // Only a Count aggregate is expected here; std::get would throw on any
                        // other kind.
                        pending.push_back(std::get<Aggregate::Count>(aggregate->aggregate->kind).body.get());
                    }
                }
            },
            c.kind);
    }
    // `since`: ρ⁺ (copied into both counts) and one in each count; `previous`:
    // φ⁺ (and its copy) and one at the head of the inner part.
    EXPECT_EQ(shared, 5u + 3u);
}

// A pin is canonical in two cases. A scope pin must map callerPrincipal to principal or
// callerResource to resource. A context pin must have field and target paths equal segment by
// segment, so the single segment "a.b" differs from a followed by b.
TEST(Relativization, CanonicalPins) {
    struct PinCase {
        EventPin pin;
        bool canonical;
    };
    const std::vector<PinCase> cases = {
        {CALLER, true},
        {{{"callerResource"}, {"resource"}, PinTarget::Scope}, true},
        {{{"callerPrincipal"}, {"resource"}, PinTarget::Scope}, false},
        {{{"callerResource"}, {"principal"}, PinTarget::Scope}, false},
        {{{"callerPrincipal"}, {"principal", "id"}, PinTarget::Scope}, false},
        {{{"caller", "Principal"}, {"principal"}, PinTarget::Scope}, false},
        {{{"requestId"}, {"requestId"}, PinTarget::Context}, true},
        {{{"a", "b"}, {"a", "b"}, PinTarget::Context}, true},
        {{{"a", "b"}, {"a"}, PinTarget::Context}, false},
        {{{"a.b"}, {"a", "b"}, PinTarget::Context}, false},
        {{{"callerPrincipal"}, {"principal"}, PinTarget::Context}, false},
    };
    for (const auto& c : cases) {
        // On failure, prints both paths joined with dots to name the case.
        EXPECT_EQ(is_canonical_pin(c.pin), c.canonical)
            << fmt::format("{} -> {}", fmt::join(c.pin.field_path, "."), fmt::join(c.pin.target_path, "."));
    }
}

}  // namespace
}  // namespace kestrum
