// The assembly half of the build: the base schema is read and augmented with
// the context attributes lowering hoisted, monitors get their actions, pin
// arguments and (under universal pins) their time-point form, provider calls
// their declarations, and the augmented schema is checked.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#include "api/assemble.h"
#include "api/typed_literals.h"
#include "base/join.h"
#include "cedarify/action_scope.h"
#include "cedarify/schema_augment.h"
#include "event_schema/relativize.h"

namespace kestrum {
namespace {

// Builds a Cedarify error with no source span, for failures that belong to the schema or the
// program as a whole rather than to one policy's text.
Error unlocated_cedarify(std::string message) {
    return cedarify_error(CedarifyError{std::move(message), std::nullopt});
}

// Linear scan for the first expanded event whose action id, event kind and action path all equal
// the predicate's. It returns nullptr when none matches, and attach_pin_arguments then leaves that
// predicate's arguments untouched.
const ExpandedEvent* find_event(const std::vector<ExpandedEvent>& events,
                                const TemporalCondition::Predicate& predicate) {
    for (const ExpandedEvent& event : events) {
        if (event.action_id == predicate.action_id && event.kind == predicate.event_kind &&
            event.action_path == predicate.action_path) {
            return &event;
        }
    }
    return nullptr;
}

// Turns one pin into a named argument. The name is the pin's field path joined with dots, so
// {"request","id"} gives "request.id". The value is a context field term when the pin targets the
// context, and a scope field term for any other target.
NamedArg pin_argument(const EventPin& pin) {
    Term target;
    if (pin.target == PinTarget::Context) {
        target.value = Term::ContextField{pin.target_path};
    } else {
        target.value = Term::ScopeField{pin.target_path};
    }
    return NamedArg{base::join(pin.field_path, "."), std::move(target)};
}

// The body of a `sum` or `count` operand of a comparison.
TemporalCondition* aggregate_body(Term& term) {
    // Only a present Sum or Count aggregate yields a body. Any other term, an empty aggregate or
    // another aggregate kind gives nullptr, which the caller's push skips.
    auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value);
    if (!aggregate || !aggregate->aggregate) return nullptr;
    if (auto* sum = std::get_if<Aggregate::Sum>(&aggregate->aggregate->kind)) return sum->body.get();
    if (auto* count = std::get_if<Aggregate::Count>(&aggregate->aggregate->kind)) return count->body.get();
    return nullptr;
}

// The id of the monitor's policy: its key is "{policy_id}__temporal_{n}".
std::string_view policy_of(const TemporalMonitor& monitor) {
    const std::string_view key = monitor.key;
    // rfind takes the last marker, so the numbered suffix is always the part cut off. With no
    // marker, rfind gives npos, std::min clamps it to the key's size and the whole key is
    // returned. For example, "policy_3__temporal_0" gives "policy_3". The view points into
    // monitor.key and lives only as long as it.
    return key.substr(0, std::min(key.rfind("__temporal_"), key.size()));
}

// Orders action scopes, for resolving each distinct one once.
struct ScopeOrder {
    // A strict weak order for std::map. Scopes of different alternatives order by variant index.
    // Two One scopes order by namespace text, then action; two List scopes order lexicographically
    // by their action lists. Two scopes of any other same alternative compare equal, so they share
    // one map entry and are resolved once.
    bool operator()(const ActionScope& a, const ActionScope& b) const {
        if (a.value.index() != b.value.index()) return a.value.index() < b.value.index();
        if (const auto* x = std::get_if<ActionScope::One>(&a.value)) {
            const auto& y = std::get<ActionScope::One>(b.value);
            return std::tie(x->namespace_text, x->action) < std::tie(y.namespace_text, y.action);
        }
        if (const auto* x = std::get_if<ActionScope::List>(&a.value)) {
            return x->actions < std::get<ActionScope::List>(b.value).actions;
        }
        return false;
    }
};

// The actions of every scope, each distinct scope resolved once: the monitors
// of one policy share its scope, and so do all unscoped policies, whose scope
// is every action of a possibly large schema.
template <typename Site>
std::expected<void, std::string> resolve_scopes(const cedar::SchemaFragment& fragment, std::vector<Site>& sites) {
    // Keyed by the scope itself. Later sites with an equal scope reuse the actions resolved for
    // the first one.
    std::map<ActionScope, std::vector<ActionPair>, ScopeOrder> resolved;
    for (Site& site : sites) {
        auto found = resolved.find(site.action_scope);
        if (found == resolved.end()) {
            // A scope is resolved only the first time it is seen. The first failure stops the
            // whole pass, leaving earlier sites' actions already filled in.
            auto actions = resolve_action_scope(fragment, site.action_scope);
            if (!actions) return std::unexpected(std::move(actions.error()));
            found = resolved.emplace(site.action_scope, std::move(*actions)).first;
        }
        // Copy assignment: each site gets its own vector, so one site's actions can later be moved
        // from without touching another's (assemble_program moves call.actions).
        site.actions = found->second;
    }
    return {};
}

constexpr std::string_view PROGRAM_NODE_LIMIT_MESSAGE =
    "temporal conditions too large once relativized to the universal pins: more than {} nodes in all monitors, "
    "the limit for {} bytes of policy source and Cedar schema";

// Rewrites every monitor to the universal pins. Each monitor has its own
// budget; all of them share the program's limit and one pin condition, and
// the message says which limit was reached.
std::expected<void, Error> relativize_monitors(std::vector<TemporalMonitor>& monitors,
                                               const std::vector<ExpandedEvent>& events,
                                               const std::vector<EventPin>& universal_pins,
                                               const ExpandedProgram& program, std::uint64_t input_bytes) {
    // The whole program's node cap, shared by all monitors; used counts what has already been
    // built against it.
    const std::uint64_t program_limit = relativized_program_node_limit(input_bytes);
    auto program_limit_reached = [&] {
        return unlocated_cedarify(fmt::format(fmt::runtime(PROGRAM_NODE_LIMIT_MESSAGE), program_limit, input_bytes));
    };
    std::uint64_t used = 0;
    std::shared_ptr<const TemporalCondition> pin_condition;  // built by the first monitor that needs it
    for (TemporalMonitor& monitor : monitors) {
        // A fresh context per monitor. Only the shared pin condition carries over, so it is built
        // at most once across all monitors.
        RelativizationContext relativization{events, universal_pins};
        // A monitor may build up to its own budget, but never more than what remains of the
        // program's cap. For example, a cap of 16,000 with 15,000 used leaves this monitor 1,000
        // nodes, even when its budget is larger.
        relativization.node_limit = std::min(RELATIVIZATION_NODE_BUDGET, program_limit - used);
        relativization.pin_condition = pin_condition;
        auto rewritten = relativize_condition(relativization, monitor.condition);
        // A failure while the monitor's limit was cut below its own budget is reported as the
        // program limit, because the remainder is what ran short.
        if (!rewritten && relativization.node_limit < RELATIVIZATION_NODE_BUDGET) {
            return std::unexpected(program_limit_reached());
        }
        // Otherwise the failure is the monitor's own. It is located at the monitor's span and
        // prefixed with the policy id taken from policy_of.
        if (!rewritten) {
            return std::unexpected(cedarify_error(to_cedarify_error(
                SpannedError{fmt::format("policy `{}`: {}", policy_of(monitor), rewritten.error()), monitor.start,
                             monitor.end},
                program.source)));
        }
        monitor.condition = std::move(*rewritten);
        // nodes_built counts this monitor's rewrite. The pin condition is charged separately
        // below, once.
        used += relativization.nodes_built;
        // The first monitor to build the pin condition hands it on to all later monitors. Its node
        // count is charged once here and the program cap is rechecked.
        if (!pin_condition && relativization.pin_condition) {
            pin_condition = std::move(relativization.pin_condition);
            used += condition_node_count(*pin_condition);
            if (used > program_limit) return std::unexpected(program_limit_reached());
        }
    }
    return {};
}

}  // namespace

// The larger of one monitor's budget and 16 nodes per input byte. For example, 1,000 bytes of
// source and schema give 16,000 nodes unless RELATIVIZATION_NODE_BUDGET is larger, so even a small
// input lets one monitor use its full budget.
std::uint64_t relativized_program_node_limit(std::uint64_t input_bytes) {
    return std::max(RELATIVIZATION_NODE_BUDGET, RELATIVIZED_NODES_PER_INPUT_BYTE * input_bytes);
}

// Each call appends the arguments again, so a condition must pass through here once.
// assemble_program calls it before copying the monitors, so both copies carry the arguments.
void attach_pin_arguments(TemporalCondition& condition, const std::vector<ExpandedEvent>& events) {
    // An explicit stack: operator chains may be arbitrarily long.
    std::vector<TemporalCondition*> pending{&condition};
    auto push = [&pending](TemporalCondition* child) {
        if (child) pending.push_back(child);
    };
    // Visits every node depth first. Visiting order does not matter, since each predicate is
    // handled on its own.
    while (!pending.empty()) {
        TemporalCondition* node = pending.back();
        pending.pop_back();
        std::visit(
            [&](auto& kind) {
                using T = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<T, TemporalCondition::And> || std::is_same_v<T, TemporalCondition::Or> ||
                              std::is_same_v<T, TemporalCondition::Since>) {
                    push(kind.left.get());
                    push(kind.right.get());
                } else if constexpr (std::is_same_v<T, TemporalCondition::Not> ||
                                     std::is_same_v<T, TemporalCondition::Formerly> ||
                                     std::is_same_v<T, TemporalCondition::Previous> ||
                                     std::is_same_v<T, TemporalCondition::Exists>) {
                    push(kind.body.get());
                } else if constexpr (std::is_same_v<T, TemporalCondition::Refine>) {
                    push(kind.base.get());
                } else if constexpr (std::is_same_v<T, TemporalCondition::Compare>) {
                    // A comparison holds sub-conditions only inside sum and count operands.
                    // aggregate_body returns nullptr for plain terms, which push skips.
                    push(aggregate_body(kind.left));
                    push(aggregate_body(kind.right));
                } else if constexpr (std::is_same_v<T, TemporalCondition::Predicate>) {
                    // Only a predicate whose event is found gains arguments, one per pin of that
                    // event, in the event's pin order.
                    if (const ExpandedEvent* event = find_event(events, kind)) {
                        for (const EventPin& pin : event->pins) kind.args.push_back(pin_argument(pin));
                    }
                }
            },
            node->kind);
    }
}

// Candidates come only from the first event's canonical pins. A candidate is kept when every other
// event holds an equal pin (by ==), and the result keeps the first event's pin order. No events
// yield no pins.
std::vector<EventPin> collect_universal_pins(const std::vector<ExpandedEvent>& events) {
    std::vector<EventPin> pins;
    if (events.empty()) return pins;
    for (const EventPin& pin : events.front().pins) {
        if (!is_canonical_pin(pin)) continue;
        // all_of over an empty range is true, so with a single event every canonical pin of it
        // qualifies.
        const bool everywhere = std::all_of(events.begin() + 1, events.end(), [&pin](const ExpandedEvent& event) {
            return std::find(event.pins.begin(), event.pins.end(), pin) != event.pins.end();
        });
        if (everywhere) pins.push_back(pin);
    }
    return pins;
}

std::expected<CompiledProgram, Error> assemble_program(LoweredPolicies lowered, const ExpandedProgram& program,
                                                       std::string_view policy_schema_text) {
    auto fragment = cedar::parse_schema_text(policy_schema_text);
    if (!fragment) return std::unexpected(unlocated_cedarify(fmt::format("parse base schema: {}", fragment.error().message)));

    // Worked on in place inside lowered: scope resolution and augmentation fill in each monitor
    // before the monitors are copied out.
    std::vector<TemporalMonitor>& monitors = lowered.monitors;
    if (auto resolved = resolve_scopes(*fragment, monitors); !resolved) {
        return std::unexpected(unlocated_cedarify(fmt::format("resolve temporal action scope: {}", resolved.error())));
    }
    ContextTypeBudget context_budget;  // one for both augmentations
    // Temporal augmentation runs before the provider scopes are resolved. Provider scopes are
    // therefore resolved against the fragment as the monitors have already augmented it.
    if (auto augmented = augment_temporal_schema(*fragment, monitors, context_budget); !augmented) {
        return std::unexpected(unlocated_cedarify(fmt::format("schema augmentation failed: {}", augmented.error())));
    }
    std::vector<ProviderCall>& calls = lowered.provider_calls;
    if (auto resolved = resolve_scopes(*fragment, calls); !resolved) {
        return std::unexpected(unlocated_cedarify(fmt::format("resolve provider action scope: {}", resolved.error())));
    }
    if (auto augmented = augment_provider_schema(*fragment, calls, context_budget); !augmented) {
        return std::unexpected(
            unlocated_cedarify(fmt::format("provider schema augmentation failed: {}", augmented.error())));
    }

    CompiledProgram out;
    // The fragment is moved into the output here; everything after reads out.schema_fragment
    // instead.
    out.schema_fragment = std::move(*fragment);
    const std::vector<ExpandedEvent>& events = lowered.expanded_events.events;
    // Pin arguments are attached before the copy below, so out.monitors and the later
    // scoped_monitors both carry them.
    for (TemporalMonitor& monitor : monitors) attach_pin_arguments(monitor.condition, events);
    out.policy_set = std::move(lowered.policy_set);
    out.universal_pins = collect_universal_pins(events);
    // A copy: out.monitors may be rewritten to the universal pins, while monitors keeps the form
    // relative to its scope and becomes scoped_monitors.
    out.monitors = monitors;
    // With no universal pins nothing is relativized, and both monitor lists stay equal.
    if (!out.universal_pins.empty()) {
        // The program's node limit is sized by both inputs together.
        const std::uint64_t input_bytes = program.source->size() + policy_schema_text.size();
        if (auto relativized = relativize_monitors(out.monitors, events, out.universal_pins, program, input_bytes);
            !relativized) {
            return std::unexpected(std::move(relativized.error()));
        }
    }
    out.scoped_monitors = std::move(monitors);

    const auto& declarations = program.schema.provider_declarations;
    out.provider_calls.reserve(calls.size());
    // Each call's fields are moved into its resolved form, so calls must not be read after this
    // loop.
    for (ProviderCall& call : calls) {
        ResolvedProviderCall resolved{
            .actions = std::move(call.actions),
            .key = std::move(call.key),
            .path = std::move(call.path),
            .args = std::move(call.args),
            .start = call.start,
            .end = call.end,
            .methods = std::move(call.methods),
            .action_scope = std::move(call.action_scope),
            .span_offset = call.span_offset,
            .declaration = std::nullopt,
        };
        // declarations is optional. With none, or with no entry under the call's provider name
        // (its path joined by "::"), declaration stays empty.
        if (declarations) {
            if (auto found = declarations->find(resolved.provider_name()); found != declarations->end()) {
                resolved.declaration = found->second;
            }
        }
        out.provider_calls.push_back(std::move(resolved));
    }

    // The checked schema is built from the final augmented fragment. A failure here comes back as
    // a Cedar schema error rather than a Cedarify one.
    auto schema = cedar::Schema::from_fragment(out.schema_fragment);
    if (!schema) return std::unexpected(Error(Error::CedarSchema{std::move(schema.error())}));
    out.schema = std::move(*schema);
    // Every road that reads a condition (validation, both evaluators, the
    // partitioned forms) then meets the same typed literals.
    type_string_literals(out.monitors, out.schema);
    type_string_literals(out.scoped_monitors, out.schema);

    // Each event with its decision flag set contributes its kind.
    for (const ExpandedEvent& event : events) {
        if (event.decision) out.decision_kinds.insert(event.kind);
    }
    out.policy_ids = std::move(lowered.policy_ids);
    out.policy_spans = std::move(lowered.policy_spans);
    out.source = program.source;
    out.macro_captures = program.macro_captures;
    // Moved last, once events, a reference into lowered.expanded_events, is no longer read.
    out.expanded_events = std::move(lowered.expanded_events);
    return out;
}

}  // namespace kestrum
