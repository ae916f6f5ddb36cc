/*
 * Tests how calls to information providers inside conditions are lowered. Each accepted call,
 * together with any method chain after it, is recorded once in the lowering context under a
 * numbered key and replaced by an attribute of context.providers. The tests check argument
 * conversion, and the error and span given for refused arguments. They also check how output types
 * come from optional provider declarations, and the helpers that render declared types as Cedar
 * schema text and split provider paths on `::`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cedar/schema_fragment.h"
#include "cedarify/provider_lowering.h"
#include "lowering_test_util.h"

namespace kestrum {
namespace provider_lowering_test {

using testing::lower_one;
using testing::lower_source;
using testing::when;

// Shorthands for building expected ProviderArg values.
ProviderArg path(std::vector<std::string> segments) { return {ProviderArg::Path{std::move(segments)}}; }
ProviderArg str(std::string text) { return {ProviderArg::Str{std::move(text)}}; }
ProviderArg num(std::int64_t value) { return {value}; }

// Records a test failure unless exactly one call was recorded, then hands back the first.
const ProviderCall& only_call(const testing::Lowered& lowered) {
    EXPECT_EQ(lowered.context.provider_calls.size(), 1u);
    return lowered.context.provider_calls.front();
}

TEST(ProviderLowering, PlainCallIsRecordedAndReplaced) {
    const std::string text =
        "permit(principal, action == Ns::Action::\"read\", resource) when { lookup::user(principal.id) };";
    auto lowered = lower_source(text);
    ASSERT_TRUE(lowered);
    // The call becomes an attribute of context.providers named by the policy id, `_p_` and the
    // entry number.
    EXPECT_EQ(lowered->text(), "(context.providers).policy_0_p_0");
    const ProviderCall& call = only_call(*lowered);
    EXPECT_TRUE(call.actions.empty());
    EXPECT_EQ(call.key, "policy_0_p_0");
    // With no declarations passed, the output type falls back to String.
    EXPECT_EQ(call.output_type, "String");
    EXPECT_EQ(call.path, (std::vector<std::string>{"lookup", "user"}));
    EXPECT_EQ(call.args, (std::vector<ProviderArg>{path({"principal", "id"})}));
    EXPECT_EQ(text.substr(call.start, call.end - call.start), "lookup::user(principal.id)");
    EXPECT_TRUE(call.methods.empty());
    EXPECT_EQ(call.action_scope, (ActionScope{ActionScope::One{"Ns", "read"}}));
    EXPECT_EQ(call.span_offset, 0u);
    // All three nodes of the replacement are located at the call.
    const cedar::Expr& outer = *lowered->conditions[0];
    for (const cedar::Expr* node : {&outer, outer.args()[0].get(), outer.args()[0]->args()[0].get()}) {
        EXPECT_EQ(text.substr(node->loc().offset, node->loc().length), "lookup::user(principal.id)");
    }
}

TEST(ProviderLowering, ArgumentsConvertInOrder) {
    struct ArgCase {
        const char* call;
        std::vector<ProviderArg> args;
    };
    // The first case shows every accepted kind, in order: a context path, a string, a negative
    // integer, a bool, a decimal kept as its string, and a set. Bracket access adds a path
    // segment, nested sets keep their nesting, string escapes are decoded to UTF-8 bytes, and an
    // empty call has no arguments.
    const std::vector<ArgCase> cases = {
        {"a::b(context.input.x, \"s\", -3, true, decimal(\"0.5\"), [1, \"x\"])",
         {path({"context", "input", "x"}), str("s"), num(-3), {true}, {ProviderArg::Decimal{"0.5"}},
          {ProviderArg::Set{{num(1), str("x")}}}}},
        {"a::b(context)", {path({"context"})}},
        {"a::b(context[\"k\"])", {path({"context", "k"})}},
        {"a::b(principal, resource.owner.name)", {path({"principal"}), path({"resource", "owner", "name"})}},
        {"a::b([[1, [false]], []], \"\\u{e9}\\n\")",
         {{ProviderArg::Set{{{ProviderArg::Set{{num(1), {ProviderArg::Set{{{false}}}}}}},
                             {ProviderArg::Set{}}}}},
          str("\xc3\xa9\n")}},
        {"a::b()", {}},
    };
    for (const auto& c : cases) {
        auto lowered = lower_source(when(c.call));
        ASSERT_TRUE(lowered) << c.call;
        EXPECT_EQ(only_call(*lowered).args, c.args) << c.call;
    }
}

// Message for any argument form that is none of the accepted kinds.
constexpr const char* G =
    "a provider argument must be an attribute path rooted at `context`, `principal`, or "
    "`resource`, a string / integer / bool / `decimal(…)` literal, or a set of those";
// Message for an attribute access whose root is not context, principal or resource.
constexpr const char* A =
    "a provider argument that is an attribute access must be an attribute path rooted at "
    "`context`, `principal`, or `resource` (e.g. `context.input.x`, `principal.id`)";
// Message for decimal(…) given anything but a string literal.
constexpr const char* D = "`decimal(…)` provider argument requires a string literal, e.g. `decimal(\"0.5\")`";
// Message for a field or index access placed between a provider call and a method applied to it.
constexpr const char* P =
    "a field or index projection may not appear before a provider method in the same chain; "
    "put projections after the method chain";

TEST(ProviderLowering, RefusedArgumentsSpanTheWholeCall) {
    struct ErrorCase {
        const char* condition;
        std::string covered;
        const char* message;
    };
    // A refused argument is reported with the span of the whole call that holds it, not of the
    // argument alone. A null message, as for (context.x).y, marks a case that must lower.
    const std::vector<ErrorCase> cases = {
        {"a::b(action)", "a::b(action)", G},
        {"a::b(action.x)", "a::b(action.x)", A},
        {"a::b(resource.owner.x + 1)", "a::b(resource.owner.x + 1)", G},
        {"a::b(Ns::T::\"x\")", "a::b(Ns::T::\"x\")", G},
        {"a::b(ip(\"1.2.3.4\"))", "a::b(ip(\"1.2.3.4\"))", G},
        {"a::b(-context.x)", "a::b(-context.x)", G},
        {"a::b(decimal(context.d))", "a::b(decimal(context.d))", D},
        {"a::b(decimal(1))", "a::b(decimal(1))", D},
        {"a::b([1, [2, action]])", "a::b([1, [2, action]])", G},
        {"a::b(x::y(1))", "a::b(x::y(1))", G},
        {"a::b(temporal { formerly within 1h A::Action::\"a\"::request{} })",
         "a::b(temporal { formerly within 1h A::Action::\"a\"::request{} })", G},
        {"a::b({ k: 1 })", "a::b({ k: 1 })", G},
        {"a::b(context.x has y)", "a::b(context.x has y)", G},
        {"a::b(context[\"a\"].m())", "a::b(context[\"a\"].m())", G},
        {"a::b(if true then 1 else 2)", "a::b(if true then 1 else 2)", G},
        {"a::b(?p)", "a::b(?p)", G},
        {"a::b((context.x).y)", "a::b((context.x).y)", {}},
        // A method's argument is reported at the method call.
        {"context.ok && a::b(1).m(action)", "a::b(1).m(action)", G},
        // Errors come in order: method arguments, outermost method first...
        {"context.m(action).n(decimal(1))", "context.m(action).n(decimal(1))", D},
        // ... then the base, then the base call's arguments, then projections.
        {"context.x.m(1)", "context.x.m(1)", "unknown method `m`"},
        {"a::b(action).f.m()", "a::b(action)", G},
        {"a::b(1).f.m()", "a::b(1).f.m()", P},
        {"a::b(1)[\"f\"].m().n()", "a::b(1)[\"f\"].m().n()", P},
        {"foo(1).m().n()", "foo(1).m().n()", "unknown method `n`"},
    };
    for (const auto& c : cases) {
        const std::string text = when(c.condition);
        auto lowered = lower_source(text);
        if (c.message == nullptr) {
            EXPECT_TRUE(lowered) << c.condition;
            continue;
        }
        ASSERT_FALSE(lowered) << c.condition;
        const LoweringError& error = lowered.error().error;
        EXPECT_EQ(error.message, c.message) << c.condition;
        ASSERT_TRUE(error.span);
        EXPECT_EQ(text.substr(error.span->start, error.span->end - error.span->start), c.covered)
            << c.condition;
        // Nothing is recorded for a refused call.
        EXPECT_TRUE(lowered.error().context.provider_calls.empty()) << c.condition;
        // The entry counter is also left untouched, so no number is spent on a refused call.
        EXPECT_EQ(lowered.error().context.next_entry, 0u) << c.condition;
    }
}

TEST(ProviderLowering, MethodChainTakesOneKey) {
    // The first chain folds both of its methods into one entry. In the second, the .f after the
    // method chain is applied to the replacement attribute.
    const std::string text = when("a::b(1).m(2).n() == context.x && a::b(1).m().f == 1");
    auto lowered = lower_source(text);
    ASSERT_TRUE(lowered);
    EXPECT_EQ(lowered->text(),
              "(((context.providers).policy_0_p_0) == (context.x)) && "
              "((((context.providers).policy_0_p_1).f) == 1)");
    ASSERT_EQ(lowered->context.provider_calls.size(), 2u);
    const ProviderCall& chain = lowered->context.provider_calls[0];
    EXPECT_EQ(chain.key, "policy_0_p_0");
    EXPECT_EQ(chain.path, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(chain.args, (std::vector<ProviderArg>{num(1)}));
    // The call's own span ends at its closing parenthesis, while each method's span runs from the
    // call's start to the end of that method.
    EXPECT_EQ(text.substr(chain.start, chain.end - chain.start), "a::b(1)");
    ASSERT_EQ(chain.methods.size(), 2u);
    EXPECT_EQ(chain.methods[0].name, "m");
    EXPECT_EQ(chain.methods[0].args, (std::vector<ProviderArg>{num(2)}));
    EXPECT_EQ(text.substr(chain.methods[0].start, chain.methods[0].end - chain.methods[0].start),
              "a::b(1).m(2)");
    EXPECT_EQ(chain.methods[1].name, "n");
    EXPECT_TRUE(chain.methods[1].args.empty());
    EXPECT_EQ(text.substr(chain.methods[1].start, chain.methods[1].end - chain.methods[1].start),
              "a::b(1).m(2).n()");
    // The replacement is located at the whole chain.
    const cedar::Expr& replaced = *lowered->conditions[0]->args()[0]->args()[0];
    EXPECT_EQ(text.substr(replaced.loc().offset, replaced.loc().length), "a::b(1).m(2).n()");
    // The same call twice is two entries.
    EXPECT_EQ(lowered->context.provider_calls[1].key, "policy_0_p_1");
}

// A declared type holding just its word, with no attributes, no element type and no required list.
ProviderType type(std::string word) { return ProviderType{std::move(word), {}, std::nullopt, {}}; }

TEST(ProviderLowering, OutputTypeComesFromTheDeclarations) {
    ProviderDeclarations declarations;
    ProviderDeclaration user;
    user.output_type = type("long");
    user.available_methods["n"] = MethodDeclaration{{}, type("boolean"), std::nullopt};
    user.available_methods["m"] = MethodDeclaration{{}, type("decimal"), std::nullopt};
    declarations["a::b"] = user;
    ProviderDeclaration deep;
    deep.output_type = type("set");
    declarations["a::b::c"] = deep;

    struct OutputCase {
        const char* call;
        const ProviderDeclarations* declarations;
        const char* output_type;
    };
    // A method chain takes the declared type of its last method: m then n gives Bool, and n then m
    // gives decimal. An undeclared method, an undeclared provider or no declarations at all fall
    // back to String. A declared set without an element type gives Set<String>.
    const std::vector<OutputCase> cases = {
        {"a::b(1)", &declarations, "Long"},
        {"a::b(1).m(2).n()", &declarations, "Bool"},
        {"a::b(1).n().m()", &declarations, "decimal"},
        {"a::b(1).zzz()", &declarations, "String"},
        {"a::b::c(1)", &declarations, "Set<String>"},
        {"a::c(1)", &declarations, "String"},
        {"a::b(1)", nullptr, "String"},
    };
    for (const auto& c : cases) {
        auto lowered = lower_source(when(c.call), c.declarations);
        ASSERT_TRUE(lowered) << c.call;
        EXPECT_EQ(only_call(*lowered).output_type, c.output_type) << c.call;
    }
}

// Declared words map to Cedar types. integer and long become Long, boolean and bool become Bool,
// and decimal and string keep their names. Any other word, Boolean included, and the empty word
// give String.
TEST(ProviderLowering, SchemaTypeTexts) {
    ProviderType record = type("record");
    record.attributes["b"] = type("whatever");
    record.attributes["a"] = type("long");
    record.required = {"b"};
    ProviderType nested = type("set");
    nested.element = Box<ProviderType>(record);
    ProviderType outer = type("record");
    outer.attributes["xs"] = nested;
    outer.attributes["flag"] = type("bool");
    outer.attributes["empty"] = type("record");
    // Required names absent from the attributes, such as nope, are ignored. Attributes left out of
    // required render with `?`, and all attributes render sorted by name.
    outer.required = {"flag", "empty", "nope"};

    // Names that are not identifiers are quoted.
    ProviderType hostile = type("record");
    hostile.attributes["x }; type T = { y"] = type("string");
    hostile.attributes["a b"] = type("long");
    // if is left unquoted in the rendered text, so here it passes as an identifier.
    hostile.attributes["if"] = type("bool");
    hostile.required = {"x }; type T = { y"};

    struct TypeCase {
        ProviderType type;
        const char* text;
    };
    const std::vector<TypeCase> cases = {
        {type("integer"), "Long"},
        {type("long"), "Long"},
        {type("boolean"), "Bool"},
        {type("bool"), "Bool"},
        {type("Boolean"), "String"},
        {type("decimal"), "decimal"},
        {type("string"), "String"},
        {type(""), "String"},
        {type("set"), "Set<String>"},
        {type("record"), "{  }"},
        {record, "{ a?: Long, b: String }"},
        {outer, "{ empty: {  }, flag: Bool, xs?: Set<{ a?: Long, b: String }> }"},
        {hostile, "{ \"a b\"?: Long, if?: Bool, \"x }; type T = { y\": String }"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_schema_type_text(c.type), c.text);

    // The quoted names read back as the declared names.
    auto parsed = cedar::parse_schema_text("type R = " + render_schema_type_text(hostile) + ";");
    ASSERT_TRUE(parsed);
    const auto& read_back = parsed->find_namespace("")->common_types.at("R").type;
    std::vector<std::string> names;
    for (const auto& [name, attribute] : read_back.attributes) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a b", "if", "x }; type T = { y"}));
}

// Builds 100000 nested sets around long in a loop, so rendering has to cope with that depth.
TEST(ProviderLowering, DeeplyNestedDeclaredTypesRender) {
    ProviderType current = type("long");
    constexpr int DEPTH = 100000;
    for (int i = 0; i < DEPTH; ++i) {
        ProviderType set = type("set");
        set.element = Box<ProviderType>(std::move(current));
        current = std::move(set);
    }
    const std::string text = render_schema_type_text(current);
    // Each level wraps Set<>, five characters, around the four characters of Long: 100000 * 5 + 4
    // = 500004.
    EXPECT_EQ(text.size(), DEPTH * std::string("Set<>").size() + 4);
    EXPECT_EQ(text.substr(0, 8), "Set<Set<");
    // Release iteratively: unwrap one level at a time.
    while (current.element) {
        ProviderType inner = std::move(**current.element);
        current = std::move(inner);
    }
}

// split_path_segments splits on each `::`, scanning left to right and keeping empty pieces.
// a:b:::c splits at the first `::` after a:b, leaving :c, and an empty text gives one empty piece.
TEST(ProviderLowering, PathSegments) {
    struct SplitCase {
        const char* text;
        std::vector<std::string> pieces;
    };
    const std::vector<SplitCase> cases = {
        {"lookup::user", {"lookup", "user"}},
        {"a::b::c", {"a", "b", "c"}},
        {"a::", {"a", ""}},
        {"::a", {"", "a"}},
        {"a::::b", {"a", "", "b"}},
        {"", {""}},
        {"plain", {"plain"}},
        {"a:b:::c", {"a:b", ":c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_path_segments(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace kestrum
