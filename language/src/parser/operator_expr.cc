// The operator levels of a policy expression: `if`, `||`, `&&`, relations,
// `+`/`-`, `*` and prefix runs. Operands are built left to right; an
// operator is examined after its left operand and before its right one.
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/cedar_escape.h"
#include "base/deep_stack.h"
#include "base/internal_error.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "parser/expr_reader.h"
#include "parser/nested_reading.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

using R = PolicyRule;
using peg::RuleMatch;
using Failure = std::unexpected<SpannedError>;

// Message templates; the `{}` in each is filled with the offending text shortened by base::brief,
// or with MIN_MAGNITUDE for an out-of-range literal.
constexpr std::string_view UNSUPPORTED_OPERATOR = "`{}` is not a supported operator";
constexpr std::string_view OUT_OF_RANGE = "integer literal `{}` is out of range";
constexpr std::string_view ASSIGNMENT = "`=` is not a valid operator in this scope; did you mean `==`?";
constexpr std::string_view HAS_WITHOUT_ATTRIBUTE = "`has` is missing an attribute";
constexpr std::string_view EXPECTED_PATH = "expected an attribute path";
constexpr std::string_view EXPECTED_NAME = "expected an attribute name";
constexpr std::string_view HAS_NOT_A_PATH = "`has` requires a single attribute path, but got `{}`";
constexpr std::string_view LIKE_NOT_A_PATTERN = "`like` requires a string-literal pattern, but got `{}`";

// 2^63: an integer only as the magnitude of the smallest one, under a `-`.
constexpr std::string_view MIN_MAGNITUDE = "9223372036854775808";

R rule_of(const RuleMatch& match) { return static_cast<R>(match.rule); }

std::string_view rule_name(const RuleMatch& match) { return PolicyGrammar::rule_name(rule_of(match)); }

// The text handed to base::internal_error for a grammar shape the builders do not expect.
std::string unreachable(std::string_view what) {
    return fmt::format("internal error: entered unreachable code: {}", what);
}

// The end of a match with trailing white space dropped.
std::uint64_t trimmed_end(const RuleMatch& match, std::string_view text) {
    const std::string_view raw = match_text(match, text);
    // Example: a match starting at 10 with raw text `a + b  ` trims to `a + b` at the same start,
    // giving 10 + 0 + 5 = 15.
    const std::string_view trimmed = trim_white_space(raw);
    // Leading white space never belongs to a match, so only the tail is cut.
    return match.start + (trimmed.data() - raw.data()) + trimmed.size();
}

// Both operands are moved onto the heap; the caller chooses the span, which for folded chains is
// the whole chain.
Expr binary(BinaryOp op, Expr left, Expr right, std::uint64_t start, std::uint64_t end) {
    return Expr(Expr::Binary{op, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))}, start, end);
}

// `=` has no entry here: read_comparisons catches it first with its own message. Any other unknown
// text gives nullopt, which that caller treats as an internal error.
std::optional<BinaryOp> comparison_op(std::string_view op) {
    if (op == "==") return BinaryOp::Eq;
    if (op == "!=") return BinaryOp::NotEq;
    if (op == "<") return BinaryOp::Less;
    if (op == "<=") return BinaryOp::LessEq;
    if (op == ">") return BinaryOp::Greater;
    if (op == ">=") return BinaryOp::GreaterEq;
    if (op == "in") return BinaryOp::In;
    return std::nullopt;
}

// Follows only-children down from `match` until a match of `rule`.
const RuleMatch* single_chain_to(const RuleMatch& match, R rule) {
    // Returns `match` itself if it already has `rule`. The walk stops with null as soon as
    // single_child yields null, so the chain ends at any node that single_child does not follow.
    const RuleMatch* current = &match;
    while (rule_of(*current) != rule) {
        current = single_child(*current);
        if (!current) return nullptr;
    }
    return current;
}

// The one attribute name a primary stands for: a name, or a string literal,
// possibly in parentheses or brackets.
std::optional<std::string> attribute_segment(const RuleMatch& primary, std::string_view text) {
    const RuleMatch* current = &primary;
    while (true) {
        // A name gives its trimmed text; a string literal gives its unescaped contents, so `"a b"`
        // yields the segment `a b`.
        if (rule_of(*current) == R::name) return std::string(trim_white_space(match_text(*current, text)));
        if (rule_of(*current) == R::string) return unescape_string_literal(match_text(*current, text));
        current = single_child(*current);
        if (!current) return std::nullopt;
    }
}

std::expected<std::vector<std::string>, SpannedError> has_path(const RuleMatch& has_tail,
                                                               std::string_view text) {
    // Every user error here spans the whole `has` tail, not the part that failed.
    auto fail = [&](std::string message) {
        return Failure(SpannedError{std::move(message), has_tail.start, has_tail.end});
    };
    MatchWalk walk(has_tail);
    const RuleMatch* rhs = first_child_with_rule(walk, R::has_rhs);
    if (!rhs) return fail(std::string(HAS_WITHOUT_ATTRIBUTE));
    if (rhs->children.empty()) base::internal_error("has_rhs has a child");
    const RuleMatch& operand = rhs->children.front();
    auto not_a_path = [&] {
        return fail(fmt::format(HAS_NOT_A_PATH, base::brief(trim_white_space(match_text(*rhs, text)))));
    };
    std::vector<std::string> path;
    // Field accesses extend the path; any other access is not part of a path.
    auto add_accesses = [&](const RuleMatch& parent) -> bool {
        for (const RuleMatch& child : parent.children) {
            if (rule_of(child) != R::mem_access) continue;
            // A mem_access with no child is treated like a non-field access: the operand is then
            // not a path.
            const RuleMatch* access = child.children.empty() ? nullptr : &child.children.front();
            if (!access || rule_of(*access) != R::access_field) return false;
            path.emplace_back(access_field_name(*access, text));
        }
        return true;
    };
    // The has_if_rhs form starts the path with the segment `if`, then adds its field accesses; for
    // example, `has if.x` gives ["if", "x"].
    if (rule_of(operand) == R::has_if_rhs) {
        path.emplace_back("if");
        if (!add_accesses(operand)) return not_a_path();
        return path;
    }
    if (rule_of(operand) != R::add) {
        base::internal_error(unreachable(fmt::format("unexpected has_rhs child: {}", rule_name(operand))));
    }
    // No member anywhere under the operand gives EXPECTED_PATH. That check comes before the shape
    // check, so its message wins over HAS_NOT_A_PATH.
    if (!find_first_rule(operand, R::member)) return fail(std::string(EXPECTED_PATH));
    // One member, with no operator or prefix around it.
    const RuleMatch* member = single_chain_to(operand, R::member);
    if (!member) return not_a_path();
    if (member->children.empty() || rule_of(member->children.front()) != R::primary) {
        base::internal_error("member has a primary");
    }
    // The first segment comes from the primary and the rest from field accesses; for example, `x
    // has a.b` gives ["a", "b"] and `x has "a".b` gives ["a", "b"]. A primary that is neither a
    // name nor a string gives EXPECTED_NAME.
    auto segment = attribute_segment(member->children.front(), text);
    if (!segment) return fail(std::string(EXPECTED_NAME));
    path.push_back(std::move(*segment));
    if (!add_accesses(*member)) return not_a_path();
    return path;
}

// The characters of a literal as pattern elements; `*` is the wildcard and
// `\*` a literal star. Escapes read as Cedar reads them, so any other escape
// that spells a star (`\x2a`, `\u{2a}`) is the wildcard too; one Cedar
// refuses gives the escaped character alone, as patterns have always read it.
std::vector<PatternElem> read_pattern(std::string_view literal) {
    // One character is dropped at each end for the quotes. A literal shorter than two bytes gives
    // an empty body and so an empty pattern.
    const std::string_view body =
        literal.size() >= 2 ? literal.substr(1, literal.size() - 2) : std::string_view();
    std::vector<PatternElem> out;
    std::size_t i = 0;
    // Invalid UTF-8 reads as U+FFFD with length 1, so the loop always advances by at least one
    // byte.
    auto next_char = [&](std::size_t at, std::size_t& length) -> char32_t {
        const auto decoded = base::decode_utf8(body, at);
        length = decoded ? decoded->length : 1;
        return decoded ? decoded->code_point : U'\uFFFD';
    };
    // Pushes every code point of `chars` as a plain element. A `*` pushed here is never the
    // wildcard.
    auto literal_chars = [&](std::string_view chars) {
        std::size_t at = 0, length = 0;
        while (at < chars.size()) {
            const auto decoded = base::decode_utf8(chars, at);
            length = decoded ? decoded->length : 1;
            out.push_back(decoded ? decoded->code_point : U'\uFFFD');
            at += length;
        }
    };
    while (i < body.size()) {
        std::size_t length = 0;
        const char32_t c = next_char(i, length);
        if (c == U'*') {
            out.push_back(PATTERN_WILDCARD);
            i += length;
            continue;
        }
        if (c != U'\\') {
            out.push_back(c);
            i += length;
            continue;
        }
        // A successful escape advances by its whole length. Its `star` flag separates `\*`, which
        // stays a literal star, from other escapes that produce `*`, such as `\x2a`, which become
        // the wildcard.
        const base::CedarEscape escape = base::read_cedar_escape(body, i, true);
        if (escape.fault == base::EscapeFault::none) {
            out.push_back(*escape.character == U'*' && !escape.star ? PATTERN_WILDCARD
                                                                   : PatternElem{*escape.character});
            i += escape.length;
            continue;
        }
        // An escape Cedar refuses reads as patterns have always read it, so
        // a stored policy matches what it did (validation reports it).
        if (i + 1 >= body.size()) {
            out.push_back(U'\\');
            break;
        }
        std::size_t escaped_length = 0;
        const char32_t escaped = next_char(i + 1, escaped_length);
        // For example, `\q` gives `q`; the escaped character may be several bytes long, and
        // escaped_length covers them.
        if (escaped != U'u') {
            out.push_back(escaped);  // the backslash is dropped
            i += 1 + escaped_length;
            continue;
        }
        i += 2;
        if (i >= body.size()) {
            literal_chars("\\u");
            break;
        }
        if (body[i] != '{') {
            literal_chars("\\u");  // what follows is read normally
            continue;
        }
        // With no closing brace, the rest of the body from the backslash onward becomes plain
        // characters.
        const std::size_t close = body.find('}', i + 1);
        if (close == std::string_view::npos) {
            literal_chars(body.substr(i - 2));
            break;
        }
        const std::string_view digits = body.substr(i + 1, close - i - 1);
        if (const auto code = base::braced_escape_code(digits)) {
            // Validation asks for `\u{2a}` here, which means the wildcard.
            out.push_back(*code == U'*' ? PATTERN_WILDCARD : PatternElem{*code});
        } else {
            literal_chars(body.substr(i - 2, close + 1 - (i - 2)));
        }
        i = close + 1;
    }
    return out;
}

// Operator tokens in a `!` or `-` run; comments between them do not count.
std::size_t run_length(const RuleMatch& run, std::string_view text, char op) {
    const std::string_view run_text = match_text(run, text);
    // Example: the text `- // a-b` followed by a newline and `-` counts 2, because the `-` inside
    // the line comment is skipped. A single `/` is neither counted nor treated as a comment.
    std::size_t count = 0;
    for (std::size_t i = 0; i < run_text.size(); ++i) {
        if (run_text[i] == '/' && i + 1 < run_text.size() && run_text[i + 1] == '/') {
            while (i < run_text.size() && run_text[i] != '\n' && run_text[i] != '\r') ++i;
        } else if (run_text[i] == op) {
            ++count;
        }
    }
    return count;
}

// The `number` match of a member whose primary is an integer literal.
const RuleMatch* literal_number(const RuleMatch& member) {
    // Looks only at the first child on each level, so `5.foo` still yields its number. Callers
    // check member->children.size() themselves when they need a bare literal.
    if (member.children.empty()) return nullptr;
    const RuleMatch& primary = member.children.front();
    if (rule_of(primary) != R::primary || primary.children.empty()) return nullptr;
    const RuleMatch& literal = primary.children.front();
    if (rule_of(literal) != R::literal || literal.children.empty()) return nullptr;
    const RuleMatch& number = literal.children.front();
    return rule_of(number) == R::number ? &number : nullptr;
}

// ---- frames on the recursion path ----
//
// Nesting in the source (parentheses, calls, sets, records, `if`) recurses
// through the builders. The grammar caps that nesting, but the frames must
// stay small for the cap to fit a small thread stack: a frame that waits on a
// nested operand keeps it on the heap (`Pending`), and node construction and
// message formatting live in helpers of their own that run after the nested
// call has returned. A stack budget backs this up for builds with larger
// frames: the stack the reader may use (base/deep_stack.h; a policy text
// that may nest deeply is read on a deep stack, parser/nested_reading.h).

constexpr std::string_view TOO_DEEP = "nesting too deep: more than {} KiB of stack for nested expressions";

// Past MAX_RUN_NESTING (parser/nested_reading.h), refused before a node is built.
constexpr std::string_view RUN_TOO_DEEP = "nesting too deep: a run of {} `{}` nests more than {} levels";

// Set by the outermost StackBudget on the thread and cleared by that same instance's destructor.
// Nested instances leave it alone and measure from it.
thread_local const char* stack_base = nullptr;

// Marks the outermost `build_expr` of a thread and measures from it.
class StackBudget {
public:
    // The first budget on a thread, the one that finds stack_base null, becomes the owner.
    StackBudget() : here_(static_cast<const char*>(__builtin_frame_address(0))) {
        if (!stack_base) {
            stack_base = here_;
            owner_ = true;
        }
    }
    ~StackBudget() {
        if (owner_) stack_base = nullptr;
    }
    bool exceeded() const {
        // Counts only when the current frame lies below the base address. For example, a base
        // 40960 bytes above `here_` with 32768 usable bytes reports exceeded.
        return stack_base > here_ && static_cast<std::size_t>(stack_base - here_) > base::usable_stack_bytes();
    }

private:
    const char* here_;
    bool owner_ = false;
};

using Pending = std::unique_ptr<ExprResult>;

// The builder's result, constructed in place on the heap.
Pending pending(ExprResult (*build)(const RuleMatch&, std::string_view), const RuleMatch& match,
                std::string_view text) {
    // Builds the result by calling `build`, then moves it into a heap cell, so only a pointer
    // stays in the caller's frame.
    return Pending(new ExprResult(build(match, text)));
}

// The limit is shown in KiB, rounded down; 262144 usable bytes reads as 256. The span covers the
// expression that would have gone deeper.
[[gnu::noinline, gnu::cold]] ExprResult too_deep(const RuleMatch& match) {
    return Failure(SpannedError{fmt::format(TOO_DEEP, base::usable_stack_bytes() / 1024), match.start, match.end});
}

// set_error replaces whatever `out` held. take_error moves a failed nested result into `out`. Both
// are kept out of line so their work adds nothing to the builder's frame.
[[gnu::noinline, gnu::cold]] void set_error(ExprResult& out, SpannedError error) { out = Failure(std::move(error)); }

[[gnu::noinline]] void take_error(ExprResult& out, ExprResult& failed) { out = std::move(failed); }

// `acc` becomes `op`(acc, right).
[[gnu::noinline]] void fold(ExprResult& acc, BinaryOp op, ExprResult& right, std::uint64_t start,
                            std::uint64_t end) {
    // Both results must hold values, which every caller checks first. The node is built in a local
    // before the assignment because it takes `acc`'s old value.
    Expr node = binary(op, std::move(*acc), std::move(*right), start, end);
    *acc = std::move(node);
}

[[gnu::noinline, gnu::cold, noreturn]] void unexpected_expr_child(const RuleMatch& child) {
    base::internal_error(unreachable(fmt::format("unexpected expr child: {}", rule_name(child))));
}

// True only when the literal's digit text equals MIN_MAGNITUDE exactly.
bool is_min_magnitude_literal(const RuleMatch& member, std::string_view text) {
    const RuleMatch* number = literal_number(member);
    return number && match_text(*number, text) == MIN_MAGNITUDE;
}

ExprResult build_if(const RuleMatch& match, std::string_view text);

// Builds any level of an expression, walking down through levels that hold a
// single operand instead of calling each level's builder in turn.
ExprResult build_at(const RuleMatch& start, std::string_view text) {
    // Walks down through levels with one operand in a single frame; for example, a lone name
    // descends from expr to unary and calls build_member directly. A level's builder is called
    // only at the first level that holds an operator, a prefix or a tail.
    const RuleMatch* m = &start;
    while (true) {
        const auto& children = m->children;
        const bool single = children.size() == 1;
        switch (rule_of(*m)) {
            case R::expr:
                if (children.empty()) base::internal_error("expr has one alternative");
                // An `if` leaves the loop for build_if, whose branches go back through build_expr
                // and so through the stack budget.
                if (rule_of(children.front()) == R::if_expr) return build_if(children.front(), text);
                if (rule_of(children.front()) != R::or_) unexpected_expr_child(children.front());
                m = &children.front();
                continue;
            case R::or_:
                if (single && rule_of(children.front()) == R::and_) { m = &children.front(); continue; }
                return build_or(*m, text);
            case R::and_:
                if (single && rule_of(children.front()) == R::rel) { m = &children.front(); continue; }
                return build_and(*m, text);
            case R::rel:
                if (single && rule_of(children.front()) == R::add) { m = &children.front(); continue; }
                return build_rel(*m, text);
            case R::add:
                if (single && rule_of(children.front()) == R::mult) { m = &children.front(); continue; }
                return build_add(*m, text);
            case R::mult:
                if (single && rule_of(children.front()) == R::unary) { m = &children.front(); continue; }
                return build_mult(*m, text);
            case R::unary:
                // A lone 2^63 is refused by the prefix reader, so it goes there.
                if (single && rule_of(children.front()) == R::member &&
                    !is_min_magnitude_literal(children.front(), text)) {
                    return build_member(children.front(), text);
                }
                return build_unary(*m, text);
            default:
                base::internal_error(unreachable(fmt::format("unexpected expression rule: {}", rule_name(*m))));
        }
    }
}

// Takes the three values by reference and moves each into a boxed child; all three must hold
// values.
[[gnu::noinline]] ExprResult make_if(ExprResult& c, ExprResult& t, ExprResult& e, std::uint64_t start,
                                     std::uint64_t end) {
    return Expr(Expr::If{Box<Expr>(std::move(*c)), Box<Expr>(std::move(*t)), Box<Expr>(std::move(*e))}, start,
                end);
}

ExprResult build_if(const RuleMatch& match, std::string_view text) {
    MatchWalk walk(match);
    // The MatchWalk resumes after each find, so the three expr children are taken in source order
    // as condition, then-branch and else-branch.
    const RuleMatch* cond = first_child_with_rule(walk, R::expr);
    if (!cond) base::internal_error("if condition");
    const RuleMatch* then_branch = first_child_with_rule(walk, R::expr);
    if (!then_branch) base::internal_error("then branch");
    const RuleMatch* else_branch = first_child_with_rule(walk, R::expr);
    if (!else_branch) base::internal_error("else branch");
    // Branches are built in source order, and the first failure is returned, so later branches are
    // never built.
    Pending c = pending(build_expr, *cond, text);
    if (!*c) return std::move(*c);
    Pending t = pending(build_expr, *then_branch, text);
    if (!*t) return std::move(*t);
    Pending e = pending(build_expr, *else_branch, text);
    if (!*e) return std::move(*e);
    return make_if(*c, *t, *e, match.start, match.end);
}

// `||` over `and` children, `&&` over `rel` children, folded to the left.
ExprResult build_chain(const RuleMatch& match, std::string_view text, R child_rule, BinaryOp op,
                       const char* missing) {
    MatchWalk walk(match);
    const RuleMatch* first = first_child_with_rule(walk, child_rule);
    if (!first) base::internal_error(missing);
    // The first operand is built in this frame. Each later operand goes through pending, so its
    // result sits on the heap while it is built.
    ExprResult acc = build_at(*first, text);
    if (!acc) return acc;
    // Computed once, so every folded node spans from the chain's start to its trimmed end. In `a
    // || b || c`, the inner Or(a, b) covers the whole chain, just as the outer one does.
    const std::uint64_t end = trimmed_end(match, text);
    // Operands fold to the left: `a || b || c` becomes Or(Or(a, b), c).
    while (const RuleMatch* next = first_child_with_rule(walk, child_rule)) {
        Pending right = pending(build_at, *next, text);
        if (!*right) {
            take_error(acc, *right);
            return acc;
        }
        fold(acc, op, *right, match.start, end);
    }
    return acc;
}

[[gnu::noinline]] void read_comparisons(ExprResult& left, const RuleMatch& rel, const RuleMatch& tail,
                                        std::string_view text) {
    const std::uint64_t end = trimmed_end(rel, text);
    const auto& pairs = tail.children;
    // Children alternate operator and operand, so half the count is the number of operators; `a <
    // b < c` has 4 children and 2 operators. Chains longer than MAX_RUN_NESTING are refused before
    // anything is built.
    if (pairs.size() / 2 > MAX_RUN_NESTING) {
        return set_error(left, SpannedError{fmt::format(CHAIN_TOO_DEEP, MAX_RUN_NESTING), rel.start, rel.end});
    }
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
        const RuleMatch& op_match = pairs[i];
        const std::string_view op_text = trim_white_space(match_text(op_match, text));
        // `=` gets its own message, spanned over that operator alone.
        if (op_text == "=") return set_error(left, SpannedError{std::string(ASSIGNMENT), op_match.start, op_match.end});
        const auto op = comparison_op(op_text);
        if (!op) base::internal_error(unreachable(fmt::format("unexpected rel_op `{}`", op_text)));
        if (i + 1 >= pairs.size()) base::internal_error("rel_op is followed by an add");
        Pending right = pending(build_at, pairs[i + 1], text);
        if (!*right) return take_error(left, *right);
        // Folds to the left like the other chains: `a < b < c` becomes Less(Less(a, b), c).
        fold(left, *op, *right, rel.start, end);
    }
}

[[gnu::noinline]] void read_has(ExprResult& left, const RuleMatch& rel, const RuleMatch& tail,
                                std::string_view text) {
    auto path = has_path(tail, text);
    if (!path) return set_error(left, std::move(path.error()));
    // The node spans the whole relation; `has` takes its left operand and the path read from the
    // tail.
    Expr node(Expr::Has{Box<Expr>(std::move(*left)), std::move(*path)}, rel.start, rel.end);
    *left = std::move(node);
}

[[gnu::noinline]] void read_like(ExprResult& left, const RuleMatch& rel, const RuleMatch& tail,
                                 std::string_view text) {
    MatchWalk walk(tail);
    const RuleMatch* operand = first_child_with_rule(walk, R::add);
    if (!operand) base::internal_error("like has an add");
    // The pattern must be a lone string reached through single children, so `x like "a" + "b"` is
    // refused with LIKE_NOT_A_PATTERN.
    const RuleMatch* pattern = single_chain_to(*operand, R::string);
    if (!pattern) {
        return set_error(left, SpannedError{fmt::format(LIKE_NOT_A_PATTERN, base::brief(trim_white_space(match_text(*operand, text)))),
                                            rel.start, rel.end});
    }
    // read_pattern receives the literal's raw text, quotes included, and strips them itself.
    Expr node(Expr::Like{Box<Expr>(std::move(*left)), read_pattern(match_text(*pattern, text))}, rel.start, rel.end);
    *left = std::move(node);
}

[[gnu::noinline]] void make_is(ExprResult& left, cedar::EntityType& type, Pending in, const RuleMatch& rel) {
    std::optional<Box<Expr>> in_expr;
    // The `in` operand is optional; with no group, the node gets no `in` expression.
    if (in) in_expr = Box<Expr>(std::move(**in));
    Expr node(Expr::Is{Box<Expr>(std::move(*left)), std::move(type), std::move(in_expr)}, rel.start, rel.end);
    *left = std::move(node);
}

[[gnu::noinline]] void read_is(ExprResult& left, const RuleMatch& rel, const RuleMatch& tail,
                               std::string_view text) {
    MatchWalk walk(tail);
    const RuleMatch* type_match = first_child_with_rule(walk, R::add);
    if (!type_match) base::internal_error("is has a type operand");
    // The type is read from the operand's trimmed text, split into a name path, and its errors
    // span the whole relation. It is held on the heap, as nested results are.
    auto type = std::make_unique<std::expected<cedar::EntityType, SpannedError>>(build_entity_type(
        split_name_path(trim_white_space(match_text(*type_match, text))), rel.start, rel.end));
    if (!*type) return set_error(left, std::move(type->error()));
    Pending in;
    // A second add child, if there is one, is the `in` operand; it is built only after the type
    // has been read successfully.
    if (const RuleMatch* group = first_child_with_rule(walk, R::add)) {
        in = pending(build_at, *group, text);
        if (!*in) return take_error(left, *in);
    }
    make_is(left, **type, std::move(in), rel);
}

[[gnu::noinline, gnu::cold]] void unsupported_operator(ExprResult& out, const RuleMatch& op_match,
                                                       std::string_view op_text) {
    set_error(out, SpannedError{fmt::format(UNSUPPORTED_OPERATOR, base::brief(op_text)), op_match.start, op_match.end});
}

[[gnu::noinline, gnu::cold]] ExprResult out_of_range(const RuleMatch& number) {
    // The message always quotes MIN_MAGNITUDE, because 2^63 is the only magnitude this path
    // refuses.
    return Failure(SpannedError{fmt::format(OUT_OF_RANGE, MIN_MAGNITUDE), number.start, number.end});
}

// Applies a prefix run to its operand, innermost operator first; a `-` run
// over an integer literal folds into the literal.
[[gnu::noinline]] void apply_run(ExprResult& result, char op, std::size_t count, bool fold_sign,
                                 std::uint64_t start, std::uint64_t end) {
    // Negating the smallest int64 would overflow, so a literal holding it gets a Neg node instead
    // of being folded.
    constexpr auto SMALLEST = std::numeric_limits<std::int64_t>::min();
    std::size_t made = 0;
    // Example: `--5` with fold_sign negates the literal twice, to -5 and then back to 5, and
    // builds no node. `!!x` builds Not(Not(x)).
    for (std::size_t i = 0; i < count; ++i) {
        if (fold_sign) {
            if (auto* lit = std::get_if<Expr::Lit>(&result->kind)) {
                if (auto* value = std::get_if<std::int64_t>(&lit->value); value && *value != SMALLEST) {
                    *value = -*value;
                    continue;
                }
            }
        }
        // Only built nodes count toward MAX_RUN_NESTING; signs folded into a literal do not.
        if (++made > MAX_RUN_NESTING) {
            return set_error(result, SpannedError{fmt::format(RUN_TOO_DEEP, count, op, MAX_RUN_NESTING), start, end});
        }
        Expr node(Expr::Unary{op == '!' ? UnaryOp::Not : UnaryOp::Neg, Box<Expr>(std::move(*result))}, start, end);
        *result = std::move(node);
    }
}

}  // namespace

// Depth first in source order: children are pushed in reverse, so the first child is popped first.
// Returns `match` itself if it has `rule`, or null if nothing under it does.
const peg::RuleMatch* find_first_rule(const peg::RuleMatch& match, PolicyRule rule) {
    // Explicit stack: depth first, children in source order.
    std::vector<const RuleMatch*> stack{&match};
    while (!stack.empty()) {
        const RuleMatch* current = stack.back();
        stack.pop_back();
        if (rule_of(*current) == rule) return current;
        for (auto it = current->children.rbegin(); it != current->children.rend(); ++it) {
            stack.push_back(&*it);
        }
    }
    return nullptr;
}

ExprResult build_expr(const peg::RuleMatch& expr, std::string_view text) {
    // Every call checks the depth. Only the outermost call on a thread sets the base, so nested
    // calls measure the whole recursion below it.
    const StackBudget budget;
    if (budget.exceeded()) return too_deep(expr);
    return build_at(expr, text);
}

ExprResult build_or(const peg::RuleMatch& match, std::string_view text) {
    return build_chain(match, text, R::and_, BinaryOp::Or, "or has an and");
}

ExprResult build_and(const peg::RuleMatch& match, std::string_view text) {
    return build_chain(match, text, R::rel, BinaryOp::And, "and has a rel");
}

ExprResult build_rel(const peg::RuleMatch& match, std::string_view text) {
    if (match.children.empty() || rule_of(match.children.front()) != R::add) {
        base::internal_error("rel has an add");
    }
    // A relation is one add and at most one tail; with no tail, the add's result is returned
    // unchanged.
    ExprResult left = build_at(match.children.front(), text);
    if (!left || match.children.size() < 2) return left;
    const RuleMatch& tail = match.children[1];
    // Each tail reader replaces `left` with the combined node, or with an error.
    switch (rule_of(tail)) {
        case R::rel_op_tail: read_comparisons(left, match, tail, text); break;
        case R::has_tail: read_has(left, match, tail, text); break;
        case R::like_tail: read_like(left, match, tail, text); break;
        case R::is_tail: read_is(left, match, tail, text); break;
        default:
            base::internal_error(unreachable(fmt::format("unexpected rel tail: {}", rule_name(tail))));
    }
    return left;
}

ExprResult build_add(const peg::RuleMatch& match, std::string_view text) {
    const auto& children = match.children;
    if (children.empty()) base::internal_error("add has a mult");
    ExprResult acc = build_at(children.front(), text);
    if (!acc) return acc;
    const std::uint64_t end = trimmed_end(match, text);
    // Children alternate operand and operator, so operators are at odd indices: `a - b + c`
    // becomes Add(Sub(a, b), c), spanned like the other chains.
    for (std::size_t i = 1; i < children.size(); i += 2) {
        const std::string_view op_text = trim_white_space(match_text(children[i], text));
        BinaryOp op;
        if (op_text == "+") op = BinaryOp::Add;
        else if (op_text == "-") op = BinaryOp::Sub;
        else base::internal_error(unreachable(fmt::format("unexpected add_op `{}`", op_text)));
        if (i + 1 >= children.size()) base::internal_error("add_op followed by mult");
        Pending right = pending(build_at, children[i + 1], text);
        if (!*right) {
            take_error(acc, *right);
            return acc;
        }
        fold(acc, op, *right, match.start, end);
    }
    return acc;
}

ExprResult build_mult(const peg::RuleMatch& match, std::string_view text) {
    const auto& children = match.children;
    if (children.empty()) base::internal_error("mult has a unary");
    ExprResult acc = build_at(children.front(), text);
    if (!acc) return acc;
    const std::uint64_t end = trimmed_end(match, text);
    for (std::size_t i = 1; i < children.size(); i += 2) {
        const RuleMatch& op_match = children[i];
        const std::string_view op_text = trim_white_space(match_text(op_match, text));
        // At this level only `*` builds a node; any other operator text matched here ends the
        // level with UNSUPPORTED_OPERATOR, spanned over that operator.
        if (op_text != "*") {
            unsupported_operator(acc, op_match, op_text);
            return acc;
        }
        if (i + 1 >= children.size()) base::internal_error("mult_op followed by unary");
        Pending right = pending(build_at, children[i + 1], text);
        if (!*right) {
            take_error(acc, *right);
            return acc;
        }
        fold(acc, BinaryOp::Mul, *right, match.start, end);
    }
    return acc;
}

ExprResult build_unary(const peg::RuleMatch& match, std::string_view text) {
    char op = 0;
    const RuleMatch* run = nullptr;
    const RuleMatch* member = nullptr;
    // Records the run kind, the run and the member. If more than one run child appears, the last
    // one wins.
    for (const RuleMatch& child : match.children) {
        if (rule_of(child) == R::bang_run) {
            op = '!';
            run = &child;
        } else if (rule_of(child) == R::dash_run) {
            op = '-';
            run = &child;
        } else if (rule_of(child) == R::member) {
            member = &child;
        }
    }
    if (!member) base::internal_error("unary has a member");
    const RuleMatch* number = literal_number(*member);
    // bare_integer means an integer literal with no accesses after it. min_magnitude holds for
    // 2^63 whether or not accesses follow.
    const bool bare_integer = number && member->children.size() == 1;
    const bool min_magnitude = number && match_text(*number, text) == MIN_MAGNITUDE;
    // 2^63 is an integer only as the magnitude of the smallest one.
    ExprResult result = min_magnitude && !(op == '-' && bare_integer) ? out_of_range(*number)
                                                                        : build_member(*member, text);
    // Examples: `-9223372036854775808` builds the literal, and its run count drops from 1 to 0.
    // `!9223372036854775808` and `-9223372036854775808.x` are out of range.
    // `--9223372036854775808` keeps one `-`, which becomes a Neg node over the literal, because
    // apply_run does not negate the smallest value.
    if (result && run) {
        std::size_t count = run_length(*run, text, op);
        if (op == '-' && bare_integer && min_magnitude) --count;  // the literal took this sign
        // Sign folding applies only to a `-` run over a bare integer. Every node spans from the
        // unary's start to its trimmed end.
        apply_run(result, op, count, op == '-' && bare_integer, match.start, trimmed_end(match, text));
    }
    return result;
}

}  // namespace kestrum
