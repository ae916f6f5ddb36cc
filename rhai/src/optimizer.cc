// The "simple" optimisation pass, limited to the rewrites a script can
// observe: constant operands of `&&`/`||` chains are dropped (a lone
// remaining operand is no longer checked to be a boolean), statements with
// no effect are deleted unless they give a block its value, code after
// `return`/`throw`/`break`/`continue` is dropped, a `try` around a block
// without effects goes, `!true` folds, and `v = v op e` becomes `v op= e`.
#include <vector>

#include "parser.h"

namespace rhai {
namespace {

bool is_pure(const Node& n) {
    switch (n.kind) {
        case NodeKind::Const: case NodeKind::Var: case NodeKind::GlobalConst: case NodeKind::This:
            return true;
        case NodeKind::ArrayLit: case NodeKind::MapLit: case NodeKind::And: case NodeKind::Or:
        case NodeKind::Coalesce:
            for (const auto& k : n.kids) {
                if (!is_pure(*k)) return false;
            }
            return true;
        default:
            return false;
    }
}

bool is_bool_const(const Node& n, bool value) {
    return n.kind == NodeKind::Const && n.constant.is(Type::Bool) && n.constant.as_bool() == value;
}

void optimize(NodePtr& n);

void optimize_statements(std::vector<NodePtr>& list) {
    std::vector<NodePtr> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        NodePtr& st = list[i];
        optimize(st);
        bool last = i + 1 == list.size();
        if (!last && (st->kind == NodeKind::Nop || is_pure(*st))) continue;
        NodeKind k = st->kind;
        out.push_back(std::move(st));
        if (k == NodeKind::Return || k == NodeKind::Throw || k == NodeKind::Break ||
            k == NodeKind::Continue) {
            break;
        }
    }
    list = std::move(out);
}

void optimize_chain(NodePtr& n, bool is_and) {
    // `true` does not change an `&&` chain; `false` after pure operands decides it.
    std::vector<NodePtr> kept;
    bool all_pure = true;
    for (auto& k : n->kids) {
        if (is_bool_const(*k, is_and)) continue;
        if (is_bool_const(*k, !is_and) && all_pure) {
            Position pos = n->pos;
            n = std::make_unique<Node>();
            n->kind = NodeKind::Const;
            n->pos = pos;
            n->constant = Value(!is_and);
            return;
        }
        if (!is_pure(*k)) all_pure = false;
        kept.push_back(std::move(k));
    }
    if (kept.empty()) {
        Position pos = n->pos;
        n = std::make_unique<Node>();
        n->kind = NodeKind::Const;
        n->pos = pos;
        n->constant = Value(is_and);
        return;
    }
    if (kept.size() == 1) {
        n = std::move(kept[0]);
        return;
    }
    n->kids = std::move(kept);
}

void optimize(NodePtr& n) {
    if (!n) return;
    if (n->kind == NodeKind::Block) {
        optimize_statements(n->kids);
        return;
    }
    for (auto& k : n->kids) optimize(k);
    if (n->table) {
        for (auto& c : n->table->cases) {
            optimize(c.guard);
            optimize(c.body);
        }
        optimize(n->table->default_body);
    }
    switch (n->kind) {
        case NodeKind::Try: {
            // A try block that cannot fail is the block itself, so a failing
            // variable read in it is no longer caught.
            bool pure = true;
            for (const auto& st : n->kids[0]->kids) {
                if (st->kind != NodeKind::Nop && !is_pure(*st)) pure = false;
            }
            if (pure) {
                NodePtr block = std::move(n->kids[0]);
                n = std::move(block);
            }
            break;
        }
        case NodeKind::And: optimize_chain(n, true); break;
        case NodeKind::Or: optimize_chain(n, false); break;
        case NodeKind::Unary:
            if (n->op == Op::Not && n->kids[0]->kind == NodeKind::Const &&
                n->kids[0]->constant.is(Type::Bool)) {
                bool v = n->kids[0]->constant.as_bool();
                n->kind = NodeKind::Const;
                n->constant = Value(!v);
                n->kids.clear();
            }
            break;
        case NodeKind::Assign: {
            Node& target = *n->kids[0];
            Node& value = *n->kids[1];
            if (n->op == Op::None && target.kind == NodeKind::Var && target.slot >= 0 &&
                value.kind == NodeKind::Binary && value.op <= Op::BitXor &&
                value.kids[0]->kind == NodeKind::Var && value.kids[0]->slot == target.slot) {
                n->op = value.op;
                NodePtr rhs = std::move(value.kids[1]);
                n->kids[1] = std::move(rhs);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

void optimize_script(ScriptData& script) {
    optimize(script.body);
    for (auto& f : script.functions) {
        if (f.body->kind == NodeKind::Block) optimize(f.body);
        else {
            // closure bodies are single statements
            optimize(f.body);
        }
    }
}

}  // namespace rhai
