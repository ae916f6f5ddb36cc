// The tree-walking evaluator. One Interpreter holds the runtime state of one
// engine operation: the operation count, the call level, the frames of the
// running functions and the published top-level constants.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "base/keyed_hash.h"
#include "rhai/rhai.h"

namespace rhai {

class Interpreter final : public CallContext {
public:
    Interpreter(const Engine& engine, const ScriptData& script);
    // Empties the shared cells of closures: a closure stored in a variable
    // it captured forms a reference cycle that would otherwise never be freed.
    ~Interpreter() override;
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    // Runs the top-level statements; `return` and `exit` end them normally.
    std::expected<Value, EvalError> run_top_level();
    // Calls a script function the way a host does (no wrapping of errors
    // raised inside it, `exit` gives the result).
    std::expected<Value, EvalError> call_from_host(std::int32_t fn_index, std::vector<Value> args);

    std::expected<Value, EvalError> call_fn(const FnPtr& fn, std::span<Value> args,
                                            Value* this_value) override;
    int accepted_arity(const FnPtr& fn, std::span<const int> choices) const override;
    const Limits& limits() const override { return limits_; }
    Position position() const override { return current_pos_; }
    std::expected<void, EvalError> charge(std::uint64_t ops) override;
    std::uint64_t operations_left() const override;
    std::shared_ptr<void>& call_state(const void* key) override;

private:
    enum class Flow { Normal, Break, Continue, Return, Exit, Error };

    const Engine& engine_;
    const ScriptData& script_;
    const Limits& limits_;
    std::uint64_t ops_ = 0;
    int level_ = 0;
    std::vector<Value>* frame_ = nullptr;
    Value* this_ = nullptr;
    Flow flow_ = Flow::Normal;
    Value flow_value_;
    EvalError error_;
    std::vector<EvalError> caught_;  // errors being handled by `catch` blocks
    std::unordered_map<std::string, Value, base::TextHash> globals_;
    const char* stack_floor_ = nullptr;
    Position current_pos_;

    bool fail(EvalError e);
    bool fail(ErrorKind kind, std::string message, Position pos);
    bool count(Position pos);
    bool count_extra(std::uint64_t ops, Position pos);
    bool check_stack(Position pos);
    bool check_size(const Value& v, Position pos);
    // `bytes` more data were made (`made` among them, not yet in a variable);
    // takes a census of what the call holds once enough data were made
    // since the last one.
    bool note_growth(const Value& made, std::size_t bytes);
    bool take_census(const Value& made);
    bool expect_bool(const Node& n, bool& out);

    bool eval(const Node& n, Value& out);
    bool exec_block(const Node& n, Value& out);
    bool eval_binary(const Node& n, Value& out);
    // The values of `nodes`, in order, appended to `out` (which the caller
    // holds, so that a census sees them while the rest are made).
    bool eval_list(const std::vector<NodePtr>& nodes, std::vector<Value>& out);
    bool eval_literal(const Node& n, Value& out);  // of an array or map
    // Two operands in order, the first held while the second is made.
    bool eval_pair(const Node& first, const Node& second, Value& a, Value& b);
    bool eval_second(const Value& first, const Node& second, Value& out);
    bool eval_interp(const Node& n, Value& out);
    const Value* peek(const Node& n);
    bool eval_index(const Node& n, const Value& obj, const Value& idx, Value& out);
    bool eval_prop(const Node& n, const Value& obj, Value& out);
    bool eval_call(const Node& n, Value& out);
    bool eval_method(const Node& n, Value& out);
    bool eval_method_on(const Node& n, Value* obj, bool obj_const, std::vector<Value>& args, Value& out);
    bool eval_special(const Node& n, std::span<Value> args, Value* obj, Value& out);
    bool eval_switch(const Node& n, Value& out);
    // A switch arm: what an `eval` in it declares ends with it, as in a block.
    bool eval_arm(const Node& body, Value& out);
    bool eval_for(const Node& n, Value& out);
    bool eval_try(const Node& n, Value& out);
    bool eval_assign(const Node& n);
    // `obj.name = value` (or `op=`) on a value that is not a map.
    bool assign_by_setter(const Node& target, Value& obj, Op op, const Value& rhs, Position pos);
    bool apply_op(Value& target, Op op, const Value& rhs, Position pos);
    // A reference to the storage behind an l-value chain; nullptr when it
    // has none (`skip` is set when a null-safe step met `()`).
    Value* get_ref(const Node& n, bool create, bool& skip, bool& is_const);

    bool call_script(std::int32_t fn_index, std::vector<Value>& args, Value* this_value,
                     Position pos, Value& out, bool from_host = false, bool in_caller_scope = false);
    bool call_native(const NativeFunction& f, std::span<Value*> args, Position pos, Value& out);
    bool call_pointer(const FnPtr& fp, std::vector<Value> args, Value* this_value, Position pos,
                      Value& out, bool in_caller_scope = false);
    Value error_to_value(const EvalError& e) const;
    // A copy without shared cells, safe to hand out after the cells are emptied.
    static Value detach(const Value& v, std::vector<const SharedCell*>& path);
    static Value detach(const Value& v);
    static void detach(EvalError& e);

    std::vector<std::shared_ptr<SharedCell>> cells_;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> call_state_;
    // The caller's variables during a `f!(...)` call.
    struct CallerVar {
        const std::string* name;
        Value* value;
    };
    const std::vector<CallerVar>* caller_vars_ = nullptr;
    // Variables that `eval` declared in the running function (or top level).
    // One that shadows a variable of the frame lives in that variable's slot
    // (`slot`), which gets its `value` back when the block around the
    // `eval` ends.
    struct EvalVar {
        std::string name;
        Value value;
        Value* slot = nullptr;
    };
    std::vector<EvalVar>* eval_vars_ = nullptr;
    // The frames of the running functions (and `eval` texts) with the
    // variables `eval` declared in each: what a census walks.
    struct FrameRoots {
        std::vector<Value>* frame;
        std::vector<EvalVar>* eval_vars;
    };
    std::vector<FrameRoots> frames_;
    struct FrameEntry {
        Interpreter& in;
        FrameEntry(Interpreter& interpreter, std::vector<Value>* frame, std::vector<EvalVar>* eval_vars)
            : in(interpreter) {
            in.frames_.push_back({frame, eval_vars});
        }
        ~FrameEntry() { in.frames_.pop_back(); }
    };
    // Values made but held by no frame (elements of a literal under
    // construction, arguments being evaluated, an operand waiting for the
    // other, a switch's subject, a loop's iterable, an assigned value while
    // its target is found): roots of a census too, while they live.
    std::vector<const Value*> held_values_;
    std::vector<const std::vector<Value>*> held_lists_;
    std::vector<const Map*> held_maps_;
    struct Held {
        Interpreter& in;
        enum class Kind { value, list, map } kind;
        Held(Interpreter& interpreter, const Value& v) : in(interpreter), kind(Kind::value) {
            in.held_values_.push_back(&v);
        }
        Held(Interpreter& interpreter, const std::vector<Value>& values) : in(interpreter), kind(Kind::list) {
            in.held_lists_.push_back(&values);
        }
        Held(Interpreter& interpreter, const Map& map) : in(interpreter), kind(Kind::map) {
            in.held_maps_.push_back(&map);
        }
        ~Held() {
            switch (kind) {
                case Kind::value: in.held_values_.pop_back(); break;
                case Kind::list: in.held_lists_.pop_back(); break;
                case Kind::map: in.held_maps_.pop_back(); break;
            }
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
    };
    std::size_t made_since_census_ = 0;  // bytes
    std::size_t held_at_census_ = 0;     // bytes
    Value* caller_var(const std::string& name) const;
    // The variables of this frame named in `n` (a `f!(...)` or `eval` call),
    // then those `eval` declared here, then the caller's when this function
    // itself runs in its caller's scope.
    std::vector<CallerVar> scope_vars(const Node& n) const;
    // While it lives, a called function runs in the scope of `n` (`f!(...)`).
    struct CallerScope {
        Interpreter& in;
        std::vector<CallerVar> vars;
        const std::vector<CallerVar>* saved;
        CallerScope(Interpreter& interpreter, const Node& n)
            : in(interpreter), vars(interpreter.scope_vars(n)), saved(interpreter.caller_vars_) {
            in.caller_vars_ = &vars;
        }
        ~CallerScope() { in.caller_vars_ = saved; }
    };
    bool eval_text(const Node& n, const std::string& text, Value& out);
    // Ends the variables `eval` declared past `mark`, newest first.
    void end_eval_vars(std::vector<EvalVar>& vars, std::size_t mark);
};

}  // namespace rhai
