// The fixed texts that stand beside a fuzzed one, and what a host does with
// the result of an entry point. Kept small: the fuzzed text is what varies.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/program.h"
#include "authorize/authorizer.h"
#include "interpreter/request.h"
#include "interpreter/value.h"
#include "cedar/entities.h"
#include "cedar/policy.h"
#include "cedar/schema.h"
#include "service_schema/service_schema.h"

namespace fuzz {

// ---- The Kestrum language ----

// The Cedar schema policies compile against. A logged `view` holds its
// `tags` as one value however the trace orders or repeats them, its
// response's `output.tags` too; a trace's users hold their typed attributes
// as these types declare them, whichever form the trace writes. A string
// literal beside `input.ip`, `input.at`, `input.span` or a user's `ip`,
// `since` or `grace` is that type's value; `note`, a String, is there to be
// compared with them.
inline constexpr std::string_view POLICY_SCHEMA = R"(
entity User {
    level: Long, groups?: Set<String>, ip?: ipaddr, rate?: decimal, manager?: User, seen?: Set<ipaddr>,
    since?: datetime, grace?: duration, teams?: Set<Set<String>>, home?: { ip: ipaddr, rates?: Set<decimal> }
};
entity Doc;
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { n: Long, tags?: Set<String>, ip?: ipaddr, at?: datetime, span?: duration, note?: String },
               output?: { tags?: Set<String> } }
};
action edit appliesTo { principal: User, resource: Doc };
)";

// A temporal window, a library macro and `previous`; a principal's typed
// attributes read by Cedar and by a temporal term; string literals read as
// an address, an instant and a duration, through a macro and a binder too.
inline constexpr std::string_view POLICIES = R"(
permit(principal, action == Action::"view", resource) when {
    temporal { (count for (t: Timepoint). where (formerly within 1h (Action::"view"::request {} && tp(t)))) < 3 }
};
permit(principal, action == Action::"edit", resource) when {
    temporal { (count_within(1h, Action::"edit"::request {})) < 5 }
};
forbid(principal, action, resource) when { temporal { previous within 1h Action::"view"::error {} } };
forbid(principal, action, resource) when {
    principal has ip && principal.ip.isInRange(ip("192.168.0.0/16")) ||
    principal has seen && principal.seen.contains(ip("::1")) ||
    principal has rate && principal.rate.greaterThan(decimal("9.5")) ||
    principal has manager && principal.manager == principal
};
forbid(principal, action == Action::"view", resource) when {
    principal has groups &&
    temporal { (count_within(1h, Action::"view"::request { input.tags: principal.groups })) > 1 }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { (count_within(1h, Action::"view"::request { input.ip: "10.0.0.1" })) > 1 }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { exists (a: datetime). formerly within 1h (Action::"view"::request { input.at: a } && a == "2024-01-01") }
};
forbid(principal, action == Action::"view", resource) when {
    temporal {
        formerly within 1h (Action::"view"::request {} && context.input.span == "60m" && principal.grace != "2h")
    }
};
)";

inline constexpr std::string_view TRACE =
    R"(@0 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::request(callerPrincipal: User::"alice", input: {n: 1, tags: ["b", "a", "b"], ip: "10.0.0.1/32", at: "2024-01-01T00:00:00Z", span: {__extn: {fn: "duration", arg: "3600s"}}}))"
    "\n"
    R"(@5 scope(principal: User::"alice", resource: Doc::"d1") Action::"view"::error(callerPrincipal: User::"alice"))"
    "\n"
    R"(@10 scope(principal: User::"alice", resource: Doc::"d1") request_context(input: {n: 2}) Action::"edit"::request(callerPrincipal: User::"alice"))"
    "\n"
    R"(@20 scope(principal: User::"bob", resource: Doc::"d1") entities(User::"bob": {level: 3}) Action::"view"::request(callerPrincipal: User::"bob", input: {n: 7}))"
    "\n"
    R"(@30 scope(principal: User::"carol", resource: Doc::"d1") entities(User::"carol": {level: 1, groups: ["b", "a", "b"], ip: "10.0.0.1", rate: "1.5", manager: {__entity: {type: "User", id: "bob"}}, seen: ["10.0.0.1", {fn: "ip", arg: "0::2"}], since: {__extn: {fn: "datetime", arg: "2024-01-01"}}, grace: "1h", teams: [["y", "x"], ["x", "y"]], home: {ip: "::1", rates: [1.50, "1.5"]}}) request_context(input: {n: 1, tags: ["a", "b"], span: "1h"}) Action::"view"::request(callerPrincipal: User::"carol", input: {n: 1, tags: ["a", "b"], ip: {__extn: {fn: "ip", arg: "10.0.0.1"}}, span: "1h"}))"
    "\n";

// POLICIES compiled once in the default environment.
const kestrum::CompiledProgram& fixed_program();

// Validates the program, prints its Cedar texts and replays `trace` through
// one authorizer, then through a partitioned one.
void exercise_program(const kestrum::CompiledProgram& program, std::string_view trace = TRACE);

// Compiles `policies` in `environment` against POLICY_SCHEMA; exercises the
// program when it compiles.
void compile_and_exercise(std::string_view policies, const kestrum::ServiceSchema& environment,
                          std::string_view trace = TRACE);

// Builds the compile environment; when it builds, compiles and exercises
// `policies` in it.
void compile_in(kestrum::SchemaBuilder builder, std::string_view policies);

// Requests as a host sends them, one per line: action, principal, resource
// and input JSON separated by tabs, each built into its event as the Python
// module builds it. A line may start with one more field, "@N", that moves
// the event's time point from 0 (where every host request sits) to N, so
// windows are crossed too. A line that does not build is skipped, as the
// module's value error leaves the history unchanged. With `types`, inputs
// are read as the module reads them for its program; with `kept_args`, the
// request carries only the arguments the history keeps, as the module's does.
std::vector<kestrum::TraceEvent> read_requests(std::string_view text, const kestrum::RequestTypes* types = nullptr,
                                               const kestrum::FieldSelection* kept_args = nullptr);

// Compiles `policies` against `schema` in `environment`; a fixture that
// must compile stops the process when it does not.
kestrum::CompiledProgram must_compile(std::string_view policies, const kestrum::ServiceSchema& environment,
                                      std::string_view schema = POLICY_SCHEMA);

// ---- Inputs declared as any type ----

// How an action of TYPED_INPUT_ACTIONS declares `input`: as an entity or
// extension type, which the request reads from its Cedar JSON form, or as
// a type no JSON object is a value of (a set, Long, String, Bool).
enum class InputKind { User, Ip, Decimal, Datetime, Duration, NotAnObject };

struct TypedInputAction {
    std::string_view id;
    InputKind kind;
    bool optional;  // `input?:`
};

// One action per way to declare `input` other than as a record. A non-record
// input once crashed the request builder, so every kind stays covered.
inline constexpr TypedInputAction TYPED_INPUT_ACTIONS[] = {
    {"as_user", InputKind::User, false},         {"as_optional_user", InputKind::User, true},
    {"as_ip", InputKind::Ip, false},             {"as_optional_ip", InputKind::Ip, true},
    {"as_decimal", InputKind::Decimal, false},   {"as_datetime", InputKind::Datetime, false},
    {"as_duration", InputKind::Duration, false}, {"as_users", InputKind::NotAnObject, false},
    {"as_set", InputKind::NotAnObject, false},   {"as_long", InputKind::NotAnObject, false},
    {"as_string", InputKind::NotAnObject, false}, {"as_bool", InputKind::NotAnObject, false},
    {"as_optional_long", InputKind::NotAnObject, true},
};

// Their declarations, row for row, for a schema that declares the entity
// types User and Doc.
inline constexpr std::string_view TYPED_INPUT_DECLARATIONS = R"(
action as_user appliesTo { principal: User, resource: Doc, context: { input: User } };
action as_optional_user appliesTo { principal: User, resource: Doc, context: { input?: User } };
action as_ip appliesTo { principal: User, resource: Doc, context: { input: ipaddr } };
action as_optional_ip appliesTo { principal: User, resource: Doc, context: { input?: ipaddr } };
action as_decimal appliesTo { principal: User, resource: Doc, context: { input: decimal } };
action as_datetime appliesTo { principal: User, resource: Doc, context: { input: datetime } };
action as_duration appliesTo { principal: User, resource: Doc, context: { input: duration } };
action as_users appliesTo { principal: User, resource: Doc, context: { input: Set<User> } };
action as_set appliesTo { principal: User, resource: Doc, context: { input: Set<Long> } };
action as_long appliesTo { principal: User, resource: Doc, context: { input: Long } };
action as_string appliesTo { principal: User, resource: Doc, context: { input: String } };
action as_bool appliesTo { principal: User, resource: Doc, context: { input: Bool } };
action as_optional_long appliesTo { principal: User, resource: Doc, context: { input?: Long } };
)";

// Stops the process unless `types` declares every action of
// TYPED_INPUT_ACTIONS with `input` required as the row says: the two lists
// must not drift apart.
void check_typed_input_actions(const kestrum::RequestTypes& types);

// The row of TYPED_INPUT_ACTIONS for the event's action; nullptr for any
// other action.
const TypedInputAction* typed_input_action(const kestrum::TraceEvent& event);

// The input an event carries (nullptr: none). Stops the process unless its
// argument `input`, which the history reads, and its context entry, which
// the policies read, are the same value.
const kestrum::Value* request_input(const kestrum::TraceEvent& event, std::string_view input_json);

// Stops the process unless `read`, the input as read where `action`
// declares it, is what `plain`, the same JSON read plainly, gives: the value
// of the declared type where `plain` is one of that type's Cedar JSON forms
// (`{"type", "id"}`, `{"fn", "arg"}`, either escaped) holding a valid value,
// else `plain` unchanged. Null: no input.
void check_typed_input(const TypedInputAction& action, const kestrum::Value* plain, const kestrum::Value* read,
                       std::string_view input_json);

// Sets written with more elements than this are checked for their order
// alone: elements are matched pair by pair.
inline constexpr std::size_t MAX_MATCHED_SET_ELEMENTS = 64;

// Stops the process unless `read`, a declared set as the request reader
// holds it, is `elements` (its elements in the order written, each read as
// its type on its own) as a set: each value once by `values_equal`, as one
// of the equal elements written, nothing else, and in the order
// `canonical_set` gives, which the values alone fix.
void check_set_reading(std::span<const kestrum::Value> elements, const kestrum::Value& read, std::string_view where);

// Whether two of `elements` may be one value written apart (the decimals
// 1.5 and "1.50"): which of them a set keeps depends on the order written.
// True for more than MAX_MATCHED_SET_ELEMENTS elements.
bool written_apart(std::span<const kestrum::Value> elements);

// Whether the input (null: none) is a value of the type `action` declares.
bool input_fits(const TypedInputAction& action, const kestrum::Value* read);

// Stops the process unless the response to a request for a typed-input
// action is as its fit says: a request that does not fit (principal not a
// User, resource not a Doc, input not of the declared type) is a Deny with
// one error; one that fits is not refused as a misfit.
void check_fit_response(const TypedInputAction& action, const kestrum::TraceEvent& event,
                        const std::optional<kestrum::Response>& response, std::string_view input_json);

// ---- Cedar ----

inline constexpr std::string_view CEDAR_SCHEMA = R"(
entity UserGroup;
entity User in [UserGroup] = { age: Long, name: String, tags?: Set<String> };
entity Account;
entity Album in [Account];
entity Photo in [Account, Album] = { owner: User, private: Bool } tags String;
action view, edit appliesTo {
    principal: [User],
    resource: [Photo, Album],
    context: { authenticated: Bool, confidence_score: decimal, source_ip: ipaddr }
};
)";

inline constexpr std::string_view CEDAR_ENTITIES = R"([
  {"uid": {"type": "User", "id": "alice"}, "attrs": {"age": 30, "name": "Alice"},
   "parents": [{"type": "UserGroup", "id": "admins"}]},
  {"uid": {"type": "User", "id": "bob"}, "attrs": {"age": 17, "name": "Bob", "tags": ["x"]}, "parents": []},
  {"uid": {"type": "UserGroup", "id": "admins"}, "attrs": {}, "parents": []},
  {"uid": {"type": "Account", "id": "acct"}, "attrs": {}, "parents": []},
  {"uid": {"type": "Album", "id": "trip"}, "attrs": {}, "parents": [{"type": "Account", "id": "acct"}]},
  {"uid": {"type": "Photo", "id": "p.jpg"},
   "attrs": {"owner": {"__entity": {"type": "User", "id": "alice"}}, "private": false},
   "parents": [{"type": "Album", "id": "trip"}], "tags": {"color": "red"}}
])";

inline constexpr std::string_view CEDAR_POLICIES = R"(
permit(principal in UserGroup::"admins", action == Action::"view", resource in Account::"acct")
when { context.authenticated && context.confidence_score.greaterThan(decimal("0.5")) };
forbid(principal, action, resource is Photo)
when { resource.private || resource.owner != principal }
unless { context.source_ip.isInRange(ip("10.0.0.0/8")) };
permit(principal is User, action in [Action::"edit", Action::"view"], resource)
when { principal.age >= 18 && principal has tags && principal.tags.contains("x") }
unless { resource is Photo && resource.hasTag("color") && resource.getTag("color") like "r*" };
)";

// CEDAR_SCHEMA, CEDAR_ENTITIES and CEDAR_POLICIES, read once.
const cedar::Schema& cedar_schema();
const cedar::Entities& cedar_entities();
const cedar::PolicySet& cedar_policies();

// Validates the set against `schema` and decides a few fixed requests
// with `entities`.
void decide_cedar(const cedar::PolicySet& policies, const cedar::Schema& schema = cedar_schema(),
                  const cedar::Entities& entities = cedar_entities());

}  // namespace fuzz
