// The compiled form of a script: a tree of nodes with variables resolved to
// frame slots and calls resolved to script functions where possible. Each
// function (and the top level) runs in a frame of `frame_size` slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/keyed_hash.h"
#include "rhai/error.h"
#include "rhai/native.h"
#include "rhai/value.h"

namespace rhai {

enum class NodeKind : std::uint8_t {
    // expressions
    Const, Var, This, GlobalConst, ArrayLit, MapLit, Interp, Unary, Binary, And, Or, Coalesce,
    Index, Prop, Call, MethodCall, Closure, Block,
    // statements (also usable as expressions where the language allows)
    If, Switch, While, Loop, Do, For, Break, Continue, Return, Throw, Try, Let, Assign, Import,
    Export,  // of a name: does nothing without modules
    Nop
};

enum class Op : std::uint8_t {
    Add, Sub, Mul, Div, Rem, Pow, Shl, Shr, BitAnd, BitOr, BitXor, Eq, Ne, Lt, Le, Gt, Ge, In,
    NotIn, Range, RangeInclusive, Neg, Plus, Not, None
};

std::string_view op_text(Op op);

// Calls the engine itself handles (slot2 of a Call or MethodCall node).
enum Special : std::int32_t {
    SP_NONE = -1, SP_FN, SP_CALL, SP_CURRY, SP_EXIT, SP_IS_DEF_FN, SP_IS_DEF_VAR, SP_IS_SHARED, SP_EVAL
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

struct SwitchCase {
    std::vector<Value> values;  // exact-match values (empty for ranges and default)
    bool is_range = false;
    Range range;
    NodePtr guard;
    NodePtr body;
};

struct SwitchTable {
    std::vector<SwitchCase> cases;  // exact cases then range cases, in source order
    NodePtr default_body;
};

struct Node {
    NodeKind kind = NodeKind::Nop;
    Op op = Op::None;
    Position pos;
    std::vector<NodePtr> kids;
    Value constant;            // Const; FnPtr template of a Closure
    std::string name;          // variables, properties, functions, map keys joined via `keys`
    std::vector<std::string> keys;
    std::int32_t slot = -1;    // Var, Let, For (loop variable), Try (catch variable)
    std::int32_t slot2 = -1;   // For: counter slot
    std::int32_t fn_index = -1;  // Call/MethodCall: script function of that name and arity
    bool flag = false;         // null-safe step; Let: constant; Break: has value; Do: until;
                               // Var: assigned to (never a function pointer)
    bool is_const_slot = false;  // Var refers to a constant
    const std::vector<NativeFunction>* natives = nullptr;
    std::vector<std::int32_t> captures;  // Closure: slots of the enclosing frame
    std::unique_ptr<SwitchTable> table;
    std::uint32_t height = 1;  // of the subtree, bounded by the parser
};

struct FnDef {
    std::string name;
    std::size_t params = 0;  // including captured variables for closures
    std::vector<std::int32_t> param_slots;
    std::size_t frame_size = 0;
    NodePtr body;
    bool closure = false;
};

struct ScriptData {
    std::vector<FnDef> functions;
    // name -> indices of functions of that name
    std::unordered_map<std::string, std::vector<std::int32_t>, base::TextHash> by_name;
    NodePtr body;  // top-level statements (a Block without its own scope)
    std::size_t frame_size = 0;
    // Typed methods are stored as "TYPE.name" and found by the object's type.
    bool has_typed_methods = false;
    // A script function `contains(a, b)` takes over the `in` operator.
    std::int32_t contains_fn = -1;
    // Text run by `eval`: the variables its top level declares (name and
    // slot), which stay in the scope that ran it.
    std::vector<std::pair<std::string, std::int32_t>> top_vars;

    std::int32_t find(std::string_view name, std::size_t arity) const {
        auto it = by_name.find(std::string(name));
        if (it == by_name.end()) return -1;
        for (auto i : it->second) {
            if (functions[i].params == arity) return i;
        }
        return -1;
    }
};

}  // namespace rhai
