/*
 * Type-checks each temporal monitor and collects its findings as offsets in the policy source.
 * check_temporal_monitors computes the window cap once and shares one InputTypes cache across
 * monitors. check_monitor runs the numbered stages in a fixed order, gathering findings relative
 * to the monitor and shifting them by monitor.start at the end. Field-access and typing findings
 * pass through EnvironmentFindings so that the same message from several actions is merged.
 * varies_with_timepoint and collect_predicate_variables walk the condition tree with explicit
 * stacks rather than recursion.
 */
#include "validate/temporal_checker.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "extension/temporal/check.h"
#include "extension/temporal/schema_info.h"
#include "validate/binder_joins.h"
#include "validate/environment_findings.h"
#include "validate/predicate_check.h"
#include "validate/term_checks.h"
#include "validate/type_labels.h"
#include "validate/window_cap.h"

namespace kestrum {

namespace {

// The `{}` takes one of the WHERE_ phrases below, naming the part of the condition that was
// checked.
constexpr std::string_view MSG_DOES_NOT_VARY = "{} does not vary with the current timepoint; it monitors nothing";
constexpr std::string_view WHERE_CONJUNCT = "this `when`/`unless` conjunct";
constexpr std::string_view WHERE_OPERATOR_BODY = "this temporal operator's body";
constexpr std::string_view WHERE_SINCE_LEFT = "the left side of `since`";
constexpr std::string_view WHERE_SINCE_RIGHT = "the right side of `since`";
constexpr std::string_view WHERE_EXISTS_BODY = "the body of the `exists`";
constexpr std::string_view WHERE_AGGREGATE_BODY = "the `where` body of the aggregation";

// The finding takes the span of `node`, which is the body or side being blamed, not the operator
// around it.
void add_does_not_vary(std::string_view where, const TemporalCondition& node, std::vector<NodeFinding>& findings) {
    findings.push_back(node_finding(FindingKind::DoesNotVary, fmt::format(fmt::runtime(MSG_DOES_NOT_VARY), where), node));
}

// A variable varies only if it is in `variables`, and any aggregate counts as varying. An array
// varies if any element does, checked recursively, so [1, x] varies when x is current. All other
// terms, literals among them, do not.
bool operand_varies(const Term& term, const CurrentVariables& variables) {
    if (const auto* variable = std::get_if<Term::Variable>(&term.value)) return variables.contains(variable->name);
    if (std::holds_alternative<Term::AggregateTerm>(term.value)) return true;
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const auto& element : array->elements) {
            if (operand_varies(element, variables)) return true;
        }
    }
    return false;
}

// Looks only at the direct variable arguments of `node` itself; it adds nothing for a node that is
// not a predicate and does not descend into children.
void add_predicate_variables(const TemporalCondition& node, CurrentVariables& variables) {
    if (const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind)) {
        for (const auto& arg : predicate->args) {
            if (const auto* variable = std::get_if<Term::Variable>(&arg.value.value)) variables.insert(variable->name);
        }
    }
}

// The actions of a monitor as found in the schema (absent for an action the
// schema lacks).
std::optional<SchemaActionRef> find_monitor_action(const cedar::Schema& schema, const ActionPair& pair) {
    // An empty first part is passed as nullopt rather than as an empty name.
    return lookup_action(schema, pair.first.empty() ? std::nullopt : std::optional<std::string_view>(pair.first),
                         pair.second);
}

// Offsets relative to the monitor become absolute: start 4, end 9 and offset 100 give 104 to 109.
// Messages are moved out, and `findings` is cleared so the caller can reuse it.
void shift_into(std::vector<TemporalFinding>& out, std::vector<NodeFinding>& findings, std::uint64_t offset) {
    for (auto& finding : findings) {
        out.push_back(
            TemporalFinding{finding.kind, std::move(finding.message), offset + finding.start, offset + finding.end});
    }
    findings.clear();
}

// The labels and the declared labels of an action's `context.input` fields.
struct InputLabels {
    VariableTypes labels;
    VariableTypes declared;
};

// Both maps come back empty when the action has no context, no `input` attribute, or an `input`
// that is not a record; otherwise both are filled for the same field names.
InputLabels input_variable_types(const SchemaActionRef& action) {
    InputLabels out;
    const cedar::RecordType* context = action.action->context.get();
    if (context == nullptr) return out;
    const cedar::ResolvedAttribute* input = context->find("input");
    if (input == nullptr || input->type.kind != cedar::ResolvedType::Kind::Record || !input->type.record) return out;
    for (const auto& [name, attribute] : input->type.record->attributes) {
        out.labels[name] = type_label(attribute.type);
        out.declared[name] = declared_type_label(attribute.type);
    }
    return out;
}

// The `context.input` field labels of each action, computed once per
// validation rather than once per monitor and action.
class InputTypes {
public:
    // try_emplace inserts an empty entry, and the labels are computed only the first time an
    // action's address is seen. The returned reference stays valid because std::map does not move
    // its nodes on later inserts.
    const InputLabels& of(const SchemaActionRef& action) {
        auto [entry, fresh] = by_action_.try_emplace(action.action);
        if (fresh) entry->second = input_variable_types(action);
        return entry->second;
    }

private:
    std::map<const cedar::SchemaAction*, InputLabels> by_action_;
};

// True if any pin targets the context.
bool pins_context(const std::vector<EventPin>& pins) {
    return std::any_of(pins.begin(), pins.end(), [](const EventPin& pin) { return pin.target == PinTarget::Context; });
}

// Where a condition's look-backs meet the context pins, in walk order: each
// predicate whose event pins a context value, with that event's pins. A
// condition without predicates still looks back under the pins every event
// declares (`universal`), which its first look-back stands for.
std::vector<std::pair<const TemporalCondition*, const std::vector<EventPin>*>> context_pinned_places(
    const TemporalCondition& condition, const std::vector<ExpandedEvent>& events,
    const std::vector<EventPin>& universal) {
    std::vector<std::pair<const TemporalCondition*, const std::vector<EventPin>*>> out;
    bool any_predicate = false;
    const TemporalCondition* first_look_back = nullptr;
    // The first look-back is the first Formerly, Previous or Since node in walk order.
    for_each_node(condition, [&](const TemporalCondition& node) {
        if (first_look_back == nullptr && (std::holds_alternative<TemporalCondition::Formerly>(node.kind) ||
                                           std::holds_alternative<TemporalCondition::Previous>(node.kind) ||
                                           std::holds_alternative<TemporalCondition::Since>(node.kind))) {
            first_look_back = &node;
        }
        const auto* predicate = std::get_if<TemporalCondition::Predicate>(&node.kind);
        if (predicate == nullptr) return;
        any_predicate = true;
        const ExpandedEvent* event = find_predicate_event(*predicate, events);
        // A predicate whose event is not found, or whose event pins nothing in the context, adds
        // no place.
        if (event != nullptr && pins_context(event->pins)) out.emplace_back(&node, &event->pins);
    });
    // The universal pins apply only when the condition has no predicate at all but does have a
    // look-back.
    if (!any_predicate && first_look_back != nullptr && pins_context(universal)) {
        out.emplace_back(first_look_back, &universal);
    }
    return out;
}

// The stage order fixes the order of the output. Stages 1 and 2 write straight to `out`; the later
// stages gather into `findings`, which is shifted into `out` at the end.
void check_monitor(const TemporalMonitor& monitor, const CheckContext& context, std::int64_t cap_seconds,
                   InputTypes& input_types, std::vector<TemporalFinding>& out) {
    const TemporalCondition& condition = monitor.condition;
    const cedar::Schema& schema = context.schema;

    // 1. Predicates name declared events and fields.
    if (auto found = check_event_predicates(condition, context.expanded_events.events)) {
        // This finding spans the whole monitor, so it is placed directly and not shifted from a
        // node.
        out.push_back(TemporalFinding{found->kind, std::move(found->message), monitor.start, monitor.end});
    }

    // 2. Window caps go out ahead of the monitor's other findings.
    std::vector<NodeFinding> windows;
    for_each_node(condition, [&](const TemporalCondition& node) {
        check_window_cap(node, context.expanded_events.max_window, cap_seconds, windows);
    });
    // The window findings are shifted now, so they come before every later finding of this
    // monitor.
    shift_into(out, windows, monitor.start);

    std::vector<NodeFinding> findings;

    // 3. Entity literals.
    for_each_node(condition, [&](const TemporalCondition& node) {
        for (const Term* term : node_terms(node)) check_entity_literal(*term, schema, node, findings);
    });

    // The environments of each action of the monitor, in its order; absent
    // for an action the schema lacks or the scope leaves none.
    std::vector<std::optional<SchemaActionRef>> actions;
    std::vector<std::optional<ActionEnvironments>> environments;
    // `actions` and `environments` stay index-aligned, with one entry for each monitor action even
    // when the schema lacks it.
    for (const auto& pair : monitor.actions) {
        actions.push_back(find_monitor_action(schema, pair));
        environments.push_back(actions.back() ? action_environments(*actions.back(), monitor.principal_filter,
                                                                    monitor.resource_filter)
                                              : std::nullopt);
    }

    // 4. Field access, for every action in scope, one finding for those
    //    alike; then the pin targets that action's requests may lack, once
    //    per place.
    const auto pinned = context_pinned_places(condition, context.expanded_events.events, context.universal_pins);
    // Keyed by message and start offset, so the same pin finding produced by several actions is
    // kept once.
    std::set<std::pair<std::string, std::uint64_t>> pins_seen;
    EnvironmentFindings by_action(findings);
    for (std::size_t k = 0; k < actions.size(); ++k) {
        // Actions missing from the schema, or left with no environments, are skipped here; an
        // entry in `environments` implies one in `actions`.
        if (!environments[k]) continue;
        const SchemaActionRef& action = *actions[k];
        // Each action's environments are given to by_action before that action's access findings
        // are added.
        by_action.judge(&*environments[k]);
        std::vector<NodeFinding> access;
        for_each_node(condition, [&](const TemporalCondition& node) {
            for (const Term* term : node_terms(node)) {
                check_field_access(*term, action, monitor.principal_filter, monitor.resource_filter, node, access,
                                   &*environments[k]);
            }
        });
        for (NodeFinding& finding : access) by_action.add(std::move(finding));
        std::vector<NodeFinding> pin_findings;
        for (const auto& [node, pins] : pinned) check_pin_targets(*pins, action, *node, pin_findings);
        for (auto& finding : pin_findings) {
            if (pins_seen.emplace(finding.message, finding.start).second) findings.push_back(std::move(finding));
        }
    }
    // Called once, after every action has been added.
    by_action.name_environments();

    // 5. Every top-level conjunct varies with the current timepoint.
    CurrentVariables current;
    // collect_predicate_variables adds variables only for the children it visits, so the root
    // predicate's own variables come from this call.
    add_predicate_variables(condition, current);
    collect_predicate_variables(condition, current);
    // varies_with_timepoint may already add findings for inner bodies; this adds one more for a
    // top-level conjunct that does not vary as a whole.
    for (const TemporalCondition* conjunct : flatten_conjunction(condition)) {
        if (!varies_with_timepoint(*conjunct, current, findings)) {
            add_does_not_vary(WHERE_CONJUNCT, *conjunct, findings);
        }
    }

    // 6. Typing, once per action; a message at one place is kept once. A
    // finding that holds in some environments only names them, with the
    // types it meets there.
    EnvironmentFindings by_environment(findings);
    // The memo is shared by every action of this monitor.
    LabelMemo memo;
    for (std::size_t k = 0; k < actions.size(); ++k) {
        const std::optional<SchemaActionRef>& action = actions[k];
        // Unlike stage 4, an action missing from the schema is still typed, with empty labels and
        // a null environment; only an action that is found but has no environments is skipped.
        if (action && !environments[k]) continue;
        const ActionEnvironments* in = environments[k] ? &*environments[k] : nullptr;
        by_environment.judge(in);
        const InputLabels* input = action ? &input_types.of(*action) : nullptr;
        ScopeLabels scope(input ? input->labels : VariableTypes{}, input ? input->declared : VariableTypes{});
        std::vector<NodeFinding> typing;
        TypingContext typing_context{schema, scope.labels(), action, monitor.principal_filter,
                                     monitor.resource_filter, typing, &scope.declared(), in, &memo};
        // The joins see each node with the labels in scope there, and their findings are appended
        // after the node type checks.
        BinderJoins joins(typing_context);
        // Each use of a name has the labels of the nearest binder of it around the use.
        for_each_node_in_scope(condition, scope, [&](const TemporalCondition& node, const ScopeLabels& in_scope) {
            check_condition_types(node, typing_context);
            joins.visit(node, in_scope);
        });
        for (NodeFinding& finding : joins.take()) typing.push_back(std::move(finding));
        for (auto& finding : typing) {
            // Labels are the action's: a finding not narrowed further holds
            // in each of its environments.
            if (in != nullptr && finding.where.empty()) finding.where.push_back(whole_action(*in));
            by_environment.add(std::move(finding));
        }
    }
    by_environment.name_environments();

    // 7. Sums add up `Long` variables only.
    BinderScope binders;
    // Uses its own binder scope, separate from the typing labels, to judge each summand.
    for_each_node_in_scope(condition, binders, [&](const TemporalCondition& node, const BinderScope& in_scope) {
        for (const Term* term : node_terms(node)) check_sum_summand(*term, in_scope, findings);
    });

    // 8. Into the policy source.
    shift_into(out, findings, monitor.start);
}

}  // namespace

std::vector<TemporalFinding> check_temporal_monitors(const std::vector<TemporalMonitor>& monitors,
                                                     const CheckContext& context) {
    std::vector<TemporalFinding> out;
    // The cap depends only on the expanded events, so it is computed once for all monitors.
    const std::int64_t cap_seconds = window_cap_seconds(context.expanded_events.max_window);
    InputTypes input_types;
    // Monitors append to `out` in order, and the InputTypes cache carries over from one monitor to
    // the next.
    for (const auto& monitor : monitors) check_monitor(monitor, context, cap_seconds, input_types, out);
    return out;
}

// A depth-first walk with an explicit stack that adds each visited child's predicate variables. It
// descends into both sides of `&&`, `||` and `since`, into the bodies of past-time operators and
// `exists`, and into refinement bases, but never below `!` or into comparisons. The root itself is
// not added.
void collect_predicate_variables(const TemporalCondition& condition, CurrentVariables& current_variables) {
    using C = TemporalCondition;
    std::vector<const TemporalCondition*> stack{&condition};
    while (!stack.empty()) {
        const TemporalCondition* node = stack.back();
        stack.pop_back();
        const auto take = [&](const Box<TemporalCondition>& child) {
            if (!child) return;
            add_predicate_variables(*child, current_variables);
            stack.push_back(child.get());
        };
        std::visit(
            [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, C::And> || std::is_same_v<K, C::Or> || std::is_same_v<K, C::Since>) {
                    take(k.left);
                    take(k.right);
                } else if constexpr (std::is_same_v<K, C::Formerly> || std::is_same_v<K, C::Previous> ||
                                     std::is_same_v<K, C::Exists>) {
                    take(k.body);
                } else if constexpr (std::is_same_v<K, C::Refine>) {
                    take(k.base);
                }
            },
            node->kind);
    }
}

// An explicit state machine rather than recursion. `&&` varies if either side does and `||` only
// if both do, so `a || c` with a constant `c` is false. `!` and refinement pass on their child's
// result. Past-time operators, `since` and `exists` always count as varying but report a body that
// does not. A comparison varies if either operand does.
bool varies_with_timepoint(const TemporalCondition& condition, const CurrentVariables& current_variables,
                           std::vector<NodeFinding>& findings) {
    using C = TemporalCondition;
    // An explicit stack of frames: `stage` counts the children already
    // evaluated, `result` carries the value of the child that just finished.
    struct Frame {
        const TemporalCondition* node;
        // This may point at a parent frame's owned set. It stays valid as the vector grows,
        // because only the unique_ptr moves, not the set it holds.
        const CurrentVariables* variables;
        std::unique_ptr<CurrentVariables> owned;  // a scope this frame opened for a child
        int stage = 0;
        bool acc = false;
        const TemporalCondition* pending = nullptr;  // the aggregate body being evaluated
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{&condition, &current_variables, nullptr});
    bool result = false;

    const auto push = [&](const TemporalCondition* child, const CurrentVariables* variables) {
        stack.push_back(Frame{child, variables, nullptr});
    };
    // Pops the frame and leaves its value in `result` for the parent, which reads it on the next
    // pass of the loop.
    const auto finish = [&](bool value) {
        result = value;
        stack.pop_back();
    };

    while (!stack.empty()) {
        // The reference is taken again on each pass, because a push can reallocate the stack.
        Frame& frame = stack.back();
        const TemporalCondition& node = *frame.node;
        const CurrentVariables* variables = frame.variables;
        if (const auto* k = std::get_if<C::And>(&node.kind)) {
            if (frame.stage == 0) {
                frame.stage = 1;
                push(k->left.get(), variables);
            } else if (frame.stage == 1) {
                // The left side's value is kept before the right side is pushed, since the right
                // side will overwrite `result`.
                frame.acc = result;
                frame.stage = 2;
                push(k->right.get(), variables);
            } else {
                finish(frame.acc || result);
            }
        } else if (const auto* k = std::get_if<C::Or>(&node.kind)) {
            if (frame.stage == 0) {
                frame.stage = 1;
                push(k->left.get(), variables);
            } else if (frame.stage == 1) {
                frame.acc = result;
                frame.stage = 2;
                push(k->right.get(), variables);
            } else {
                finish(frame.acc && result);
            }
        } else if (const auto* k = std::get_if<C::Not>(&node.kind)) {
            // The post-increment makes the first visit push the child and the second visit finish
            // with the child's value.
            if (frame.stage++ == 0) {
                push(k->body.get(), variables);
            } else {
                finish(result);
            }
        } else if (const auto* k = std::get_if<C::Refine>(&node.kind)) {
            if (frame.stage++ == 0) {
                push(k->base.get(), variables);
            } else {
                finish(result);
            }
        } else if (std::holds_alternative<C::Formerly>(node.kind) || std::holds_alternative<C::Previous>(node.kind)) {
            const TemporalCondition* body = std::holds_alternative<C::Formerly>(node.kind)
                                                ? std::get<C::Formerly>(node.kind).body.get()
                                                : std::get<C::Previous>(node.kind).body.get();
            if (frame.stage++ == 0) {
                push(body, variables);
            } else {
                // The operator itself still counts as varying; only its body is reported.
                if (!result) add_does_not_vary(WHERE_OPERATOR_BODY, *body, findings);
                finish(true);
            }
        } else if (const auto* k = std::get_if<C::Since>(&node.kind)) {
            if (frame.stage == 0) {
                frame.stage = 1;
                push(k->left.get(), variables);
            } else if (frame.stage == 1) {
                if (!result) add_does_not_vary(WHERE_SINCE_LEFT, *k->left, findings);
                frame.stage = 2;
                push(k->right.get(), variables);
            } else {
                if (!result) add_does_not_vary(WHERE_SINCE_RIGHT, *k->right, findings);
                finish(true);
            }
        } else if (const auto* k = std::get_if<C::Exists>(&node.kind)) {
            if (frame.stage++ == 0) {
                // The body is evaluated with a copy of the variables plus the binder's name, so
                // uses of the binder count as current.
                frame.owned = std::make_unique<CurrentVariables>(*variables);
                frame.owned->insert(k->binder.slot.name());
                push(k->body.get(), frame.owned.get());
            } else {
                if (!result) add_does_not_vary(WHERE_EXISTS_BODY, *k->body, findings);
                finish(true);
            }
        } else if (const auto* k = std::get_if<C::Compare>(&node.kind)) {
            // Coming back from an aggregate body: report it if it did not vary, then move on to
            // the next operand.
            if (frame.pending != nullptr) {
                if (!result) add_does_not_vary(WHERE_AGGREGATE_BODY, *frame.pending, findings);
                frame.pending = nullptr;
                ++frame.stage;
            }
            // Evaluate the body of the next aggregate operand, if any is left.
            bool pushed = false;
            while (frame.stage < 2) {
                // Stage 0 is the left operand and stage 1 the right; operands without an aggregate
                // body are skipped.
                const Term& operand = frame.stage == 0 ? k->left : k->right;
                const TemporalCondition* body = aggregate_body(operand);
                if (body == nullptr) {
                    ++frame.stage;
                    continue;
                }
                const CurrentVariables* body_variables = variables;
                const auto& aggregate = *std::get<Term::AggregateTerm>(operand.value).aggregate;
                // Only a sum with a named binder adds a variable; other aggregates evaluate their
                // body with the frame's own variables.
                if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
                    // Reassigning this for the right operand drops the left operand's set, whose
                    // body has already finished.
                    frame.owned = std::make_unique<CurrentVariables>(*variables);
                    if (sum->bound_var.kind == BinderSlot::Kind::Name) frame.owned->insert(sum->bound_var.text);
                    body_variables = frame.owned.get();
                }
                frame.pending = body;
                pushed = true;
                push(body, body_variables);  // invalidates `frame`
                break;
            }
            if (!pushed) {
                // The operands are judged with the frame's variables, not a sum's widened set, and
                // an aggregate operand counts as varying.
                finish(operand_varies(k->left, *variables) || operand_varies(k->right, *variables));
            }
        } else {
            finish(true);  // predicate, `tp`, macro call, sigil
        }
    }
    // Holds the value of the root frame's last finish.
    return result;
}

}  // namespace kestrum
