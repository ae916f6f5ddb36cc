// Tree-walking evaluation. Every `eval` returns true for normal completion;
// false means control leaves the node (break, continue, return, exit or an
// error), with the details in `flow_`. Limits are checked where the work
// happens: the operation count per node, the call level per call, data sizes
// where values grow, and the native stack as a last guard.
#include "interpreter.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"
#include "data_census.h"
#include "format.h"
#include "ops.h"
#include "packages/util.h"
#include "parser.h"
#include "stack_guard.h"
#include "text_search.h"

namespace rhai {
namespace {

// Encodes one code point as UTF-8 in a new string. Character assignment into a string uses it to
// build the replacement bytes.
std::string char_text(char32_t c) {
    std::string s;
    base::append_utf8(s, c);
    return s;
}

// Arrays, maps and curried pointers nested deeper than this are refused:
// printing, comparing and freeing such values recurse through every level.
constexpr int MAX_VALUE_DEPTH = 256;

// Nesting beyond this is dropped from results (see detach); only chains of
// closures through captured variables, which the size check does not
// follow, get this deep.
constexpr std::size_t MAX_DETACH_DEPTH = 2 * MAX_VALUE_DEPTH;

// Running totals that measure fills. The string total counts text bytes and map keys. The array
// total counts array elements and curried values. The map total counts map entries. The depth
// fields hold the current nesting level and the deepest level reached.
struct Sizes {
    std::size_t array = 0, map = 0, string = 0;
    int depth = 0, max_depth = 0;
};

// Recurses through nested containers and adds to the totals. The Level guard raises the depth on
// entry and lowers it on every exit, including the early return below, so max_depth ends as the
// deepest level visited. For example, [[1], "ab"] gives array 3, string 2 and max_depth 2.
void measure(const Value& v, Sizes& s) {
    struct Level {
        Sizes& s;
        explicit Level(Sizes& sizes) : s(sizes) { s.max_depth = std::max(s.max_depth, ++s.depth); }
        ~Level() { --s.depth; }
    } level(s);
    // Past the limit the walk stops going deeper. max_depth already exceeds MAX_VALUE_DEPTH at
    // this point, so check_size refuses the value, and the recursion never runs more than one
    // level past the limit.
    if (s.depth > MAX_VALUE_DEPTH) return;
    const Value& x = v.read();
    switch (x.type()) {
        case Type::String: s.string += x.as_string().size(); break;
        case Type::Array:
            s.array += x.as_array().size();
            for (const auto& e : x.as_array()) {
                Type t = e.read().type();
                // Only elements that can hold text or other values are walked. Plain numbers and
                // similar values count only as elements.
                if (t == Type::Array || t == Type::Map || t == Type::String || t == Type::FnPtr) measure(e, s);
            }
            break;
        case Type::Map:
            s.map += x.as_map().size();
            for (const auto& [k, e] : x.as_map()) {
                // A key is text the map holds, as much as a string value.
                s.string += k.size();
                Type t = e.read().type();
                if (t == Type::Array || t == Type::Map || t == Type::String || t == Type::FnPtr) measure(e, s);
            }
            break;
        case Type::FnPtr:
            // Curried values count like array elements, so that pointers
            // curried into pointers cannot nest without bound. Captured
            // (shared) variables are not followed: they may refer back.
            s.array += x.as_fn().curry.size();
            for (const auto& e : x.as_fn().curry) {
                if (!e.is(Type::Shared)) measure(e, s);
            }
            break;
        default: break;
    }
}

// Text given to `eval` costs one operation per this many bytes: compiling it
// takes about as long as running a short statement per 16 bytes.
constexpr std::size_t EVAL_BYTES_PER_OPERATION = 16;

// Extra operations for handing a value to a function that may go through it.
std::uint64_t data_weight(const Value& v) {
    // Truncating division makes small data free. A string shorter than BYTES_PER_OPERATION, or an
    // array with fewer than ELEMENTS_PER_OPERATION elements, adds nothing. Shared and other types
    // add nothing either.
    switch (v.type()) {
        case Type::String: return v.as_string().size() / BYTES_PER_OPERATION;
        case Type::Array: return v.as_array().size() / ELEMENTS_PER_OPERATION;
        case Type::Map: return v.as_map().size() / ELEMENTS_PER_OPERATION;
        case Type::Blob: return v.as_blob().bytes.size() / BYTES_PER_OPERATION;
        default: return 0;
    }
}

// A run of characters or bits: [start, end).
struct Span {
    std::int64_t start = 0, end = 0;
};

// What `s[r]` reads of a string of `len` characters, and where the string
// resumes after text written to it. Negative ends count from the end; a
// start before the first character is out of bounds, an end past the last
// is clamped. Reading, an end at or before the start selects nothing, for
// `..=` too (so `s[1..=-4]` of "hello" is empty), except where a `..=` from
// the first character reaches the last: that is the whole string
// (`"h"[0..=0]`). Writing keeps the characters before the start and from
// the end on (past the end's character for `..=`), the end not raised to
// the start: `s[1..=1] = "XY"` replaces one character ("hXYllo"), and
// `s[3..1] = "X"` keeps characters 1 and 2 on both sides ("helXello").
// Any range of an empty string is empty.
struct StringSlice {
    Span read;
    std::int64_t rest = 0;
};

// Resolves both ends in characters. Example for "hello", len 5, with `1..3`: start 1, end 3, rest
// min(3,5) = 3. Reading gives [1,3), which is "el". Writing "X" keeps "h" and the text from 3 on,
// giving "hXlo".
std::expected<StringSlice, EvalError> string_slice(const Range& r, std::int64_t len, Position pos) {
    // For an empty string every range, even a start far below zero, gives an empty read and rest
    // 0, with no bounds error.
    if (len == 0) return StringSlice{};
    std::int64_t start = r.start;
    if (start < 0) {
        start += len;
        // Only a start before the first character is an error. A start past the end is clamped
        // below, which gives an empty read at the end.
        if (start < 0) return std::unexpected(EvalError::out_of_bounds(ErrorKind::StringBounds, r.start, len, pos));
    }
    std::int64_t end = len;
    std::int64_t rest = len;
    if (!r.open) {
        // A negative end that reaches past the front becomes 0, not an error.
        end = r.end < 0 ? std::max<std::int64_t>(0, r.end + len) : r.end;
        // rest is taken from the end as written, before the adjustments below. For `..=` it lies
        // one past the end's character, never beyond len. For `..` it is the end itself, capped at
        // len.
        rest = r.inclusive ? std::min(end, len - 1) + 1 : std::min(end, len);
        // For "h"[0..=0]: len 1, start 0 and end 0 ≥ len−1, so end becomes 1 and the read is the
        // whole "h".
        if (r.inclusive && start == 0 && end >= len - 1) end = len;
        else if (end <= start) end = start;
        else if (r.inclusive && end < len) ++end;
    }
    start = std::min(start, len);
    // start is capped at len first, so the clamp range is never inverted.
    end = std::clamp(end, start, len);
    return StringSlice{Span{start, end}, rest};
}

// The bits of an integer that `r` selects; both ends must lie within it,
// an end of the largest integer aside (`bit_range_end`).
std::expected<Span, EvalError> bit_span(const Range& r, Position pos) {
    auto out_of_bounds = [&](std::int64_t i) {
        return std::unexpected(EvalError::out_of_bounds(ErrorKind::BitFieldBounds, i, pkg::INT_BITS, pos));
    };
    if (r.start < 0 || r.start >= pkg::INT_BITS) return out_of_bounds(r.start);
    auto end = pkg::bit_range_end(r, r.start, pos);
    if (!end) return std::unexpected(std::move(end.error()));
    if (!r.open && r.end != INT64_MAX && (r.end < 0 || r.end > pkg::INT_BITS)) return out_of_bounds(r.end);
    return Span{r.start, *end};
}

// Builds width low one-bits. Width 3 gives 0b111, and width 0 or less gives 0. At INT_BITS or more
// it is all ones, because shifting 1 by 64 would be undefined.
std::uint64_t bit_mask(const Span& bits) {
    const std::int64_t width = bits.end - bits.start;
    return width >= pkg::INT_BITS ? ~std::uint64_t(0) : (std::uint64_t(1) << width) - 1;
}

// The bits `n[a..b]` reads: masked in place, then shifted down
// arithmetically, so a field that holds a set sign bit reads negative
// (`(-1)[63..=63]` is -1).
std::int64_t read_bits(std::int64_t v, const Span& bits) {
    const std::uint64_t in_place = static_cast<std::uint64_t>(v) & (bit_mask(bits) << bits.start);
    return static_cast<std::int64_t>(in_place) >> bits.start;
}

// Walks index and property steps down to the root. A chain counts as assignable by reference only
// if it starts at a frame variable (slot ≥ 0) or `this`. Variables found by name in a caller scope
// (slot < 0) do not count.
bool is_lvalue(const Node& n) {
    const Node* r = &n;
    while (r->kind == NodeKind::Index || r->kind == NodeKind::Prop) r = r->kids[0].get();
    return (r->kind == NodeKind::Var && r->slot >= 0) || r->kind == NodeKind::This;
}

// True when the chain's root is a variable whose slot is constant. Mutating calls and method calls
// use it to refuse changes that would go through a constant.
bool root_is_const(const Node& n) {
    const Node* r = &n;
    while (r->kind == NodeKind::Index || r->kind == NodeKind::Prop) r = r->kids[0].get();
    return r->kind == NodeKind::Var && r->is_const_slot;
}

// Accepts any leading underscores, then a letter, then letters, digits or underscores. "_a1"
// passes. "__" fails because no letter follows, and "1a" fails because it starts with a digit.
bool valid_fn_name(const std::string& s) {
    if (s.empty()) return false;
    std::size_t k = 0;
    while (k < s.size() && s[k] == '_') ++k;
    if (k == s.size() || !std::isalpha(static_cast<unsigned char>(s[k]))) return false;
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

bool switch_match(const Value& a, const Value& b) {
    // Equal value and equal type (1 does not match 1.0).
    const Value& x = a.read();
    const Value& y = b.read();
    if (x.type() != y.type()) return false;
    return values_same(x, y);
}

}  // namespace

// stack_floor_ is taken once here and passed to every later stack_exhausted check. The counter of
// pending copy operations starts at zero, so the first check_size charges nothing extra.
Interpreter::Interpreter(const Engine& engine, const ScriptData& script)
    : engine_(engine), script_(script), limits_(engine.limits()) {
    stack_floor_ = stack_floor();
    copy_operations_done = 0;
}

// Empties every shared cell this interpreter created for captured variables. A cell's value can
// hold closures that curry the same cell, and clearing each value breaks such chains.
Interpreter::~Interpreter() {
    for (auto& cell : cells_) cell->value = Value();
}

// Deep-copies a value and replaces each shared cell with a copy of its content, so results handed
// out hold no cells of this interpreter. path holds the cells being unwrapped, plus a null marker
// for each container level. Its size is therefore the nesting depth, and a cell met again on the
// path yields unit instead of looping. Tags are kept on every copied container.
Value Interpreter::detach(const Value& v, std::vector<const SharedCell*>& path) {
    // Closures chained through captured variables can nest far deeper than
    // the size limits see; such depths are cut off rather than followed.
    if (path.size() > MAX_DETACH_DEPTH || stack_exhausted(stack_floor())) return Value();
    switch (v.type()) {
        case Type::Shared: {
            const SharedCell* cell = v.as_shared().get();
            for (const SharedCell* p : path) {
                if (p == cell) return Value();  // a value that contains itself
            }
            path.push_back(cell);
            Value inner = detach(cell->value, path);
            path.pop_back();
            return inner;
        }
        case Type::Array: {
            Array out;
            out.reserve(v.as_array().size());
            // The null marker counts a level of depth without ever matching a cell in the cycle
            // check.
            path.push_back(nullptr);
            for (const auto& e : v.as_array()) out.push_back(detach(e, path));
            path.pop_back();
            Value r(std::move(out));
            r.set_tag(v.tag());
            return r;
        }
        case Type::Map: {
            Map out;
            path.push_back(nullptr);
            for (const auto& [k, e] : v.as_map()) out.emplace(k, detach(e, path));
            path.pop_back();
            Value r(std::move(out));
            r.set_tag(v.tag());
            return r;
        }
        case Type::FnPtr: {
            // Works on a copy of the pointer, then detaches its curried values in place.
            FnPtr f = v.as_fn();
            path.push_back(nullptr);
            for (auto& c : f.curry) c = detach(c, path);
            path.pop_back();
            Value r(std::move(f));
            r.set_tag(v.tag());
            return r;
        }
        default:
            return v;
    }
}

Value Interpreter::detach(const Value& v) {
    std::vector<const SharedCell*> path;
    return detach(v, path);
}

// Detaches the thrown value of this error and of every error nested in it, so errors handed out
// hold no cells either.
void Interpreter::detach(EvalError& e) {
    if (!e.thrown.is_unit()) e.thrown = detach(e.thrown);
    if (e.inner) detach(*e.inner);
}

// Records the error and sets the Error flow. It returns false so callers can write `return
// fail(...)`.
bool Interpreter::fail(EvalError e) {
    error_ = std::move(e);
    flow_ = Flow::Error;
    return false;
}

bool Interpreter::fail(ErrorKind kind, std::string message, Position pos) {
    return fail(EvalError::make(kind, std::move(message), pos));
}

// The counter advances even when max_operations is 0, which means no limit. The check then skips
// it.
bool Interpreter::count(Position pos) {
    if (++ops_ > limits_.max_operations && limits_.max_operations) {
        return fail(ErrorKind::TooManyOperations, "Too many operations", pos);
    }
    return true;
}

// Adds with saturation: with ops_ at UINT64_MAX−1 and ops 5, ops_ becomes UINT64_MAX rather than
// wrapping below the limit.
bool Interpreter::count_extra(std::uint64_t ops, Position pos) {
    if (ops == 0) return true;
    ops_ = ops > UINT64_MAX - ops_ ? UINT64_MAX : ops_ + ops;
    if (limits_.max_operations && ops_ > limits_.max_operations) {
        return fail(ErrorKind::TooManyOperations, "Too many operations", pos);
    }
    return true;
}

// For native functions that report errors through their result. On failure, flow_ goes back to
// Normal and error_ is moved into the result, so the error is recorded once, when call_native
// fails with it.
std::expected<void, EvalError> Interpreter::charge(std::uint64_t ops) {
    if (count_extra(ops, current_pos_)) return {};
    flow_ = Flow::Normal;  // the caller reports the error through its result
    return std::unexpected(std::move(error_));
}

// UINT64_MAX when there is no limit. Once the count has reached the limit, 0.
std::uint64_t Interpreter::operations_left() const {
    if (!limits_.max_operations) return UINT64_MAX;
    return ops_ >= limits_.max_operations ? 0 : limits_.max_operations - ops_;
}

// A linear search by key pointer. On a key's first use it adds an entry holding a null pointer, so
// callers get a slot to fill whichever way the search goes.
std::shared_ptr<void>& Interpreter::call_state(const void* key) {
    for (auto& [k, state] : call_state_) {
        if (k == key) return state;
    }
    return call_state_.emplace_back(key, nullptr).second;
}

// Fails with a stack overflow once the native stack nears stack_floor_. Calls check it before
// entering a new frame.
bool Interpreter::check_stack(Position pos) {
    if (stack_exhausted(stack_floor_)) return fail(ErrorKind::StackOverflow, "Stack overflow", pos);
    return true;
}

// Data made since the last census before the next one is taken: at least
// this much, and at least a quarter of what the call held then, so that the
// census (a walk of everything held) costs no more than making the data did.
constexpr std::size_t CENSUS_AFTER_BYTES = 4 << 20;
constexpr std::string_view DATA_HELD_TOO_LARGE = "Size of data held by the script too large";

// Example: if the last census found 40 MiB held, the next census waits for max(4 MiB, 10 MiB) = 10
// MiB of newly made data.
bool Interpreter::note_growth(const Value& made, std::size_t bytes) {
    made_since_census_ += bytes;
    if (made_since_census_ < std::max(CENSUS_AFTER_BYTES, held_at_census_ / 4)) return true;
    return take_census(made);
}

// Walks every root the script can reach. The roots are the new value, each frame's slots and
// eval-declared variables, the shared cells, globals, the thrown values of errors being handled,
// values registered by Held, a pending break or return value, and `this`. The total sets the next
// threshold in note_growth.
bool Interpreter::take_census(const Value& made) {
    made_since_census_ = 0;
    // With no limit nothing is walked, and held_at_census_ keeps its previous value.
    if (!limits_.max_data_held) return true;
    DataCensus census;
    census.add(made);
    for (const auto& roots : frames_) {
        for (const Value& v : *roots.frame) census.add(v);
        if (!roots.eval_vars) continue;
        for (const EvalVar& v : *roots.eval_vars) census.add(v.value);
    }
    for (const auto& cell : cells_) census.add(cell->value);
    for (const auto& [name, v] : globals_) census.add(v);
    for (const auto& e : caught_) census.add(e.thrown);
    for (const Value* v : held_values_) census.add(*v);
    for (const auto* list : held_lists_) {
        for (const Value& v : *list) census.add(v);
    }
    for (const Map* map : held_maps_) census.add_entries(*map);
    census.add(flow_value_);
    if (this_) census.add(*this_);
    held_at_census_ = census.bytes();
    if (held_at_census_ > limits_.max_data_held) {
        return fail(ErrorKind::DataTooLarge, std::string(DATA_HELD_TOO_LARGE), {});
    }
    return true;
}

// Charges the operations that copies of shared data have run up since the last check. It then
// measures the value, refuses it past any limit (a zero limit is off, but depth is always
// checked), and reports the estimated bytes to note_growth. The whole value is measured each time,
// so growing a large array costs a walk of all of it.
bool Interpreter::check_size(const Value& v, Position pos) {
    // Copies are made where shared values change, which is checked here.
    if (copy_operations_done) {
        const std::uint64_t ops = std::exchange(copy_operations_done, 0);
        if (!count_extra(ops, pos)) return false;
    }
    const Value& x = v.read();
    Sizes s;
    if (x.is(Type::String)) {
        s.string = x.as_string().size();
    } else if (x.is(Type::Array) || x.is(Type::Map) || x.is(Type::FnPtr)) {
        measure(x, s);
    } else {
        return true;
    }
    // Size errors carry no position: they stop the whole evaluation.
    if (limits_.max_string_size && s.string > limits_.max_string_size) {
        return fail(ErrorKind::DataTooLarge, "Length of string too large", {});
    }
    if (limits_.max_array_size && s.array > limits_.max_array_size) {
        return fail(ErrorKind::DataTooLarge, "Size of array/BLOB too large", {});
    }
    if (limits_.max_map_size && s.map > limits_.max_map_size) {
        return fail(ErrorKind::DataTooLarge, "Size of object map too large", {});
    }
    if (s.max_depth > MAX_VALUE_DEPTH) {
        return fail(ErrorKind::DataTooLarge, "Depth of nested values too large", {});
    }
    // The estimate weighs elements and entries by fixed byte costs. For example, 10 string bytes
    // and 3 array elements give 10 + 3 × ARRAY_ELEMENT_BYTES.
    return note_growth(x, s.string + s.array * ARRAY_ELEMENT_BYTES + s.map * MAP_ENTRY_BYTES);
}

// Evaluates the node and requires a bool. Any other type fails, with the type name in the message.
bool Interpreter::expect_bool(const Node& n, bool& out) {
    Value v;
    if (!eval(n, v)) return false;
    const Value& x = v.read();
    if (!x.is(Type::Bool)) {
        return fail(ErrorKind::MismatchDataType,
                    fmt::format("Data type incorrect: {} (expecting bool)", x.type_name()), n.pos);
    }
    out = x.as_bool();
    return true;
}

// ---- host entry points ----

std::expected<Value, EvalError> Interpreter::run_top_level() {
    // The frame holds one slot for each variable slot the script uses. FrameEntry registers it and
    // the eval list, which are what take_census reads from each frame entry.
    std::vector<Value> frame(script_.frame_size);
    std::vector<EvalVar> eval_vars;
    FrameEntry entry(*this, &frame, &eval_vars);
    frame_ = &frame;
    eval_vars_ = &eval_vars;
    Value out;
    bool ok = exec_block(*script_.body, out);
    // Both pointers are cleared because the vectors they point to end with this call.
    frame_ = nullptr;
    eval_vars_ = nullptr;
    if (ok) return detach(out);
    switch (flow_) {
        // At the top level, both `return` and `exit` end the script with their value. Any other
        // flow that leaves the block returns the block's value.
        case Flow::Return: case Flow::Exit: {
            flow_ = Flow::Normal;
            Value v = std::move(flow_value_);
            return detach(v);
        }
        case Flow::Error:
            detach(error_);
            return std::unexpected(std::move(error_));
        default: return detach(out);
    }
}

std::expected<Value, EvalError> Interpreter::call_from_host(std::int32_t fn_index,
                                                            std::vector<Value> args) {
    Value out;
    // call_script raises the level by one before running, so starting at −1 runs the function at
    // level 0.
    level_ = -1;  // the host-called function runs at level 0
    // With from_host set, errors are not wrapped in the function's name, and errors that cannot be
    // caught lose their position.
    bool ok = call_script(fn_index, args, nullptr, {}, out, true);
    if (ok) return detach(out);
    if (flow_ == Flow::Exit) {
        flow_ = Flow::Normal;
        Value v = std::move(flow_value_);
        return detach(v);
    }
    detach(error_);
    return std::unexpected(std::move(error_));
}

// Used by native functions to call back into the script. It copies the arguments, and on error it
// clears the flow and returns the error.
std::expected<Value, EvalError> Interpreter::call_fn(const FnPtr& fn, std::span<Value> args,
                                                     Value* this_value) {
    Value out;
    std::vector<Value> a(args.begin(), args.end());
    if (!call_pointer(fn, std::move(a), this_value, current_pos_, out)) {
        if (flow_ == Flow::Error) {
            flow_ = Flow::Normal;
            return std::unexpected(std::move(error_));
        }
        // `exit` inside a callback: keep the flow for the caller to see
        return std::unexpected(EvalError::make(ErrorKind::Runtime, "exit"));
    }
    return out;
}

// Returns the first extra-argument count c for which the script defines fn.name with the curried
// count plus c parameters, or −1. Example: with 1 curried value and choices {2, 1}, it looks for 3
// parameters, then 2. Only script functions are searched.
int Interpreter::accepted_arity(const FnPtr& fn, std::span<const int> choices) const {
    for (int c : choices) {
        if (script_.find(fn.name, fn.curry.size() + static_cast<std::size_t>(c)) >= 0) return c;
    }
    return -1;
}

// ---- evaluation ----

bool Interpreter::exec_block(const Node& n, Value& out) {
    // Starts as unit, so an empty block yields unit. Each statement then overwrites out, so the
    // block's value is its last statement's.
    out = Value();
    // Variables that `eval` declares inside a block end with it, like the
    // block's own (a loop body is a block: they do not pile up).
    std::vector<EvalVar>* scoped = n.flag ? nullptr : eval_vars_;
    const std::size_t mark = scoped ? scoped->size() : 0;
    bool ok = true;
    for (const auto& st : n.kids) {
        // a statement counts once, besides the expression it holds
        if (!count(st->pos) || !eval(*st, out)) {
            ok = false;
            break;
        }
    }
    // This also runs when the block is left by break, return or error, so shadowed slots get their
    // old values back on every exit.
    if (scoped && scoped->size() > mark) end_eval_vars(*scoped, mark);
    return ok;
}

// Goes newest first, so when two eval variables took over the same slot, the oldest saved value is
// restored last. Each one that took a slot gives back the value it swapped out in eval_text.
void Interpreter::end_eval_vars(std::vector<EvalVar>& vars, std::size_t mark) {
    for (std::size_t i = vars.size(); i > mark; --i) {
        EvalVar& v = vars[i - 1];
        if (v.slot) v.slot->read_mut() = std::move(v.value);
    }
    vars.resize(mark);
}

bool Interpreter::eval(const Node& n, Value& out) {
    // Every node costs one operation and checks the native stack before it runs, so deep recursion
    // in the tree fails cleanly.
    if (!count(n.pos)) return false;
    if (stack_exhausted(stack_floor_)) return fail(ErrorKind::StackOverflow, "Stack overflow", n.pos);
    switch (n.kind) {
        case NodeKind::Const:
            out = n.constant;
            return true;
        case NodeKind::Var:
            // A negative slot is a name to look up at run time, among eval-declared variables and
            // then the caller's variables.
            if (n.slot < 0) {
                if (Value* v = caller_var(n.name)) {
                    out = v->read();
                    return true;
                }
                return fail(ErrorKind::VariableNotFound, "Variable not found: " + n.name, n.pos);
            }
            // read() looks through a shared cell, so out gets the content rather than the cell.
            out = (*frame_)[n.slot].read();
            return true;
        case NodeKind::This:
            if (!this_) return fail(ErrorKind::UnboundThis, "'this' not bound", n.pos);
            out = this_->read();
            return true;
        case NodeKind::GlobalConst: {
            auto it = globals_.find(n.name);
            if (it == globals_.end()) {
                return fail(ErrorKind::VariableNotFound, "Variable not found: global::" + n.name, n.pos);
            }
            out = it->second;
            return true;
        }
        case NodeKind::ArrayLit: case NodeKind::MapLit: return eval_literal(n, out);
        case NodeKind::Interp: return eval_interp(n, out);
        case NodeKind::Unary: {
            Value v;
            if (!eval(*n.kids[0], v)) return false;
            auto r = unary_op(n.op, v);
            if (!r) {
                // Only a missing-operator error takes this node's position. Others from unary_op
                // keep their own.
                if (r.error().kind == ErrorKind::FunctionNotFound) r.error().position = n.pos;
                return fail(std::move(r.error()));
            }
            out = std::move(*r);
            return true;
        }
        case NodeKind::Binary: return eval_binary(n, out);
        case NodeKind::And: case NodeKind::Or: {
            // Short-circuits over any number of operands. `&&` stops at the first false and `||`
            // at the first true, with that value as the result. If none stops it, the result is
            // true for `&&` and false for `||`. Operands after the stop are never evaluated, so
            // they are never type-checked.
            bool is_and = n.kind == NodeKind::And;
            for (const auto& k : n.kids) {
                bool b;
                if (!expect_bool(*k, b)) return false;
                if (b != is_and) {
                    out = Value(b);
                    return true;
                }
            }
            out = Value(is_and);
            return true;
        }
        case NodeKind::Coalesce: {
            // Yields the first operand that is not unit. If all are unit, out holds the last one's
            // unit.
            for (const auto& k : n.kids) {
                if (!eval(*k, out)) return false;
                if (!out.read().is_unit()) return true;
            }
            return true;
        }
        case NodeKind::Index: {
            Value obj;
            if (!eval(*n.kids[0], obj)) return false;
            // A flagged index on a unit object yields unit at once, and the index expression is
            // not evaluated.
            if (n.flag && obj.read().is_unit()) {
                out = Value();
                return true;
            }
            Value idx;
            // The object is held while the index is evaluated, so a census taken meanwhile still
            // counts it.
            if (!eval_second(obj, *n.kids[1], idx)) return false;
            return eval_index(n, obj, idx, out);
        }
        case NodeKind::Prop: {
            Value obj;
            if (!eval(*n.kids[0], obj)) return false;
            if (n.flag && obj.read().is_unit()) {
                out = Value();
                return true;
            }
            return eval_prop(n, obj, out);
        }
        case NodeKind::Call: return eval_call(n, out);
        case NodeKind::MethodCall: return eval_method(n, out);
        case NodeKind::Closure: {
            FnPtr fp{n.name, {}};
            // Each captured variable becomes a shared cell in place, the first time only. The cell
            // is recorded for the census and the destructor, and the cell itself is curried, so
            // the closure and the frame see the same value afterwards.
            for (auto slot : n.captures) {
                Value& var = (*frame_)[slot];
                if (!var.is(Type::Shared)) {
                    var = Value::shared(std::move(var));
                    cells_.push_back(var.as_shared());
                }
                fp.curry.push_back(var);
            }
            out = Value(std::move(fp));
            return true;
        }
        case NodeKind::Block: return exec_block(n, out);
        case NodeKind::If: {
            bool c;
            if (!expect_bool(*n.kids[0], c)) return false;
            if (c) return eval(*n.kids[1], out);
            // Without an else branch, a false condition yields unit.
            if (n.kids.size() > 2) return eval(*n.kids[2], out);
            out = Value();
            return true;
        }
        case NodeKind::Switch: return eval_switch(n, out);
        // `while` tests before each pass and `do` tests after, where the flag means "until".
        // `loop` never tests. Example: `do {...} until c` has until true and stops once c is true;
        // `do {...} while c` stops once c is false.
        case NodeKind::While: case NodeKind::Loop: case NodeKind::Do: {
            const Node& body = *n.kids[0];
            const Node* cond = n.kids.size() > 1 ? n.kids[1].get() : nullptr;
            bool is_do = n.kind == NodeKind::Do;
            bool until = n.flag;
            out = Value();
            while (true) {
                if (n.kind == NodeKind::While) {
                    bool c;
                    if (!expect_bool(*cond, c)) return false;
                    if (!c) break;
                }
                if (body.kids.empty() && !count(n.pos)) return false;
                Value v;
                if (!eval(body, v)) {
                    if (flow_ == Flow::Break) {
                        flow_ = Flow::Normal;
                        // The break value becomes the loop's value. flow_value_ is emptied so the
                        // census no longer counts it.
                        out = std::move(flow_value_);
                        flow_value_ = Value();
                        return true;
                    }
                    if (flow_ == Flow::Continue) {
                        // in `do` too: straight back to the body, the condition untested
                        flow_ = Flow::Normal;
                        continue;
                    }
                    return false;
                }
                if (is_do) {
                    bool c;
                    if (!expect_bool(*cond, c)) return false;
                    if (c == until) break;
                }
            }
            return true;
        }
        case NodeKind::For: return eval_for(n, out);
        case NodeKind::Break: {
            Value v;
            // Break and return store their value and a flow, then return false. Every enclosing
            // eval passes that false up unchanged to the loop or call that handles the flow.
            if (!n.kids.empty() && !eval(*n.kids[0], v)) return false;
            flow_value_ = std::move(v);
            flow_ = Flow::Break;
            return false;
        }
        case NodeKind::Continue:
            flow_ = Flow::Continue;
            return false;
        case NodeKind::Return: {
            Value v;
            if (!n.kids.empty() && !eval(*n.kids[0], v)) return false;
            flow_value_ = std::move(v);
            flow_ = Flow::Return;
            return false;
        }
        case NodeKind::Throw: {
            // A bare `throw` inside a catch block rethrows the error being handled. Outside one,
            // it throws unit.
            if (n.kids.empty() && !caught_.empty()) return fail(caught_.back());
            Value v;
            if (!n.kids.empty() && !eval(*n.kids[0], v)) return false;
            return fail(EvalError::thrown_value(v.read(), n.pos));
        }
        case NodeKind::Try: return eval_try(n, out);
        case NodeKind::Let: {
            Value v;
            if (!n.kids.empty() && !eval(*n.kids[0], v)) return false;
            // A let whose node is marked is_const_slot also stores a copy under its name in
            // globals_, where GlobalConst nodes look it up.
            if (n.is_const_slot) globals_[n.name] = v;
            (*frame_)[n.slot] = std::move(v);
            out = Value();
            return true;
        }
        case NodeKind::Assign:
            out = Value();
            return eval_assign(n);
        case NodeKind::Import:
            // Imports fail either way. When max_modules is not positive they fail as too many
            // modules. Otherwise the path is evaluated and named in a module-not-found error.
            if (limits_.max_modules <= 0) {
                return fail(ErrorKind::TooManyModules, "Too many modules imported", n.pos);
            }
            {
                Value path;
                if (!eval(*n.kids[0], path)) return false;
                return fail(ErrorKind::ModuleNotFound, "Module not found: " + path.to_display(), n.pos);
            }
        case NodeKind::Export: case NodeKind::Nop:
            out = Value();
            return true;
    }
    return true;
}

// Stops at the first failure. out keeps the values made before it.
bool Interpreter::eval_list(const std::vector<NodePtr>& nodes, std::vector<Value>& out) {
    out.reserve(nodes.size());
    for (const auto& k : nodes) {
        Value v;
        if (!eval(*k, v)) return false;
        out.push_back(std::move(v));
    }
    return true;
}

bool Interpreter::eval_pair(const Node& first, const Node& second, Value& a, Value& b) {
    return eval(first, a) && eval_second(a, second, b);
}

bool Interpreter::eval_second(const Value& first, const Node& second, Value& out) {
    // Held makes the first value a root of any census taken while the second is evaluated. Without
    // it, that value would be missed.
    Held held(*this, first);
    return eval(second, out);
}

bool Interpreter::eval_literal(const Node& n, Value& out) {
    // The elements made so far are held while the rest are made.
    if (n.kind == NodeKind::ArrayLit) {
        Array a;
        Held held(*this, a);
        // Held lets a census during the element expressions count the elements already made.
        if (!eval_list(n.kids, a)) return false;
        out = Value(std::move(a));
        return check_size(out, n.pos);
    }
    Map m;
    Held held(*this, m);
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
        Value v;
        if (!eval(*n.kids[i], v)) return false;
        // Duplicate keys keep the last value: `#{a: 1, a: 2}` gives a = 2.
        m.insert_or_assign(n.keys[i], std::move(v));
    }
    out = Value(std::move(m));
    return check_size(out, n.pos);
}

bool Interpreter::eval_interp(const Node& n, Value& out) {
    // The pieces are made first, then the text in one allocation, charged
    // by its length. Together they stay within the string limit, so they
    // need not be held for a census; a few of them stay off the heap.
    struct Piece {
        Value value;       // a string
        std::string text;  // what another value prints
        std::string_view view() const { return value.is_unit() ? std::string_view(text) : value.read().as_string(); }
    };
    constexpr std::size_t INLINE_PIECES = 4;
    std::array<Piece, INLINE_PIECES> inline_pieces;
    std::vector<Piece> more;
    // Up to four pieces live in the inline array. Beyond four, all of them move to the vector, and
    // the span is switched to it.
    std::span<Piece> pieces(inline_pieces.data(), std::min(n.kids.size(), INLINE_PIECES));
    if (n.kids.size() > INLINE_PIECES) {
        more.resize(n.kids.size());
        pieces = more;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < n.kids.size(); ++i) {
        const Node& k = *n.kids[i];
        Value v;
        if (!eval(k, v)) return false;
        const Value& x = v.read();
        if (x.is(Type::String)) {
            pieces[i].value = std::move(v);
        } else {
            // A non-string value is charged for printing before it is printed.
            if (!count_extra(format_cost(x), k.pos)) return false;
            pieces[i].text = x.to_display();
        }
        size += pieces[i].view().size();
        // The running total is checked after each piece, so an oversized result fails before the
        // rest is evaluated or the text is built.
        if (limits_.max_string_size && size > limits_.max_string_size) {
            return fail(ErrorKind::DataTooLarge, "Length of string too large", {});
        }
    }
    if (!count_extra(size / BYTES_PER_OPERATION, n.pos)) return false;
    std::string s;
    s.reserve(size);
    for (const Piece& p : pieces) s += p.view();
    out = Value(std::move(s));
    return note_growth(out, size);
}

// A variable or constant operand is read in place instead of copied.
const Value* Interpreter::peek(const Node& n) {
    // Only constants and frame variables can be read in place. Every other node must be evaluated.
    if (n.kind == NodeKind::Const) return &n.constant;
    if (n.kind == NodeKind::Var && n.slot >= 0) return &(*frame_)[n.slot].read();
    return nullptr;
}

bool Interpreter::eval_binary(const Node& n, Value& out) {
    Value a, b;
    const Value* pa = peek(*n.kids[0]);
    const Value* pb = peek(*n.kids[1]);
    if (pa && pb) {
        // Operands read in place skip eval, so their operation is charged here. The cost stays the
        // same as on the evaluating path.
        if (!count(n.kids[0]->pos) || !count(n.kids[1]->pos)) return false;
    } else {
        if (!eval_pair(*n.kids[0], *n.kids[1], a, b)) return false;
        pa = &a;
        pb = &b;
    }
    const Value& x = pa->read();
    const Value& y = pb->read();
    // Fast path for two ints. Add, sub and mul that overflow, such as INT64_MAX + 1, fall through
    // to binary_op, which decides the result.
    if (x.is(Type::Int) && y.is(Type::Int)) {
        std::int64_t p = x.as_int(), q = y.as_int(), r;
        switch (n.op) {
            case Op::Add: if (!__builtin_add_overflow(p, q, &r)) { out = Value(r); return true; } break;
            case Op::Sub: if (!__builtin_sub_overflow(p, q, &r)) { out = Value(r); return true; } break;
            case Op::Mul: if (!__builtin_mul_overflow(p, q, &r)) { out = Value(r); return true; } break;
            case Op::Lt: out = Value(p < q); return true;
            case Op::Le: out = Value(p <= q); return true;
            case Op::Gt: out = Value(p > q); return true;
            case Op::Ge: out = Value(p >= q); return true;
            case Op::Eq: out = Value(p == q); return true;
            case Op::Ne: out = Value(p != q); return true;
            default: break;
        }
    }
    // Strings, arrays and maps cost by their size: `in`, `-` and comparison
    // go through them, and `+` with a string prints the other side.
    std::uint64_t extra = data_weight(x) + data_weight(y);
    if (n.op == Op::Add && (x.is(Type::String) || y.is(Type::String))) extra += format_cost(x) + format_cost(y);
    if (!count_extra(extra, n.pos)) return false;
    // When the script defines its own contains function, `in` calls it with the right operand
    // first and the left second. `!in` negates its result, which must be a bool.
    if ((n.op == Op::In || n.op == Op::NotIn)) {
        std::int32_t f = script_.contains_fn;
        if (f >= 0) {
            std::vector<Value> args{b.read(), a.read()};
            Value r;
            if (!call_script(f, args, nullptr, n.pos, r)) return false;
            if (n.op == Op::NotIn) {
                if (!r.read().is(Type::Bool)) {
                    return fail(ErrorKind::MismatchDataType,
                                fmt::format("Data type incorrect: {} (expecting bool)", r.read().type_name()),
                                n.pos);
                }
                r = Value(!r.read().as_bool());
            }
            out = std::move(r);
            return true;
        }
    }
    auto r = binary_op(n.op, x, y);
    if (!r) {
        if (r.error().kind == ErrorKind::FunctionNotFound) r.error().position = n.pos;
        return fail(std::move(r.error()));
    }
    out = std::move(*r);
    // A flagged range result is turned into an open range: open set, inclusive cleared.
    if (n.flag && out.is(Type::Range)) {
        Range rg = out.as_range();
        rg.open = true;
        rg.inclusive = false;
        out = Value(rg);
    }
    if (out.is(Type::String) || out.is(Type::Array) || out.is(Type::Map)) return check_size(out, n.pos);
    return true;
}

// Indexes arrays by position, maps by key, strings by character or range, and ints by bit or bit
// range. Any other pairing fails as an unavailable indexer.
bool Interpreter::eval_index(const Node& n, const Value& vobj, const Value& vidx, Value& out) {
    const Value& obj = vobj.read();
    const Value& idx = vidx.read();
    switch (obj.type()) {
        case Type::Array: {
            if (!idx.is(Type::Int)) {
                return fail(ErrorKind::MismatchDataType,
                            fmt::format("Data type incorrect: {} (expecting i64)", idx.type_name()), n.pos);
            }
            const Array& a = obj.as_array();
            std::int64_t i = idx.as_int();
            // Negative indices count from the end. With length 3, −1 is element 2, and −4 becomes
            // −1, which is out of bounds. The error reports the index as written.
            std::int64_t real = i < 0 ? i + static_cast<std::int64_t>(a.size()) : i;
            if (real < 0 || real >= static_cast<std::int64_t>(a.size())) {
                return fail(EvalError::out_of_bounds(ErrorKind::ArrayBounds, i, a.size(), n.pos));
            }
            out = a[real];
            return true;
        }
        case Type::Map: {
            if (!idx.is(Type::String)) {
                return fail(ErrorKind::MismatchDataType,
                            fmt::format("Data type incorrect: {} (expecting string)", idx.type_name()),
                            n.pos);
            }
            auto it = obj.as_map().find(idx.as_string());
            // A missing key reads as unit, not an error.
            out = it == obj.as_map().end() ? Value() : it->second;
            return true;
        }
        case Type::String: {
            const std::string& s = obj.as_string();
            if (!count_extra(data_weight(obj), n.pos)) return false;
            // offs holds the byte offset where each character starts, plus the end, so its size
            // minus one is the character count. Indices are in characters, while the charge above
            // is by bytes.
            CharBounds offs(s);
            std::int64_t len = static_cast<std::int64_t>(offs.size() - 1);
            if (idx.is(Type::Int)) {
                std::int64_t i = idx.as_int();
                std::int64_t real = i < 0 ? i + len : i;
                if (real < 0 || real >= len) {
                    return fail(EvalError::out_of_bounds(ErrorKind::StringBounds, i, offs.size() - 1, n.pos));
                }
                out = Value(char_at(s, offs[real]));
                return true;
            }
            if (idx.is(Type::Range)) {
                auto slice = string_slice(idx.as_range(), len, n.pos);
                if (!slice) return fail(std::move(slice.error()));
                std::size_t b = offs[slice->read.start];
                // b is the first character's byte offset, and e lies the read's character count
                // further on. For "héllo"[1..3] these bytes are "él".
                std::size_t e = offs.offset_after(b, slice->read.end - slice->read.start);
                out = Value(s.substr(b, e - b));
                return note_growth(out, e - b);
            }
            break;
        }
        case Type::Int: {
            std::int64_t v = obj.as_int();
            if (idx.is(Type::Int)) {
                std::int64_t i = idx.as_int();
                // Negative bit indices count from the top: −1 is bit 63. The result is that bit as
                // a bool.
                std::int64_t bit = i < 0 ? 64 + i : i;
                if (bit < 0 || bit >= pkg::INT_BITS) {
                    return fail(EvalError::out_of_bounds(ErrorKind::BitFieldBounds, i, pkg::INT_BITS, n.pos));
                }
                out = Value(((static_cast<std::uint64_t>(v) >> bit) & 1) != 0);
                return true;
            }
            if (idx.is(Type::Range)) {
                auto bits = bit_span(idx.as_range(), n.pos);
                if (!bits) return fail(std::move(bits.error()));
                out = Value(read_bits(v, *bits));
                return true;
            }
            break;
        }
        default: break;
    }
    return fail(ErrorKind::IndexingType,
                fmt::format("Indexer unavailable: {} [{}]", obj.type_name(), idx.type_name()), n.pos);
}

bool Interpreter::eval_prop(const Node& n, const Value& vobj, Value& out) {
    const Value& obj = vobj.read();
    if (obj.is(Type::Map)) {
        // A map property that is absent reads as unit.
        auto it = obj.as_map().find(n.name);
        out = it == obj.as_map().end() ? Value() : it->second;
        return true;
    }
    if (auto* getters = n.natives) {
        // Getters receive a copy, so a getter cannot change the object it reads.
        Value copy = obj;
        Value* args[] = {&copy};
        if (auto* f = NativeRegistry::select(*getters, args)) return call_native(*f, args, n.pos, out);
    }
    return fail(ErrorKind::DotExpr,
                fmt::format("Unknown property '{}' - a getter is not registered for type '{}'", n.name,
                            obj.type_name()),
                n.pos);
}

// Charges one operation for the call, plus the data weight of each argument. current_pos_ is set
// for the call so charge and call_fn inside the native use the call site.
bool Interpreter::call_native(const NativeFunction& f, std::span<Value*> args, Position pos,
                              Value& out) {
    if (!count(pos)) return false;
    std::uint64_t extra = 0;
    for (const Value* a : args) extra += data_weight(a->read());
    if (!count_extra(extra, pos)) return false;
    Position saved = current_pos_;
    current_pos_ = pos;
    auto r = f.fn(*this, args);
    current_pos_ = saved;
    // This comes before the result check, because a callback's `exit` also gives the native an
    // error result.
    if (flow_ == Flow::Exit) return false;  // `exit` inside a callback
    if (!r) {
        EvalError e = std::move(r.error());
        // Only catchable errors without a position take the call site.
        if (e.position.none() && e.catchable()) e.position = pos;
        return fail(std::move(e));
    }
    out = std::move(*r);
    return check_size(out, pos);
}

// Searches eval-declared variables newest first, skipping those that took over a frame slot, since
// they are reached through the slot. It then searches the inherited caller list, where the first
// match wins.
Value* Interpreter::caller_var(const std::string& name) const {
    if (eval_vars_) {
        for (auto it = eval_vars_->rbegin(); it != eval_vars_->rend(); ++it) {
            if (!it->slot && it->name == name) return &it->value;
        }
    }
    if (!caller_vars_) return nullptr;
    for (const auto& v : *caller_vars_) {
        if (*v.name == name) return v.value;
    }
    return nullptr;
}

// Builds the variables an eval text can see. First come this frame's variables named in n.keys,
// then eval-declared ones newest first, then those already inherited. Lookups take the first
// match, so nearer scopes shadow outer ones with the same name.
std::vector<Interpreter::CallerVar> Interpreter::scope_vars(const Node& n) const {
    std::vector<CallerVar> vars;
    for (std::size_t i = 0; i < n.keys.size(); ++i) {
        if (n.captures[i] >= 0) vars.push_back({&n.keys[i], &(*frame_)[n.captures[i]].read_mut()});
    }
    if (eval_vars_) {
        for (auto it = eval_vars_->rbegin(); it != eval_vars_->rend(); ++it) {
            if (!it->slot) vars.push_back({&it->name, &it->value.read_mut()});
        }
    }
    if (caller_vars_) vars.insert(vars.end(), caller_vars_->begin(), caller_vars_->end());
    return vars;
}

bool Interpreter::eval_text(const Node& n, const std::string& text, Value& out) {
    // Parsing costs about as much as running a statement per few bytes.
    if (!count_extra(text.size() / EVAL_BYTES_PER_OPERATION, n.pos)) return false;
    // Running the text counts as a call level, so nested evals hit the same limit as recursion.
    if (level_ + 1 > limits_.max_call_levels) return fail(ErrorKind::StackOverflow, "Stack overflow", n.pos);
    if (!check_stack(n.pos)) return false;
    auto parsed = parse_eval_text(text, engine_, script_);
    if (!parsed) {
        // An error of the `eval` call, which `try` catches.
        return fail(EvalError::wrap(
            EvalError::make(ErrorKind::Parsing, "Syntax error: " + parsed.error().message, n.pos), "eval", n.pos));
    }
    const ScriptData& code = **parsed;
    std::vector<CallerVar> vars = scope_vars(n);
    std::vector<Value> frame(code.frame_size);
    std::vector<EvalVar> declared;  // by `eval`s inside the text
    FrameEntry entry(*this, &frame, &declared);
    std::vector<Value>* saved_frame = frame_;
    const auto* saved_caller = caller_vars_;
    auto* saved_eval_vars = eval_vars_;
    frame_ = &frame;
    caller_vars_ = &vars;
    eval_vars_ = &declared;
    ++level_;
    bool ok = exec_block(*code.body, out);
    --level_;
    frame_ = saved_frame;
    caller_vars_ = saved_caller;
    eval_vars_ = saved_eval_vars;
    // A `return` in the text ends only the text, with that value, not the function around the
    // eval.
    if (!ok && flow_ == Flow::Return) {
        flow_ = Flow::Normal;
        out = std::move(flow_value_);
        flow_value_ = Value();
        ok = true;
    }
    if (!ok) {
        if (flow_ == Flow::Error) {
            // Catchable errors are wrapped as a failure of the `eval` call. Others take the eval
            // call's position.
            if (error_.catchable()) error_ = EvalError::wrap(std::move(error_), "eval", n.pos);
            else error_.position = n.pos;
        }
        return false;
    }
    if (out.is(Type::Shared)) out = out.read();
    // What the text declared stays in this scope until its block ends. One
    // that shadows a variable of this frame takes over its slot (code of the
    // frame reads the slot), keeping the old value to give back; any other
    // becomes a new variable here. The text's own shadows ended with it.
    std::erase_if(declared, [](const EvalVar& d) { return d.slot != nullptr; });
    for (const auto& [name, slot] : code.top_vars) declared.push_back({name, frame[slot]});
    // eval_vars_ was restored above. This check refuses to record the text's variables when no
    // list is active.
    if (!eval_vars_) return fail(ErrorKind::Runtime, "internal: eval outside a frame", n.pos);
    for (auto& d : declared) {
        for (std::size_t i = 0; i < n.keys.size() && !d.slot; ++i) {
            if (n.keys[i] == d.name && n.captures[i] >= 0) d.slot = &(*frame_)[n.captures[i]];
        }
        if (d.slot) std::swap(d.slot->read_mut(), d.value.read_mut());
        eval_vars_->push_back(std::move(d));
    }
    return true;
}

// Extra arguments beyond the parameters are dropped, and missing ones leave their slots unit.
// Every caller's pointer, this, eval list and caller list is saved and restored around the body,
// whatever the outcome.
bool Interpreter::call_script(std::int32_t fn_index, std::vector<Value>& args, Value* this_value,
                              Position pos, Value& out, bool from_host, bool in_caller_scope) {
    const FnDef& f = script_.functions[fn_index];
    if (!count(pos)) return false;
    if (level_ + 1 > limits_.max_call_levels) {
        return fail(ErrorKind::StackOverflow, "Stack overflow", pos);
    }
    if (!check_stack(pos)) return false;
    std::vector<Value> frame(f.frame_size);
    for (std::size_t i = 0; i < f.param_slots.size() && i < args.size(); ++i) {
        // captured variables stay shared; plain arguments are passed by value
        frame[f.param_slots[i]] = f.closure && args[i].is(Type::Shared) ? args[i] : args[i].read();
    }
    std::vector<Value>* saved_frame = frame_;
    Value* saved_this = this_;
    const auto* saved_caller = caller_vars_;
    auto* saved_eval_vars = eval_vars_;
    std::vector<EvalVar> eval_vars;
    FrameEntry entry(*this, &frame, &eval_vars);
    // Only a call made in the caller's scope keeps the caller variable list, which CallerScope set
    // up. Any other call starts with none.
    if (!in_caller_scope) caller_vars_ = nullptr;
    frame_ = &frame;
    this_ = this_value;
    eval_vars_ = &eval_vars;
    ++level_;
    bool ok = eval(*f.body, out);
    --level_;
    frame_ = saved_frame;
    this_ = saved_this;
    caller_vars_ = saved_caller;
    eval_vars_ = saved_eval_vars;
    if (ok) {
        // A shared result is unwrapped, so the caller never receives a cell.
        if (out.is(Type::Shared)) out = out.read();
        return true;
    }
    if (flow_ == Flow::Return) {
        flow_ = Flow::Normal;
        out = flow_value_.read();
        flow_value_ = Value();
        return true;
    }
    if (flow_ == Flow::Error) {
        if (from_host) {
            // For a host call, errors reach the host unwrapped, and errors that cannot be caught
            // carry no position.
            if (!error_.catchable()) error_.position = {};
            return false;
        }
        if (error_.catchable()) {
            // Catchable errors are wrapped with the function name and call site, building a chain
            // that error_to_value unwinds. Break or continue leaking out of a body returns false
            // with no error set.
            error_ = EvalError::wrap(std::move(error_), f.name, pos);
        } else {
            error_.position = pos;
        }
    }
    return false;
}

// Curried values come before the arguments. Example: a pointer with curry [1] called with (2)
// looks for a script function of that name with 2 parameters. Failing that it tries natives, with
// `this` first when given, and then reports not found.
bool Interpreter::call_pointer(const FnPtr& fp, std::vector<Value> args, Value* this_value,
                               Position pos, Value& out, bool in_caller_scope) {
    std::vector<Value> all = fp.curry;
    for (auto& a : args) all.push_back(std::move(a));
    std::int32_t f = script_.find(fp.name, all.size());
    if (f >= 0) return call_script(f, all, this_value, pos, out, false, in_caller_scope);
    if (auto* natives = engine_.natives().find(fp.name)) {
        std::vector<Value*> ptrs;
        if (this_value) ptrs.push_back(this_value);
        for (auto& a : all) ptrs.push_back(&a);
        if (auto* nf = NativeRegistry::select(*natives, ptrs)) return call_native(*nf, ptrs, pos, out);
    }
    std::vector<const Value*> ptrs;
    for (auto& a : all) ptrs.push_back(&a);
    return fail(function_not_found(fp.name, ptrs, pos));
}

bool Interpreter::eval_special(const Node& n, std::span<Value> args, Value* obj, Value& out) {
    // obj: the object of a method call (`x.call(...)`), else null
    std::vector<Value> list;
    // For a method call the object counts as the first argument in every form below.
    if (obj) list.push_back(obj->read());
    for (auto& a : args) list.push_back(a.read());
    auto not_found = [&]() {
        std::vector<const Value*> ptrs;
        for (auto& a : list) ptrs.push_back(&a);
        return fail(function_not_found(n.name, ptrs, n.pos));
    };
    switch (n.slot2) {
        case SP_FN: {
            // `Fn` takes exactly one string, and it must pass valid_fn_name. The pointer is made
            // without checking that such a function exists.
            if (list.size() != 1 || !list[0].is(Type::String)) return not_found();
            const std::string& name = list[0].as_string();
            if (!valid_fn_name(name)) {
                EvalError e = EvalError::make(ErrorKind::FunctionNotFound, "Function not found: " + name, n.pos);
                e.details.emplace("function", Value(name));
                return fail(std::move(e));
            }
            out = Value(FnPtr{name, {}});
            return true;
        }
        case SP_CALL: {
            // `call(f, ...)` and `f.call(...)` both reach this branch, because the first list
            // entry is the pointer. Neither binds `this`.
            if (!list.empty() && list[0].is(Type::FnPtr)) {
                FnPtr fp = list[0].as_fn();
                std::vector<Value> rest(list.begin() + 1, list.end());
                if (!n.flag) return call_pointer(fp, std::move(rest), nullptr, n.pos, out);
                // `call!(f, ...)`: in this scope, like `f!(...)`
                CallerScope here(*this, n);
                return call_pointer(fp, std::move(rest), nullptr, n.pos, out, true);
            }
            // `x.call(f, ...)` with a non-pointer object calls f with x as `this`.
            if (obj && list.size() >= 2 && list[1].is(Type::FnPtr)) {
                FnPtr fp = list[1].as_fn();
                std::vector<Value> rest(list.begin() + 2, list.end());
                return call_pointer(fp, std::move(rest), obj, n.pos, out);
            }
            return not_found();
        }
        case SP_CURRY: {
            if (list.empty() || !list[0].is(Type::FnPtr)) return not_found();
            FnPtr fp = list[0].as_fn();
            for (std::size_t i = 1; i < list.size(); ++i) fp.curry.push_back(list[i]);
            out = Value(std::move(fp));
            // Curried values count toward the size and depth limits, so the new pointer is
            // checked.
            return check_size(out, n.pos);
        }
        case SP_EXIT: {
            if (list.size() > 1) return not_found();
            // `exit` takes at most one value. Its flow passes through calls and `try` alike until
            // run_top_level or call_from_host takes it.
            flow_value_ = list.empty() ? Value() : list[0];
            flow_ = Flow::Exit;
            return false;
        }
        case SP_IS_DEF_FN: {
            if (list.size() == 2 && list[0].is(Type::String) && list[1].is(Type::Int)) {
                // A negative arity is never defined.
                out = Value(list[1].as_int() >= 0 &&
                            script_.find(list[0].as_string(), static_cast<std::size_t>(list[1].as_int())) >= 0);
                return true;
            }
            if (list.size() == 3 && list[0].is(Type::String) && list[1].is(Type::String) &&
                list[2].is(Type::Int)) {
                std::string type = list[0].as_string();
                // Script methods are named by type, a dot and the method name. This maps "int" and
                // "float" to "i64" and "f64" before the lookup.
                if (type == "int") type = "i64";
                if (type == "float") type = "f64";
                out = Value(list[2].as_int() >= 0 &&
                            script_.find(type + "." + list[1].as_string(),
                                         static_cast<std::size_t>(list[2].as_int())) >= 0);
                return true;
            }
            return not_found();
        }
        case SP_IS_DEF_VAR: {
            if (list.size() != 1 || !list[0].is(Type::String) || obj) return not_found();
            const std::string& name = list[0].as_string();
            // n.keys lists the names in scope at this call, and caller_var covers eval-declared
            // and inherited ones.
            out = Value(std::find(n.keys.begin(), n.keys.end(), name) != n.keys.end() || caller_var(name));
            return true;
        }
        case SP_EVAL: {
            if (list.size() != 1 || !list[0].is(Type::String) || obj) return not_found();
            return eval_text(n, list[0].as_string(), out);
        }
        case SP_IS_SHARED: {
            if (list.size() != 1) return not_found();
            bool shared = false;
            // Only a frame variable given directly is checked for being a cell. Any other argument
            // reports false.
            const Node* target = obj ? n.kids[0].get() : (n.kids.empty() ? nullptr : n.kids[0].get());
            if (target && target->kind == NodeKind::Var && target->slot >= 0) {
                shared = (*frame_)[target->slot].is(Type::Shared);
            }
            out = Value(shared);
            return true;
        }
        default: return not_found();
    }
}

bool Interpreter::eval_call(const Node& n, Value& out) {
    std::vector<Value> args;
    Held held(*this, args);
    if (!eval_list(n.kids, args)) return false;
    // A special form applies only when the script defines no function with that name. Otherwise
    // the script function wins.
    if (n.slot2 != SP_NONE && n.fn_index < 0) return eval_special(n, args, nullptr, out);
    if (n.fn_index >= 0 && n.flag) {
        CallerScope here(*this, n);
        return call_script(n.fn_index, args, nullptr, n.pos, out, false, true);
    }
    if (n.fn_index >= 0) return call_script(n.fn_index, args, nullptr, n.pos, out);
    if (n.natives) {
        std::vector<Value*> ptrs(args.size());
        for (std::size_t i = 0; i < args.size(); ++i) ptrs[i] = &args[i];
        if (auto* f = NativeRegistry::select(*n.natives, ptrs)) {
            // When a mutating native gets an assignable first argument, it works on that variable,
            // element or property itself, so the change persists.
            if (f->mutates && !args.empty() && is_lvalue(*n.kids[0])) {
                const Node& first = *n.kids[0];
                if (root_is_const(first)) {
                    return fail(ErrorKind::NonPureMethodCallOnConstant,
                                fmt::format("Non-pure method '{}' cannot be called on constant", n.name),
                                n.pos);
                }
                bool skip = false, is_const = false;
                Value* ref = get_ref(first, false, skip, is_const);
                if (flow_ == Flow::Error) return false;
                if (ref) {
                    bool direct = first.kind == NodeKind::Var || first.kind == NodeKind::This;
                    if (direct) {
                        args[0] = Value();  // release the copy so the change happens in place
                        ptrs[0] = ref;
                        if (!call_native(*f, ptrs, n.pos, out)) return false;
                        // The variable itself is size-checked after the change, since it may have
                        // grown.
                        return check_size(*ref, n.pos);
                    }
                    // An element or property is moved out for the call, with the native working on
                    // args[0]. It is then put back through a fresh lookup, because the call may
                    // have grown or replaced the container. The index expressions are evaluated
                    // again for that lookup.
                    args[0] = std::move(*ref);
                    *ref = Value();
                    bool ok = call_native(*f, ptrs, n.pos, out) && check_size(args[0], n.pos);
                    Flow saved_flow = flow_;
                    EvalError saved_error = std::move(error_);
                    flow_ = Flow::Normal;
                    // This runs even after a failed call, so the element is not left unit. The
                    // saved flow and error keep the lookup from replacing the call's outcome.
                    if (Value* back = get_ref(first, false, skip, is_const)) *back = std::exchange(args[0], Value());
                    flow_ = saved_flow;
                    error_ = std::move(saved_error);
                    return ok;
                }
            }
            return call_native(*f, ptrs, n.pos, out);
        }
    }
    std::vector<const Value*> ptrs;
    for (auto& a : args) ptrs.push_back(&a);
    return fail(function_not_found(n.name, ptrs, n.pos));
}

bool Interpreter::eval_method(const Node& n, Value& out) {
    const Node& obj_node = *n.kids[0];
    std::size_t argc = n.kids.size() - 1;
    std::vector<Value> args;
    args.reserve(argc);
    Value obj_value;
    if (!eval(obj_node, obj_value)) return false;
    // A flagged call on a unit object yields unit, and the arguments are not evaluated.
    if (n.flag && obj_value.read().is_unit()) {
        out = Value();
        return true;
    }
    Held held_obj(*this, obj_value);
    Held held_args(*this, args);
    for (std::size_t i = 0; i < argc; ++i) {
        Value v;
        if (!eval(*n.kids[i + 1], v)) return false;
        args.push_back(std::move(v));
    }
    // The object by reference when it is a variable, element or property.
    Value* obj = &obj_value;
    bool obj_const = root_is_const(obj_node);
    bool write_back = false;
    // A constant root gets no reference, so methods run on the evaluated copy.
    if (is_lvalue(obj_node) && !obj_const) {
        bool skip = false, is_const = false;
        if (Value* ref = get_ref(obj_node, false, skip, is_const)) {
            if (obj_node.kind == NodeKind::Var || obj_node.kind == NodeKind::This) {
                obj_value = Value();
                obj = ref;
            } else {
                // An element or property is moved out for the call and put
                // back after it: the call may grow or replace its container.
                obj_value = std::move(*ref);
                *ref = Value();
                write_back = true;
            }
        }
        if (flow_ == Flow::Error) return false;
    }
    bool ok = eval_method_on(n, obj, obj_const, args, out);
    if (write_back) {
        Flow saved_flow = flow_;
        EvalError saved_error = std::move(error_);
        flow_ = Flow::Normal;
        bool skip = false, is_const = false;
        // The element goes back through a fresh lookup after the call, with the index expressions
        // evaluated again. Saving flow and error keeps the lookup's result from hiding the call's.
        if (Value* ref = get_ref(obj_node, false, skip, is_const)) *ref = std::exchange(obj_value, Value());
        flow_ = saved_flow;
        error_ = std::move(saved_error);
    }
    return ok;
}

bool Interpreter::eval_method_on(const Node& n, Value* obj, bool obj_const, std::vector<Value>& args,
                                 Value& out) {
    // Tries special forms first, then the typed script method for the object's type name and
    // argument count, then the script function, then a function pointer stored in a map property,
    // then natives.
    if (n.slot2 != SP_NONE && n.fn_index < 0) return eval_special(n, args, obj, out);
    if (script_.has_typed_methods) {
        std::int32_t typed = script_.find(std::string(obj->read().type_name()) + "." + n.name, args.size());
        if (typed >= 0) {
            Value copy;
            // For a constant object, script functions get a copy as `this`, so writes to `this`
            // never reach the constant.
            if (obj_const) copy = obj->read();
            return call_script(typed, args, obj_const ? &copy : obj, n.pos, out);
        }
    }
    if (n.fn_index >= 0) {
        if (obj_const) {
            Value copy = obj->read();
            return call_script(n.fn_index, args, &copy, n.pos, out);
        }
        return call_script(n.fn_index, args, obj, n.pos, out);
    }
    // A map property holding a function pointer, called with the map as `this`.
    if (obj->read().is(Type::Map)) {
        auto it = obj->read().as_map().find(n.name);
        if (it != obj->read().as_map().end() && it->second.read().is(Type::FnPtr)) {
            FnPtr fp = it->second.read().as_fn();
            // The map goes in as `this`, by reference when it was reached as a variable, element
            // or property.
            return call_pointer(fp, std::move(args), obj, n.pos, out);
        }
    }
    std::vector<Value*> ptrs;
    ptrs.push_back(obj);
    for (auto& a : args) ptrs.push_back(&a);
    if (n.natives) {
        if (auto* f = NativeRegistry::select(*n.natives, ptrs)) {
            // Mutating natives are refused on constants. Non-mutating ones still run on the
            // constant's value.
            if (f->mutates && obj_const) {
                return fail(ErrorKind::NonPureMethodCallOnConstant,
                            fmt::format("Non-pure method '{}' cannot be called on constant", n.name), n.pos);
            }
            if (!call_native(*f, ptrs, n.pos, out)) return false;
            if (f->mutates) return check_size(*obj, n.pos);
            return true;
        }
    }
    std::vector<const Value*> cptrs(ptrs.begin(), ptrs.end());
    return fail(function_not_found(n.name, cptrs, n.pos));
}

bool Interpreter::eval_arm(const Node& body, Value& out) {
    // Block arms end their own eval variables. A bare expression arm has its eval variables ended
    // here, so they do not outlive the arm.
    if (body.kind == NodeKind::Block || !eval_vars_) return eval(body, out);
    std::vector<EvalVar>& scoped = *eval_vars_;
    const std::size_t mark = scoped.size();
    const bool ok = eval(body, out);
    if (scoped.size() > mark) end_eval_vars(scoped, mark);
    return ok;
}

bool Interpreter::eval_switch(const Node& n, Value& out) {
    Value subject;
    if (!eval(*n.kids[0], subject)) return false;
    Held held(*this, subject);
    const Value& v = subject.read();
    const SwitchTable& t = *n.table;
    bool matched_exact = false;
    // Exact cases are tried in order. A guard that comes out false moves on to later cases.
    for (const auto& c : t.cases) {
        if (c.is_range) continue;
        bool hit = false;
        for (const auto& cv : c.values) {
            if (switch_match(v, cv)) {
                hit = true;
                break;
            }
        }
        if (!hit) continue;
        matched_exact = true;
        if (c.guard) {
            bool g;
            if (!expect_bool(*c.guard, g)) return false;
            if (!g) continue;
        }
        return eval_arm(*c.body, out);
    }
    // Once any exact value has matched, even with a false guard, range cases are skipped. Example:
    // in `switch 5 { 5 if false => a, 0..10 => b, _ => c }` the result is c.
    if (!matched_exact && (v.is(Type::Int) || v.is(Type::Float) || v.is(Type::Decimal) || v.is(Type::Range))) {
        for (const auto& c : t.cases) {
            if (!c.is_range) continue;
            const Range& r = c.range;
            bool in;
            if (v.is(Type::Range)) {
                // A range value matches the case written as the same range.
                const Range& x = v.as_range();
                in = x.start == r.start && x.end == r.end && x.inclusive == r.inclusive && x.open == r.open;
            } else if (v.is(Type::Int)) {
                std::int64_t x = v.as_int();
                in = x >= r.start && (r.inclusive ? x <= r.end : x < r.end);
            } else if (v.is(Type::Float)) {
                double x = v.as_float();
                in = x >= double(r.start) && (r.inclusive ? x <= double(r.end) : x < double(r.end));
            } else {
                const Decimal& x = v.as_decimal();
                in = x.compare(Decimal::from_int(r.start)) >= 0 &&
                     (r.inclusive ? x.compare(Decimal::from_int(r.end)) <= 0
                                  : x.compare(Decimal::from_int(r.end)) < 0);
            }
            if (!in) continue;
            if (c.guard) {
                bool g;
                if (!expect_bool(*c.guard, g)) return false;
                if (!g) continue;
            }
            return eval_arm(*c.body, out);
        }
    }
    if (t.default_body) return eval_arm(*t.default_body, out);
    out = Value();
    return true;
}

bool Interpreter::eval_for(const Node& n, Value& out) {
    Value iterable;
    if (!eval(*n.kids[0], iterable)) return false;
    Held held(*this, iterable);
    const Node& body = *n.kids[1];
    const Value& it = iterable.read();
    out = Value();
    std::int64_t counter = 0;
    // One iteration: returns 1 to go on, 0 to stop normally, -1 on leaving.
    auto step = [&](Value item) -> int {
        Value& var = (*frame_)[n.slot];
        if (var.is(Type::Shared)) var.read_mut() = std::move(item);
        else var = std::move(item);
        if (n.slot2 >= 0) {
            Value& c = (*frame_)[n.slot2];
            if (c.is(Type::Shared)) c.read_mut() = Value(counter);
            else c = Value(counter);
        }
        ++counter;
        // An empty body gets one more operation for each pass here.
        if (body.kids.empty() && !count(n.pos)) return -1;
        Value v;
        if (eval(body, v)) return 1;
        if (flow_ == Flow::Break) {
            flow_ = Flow::Normal;
            out = std::move(flow_value_);
            flow_value_ = Value();
            return 0;
        }
        if (flow_ == Flow::Continue) {
            flow_ = Flow::Normal;
            return 1;
        }
        return -1;
    };
    switch (it.type()) {
        case Type::Array: {
            // The copy keeps the elements the loop runs over unchanged, even if the body changes
            // the array.
            Value snapshot = it;  // the loop runs over the array as it was
            for (const auto& e : snapshot.as_array()) {
                int r = step(e);
                if (r <= 0) return r == 0;
            }
            return true;
        }
        case Type::String: {
            // Iterates over code points of a copy of the string. An invalid byte yields U+FFFD and
            // the scan moves on by one byte.
            std::string s = it.as_string();
            for (std::size_t i = 0; i < s.size();) {
                auto d = base::decode_utf8(s, i);
                char32_t c = d ? d->code_point : 0xFFFD;
                i += d ? d->length : 1;
                int r = step(Value(c));
                if (r <= 0) return r == 0;
            }
            return true;
        }
        case Type::Sequence: {
            // keep owns the sequence while the cursor walks it.
            Value keep = it;
            SequenceCursor cursor(keep.as_sequence());
            Value item;
            while (cursor.next(item)) {
                int r = step(std::move(item));
                if (r <= 0) return r == 0;
            }
            return true;
        }
        case Type::Range: {
            Range r = it.as_range();
            std::int64_t end = r.end;
            // Open ranges run up to and including end. Example: 1..=3 gives 1, 2, 3, and 1..3
            // gives 1, 2. The break at INT64_MAX stops ++x from overflowing.
            bool inclusive = r.inclusive || r.open;
            for (std::int64_t x = r.start; inclusive ? x <= end : x < end; ++x) {
                int res = step(Value(x));
                if (res <= 0) return res == 0;
                if (x == INT64_MAX) break;
            }
            return true;
        }
        default:
            return fail(ErrorKind::For, "For loop expects iterable type", n.kids[0]->pos);
    }
}

// Unwinds function-call wrappers down to the innermost error. A thrown value is returned as it is.
// Any other error becomes a map of message, error name, line and position when known, the
// outermost wrapper's function name, and the error's details.
Value Interpreter::error_to_value(const EvalError& err) const {
    const EvalError* e = &err;
    while (e->kind == ErrorKind::InFunctionCall && e->inner) e = e->inner.get();
    if (e->kind == ErrorKind::Runtime) return e->thrown;
    Map m;
    m.emplace("message", Value(e->message));
    m.emplace("error", Value(std::string(e->variant_name())));
    if (!e->position.none()) {
        m.emplace("line", Value(std::int64_t(e->position.line)));
        m.emplace("position", Value(std::int64_t(e->position.column)));
    }
    if (err.kind == ErrorKind::InFunctionCall) m.emplace("function", Value(err.function));
    for (const auto& [key, value] : e->details) m.emplace(key, value);
    return Value(std::move(m));
}

bool Interpreter::eval_try(const Node& n, Value& out) {
    if (eval(*n.kids[0], out)) return true;
    // Only catchable errors are caught. Break, return and exit pass through untouched.
    if (flow_ != Flow::Error || !error_.catchable()) return false;
    flow_ = Flow::Normal;
    EvalError caught = std::move(error_);
    if (n.slot >= 0) (*frame_)[n.slot] = error_to_value(caught);
    // caught_ holds the error during the catch block. A bare `throw` rethrows it, and the census
    // counts its thrown value.
    caught_.push_back(std::move(caught));
    Value ignored;
    bool ok = eval(*n.kids[1], ignored);
    caught_.pop_back();
    // A caught error makes the `try` yield unit, whatever the catch block produced.
    out = Value();
    return ok;
}

// Returns a pointer to the value a target chain names, looking through cells. With create set,
// missing map keys are inserted as unit. skip marks a flagged step on a unit object. is_const is
// set when the root is a constant. A null result with flow_ not Error means the target cannot be
// reached by reference.
Value* Interpreter::get_ref(const Node& n, bool create, bool& skip, bool& is_const) {
    switch (n.kind) {
        case NodeKind::Var:
            if (n.slot < 0) {
                Value* v = caller_var(n.name);
                return v ? &v->read_mut() : nullptr;
            }
            if (n.is_const_slot) is_const = true;
            return &(*frame_)[n.slot].read_mut();
        case NodeKind::This:
            return this_ ? &this_->read_mut() : nullptr;
        case NodeKind::Index: case NodeKind::Prop: {
            Value* base = get_ref(*n.kids[0], create, skip, is_const);
            if (!base) return nullptr;
            Value& obj = base->read_mut();
            if (n.flag && obj.is_unit()) {
                skip = true;
                return nullptr;
            }
            if (n.kind == NodeKind::Prop) {
                if (!obj.is(Type::Map)) return nullptr;
                if (!create && !obj.as_map().count(n.name)) return nullptr;
                return &obj.map_mut()[n.name].read_mut();
            }
            Value idx;
            // Index expressions are evaluated here, each time a reference is taken.
            if (!eval(*n.kids[1], idx)) return nullptr;
            const Value& i = idx.read();
            if (obj.is(Type::Array) && i.is(Type::Int)) {
                std::int64_t len = static_cast<std::int64_t>(obj.as_array().size());
                std::int64_t k = i.as_int() < 0 ? i.as_int() + len : i.as_int();
                if (k < 0 || k >= len) {
                    // Out-of-bounds array indices fail and return null. Callers see the failure
                    // through flow_.
                    fail(EvalError::out_of_bounds(ErrorKind::ArrayBounds, i.as_int(), obj.as_array().size(), n.pos));
                    return nullptr;
                }
                return &obj.array_mut()[k].read_mut();
            }
            if (obj.is(Type::Map) && i.is(Type::String)) {
                if (!create && !obj.as_map().count(i.as_string())) return nullptr;
                return &obj.map_mut()[i.as_string()].read_mut();
            }
            return nullptr;
        }
        default:
            return nullptr;
    }
}

// Op::None is plain assignment of the right side's content. Ints add and subtract in place when
// nothing overflows. Other cases charge by size, try an in-place update, then fall back to
// binary_op.
bool Interpreter::apply_op(Value& target, Op op, const Value& rhs_in, Position pos) {
    // Writing through read_mut changes a shared cell's content, which every holder of the cell
    // sees.
    Value& t = target.read_mut();
    if (op == Op::None) {
        t = rhs_in.read();
        return check_size(t, pos);
    }
    const Value& rhs = rhs_in.read();
    if (t.is(Type::Int) && rhs.is(Type::Int)) {
        std::int64_t r;
        std::int64_t a = t.as_int(), b = rhs.as_int();
        if (op == Op::Add && !__builtin_add_overflow(a, b, &r)) {
            t.int_ref() = r;
            return true;
        }
        if (op == Op::Sub && !__builtin_sub_overflow(a, b, &r)) {
            t.int_ref() = r;
            return true;
        }
    }
    // Appending costs by what is appended; other operators go through the target too.
    std::uint64_t extra = data_weight(rhs) + (op == Op::Add ? 0 : data_weight(t));
    if (op == Op::Add && t.is(Type::String)) extra += format_cost(rhs);
    if (!count_extra(extra, pos)) return false;
    if (op_assign_in_place(op, t, rhs)) return check_size(t, pos);
    auto r = binary_op(op, t, rhs);
    if (!r) {
        EvalError e = std::move(r.error());
        // Unlike eval_binary, every error here takes the assignment's position.
        e.position = pos;
        return fail(std::move(e));
    }
    t = std::move(*r);
    return check_size(t, pos);
}

bool Interpreter::assign_by_setter(const Node& target, Value& obj, Op op, const Value& rhs, Position pos) {
    // Setters are looked up under "set$" and the property name. For `obj.x += 2` the current x is
    // read through a getter, the operation is applied, and the result is passed to the setter.
    const auto* setters = engine_.natives().find("set$" + target.name);
    Value value = rhs.read();
    if (setters && op != Op::None) {
        Value cur;
        if (!eval_prop(target, obj, cur) || !apply_op(cur, op, rhs, pos)) return false;
        value = std::move(cur);
    }
    Value* args[] = {&obj, &value};
    if (const NativeFunction* f = setters ? NativeRegistry::select(*setters, args) : nullptr) {
        Value ignored;
        return call_native(*f, args, target.pos, ignored);
    }
    return fail(ErrorKind::DotExpr,
                fmt::format("No writable property '{}' - a setter is not registered for type '{}' to handle '{}'",
                            target.name, obj.type_name(), value.read().type_name()),
                target.pos);
}

bool Interpreter::eval_assign(const Node& n) {
    const Node& target = *n.kids[0];
    // Assigning a constant to a frame variable skips eval of the constant, so its one operation is
    // charged here.
    if (target.kind == NodeKind::Var && n.kids[1]->kind == NodeKind::Const && target.slot >= 0) {
        if (!count(n.kids[1]->pos)) return false;
        return apply_op((*frame_)[target.slot], n.op, n.kids[1]->constant, n.pos);
    }
    Value rhs;
    if (!eval(*n.kids[1], rhs)) return false;
    if (target.kind == NodeKind::Var) {
        if (target.slot < 0) {
            if (Value* v = caller_var(target.name)) return apply_op(*v, n.op, rhs, n.pos);
            return fail(ErrorKind::VariableNotFound, "Variable not found: " + target.name, target.pos);
        }
        return apply_op((*frame_)[target.slot], n.op, rhs, n.pos);
    }
    if (target.kind == NodeKind::This) {
        if (!this_) return fail(ErrorKind::UnboundThis, "'this' not bound", target.pos);
        return apply_op(*this_, n.op, rhs, n.pos);
    }
    // Index or property step on a container reached by reference; a
    // constant's elements and properties are as constant as it is.
    const Node* root = &target;
    while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) root = root->kids[0].get();
    // Changes inside a constant are refused before any index expression is evaluated.
    if (root->kind == NodeKind::Var && root->is_const_slot) {
        return fail(ErrorKind::AssignmentToConstant, "Cannot modify constant " + root->name, root->pos);
    }
    // Held keeps the right side counted by a census taken while the target's index expressions
    // run.
    Held held(*this, rhs);  // while the target's indices are evaluated
    bool skip = false, is_const = false;
    // create is set, so missing map keys along the chain are inserted on the way to the container.
    Value* base = get_ref(*target.kids[0], true, skip, is_const);
    if (flow_ == Flow::Error) return false;
    if (skip) return true;
    if (!base) {
        // the container is not a variable: evaluate it for its errors, then refuse
        Value tmp;
        if (!eval(*target.kids[0], tmp)) return false;
        if (target.flag && tmp.read().is_unit()) return true;
        if (target.kind == NodeKind::Prop) {
            return fail(ErrorKind::DotExpr,
                        fmt::format("No writable property '{}' - a setter is not registered for type '{}' to "
                                    "handle '{}'",
                                    target.name, tmp.read().type_name(), rhs.read().type_name()),
                        target.pos);
        }
        return fail(ErrorKind::IndexingType,
                    fmt::format("Indexer unavailable: {} [{}]", tmp.read().type_name(), "?"), target.pos);
    }
    Value& obj = base->read_mut();
    if (target.flag && obj.is_unit()) return true;
    if (target.kind == NodeKind::Prop) {
        if (!obj.is(Type::Map)) return assign_by_setter(target, obj, n.op, rhs, n.pos);
        // A missing property is created as unit, so a compound operation then applies to unit.
        Value& slot = obj.map_mut()[target.name];
        if (!apply_op(slot, n.op, rhs, n.pos)) return false;
        // The whole map is size-checked, since the entry may have grown it.
        return check_size(obj, n.pos);
    }
    Value idx;
    if (!eval(*target.kids[1], idx)) return false;
    const Value& i = idx.read();
    switch (obj.type()) {
        case Type::Array: {
            if (!i.is(Type::Int)) {
                return fail(ErrorKind::MismatchDataType,
                            fmt::format("Data type incorrect: {} (expecting i64)", i.type_name()), target.pos);
            }
            std::int64_t len = static_cast<std::int64_t>(obj.as_array().size());
            std::int64_t k = i.as_int() < 0 ? i.as_int() + len : i.as_int();
            if (k < 0 || k >= len) {
                return fail(EvalError::out_of_bounds(ErrorKind::ArrayBounds, i.as_int(), obj.as_array().size(),
                                                     target.pos));
            }
            if (!apply_op(obj.array_mut()[k], n.op, rhs, n.pos)) return false;
            return check_size(obj, n.pos);
        }
        case Type::Map: {
            if (!i.is(Type::String)) {
                return fail(ErrorKind::MismatchDataType,
                            fmt::format("Data type incorrect: {} (expecting string)", i.type_name()),
                            target.pos);
            }
            if (!apply_op(obj.map_mut()[i.as_string()], n.op, rhs, n.pos)) return false;
            return check_size(obj, n.pos);
        }
        case Type::String: {
            if (!i.is(Type::Int) && !i.is(Type::Range)) break;
            if (!count_extra(data_weight(obj), n.pos)) return false;
            // The string is copied and rebuilt, because the write may change its byte length.
            std::string s = obj.as_string();
            CharBounds offs(s);
            std::int64_t len = static_cast<std::int64_t>(offs.size() - 1);
            if (i.is(Type::Range)) {
                auto slice = string_slice(i.as_range(), len, target.pos);
                if (!slice) return fail(std::move(slice.error()));
                std::size_t b = offs[slice->read.start];
                std::size_t e = offs.offset_after(b, slice->read.end - slice->read.start);
                Value cur(s.substr(b, e - b));
                if (!apply_op(cur, n.op, rhs, n.pos)) return false;
                if (!cur.is(Type::String)) {
                    return fail(ErrorKind::MismatchDataType,
                                fmt::format("Data type incorrect: {} (expecting string)", cur.type_name()),
                                target.pos);
                }
                // Example: "hello"[1..3] = "XY" has b 1, e 3 and rest 3, giving "h" + "XY" + "lo"
                // = "hXYlo". With `+= "!"` the slice "el" becomes "el!", giving "hel!lo".
                std::string written = s.substr(0, b);
                written += cur.as_string();
                written.append(s, offs[slice->rest]);
                obj = Value(std::move(written));
                return check_size(obj, n.pos);
            }
            std::int64_t k = i.as_int() < 0 ? i.as_int() + len : i.as_int();
            if (k < 0 || k >= len) {
                return fail(EvalError::out_of_bounds(ErrorKind::StringBounds, i.as_int(), offs.size() - 1,
                                                     target.pos));
            }
            std::size_t b = offs[k];
            Value cur(char_at(s, b));
            if (!apply_op(cur, n.op, rhs, n.pos)) return false;
            // A single character written by index must stay a character.
            if (!cur.is(Type::Char)) {
                return fail(ErrorKind::MismatchDataType,
                            fmt::format("Data type incorrect: {} (expecting char)", cur.type_name()),
                            target.pos);
            }
            std::size_t e = offs.offset_after(b, 1);
            // The new character may take a different number of bytes. replace covers the old one's
            // whole byte range.
            s.replace(b, e - b, char_text(cur.as_char()));
            obj = Value(std::move(s));
            return true;
        }
        case Type::Int: {
            if (i.is(Type::Range)) {
                auto bits = bit_span(i.as_range(), target.pos);
                if (!bits) return fail(std::move(bits.error()));
                const std::uint64_t mask = bit_mask(*bits);
                std::uint64_t u = static_cast<std::uint64_t>(obj.as_int());
                // The operation sees the field as read_bits gives it, sign-extended when it
                // includes bit 63.
                Value cur(read_bits(obj.as_int(), *bits));
                if (!apply_op(cur, n.op, rhs, n.pos)) return false;
                if (!cur.is(Type::Int)) {
                    return fail(ErrorKind::MismatchDataType,
                                fmt::format("Data type incorrect: {} (expecting i64)", cur.type_name()),
                                target.pos);
                }
                // Only the field's width of the result is kept. Example: span {4,8} has mask 0xF,
                // so writing 0x1F into 0 sets bits 4 to 7, giving 0xF0. An empty field leaves the
                // number unchanged.
                if (bits->end > bits->start) {
                    u &= ~(mask << bits->start);
                    u |= (static_cast<std::uint64_t>(cur.as_int()) & mask) << bits->start;
                }
                obj = Value(static_cast<std::int64_t>(u));
                return true;
            }
            if (!i.is(Type::Int)) break;
            std::int64_t bit = i.as_int() < 0 ? pkg::INT_BITS + i.as_int() : i.as_int();
            if (bit < 0 || bit >= pkg::INT_BITS) {
                return fail(EvalError::out_of_bounds(ErrorKind::BitFieldBounds, i.as_int(), pkg::INT_BITS, target.pos));
            }
            std::uint64_t u = static_cast<std::uint64_t>(obj.as_int());
            // A single bit reads as a bool, and the result must still be a bool to be written
            // back.
            Value cur(((u >> bit) & 1) != 0);
            if (!apply_op(cur, n.op, rhs, n.pos)) return false;
            if (!cur.is(Type::Bool)) {
                return fail(ErrorKind::MismatchDataType,
                            fmt::format("Data type incorrect: {} (expecting bool)", cur.type_name()),
                            target.pos);
            }
            if (cur.as_bool()) u |= std::uint64_t(1) << bit;
            else u &= ~(std::uint64_t(1) << bit);
            obj = Value(static_cast<std::int64_t>(u));
            return true;
        }
        default: break;
    }
    return fail(ErrorKind::IndexingType,
                fmt::format("Indexer unavailable: {} [{}]", obj.type_name(), i.type_name()), target.pos);
}

}  // namespace rhai
