// The child expressions of one `Expr` node in source order (operand; left then
// right; condition, then, else; operand then `in` operand; elements; record
// values in key order; receiver then arguments). Walks over policy expressions
// use it with an explicit stack: operator chains may be arbitrarily long.
#pragma once

#include <type_traits>
#include <variant>

#include "parser/ast.h"

namespace kestrum::macros {

template <typename E, typename F>
    requires std::is_same_v<std::remove_const_t<E>, Expr>
void for_each_child(E& expr, F&& f) {
    std::visit(
        [&](auto& node) {
            using T = std::remove_cvref_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Expr::Unary>) {
                f(*node.arg);
            } else if constexpr (std::is_same_v<T, Expr::Binary>) {
                f(*node.left);
                f(*node.right);
            } else if constexpr (std::is_same_v<T, Expr::GetAttr> || std::is_same_v<T, Expr::Has> ||
                                 std::is_same_v<T, Expr::Like>) {
                f(*node.expr);
            } else if constexpr (std::is_same_v<T, Expr::Is>) {
                f(*node.expr);
                if (node.in_expr) f(**node.in_expr);
            } else if constexpr (std::is_same_v<T, Expr::If>) {
                f(*node.cond);
                f(*node.then_expr);
                f(*node.else_expr);
            } else if constexpr (std::is_same_v<T, Expr::Set>) {
                for (auto& element : node.elements) f(element);
            } else if constexpr (std::is_same_v<T, Expr::Record>) {
                for (auto& entry : node.entries) f(*entry.second);
            } else if constexpr (std::is_same_v<T, Expr::UnresolvedCall>) {
                for (auto& arg : node.args) f(arg);
            } else if constexpr (std::is_same_v<T, Expr::MethodCall>) {
                f(*node.receiver);
                for (auto& arg : node.args) f(arg);
            }
        },
        expr.kind);
}

}  // namespace kestrum::macros
