// Building walks the match tree top-down; its recursion follows the match
// tree, whose depth the grammar's nesting cap bounds. `&&` chains and `!`
// runs are built in loops, and the finished tree's depth is measured before
// it is handed on.
#include "extension/temporal/parse.h"

#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/brief.h"
#include "base/internal_error.h"
#include "extension/temporal/grammar.h"
#include "extension/temporal/messages.h"
#include "parser/nested_reading.h"
#include "parser/reader_util.h"

namespace kestrum {
namespace {

using R = TemporalRule;
using C = TemporalCondition;
using peg::RuleMatch;

// A format string with a single placeholder, which receives the literal's text after base::brief.
constexpr std::string_view INTEGER_OUT_OF_RANGE = "integer literal `{}` is out of range";

// Relies on the fixed rule numbering: match.rule is the number of a TemporalRule enumerator.
TemporalRule rule_of(const RuleMatch& match) { return static_cast<TemporalRule>(match.rule); }

std::string rule_name(const RuleMatch& match) {
    return std::string(TemporalGrammar::rule_name(rule_of(match)));
}

// Null for a match with no children, so callers pair it with require.
const RuleMatch* first_child(const RuleMatch& match) {
    return match.children.empty() ? nullptr : &match.children.front();
}

// Returns the first direct child with that rule, in match order; later children with the same rule
// are not seen.
const RuleMatch* child_with_rule(const RuleMatch& match, TemporalRule rule) {
    for (const RuleMatch& child : match.children) {
        if (rule_of(child) == rule) return &child;
    }
    return nullptr;
}

// A null here means the match tree lacks a shape the grammar guarantees, which is reported as an
// internal error rather than as an author's mistake.
template <typename T>
T& require(T* value, const char* what) {
    if (!value) base::internal_error(what);
    return *value;
}

[[noreturn]] void unexpected_child(std::string_view what, const RuleMatch& match) {
    base::internal_error(
        fmt::format("internal error: entered unreachable code: unexpected {}: {}", what, rule_name(match)));
}

// Converts the match tree into TemporalCondition and Aggregate values, reading token text by
// slicing text_ with each match's span. A shape the grammar should rule out goes to
// base::internal_error. An author-facing problem (an integer out of range) is stored in `failure`,
// and building continues with a placeholder, so callers must check `failure` before using the
// result.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Holds the first author-facing error only; later ones are dropped, so the reported span
    // points at the earliest problem met.
    std::optional<SpannedError> failure;

    // Keeps only the conjunct_or_since children, in order, and joins them with `&&`.
    C condition(const RuleMatch& match) {
        std::vector<C> conjuncts;
        for (const RuleMatch& child : match.children) {
            if (rule_of(child) == R::conjunct_or_since) conjuncts.push_back(conjunct_or_since(child));
        }
        if (conjuncts.empty()) base::internal_error("at least one conjunct_or_since");
        return join(conjuncts, 0, conjuncts.size());
    }

    // conjuncts[from, to) joined by `&&`: left to right as written up to
    // CONJUNCTION_RUN of them, halves joined beyond.
    static C join(std::vector<C>& conjuncts, std::size_t from, std::size_t to) {
        // Long chains are split at the midpoint so the And tree grows by halves, not one level per
        // conjunct. For a range of 10 above the run limit, the middle is from + 5 and each half of
        // 5 is joined the same way.
        if (to - from > CONJUNCTION_RUN) {
            const std::size_t middle = from + (to - from) / 2;
            C left = join(conjuncts, from, middle);
            C right = join(conjuncts, middle, to);
            return both(std::move(left), std::move(right));
        }
        // Each entry in [from, to) is moved out exactly once. The range must be non-empty, and the
        // vector is left holding moved-from values.
        C result = std::move(conjuncts[from]);
        // A left fold: a && b && c becomes And(And(a, b), c), which keeps the order the author
        // wrote.
        for (std::size_t i = from + 1; i < to; ++i) result = both(std::move(result), std::move(conjuncts[i]));
        return result;
    }

    // The combined span runs from the left operand's start to the right operand's end.
    static C both(C left, C right) {
        const auto start = left.start;
        const auto end = right.end;
        return C(C::And{Box<C>(std::move(left)), Box<C>(std::move(right))}, start, end);
    }

    // agg_expr has exactly one meaningful child, which selects a sum, a count or a call. The
    // result spans the whole agg_expr, while a Call also records the span of its own child.
    Aggregate aggregate(const RuleMatch& match) {
        const RuleMatch& child = require(first_child(match), "agg_expr has a child");
        Aggregate result;
        result.start = match.start;
        result.end = match.end;
        switch (rule_of(child)) {
            case R::sum_expr: {
                Aggregate::Sum sum;
                sum.bound_var = binder_slot(
                    require(child_with_rule(child, R::binder_slot), "sum_expr has a bound_var binder_slot"));
                const RuleMatch& body = require(child_with_rule(child, R::condition), "sum_expr has a body");
                // The `for` clause is optional. Without it the binder list stays empty.
                if (const RuleMatch* list = child_with_rule(child, R::for_binders)) sum.binders = for_binders(*list);
                sum.body = Box<C>(condition(body));
                result.kind = std::move(sum);
                break;
            }
            case R::count_expr: {
                Aggregate::Count count;
                const RuleMatch& body = require(child_with_rule(child, R::condition), "count_expr has a body");
                if (const RuleMatch* list = child_with_rule(child, R::for_binders)) {
                    count.binders = for_binders(*list);
                }
                count.body = Box<C>(condition(body));
                result.kind = std::move(count);
                break;
            }
            case R::call: {
                auto [name, args] = call(child);
                result.kind = Aggregate::Call{std::move(name), std::move(args), child.start, child.end};
                break;
            }
            default: unexpected_child("agg_expr child", child);
        }
        return result;
    }

private:
    std::string_view text_;

    std::string_view text_of(const RuleMatch& match) const { return match_text(match, text_); }

    std::string ident(const RuleMatch& match) const { return std::string(text_of(match)); }

    // A macro parameter or binder name: the text after its sigil.
    std::string sigil_name(const RuleMatch& match, char sigil) const {
        std::string_view text = text_of(match);
        while (!text.empty() && text.front() == sigil) text.remove_prefix(1);
        return std::string(text);
    }

    // One quote off each end, escapes decoded as in policy string literals.
    std::string string_value(const RuleMatch& match) const { return unescape_string_literal(text_of(match)); }

    // The trimmed text must convert completely to int64. An overflow, such as twenty nines, or
    // trailing characters set `failure` with a span covering the literal, and 0 is returned so
    // building can finish. The builders then discard the result because `failure` is set.
    std::int64_t integer(const RuleMatch& match) {
        const std::string_view text = trim_white_space(text_of(match));
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            if (!failure) {
                failure = SpannedError{fmt::format(INTEGER_OUT_OF_RANGE, base::brief(text)), match.start,
                                       match.start + text.size()};
            }
            return 0;
        }
        return value;
    }

    // The grammar only admits these four letters, so any other text is an internal error.
    TimeUnit time_unit(const RuleMatch& match) const {
        const std::string_view text = trim_white_space(text_of(match));
        if (text == "s") return TimeUnit::s;
        if (text == "m") return TimeUnit::m;
        if (text == "h") return TimeUnit::h;
        if (text == "d") return TimeUnit::d;
        base::internal_error(fmt::format("unexpected time unit `{}`", text));
    }

    // Both parts are optional in the match. A missing amount or unit keeps Interval's default.
    Interval interval(const RuleMatch& match) {
        Interval result;
        if (const RuleMatch* amount = child_with_rule(match, R::integer)) result.amount = integer(*amount);
        if (const RuleMatch* unit = child_with_rule(match, R::time_unit)) result.unit = time_unit(*unit);
        return result;
    }

    // Counts every `!` in the neg_conjunct and takes its last conjunct. The Nots are wrapped in a
    // loop, so "!!p" becomes Not(Not(p)), each spanning the whole neg_conjunct, and a long run
    // costs no recursion here.
    C conjunct_or_since(const RuleMatch& match) {
        const RuleMatch& neg = require(first_child(match), "neg_conjunct");
        std::size_t bangs = 0;
        const RuleMatch* last_conjunct = nullptr;
        for (const RuleMatch& child : neg.children) {
            if (rule_of(child) == R::bang) ++bangs;
            if (rule_of(child) == R::conjunct) last_conjunct = &child;
        }
        const RuleMatch& conj = require(last_conjunct, "neg_conjunct has a conjunct child");
        C result = conjunct(require(first_child(conj), "conjunct has one child"));
        for (std::size_t i = 0; i < bangs; ++i) {
            result = C(C::Not{Box<C>(std::move(result))}, neg.start, neg.end);
        }
        const RuleMatch* within_match = child_with_rule(match, R::within);
        const RuleMatch* atom_match = child_with_rule(match, R::atom);
        // Only a `within` window together with a right-hand atom makes a Since. The negated
        // conjunct becomes its left side and the atom its right.
        if (within_match && atom_match) {
            C::Since since{within(*within_match), Box<C>(std::move(result)), Box<C>(atom(*atom_match))};
            result = C(std::move(since), match.start, match.end);
        }
        return result;
    }

    // An atom holds a single conjunct-like child, read through the same dispatch.
    C atom(const RuleMatch& match) { return conjunct(require(first_child(match), "atom has one child")); }

    // One child of a `conjunct` or an `atom`.
    C conjunct(const RuleMatch& match) {
        // Dispatches on the child's rule. The parenthesized case keeps no node of its own, so its
        // span is that of the inner conjuncts, without the parentheses.
        switch (rule_of(match)) {
            case R::condition: return condition(match);
            case R::parenthesized:
                return condition(require(child_with_rule(match, R::condition), "parenthesized wraps a condition"));
            case R::sigil_cond: return C(sigil_cond(match), match.start, match.end);
            case R::refinable: return refinable(match);
            case R::predicate: return C(predicate(match), match.start, match.end);
            case R::tp_op: {
                const RuleMatch& slot = require(child_with_rule(match, R::binder_slot), "binder_slot has a child");
                return C(C::Tp{binder_slot(slot)}, match.start, match.end);
            }
            case R::exists_op: {
                const RuleMatch& binder = require(child_with_rule(match, R::typed_binder), "exists has a typed binder");
                const RuleMatch& body = require(child_with_rule(match, R::condition), "exists has a body");
                C::Exists exists{typed_binder(binder), Box<C>(condition(body))};
                return C(std::move(exists), match.start, match.end);
            }
            case R::temporal_op: {
                // temporal_op wraps either once_op, which builds a Formerly, or previous_op, which
                // builds a Previous. The node's span is taken from that inner op.
                const RuleMatch& op = require(first_child(match), "temporal_op child");
                const RuleMatch& window = require(child_with_rule(op, R::within), "temporal op has within");
                const RuleMatch& body = require(child_with_rule(op, R::atom), "temporal op has body");
                if (rule_of(op) == R::once_op) {
                    return C(C::Formerly{within(window), Box<C>(atom(body))}, op.start, op.end);
                }
                if (rule_of(op) == R::previous_op) {
                    return C(C::Previous{within(window), Box<C>(atom(body))}, op.start, op.end);
                }
                unexpected_child("temporal_op child", op);
            }
            case R::comparison: return C(comparison(match), match.start, match.end);
            case R::call: {
                auto [name, args] = call(match);
                return C(C::Call{std::move(name), std::move(args), match.start, match.end}, match.start, match.end);
            }
            default: unexpected_child("condition node", match);
        }
    }

    // The base is a predicate or a macro parameter; if several appear, the last one wins. The
    // named args of every field_block are gathered in order. With no fields, the base is returned
    // unwrapped rather than as an empty Refine.
    C refinable(const RuleMatch& match) {
        std::optional<C> base;
        std::vector<NamedArg> fields;
        for (const RuleMatch& child : match.children) {
            switch (rule_of(child)) {
                case R::predicate: base = C(predicate(child), child.start, child.end); break;
                case R::sigil_cond: base = C(sigil_cond(child), child.start, child.end); break;
                case R::field_block:
                    for (const RuleMatch& list : child.children) {
                        if (rule_of(list) != R::named_arg_list) continue;
                        for (NamedArg& arg : named_args(list)) fields.push_back(std::move(arg));
                    }
                    break;
                default: break;
            }
        }
        if (!base) base::internal_error("refinable has a predicate or sigil_cond base");
        if (fields.empty()) return std::move(*base);
        C::Refine refine{std::move(fields), Box<C>(std::move(*base)), match.start, match.end};
        return C(std::move(refine), match.start, match.end);
    }

    // The identifiers in qualified_action build action_path in order, and its string gives
    // action_id. An event_kind without an identifier child falls back to its trimmed text.
    C::Predicate predicate(const RuleMatch& match) {
        C::Predicate result;
        result.start = match.start;
        result.end = match.end;
        for (const RuleMatch& child : match.children) {
            switch (rule_of(child)) {
                case R::qualified_action:
                    for (const RuleMatch& part : child.children) {
                        if (rule_of(part) == R::ident) result.action_path.push_back(ident(part));
                        if (rule_of(part) == R::string) result.action_id = string_value(part);
                    }
                    break;
                case R::event_kind: {
                    const RuleMatch* name = child_with_rule(child, R::ident);
                    result.event_kind = name ? ident(*name) : std::string(trim_white_space(text_of(child)));
                    break;
                }
                case R::named_arg_list: result.args = named_args(child); break;
                default: break;
            }
        }
        return result;
    }

    // The identifiers in a field path are joined with dots, so segments `a` and `b` give "a.b". A
    // named_arg with no path leaves it empty, and one with no term leaves the value at its
    // default.
    std::vector<NamedArg> named_args(const RuleMatch& match) {
        std::vector<NamedArg> result;
        for (const RuleMatch& arg : match.children) {
            if (rule_of(arg) != R::named_arg) continue;
            NamedArg named;
            if (const RuleMatch* path = child_with_rule(arg, R::field_path)) {
                for (const RuleMatch& segment : path->children) {
                    if (rule_of(segment) != R::ident) continue;
                    if (!named.path.empty()) named.path += '.';
                    named.path += text_of(segment);
                }
            }
            if (const RuleMatch* value = child_with_rule(arg, R::term)) named.value = term(*value);
            result.push_back(std::move(named));
        }
        return result;
    }

    // Only a `?` parameter is accepted here. The sigil-stripped name is stored with the flag
    // false.
    C::Sigil sigil_cond(const RuleMatch& match) {
        const RuleMatch& child = require(first_child(match), "sigil_cond has a child");
        if (rule_of(child) != R::param_ref) unexpected_child("sigil_cond child", child);
        return C::Sigil{sigil_name(child, '?'), false};
    }

    // Terms are taken in match order. The operator defaults to Eq and a later cmp_op replaces it.
    // Fewer than two terms is an internal error; terms past the second are not used.
    C::Compare comparison(const RuleMatch& match) {
        std::vector<Term> terms;
        CmpOp op = CmpOp::Eq;
        for (const RuleMatch& child : match.children) {
            if (rule_of(child) == R::term) terms.push_back(term(child));
            if (rule_of(child) == R::cmp_op) op = cmp_op(child);
        }
        if (terms.empty()) base::internal_error("comparison left");
        if (terms.size() < 2) base::internal_error("comparison right");
        return C::Compare{std::move(terms[0]), std::move(terms[1]), op};
    }

    CmpOp cmp_op(const RuleMatch& match) const {
        const std::string_view text = trim_white_space(text_of(match));
        if (text == "<=") return CmpOp::Le;
        if (text == "<") return CmpOp::Lt;
        if (text == ">=") return CmpOp::Ge;
        if (text == ">") return CmpOp::Gt;
        if (text == "==") return CmpOp::Eq;
        if (text == "!=") return CmpOp::Ne;
        base::internal_error(fmt::format("unexpected comparison operator `{}`", text));
    }

    // The call name is the first identifier. Each call_arg's first child decides whether the
    // argument becomes a nested condition, an interval or a term.
    std::pair<std::string, std::vector<CallArg>> call(const RuleMatch& match) {
        std::string name;
        std::vector<CallArg> args;
        if (const RuleMatch* id = child_with_rule(match, R::ident)) name = ident(*id);
        if (const RuleMatch* list = child_with_rule(match, R::call_arg_list)) {
            for (const RuleMatch& arg : list->children) {
                if (rule_of(arg) != R::call_arg) continue;
                const RuleMatch& value = require(first_child(arg), "call_arg has a child");
                switch (rule_of(value)) {
                    case R::condition: args.push_back(CallArg{Box<C>(condition(value))}); break;
                    case R::interval_lit: args.push_back(CallArg{interval(value)}); break;
                    case R::term: args.push_back(CallArg{term(value)}); break;
                    default: unexpected_child("call_arg child", value);
                }
            }
        }
        return {std::move(name), std::move(args)};
    }

    Term term(const RuleMatch& match) {
        const RuleMatch& child = require(first_child(match), "term has a child");
        switch (rule_of(child)) {
            case R::ident: {
                std::string name = ident(child);
                // An identifier spelled `_` becomes a Wildcard, the same as the wildcard rule
                // below.
                if (name == "_") return Term{Term::Wildcard{}};
                return Term{Term::Variable{std::move(name)}};
            }
            case R::integer: return Term{Term::Integer{integer(child)}};
            case R::string: return Term{Term::Str{string_value(child)}};
            case R::kw_true: return Term{Term::Bool{true}};
            case R::kw_false: return Term{Term::Bool{false}};
            case R::param_ref: return Term{Term::MacroParam{sigil_name(child, '?')}};
            case R::binder_ref: return Term{Term::MacroBinder{sigil_name(child, '$')}};
            case R::agg_expr: return Term{Term::AggregateTerm{Box<Aggregate>(aggregate(child))}};
            case R::paren_agg: {
                const RuleMatch& inner =
                    require(child_with_rule(child, R::agg_expr), "paren_agg wraps an agg_expr");
                return Term{Term::AggregateTerm{Box<Aggregate>(aggregate(inner))}};
            }
            // Type segments are joined with "::", so `A` and `B` give "A::B". The string child
            // gives the id.
            case R::entity: {
                Term::Entity entity;
                for (const RuleMatch& part : child.children) {
                    if (rule_of(part) == R::ident) {
                        if (!entity.type_path.empty()) entity.type_path += "::";
                        entity.type_path += text_of(part);
                    }
                    if (rule_of(part) == R::string) entity.id = string_value(part);
                }
                return Term{std::move(entity)};
            }
            case R::decimal_lit: {
                // The decimal's text is kept as an unescaped string and not converted. With no
                // string child it is empty.
                const RuleMatch* literal = child_with_rule(child, R::string);
                return Term{Term::Decimal{literal ? string_value(*literal) : std::string()}};
            }
            case R::array: {
                Term::Array array;
                for (const RuleMatch& element : child.children) {
                    if (rule_of(element) == R::term) array.elements.push_back(term(element));
                }
                return Term{std::move(array)};
            }
            case R::context_field: {
                Term::ContextField field;
                for (const RuleMatch& part : child.children) {
                    if (rule_of(part) == R::ident) field.path.push_back(ident(part));
                }
                return Term{std::move(field)};
            }
            // The root (`principal` or `resource`) and the identifiers are appended in match
            // order, so the path starts with whatever appears first.
            case R::scope_field: {
                Term::ScopeField field;
                for (const RuleMatch& part : child.children) {
                    if (rule_of(part) == R::scope_root) {
                        field.path.emplace_back(trim_white_space(text_of(part)));
                    }
                    if (rule_of(part) == R::ident) field.path.push_back(ident(part));
                }
                return Term{std::move(field)};
            }
            case R::wildcard: return Term{Term::Wildcard{}};
            default: unexpected_child("term child", child);
        }
    }

    // The payload holds either a `?` parameter that names the window or a literal interval.
    WithinSpec within(const RuleMatch& match) {
        const RuleMatch& payload = require(child_with_rule(match, R::within_payload), "within has a within_payload");
        if (const RuleMatch* param = child_with_rule(payload, R::param_ref)) {
            return WithinSpec{WithinSpec::MacroParam{sigil_name(*param, '?')}};
        }
        return WithinSpec{interval(payload)};
    }

    // The child's rule decides the kind: a plain name, a `?` parameter or a `$` binder, each
    // stored without its sigil.
    BinderSlot binder_slot(const RuleMatch& match) const {
        const RuleMatch& child = require(first_child(match), "binder_slot has a child");
        switch (rule_of(child)) {
            case R::ident: return BinderSlot{BinderSlot::Kind::Name, ident(child)};
            case R::param_ref: return BinderSlot{BinderSlot::Kind::MacroParam, sigil_name(child, '?')};
            case R::binder_ref: return BinderSlot{BinderSlot::Kind::MacroBinder, sigil_name(child, '$')};
            default: unexpected_child("binder_slot child", child);
        }
    }

    std::vector<TypedBinder> for_binders(const RuleMatch& match) const {
        std::vector<TypedBinder> result;
        for (const RuleMatch& child : match.children) {
            if (rule_of(child) == R::typed_binder) result.push_back(typed_binder(child));
        }
        return result;
    }

    // Only a type of exactly one segment spelled "Timepoint" gets the special type. "A::Timepoint"
    // stays Named with the segments A and Timepoint.
    TypedBinder typed_binder(const RuleMatch& match) const {
        TypedBinder result;
        result.slot = binder_slot(require(child_with_rule(match, R::binder_slot), "typed_binder has a binder_slot"));
        const RuleMatch& type = require(child_with_rule(match, R::type_expr), "typed_binder has a type_expr");
        std::vector<std::string> segments;
        for (const RuleMatch& part : type.children) {
            if (rule_of(part) == R::ident) segments.push_back(ident(part));
        }
        if (segments.size() == 1 && segments.front() == "Timepoint") {
            result.ty = BinderType{BinderType::Timepoint{}};
        } else {
            result.ty = BinderType{BinderType::Named{std::move(segments)}};
        }
        return result;
    }
};

// ---- depth ----
// Each test recurses at most MAX_CONDITION_DEPTH + 1 frames deep: it gives up
// as soon as the limit is passed.

bool too_deep(const C& condition, std::size_t depth);
bool too_deep(const Term& term, std::size_t depth);

// Adds no level itself: each nested condition or term counts its own. Interval arguments cannot
// nest and are skipped.
bool too_deep(const std::vector<CallArg>& args, std::size_t depth) {
    for (const CallArg& arg : args) {
        if (const auto* inner = std::get_if<Box<C>>(&arg.value)) {
            if (too_deep(**inner, depth)) return true;
        } else if (const auto* value = std::get_if<Term>(&arg.value)) {
            if (too_deep(*value, depth)) return true;
        }
    }
    return false;
}

// A Sum or Count body is checked one level below the aggregate. Any other kind is read as a Call,
// and its arguments are checked instead.
bool too_deep(const Aggregate& aggregate, std::size_t depth) {
    if (++depth > MAX_CONDITION_DEPTH) return true;
    if (const auto* sum = std::get_if<Aggregate::Sum>(&aggregate.kind)) return too_deep(*sum->body, depth);
    if (const auto* count = std::get_if<Aggregate::Count>(&aggregate.kind)) return too_deep(*count->body, depth);
    return too_deep(std::get<Aggregate::Call>(aggregate.kind).args, depth);
}

// Only arrays and aggregate terms can nest. Every other term counts as a single level.
bool too_deep(const Term& term, std::size_t depth) {
    if (++depth > MAX_CONDITION_DEPTH) return true;
    if (const auto* array = std::get_if<Term::Array>(&term.value)) {
        for (const Term& element : array->elements) {
            if (too_deep(element, depth)) return true;
        }
    } else if (const auto* aggregate = std::get_if<Term::AggregateTerm>(&term.value)) {
        return too_deep(*aggregate->aggregate, depth);
    }
    return false;
}

// Field bindings add no level; each value is checked as a term at the caller's depth.
bool too_deep(const std::vector<NamedArg>& args, std::size_t depth) {
    for (const NamedArg& arg : args) {
        if (too_deep(arg.value, depth)) return true;
    }
    return false;
}

// Each node adds one level before its children are visited, and the walk stops with true once the
// count passes MAX_CONDITION_DEPTH. Leaves such as Tp and Sigil end the walk with false.
bool too_deep(const C& condition, std::size_t depth) {
    if (++depth > MAX_CONDITION_DEPTH) return true;
    return std::visit(
        [&](const auto& node) -> bool {
            using T = std::decay_t<decltype(node)>;
            // Binary forms check the left side first, and || skips the right side once the left is
            // already too deep.
            if constexpr (std::is_same_v<T, C::And> || std::is_same_v<T, C::Or> || std::is_same_v<T, C::Since>) {
                return too_deep(*node.left, depth) || too_deep(*node.right, depth);
            } else if constexpr (std::is_same_v<T, C::Not> || std::is_same_v<T, C::Formerly> ||
                                 std::is_same_v<T, C::Previous> || std::is_same_v<T, C::Exists>) {
                return too_deep(*node.body, depth);
            } else if constexpr (std::is_same_v<T, C::Predicate>) {
                return too_deep(node.args, depth);
            } else if constexpr (std::is_same_v<T, C::Compare>) {
                return too_deep(node.left, depth) || too_deep(node.right, depth);
            } else if constexpr (std::is_same_v<T, C::Call>) {
                return too_deep(node.args, depth);
            } else if constexpr (std::is_same_v<T, C::Refine>) {
                return too_deep(*node.base, depth) || too_deep(node.fields, depth);
            } else {
                return false;
            }
        },
        condition.kind);
}

}  // namespace

// The span covers the whole text, since no single node is blamed for the depth.
SpannedError condition_nesting_error(std::string_view text) {
    return SpannedError{fmt::format("temporal condition is nested too deeply (more than {} levels)",
                                    MAX_CONDITION_DEPTH),
                        0, text.size()};
}

// `failure` is checked before depth, so an out-of-range integer is reported even when the tree is
// also too deep. The count starts at 0 at the root.
std::expected<TemporalCondition, SpannedError> build_condition(const peg::RuleMatch& condition,
                                                               std::string_view text) {
    Reader reader(text);
    C result = reader.condition(condition);
    if (reader.failure) return std::unexpected(std::move(*reader.failure));
    if (too_deep(result, 0)) return std::unexpected(condition_nesting_error(text));
    return result;
}

// The same order of checks as build_condition, for a tree rooted at an agg_expr.
std::expected<Aggregate, SpannedError> build_aggregate(const peg::RuleMatch& agg_expr, std::string_view text) {
    Reader reader(text);
    Aggregate result = reader.aggregate(agg_expr);
    if (reader.failure) return std::unexpected(std::move(*reader.failure));
    if (too_deep(result, 0)) return std::unexpected(condition_nesting_error(text));
    return result;
}

namespace {

std::expected<TemporalCondition, SpannedError> read_condition(std::string_view text) {
    // Each `!` is a match of its own: a run that can never fit is refused
    // before it is parsed.
    if (bang_run_past(text, MAX_CONDITION_DEPTH)) return std::unexpected(condition_nesting_error(text));
    auto matches = TemporalGrammar::parse(TemporalRule::condition_entry, text);
    if (!matches) {
        // Any grammar rejection becomes a friendly message spanning the whole text; the caller
        // locates it.
        return std::unexpected(SpannedError{describe_temporal_parse_error(matches.error(), text), 0, text.size()});
    }
    if (matches->empty()) base::internal_error("condition_entry yields one pair");
    // The first match is the condition_entry. Its condition child is the tree to build.
    const RuleMatch* condition = child_with_rule(matches->front(), R::condition);
    if (!condition) base::internal_error("condition_entry contains a condition");
    return build_condition(*condition, text);
}

}  // namespace

// Hands read_condition and a not_read fallback over the whole text to read_nested, which decides
// which of the two produces the result.
std::expected<TemporalCondition, SpannedError> parse_condition(std::string_view text) {
    return read_nested(text, [&] { return read_condition(text); },
                       [&] { return not_read<TemporalCondition>(0, text.size()); });
}

}  // namespace kestrum
