// Cedar policy text -> templates and expressions. A small lexer cuts the
// text into tokens first; a recursive-descent reader follows the grammar
// level by level (or, and, relation, add, mult, unary, member, primary).
// Recursion only happens through `expr`, which counts its nesting and
// watches the stack: a text nested deeper than the caller's stack holds is
// read again on a stack of its own (base/deep_stack.h).
#include "cedar/parser.h"

#include <charconv>
#include <functional>
#include <fmt/format.h>

#include "base/deep_stack.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "line_comment.h"
#include "unescape.h"

namespace cedar {
namespace {

// Used both when `expr` nests past MAX_PARSE_NESTING and when parse_expression finds the built
// tree deeper than MAX_EXPR_DEPTH.
constexpr std::string_view TOO_DEEP = "expression is nested too deeply";
// Only where frames are far larger than in optimised builds, or no deep
// stack could be had.
constexpr std::string_view STACK_TOO_DEEP = "expression is nested too deeply: more than {} KiB of stack";

// Assign, Slash and Percent are lexed only so the reader can refuse them with a targeted message.
// End marks the input's end and is always the last token.
enum class Tok {
    Ident, Int, Str, Slot, At, Dot, Comma, Semi, Colon, ColonColon, LParen, RParen, LBrace, RBrace,
    LBracket, RBracket, EqEq, NotEq, Lt, LtEq, GtEq, Gt, OrOr, AndAnd, Plus, Minus, Star, Bang,
    Assign, Slash, Percent, End,
};

// `start` and `end` are byte offsets into the source, and `text` views the source itself, so the
// source must outlive the tokens.
struct Token {
    Tok kind;
    std::size_t start;
    std::size_t end;
    std::string_view text;
};

// A message with a byte span in the source; to_error turns it into a ParseError located in the
// shared text.
struct Fail {
    std::string message;
    std::size_t start, end;
};

// ASCII only: non-ASCII bytes are handled by the lexer before these tests run.
bool ident_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// The order of tests matters. Whitespace and non-ASCII come first, and `//` is checked before the
// single-character `/`. Two-character operators are tried before one-character ones, so `==` is
// one EqEq rather than two Assigns and `::` is not two Colons.
std::expected<std::vector<Token>, Fail> lex(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    const auto push = [&](Tok k, std::size_t len) {
        out.push_back({k, i, i + len, s.substr(i, len)});
        i += len;
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        // Callers validate UTF-8 first, so decoding normally succeeds. Unicode white space is
        // skipped, and any other non-ASCII character is an error spanning its encoded length, or
        // one byte if decoding fails.
        if (static_cast<unsigned char>(c) >= 0x80) {
            const auto d = base::decode_utf8(s, i);
            if (d && base::is_white_space(d->code_point)) {
                i += d->length;
                continue;
            }
            const std::size_t len = d ? d->length : 1;
            return std::unexpected(Fail{fmt::format("unexpected character `{}`", s.substr(i, len)), i, i + len});
        }
        if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            // line_comment_end stops at the line break itself; the next pass skips it as
            // whitespace.
            i = line_comment_end(s, i);
            continue;
        }
        if (ident_start(c)) {
            std::size_t j = i;
            while (j < s.size() && ident_char(s[j])) ++j;
            push(Tok::Ident, j - i);
            continue;
        }
        // Only digits; a leading minus is a separate token that the reader folds in. The range is
        // checked when the literal is read.
        if (c >= '0' && c <= '9') {
            std::size_t j = i;
            while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
            push(Tok::Int, j - i);
            continue;
        }
        // A backslash skips the following byte, so `"a\"b"` is one token. Escapes are not checked
        // here; unescape_string checks them when the value is read. A backslash as the final byte
        // moves `j` past the end and reports an unterminated literal.
        if (c == '"') {
            std::size_t j = i + 1;
            while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
            if (j >= s.size()) return std::unexpected(Fail{"unterminated string literal", i, s.size()});
            push(Tok::Str, j + 1 - i);
            continue;
        }
        // Any `?name` is lexed as a slot, and the reader decides which names are valid. A bare `?`
        // is refused here.
        if (c == '?') {
            std::size_t j = i + 1;
            while (j < s.size() && ident_char(s[j])) ++j;
            if (j == i + 1) return std::unexpected(Fail{"unexpected character `?`", i, i + 1});
            push(Tok::Slot, j - i);
            continue;
        }
        const auto two = s.substr(i, 2);
        if (two == "::") { push(Tok::ColonColon, 2); continue; }
        if (two == "==") { push(Tok::EqEq, 2); continue; }
        if (two == "!=") { push(Tok::NotEq, 2); continue; }
        if (two == "<=") { push(Tok::LtEq, 2); continue; }
        if (two == ">=") { push(Tok::GtEq, 2); continue; }
        if (two == "||") { push(Tok::OrOr, 2); continue; }
        if (two == "&&") { push(Tok::AndAnd, 2); continue; }
        Tok k;
        switch (c) {
            case '@': k = Tok::At; break;
            case '.': k = Tok::Dot; break;
            case ',': k = Tok::Comma; break;
            case ';': k = Tok::Semi; break;
            case ':': k = Tok::Colon; break;
            case '(': k = Tok::LParen; break;
            case ')': k = Tok::RParen; break;
            case '{': k = Tok::LBrace; break;
            case '}': k = Tok::RBrace; break;
            case '[': k = Tok::LBracket; break;
            case ']': k = Tok::RBracket; break;
            case '<': k = Tok::Lt; break;
            case '>': k = Tok::Gt; break;
            case '+': k = Tok::Plus; break;
            case '-': k = Tok::Minus; break;
            case '*': k = Tok::Star; break;
            case '!': k = Tok::Bang; break;
            case '=': k = Tok::Assign; break;
            case '/': k = Tok::Slash; break;
            case '%': k = Tok::Percent; break;
            default:
                return std::unexpected(Fail{fmt::format("unexpected character `{}`", std::string(1, c)), i, i + 1});
        }
        push(k, 1);
    }
    // Every input ends with an End token at s.size() with empty text, which the parser's clamped
    // peek relies on.
    out.push_back({Tok::End, s.size(), s.size(), {}});
    return out;
}

// 2^63, one more than INT64_MAX. It is allowed only as the magnitude of a negated literal, giving
// INT64_MIN.
constexpr std::uint64_t TWO_POW_63 = 9223372036854775808ULL;

// Methods built into the language, with their argument counts.
struct BuiltinMethod {
    std::string_view name;
    ExprKind kind;
    std::size_t args;
};
// Method names looked up in this table; `args` is the exact number of arguments required, not
// counting the receiver.
constexpr BuiltinMethod BUILTIN_METHODS[] = {
    {"contains", ExprKind::Contains, 1},       {"containsAll", ExprKind::ContainsAll, 1},
    {"containsAny", ExprKind::ContainsAny, 1}, {"isEmpty", ExprKind::IsEmpty, 0},
    {"getTag", ExprKind::GetTag, 1},           {"hasTag", ExprKind::HasTag, 1},
};

// Linear search; returns null for any name not in the table.
const BuiltinMethod* find_builtin(std::string_view name) {
    for (const auto& m : BUILTIN_METHODS)
        if (m.name == name) return &m;
    return nullptr;
}

bool is_var_word(std::string_view w) {
    return w == "principal" || w == "action" || w == "resource" || w == "context";
}

// Reads one token vector with one cursor, so a Parser serves one read. stack_base_ records the
// frame address at construction, and `expr` measures stack use as that base minus its own frame
// address, compared against stack_limit_.
class Parser {
public:
    // `toks` must outlive the parser.
    Parser(std::shared_ptr<const std::string> src, const std::vector<Token>& toks)
        : src_(std::move(src)),
          toks_(toks),
          stack_base_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))),
          stack_limit_(base::usable_stack_bytes()) {}

    // The read stopped because the stack ran short, not at a fault of the text.
    bool ran_out_of_stack() const { return out_of_stack_; }

    // Reads policies until End, so empty input yields an empty vector. Ids are assigned by
    // position: `policy0`, `policy1`, and so on.
    std::expected<std::vector<Template>, Fail> policies() {
        std::vector<Template> out;
        while (peek().kind != Tok::End) {
            auto t = policy(fmt::format("policy{}", out.size()));
            if (!t) return std::unexpected(t.error());
            out.push_back(std::move(*t));
        }
        return out;
    }

    // The uid must be the whole input; any token after it is an error.
    std::expected<EntityUid, Fail> whole_uid() {
        auto u = entity_uid();
        if (!u) return u;
        if (peek().kind != Tok::End) return fail_here("unexpected token after the entity uid");
        return u;
    }

    std::expected<ExprPtr, Fail> whole_expression() {
        auto e = expr();
        if (!e) return e;
        if (peek().kind != Tok::End) return fail_here("unexpected token after the expression");
        return e;
    }

private:
    std::shared_ptr<const std::string> src_;
    const std::vector<Token>& toks_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::uintptr_t stack_base_;
    std::size_t stack_limit_;
    bool out_of_stack_ = false;

    // Sets the flag that read_tokens checks to decide on a retry on a deep stack. The message
    // states the limit in KiB.
    [[gnu::noinline, gnu::cold]] Fail stack_exhausted() {
        out_of_stack_ = true;
        return fail_here(fmt::format(STACK_TOO_DEEP, stack_limit_ / 1024)).error();
    }

    // Clamps to the last token (End), so looking past the end keeps returning End instead of
    // reading out of range.
    const Token& peek(std::size_t ahead = 0) const {
        return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
    }
    // Never advances past End, so repeated calls at the end keep returning it.
    const Token& next() {
        const Token& t = toks_[pos_];
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    bool at(Tok k) const { return peek().kind == k; }
    bool at_word(std::string_view w) const { return peek().kind == Tok::Ident && peek().text == w; }
    bool accept(Tok k) {
        if (!at(k)) return false;
        next();
        return true;
    }
    std::size_t here() const { return peek().start; }
    // End offset of the most recently consumed token, or 0 before any; used as the end of every
    // span.
    std::size_t last_end() const { return pos_ == 0 ? 0 : toks_[pos_ - 1].end; }
    Location loc_from(std::size_t start) const { return Location::span(src_, start, last_end()); }

    // Appends what was found: the current token's text, or a note that the input ended. The span
    // is that token.
    std::unexpected<Fail> fail_here(std::string message) const {
        const Token& t = peek();
        if (t.kind == Tok::End) message += ", found the end of the input";
        else message += fmt::format(", found `{}`", t.text);
        return std::unexpected(Fail{std::move(message), t.start, t.end});
    }
    static std::unexpected<Fail> fail_at(std::string message, std::size_t start, std::size_t end) {
        return std::unexpected(Fail{std::move(message), start, end});
    }
    std::expected<void, Fail> expect(Tok k, std::string_view what) {
        if (accept(k)) return {};
        return fail_here(fmt::format("expected {}", what));
    }

    // --- policies ----------------------------------------------------------

    std::expected<Template, Fail> policy(std::string id) {
        // Each annotation is `@key` with an optional `("value")`; without parentheses the value is
        // an empty string. A repeated key fails over the whole second annotation, from `@` to its
        // last token.
        const std::size_t start = here();
        Annotations annotations;
        while (at(Tok::At)) {
            const std::size_t at_start = here();
            next();
            if (!at(Tok::Ident)) return fail_here("expected an annotation key");
            const std::string key(next().text);
            std::string value;
            if (accept(Tok::LParen)) {
                if (!at(Tok::Str)) return fail_here("expected a string literal as the annotation value");
                auto v = string_value(next());
                if (!v) return std::unexpected(v.error());
                value = std::move(*v);
                if (auto r = expect(Tok::RParen, "`)`"); !r) return std::unexpected(r.error());
            }
            if (annotations.contains(key))
                return fail_at(fmt::format("duplicate annotation: @{}", key), at_start, last_end());
            annotations.emplace(key, std::move(value));
        }
        // Any identifier is read first, so a word other than permit or forbid gets a message
        // naming it.
        if (!at(Tok::Ident)) return fail_here("expected `permit` or `forbid`");
        const Token& eff = next();
        Effect effect;
        if (eff.text == "permit") effect = Effect::Permit;
        else if (eff.text == "forbid") effect = Effect::Forbid;
        else return fail_at(fmt::format("invalid policy effect: {}", eff.text), eff.start, eff.end);

        // Reads principal, action and resource in that fixed order. A `)` found where a comma is
        // due is reported as the missing variable, not as a missing comma.
        if (auto r = expect(Tok::LParen, "`(`"); !r) return std::unexpected(r.error());
        auto principal = scope_var("principal", SlotId::Principal);
        if (!principal) return std::unexpected(principal.error());
        if (at(Tok::RParen)) return fail_here("this policy is missing the `action` variable in the scope");
        if (auto r = expect(Tok::Comma, "`,`"); !r) return std::unexpected(r.error());
        auto action = action_scope();
        if (!action) return std::unexpected(action.error());
        if (at(Tok::RParen)) return fail_here("this policy is missing the `resource` variable in the scope");
        if (auto r = expect(Tok::Comma, "`,`"); !r) return std::unexpected(r.error());
        auto resource = scope_var("resource", SlotId::Resource);
        if (!resource) return std::unexpected(resource.error());
        // Allows one trailing comma, as in `permit(principal, action, resource,)`.
        accept(Tok::Comma);
        // Skips the extra element until a top-level `)` or `,`, counting bracket depth, so an
        // element like `f(a, b)` is quoted whole in the message.
        if (!at(Tok::RParen)) {
            const std::size_t extra = here();
            std::size_t depth = 0;
            while (!at(Tok::End) && !(depth == 0 && (at(Tok::RParen) || at(Tok::Comma)))) {
                if (at(Tok::LParen) || at(Tok::LBracket)) ++depth;
                if (at(Tok::RParen) || at(Tok::RBracket)) --depth;
                next();
            }
            return fail_at(fmt::format("this policy has an extra element in the scope: {}",
                                       std::string_view(*src_).substr(extra, last_end() - extra)),
                           extra, last_end());
        }
        // Consumes the scope's closing `)`, which the check above guarantees.
        next();

        // Each `unless` body is wrapped in a not, and clauses join with and from left to right.
        // Example: `when {a} unless {b}` gives and(a, not b), each node located from its own
        // keyword.
        ExprPtr condition;
        while (at(Tok::Ident)) {
            const Token& kw = next();
            const bool is_when = kw.text == "when";
            if (!is_when && kw.text != "unless")
                return fail_at(fmt::format("invalid policy condition: {}", kw.text), kw.start, kw.end);
            const std::size_t cstart = kw.start;
            if (auto r = expect(Tok::LBrace, "`{`"); !r) return std::unexpected(r.error());
            if (at(Tok::RBrace))
                return fail_here(fmt::format("`{}` condition clause cannot be empty", kw.text));
            auto body = expr();
            if (!body) return std::unexpected(body.error());
            if (auto r = expect(Tok::RBrace, "`}`"); !r) return std::unexpected(r.error());
            ExprPtr c = is_when ? *body : Expr::not_(*body, loc_from(cstart));
            condition = condition ? Expr::and_node(condition, c, loc_from(cstart)) : c;
        }
        if (auto r = expect(Tok::Semi, "`;`"); !r) return std::unexpected(r.error());
        const Location loc = loc_from(start);
        // A policy with no condition gets the literal true, located at the whole policy.
        if (!condition) condition = Expr::lit(true, loc);
        // Checked on the combined tree: joining clauses with and can push the depth past what any
        // one body reached.
        if (condition->depth() > MAX_EXPR_DEPTH)
            return fail_at("expression is nested too deeply", start, last_end());
        return Template::from_parts(std::move(id), std::move(annotations), effect, std::move(*principal),
                                    std::move(*action), std::move(*resource), std::move(condition), loc);
    }

    // Strips the surrounding quotes, which the lexer guarantees are present, and unescapes the
    // rest. An escape error spans the whole token.
    std::expected<std::string, Fail> string_value(const Token& t) {
        auto v = detail::unescape_string(t.text.substr(1, t.text.size() - 2));
        if (!v) return fail_at(v.error().message, t.start, t.end);
        return std::move(*v);
    }

    // `Path :: "id"`, starting at an identifier.
    std::expected<EntityUid, Fail> entity_uid() {
        // Reads `Ident(::Ident)*` and requires `::` followed by a string. Stopping at `::"` keeps
        // the string out of the type path.
        const std::size_t start = here();
        if (!at(Tok::Ident)) return fail_here("expected an entity uid");
        std::vector<std::string> segments{std::string(next().text)};
        while (at(Tok::ColonColon) && peek(1).kind == Tok::Ident) {
            next();
            segments.emplace_back(next().text);
        }
        if (!(at(Tok::ColonColon) && peek(1).kind == Tok::Str)) return fail_here("expected an entity uid");
        // Recorded before `::` is consumed, so the type's location covers its name alone.
        const std::size_t name_end = last_end();
        next();
        auto id = string_value(next());
        if (!id) return std::unexpected(id.error());
        // The id is decoded before the type is validated, so an escape error in the id is reported
        // ahead of an invalid type name.
        auto type = entity_type_of(segments, start, name_end);
        if (!type) return std::unexpected(type.error());
        return EntityUid{std::move(*type), std::move(*id), loc_from(start)};
    }

    // `name_end`: where the type's name ends, when more (`::"id"`) was read
    // after it; the type is located at its name alone.
    std::expected<Name, Fail> entity_type_of(const std::vector<std::string>& segments, std::size_t start,
                                             std::optional<std::size_t> name_end = std::nullopt) {
        // from_segments refuses empty, non-identifier and reserved segments. The message rejoins
        // the segments with `::` and spans from `start` to the last token read.
        auto name = Name::from_segments(segments);
        if (!name) {
            std::string joined;
            for (const auto& s : segments) joined += (joined.empty() ? "" : "::") + s;
            return fail_at(fmt::format("invalid entity type `{}`: {}", joined, name.error().message), start,
                           last_end());
        }
        name->loc = name_end ? Location::span(src_, start, *name_end) : loc_from(start);
        return std::move(*name);
    }

    // A bare entity type with no id, as used after `is`.
    std::expected<Name, Fail> path() {
        const std::size_t start = here();
        if (!at(Tok::Ident)) return fail_here("expected an entity type name");
        std::vector<std::string> segments{std::string(next().text)};
        while (at(Tok::ColonColon) && peek(1).kind == Tok::Ident) {
            next();
            segments.emplace_back(next().text);
        }
        return entity_type_of(segments, start);
    }

    // A slot must be the one for this scope position: `principal == ?resource` is refused, and any
    // other `?name` is not a slot at all. A `[` is refused with its own message.
    std::expected<EntityRef, Fail> scope_ref(std::string_view word, SlotId own) {
        const std::size_t start = here();
        if (at(Tok::Slot)) {
            const Token& t = next();
            if (t.text != "?principal" && t.text != "?resource")
                return fail_at(fmt::format("`{}` is not a valid template slot", t.text), t.start, t.end);
            if (t.text != slot_name(own))
                return fail_at(fmt::format("expected an entity uid or matching template slot, found {} instead of ?{}",
                                           t.text, word),
                               t.start, t.end);
            return EntityRef::slot(own, loc_from(start));
        }
        if (at(Tok::LBracket))
            return fail_here("expected single entity uid or template slot, found set of entity uids");
        auto uid = entity_uid();
        if (!uid) return std::unexpected(uid.error());
        return EntityRef::uid(std::move(*uid));
    }

    // After the variable, exactly one form is read: `== ref`, `is Type`, `is Type in ref` or `in
    // ref`. With none of these, the next token must end the element, which gives Any. `:` and `in
    // ... is` get their own messages.
    std::expected<ScopeConstraint, Fail> scope_var(std::string_view word, SlotId own) {
        if (!at(Tok::Ident)) return fail_here(fmt::format("expected the variable `{}`", word));
        if (peek().text != word) {
            if (is_var_word(peek().text))
                return fail_at(fmt::format("found the variable `{}` where the variable `{}` must be used",
                                           peek().text, word),
                               peek().start, peek().end);
            return fail_here(fmt::format("expected the variable `{}`", word));
        }
        next();
        if (at(Tok::Colon)) return fail_here("type constraints using `:` are not supported");
        if (accept(Tok::EqEq)) {
            auto r = scope_ref(word, own);
            if (!r) return std::unexpected(r.error());
            return ScopeConstraint::eq(std::move(*r));
        }
        if (at_word("is")) {
            next();
            auto type = path();
            if (!type) return std::unexpected(type.error());
            if (at(Tok::EqEq)) return fail_here("`is` cannot be used together with `==`");
            if (at_word("in")) {
                next();
                auto r = scope_ref(word, own);
                if (!r) return std::unexpected(r.error());
                return ScopeConstraint::is_in(std::move(*type), std::move(*r));
            }
            return ScopeConstraint::is(std::move(*type));
        }
        if (at_word("in")) {
            next();
            auto r = scope_ref(word, own);
            if (!r) return std::unexpected(r.error());
            if (at_word("is")) return fail_here("when `is` and `in` are used together, `is` must come first");
            return ScopeConstraint::in(std::move(*r));
        }
        if (!at(Tok::Comma) && !at(Tok::RParen))
            return fail_at(fmt::format("invalid operator in the policy scope: {}", peek().text), peek().start,
                           peek().end);
        return ScopeConstraint::any();
    }

    // Only the basename is checked, so `NS::Action::"x"` is accepted as well as `Action::"x"`.
    std::expected<EntityUid, Fail> action_uid() {
        const std::size_t start = here();
        auto uid = entity_uid();
        if (!uid) return uid;
        if (uid->type.basename.str() != "Action")
            return fail_at(fmt::format("expected an entity uid with type `Action` but got `{}`", uid->to_string()),
                           start, last_end());
        return uid;
    }

    std::expected<ActionConstraint, Fail> action_scope() {
        if (!at(Tok::Ident)) return fail_here("expected the variable `action`");
        if (peek().text != "action") {
            if (is_var_word(peek().text))
                return fail_at(fmt::format("found the variable `{}` where the variable `action` must be used",
                                           peek().text),
                               peek().start, peek().end);
            return fail_here("expected the variable `action`");
        }
        next();
        if (accept(Tok::EqEq)) {
            auto u = action_uid();
            if (!u) return std::unexpected(u.error());
            return ActionConstraint::eq(std::move(*u));
        }
        if (at_word("in")) {
            next();
            // A bracketed list may be empty or end with a trailing comma. A single uid without
            // brackets becomes a one-element In list.
            if (accept(Tok::LBracket)) {
                std::vector<EntityUid> uids;
                while (!at(Tok::RBracket)) {
                    auto u = action_uid();
                    if (!u) return std::unexpected(u.error());
                    uids.push_back(std::move(*u));
                    if (!accept(Tok::Comma)) break;
                }
                if (auto r = expect(Tok::RBracket, "`]`"); !r) return std::unexpected(r.error());
                return ActionConstraint::in(std::move(uids));
            }
            auto u = action_uid();
            if (!u) return std::unexpected(u.error());
            return ActionConstraint::in({std::move(*u)});
        }
        if (at_word("is")) return fail_here("`is` cannot appear in the action scope");
        if (!at(Tok::Comma) && !at(Tok::RParen))
            return fail_at(fmt::format("invalid operator in the policy scope: {}", peek().text), peek().start,
                           peek().end);
        return ActionConstraint::any();
    }

    // --- expressions ---------------------------------------------------------

    std::expected<ExprPtr, Fail> expr() {
        // Every recursion passes through here, so both guards cover all nesting. The nesting count
        // gives an ordinary text error. The stack check sets the out-of-stack flag so the read can
        // be retried on a deep stack.
        if (++depth_ > MAX_PARSE_NESTING) return fail_here(std::string(TOO_DEEP));
        if (stack_base_ - reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) > stack_limit_)
            return std::unexpected(stack_exhausted());
        auto e = expr_inner();
        --depth_;
        return e;
    }

    std::expected<ExprPtr, Fail> expr_inner() {
        const std::size_t start = here();
        // `if` is recognised only where a full expression begins. Each of its three parts is
        // itself a full expression.
        if (at_word("if")) {
            next();
            auto c = expr();
            if (!c) return c;
            if (!at_word("then")) return fail_here("expected `then`");
            next();
            auto t = expr();
            if (!t) return t;
            if (!at_word("else")) return fail_here("expected `else`");
            next();
            auto f = expr();
            if (!f) return f;
            return Expr::if_then_else(*c, *t, *f, loc_from(start));
        }
        return or_expr();
    }

    // Left-associative: `a || b || c` builds or(or(a, b), c), every node located from the first
    // operand's start.
    std::expected<ExprPtr, Fail> or_expr() {
        const std::size_t start = here();
        auto left = and_expr();
        if (!left) return left;
        while (accept(Tok::OrOr)) {
            auto right = and_expr();
            if (!right) return right;
            left = Expr::or_node(*left, *right, loc_from(start));
        }
        return left;
    }

    // Left-associative like or_expr, over relations.
    std::expected<ExprPtr, Fail> and_expr() {
        const std::size_t start = here();
        auto left = relation();
        if (!left) return left;
        while (accept(Tok::AndAnd)) {
            auto right = relation();
            if (!right) return right;
            left = Expr::and_node(*left, *right, loc_from(start));
        }
        return left;
    }

    // Includes `=` only so relation_tail can report it with a hint. The keyword operators are
    // identifiers matched by text.
    bool at_relation_op() const {
        switch (peek().kind) {
            case Tok::EqEq: case Tok::NotEq: case Tok::Lt: case Tok::LtEq: case Tok::Gt: case Tok::GtEq:
            case Tok::Assign:
                return true;
            case Tok::Ident:
                return peek().text == "in" || peek().text == "has" || peek().text == "like" || peek().text == "is";
            default:
                return false;
        }
    }

    // At most one relational operator without parentheses: `a < b < c` is refused after the first
    // comparison is built.
    std::expected<ExprPtr, Fail> relation() {
        const std::size_t start = here();
        auto left = add_expr();
        if (!left) return left;
        if (!at_relation_op()) return left;
        auto result = relation_tail(*left, start);
        if (!result) return result;
        if (at_relation_op())
            return fail_here(
                "multiple relational operators (>, ==, in, etc.) must be used with parentheses to make ordering "
                "explicit");
        return result;
    }

    std::expected<ExprPtr, Fail> relation_tail(ExprPtr left, std::size_t start) {
        // Copied, not referenced, since the token is read again after further tokens are consumed.
        const Token op = next();
        if (op.kind == Tok::Assign) return fail_at("'=' is not a valid operator in Cedar; did you mean `==`?", op.start, op.end);
        // Takes either a string key or a dotted name path. `e has a.b.c` gives key "a" with rest
        // {"b", "c"}, and reserved words are refused as names.
        if (op.kind == Tok::Ident && op.text == "has") {
            if (at(Tok::Str)) {
                auto key = string_value(next());
                if (!key) return std::unexpected(key.error());
                return Expr::has(left, std::move(*key), {}, loc_from(start));
            }
            std::vector<std::string> names;
            do {
                if (!at(Tok::Ident)) return fail_here("expected an attribute name after `has`");
                const Token& t = next();
                if (is_reserved_word(t.text))
                    return fail_at(fmt::format("`{}` is a reserved word and cannot be used as an attribute name", t.text),
                                   t.start, t.end);
                names.emplace_back(t.text);
            } while (accept(Tok::Dot));
            std::string first = std::move(names.front());
            names.erase(names.begin());
            return Expr::has(left, std::move(first), std::move(names), loc_from(start));
        }
        // The right side must be a string literal. unescape_pattern splits it into pieces, each
        // either a wildcard or a character.
        if (op.kind == Tok::Ident && op.text == "like") {
            if (!at(Tok::Str)) return fail_here("the right side of `like` must be a string literal");
            const Token& t = next();
            auto pieces = detail::unescape_pattern(t.text.substr(1, t.text.size() - 2));
            if (!pieces) return fail_at(pieces.error().message, t.start, t.end);
            std::vector<PatternElem> pattern;
            for (const auto& p : *pieces) pattern.push_back({p.wildcard, p.ch});
            return Expr::like(left, std::move(pattern), loc_from(start));
        }
        // The operand of `is ... in` is read at the additive level, like other relation right
        // sides.
        if (op.kind == Tok::Ident && op.text == "is") {
            if (!at(Tok::Ident))
                return fail_here("right hand side of an `is` expression must be an entity type name");
            auto type = path();
            if (!type) return std::unexpected(type.error());
            if (at_word("in")) {
                next();
                auto in = add_expr();
                if (!in) return in;
                return Expr::is_in(left, std::move(*type), *in, loc_from(start));
            }
            return Expr::is(left, std::move(*type), loc_from(start));
        }
        // `!=`, `>` and `>=` have no nodes of their own. a != b becomes !(a == b), a > b becomes
        // !(a <= b), and a >= b becomes !(a < b). Only `in` reaches the default case.
        auto right = add_expr();
        if (!right) return right;
        const Location loc = loc_from(start);
        switch (op.kind) {
            case Tok::EqEq: return Expr::binary(ExprKind::Eq, left, *right, loc);
            case Tok::NotEq: return Expr::not_(Expr::binary(ExprKind::Eq, left, *right, loc), loc);
            case Tok::Lt: return Expr::binary(ExprKind::Less, left, *right, loc);
            case Tok::LtEq: return Expr::binary(ExprKind::LessEq, left, *right, loc);
            case Tok::Gt: return Expr::not_(Expr::binary(ExprKind::LessEq, left, *right, loc), loc);
            case Tok::GtEq: return Expr::not_(Expr::binary(ExprKind::Less, left, *right, loc), loc);
            default: return Expr::binary(ExprKind::In, left, *right, loc);
        }
    }

    // Left-associative: `a - b + c` builds add(sub(a, b), c).
    std::expected<ExprPtr, Fail> add_expr() {
        const std::size_t start = here();
        auto left = mult_expr();
        if (!left) return left;
        while (at(Tok::Plus) || at(Tok::Minus)) {
            const ExprKind k = next().kind == Tok::Plus ? ExprKind::Add : ExprKind::Sub;
            auto right = mult_expr();
            if (!right) return right;
            left = Expr::binary(k, *left, *right, loc_from(start));
        }
        return left;
    }

    // `/` and `%` are lexed only so they can be refused here. Multiplication is left-associative.
    std::expected<ExprPtr, Fail> mult_expr() {
        const std::size_t start = here();
        auto left = unary();
        if (!left) return left;
        while (true) {
            if (at(Tok::Slash)) return fail_here("division is not supported");
            if (at(Tok::Percent)) return fail_here("remainder/modulo is not supported");
            if (!accept(Tok::Star)) break;
            auto right = unary();
            if (!right) return right;
            left = Expr::binary(ExprKind::Mul, *left, *right, loc_from(start));
        }
        return left;
    }

    // Reads a run of one operator only: after a `!` run, a following `-` reaches primary and is
    // refused there. More than four in a run fails, with the span ending one byte past the last
    // operator.
    std::expected<ExprPtr, Fail> unary() {
        const std::size_t start = here();
        if (!at(Tok::Bang) && !at(Tok::Minus)) return member();
        const Tok op = peek().kind;
        std::vector<std::size_t> starts;
        while (at(op)) {
            starts.push_back(here());
            next();
        }
        if (starts.size() > 4)
            return fail_at(fmt::format("too many occurrences of `{}`", op == Tok::Bang ? "!" : "-"), start,
                           starts.back() + 1);
        ExprPtr inner;
        // A minus written right before a number is the number's sign.
        if (op == Tok::Minus && at(Tok::Int) && peek(1).kind != Tok::Dot && peek(1).kind != Tok::LBracket) {
            const Token& t = next();
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
            if (ec != std::errc() || v > TWO_POW_63)
                return fail_at(fmt::format("integer literal `-{}` is too large", t.text), starts.back(), t.end);
            const std::int64_t n = v == TWO_POW_63 ? INT64_MIN : -static_cast<std::int64_t>(v);
            inner = Expr::lit(n, loc_from(starts.back()));
            starts.pop_back();
        } else {
            auto m = member();
            if (!m) return m;
            inner = *m;
        }
        // Pops from the back, so the operator nearest the operand wraps first. Each operator is
        // located from its own position to the end.
        while (!starts.empty()) {
            const Location loc = loc_from(starts.back());
            inner = op == Tok::Bang ? Expr::not_(inner, loc) : Expr::neg(inner, loc);
            starts.pop_back();
        }
        return inner;
    }

    // An empty list and a trailing comma are both allowed. A missing closing token reports `what`.
    std::expected<std::vector<ExprPtr>, Fail> expr_list(Tok close, std::string_view what) {
        std::vector<ExprPtr> out;
        while (!at(close)) {
            auto e = expr();
            if (!e) return std::unexpected(e.error());
            out.push_back(std::move(*e));
            if (!accept(Tok::Comma)) break;
        }
        if (auto r = expect(close, what); !r) return std::unexpected(r.error());
        return out;
    }

    // A primary and its accessors (`.a`, `["a"]`, `.m(..)`). Every accessor
    // is located at the whole chain, as Cedar locates them, so one fault
    // found again through an enclosing accessor is reported once.
    std::expected<ExprPtr, Fail> member() {
        // Accessors are checked as they are read but applied only after the chain ends, so each
        // node gets the whole chain's location. Example: `a.b["c"]` builds get_attr(get_attr(a,
        // "b"), "c"), both nodes spanning `a.b["c"]`.
        const std::size_t start = here();
        auto e = primary();
        if (!e) return e;
        // Each accessor, checked as it is read and built once the chain ends.
        std::vector<std::function<ExprPtr(ExprPtr, const Location&)>> accessors;
        while (true) {
            if (accept(Tok::Dot)) {
                if (!at(Tok::Ident)) return fail_here("expected an attribute or method name after `.`");
                const Token name = next();
                if (accept(Tok::LParen)) {
                    auto args = expr_list(Tok::RParen, "`)`");
                    if (!args) return std::unexpected(args.error());
                    auto call = method_call(name, std::move(*args));
                    if (!call) return std::unexpected(call.error());
                    accessors.push_back(std::move(*call));
                    continue;
                }
                // Reserved words are refused as plain attribute names but allowed in `["..."]`
                // form and as method names.
                if (is_reserved_word(name.text))
                    return fail_at(fmt::format("`{}` is a reserved word and cannot be used as an attribute name",
                                               name.text),
                                   name.start, name.end);
                accessors.push_back([attr = std::string(name.text)](ExprPtr base, const Location& loc) {
                    return Expr::get_attr(std::move(base), attr, loc);
                });
                continue;
            }
            if (accept(Tok::LBracket)) {
                if (!at(Tok::Str)) return fail_here("the contents of an index expression must be a string literal");
                auto key = string_value(next());
                if (!key) return std::unexpected(key.error());
                if (auto r = expect(Tok::RBracket, "`]`"); !r) return std::unexpected(r.error());
                accessors.push_back([attr = std::move(*key)](ExprPtr base, const Location& loc) {
                    return Expr::get_attr(std::move(base), attr, loc);
                });
                continue;
            }
            break;
        }
        ExprPtr cur = std::move(*e);
        const Location chain = loc_from(start);
        for (const auto& build : accessors) cur = build(std::move(cur), chain);
        return cur;
    }

    // Checks a method call; builds it on a receiver once the chain is read.
    std::expected<std::function<ExprPtr(ExprPtr, const Location&)>, Fail> method_call(const Token& name,
                                                                                    std::vector<ExprPtr> args) {
        // A built-in method needs exactly its table count of arguments. isEmpty builds a unary
        // node, and every other built-in builds a binary node on args[0].
        if (const auto* m = find_builtin(name.text)) {
            if (args.size() != m->args)
                return fail_at(fmt::format("call to `{}` requires exactly {} argument{}, but got {} argument{}",
                                           m->name, m->args, m->args == 1 ? "" : "s", args.size(),
                                           args.size() == 1 ? "" : "s"),
                               name.start, last_end());
            const ExprKind kind = m->kind;
            return [kind, args = std::move(args)](ExprPtr receiver, const Location& loc) {
                if (kind == ExprKind::IsEmpty) return Expr::is_empty(std::move(receiver), loc);
                return Expr::binary(kind, std::move(receiver), args[0], loc);
            };
        }
        // An extension function used as a method takes the receiver as its first argument.
        // Constructors are functions and are refused in method form.
        const auto fn = find_extension_function(name.text);
        if (!fn) return fail_at(fmt::format("`{}` is not a valid method", name.text), name.start, name.end);
        if (is_extension_constructor(*fn))
            return fail_at(fmt::format("`{}` is a function, not a method", name.text), name.start, name.end);
        return [f = *fn, args = std::move(args)](ExprPtr receiver, const Location& loc) {
            std::vector<ExprPtr> all{std::move(receiver)};
            all.insert(all.end(), args.begin(), args.end());
            return Expr::call(f, std::move(all), loc);
        };
    }

    std::expected<ExprPtr, Fail> primary() {
        const std::size_t start = here();
        const Token t = peek();
        switch (t.kind) {
            case Tok::Int: {
                next();
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
                // A literal without a sign must stay below 2^63; `9223372036854775808` is valid
                // only after a minus.
                if (ec != std::errc() || v >= TWO_POW_63)
                    return fail_at(fmt::format("integer literal `{}` is too large", t.text), t.start, t.end);
                return Expr::lit(static_cast<std::int64_t>(v), loc_from(start));
            }
            case Tok::Str: {
                next();
                auto s = string_value(t);
                if (!s) return std::unexpected(s.error());
                return Expr::lit(std::move(*s), loc_from(start));
            }
            case Tok::Slot: {
                next();
                if (t.text == "?principal") return Expr::slot(SlotId::Principal, loc_from(start));
                if (t.text == "?resource") return Expr::slot(SlotId::Resource, loc_from(start));
                return fail_at(fmt::format("`{}` is not a valid template slot", t.text), t.start, t.end);
            }
            // Parentheses add no node: the inner expression is returned with its own location.
            case Tok::LParen: {
                next();
                auto e = expr();
                if (!e) return e;
                if (auto r = expect(Tok::RParen, "`)`"); !r) return std::unexpected(r.error());
                return e;
            }
            case Tok::LBracket: {
                next();
                auto elems = expr_list(Tok::RBracket, "`]`");
                if (!elems) return std::unexpected(elems.error());
                return Expr::set(std::move(*elems), loc_from(start));
            }
            case Tok::LBrace: {
                next();
                return record(start);
            }
            case Tok::Ident:
                return name_primary();
            default:
                return fail_here("expected an expression");
        }
    }

    // Keys are string literals or identifiers other than `true` and `false`. A trailing comma is
    // allowed. A failure from Expr::record is reported over the whole record.
    std::expected<ExprPtr, Fail> record(std::size_t start) {
        std::vector<std::pair<std::string, ExprPtr>> entries;
        while (!at(Tok::RBrace)) {
            std::string key;
            if (at(Tok::Str)) {
                auto k = string_value(next());
                if (!k) return std::unexpected(k.error());
                key = std::move(*k);
            } else if (at(Tok::Ident) && peek().text != "true" && peek().text != "false") {
                key = std::string(next().text);
            } else {
                return fail_here("record keys must be identifiers or string literals");
            }
            if (auto r = expect(Tok::Colon, "`:`"); !r) return std::unexpected(r.error());
            auto v = expr();
            if (!v) return v;
            entries.emplace_back(std::move(key), std::move(*v));
            if (!accept(Tok::Comma)) break;
        }
        if (auto r = expect(Tok::RBrace, "`}`"); !r) return std::unexpected(r.error());
        auto rec = Expr::record(std::move(entries), loc_from(start));
        if (!rec) return fail_at(rec.error().message, start, last_end());
        return std::move(*rec);
    }

    std::expected<ExprPtr, Fail> name_primary() {
        const std::size_t start = here();
        const Token first = next();
        if (first.text == "true") return Expr::lit(true, loc_from(start));
        if (first.text == "false") return Expr::lit(false, loc_from(start));
        // `if` reaches this point only where an operand is expected, for example `1 + if ...`, and
        // needs parentheses there.
        if (first.text == "if") return fail_at("`if` expressions must be parenthesized here", first.start, first.end);
        std::vector<std::string> segments{std::string(first.text)};
        while (at(Tok::ColonColon) && peek(1).kind == Tok::Ident) {
            next();
            segments.emplace_back(next().text);
        }
        // `Type::"id"` becomes an entity literal; the type is validated after the id is decoded.
        if (at(Tok::ColonColon) && peek(1).kind == Tok::Str) {
            const std::size_t name_end = last_end();
            next();
            auto id = string_value(next());
            if (!id) return std::unexpected(id.error());
            auto type = entity_type_of(segments, start, name_end);
            if (!type) return std::unexpected(type.error());
            return Expr::lit(EntityUid{std::move(*type), std::move(*id), loc_from(start)}, loc_from(start));
        }
        std::string joined;
        for (const auto& s : segments) joined += (joined.empty() ? "" : "::") + s;
        // A call is valid only for a single-segment name that is an extension constructor. A known
        // method name, whether built in or extension, gets a message saying it is a method,
        // spanning only the name.
        if (at(Tok::LParen)) {
            const std::size_t name_end = last_end();
            next();
            auto args = expr_list(Tok::RParen, "`)`");
            if (!args) return std::unexpected(args.error());
            const auto fn = segments.size() == 1 ? find_extension_function(joined) : std::nullopt;
            if (!fn || !is_extension_constructor(*fn)) {
                if ((fn && !is_extension_constructor(*fn)) || (segments.size() == 1 && find_builtin(joined)))
                    return fail_at(fmt::format("`{}` is a method, not a function", joined), start, name_end);
                return fail_at(fmt::format("`{}` is not a valid function", joined), start, name_end);
            }
            return Expr::call(*fn, std::move(*args), loc_from(start));
        }
        // A lone identifier must be one of the four variables; a longer path without an id or call
        // is not an expression.
        if (segments.size() == 1) {
            if (first.text == "principal") return Expr::var(Var::Principal, loc_from(start));
            if (first.text == "action") return Expr::var(Var::Action, loc_from(start));
            if (first.text == "resource") return Expr::var(Var::Resource, loc_from(start));
            if (first.text == "context") return Expr::var(Var::Context, loc_from(start));
            return fail_at(fmt::format("`{}` is not a valid variable", joined), start, last_end());
        }
        return fail_at(fmt::format("`{}` is not a valid expression", joined), start, last_end());
    }
};

ParseError to_error(const Fail& f, const std::shared_ptr<const std::string>& src) {
    return ParseError{f.message, Location::span(src, f.start, f.end)};
}

// `read` on a parser over the tokens of `src`; when the stack ran short, the
// same read on a deep stack (or that failure when no thread can be started).
template <class Read>
auto read_tokens(const std::shared_ptr<const std::string>& src, const std::vector<Token>& toks, Read read)
    -> decltype(read(std::declval<Parser&>())) {
    {
        // The first attempt runs on the caller's stack. It is retried only when it ran out of
        // stack and is not already on a deep stack, which stops endless retries.
        Parser in_place(src, toks);
        auto result = read(in_place);
        if (!in_place.ran_out_of_stack() || base::on_deep_stack()) return result;
    }
    // The retry uses a new Parser, so it starts again from the first token rather than from where
    // the first attempt stopped.
    return base::read_on_deep_stack(
        [&] {
            Parser deep(src, toks);
            return read(deep);
        },
        [&] {
            Parser in_place(src, toks);
            return read(in_place);
        });
}

}  // namespace

std::expected<std::vector<Template>, ParseError> parse_templates(std::shared_ptr<const std::string> text) {
    // UTF-8 is checked first, so the lexer sees only valid text. The shared source is kept by
    // every location in the result.
    if (!base::is_valid_utf8(*text)) return std::unexpected(ParseError{"policy text is not valid UTF-8", {}});
    auto toks = lex(*text);
    if (!toks) return std::unexpected(to_error(toks.error(), text));
    auto r = read_tokens(text, *toks, [](Parser& p) { return p.policies(); });
    if (!r) return std::unexpected(to_error(r.error(), text));
    return std::move(*r);
}

std::expected<std::vector<Template>, ParseError> parse_templates(std::string_view text) {
    return parse_templates(std::make_shared<const std::string>(text));
}

// Each template becomes a policy and is added to the set in order. The first failure, from
// conversion or from adding, is reported at that template's whole location.
std::expected<PolicySet, ParseError> parse_policy_set(std::string_view text) {
    auto templates = parse_templates(text);
    if (!templates) return std::unexpected(templates.error());
    PolicySet set;
    for (const auto& t : *templates) {
        auto p = Policy::from_template(t);
        if (!p) return std::unexpected(ParseError{p.error().message, t.parts().loc});
        if (auto r = set.add(std::move(*p)); !r) return std::unexpected(ParseError{r.error().message, t.parts().loc});
    }
    return set;
}

// Reads without the deep-stack retry: entity_uid does not go through expr and does not recurse.
std::expected<EntityUid, ParseError> parse_entity_uid(std::string_view text) {
    auto src = std::make_shared<const std::string>(text);
    if (!base::is_valid_utf8(*src)) return std::unexpected(ParseError{"entity uid text is not valid UTF-8", {}});
    auto toks = lex(*src);
    if (!toks) return std::unexpected(to_error(toks.error(), src));
    Parser p(src, *toks);
    auto r = p.whole_uid();
    if (!r) return std::unexpected(to_error(r.error(), src));
    return std::move(*r);
}

std::expected<ExprPtr, ParseError> parse_expression(std::string_view text) {
    auto src = std::make_shared<const std::string>(text);
    if (!base::is_valid_utf8(*src)) return std::unexpected(ParseError{"expression text is not valid UTF-8", {}});
    auto toks = lex(*src);
    if (!toks) return std::unexpected(to_error(toks.error(), src));
    auto r = read_tokens(src, *toks, [](Parser& p) { return p.whole_expression(); });
    if (!r) return std::unexpected(to_error(r.error(), src));
    // The depth of the finished tree is checked here as well; this error carries no location.
    if ((*r)->depth() > MAX_EXPR_DEPTH) return std::unexpected(ParseError{std::string(TOO_DEEP), {}});
    return std::move(*r);
}

}  // namespace cedar
