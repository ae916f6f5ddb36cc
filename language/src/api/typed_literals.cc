// Typing of string literals against the policy schema (see typed_literals.h).
#include "api/typed_literals.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "event_schema/expand.h"
#include "interpreter/request.h"
#include "interpreter/value.h"

namespace kestrum {
namespace {

// The type's name where its values are written as strings, else empty.
std::string_view literal_type_name(std::string_view name) {
    return is_string_read_extension(name) ? name : std::string_view();
}

// The type declared at `path` inside `record`; nullptr when a segment is not
// declared or a type on the way is not a record.
const cedar::ResolvedType* declared_at(const cedar::RecordType& record, std::span<const std::string> path) {
    const cedar::RecordType* level = &record;
    const cedar::ResolvedType* type = nullptr;
    for (const std::string& segment : path) {
        if (level == nullptr) return nullptr;
        const cedar::ResolvedAttribute* attribute = level->find(segment);
        if (attribute == nullptr) return nullptr;
        type = &attribute->type;
        level = type->kind == cedar::ResolvedType::Kind::Record ? type->record.get() : nullptr;
    }
    return type;
}

// The literal type every record that declares `path` declares it as; empty
// when one declares another type, or none declares it.
std::string_view agreed_type(std::span<const cedar::RecordType* const> records, std::span<const std::string> path) {
    std::optional<std::string_view> agreed;
    for (const cedar::RecordType* record : records) {
        const cedar::ResolvedType* type = declared_at(*record, path);
        if (type == nullptr) continue;
        const std::string_view name =
            type->kind == cedar::ResolvedType::Kind::Extension ? literal_type_name(type->name) : std::string_view();
        if (agreed && *agreed != name) return {};
        agreed = name;
    }
    return agreed.value_or(std::string_view());
}

// Reads the literal as a value of `type` by the request reader.
void mark(Term::Str& literal, std::string_view type) {
    literal.declared_type = std::string(type);
    literal.extension.reset();
    const auto value = read_extension(Value::of_str(literal.text), type);
    if (const Value::Extension* extension = value ? value->if_extension() : nullptr) {
        literal.extension =
            Term::ExtensionText{std::string(extension->function()), extension->text(), extension->value()};
    }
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
    return literal_type_name(named->segments.back());
}

// What the conditions of one monitor read their fields against.
class Typing {
public:
    Typing(const std::vector<ActionPair>& actions, const cedar::Schema& schema) : actions_(actions), schema_(schema) {}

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
    const std::vector<ActionPair>& actions_;
    const cedar::Schema& schema_;
    // What the monitor's actions declare, gathered when a comparison first
    // needs it: most conditions compare no literal with a field.
    struct Declared {
        std::vector<const cedar::RecordType*> contexts;
        std::vector<const cedar::RecordType*> principals;  // attributes of each principal type
        std::vector<const cedar::RecordType*> resources;
    };
    std::optional<Declared> declared_;
    std::deque<Frame> frames_;  // stable: frames point at their outer ones

    const Declared& declared() {
        if (declared_) return *declared_;
        Declared out;
        std::vector<cedar::EntityType> principals;
        std::vector<cedar::EntityType> resources;
        for (const auto& [namespace_text, id] : actions_) {
            auto type = cedar::Name::parse(namespace_text.empty() ? "Action" : namespace_text + "::Action");
            if (!type) continue;
            const cedar::SchemaAction* action = schema_.action(cedar::EntityUid{*std::move(type), id, {}});
            if (action == nullptr) continue;
            out.contexts.push_back(action->context.get());
            principals.insert(principals.end(), action->principal_types.begin(), action->principal_types.end());
            resources.insert(resources.end(), action->resource_types.begin(), action->resource_types.end());
        }
        out.principals = attribute_records(principals);
        out.resources = attribute_records(resources);
        return declared_.emplace(std::move(out));
    }

    std::vector<const cedar::RecordType*> attribute_records(std::vector<cedar::EntityType>& types) const {
        std::sort(types.begin(), types.end());
        types.erase(std::unique(types.begin(), types.end()), types.end());
        std::vector<const cedar::RecordType*> records;
        for (const cedar::EntityType& type : types) {
            if (const cedar::SchemaEntityType* declared = schema_.entity_type(type)) {
                records.push_back(declared->attributes.get());
            }
        }
        return records;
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
        const cedar::RecordType* context = action->context.get();
        for (NamedArg& arg : predicate.args) {
            auto* literal = std::get_if<Term::Str>(&arg.value.value);
            if (literal == nullptr) continue;
            const std::string_view declared = agreed_type(std::span(&context, 1), arg.path_segments());
            if (!declared.empty()) mark(*literal, declared);
        }
    }

    void type_operand(Term& operand, const Term& other, const Frame* scope) {
        auto* literal = std::get_if<Term::Str>(&operand.value);
        if (literal == nullptr) return;
        const std::string_view declared = declared_type_of(other, scope);
        if (!declared.empty()) mark(*literal, declared);
    }

    std::string_view declared_type_of(const Term& term, const Frame* scope) {
        if (const auto* field = std::get_if<Term::ContextField>(&term.value)) {
            return agreed_type(declared().contexts, field->path);
        }
        if (const auto* field = std::get_if<Term::ScopeField>(&term.value)) {
            if (field->path.size() < 2) return {};
            const std::span<const std::string> attribute(field->path.begin() + 1, field->path.end());
            if (field->path.front() == "principal") return agreed_type(declared().principals, attribute);
            if (field->path.front() == "resource") return agreed_type(declared().resources, attribute);
            return {};
        }
        if (const auto* variable = std::get_if<Term::Variable>(&term.value)) {
            for (const Frame* frame = scope; frame != nullptr; frame = frame->outer) {
                if (frame->name == variable->name) return frame->type;
            }
        }
        return {};
    }
};

}  // namespace

void type_string_literals(TemporalCondition& condition, const std::vector<ActionPair>& actions,
                          const cedar::Schema& schema) {
    Typing(actions, schema).run(condition);
}

void type_string_literals(std::vector<TemporalMonitor>& monitors, const cedar::Schema& schema) {
    for (TemporalMonitor& monitor : monitors) type_string_literals(monitor.condition, monitor.actions, schema);
}

}  // namespace kestrum
