/*
 * Turns a policy source text into a file of policies and macro definitions, or into a list of
 * span-located errors. The text is checked for UTF-8, a byte-order mark is blanked in place, and
 * comparison chains that are too deep are refused; only then does the grammar run under a call
 * budget. A Reader then reads each top-level item against the same text, and expressions are
 * handed to build_expr. Cedar macro bodies are parsed again on their own text, so their error
 * offsets are moved by the body's start. The public entry points run all of this through
 * read_nested.
 */
#include "parser/parse.h"

#include <string>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/internal_error.h"
#include "base/utf8.h"
#include "extension/temporal/blocks.h"
#include "parser/expr_reader.h"
#include "parser/grammar.h"
#include "parser/nested_reading.h"
#include "parser/parse_messages.h"
#include "parser/reader_util.h"
#include "parser/scope_reader.h"

namespace kestrum {
namespace {

using R = PolicyRule;
using peg::RuleMatch;
using Failure = std::unexpected<SpannedError>;

// Three bytes; read_policy_source overwrites them with exactly three spaces, so the text keeps its
// length and every later offset is unchanged.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Message templates; a `{}` is filled with the offending word shortened by base::brief, or with an
// inner error message for the two `def` body forms.
constexpr std::string_view NOT_UTF8 = "policy source is not valid UTF-8";
constexpr std::string_view WRONG_EFFECT = "policy effect must be `permit` or `forbid`, found `{}`";
constexpr std::string_view NO_EFFECT = "policy is missing an effect";
constexpr std::string_view NO_SCOPE = "policy is missing a scope";
constexpr std::string_view WRONG_KEYWORD = "condition keyword must be `when` or `unless`, found `{}`";
constexpr std::string_view NO_KEYWORD = "condition is missing when/unless";
constexpr std::string_view NO_BODY = "condition is missing a body";
constexpr std::string_view PARAM_WITHOUT_NAME = "macro parameter missing a name";
constexpr std::string_view DEF_WITHOUT_KIND = "macro definition missing a kind";
constexpr std::string_view DEF_WITHOUT_BODY = "macro definition missing a body";
constexpr std::string_view IN_TEMPORAL_BODY = "in `def temporal` body: {}";
constexpr std::string_view IN_CEDAR_BODY = "in `def cedar` body: {}";
constexpr std::string_view EMPTY_CEDAR_BODY = "empty `def cedar` body";

R rule_of(const RuleMatch& match) { return static_cast<R>(match.rule); }

// The offset of the first byte that is not well-formed UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    // Decodes one code point at a time and stops at the first failure. For example, valid text of
    // 5 bytes followed by a bad byte reports offset 5; an empty text reports nothing.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto decoded = base::decode_utf8(text, i);
        if (!decoded) return i;
        i += decoded->length;
    }
    return std::nullopt;
}

// A grammar failure located in the text it ran over, moved by `base`.
SpannedError grammar_failure(const peg::GrammarError& error, std::string message, std::uint64_t base) {
    // A grammar error names one position, so the span is that single byte. `base` moves it from
    // the text the grammar ran over into the whole source: a failure at position 3 of a body
    // starting at offset 40 spans 43 to 44.
    return SpannedError{std::move(message), base + error.position, base + error.position + 1};
}

// Holds the parsed text and its shared source for the item readers. `text` may be a blanked copy
// rather than the source itself, so every match offset is read against `text`, while `source` is
// only handed on to build_scope.
struct Reader {
    std::string_view text;  // what the grammar ran over
    const SharedSource& source;

    // Only the keyword text decides between `when` and `unless`; any other word is an error
    // spanned over the keyword. Both a keyword and a body must be present, or the error spans the
    // whole condition.
    std::expected<PolicyCondition, SpannedError> read_condition(const RuleMatch& cond) const {
        std::optional<ConditionKeyword> keyword;
        std::optional<Expr> body;
        for (const RuleMatch& child : cond.children) {
            switch (rule_of(child)) {
                case R::cond_kw: {
                    const std::string_view word = trim_white_space(match_text(child, text));
                    if (word == "when") keyword = ConditionKeyword::When;
                    else if (word == "unless") keyword = ConditionKeyword::Unless;
                    else return Failure(SpannedError{fmt::format(WRONG_KEYWORD, base::brief(word)), child.start, child.end});
                    break;
                }
                case R::extension_marker:
                case R::expr: {
                    // A plain expression and an extension marker both produce an ExprResult. If a
                    // condition holds more than one, the last one read becomes the body.
                    ExprResult built = rule_of(child) == R::expr ? build_expr(child, text)
                                                                 : build_extension_marker(child, text);
                    if (!built) return Failure(std::move(built.error()));
                    body = std::move(*built);
                    break;
                }
                default:
                    break;  // `guardrails` leaves no trace
            }
        }
        if (!keyword) return Failure(SpannedError{std::string(NO_KEYWORD), cond.start, cond.end});
        if (!body) return Failure(SpannedError{std::string(NO_BODY), cond.start, cond.end});
        return PolicyCondition{*keyword, std::move(*body), cond.start, cond.end};
    }

    // Reads children in source order: annotations in the order written, effect and scope, then
    // conditions in order. The first failing part ends the policy with its error. Effect and scope
    // are required only after the loop, so a policy that has neither reports NO_EFFECT first. The
    // policy's span is the whole match.
    std::expected<Policy, SpannedError> read_policy(const RuleMatch& match) const {
        Policy policy;
        bool has_effect = false, has_scope = false;
        for (const RuleMatch& child : match.children) {
            switch (rule_of(child)) {
                case R::annotation: {
                    Annotation annotation;
                    for (const RuleMatch& part : child.children) {
                        // The key is taken as written, without trimming.
                        if (rule_of(part) == R::any_ident) annotation.key = std::string(match_text(part, text));
                        // One quote off each end and escapes decoded, as in
                        // string literals, so the value prints back as written.
                        else if (rule_of(part) == R::string) {
                            annotation.value = unescape_string_literal(match_text(part, text));
                        }
                    }
                    policy.annotations.push_back(std::move(annotation));
                    break;
                }
                case R::effect: {
                    const std::string_view word = trim_white_space(match_text(child, text));
                    if (word == "permit") policy.effect = Effect::Permit;
                    else if (word == "forbid") policy.effect = Effect::Forbid;
                    else return Failure(SpannedError{fmt::format(WRONG_EFFECT, base::brief(word)), child.start, child.end});
                    has_effect = true;
                    break;
                }
                case R::scope: {
                    // The scope is read from the same text offsets, so its errors are already
                    // placed in the whole source.
                    auto scope = build_scope(child, text, source);
                    if (!scope) return Failure(std::move(scope.error()));
                    policy.principal = std::move(scope->principal);
                    policy.action = std::move(scope->action);
                    policy.resource = std::move(scope->resource);
                    has_scope = true;
                    break;
                }
                case R::cond: {
                    auto condition = read_condition(child);
                    if (!condition) return Failure(std::move(condition.error()));
                    policy.conditions.push_back(std::move(*condition));
                    break;
                }
                default:
                    break;
            }
        }
        // Effect is checked before scope, so a policy lacking both reports only the missing
        // effect.
        if (!has_effect) return Failure(SpannedError{std::string(NO_EFFECT), match.start, match.end});
        if (!has_scope) return Failure(SpannedError{std::string(NO_SCOPE), match.start, match.end});
        policy.start = match.start;
        policy.end = match.end;
        return policy;
    }

    // Collects name, parameters, kind and body from the definition's children, then parses the
    // body text according to its kind. Kind and body are both required; a missing kind is reported
    // before a missing body. Every body error has its offsets counted from the body text, so each
    // is moved by body->start into the whole source.
    std::expected<MacroDef, SpannedError> read_definition(const RuleMatch& match) const {
        enum class Kind { Cedar, Temporal };
        MacroDef def;
        std::optional<Kind> kind;
        const RuleMatch* body = nullptr;
        for (const RuleMatch& child : match.children) {
            switch (rule_of(child)) {
                case R::param_list:
                    // Only `param` children count; a parameter without an `ident` ends the
                    // definition with an error spanned over that parameter.
                    for (const RuleMatch& param : child.children) {
                        if (rule_of(param) != R::param) continue;
                        MatchWalk walk(param);
                        const RuleMatch* ident = first_child_with_rule(walk, R::ident);
                        if (!ident) {
                            return Failure(SpannedError{std::string(PARAM_WITHOUT_NAME), param.start, param.end});
                        }
                        def.params.push_back({std::string(match_text(*ident, text)), param.start, param.end});
                    }
                    break;
                case R::block_inner: body = &child; break;
                case R::ident: def.name = std::string(match_text(child, text)); break;
                case R::def_kind: {
                    if (child.children.empty()) base::internal_error("def_kind has a keyword child");
                    const RuleMatch& keyword = child.children.front();
                    // Any keyword other than the two def kinds is an internal error, not a user
                    // error.
                    if (rule_of(keyword) == R::kw_def_cedar) kind = Kind::Cedar;
                    else if (rule_of(keyword) == R::kw_def_temporal) kind = Kind::Temporal;
                    else {
                        base::internal_error(fmt::format(
                            "internal error: entered unreachable code: unexpected def_kind child: {}",
                            PolicyGrammar::rule_name(rule_of(keyword))));
                    }
                    break;
                }
                default:
                    break;
            }
        }
        if (!kind) return Failure(SpannedError{std::string(DEF_WITHOUT_KIND), match.start, match.end});
        if (!body) return Failure(SpannedError{std::string(DEF_WITHOUT_BODY), match.start, match.end});
        const std::string_view body_text = match_text(*body, text);
        if (*kind == Kind::Temporal) {
            // A temporal body goes to the temporal extension parser; its message is prefixed so it
            // is clear which body failed.
            auto parsed = parse_temporal_macro_body(body_text);
            if (!parsed) {
                // Offsets count in the body text: the whole body, or a literal in it.
                SpannedError error = std::move(parsed.error());
                error.message = fmt::format(IN_TEMPORAL_BODY, error.message);
                error.start += body->start;
                error.end += body->start;
                return Failure(std::move(error));
            }
            def.body = std::move(*parsed);
        } else {
            // A cedar body is parsed again on its own as an expression entry, so the resulting
            // tree counts offsets from the body text and build_expr must be given body_text, not
            // the whole text.
            auto matches = PolicyGrammar::parse(R::expr_entry, body_text);
            if (!matches) {
                const std::string message = describe_parse_error(matches.error(), body_text);
                return Failure(grammar_failure(matches.error(), fmt::format(IN_CEDAR_BODY, message), body->start));
            }
            if (matches->empty()) base::internal_error("expr_entry yields one pair");
            MatchWalk walk(matches->front());
            // An entry with no `expr` child means the body holds no expression; the error spans
            // the body.
            const RuleMatch* expr = first_child_with_rule(walk, R::expr);
            if (!expr) return Failure(SpannedError{std::string(EMPTY_CEDAR_BODY), body->start, body->end});
            ExprResult built = build_expr(*expr, body_text);
            if (!built) {
                // The tree counts from the body text; the error is placed in
                // the whole source like a grammar failure of the body.
                SpannedError error = std::move(built.error());
                error.message = fmt::format(IN_CEDAR_BODY, error.message);
                error.start += body->start;
                error.end += body->start;
                return Failure(std::move(error));
            }
            def.body.value = MacroBody::CedarBody{std::move(*built)};
        }
        def.start = match.start;
        def.end = match.end;
        // body_start keeps the offset the body's own positions are measured from.
        def.body_start = body->start;
        return def;
    }
};

// Reads a whole policy text in four steps, each of which can end it with errors: UTF-8 check,
// byte-order-mark blanking, a comparison-chain depth check before the grammar runs, then the
// grammar and the per-item readers. Grammar and UTF-8 failures give a single error; item failures
// are collected so every bad item is reported together.
PolicyParseResult read_policy_source(const SharedSource& source) {
    std::string_view text = *source;
    // The error spans only the first bad byte; for example, a bad byte at offset 12 gives the span
    // 12 to 13.
    if (const auto bad = first_invalid_utf8(text)) {
        return std::unexpected(std::vector<SpannedError>{{std::string(NOT_UTF8), *bad, *bad + 1}});
    }
    // A leading byte-order mark is read as blanks, so every offset still
    // counts in the whole text.
    std::string blanked;
    // `blanked` owns the copy, and `text` points into it until the function returns.
    if (text.starts_with(BYTE_ORDER_MARK)) {
        blanked = std::string(text);
        blanked.replace(0, BYTE_ORDER_MARK.size(), "   ");
        text = blanked;
    }

    // Chains longer than MAX_RUN_NESTING are refused by scanning the text before the grammar
    // builds a tree for them; the error spans one byte at the offset the scan reports.
    if (const auto past = comparison_chain_past(text, MAX_RUN_NESTING)) {
        return std::unexpected(std::vector<SpannedError>{
            {fmt::format(CHAIN_TOO_DEEP, MAX_RUN_NESTING), *past, *past + 1}});
    }
    // The budget is sized by the text length and is checked after each item below.
    const SourceCallBudget budget(text.size());
    auto matches = PolicyGrammar::parse(R::policies, text);
    if (!matches) {
        return std::unexpected(std::vector<SpannedError>{
            grammar_failure(matches.error(), describe_parse_error(matches.error(), text), 0)});
    }
    if (matches->empty()) base::internal_error("policies rule always yields one pair");

    const Reader reader{text, source};
    PolicyFile file;
    std::vector<SpannedError> errors;
    // Items other than definitions and policies are skipped. A failing item adds its error and
    // reading goes on, so later items are still checked.
    for (const RuleMatch& item : matches->front().children) {
        if (rule_of(item) == R::def_decl) {
            auto def = reader.read_definition(item);
            if (def) file.macro_defs.push_back(std::move(*def));
            else errors.push_back(std::move(def.error()));
        } else if (rule_of(item) == R::policy) {
            auto policy = reader.read_policy(item);
            if (policy) file.policies.push_back(std::move(*policy));
            else errors.push_back(std::move(policy.error()));
        }
        // Past the budget no later item can be read either.
        if (budget.exhausted()) break;
    }
    // Any item error fails the whole file, even though the other items were read.
    if (!errors.empty()) return std::unexpected(std::move(errors));
    return file;
}

}  // namespace

// A null source is an internal error. Otherwise the reading runs through read_nested with a
// fallback callable whose result is one error taken from not_read.
PolicyParseResult parse_policy_source(const SharedSource& source) {
    if (!source) base::internal_error("parse_policy_source needs a source text");
    return read_nested(*source, [&] { return read_policy_source(source); }, []() -> PolicyParseResult {
        return std::unexpected(std::vector{not_read<int>(0, 0).error()});
    });
}

// Copies the text into a new shared source, then takes the path above.
PolicyParseResult parse_policy_source(std::string_view text) {
    return parse_policy_source(share_source(std::string(text)));
}

}  // namespace kestrum
