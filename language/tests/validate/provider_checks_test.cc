/*
 * Checks provider call sites (a provider path with literal or field-path arguments, followed by a
 * chain of method calls) against an optional provider declaration, and checks how the resulting
 * findings are rendered. Call builds a ProviderCallSite for `risk::score` over bytes 10..30 and
 * collects the findings that check_provider_call_site appends. The cases pin down the order of the
 * checks: a missing declaration or a wrong provider argument count ends the check early, and an
 * undeclared method ends the chain. Each method's input type is compared with the output of the
 * stage before it. Rendering maps each finding kind to a fixed help text, with error severity and
 * a span given as start and length.
 */
#include "validate/provider_checks.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace provider_checks_test {

// Only the name is set; the other ProviderType members are left empty.
ProviderType type(std::string name) { return ProviderType{std::move(name), {}, std::nullopt, {}}; }

// Each of these helpers wraps one ProviderArg alternative, so a case can list arguments the way
// they would be written.
ProviderArg str(std::string s) { return ProviderArg{ProviderArg::Str{std::move(s)}}; }
ProviderArg num(std::int64_t n) { return ProviderArg{n}; }
ProviderArg flag(bool b) { return ProviderArg{b}; }
ProviderArg dec(std::string s) { return ProviderArg{ProviderArg::Decimal{std::move(s)}}; }
ProviderArg set(std::vector<ProviderArg> e) { return ProviderArg{ProviderArg::Set{std::move(e)}}; }
ProviderArg path(std::vector<std::string> p) { return ProviderArg{ProviderArg::Path{std::move(p)}}; }

ProviderMethod method(std::string name, std::vector<ProviderArg> args, std::size_t start) {
    // Every method span is five bytes long, so a method placed at 40 covers 40..45, as
    // MethodFindingsSpanTheMethod expects.
    return ProviderMethod{std::move(name), std::move(args), start, start + 5};
}

// A call of `risk::score` at bytes 10..30.
struct Call {
    std::vector<std::string> path{"risk", "score"};
    std::vector<ProviderArg> args;
    std::vector<ProviderMethod> methods;
    // Left empty, the provider counts as undeclared, because check then passes a null declaration
    // pointer.
    std::optional<ProviderDeclaration> declaration;

    std::vector<ProviderFinding> check() const {
        std::vector<ProviderFinding> out;
        check_provider_call_site(
            ProviderCallSite{path, args, methods, 10, 30, 0, declaration ? &*declaration : nullptr}, out);
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // Only the messages are kept, so the cases compare the full ordered list of findings as
        // text.
        for (const auto& f : check()) out.push_back(f.message);
        return out;
    }
};

// The declaration has no methods, and its output type defaults to "long".
ProviderDeclaration declared(std::vector<std::string> argument_types, std::string output = "long") {
    ProviderDeclaration d;
    for (auto& t : argument_types) d.argument_types.push_back(type(std::move(t)));
    d.output_type = type(std::move(output));
    return d;
}

TEST(ProviderChecks, ArgumentTypeNames) {
    struct Case {
        const char* declared;
        const char* argument;
        bool ok;
    };
    const Case cases[] = {
        {"string", "string", true}, {"String", "string", false}, {"integer", "integer", true},
        {"long", "integer", true},  {"Long", "integer", false},  {"decimal", "decimal", true},
        {"bool", "bool", true},     {"boolean", "bool", true},   {"set", "set", true},
        {"record", "set", false},   {"string", "integer", false},
    };
    // Type names match case-sensitively ("String" rejects a string literal). "long" accepts an
    // integer literal and "boolean" accepts a bool, while "record" does not accept a set.
    for (const auto& c : cases) EXPECT_EQ(provider_argument_type_matches(c.declared, c.argument), c.ok) << c.declared;
    EXPECT_EQ(provider_argument_type_name(str("a")), "string");
    EXPECT_EQ(provider_argument_type_name(num(1)), "integer");
    EXPECT_EQ(provider_argument_type_name(dec("1.0")), "decimal");
    EXPECT_EQ(provider_argument_type_name(flag(true)), "bool");
    EXPECT_EQ(provider_argument_type_name(set({num(1)})), "set");
    // A field-path argument has no type name, so it cannot be reported as a mismatch.
    EXPECT_EQ(provider_argument_type_name(path({"context", "input", "amount"})), std::nullopt);
}

TEST(ProviderChecks, UndeclaredProviderGivesOneFindingAtTheCall) {
    Call call;
    call.args = {num(1), num(2)};
    call.methods = {method("contains", {}, 40), method("nope", {}, 50)};
    // The provider is not declared, so only one finding comes back, spanning the whole call
    // (10..30). Neither the two arguments nor the undeclared method `nope` is looked at.
    const auto findings = call.check();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], (ProviderFinding{ProviderFindingKind::Undeclared,
                                            "provider `risk::score` is not present in the provider declarations", 10,
                                            30}));
}

TEST(ProviderChecks, Findings) {
    ProviderDeclaration with_methods = declared({"string"}, "string");
    // MethodDeclaration lists argument types, then output type, then input type. For example,
    // `above` takes a long and produces a bool, and `count` takes a string and produces a long.
    with_methods.available_methods["lower"] = MethodDeclaration{{}, type("string"), type("string")};
    with_methods.available_methods["count"] = MethodDeclaration{{type("long")}, type("long"), type("string")};
    with_methods.available_methods["above"] = MethodDeclaration{{type("long")}, type("bool"), type("long")};

    struct Case {
        const char* name;
        std::vector<ProviderArg> args;
        std::vector<ProviderMethod> methods;
        ProviderDeclaration declaration;
        std::vector<std::string> messages;
    };
    // The provider's own output (`string`) is the input to the first method, and each method's
    // output feeds the next one. In the stage case, `above` rejects string and produces bool,
    // `count` rejects bool and produces long, and the last `above` accepts long. A wrong method
    // argument count does not stop the chain: the first `count` still passes long on to the
    // second. For one method, an input mismatch is reported before an argument-type mismatch.
    // Declared method names are listed in alphabetical order, and after `upper` fails, the
    // colliding `contains` is never reached.
    const std::vector<Case> cases = {
        {"arity stops the call", {num(1), str("x")}, {method("foo", {}, 40)}, declared({"string"}),
         {"provider `risk::score` expects 1 argument(s) but got 2"}},
        {"literal types", {num(5), flag(true), str("s"), dec("1.5"), set({})},
         {}, declared({"long", "boolean", "String", "decimal", "set"}),
         {"provider `risk::score`: argument of type `string` does not match the declared `String`"}},
        {"paths are never typed", {path({"context", "input", "amount"})}, {}, declared({"bool"}), {}},
        {"every mismatching argument", {num(1), num(2)}, {}, declared({"string", "bool"}),
         {"provider `risk::score`: argument of type `integer` does not match the declared `string`",
          "provider `risk::score`: argument of type `integer` does not match the declared `bool`"}},
        {"collision then own output as stage", {str("a")},
         {method("contains", {str("x")}, 40), method("lower", {}, 50)}, with_methods,
         {"provider `risk::score`: method `contains` collides with a built-in Cedar extension method; rename the "
          "declared method"}},
        {"not declared stops the chain", {str("a")},
         {method("lower", {}, 40), method("upper", {}, 50), method("contains", {}, 60)}, with_methods,
         {"provider `risk::score`: method `upper` is not declared (declared methods on `risk::score` are: above, "
          "count, lower)"}},
        {"no methods declared", {str("a")}, {method("lower", {}, 40)}, declared({"string"}),
         {"provider `risk::score`: method `lower` is not declared (provider `risk::score` declares no methods)"}},
        {"input type follows the stage", {str("a")},
         {method("above", {num(1)}, 40), method("count", {num(1)}, 50), method("above", {num(2)}, 60)},
         with_methods,
         {"provider `risk::score`: method `above` expects an input of type `long` but the preceding stage produces "
          "`string`",
          "provider `risk::score`: method `count` expects an input of type `string` but the preceding stage produces "
          "`bool`"}},
        {"method arity and argument types", {str("a")},
         {method("count", {}, 40), method("count", {str("x")}, 50)}, with_methods,
         {"provider `risk::score`: method `count` expects 1 argument(s) but got 0",
          "provider `risk::score`: method `count` expects an input of type `string` but the preceding stage produces "
          "`long`",
          "provider `risk::score`: method `count` argument of type `string` does not match the declared `long`"}},
    };
    for (const auto& c : cases) {
        // A fresh Call is built for each case, so the path stays `risk::score` and the span stays
        // 10..30.
        Call call;
        call.args = c.args;
        call.methods = c.methods;
        call.declaration = c.declaration;
        EXPECT_EQ(call.messages(), c.messages) << c.name;
    }
}

TEST(ProviderChecks, MethodFindingsSpanTheMethod) {
    Call call;
    call.args = {};
    // The declaration takes no arguments, so the empty argument list gives no count finding and
    // `isEmpty` yields the only finding.
    call.declaration = declared({});
    call.methods = {method("isEmpty", {}, 40)};
    const auto findings = call.check();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].start, 40u);
    EXPECT_EQ(findings[0].end, 45u);
}

// The help text that render_provider_finding is expected to attach to each finding kind.
const char* const HELP_PROVIDERS = "check the `availableProviders` in your provider declarations JSON";
const char* const HELP_ARGUMENTS = "check the `argumentTypes` array in the provider declaration";
const char* const HELP_TYPES =
    "provider arguments are typed: string, integer, decimal, bool, or set; field-path arguments (context.input.X) "
    "are type-checked by Cedar";
const char* const HELP_METHODS = "check the `availableMethods` in the provider declaration";
const char* const HELP_COLLISION =
    "Cedar extension methods (contains, lessThan, isIpv4, etc.) cannot be shadowed by provider methods; rename the "
    "method in the declaration";
const char* const HELP_INPUT = "each method's `inputType` constrains what the preceding pipeline stage must produce";

TEST(ProviderChecks, RenderingGivesTheKindsHelp) {
    const std::pair<ProviderFindingKind, const char*> cases[] = {
        {ProviderFindingKind::Undeclared, HELP_PROVIDERS},     {ProviderFindingKind::Arity, HELP_ARGUMENTS},
        {ProviderFindingKind::ArgumentType, HELP_TYPES},       {ProviderFindingKind::MethodUndeclared, HELP_METHODS},
        {ProviderFindingKind::Collision, HELP_COLLISION},      {ProviderFindingKind::InputType, HELP_INPUT},
    };
    // The ten-byte source is long enough for the spans used below.
    const SharedSource source = share_source("0123456789");
    for (const auto& [kind, help] : cases) {
        // Every kind renders as an error labelled "provider" with its message unchanged. The start
        // and end 2..7 become a span with start 2 and length 5.
        auto [severity, diagnostic] = render_provider_finding(ProviderFinding{kind, "a message", 2, 7}, source);
        EXPECT_EQ(severity, Severity::Error);
        const auto& finding = std::get<LanguageFinding>(diagnostic);
        EXPECT_EQ(finding.help, help) << help;
        EXPECT_EQ(finding.label, "provider");
        EXPECT_EQ(finding.loc.span, (SourceSpan{2, 5}));
        EXPECT_EQ(finding.message, "a message");
    }
    auto [_, odd] = render_provider_finding(ProviderFinding{ProviderFindingKind::Arity, "other", 7, 2}, source);
    // An end before the start gives a span of length 0 at the start, rather than a negative or
    // wrapped length.
    EXPECT_EQ(std::get<LanguageFinding>(odd).loc.span, (SourceSpan{7, 0}));
}

TEST(ProviderChecks, HelpFollowsTheKindWhateverTheNamesSay) {
    // Names and declared types that read like other findings' words.
    ProviderDeclaration declaration = declared({"is not present in the provider declarations"},
                                               "collides with a built-in Cedar extension method");
    declaration.available_methods["expects"] =
        MethodDeclaration{{type("does not match the declared")}, type("x"), type("argument(s) but got")};
    Call call;
    call.path = {"expects an input of type"};
    call.args = {num(1)};
    call.declaration = declaration;
    call.methods = {method("expects", {}, 40), method("is not declared", {}, 50)};
    // For the method `expects`, the input-type finding comes before its argument-count finding.
    // The later method `is not declared` gets the not-declared finding, and the list shows
    // `expects` as the only declared method.
    const std::vector<std::pair<std::string, const char*>> expected = {
        {"provider `expects an input of type`: argument of type `integer` does not match the declared `is not present "
         "in the provider declarations`",
         HELP_TYPES},
        {"provider `expects an input of type`: method `expects` expects an input of type `argument(s) but got` but "
         "the preceding stage produces `collides with a built-in Cedar extension method`",
         HELP_INPUT},
        {"provider `expects an input of type`: method `expects` expects 1 argument(s) but got 0", HELP_ARGUMENTS},
        {"provider `expects an input of type`: method `is not declared` is not declared (declared methods on "
         "`expects an input of type` are: expects)",
         HELP_METHODS},
    };
    const SharedSource source = share_source("");
    const auto findings = call.check();
    ASSERT_EQ(findings.size(), expected.size());
    for (std::size_t k = 0; k < findings.size(); ++k) {
        auto [_, diagnostic] = render_provider_finding(findings[k], source);
        const auto& finding = std::get<LanguageFinding>(diagnostic);
        EXPECT_EQ(finding.message, expected[k].first);
        EXPECT_EQ(finding.help, expected[k].second) << finding.message;
    }
    // Without a declaration the same call gives an undeclared finding first, whose help comes from
    // the kind even though the path reads like another message; at(0) throws if no finding is
    // returned.
    call.declaration = std::nullopt;
    call.path = {"does not match the declared"};
    auto [_, undeclared] = render_provider_finding(call.check().at(0), source);
    EXPECT_EQ(std::get<LanguageFinding>(undeclared).help, HELP_PROVIDERS);
}

}  // namespace
}  // namespace kestrum
