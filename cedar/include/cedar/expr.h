// Expressions of the Cedar language as immutable shared trees. Every node
// carries a location (shared source text and byte span). The constructors
// are the one way to build nodes; they do the small amount of work that
// evaluation must not repeat (extension functions are resolved by name once,
// constructor calls on a string literal are parsed once).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cedar/names.h"
#include "cedar/value.h"

namespace cedar {

enum class ExprKind {
    Lit, Var, Slot, If, And, Or, Not, Neg,
    Eq, Less, LessEq, Add, Sub, Mul,
    In, Contains, ContainsAll, ContainsAny, IsEmpty, GetTag, HasTag,
    GetAttr, Has, Like, Is, IsIn, Set, Record, ExtCall,
};

// One element of a `like` pattern: a character or the wildcard `*`.
struct PatternElem {
    bool wildcard = false;
    char32_t ch = 0;
    bool operator==(const PatternElem&) const = default;
};

// Trees deeper than this (as `Expr::depth` counts) are refused where they
// enter: by the parser, and by the Kestrum compile for the trees it builds.
// Evaluation checks it again only as a safeguard; a policy that meets it
// there makes the answer Deny.
inline constexpr std::size_t MAX_EXPR_DEPTH = 1000;
// The evaluator and the type checker recurse once per level, up to a few KiB
// a level (the type checker, built with Clang): up to this depth they run on
// the caller's stack, deeper on a stack of their own (base/deep_stack.h), so
// that any thread may ask.
inline constexpr std::size_t IN_PLACE_DEPTH = 32;

// Binary forms whose first operand every walk follows in a loop rather than
// by recursion: `a || b || c`, `1 + 2 + 3`, `s.contains(a).contains(b)` are
// repetitions in the grammar, and may be as long as the text is. Comparisons
// (`==`, `<`, `<=`, `in`) are not: Cedar reads `(a < b) == c` only with its
// parentheses, so each link prints one level deeper and counts as one.
constexpr bool is_chain_link(ExprKind kind) {
    switch (kind) {
        case ExprKind::And: case ExprKind::Or:
        case ExprKind::Add: case ExprKind::Sub: case ExprKind::Mul: case ExprKind::Contains:
        case ExprKind::ContainsAll: case ExprKind::ContainsAny: case ExprKind::GetTag: case ExprKind::HasTag:
            return true;
        default:
            return false;
    }
}

// Whether a chain link's first operand of kind `first` continues the chain
// of `parent`: printed flat it needs no parentheses (`a && b && c`,
// `1 + 2 - 3`, `s.contains(a).hasTag(b)`), so it counts no level of depth.
// `(a || b) && c` does not: it reads back only with its parentheses.
constexpr bool continues_chain(ExprKind parent, ExprKind first) {
    const auto additive = [](ExprKind k) { return k == ExprKind::Add || k == ExprKind::Sub; };
    const auto method = [](ExprKind k) {
        return k == ExprKind::Contains || k == ExprKind::ContainsAll || k == ExprKind::ContainsAny ||
               k == ExprKind::GetTag || k == ExprKind::HasTag;
    };
    if (additive(parent)) return additive(first);
    if (method(parent)) return method(first);
    return (parent == ExprKind::And || parent == ExprKind::Or || parent == ExprKind::Mul) && first == parent;
}

class Expr;
using ExprPtr = std::shared_ptr<const Expr>;

class Expr {
public:
    ExprKind kind() const { return kind_; }
    const Location& loc() const { return loc_; }
    // The nesting that recursive walks meet: 1 for a leaf; for a chain link
    // whose first operand continues the chain (`continues_chain`), the larger
    // of that operand's depth and 1 + the second operand's (a chain of any
    // length counts once); otherwise 1 + the deepest operand. Printed with
    // its chains flat, a tree nests at most two reader levels per level.
    std::size_t depth() const { return depth_; }

    // Operands in their written order: for `If` the condition, then and else;
    // binary forms left, right; `IsIn` the operand and the `in` operand;
    // `ExtCall` the arguments (receiver first); `Set` elements; `Record`
    // values in key order.
    const std::vector<ExprPtr>& args() const { return args_; }

    // Kind-specific parts.
    const Literal& literal() const { return literal_parts().lit; }          // Lit
    const Value& literal_value() const { return literal_parts().value; }    // Lit (as a value)
    Var var() const { return var_; }                          // Var
    SlotId slot() const { return slot_; }                     // Slot
    const std::string& attr() const { return parts().names.front(); }  // GetAttr
    const std::vector<std::string>& path() const { return parts().names; }  // Has: the names of `e has a.b`
    const std::vector<std::string>& keys() const { return parts().names; }  // Record, matching args()
    const std::vector<PatternElem>& pattern() const { return parts().pattern; }  // Like
    const EntityType& entity_type() const { return parts().type; }  // Is, IsIn
    const Name& function_name() const { return parts().type; }       // ExtCall, as written
    ExtFn function() const { return fn_; }                    // ExtCall
    // ExtCall of a constructor on a string literal that reads correctly:
    // the value, computed once.
    const std::optional<Value>& constant() const { return parts().constant; }

    ~Expr();

    // --- constructors ---------------------------------------------------
    static ExprPtr lit(Literal value, Location loc = {});
    static ExprPtr var(Var v, Location loc = {});
    static ExprPtr slot(SlotId s, Location loc = {});
    static ExprPtr if_then_else(ExprPtr c, ExprPtr t, ExprPtr e, Location loc = {});
    // Two Boolean literal operands fold into the literal result.
    static ExprPtr and_(ExprPtr a, ExprPtr b, Location loc = {});
    static ExprPtr or_(ExprPtr a, ExprPtr b, Location loc = {});
    // As and_/or_, without folding (keeps what was written).
    static ExprPtr and_node(ExprPtr a, ExprPtr b, Location loc = {});
    static ExprPtr or_node(ExprPtr a, ExprPtr b, Location loc = {});
    static ExprPtr not_(ExprPtr a, Location loc = {});
    static ExprPtr neg(ExprPtr a, Location loc = {});
    // Eq, Less, LessEq, Add, Sub, Mul, In, Contains, ContainsAll,
    // ContainsAny, GetTag, HasTag.
    static ExprPtr binary(ExprKind kind, ExprPtr a, ExprPtr b, Location loc = {});
    static ExprPtr is_empty(ExprPtr a, Location loc = {});
    static ExprPtr get_attr(ExprPtr a, std::string attr, Location loc = {});
    // `e has a.b.c`: true when every prefix of the path is present.
    static ExprPtr has(ExprPtr a, std::string first, std::vector<std::string> rest = {},
                       Location loc = {});
    static ExprPtr like(ExprPtr a, std::vector<PatternElem> pattern, Location loc = {});
    static ExprPtr is(ExprPtr a, EntityType type, Location loc = {});
    static ExprPtr is_in(ExprPtr a, EntityType type, ExprPtr in, Location loc = {});
    static ExprPtr set(std::vector<ExprPtr> elems, Location loc = {});
    // Refuses a key given twice: "duplicate key `{}` in record literal".
    static std::expected<ExprPtr, Error> record(std::vector<std::pair<std::string, ExprPtr>> entries,
                                                Location loc = {});
    // By unqualified name; refuses a name that is no extension function:
    // "`{}` is not a valid extension function".
    static std::expected<ExprPtr, Error> call(const Name& fn, std::vector<ExprPtr> args,
                                              Location loc = {});
    static ExprPtr call(ExtFn fn, std::vector<ExprPtr> args, Location loc = {});

    // Whether a template slot occurs anywhere in the tree (kept from
    // construction: a walk per question would cost the size of the tree).
    bool has_slot() const { return has_slot_; }

private:
    struct Shared;  // the node and its count in one allocation
    Expr(ExprKind kind, Location loc) : kind_(kind), loc_(std::move(loc)) {}
    static std::shared_ptr<Expr> make(ExprKind kind, Location loc, std::vector<ExprPtr> args);

    ExprKind kind_;
    Location loc_;
    std::size_t depth_ = 1;
    bool has_slot_ = false;
    std::vector<ExprPtr> args_;
    Var var_ = Var::Principal;
    SlotId slot_ = SlotId::Principal;
    ExtFn fn_ = ExtFn::Decimal;
    // The parts only some kinds have, kept apart so that the many operator
    // and variable nodes of a long condition stay small.
    struct LiteralParts {
        Literal lit = false;
        Value value;
    };
    struct Parts {
        std::vector<std::string> names;
        std::vector<PatternElem> pattern;
        Name type;
        std::optional<Value> constant;
    };
    std::unique_ptr<LiteralParts> literal_;
    std::unique_ptr<Parts> parts_;
    const LiteralParts& literal_parts() const {
        static const LiteralParts none;
        return literal_ ? *literal_ : none;
    }
    const Parts& parts() const {
        static const Parts none;
        return parts_ ? *parts_ : none;
    }
    Parts& own_parts();
};

}  // namespace cedar
