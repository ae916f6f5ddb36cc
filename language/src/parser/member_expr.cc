// Member accesses and calls: `.name`, `.m(...)`, `["key"]` and `f(...)`.
// The Cedar extension constructors and methods become `Unary`/`Binary` nodes
// after an arity check; any other call is left for macro expansion or
// provider lowering (`UnresolvedCall`, `MethodCall`).
#include <memory>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "base/brief.h"
#include "parser/expr_reader.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

using R = PolicyRule;
using peg::RuleMatch;
using Failure = std::unexpected<SpannedError>;

// Turns a matched `member` (a primary followed by zero or more accesses) into one Expr.
// build_member first checks whether the primary is a plain name called directly; if so,
// build_named_call builds the head node, and otherwise build_primary does. apply_accesses then
// folds the remaining accesses into the same ExprResult from left to right, each new node wrapping
// the one before it. A field access followed directly by a call is merged into a single method
// application. Names found in FUNCTIONS or METHODS are checked for arity. The first error replaces
// the ExprResult and stops the fold.
constexpr std::string_view EXACTLY_ONE = "`{}` takes exactly one argument, got {}";
constexpr std::string_view NO_ARGUMENTS = "`{}` takes no arguments, got {}";
constexpr std::string_view EMPTY_INDEX = "empty index access";
constexpr std::string_view INDEX_KEY =
    "index access requires a string-literal key, e.g. `record[\"field\"]`";
constexpr std::string_view UNEXPECTED_CALL =
    "unexpected call: only extension functions and methods can be called";

// The stored rule number cast back to PolicyRule, which relies on the grammar numbering its rows
// in enumerator order.
R rule_of(const RuleMatch& match) { return static_cast<R>(match.rule); }

struct FunctionRow {
    std::string_view name;
    UnaryOp op;
};

// Each constructor here takes exactly one argument, which becomes the operand of its Unary node.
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

// Linear search with exact, case-sensitive comparison; null when the name is not in the table.
const FunctionRow* find_function(std::string_view name) {
    for (const FunctionRow& row : FUNCTIONS) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Same search over METHODS; a miss makes apply_method keep the call as a MethodCall.
const MethodRow* find_method(std::string_view name) {
    for (const MethodRow& row : METHODS) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// `current` becomes `current.name(args)`, spanning [start, end).
[[gnu::noinline]] void apply_method(ExprResult& current, std::string_view name, std::vector<Expr>& args,
                                    std::uint64_t start, std::uint64_t end) {
    // Example: `x.isLoopback()` gives Unary IsLoopback of x; `x.contains(a, b)` fails with "takes
    // exactly one argument, got 2"; `x.foo(1)` becomes a MethodCall with the unchanged arguments.
    const MethodRow* row = find_method(name);
    if (!row) {
        Expr node(Expr::MethodCall{Box<Expr>(std::move(*current)), std::string(name), std::move(args)}, start, end);
        *current = std::move(node);
        return;
    }
    if (const auto* op = std::get_if<UnaryOp>(&row->op)) {
        if (!args.empty()) {
            current = Failure(SpannedError{fmt::format(NO_ARGUMENTS, base::brief(name), args.size()), start, end});
            return;
        }
        Expr node(Expr::Unary{*op, Box<Expr>(std::move(*current))}, start, end);
        *current = std::move(node);
        return;
    }
    if (args.size() != 1) {
        current = Failure(SpannedError{fmt::format(EXACTLY_ONE, base::brief(name), args.size()), start, end});
        return;
    }
    Expr node(Expr::Binary{std::get<BinaryOp>(row->op), Box<Expr>(std::move(*current)),
                           Box<Expr>(std::move(args.front()))},
              start, end);
    *current = std::move(node);
}

}  // namespace

// Returns the text of the field's `any_ident` child, or an empty view if there is none.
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
        // Only `expr` children are kept, so parentheses, brackets and commas are skipped. An empty
        // argument list gives an empty vector, and the first failing argument ends the whole
        // collection.
        if (rule_of(child) != R::expr) continue;
        // Built in place on the heap: this frame waits on nested expressions.
        const std::unique_ptr<ExprResult> built(new ExprResult(build_expr(child, text)));
        if (!*built) return Failure(std::move(built->error()));
        out.push_back(std::move(**built));
    }
    return out;
}

namespace {

[[gnu::noinline]] ExprResult make_named_call(std::string_view callee, std::vector<Expr>& args,
                                             std::uint64_t start, std::uint64_t end) {
    // The name text is trimmed before lookup. A qualified name such as `a::ip` never matches the
    // table and stays an UnresolvedCall. Example: `decimal("1.5")` becomes Unary Decimal wrapping
    // the string, and `decimal()` fails with "got 0".
    if (const FunctionRow* row = find_function(callee)) {
        if (args.size() != 1) return Failure(SpannedError{fmt::format(EXACTLY_ONE, base::brief(callee), args.size()), start, end});
        return Expr(Expr::Unary{row->op, Box<Expr>(std::move(args.front()))}, start, end);
    }
    return Expr(Expr::UnresolvedCall{std::string(callee), std::move(args)}, start, end);
}

// `f(args)`: an extension constructor after its arity check, else a call
// left for macro expansion or provider lowering.
[[gnu::noinline]] ExprResult build_named_call(const RuleMatch& name, const RuleMatch& call, std::string_view text) {
    auto args = collect_exprs(call, text);
    if (!args) return Failure(std::move(args.error()));
    // The call's span runs from the start of the name to the end of the closing parenthesis.
    return make_named_call(trim_white_space(match_text(name, text)), *args, name.start, call.end);
}

[[gnu::noinline]] void make_get_attr(ExprResult& current, std::string attr, const RuleMatch& member) {
    // Every field or index node takes the span of the whole member match, not the span of the
    // prefix it wraps.
    Expr node(Expr::GetAttr{Box<Expr>(std::move(*current)), std::move(attr)}, member.start, member.end);
    *current = std::move(node);
}

[[gnu::noinline, gnu::cold]] void set_error(ExprResult& current, std::string_view message, const RuleMatch& at) {
    current = Failure(SpannedError{std::string(message), at.start, at.end});
}

// The accesses after the primary (or after a named call), left to right.
[[gnu::noinline]] void apply_accesses(ExprResult& current, const RuleMatch& member, std::size_t skip,
                                      std::string_view text) {
    std::vector<const RuleMatch*> accesses;
    // Starts at 1 because child 0 is the primary. The access gathered for each mem_access is its
    // first child.
    for (std::size_t i = 1; i < member.children.size(); ++i) {
        const RuleMatch& child = member.children[i];
        if (rule_of(child) != R::mem_access) continue;
        if (child.children.empty()) base::internal_error("mem_access has a child");
        accesses.push_back(&child.children.front());
    }
    // With skip 1, the leading call that build_named_call already used is not read again.
    std::size_t next = skip;
    while (next < accesses.size()) {
        const RuleMatch& access = *accesses[next++];
        switch (rule_of(access)) {
            case R::access_field: {
                const std::string_view name = access_field_name(access, text);
                // Checks whether the next access is a call. If it is, that call is consumed here
                // with the field name. Example: `ip("::1").isIpv6()` yields accesses [call, field,
                // call]; skipping the first, the field and its call make one Unary IsIpv6.
                if (next < accesses.size() && rule_of(*accesses[next]) == R::access_call) {
                    const RuleMatch& call = *accesses[next++];
                    auto args = collect_exprs(call, text);
                    if (!args) {
                        current = Failure(std::move(args.error()));
                        return;
                    }
                    // The method node spans from the start of the member to the end of its
                    // argument list.
                    apply_method(current, name, *args, member.start, call.end);
                    if (!current) return;
                } else {
                    make_get_attr(current, std::string(name), member);
                }
                break;
            }
            case R::access_index: {
                MatchWalk walk(access);
                // Example: `r["k"]` gives GetAttr(r, "k"). A key whose expression
                // string_literal_value does not turn into a string, such as `r[x]`, fails with
                // INDEX_KEY.
                const RuleMatch* key_expr = first_child_with_rule(walk, R::expr);
                if (!key_expr) return set_error(current, EMPTY_INDEX, access);
                auto key = string_literal_value(*key_expr, text, R::string);
                if (!key) return set_error(current, INDEX_KEY, access);
                make_get_attr(current, std::move(*key), member);
                break;
            }
            // Only calls that no field access claimed reach this case, such as `f(1)(2)`,
            // `r["a"](1)` or `(f)(1)`.
            case R::access_call: return set_error(current, UNEXPECTED_CALL, access);
            default:
                base::internal_error(fmt::format("internal error: entered unreachable code: unexpected mem_access child: {}",
                                                 PolicyGrammar::rule_name(rule_of(access))));
        }
    }
}

// The `access_call` right after the primary, if it comes first.
const RuleMatch* leading_call(const RuleMatch& member) {
    // Looks only at the first access. It returns null unless that access is a call, so in `f.g()`
    // the name `f` is built as a plain primary.
    for (std::size_t i = 1; i < member.children.size(); ++i) {
        const RuleMatch& child = member.children[i];
        if (rule_of(child) != R::mem_access) continue;
        if (child.children.empty()) base::internal_error("mem_access has a child");
        const RuleMatch& access = child.children.front();
        return rule_of(access) == R::access_call ? &access : nullptr;
    }
    return nullptr;
}

}  // namespace

ExprResult build_member(const peg::RuleMatch& match, std::string_view text) {
    if (match.children.empty() || rule_of(match.children.front()) != R::primary) {
        base::internal_error("member has a primary");
    }
    const RuleMatch& primary = match.children.front();
    // Only a primary whose first child is `name` can be a callee. A parenthesised or reference
    // primary followed by a call falls through to apply_accesses, which refuses the call.
    const bool names_callee = !primary.children.empty() && rule_of(primary.children.front()) == R::name;
    const RuleMatch* call = names_callee ? leading_call(match) : nullptr;
    ExprResult result = call ? build_named_call(primary.children.front(), *call, text) : build_primary(primary, text);
    // Accesses are folded only if the head was built without error and the member has children
    // beyond its primary.
    if (result && match.children.size() > 1) apply_accesses(result, match, call ? 1 : 0, text);
    return result;
}

}  // namespace kestrum
