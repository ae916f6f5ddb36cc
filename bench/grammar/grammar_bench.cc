// Recogniser throughput on large generated inputs (bytes/s is the figure).
#include <string>

#include <benchmark/benchmark.h>

#include "event_schema/grammar.h"
#include "extension/temporal/grammar.h"
#include "parser/grammar.h"

namespace {

// Starts with a max_window header. Each event then gets a comment line, a declaration, spreads of
// inputs and outputs, a pin field, typed fields bound to expressions, a nested record and an
// unbound field, all with trailing commas.
std::string large_event_schema(int events) {
    std::string s = "max_window = 30d\n";
    for (int i = 0; i < events; ++i) {
        s += "// event number " + std::to_string(i) + "\n";
        // Every third event, where i % 3 is 0, is a decision event: i = 3 gives "decision event
        // <A>::kind3", i = 4 gives "event <A>::kind4".
        s += (i % 3 == 0 ? "decision event <A>::kind" : "event <A>::kind") + std::to_string(i) + " {\n";
        s += "    ...inputs(A),\n    ...outputs(A),\n";
        s += "    pin callerPrincipal: principalType(A) = principal,\n";
        s += "    owner:             resourceType(A) = resource.owner.id,\n";
        s += "    requestId:         String = context.request.id,\n";
        s += "    nested:            { a: Long, b: { c: Ns::Sub::Type, d: Bool }, },\n";
        s += "    sessionId:         String,\n}\n\n";
    }
    return s;
}

void BM_EventSchema(benchmark::State& state) {
    const std::string text = large_event_schema(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Recognises the whole text from the schema entry rule. A failed parse marks the run as
        // errored.
        auto r = kestrum::EventSchemaGrammar::parse(kestrum::EventSchemaRule::schema_entry, text);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    // Both factors are widened to int64 before multiplying, so large sizes times iterations do not
    // overflow int.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EventSchema)->Arg(4000)->Unit(benchmark::kMillisecond);

// Two macro definitions come first, one cedar and one temporal. Each policy then adds a comment,
// an @id, a scope, when and unless clauses, and a temporal clause.
std::string large_policy_source(int policies) {
    std::string s =
        "def cedar is_owner(?p, ?r) { ?p == ?r.owner };\n"
        "def temporal recent(?w, ?s) { count for ($t: Timepoint). where (formerly within ?w (?s && tp($t))) };\n";
    for (int i = 0; i < policies; ++i) {
        const std::string k = std::to_string(i);
        s += "// policy " + k + "\n@id(\"p" + k + "\")\n";
        // Odd indices give forbid and even ones permit, so policy 1 is a forbid on Group::"g1".
        s += i % 2 ? "forbid" : "permit";
        s += "(principal in Group::\"g" + k + "\", action == Action::\"read\", resource is Doc)\n";
        s += "when { resource.owner == principal && context.amount + 3 * 2 <= 100 && [1, 2, 3].contains(" + k + ") }\n";
        s += "unless { principal has \"suspended\" || (if resource.public then false else !principal.admin) }\n";
        s += "when temporal { formerly within 1h Action::\"login\"::request { user: $u } && count_within(1h, ?s) >= 3 };\n";
    }
    return s;
}

void BM_PolicySource(benchmark::State& state) {
    const std::string text = large_policy_source(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = kestrum::PolicyGrammar::parse(kestrum::PolicyRule::policies, text);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PolicySource)->Arg(2000)->Unit(benchmark::kMillisecond);

// Operands are joined by a newline and &&, rotating through four forms by i % 4: an event pattern
// under formerly, a negated previous, a count, and an exists with since. Four operands use each
// form once.
std::string large_temporal_condition(int operands) {
    std::string s;
    for (int i = 0; i < operands; ++i) {
        const std::string k = std::to_string(i);
        if (i) s += "\n&& ";
        switch (i % 4) {
        case 0: s += "formerly within 5m App::Action::\"pay\"::request { amount: $a" + k + ", to: principal.id }"; break;
        case 1: s += "!previous within ?w (?s { k: context.key } && tp($t))"; break;
        case 2: s += "(count for ($t: Timepoint). where ?s) >= " + k; break;
        default: s += "(exists ($e: App::User). Action::\"view\"::request { who: $e } since within 1h $e == \"u" + k + "\")"; break;
        }
    }
    return s;
}

void BM_TemporalCondition(benchmark::State& state) {
    const std::string text = large_temporal_condition(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = kestrum::TemporalGrammar::parse(kestrum::TemporalRule::condition_entry, text);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TemporalCondition)->Arg(4000)->Unit(benchmark::kMillisecond);

// One long `||` chain of equalities, as a generated deny-list gives: the
// recogniser's cost per term (and its rule calls per byte) is the figure.
std::string long_or_chain(int terms) {
    // Three terms give `principal == User::"u0" || principal == User::"u1" || principal ==
    // User::"u2"` inside one when clause.
    std::string s = "permit(principal, action, resource) when { ";
    for (int i = 0; i < terms; ++i) {
        if (i) s += " || ";
        s += "principal == User::\"u" + std::to_string(i) + "\"";
    }
    return s + " };";
}

void BM_LongOrChain(benchmark::State& state) {
    const std::string text = long_or_chain(static_cast<int>(state.range(0)));
    std::uint64_t calls = 0;
    for (auto _ : state) {
        // A fresh budget each iteration, sized from the text length, so the calls counted belong
        // to one parse only.
        peg::CallBudget budget(text.size());
        // The grammar is called directly with the rule's numeric id so that this budget can be
        // passed in and its use read afterwards.
        auto r = kestrum::PolicyGrammar::grammar().parse(static_cast<std::uint16_t>(kestrum::PolicyRule::policies),
                                                         text, budget);
        if (!r) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
        // Keeps the count from the last iteration. Every iteration parses the same text.
        calls = budget.used();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    // Rule calls divided by input bytes: 3,000,000 calls over 2,000,000 bytes report 1.5.
    state.counters["calls_per_byte"] = static_cast<double>(calls) / static_cast<double>(text.size());
}
BENCHMARK(BM_LongOrChain)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
