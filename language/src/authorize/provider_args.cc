#include "authorize/provider_args.h"

#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/internal_error.h"

namespace kestrum {

namespace {

// `principal...` and `resource...` read the caller entity that the request
// builder (or the trace) put in `args`, not the event's scope fields.
Value resolve_scope_path(std::span<const std::string> segments, std::string_view arg_name,
                         const TraceEvent& event) {
    const Value* caller = event_arg(event, arg_name);
    const auto* entity = caller ? caller->if_entity() : nullptr;
    if (!entity) return Value::of_null();
    if (segments.size() == 1) return *caller;
    auto found = entity_attribute(event, entity->type_path, entity->id, segments.subspan(1));
    return found ? std::move(*found) : Value::of_null();
}

Value resolve_context_path(std::span<const std::string> segments, const TraceEvent& event) {
    std::span<const std::string> rest = segments;
    while (!rest.empty() && rest.front() == "context") rest = rest.subspan(1);
    if (!rest.empty()) {
        const auto it = event.request_context.find(rest[0]);
        const Value* current = it == event.request_context.end() ? nullptr : &it->second;
        for (std::size_t i = 1; current && i < rest.size(); ++i) {
            const auto* record = current->if_record();
            if (!record) {
                current = nullptr;
                break;
            }
            const auto next = record->find(rest[i]);
            current = next == record->end() ? nullptr : &next->second;
        }
        if (current) return *current;
    }
    // Fall back to the last segment as written, at the top level.
    const std::string_view last = segments.empty() ? std::string_view() : segments.back();
    const auto it = event.request_context.find(last);
    return it == event.request_context.end() ? Value::of_null() : it->second;
}

Value resolve_path(const std::vector<std::string>& segments, const TraceEvent& event) {
    if (!segments.empty() && segments[0] == "principal")
        return resolve_scope_path(segments, "callerPrincipal", event);
    if (!segments.empty() && segments[0] == "resource")
        return resolve_scope_path(segments, "callerResource", event);
    return resolve_context_path(segments, event);
}

// Resolves one argument that is not a set.
Value resolve_scalar(const ProviderArg& arg, const TraceEvent& event) {
    struct Visitor {
        const TraceEvent& event;
        Value operator()(const ProviderArg::Path& p) const { return resolve_path(p.segments, event); }
        Value operator()(const ProviderArg::Str& s) const { return Value::of_str(s.text); }
        Value operator()(std::int64_t n) const { return Value::of_long(n); }
        Value operator()(const ProviderArg::Decimal& d) const { return Value::of_decimal(d.text); }
        Value operator()(bool b) const { return Value::of_bool(b); }
        Value operator()(const ProviderArg::Set&) const { return Value::of_array(); }
    };
    return std::visit(Visitor{event}, arg.form);
}

}  // namespace

Value resolve_provider_argument(const ProviderArg& arg, const TraceEvent& event) {
    // Sets nest as deep as the policy wrote them: resolve level by level from
    // a work list. Each array is sized before its slots are handed out.
    Value result = resolve_scalar(arg, event);
    std::vector<std::pair<const ProviderArg*, Value*>> work{{&arg, &result}};
    std::vector<Value::Array*> sets;  // each after the set that holds it
    while (!work.empty()) {
        auto [source, target] = work.back();
        work.pop_back();
        const auto* set = std::get_if<ProviderArg::Set>(&source->form);
        if (!set) continue;
        Value::Array elements;
        elements.reserve(set->elements.size());
        for (const auto& e : set->elements) elements.push_back(resolve_scalar(e, event));
        *target = Value::of_array(std::move(elements));
        auto& built = *target->if_array();
        if (!set->in_order) sets.push_back(&built);
        for (std::size_t i = 0; i < set->elements.size(); ++i) {
            if (std::holds_alternative<ProviderArg::Set>(set->elements[i].form))
                work.emplace_back(&set->elements[i], &built[i]);
        }
    }
    // A set written in the policy reaches the script as a request's set
    // does: in one order, each value once. Inner sets come first, so that
    // an outer one orders values that are final. Sets of constants were put
    // in order when the program was prepared.
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) canonical_set(**it);
    return result;
}

namespace {

bool holds_constants_only(const ProviderArg& arg) {
    // Sets nest as deep as the policy wrote them: a work list, no recursion.
    std::vector<const ProviderArg*> work{&arg};
    while (!work.empty()) {
        const ProviderArg* next = work.back();
        work.pop_back();
        if (std::holds_alternative<ProviderArg::Path>(next->form)) return false;
        if (const auto* set = std::get_if<ProviderArg::Set>(&next->form)) {
            for (const ProviderArg& element : set->elements) work.push_back(&element);
        }
    }
    return true;
}

// The argument a constant value was resolved from, its sets marked in order.
ProviderArg constant_arg(const Value& value) {
    ProviderArg arg;
    std::vector<std::pair<const Value*, ProviderArg*>> work{{&value, &arg}};
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        if (const auto* text = from->if_str()) {
            to->form = ProviderArg::Str{*text};
        } else if (const auto* number = from->if_long()) {
            to->form = *number;
        } else if (const auto* decimal = from->if_decimal()) {
            to->form = ProviderArg::Decimal{decimal->text};
        } else if (const auto* flag = from->if_bool()) {
            to->form = *flag;
        } else if (const auto* elements = from->if_array()) {
            to->form = ProviderArg::Set{std::vector<ProviderArg>(elements->size()), true};
            auto& slots = std::get<ProviderArg::Set>(to->form).elements;
            for (std::size_t i = 0; i < elements->size(); ++i) work.emplace_back(&(*elements)[i], &slots[i]);
        } else {
            base::internal_error("a constant provider argument resolved to a value no argument writes");
        }
    }
    return arg;
}

}  // namespace

void order_constant_sets(std::vector<ProviderArg>& args) {
    const TraceEvent no_event;
    for (ProviderArg& arg : args) {
        if (std::holds_alternative<ProviderArg::Set>(arg.form) && holds_constants_only(arg)) {
            arg = constant_arg(resolve_provider_argument(arg, no_event));
        }
    }
}

std::vector<Value> resolve_provider_arguments(const std::vector<ProviderArg>& args,
                                              const TraceEvent& event) {
    std::vector<Value> values;
    values.reserve(args.size());
    for (const auto& arg : args) values.push_back(resolve_provider_argument(arg, event));
    return values;
}

std::vector<std::pair<std::string, std::vector<Value>>> resolve_method_arguments(
    const std::vector<ProviderMethod>& methods, const TraceEvent& event) {
    std::vector<std::pair<std::string, std::vector<Value>>> resolved;
    resolved.reserve(methods.size());
    for (const auto& method : methods)
        resolved.emplace_back(method.name, resolve_provider_arguments(method.args, event));
    return resolved;
}

}  // namespace kestrum
