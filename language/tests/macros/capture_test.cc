// Captures: a plain binder of a `def temporal` body that encloses a parameter
// whose argument uses a variable of the binder's name.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "macro_test_util.h"
#include "macros/capture.h"
#include "macros/expand.h"
#include "macros/substitute.h"

namespace kestrum {
namespace capture_test {

using testing::block;

// "message @ spanned text" for every capture of `source`, with `library`
// merged under its own definitions.
std::vector<std::string> captures(const std::string& source, std::string_view library = DEFAULT_MACROS) {
    // A source that fails to parse gives a single row with the first error's message, so a broken
    // case shows up in the comparison instead of as an empty result.
    auto file = parse_policy_source(source);
    if (!file) return {"parse: " + file.error().front().message};
    // The library is parsed as a policy source and only its macro definitions are kept; an empty
    // string serves as a library with no macros.
    auto macros = parse_policy_source(library);
    if (!macros) return {"library does not parse"};
    merge_macro_library(*file, std::move(macros->macro_defs));
    std::vector<std::string> out;
    // Each finding's span indexes into `source`, so the row shows the caller's text of the
    // offending call.
    for (const SpannedError& found : find_macro_captures(*file)) {
        out.push_back(fmt::format("{} @ {}", found.message, source.substr(found.start, found.end - found.start)));
    }
    return out;
}

// Builds the message expected for one capture: `{0}` is the macro, `{1}` the caller's variable,
// `{2}` the binder as written in the body, and `{3}` the parameter name without its `?`.
std::string capture(std::string_view macro, std::string_view variable, std::string_view binder,
                    std::string_view param) {
    return fmt::format(
        "macro `{0}` would capture the caller's variable `{1}`: its binder `{2}` encloses `?{3}`, and the "
        "argument given for `?{3}` uses `{1}`; write `${1}` in `{0}` so that the binder stays the macro's own",
        macro, variable, binder, param);
}

// A plain binder `d` that encloses `?s`, so any argument using a free `d` is captured.
const std::string VIEWED_AND =
    "def temporal viewed_and(?s) { exists (d: Document). (formerly within 1h Action::\"view\"::request{ "
    "callerResource: d } && ?s) };\n";
// The same body with the binder written `$d`, which keeps it the macro's own.
const std::string VIEWED_AND_HYGIENIC =
    "def temporal viewed_and(?s) { exists ($d: Document). (formerly within 1h Action::\"view\"::request{ "
    "callerResource: $d } && ?s) };\n";
// An argument with a free `d`, left for the caller to bind.
const std::string DOWNLOADED_D = "formerly within 1h Action::\"download\"::request{ callerResource: d }";

// The caller's `exists (d: TYPE)` around a share of `d` and `call`.
std::string shared(std::string_view call, std::string_view type = "Document",
                   std::string_view field = "callerResource") {
    // Doubled braces are literal braces in fmt; `{0}` is the binder type, `{1}` the request field
    // and `{2}` the call.
    return block(fmt::format("exists (d: {0}). (Action::\"share\"::request{{ {1}: d }} && {2})", type, field, call));
}

// One case. `library` defaults to the built-in macros, and a case can replace it with its own
// definitions.
struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> expected;
    std::string library = std::string(DEFAULT_MACROS);
};

TEST(MacroCapture, PlainBindersThatMeetTheCallersNamesAreFound) {
    const std::string call = "viewed_and(" + DOWNLOADED_D + ")";
    // The expected row for the basic case: the message followed by the call's own text as the
    // span.
    const std::string viewed_d = capture("viewed_and", "d", "exists (d: Document)", "s") + " @ " + call;
    // Only names are compared, not types, so a `String` binder of the caller still meets the
    // body's `Document` binder. A term, a `tp` argument, a `count for` binder and a `sum` binder
    // capture the same way, while an argument that binds its own `d` or a parameter outside the
    // binder captures nothing.
    const std::vector<Case> cases = {
        {"a plain binder over the argument's variable", VIEWED_AND + shared(call), {viewed_d}},
        {"a `$` binder never captures", VIEWED_AND_HYGIENIC + shared(call), {}},
        {"a caller binder of another type", VIEWED_AND + shared(
             "viewed_and(formerly within 1h Action::\"download\"::request{ input.reason: d })", "String",
             "input.reason"),
         {capture("viewed_and", "d", "exists (d: Document)", "s") +
          " @ viewed_and(formerly within 1h Action::\"download\"::request{ input.reason: d })"}},
        {"an argument of other names", VIEWED_AND + block(
             "exists (e: Document). (Action::\"share\"::request{ callerResource: e } && viewed_and(formerly within "
             "1h Action::\"download\"::request{ callerResource: e }))"),
         {}},
        {"an argument that binds its own `d`", VIEWED_AND + block(
             "viewed_and(exists (d: Document). formerly within 1h Action::\"download\"::request{ callerResource: "
             "d })"),
         {}},
        {"a parameter outside the binder",
         "def temporal then_viewed(?s) { ?s && exists (d: Document). formerly within 1h Action::\"view\"::request{ "
         "callerResource: d } };\n" + shared("then_viewed(" + DOWNLOADED_D + ")"),
         {}},
        {"a term argument",
         "def temporal viewed_by(?who) { exists (d: Document). formerly within 1h Action::\"view\"::request{ "
         "callerPrincipal: ?who, callerResource: d } };\n" +
             block("exists (d: User). (Action::\"share\"::request{ callerPrincipal: d } && viewed_by(d))"),
         {capture("viewed_by", "d", "exists (d: Document)", "who") + " @ viewed_by(d)"}},
        {"a `tp` argument",
         "def temporal at(?t) { exists (d: Document). formerly within 1h (Action::\"view\"::request{ "
         "callerResource: d } && tp(?t)) };\n" +
             block("exists (d: Timepoint). (formerly within 1h (Action::\"view\"::request{} && tp(d)) && at(d))"),
         {capture("at", "d", "exists (d: Document)", "t") + " @ at(d)"}},
        {"a `count for` binder",
         "def temporal documents(?s) { count for (d: Document). where (formerly within 1h "
         "(Action::\"view\"::request{ callerResource: d } && ?s)) };\n" +
             shared("(documents(" + DOWNLOADED_D + ")) > 1"),
         {capture("documents", "d", "count for (d: Document)", "s") + " @ documents(" + DOWNLOADED_D + ")"}},
        {"a `sum` binder",
         "def temporal paid(?s) { sum a for (a: Long), ($t: Timepoint). where (formerly within 1h "
         "(Action::\"pay\"::request{ input.amount: a } && ?s && tp($t))) };\n" +
             block("exists (a: Long). (Action::\"pay\"::request{ input.amount: a } && (paid(formerly within 1h "
                   "Action::\"pay\"::request{ input.amount: a })) > 100)"),
         {capture("paid", "a", "sum … for (a: Long)", "s") +
          " @ paid(formerly within 1h Action::\"pay\"::request{ input.amount: a })"}},
        {"the same parameter twice under the binder is one finding",
         "def temporal twice(?s) { exists (d: Document). (formerly within 1h (Action::\"view\"::request{ "
         "callerResource: d } && ?s) && previous within 1h ?s) };\n" +
             shared("twice(" + DOWNLOADED_D + ")"),
         {capture("twice", "d", "exists (d: Document)", "s") + " @ twice(" + DOWNLOADED_D + ")"}},
        {"two calls, in source order", VIEWED_AND + shared(call + " && " + call), {viewed_d, viewed_d}},
    };
    // The case name labels any mismatch.
    for (const Case& c : cases) EXPECT_EQ(captures(c.source, c.library), c.expected) << c.name;
}

TEST(MacroCapture, NestedCallsAreSeenAsExpansionLeavesThem) {
    const std::string wrap =
        "def temporal wrap(?s) { exists (d: Document). (formerly within 1h Action::\"login\"::request{ "
        "callerResource: d } && ?s) };\n";
    // A body whose `d` is free, so each expansion of it reads whatever `d` the caller's scope
    // provides.
    const std::string uses_d =
        "def temporal uses_d() { formerly within 1h Action::\"view\"::request{ callerResource: d } };\n";
    const std::string inner = "viewed_and(" + DOWNLOADED_D + ")";
    const std::vector<Case> cases = {
        // The inner call binds the `d` it captured: the outer one meets none.
        {"the inner call captures", wrap + VIEWED_AND + shared("wrap(" + inner + ")"),
         {capture("viewed_and", "d", "exists (d: Document)", "s") + " @ " + inner}},
        // A `$` inner binder leaves the argument's `d` free for the outer one.
        {"the outer call captures through a hygienic inner one", wrap + VIEWED_AND_HYGIENIC + shared("wrap(" + inner + ")"),
         {capture("wrap", "d", "exists (d: Document)", "s") + " @ wrap(" + inner + ")"}},
        // A body's free name is the caller's, so the outer binder takes it.
        {"a body's free name under another call's binder", wrap + uses_d + shared("wrap(uses_d())"),
         {capture("wrap", "d", "exists (d: Document)", "s") + " @ wrap(uses_d())"}},
        {"a body's free name read where the caller binds it", uses_d + shared("uses_d()"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(captures(c.source, c.library), c.expected) << c.name;
}

TEST(MacroCapture, BuiltInMacros) {
    const std::string counted_views =
        "def temporal counted_views(?s) { count for (t: Timepoint). where (formerly within 1h "
        "(?s && tp(t))) };\n";
    const std::string view_t = "Action::\"view\"::request{ callerResource: t }";
    // `count_within` binds `$t`, while `sum_within` and `bind` take the binder's name from the
    // caller. Only the library macro with a plain binder is reported.
    const std::vector<Case> cases = {
        // The library's `$t` is renamed at the call.
        {"count_within", block("exists (t: Document). (Action::\"share\"::request{ callerResource: t } && "
                               "(count_within(1h, " + view_t + ")) > 1)"),
         {}},
        // Binders named by the caller bind what the caller chose.
        {"sum_within", block("(sum_within(a, 1h, Action::\"pay\"::request{ input.amount: a })) > 100"), {}},
        {"bind", block("bind(n, count_within(1h, Action::\"view\"::request{}), n > 3)"), {}},
        {"a library macro with a plain binder",
         block("exists (t: Document). (Action::\"share\"::request{ callerResource: t } && (counted_views(" + view_t +
               ")) > 1)"),
         {capture("counted_views", "t", "count for (t: Timepoint)", "s") + " @ counted_views(" + view_t + ")"},
         counted_views},
    };
    for (const Case& c : cases) EXPECT_EQ(captures(c.source, c.library), c.expected) << c.name;
}

// A file with a duplicated definition, or with a call to an unknown macro, gives no findings at
// all, not an error row.
TEST(MacroCapture, FilesThatCannotExpandGiveNone) {
    EXPECT_EQ(captures(VIEWED_AND + VIEWED_AND + shared("viewed_and(" + DOWNLOADED_D + ")")),
              std::vector<std::string>{});  // defined twice
    EXPECT_EQ(captures(shared("unknown(" + DOWNLOADED_D + ")")), std::vector<std::string>{});
}

// `big(?s)`: a `count for` of `binders` names around `uses` uses of `?s`,
// called with an argument that names `names` free variables `x…` and, of the
// binders' names, the first `shared`. Plain binders capture each shared name
// once at the call; `$` binders capture nothing.
TEST(MacroCapture, ManyBindersUsesAndNames) {
    // One shape of the generated file. In every listed shape `shared` does not exceed `binders`,
    // so each shared name has a binder.
    struct Shape {
        int binders;
        int uses;
        int names;
        int shared;
    };
    // Shapes range from a single binder to 5000 binders with 500 free names, and include an
    // argument made only of the binders' names.
    const Shape shapes[] = {{1, 1, 1, 0}, {1, 1, 1, 1},   {50, 3, 20, 0},       {50, 3, 20, 7},
                            {50, 3, 0, 50}, {5000, 30, 500, 0}, {5000, 30, 500, 3}};
    for (const Shape& shape : shapes) {
        for (const bool own : {false, true}) {
            const std::string sigil = own ? "$" : "";
            std::vector<std::string> listed;
            // Binders `a0`, `a1` and so on, of type `Long`, each prefixed with `$` in the hygienic
            // run.
            for (int i = 0; i < shape.binders; ++i) listed.push_back(fmt::format("({}a{}: Long)", sigil, i));
            std::vector<std::string> used(static_cast<std::size_t>(shape.uses), "?s");
            std::vector<std::string> argument;
            // The `x` names are never bound by the body, so they cannot be captured; the `a` names
            // meet the first `shared` binders.
            for (int i = 0; i < shape.names; ++i) argument.push_back(fmt::format("tp(x{})", i));
            for (int i = 0; i < shape.shared; ++i) argument.push_back(fmt::format("tp(a{})", i));
            const std::string source =
                fmt::format("def temporal big(?s) {{ count for {}. where (formerly within 1h "
                            "(Action::\"view\"::request{{}} && {})) }};\n",
                            fmt::join(listed, ", "), fmt::join(used, " && ")) +
                block(fmt::format("big({}) > 0", fmt::join(argument, " && ")));
            // An empty library, so `big` is the only macro in play.
            const auto found = captures(source, "");
            const std::string label = fmt::format("{}/{}/{}/{} {}", shape.binders, shape.uses, shape.names,
                                                  shape.shared, own ? "$" : "plain");
            if (own) {
                EXPECT_EQ(found, std::vector<std::string>{}) << label;
                continue;
            }
            // One finding per shared name, however often `?s` is used: shape 50/3/20/7 gives 7
            // findings, not 21.
            ASSERT_EQ(found.size(), static_cast<std::size_t>(shape.shared)) << label;
            if (shape.shared > 0) {
                // The first finding names `a0` together with its own binder text.
                EXPECT_TRUE(found.front().starts_with(capture("big", "a0", "count for (a0: Long)", "s"))) << label;
            }
        }
    }
}

// Bodies generated with the binders in force at each `?s` known as they are
// written: a name of the argument is captured by the innermost plain binder
// of its name around a use, and a `$` binder hides nothing.
class GeneratedBody {
public:
    // The seed drives every choice, so a body and its expected captures can be reproduced from the
    // seed alone.
    GeneratedBody(unsigned seed, std::vector<std::string> argument) : rng_(seed), argument_(std::move(argument)) {}

    // At depth 0 a use of `?s` is the only choice. Otherwise 0 gives a use, 1 an `exists`, 2 a
    // conjunction and 3 a `count for`, and each binder introduces one of `a`, `b`, `c`.
    std::string condition(int depth) {
        const unsigned choice = depth == 0 ? 0 : rng_() % 4;
        if (choice == 0) return use();
        if (choice == 2) return "(" + condition(depth - 1) + " && " + condition(depth - 1) + ")";
        const std::string name = NAMES[rng_() % std::size(NAMES)];
        // One binder in three is written with `$`.
        const bool own = rng_() % 3 == 0;
        const std::string written = (own ? "$" : "") + name;
        const std::string kind = choice == 1 ? "exists" : "count for";
        // Only plain binders go on the stack, each recorded with the binder text the message will
        // quote, and they stay there while their body is generated.
        if (!own) in_force_.emplace_back(name, fmt::format("{} ({}: Long)", kind, name));
        const std::string inner =
            fmt::format("Action::\"view\"::request{{ input.n: {} }} && {}", written, condition(depth - 1));
        // Popped once the body is generated, so the binder is in force only inside it.
        if (!own) in_force_.pop_back();
        if (choice == 1) return fmt::format("(exists ({}: Long). ({}))", written, inner);
        // A `count for` is compared with 0 so that it reads as a condition.
        return fmt::format("(count for ({}: Long). where ({})) > 0", written, inner);
    }

    // The captures gathered while generating, complete only once `condition` has returned.
    const std::set<std::string>& expected() const { return expected_; }

private:
    static constexpr const char* NAMES[] = {"a", "b", "c"};

    // For each argument name, the innermost plain binder of that name in force here captures it,
    // and the set keeps one entry for repeated uses.
    std::string use() {
        for (const std::string& variable : argument_) {
            for (auto it = in_force_.rbegin(); it != in_force_.rend(); ++it) {
                if (it->first != variable) continue;
                expected_.insert(capture("big", variable, it->second, "s"));
                break;
            }
        }
        return "?s";
    }

    // Generator state: the random source, the caller's argument names, the stack of plain binders
    // around the point being generated, and the captures found so far.
    std::mt19937 rng_;
    std::vector<std::string> argument_;
    std::vector<std::pair<std::string, std::string>> in_force_;
    std::set<std::string> expected_;
};

TEST(MacroCapture, GeneratedBodiesCaptureAtTheNearestPlainBinder) {
    // Three hundred seeds, each with its own argument subset and its own body.
    for (unsigned seed = 0; seed < 300; ++seed) {
        std::mt19937 pick(seed);
        std::vector<std::string> argument;
        // `z` is never a binder name, so a `z` in the argument is never captured.
        for (const char* name : {"a", "b", "c", "z"}) {
            if (pick() % 2 == 0) argument.emplace_back(name);
        }
        // An empty pick falls back to `z`, which keeps the call with one argument and no possible
        // capture.
        if (argument.empty()) argument.emplace_back("z");
        GeneratedBody body(seed, argument);
        std::vector<std::string> conjuncts;
        for (const std::string& name : argument) conjuncts.push_back("tp(" + name + ")");
        // Depth 5 bounds the nesting of generated binders and conjunctions.
        const std::string source = "def temporal big(?s) { " + body.condition(5) + " };\n" +
                                   block(fmt::format("big({})", fmt::join(conjuncts, " && ")));
        std::set<std::string> found;
        // Spans are stripped and rows collected in a set, since the generator records each capture
        // only once.
        for (const std::string& row : captures(source, "")) found.insert(row.substr(0, row.find(" @ ")));
        EXPECT_EQ(found, body.expected()) << "seed " << seed << ": " << source;
    }
}

// The walk is charged to expansion's node budget, never more than expansion
// charges for the same calls: where expansion passes, every capture is
// found; past the walk's own charge (the body, and one node for each name an
// argument uses where it is put in place) expansion has failed too.
TEST(MacroCapture, StopsAtTheExpansionBudget) {
    // Counts the nodes of the first macro body in a definition.
    const auto nodes_of_body = [](const std::string& definition) {
        auto file = parse_policy_source(definition);
        EXPECT_TRUE(file);
        return count_nodes(std::get<MacroBody::ConditionBody>(file->macro_defs.front().body.value).condition);
    };
    const std::uint64_t body = nodes_of_body(VIEWED_AND);
    // The argument's size is measured by making it the body of a macro with no parameters.
    const std::uint64_t argument = nodes_of_body("def temporal arg() { " + DOWNLOADED_D + " };");
    // `n` calls of `viewed_and` conjoined under one caller binder `d`, so every call captures.
    const auto source_of = [](std::uint64_t n) {
        std::string conjuncts = "Action::\"share\"::request{ callerResource: d }";
        for (std::uint64_t i = 0; i < n; ++i) conjuncts += " && viewed_and(" + DOWNLOADED_D + ")";
        return VIEWED_AND + block("exists (d: Document). (" + conjuncts + ")");
    };
    const auto expands = [](const std::string& source) {
        auto file = parse_policy_source(source);
        return file && expand_macros(*file).has_value();
    };
    // The largest call count that fits the expansion budget when each call is taken to cost body
    // plus argument nodes.
    const std::uint64_t expanded = MAX_EXPANSION_NODES / (body + argument);
    ASSERT_TRUE(expands(source_of(expanded)));
    // Where expansion passes, every one of those calls is reported.
    EXPECT_EQ(captures(source_of(expanded)).size(), expanded);
    // One call more than the walk's own charge of body plus one node, for the single `d` the
    // argument puts in place, can pay for. This count is then asserted to fail expansion as well.
    const std::uint64_t walked = MAX_EXPANSION_NODES / (body + 1) + 1;
    ASSERT_FALSE(expands(source_of(walked)));
    // Past its budget the walk reports nothing, not even the captures found before it stopped.
    EXPECT_EQ(captures(source_of(walked)).size(), 0u);
}

// Long chains, and calls nested as deep as the reader takes them, are walked
// on a small stack.
TEST(MacroCapture, DeepInputOnASmallStack) {
    using base::testing::repeat;
    // `wrap` puts `?s` under a plain binder `d`, so any argument using a free `d` is captured.
    const std::string wrap = "def temporal wrap(?s) { exists (d: Document). !?s };\n";
    const std::string view_d = "Action::\"view\"::request{ callerResource: d }";
    struct Deep {
        std::string source;
        std::size_t found;
    };
    // In the first case, 5000 chained calls each capture the caller's `d`.
    const Deep cases[] = {
        {wrap + block("exists (d: Document). (" + view_d + repeat(" && wrap(" + view_d + ")", 5000) + ")"), 5000},
        // Only the innermost call meets the caller's `d`.
        {wrap + block(repeat("wrap(", 13) + view_d + repeat(")", 13)), 1},
    };
    for (const Deep& c : cases) {
        // Parsing is checked on the normal stack first, so a failure here is not blamed on the
        // walk.
        ASSERT_TRUE(parse_policy_source(c.source)) << c.source.substr(0, 200);
        std::vector<std::string> found;
        // The walk runs on a 512 KiB stack, and the assertion fails if that run does not complete.
        ASSERT_TRUE(base::testing::run_on_small_stack(512 * 1024, [&] { found = captures(c.source); }));
        EXPECT_EQ(found.size(), c.found);
    }
}

}  // namespace
}  // namespace kestrum
