// Comparisons of values the schema declares `ipaddr`, `datetime` or
// `duration`: the type labels call them all "string", so these cases are
// judged by the types as declared. Compiled with the built-in event schema,
// which reads string literals beside such fields as their type's values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/compile.h"
#include "service_schema/service_schema.h"
#include "validate/validate.h"

namespace kestrum {
namespace typed_comparisons_test {

// The login context holds a field of each extension type next to String, Long, decimal and sets of
// ipaddr and of String, so every pair of kinds can be compared within one action.
constexpr std::string_view TYPED_SCHEMA = R"(
entity User { addr: ipaddr, name: String, seen: datetime };
entity Doc;
action login appliesTo {
  principal: User,
  resource: Doc,
  context: { input: { ip: ipaddr, dt: datetime, du: duration, s: String, n: Long, d: decimal,
                      ips: Set<ipaddr>, names: Set<String> } }
};
)";

std::vector<std::string> errors_of(std::string_view condition) {
    // Each condition becomes the when temporal clause of a forbid placed after a permit; doubled
    // braces are fmt escapes for literal braces.
    const std::string source = fmt::format(
        "permit(principal, action, resource);\nforbid(principal, action, resource) when temporal {{ {} }};\n",
        condition);
    // The built-in service schema and TYPED_SCHEMA together decide how literals beside typed
    // fields are read.
    auto program = compile(source, default_service_schema(), TYPED_SCHEMA);
    // A compile failure becomes a single message, so the case fails with the compiler's reason
    // instead of stopping the test.
    if (!program) return {"does not compile: " + program.error().display()};
    // Only error texts are compared, not their positions.
    return validate(*program).error_texts();
}

// login("") gives a predicate with no arguments, used where only a comparison joined to it is
// under test.
std::string login(std::string_view args) { return fmt::format("Action::\"login\"::request{{ {} }}", args); }
// Prefixes the formerly within 1h operator that most cases are wrapped in.
std::string within(std::string_view body) { return fmt::format("formerly within 1h {}", body); }

std::string argument(std::string_view path, std::string_view declared, std::string_view given) {
    // Expected text when an argument's declared type and its value's type can never be equal;
    // types appear in schema spelling, such as Set<ipaddr>.
    return fmt::format("argument `{}` of `login` is declared `{}` but its value is of type `{}`; values of these "
                       "types are never equal, so the predicate never matches",
                       path, declared, given);
}
std::string comparison(std::string_view op, std::string_view left, std::string_view right) {
    // The ending depends on the operator: == never holds, and any other operator always holds, so
    // comparison("!=", "datetime", "ipaddr") ends with always holds.
    return fmt::format("`{}` compares values of types `{}` and `{}`, which are never equal, so the comparison {}",
                       op, left, right, op == "==" ? "never holds" : "always holds");
}
std::string spelling(std::string_view field, std::string_view type, std::string_view text) {
    // Positional arguments let the type appear twice; the literal is quoted without its escapes.
    return fmt::format("`{0}` is declared `{1}`, and \"{2}\" spells no `{1}`; it matches nothing", field, type,
                       text);
}
std::string join(std::string_view variable, std::string_view first, std::string_view first_type,
                 std::string_view second, std::string_view second_type) {
    // Expected text when one binder is bound at two places whose declared types are never equal;
    // the earlier use is named first.
    return fmt::format("`{}` is bound to `{}` of type `{}` and to `{}` of type `{}`, whose values are never equal, "
                       "so the two never hold together",
                       variable, first, first_type, second, second_type);
}

struct Case {
    std::string name;
    std::string condition;
    std::vector<std::string> errors;
};

void run(const std::vector<Case>& cases) {
    // Each failure is labelled with the case name and condition, since one test runs every case.
    for (const auto& c : cases) EXPECT_EQ(errors_of(c.condition), c.errors) << c.name << ": " << c.condition;
}

TEST(TypedComparisons, FieldsOfTypesThatAreNeverEqual) {
    // Each mismatch is reported once, with types in schema spelling. The id attribute counts as
    // String, and attributes keep their declared extension type.
    run({
        {"address beside instant", within(login("input.ip: context.input.dt")),
         {argument("input.ip", "ipaddr", "datetime")}},
        {"address beside string field", within(login("input.ip: context.input.s")),
         {argument("input.ip", "ipaddr", "String")}},
        {"string beside address field", within(login("input.s: context.input.ip")),
         {argument("input.s", "String", "ipaddr")}},
        {"address beside an id", within(login("input.ip: principal.id")), {argument("input.ip", "ipaddr", "String")}},
        {"instant beside an address attribute", within(login("input.dt: principal.addr")),
         {argument("input.dt", "datetime", "ipaddr")}},
        {"duration beside instant", within(login("input.du: context.input.dt")),
         {argument("input.du", "duration", "datetime")}},
        {"set of addresses beside set of strings", within(login("input.ips: context.input.names")),
         {argument("input.ips", "Set<ipaddr>", "Set<String>")}},
        {"==", within("(" + login("") + " && context.input.ip == context.input.s)"),
         {comparison("==", "ipaddr", "String")}},
        {"!=", within("(" + login("") + " && context.input.dt != principal.addr)"),
         {comparison("!=", "datetime", "ipaddr")}},
        {"a string attribute beside a duration",
         within("(" + login("") + " && principal.name == context.input.du)"), {comparison("==", "String", "duration")}},
    });
}

TEST(TypedComparisons, FieldsOfOneTypePass) {
    // Pairs of one declared type, including an id beside a String field, produce no errors.
    run({
        {"address", within(login("input.ip: context.input.ip")), {}},
        {"address attribute", within(login("input.ip: principal.addr")), {}},
        {"instant attribute", within(login("input.dt: principal.seen")), {}},
        {"string id", within(login("input.s: principal.id")), {}},
        {"sets of addresses", within(login("input.ips: context.input.ips")), {}},
        {"==", within("(" + login("") + " && context.input.ip == principal.addr)"), {}},
    });
}

// What the labels already report keeps its text.
TEST(TypedComparisons, LabelFindingsKeepTheirTexts) {
    // Where the plain labels already see a mismatch, theirs is the only message; ordering two
    // addresses reports string and string, since the labels call both string.
    run({
        {"address beside a number", within(login("input.ip: 5")),
         {"argument `input.ip` of `login` expects `ipaddr` but got `int`"}},
        {"address beside a decimal", within(login("input.ip: context.input.d")),
         {"argument `input.ip` of `login` expects `ipaddr` but got `decimal`"}},
        {"ordering of addresses", within("(" + login("") + " && context.input.ip < context.input.dt)"),
         {"comparison requires numeric operands on both sides, got `string` and `string`"}},
        {"address binder at a number",
         "exists (a: ipaddr). " + within(login("input.n: a")),
         {"argument `input.n` of `login` expects `int` but got `ipaddr`"}},
        {"string binder at a set", "exists (a: String). " + within(login("input.ips: a")),
         {"argument `input.ips` of `login` expects `Set<ipaddr>` but got `string`"}},
    });
}

TEST(TypedComparisons, StringLiteralsSpellTheFieldsType) {
    // Literals that parse as the field's type pass, including ranges, IPv6 and date-only instants,
    // while text that does not is reported. The finding names the side with the declared type,
    // whether argument or operand. A String field accepts any text.
    run({
        {"address", within(login("input.ip: \"10.0.0.1\"")), {}},
        {"address range", within(login("input.ip: \"10.0.0.0/24\"")), {}},
        {"IPv6 address", within(login("input.ip: \"::1\"")), {}},
        {"date", within(login("input.dt: \"2024-01-01\"")), {}},
        {"instant", within(login("input.dt: \"2024-01-01T10:00:00Z\"")), {}},
        {"duration", within(login("input.du: \"1h30m\"")), {}},
        {"== beside a field", within("(" + login("") + " && context.input.ip == \"10.0.0.1\")"), {}},
        {"== beside an attribute", within("(" + login("") + " && \"2024-01-01\" == principal.seen)"), {}},
        {"not an address", within(login("input.ip: \"10.0.0.x\"")), {spelling("input.ip", "ipaddr", "10.0.0.x")}},
        {"not an instant", within(login("input.dt: \"yesterday\"")), {spelling("input.dt", "datetime", "yesterday")}},
        {"not a duration", within(login("input.du: \"an hour\"")), {spelling("input.du", "duration", "an hour")}},
        {"a datetime's text is no duration", within(login("input.du: \"2024-01-01\"")),
         {spelling("input.du", "duration", "2024-01-01")}},
        {"== beside a field", within("(" + login("") + " && context.input.ip == \"nowhere\")"),
         {spelling("context.input.ip", "ipaddr", "nowhere")}},
        {"!= beside an attribute", within("(" + login("") + " && \"soon\" != principal.seen)"),
         {spelling("principal.seen", "datetime", "soon")}},
        {"a string field takes any text", within(login("input.s: \"10.0.0.x\"")), {}},
    });
}

TEST(TypedComparisons, BindersOfExtensionTypes) {
    // An extension-typed binder takes that type as its declared type. Beside an entity the
    // binder's plain label is entity:ipaddr, which the labels accept, so the declared check
    // reports it and names User.
    run({
        {"exists ipaddr", "exists (a: ipaddr). " + within(login("input.ip: a")), {}},
        {"count for datetime", "(count for (a: datetime). where " + login("input.dt: a") + ") > 1", {}},
        {"count for duration", "(count for (a: duration). where " + login("input.du: a") + ") > 1", {}},
        // Reported by the labels, as before binders of these types passed.
        {"exists ipaddr at a string field", "exists (a: ipaddr). " + within(login("input.s: a")),
         {"argument `input.s` of `login` expects `string` but got `ipaddr`"}},
        {"count for datetime at an address", "(count for (a: datetime). where " + login("input.ip: a") + ") > 1",
         {"argument `input.ip` of `login` expects `ipaddr` but got `datetime`"}},
        {"exists ipaddr beside a string attribute",
         "exists (a: ipaddr). " + login("input.ip: a") + " && a == principal.name",
         {"equality requires both sides to have the same type, got `ipaddr` and `string`"}},
        // The labels take any two entities as comparable.
        {"exists ipaddr beside an entity", "exists (a: ipaddr). " + login("input.ip: a") + " && a == principal",
         {comparison("==", "ipaddr", "User")}},
        {"exists ipaddr joining two addresses",
         "exists (a: ipaddr). (" + within(login("input.ip: a")) + ") && " + login("input.ip: a"), {}},
        {"an address binder beside a literal",
         "exists (a: ipaddr). " + login("input.ip: a") + " && a == \"10.0.0.1\"", {}},
        {"an address binder beside a bad literal", "exists (a: ipaddr). " + login("input.ip: a") + " && a == \"x\"",
         {spelling("a", "ipaddr", "x")}},
    });
}

// A `String` binder takes the value of the field it is bound at; what it
// joins must be able to be equal.
TEST(TypedComparisons, StringBindersJoinFieldsOfOneType) {
    // Literals and attributes count as uses too, so a quoted address beside a binder first bound
    // at input.ip is reported as String. A count binder joins fields in the same way.
    run({
        {"at an address", "exists (a: String). " + within(login("input.ip: a")), {}},
        {"at a string", "exists (a: String). " + within(login("input.s: a")), {}},
        {"two addresses", "exists (a: String). (" + within(login("input.ip: a")) + ") && " + login("input.ip: a"),
         {}},
        {"an address and a string",
         "exists (a: String). (" + within(login("input.ip: a")) + ") && " + login("input.s: a"),
         {join("a", "input.ip", "ipaddr", "input.s", "String")}},
        {"an address and an instant",
         "exists (a: String). (" + within(login("input.ip: a")) + ") && " + login("input.dt: a"),
         {join("a", "input.ip", "ipaddr", "input.dt", "datetime")}},
        {"an address and an id", "exists (a: String). " + login("input.ip: a") + " && a == principal.id",
         {join("a", "input.ip", "ipaddr", "principal.id", "String")}},
        {"an address and a string literal", "exists (a: String). " + login("input.ip: a") + " && a == \"10.0.0.1\"",
         {join("a", "input.ip", "ipaddr", "\"10.0.0.1\"", "String")}},
        {"in a count", "(count for (a: String). where " + login("input.ip: a") + " && " + login("input.s: a") + ") > 1",
         {join("a", "input.ip", "ipaddr", "input.s", "String")}},
        // One name, two binders: each joins one field.
        {"two scopes",
         "(exists (a: String). " + within(login("input.ip: a")) + ") && (exists (a: String). " +
             within(login("input.s: a")) + ")",
         {}},
        // Reported once, at the first use that meets an earlier one.
        {"three fields",
         "exists (a: String). (" + within(login("input.ip: a")) + ") && (" + within(login("input.s: a")) + ") && " +
             login("input.dt: a"),
         {join("a", "input.ip", "ipaddr", "input.s", "String")}},
    });
}

}  // namespace
}  // namespace kestrum
