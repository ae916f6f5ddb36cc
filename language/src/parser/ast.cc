/*
 * Supplies the printed names of Cedar operators, copying, teardown and comparison for the Expr
 * tree, a parenthesised text form of expressions, and equality of whole policies. Copying, release
 * and equality go through the generic tree_ops helpers. ExprTraits tells those helpers three
 * things: which children of each node kind are boxed, how to copy a node with its boxed children
 * left empty, and how to compare the fields a node holds itself. The printer and ExprTraits agree
 * on which children are boxed. The printer also reads the operator tables for Unary and Binary
 * nodes.
 */
#include "parser/ast.h"

#include <fmt/format.h>

#include "base/escape.h"
#include "base/internal_error.h"
#include "base/utf8.h"
#include "tree_ops.h"

namespace kestrum {

// The table is indexed by the enum's integer value, so its order must match UnaryOp's declaration
// order. A value past the end raises an internal error instead of reading out of bounds.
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

// Same scheme as unary_op_name: entry order must follow BinaryOp's declaration order, and an
// out-of-range value raises an internal error.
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

// Only boxed children are passed to `f`: the operand of Unary, both sides of Binary, the inner
// expression of GetAttr, Has, Like and Is, the optional `in` expression of Is, all three parts of
// If, and a method call's receiver. Other kinds pass nothing to `f`. Their nested data, such as
// Set elements, Record entries or call and method arguments, is carried by shallow_copy and
// compared by shallow_equal.
struct ExprTraits {
    template <typename Kind, typename F>
    static void for_each_child(Kind& kind, F&& f) {
        std::visit(
            [&](auto& node) {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Expr::Unary>) {
                    f(node.arg);
                } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                    f(node.left);
                    f(node.right);
                } else if constexpr (std::is_same_v<T, Expr::GetAttr> ||
                                     std::is_same_v<T, Expr::Has> ||
                                     std::is_same_v<T, Expr::Like>) {
                    f(node.expr);
                } else if constexpr (std::is_same_v<T, Expr::Is>) {
                    f(node.expr);
                    if (node.in_expr) f(*node.in_expr);
                } else if constexpr (std::is_same_v<T, Expr::If>) {
                    f(node.cond);
                    f(node.then_expr);
                    f(node.else_expr);
                } else if constexpr (std::is_same_v<T, Expr::MethodCall>) {
                    f(node.receiver);
                }
            },
            kind);
    }

    // Copies each node's own fields and leaves boxed children empty, for copy_children to fill.
    // For Is, `in_expr` is emplaced empty exactly when the source has one, so the copy offers the
    // same boxed slots as the source. Method arguments and kinds without boxed children are copied
    // whole here.
    static ExprKind shallow_copy(const ExprKind& kind) {
        return std::visit(
            [](const auto& node) -> ExprKind {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Expr::Unary>) return Expr::Unary{node.op, {}};
                else if constexpr (std::is_same_v<T, Expr::Binary>) return Expr::Binary{node.op, {}, {}};
                else if constexpr (std::is_same_v<T, Expr::GetAttr>) return Expr::GetAttr{{}, node.attr};
                else if constexpr (std::is_same_v<T, Expr::Has>) return Expr::Has{{}, node.path};
                else if constexpr (std::is_same_v<T, Expr::Like>) return Expr::Like{{}, node.pattern};
                else if constexpr (std::is_same_v<T, Expr::Is>) {
                    Expr::Is is{{}, node.entity_type, std::nullopt};
                    if (node.in_expr) is.in_expr.emplace();
                    return is;
                } else if constexpr (std::is_same_v<T, Expr::If>) return Expr::If{};
                else if constexpr (std::is_same_v<T, Expr::MethodCall>) {
                    return Expr::MethodCall{{}, node.name, node.args};
                } else {
                    return node;  // no boxed children
                }
            },
            kind);
    }

    // Compares only what a node holds itself; boxed children are left to tree_ops::equal.
    // Different alternatives are unequal at once, and an If node has no own fields, so it always
    // matches. For Is, the presence of `in_expr` must agree, while its contents are compared as a
    // child.
    static bool shallow_equal(const ExprKind& a, const ExprKind& b) {
        if (a.index() != b.index()) return false;
        return std::visit(
            [&](const auto& x) -> bool {
                using T = std::decay_t<decltype(x)>;
                const T& y = std::get<T>(b);
                if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::Binary>) {
                    return x.op == y.op;
                } else if constexpr (std::is_same_v<T, Expr::GetAttr>) {
                    return x.attr == y.attr;
                } else if constexpr (std::is_same_v<T, Expr::Has>) {
                    return x.path == y.path;
                } else if constexpr (std::is_same_v<T, Expr::Like>) {
                    return x.pattern == y.pattern;
                } else if constexpr (std::is_same_v<T, Expr::Is>) {
                    return x.entity_type == y.entity_type &&
                           x.in_expr.has_value() == y.in_expr.has_value();
                } else if constexpr (std::is_same_v<T, Expr::If>) {
                    return true;
                } else if constexpr (std::is_same_v<T, Expr::MethodCall>) {
                    return x.name == y.name && x.args == y.args;
                } else {
                    return x == y;
                }
            },
            a);
    }
};

}  // namespace

// Starts from a node with empty boxed children, then has copy_children fill them from `other`.
Expr::Expr(const Expr& other)
    : kind(ExprTraits::shallow_copy(other.kind)), start(other.start), end(other.end) {
    tree_ops::copy_children<ExprTraits>(other, *this);
}

Expr& Expr::operator=(const Expr& other) {
    // The full copy of `other` is built before `*this` changes, and self-assignment is skipped
    // instead of copying the tree onto itself.
    if (this != &other) *this = Expr(other);
    return *this;
}

Expr::~Expr() { tree_ops::release<ExprTraits>(*this); }

// Walks both trees through tree_ops::equal, which applies shallow_equal node by node.
bool Expr::operator==(const Expr& other) const { return tree_ops::equal<ExprTraits>(*this, other); }

// ---- printed form ----

namespace {

void print_to(std::string& out, const Expr& expr);

// Each argument is written after one space, so the output reads like "(call f a b)".
void print_args(std::string& out, const std::vector<Expr>& args) {
    for (const auto& arg : args) {
        out += ' ';
        print_to(out, arg);
    }
}

// The wildcard prints as `*` and a literal star as `\*`, so the two stay distinct. Any other
// element is encoded as UTF-8 and passed through append_escape_debug. For example, [a, wildcard,
// '*'] prints as "a*\*" inside double quotes.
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

// Iterative along boxed children: the opening of a node is written at once,
// the rest (children and closing texts) is stacked in reverse.
void print_to(std::string& out, const Expr& root) {
    // A stack entry is either a node still to open, or text to write once the entries above it
    // have been written.
    struct Part {
        const Expr* node = nullptr;  // null: write `text`
        std::string text;
    };
    std::vector<Part> stack;
    stack.push_back({&root, {}});
    // Holds the children and closing texts of the node being opened, in output order. They are
    // pushed onto `stack` in reverse so they pop in order. For `(== l r)`, the text "(== " is
    // written at once, and the stack receives ")", r, " ", l, so l is printed next.
    std::vector<Part> parts;
    auto child = [&parts](const Box<Expr>& box) { parts.push_back({box.get(), {}}); };
    auto text = [&parts](std::string t) { parts.push_back({nullptr, std::move(t)}); };
    while (!stack.empty()) {
        Part part = std::move(stack.back());
        stack.pop_back();
        if (!part.node) {
            out += part.text;
            continue;
        }
        parts.clear();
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
                    // The temporal block is printed in one call to print_condition rather than
                    // through the stack.
                    out += fmt::format("(temporal {})", print_condition(node.block.condition));
                } else if constexpr (std::is_same_v<T, Expr::Unary>) {
                    out += fmt::format("({} ", unary_op_name(node.op));
                    child(node.arg);
                    text(")");
                } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                    out += fmt::format("({} ", binary_op_name(node.op));
                    child(node.left);
                    text(" ");
                    child(node.right);
                    text(")");
                } else if constexpr (std::is_same_v<T, Expr::GetAttr>) {
                    out += "(. ";
                    child(node.expr);
                    text(fmt::format(" {})", cedar::quoted(node.attr)));
                } else if constexpr (std::is_same_v<T, Expr::Has>) {
                    out += "(has ";
                    child(node.expr);
                    std::string rest;
                    for (const auto& segment : node.path) rest += fmt::format(" {}", cedar::quoted(segment));
                    text(rest + ")");
                } else if constexpr (std::is_same_v<T, Expr::Like>) {
                    out += "(like ";
                    child(node.expr);
                    std::string rest = " ";
                    print_pattern(rest, node.pattern);
                    text(rest + ")");
                } else if constexpr (std::is_same_v<T, Expr::Is>) {
                    out += "(is ";
                    child(node.expr);
                    text(fmt::format(" {}", node.entity_type.to_string()));
                    if (node.in_expr) {
                        text(" ");
                        child(*node.in_expr);
                    }
                    text(")");
                } else if constexpr (std::is_same_v<T, Expr::If>) {
                    out += "(if ";
                    child(node.cond);
                    text(" ");
                    child(node.then_expr);
                    text(" ");
                    child(node.else_expr);
                    text(")");
                } else if constexpr (std::is_same_v<T, Expr::Set>) {
                    // Set elements, record values and call arguments are not boxed children, so
                    // they recurse through print_to directly instead of going through the stack.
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
                        out += fmt::format(" ({} ", cedar::quoted(key));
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
                    child(node.receiver);
                    std::string rest = " " + node.name;
                    print_args(rest, node.args);
                    text(rest + ")");
                } else {
                    // Any kind not handled above is printed as `?` followed by its name.
                    out += "?" + node.name;
                }
            },
            part.node->kind);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(std::move(*it));
    }
}

}  // namespace

std::string print_expr(const Expr& expr) {
    std::string out;
    print_to(out, expr);
    return out;
}

// ---- policy file ----

bool same_constraint(const cedar::ScopeConstraint& a, const cedar::ScopeConstraint& b) {
    // Kind, entity type and whether a reference is present must all agree before any references
    // are compared.
    if (a.kind != b.kind || a.type != b.type || a.ref.has_value() != b.ref.has_value()) {
        return false;
    }
    // Two absent references are equal. Two present references are compared by target only, so
    // their other fields do not affect equality.
    return !a.ref || a.ref->target == b.ref->target;
}

bool same_constraint(const cedar::ActionConstraint& a, const cedar::ActionConstraint& b) {
    // Action constraints match when both the kind and the uid collection are equal.
    return a.kind == b.kind && a.uids == b.uids;
}

// Scope constraints are compared through same_constraint rather than their own ==. The start and
// end offsets are included, so identical policies at different positions in a file compare
// unequal.
bool Policy::operator==(const Policy& other) const {
    return annotations == other.annotations && effect == other.effect &&
           same_constraint(principal, other.principal) && same_constraint(action, other.action) &&
           same_constraint(resource, other.resource) && conditions == other.conditions &&
           start == other.start && end == other.end;
}

}  // namespace kestrum
