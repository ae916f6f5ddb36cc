// Primaries: literals, entity references, request variables, template slots
// and macro parameters, parentheses, sets, records and `temporal` blocks.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/internal_error.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "parser/expr_reader.h"
#include "parser/reader_util.h"
#include "extension/temporal/blocks.h"

namespace kestrum {
namespace {

using R = PolicyRule;
using peg::RuleMatch;
using Failure = std::unexpected<SpannedError>;

// Quotes the digits as written, after `base::brief`.
constexpr std::string_view OUT_OF_RANGE = "integer literal `{}` is out of range";
constexpr std::string_view ENTITY_INITIALIZER = "entity initializer syntax `Type::{ … }` is not supported";
constexpr std::string_view REF_WITHOUT_TYPE = "entity reference is missing a type";
constexpr std::string_view REF_WITHOUT_ID = "entity reference is missing an id";
constexpr std::string_view NOT_AN_ENTITY_REFERENCE =
    "`{0}` is not a valid entity reference; try `{0}::\"<id>\"` for a specific entity, or `is {0}` "
    "to match by type";
constexpr std::string_view NOT_AN_EXPRESSION = "`{}` is not a valid expression";
constexpr std::string_view NOT_A_VARIABLE = "`{}` is not a valid variable";
constexpr std::string_view RECORD_KEY = "record keys must be identifiers or string literals";

R rule_of(const RuleMatch& match) { return static_cast<R>(match.rule); }

[[noreturn]] void unexpected_child(std::string_view parent, const RuleMatch& child) {
    base::internal_error(fmt::format("internal error: entered unreachable code: unexpected {} child: {}",
                                     parent, PolicyGrammar::rule_name(rule_of(child))));
}

// Read by `read_name` to choose the message for a `::` name; set and cleared by
// `ScopeExpressionGuard`. It is per thread, so parses on different threads do not see each other's
// setting.
thread_local bool scope_expression = false;

[[gnu::noinline]] ExprResult read_literal(const RuleMatch& literal, const RuleMatch& primary, std::string_view text) {
    if (literal.children.empty()) base::internal_error("literal has a child");
    const RuleMatch& child = literal.children.front();
    // Every literal takes the span of the enclosing primary, not that of the literal rule.
    auto lit = [&](cedar::Literal value) { return Expr(Expr::Lit{std::move(value)}, primary.start, primary.end); };
    switch (rule_of(child)) {
        case R::kw_true: return lit(true);
        case R::kw_false: return lit(false);
        case R::string: return lit(unescape_string_literal(match_text(child, text)));
        case R::number: {
            const std::string_view digits = match_text(child, text);
            std::uint64_t value = 0;
            // `from_chars` reports an error for values beyond 64 bits, and the `end` check rejects
            // any leftover characters.
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            constexpr std::uint64_t MAGNITUDE_OF_SMALLEST = std::uint64_t{1} << 63;
            // Values up to 2^63 are accepted. `9223372036854775807` is kept as is, while
            // `9223372036854775809` fails with an error spanning the digits.
            if (error != std::errc() || end != digits.data() + digits.size() || value > MAGNITUDE_OF_SMALLEST) {
                return Failure(SpannedError{fmt::format(OUT_OF_RANGE, base::brief(digits)), child.start, child.end});
            }
            // 2^63 stands for the smallest integer; the prefix reader accepts
            // it only under a `-`.
            return lit(value == MAGNITUDE_OF_SMALLEST ? std::numeric_limits<std::int64_t>::min()
                                                      : static_cast<std::int64_t>(value));
        }
        default: unexpected_child("literal", child);
    }
}

[[gnu::noinline]] ExprResult read_entity_ref(const RuleMatch& ref, const RuleMatch& primary, std::string_view text) {
    std::optional<std::string_view> type_text;
    std::optional<std::string> id;
    // If a name or string child occurs more than once, the last one wins. A `Type::{ … }` record
    // child fails at once, before any type or id is checked.
    for (const RuleMatch& child : ref.children) {
        if (rule_of(child) == R::name) {
            type_text = match_text(child, text);
        } else if (rule_of(child) == R::string) {
            id = unescape_string_literal(match_text(child, text));
        } else if (rule_of(child) == R::ref_record) {
            return Failure(SpannedError{std::string(ENTITY_INITIALIZER), child.start, child.end});
        }
    }
    if (!type_text) return Failure(SpannedError{std::string(REF_WITHOUT_TYPE), ref.start, ref.end});
    if (!id) return Failure(SpannedError{std::string(REF_WITHOUT_ID), ref.start, ref.end});
    // The type path is split and built separately, and any error from that step is returned
    // unchanged.
    auto type = build_entity_type(split_name_path(*type_text), ref.start, ref.end);
    if (!type) return Failure(std::move(type.error()));
    return Expr(Expr::Lit{cedar::EntityUid{std::move(*type), std::move(*id), {}}}, primary.start, primary.end);
}

[[gnu::noinline]] ExprResult read_name(const RuleMatch& name, const RuleMatch& primary, std::string_view text) {
    const std::string_view word = trim_white_space(match_text(name, text));
    auto var = [&](cedar::Var v) { return Expr(Expr::Var{v}, primary.start, primary.end); };
    // Only the four request variables succeed; every other bare name becomes an error spanning the
    // name.
    if (word == "principal") return var(cedar::Var::Principal);
    if (word == "action") return var(cedar::Var::Action);
    if (word == "resource") return var(cedar::Var::Resource);
    if (word == "context") return var(cedar::Var::Context);
    std::string message;
    // A `::` name inside a scope gets the entity-reference hint. For example, `Ns::User` suggests
    // `Ns::User::"<id>"` or `is Ns::User`. Outside a scope it is simply not an expression, and a
    // name without `::`, such as `foo`, is reported as not a variable.
    if (word.find("::") != std::string_view::npos) {
        message = scope_expression ? fmt::format(NOT_AN_ENTITY_REFERENCE, base::brief(word))
                                   : fmt::format(NOT_AN_EXPRESSION, base::brief(word));
    } else {
        message = fmt::format(NOT_A_VARIABLE, base::brief(word));
    }
    return Failure(SpannedError{std::move(message), name.start, name.end});
}

bool has_white_space_or_colon(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The colon test is per byte, while white space is decoded so that multi-byte blanks count
        // too.
        if (text[i] == ':') return true;
        const auto decoded = base::decode_utf8(text, i);
        if (decoded && base::is_white_space(decoded->code_point)) return true;
        i += decoded ? decoded->length : 1;
    }
    return false;
}

[[gnu::noinline, gnu::cold]] ExprResult record_key_error(const RuleMatch& primary) {
    return Failure(SpannedError{std::string(RECORD_KEY), primary.start, primary.end});
}

[[gnu::noinline]] ExprResult make_record(std::map<std::string, Box<Expr>>& entries, const RuleMatch& primary) {
    return Expr(Expr::Record{std::move(entries)}, primary.start, primary.end);
}

[[gnu::noinline]] ExprResult read_record(const RuleMatch& record, const RuleMatch& primary, std::string_view text) {
    std::map<std::string, Box<Expr>> entries;
    for (const RuleMatch& init : record.children) {
        // Children other than entries, such as punctuation, are skipped.
        if (rule_of(init) != R::rec_init) continue;
        if (init.children.empty()) base::internal_error("rec_init has a child");
        const RuleMatch& entry = init.children.front();
        std::string key;
        const RuleMatch* value_match = nullptr;
        if (rule_of(entry) == R::rec_init_if) {
            // The `if` keyword can serve as a key, and its value is the first `expr` found under
            // the entry.
            key = "if";
            MatchWalk walk(entry);
            value_match = first_child_with_rule(walk, R::expr);
            if (!value_match) base::internal_error("rec_init_if has a value");
        } else if (rule_of(entry) == R::rec_init_expr) {
            if (entry.children.empty()) base::internal_error("record key");
            if (entry.children.size() < 2) base::internal_error("record value");
            const RuleMatch& key_match = entry.children[0];
            value_match = &entry.children[1];
            // A string-literal key is unescaped. Any other key is kept as written after trimming,
            // unless it contains white space or `:` (as in `a::b`), which fails with a span over
            // the whole record.
            if (auto literal = string_literal_value(key_match, text, R::string)) {
                key = std::move(*literal);
            } else {
                const std::string_view written = trim_white_space(match_text(key_match, text));
                if (has_white_space_or_colon(written)) {
                    return record_key_error(primary);
                }
                key = std::string(written);
            }
        } else {
            unexpected_child("rec_init", entry);
        }
        // Built in place on the heap: this frame waits on nested expressions.
        const std::unique_ptr<ExprResult> value(new ExprResult(build_expr(*value_match, text)));
        // The first entry whose value fails stops the record and returns that error.
        if (!*value) return std::move(*value);
        // A repeated key keeps its last value, so `{a: 1, a: 2}` maps `a` to 2.
        entries.insert_or_assign(std::move(key), Box<Expr>(std::move(**value)));
    }
    return make_record(entries, primary);
}

[[gnu::noinline]] ExprResult make_list(std::vector<Expr>& elements, const RuleMatch& primary) {
    return Expr(Expr::Set{std::move(elements)}, primary.start, primary.end);
}

[[gnu::noinline]] ExprResult read_list(const RuleMatch& list, const RuleMatch& primary, std::string_view text) {
    auto elements = collect_exprs(list, text);
    // The first element error from `collect_exprs` is passed on unchanged.
    if (!elements) return Failure(std::move(elements.error()));
    return make_list(*elements, primary);
}

[[gnu::noinline]] ExprResult read_slot(const RuleMatch& slot_match, const RuleMatch& primary, std::string_view text) {
    if (slot_match.children.empty()) base::internal_error("slot has a child");
    const RuleMatch& slot = slot_match.children.front();
    switch (rule_of(slot)) {
        case R::slot_principal: return Expr(Expr::Slot{cedar::SlotId::Principal}, primary.start, primary.end);
        case R::slot_resource: return Expr(Expr::Slot{cedar::SlotId::Resource}, primary.start, primary.end);
        case R::slot_other: {
            std::string_view name = match_text(slot, text);
            while (!name.empty() && name.front() == '?') name.remove_prefix(1);
            return Expr(Expr::MacroParam{std::string(name)}, primary.start, primary.end);
        }
        default: unexpected_child("slot", slot);
    }
}

}  // namespace

bool scope_expression_flag() { return scope_expression; }
// The flag is true while a guard is alive and false once it is destroyed.
ScopeExpressionGuard::ScopeExpressionGuard() { scope_expression = true; }
ScopeExpressionGuard::~ScopeExpressionGuard() { scope_expression = false; }

// Dispatches on the primary's first child, and most results take the whole primary's span.
ExprResult build_primary(const peg::RuleMatch& match, std::string_view text) {
    if (match.children.empty()) base::internal_error("primary has a child");
    const RuleMatch& child = match.children.front();
    switch (rule_of(child)) {
        case R::extension_marker: return build_extension_marker(child, text);
        case R::literal: return read_literal(child, match, text);
        case R::slot: return read_slot(child, match, text);
        case R::ref_: return read_entity_ref(child, match, text);
        case R::name: return read_name(child, match, text);
        case R::paren_expr: {
            MatchWalk walk(child);
            const RuleMatch* inner = first_child_with_rule(walk, R::expr);
            if (!inner) base::internal_error("paren has an expr");
            // A parenthesized expression returns the inner expression with its own span, excluding
            // the parentheses.
            return build_expr(*inner, text);
        }
        case R::list: return read_list(child, match, text);
        case R::record: return read_record(child, match, text);
        default: unexpected_child("primary", child);
    }
}

}  // namespace kestrum
