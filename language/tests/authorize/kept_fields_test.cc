// An authorizer whose history keeps only the fields its monitors read, fed
// requests that carry only those argument fields (as the Python module does),
// decides every request exactly as one that keeps every event whole.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "interpreter/request.h"

namespace kestrum {
namespace kept_fields_test {

// A `user` that is a number does not fit: such requests are denied alike.
constexpr std::string_view SCHEMA = R"(
entity User;
entity Doc;
type Input = { rid?: String, user?: { id: String, groups: Set<String> }, noise: Long, n: Long };
action view appliesTo { principal: User, resource: Doc, context: { input?: Input } };
action edit appliesTo { principal: User, resource: Doc, context: { input?: Input } };
)";

// Monitors reading a member of the input, a nested member, the whole input,
// the scope and nothing at all; one policy set without monitors, whose
// history keeps only a count.
const char* const POLICY_SETS[] = {
    R"(permit(principal, action == Action::"view", resource) when temporal {
           (count_within(1h, Action::"view"::request{ input.rid: context.input.rid })) < 3 };
       forbid(principal, action, resource) when temporal {
           formerly within 1h Action::"view"::request{ input.user.id: "mallory", input.n: context.input.n } };
       permit(principal, action == Action::"edit", resource) when temporal {
           previous within 1h Action::"view"::request{ input: context.input } };
       forbid(principal, action == Action::"edit", resource) when temporal {
           (count_within(1h, Action::"edit"::request{})) > 4 };)",
    // Monitors reading the scope and a whole record of the context.
    R"(forbid(principal, action == Action::"view", resource) when temporal {
           formerly within 1h Action::"edit"::request{ callerPrincipal: principal, input.user: context.input.user } };
       permit(principal, action, resource) when temporal {
           !(previous within 1h Action::"view"::request{ callerPrincipal: principal.id }) };)",
    R"(permit(principal, action, resource) when { context.input.n < 3 };)",
};

// A small input: members that repeat often, so that monitors match.
std::string random_input(std::mt19937& rng) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const char* const users[] = {"alice", "mallory"};
    std::string json = "{";
    if (pick(5) > 0) json += R"("rid": ")" + std::to_string(pick(3)) + R"(", )";
    if (pick(5) > 0) json += R"("user": {"id": ")" + std::string(users[pick(2)]) + R"(", "groups": ["g"]}, )";
    if (pick(5) == 0) json += R"("user": 7, )";
    json += R"("noise": )" + std::to_string(pick(1000)) + R"(, "n": )" + std::to_string(pick(4)) + "}";
    return pick(10) == 0 ? "{}" : json;
}

// The built-in backends, one history or one per pin key.
Authorizer make_authorizer(const CompiledProgram& program, HistoryTemporalEngine::Monitors monitors, bool partitioned) {
    PrepareOptions options;
    options.program = program;
    options.temporal_engine = std::make_unique<HistoryTemporalEngine>(monitors);
    options.partitioned = partitioned;
    auto authorizer = Authorizer::with_options(std::move(options));
    if (!authorizer) throw std::runtime_error(authorizer.error().display());
    return *std::move(authorizer);
}

TEST(KeptFields, RequestsDecideAsWithTheWholeHistory) {
    std::mt19937 rng(20261213);
    for (const char* policies : POLICY_SETS) {
        for (const bool partitioned : {false, true}) {
            SCOPED_TRACE(::testing::Message() << policies << (partitioned ? " partitioned" : ""));
            auto program = compile(policies, default_service_schema(), SCHEMA);
            ASSERT_TRUE(program.has_value()) << program.error().display();
            Authorizer whole = make_authorizer(*program, HistoryTemporalEngine::Monitors::MayChange, partitioned);
            Authorizer kept = make_authorizer(*program, HistoryTemporalEngine::Monitors::Fixed, partitioned);
            const auto& history = dynamic_cast<const HistoryTemporalEngine&>(kept.temporal_engine());
            ASSERT_NE(history.fields_kept(), nullptr);
            int allowed = 0;
            int denied = 0;
            for (int n = 0; n < 300; ++n) {
                auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
                const char* action = pick(3) == 0 ? "Action::edit" : "Action::view";
                const std::string principal = pick(4) == 0 ? "bob" : R"(User::"alice")";
                const std::string input = random_input(rng);
                SCOPED_TRACE(::testing::Message() << "request " << n << ": " << action << " " << input);
                auto full = build_request(action, principal, R"(Doc::"d1")", input);
                auto cut = build_request(action, principal, R"(Doc::"d1")", input, history.fields_kept());
                ASSERT_TRUE(full.has_value() && cut.has_value());
                // Ten minutes apart, so that events also leave the hour.
                full->timepoint = cut->timepoint = n * 600;
                const auto expected = whole.authorize(*full);
                ASSERT_EQ(kept.authorize(*cut), expected);
                ++(expected && expected->decision == Decision::Allow ? allowed : denied);
            }
            // Both decisions are common, so neither side is right by accident.
            EXPECT_GT(allowed, 30);
            EXPECT_GT(denied, 30);
        }
    }
}

}  // namespace
}  // namespace kestrum
