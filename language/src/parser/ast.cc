#include "parser/ast.h"

#include <fmt/format.h>

#include "base/escape.h"
#include "base/internal_error.h"
#include "base/utf8.h"

namespace kestrum {

std::string_view unary_op_name(UnaryOp op) {
    static constexpr std::string_view NAMES[] = {
        "!",         "-",          "isEmpty",     "decimal", "datetime",       "duration",
        "ip",        "isIpv4",     "isIpv6",      "isLoopback", "isMulticast", "toDate",
        "toTime",    "toMilliseconds", "toSeconds", "toMinutes", "toHours",    "toDays",
    };
    const auto index = static_cast<std::size_t>(op);
    if (index >= std::size(NAMES)) base::internal_error("unary_op_name: unknown operator");
    return NAMES[index];
}

std::string_view binary_op_name(BinaryOp op) {
    static constexpr std::string_view NAMES[] = {
        "==",        "!=",          "<",           "<=",         ">",
        ">=",        "&&",          "||",          "+",          "-",
        "*",         "in",          "contains",    "containsAll", "containsAny",
        "getTag",    "hasTag",      "isInRange",   "offset",     "durationSince",
        "lessThan",  "lessThanOrEqual", "greaterThan", "greaterThanOrEqual",
    };
    const auto index = static_cast<std::size_t>(op);
    if (index >= std::size(NAMES)) base::internal_error("binary_op_name: unknown operator");
    return NAMES[index];
}

namespace {

// Moves the direct children of `kind` onto `stack` so that a long chain is
// released in a loop, not by recursion.
void take_children(ExprKind& kind, std::vector<Expr>& stack) {
    auto take = [&](Box<Expr>& child) {
        if (auto ptr = child.take()) stack.push_back(std::move(*ptr));
    };
    auto take_all = [&](std::vector<Expr>& children) {
        for (auto& child : children) stack.push_back(std::move(child));
        children.clear();
    };
    std::visit(
        [&](auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Expr::Unary>) {
                take(node.arg);
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                take(node.left);
                take(node.right);
            } else if constexpr (std::is_same_v<T, Expr::GetAttr> ||
                                 std::is_same_v<T, Expr::Has> || std::is_same_v<T, Expr::Like>) {
                take(node.expr);
            } else if constexpr (std::is_same_v<T, Expr::Is>) {
                take(node.expr);
                if (node.in_expr) take(*node.in_expr);
            } else if constexpr (std::is_same_v<T, Expr::If>) {
                take(node.cond);
                take(node.then_expr);
                take(node.else_expr);
            } else if constexpr (std::is_same_v<T, Expr::Set>) {
                take_all(node.elements);
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                for (auto& [key, value] : node.entries) take(value);
                node.entries.clear();
            } else if constexpr (std::is_same_v<T, Expr::UnresolvedCall>) {
                take_all(node.args);
            } else if constexpr (std::is_same_v<T, Expr::MethodCall>) {
                take(node.receiver);
                take_all(node.args);
            }
        },
        kind);
}

}  // namespace

Expr::~Expr() {
    std::vector<Expr> stack;
    take_children(kind, stack);
    while (!stack.empty()) {
        Expr node = std::move(stack.back());
        stack.pop_back();
        take_children(node.kind, stack);
    }
}

// ---- printed form ----

namespace {

void print_to(std::string& out, const Expr& expr);

void print_args(std::string& out, const std::vector<Expr>& args) {
    for (const auto& arg : args) {
        out += ' ';
        print_to(out, arg);
    }
}

void print_pattern(std::string& out, const std::vector<PatternElem>& pattern) {
    std::string text;
    for (const PatternElem elem : pattern) {
        if (elem == PATTERN_WILDCARD) {
            text += '*';
        } else if (elem == '*') {
            text += "\\*";
        } else {
            std::string one;
            base::append_utf8(one, static_cast<char32_t>(elem));
            base::append_escape_debug(text, one);
        }
    }
    out += '"' + text + '"';
}

void print_to(std::string& out, const Expr& expr) {
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Expr::Lit>) {
                out += cedar::to_string(node.value);
            } else if constexpr (std::is_same_v<T, Expr::Var>) {
                out += cedar::var_name(node.var);
            } else if constexpr (std::is_same_v<T, Expr::Slot>) {
                out += cedar::slot_name(node.slot);
            } else if constexpr (std::is_same_v<T, Expr::Temporal>) {
                out += "(temporal " + print_condition(node.block.condition) + ")";
            } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                out += fmt::format("({} ", unary_op_name(node.op));
                print_to(out, *node.arg);
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                out += fmt::format("({} ", binary_op_name(node.op));
                print_to(out, *node.left);
                out += ' ';
                print_to(out, *node.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::GetAttr>) {
                out += "(. ";
                print_to(out, *node.expr);
                out += ' ' + cedar::quoted(node.attr) + ')';
            } else if constexpr (std::is_same_v<T, Expr::Has>) {
                out += "(has ";
                print_to(out, *node.expr);
                for (const auto& segment : node.path) out += ' ' + cedar::quoted(segment);
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::Like>) {
                out += "(like ";
                print_to(out, *node.expr);
                out += ' ';
                print_pattern(out, node.pattern);
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::Is>) {
                out += "(is ";
                print_to(out, *node.expr);
                out += ' ' + node.entity_type.to_string();
                if (node.in_expr) {
                    out += ' ';
                    print_to(out, **node.in_expr);
                }
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::If>) {
                out += "(if ";
                print_to(out, *node.cond);
                out += ' ';
                print_to(out, *node.then_expr);
                out += ' ';
                print_to(out, *node.else_expr);
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::Set>) {
                out += '[';
                bool first = true;
                for (const auto& element : node.elements) {
                    if (!first) out += ' ';
                    first = false;
                    print_to(out, element);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                out += "(record";
                for (const auto& [key, value] : node.entries) {
                    out += " (" + cedar::quoted(key) + ' ';
                    print_to(out, *value);
                    out += ')';
                }
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::UnresolvedCall>) {
                out += "(call " + node.name;
                print_args(out, node.args);
                out += ')';
            } else if constexpr (std::is_same_v<T, Expr::MethodCall>) {
                out += "(method ";
                print_to(out, *node.receiver);
                out += ' ' + node.name;
                print_args(out, node.args);
                out += ')';
            } else {
                out += "?" + node.name;
            }
        },
        expr.kind);
}

}  // namespace

std::string print_expr(const Expr& expr) {
    std::string out;
    print_to(out, expr);
    return out;
}

// ---- policy file ----

bool same_constraint(const cedar::ScopeConstraint& a, const cedar::ScopeConstraint& b) {
    if (a.kind != b.kind || a.type != b.type || a.ref.has_value() != b.ref.has_value()) {
        return false;
    }
    return !a.ref || a.ref->target == b.ref->target;
}

bool same_constraint(const cedar::ActionConstraint& a, const cedar::ActionConstraint& b) {
    return a.kind == b.kind && a.uids == b.uids;
}

bool Policy::operator==(const Policy& other) const {
    return annotations == other.annotations && effect == other.effect &&
           same_constraint(principal, other.principal) && same_constraint(action, other.action) &&
           same_constraint(resource, other.resource) && conditions == other.conditions &&
           start == other.start && end == other.end;
}

}  // namespace kestrum
