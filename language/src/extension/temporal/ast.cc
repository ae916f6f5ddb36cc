/*
 * Holds the support code for temporal condition trees: unit conversion of intervals, accessors
 * that fail loudly on unexpanded macro parts, deep copy, destruction and equality of conditions,
 * and their printed forms. Copying, freeing and comparing go through the tree_ops helpers.
 * ConditionTraits tells those helpers which boxed children each node kind has, how to copy a node
 * without its children and how to compare a node's own fields. Printing has two namings: the held
 * form used by the print_ functions, and the written form, which turns a held name such as `w$1`
 * back into `$w` for messages. Conditions print iteratively with an explicit stack; terms,
 * aggregates and call arguments recurse, and they may print conditions in turn.
 */
#include "extension/temporal/ast.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "base/escape.h"
#include "base/internal_error.h"
#include "tree_ops.h"

namespace kestrum {

using base::quoted_debug;

// Seconds per unit; a day is counted as 86400 seconds.
std::int64_t unit_seconds(TimeUnit unit) {
    switch (unit) {
        case TimeUnit::s: return 1;
        case TimeUnit::m: return 60;
        case TimeUnit::h: return 3600;
        case TimeUnit::d: return 86400;
    }
    // Reached only for a value outside the enum, such as one cast from an integer.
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
    // nullopt when the product overflows. For example, 200000000000000 days times 86400 exceeds
    // int64, since only about 1.07e14 days fit.
    return base::checked_mul(interval.amount, unit_seconds(interval.unit));
}

std::int64_t saturated_interval_seconds(const Interval& interval) {
    if (const auto seconds = interval_seconds(interval)) return *seconds;
    // Every unit's seconds are positive, so the true product has the amount's sign. An overflowing
    // negative amount therefore clamps to INT64_MIN, and a positive one to INT64_MAX.
    return interval.amount < 0 ? INT64_MIN : INT64_MAX;
}

std::string format_interval(const Interval& interval) {
    // Prints the amount in its own unit without converting: amount 90 with unit m prints as 90m.
    return fmt::format("{}{}", interval.amount, unit_letter(interval.unit));
}

const Interval& WithinSpec::interval() const {
    // Valid only after macro expansion. A remaining ?param is an internal error here, not an error
    // in the user's input.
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
        // Macro slots have no name to return until expansion replaces them; print_binder_slot
        // prints them instead.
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
    // Timepoint prints as that word. A named type joins its segments, so segments A and B give
    // A::B.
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
    // Indexed by the variant's alternative index, so the order must follow the alternatives of
    // ConditionKind; the static_assert checks only the count.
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

using C = TemporalCondition;

// Describes each node kind's boxed children and its own fields for the tree_ops walkers used by
// the copy, the destructor and equality below.
struct ConditionTraits {
    template <typename Kind, typename F>
    static void for_each_child(Kind& kind, F&& f) {
        std::visit(
            [&](auto& node) {
                using T = std::decay_t<decltype(node)>;
                // And, Or and Since have two children, visited left then right; the four kinds
                // below have a single body.
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> ||
                              std::is_same_v<T, C::Since>) {
                    f(node.left);
                    f(node.right);
                } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous> ||
                                     std::is_same_v<T, C::Exists>) {
                    f(node.body);
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    // Refine's one boxed child is its base; its fields are copied by value in
                    // shallow_copy.
                    f(node.base);
                }
            },
            kind);
    }

    // Copies a node's own fields and leaves each boxed child named in for_each_child empty;
    // copy_children fills them afterwards. Other kinds are copied whole, with whatever they hold.
    static ConditionKind shallow_copy(const ConditionKind& kind) {
        return std::visit(
            [](const auto& node) -> ConditionKind {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::And>) return C::And{};
                else if constexpr (std::is_same_v<T, C::Or>) return C::Or{};
                else if constexpr (std::is_same_v<T, C::Not>) return C::Not{};
                else if constexpr (std::is_same_v<T, C::Formerly>) return C::Formerly{node.within, {}};
                else if constexpr (std::is_same_v<T, C::Previous>) return C::Previous{node.within, {}};
                else if constexpr (std::is_same_v<T, C::Since>) return C::Since{node.within, {}, {}};
                else if constexpr (std::is_same_v<T, C::Exists>) return C::Exists{node.binder, {}};
                else if constexpr (std::is_same_v<T, C::Refine>) {
                    return C::Refine{node.fields, {}, node.start, node.end};
                } else {
                    return node;  // no boxed children
                }
            },
            kind);
    }

    static bool shallow_equal(const ConditionKind& a, const ConditionKind& b) {
        // Different kinds are unequal before any field is read, and this is what lets
        // std::get<T>(b) below find a T.
        if (a.index() != b.index()) return false;
        return std::visit(
            [&](const auto& x) -> bool {
                using T = std::decay_t<decltype(x)>;
                const T& y = std::get<T>(b);
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> ||
                              std::is_same_v<T, C::Not>) {
                    // These kinds carry no fields of their own, so their equality rests on the
                    // children, which tree_ops::equal compares.
                    return true;
                } else if constexpr (std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous> ||
                                     std::is_same_v<T, C::Since>) {
                    return x.within == y.within;
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    return x.binder == y.binder;
                } else if constexpr (std::is_same_v<T, C::Refine>) {
                    // Refine compares its fields and its own start and end positions; its base is
                    // compared as a child.
                    return x.fields == y.fields && x.start == y.start && x.end == y.end;
                } else {
                    return x == y;
                }
            },
            a);
    }
};

}  // namespace

// Copies the root's kind without its children, plus its start and end; copy_children then fills in
// the boxed children through the traits.
TemporalCondition::TemporalCondition(const TemporalCondition& other)
    : kind(ConditionTraits::shallow_copy(other.kind)), start(other.start), end(other.end) {
    tree_ops::copy_children<ConditionTraits>(other, *this);
}

TemporalCondition& TemporalCondition::operator=(const TemporalCondition& other) {
    // Assigns from a fresh full copy of other, so the current tree is replaced only once that copy
    // exists; self-assignment is skipped.
    if (this != &other) *this = TemporalCondition(other);
    return *this;
}

// Frees the boxed children through tree_ops::release, using the child list from ConditionTraits.
TemporalCondition::~TemporalCondition() { tree_ops::release<ConditionTraits>(*this); }

bool TemporalCondition::operator==(const TemporalCondition& other) const {
    return tree_ops::equal<ConditionTraits>(*this, other);
}

// ---- printed form ----

namespace {

// How the printed form names variables and binders: as the tree holds them
// (`w$1`), or as the author wrote them (`$w`), for messages.
enum class Naming : std::uint8_t { Held, Written };

std::string slot_text(const BinderSlot& slot, Naming naming) {
    // Only a plain name is rewritten in Written naming. Macro slots print as ?x or $x in both
    // namings.
    if (slot.kind == BinderSlot::Kind::Name && naming == Naming::Written) return written_name(slot.text);
    return print_binder_slot(slot);
}

void print_condition_to(std::string& out, const TemporalCondition& condition, Naming naming);
void print_term_to(std::string& out, const Term& term, Naming naming);

// Each argument prints as a space and then (path value), for example (amount 5).
void print_named_args(std::string& out, const std::vector<NamedArg>& args, Naming naming) {
    for (const auto& arg : args) {
        out += " (";
        out += arg.path;
        out += ' ';
        print_term_to(out, arg.value, naming);
        out += ')';
    }
}

// Binders x of Timepoint and y of A::B print as ((x Timepoint) (y A::B)); an empty list prints as
// ().
void print_binders(std::string& out, const std::vector<TypedBinder>& binders, Naming naming) {
    out += '(';
    bool first = true;
    for (const auto& binder : binders) {
        if (!first) out += ' ';
        first = false;
        out += fmt::format("({} {})", slot_text(binder.slot, naming), binder_type_name(binder.ty));
    }
    out += ')';
}

// Each argument is preceded by a space. A condition argument prints as a condition, an interval as
// text such as 5m, and anything else as a term.
void print_call_args(std::string& out, const std::vector<CallArg>& args, Naming naming) {
    for (const auto& arg : args) {
        out += ' ';
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, Box<TemporalCondition>>) {
                    print_condition_to(out, *value, naming);
                } else if constexpr (std::is_same_v<T, Interval>) {
                    out += format_interval(value);
                } else {
                    print_term_to(out, value, naming);
                }
            },
            arg.value);
    }
}

void print_aggregate_to(std::string& out, const Aggregate& aggregate, Naming naming) {
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Aggregate::Sum>) {
                // Sum prints its bound variable before the binders and the body: (sum v (binders)
                // body).
                out += fmt::format("(sum {} ", slot_text(node.bound_var, naming));
                print_binders(out, node.binders, naming);
                out += ' ';
                print_condition_to(out, *node.body, naming);
                out += ')';
            } else if constexpr (std::is_same_v<T, Aggregate::Count>) {
                out += "(count ";
                print_binders(out, node.binders, naming);
                out += ' ';
                print_condition_to(out, *node.body, naming);
                out += ')';
            } else {
                out += "(call " + node.name;
                print_call_args(out, node.args, naming);
                out += ')';
            }
        },
        aggregate.kind);
}

void print_term_to(std::string& out, const Term& term, Naming naming) {
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Term::Entity>) {
                out += fmt::format("{}::{}", node.type_path, quoted_debug(node.id));
            } else if constexpr (std::is_same_v<T, Term::Integer>) {
                out += fmt::format("{}", node.value);
            } else if constexpr (std::is_same_v<T, Term::Decimal>) {
                out += fmt::format("(decimal {})", quoted_debug(node.text));
            } else if constexpr (std::is_same_v<T, Term::Str>) {
                out += quoted_debug(node.text);
            } else if constexpr (std::is_same_v<T, Term::Bool>) {
                out += node.value ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Term::ContextField>) {
                out += fmt::format("context.{}", fmt::join(node.path, "."));
            } else if constexpr (std::is_same_v<T, Term::ScopeField>) {
                out += fmt::format("{}", fmt::join(node.path, "."));
            } else if constexpr (std::is_same_v<T, Term::Variable>) {
                // In Written naming a variable goes through written_name; a held name without $
                // prints unchanged.
                out += naming == Naming::Written ? written_name(node.name) : node.name;
            } else if constexpr (std::is_same_v<T, Term::Wildcard>) {
                out += '*';
            } else if constexpr (std::is_same_v<T, Term::Array>) {
                out += '[';
                bool first = true;
                for (const auto& element : node.elements) {
                    if (!first) out += ' ';
                    first = false;
                    print_term_to(out, element, naming);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Term::AggregateTerm>) {
                print_aggregate_to(out, *node.aggregate, naming);
            } else if constexpr (std::is_same_v<T, Term::MacroParam>) {
                out += "?" + node.name;
            } else {
                // Every alternative not matched above prints as $name.
                out += "$" + node.name;
            }
        },
        term.value);
}

// Iterative along boxed children: the opening of a node is written at once,
// the rest (children and closing texts) is stacked in reverse.
void print_condition_to(std::string& out, const TemporalCondition& root, Naming naming) {
    using C = TemporalCondition;
    // A part is either a node still to be opened or a text to write as it is.
    struct Part {
        const TemporalCondition* node = nullptr;  // null: write `text`
        std::string text;
    };
    // Holds what remains to be written; the top is written next.
    std::vector<Part> stack;
    stack.push_back({&root, {}});
    // Collects, for the node being opened, its children and closing texts in writing order. For
    // (and A B) it holds A, " ", B and ")", and they are pushed in reverse so A is on top.
    std::vector<Part> parts;
    auto child = [&parts](const Box<C>& box) { parts.push_back({box.get(), {}}); };
    auto text = [&parts](std::string t) { parts.push_back({nullptr, std::move(t)}); };
    while (!stack.empty()) {
        Part part = std::move(stack.back());
        stack.pop_back();
        // A text part is written directly. Because each node's own parts lie above its parent's
        // remaining parts, A is printed fully before the " " that follows it.
        if (!part.node) {
            out += part.text;
            continue;
        }
        // Cleared for each node, since every visit refills it from scratch.
        parts.clear();
        std::visit(
            [&](const auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or>) {
                    out += std::is_same_v<T, C::And> ? "(and " : "(or ";
                    child(node.left);
                    text(" ");
                    child(node.right);
                    text(")");
                } else if constexpr (std::is_same_v<T, C::Not>) {
                    out += "(not ";
                    child(node.body);
                    text(")");
                } else if constexpr (std::is_same_v<T, C::Formerly> ||
                                     std::is_same_v<T, C::Previous>) {
                    out += std::is_same_v<T, C::Formerly> ? "(formerly " : "(previous ";
                    // The within prints as an interval such as 5m, or as ?param, and is followed
                    // by a space before the body.
                    out += print_within(node.within) + ' ';
                    child(node.body);
                    text(")");
                } else if constexpr (std::is_same_v<T, C::Since>) {
                    out += fmt::format("(since {} ", print_within(node.within));
                    child(node.left);
                    text(" ");
                    child(node.right);
                    text(")");
                } else if constexpr (std::is_same_v<T, C::Predicate>) {
                    out += "(pred ";
                    // Each segment of the action path is followed by ::, then come the quoted
                    // action id, ::, and the event kind.
                    for (const auto& segment : node.action_path) out += segment + "::";
                    out += fmt::format("{}::{}", quoted_debug(node.action_id), node.event_kind);
                    // Named arguments and the terms of Compare print recursively on the call
                    // stack; only boxed condition children go on the explicit stack.
                    print_named_args(out, node.args, naming);
                    out += ')';
                } else if constexpr (std::is_same_v<T, C::Compare>) {
                    out += '(';
                    out += cmp_op_text(node.op);
                    out += ' ';
                    print_term_to(out, node.left, naming);
                    out += ' ';
                    print_term_to(out, node.right, naming);
                    out += ')';
                } else if constexpr (std::is_same_v<T, C::Exists>) {
                    out += fmt::format("(exists ({} {}) ", slot_text(node.binder.slot, naming),
                                       binder_type_name(node.binder.ty));
                    child(node.body);
                    text(")");
                } else if constexpr (std::is_same_v<T, C::Tp>) {
                    out += fmt::format("(tp {})", slot_text(node.slot, naming));
                } else if constexpr (std::is_same_v<T, C::Call>) {
                    out += "(call " + node.name;
                    print_call_args(out, node.args, naming);
                    out += ')';
                } else if constexpr (std::is_same_v<T, C::Sigil>) {
                    // A binder sigil prints as $name, any other as ?name.
                    out += (node.binder ? "$" : "?") + node.name;
                } else {
                    // The remaining kind is Refine. Its fields are formatted now into one string,
                    // which becomes the closing text written after the base.
                    out += "(refine ";
                    child(node.base);
                    std::string rest;
                    print_named_args(rest, node.fields, naming);
                    text(rest + ")");
                }
            },
            part.node->kind);
        // Reverse order, so the first part collected ends on top of the stack and is written
        // first.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
    }
}

}  // namespace

std::string print_within(const WithinSpec& within) {
    // An unexpanded parameter prints as ?name; otherwise the interval prints as text.
    if (const auto* param = std::get_if<WithinSpec::MacroParam>(&within.value)) {
        return "?" + param->name;
    }
    return format_interval(std::get<Interval>(within.value));
}

std::string written_name(std::string_view name) {
    // Keeps the text before the first $ and puts a $ in front, so w$1 gives $w; a name with no $
    // is returned as it is.
    const std::size_t sigil = name.find('$');
    if (sigil == std::string_view::npos) return std::string(name);
    return "$" + std::string(name.substr(0, sigil));
}

// Unlike BinderSlot::name, this prints macro slots rather than failing on them.
std::string print_binder_slot(const BinderSlot& slot) {
    switch (slot.kind) {
        case BinderSlot::Kind::Name: return slot.text;
        case BinderSlot::Kind::MacroParam: return "?" + slot.text;
        case BinderSlot::Kind::MacroBinder: return "$" + slot.text;
    }
    // Reached only for a kind outside the enum.
    return slot.text;
}

std::string print_condition(const TemporalCondition& condition) {
    std::string out;
    print_condition_to(out, condition, Naming::Held);
    return out;
}

std::string print_term(const Term& term) {
    std::string out;
    print_term_to(out, term, Naming::Held);
    return out;
}

std::string written_term(const Term& term) {
    std::string out;
    print_term_to(out, term, Naming::Written);
    return out;
}

std::string written_slot(const BinderSlot& slot) { return slot_text(slot, Naming::Written); }

std::string print_aggregate(const Aggregate& aggregate) {
    std::string out;
    print_aggregate_to(out, aggregate, Naming::Held);
    return out;
}

// Splits on every dot and keeps empty segments: a.b gives a and b, a..b gives a, an empty segment
// and b, and an empty path gives one empty segment.
std::vector<std::string> NamedArg::path_segments() const {
    std::vector<std::string> segments;
    std::string_view rest = path;
    while (true) {
        const auto dot = rest.find('.');
        // substr with npos takes the rest of the path, which is the last segment.
        segments.emplace_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) return segments;
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace kestrum
