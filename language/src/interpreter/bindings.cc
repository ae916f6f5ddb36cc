// Building the environment of a decided event, resolving terms against an
// environment, and matching predicates.
//
// A dotted key such as "context.a.b" can be produced twice: by the nested field
// b of the entry a, and by a name that itself contains a dot (the entry "a.b").
// Cedar reads `context.a.b` as the nested field, so paths through dotted names
// are bound first and paths through plain names second: a plain path always
// wins, and among dotted ones the last in name order does.
#include "interpreter/bindings.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "base/internal_error.h"
#include "base/join.h"

namespace kestrum {
namespace {

// Which of the two flattening passes is running.
enum class Pass { DottedNames, PlainNames };

bool has_dot(std::string_view name) { return name.find('.') != std::string_view::npos; }

// One flattening pass over `value` under `key`: every Record field first (in
// name order, at any depth), then the value itself, each inserted only in the
// pass its path belongs to. `dotted` says whether a name on the way to `key`
// contained a dot.
void flatten_pass(Bindings& bindings, std::string key, const Value& value, bool dotted, Pass pass) {
    struct Frame {
        std::string key;
        const Value* value;
        bool dotted;
        ValueMap::const_iterator next;  // next field to visit, for a Record
    };
    auto make_frame = [](std::string key, const Value* value, bool dotted) {
        Frame frame{std::move(key), value, dotted, {}};
        if (const auto* record = value->if_record()) frame.next = record->begin();
        return frame;
    };
    std::vector<Frame> stack;
    stack.push_back(make_frame(std::move(key), &value, dotted));
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto* record = top.value->if_record();
        if (record && top.next != record->end()) {
            const auto& [name, field] = *top.next;
            ++top.next;
            // `top` may move when the stack grows: take what it holds first.
            std::string child_key = top.key + "." + name;
            const bool child_dotted = top.dotted || has_dot(name);
            stack.push_back(make_frame(std::move(child_key), &field, child_dotted));
            continue;
        }
        if (top.dotted == (pass == Pass::DottedNames)) bindings.insert_or_assign(std::move(top.key), *top.value);
        stack.pop_back();
    }
}

// Binds every entry of `entries` under `prefix` + its name, flattened.
void bind_entries(Bindings& bindings, std::string_view prefix, const ValueMap& entries) {
    for (Pass pass : {Pass::DottedNames, Pass::PlainNames}) {
        for (const auto& [name, value] : entries) {
            flatten_pass(bindings, std::string(prefix) + name, value, has_dot(name), pass);
        }
    }
}

std::optional<Value> lookup(const Bindings& bindings, std::string_view key) {
    auto it = bindings.find(key);
    if (it == bindings.end()) return std::nullopt;
    return it->second;
}

}  // namespace

const Value* field_at(const ValueMap& args, std::string_view path) {
    const ValueMap* record = &args;
    const Value* reached = nullptr;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = path.find('.', from);
        const std::string_view segment =
            path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
        if (record == nullptr) return nullptr;  // the value on the way is not a Record
        auto it = record->find(segment);
        if (it == record->end()) return nullptr;
        reached = &it->second;
        if (dot == std::string_view::npos) return reached;
        record = reached->if_record();
        from = dot + 1;
    }
}


namespace {

// Calls `path(p)` for every field path a predicate of `condition` reads and
// `term(t)` for every term that is not an array or an aggregate, at any
// depth, aggregates included. False when the condition holds a form whose
// reads are not known here (a macro left unexpanded).
template <typename OnPath, typename OnTerm>
bool walk_reads(const TemporalCondition& condition, OnPath&& on_path, OnTerm&& on_term) {
    using C = TemporalCondition;
    // Conditions nest as deep as their source allows: walk with a work list.
    std::vector<const C*> conditions{&condition};
    std::vector<const Term*> terms;
    auto add_body = [&](const Box<C>& body) { conditions.push_back(&*body); };
    while (!conditions.empty() || !terms.empty()) {
        if (!terms.empty()) {
            const Term& term = *terms.back();
            terms.pop_back();
            if (const auto* array = std::get_if<Term::Array>(&term.value)) {
                for (const Term& element : array->elements) terms.push_back(&element);
            } else if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
                const auto& kind = aggregate->aggregate->kind;
                if (const auto* sum = std::get_if<Aggregate::Sum>(&kind)) {
                    add_body(sum->body);
                } else if (const auto* count = std::get_if<Aggregate::Count>(&kind)) {
                    add_body(count->body);
                } else {
                    return false;
                }
            } else if (std::holds_alternative<Term::MacroParam>(term.value) ||
                       std::holds_alternative<Term::MacroBinder>(term.value)) {
                return false;
            } else {
                on_term(term);
            }
            continue;
        }
        const C& c = *conditions.back();
        conditions.pop_back();
        const bool known = std::visit(
            [&](const auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, C::Predicate>) {
                    for (const NamedArg& arg : kind.args) {
                        on_path(arg.path);
                        terms.push_back(&arg.value);
                    }
                } else if constexpr (std::is_same_v<K, C::Compare>) {
                    terms.push_back(&kind.left);
                    terms.push_back(&kind.right);
                } else if constexpr (std::is_same_v<K, C::Call> || std::is_same_v<K, C::Sigil> ||
                                     std::is_same_v<K, C::Refine>) {
                    return false;  // left by macro expansion: reads unknown
                } else if constexpr (requires { kind.left; kind.right; }) {
                    add_body(kind.left);
                    add_body(kind.right);
                } else if constexpr (requires { kind.body; }) {
                    add_body(kind.body);
                }
                return true;
            },
            c.kind);
        if (!known) return false;
    }
    return true;
}

}  // namespace

bool append_fields_read(const TemporalCondition& condition, std::vector<std::string>& paths) {
    return walk_reads(condition, [&](const std::string& path) { paths.push_back(path); }, [](const Term&) {});
}

bool append_environment_read(const TemporalCondition& condition, std::vector<std::string>& names) {
    return walk_reads(
        condition, [](const std::string&) {},
        [&](const Term& term) {
            // The names `resolve_term` looks these up by.
            if (const auto* field = std::get_if<Term::ContextField>(&term.value)) {
                names.push_back(fmt::format("context.{}", base::join(field->path, ".")));
            } else if (const auto* scope = std::get_if<Term::ScopeField>(&term.value)) {
                names.push_back(fmt::format("@{}", base::join(scope->path, ".")));
            }
        });
}

void require_position(History history, std::size_t position, std::string_view who) {
    if (position >= history.size()) {
        base::internal_error(fmt::format("{}: position {} lies outside a history of {} events", who,
                                         position, history.size()));
    }
}

Bindings event_bindings(History history, std::size_t position) {
    require_position(history, position, "event_bindings");
    const TraceEvent& event = history.whole(position);
    Bindings bindings;
    bind_entries(bindings, "context.", event.request_context);
    if (event.principal) bind_scope_entity(bindings, "principal", *event.principal, event);
    if (event.resource) bind_scope_entity(bindings, "resource", *event.resource, event);
    return bindings;
}

void bind_flattened(Bindings& bindings, std::string_view key, const Value& value) {
    flatten_pass(bindings, std::string(key), value, false, Pass::DottedNames);
    flatten_pass(bindings, std::string(key), value, false, Pass::PlainNames);
}

void bind_scope_entity(Bindings& bindings, std::string_view scope, const Value& value,
                       const TraceEvent& event) {
    const std::string root = fmt::format("@{}", scope);
    bindings.insert_or_assign(root, value);
    const auto* entity = value.if_entity();
    if (entity == nullptr) return;
    auto listed = event.entities.find(format_entity_uid(entity->type_path, entity->id));
    if (listed != event.entities.end()) bind_entries(bindings, root + ".", listed->second.attributes);
    // An attribute of the same name, bound above, is kept.
    for (const char* pseudo : {"id", "type"}) {
        const std::string segment[] = {pseudo};
        const std::string key = root + "." + pseudo;
        if (bindings.contains(key)) continue;
        if (auto found = entity_attribute(event, entity->type_path, entity->id, segment)) {
            bindings.emplace(key, std::move(*found));
        }
    }
}

std::optional<Value> literal_value(const Bindings& bindings, const Term::Str& literal) {
    if (literal.readings.empty()) return Value::of_str(literal.text);
    // Read once, when the program was built; a text that spells no value of
    // its type there stands for nothing, so it matches nothing.
    const auto as = [&](const Term::TypedReading& reading) -> std::optional<Value> {
        if (!reading.extension) return std::nullopt;
        return Value::of_extension(reading.extension->value);
    };
    if (literal.beside.empty()) return as(literal.readings.front());
    // The environments read it differently: the value it meets was read as
    // this request's environment declares it, so its type is the one the
    // literal is read as here.
    const auto met = lookup(bindings, literal.beside);
    if (const Value::Extension* extension = met ? met->if_extension() : nullptr) {
        for (const Term::TypedReading& reading : literal.readings) {
            if (reading.type == extension->type_name()) return as(reading);
        }
    }
    if (literal.also_string) return Value::of_str(literal.text);
    return as(literal.readings.front());
}

std::optional<Value> resolve_term(const Bindings& bindings, const Term& term) {
    struct Resolver {
        const Bindings& bindings;

        std::optional<Value> operator()(const Term::Entity& t) const {
            return Value::of_entity(t.type_path, t.id);
        }
        std::optional<Value> operator()(const Term::Integer& t) const { return Value::of_long(t.value); }
        std::optional<Value> operator()(const Term::Decimal& t) const { return Value::of_decimal(t.text); }
        std::optional<Value> operator()(const Term::Str& t) const { return literal_value(bindings, t); }
        std::optional<Value> operator()(const Term::Bool& t) const { return Value::of_bool(t.value); }
        std::optional<Value> operator()(const Term::ContextField& t) const {
            return lookup(bindings, fmt::format("context.{}", base::join(t.path, ".")));
        }
        std::optional<Value> operator()(const Term::ScopeField& t) const {
            return lookup(bindings, fmt::format("@{}", base::join(t.path, ".")));
        }
        std::optional<Value> operator()(const Term::Variable& t) const { return lookup(bindings, t.name); }
        std::optional<Value> operator()(const Term::Wildcard&) const { return std::nullopt; }
        // Array literals nest only as deep as the grammar's nesting cap allows.
        std::optional<Value> operator()(const Term::Array& t) const {
            Value::Array elements;
            elements.reserve(t.elements.size());
            for (const Term& element : t.elements) {
                auto resolved = resolve_term(bindings, element);
                if (!resolved) return std::nullopt;
                elements.push_back(std::move(*resolved));
            }
            return Value::of_array(std::move(elements));
        }
        std::optional<Value> operator()(const Term::AggregateTerm&) const {
            base::internal_error(
                "resolve_term reached an aggregate outside a comparison operand — validation did not "
                "run or admitted an aggregate in a non-operand position");
        }
        std::optional<Value> operator()(const Term::MacroParam& t) const {
            base::internal_error(fmt::format(
                "resolve_term reached unresolved macro param `?{}` — expansion did not run", t.name));
        }
        std::optional<Value> operator()(const Term::MacroBinder& t) const {
            base::internal_error(fmt::format(
                "resolve_term reached unresolved macro binder `${}` — expansion did not run", t.name));
        }
    };
    return std::visit(Resolver{bindings}, term.value);
}

std::optional<Bindings> match_predicate(History history, std::size_t position,
                                        const Bindings& bindings,
                                        const TemporalCondition::Predicate& predicate) {
    require_position(history, position, "match_predicate");
    if (!history.is_event(position, predicate.action_path, predicate.action_id, predicate.event_kind)) {
        return std::nullopt;
    }
    return match_fields(bindings, history, position, predicate.args);
}

std::optional<Bindings> match_fields(const Bindings& bindings, History history, std::size_t position,
                                     std::span<const NamedArg> named_args) {
    Bindings bound;
    for (const NamedArg& arg : named_args) {
        const Value* field = history.field(position, arg.path);
        if (field == nullptr) return std::nullopt;
        if (const auto* variable = std::get_if<Term::Variable>(&arg.value.value)) {
            if (auto outer = bindings.find(variable->name); outer != bindings.end()) {
                if (!values_equal(outer->second, *field)) return std::nullopt;
            } else if (auto own = bound.find(variable->name); own != bound.end()) {
                if (!values_equal(own->second, *field)) return std::nullopt;
            } else {
                bound.emplace(variable->name, *field);
            }
        } else if (std::holds_alternative<Term::Wildcard>(arg.value.value)) {
            continue;
        } else {
            // Resolved against the outer environment only: a variable this
            // predicate binds is not visible to its other fields' terms.
            auto expected = resolve_term(bindings, arg.value);
            if (!expected || !values_equal(*expected, *field)) return std::nullopt;
        }
    }
    return bound;
}

}  // namespace kestrum
