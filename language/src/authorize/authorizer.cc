// Preparing an authorizer and deciding one event with it.
#include "authorize/authorizer.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "api/entry_stack.h"
#include "authorize/cedar_request.h"
#include "authorize/provider_args.h"
#include "base/internal_error.h"
#include "cedar/evaluator.h"
#include "cedar/schema_data.h"
#include "extension/provider/eval.h"

namespace kestrum {

namespace {

constexpr std::string_view TEMPORAL_EVALUATION = "temporal evaluation: {}";
// A backend that leaves a monitor out would silently disable the policy that
// reads it (a `forbid` among them), so the decision fails closed instead.
constexpr std::string_view MONITOR_WITHOUT_RESULT =
    "temporal evaluation: the temporal engine gave no result for monitor `{}`";
constexpr std::string_view CONTEXT_BUILD = "context build: {}";
constexpr std::string_view NO_PRINCIPAL = "decision event has no principal in scope";
constexpr std::string_view NO_RESOURCE = "decision event has no resource in scope";
constexpr std::string_view REQUEST_BUILD = "request build: {}";
// What did not fit, in the words of Cedar's request validation.
constexpr std::string_view REQUEST_MISFIT = "request does not fit the policy schema: {}";
constexpr std::string_view ENTITY_CONFORMANCE = "entity conformance: {}";
constexpr std::string_view SCOPE_ENTITIES = "scope entities: {}";
constexpr std::string_view ACTION_HIERARCHY = "action hierarchy: {}";
constexpr std::string_view BUILT_INS_PREPARE = "the built-in backends never fail to prepare";
// Once an authorizer could not be prepared, or an event could not enter its
// history, no later decision can be trusted: a forbid may hang on that event.
constexpr std::string_view NOT_PREPARED = "not decided: the authorizer could not be prepared ({})";
constexpr std::string_view EVENT_LOST = "not decided: an event could not enter the history ({})";

constexpr std::string_view PROVIDERS_ATTRIBUTE = "providers";

std::string join_segments(const std::vector<std::string>& segments) {
    return fmt::format("{}", fmt::join(segments, "::"));
}

// The scope value when it is an entity.
const Value::Entity* scope_entity(const std::optional<Value>& scope) {
    return scope ? scope->if_entity() : nullptr;
}

std::string action_type(const TraceEvent& event) {
    return event.action_path.empty() ? std::string("Action") : join_segments(event.action_path);
}

// The engine's value of each request-context entry. Values go straight to
// the engine's values; should one of them be a value whose evaluation could
// fail, they are evaluated from expressions, so that the failure and its
// text are the engine's.
std::expected<cedar::RecordMap, cedar::Error> context_inputs(const ValueMap& request_context) {
    cedar::RecordMap inputs;
    for (const auto& [name, value] : request_context) {
        auto converted = cedar_value(value);
        if (!converted) {
            auto evaluated = cedar::context_from_exprs(collect_context_inputs(request_context));
            if (!evaluated) return std::unexpected(evaluated.error());
            return evaluated->fields();
        }
        inputs.emplace_hint(inputs.end(), name, *std::move(converted));
    }
    return inputs;
}

// The request's context entries, the monitors' results, then the providers'
// record; a name given twice fails.
std::expected<cedar::Context, cedar::Error> context_record(cedar::RecordMap inputs,
                                                           const TemporalResults& monitor_results,
                                                           const std::optional<Value>& providers) {
    std::vector<std::pair<std::string, cedar::Value>> values;
    values.reserve(inputs.size() + monitor_results.size() + 1);
    for (auto& [name, value] : inputs) values.emplace_back(name, std::move(value));
    for (const auto& [key, holds] : monitor_results) values.emplace_back(key, cedar::Value(holds));
    if (providers) {
        std::optional<cedar::Value> record = cedar_value(*providers);
        if (!record) {
            auto evaluated =
                cedar::context_from_exprs({{std::string(PROVIDERS_ATTRIBUTE), value_to_cedar(*providers)}});
            if (!evaluated) return std::unexpected(evaluated.error());
            record = evaluated->fields().begin()->second;
        }
        values.emplace_back(PROVIDERS_ATTRIBUTE, *std::move(record));
    }
    return cedar::Context::from_pairs(std::move(values));
}

// The context attributes the engine fills in itself, which no request gives.
std::set<std::string, std::less<>> engine_attributes(const CompiledProgram& program) {
    std::set<std::string, std::less<>> names;
    for (const TemporalMonitor& monitor : program.monitors) names.insert(monitor.key);
    for (const TemporalMonitor& monitor : program.scoped_monitors) names.insert(monitor.key);
    if (!program.provider_calls.empty()) names.emplace(PROVIDERS_ATTRIBUTE);
    return names;
}

}  // namespace

std::vector<EventDescriptor> build_event_descriptors(const std::vector<ExpandedEvent>& events) {
    std::vector<EventDescriptor> descriptors;
    descriptors.reserve(events.size());
    for (const auto& event : events) {
        EventDescriptor descriptor;
        descriptor.action_path = event.action_path;
        descriptor.action_id = event.action_id;
        descriptor.kind = event.kind;
        flatten_event_fields(event.fields, {}, descriptor.fields);
        std::stable_sort(descriptor.fields.begin(), descriptor.fields.end(),
                         [](const FlatField& a, const FlatField& b) { return compare_field_paths(a.path, b.path); });
        descriptor.pins = event.pins;
        descriptor.decision = event.decision;
        descriptors.push_back(std::move(descriptor));
    }
    return descriptors;
}

Authorizer::Authorizer(CompiledProgram program, std::unique_ptr<PolicyEngine> policy_engine,
                       std::unique_ptr<TemporalEngine> temporal_engine,
                       std::unique_ptr<ProviderResolver> provider_resolver)
    : program_(std::move(program)),
      policy_engine_(std::move(policy_engine)),
      temporal_engine_(std::move(temporal_engine)),
      provider_resolver_(std::move(provider_resolver)),
      request_types_(program_.schema, engine_attributes(program_)),
      actions_(cedar::action_store(program_.schema)) {
    for (ResolvedProviderCall& call : program_.provider_calls) {
        order_constant_sets(call.args);
        for (ProviderMethod& method : call.methods) order_constant_sets(method.args);
    }
}

Authorizer::Authorizer(CompiledProgram program, std::unique_ptr<TemporalEngine> temporal_engine, std::string broken)
    : program_(std::move(program)),
      policy_engine_(std::make_unique<CedarPolicyEngine>()),
      temporal_engine_(std::move(temporal_engine)),
      broken_(std::move(broken)) {}

Authorizer Authorizer::create(CompiledProgram program, HistoryTemporalEngine::Monitors monitors) {
    auto prepared = base::run_with_entry_room(
        [&]() -> std::optional<Authorizer> {
            PrepareOptions options;
            options.program = std::move(program);
            options.temporal_engine = std::make_unique<HistoryTemporalEngine>(monitors);
            auto authorizer = prepare(std::move(options));
            if (!authorizer) base::internal_error(std::string(BUILT_INS_PREPARE));
            return *std::move(authorizer);
        },
        [] { return std::optional<Authorizer>(); });
    if (prepared) return *std::move(prepared);
    // Cannot fail, so it denies instead: what it holds is left unwalked.
    return Authorizer(std::move(program), std::make_unique<HistoryTemporalEngine>(monitors),
                      fmt::format(NOT_PREPARED, base::NO_ENTRY_STACK));
}

std::expected<Authorizer, Error> Authorizer::with_options(PrepareOptions options) {
    return run_entry([&] { return prepare(std::move(options)); });
}

std::expected<Authorizer, Error> Authorizer::prepare(PrepareOptions options) {
    std::unique_ptr<PolicyEngine> policy_engine = std::move(options.policy_engine);
    if (!policy_engine) policy_engine = std::make_unique<CedarPolicyEngine>();
    std::unique_ptr<TemporalEngine> temporal_engine = std::move(options.temporal_engine);
    if (!temporal_engine) temporal_engine = std::make_unique<HistoryTemporalEngine>();

    const CompiledProgram& program = options.program;
    if (auto prepared = policy_engine->prepare(program.policy_set, program.schema); !prepared) {
        return std::unexpected(prepared.error());
    }

    const std::vector<TemporalMonitor>* monitors = &program.monitors;
    if (options.partitioned && !program.universal_pins.empty()) {
        if (!temporal_engine->supports_partitioning()) {
            return std::unexpected(Error(Error::PartitioningUnsupported{}));
        }
        temporal_engine->set_partitions(program.universal_pins);
        // Within one partition the pinned fields agree already, so the
        // conditions are used as written, not relativized to the pins.
        monitors = &program.scoped_monitors;
    }

    {
        const std::vector<EventDescriptor> descriptors = build_event_descriptors(program.expanded_events.events);
        if (auto prepared = temporal_engine->prepare(*monitors, program.schema, descriptors); !prepared) {
            return std::unexpected(prepared.error());
        }
    }

    return Authorizer(std::move(options.program), std::move(policy_engine), std::move(temporal_engine),
                      std::move(options.provider_resolver));
}

std::optional<Response> Authorizer::authorize(const TraceEvent& event) {
    if (broken_.empty()) {
        using Answer = std::optional<std::optional<Response>>;
        auto answered =
            base::run_with_entry_room([&] { return Answer(authorize_here(event)); }, [] { return Answer(); });
        if (answered) return *std::move(answered);
    }
    return lose(event.kind, base::NO_ENTRY_STACK);
}

std::optional<Response> Authorizer::lose(std::string_view kind, std::string_view why) {
    if (broken_.empty()) broken_ = fmt::format(EVENT_LOST, why);
    if (!decides(std::string(kind))) return std::nullopt;
    Response denied;
    denied.errors.push_back(broken_);
    return denied;
}

std::optional<Response> Authorizer::authorize_here(const TraceEvent& event) {
    temporal_engine_->observe(event);
    if (!decides(event.kind)) return std::nullopt;
    auto decided = decide(event);
    if (!decided) {
        Response denied;
        denied.errors.push_back(std::move(decided.error()));
        denied.decision = Decision::Deny;
        return denied;
    }
    return *std::move(decided);
}

std::expected<ValueMap, std::string> Authorizer::provider_values(const TraceEvent& event) {
    ValueMap results;
    for (const ResolvedProviderCall& call : program_.provider_calls) {
        auto value = evaluate_provider_call(call, event, provider_resolver_.get());
        if (!value) return std::unexpected(std::move(value.error()));
        results.insert_or_assign(call.key, *std::move(value));
    }
    return results;
}

std::expected<void, std::string> Authorizer::check_request(const cedar::EntityUid& principal,
                                                           const cedar::EntityUid& action,
                                                           const cedar::EntityUid& resource,
                                                           const RequestTypes::Declared* declared,
                                                           const cedar::RecordMap& inputs) const {
    auto scope = cedar::check_request_scope(program_.schema, principal, action, resource);
    if (!scope) return std::unexpected(fmt::format(REQUEST_MISFIT, scope.error().to_string()));
    // Both read the schema's actions, so an action in scope has its context.
    if (declared == nullptr) base::internal_error("a declared action has a context type");
    if (auto fits = cedar::check_request_context(program_.schema, cedar::Value::record(inputs), *declared->context,
                                                   action); !fits) {
        return std::unexpected(fmt::format(REQUEST_MISFIT, fits.error().to_string()));
    }
    return {};
}

std::expected<Response, std::string> Authorizer::decide(const TraceEvent& event) {
    const Value::Entity* principal_entity = scope_entity(event.principal);
    if (principal_entity == nullptr) return std::unexpected(std::string(NO_PRINCIPAL));
    const Value::Entity* resource_entity = scope_entity(event.resource);
    if (resource_entity == nullptr) return std::unexpected(std::string(NO_RESOURCE));

    // Each uid is built once from its parts, not written out and read back.
    auto principal = cedar_uid(principal_entity->type_path, principal_entity->id);
    if (!principal) return std::unexpected(std::move(principal.error()));
    auto action = cedar_uid(action_type(event), event.action_id);
    if (!action) return std::unexpected(std::move(action.error()));
    auto resource = cedar_uid(resource_entity->type_path, resource_entity->id);
    if (!resource) return std::unexpected(std::move(resource.error()));

    auto inputs = context_inputs(event.request_context);
    if (!inputs) return std::unexpected(fmt::format(CONTEXT_BUILD, inputs.error().to_string()));
    const RequestTypes::Declared* declared = request_types_.action(*action);
    // A caller with nothing to give sends no input at all. Where the action
    // requires `input`, that is the empty record, checked like any other and
    // read by the policies; the event in the history stays as it came. An
    // event that carries an input among its fields but not in its context (a
    // trace can write one so) is checked as it is: the policies never read
    // that input, so they must not decide as if it were empty.
    if (declared != nullptr && declared->input_required && !event.args.contains(INPUT_ATTRIBUTE)) {
        inputs->try_emplace(std::string(INPUT_ATTRIBUTE), cedar::Value::record({}));
    }
    // Before anything runs on the request's behalf: no monitor, provider or
    // policy reads a request that does not fit.
    if (auto fits = check_request(*principal, *action, *resource, declared, *inputs); !fits) {
        return std::unexpected(std::move(fits.error()));
    }

    auto monitor_results = temporal_engine_->evaluate_monitors();
    if (!monitor_results) return std::unexpected(fmt::format(TEMPORAL_EVALUATION, monitor_results.error()));
    for (const TemporalMonitor& monitor : program_.monitors) {
        if (!monitor_results->contains(monitor.key)) {
            return std::unexpected(fmt::format(MONITOR_WITHOUT_RESULT, monitor.key));
        }
    }

    std::optional<Value> providers;
    if (!program_.provider_calls.empty()) {
        auto values = provider_values(event);
        if (!values) return std::unexpected(std::move(values.error()));
        providers = Value::of_record(*std::move(values));
    }

    auto context = context_record(*std::move(inputs), *monitor_results, providers);
    if (!context) return std::unexpected(fmt::format(CONTEXT_BUILD, context.error().to_string()));

    auto request = cedar::Request::make(*std::move(principal), *std::move(action), *std::move(resource),
                                        *std::move(context));
    if (!request) return std::unexpected(fmt::format(REQUEST_BUILD, request.error().to_string()));

    std::vector<cedar::Entity> described;
    described.reserve(event.entities.size());
    for (const auto& [uid_text, entry] : event.entities) {
        auto entity = build_entity(uid_text, entry);
        if (!entity) return std::unexpected(std::move(entity.error()));
        described.push_back(*std::move(entity));
    }
    auto store = cedar::entities_with_schema(program_.schema, std::move(described), actions_ ? *actions_ : nullptr);
    if (!store) return std::unexpected(fmt::format(ENTITY_CONFORMANCE, store.error().to_string()));

    if (auto added = store->add(collect_scope_entities(*request, event.entities)); !added) {
        return std::unexpected(fmt::format(SCOPE_ENTITIES, added.error().to_string()));
    }
    // The schema's actions are listed without failure by this engine.
    if (!actions_) return std::unexpected(fmt::format(ACTION_HIERARCHY, actions_.error().to_string()));

    EngineResponse answer = policy_engine_->decide(*request, *store);
    Response response;
    for (auto& id : answer.reasons) {
        const auto it = std::find(program_.policy_ids.begin(), program_.policy_ids.end(), id);
        if (it == program_.policy_ids.end()) continue;
        const auto position = static_cast<std::size_t>(it - program_.policy_ids.begin());
        response.reasons.emplace_back(std::move(id), position);
    }
    response.errors = std::move(answer.errors);
    response.decision = answer.decision;
    return response;
}

}  // namespace kestrum
