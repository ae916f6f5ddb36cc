// Requests as the Python module builds them (one per line, see
// `read_requests`) into an authorizer with a history, one and partitioned,
// each beside an authorizer judged by the plain evaluator: after every
// request both must agree on every monitor and on the response. The module's
// own authorizer, whose history keeps only what its fixed monitors read, must
// answer as one that keeps every event whole, fed whole requests or requests
// built to carry only what it keeps, as the module builds them. Inputs are
// read by the types the schema declares (typed forms, misfits), as the module
// reads them: inside a record (`view`) and as `input` itself, one action per
// type (TYPED_INPUT_ACTIONS). For those actions the input must read as the
// declared type exactly where it is one of that type's Cedar JSON forms, its
// two copies must be one value, and a request that does not fit must be a
// Deny with one error. A declared set of plain elements (`view`'s `tags`)
// must hold the distinct elements of its plain reading, each once, in the
// one order their values fix; the fixed policies match `tags` in the history
// by value. The fixed policies read `view`'s typed inputs two ways, by
// Cedar's constructors and as string literals beside them in temporal terms
// (`@same` groups): the policies of a group must hold on the same requests.
// An optional first part, before a "%%" line, replaces the fixed policies.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/compile.h"
#include "differential.h"
#include "fixtures.h"
#include "harness.h"

namespace fuzz {

namespace {

// The fixture's schema, with typed inputs that the policies and the history
// compare.
const std::string LIVE_SCHEMA = std::string(R"(
entity User { level: Long };
entity Doc;
action view appliesTo {
    principal: User, resource: Doc,
    context: { input: { n: Long, ip?: ipaddr, level?: decimal, owner?: User, tags?: Set<String>,
                        when?: datetime, span?: duration, meta?: { note: String } } }
};
action edit appliesTo { principal: User, resource: Doc };
)") + std::string(TYPED_INPUT_DECLARATIONS);

// Counts, sums and distinct values over the requests' inputs, a `previous`,
// a `since`, a look-back nested around one shared variable, and typed inputs
// and sets in conditions and predicates.
constexpr std::string_view LIVE_POLICIES = R"(
permit(principal, action == Action::"view", resource) when {
    temporal { (count_within(1h, Action::"view"::request {})) < 3 }
};
permit(principal, action == Action::"edit", resource) when {
    temporal {
        (sum_within(n, 1h, Action::"view"::request { input.n: n })) < 10 &&
        !(previous within 1m Action::"edit"::request {})
    }
};
forbid(principal, action, resource) when {
    temporal {
        exists (k: Long). (formerly within 1h (Action::"view"::request { input.n: k } &&
                                               previous within 1h Action::"view"::request { input.n: k }))
    }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { Action::"view"::request {} since within 10m Action::"edit"::request {} }
};
forbid(principal, action == Action::"view", resource) when {
    context.input has ip && context.input.ip.isInRange(ip("10.0.0.0/8")) &&
    temporal { (count_within(1h, Action::"view"::request { input.ip: context.input.ip })) > 1 }
};
forbid(principal, action == Action::"view", resource) when {
    context.input has level && context.input.level.greaterThan(decimal("2.5"))
};
@same("ip")
forbid(principal, action == Action::"view", resource) when {
    context.input has ip && context.input.ip == ip("10.0.0.1")
};
@same("ip")
forbid(principal, action == Action::"view", resource) when {
    temporal { Action::"view"::request { input.ip: "10.0.0.1/32" } }
};
@same("ip")
forbid(principal, action == Action::"view", resource) when { temporal { context.input.ip == "10.0.0.1" } };
@same("when")
forbid(principal, action == Action::"view", resource) when {
    context.input has when && context.input.when == datetime("2020-01-01T00:30:00Z")
};
@same("when")
forbid(principal, action == Action::"view", resource) when {
    temporal { Action::"view"::request { input.when: "2020-01-01T01:30:00+0100" } }
};
@same("span")
forbid(principal, action == Action::"view", resource) when {
    context.input has span && context.input.span == duration("90m")
};
@same("span")
forbid(principal, action == Action::"view", resource) when {
    temporal { exists (d: duration). (Action::"view"::request { input.span: d } && "1h30m" == d) }
};
forbid(principal, action == Action::"view", resource) when {
    context.input has owner && context.input.owner == User::"mallory"
};
forbid(principal, action == Action::"view", resource) when {
    context.input has tags &&
    temporal { previous within 1h Action::"view"::request { input.tags: context.input.tags } }
};
forbid(principal, action == Action::"view", resource) when {
    temporal { (count_distinct_within(t, 1h, Action::"view"::request { input.tags: t })) > 2 }
};
permit(principal, action in [Action::"as_user", Action::"as_optional_user", Action::"as_ip", Action::"as_optional_ip",
                             Action::"as_decimal", Action::"as_datetime", Action::"as_duration", Action::"as_users",
                             Action::"as_set", Action::"as_long", Action::"as_string", Action::"as_bool",
                             Action::"as_optional_long"], resource);
forbid(principal, action == Action::"as_user", resource) when {
    context.input == User::"mallory" ||
    temporal { (count_within(1h, Action::"as_user"::request { input: context.input })) > 2 }
};
forbid(principal, action == Action::"as_optional_user", resource) when {
    context has input && context.input == principal
};
forbid(principal, action == Action::"as_ip", resource) when {
    context.input.isInRange(ip("10.0.0.0/8")) &&
    temporal { previous within 1h Action::"as_ip"::request { input: context.input } }
};
forbid(principal, action == Action::"as_decimal", resource) when {
    context.input.greaterThan(decimal("2.5")) &&
    temporal { (count_distinct_within(d, 1h, Action::"as_decimal"::request { input: d })) > 1 }
};
forbid(principal, action == Action::"as_datetime", resource) when {
    temporal {
        formerly within 1h Action::"as_duration"::request {} &&
        previous within 1h Action::"as_datetime"::request { input: context.input }
    }
};
forbid(principal, action == Action::"as_duration", resource) when {
    context.input > duration("1h") &&
    temporal { formerly within 1h Action::"as_duration"::request { input: context.input } }
};
)";

// More than the plain evaluator can check, fewer than make an input slow.
constexpr std::size_t MAX_KEPT_EVENTS = 64;

// The text of the request lines, for a finding's detail.
std::string shown(std::string_view text) { return std::string(text.substr(0, 400)); }

// Every declared set that `reading` (the input's) reaches whose elements
// have no typed reading, read (`read`) against its plain reading (`plain`):
// such elements read as themselves, so the set holds the distinct ones.
void check_plain_sets(const kestrum::InputReading& reading, const kestrum::Value* plain, const kestrum::Value* read,
                      const std::string& where) {
    if (plain == nullptr) return;
    if (read == nullptr) fail("an input part present in one reading only", where);
    if (reading.set) {
        const kestrum::Value::Array* elements = plain->if_array();
        if (elements != nullptr && reading.element == nullptr) check_set_reading(*elements, *read, where);
        return;
    }
    const kestrum::Value::Record* plain_fields = plain->if_record();
    const kestrum::Value::Record* read_fields = read->if_record();
    if (plain_fields == nullptr || read_fields == nullptr) return;
    for (const auto& [name, part] : reading.fields) {
        const auto near = plain_fields->find(name);
        const auto held = read_fields->find(name);
        check_plain_sets(part, near == plain_fields->end() ? nullptr : &near->second,
                         held == read_fields->end() ? nullptr : &held->second, where);
    }
}

// The request lines read by the declared types, whole and as built for a
// history kept to its monitors' reads; each typed-input request is checked
// against the same line read plainly.
struct Requests {
    std::vector<kestrum::TraceEvent> whole;
    std::vector<kestrum::TraceEvent> kept;
};
Requests read_all(std::string_view text, const kestrum::RequestTypes& types, const kestrum::FieldSelection* kept_args) {
    Requests requests{read_requests(text, &types), read_requests(text, &types, kept_args)};
    const std::vector<kestrum::TraceEvent> plain = read_requests(text);
    const std::string detail = shown(text);
    if (plain.size() != requests.whole.size() || plain.size() != requests.kept.size()) {
        fail("typed reading refused what plain reading took", detail);
    }
    for (std::size_t k = 0; k < plain.size(); ++k) {
        const kestrum::TraceEvent& read = requests.whole[k];
        if (requests.kept[k].request_context != read.request_context) {
            fail("a request built for a kept history has another context", detail);
        }
        const kestrum::Value* input = request_input(read, detail);
        const kestrum::Value* plain_input = request_input(plain[k], detail);
        if (const TypedInputAction* action = typed_input_action(read)) {
            check_typed_input(*action, plain_input, input, detail);
        }
        const kestrum::RequestTypes::Declared* declared = types.action(read.action_path, read.action_id);
        if (declared != nullptr && declared->reading) {
            if (const kestrum::InputReading* reading = declared->reading->field(kestrum::INPUT_ATTRIBUTE)) {
                check_plain_sets(*reading, plain_input, input, detail);
            }
        }
    }
    return requests;
}

// The fixed policies' `@same` groups: policy ids by group.
using SameGroups = std::map<std::string, std::vector<std::string>>;

SameGroups same_groups(const kestrum::CompiledProgram& program) {
    SameGroups groups;
    for (const cedar::Policy& policy : program.policy_set.policies()) {
        const auto group = policy.annotations().find("same");
        if (group != policy.annotations().end()) groups[group->second].push_back(policy.id());
    }
    if (groups.size() != 3) fail("fixture policies lost their @same groups", std::to_string(groups.size()));
    return groups;
}

// A decided request's reasons name every forbid that holds: of each group,
// all or none. A response with errors may leave a policy out.
void check_same_groups(const SameGroups& groups, const std::optional<kestrum::Response>& response,
                       std::size_t event, std::string_view text) {
    if (!response || !response->errors.empty()) return;
    for (const auto& [group, ids] : groups) {
        const auto holds = [&response](const std::string& id) {
            return std::any_of(response->reasons.begin(), response->reasons.end(),
                               [&id](const auto& reason) { return reason.first == id; });
        };
        const auto held = static_cast<std::size_t>(std::count_if(ids.begin(), ids.end(), holds));
        if (held != 0 && held != ids.size()) {
            fail("policies reading one typed value two ways disagree",
                 fmt::format("`{}`, event {}: {} of {} hold\n{}", group, event, held, ids.size(), shown(text)));
        }
    }
}

void authorize_kept(const kestrum::CompiledProgram& program, const Requests& requests, std::string_view text,
                    const SameGroups* groups = nullptr) {
    kestrum::Authorizer whole = kestrum::Authorizer::create(program);
    kestrum::Authorizer kept = kestrum::Authorizer::create(program, kestrum::HistoryTemporalEngine::Monitors::Fixed);
    kestrum::Authorizer carried = kestrum::Authorizer::create(program, kestrum::HistoryTemporalEngine::Monitors::Fixed);
    const std::string detail = shown(text);
    for (std::size_t k = 0; k < requests.whole.size() && k < MAX_KEPT_EVENTS; ++k) {
        const kestrum::TraceEvent& event = requests.whole[k];
        const auto response = whole.authorize(event);
        if (response != kept.authorize(event)) {
            fail("responses disagree", fmt::format("a history kept to its monitors' reads, after event {}", k));
        }
        if (response != carried.authorize(requests.kept[k])) {
            fail("responses disagree",
                 fmt::format("a history kept to its monitors' reads, requests carrying only what it keeps, "
                             "after event {}", k));
        }
        if (const TypedInputAction* action = typed_input_action(event)) {
            check_fit_response(*action, event, response, detail);
        }
        if (groups != nullptr) check_same_groups(*groups, response, k, text);
    }
}

}  // namespace

void fuzz_one(std::string_view input) {
    static const kestrum::ServiceSchema environment = kestrum::default_service_schema();
    static const kestrum::CompiledProgram fixed = must_compile(LIVE_POLICIES, environment, LIVE_SCHEMA);
    static const kestrum::Authorizer fixed_authorizer =
        kestrum::Authorizer::create(fixed, kestrum::HistoryTemporalEngine::Monitors::Fixed);
    static const bool declared = (check_typed_input_actions(fixed_authorizer.request_types()), true);
    (void)declared;
    static const SameGroups groups = same_groups(fixed);
    const auto parts = split_parts(input, 2);
    if (parts.size() == 1) {
        const Requests requests =
            read_all(parts[0], fixed_authorizer.request_types(), fixed_authorizer.temporal_engine().fields_kept());
        authorize_paired(fixed, requests.whole);
        authorize_kept(fixed, requests, parts[0], &groups);
        return;
    }
    auto program = kestrum::compile(parts[0], environment, LIVE_SCHEMA);
    if (!program) return;
    const kestrum::Authorizer authorizer =
        kestrum::Authorizer::create(*program, kestrum::HistoryTemporalEngine::Monitors::Fixed);
    const Requests requests =
        read_all(parts[1], authorizer.request_types(), authorizer.temporal_engine().fields_kept());
    authorize_paired(*program, requests.whole);
    authorize_kept(*program, requests, parts[1]);
}

}  // namespace fuzz
