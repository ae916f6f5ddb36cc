// Typing of string literals against the policy schema (see typed_literals.h).
#include "api/typed_literals.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/join.h"
#include "event_schema/expand.h"
#include "extension/temporal/schema_info.h"
#include "interpreter/request.h"
#include "interpreter/value.h"

namespace kestrum {
namespace {

// The literal read as a value of `type` by the request reader.
Term::TypedReading reading_as(const std::string& text, std::string_view type) {
    Term::TypedReading reading{std::string(type)};
    const auto value = read_extension(Value::of_str(text), type);
    if (const Value::Extension* extension = value ? value->if_extension() : nullptr) {
        reading.extension =
            Term::ExtensionText{std::string(extension->function()), extension->text(), extension->value()};
    }
    return reading;
}

// Marks the literal as read as `type` wherever it is met.
void mark(Term::Str& literal, std::string_view type) {
    literal.readings = {reading_as(literal.text, type)};
    literal.also_string = false;
    literal.beside.clear();
}

// A binder in scope: its name and the literal type it declares (empty for
// any other type, so that it hides an outer binder of the same name).
struct Frame {
    std::string_view name;
    std::string_view type;
    const Frame* outer = nullptr;
};

std::string_view binder_literal_type(const BinderType& type) {
    const auto* named = std::get_if<BinderType::Named>(&type.value);
    if (named == nullptr || named->segments.empty()) return {};
    // `ipaddr` or `__cedar::ipaddr`.
    if (named->segments.size() == 2 && named->segments.front() != "__cedar") return {};
    if (named->segments.size() > 2) return {};
    return is_string_read_extension(named->segments.back()) ? named->segments.back() : std::string_view();
}

// What the conditions of one monitor read their fields against.
class Typing {
public:
    Typing(const TemporalMonitor& monitor, const cedar::Schema& schema) : monitor_(monitor), schema_(schema) {}

    void run(TemporalCondition& condition) {
        std::vector<std::pair<TemporalCondition*, const Frame*>> pending{{&condition, nullptr}};
        while (!pending.empty()) {
            auto [node, scope] = pending.back();
            pending.pop_back();
            // A shared node (the pin condition relativization builds from the
            // event schema, repeated in every monitor) holds no literal of the
            // policy's; reaching it for writing would give each monitor a copy.
            auto push = [&pending](Box<TemporalCondition>& child, const Frame* in) {
                if (child && !child.is_shared()) pending.emplace_back(child.get(), in);
            };
            std::visit(
                [&](auto& kind) {
                    using T = std::decay_t<decltype(kind)>;
                    using C = TemporalCondition;
                    if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> ||
                                  std::is_same_v<T, C::Since>) {
                        push(kind.left, scope);
                        push(kind.right, scope);
                    } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                         std::is_same_v<T, C::Previous>) {
                        push(kind.body, scope);
                    } else if constexpr (std::is_same_v<T, C::Exists>) {
                        push(kind.body, bind(std::span(&kind.binder, 1), scope));
                    } else if constexpr (std::is_same_v<T, C::Refine>) {
                        push(kind.base, scope);
                    } else if constexpr (std::is_same_v<T, C::Predicate>) {
                        type_arguments(kind);
                    } else if constexpr (std::is_same_v<T, C::Compare>) {
                        type_operand(kind.left, kind.right, scope);
                        type_operand(kind.right, kind.left, scope);
                        for (Term* side : {&kind.left, &kind.right}) {
                            if (auto body = aggregate_body(*side, scope)) push(*body->first, body->second);
                        }
                    }
                },
                node->kind);
        }
    }

private:
    const TemporalMonitor& monitor_;
    const cedar::Schema& schema_;
    // The types a term is declared as over the monitor's environments, by
    // the name the environment binds it by: a comparison asks of few terms,
    // however many literals meet them.
    struct DeclaredTypes {
        std::vector<std::string_view> extension_types;  // in the order first met
        bool also_string = false;
    };
    std::map<std::string, DeclaredTypes, std::less<>> declared_by_term_;
    std::optional<RuleEnvironments> environments_;  // found when a comparison first needs them
    std::deque<Frame> frames_;                      // stable: frames point at their outer ones

    const RuleEnvironments& environments() {
        if (!environments_) {
            environments_.emplace(
                rule_environments(schema_, monitor_.actions, monitor_.principal_filter, monitor_.resource_filter));
        }
        return *environments_;
    }

    // A context field is a question about an action, an attribute about a
    // principal or a resource type: each is asked once per distinct answer.
    const DeclaredTypes& declared_types(const Term& term) {
        std::string key = environment_name(term);
        if (auto found = declared_by_term_.find(key); found != declared_by_term_.end()) return found->second;
        DeclaredTypes out;
        const auto take = [&out](const cedar::ResolvedType* type) {
            if (type == nullptr) return;  // no value there, so no reading
            const std::string_view name = literal_type_of(type);
            if (name.empty()) {
                out.also_string = true;
            } else if (std::ranges::find(out.extension_types, name) == out.extension_types.end()) {
                out.extension_types.push_back(name);
            }
        };
        for (const RequestEnvironment& environment : environments().one_per_answer(term)) {
            take(declared_type_in(environment, term));
        }
        return declared_by_term_.emplace(std::move(key), std::move(out)).first->second;
    }

    const Frame* bind(std::span<const TypedBinder> binders, const Frame* scope) {
        for (const TypedBinder& binder : binders) {
            if (binder.slot.kind != BinderSlot::Kind::Name) continue;
            scope = &frames_.emplace_back(Frame{binder.slot.text, binder_literal_type(binder.ty), scope});
        }
        return scope;
    }

    // The body of an aggregate operand and the scope its binders make.
    std::optional<std::pair<Box<TemporalCondition>*, const Frame*>> aggregate_body(Term& term, const Frame* scope) {
        auto* operand = std::get_if<Term::AggregateTerm>(&term.value);
        if (operand == nullptr || !operand->aggregate) return std::nullopt;
        Aggregate& aggregate = *operand->aggregate;
        if (auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) {
            return std::pair{&sum->body, bind(sum->binders, scope)};
        }
        if (auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) {
            return std::pair{&count->body, bind(count->binders, scope)};
        }
        return std::nullopt;
    }

    void type_arguments(TemporalCondition::Predicate& predicate) {
        const bool any_literal = std::any_of(predicate.args.begin(), predicate.args.end(), [](const NamedArg& arg) {
            return std::holds_alternative<Term::Str>(arg.value.value);
        });
        if (!any_literal) return;
        auto type = cedar::Name::from_segments(predicate.action_path);
        if (!type) return;
        const cedar::SchemaAction* action = schema_.action(cedar::EntityUid{*std::move(type), predicate.action_id, {}});
        if (action == nullptr) return;
        // A predicate's fields are those of its own action's context, in
        // every environment alike.
        const RequestEnvironment own{SchemaActionRef{&schema_, action}};
        for (NamedArg& arg : predicate.args) {
            auto* literal = std::get_if<Term::Str>(&arg.value.value);
            if (literal == nullptr) continue;
            const Term field{Term::ContextField{arg.path_segments()}};
            const std::string_view declared = literal_type_of(declared_type_in(own, field));
            if (!declared.empty()) mark(*literal, declared);
        }
    }

    void type_operand(Term& operand, const Term& other, const Frame* scope) {
        auto* literal = std::get_if<Term::Str>(&operand.value);
        if (literal == nullptr) return;
        if (const auto* variable = std::get_if<Term::Variable>(&other.value)) {
            // The nearest binder of the name around the use.
            for (const Frame* frame = scope; frame != nullptr; frame = frame->outer) {
                if (frame->name != variable->name) continue;
                if (!frame->type.empty()) mark(*literal, frame->type);
                return;
            }
            return;
        }
        if (!std::holds_alternative<Term::ContextField>(other.value) &&
            !std::holds_alternative<Term::ScopeField>(other.value)) {
            return;
        }
        // One reading per type the term is declared as in some environment.
        const DeclaredTypes& declared = declared_types(other);
        std::vector<Term::TypedReading> readings;
        readings.reserve(declared.extension_types.size());
        for (const std::string_view name : declared.extension_types) readings.push_back(reading_as(literal->text, name));
        const bool also_string = declared.also_string;
        literal->readings = std::move(readings);
        literal->also_string = literal->readings.empty() || also_string;
        literal->beside.clear();
        if (literal->readings.size() > 1 || (!literal->readings.empty() && literal->also_string)) {
            literal->beside = environment_name(other);
        }
    }

    // The name the environment binds the term's value by.
    static std::string environment_name(const Term& term) {
        if (const auto* field = std::get_if<Term::ContextField>(&term.value)) {
            return "context." + base::join(field->path, ".");
        }
        return "@" + base::join(std::get<Term::ScopeField>(term.value).path, ".");
    }
};

}  // namespace

void type_string_literals(TemporalMonitor& monitor, const cedar::Schema& schema) {
    Typing(monitor, schema).run(monitor.condition);
}

void type_string_literals(std::vector<TemporalMonitor>& monitors, const cedar::Schema& schema) {
    for (TemporalMonitor& monitor : monitors) type_string_literals(monitor, schema);
}

}  // namespace kestrum
