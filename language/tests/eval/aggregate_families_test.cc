// Aggregates a summary keeps beyond one predicate, against the plain
// evaluator after every event: counts and sums over a boolean of predicates
// of one event, distinct values over a union of conjunctions of them, and a count
// compared with a constant under `formerly` and `previous`. Each is judged
// by a summary, not by the evaluator's re-scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/plain_engine.h"
#include "authorize/signed_patterns.h"
#include "authorize/window_summaries.h"
#include "builders.h"
#include "interpreter/bindings.h"
#include "interpreter/log_parse.h"
#include "interpreter/reference_eval.h"
#include "service_schema/service_schema.h"
#include "window_histories.h"

namespace kestrum {
namespace aggregate_families_test {

using namespace kestrum::testing;
using namespace kestrum::testing::windows;
using summaries::TimeOrder;

constexpr std::uint32_t SEED = 20270311;

// A boolean over up to `atoms` predicates of one event.
C operand(Random& r, int& atoms, int depth) {
    if (atoms > 1 && depth > 0 && r.chance(60)) {
        switch (r.below(3)) {
            case 0: {
                --atoms;
                C left = operand(r, atoms, depth - 1);
                return and_(std::move(left), operand(r, atoms, depth - 1));
            }
            case 1: {
                --atoms;
                C left = operand(r, atoms, depth - 1);
                return or_(std::move(left), operand(r, atoms, depth - 1));
            }
            default: return not_(operand(r, atoms, depth - 1));
        }
    }
    return r.chance(20) ? not_(predicate(r)) : predicate(r);
}

// One of the three aggregates over a compound operand.
Term compound_aggregate(Random& r) {
    int atoms = 4;
    const WithinSpec w = window(r);
    switch (r.below(3)) {
        case 0: {
            C body = and_(operand(r, atoms, 3), tp("t"));
            // As an event's pin puts it: a disjunction of the principal's events in front.
            if (r.chance(40)) {
                const NamedArg own{"callerPrincipal", scope({"principal"})};
                body = and_(or_(or_(pred("a", {own}), pred("a", {own}, "response")), pred("b", {own})), std::move(body));
            }
            return count({binder(slot("t"))}, formerly(w, std::move(body)));
        }
        case 1: {
            C bound = predicate(r);
            std::get<C::Predicate>(bound.kind).args.push_back(NamedArg{"amount", var("a")});
            C body = r.chance(50) ? and_(std::move(bound), operand(r, atoms, 3)) : and_(operand(r, atoms, 3), std::move(bound));
            return sum("a", {binder("a"), binder(slot("t"))}, formerly(w, and_(std::move(body), tp("t"))));
        }
        default: {
            C bound = predicate(r);
            std::get<C::Predicate>(bound.kind).args.push_back(NamedArg{r.chance(60) ? "user" : "amount", var("k")});
            C body = r.chance(50) ? and_(std::move(bound), predicate(r)) : and_(predicate(r), std::move(bound));
            return count({binder("k", "String")}, formerly(w, std::move(body)));
        }
    }
}

// The history as drawn, or its time points sorted, for a summary made for
// time points that never decrease.
std::vector<TraceEvent> drawn(Random& r, Times times, TimeOrder order) {
    std::vector<TraceEvent> events = history(r, times, 1 + r.below(40));
    if (order == TimeOrder::NeverBack) {
        std::vector<std::int64_t> points;
        for (const TraceEvent& e : events) points.push_back(e.timepoint);
        std::ranges::sort(points);
        for (std::size_t k = 0; k < events.size(); ++k) events[k].timepoint = points[k];
    }
    return events;
}

// Runs `condition`'s summary beside the plain evaluator over `events`.
void agree(const C& condition, std::vector<TraceEvent> events, TimeOrder order, const std::string& name) {
    auto summary = summarise(condition, order);
    ASSERT_NE(summary, nullptr) << "left to the evaluator: " << print_condition(condition);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History h(events.data(), k + 1);
        const Bindings bindings = event_bindings(h, k);
        summary->observe(h, k);
        ASSERT_EQ(summary->holds(h, k, bindings), reference::eval(h, k, bindings, condition))
            << name << ", after event " << k << " @" << events[k].timepoint << ": " << print_condition(condition);
    }
}

// `aggregate`'s summary reads its exact value after every event, through
// `bind`: each event wants what the plain evaluator makes of it.
void expect_exact(const Term& aggregate, std::vector<TraceEvent> events, TimeOrder order, const std::string& name) {
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History h(events.data(), k + 1);
        const auto value = reference::resolve_operand(event_bindings(h, k), h, k, aggregate);
        ASSERT_TRUE(value.has_value());
        events[k].request_context["want"] = *value;
    }
    const C exact = exists("n", and_(cmp(aggregate, CmpOp::Eq, var("n")), cmp(var("n"), CmpOp::Eq, ctx({"want"}))));
    auto summary = summarise(exact, order);
    ASSERT_NE(summary, nullptr) << "left to the evaluator: " << print_condition(exact);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History h(events.data(), k + 1);
        summary->observe(h, k);
        ASSERT_TRUE(summary->holds(h, k, event_bindings(h, k)))
            << name << ", after event " << k << " @" << events[k].timepoint << ": " << print_condition(exact);
    }
}

TEST(AggregateFamilies, CompoundOperandsTallyAsThePlainEvaluatorCounts) {
    Random r(SEED);
    for (int n = 0; n < 500; ++n) {
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        const TimeOrder order = n % 2 == 0 ? TimeOrder::NeverBack : TimeOrder::MayGoBack;
        std::vector<TraceEvent> events = drawn(r, times, order);
        expect_exact(compound_aggregate(r), std::move(events), order, "case " + std::to_string(n) + " (" + name_of(times) + ")");
        if (HasFatalFailure()) return;
    }
}

// The issue's shapes, and the count of a negation, which counts every event.
TEST(AggregateFamilies, WrittenCompoundOperandsAreSummarisedInEitherOrder) {
    const C view_v = pred("a", {{"user", ctx({"user"})}});
    const C seven = pred("a", {{"amount", lng(1)}});
    const C any_but_view = not_(pred("a"));
    const Term either = count({binder(slot("t"))},
                              formerly(within(4, TimeUnit::s), and_(not_(and_(not_(view_v), not_(seven))), tp("t"))));
    const Term all_but = count({binder(slot("t"))}, formerly(within(4, TimeUnit::s), and_(any_but_view, tp("t"))));
    const Term summed = sum("a", {binder("a"), binder(slot("t"))},
                            formerly(within(4, TimeUnit::s), and_(and_(view_v, pred("a", {{"amount", var("a")}})), tp("t"))));
    const C conditions[] = {cmp(either, CmpOp::Gt, lng(3)), cmp(all_but, CmpOp::Ge, lng(2)),
                            cmp(summed, CmpOp::Gt, ctx({"limit"}))};
    Random r(SEED + 1);
    for (int n = 0; n < 140; ++n) {
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        const TimeOrder order = n % 2 == 0 ? TimeOrder::NeverBack : TimeOrder::MayGoBack;
        const std::vector<TraceEvent> events = drawn(r, times, order);
        for (const C& condition : conditions) agree(condition, events, order, name_of(times));
    }
}

// `count for k. where (formerly within W P(k))`, P a union of conjunctions
// each binding k, keyed alike by the decided event's terms, with negated
// predicates of constants beside them or over the whole union.
Term distinct_union(Random& r) {
    std::vector<NamedArg> keyed;  // the same in every disjunct
    if (r.chance(40)) keyed.push_back(NamedArg{"user", ctx({"user"})});
    if (r.chance(30)) keyed.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    const char* const actions[] = {"a", "a", "b", "c"};
    auto kind = [&] { return r.chance(80) ? "request" : "response"; };
    auto bound = [&] {
        std::vector<NamedArg> args = keyed;
        if (r.chance(20)) args.push_back(NamedArg{"amount", lng(r.below(3))});
        args.push_back(NamedArg{r.chance(60) ? "user" : "amount", var("k")});
        return pred(r.pick(actions), std::move(args), kind());
    };
    // Negated, with the disjuncts' keyed fields at times, as a compile puts a pin in every predicate.
    auto constant = [&] {
        std::vector<NamedArg> args;
        if (r.chance(40)) args = keyed;
        switch (r.below(4)) {
            case 0: args.push_back(NamedArg{"user", str(r.pick(USERS))}); break;
            case 1: args.push_back(NamedArg{"amount", lng(r.below(3))}); break;
            case 2: args.push_back(NamedArg{"user", wild()}); break;
            default: break;
        }
        return pred(r.pick(actions), std::move(args), kind());
    };
    auto disjunct = [&] {
        C d = bound();
        if (r.chance(30)) d = r.chance(50) ? and_(constant(), std::move(d)) : and_(std::move(d), constant());
        if (r.chance(50)) d = and_(std::move(d), not_(constant()));
        return d;
    };
    C body = disjunct();
    for (int more = r.below(3); more > 0; --more) body = or_(std::move(body), disjunct());
    if (r.chance(30)) body = and_(std::move(body), not_(constant()));      // over the whole union
    if (r.chance(15)) body = and_(std::move(body), not_(or_(constant(), not_(constant()))));
    return count({binder("k", "String")}, formerly(window(r), std::move(body)));
}

TEST(AggregateFamilies, DistinctValuesOverUnionsAndNegationsCountAsThePlainEvaluatorCounts) {
    Random r(SEED + 6);
    for (int n = 0; n < 420; ++n) {
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        const TimeOrder order = n / std::size(ALL_TIMES) % 2 == 0 ? TimeOrder::NeverBack : TimeOrder::MayGoBack;
        std::vector<TraceEvent> events = drawn(r, times, order);
        expect_exact(distinct_union(r), std::move(events), order, "case " + std::to_string(n) + " (" + name_of(times) + ")");
        if (HasFatalFailure()) return;
    }
}

TEST(AggregateFamilies, DistinctValuesOverUnionsAreSummarisedUpToTheLimitsAndWhereKeyedAlike) {
    auto union_of = [](std::size_t size) {
        C out = pred("a", {{"amount", lng(0)}, {"user", var("k")}});
        for (std::size_t k = 1; k < size; ++k) {
            out = or_(std::move(out), pred("a", {{"amount", lng(static_cast<std::int64_t>(k))}, {"user", var("k")}}));
        }
        return out;
    };
    const C view_k = pred("a", {{"user", var("k")}});
    const C login_k = pred("b", {{"user", var("k")}});
    const C keyed_view_k = pred("a", {{"user", var("k")}, {"callerPrincipal", scope({"principal"})}});
    struct Case {
        const char* name;
        C operand;
        bool summarised;
    };
    const Case cases[] = {
        {"as many disjuncts as the limit", union_of(summaries::MAX_SIGNED_PATTERNS), true},
        {"one more", union_of(summaries::MAX_SIGNED_PATTERNS + 1), false},
        {"a view or a login, not of one amount", and_(or_(view_k, login_k), not_(pred("a", {{"amount", lng(1)}}))), true},
        {"keyed in one disjunct only", or_(keyed_view_k, login_k), false},
        {"a disjunct that binds nothing", or_(view_k, pred("b")), false},
        // A negation binds nothing: this is not `view_k || login_k`.
        {"a union written with negations", not_(and_(not_(view_k), not_(login_k))), false},
        {"a negation keyed by the decided event", and_(view_k, not_(pred("a", {{"user", ctx({"user"})}}))), false},
        {"a negation of another action, keyed", and_(view_k, not_(pred("b", {{"user", ctx({"user"})}}))), true},
        {"a negation keyed as the disjunct is", and_(keyed_view_k, not_(pred("a", {{"amount", lng(1)}, {"callerPrincipal", scope({"principal"})}}))), true},
        {"a negation keyed otherwise", and_(keyed_view_k, not_(pred("a", {{"amount", lng(1)}, {"user", scope({"principal", "id"})}}))), false},
    };
    Random r(SEED + 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summaries::distinct_disjuncts(c.operand, "k").has_value(), c.summarised);
        const C condition = cmp(count({binder("k", "String")}, formerly(within(4, TimeUnit::s), c.operand)), CmpOp::Ge, lng(2));
        for (const TimeOrder order : {TimeOrder::NeverBack, TimeOrder::MayGoBack}) {
            if (c.summarised) {
                agree(condition, drawn(r, Times::Jitter, order), order, c.name);
            } else {
                EXPECT_EQ(summarise(condition, order), nullptr);
            }
        }
    }
}

TEST(AggregateFamilies, CompiledDistinctCountsWithANegationAreSummarised) {
    // A compile puts the pin in every predicate, the negated one too.
    constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view, login appliesTo { principal: User, resource: Doc, context: { input: { v: String, n: Long } } };
)";
    const char* const counts[] = {
        R"((count_distinct_within(k, 1h, Action::"view"::request{ input.v: k } && !Action::"view"::request{ input.n: 7 })) > 3)",
        R"((count_distinct_within(k, 1h, Action::"view"::request{ input.v: k, input.n: context.input.n } && )"
        R"(!Action::"view"::request{ input.v: "x" } && !Action::"login"::request{})) > 1)",
    };
    for (const char* text : counts) {
        auto program = compile(fmt::format("permit(principal, action, resource) when temporal {{ {} }};", text),
                               default_service_schema(), SCHEMA);
        ASSERT_TRUE(program.has_value()) << program.error().display();
        ASSERT_EQ(program->monitors.size(), 1u);
        for (const TimeOrder order : {TimeOrder::NeverBack, TimeOrder::MayGoBack}) {
            EXPECT_NE(summarise(program->monitors[0].condition, order), nullptr)
                << "left to the evaluator: " << print_condition(program->monitors[0].condition);
        }
    }
}

// A count of `operand` compared with a constant.
C count_compared(Random& r, C operand) {
    const Term counted = count({binder(slot("t"))}, formerly(window(r), and_(std::move(operand), tp("t"))));
    const CmpOp ops[] = {CmpOp::Le, CmpOp::Lt, CmpOp::Ge, CmpOp::Gt, CmpOp::Eq, CmpOp::Ne};
    const std::int64_t constants[] = {-1, 0, 1, 1, 2, 2, 3, MOST, LEAST};
    const Term constant = lng(r.pick(constants));
    return r.chance(70) ? cmp(counted, r.pick(ops), constant) : cmp(constant, r.pick(ops), counted);
}

// Such a comparison under `formerly` or `previous`.
C counted_look_back(Random& r, C operand) {
    C compared = count_compared(r, std::move(operand));
    return r.chance(60) ? formerly(window(r), std::move(compared)) : previous(window(r), std::move(compared));
}

// In time order (sorted from every drawing: ties, far apart, edges), P one
// predicate keyed by any terms.
TEST(AggregateFamilies, CountsUnderLookBacksHoldAsThePlainEvaluatorSays) {
    Random r(SEED + 2);
    for (int n = 0; n < 900; ++n) {
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        C condition = counted_look_back(r, predicate(r));
        if (r.chance(25)) condition = r.chance(50) ? not_(std::move(condition)) : and_(predicate(r), std::move(condition));
        agree(condition, drawn(r, times, TimeOrder::NeverBack), TimeOrder::NeverBack,
              "case " + std::to_string(n) + " (" + name_of(times) + ")");
    }
}

// A predicate as users write one under the principal's pin: its fields
// compared with constants, merely present, or (when `principal`) keyed by
// the principal as the pin is; or a boolean of two such.
C operand_keyed_by_principal(Random& r, bool principal) {
    auto one = [&] {
        C p = predicate(r);
        std::erase_if(std::get<C::Predicate>(p.kind).args, [&](const NamedArg& arg) {
            const auto* field = std::get_if<Term::ScopeField>(&arg.value.value);
            return std::holds_alternative<Term::ContextField>(arg.value.value) ||
                   (field != nullptr && (!principal || field->path != std::vector<std::string>{"principal"}));
        });
        return p;
    };
    switch (r.below(5)) {
        case 0: return and_(one(), one());
        case 1: return or_(one(), not_(one()));
        case 2: return not_(one());
        default: return one();
    }
}

// Under `formerly`, `previous` and `since`, pinned to the principal as a
// compile writes them or not, in time order and with time going back.
TEST(AggregateFamilies, PinnedCountsUnderLookBacksHoldAsThePlainEvaluatorSays) {
    Random r(SEED + 4);
    for (int n = 0; n < 1500; ++n) {
        const Times times = ALL_TIMES[n % std::size(ALL_TIMES)];
        const TimeOrder order = n % 3 == 0 ? TimeOrder::NeverBack : TimeOrder::MayGoBack;
        const bool pinned = n % 4 != 0;
        // Without a pin, the count's key is the decided event's alone.
        // `since` a predicate keyed by any terms: its events are not the anchor's.
        C written = r.chance(30) ? since(window(r), count_compared(r, operand_keyed_by_principal(r, pinned)), predicate(r))
                                 : counted_look_back(r, operand_keyed_by_principal(r, pinned));
        C condition = pinned ? relativized(written) : std::move(written);
        if (r.chance(20)) condition = r.chance(50) ? not_(std::move(condition)) : and_(predicate(r), std::move(condition));
        agree(condition, drawn(r, times, order), order,
              "case " + std::to_string(n) + " (" + name_of(times) + (pinned ? ", pinned" : "") + ")");
    }
}

// A predicate keyed by the decided event's context, as users write one:
// `user` compared with the context's, maybe beside a constant; under a pin
// carrying it, as a compile writes it.
C keyed_by_context(Random& r, bool pinned) {
    std::vector<NamedArg> args{{"user", ctx({"user"})}};
    if (r.chance(20)) args.push_back(NamedArg{"amount", lng(r.below(3))});
    if (pinned) args.push_back(NamedArg{"callerPrincipal", scope({"principal"})});
    const char* const actions[] = {"a", "a", "b"};
    return pred(r.pick(actions), std::move(args), r.chance(80) ? "request" : "response");
}

// A count keyed by the decided event's context under `formerly`, `previous`
// and on the left of `since` (its right side keyed by any terms), pinned to
// the principal or not, in time order and with time going back: the
// anchors of one key are judged against another's events.
TEST(AggregateFamilies, KeyedCountsUnderLookBacksHoldAsThePlainEvaluatorSays) {
    enum class Look { Formerly, Previous, Since };
    struct Form {
        const char* name;
        Look look;
        bool pinned;
        bool back;  // also with time going back
    };
    const Form forms[] = {
        {"formerly", Look::Formerly, false, true},       {"previous", Look::Previous, false, true},
        {"since", Look::Since, false, true},             {"pinned formerly", Look::Formerly, true, true},
        {"pinned previous", Look::Previous, true, true}, {"pinned since", Look::Since, true, true},
    };
    Random r(SEED + 6);
    for (int n = 0; n < 3000; ++n) {
        const Form& form = forms[n % std::size(forms)];
        const Times times = ALL_TIMES[(n / std::size(forms)) % std::size(ALL_TIMES)];
        const TimeOrder order = n % 3 == 0 || !form.back ? TimeOrder::NeverBack : TimeOrder::MayGoBack;
        C compared = count_compared(r, keyed_by_context(r, form.pinned));
        C written = form.look == Look::Since      ? since(window(r), std::move(compared), predicate(r))
                    : form.look == Look::Previous ? previous(window(r), std::move(compared))
                                                  : formerly(window(r), std::move(compared));
        C condition = form.pinned ? relativized(written) : std::move(written);
        if (r.chance(20)) condition = r.chance(50) ? not_(std::move(condition)) : and_(predicate(r), std::move(condition));
        agree(condition, drawn(r, times, order), order,
              "case " + std::to_string(n) + " (" + form.name + ", " + name_of(times) + ")");
    }
}

// Keys whose events lie far apart under a short look-back: up to eight keys
// in turn, each decision for another, every comparison in turn, pinned or
// not, in time order and with time going back.
TEST(AggregateFamilies, KeysFarApartUnderShortLookBacksHoldAsThePlainEvaluatorSays) {
    const CmpOp ops[] = {CmpOp::Ge, CmpOp::Gt, CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le};
    const std::int64_t constants[] = {0, 1, 1, 2, 3, MOST, LEAST};
    const WithinSpec short_windows[] = {within(0, TimeUnit::s), within(1, TimeUnit::s), within(2, TimeUnit::s)};
    Random r(SEED + 7);
    for (int n = 0; n < 1200; ++n) {
        const Times times = ALL_TIMES[(n / std::size(ops)) % std::size(ALL_TIMES)];
        const TimeOrder order = n % 4 == 0 ? TimeOrder::NeverBack : TimeOrder::MayGoBack;
        const bool pinned = n % 3 == 0;
        std::vector<TraceEvent> events = drawn(r, times, order);
        const std::size_t keys = 2 + r.below(7);
        for (std::size_t k = 0; k < events.size(); ++k) {
            events[k].args["user"] = Value::of_str("k" + std::to_string(k % keys));
            events[k].request_context["user"] = Value::of_str("k" + std::to_string((k + r.below(keys)) % keys));
        }
        const Term counted = count({binder(slot("t"))}, formerly(window(r), and_(keyed_by_context(r, pinned), tp("t"))));
        C written = formerly(r.pick(short_windows), cmp(counted, ops[n % std::size(ops)], lng(r.pick(constants))));
        agree(pinned ? relativized(written) : std::move(written), std::move(events), order,
              "case " + std::to_string(n) + " (" + name_of(times) + (pinned ? ", pinned" : "") + ")");
    }
}

// A time point in [0, 1,000,000) drawn for the k-th event: mixed, so that
// a key's events, every so many, lie anywhere.
std::int64_t drawn_second(std::size_t k) {
    std::uint64_t x = (k + 1) * 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 31;
    return static_cast<std::int64_t>(x % 1'000'000);
}

// Once time has gone back, `condition`'s summary over `events`, deciding
// each: it holds at some and not at others, moves at most `steps_per_event`
// slots per event, and decides the first `checked` as the plain evaluator.
void expect_work_within(const C& condition, const std::vector<TraceEvent>& events, std::size_t steps_per_event,
                        std::size_t checked) {
    auto summary = summarise(condition, TimeOrder::MayGoBack);
    ASSERT_NE(summary, nullptr);
    std::size_t held = 0;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const History h(events.data(), k + 1);
        summary->observe(h, k);
        held += summary->holds(h, k, event_bindings(h, k));
    }
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, events.size());
    EXPECT_GT(summary->key_slots_moved(), 0u);
    EXPECT_LE(summary->key_slots_moved(), steps_per_event * events.size());
    agree(condition, std::vector<TraceEvent>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(checked)),
          TimeOrder::MayGoBack, "the first events");
}

// Time points drawn at random, not merely late: the order of the events
// says nothing of their time points.
enum class Scatter { Narrow, Wide, Edges };

std::vector<std::int64_t> scattered(Random& r, Scatter scatter, std::size_t length) {
    const std::int64_t edges[] = {LEAST, LEAST + 1, LEAST + 2, -1, 0, 1, MOST - 2, MOST - 1, MOST};
    std::vector<std::int64_t> out;
    for (std::size_t k = 0; k < length; ++k) {
        switch (scatter) {
            case Scatter::Narrow: out.push_back(r.below(13) - 6); break;  // ties, below 0, windows of seconds
            case Scatter::Wide: out.push_back(static_cast<std::int64_t>(r.below(8000)) - 4000); break;
            case Scatter::Edges: out.push_back(r.pick(edges)); break;
        }
    }
    return out;
}

// A count keyed by the decided event's context under `formerly`, pinned or
// not, and on the left of `since`, pinned or not (where anchors fail for
// good, or until the count reaches a number; unpinned, at any time point
// after R), over time points drawn at random (narrowly: ties and windows that tell
// them apart; widely; at both 64-bit ends and about 0) and as the other
// drawings make them (one late, jitter, ...): every comparison with
// constants about 0 and at both ends, windows empty to maximal.
TEST(AggregateFamilies, KeyedCountsOverScatteredTimePointsHoldAsThePlainEvaluatorSays) {
    const Scatter scatters[] = {Scatter::Narrow, Scatter::Wide, Scatter::Edges};
    const char* const names[] = {"narrowly scattered", "widely scattered", "scattered at the edges"};
    Random r(SEED + 9);
    for (int n = 0; n < 3600; ++n) {
        // Formerly, pinned or not; the pinned since; the since as written.
        const int form = n % 3;
        const std::size_t drawing = static_cast<std::size_t>(n / 3) % (std::size(scatters) + std::size(ALL_TIMES));
        const bool since_form = form != 0;
        const bool pinned = form == 1 || (form == 0 && (n / 3) % 3 == 0);
        std::vector<TraceEvent> events;
        std::string name;
        if (drawing < std::size(scatters)) {
            events = history(r, Times::Sorted, 1 + r.below(40));
            const std::vector<std::int64_t> times = scattered(r, scatters[drawing], events.size());
            for (std::size_t k = 0; k < events.size(); ++k) events[k].timepoint = times[k];
            name = names[drawing];
        } else {
            const Times times = ALL_TIMES[drawing - std::size(scatters)];
            events = drawn(r, times, TimeOrder::MayGoBack);
            name = name_of(times);
        }
        C written = since_form ? since(window(r), count_compared(r, keyed_by_context(r, pinned)), predicate(r))
                               : formerly(window(r), count_compared(r, keyed_by_context(r, pinned)));
        C condition = pinned ? relativized(written) : std::move(written);
        if (r.chance(15)) condition = r.chance(50) ? not_(std::move(condition)) : and_(predicate(r), std::move(condition));
        agree(condition, std::move(events), TimeOrder::MayGoBack,
              "case " + std::to_string(n) + " (" + name + (since_form ? ", since" : "") + (pinned ? ", pinned" : "") + ")");
    }
}

// Once time has gone back, a key's event counts only at the anchors after
// it, whatever their time points: the anchor at 10, before the late event at
// 5, saw none, though the event's window reaches it.
TEST(AggregateFamilies, ALateEventOfTheKeyCountsOnlyAtTheAnchorsAfterIt) {
    struct Case {
        CmpOp op;
        bool held;  // at 11, within 2 s of the anchor at 10 only
    };
    const Case cases[] = {{CmpOp::Ge, false}, {CmpOp::Lt, true}};
    for (const Case& c : cases) {
        const Term counted = count({binder(slot("t"))},
                                   formerly(within(5, TimeUnit::s), and_(pred("a", {{"user", ctx({"user"})}}), tp("t"))));
        const C condition = formerly(within(2, TimeUnit::s), cmp(counted, c.op, lng(1)));
        std::vector<TraceEvent> events;
        for (const auto& [action, time] : {std::pair{"b", 10}, std::pair{"a", 5}, std::pair{"a", 20}, std::pair{"b", 11}}) {
            events.push_back(event(action, time, fields({{"user", Value::of_str("x")}})));
            events.back().request_context["user"] = Value::of_str("x");
        }
        const History h(events);
        const std::size_t last = events.size() - 1;
        EXPECT_EQ(reference::eval(h, last, event_bindings(h, last), condition), c.held);
        agree(condition, events, TimeOrder::MayGoBack, print_condition(condition));
    }
}

// The count of user x's events `a` within `seconds`, under the principal's pin or not.
Term user_count(std::int64_t seconds, bool pinned = true) {
    std::vector<NamedArg> keyed{{"user", ctx({"user"})}};
    if (pinned) keyed.push_back({"callerPrincipal", scope({"principal"})});
    return count({binder(slot("t"))}, formerly(within(seconds, TimeUnit::s), and_(pred("a", keyed), tp("t"))));
}

// An event of user x and principal u0, decided for user x.
TraceEvent user_event(const char* action, std::int64_t time) {
    TraceEvent e = event(action, time, fields({{"user", Value::of_str("x")}, {"callerPrincipal", Value::of_entity("User", "u0")}}));
    e.principal = Value::of_entity("User", "u0");
    e.request_context["user"] = Value::of_str("x");
    return e;
}

// User x's events, stamped: the plain evaluator decides the last as `held`,
// and the summary each as the plain evaluator.
void expect_decided(const C& condition, const std::vector<std::pair<const char*, std::int64_t>>& stamped, bool held,
                    const std::string& name) {
    std::vector<TraceEvent> events;
    for (const auto& [action, time] : stamped) events.push_back(user_event(action, time));
    SCOPED_TRACE(name);
    const History h(events);
    const std::size_t last = events.size() - 1;
    EXPECT_EQ(reference::eval(h, last, event_bindings(h, last), condition), held);
    agree(condition, events, TimeOrder::MayGoBack, name);
}

// The pinned `since` once time has gone back: a range of time points where
// the key's count fails, met long ago by an anchor before R, fails the
// `since` again when another anchor lands in it after R.
TEST(AggregateFamilies, AnAnchorAfterTheRightSideFailsTheSinceInARangeMetBeforeIt) {
    struct Case {
        const char* name;
        std::int64_t second_anchor;  // its place: before R (1) or after it (2)
        bool held;
    };
    const Case cases[] = {{"the second anchor after R", 2, false}, {"both anchors before R", 1, true}};
    const Term counted = user_count(2);
    const C condition = relativized(since(within(1, TimeUnit::h), cmp(counted, CmpOp::Lt, lng(1)), pred("c", {})));
    for (const Case& c : cases) {
        // The key's event at 100 sets its count to 1 over [100, 102]; the
        // anchor at 101 fails there; R at 50; decided at 200.
        std::vector<std::pair<const char*, std::int64_t>> stamped{{"a", 100}, {"c", 50}, {"b", 101}, {"b", 200}};
        if (c.second_anchor == 1) std::swap(stamped[1], stamped[2]);
        expect_decided(condition, stamped, c.held, c.name);
    }
}

// The pinned `since` of `count >= 1`, once time has gone back: an anchor
// judged before the key's late event fails the `since` for good, though the
// event's count then reaches 1 at its time point; one judged after it, or
// one before R, does not.
TEST(AggregateFamilies, AnAnchorBeforeTheCountReachesItsNumberFailsTheSinceForGood) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::int64_t>> stamped;  // decided at the last
        bool held;
    };
    // R at 50; the key's event at 100 counts over [100, 102]; anchors at 101 and 102.
    const Case cases[] = {
        {"the anchor before the key's event", {{"c", 50}, {"b", 101}, {"a", 100}, {"b", 102}}, false},
        {"the anchor after it", {{"c", 50}, {"a", 100}, {"b", 101}, {"b", 102}}, true},
        {"the failing anchor before R", {{"b", 101}, {"c", 50}, {"a", 100}, {"b", 102}}, true},
    };
    const Term counted = user_count(2);
    const C condition = relativized(since(within(1, TimeUnit::h), cmp(counted, CmpOp::Ge, lng(1)), pred("c", {})));
    for (const Case& c : cases) {
        expect_decided(condition, c.stamped, c.held, c.name);
    }
}

// The `since` of one key's count, pinned or not, once time has gone back,
// over time points a few seconds apart and right sides at every fourth
// event: the newest right side inside a later window may be older than one
// a decision before asked after, so ranges met before it and closed since
// still hold their failing anchors.
void expect_many_right_sides_agree(bool pinned, std::uint32_t seed) {
    const CmpOp ops[] = {CmpOp::Ge, CmpOp::Gt, CmpOp::Eq, CmpOp::Ne, CmpOp::Lt, CmpOp::Le};
    const char* const actions[] = {"a", "b", "b", "c"};
    Random r(seed);
    for (int n = 0; n < 3000; ++n) {
        const Term counted = user_count(static_cast<std::int64_t>(r.below(3)), pinned);
        C condition = since(within(static_cast<std::int64_t>(1 + r.below(6)), TimeUnit::s),
                            cmp(counted, ops[n % std::size(ops)], lng(r.below(3))), pred("c", {}));
        if (pinned) condition = relativized(condition);
        std::vector<TraceEvent> events;
        std::string name = "case " + std::to_string(n) + ":";
        for (std::size_t k = 0, length = 4 + r.below(14); k < length; ++k) {
            events.push_back(user_event(r.pick(actions), static_cast<std::int64_t>(r.below(15)) - 7));
            name += " " + events.back().action_id + "@" + std::to_string(events.back().timepoint);
        }
        agree(condition, std::move(events), TimeOrder::MayGoBack, name);
    }
}

TEST(AggregateFamilies, APinnedSinceOverManyRightSidesHoldsAsThePlainEvaluatorSays) {
    expect_many_right_sides_agree(true, SEED + 11);
}

// Without a pin, an anchor after R fails the `since` at any time point.
TEST(AggregateFamilies, AnUnpinnedSinceOverManyRightSidesHoldsAsThePlainEvaluatorSays) {
    expect_many_right_sides_agree(false, SEED + 12);
}

// Once time has gone back, keys whose events lie far apart under a look-back
// of a second, decided for other keys, whatever the comparison: an event
// costs the ranges where its key's count reaches a number and the cells it
// moves, not the anchors between two of a key's events, nor the keys.
// - far apart: 100 keys, one event every 10 s, each key's 1,000 s apart,
//   counted over 300 s; between two of a key's events its count takes a
//   step or two, each over anchors that a look-back's window tells apart;
// - back and forth: 10 keys, events alternately early and late, counted
//   over all time: a key's count is one step over anchors on both sides of
//   every later window, with none inside it;
// - scattered: 100 keys, time points drawn from 1,000,000 s, counted over
//   an hour: each anchor lies on a step of its own of every key's count.
TEST(AggregateFamilies, AKeysFarApartEventsCostStepsNotAnchors) {
    constexpr std::size_t EVENTS = 3000;
    constexpr std::size_t STEPS_PER_EVENT = 6;
    struct Trace {
        const char* name;
        std::size_t keys;
        std::int64_t length;  // of the count's window, in seconds
        std::int64_t (*time)(std::size_t k);
    };
    const Trace traces[] = {
        // One late event, the second, at the earliest time point.
        {"far apart", 100, 300, [](std::size_t k) { return k == 1 ? 0 : 10 * static_cast<std::int64_t>(k + 1); }},
        {"back and forth", 10, MOST,
         [](std::size_t k) { return (k % 2 == 0 ? 0 : 10'000'000) + (k % 2 == 0 ? 10 : -10) * static_cast<std::int64_t>(k); }},
        {"scattered", 100, 3600, drawn_second},
    };
    struct Case {
        CmpOp op;
        std::int64_t constant;
    };
    const Case cases[] = {{CmpOp::Ge, 1}, {CmpOp::Gt, 0}, {CmpOp::Eq, 1}, {CmpOp::Ne, 0}, {CmpOp::Lt, 1}, {CmpOp::Le, 0}};
    for (const Trace& trace : traces) {
        std::vector<TraceEvent> events;
        auto key = [&](std::size_t n) { return Value::of_str("k" + std::to_string(n % trace.keys)); };
        for (std::size_t k = 0; k < EVENTS; ++k) {
            events.push_back(event("a", trace.time(k), fields({{"user", key(k)}})));
            // Decided for a key last seen a fifth or half of the keys before.
            events.back().request_context["user"] = key(k + trace.keys - (k % 2 == 0 ? trace.keys / 5 : trace.keys / 2));
        }
        for (const Case& c : cases) {
            const Term counted = count({binder(slot("t"))}, formerly(within(trace.length, TimeUnit::s),
                                                                     and_(pred("a", {{"user", ctx({"user"})}}), tp("t"))));
            const C condition = formerly(within(1, TimeUnit::s), cmp(counted, c.op, lng(c.constant)));
            SCOPED_TRACE(std::string(trace.name) + ": " + print_condition(condition));
            expect_work_within(condition, events, STEPS_PER_EVENT, 400);
        }
    }
}

// The `since` of a keyed count, once time has gone back, pinned to the
// principal or not, over 100 keys whose time points are drawn from
// 1,000,000 s, R every tenth event, every comparison: an event costs the
// ranges it sets, the cells it moves and the spans it asks, not the anchors
// after R nor the keys.
void expect_since_costs_cells(bool pinned) {
    constexpr std::size_t EVENTS = 3000, KEYS = 100;
    constexpr std::size_t STEPS_PER_EVENT = 6;
    std::vector<TraceEvent> events;
    for (std::size_t k = 0; k < EVENTS; ++k) {
        const std::int64_t time = drawn_second(k);
        const Value key = Value::of_str("k" + std::to_string(k % KEYS));
        events.push_back(event(k % 10 == 7 ? "c" : "a", time,
                               fields({{"user", key}, {"callerPrincipal", Value::of_entity("User", "u0")}})));
        events.back().principal = Value::of_entity("User", "u0");
        events.back().request_context["user"] = key;
    }
    std::vector<NamedArg> keyed{{"user", ctx({"user"})}};
    if (pinned) keyed.push_back({"callerPrincipal", scope({"principal"})});
    const CmpOp ops[] = {CmpOp::Lt, CmpOp::Le, CmpOp::Ge, CmpOp::Gt, CmpOp::Eq, CmpOp::Ne};
    for (const CmpOp op : ops) {
        const Term counted = count({binder(slot("t"))}, formerly(within(1, TimeUnit::h), and_(pred("a", keyed), tp("t"))));
        C condition = since(within(1, TimeUnit::h), cmp(counted, op, lng(1)), pred("c", {}));
        if (pinned) condition = relativized(condition);
        SCOPED_TRACE(print_condition(condition));
        expect_work_within(condition, events, STEPS_PER_EVENT, 300);
    }
}

// Before, the evaluator re-read the history.
TEST(AggregateFamilies, APinnedSinceOfAKeyedCountCostsCellsNotAnchors) { expect_since_costs_cells(true); }

// Before, a decision walked the key's count over the anchors since its last
// event, and each of its events over those before.
TEST(AggregateFamilies, AnUnpinnedSinceOfAKeyedCountCostsCellsNotAnchors) { expect_since_costs_cells(false); }

// The guide's cool-down: a burst of three within ten minutes, seen within
// a quarter of an hour, keyed by the decided event's user.
TEST(AggregateFamilies, TheCoolDownSeesTheBurstUntilItsFirstEventIsOld) {
    const Term burst = count({binder(slot("t"))},
                             formerly(within(10, TimeUnit::m), and_(pred("a", {{"user", ctx({"user"})}}), tp("t"))));
    const C cool_down = formerly(within(15, TimeUnit::m), cmp(burst, CmpOp::Ge, lng(3)));
    auto summary = summarise(cool_down);
    ASSERT_NE(summary, nullptr);
    struct Step {
        std::int64_t time;
        const char* action;
        const char* user;
        bool held;
    };
    const Step steps[] = {
        {0, "a", "x", false},    {60, "a", "x", false},  {120, "a", "x", true},   {120, "a", "y", false},
        {300, "b", "x", true},   {600, "b", "x", true},  {601, "b", "x", true},   {1500, "b", "x", true},
        {1501, "b", "x", false}, {1502, "b", "y", false},
    };
    std::vector<TraceEvent> events;
    for (const Step& step : steps) {
        events.push_back(event(step.action, step.time, fields({{"user", Value::of_str(step.user)}})));
        events.back().request_context["user"] = Value::of_str(step.user);
        const History h(events);
        const std::size_t k = events.size() - 1;
        summary->observe(h, k);
        EXPECT_EQ(summary->holds(h, k, event_bindings(h, k)), step.held) << "@" << step.time;
        EXPECT_EQ(reference::eval(h, k, event_bindings(h, k), cool_down), step.held) << "@" << step.time;
    }
}

// The guide's cool-down, its `previous` and a `since`, compiled through the built-in
// event schema (pinned to the principal), decided by the default engine as
// by the plain one over traces of three principals and two keys, in time
// order, with one late event and with jitter; and summarised, in either
// order, keyed by the request's context too.
TEST(AggregateFamilies, CompiledCoolDownsAreSummarisedAndDecideAsThePlainEngine) {
    constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
action view, download appliesTo { principal: User, resource: Doc, context: { input: { v: String } } };
)";
    struct Burst {
        const char* text;
        bool keyed;  // by the request's context: under `since` summarised in time order only
    };
    const Burst bursts[] = {
        {R"((count_within(10m, Action::"download"::request{})) >= 3)", false},
        {R"((count_within(10m, Action::"download"::request{ callerPrincipal: principal })) >= 2)", false},
        {R"((count_within(10m, (!Action::"view"::request{}))) < 2)", false},
        {R"((count_within(10m, Action::"download"::request{ input.v: context.input.v })) >= 2)", true},
        {R"((count_within(10m, Action::"view"::request{ input.v: context.input.v })) <= 1)", true},
    };
    const char* const users[] = {"alice", "bob", "carol"};
    const char* const actions[] = {"view", "download", "download"};
    const char* const keys[] = {"x", "y"};
    Random r(SEED + 5);
    for (const auto& [burst, keyed] : bursts) {
        for (const char* outer : {"formerly within 15m ({})", "previous within 15m ({})",
                                  "({}) since within 15m Action::\"view\"::request{{}}"}) {
            const std::string policy = fmt::format(
                "permit(principal, action, resource);\n"
                "forbid(principal, action, resource) when temporal {{ {} }};",
                fmt::format(fmt::runtime(outer), burst));
            auto program = compile(policy, default_service_schema(), SCHEMA);
            ASSERT_TRUE(program.has_value()) << program.error().display();
            ASSERT_EQ(program->monitors.size(), 1u);
            for (const TimeOrder order : {TimeOrder::NeverBack, TimeOrder::MayGoBack}) {
                if (keyed && order == TimeOrder::MayGoBack && std::string_view(outer).starts_with("(")) continue;
                EXPECT_NE(summarise(program->monitors[0].condition, order), nullptr)
                    << "left to the evaluator: " << print_condition(program->monitors[0].condition);
            }
            for (const Times times : {Times::Sorted, Times::OneLate, Times::Jitter}) {
                std::string trace;
                std::int64_t time = -2000;
                for (int k = 0; k < 60; ++k) {
                    time += times == Times::Jitter ? r.below(400) - 100 : r.below(300);
                    const std::int64_t stamped = times == Times::OneLate && k == 30 ? time - 1000 : time;
                    const char* user = r.pick(users);
                    const char* key = r.pick(keys);
                    trace += fmt::format(
                        R"(@{} scope(principal: User::"{}", resource: Doc::"d") request_context(input: {{v: "{}"}}) Action::"{}"::request(callerPrincipal: User::"{}", callerResource: Doc::"d", requestId: "r", sessionId: "s", input: {{v: "{}"}}))"
                        "\n",
                        stamped, user, key, r.pick(actions), user, key);
                }
                auto events = parse_trace(trace);
                ASSERT_TRUE(events.has_value());
                std::vector<Decision> decided[2];
                for (const bool plain : {false, true}) {
                    PrepareOptions options;
                    options.program = *program;
                    if (plain) options.temporal_engine = std::make_unique<PlainTemporalEngine>();
                    auto authorizer = Authorizer::with_options(std::move(options));
                    ASSERT_TRUE(authorizer.has_value());
                    for (const TraceEvent& event : *events) {
                        if (auto response = authorizer->authorize(event)) decided[plain].push_back(response->decision);
                    }
                }
                EXPECT_EQ(decided[0], decided[1]) << outer << " " << burst << ", " << name_of(times);
                EXPECT_EQ(decided[0].size(), events->size());
            }
        }
    }
}

// An operand is summarised up to the limits on its predicates and on the
// terms of its sum, and left to the evaluator past them.
TEST(AggregateFamilies, OperandsPastTheLimitsAreLeftToTheEvaluator) {
    auto conjunction = [](std::size_t size) {
        C out = pred("a", {{"amount", lng(0)}});
        for (std::size_t k = 1; k < size; ++k) out = and_(std::move(out), pred("a", {{"user", wild()}}));
        return out;
    };
    // `!a1 && ... && !an` has 2^n terms, one per set of predicates, when
    // one event may match them all.
    auto none_of = [](std::size_t size) {
        C out = not_(pred("a", {{"f0", wild()}}));
        for (std::size_t k = 1; k < size; ++k) out = and_(std::move(out), not_(pred("a", {{"f" + std::to_string(k), wild()}})));
        return out;
    };
    const std::size_t limit = summaries::MAX_OPERAND_PREDICATES;
    ASSERT_EQ(std::size_t{1} << 6, summaries::MAX_SIGNED_PATTERNS);
    struct Case {
        const char* name;
        C operand;
        bool summarised;
    };
    const Case cases[] = {
        {"as many predicates as the limit", conjunction(limit), true},
        {"one more", conjunction(limit + 1), false},
        {"as many terms as the limit", none_of(6), true},
        {"twice as many", none_of(7), false},
        // Products no event matches are left out: one term per action.
        {"a disjunction of many actions", not_(and_(not_(pred("a")), and_(not_(pred("b")), not_(pred("c"))))), true},
    };
    Random r(SEED + 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(summaries::signed_patterns(c.operand, nullptr).has_value(), c.summarised);
        const C condition =
            cmp(count({binder(slot("t"))}, formerly(within(4, TimeUnit::s), and_(c.operand, tp("t")))), CmpOp::Ge, lng(1));
        const std::vector<TraceEvent> events = drawn(r, Times::Sorted, TimeOrder::NeverBack);
        if (c.summarised) {
            agree(condition, events, TimeOrder::NeverBack, c.name);
        } else {
            EXPECT_EQ(summarise(condition), nullptr);
        }
    }
}

}  // namespace
}  // namespace kestrum
