/*
 * Adds to a Cedar schema fragment the context attributes that lowering hoisted, and makes `output`
 * optional for request validation. Both augment functions first inline action contexts against the
 * shared budget. They then edit each target action's context record in place. The temporal one
 * adds one required Boolean per monitor key on the actions its scope resolves to. The provider one
 * parses a synthesized `__PR` record built from the calls' keys and output types, and copies its
 * attributes into a `providers` record on every action with an appliesTo. with_optional_output
 * works only on copies of its argument.
 */
#include "cedarify/schema_augment.h"

#include <utility>

#include <fmt/format.h>

#include "cedarify/action_scope.h"
#include "cedarify/context_types.h"
#include "request_context.h"

namespace kestrum {
namespace {

using cedar::SchemaType;
using Kind = cedar::SchemaType::Kind;

// The name of the record type the provider fields are parsed as.
constexpr std::string_view PROVIDERS_TYPE = "__PR";

// Makes a record's `output` optional; false when it has none to relax.
bool relax_output(SchemaType& record) {
    // Only a required `output` on a record is relaxed. The false return for a non-record, an
    // absent `output` or an already optional one tells the caller nothing changed.
    if (!record.is_record()) return false;
    const auto output = record.attributes.find(std::string(OUTPUT_ATTRIBUTE));
    if (output == record.attributes.end() || !output->second.required) return false;
    output->second.required = false;
    return true;
}

}  // namespace

// The first pass relaxes the contexts that are records on the copy. If any context is given by
// name, a second copy is inlined only to read that name's record, and the relaxed record is
// written into that action alone.
std::expected<cedar::SchemaFragment, std::string> with_optional_output(const cedar::SchemaFragment& fragment) {
    cedar::SchemaFragment out = fragment;
    bool named = false;
    for (auto& [ns_name, ns] : out.namespaces) {
        for (auto& [action_id, action] : ns.actions) {
            if (!action.applies_to) continue;
            relax_output(action.applies_to->context);
            named = named || action.applies_to->context.reference_name().has_value();
        }
    }
    // With no named context, the first pass is complete and no inlining is done.
    if (!named) return out;
    cedar::SchemaFragment inlined = fragment;
    if (auto done = inline_action_contexts(inlined); !done) return std::unexpected(std::move(done.error()));
    for (auto& [ns_name, ns] : out.namespaces) {
        const cedar::NamespaceDecl* written = inlined.find_namespace(ns_name);
        for (auto& [action_id, action] : ns.actions) {
            // Actions whose namespace, action or appliesTo cannot be found in the inlined copy
            // keep their declared context.
            if (!written || !action.applies_to || !action.applies_to->context.reference_name()) continue;
            const auto found = written->actions.find(action_id);
            if (found == written->actions.end() || !found->second.applies_to) continue;
            SchemaType context = found->second.applies_to->context;
            // The record is assigned only when relaxing changed it, so a named record whose
            // `output` is optional or absent stays a reference.
            if (relax_output(context)) action.applies_to->context = std::move(context);
        }
    }
    return out;
}

std::expected<void, std::string> augment_temporal_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<TemporalMonitor>& monitors) {
    // A fresh budget counts this call alone.
    ContextTypeBudget budget;
    return augment_temporal_schema(fragment, monitors, budget);
}

std::expected<void, std::string> augment_temporal_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<TemporalMonitor>& monitors,
                                                         ContextTypeBudget& budget) {
    // Without monitors the fragment is left untouched, and not even inlined.
    if (monitors.empty()) return {};
    // Inlining comes first so that target contexts are records. A context still given by name
    // afterwards is refused below.
    if (auto inlined = inline_action_contexts(fragment, budget); !inlined) return inlined;
    for (const TemporalMonitor& monitor : monitors) {
        auto actions = resolve_action_scope(fragment, monitor.action_scope);
        if (!actions) return std::unexpected(std::move(actions.error()));
        for (const auto& [ns_name, action_id] : *actions) {
            // The empty name stands for the unnamed namespace and is not parsed.
            if (!ns_name.empty()) {
                if (auto name = cedar::Name::parse(ns_name); !name)
                    return std::unexpected(fmt::format("bad namespace `{}`: {}", ns_name, name.error().message));
            }
            cedar::NamespaceDecl* ns = fragment.find_namespace(ns_name);
            if (!ns) return std::unexpected(fmt::format("namespace `{}` not found in schema", ns_name));
            auto action = ns->actions.find(action_id);
            if (action == ns->actions.end())
                return std::unexpected(fmt::format("action `{}` not found in schema", action_id));
            if (!action->second.applies_to)
                return std::unexpected(fmt::format("action `{}` has no appliesTo", action_id));
            SchemaType& context = action->second.applies_to->context;
            if (context.kind == Kind::CommonRef)
                return std::unexpected(fmt::format(
                    "action `{}` context does not resolve to a record type (an action's context must be a record)",
                    action_id));
            if (!context.is_record())
                return std::unexpected(fmt::format("action `{}` context is not a record type", action_id));
            // Each added attribute costs one unit, charged before it is written. A failure leaves
            // earlier actions already changed.
            if (!budget.take(1))
                return std::unexpected(fmt::format("action `{}`: {}", action_id, context_budget_message()));
            // The attribute is assigned, so an existing attribute with the same key is replaced by
            // a required Boolean.
            context.attributes[monitor.key] =
                cedar::AttributeType{SchemaType::primitive(Kind::Boolean), true, {}};
        }
    }
    return {};
}

std::vector<std::string> provider_record_fields(const std::vector<ProviderCall>& calls) {
    std::vector<std::string> out;
    out.reserve(calls.size());
    // The text depends on the output type rendered at lowering, which is parsed below as schema
    // text.
    for (const ProviderCall& call : calls) out.push_back(fmt::format("{}: {}", call.key, call.output_type));
    return out;
}

std::expected<void, std::string> augment_provider_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<ProviderCall>& calls) {
    ContextTypeBudget budget;
    return augment_provider_schema(fragment, calls, budget);
}

std::expected<void, std::string> augment_provider_schema(cedar::SchemaFragment& fragment,
                                                         const std::vector<ProviderCall>& calls,
                                                         ContextTypeBudget& budget) {
    // Without calls the fragment is left untouched, and not even inlined.
    if (calls.empty()) return {};
    if (auto inlined = inline_action_contexts(fragment, budget); !inlined) return inlined;

    std::vector<ActionPair> targets;
    // Every action with an appliesTo is a target, whatever the calls' action scopes are.
    for (const auto& [ns_name, ns] : fragment.namespaces)
        for (const auto& [action_id, action] : ns.actions)
            if (action.applies_to) targets.emplace_back(ns_name, action_id);

    // Calls `p1_p_0` of Long and `p1_p_1` of Set<String> give `type __PR = { p1_p_0: Long, p1_p_1:
    // Set<String> };`. The doubled braces are fmt escapes for literal braces.
    const std::string text =
        fmt::format("type {} = {{ {} }};", PROVIDERS_TYPE, fmt::join(provider_record_fields(calls), ", "));
    auto parsed = cedar::parse_schema_text(text);
    if (!parsed)
        return std::unexpected(fmt::format("synthesize providers type: {} (from `{}`)", parsed.error().message, text));
    const cedar::NamespaceDecl* unnamed = parsed->find_namespace("");
    if (!unnamed || unnamed->common_types.empty())
        return std::unexpected(std::string("internal: synthesized providers type missing"));
    // Keys and types are written unquoted: a type text that closes the record
    // early could declare other types or attributes. Only the one record
    // holding exactly the call keys is accepted.
    bool exact = parsed->namespaces.size() == 1 && unnamed->common_types.size() == 1 &&
                 unnamed->entity_types.empty() && unnamed->actions.empty() &&
                 unnamed->common_types.begin()->first == PROVIDERS_TYPE;
    // This is read only after the namespace and its one common type are known to exist.
    const SchemaType& record = unnamed->common_types.begin()->second.type;
    if (exact && record.is_record()) {
        // A matching count plus every key present means the record holds exactly the call keys.
        // Calls that share a key cannot pass the count.
        exact = record.attributes.size() == calls.size();
        for (const ProviderCall& call : calls) exact = exact && record.attributes.contains(call.key);
    }
    if (!exact)
        return std::unexpected(fmt::format(
            "synthesize providers type: the provider fields declare more than one record of the call keys (from `{}`)",
            text));
    // `exact` can still hold for a type that is not a record, because the key check runs only for
    // records; this check catches that case.
    if (!record.is_record())
        return std::unexpected(std::string("internal: synthesized providers type is not a record"));
    const auto& provider_attributes = record.attributes;

    for (const auto& [ns_name, action_id] : targets) {
        if (!ns_name.empty()) {
            if (auto name = cedar::Name::parse(ns_name); !name)
                return std::unexpected(fmt::format("bad namespace `{}`: {}", ns_name, name.error().message));
        }
        cedar::NamespaceDecl* ns = fragment.find_namespace(ns_name);
        if (!ns) return std::unexpected(fmt::format("namespace `{}` not found", ns_name));
        auto action = ns->actions.find(action_id);
        if (action == ns->actions.end()) return std::unexpected(fmt::format("action `{}` not found", action_id));
        if (!action->second.applies_to)
            return std::unexpected(fmt::format("action `{}` has no appliesTo", action_id));
        SchemaType& context = action->second.applies_to->context;
        if (context.kind == Kind::CommonRef)
            return std::unexpected(fmt::format(
                "action `{}` context does not resolve to a record type (an action's context must be a record)",
                action_id));
        if (!context.is_record()) return std::unexpected(fmt::format("action `{}` context is not a record", action_id));
        // The record and one attribute per call.
        if (!budget.take(1 + provider_attributes.size()))
            return std::unexpected(fmt::format("action `{}`: {}", action_id, context_budget_message()));
        auto providers = context.attributes.find("providers");
        // A new `providers` attribute is required and holds a copy of the synthesized attributes.
        if (providers == context.attributes.end()) {
            SchemaType type = SchemaType::record();
            type.attributes = provider_attributes;
            context.attributes.emplace("providers", cedar::AttributeType{std::move(type), true, {}});
            continue;
        }
        if (!providers->second.type.is_record())
            return std::unexpected(fmt::format(
                "action `{}` already has a `providers` attribute that is not an inline record; cannot merge "
                "hoisted provider fields into it",
                action_id));
        // An existing inline record keeps its other attributes, and synthesized ones replace any
        // with the same key. The budget is charged in full even when keys already exist.
        for (const auto& [key, attribute] : provider_attributes) providers->second.type.attributes[key] = attribute;
    }
    return {};
}

}  // namespace kestrum
