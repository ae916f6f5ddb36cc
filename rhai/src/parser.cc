// Recursive-descent parser. Variables are resolved to frame slots while
// parsing (each declaration gets its own slot, so block scoping costs
// nothing at run time); closures capture variables of enclosing frames as
// extra leading parameters. Calls are resolved to script functions once the
// whole script is read, since functions may be used before their
// definition: by walking the finished tree, so that nodes the parser built
// and then dropped are never visited.
#include "parser.h"

#include "base/utf8.h"

#include <algorithm>
#include <optional>

#include "format.h"
#include "lexer.h"
#include "stack_guard.h"

namespace rhai {
namespace {

// Tree height beyond which an expression is refused: long operator chains
// build left-deep trees that the evaluator walks recursively.
constexpr std::uint32_t MAX_TREE_HEIGHT = 2048;

// Messages shared by several failure points below.
constexpr std::string_view TOO_COMPLEX = "Expression exceeds maximum complexity";
constexpr std::string_view EXPORT_NOT_HERE = "Export statement can only be used at global level";
constexpr std::string_view FN_NOT_HERE =
    "Function definitions must be at global level and cannot be inside a block or another function";

// A name bound to a slot of the current frame; is_const makes a direct assignment to it a parse
// error.
struct VarInfo {
    std::string name;
    std::int32_t slot;
    bool is_const;
};

// One per frame being parsed: the top level, each fn and each closure. vars is a stack trimmed
// when a block ends, while next_slot only grows, so every declaration in a frame keeps a slot of
// its own. Only closures look into parent; a fn scope has none, so its body sees only its
// parameters and locals.
struct FnScope {
    FnScope* parent = nullptr;
    bool closure = false;
    bool is_function = false;  // `this` allowed
    std::vector<VarInfo> vars;
    std::int32_t next_slot = 0;
    // captured[i] is the slot in this frame of a variable taken from the parent, and
    // capture_from[i] is its slot there; both grow together, one entry each per capture.
    std::vector<VarInfo> captured;            // in this frame
    std::vector<std::int32_t> capture_from;   // matching slots of the parent frame
    // Counts the loops around the current point within this frame only, so a break in a closure
    // body is refused even when the closure sits inside a loop.
    int loop_depth = 0;
};

// One more than the tallest child, so a leaf is 1; seal stores this and refuses trees above
// MAX_TREE_HEIGHT.
std::uint32_t height_of(const Node& n) {
    std::uint32_t h = 0;
    for (const auto& k : n.kids) {
        if (k) h = std::max(h, k->height);
    }
    return h + 1;
}

struct BinInfo {
    int prec;
    Op op;
    bool right;
};

// Shifts bind tighter than *, and comparisons bind tighter than == but looser than +. Only ** is
// right-associative, so 2 ** 3 ** 2 is 2 ** (3 ** 2).
std::optional<BinInfo> binary_info(Tok t) {
    switch (t) {
        case Tok::OrOr: return BinInfo{30, Op::None, false};
        case Tok::Pipe: return BinInfo{30, Op::BitOr, false};
        case Tok::Caret: return BinInfo{30, Op::BitXor, false};
        case Tok::AndAnd: return BinInfo{60, Op::None, false};
        case Tok::Amp: return BinInfo{60, Op::BitAnd, false};
        case Tok::EqEq: return BinInfo{90, Op::Eq, false};
        case Tok::NotEq: return BinInfo{90, Op::Ne, false};
        case Tok::In: return BinInfo{110, Op::In, false};
        case Tok::NotIn: return BinInfo{110, Op::NotIn, false};
        case Tok::Lt: return BinInfo{130, Op::Lt, false};
        case Tok::Le: return BinInfo{130, Op::Le, false};
        case Tok::Gt: return BinInfo{130, Op::Gt, false};
        case Tok::Ge: return BinInfo{130, Op::Ge, false};
        case Tok::Coalesce: return BinInfo{135, Op::None, false};
        case Tok::DotDot: return BinInfo{140, Op::Range, false};
        case Tok::DotDotEq: return BinInfo{140, Op::RangeInclusive, false};
        case Tok::Plus: return BinInfo{150, Op::Add, false};
        case Tok::Minus: return BinInfo{150, Op::Sub, false};
        case Tok::Star: return BinInfo{180, Op::Mul, false};
        case Tok::Slash: return BinInfo{180, Op::Div, false};
        case Tok::Percent: return BinInfo{180, Op::Rem, false};
        case Tok::Pow: return BinInfo{190, Op::Pow, true};
        case Tok::Shl: return BinInfo{210, Op::Shl, false};
        case Tok::Shr: return BinInfo{210, Op::Shr, false};
        default: return std::nullopt;
    }
}

// The compound operator that an assignment token applies, with Op::None for plain =.
std::optional<Op> assign_op(Tok t) {
    switch (t) {
        case Tok::Assign: return Op::None;
        case Tok::PlusEq: return Op::Add;
        case Tok::MinusEq: return Op::Sub;
        case Tok::StarEq: return Op::Mul;
        case Tok::SlashEq: return Op::Div;
        case Tok::PercentEq: return Op::Rem;
        case Tok::PowEq: return Op::Pow;
        case Tok::ShlEq: return Op::Shl;
        case Tok::ShrEq: return Op::Shr;
        case Tok::AmpEq: return Op::BitAnd;
        case Tok::PipeEq: return Op::BitOr;
        case Tok::CaretEq: return Op::BitXor;
        default: return std::nullopt;
    }
}

// "a number", "a string"... for literal-type messages.
std::string_view literal_kind(const Value& v) {
    switch (v.type()) {
        case Type::Int: return "a number";
        case Type::Float: return "a floating-point number";
        case Type::String: return "a string";
        case Type::Char: return "a character";
        case Type::Unit: return "()";
        case Type::Bool: return "a boolean";
        case Type::Array: return "an array";
        case Type::Map: return "an object map";
        default: return "a value";
    }
}

// Statements that end in a block need no `;` after them; Nop is the empty statement that a lone
// `;` makes.
bool is_self_terminated(const Node& n) {
    switch (n.kind) {
        case NodeKind::If: case NodeKind::Switch: case NodeKind::While: case NodeKind::Loop:
        case NodeKind::For: case NodeKind::Block: case NodeKind::Try: case NodeKind::Nop:
            return true;
        default:
            return false;
    }
}

// Codes for the names the engine handles itself, stored in slot2 of call nodes; every other name
// gets SP_NONE.
std::int32_t special_of(std::string_view name) {
    if (name == "Fn") return SP_FN;
    if (name == "call") return SP_CALL;
    if (name == "curry") return SP_CURRY;
    if (name == "exit") return SP_EXIT;
    if (name == "is_def_fn") return SP_IS_DEF_FN;
    if (name == "is_def_var") return SP_IS_DEF_VAR;
    if (name == "is_shared") return SP_IS_SHARED;
    if (name == "eval") return SP_EVAL;
    return SP_NONE;
}

// Reads the token vector once, left to right, with i_ as the cursor. Every failure goes through
// fail, which records the first error; callers then unwind by returning null or false, and run
// reports that error.
class Parser {
public:
    Parser(std::vector<Token> tokens, const Engine& engine, const ScriptData* host = nullptr)
        : toks_(std::move(tokens)), engine_(engine), script_(std::make_shared<ScriptData>()), host_(host) {
        // Function bodies swap this for max_function_expr_depth while they are parsed.
        max_depth_ = engine.limits().max_expr_depth;
    }

    std::expected<std::shared_ptr<ScriptData>, ParseError> run() {
        FnScope top;
        scope_ = &top;
        auto body = std::make_unique<Node>();
        body->kind = NodeKind::Block;
        body->flag = true;  // top level: no scope of its own
        // fn definitions are taken only here, at top level, and are refused in eval text, where
        // host_ is set.
        while (!failed_ && cur().kind != Tok::Eof) {
            if (cur().kind == Tok::Fn || cur().kind == Tok::Private) {
                if (host_) {
                    fail(std::string(FN_NOT_HERE));
                    break;
                }
                if (!parse_fn_def()) break;
                continue;
            }
            auto st = parse_statement();
            if (!st) break;
            bool self_term = is_self_terminated(*st);
            body->kids.push_back(std::move(st));
            // With Eof as the closer, the last statement may go without `;`.
            if (!end_statement(self_term, Tok::Eof)) break;
        }
        if (failed_) return std::unexpected(error_);
        // Once the body is read, the frame size and the names of top-level variables are recorded,
        // then calls are resolved, which needs every function defined, then the script is
        // optimized.
        script_->frame_size = static_cast<std::size_t>(top.next_slot);
        script_->body = std::move(body);
        for (const auto& v : top.vars) script_->top_vars.emplace_back(v.name, v.slot);
        resolve_calls();
        optimize_script(*script_);
        return script_;
    }

private:
    std::vector<Token> toks_;
    // take stops at the final token, so reading past the end keeps returning it.
    std::size_t i_ = 0;
    const Engine& engine_;
    std::shared_ptr<ScriptData> script_;
    const ScriptData* host_ = nullptr;  // text for `eval`: the script running it
    FnScope* scope_ = nullptr;
    // Nesting depth, counted by DepthGuard and ChainDepth against max_depth_; it is 0 at top
    // level, which at_global_level relies on.
    int depth_ = 0;
    int max_depth_ = 64;
    bool failed_ = false;
    // Holds the first failure only; failed_ stops further parsing.
    ParseError error_;
    // Counts closures so that each one gets its own name.
    std::uint64_t closure_counter_ = 0;
    // Where the stack stood when parsing began; DepthGuard asks stack_exhausted about the room
    // left, measured from it.
    const char* stack_floor_ = stack_floor();

    const Token& cur() const { return toks_[i_]; }
    // The token k places ahead, clamped to the final token.
    const Token& peek_tok(std::size_t k = 1) const {
        return toks_[std::min(i_ + k, toks_.size() - 1)];
    }
    bool at(Tok t) const { return cur().kind == t; }
    // A word that cannot name a variable, parameter or function: reserved
    // words, and the functions the engine itself handles.
    bool at_reserved_name() const {
        // Reserved tokens, and identifiers that name engine functions: `let print = 1` is refused
        // as a reserved keyword.
        if (at(Tok::Reserved)) return true;
        if (!at(Tok::Ident)) return false;
        static constexpr std::string_view ENGINE_NAMES[] = {
            "print", "debug", "eval", "Fn", "is_def_var", "is_def_fn", "type_of", "call", "curry", "is_shared"};
        for (auto w : ENGINE_NAMES) {
            if (cur().text == w) return true;
        }
        return false;
    }
    // Returns the current token and moves on, except from the final token, which stays current.
    const Token& take() {
        const Token& t = toks_[i_];
        if (i_ + 1 < toks_.size()) ++i_;
        return t;
    }
    bool accept(Tok t) {
        if (!at(t)) return false;
        take();
        return true;
    }

    // Only the first call records; later calls keep the first message and position. Returning
    // nullptr lets node-building functions write `return fail(...)`, and bool ones add `, false`.
    std::nullptr_t fail(std::string message, Position pos) {
        if (!failed_) {
            failed_ = true;
            error_.message = std::move(message);
            error_.position = pos;
        }
        return nullptr;
    }
    std::nullptr_t fail(std::string message) { return fail(std::move(message), cur().pos); }

    // The error for meeting the current token where something else was due.
    std::nullptr_t fail_unexpected(std::string expected_message) {
        // A lexer error token carries its own message, and a reserved word is named. With no
        // message given, Eof reads as an incomplete script and any other token as unexpected.
        const Token& t = cur();
        if (t.kind == Tok::Error) return fail(t.text, t.pos);
        if (t.kind == Tok::Reserved) return fail(fmt::format("'{}' is a reserved keyword", t.text), t.pos);
        if (t.kind == Tok::Eof && expected_message.empty()) return fail("Script is incomplete", t.pos);
        if (expected_message.empty()) {
            return fail(fmt::format("Unexpected '{}'", describe(t)), t.pos);
        }
        return fail(std::move(expected_message), t.pos);
    }

    // How a token is named in an "Unexpected" message; the template-string pieces all read as a
    // backtick.
    static std::string describe(const Token& t) {
        switch (t.kind) {
            case Tok::Ident: case Tok::Reserved: return t.text;
            case Tok::Int: return std::to_string(t.int_value);
            case Tok::String: return t.text;
            case Tok::InterpStart: case Tok::InterpMid: case Tok::InterpEnd: return "`";
            case Tok::InterpClose: return "}";
            default: return std::string(token_text(t.kind));
        }
    }

    // Counts one level on construction and takes it back on destruction, even when the check
    // failed, so depth_ stays balanced on every return path. ok is false past max_depth_ or when
    // the native stack runs low.
    struct DepthGuard {
        Parser& p;
        bool ok;
        explicit DepthGuard(Parser& parser)
            : p(parser), ok(++parser.depth_ <= parser.max_depth_ && !stack_exhausted(parser.stack_floor_)) {
            if (!ok) p.fail(std::string(TOO_COMPLEX));
        }
        ~DepthGuard() { --p.depth_; }
    };

    NodePtr node(NodeKind kind, Position pos) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->pos = pos;
        return n;
    }

    // Must run after the node's last child is attached, since the height comes from the children.
    // A null node passes through, so seal(parse_x()) needs no check.
    NodePtr seal(NodePtr n) {
        if (!n) return n;
        n->height = height_of(*n);
        if (n->height > MAX_TREE_HEIGHT) return fail(std::string(TOO_COMPLEX), n->pos);
        return n;
    }

    // ---- scopes ----

    std::int32_t declare(const std::string& name, bool is_const) {
        // A new slot on every declaration, even of a name already in scope: `let x = 1; let x =
        // 2;` uses two slots, and the later one shadows the earlier.
        std::int32_t slot = scope_->next_slot++;
        scope_->vars.push_back({name, slot, is_const});
        return slot;
    }

    // Searches the newest declaration first, so a shadowing name wins, then variables already
    // captured. A closure that still finds nothing asks its parent and, on success, captures: a
    // new slot here, plus the parent's slot in capture_from. Nested closures capture through each
    // level: an inner closure using a top-level x makes the outer closure capture x first, then
    // captures the outer closure's slot.
    std::optional<VarInfo> resolve_in(FnScope* s, const std::string& name) {
        for (auto it = s->vars.rbegin(); it != s->vars.rend(); ++it) {
            if (it->name == name) return *it;
        }
        for (const auto& c : s->captured) {
            if (c.name == name) return c;
        }
        if (!s->closure || !s->parent) return std::nullopt;
        auto outer = resolve_in(s->parent, name);
        if (!outer) return std::nullopt;
        VarInfo mine{name, s->next_slot++, outer->is_const};
        s->captured.push_back(mine);
        s->capture_from.push_back(outer->slot);
        return mine;
    }

    // Whether a variable of that name is in scope here (without capturing it).
    bool is_visible(const std::string& name) const {
        // Walks the same frames as resolve_in, but allocates and captures nothing, so asking about
        // a name leaves the frames as they were.
        for (const FnScope* s = scope_; s; s = s->closure ? s->parent : nullptr) {
            for (const auto& v : s->vars) {
                if (v.name == name) return true;
            }
            for (const auto& v : s->captured) {
                if (v.name == name) return true;
            }
        }
        return false;
    }

    // ---- statements ----

    // After a statement: `;`, or the end of the block, or nothing after a
    // statement that ends with a block.
    bool end_statement(bool self_terminated, Tok closer) {
        // An Eof inside a block or template is accepted here so that its own parser reports the
        // missing closer. A lexer error token reports its own message.
        if (accept(Tok::Semi)) return true;
        if (at(closer) || self_terminated) return true;
        if (at(Tok::Eof) && closer != Tok::Eof) return true;  // reported by the block
        if (at(Tok::Error)) return fail(cur().text, cur().pos), false;
        fail("Expecting ';' to terminate this statement", cur().pos);
        return false;
    }

    NodePtr parse_block() {
        DepthGuard g(*this);
        if (!g.ok) return nullptr;
        if (!at(Tok::LBrace)) {
            if (at(Tok::Error)) return fail(cur().text, cur().pos);
            return fail("Expecting '{' to start a statement block");
        }
        Position pos = take().pos;
        auto block = node(NodeKind::Block, pos);
        // Names declared in the block are dropped at its end by cutting vars back to mark; their
        // slots stay allocated, since next_slot does not move back.
        std::size_t mark = scope_->vars.size();
        while (!at(Tok::RBrace)) {
            if (at(Tok::Eof)) {
                scope_->vars.resize(mark);
                return fail("Expecting '}' to terminate this block");
            }
            // A function definition inside a block is refused with its own message.
            if (at(Tok::Fn) || at(Tok::Private)) {
                return fail(std::string(FN_NOT_HERE));
            }
            auto st = parse_statement();
            if (!st) return nullptr;
            bool self_term = is_self_terminated(*st);
            block->kids.push_back(std::move(st));
            if (!end_statement(self_term, Tok::RBrace)) return nullptr;
        }
        take();
        scope_->vars.resize(mark);
        return seal(std::move(block));
    }

    // Statements that start with a keyword go to their own parsers; anything else is an
    // expression, which may then be the target of an assignment.
    NodePtr parse_statement() {
        const Token& t = cur();
        switch (t.kind) {
            case Tok::Semi: return node(NodeKind::Nop, t.pos);
            case Tok::Let: case Tok::Const: return parse_let();
            case Tok::LBrace: return parse_block();
            // At the start of a statement these are whole statements: in
            // `if c { 1 } else { 2 } + 3` the `+ 3` is a statement of its own.
            case Tok::If: return parse_if();
            case Tok::Switch: return parse_switch();
            case Tok::While: case Tok::Loop: case Tok::Do: return parse_loop();
            case Tok::For: return parse_for();
            case Tok::Try: return parse_try();
            case Tok::Fn: case Tok::Private:
                return fail(std::string(FN_NOT_HERE));
            case Tok::Import: return parse_import();
            case Tok::Export: return parse_export();
            default: break;
        }
        auto e = parse_expr();
        if (!e) return nullptr;
        // Assignment exists only as a statement, never inside an expression: in `a = b = c` the
        // right side ends at b, and the second = then fails end_statement.
        if (auto op = assign_op(cur().kind)) {
            Position op_pos = take().pos;
            // The target must pass check_lvalue before its root is marked as assigned.
            if (!check_lvalue(*e)) return nullptr;
            mark_assigned(*e);
            auto rhs = parse_expr();
            if (!rhs) return nullptr;
            auto a = node(NodeKind::Assign, op_pos);
            a->op = *op;
            a->kids.push_back(std::move(e));
            a->kids.push_back(std::move(rhs));
            return seal(std::move(a));
        }
        return e;
    }

    // The variable at the root of an assignment target stays a variable,
    // even when a script function has its name.
    static void mark_assigned(Node& n) {
        // Index and Prop wrap their target as kids[0], so the walk ends at the base expression.
        // The flag on a Var keeps resolve_names from turning an undeclared name into a function
        // pointer.
        Node* root = &n;
        while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) root = root->kids[0].get();
        if (root->kind == NodeKind::Var) root->flag = true;
    }

    // Only the root is judged: a Var or this may be assigned, also through indexes and properties.
    // Assigning straight to a literal (`1 = 2`) is refused as a constant value; any other root,
    // such as a call or an indexed literal (`"ab"[0] = 'x'`), cannot be assigned.
    bool check_lvalue(const Node& n) {
        const Node* root = &n;
        while (root->kind == NodeKind::Index || root->kind == NodeKind::Prop) root = root->kids[0].get();
        if (root->kind == NodeKind::Var) {
            // Elements and properties of a constant are refused when assigned.
            if (root->is_const_slot && root == &n) {
                fail(fmt::format("Cannot assign to constant {}", root->name), root->pos);
                return false;
            }
            return true;
        }
        if (root->kind == NodeKind::This) return true;
        if (root == &n && root->kind == NodeKind::Const) {
            fail("Cannot assign to a constant value", n.pos);
            return false;
        }
        fail("Expression cannot be assigned to", n.pos);
        return false;
    }

    // The initializer is parsed before the name is declared, so in `let x = x + 1` the right side
    // reads the earlier x. Without `=`, the node has no child.
    NodePtr parse_let() {
        const Token& kw = take();
        bool is_const = kw.kind == Tok::Const;
        if (at_reserved_name()) return fail(fmt::format("'{}' is a reserved keyword", cur().text));
        if (at(Tok::Error)) return fail(cur().text, cur().pos);
        if (!at(Tok::Ident)) return fail("Expecting name of a variable");
        const Token& name = take();
        NodePtr init;
        if (accept(Tok::Assign)) {
            init = parse_expr();
            if (!init) return nullptr;
        }
        auto n = node(NodeKind::Let, name.pos);
        n->name = name.text;
        n->flag = is_const;
        n->slot = declare(name.text, is_const);
        if (init) n->kids.push_back(std::move(init));
        // Top-level constants are also readable from functions as `global::NAME`.
        n->is_const_slot = is_const && at_global_level() && !host_;
        return seal(std::move(n));
    }

    // `export let ...`, `export const ...` or `export NAME [as NAME]`, only
    // among the top-level statements. Without modules, exporting a name
    // does nothing.
    NodePtr parse_export() {
        Position pos = cur().pos;
        // Checked before the keyword is taken, so the error points at export itself.
        if (!at_global_level()) return fail(std::string(EXPORT_NOT_HERE), pos);
        take();
        // `export let` and `export const` parse as a plain declaration, with no export node.
        if (at(Tok::Let) || at(Tok::Const)) return parse_let();
        auto name = [&]() -> bool {
            if (at_reserved_name()) return fail(fmt::format("'{}' is a reserved keyword", cur().text)), false;
            if (at(Tok::Error)) return fail(cur().text, cur().pos), false;
            if (!at(Tok::Ident)) return fail("Expecting name of a variable"), false;
            take();
            return true;
        };
        if (!name()) return nullptr;
        if (accept(Tok::As) && !name()) return nullptr;
        // The names were read and dropped, so the node carries only the position.
        return node(NodeKind::Export, pos);
    }

    // depth_ is 0 only outside every block and nested expression, since parse_block raises it; so
    // `{ export x }` is refused.
    bool at_global_level() const { return scope_->parent == nullptr && !scope_->is_function && depth_ == 0; }

    // The path may be any expression; an `as` alias is checked and then dropped, and the node
    // keeps the path alone.
    NodePtr parse_import() {
        Position pos = take().pos;
        auto path = parse_expr();
        if (!path) return nullptr;
        if (accept(Tok::As)) {
            if (at_reserved_name()) return fail(fmt::format("'{}' is a reserved keyword", cur().text));
            if (!at(Tok::Ident)) return fail("Expecting name of a variable");
            take();
        }
        auto n = node(NodeKind::Import, pos);
        n->kids.push_back(std::move(path));
        return n;
    }

    bool parse_fn_def() {
        // `private` is accepted and changes nothing in the definition.
        accept(Tok::Private);
        if (!at(Tok::Fn)) return fail_unexpected("Expecting 'fn'"), false;
        take();
        if (at_reserved_name()) return fail(fmt::format("'{}' is a reserved keyword", cur().text)), false;
        if (at(Tok::Error)) return fail(cur().text, cur().pos), false;
        // `fn TYPE.name(...)`: a method only for values of that type
        std::string this_type;
        // An identifier or string followed by a dot names the receiver type: `fn int.double()` is
        // stored as "i64.double", since int and float map to i64 and f64.
        if ((at(Tok::Ident) || at(Tok::String)) && peek_tok().kind == Tok::Dot) {
            this_type = take().text;
            take();
            if (this_type == "int") this_type = "i64";
            if (this_type == "float") this_type = "f64";
        }
        if (!at(Tok::Ident)) return fail("Expecting function name in function declaration"), false;
        const Token& name_tok = take();
        std::string name = this_type.empty() ? name_tok.text : this_type + "." + name_tok.text;
        if (!at(Tok::LParen) && !at(Tok::Unit)) {
            return fail(fmt::format("Expecting parameters for function {}", name)), false;
        }
        // A fresh frame with no parent, so the body sees only its parameters and its own
        // variables. Each early return below restores scope_ first.
        FnScope fs;
        fs.is_function = true;
        FnScope* saved = scope_;
        scope_ = &fs;
        FnDef def;
        def.name = name;
        // The lexer's `()` token is an empty parameter list.
        if (accept(Tok::Unit)) {
        } else {
            take();
            while (!at(Tok::RParen)) {
                if (at_reserved_name()) {
                    scope_ = saved;
                    return fail(fmt::format("'{}' is a reserved keyword", cur().text)), false;
                }
                if (!at(Tok::Ident)) {
                    scope_ = saved;
                    return fail_unexpected(fmt::format(
                               "Expecting ')' to close the parameters list of function '{}'", name)),
                           false;
                }
                const Token& p = take();
                // A parameter name is refused when it repeats one already declared in this list.
                for (const auto& v : fs.vars) {
                    if (v.name == p.text) {
                        scope_ = saved;
                        return fail(fmt::format("Duplicated parameter {} for function {}", p.text, name),
                                    p.pos),
                               false;
                    }
                }
                def.param_slots.push_back(declare(p.text, false));
                if (accept(Tok::Comma)) continue;
                if (!at(Tok::RParen)) {
                    scope_ = saved;
                    return fail_unexpected(fmt::format(
                               "Expecting ')' to close the parameters list of function '{}'", name)),
                           false;
                }
            }
            take();
        }
        def.params = def.param_slots.size();
        if (!this_type.empty()) script_->has_typed_methods = true;
        // Functions are keyed by name and parameter count, so overloads of different counts are
        // allowed and only a repeated pair fails.
        if (script_->find(name, def.params) >= 0) {
            scope_ = saved;
            std::string count = def.params == 0 ? "no parameters"
                                : def.params == 1 ? "1 parameter"
                                                  : fmt::format("{} parameters", def.params);
            return fail(fmt::format("Function {} with {} already exists", name, count), name_tok.pos),
                   false;
        }
        if (!at(Tok::LBrace)) {
            scope_ = saved;
            return fail(fmt::format("Expecting body statement block for function {}", name)), false;
        }
        // The body gets a fresh depth count against the function limit; the outer values are
        // restored afterwards, also when the body fails.
        int saved_depth = depth_, saved_max = max_depth_;
        depth_ = 0;
        max_depth_ = engine_.limits().max_function_expr_depth;
        auto body = parse_block();
        depth_ = saved_depth;
        max_depth_ = saved_max;
        scope_ = saved;
        if (!body) return false;
        def.body = std::move(body);
        // The slots of the body's inner blocks are included, since next_slot never moves back.
        def.frame_size = static_cast<std::size_t>(fs.next_slot);
        add_function(std::move(def));
        return true;
    }

    // by_name collects the indices of every overload of a name; the returned index is the
    // function's place in functions.
    std::int32_t add_function(FnDef def) {
        auto index = static_cast<std::int32_t>(script_->functions.size());
        script_->by_name[def.name].push_back(index);
        script_->functions.push_back(std::move(def));
        return index;
    }

    // ---- expressions ----

    NodePtr parse_expr() { return parse_binary(0); }

    // Only literal operands can be judged here: `if 1 {}` fails, while `if x {}` is left to run
    // time.
    bool check_bool_operand(const Node& n) {
        if (n.kind == NodeKind::Const && !n.constant.is(Type::Bool)) {
            fail(fmt::format("Expecting a boolean expression, not {}", literal_kind(n.constant)), n.pos);
            return false;
        }
        return true;
    }

    // A `{` straight away means the condition is missing, and an `=` after the condition gets a
    // hint at `==`.
    NodePtr parse_condition() {
        if (at(Tok::LBrace)) return fail("Expecting a boolean expression");
        auto c = parse_expr();
        if (!c) return nullptr;
        if (at(Tok::Assign)) return fail("Possibly a typo of '=='?");
        if (!check_bool_operand(*c)) return nullptr;
        return c;
    }

    // Tokens after `..` or `..=` that mean the range has no end, as in `a[2..]`.
    static bool ends_open_range(Tok t) {
        switch (t) {
            case Tok::RBracket: case Tok::RParen: case Tok::RBrace: case Tok::Comma: case Tok::Semi:
            case Tok::FatArrow: case Tok::Eof: case Tok::InterpClose:
                return true;
            default:
                return false;
        }
    }

    NodePtr parse_binary(int min_prec) {
        DepthGuard g(*this);
        if (!g.ok) return nullptr;
        NodePtr left;
        // A leading `..` means a start of 0 (`..5` is `0..5`), but only where a range may stand,
        // at min_prec 140 or below.
        if ((at(Tok::DotDot) || at(Tok::DotDotEq)) && min_prec <= 140) {
            // `..x`: from zero
            auto zero = node(NodeKind::Const, cur().pos);
            zero->constant = Value(std::int64_t(0));
            left = std::move(zero);
        } else {
            left = parse_unary();
            if (!left) return nullptr;
        }
        // Each operator of a flat chain is one level deeper.
        struct ChainDepth {
            // Each operator of a flat chain holds one level until parse_binary returns, so a sum
            // of thousands of terms fails against max_depth_ as deep nesting would.
            Parser& p;
            int levels = 0;
            ~ChainDepth() { p.depth_ -= levels; }
            bool deeper() {
                ++levels;
                if (++p.depth_ <= p.max_depth_) return true;
                p.fail(std::string(TOO_COMPLEX));
                return false;
            }
        } chain{*this};
        // Precedence climbing takes operators of at least min_prec and parses the right side at
        // prec + 1, or at prec when right-associative. In `1 - 2 - 3` the right side of the first
        // - stops at 2, since the next - is below 151, so the loop builds (1 - 2) - 3.
        while (true) {
            auto info = binary_info(cur().kind);
            if (!info || info->prec < min_prec) break;
            Tok t = cur().kind;
            Position op_pos = take().pos;
            if (!chain.deeper()) return nullptr;
            NodePtr right;
            // An open end is the constant INT64_MAX flagged as open, and the range node gets
            // flagged too.
            if ((t == Tok::DotDot || t == Tok::DotDotEq) && ends_open_range(cur().kind)) {
                auto r = node(NodeKind::Const, op_pos);
                r->constant = Value(std::int64_t(INT64_MAX));
                r->flag = true;  // open end
                right = std::move(r);
            } else {
                right = parse_binary(info->right ? info->prec : info->prec + 1);
                if (!right) return nullptr;
            }
            if (t == Tok::AndAnd || t == Tok::OrOr || t == Tok::Coalesce) {
                NodeKind k = t == Tok::AndAnd ? NodeKind::And
                             : t == Tok::OrOr ? NodeKind::Or
                                              : NodeKind::Coalesce;
                if (k != NodeKind::Coalesce) {
                    if (!check_bool_operand(*left) || !check_bool_operand(*right)) return nullptr;
                }
                if (left->kind == k) {
                    left->kids.push_back(std::move(right));
                    left = seal(std::move(left));
                    if (!left) return nullptr;
                    continue;
                }
                auto n = node(k, op_pos);
                n->kids.push_back(std::move(left));
                n->kids.push_back(std::move(right));
                left = seal(std::move(n));
                if (!left) return nullptr;
                continue;
            }
            auto n = node(NodeKind::Binary, op_pos);
            n->op = info->op;
            if (right->kind == NodeKind::Const && right->flag) {
                n->flag = true;  // open range
            }
            n->kids.push_back(std::move(left));
            n->kids.push_back(std::move(right));
            left = seal(std::move(n));
            if (!left) return nullptr;
        }
        return left;
    }

    // Unary operators bind tighter than any binary one, so `-2 ** 2` is (-2) ** 2.
    NodePtr parse_unary() {
        const Token& t = cur();
        if (t.kind == Tok::Minus || t.kind == Tok::Plus || t.kind == Tok::Bang) {
            DepthGuard g(*this);
            if (!g.ok) return nullptr;
            Position pos = take().pos;
            auto operand = parse_unary();
            if (!operand) return nullptr;
            // A minus before a numeric literal folds into it, so `-5` is a constant. The one
            // integer whose negation does not fit, INT64_MIN, becomes a float instead.
            if (t.kind == Tok::Minus && operand->kind == NodeKind::Const) {
                const Value& v = operand->constant;
                if (v.is(Type::Int)) {
                    if (v.as_int() == INT64_MIN) {
                        operand->constant = Value(-static_cast<double>(v.as_int()));
                    } else {
                        operand->constant = Value(-v.as_int());
                    }
                    operand->pos = pos;
                    return operand;
                }
                if (v.is(Type::Float)) {
                    operand->constant = Value(-v.as_float());
                    operand->pos = pos;
                    return operand;
                }
            }
            auto n = node(NodeKind::Unary, pos);
            // + and ! are never folded into literals.
            n->op = t.kind == Tok::Minus ? Op::Neg : t.kind == Tok::Plus ? Op::Plus : Op::Not;
            n->kids.push_back(std::move(operand));
            return seal(std::move(n));
        }
        return parse_postfix();
    }

    NodePtr parse_postfix() {
        auto e = parse_primary();
        if (!e) return nullptr;
        while (true) {
            // Suffixes repeat in any order, as in `a[0].b(1)?.c`; the `?[` and `?.` forms set flag
            // for null-safe access.
            if (at(Tok::LBracket) || at(Tok::QBracket)) {
                bool null_safe = at(Tok::QBracket);
                take();
                DepthGuard g(*this);
                if (!g.ok) return nullptr;
                auto idx = parse_expr();
                if (!idx) return nullptr;
                if (!accept(Tok::RBracket)) return fail_unexpected("Expecting ']' to close the indexing");
                if (!check_literal_index(*e, *idx)) return nullptr;
                // The index node takes the position of the index expression.
                auto n = node(NodeKind::Index, idx->pos);
                n->flag = null_safe;
                n->kids.push_back(std::move(e));
                n->kids.push_back(std::move(idx));
                e = seal(std::move(n));
                if (!e) return nullptr;
            } else if (at(Tok::Dot) || at(Tok::QDot)) {
                bool null_safe = at(Tok::QDot);
                take();
                const Token& name = cur();
                if (name.kind != Tok::Ident) {
                    if (name.kind == Tok::Error) return fail(name.text, name.pos);
                    return fail("Expecting name of a property");
                }
                take();
                // A name followed by arguments is a method call, and otherwise a property read.
                // `x.f!()` is refused, since running in the caller's scope works only for plain
                // calls.
                if (at(Tok::LParen) || at(Tok::Unit) ||
                    (at(Tok::Bang) && (peek_tok().kind == Tok::LParen || peek_tok().kind == Tok::Unit))) {
                    if (at(Tok::Bang)) {
                        return fail("method-call style does not support running within the caller's "
                                    "scope");
                    }
                    if (name.text == "Fn" || name.text == "eval") {
                        return fail(fmt::format("'{}' should not be called in method style. Try {}(...);",
                                                name.text, name.text),
                                    name.pos);
                    }
                    // The receiver is kids[0], followed by the arguments.
                    auto n = node(NodeKind::MethodCall, name.pos);
                    n->name = name.text;
                    n->flag = null_safe;
                    n->slot2 = special_of(name.text);
                    n->kids.push_back(std::move(e));
                    if (!parse_args(*n)) return nullptr;
                    e = seal(std::move(n));
                    if (!e) return nullptr;
                } else {
                    auto n = node(NodeKind::Prop, name.pos);
                    n->name = name.text;
                    n->flag = null_safe;
                    n->kids.push_back(std::move(e));
                    e = seal(std::move(n));
                    if (!e) return nullptr;
                }
            } else {
                break;
            }
        }
        return e;
    }

    // Only literal targets and literal indexes are judged: `[1, 2]["a"]` and `#{a: 1}[0]` fail
    // here, while `x["a"]` waits for run time.
    bool check_literal_index(const Node& target, const Node& idx) {
        if (target.kind == NodeKind::ArrayLit ||
            (target.kind == NodeKind::Const && target.constant.is(Type::String))) {
            if (idx.kind == NodeKind::Const && !idx.constant.is(Type::Int)) {
                fail(fmt::format("Array, string or bit-field expects numeric index, not {}",
                                 literal_kind(idx.constant)),
                     idx.pos);
                return false;
            }
        }
        if (target.kind == NodeKind::MapLit && idx.kind == NodeKind::Const &&
            !idx.constant.is(Type::String)) {
            fail(fmt::format("Object map expects string index, not {}", literal_kind(idx.constant)),
                 idx.pos);
            return false;
        }
        return true;
    }

    // Arguments after a name: `()` or `( a, b, )`.
    bool parse_args(Node& call) {
        // The lexer gives `()` as a single token; otherwise the opening parenthesis is current. A
        // trailing comma is allowed, as in `f(a, b,)`.
        if (accept(Tok::Unit)) return true;
        take();  // (
        DepthGuard g(*this);
        if (!g.ok) return false;
        while (!at(Tok::RParen)) {
            auto a = parse_expr();
            if (!a) return false;
            call.kids.push_back(std::move(a));
            if (accept(Tok::Comma)) continue;
            if (at(Tok::RParen)) break;
            if (at(Tok::Eof)) {
                fail(fmt::format("Expecting ')' to close the arguments list of this function call '{}'",
                                 call.name));
                return false;
            }
            if (at(Tok::Error)) {
                fail(cur().text, cur().pos);
                return false;
            }
            fail(fmt::format("Expecting ',' to separate the arguments to function call '{}'", call.name));
            return false;
        }
        take();
        return true;
    }

    NodePtr constant(Position pos, Value v) {
        auto n = node(NodeKind::Const, pos);
        n->constant = std::move(v);
        return n;
    }

    NodePtr parse_primary() {
        const Token& t = cur();
        switch (t.kind) {
            case Tok::Int: take(); return constant(t.pos, Value(t.int_value));
            case Tok::Float: take(); return constant(t.pos, Value(t.float_value));
            case Tok::String: take(); return constant(t.pos, Value(t.text));
            case Tok::Char: take(); return constant(t.pos, Value(t.char_value));
            case Tok::True: take(); return constant(t.pos, Value(true));
            case Tok::False: take(); return constant(t.pos, Value(false));
            case Tok::Unit: take(); return constant(t.pos, Value());
            case Tok::InterpStart: return parse_interp();
            case Tok::Ident: return parse_name();
            case Tok::This: {
                take();
                // `this` is allowed only in fn bodies and closures, including closures written at
                // top level.
                if (!scope_is_function()) return fail("'this' can only be used in functions", t.pos);
                return node(NodeKind::This, t.pos);
            }
            // Parentheses add no node: `(x)` is x itself, so `(x) = 1` assigns to x.
            case Tok::LParen: {
                take();
                auto e = parse_expr();
                if (!e) return nullptr;
                if (!accept(Tok::RParen)) {
                    if (at(Tok::Error)) return fail(cur().text, cur().pos);
                    return fail("Expecting ')' for a matching ( in this expression");
                }
                return e;
            }
            case Tok::LBracket: return parse_array();
            case Tok::MapStart: return parse_map();
            case Tok::LBrace: return parse_block();
            case Tok::If: return parse_if();
            case Tok::Switch: return parse_switch();
            case Tok::While: case Tok::Loop: case Tok::Do: return parse_loop();
            case Tok::For: return parse_for();
            // `try` is a statement only, never an operand.
            case Tok::Pipe: case Tok::OrOr: return parse_closure();
            case Tok::Break: case Tok::Continue: return parse_break();
            case Tok::Return: case Tok::Throw: return parse_return();
            default: return fail_unexpected("");
        }
    }

    bool scope_is_function() const {
        return scope_->is_function || scope_->closure;
    }

    // Pieces come as InterpStart, then InterpMid between embedded parts, then InterpEnd. Each
    // piece's text becomes a string constant unless it is empty, and each embedded part is a block
    // of statements with its own names, closed by InterpClose.
    NodePtr parse_interp() {
        auto n = node(NodeKind::Interp, cur().pos);
        while (true) {
            const Token& piece = take();
            if (!piece.text.empty()) n->kids.push_back(constant(piece.pos, Value(piece.text)));
            if (piece.kind == Tok::InterpEnd) break;
            // an embedded block up to InterpClose
            DepthGuard g(*this);
            if (!g.ok) return nullptr;
            auto block = node(NodeKind::Block, cur().pos);
            std::size_t mark = scope_->vars.size();
            while (!at(Tok::InterpClose)) {
                if (at(Tok::Eof) || at(Tok::Error)) return fail_unexpected("Open string is not terminated");
                auto st = parse_statement();
                if (!st) return nullptr;
                bool self_term = is_self_terminated(*st);
                block->kids.push_back(std::move(st));
                if (!end_statement(self_term, Tok::InterpClose)) return nullptr;
            }
            take();
            scope_->vars.resize(mark);
            n->kids.push_back(seal(std::move(block)));
            // After an embedded block, the next token must continue or end the template.
            if (!at(Tok::InterpMid) && !at(Tok::InterpEnd)) return fail_unexpected("Open string is not terminated");
        }
        return seal(std::move(n));
    }

    NodePtr parse_name() {
        const Token& t = take();
        // `global::NAME` becomes a GlobalConst that holds only the name, with no slot resolved
        // here.
        if (t.text == "global" && at(Tok::DoubleColon)) {
            take();
            if (!at(Tok::Ident)) return fail("Expecting name of a variable");
            const Token& name = take();
            auto n = node(NodeKind::GlobalConst, name.pos);
            n->name = name.text;
            return n;
        }
        // `name!(` is a call run in the caller's scope; the `!` is taken before the arguments.
        bool bang = at(Tok::Bang) && (peek_tok().kind == Tok::LParen || peek_tok().kind == Tok::Unit);
        if (at(Tok::LParen) || at(Tok::Unit) || bang) {
            if (bang) take();
            auto n = node(NodeKind::Call, t.pos);
            n->name = t.text;
            n->flag = bang;
            n->slot2 = special_of(t.text);
            if (bang || n->slot2 == SP_EVAL) {
                // `f!(...)` and `eval(...)` run in this scope: they may use
                // the variables of this frame, found by name when they run.
                auto add = [&](const VarInfo& v) {
                    // Names are listed newest first, and names already listed are skipped, so each
                    // name maps to the slot of its latest declaration. Only this frame's variables
                    // and captures are listed.
                    if (std::find(n->keys.begin(), n->keys.end(), v.name) != n->keys.end()) return;
                    n->keys.push_back(v.name);
                    n->captures.push_back(v.slot);
                };
                for (auto it = scope_->vars.rbegin(); it != scope_->vars.rend(); ++it) add(*it);
                for (const auto& v : scope_->captured) add(v);
            }
            if (!parse_args(*n)) return nullptr;
            // A literal name that is in scope folds to true; any other call keeps in keys the
            // names of every frame visible from here.
            if (n->slot2 == SP_IS_DEF_VAR) {
                if (n->kids.size() == 1 && n->kids[0]->kind == NodeKind::Const &&
                    n->kids[0]->constant.is(Type::String) && is_visible(n->kids[0]->constant.as_string())) {
                    // Scopes are static, so a declared literal name is answered here.
                    return constant(t.pos, Value(true));
                }
                // Otherwise the names visible here, and at run time those of
                // a caller's scope (`f!`) and those `eval` declared.
                for (const FnScope* sc = scope_; sc; sc = sc->closure ? sc->parent : nullptr) {
                    for (const auto& v : sc->vars) n->keys.push_back(v.name);
                    for (const auto& v : sc->captured) n->keys.push_back(v.name);
                }
            }
            return seal(std::move(n));
        }
        // A name that resolves nowhere keeps its unset slot; resolve_names later turns it into a
        // function pointer if a script function has that name.
        auto n = node(NodeKind::Var, t.pos);
        n->name = t.text;
        if (auto v = resolve_in(scope_, t.text)) {
            n->slot = v->slot;
            n->is_const_slot = v->is_const;
        }
        return n;
    }

    NodePtr parse_array() {
        Position pos = take().pos;
        auto n = node(NodeKind::ArrayLit, pos);
        // A limit of 0 means no limit.
        std::size_t max = engine_.limits().max_array_size;
        while (true) {
            if (max && n->kids.size() >= max) {
                return fail(fmt::format("Size of array literal exceeds the maximum limit ({})", max));
            }
            if (accept(Tok::RBracket)) break;
            auto e = parse_expr();
            if (!e) return nullptr;
            n->kids.push_back(std::move(e));
            if (accept(Tok::Comma)) continue;
            // After an element, `]` ends the literal on the next round, so a trailing comma is
            // allowed.
            if (at(Tok::RBracket)) continue;
            if (at(Tok::Eof)) return fail("Expecting ']' to end this array literal");
            if (at(Tok::Error)) return fail(cur().text, cur().pos);
            return fail("Expecting ',' to separate the items of this array literal");
        }
        return seal(std::move(n));
    }

    NodePtr parse_map() {
        Position pos = take().pos;
        auto n = node(NodeKind::MapLit, pos);
        std::size_t max = engine_.limits().max_map_size;
        while (!accept(Tok::RBrace)) {
            const Token& k = cur();
            std::string key;
            // Keys may be identifiers, strings, reserved words or keyword tokens spelled with a
            // leading letter: `#{if: 1}` has the key "if".
            if (k.kind == Tok::Ident || k.kind == Tok::String) {
                key = k.text;
            } else if (k.kind == Tok::Reserved) {
                key = k.text;
            } else if (k.kind == Tok::Eof) {
                return fail("Expecting '}' to end this object map literal");
            } else if (k.kind == Tok::Error) {
                return fail(k.text, k.pos);
            } else if (token_text(k.kind).size() && std::isalpha(static_cast<unsigned char>(token_text(k.kind)[0]))) {
                key = std::string(token_text(k.kind));  // keywords are fine as keys
            } else {
                return fail("Expecting name of a property");
            }
            take();
            if (!accept(Tok::Colon)) {
                return fail(fmt::format("Expecting ':' to follow the property '{}' in this object map literal",
                                        key));
            }
            // Duplicate keys are refused, so the keys of a map literal are distinct.
            if (std::find(n->keys.begin(), n->keys.end(), key) != n->keys.end()) {
                return fail(fmt::format("Duplicated property for object map literal: {}", key), k.pos);
            }
            // Checked before the value is parsed: the literal may hold max properties, and a
            // property past them fails.
            if (max && n->keys.size() >= max) {
                return fail(fmt::format(
                    "Number of properties in object map literal exceeds the maximum limit ({})", max));
            }
            auto v = parse_expr();
            if (!v) return nullptr;
            n->keys.push_back(key);
            n->kids.push_back(std::move(v));
            if (accept(Tok::Comma)) continue;
            if (at(Tok::RBrace)) continue;
            if (at(Tok::Eof)) return fail("Expecting '}' to end this object map literal");
            if (at(Tok::Error)) return fail(cur().text, cur().pos);
            return fail("Expecting ',' to separate the items of this object map literal");
        }
        return seal(std::move(n));
    }

    NodePtr parse_if() {
        Position pos = take().pos;
        auto n = node(NodeKind::If, pos);
        auto c = parse_condition();
        if (!c) return nullptr;
        auto then = parse_block();
        if (!then) return nullptr;
        n->kids.push_back(std::move(c));
        n->kids.push_back(std::move(then));
        if (accept(Tok::Else)) {
            NodePtr other;
            // `else if` nests one If node per step; the guard counts each step, so a long else-if
            // chain meets the depth limit.
            if (at(Tok::If)) {
                DepthGuard g(*this);
                if (!g.ok) return nullptr;
                other = parse_if();
            } else {
                other = parse_block();
            }
            if (!other) return nullptr;
            n->kids.push_back(std::move(other));
        }
        return seal(std::move(n));
    }

    // A case pattern must be a constant.
    std::optional<Value> const_value(const Node& n) {
        // Folds literal arrays and maps into values, recursively; any other element, such as a
        // variable, makes the whole pattern non-constant.
        switch (n.kind) {
            case NodeKind::Const: return n.constant;
            case NodeKind::ArrayLit: {
                Array a;
                for (const auto& k : n.kids) {
                    auto v = const_value(*k);
                    if (!v) return std::nullopt;
                    a.push_back(*v);
                }
                return Value(std::move(a));
            }
            case NodeKind::MapLit: {
                Map m;
                for (std::size_t i = 0; i < n.kids.size(); ++i) {
                    auto v = const_value(*n.kids[i]);
                    if (!v) return std::nullopt;
                    m.emplace(n.keys[i], *v);
                }
                return Value(std::move(m));
            }
            default: return std::nullopt;
        }
    }

    NodePtr parse_switch() {
        DepthGuard g(*this);
        if (!g.ok) return nullptr;
        Position pos = take().pos;
        if (at(Tok::LBrace)) return fail("Expecting a boolean expression");
        auto subject = parse_expr();
        if (!subject) return nullptr;
        if (!accept(Tok::LBrace)) return fail_unexpected("Expecting '{' to start a switch block");
        auto n = node(NodeKind::Switch, pos);
        n->kids.push_back(std::move(subject));
        n->table = std::make_unique<SwitchTable>();
        auto& table = *n->table;
        bool seen_range = false;
        while (!accept(Tok::RBrace)) {
            if (at(Tok::Eof)) return fail("Expecting '}' to end this switch block");
            // A case after `_` is refused, so the default is always last.
            if (table.default_body) return fail("Default switch case must be the last");
            SwitchCase sc;
            bool is_default = false;
            if (at(Tok::Underscore)) {
                take();
                is_default = true;
                if (at(Tok::If)) return fail("This switch case cannot have a condition");
            } else {
                while (true) {
                    Position ppos = cur().pos;
                    // Patterns are read above the precedence of |, so `1 | 2 => ...` lists two
                    // patterns rather than a bit-or.
                    auto p = parse_binary(31);  // above `|`, which separates patterns
                    if (!p) return nullptr;
                    // A range of two integer literals becomes a range case, negatives included
                    // (`-1..5`, since the minus folds); every other pattern must fold to a
                    // constant.
                    if (p->kind == NodeKind::Binary &&
                        (p->op == Op::Range || p->op == Op::RangeInclusive) &&
                        p->kids[0]->kind == NodeKind::Const && p->kids[1]->kind == NodeKind::Const &&
                        p->kids[0]->constant.is(Type::Int) && p->kids[1]->constant.is(Type::Int)) {
                        sc.is_range = true;
                        sc.range.start = p->kids[0]->constant.as_int();
                        sc.range.end = p->kids[1]->constant.as_int();
                        sc.range.inclusive = p->op == Op::RangeInclusive;
                        seen_range = true;
                    } else {
                        auto v = const_value(*p);
                        if (!v) return fail("Expecting a literal expression", ppos);
                        // Once a range case has appeared, numeric values are refused in later
                        // patterns.
                        if (seen_range && (v->is(Type::Int) || v->is(Type::Float) ||
                                           v->is(Type::Decimal))) {
                            return fail("Numeric switch case cannot follow a range case", ppos);
                        }
                        sc.values.push_back(*v);
                    }
                    if (!accept(Tok::Pipe)) break;
                }
                if (accept(Tok::If)) {
                    auto guard = parse_condition();
                    if (!guard) return nullptr;
                    sc.guard = std::move(guard);
                }
            }
            if (!accept(Tok::FatArrow)) return fail_unexpected("Expecting '=>' in this switch case");
            auto body = parse_statement();
            if (!body) return nullptr;
            bool self_term = is_self_terminated(*body);
            // Cases are separated by commas, which may be left out after the last case or after a
            // block-like body.
            if (!accept(Tok::Comma) && !at(Tok::RBrace) && !self_term) {
                return fail_unexpected("Expecting ',' to separate the items of this switch block");
            }
            if (is_default) {
                table.default_body = std::move(body);
            } else {
                // An empty range, such as 5..5 or 5..=4, can match nothing, so its case is parsed
                // and then dropped.
                bool empty_range = sc.is_range && (sc.range.inclusive ? sc.range.end < sc.range.start
                                                                      : sc.range.end <= sc.range.start);
                if (empty_range) continue;
                sc.body = std::move(body);
                table.cases.push_back(std::move(sc));
            }
        }
        return seal(std::move(n));
    }

    NodePtr parse_loop() {
        const Token& kw = take();
        // while checks its condition first, loop has none, and do checks after the body with while
        // or until; flag is set for until.
        NodeKind kind = kw.kind == Tok::While ? NodeKind::While
                        : kw.kind == Tok::Loop ? NodeKind::Loop
                                               : NodeKind::Do;
        auto n = node(kind, kw.pos);
        NodePtr cond;
        if (kind == NodeKind::While) {
            cond = parse_condition();
            if (!cond) return nullptr;
        }
        // Raised around the body only, so a break inside the condition is refused.
        ++scope_->loop_depth;
        auto body = parse_block();
        --scope_->loop_depth;
        if (!body) return nullptr;
        n->kids.push_back(std::move(body));
        if (kind == NodeKind::Do) {
            if (at(Tok::Until)) n->flag = true;
            else if (!at(Tok::While)) return fail_unexpected("Expecting 'while' for the do statement");
            take();
            cond = parse_condition();
            if (!cond) return nullptr;
        }
        // The body is kids[0], and a condition, where there is one, follows as kids[1].
        if (cond) n->kids.push_back(std::move(cond));
        return seal(std::move(n));
    }

    NodePtr parse_for() {
        Position pos = take().pos;
        std::string var, counter;
        auto name = [&](std::string& out) -> bool {
            if (at_reserved_name()) return fail(fmt::format("'{}' is a reserved keyword", cur().text)), false;
            if (!at(Tok::Ident)) return fail_unexpected("Expecting name of a variable"), false;
            out = take().text;
            return true;
        };
        // `for (x, i) in ...` adds a counter variable, stored in slot2.
        if (accept(Tok::LParen)) {
            if (!name(var)) return nullptr;
            if (!accept(Tok::Comma)) return fail_unexpected("Expecting ',' to separate the variables");
            if (!name(counter)) return nullptr;
            if (!accept(Tok::RParen)) return fail_unexpected("Expecting ')' to close the variables");
        } else if (!name(var)) {
            return nullptr;
        }
        if (!accept(Tok::In)) return fail_unexpected("Expecting 'in' after the iteration variable");
        auto iter = parse_expr();
        if (!iter) return nullptr;
        // Literals that cannot be iterated are refused at once: any constant but a string, and map
        // literals.
        if (iter->kind == NodeKind::Const && !iter->constant.is(Type::String)) {
            return fail(fmt::format("Expecting an iterable value, not {}", literal_kind(iter->constant)),
                        iter->pos);
        }
        if (iter->kind == NodeKind::MapLit) {
            return fail("Expecting an iterable value, not an object map", iter->pos);
        }
        auto n = node(NodeKind::For, pos);
        // The loop variables are declared after the iterable is parsed, so it cannot see them, and
        // they are dropped after the body.
        std::size_t mark = scope_->vars.size();
        n->slot = declare(var, false);
        if (!counter.empty()) n->slot2 = declare(counter, false);
        ++scope_->loop_depth;
        auto body = parse_block();
        --scope_->loop_depth;
        scope_->vars.resize(mark);
        if (!body) return nullptr;
        n->kids.push_back(std::move(iter));
        n->kids.push_back(std::move(body));
        return seal(std::move(n));
    }

    NodePtr parse_try() {
        Position pos = take().pos;
        auto body = parse_block();
        if (!body) return nullptr;
        if (!accept(Tok::Catch)) return fail_unexpected("Expecting 'catch' for the 'try' statement");
        auto n = node(NodeKind::Try, pos);
        // The catch variable, if named, is in scope only for the handler.
        std::size_t mark = scope_->vars.size();
        if (accept(Tok::LParen)) {
            if (at_reserved_name()) return fail(fmt::format("'{}' is a reserved keyword", cur().text));
            if (!at(Tok::Ident)) return fail_unexpected("Expecting name of a variable");
            n->slot = declare(take().text, false);
            if (!accept(Tok::RParen)) return fail_unexpected("Expecting ')' to close the catch variable");
        }
        auto handler = parse_block();
        scope_->vars.resize(mark);
        if (!handler) return nullptr;
        n->kids.push_back(std::move(body));
        n->kids.push_back(std::move(handler));
        return seal(std::move(n));
    }

    // Whether the token can begin a value for break, return or throw: `return;` has no value,
    // while `return x` has one.
    static bool can_start_expr(Tok t) {
        switch (t) {
            case Tok::Semi: case Tok::RBrace: case Tok::Eof: case Tok::Comma: case Tok::RParen:
            case Tok::RBracket: case Tok::InterpClose: case Tok::FatArrow:
                return false;
            default:
                return true;
        }
    }

    NodePtr parse_break() {
        const Token& kw = take();
        // Loops count per frame (see loop_depth). Only break may carry a value; continue never
        // does.
        if (scope_->loop_depth == 0) {
            return fail("Break statement should only be used inside a loop", kw.pos);
        }
        auto n = node(kw.kind == Tok::Break ? NodeKind::Break : NodeKind::Continue, kw.pos);
        if (kw.kind == Tok::Break && can_start_expr(cur().kind)) {
            auto v = parse_expr();
            if (!v) return nullptr;
            n->kids.push_back(std::move(v));
        }
        return seal(std::move(n));
    }

    NodePtr parse_return() {
        const Token& kw = take();
        auto n = node(kw.kind == Tok::Return ? NodeKind::Return : NodeKind::Throw, kw.pos);
        if (can_start_expr(cur().kind)) {
            auto v = parse_expr();
            if (!v) return nullptr;
            n->kids.push_back(std::move(v));
        }
        return seal(std::move(n));
    }

    NodePtr parse_closure() {
        Position pos = cur().pos;
        // Closures are refused in eval text, like fn definitions.
        if (host_) return fail(std::string(FN_NOT_HERE), pos);
        FnScope cs;
        // The parent link lets the body capture outer variables as it resolves names.
        cs.parent = scope_;
        cs.closure = true;
        FnScope* saved = scope_;
        std::vector<std::int32_t> param_slots;
        scope_ = &cs;
        // `||` is a single token, the empty parameter list; otherwise the first | is current.
        if (accept(Tok::OrOr)) {
        } else {
            take();
            while (!accept(Tok::Pipe)) {
                if (at_reserved_name()) {
                    scope_ = saved;
                    return fail(fmt::format("'{}' is a reserved keyword", cur().text));
                }
                if (!at(Tok::Ident)) {
                    scope_ = saved;
                    return fail_unexpected("Expecting '|' to close the parameters list of anonymous function");
                }
                const Token& p = take();
                for (const auto& v : cs.vars) {
                    if (v.name == p.text) {
                        scope_ = saved;
                        return fail(fmt::format("Duplicated parameter {} for function anonymous function",
                                                p.text),
                                    p.pos);
                    }
                }
                param_slots.push_back(declare(p.text, false));
                if (accept(Tok::Comma)) continue;
                if (!at(Tok::Pipe)) {
                    scope_ = saved;
                    return fail_unexpected("Expecting '|' to close the parameters list of anonymous function");
                }
            }
        }
        // The body is a single statement, usually a block, parsed while the closure's frame is
        // current.
        auto body = parse_statement();
        scope_ = saved;
        if (!body) return nullptr;
        FnDef def;
        // The counter goes through multiplications by odd constants and xor-shifts, each step
        // invertible on 64 bits, so every closure of this parse gets its own 16-hex-digit name.
        std::uint64_t x = ++closure_counter_ * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 27;
        def.name = fmt::format("anon${:016x}", x);
        def.closure = true;
        // Captured variables come first among the parameters, in the order of their first use in
        // the body, followed by the declared ones: in `|x| x + y`, with y from outside, the slots
        // are y's, then x's. The Closure node's captures hold the matching outer slots in the same
        // order.
        for (const auto& c : cs.captured) def.param_slots.push_back(c.slot);
        for (auto s : param_slots) def.param_slots.push_back(s);
        def.params = def.param_slots.size();
        def.frame_size = static_cast<std::size_t>(cs.next_slot);
        def.body = std::move(body);
        auto n = node(NodeKind::Closure, pos);
        n->name = def.name;
        n->captures = cs.capture_from;
        n->fn_index = add_function(std::move(def));
        return n;
    }

    void resolve_calls() {
        // In eval text, calls resolve against the host script's functions. contains_fn keeps the
        // lookup result for a two-parameter script function named contains.
        const ScriptData& fns = host_ ? *host_ : *script_;
        script_->contains_fn = fns.find("contains", 2);
        // The script body first, then every function body, so calls inside functions resolve too.
        resolve_names(*script_->body, fns);
        for (auto& f : script_->functions) resolve_names(*f.body, fns);
    }

    // Calls to script or native functions, getters of properties, and
    // undeclared names that are script functions (function pointers).
    void resolve_names(Node& n, const ScriptData& fns) {
        // Only nodes reachable from the finished tree are visited. A method call's receiver is not
        // counted in argc, and natives are looked up by name alone.
        switch (n.kind) {
            case NodeKind::Call: case NodeKind::MethodCall: {
                std::size_t argc = n.kids.size() - (n.kind == NodeKind::MethodCall ? 1 : 0);
                n.fn_index = fns.find(n.name, argc);
                n.natives = engine_.natives().find(n.name);
                break;
            }
            // A property read looks for a native getter named "get$" plus the property, such as
            // "get$len" for `s.len`.
            case NodeKind::Prop: n.natives = engine_.natives().find("get$" + n.name); break;
            case NodeKind::Var:
                // An undeclared name that is never assigned and names a script function, of any
                // parameter count, becomes a function-pointer constant.
                if (n.slot < 0 && !n.flag && fns.by_name.count(n.name)) {
                    n.kind = NodeKind::Const;
                    n.constant = Value(FnPtr{n.name, {}});
                }
                break;
            default: break;
        }
        for (auto& k : n.kids) {
            if (k) resolve_names(*k, fns);
        }
        // Switch guards and bodies live in the table rather than in kids, so they are walked here.
        if (n.table) {
            for (auto& c : n.table->cases) {
                if (c.guard) resolve_names(*c.guard, fns);
                if (c.body) resolve_names(*c.body, fns);
            }
            if (n.table->default_body) resolve_names(*n.table->default_body, fns);
        }
    }
};

}  // namespace

namespace {

// Strings of the engine are UTF-8 throughout (indexing, slicing, printing
// decode them), so a text with malformed bytes is refused before lexing,
// at the first bad byte.
std::optional<ParseError> refuse_malformed_utf8(std::string_view text) {
    int line = 1;
    int column = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto decoded = base::decode_utf8(text, i);
        if (!decoded) return ParseError{"Malformed UTF-8 in script text", Position{line, column}};
        if (decoded->code_point == U'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        i += decoded->length;
    }
    return std::nullopt;
}

}  // namespace

// Checks the UTF-8, tokenizes with the string size limit, then parses with no host.
std::expected<std::shared_ptr<ScriptData>, ParseError> parse_script(std::string_view text,
                                                                    const Engine& engine) {
    if (auto refused = refuse_malformed_utf8(text)) return std::unexpected(std::move(*refused));
    auto tokens = tokenize(text, engine.limits().max_string_size);
    return Parser(std::move(tokens), engine).run();
}

// Text for eval is parsed against host: fn definitions and closures are refused, calls resolve to
// the host's functions, and top-level constants are not marked as global constants.
std::expected<std::shared_ptr<ScriptData>, ParseError> parse_eval_text(std::string_view text,
                                                                       const Engine& engine,
                                                                       const ScriptData& host) {
    if (auto refused = refuse_malformed_utf8(text)) return std::unexpected(std::move(*refused));
    auto tokens = tokenize(text, engine.limits().max_string_size);
    return Parser(std::move(tokens), engine, &host).run();
}

}  // namespace rhai
