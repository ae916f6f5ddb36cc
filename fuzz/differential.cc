/*
 * Runs fuzzed programs on two authorizers, one with the default temporal engine and one with a
 * PlainTemporalEngine, and stops the process through `fail` when their monitor results or
 * responses differ. `checkable` bounds each monitor's look-back nesting, and a program over the
 * bound gets no plain side. `PairedAuthorizer::authorize` feeds each event to both sides, compares
 * monitors first and responses second. The two replay functions run the same events through an
 * unpartitioned pair and then a partitioned pair.
 */
#include "differential.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "authorize/replay.h"
#include "harness.h"

namespace fuzz {

// Compares the whole result maps first; on a difference it narrows down to the first monitor it
// can name, so the message can print that monitor's condition.
void check_same_results(const kestrum::TemporalEngine& engine, const PlainTemporalEngine& plain,
                        std::string_view where) {
    const auto fast = engine.evaluate_monitors();
    const auto expected = plain.evaluate_monitors();
    if (fast == expected) return;
    // Reached when either side returned an error, including both with unequal errors; the
    // per-monitor search below needs both maps.
    if (!fast || !expected) {
        fail("temporal engines disagree",
             fmt::format("{}: default {}, plain {}", where, fast ? "gave results" : fast.error(),
                         expected ? "gave results" : expected.error()));
    }
    // Walks the plain engine's monitors: a key the default map lacks shows as "missing", and a key
    // only the default map has is caught after the loop.
    for (const kestrum::TemporalMonitor& monitor : plain.monitors()) {
        const auto mine = fast->find(monitor.key);
        const bool want = expected->at(monitor.key);
        if (mine != fast->end() && mine->second == want) continue;
        // The event index is current_size() minus one, the newest event of the current history,
        // counted from zero.
        fail("temporal engines disagree",
             fmt::format("{}, event {} of the current history: monitor `{}` is {} by the default engine, {} by "
                         "the plain evaluator: {}",
                         where, plain.current_size() - 1, monitor.key,
                         mine == fast->end() ? "missing" : (mine->second ? "true" : "false"), want ? "true" : "false",
                         kestrum::print_condition(monitor.condition)));
    }
    // Every plain monitor matched, yet the maps differ, so the default map holds keys the plain
    // one lacks.
    fail("temporal engines disagree", fmt::format("{}: the default engine has other monitor keys", where));
}

namespace {

// Look-back depth by an explicit walk: fuzzed conditions may nest deeply.
std::size_t look_back_depth(const kestrum::TemporalCondition& root) {
    using C = kestrum::TemporalCondition;
    // Conditions still to visit, each paired with the number of look-backs above it.
    std::vector<std::pair<const C*, std::size_t>> pending{{&root, 0}};
    std::size_t deepest = 0;
    // Count and Sum bodies inside a comparison stay at the comparison's depth, because an
    // aggregate adds no look-back; any other term adds nothing.
    auto visit_term = [&](const kestrum::Term& term, std::size_t depth) {
        const auto* aggregate = std::get_if<kestrum::Term::AggregateTerm>(&term.value);
        if (aggregate == nullptr) return;
        if (const auto* count = std::get_if<kestrum::Aggregate::Count>(&aggregate->aggregate->kind)) {
            pending.emplace_back(count->body.get(), depth);
        } else if (const auto* sum = std::get_if<kestrum::Aggregate::Sum>(&aggregate->aggregate->kind)) {
            pending.emplace_back(sum->body.get(), depth);
        }
    };
    while (!pending.empty()) {
        // Copied before popping, because the visitor pushes onto the same vector and could move
        // its storage.
        const auto [condition, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                // And, Or and Not keep the depth; Exists, Formerly, Previous and both sides of
                // Since add one. For example, Formerly(Since(Compare, Previous(Compare))) reaches
                // 3: Since is pushed at 1, Previous at 2, and its Compare at 3.
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
                    pending.emplace_back(node.left.get(), depth);
                    pending.emplace_back(node.right.get(), depth);
                } else if constexpr (std::is_same_v<T, C::Not>) {
                    pending.emplace_back(node.body.get(), depth);
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    // A variable (the time points relativization adds) is one more scan.
                    pending.emplace_back(node.body.get(), depth + 1);
                } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                    pending.emplace_back(node.body.get(), depth + 1);
                } else if constexpr (std::is_same_v<T, C::Since>) {
                    pending.emplace_back(node.left.get(), depth + 1);
                    pending.emplace_back(node.right.get(), depth + 1);
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    visit_term(node.left, depth);
                    visit_term(node.right, depth);
                }
            },
            condition->kind);
    }
    return deepest;
}

// Used only in failure messages: the decision, then each reason as id#position, then each error in
// quotes.
std::string response_text(const std::optional<kestrum::Response>& response) {
    if (!response) return "no decision";
    std::string text(response->decision == kestrum::Decision::Allow ? "Allow" : "Deny");
    for (const auto& [id, position] : response->reasons) text += fmt::format(" reason {}#{}", id, position);
    for (const std::string& error : response->errors) text += fmt::format(" error \"{}\"", error);
    return text;
}

// Both engines always prepare; a failure is a finding.
kestrum::Authorizer prepare_authorizer(const kestrum::CompiledProgram& program, bool partitioned,
                                       std::unique_ptr<kestrum::TemporalEngine> engine,
                                       const ResolverFactory& resolver) {
    kestrum::PrepareOptions options;
    options.program = program;
    options.partitioned = partitioned;
    options.temporal_engine = std::move(engine);
    // The factory is called once per prepared side, so each authorizer gets its own resolver; an
    // empty factory leaves the option untouched.
    if (resolver) options.provider_resolver = resolver();
    auto authorizer = kestrum::Authorizer::with_options(std::move(options));
    if (!authorizer) fail("preparation failed", authorizer.error().display());
    return *std::move(authorizer);
}

}  // namespace

// Both monitor lists count: a single monitor at depth 4, past MAX_CHECKED_NESTING of 3, leaves the
// whole program to the default engine.
bool checkable(const kestrum::CompiledProgram& program) {
    for (const auto* monitors : {&program.monitors, &program.scoped_monitors}) {
        for (const kestrum::TemporalMonitor& monitor : *monitors) {
            if (look_back_depth(monitor.condition) > MAX_CHECKED_NESTING) return false;
        }
    }
    return true;
}

PairedAuthorizer PairedAuthorizer::make(const kestrum::CompiledProgram& program, bool partitioned,
                                        const ResolverFactory& resolver) {
    // In this order: the default side takes the first resolver made.
    kestrum::Authorizer fast = prepare_authorizer(program, partitioned, nullptr, resolver);
    // Stays empty for an uncheckable program; `authorize` then returns the default side's response
    // unchecked.
    std::optional<kestrum::Authorizer> plain;
    if (checkable(program)) {
        plain = prepare_authorizer(program, partitioned, std::make_unique<PlainTemporalEngine>(), resolver);
    }
    return PairedAuthorizer(std::move(fast), std::move(plain), partitioned);
}

std::optional<kestrum::Response> PairedAuthorizer::authorize(const kestrum::TraceEvent& event) {
    // Counted before the early return, so `full` caps uncheckable programs at the same length.
    ++events_;
    auto response = fast_.authorize(event);
    if (!plain_) return response;
    const auto expected = plain_->authorize(event);
    const std::string where = fmt::format("{} history, after event {}", partitioned_ ? "partitioned" : "one",
                                          events_ - 1);
    // Monitors are compared before responses, so a difference that starts in a monitor result is
    // reported as that rather than as a differing decision.
    check_same_results(fast_.temporal_engine(),
                       dynamic_cast<const PlainTemporalEngine&>(plain_->temporal_engine()), where);
    if (response != expected) {
        fail("responses disagree", fmt::format("{}: default engine {}; plain evaluator {}", where,
                                               response_text(response), response_text(expected)));
    }
    return response;
}

void authorize_paired(const kestrum::CompiledProgram& program, const std::vector<kestrum::TraceEvent>& events,
                      const ResolverFactory& resolver) {
    // A fresh pair for each mode, each history starting empty; a resolver factory may therefore be
    // called up to four times.
    for (const bool partitioned : {false, true}) {
        PairedAuthorizer pair = PairedAuthorizer::make(program, partitioned, resolver);
        for (const kestrum::TraceEvent& event : events) {
            // Checked before each event, so each pair authorizes at most MAX_CHECKED_EVENTS (16)
            // events and drops the rest.
            if (pair.full()) break;
            (void)pair.authorize(event);
        }
    }
}

void authorize_recorded(const kestrum::CompiledProgram& program, const std::vector<kestrum::TraceEvent>& events) {
    for (const bool partitioned : {false, true}) {
        PairedAuthorizer pair = PairedAuthorizer::make(program, partitioned);
        for (const kestrum::TraceEvent& event : events) {
            if (pair.full()) break;
            // Copied, because `read_recorded_event` rewrites the event in place by the default
            // side's request types, and the caller's events are const.
            kestrum::TraceEvent read = event;
            kestrum::read_recorded_event(read, pair.request_types());
            (void)pair.authorize(read);
        }
    }
}

}  // namespace fuzz
