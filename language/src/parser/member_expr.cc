// Member accesses and calls: `.name`, `.m(...)`, `[“key”]` and `f(...)`.
// The Cedar extension constructors and methods become `Unary`/`Binary` nodes
// after an arity check; any other call is left for macro expansion or
// provider lowering (`UnresolvedCall`, `MethodCall`).
#include <fmt/format.h>

#include "base/internal_error.h"
#include "parser/expr_reader.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

using R = PolicyRule;
using peg::RuleMatch;
using Failure = std::unexpected<SpannedError>;

constexpr std::string_view EXACTLY_ONE = "`{}` takes exactly one argument, got {}";
constexpr std::string_view NO_ARGUMENTS = "`{}` takes no arguments, got {}";
constexpr std::string_view EMPTY_INDEX = "empty index access";
constexpr std::string_view INDEX_KEY =
    "index access requires a string-literal key, e.g. `record[\"field\"]`";
constexpr std::string_view UNEXPECTED_CALL =
    "unexpected call: only extension functions and methods can be called";

R rule_of(const RuleMatch& match) { return static_cast<R>(match.rule); }

struct FunctionRow {
    std::string_view name;
    UnaryOp op;
};

constexpr FunctionRow FUNCTIONS[] = {
    {"decimal", UnaryOp::Decimal},
    {"datetime", UnaryOp::Datetime},
    {"duration", UnaryOp::Duration},
    {"ip", UnaryOp::Ip},
};

struct MethodRow {
    std::string_view name;
    std::variant<UnaryOp, BinaryOp> op;  // Unary: no argument; Binary: exactly one
};

constexpr MethodRow METHODS[] = {
    {"isEmpty", UnaryOp::IsEmpty},
    {"isIpv4", UnaryOp::IsIpv4},
    {"isIpv6", UnaryOp::IsIpv6},
    {"isLoopback", UnaryOp::IsLoopback},
    {"isMulticast", UnaryOp::IsMulticast},
    {"toDate", UnaryOp::ToDate},
    {"toTime", UnaryOp::ToTime},
    {"toMilliseconds", UnaryOp::ToMilliseconds},
    {"toSeconds", UnaryOp::ToSeconds},
    {"toMinutes", UnaryOp::ToMinutes},
    {"toHours", UnaryOp::ToHours},
    {"toDays", UnaryOp::ToDays},
    {"contains", BinaryOp::Contains},
    {"containsAll", BinaryOp::ContainsAll},
    {"containsAny", BinaryOp::ContainsAny},
    {"getTag", BinaryOp::GetTag},
    {"hasTag", BinaryOp::HasTag},
    {"isInRange", BinaryOp::IsInRange},
    {"offset", BinaryOp::Offset},
    {"durationSince", BinaryOp::DurationSince},
    {"lessThan", BinaryOp::LessThan},
    {"lessThanOrEqual", BinaryOp::LessThanOrEqual},
    {"greaterThan", BinaryOp::GreaterThan},
    {"greaterThanOrEqual", BinaryOp::GreaterThanOrEqual},
};

const FunctionRow* find_function(std::string_view name) {
    for (const FunctionRow& row : FUNCTIONS) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

const MethodRow* find_method(std::string_view name) {
    for (const MethodRow& row : METHODS) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// `receiver.name(args)`, spanning [start, end).
ExprResult method_call(Expr receiver, std::string_view name, std::vector<Expr> args,
                       std::uint64_t start, std::uint64_t end) {
    const MethodRow* row = find_method(name);
    if (!row) {
        return Expr(Expr::MethodCall{Box<Expr>(std::move(receiver)), std::string(name), std::move(args)},
                    start, end);
    }
    if (const auto* op = std::get_if<UnaryOp>(&row->op)) {
        if (!args.empty()) return Failure(SpannedError{fmt::format(NO_ARGUMENTS, name, args.size()), start, end});
        return Expr(Expr::Unary{*op, Box<Expr>(std::move(receiver))}, start, end);
    }
    if (args.size() != 1) {
        return Failure(SpannedError{fmt::format(EXACTLY_ONE, name, args.size()), start, end});
    }
    return Expr(Expr::Binary{std::get<BinaryOp>(row->op), Box<Expr>(std::move(receiver)),
                             Box<Expr>(std::move(args.front()))},
                start, end);
}

}  // namespace

std::string_view access_field_name(const peg::RuleMatch& access_field, std::string_view text) {
    for (const RuleMatch& child : access_field.children) {
        if (rule_of(child) == R::any_ident) return match_text(child, text);
    }
    return {};
}

std::expected<std::vector<Expr>, SpannedError> collect_exprs(const peg::RuleMatch& match,
                                                             std::string_view text) {
    std::vector<Expr> out;
    for (const RuleMatch& child : match.children) {
        if (rule_of(child) != R::expr) continue;
        ExprResult built = build_expr(child, text);
        if (!built) return Failure(std::move(built.error()));
        out.push_back(std::move(*built));
    }
    return out;
}

ExprResult build_member(const peg::RuleMatch& match, std::string_view text) {
    if (match.children.empty() || rule_of(match.children.front()) != R::primary) {
        base::internal_error("member has a primary");
    }
    const RuleMatch& primary = match.children.front();
    std::vector<const RuleMatch*> accesses;
    for (std::size_t i = 1; i < match.children.size(); ++i) {
        const RuleMatch& child = match.children[i];
        if (rule_of(child) != R::mem_access) continue;
        if (child.children.empty()) base::internal_error("mem_access has a child");
        accesses.push_back(&child.children.front());
    }

    std::size_t next = 0;
    ExprResult current;
    const bool named_call = !primary.children.empty() && rule_of(primary.children.front()) == R::name &&
                            !accesses.empty() && rule_of(*accesses.front()) == R::access_call;
    if (named_call) {
        const RuleMatch& name = primary.children.front();
        const RuleMatch& call = *accesses.front();
        const std::string_view callee = trim_white_space(match_text(name, text));
        auto args = collect_exprs(call, text);
        if (!args) return Failure(std::move(args.error()));
        if (const FunctionRow* row = find_function(callee)) {
            if (args->size() != 1) {
                return Failure(SpannedError{fmt::format(EXACTLY_ONE, callee, args->size()), name.start, call.end});
            }
            current = Expr(Expr::Unary{row->op, Box<Expr>(std::move(args->front()))}, name.start, call.end);
        } else {
            current = Expr(Expr::UnresolvedCall{std::string(callee), std::move(*args)}, name.start, call.end);
        }
        next = 1;
    } else {
        current = build_primary(primary, text);
        if (!current) return current;
    }

    while (next < accesses.size()) {
        const RuleMatch& access = *accesses[next++];
        switch (rule_of(access)) {
            case R::access_field: {
                const std::string_view name = access_field_name(access, text);
                if (next < accesses.size() && rule_of(*accesses[next]) == R::access_call) {
                    const RuleMatch& call = *accesses[next++];
                    auto args = collect_exprs(call, text);
                    if (!args) return Failure(std::move(args.error()));
                    ExprResult node = method_call(std::move(*current), name, std::move(*args), match.start, call.end);
                    if (!node) return node;
                    *current = std::move(*node);
                } else {
                    Expr node(Expr::GetAttr{Box<Expr>(std::move(*current)), std::string(name)}, match.start,
                              match.end);
                    *current = std::move(node);
                }
                break;
            }
            case R::access_index: {
                MatchWalk walk(access);
                const RuleMatch* key_expr = first_child_with_rule(walk, R::expr);
                if (!key_expr) return Failure(SpannedError{std::string(EMPTY_INDEX), access.start, access.end});
                auto key = string_literal_value(*key_expr, text, R::string);
                if (!key) return Failure(SpannedError{std::string(INDEX_KEY), access.start, access.end});
                Expr node(Expr::GetAttr{Box<Expr>(std::move(*current)), std::move(*key)}, match.start, match.end);
                *current = std::move(node);
                break;
            }
            case R::access_call:
                return Failure(SpannedError{std::string(UNEXPECTED_CALL), access.start, access.end});
            default:
                base::internal_error(fmt::format("internal error: entered unreachable code: unexpected mem_access child: {}",
                                                 PolicyGrammar::rule_name(rule_of(access))));
        }
    }
    return current;
}

}  // namespace kestrum
