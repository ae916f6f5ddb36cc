// Provider declarations read from JSON, and joined to calls by compile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_test_util.h"
#include "service_schema/provider_declarations_json.h"

namespace kestrum {
namespace provider_declarations_json_test {

TEST(ProviderDeclarationsJson, ReadsEveryMember) {
    // The wrapped form puts the providers under `availableProviders` beside a `version`. Each
    // provider gives argument types, an output type, methods with their own types, and an
    // implementation holding a script and a script file name.
    auto declarations = provider_declarations_from_json(R"({
      "version": 1,
      "availableProviders": {
        "lookup::score": {
          "argumentTypes": [{"type": "string"}, {"type": "set", "element": {"type": "long"}}],
          "outputType": {"type": "record", "attributes": {"a": {"type": "bool"}}, "required": ["a"]},
          "availableMethods": {"top": {"argumentTypes": [], "outputType": {"type": "long"},
                                       "inputType": {"type": "record"}}},
          "implementation": {"script": "fn evaluate(x) { 1 }", "scriptFile": "s.rhai"}
        }
      }
    })");
    ASSERT_TRUE(declarations.has_value()) << declarations.error();
    ASSERT_EQ(declarations->size(), 1u);
    const ProviderDeclaration& d = declarations->at("lookup::score");
    ASSERT_EQ(d.argument_types.size(), 2u);
    ASSERT_TRUE(d.argument_types[1].element.has_value());
    // `element` is optional and holds an indirection, so it is unwrapped with `*` and then
    // followed with `->`.
    EXPECT_EQ((*d.argument_types[1].element)->type, "long");
    EXPECT_EQ(d.output_type.attributes.at("a").type, "bool");
    EXPECT_EQ(d.output_type.required, std::vector<std::string>{"a"});
    // `input_type` is optional too: methods here carry it, but nothing in this test requires it of
    // a method.
    EXPECT_EQ(d.available_methods.at("top").input_type->type, "record");
    ASSERT_TRUE(d.implementation.has_value());
    EXPECT_EQ(d.implementation->script, "fn evaluate(x) { 1 }");
    EXPECT_EQ(d.implementation->script_file, "s.rhai");

    // Without the wrapper, the object itself lists the providers.
    auto bare = provider_declarations_from_json(R"({"p": {"outputType": {"type": "string"}}})");
    ASSERT_TRUE(bare.has_value()) << bare.error();
    EXPECT_EQ(bare->at("p").output_type.type, "string");
    // A provider with no `implementation` member reads as an empty optional, not as an error.
    EXPECT_FALSE(bare->at("p").implementation.has_value());
}

// Each refusal names the dotted path to the value at fault. For example, a non-object second entry
// in `argumentTypes` is reported as `p.argumentTypes[1]`. Every message begins with the same
// `provider declarations: ` prefix.
TEST(ProviderDeclarationsJson, WrongShapesAreRefusedWithTheirPath) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[]", "provider declarations: the document must be an object"},
        {R"({"availableProviders": 1})", "provider declarations: `availableProviders` must be an object"},
        {R"({"p": {}})", "provider declarations: `p.outputType` must be an object"},
        {R"({"p": {"outputType": {"type": 3}}})", "provider declarations: `p.outputType.type` must be a string"},
        {R"({"p": {"outputType": {"type": "set", "element": []}}})",
         "provider declarations: `p.outputType.element` must be an object"},
        {R"({"p": {"outputType": {"type": "x"}, "argumentTypes": [{"type": "x"}, 1]}})",
         "provider declarations: `p.argumentTypes[1]` must be an object"},
        {R"({"p": {"outputType": {"type": "x"}, "implementation": {"script": false}}})",
         "provider declarations: `p.implementation.script` must be a string"},
    };
    for (const Case& c : cases) {
        auto declarations = provider_declarations_from_json(c.text);
        ASSERT_FALSE(declarations.has_value()) << c.text;
        EXPECT_EQ(declarations.error(), c.message);
    }
    // Broken JSON is refused before any shape check. Its message comes from the parser, so only
    // the shared prefix is checked.
    auto malformed = provider_declarations_from_json("{");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().starts_with("provider declarations: ")) << malformed.error();
}

TEST(ProviderDeclarationsJson, DeepNestingIsRefusedNotFollowed) {
    std::string type = R"({"type": "long"})";
    // Each turn wraps the type in one more `set`, so the output type is 5001 levels deep. Only the
    // refusal is checked, not its message.
    for (int i = 0; i < 5000; ++i) type = R"({"type": "set", "element": )" + type + "}";
    auto declarations = provider_declarations_from_json(R"({"p": {"outputType": )" + type + "}}");
    EXPECT_FALSE(declarations.has_value());
}

TEST(ProviderDeclarationsJson, CompiledCallsFindTheirDeclaration) {
    auto declarations =
        provider_declarations_from_json(R"({"lookup::score": {"outputType": {"type": "long"}}})");
    ASSERT_TRUE(declarations.has_value());
    // The declarations reach compile only through the environment the builder makes.
    auto environment = SchemaBuilder{}.provider_declarations(*declarations).build();
    ASSERT_TRUE(environment.has_value());
    // The policy calls `lookup::score`, and the compile joins that call to the declaration read
    // under the same name.
    auto program = compile("permit(principal, action, resource) when { lookup::score(principal.level) > 2 };",
                           *environment, testing::SCHEMA);
    ASSERT_TRUE(program.has_value()) << program.error().display();
    ASSERT_EQ(program->provider_calls.size(), 1u);
    ASSERT_TRUE(program->provider_calls[0].declaration.has_value());
    EXPECT_EQ(program->provider_calls[0].declaration->output_type.type, "long");
    // The generated schema text types the call's result with the declared output type: `long` in
    // JSON appears as `Long`.
    auto text = cedar_schema_text(*program);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find("policy_0_p_0: Long"), std::string::npos) << *text;
}

}  // namespace
}  // namespace kestrum
