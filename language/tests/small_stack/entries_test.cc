// Every entry of the library, given input at each documented limit, decides
// or fails cleanly on a thread whose stack is 128 KiB (musl's default) or
// 64 KiB: it answers there as it does on a roomy stack. Each run is a child
// process, so a crash fails the case instead of ending the run. Beside that,
// what the entries use of a caller's stack in place stays well inside
// base::ENTRY_STACK_BYTES, the room they ask of a caller before running in
// place.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "authorize/replay.h"
#include "base/deep_stack.h"
#include "base/testing/repeat.h"
#include "base/testing/small_stack.h"
#include "event_schema/ast.h"
#include "event_schema/expand.h"
#include "interpreter/json_reader.h"
#include "interpreter/log_parse.h"
#include "interpreter/request.h"
#include "validate/validate.h"

namespace kestrum {
namespace entries_test {

using base::testing::repeat;

constexpr std::size_t SMALL_STACKS[] = {128 * 1024, 64 * 1024};

// What every entry is given: policies, the policy schema, one request's
// input and a trace.
struct Inputs {
    std::string policy;
    std::string schema;
    std::string input = "{}";
    std::string trace;
    std::string event_schema = {};  // empty: the built-in one
};

constexpr std::string_view PLAIN_SCHEMA =
    "entity User; entity Document; action view appliesTo { principal: User, resource: Document };";

// The schema declaring the request's `input` as `input_type`.
std::string schema_with_input(std::string_view input_type) {
    return fmt::format(
        "entity User; entity Document; action view appliesTo {{ principal: User, resource: Document, "
        "context: {{ input: {} }} }};",
        input_type);
}

// `policy` under the plain schema, asked with an empty input and no trace.
Inputs plain(std::string policy) { return Inputs{std::move(policy), std::string(PLAIN_SCHEMA), "{}", ""}; }

std::string with_forbid(std::string_view condition) {
    return "permit(principal, action, resource);\nforbid(principal, action, resource) when { " +
           std::string(condition) + " };";
}

std::string with_temporal_forbid(std::string_view condition) {
    return "permit(principal, action, resource);\nforbid(principal, action, resource) when temporal { " +
           std::string(condition) + " };";
}

// One view of Document::"d" by User::"u" at time `at`, with `input` in its
// context and among its fields, as a host's request carries it.
std::string view_line(int at, std::string_view input) {
    return fmt::format(
        "@{0} scope(principal: User::\"u\", resource: Document::\"d\") request_context(input: {1}) "
        "Action::\"view\"::request(callerPrincipal: User::\"u\", input: {1})\n",
        at, input);
}

// What each entry answered, one line each: compile, validate, the Cedar
// texts, replay, and two decisions of one authorizer kept between them.
std::expected<ServiceSchema, Error> environment(const Inputs& in) {
    if (in.event_schema.empty()) return default_service_schema();
    return SchemaBuilder().event_schema_str(in.event_schema).build();
}

std::expected<CompiledProgram, Error> compiled(const Inputs& in) {
    auto built = environment(in);
    if (!built) return std::unexpected(built.error());
    return compile(in.policy, *built, in.schema);
}

std::string answers(const Inputs& in) {
    auto program = compiled(in);
    if (!program) return "compile: " + program.error().display();
    std::string out;
    const ValidationReport report = validate(*program);
    out += fmt::format("validate: {} errors {}\n", report.errors.size(),
                       report.errors.empty() ? "" : report.error_texts().front());
    out += fmt::format("lower: {} bytes\n", cedar_policy_text(*program).size());
    auto schema_text = cedar_schema_text(*program);
    out += fmt::format("schema: {}\n", schema_text ? std::to_string(schema_text->size()) + " bytes"
                                                   : schema_text.error().display());
    auto replayed = replay_trace(*program, in.trace);
    out += "replay: " + (replayed ? *replayed : replayed.error().display()) + "\n";
    Authorizer authorizer = Authorizer::create(*std::move(program), HistoryTemporalEngine::Monitors::Fixed);
    for (int i = 0; i < 2; ++i) {
        auto event = build_request("Action::view", R"(User::"u")", R"(Document::"d")", in.input,
                                   authorizer.temporal_engine().fields_kept(), &authorizer.request_types());
        if (!event) {
            out += "request: " + event.error() + "\n";
            continue;
        }
        const auto response = authorizer.authorize(*event);
        out += fmt::format("decide: {} {}\n", decision_text(response),
                           response && !response->errors.empty() ? response->errors.front() : "");
    }
    return out;
}

bool compiles(const Inputs& in) { return compiled(in).has_value(); }

// A way input nests, `levels` deep.
struct Nesting {
    const char* name;
    std::function<Inputs(std::size_t levels)> at;
    // The deepest level the library takes, when a limit names it; otherwise
    // found as the deepest that compiles.
    std::size_t limit = 0;
};

std::string deep_set_type(std::size_t levels) { return repeat("Set<", levels) + "Long" + repeat(">", levels); }
std::string deep_record_type(std::size_t levels) { return repeat("{ a: ", levels) + "Long" + repeat(" }", levels); }
std::string deep_json_array(std::size_t levels) { return repeat("[", levels) + "1" + repeat("]", levels); }
std::string deep_json_record(std::size_t levels) { return repeat("{\"a\": ", levels) + "1" + repeat("}", levels); }
std::string deep_logged_record(std::size_t levels) { return repeat("{a: ", levels) + "1" + repeat("}", levels); }

// A temporal forbid over two views of the plain schema.
Inputs temporal(std::string_view condition) {
    return Inputs{with_temporal_forbid(condition), std::string(PLAIN_SCHEMA), "{}",
                  view_line(0, "{}") + view_line(1, "{}")};
}

constexpr std::string_view VIEWED = "Action::\"view\"::request{}";

// Two values of the declared type `type` compared, given alike in the
// request and the trace.
Inputs compared(std::string_view type, const std::string& request_value, const std::string& trace_value) {
    return Inputs{with_forbid("context.input.a == context.input.b"),
                  schema_with_input(fmt::format("{{ a: {0}, b: {0} }}", type)),
                  fmt::format("{{\"a\": {0}, \"b\": {0}}}", request_value), view_line(0, "{a: " + trace_value + "}")};
}

const std::vector<Nesting>& nestings() {
    using std::size_t;
    static const std::vector<Nesting> all = {
        // Policy text, through every walk after reading.
        {"parentheses", [](size_t n) { return plain(with_forbid(repeat("(", n) + "1 == 1" + repeat(")", n))); }},
        {"negations", [](size_t n) { return plain(with_forbid(repeat("!", n) + "(1 == 1)")); }},
        {"conditionals",
         [](size_t n) { return plain(with_forbid(repeat("if true then ", n) + "true" + repeat(" else false", n))); }},
        {"sets", [](size_t n) { return plain(with_forbid(repeat("[", n) + "1" + repeat("]", n) + " != []")); }},
        {"records", [](size_t n) { return plain(with_forbid(repeat("{a: ", n) + "1" + repeat("}", n) + " != {}")); }},
        {"set comparison",
         [](size_t n) {
             const std::string set = repeat("[", n) + "1" + repeat("]", n);
             return plain(with_forbid(set + " == " + set));
         }},
        {"macro calls",
         [](size_t n) {
             return plain("def cedar m(?x) { !?x };\n" + with_forbid(repeat("m(", n) + "1 == 1" + repeat(")", n)));
         }},
        // Temporal blocks: relativization, the monitors and their judging.
        {"look-backs",
         [](size_t n) { return temporal(repeat("formerly within 1h (", n) + std::string(VIEWED) + repeat(")", n)); }},
        {"temporal negations",
         [](size_t n) {
             return temporal("formerly within 1h (" + repeat("!(", n) + std::string(VIEWED) + repeat(")", n) + ")");
         }},
        {"temporal macro calls",
         [](size_t n) {
             Inputs in = temporal(repeat("t(", n) + std::string(VIEWED) + repeat(")", n));
             in.policy = "def temporal t(?p) { formerly within 1h ?p };\n" + in.policy;
             return in;
         }},
        // Schema types, and values of them compared; the values as deep as
        // the request's and the trace's readers take.
        {"schema sets",
         [](size_t n) {
             return compared(deep_set_type(n), deep_json_array(std::min(n, MAX_JSON_NESTING - 1)),
                             deep_json_array(std::min(n, MAX_LOGGED_VALUE_DEPTH - 1)));
         }},
        {"schema records",
         [](size_t n) { return compared(deep_record_type(n), deep_json_record(n), deep_logged_record(n)); }},
        {"event schema records",
         [](size_t n) {
             Inputs in = temporal(VIEWED);
             in.event_schema = "decision event <A>::request { pin callerPrincipal: principalType(A) = principal, x: " +
                               deep_record_type(n) + ", }";
             return in;
         }},
        // Values no schema declares: the readers and the history.
        {"request values",
         [](size_t n) {
             Inputs in = plain(with_forbid("context.input == context.input"));
             in.schema = schema_with_input("{ a?: Long }");
             in.input = "{\"b\": " + deep_json_array(n - 1) + "}";
             return in;
         },
         MAX_JSON_NESTING},
        {"trace values",
         [](size_t n) {
             Inputs in = temporal(VIEWED);
             in.trace = view_line(0, "{b: " + deep_json_array(n - 1) + "}") +
                        view_line(1, "{c: " + deep_logged_record(n - 1) + "}");
             return in;
         },
         MAX_LOGGED_VALUE_DEPTH},
    };
    return all;
}

// The deepest level of `nesting` the library takes.
std::size_t deepest(const Nesting& nesting) {
    if (nesting.limit != 0) return nesting.limit;
    std::size_t taken = 1, refused = 8192;
    EXPECT_TRUE(compiles(nesting.at(taken))) << nesting.name;
    EXPECT_FALSE(compiles(nesting.at(refused))) << nesting.name;
    while (refused - taken > 1) {
        const std::size_t middle = (taken + refused) / 2;
        (compiles(nesting.at(middle)) ? taken : refused) = middle;
    }
    return taken;
}

TEST(SmallStacks, EveryEntryAnswersAtEachLimitAsOnARoomyStack) {
    for (const Nesting& nesting : nestings()) {
        const std::size_t edge = deepest(nesting);
        for (const std::size_t levels : {edge, edge + 1}) {
            const Inputs in = nesting.at(levels);
            const std::string roomy = answers(in);
            for (const std::size_t stack : SMALL_STACKS) {
                EXPECT_EQ(base::testing::answer_in_child(stack, [&] { return answers(in); }), roomy)
                    << nesting.name << " at " << levels << " levels on " << stack / 1024 << " KiB";
            }
        }
    }
}

// Chains of `&&`, `||` and `+` nest nothing, and no limit bounds their
// length: they too answer on a small stack as on a roomy one.
TEST(SmallStacks, LongChainsAnswerAsOnARoomyStack) {
    constexpr std::size_t LINKS = 20000;
    const Inputs chains[] = {
        plain(with_forbid("1 == 1" + repeat(" && 1 == 1", LINKS))),
        plain(with_forbid("1 == 2" + repeat(" || 1 == 2", LINKS) + " || 1 == 1")),
        plain(with_forbid("1" + repeat(" + 1", LINKS) + " > 0")),
        temporal(fmt::format("formerly within 1h {}", VIEWED) +
                 repeat(fmt::format(" && formerly within 1h {}", VIEWED), LINKS / 10)),
    };
    for (const Inputs& in : chains) {
        const std::string roomy = answers(in);
        EXPECT_NE(roomy.find("decide: Deny"), std::string::npos) << roomy.substr(0, 300);
        for (const std::size_t stack : SMALL_STACKS) {
            EXPECT_EQ(base::testing::answer_in_child(stack, [&] { return answers(in); }), roomy)
                << in.policy.substr(0, 120) << " on " << stack / 1024 << " KiB";
        }
    }
}

// The cases reach what they are meant to: at the edge every entry runs to a
// decision; one level over, the limit refuses the input cleanly.
TEST(SmallStacks, TheCasesReachTheirLimits) {
    for (const Nesting& nesting : nestings()) {
        const std::size_t edge = deepest(nesting);
        const std::string at = answers(nesting.at(edge));
        EXPECT_EQ(at.find("compile:"), std::string::npos) << nesting.name << ": " << at;
        EXPECT_EQ(at.find("request:"), std::string::npos) << nesting.name << ": " << at;
        EXPECT_NE(at.find("decide: "), std::string::npos) << nesting.name << ": " << at;
        const std::string over = answers(nesting.at(edge + 1));
        EXPECT_NE(over, at) << nesting.name;
    }
}

// What base::ENTRY_STACK_BYTES promises: the deepest input within the limits
// takes a small share of it in place. (Readers that start a stack of their
// own for deep text are not counted here: theirs is not the caller's.)
TEST(SmallStacks, InPlaceTheEntriesStayWellWithinTheRoomTheyAskFor) {
    std::size_t most = 0;
    std::string deepest_name;
    for (const Nesting& nesting : nestings()) {
        const Inputs in = nesting.at(deepest(nesting));
        const std::size_t used = base::testing::stack_bytes_used(4 * base::ENTRY_STACK_BYTES, [&] { answers(in); });
        ASSERT_GT(used, 0u) << nesting.name;
        if (used > most) most = used, deepest_name = nesting.name;
    }
    std::printf("most stack used in place: %zu KiB (%s)\n", most / 1024, deepest_name.c_str());
    EXPECT_LT(most, base::ENTRY_STACK_BYTES / 2) << deepest_name;
}

// A caller drops what the entries hand back on its own stack: event schema
// records and the expanded fields of a program are taken apart without
// recursing as deep as they nest, here far deeper than any reader builds.
TEST(SmallStacks, DeepSchemaTreesAreDroppedOnASmallStack) {
    constexpr std::size_t LEVELS = 100000;
    const auto dropped = [&](auto build) {
        return base::testing::answer_in_child(64 * 1024, [&] {
            {
                auto tree = build();
            }
            return std::string("dropped");
        });
    };
    EXPECT_EQ(dropped([] {
                  FieldType type{FieldType::Concrete{{"Long"}}};
                  for (std::size_t i = 0; i < LEVELS; ++i) {
                      FieldType::Record record;
                      record.fields.push_back(FieldDecl{NamedField{"a", std::nullopt, std::move(type)}});
                      type = FieldType{std::move(record)};
                  }
                  return type;
              }),
              "dropped");
    EXPECT_EQ(dropped([] {
                  ExpandedField field = ExpandedField::of_type("Long");
                  for (std::size_t i = 0; i < LEVELS; ++i) {
                      ExpandedFieldMap group;
                      group.emplace("a", std::move(field));
                      field = ExpandedField::of_group(std::move(group));
                  }
                  return field;
              }),
              "dropped");
}

// Leaves this process room to grow by `bytes` of address space: too little
// for a deep stack (base::DEEP_STACK_BYTES), enough for everything else.
bool leave_room_for(std::size_t bytes) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    const bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    const rlimit limit{pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + bytes, RLIM_INFINITY};
    return read && setrlimit(RLIMIT_AS, &limit) == 0;
}

// Where no stack of its own can be had, an entry that needs one fails
// cleanly and an authorizer denies, from then on: an event that did not
// enter the history may be the one a forbid waits for.
TEST(SmallStacks, WithoutAThreadToRunOnEntriesFailAndAuthorizersDeny) {
    Inputs permitted = plain(with_forbid(repeat("(", 500) + "false" + repeat(")", 500)));
    permitted.trace = view_line(0, "{}");
    auto program = compile(permitted.policy, default_service_schema(), permitted.schema);
    ASSERT_TRUE(program.has_value());
    Authorizer prepared = Authorizer::create(*program);
    auto event = build_request("Action::view", R"(User::"u")", R"(Document::"d")", "{}");
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(decision_text(prepared.authorize(*event)), "Allow");
    const std::string not_run(base::NO_ENTRY_STACK);

    const auto without_threads = [&](const std::function<std::string()>& body) {
        return base::testing::answer_in_child(128 * 1024, [&] {
            return leave_room_for(base::DEEP_STACK_BYTES / 2) ? body() : std::string("[no limit set]");
        });
    };
    EXPECT_EQ(without_threads([&] { return answers(permitted); }), "compile: " + not_run);
    EXPECT_EQ(without_threads([&] { return diagnostic_text(validate(*program).errors.at(0)); }), not_run);
    EXPECT_EQ(without_threads([&] {
                  Inputs custom = permitted;
                  custom.event_schema =
                      "decision event <A>::request { pin callerPrincipal: principalType(A) = principal, }";
                  auto built = environment(custom);
                  return built ? std::string("built") : built.error().display();
              }),
              "event schema error: " + not_run);
    EXPECT_EQ(without_threads([&] { return replay_trace(*program, permitted.trace).error().display(); }), not_run);
    EXPECT_EQ(without_threads([&] {
                  auto read = build_request("Action::view", R"(User::"u")", R"(Document::"d")", "{}");
                  return read ? std::string("read") : read.error();
              }),
              not_run);
    // Two decisions of `authorizer`, each with its first error.
    const auto twice = [&](Authorizer& authorizer) {
        std::string out;
        for (int i = 0; i < 2; ++i) {
            const auto response = authorizer.authorize(*event);
            out += fmt::format("{}: {}\n", decision_text(response), response->errors.at(0));
        }
        return out;
    };
    const auto denied_twice = [&](std::string_view why) {
        const std::string denied = fmt::format("Deny: not decided: {} ({})\n", why, not_run);
        return denied + denied;
    };
    EXPECT_EQ(without_threads([&] {
                  Authorizer unprepared = Authorizer::create(*program);
                  return twice(unprepared);
              }),
              denied_twice("the authorizer could not be prepared"));
    EXPECT_EQ(without_threads([&] { return twice(prepared); }), denied_twice("an event could not enter the history"));
}

}  // namespace
}  // namespace kestrum
