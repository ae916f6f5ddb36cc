// The policy-language trees: `Expr` (one expression, 16 forms) and the
// `PolicyFile` a source text reads into (policies and macro definitions in
// source order). Nodes own their children; copies are deep and share nothing
// but the source text that scope locations point into.
//
// Spans are byte offsets into the text the grammar was given. Copy,
// comparison, release and printing follow boxed children (operands,
// receivers) with an explicit stack, since chains such as `a.b.c…`,
// `a + b + …` or `- - x` are repetitions in the grammar and may be very long;
// list children (set elements, call arguments, record values) recurse, which
// the grammar's nesting cap bounds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "box.h"
#include "cedar/names.h"
#include "extension/temporal/ast.h"

namespace kestrum {

enum class UnaryOp : std::uint8_t {
    Not = 0,             // !a
    Neg = 1,             // -a
    IsEmpty = 2,         // a.isEmpty()
    Decimal = 3,         // decimal(a)
    Datetime = 4,        // datetime(a)
    Duration = 5,        // duration(a)
    Ip = 6,              // ip(a)
    IsIpv4 = 7,
    IsIpv6 = 8,
    IsLoopback = 9,
    IsMulticast = 10,
    ToDate = 11,
    ToTime = 12,
    ToMilliseconds = 13,
    ToSeconds = 14,
    ToMinutes = 15,
    ToHours = 16,
    ToDays = 17,
};

enum class BinaryOp : std::uint8_t {
    Eq = 0,
    NotEq = 1,
    Less = 2,
    LessEq = 3,
    Greater = 4,
    GreaterEq = 5,
    And = 6,
    Or = 7,
    Add = 8,
    Sub = 9,
    Mul = 10,
    In = 11,
    Contains = 12,
    ContainsAll = 13,
    ContainsAny = 14,
    GetTag = 15,
    HasTag = 16,
    IsInRange = 17,
    Offset = 18,
    DurationSince = 19,
    LessThan = 20,
    LessThanOrEqual = 21,
    GreaterThan = 22,
    GreaterThanOrEqual = 23,
};

// The operator as written: "!", "-", or the function/method name
// ("isEmpty", "decimal", "isIpv4", …); "==", "&&", "in", "contains", ….
std::string_view unary_op_name(UnaryOp op);
std::string_view binary_op_name(BinaryOp op);

// One element of a `like` pattern: a Unicode scalar value for that literal
// character, or PATTERN_WILDCARD for `*` (any run, the empty one included).
using PatternElem = std::uint32_t;
inline constexpr PatternElem PATTERN_WILDCARD = 0xFFFFFFFFu;

struct Expr {
    struct Lit {
        cedar::Literal value;
        bool operator==(const Lit&) const = default;
    };
    struct Var {
        cedar::Var var = cedar::Var::Principal;
        bool operator==(const Var&) const = default;
    };
    struct Slot {
        cedar::SlotId slot = cedar::SlotId::Principal;
        bool operator==(const Slot&) const = default;
    };
    struct Temporal {
        TemporalBlock block;
        bool operator==(const Temporal&) const = default;
    };
    struct Unary {
        UnaryOp op = UnaryOp::Not;
        Box<Expr> arg;
        bool operator==(const Unary&) const = default;
    };
    struct Binary {
        BinaryOp op = BinaryOp::Eq;
        Box<Expr> left;
        Box<Expr> right;
        bool operator==(const Binary&) const = default;
    };
    struct GetAttr {
        Box<Expr> expr;
        std::string attr;
        bool operator==(const GetAttr&) const = default;
    };
    struct Has {
        Box<Expr> expr;
        std::vector<std::string> path;  // never empty
        bool operator==(const Has&) const = default;
    };
    struct Like {
        Box<Expr> expr;
        std::vector<PatternElem> pattern;  // may be empty
        bool operator==(const Like&) const = default;
    };
    struct Is {
        Box<Expr> expr;
        cedar::EntityType entity_type;
        std::optional<Box<Expr>> in_expr;
        bool operator==(const Is&) const = default;
    };
    struct If {
        Box<Expr> cond;
        Box<Expr> then_expr;
        Box<Expr> else_expr;
        bool operator==(const If&) const = default;
    };
    struct Set {
        std::vector<Expr> elements;
        bool operator==(const Set&) const = default;
    };
    struct Record {
        std::map<std::string, Box<Expr>> entries;  // byte order of keys
        bool operator==(const Record&) const = default;
    };
    struct UnresolvedCall {
        std::string name;  // as written, trimmed (`ns::f`)
        std::vector<Expr> args;
        bool operator==(const UnresolvedCall&) const = default;
    };
    struct MethodCall {
        Box<Expr> receiver;
        std::string name;
        std::vector<Expr> args;
        bool operator==(const MethodCall&) const = default;
    };
    struct MacroParam {
        std::string name;  // without the `?`
        bool operator==(const MacroParam&) const = default;
    };

    using Kind = std::variant<Lit, Var, Slot, Temporal, Unary, Binary, GetAttr, Has, Like, Is, If,
                              Set, Record, UnresolvedCall, MethodCall, MacroParam>;

    Kind kind;
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    Expr() = default;
    Expr(Kind kind, std::uint64_t start, std::uint64_t end)
        : kind(std::move(kind)), start(start), end(end) {}
    // Deep copy, comparison and release walk boxed children with an explicit
    // stack, so arbitrarily long chains are safe.
    Expr(const Expr& other);
    Expr(Expr&&) noexcept = default;
    Expr& operator=(const Expr& other);
    Expr& operator=(Expr&&) noexcept = default;
    ~Expr();

    bool operator==(const Expr& other) const;
};

using ExprKind = Expr::Kind;

// One-line s-expression form, for tests and probes.
std::string print_expr(const Expr& expr);

// ---- policy file ----

struct Annotation {
    std::string key;
    std::optional<std::string> value;  // one quote off each end, escapes decoded

    bool operator==(const Annotation&) const = default;
};

using Effect = cedar::Effect;

enum class ConditionKeyword : std::uint8_t { When = 0, Unless = 1 };

struct PolicyCondition {
    ConditionKeyword keyword = ConditionKeyword::When;
    Expr body;
    std::uint64_t start = 0;  // from the keyword to the closing `}`
    std::uint64_t end = 0;

    bool operator==(const PolicyCondition&) const = default;
};

struct Policy {
    std::vector<Annotation> annotations;
    Effect effect = Effect::Permit;
    cedar::PrincipalConstraint principal;
    cedar::ActionConstraint action;
    cedar::ResourceConstraint resource;
    std::vector<PolicyCondition> conditions;
    std::uint64_t start = 0;  // first annotation (or effect) to the closing `;`
    std::uint64_t end = 0;

    bool operator==(const Policy& other) const;
};

struct MacroParamDecl {
    std::string name;  // without the `?`
    std::uint64_t start = 0;  // the `param` match, `?` included
    std::uint64_t end = 0;

    bool operator==(const MacroParamDecl&) const = default;
};

// Body spans count from the start of the body text (between the braces).
struct MacroBody {
    struct CedarBody {
        Expr expr;
        bool operator==(const CedarBody&) const = default;
    };
    struct ConditionBody {
        TemporalCondition condition;
        bool operator==(const ConditionBody&) const = default;
    };
    struct AggregationBody {
        Aggregate aggregate;
        bool operator==(const AggregationBody&) const = default;
    };
    std::variant<CedarBody, ConditionBody, AggregationBody> value;

    bool operator==(const MacroBody&) const = default;
};

struct MacroDef {
    std::string name;
    std::vector<MacroParamDecl> params;
    MacroBody body;
    std::uint64_t start = 0;  // from `def` to the closing `;`
    std::uint64_t end = 0;
    std::uint64_t body_start = 0;  // where the body text (its spans' origin) begins

    bool operator==(const MacroDef&) const = default;
};

struct PolicyFile {
    std::vector<Policy> policies;     // source order
    std::vector<MacroDef> macro_defs; // source order

    bool operator==(const PolicyFile&) const = default;
};

// Scope constraints compared by value (locations never take part).
bool same_constraint(const cedar::ScopeConstraint& a, const cedar::ScopeConstraint& b);
bool same_constraint(const cedar::ActionConstraint& a, const cedar::ActionConstraint& b);

}  // namespace kestrum
