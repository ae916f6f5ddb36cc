// The strict validator: each error and warning kind with its text, help and
// span; policies that must validate (capabilities, short-circuiting, literal
// equality, action hierarchy); templates; and trees too deep to check.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>

#include "cedar/parser.h"
#include "cedar/printer.h"
#include "cedar/schema.h"
#include "cedar/validator.h"
#include "corpus_path.h"
#include "validator_plain.h"

namespace validator_test {

using cedar::ValidationErrorKind;
using cedar::ValidationWarningKind;

// Every case below leans on a declaration here. `age` and `info.level` are optional, which drives
// the unsafe-optional errors. `User` has String tags and `Doc` has none, yet both give the same
// tag error. `Color` accepts only its two listed eids. `write` is declared in `read` and shares
// its context. `admin` has no `appliesTo`, so a scope naming only it has no applicable action.
constexpr std::string_view SCHEMA = R"(
entity Group;
entity User in [Group] = {
  age?: Long,
  name: String,
  manager: User,
  labels: Set<String>,
  info: { level?: Long, team: String },
} tags String;
entity Folder;
entity Doc in [Folder] = { owner: User, size: Long };
entity Color enum ["red", "green"];
action read appliesTo { principal: [User], resource: [Doc], context: { ip: ipaddr, n?: Long } };
action write in [read] appliesTo { principal: [User], resource: [Doc], context: { ip: ipaddr, n?: Long } };
action admin;
)";

// Built once, on the first call, and shared by every test that validates against `SCHEMA`. The
// schema text must parse, because the `from_text` result is dereferenced without a check.
const cedar::Validator& validator() {
    static const cedar::Validator v(*cedar::Schema::from_text(SCHEMA));
    return v;
}

// Keeps the source text beside its result, because spans hold only an offset and a length into the
// text they were parsed from.
struct Checked {
    std::string source;
    cedar::ValidationResult result;

    // Turns a span back into the text it covers. With `when("principal.name")`, the condition
    // starts at offset 43, after `permit(principal, action, resource) when { `, so a span of
    // offset 43 and length 14 yields `principal.name`.
    std::string located(const cedar::LabeledSpan& s) const { return source.substr(s.offset, s.length); }
};

// Parses and validates in one step. A parse failure is recorded as a test failure but does not
// stop the test, so the returned result stays default-constructed and the caller's own checks then
// fail on it.
Checked validate(std::string_view policies) {
    Checked run{std::string(policies), {}};
    auto set = cedar::parse_policy_set(policies);
    EXPECT_TRUE(set) << policies << "\n" << (set ? "" : set.error().message);
    // The shared `validator()` is used here, so every policy text passed in is checked against
    // `SCHEMA`.
    if (set) run.result = validator().validate(*set);
    return run;
}

// Builds failure output only: all errors first, then all warnings, one per line, each tagged with
// its severity.
std::string texts(const cedar::ValidationResult& r) {
    std::string out;
    for (const auto& e : r.errors) out += "  error: " + e.message + "\n";
    for (const auto& w : r.warnings) out += "  warning: " + w.message + "\n";
    return out;
}

// Every condition lands in an unconstrained permit, so its text always begins at offset 43 of the
// policy. That fixed prefix is what the expected spans and messages for `policy0` assume.
std::string when(std::string_view condition) {
    return "permit(principal, action, resource) when { " + std::string(condition) + " };";
}

// Only the first error of each case is inspected. Later errors that recovery may add are not
// compared here.
TEST(Validator, ErrorKindsWithTextHelpAndSpan) {
    // One row per error kind. `span` is the exact source text the single span must cover, which
    // may be a name, an operand, a whole call or the entire policy.
    struct Case {
        std::string policy;
        ValidationErrorKind kind;
        std::string_view message;
        std::optional<std::string_view> help;
        std::string_view span;  // the text the first span covers
    };
    // The spans differ by kind. An unrecognized type in `==` or `in` points at the name alone,
    // while in `principal is Dok` it covers the whole `is` test. Scope errors cover the whole
    // policy. The `Group::"g"` rows fail because `read` and `write` admit only `User` principals
    // and `Doc` resources, so the help suggests `in`. `admin` applies to nothing, so its row
    // expects no help.
    const Case cases[] = {
        {when("principal in Usr::\"a\""), ValidationErrorKind::UnrecognizedEntityType,
         "for policy `policy0`, unrecognized entity type `Usr`", "did you mean `User`?", "Usr"},
        {"permit(principal == NS::Usr::\"a\", action, resource);", ValidationErrorKind::UnrecognizedEntityType,
         "for policy `policy0`, unrecognized entity type `NS::Usr`", "did you mean `User`?", "NS::Usr"},
        {when("principal is Dok"), ValidationErrorKind::UnrecognizedEntityType,
         "for policy `policy0`, unrecognized entity type `Dok`", "did you mean `Doc`?", "principal is Dok"},
        {when("action == Action::\"reed\""), ValidationErrorKind::UnrecognizedActionId,
         "for policy `policy0`, unrecognized action `Action::\"reed\"`", "did you mean `Action::\"read\"`?",
         "Action::\"reed\""},
        {when("Color::\"blue\" == Color::\"red\""), ValidationErrorKind::InvalidEnumEntity,
         "for policy `policy0`: entity `Color::\"blue\"` is of an enumerated entity type, but `\"blue\"` is not "
         "declared as a valid eid",
         std::nullopt, "Color::\"blue\""},
        {"permit(principal == Group::\"g\", action == Action::\"read\", resource);",
         ValidationErrorKind::InvalidActionApplication,
         "for policy `policy0`, unable to find an applicable action given the policy scope constraints",
         "try replacing `==` with `in` in the principal clause",
         "permit(principal == Group::\"g\", action == Action::\"read\", resource);"},
        {"permit(principal, action == Action::\"read\", resource == Folder::\"f\");",
         ValidationErrorKind::InvalidActionApplication,
         "for policy `policy0`, unable to find an applicable action given the policy scope constraints",
         "try replacing `==` with `in` in the resource clause",
         "permit(principal, action == Action::\"read\", resource == Folder::\"f\");"},
        {"permit(principal == Group::\"g\", action, resource == Folder::\"f\");",
         ValidationErrorKind::InvalidActionApplication,
         "for policy `policy0`, unable to find an applicable action given the policy scope constraints",
         "try replacing `==` with `in` in the principal clause and the resource clause",
         "permit(principal == Group::\"g\", action, resource == Folder::\"f\");"},
        {"permit(principal, action == Action::\"admin\", resource);", ValidationErrorKind::InvalidActionApplication,
         "for policy `policy0`, unable to find an applicable action given the policy scope constraints",
         std::nullopt, "permit(principal, action == Action::\"admin\", resource);"},
        {when("principal.name"), ValidationErrorKind::UnexpectedType,
         "for policy `policy0`, unexpected type: expected Bool but saw String", std::nullopt, "principal.name"},
        {when("1 + \"a\" == 2"), ValidationErrorKind::UnexpectedType,
         "for policy `policy0`, unexpected type: expected Long but saw String",
         "Cedar does not support string concatenation", "\"a\""},
        {when("\"a\" < 1"), ValidationErrorKind::UnexpectedType,
         "for policy `policy0`, unexpected type: expected Long but saw String",
         std::nullopt, "\"a\""},
        {when("principal.name in resource"), ValidationErrorKind::UnexpectedType,
         "for policy `policy0`, unexpected type: expected __cedar::internal::AnyEntity but saw String",
         "try using `like` to examine the contents of a string", "principal.name"},
        {when("principal in principal.labels"), ValidationErrorKind::UnexpectedType,
         "for policy `policy0`, unexpected type: expected Set<__cedar::internal::AnyEntity>, or "
         "__cedar::internal::AnyEntity but saw Set<String>",
         "try using `contains`, `containsAny`, or `containsAll` to examine the contents of a set",
         "principal.labels"},
        {when("resource.size == \"x\""), ValidationErrorKind::IncompatibleTypes,
         "the types Long and String are not compatible",
         "for policy `policy0`, "
         "both operands to a `==` expression must have compatible types. Types must be exactly equal to be "
         "compatible",
         "resource.size == \"x\""},
        {when("[1, \"a\"].contains(1)"), ValidationErrorKind::IncompatibleTypes,
         "the types Long and String are not compatible",
         "for policy `policy0`, "
         "elements of a set must have compatible types. Types must be exactly equal to be compatible", "[1, \"a\"]"},
        {when("(if principal.name == \"a\" then 1 else \"b\") == 1"), ValidationErrorKind::IncompatibleTypes,
         "the types Long and String are not compatible",
         "for policy `policy0`, "
         "both branches of a conditional must have compatible types. Types must be exactly equal to be compatible",
         "if principal.name == \"a\" then 1 else \"b\""},
        {when("principal.labels.contains(1)"), ValidationErrorKind::IncompatibleTypes,
         "the types Long and String are not compatible",
         "for policy `policy0`, "
         "elements of the first operand and the second operand to a `contains` expression must have compatible "
         "types. Types must be exactly equal to be compatible",
         "principal.labels.contains(1)"},
        {when("principal.labels.containsAny([1])"), ValidationErrorKind::IncompatibleTypes,
         "the types Set<Long> and Set<String> are not compatible",
         "for policy `policy0`, elements of both set operands to a `containsAll` or `containsAny` expression must "
         "have compatible types. Types must be exactly equal to be compatible",
         "principal.labels.containsAny([1])"},
        {when("[{a: 1}, {a: 1, b: 2}].isEmpty()"), ValidationErrorKind::IncompatibleTypes,
         "the types {a: Long,} and {a: Long,b: Long,} are not compatible",
         "for policy `policy0`, "
         "elements of a set must have compatible types. Compatible record types must have exactly the same "
         "attributes",
         "[{a: 1}, {a: 1, b: 2}]"},
        {when("[principal.info, {level: 1, team: \"t\"}].isEmpty()"), ValidationErrorKind::IncompatibleTypes,
         "the types {level?: Long,team: String,} and {level: Long,team: String,} are not "
         "compatible",
         "for policy `policy0`, "
         "elements of a set must have compatible types. Corresponding attributes of compatible record types must "
         "have the same optionality, either both being required or both being optional",
         "[principal.info, {level: 1, team: \"t\"}]"},
        {when("[principal, resource].isEmpty()"), ValidationErrorKind::IncompatibleTypes,
         "the types Doc and User are not compatible",
         "for policy `policy0`, "
         "elements of a set must have compatible types. Different entity types are never compatible even when "
         "their attributes would be compatible",
         "[principal, resource]"},
        {when("resource.owner == principal.info"), ValidationErrorKind::IncompatibleTypes,
         "the types User and {level?: Long,team: String,} are not compatible",
         "for policy `policy0`, "
         "both operands to a `==` expression must have compatible types. Entity and record types are never "
         "compatible even when their attributes would be compatible",
         "resource.owner == principal.info"},
        {when("resource.sise > 1"), ValidationErrorKind::UnsafeAttributeAccess,
         "for policy `policy0`, attribute `sise` on entity type `Doc` not found", "did you mean `size`?",
         "resource.sise"},
        {when("context.ipp.isIpv4()"), ValidationErrorKind::UnsafeAttributeAccess,
         "for policy `policy0`, attribute `ipp` in context for Action::\"read\" not found", "did you mean `ip`?",
         "context.ipp.isIpv4()"},
        {when("principal.age > 3"), ValidationErrorKind::UnsafeOptionalAttributeAccess,
         "for policy `policy0`, unable to guarantee safety of access to optional attribute `age` on entity type "
         "`User`",
         "try testing for the attribute's presence with `e has age && ..`", "principal.age"},
        {when("!(principal has age) || principal.age > 3"), ValidationErrorKind::UnsafeOptionalAttributeAccess,
         "for policy `policy0`, unable to guarantee safety of access to optional attribute `age` on entity type "
         "`User`",
         "try testing for the attribute's presence with `e has age && ..`", "principal.age"},
        {when("principal.info.level > 3"), ValidationErrorKind::UnsafeOptionalAttributeAccess,
         "for policy `policy0`, unable to guarantee safety of access to optional attribute `info.level` on entity "
         "type `User`",
         "try testing for the attribute's presence with `e.info has level && ..`", "principal.info.level"},
        {when("context.n == 1"), ValidationErrorKind::UnsafeOptionalAttributeAccess,
         "for policy `policy0`, unable to guarantee safety of access to optional attribute `n` in context for "
         "Action::\"read\"",
         "try testing for the attribute's presence with `context has n && ..`", "context.n"},
        {when("resource.owner.info.lvl == 1"), ValidationErrorKind::UnsafeAttributeAccess,
         "for policy `policy0`, attribute `info.lvl` on entity type `User` not found", "did you mean `level`?",
         "resource.owner.info.lvl"},
        {when("{a: 1}.b == 1"), ValidationErrorKind::UnsafeAttributeAccess,
         "for policy `policy0`, attribute `b` not found", "did you mean `a`?", "{a: 1}.b"},
        {when("principal.getTag(\"t\") == \"x\""), ValidationErrorKind::UnsafeTagAccess,
         "for policy `policy0`, unable to guarantee safety of access to tag `\"t\"` on entity type `User`",
         "try testing for the tag's presence with `.hasTag(\"t\") && ..`", "principal.getTag(\"t\")"},
        // A type without tags: the same unsafe access.
        {when("resource.getTag(\"t\") == \"x\""), ValidationErrorKind::UnsafeTagAccess,
         "for policy `policy0`, unable to guarantee safety of access to tag `\"t\"` on entity type `Doc`",
         "try testing for the tag's presence with `.hasTag(\"t\") && ..`", "resource.getTag(\"t\")"},
        {when("action.getTag(\"\") == \"x\""), ValidationErrorKind::UnsafeTagAccess,
         "for policy `policy0`, unable to guarantee safety of access to tag `\"\"` on entity type `Action`",
         "try testing for the tag's presence with `.hasTag(\"\") && ..`", "action.getTag(\"\")"},
        {when("resource.getTag(principal.name) == \"x\""),
         ValidationErrorKind::UnsafeTagAccess,
         "for policy `policy0`, unable to guarantee safety of access to tag `principal.name` on entity type `Doc`",
         "try testing for the tag's presence with `.hasTag(principal.name) && ..`", "resource.getTag(principal.name)"},
        {when("ip(\"1.2.3.4\", \"x\").isIpv4()"), ValidationErrorKind::WrongNumberArguments,
         "for policy `policy0`, wrong number of arguments in extension function application. Expected 1, got 2",
         std::nullopt, "ip(\"1.2.3.4\", \"x\")"},
        {when("context.ip.isInRange(ip(\"10.0.0.300\"))"), ValidationErrorKind::FunctionArgumentValidation,
         "for policy `policy0`, error during extension function argument validation: Failed to parse as IP "
         "address: `\"10.0.0.300\"`",
         std::nullopt, "ip(\"10.0.0.300\")"},
        {when("decimal(\"1.23456\").lessThan(decimal(\"2.0\"))"), ValidationErrorKind::FunctionArgumentValidation,
         "for policy `policy0`, error during extension function argument validation: Failed to parse as a decimal "
         "value: `\"1.23456\"`",
         std::nullopt, "decimal(\"1.23456\")"},
        {when("principal.labels.containsAny([])"), ValidationErrorKind::EmptySetForbidden,
         "for policy `policy0`, empty set literals are forbidden in policies", std::nullopt, "[]"},
        {when("decimal(principal.name).lessThan(decimal(\"2.0\"))"), ValidationErrorKind::NonLitExtConstructor,
         "for policy `policy0`, extension constructors may not be called with non-literal expressions",
         "consider applying extension constructors inside attribute values when constructing entity or context "
         "data",
         "decimal(principal.name)"},
    };
    // Each case validates its own one-policy set, so the id is always `policy0`.
    for (const auto& c : cases) {
        // Failures inside the loop are labelled with the policy text, so a bad row can be found.
        SCOPED_TRACE(c.policy);
        const Checked run = validate(c.policy);
        // `ASSERT_FALSE` returns from the whole test body, not just this iteration, so one case
        // with no errors ends the remaining cases too. It must come before `front()`, which needs
        // a non-empty vector.
        ASSERT_FALSE(run.result.errors.empty()) << texts(run.result);
        const auto& e = run.result.errors.front();
        EXPECT_EQ(e.kind, c.kind) << texts(run.result);
        EXPECT_EQ(e.message, c.message);
        // `to_string` is expected to equal the message exactly, so neither the help nor the span
        // is part of it.
        EXPECT_EQ(e.to_string(), c.message);
        EXPECT_EQ(e.policy_id, "policy0");
        // Turns the expected `string_view` help into an `optional<string>` so it can be compared
        // with the error's field. A `nullopt` row asserts that no help is given.
        EXPECT_EQ(e.help, c.help ? std::optional<std::string>(*c.help) : std::nullopt);
        // Exactly one span is required, so `spans[0]` below is in range.
        ASSERT_EQ(e.spans.size(), 1u);
        EXPECT_EQ(run.located(e.spans[0]), c.span);
        // Spans from these errors carry no label text.
        EXPECT_FALSE(e.spans[0].label);
        // Any error makes `passed()` false, whatever warnings exist.
        EXPECT_FALSE(run.result.passed());
    }
}

// The action exists only as `NS::Action::"go"`, so the unqualified `Action::"go"` is not found.
// The help names the namespaced id rather than a spelling correction.
TEST(Validator, ActionsOfNamespacesAreSuggestedWithTheirType) {
    // A separate validator with its own schema, so the shared `SCHEMA` validator is not involved.
    const cedar::Validator v(*cedar::Schema::from_text(
        "namespace NS { entity U; action go appliesTo { principal: [U], resource: [U] }; }"));
    auto set = cedar::parse_policy_set("permit(principal, action == Action::\"go\", resource);");
    ASSERT_TRUE(set);
    // `validate` is a const member, so the locally built validator can be used directly.
    const auto r = v.validate(*set);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0].kind, ValidationErrorKind::UnrecognizedActionId);
    EXPECT_EQ(r.errors[0].message, "for policy `policy0`, unrecognized action `Action::\"go\"`");
    // `help` is an optional string, compared here directly against a literal.
    EXPECT_EQ(r.errors[0].help, "did you intend to include the type in action `NS::Action::\"go\"`?");
}

// Each policy must produce neither errors nor warnings, so none of these may be judged impossible
// either.
TEST(Validator, PoliciesThatValidate) {
    // In `((3 == 4) && 3)`, the left operand is always false, so the `3` is never typed. In `if 1
    // == 2 then User::"foo" else true`, the condition is always false, so the then-branch's
    // non-Bool type raises nothing. `action == Action::"write"` under `action in Action::"read"`
    // is reachable because `write` is declared in `read`.
    const std::string policies[] = {
        // Capabilities through &&, if and ||.
        when("principal has age && principal.age > 3"),
        when("if principal has age then principal.age > 3 else false"),
        when("(principal has age && principal.age > 3) || (principal has age && principal.age < 1)"),
        when("principal has info.level && principal.info.level > 1"),
        when("context has n && context.n == 1"),
        when("principal.hasTag(\"t\") && principal.getTag(\"t\") == \"x\""),
        // Required attributes need no guard; nested records and sets.
        when("resource.owner.manager.name like \"a*\" && principal.info.team == \"t\""),
        when("principal.labels.containsAll([\"a\", \"b\"]) && !principal.labels.isEmpty()"),
        // Short-circuiting: the operand that can never run is not checked.
        when("((3 == 4) && 3) || principal.name == \"a\""),
        when("(3 == 3) || 3"),
        when("if 1 == 2 then User::\"foo\" else true"),
        // Environment-dependent facts.
        "permit(principal, action in Action::\"read\", resource) when { action == Action::\"write\" || true };",
        when("principal in Group::\"g\" && resource.owner in principal"),
        when("context.ip.isInRange(ip(\"10.0.0.0/8\")) && datetime(\"2024-01-01\").offset(duration(\"1h\")) > "
             "datetime(\"2024-01-01\")"),
        when("decimal(\"1.5\").lessThan(decimal(\"2.0\"))"),
        when("{a: 1, b: \"x\"}.a == 1 && principal == resource.owner"),
        "permit(principal is User in Group::\"g\", action == Action::\"write\", resource is Doc);",
    };
    // Every listed policy is parsed and checked against `SCHEMA` one at a time.
    for (const auto& p : policies) {
        const Checked run = validate(p);
        // Both lists are printed on failure, so an unexpected warning is visible beside any
        // errors.
        EXPECT_TRUE(run.result.errors.empty()) << p << "\n" << texts(run.result);
        EXPECT_TRUE(run.result.warnings.empty()) << p << "\n" << texts(run.result);
    }
}

// Warnings never fail validation. Each case must still pass, and must produce exactly one warning
// whose optional span covers the expected text.
TEST(Validator, WarningKindsWithText) {
    struct Case {
        std::string policy;
        ValidationWarningKind kind;
        std::string_view message;
        std::string_view span;
    };
    const std::string impossible_scope = "permit(principal is Doc, action, resource);";
    const Case cases[] = {
        {when("false"), ValidationWarningKind::ImpossiblePolicy,
         "for policy `policy0`, policy is impossible: the policy expression evaluates to false for all valid "
         "requests",
         "permit(principal, action, resource) when { false };"},
        {when("5 == \"5\""), ValidationWarningKind::ImpossiblePolicy,
         "for policy `policy0`, policy is impossible: the policy expression evaluates to false for all valid "
         "requests",
         "permit(principal, action, resource) when { 5 == \"5\" };"},
        {"permit(principal, action, resource) when { principal is Doc };", ValidationWarningKind::ImpossiblePolicy,
         "for policy `policy0`, policy is impossible: the policy expression evaluates to false for all valid "
         "requests",
         "permit(principal, action, resource) when { principal is Doc };"},
        {when("principal.name == \"a\\u{202e}b\""), ValidationWarningKind::BidiCharsInString,
         "for policy `policy0`, string `\"a\\u{202e}b\"` contains BIDI control characters", "\"a\\u{202e}b\""},
        {when("principal.name like \"pay\u0440al*\""), ValidationWarningKind::MixedScriptString,
         "for policy `policy0`, string `\"pay\u0440al*\"` contains mixed scripts", "principal.name like \"pay\u0440al*\""},
        // Private-use and unassigned characters have no script of their own.
        {when("principal.name == \"\\u{e000}\""), ValidationWarningKind::MixedScriptString,
         "for policy `policy0`, string `\"\\u{e000}\"` contains mixed scripts", "\"\\u{e000}\""},
        {when("principal.name == \"12 \\u{378}\""), ValidationWarningKind::MixedScriptString,
         "for policy `policy0`, string `\"12 \\u{378}\"` contains mixed scripts", "\"12 \\u{378}\""},
        // A pattern is judged and shown as it displays, escapes included.
        {when("principal.name like \"\u0430\\*b*\""), ValidationWarningKind::MixedScriptString,
         "for policy `policy0`, string `\"\u0430\\*b*\"` contains mixed scripts",
         "principal.name like \"\u0430\\*b*\""},
        {when("principal == User::\"\\u{2066}x\""), ValidationWarningKind::BidiCharsInIdentifier,
         "for policy `policy0`, identifier `\\u{2066}x` contains BIDI control characters", "User::\"\\u{2066}x\""},
        {when("principal == User::\"a\\u{a0}b\""), ValidationWarningKind::ConfusableIdentifier,
         "for policy `policy0`, identifier `a\\u{a0}b` contains the character `\\u{a0}` which is not a printable "
         "ASCII character and falls outside of the General Security Profile for Identifiers",
         "User::\"a\\u{a0}b\""},
        {when("principal == User::\"\u0430dmin\""), ValidationWarningKind::MixedScriptIdentifier,
         "for policy `policy0`, identifier `\u0430dmin` contains mixed scripts", "User::\"\u0430dmin\""},
    };
    // Each row is validated and checked in turn.
    for (const auto& c : cases) {
        // Failures inside the loop are labelled with the policy text.
        SCOPED_TRACE(c.policy);
        const Checked run = validate(c.policy);
        // A warning alone must leave `passed()` true.
        EXPECT_TRUE(run.result.passed()) << texts(run.result);
        // Exactly one warning is required, so one policy never collects two warning kinds here.
        ASSERT_EQ(run.result.warnings.size(), 1u) << texts(run.result);
        const auto& w = run.result.warnings.front();
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.message, c.message);
        // As with errors, the printed form equals the message alone.
        EXPECT_EQ(w.to_string(), c.message);
        EXPECT_EQ(w.policy_id, "policy0");
        // A warning's span is optional, so its presence is asserted before it is dereferenced.
        ASSERT_TRUE(w.span);
        EXPECT_EQ(run.located(*w.span), c.span);
    }
    // Characters that display escaped cannot mix scripts in a pattern, but
    // a BIDI control in one is still found.
    const Checked patterns =
        validate(when("principal.name like \"\\u{e000}*\" && principal.name like \"a\\u{202e}b\""));
    // Only the second pattern warns: the private-use character in the first gives no mixed-script
    // warning inside a pattern, while the BIDI control in the second is still reported.
    ASSERT_EQ(patterns.result.warnings.size(), 1u) << texts(patterns.result);
    EXPECT_EQ(patterns.result.warnings[0].message,
              "for policy `policy0`, string `\"a\\u{202e}b\"` contains BIDI control characters");
    // Plain non-ASCII letters of one script are fine, in strings and ids.
    const Checked fine = validate(when("principal == User::\"jos\u00e9\" && principal.name == \"\u043c\u0438\u0440 42\""));
    EXPECT_TRUE(fine.result.warnings.empty()) << texts(fine.result);
}

// The three policies are joined by newlines. The parser numbers them `policy0` to `policy2`, and
// the ids in the errors follow that order.
TEST(Validator, ErrorsComePolicyByPolicyOnceEach) {
    // The same fault in both actions' environments is one error; each policy
    // reports its own under its id.
    const Checked run = validate(when("principal.age > 3") + "\n" + when("resource.sise > 1") + "\n" + when("true"));
    // The `age` fault is met in both the `read` and the `write` environment, yet it counts once.
    // The third policy, `when { true }`, adds nothing.
    ASSERT_EQ(run.result.errors.size(), 2u) << texts(run.result);
    EXPECT_EQ(run.result.errors[0].policy_id, "policy0");
    EXPECT_EQ(run.result.errors[1].policy_id, "policy1");
    // Equal texts at different places are both kept.
    const Checked twice = validate(when("principal.age > 3 && principal.age < 9"));
    ASSERT_EQ(twice.result.errors.size(), 2u) << texts(twice.result);
    EXPECT_EQ(twice.result.errors[0].message, twice.result.errors[1].message);
    // The two errors are told apart by their span offsets, so deduplication must key on place as
    // well as text.
    EXPECT_NE(twice.result.errors[0].spans[0].offset, twice.result.errors[1].spans[0].offset);
}

// Validation takes the set read-only. Running it twice must give equal findings, and must leave
// the same condition node and the same printed text.
TEST(Validator, ReadsOnlyAndLeavesThePoliciesAlone) {
    auto set = cedar::parse_policy_set(when("principal.age > 3"));
    ASSERT_TRUE(set);
    // The printed form before validation is the baseline for the final comparison.
    const std::string before = cedar::to_cedar(*set);
    // Records the address of the condition node, so the later check can prove the validator did
    // not replace the tree.
    const auto* cond = set->policies()[0].condition().get();
    const auto r1 = validator().validate(*set);
    const auto r2 = validator().validate(*set);
    // Comparing whole vectors also checks order, so repeated runs must report in the same
    // sequence.
    EXPECT_EQ(r1.errors, r2.errors);
    EXPECT_EQ(r1.warnings, r2.warnings);
    // The node's identity is compared, not just its printed text.
    EXPECT_EQ(set->policies()[0].condition().get(), cond);
    EXPECT_EQ(cedar::to_cedar(*set), before);
}

// One template has a `?principal` slot under `in` and a `?resource` slot under `==`, the other a
// `?principal` slot under `==`. Each slot may take any type the schema admits. The first template
// validates, because `resource.owner` and `principal` are both `User`.
TEST(Validator, TemplatesTakeEverySlotType) {
    auto templates = cedar::parse_templates(
        "permit(principal in ?principal, action == Action::\"read\", resource == ?resource) when { "
        "resource.owner == principal };\n"
        "permit(principal == ?principal, action, resource) when { principal.age > 1 };");
    // Template parsing must succeed before the templates can be validated.
    ASSERT_TRUE(templates);
    // One result collects the findings of every template.
    cedar::ValidationResult out;
    // This overload appends to `out` instead of returning a fresh result, so findings from both
    // templates end up in one list, in template order.
    for (const auto& t : *templates) validator().validate(t, out);
    // Only the second template should contribute an error.
    ASSERT_EQ(out.errors.size(), 1u) << texts(out);
    EXPECT_EQ(out.errors[0].kind, ValidationErrorKind::UnsafeOptionalAttributeAccess);
    // Template ids follow their order in the text, so the unguarded `age` read in the second
    // template is reported under `policy1`.
    EXPECT_EQ(out.errors[0].policy_id, "policy1");
}

// With no actions declared, no scope can have an applicable action. Even `when { true }` therefore
// yields one scope error and one impossible-policy warning.
TEST(Validator, EmptySchemaMakesEveryPolicyImpossible) {
    // A default-constructed schema declares nothing at all.
    const cedar::Validator empty{cedar::Schema{}};
    auto set = cedar::parse_policy_set(when("true"));
    ASSERT_TRUE(set);
    const auto r = empty.validate(*set);
    // Exactly one error is expected: the scope error.
    ASSERT_EQ(r.errors.size(), 1u) << texts(r);
    EXPECT_EQ(r.errors[0].kind, ValidationErrorKind::InvalidActionApplication);
    // The impossible-policy warning is reported beside the scope error, not instead of it.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].kind, ValidationWarningKind::ImpossiblePolicy);
}

TEST(Validator, TreesTooDeepAreRefusedNotRecursed) {
    // Deeper than any parsed tree: built in memory.
    cedar::ExprPtr e = cedar::Expr::lit(true);
    // Each pass wraps the tree in one more negation, giving 200000 levels above the literal.
    for (int i = 0; i < 200000; ++i) e = cedar::Expr::not_(e);
    cedar::PolicySet set;
    // `to_policy` is dereferenced and `add` must succeed, so a policy with id `deep` is the only
    // member of the set.
    ASSERT_TRUE(set.add(*cedar::Template::from_parts("deep", {}, cedar::Effect::Permit, {}, {}, {}, e).to_policy()));
    const auto r = validator().validate(set);
    // Only the depth error is reported. Nothing inside the tree is typed, so nothing else is
    // found.
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].kind, ValidationErrorKind::TooDeep);
    EXPECT_EQ(r.errors[0].message, "for policy `deep`, the policy expression is nested too deeply");
    // The tree has no source text, so the error carries no span.
    EXPECT_TRUE(r.errors[0].spans.empty());
}

}  // namespace

namespace validator_test {

// The impossible-policy check runs even when typing has found an error.
TEST(Validator, FalseEverywhereWarnsEvenBesideErrors) {
    // `&& false` makes the condition false in every environment, while the `age` read still raises
    // its own error.
    const Checked run = validate(when("principal.age > 3 && false"));
    ASSERT_EQ(run.result.errors.size(), 1u) << texts(run.result);
    EXPECT_EQ(run.result.errors[0].kind, ValidationErrorKind::UnsafeOptionalAttributeAccess);
    ASSERT_EQ(run.result.warnings.size(), 1u) << texts(run.result);
    EXPECT_EQ(run.result.warnings[0].kind, ValidationWarningKind::ImpossiblePolicy);
    // False in some environments only is no warning.
    const Checked some = validate("permit(principal, action, resource) when { action == Action::\"read\" };");
    EXPECT_TRUE(some.result.warnings.empty()) << texts(some.result);
}

// The loop stops as soon as the depth reaches `MAX_EXPR_DEPTH`, so the tree sits exactly at the
// limit. It must therefore be typed fully instead of being refused as too deep.
TEST(Validator, DeepestAllowedTreeIsChecked) {
    // `principal.age` nested under MAX_EXPR_DEPTH - 3 negations.
    cedar::ExprPtr e = cedar::Expr::binary(cedar::ExprKind::Less, cedar::Expr::lit(std::int64_t{1}),
                                           cedar::Expr::get_attr(cedar::Expr::var(cedar::Var::Principal), "age"));
    while (e->depth() < cedar::MAX_EXPR_DEPTH) e = cedar::Expr::not_(e);
    // The policy is built in memory, so, as in the too-deep test, it has no parsed source.
    cedar::PolicySet set;
    ASSERT_TRUE(set.add(*cedar::Template::from_parts("p", {}, cedar::Effect::Permit, {}, {}, {}, e).to_policy()));
    // Checked against `SCHEMA`, where `age` is optional.
    const auto r = validator().validate(set);
    // The single error must be the `age` access at the bottom of the tree, which proves the whole
    // depth was walked.
    ASSERT_EQ(r.errors.size(), 1u) << texts(r);
    EXPECT_EQ(r.errors[0].kind, ValidationErrorKind::UnsafeOptionalAttributeAccess);
    EXPECT_TRUE(r.errors[0].spans.empty());  // built in memory: no source
}

}  // namespace

namespace validator_test {

// Whether an `in` between actions can hold is decided from the declared hierarchy: `write` is in
// `read`, and nothing is in `write`. So `read in write` is false everywhere and warns. An action
// `==` scope fixes the action, so `action in [write]` under `action == read` cannot hold.
TEST(Validator, ActionHierarchyIsDecidedExactly) {
    struct Case {
        std::string policy;
        // `true` when the case must draw an impossible-policy warning.
        bool impossible;
    };
    // For entities other than actions, only types matter. `principal in principal.manager` links
    // two `User`s and stays possible. `resource in principal` would need a `Doc` under a `User`,
    // which the schema never allows, so it warns.
    const Case cases[] = {
        {when("Action::\"write\" in Action::\"read\""), false},
        {when("Action::\"read\" in Action::\"write\""), true},
        {when("Action::\"read\" in [Action::\"write\", Action::\"admin\"]"), true},
        {"permit(principal, action in [Action::\"read\"], resource) when { action == Action::\"write\" };", false},
        {"permit(principal, action == Action::\"read\", resource) when { action in [Action::\"write\"] };", true},
        // Entities other than actions are only known by their types.
        {when("principal in principal.manager"), false},
        {when("resource in principal"), true},
        // Through `is ... in`, an action is known by the types of its ancestors.
        {when("action is Action in Action::\"read\""), false},
        {when("action is Action in principal"), true},
    };
    // No case may produce an error. Only the presence of a warning is compared.
    for (const auto& c : cases) {
        const Checked run = validate(c.policy);
        EXPECT_TRUE(run.result.errors.empty()) << c.policy << "\n" << texts(run.result);
        // Any warning counts as the impossible flag, since none of these policies draws another
        // warning kind.
        EXPECT_EQ(!run.result.warnings.empty(), c.impossible) << c.policy << "\n" << texts(run.result);
    }
}

// A capability survives `||` only if both sides establish it, and survives `if` only if both
// branches do. A `has` on one expression or a `hasTag` on one key proves nothing about another.
TEST(Validator, CapabilitiesFollowBothBranches) {
    struct Case {
        std::string condition;
        // `valid` means no errors at all.
        bool valid;
    };
    // Rows one and three guard `age` on both paths. In rows two and four, one path lacks the
    // guard.
    const Case cases[] = {
        // Known on both sides of `||`, or in both branches of `if`.
        {"((principal has age && principal.info.team == \"a\") || (principal has age && resource.size > 1)) && "
         "principal.age > 1",
         true},
        {"((principal has age && principal.info.team == \"a\") || resource.size > 1) && principal.age > 1", false},
        {"(if principal.name == \"x\" then principal has age else principal has age) && principal.age > 1", true},
        {"(if principal.name == \"x\" then principal has age else true) && principal.age > 1", false},
        // The capability is for the expression tested, not another one.
        {"resource.owner has age && principal.age > 1", false},
        {"resource.owner has age && resource.owner.age > 1", true},
        {"principal.hasTag(\"a\") && principal.getTag(\"b\") == \"x\"", false},
    };
    // Each condition is wrapped in the unconstrained permit before validation.
    for (const auto& c : cases) {
        const Checked run = validate(when(c.condition));
        // Only emptiness of the error list is compared, not the kinds.
        EXPECT_EQ(run.result.errors.empty(), c.valid) << c.condition << "\n" << texts(run.result);
    }
}

}  // namespace

namespace validator_test {

TEST(Validator, ConstructorArgumentsAreShownDebugQuoted) {
    struct Case {
        std::string call;
        std::string_view message;
    };
    // Every argument is malformed for its constructor: an empty address, a trailing NUL, a decimal
    // with no fraction digits, a day that does not exist, and a duration with an unknown unit.
    const Case cases[] = {
        {"ip(\"\")", "Failed to parse as IP address: `\"\"`"},
        {"ip(\"1.2.3\\0\")", "Failed to parse as IP address: `\"1.2.3\\0\"`"},
        {"decimal(\"1.\")", "Failed to parse as a decimal value: `\"1.\"`"},
        {"datetime(\"2020-02-31\\\"\")", "Failed to parse as a datetime value: `\"2020-02-31\\\"\"`"},
        {"duration(\"1x\\u{202e}\")", "Failed to parse as a duration value: `\"1x\\u{202e}\"`"},
    };
    for (const auto& c : cases) {
        // The call appears twice, both times with the same text. Whichever occurrence the first
        // error points at, its located text equals `c.call`.
        const Checked run = validate(when("principal.name == \"\" || " + c.call + " == " + c.call));
        ASSERT_FALSE(run.result.errors.empty()) << c.call;
        const auto& e = run.result.errors.front();
        EXPECT_EQ(e.kind, ValidationErrorKind::FunctionArgumentValidation) << texts(run.result);
        // The message is the fixed prefix followed by the expected parse failure.
        EXPECT_EQ(e.message, "for policy `policy0`, error during extension function argument validation: " +
                                 std::string(c.message));
        // `at(0)` throws if the error has no span, and that is reported as a failure.
        EXPECT_EQ(run.located(e.spans.at(0)), c.call);
    }
}

}  // namespace

namespace validator_test {

// An empty `action in []` in the scope is forbidden, but it is reported with no span. The same
// literal written in a condition is pointed at.
TEST(Validator, EmptyActionSetInTheScopeHasNoSpan) {
    // This policy draws other errors as well, so the forbidden-set error is searched for rather
    // than taken first.
    const Checked run = validate("permit(principal, action in [], resource);");
    const auto empty = std::find_if(run.result.errors.begin(), run.result.errors.end(), [](const auto& e) {
        return e.kind == ValidationErrorKind::EmptySetForbidden;
    });
    ASSERT_NE(empty, run.result.errors.end()) << texts(run.result);
    EXPECT_EQ(empty->message, "for policy `policy0`, empty set literals are forbidden in policies");
    // No span is attached for the scope's empty set.
    EXPECT_TRUE(empty->spans.empty());
    // Written in the condition, the literal is there to point at.
    const Checked in_condition = validate(when("action in []"));
    ASSERT_FALSE(in_condition.result.errors.empty()) << texts(in_condition.result);
    // In the condition, the first error covers exactly the `[]` literal.
    EXPECT_EQ(in_condition.located(in_condition.result.errors[0].spans.at(0)), "[]");
}

}  // namespace

namespace validator_test {

// The types in the message are ordered by kind, not by spelling. `User` precedes `Set<Long>`, and
// the `True` singleton precedes `Long`, so neither order is alphabetical. Each type appears once.
// Two types are joined with `and`, and three or more take commas with a final `, and`.
TEST(Validator, IncompatibleTypesAreListedInTypeOrder) {
    struct Case {
        std::string condition;
        // Only the type list is given. The fixed text around it is added in the loop.
        std::string_view types;  // as listed in the message
    };
    // In `[1, "a", 1, true]`, four elements yield three types, because the repeated `1` is listed
    // once.
    const Case cases[] = {
        {"ip(\"1.2.3.4\") == false", "__cedar::internal::False and ipaddr"},
        {"principal.name == decimal(\"1.0\")", "String and decimal"},
        {"(if principal.name == \"\" then duration(\"1h\") else datetime(\"2020-01-01\")) == context.ip",
         "datetime and duration"},
        {"(if principal.name == \"\" then [1] else principal) == principal", "User and Set<Long>"},
        {"(if principal.name == \"\" then {} else [1]) == {}", "Set<Long> and {}"},
        {"[principal, resource, Group::\"g\"].isEmpty()", "Doc, Group, and User"},
        {"[action, Folder::\"f\"].isEmpty()", "Action and Folder"},
        // Each type once, however many elements have it.
        {"[1, \"a\", 1, true].isEmpty()", "__cedar::internal::True, Long, and String"},
        {"[{}, {a: 1}, {b: 2}].isEmpty()", "{}, {a: Long,}, and {b: Long,}"},
        {"[{a: \"x\"}, {a: 1, b: 1}].isEmpty()", "{a: Long,b: Long,} and {a: String,}"},
        {"[true].containsAll([1])", "Set<__cedar::internal::True> and Set<Long>"},
        {"[1].contains(\"a\")", "Long and String"},
    };
    // Each row is validated under the shared schema.
    for (const auto& c : cases) {
        const Checked run = validate(when(c.condition));
        // Other errors may come first, so the first incompatible-types error is searched for.
        const auto found = std::find_if(run.result.errors.begin(), run.result.errors.end(), [](const auto& e) {
            return e.kind == ValidationErrorKind::IncompatibleTypes;
        });
        ASSERT_NE(found, run.result.errors.end()) << c.condition << "\n" << texts(run.result);
        // For this kind, the message carries only the type list. The policy id appears in the
        // help.
        EXPECT_EQ(found->message, "the types " + std::string(c.types) + " are not compatible") << c.condition;
        ASSERT_TRUE(found->help) << c.condition;
        // Only the help's policy prefix is checked. Its explanation depends on the construct that
        // failed.
        EXPECT_TRUE(found->help->starts_with("for policy `policy0`, ")) << *found->help;
    }
}

}  // namespace

namespace validator_test {

// After an error inside a subexpression, typing goes on with the type the
// expression would have had (or `Bool` for a test), so enclosing errors are
// still found.
TEST(Validator, TypingRecoversAfterAnError) {
    // `errors` is the full list, compared exactly and in order. `impossible` defaults to false, so
    // only rows that set it expect the warning.
    struct Case {
        std::string condition;
        std::vector<std::string_view> errors;  // in report order, without the policy prefix
        bool impossible = false;
    };
    const Case cases[] = {
        {"ip(\"174.174.174.0/\") == false",
         {"error during extension function argument validation: Failed to parse as IP address: "
          "`\"174.174.174.0/\"`",
          "the types __cedar::internal::False and ipaddr are not compatible"}},
        {"resource.getTag(principal.nick) == \"x\"",
         {"attribute `nick` on entity type `User` not found",
          "unable to guarantee safety of access to tag `principal.nick` on entity type `Doc`"}},
        {"principal.info.level.level == 1",
         {"unable to guarantee safety of access to optional attribute `info.level` on entity type `User`",
          "unexpected type: expected __cedar::internal::AnyEntity, or __cedar::internal::OpenRecord{} but saw Long"}},
        {"principal.age > 1 && principal.age + 1 > 5",
         {"unable to guarantee safety of access to optional attribute `age` on entity type `User`",
          "unable to guarantee safety of access to optional attribute `age` on entity type `User`"}},
        {"decimal(if principal.name == \"\" then \"1.0\" else \"2.0\", \"x\")",
         {"wrong number of arguments in extension function application. Expected 1, got 2",
          "extension constructors may not be called with non-literal expressions",
          "unexpected type: expected Bool but saw decimal"}},
        {"ip(1, 2).isIpv4()", {"wrong number of arguments in extension function application. Expected 1, got 2"}},
        {"ip(1).isIpv4()", {"unexpected type: expected String but saw Long"}},
        {"(principal.nick == 1) + 1 == 2",
         {"attribute `nick` on entity type `User` not found", "unexpected type: expected Long but saw Bool"}},
        {"(!principal.nick) + 1 == 2",
         {"attribute `nick` on entity type `User` not found", "unexpected type: expected Long but saw Bool"}},
        {"(principal.nick && false) + 1 == 2",
         {"attribute `nick` on entity type `User` not found", "unexpected type: expected Long but saw Bool"}},
        {"(1 is User) + 1 == 2",
         {"unexpected type: expected __cedar::internal::AnyEntity but saw Long",
          "unexpected type: expected Long but saw Bool"}},
        {"(resource.size == \"x\") + 1 == 2",
         {"the types Long and String are not compatible", "unexpected type: expected Long but saw Bool"}},
        // Two literals compare even when one names an unknown type.
        {"(Nope::\"x\" == 1) + 1 == 2",
         {"unrecognized entity type `Nope`", "unexpected type: expected Long but saw __cedar::internal::False"}},
        // What could not be typed raises nothing more.
        {"principal.nick + \"a\" == 1",
         {"attribute `nick` on entity type `User` not found", "unexpected type: expected Long but saw String"}},
        {"[1, principal.nick, \"a\"].isEmpty()", {"attribute `nick` on entity type `User` not found"}},
        {"(if principal.nick then 1 else 2) + 1 == 2", {"attribute `nick` on entity type `User` not found"}},
        // An expression with an error in it establishes nothing.
        {"(principal has age && principal.name + 1 == 2) && principal.age > 1",
         {"unexpected type: expected Long but saw String",
          "unable to guarantee safety of access to optional attribute `age` on entity type `User`"}},
        // `x is T in y` does not reach `y` when x is of another type.
        {"resource is Folder in principal.nick", {}, true},
        {"resource is Doc in principal.nick", {"attribute `nick` on entity type `User` not found"}},
        // Still impossible with errors inside.
        {"principal.age > 1 && false",
         {"unable to guarantee safety of access to optional attribute `age` on entity type `User`"},
         true},
        {"ip(\"x\").isIpv4() && resource.getTag(\"t\") == \"\" && false",
         {"error during extension function argument validation: Failed to parse as IP address: `\"x\"`",
          "unable to guarantee safety of access to tag `\"t\"` on entity type `Doc`"},
         true},
    };
    // Each row is validated and compared in turn.
    for (const auto& c : cases) {
        // Failures inside the loop are labelled with the condition.
        SCOPED_TRACE(c.condition);
        const Checked run = validate(when(c.condition));
        std::vector<std::string> got;
        // Every error is kept, so a missing or extra error fails the comparison.
        for (const auto& e : run.result.errors) {
            std::string m = e.message;
            // Strips the 22-character prefix ``for policy `policy0`, ``, so the rows can list bare
            // messages. Messages without that prefix stay whole.
            if (m.starts_with("for policy `policy0`, ")) m.erase(0, 22);
            got.push_back(m);
        }
        // The expected views are copied into strings so the two vectors compare element by
        // element.
        EXPECT_EQ(got, std::vector<std::string>(c.errors.begin(), c.errors.end())) << texts(run.result);
        // Only the impossible-policy kind is looked for. Other warnings would not count.
        const bool impossible = std::any_of(run.result.warnings.begin(), run.result.warnings.end(), [](const auto& w) {
            return w.kind == ValidationWarningKind::ImpossiblePolicy;
        });
        // The impossible flag must match the row's expectation.
        EXPECT_EQ(impossible, c.impossible) << texts(run.result);
    }
}

}  // namespace

namespace validator_test {

// Which operand of a comparison is reported, and as expected to be what.
TEST(Validator, ComparisonOperandsAreReportedAgainstTheOtherOne) {
    // Each pair holds the located text of one error and the part of its message after `expected`.
    // They are listed in report order.
    struct Case {
        std::string condition;
        std::vector<std::pair<std::string_view, std::string_view>> errors;  // {located text, expected and seen}
    };
    // An empty list means the comparison must validate cleanly. The last row compares two
    // datetimes, which must raise nothing.
    const Case cases[] = {
        {"\"a\" < 1", {{"\"a\"", "Long but saw String"}}},
        {"1 <= \"a\"", {{"\"a\"", "Long but saw String"}}},
        // A Long operand sets the type whichever side it is on.
        {"duration(\"1h\") < 1", {{"duration(\"1h\")", "Long but saw duration"}}},
        {"1 > duration(\"1h\")", {{"duration(\"1h\")", "Long but saw duration"}}},
        // Otherwise the first operand that can be compared.
        {"datetime(\"2020-01-01\") < duration(\"1h\")", {{"duration(\"1h\")", "datetime but saw duration"}}},
        {"duration(\"1h\") < datetime(\"2020-01-01\")", {{"datetime(\"2020-01-01\")", "duration but saw datetime"}}},
        {"\"a\" < duration(\"1h\")", {{"\"a\"", "duration but saw String"}}},
        // Neither can be compared: both are reported.
        {"decimal(\"1.0\") < \"a\"",
         {{"decimal(\"1.0\")", "datetime, or duration, or Long but saw decimal"},
          {"\"a\"", "datetime, or duration, or Long but saw String"}}},
        {"datetime(\"2020-01-01\") < datetime(\"2021-01-01\")", {}},
    };
    // Each row is validated and checked in turn.
    for (const auto& c : cases) {
        // Failures inside the loop are labelled with the condition.
        SCOPED_TRACE(c.condition);
        const Checked run = validate(when(c.condition));
        // The counts must match before indexing, so `errors[i]` below stays in range.
        ASSERT_EQ(run.result.errors.size(), c.errors.size()) << texts(run.result);
        for (std::size_t i = 0; i < c.errors.size(); ++i) {
            const auto& e = run.result.errors[i];
            // Each message is the fixed prefix plus the expected and seen types from the row.
            EXPECT_EQ(e.message, "for policy `policy0`, unexpected type: expected " + std::string(c.errors[i].second));
            // The span must cover exactly the operand named in the row.
            EXPECT_EQ(run.located(e.spans.at(0)), c.errors[i].first);
        }
    }
}

}  // namespace

namespace validator_test {

// The accessors of one chain (`a.b.m()`) share the chain's location, so a
// fault met again through an enclosing accessor is one error.
TEST(Validator, AccessorsOfAChainAreOnePlace) {
    // `errors` is the exact number of errors, and `span` is what the first one covers.
    struct Case {
        std::string condition;
        std::size_t errors;
        std::string_view span;  // of the first error
    };
    // In the first row, both `isEmpty` calls are applied to a Bool, but they share the chain's one
    // place, so a single error covers the whole chain. In the last row, the same chain is written
    // twice, so two places give two errors, and the first covers the left chain.
    const Case cases[] = {
        {"principal.labels.contains(\"a\").isEmpty().isEmpty()", 1,
         "principal.labels.contains(\"a\").isEmpty().isEmpty()"},
        {"(principal.labels.contains(\"a\").isEmpty()).isEmpty()", 1, "principal.labels.contains(\"a\").isEmpty()"},
        // A parenthesized primary keeps its own place.
        {"(principal has age).isEmpty().isEmpty()", 2, "principal has age"},
        {"principal.labels.contains(\"a\").isEmpty() && principal.labels.contains(\"a\").isEmpty()", 2,
         "principal.labels.contains(\"a\").isEmpty()"},
    };
    // Each row is validated and checked in turn.
    for (const auto& c : cases) {
        // Failures inside the loop are labelled with the condition.
        SCOPED_TRACE(c.condition);
        const Checked run = validate(when(c.condition));
        // The error count must match before the first error is read.
        ASSERT_EQ(run.result.errors.size(), c.errors) << texts(run.result);
        // Every row's first error is the same: `isEmpty` applied to a Bool.
        EXPECT_EQ(run.result.errors[0].message,
                  "for policy `policy0`, unexpected type: expected Set<__cedar::internal::Any> but saw Bool");
        // The first error's span decides which place was reported.
        EXPECT_EQ(run.located(run.result.errors[0].spans.at(0)), c.span);
    }
}

}  // namespace

namespace validator_test {

// An unguarded tag read is one error per distinct typing of its key's parts
// across the request environments; a key that is just a variable is one.
TEST(Validator, UnguardedTagReadsAreKeptApartByTheirKeysTypes) {
    // Environments here are (`read`, `User`, `Doc`), (`read`, `User`, `Box`) and (`write`, `User`,
    // `Doc`). `context` is typed as one record for `read` and another for `write`, so `context.ip`
    // as a key gives two errors. `resource` is `Doc` or `Box`, so `resource.owner` gives two as
    // well. A bare `context` or `resource`, or a string literal, gives one.
    const cedar::Validator v(*cedar::Schema::from_text(R"(
entity User tags String;
entity Doc = { owner: User };
entity Box;
action read appliesTo { principal: [User], resource: [Doc, Box], context: { ip: ipaddr, n?: Long } };
action write appliesTo { principal: [User], resource: [Doc], context: { ip: ipaddr } };
)"));
    struct Case {
        std::string condition;
        // The number of unsafe-tag errors expected, not the total number of errors.
        std::size_t tag_errors;
    };
    const Case cases[] = {
        {"principal.getTag(context.ip) == \"\"", 2},
        {"principal.getTag(context) == \"\"", 1},
        {"principal.getTag(resource.owner) == \"\"", 2},
        {"principal.getTag(resource) == \"\"", 1},
        {"principal.getTag(\"t\") == \"\"", 1},
    };
    // Each row is validated against the local schema.
    for (const auto& c : cases) {
        auto set = cedar::parse_policy_set(when(c.condition));
        ASSERT_TRUE(set);
        // Uses the local schema, not the shared one.
        const auto r = v.validate(*set);
        // Only unsafe-tag errors are counted. Other errors that a key's type may raise are
        // ignored.
        const auto n = std::count_if(r.errors.begin(), r.errors.end(),
                                     [](const auto& e) { return e.kind == ValidationErrorKind::UnsafeTagAccess; });
        // The `count_if` result is signed, so it is cast before comparison.
        EXPECT_EQ(static_cast<std::size_t>(n), c.tag_errors) << c.condition << "\n" << texts(r);
    }
}

// The attribute path in the message grows only through a chain of attribute reads. From the entity
// it is `info.lvl` with the entity type. After an `if` the path restarts at `lvl`, and from a
// record literal it is `x.lvl`, with no entity type in either.
TEST(Validator, AccessesAreNamedThroughAttributeReadsOnly) {
    struct Case {
        std::string condition;
        std::string_view message;
    };
    // The first row names the entity type, and the other two name only the record path.
    const Case cases[] = {
        {"principal.info.lvl == 1", "attribute `info.lvl` on entity type `User` not found"},
        {"(if principal.name == \"\" then principal.info else principal.info).lvl == 1", "attribute `lvl` not found"},
        {"{x: principal.info}.x.lvl == 1", "attribute `x.lvl` not found"},
    };
    // Each row is validated with the shared schema.
    for (const auto& c : cases) {
        const Checked run = validate(when(c.condition));
        ASSERT_FALSE(run.result.errors.empty()) << c.condition;
        // Only the first error's message is compared.
        EXPECT_EQ(run.result.errors[0].message, "for policy `policy0`, " + std::string(c.message)) << texts(run.result);
    }
}

}  // namespace

namespace validator_test {

// Any undeclared action in the scope gives two errors: the unknown id, then no applicable action
// without help. This holds wherever the bad id stands in the list, even beside the valid `read`.
TEST(Validator, AnUndeclaredActionInTheScopeLeavesNoApplicableAction) {
    // Each policy is copied into a `std::string` so it can be passed to `validate`.
    for (const std::string policy : {"permit(principal, action in [Action::\"read\", Action::\"reed\"], resource);",
                                     "permit(principal, action in [Action::\"reed\", Action::\"read\"], resource);",
                                     "permit(principal, action == Action::\"reed\", resource);"}) {
        // Each policy is checked against `SCHEMA`, where `reed` is not declared.
        const Checked run = validate(policy);
        ASSERT_EQ(run.result.errors.size(), 2u) << policy << "\n" << texts(run.result);
        EXPECT_EQ(run.result.errors[0].kind, ValidationErrorKind::UnrecognizedActionId);
        EXPECT_EQ(run.result.errors[1].kind, ValidationErrorKind::InvalidActionApplication);
        // The stream operand is evaluated only on failure, which is when `help` holds a value, so
        // dereferencing it there is defined.
        EXPECT_FALSE(run.result.errors[1].help) << *run.result.errors[1].help;
    }
    // With only declared actions in the list, the scope is accepted.
    EXPECT_TRUE(validate("permit(principal, action in [Action::\"read\", Action::\"write\"], resource);").result.passed());
}

}  // namespace

// Typing a policy only in the environments its action scope admits gives the
// finding list of typing it in all of them: over the conformance corpus and
// over generated schemas with action hierarchies, contexts that differ per
// action, namespaced actions, and scopes the selection must leave alone.
namespace validator_test {

namespace fs = std::filesystem;

// Compares the validator's environment selection with typing every environment via
// `validate_every_environment`. Vector equality requires the same findings in the same order, so
// order is part of the contract.
void expect_same_findings(const cedar::Validator& v, const cedar::PolicySet& set, const std::string& what) {
    // Findings from the environments the scope admits.
    const auto selected = v.validate(set);
    // Findings from typing every environment, for comparison.
    const auto plain = cedar::detail::validate_every_environment(v, set);
    // On failure, both finding lists are printed, labelled, beside the case name.
    EXPECT_EQ(selected.errors, plain.errors) << what << "\nselected:\n" << texts(selected) << "plain:\n" << texts(plain);
    EXPECT_EQ(selected.warnings, plain.warnings) << what << "\nselected:\n" << texts(selected) << "plain:\n" << texts(plain);
}

// Each `.cedar` file in the corpus directory is paired with a `.cedarschema` file of the same
// stem. `directory_iterator` throws if the directory is absent.
TEST(ValidatorEnvironments, CorpusFindingsMatchTypingEveryEnvironment) {
    const fs::path dir = cedar::testing::conformance_root() / "corpus-tests";
    std::size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // Only policy files start a comparison. Schema files and anything else are skipped.
        if (entry.path().extension() != ".cedar") continue;
        fs::path schema_path = entry.path();
        // `replace_extension` changes the path in place to the schema beside the policy file.
        schema_path.replace_extension(".cedarschema");
        auto schema = cedar::Schema::from_text(cedar::testing::read_file(schema_path));
        auto set = cedar::parse_policy_set(cedar::testing::read_file(entry.path()));
        // Pairs whose schema or policies fail to parse are skipped silently and do not count
        // toward `compared`.
        if (!schema || !set) continue;
        // The schema is moved into a temporary validator, which is used for this one comparison.
        expect_same_findings(cedar::Validator(std::move(*schema)), *set, entry.path().filename().string());
        ++compared;
    }
    // Requiring more than 500 compared pairs keeps the test from passing when most of the corpus
    // is skipped or the directory is nearly empty.
    EXPECT_GT(compared, 500u);
}

// A seeded schema: entity types in a hierarchy, a few actions in groups
// with their own principal/resource types and contexts, and one namespaced
// action so that a scope can mix action types.
std::string generated_schema(std::mt19937& rng, int actions) {
    // Draws a value in `[0, n)` by taking the generator's output modulo `n`. `n` must be positive.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* types[] = {"A", "B", "C"};
    // Contexts differ in whether `n` is present, required or optional, and what type it has, so
    // the same condition types differently per action.
    const char* contexts[] = {"{ n: Long }", "{ n?: Long }", "{ m: String }", "{}", "{ n: String, m: String }"};
    // Fixed preamble: `B` is in `A`, `C` is in `A` and `B`, only `A` has tags and the optional
    // `x`, and one namespaced action `z` exists.
    std::string s =
        "entity A = { x?: Long, y: String } tags String;\nentity B in [A] = { x: Long };\nentity C in [A, B];\n"
        "namespace NS { action z appliesTo { principal: [A], resource: [A] }; }\n";
    // Declares actions `a0` up to `a<actions-1>`.
    for (int i = 0; i < actions; ++i) {
        s += "action a" + std::to_string(i);
        // The parent is drawn from `0` to `i-1`, so every action points only to an earlier one and
        // the hierarchy can never form a cycle. `a0` never has a parent.
        if (i > 0 && pick(2)) s += " in [a" + std::to_string(pick(i)) + "]";
        // When `pick(5)` draws zero, about one draw in five, the action gets no `appliesTo` and
        // applies to nothing.
        if (pick(5)) {
            // `pick(2)` may add `C` as a second principal type.
            s += std::string(" appliesTo { principal: [") + types[pick(3)] + (pick(2) ? ", C" : "") + "], resource: [" +
                 types[pick(3)] + "], context: " + contexts[pick(5)] + " }";
        }
        // Ends this action's declaration.
        s += ";\n";
    }
    return s;
}

// With `slots` set, the principal and resource lists gain slot forms, and the result is meant for
// `parse_templates`.
std::string generated_policy(std::mt19937& rng, int actions, bool slots) {
    // Draws a value in `[0, n)` by taking the generator's output modulo `n`.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The drawn index ranges over `0..actions`, one past the last declared action, so the
    // undeclared id shows up in scopes and conditions.
    auto act = [&] { return "Action::\"a" + std::to_string(pick(actions + 1)) + "\""; };  // a<actions> is undeclared
    // Without slots, the last entry is plain `principal`, so the list keeps six choices for
    // `pick(6)`.
    const std::string principals[] = {"principal", "principal == A::\"p\"", "principal in B::\"g\"", "principal is C",
                                      "principal is C in A::\"g\"", slots ? "principal in ?principal" : "principal"};
    // Without slots, `resource is A` takes the last place.
    const std::string resources[] = {"resource", "resource == B::\"r\"", "resource in A::\"f\"",
                                     slots ? "resource == ?resource" : "resource is A"};
    // The scope choices mix a single action, an action group, a list that may repeat or include
    // the undeclared id, a list with the namespaced action, and the forbidden empty set.
    const std::string scopes[] = {"action",
                                  "action == " + act(),
                                  "action in " + act(),
                                  "action in [" + act() + ", " + act() + "]",
                                  "action in [" + act() + ", NS::Action::\"z\"]",
                                  "action in []"};
    // The conditions cover optional context reads with and without guards, attributes missing for
    // some types, a mixed-type set, a tag read keyed by a context attribute, an action-dependent
    // `if`, a constant `false`, and an entity `in` test.
    const std::string conditions[] = {"context.n > 1",
                                      "context has n && context.n > 1",
                                      "principal.x == 1",
                                      "resource.y like \"*\"",
                                      "action in " + act() + " && context.m == \"s\"",
                                      "[1, \"a\"].contains(1)",
                                      "principal.getTag(context.m) == \"v\"",
                                      "if action == " + act() + " then context.n > 0 else principal has x",
                                      "false",
                                      "resource in principal"};
    // The effect, principal, scope and resource are drawn from the arrays above.
    std::string p = std::string(pick(2) ? "permit" : "forbid") + "(" + principals[pick(6)] + ", " + scopes[pick(6)] +
                    ", " + resources[pick(4)] + ")";
    // Adds zero, one or two clauses, each randomly a `when` or an `unless`.
    for (int i = pick(3); i > 0; --i) p += std::string(pick(2) ? " when { " : " unless { ") + conditions[pick(10)] + " }";
    // Each policy ends with a newline, so several can be joined into one set.
    return p + ";\n";
}

// Each of 200 rounds builds a schema with one to six actions, compares six policies in one set,
// then one template compared through the appending overloads.
TEST(ValidatorEnvironments, GeneratedFindingsMatchTypingEveryEnvironment) {
    // A fixed seed makes the generated cases the same on every run of a given build.
    std::mt19937 rng(20261213);
    std::size_t findings = 0;
    for (int round = 0; round < 200; ++round) {
        // One to six declared actions per round.
        const int actions = 1 + static_cast<int>(rng() % 6);
        const std::string schema_text = generated_schema(rng, actions);
        auto schema = cedar::Schema::from_text(schema_text);
        // Generated schemas must always parse, so a failure here is a broken generator.
        ASSERT_TRUE(schema) << schema_text << schema.error().message;
        // A fresh validator for each round's schema.
        const cedar::Validator v(std::move(*schema));
        std::string policies;
        for (int i = 0; i < 6; ++i) policies += generated_policy(rng, actions, false);
        auto set = cedar::parse_policy_set(policies);
        // The joined policies must parse as one set before comparison.
        ASSERT_TRUE(set) << policies << set.error().message;
        // The text printed on failure is the schema and the policies together.
        expect_same_findings(v, *set, schema_text + policies);
        // Validates again only to count findings toward the final total.
        const auto r = v.validate(*set);
        // Errors and warnings both count toward the total.
        findings += r.errors.size() + r.warnings.size();

        // One template with slots per round.
        const std::string template_text = generated_policy(rng, actions, true);
        auto templates = cedar::parse_templates(template_text);
        ASSERT_TRUE(templates) << template_text << templates.error().message;
        // Separate accumulators for the selected and the every-environment findings.
        cedar::ValidationResult selected, plain;
        // Both overloads append into their result, so after the loop each list holds every
        // template's findings in the same order.
        for (const auto& t : *templates) {
            v.validate(t, selected);
            cedar::detail::validate_every_environment(v, t, plain);
        }
        // Both accumulated lists must match exactly, including order.
        EXPECT_EQ(selected.errors, plain.errors) << schema_text << template_text << texts(selected) << texts(plain);
        // Warnings must match as well.
        EXPECT_EQ(selected.warnings, plain.warnings) << schema_text << template_text;
    }
    // The cases do find things to compare.
    EXPECT_GT(findings, 500u);
}

}  // namespace
