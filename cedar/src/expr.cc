// Expression constructors. Trees may be deep (built by programs, not only by
// the parser), so the destructor and the slot search walk them iteratively.
#include "cedar/expr.h"

#include <algorithm>
#include <new>
#include <fmt/format.h>

#include "base/internal_error.h"

namespace cedar {

// Each child owned only here is moved into pending before it is destroyed. When its own destructor
// runs, its operands have already been taken, so it does not descend into them.
Expr::~Expr() {
    // Detach operands that only this node owns and release them from a work
    // list, so that a deep chain never recurses through destructors.
    try {
        std::vector<ExprPtr> pending;
        for (auto& a : args_)
            if (a && a.use_count() == 1) pending.push_back(std::move(a));
        while (!pending.empty()) {
            ExprPtr node = std::move(pending.back());
            pending.pop_back();
            // The children of the popped node are moved out before node is destroyed at the end of
            // the iteration. Its destructor therefore finds only empty or shared operands.
            if (node.use_count() == 1) {
                auto& kids = const_cast<Expr&>(*node).args_;
                for (auto& k : kids)
                    if (k && k.use_count() == 1) pending.push_back(std::move(k));
            }
        }
    } catch (const std::bad_alloc&) {
        // Out of memory (perhaps while unwinding from that very failure): what
        // is left is released node by node as members are destroyed. A
        // destructor that threw would end the process.
    }
}

// Side parts are allocated on first use, so a node without names, a pattern, a type or a constant
// carries only an empty pointer.
Expr::Parts& Expr::own_parts() {
    if (!parts_) parts_ = std::make_unique<Parts>();
    return *parts_;
}

// Reaches the private constructor for make_shared.
struct Expr::Shared : Expr {
    Shared(ExprKind kind, Location loc) : Expr(kind, std::move(loc)) {}
};

std::shared_ptr<Expr> Expr::make(ExprKind kind, Location loc, std::vector<ExprPtr> args) {
    std::shared_ptr<Expr> e = std::make_shared<Shared>(kind, std::move(loc));
    // A node's depth is one more than its deepest operand's, and has_slot_ is set when any operand
    // contains a slot.
    std::size_t d = 0;
    for (const auto& a : args) {
        d = std::max(d, a->depth_);
        e->has_slot_ = e->has_slot_ || a->has_slot_;
    }
    e->depth_ = d + 1;
    // When continues_chain holds for the left operand, the link takes that operand's depth or one
    // more than its right operand's, whichever is larger, because the evaluator walks such left
    // operands in a loop. With a left depth of 2 and a right leaf of depth 1, the result is 2
    // instead of 3, so a long left-nested chain stays shallow.
    if (is_chain_link(kind) && continues_chain(kind, args[0]->kind_))
        e->depth_ = std::max(args[0]->depth_, args[1]->depth_ + 1);
    e->args_ = std::move(args);
    return e;
}

ExprPtr Expr::lit(Literal value, Location loc) {
    auto e = make(ExprKind::Lit, std::move(loc), {});
    // Keeps the literal as it was given, next to its converted value.
    e->literal_ = std::make_unique<LiteralParts>();
    e->literal_->value = Value::from_literal(value);
    e->literal_->lit = std::move(value);
    return e;
}

ExprPtr Expr::var(Var v, Location loc) {
    auto e = make(ExprKind::Var, std::move(loc), {});
    e->var_ = v;
    return e;
}

ExprPtr Expr::slot(SlotId s, Location loc) {
    auto e = make(ExprKind::Slot, std::move(loc), {});
    e->slot_ = s;
    // Set here so that every node built above this one learns through make that it contains a
    // slot.
    e->has_slot_ = true;
    return e;
}

ExprPtr Expr::if_then_else(ExprPtr c, ExprPtr t, ExprPtr f, Location loc) {
    return make(ExprKind::If, std::move(loc), {std::move(c), std::move(t), std::move(f)});
}

namespace {

const bool* bool_literal(const ExprPtr& e) {
    return e->kind() == ExprKind::Lit ? std::get_if<bool>(&e->literal()) : nullptr;
}

}  // namespace

// Folds only when both operands are bool literals, so true and false becomes the literal false.
// Any other pair keeps a node, so an operand's type error still surfaces when it is evaluated.
ExprPtr Expr::and_(ExprPtr a, ExprPtr b, Location loc) {
    const bool* x = bool_literal(a);
    const bool* y = bool_literal(b);
    if (x && y) return lit(*x && *y, std::move(loc));
    return and_node(std::move(a), std::move(b), std::move(loc));
}

ExprPtr Expr::or_(ExprPtr a, ExprPtr b, Location loc) {
    const bool* x = bool_literal(a);
    const bool* y = bool_literal(b);
    if (x && y) return lit(*x || *y, std::move(loc));
    return or_node(std::move(a), std::move(b), std::move(loc));
}

// Builds the node without folding, and binary uses this form.
ExprPtr Expr::and_node(ExprPtr a, ExprPtr b, Location loc) {
    return make(ExprKind::And, std::move(loc), {std::move(a), std::move(b)});
}

ExprPtr Expr::or_node(ExprPtr a, ExprPtr b, Location loc) {
    return make(ExprKind::Or, std::move(loc), {std::move(a), std::move(b)});
}

ExprPtr Expr::not_(ExprPtr a, Location loc) { return make(ExprKind::Not, std::move(loc), {std::move(a)}); }

ExprPtr Expr::neg(ExprPtr a, Location loc) { return make(ExprKind::Neg, std::move(loc), {std::move(a)}); }

// Only the listed kinds are accepted. And and Or go to the builders that do not fold, and any
// other kind ends at internal_error.
ExprPtr Expr::binary(ExprKind kind, ExprPtr a, ExprPtr b, Location loc) {
    switch (kind) {
        case ExprKind::Eq: case ExprKind::Less: case ExprKind::LessEq: case ExprKind::Add:
        case ExprKind::Sub: case ExprKind::Mul: case ExprKind::In: case ExprKind::Contains:
        case ExprKind::ContainsAll: case ExprKind::ContainsAny: case ExprKind::GetTag:
        case ExprKind::HasTag:
            break;
        case ExprKind::And: return and_node(std::move(a), std::move(b), std::move(loc));
        case ExprKind::Or: return or_node(std::move(a), std::move(b), std::move(loc));
        default: base::internal_error("Expr::binary called with a non-binary kind");
    }
    return make(kind, std::move(loc), {std::move(a), std::move(b)});
}

ExprPtr Expr::is_empty(ExprPtr a, Location loc) {
    return make(ExprKind::IsEmpty, std::move(loc), {std::move(a)});
}

ExprPtr Expr::get_attr(ExprPtr a, std::string attr, Location loc) {
    auto e = make(ExprKind::GetAttr, std::move(loc), {std::move(a)});
    // GetAttr stores a single name, while the evaluator walks a list of names.
    e->own_parts().names.push_back(std::move(attr));
    return e;
}

ExprPtr Expr::has(ExprPtr a, std::string first, std::vector<std::string> rest, Location loc) {
    auto e = make(ExprKind::Has, std::move(loc), {std::move(a)});
    auto& names = e->own_parts().names;
    // The path keeps the given order, first name first.
    names.push_back(std::move(first));
    for (auto& r : rest) names.push_back(std::move(r));
    return e;
}

ExprPtr Expr::like(ExprPtr a, std::vector<PatternElem> pattern, Location loc) {
    auto e = make(ExprKind::Like, std::move(loc), {std::move(a)});
    e->own_parts().pattern = std::move(pattern);
    return e;
}

ExprPtr Expr::is(ExprPtr a, EntityType type, Location loc) {
    auto e = make(ExprKind::Is, std::move(loc), {std::move(a)});
    e->own_parts().type = std::move(type);
    return e;
}

ExprPtr Expr::is_in(ExprPtr a, EntityType type, ExprPtr in, Location loc) {
    auto e = make(ExprKind::IsIn, std::move(loc), {std::move(a), std::move(in)});
    e->own_parts().type = std::move(type);
    return e;
}

ExprPtr Expr::set(std::vector<ExprPtr> elems, Location loc) {
    return make(ExprKind::Set, std::move(loc), std::move(elems));
}

std::expected<ExprPtr, Error> Expr::record(std::vector<std::pair<std::string, ExprPtr>> entries,
                                           Location loc) {
    // A stable sort by key puts equal keys next to each other, so one pass over neighbours finds
    // any duplicate. For example, b, a, b sorts to a, b, b and reports b.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].first == entries[i - 1].first)
            return std::unexpected(
                Error{fmt::format("duplicate key `{}` in record literal", entries[i].first)});
    std::vector<ExprPtr> values;
    std::vector<std::string> keys;
    for (auto& [k, v] : entries) {
        keys.push_back(std::move(k));
        values.push_back(std::move(v));
    }
    auto e = make(ExprKind::Record, std::move(loc), std::move(values));
    // Keys are stored in sorted order beside the values. The evaluator relies on this when it
    // appends each entry at the end of the map.
    e->own_parts().names = std::move(keys);
    return ExprPtr(std::move(e));
}

std::expected<ExprPtr, Error> Expr::call(const Name& fn, std::vector<ExprPtr> args, Location loc) {
    // Only unqualified names are looked up, and any name with a path is reported as not a valid
    // extension function.
    const auto found = fn.path.empty() ? find_extension_function(fn.basename.str()) : std::nullopt;
    if (!found)
        return std::unexpected(Error{fmt::format("`{}` is not a valid extension function", fn.to_string())});
    auto e = call(*found, std::move(args), std::move(loc));
    // The name as written replaces the one that the other overload stored.
    const_cast<Expr&>(*e).own_parts().type = fn;
    return e;
}

ExprPtr Expr::call(ExtFn fn, std::vector<ExprPtr> args, Location loc) {
    auto e = make(ExprKind::ExtCall, std::move(loc), std::move(args));
    e->fn_ = fn;
    e->own_parts().type = Name::unqualified(Id::unchecked(std::string(extension_function_name(fn))));
    // A constructor given one string literal is run once here. If it succeeds, its result is kept
    // as the node's constant. If it fails, nothing is kept, and the error is raised when the node
    // is evaluated.
    if (is_extension_constructor(fn) && e->args_.size() == 1 && e->args_[0]->kind() == ExprKind::Lit &&
        std::holds_alternative<std::string>(e->args_[0]->literal())) {
        const Value arg = e->args_[0]->literal_value();
        if (auto v = apply_extension(fn, std::span<const Value>(&arg, 1))) e->own_parts().constant = std::move(*v);
    }
    return e;
}

}  // namespace cedar
