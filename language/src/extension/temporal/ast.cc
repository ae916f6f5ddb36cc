#include "extension/temporal/ast.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/escape.h"
#include "base/internal_error.h"

namespace kestrum {

std::int64_t unit_seconds(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::s: return 1;
        case TimeUnit::m: return 60;
        case TimeUnit::h: return 3600;
        case TimeUnit::d: return 86400;
    }
    base::internal_error("unit_seconds: unknown time unit");
}

char unit_letter(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::s: return 's';
        case TimeUnit::m: return 'm';
        case TimeUnit::h: return 'h';
        case TimeUnit::d: return 'd';
    }
    base::internal_error("unit_letter: unknown time unit");
}

std::optional<std::int64_t> interval_seconds(const Interval& interval) {
    return base::checked_mul(interval.amount, unit_seconds(interval.unit));
}

std::string format_interval(const Interval& interval) {
    return fmt::format("{}{}", interval.amount, unit_letter(interval.unit));
}

const Interval& WithinSpec::interval() const {
    if (const auto* param = std::get_if<MacroParam>(&value)) {
        base::internal_error(fmt::format(
            "WithinSpec::interval: still a ?{} after expansion (parser bug or pre-expansion call)",
            param->name));
    }
    return std::get<Interval>(value);
}

const std::string& BinderSlot::name() const {
    switch (kind) {
        case Kind::Name: return text;
        case Kind::MacroParam:
            base::internal_error(fmt::format(
                "BinderSlot::name: still a ?{} after expansion (parser bug or pre-expansion call)",
                text));
        case Kind::MacroBinder:
            base::internal_error(fmt::format(
                "BinderSlot::name: still a ${} after expansion (parser bug or pre-expansion call)",
                text));
    }
    base::internal_error("BinderSlot::name: unknown slot kind");
}

std::string binder_type_name(const BinderType& type) {
    if (std::holds_alternative<BinderType::Timepoint>(type.value)) return "Timepoint";
    return fmt::format("{}", fmt::join(std::get<BinderType::Named>(type.value).segments, "::"));
}

std::string_view cmp_op_text(CmpOp op) {
    switch (op) {
        case CmpOp::Le: return "<=";
        case CmpOp::Lt: return "<";
        case CmpOp::Ge: return ">=";
        case CmpOp::Gt: return ">";
        case CmpOp::Eq: return "==";
        case CmpOp::Ne: return "!=";
    }
    base::internal_error("cmp_op_text: unknown operator");
}

std::string_view describe_condition_kind(const ConditionKind& kind) {
    static constexpr std::string_view PHRASES[] = {
        "a conjunction (`&&`)",
        "a disjunction (internal)",
        "a negation (`!`)",
        "a `formerly` operator",
        "a `previous` operator",
        "a `since` operator",
        "a predicate",
        "a comparison",
        "an `exists` binder",
        "a `tp(…)`",
        "an unexpanded macro call",
        "an unresolved macro parameter",
        "a refinement",
    };
    static_assert(std::size(PHRASES) == std::variant_size_v<ConditionKind>);
    return PHRASES[kind.index()];
}

namespace {

using Stack = std::vector<std::unique_ptr<TemporalCondition>>;

void take(Box<TemporalCondition>& child, Stack& stack) {
    if (auto ptr = child.take()) stack.push_back(std::move(ptr));
}

// Moves the direct condition children of `kind` onto `stack`, so that a long
// chain (`!!!…a`, `a && b && …`) is released in a loop, not by recursion.
void take_children(ConditionKind& kind, Stack& stack) {
    using C = TemporalCondition;
    std::visit(
        [&](auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> ||
                          std::is_same_v<T, C::Since>) {
                take(node.left, stack);
                take(node.right, stack);
            } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                 std::is_same_v<T, C::Previous> || std::is_same_v<T, C::Exists>) {
                take(node.body, stack);
            } else if constexpr (std::is_same_v<T, C::Refine>) {
                take(node.base, stack);
            }
        },
        kind);
}

}  // namespace

TemporalCondition::~TemporalCondition() {
    Stack stack;
    take_children(kind, stack);
    while (!stack.empty()) {
        auto node = std::move(stack.back());
        stack.pop_back();
        take_children(node->kind, stack);
    }
}

// ---- printed form ----

namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    base::append_escape_debug(out, text);
    out += '"';
    return out;
}

void print_condition_to(std::string& out, const TemporalCondition& condition);
void print_term_to(std::string& out, const Term& term);

void print_named_args(std::string& out, const std::vector<NamedArg>& args) {
    for (const auto& arg : args) {
        out += " (";
        out += arg.path;
        out += ' ';
        print_term_to(out, arg.value);
        out += ')';
    }
}

void print_binders(std::string& out, const std::vector<TypedBinder>& binders) {
    out += '(';
    bool first = true;
    for (const auto& binder : binders) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("({} {})", print_binder_slot(binder.slot), binder_type_name(binder.ty));
    }
    out += ')';
}

void print_call_args(std::string& out, const std::vector<CallArg>& args) {
    for (const auto& arg : args) {
        out += ' ';
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, Box<TemporalCondition>>) {
                    print_condition_to(out, *value);
                } else if constexpr (std::is_same_v<T, Interval>) {
                    out += format_interval(value);
                } else {
                    print_term_to(out, value);
                }
            },
            arg.value);
    }
}

void print_aggregate_to(std::string& out, const Aggregate& aggregate) {
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Aggregate::Sum>) {
                out += "(sum " + print_binder_slot(node.bound_var) + ' ';
                print_binders(out, node.binders);
                out += ' ';
                print_condition_to(out, *node.body);
                out += ')';
            } else if constexpr (std::is_same_v<T, Aggregate::Count>) {
                out += "(count ";
                print_binders(out, node.binders);
                out += ' ';
                print_condition_to(out, *node.body);
                out += ')';
            } else {
                out += "(call " + node.name;
                print_call_args(out, node.args);
                out += ')';
            }
        },
        aggregate.kind);
}

void print_term_to(std::string& out, const Term& term) {
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Term::Entity>) {
                out += node.type_path + "::" + quoted(node.id);
            } else if constexpr (std::is_same_v<T, Term::Integer>) {
                out += fmt::format("{}", node.value);
            } else if constexpr (std::is_same_v<T, Term::Decimal>) {
                out += "(decimal " + quoted(node.text) + ")";
            } else if constexpr (std::is_same_v<T, Term::Str>) {
                out += quoted(node.text);
            } else if constexpr (std::is_same_v<T, Term::Bool>) {
                out += node.value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Term::ContextField>) {
                out += fmt::format("context.{}", fmt::join(node.path, "."));
            } else if constexpr (std::is_same_v<T, Term::ScopeField>) {
                out += fmt::format("{}", fmt::join(node.path, "."));
            } else if constexpr (std::is_same_v<T, Term::Variable>) {
                out += node.name;
            } else if constexpr (std::is_same_v<T, Term::Wildcard>) {
                out += '*';
            } else if constexpr (std::is_same_v<T, Term::Array>) {
                out += '[';
                bool first = true;
                for (const auto& element : node.elements) {
                    if (!first) out += ' ';
                    first = false;
                    print_term_to(out, element);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Term::AggregateTerm>) {
                print_aggregate_to(out, *node.aggregate);
            } else if constexpr (std::is_same_v<T, Term::MacroParam>) {
                out += "?" + node.name;
            } else {
                out += "$" + node.name;
            }
        },
        term.value);
}

void print_condition_to(std::string& out, const TemporalCondition& condition) {
    using C = TemporalCondition;
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
                out += std::is_same_v<T, C::And> ? "(and " : "(or ";
                print_condition_to(out, *node.left);
                out += ' ';
                print_condition_to(out, *node.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Not>) {
                out += "(not ";
                print_condition_to(out, *node.body);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Formerly> || std::is_same_v<T, C::Previous>) {
                out += std::is_same_v<T, C::Formerly> ? "(formerly " : "(previous ";
                out += print_within(node.within) + ' ';
                print_condition_to(out, *node.body);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Since>) {
                out += "(since " + print_within(node.within) + ' ';
                print_condition_to(out, *node.left);
                out += ' ';
                print_condition_to(out, *node.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Predicate>) {
                out += "(pred ";
                for (const auto& segment : node.action_path) out += segment + "::";
                out += quoted(node.action_id) + "::" + node.event_kind;
                print_named_args(out, node.args);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Compare>) {
                out += '(';
                out += cmp_op_text(node.op);
                out += ' ';
                print_term_to(out, node.left);
                out += ' ';
                print_term_to(out, node.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Exists>) {
                out += fmt::format("(exists ({} {}) ", print_binder_slot(node.binder.slot),
                                   binder_type_name(node.binder.ty));
                print_condition_to(out, *node.body);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Tp>) {
                out += "(tp " + print_binder_slot(node.slot) + ")";
            } else if constexpr (std::is_same_v<T, C::Call>) {
                out += "(call " + node.name;
                print_call_args(out, node.args);
                out += ')';
            } else if constexpr (std::is_same_v<T, C::Sigil>) {
                out += (node.binder ? "$" : "?") + node.name;
            } else {
                out += "(refine ";
                print_condition_to(out, *node.base);
                print_named_args(out, node.fields);
                out += ')';
            }
        },
        condition.kind);
}

}  // namespace

std::string print_within(const WithinSpec& within) {
    if (const auto* param = std::get_if<WithinSpec::MacroParam>(&within.value)) {
        return "?" + param->name;
    }
    return format_interval(std::get<Interval>(within.value));
}

std::string print_binder_slot(const BinderSlot& slot) {
    switch (slot.kind) {
        case BinderSlot::Kind::Name: return slot.text;
        case BinderSlot::Kind::MacroParam: return "?" + slot.text;
        case BinderSlot::Kind::MacroBinder: return "$" + slot.text;
    }
    return slot.text;
}

std::string print_condition(const TemporalCondition& condition) {
    std::string out;
    print_condition_to(out, condition);
    return out;
}

std::string print_term(const Term& term) {
    std::string out;
    print_term_to(out, term);
    return out;
}

std::string print_aggregate(const Aggregate& aggregate) {
    std::string out;
    print_aggregate_to(out, aggregate);
    return out;
}

}  // namespace kestrum
