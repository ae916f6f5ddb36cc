// The printer walks the tree with an explicit work list instead of recursion,
// so that no tree is too deep to print.
#include "cedar/printer.h"

#include <algorithm>
#include <unordered_set>
#include <fmt/format.h>

#include "base/escape.h"
#include "cedar/parser.h"
#include "base/utf8.h"

namespace cedar {

// A name prints without quotes only when it is an identifier and not a reserved word; otherwise it
// must be quoted.
bool prints_bare(std::string_view name) { return is_any_identifier(name) && !is_reserved_word(name); }

namespace {

// Operands of these kinds never need parentheses.
bool is_atom(const Expr& e) {
    switch (e.kind()) {
        case ExprKind::Lit: case ExprKind::Var: case ExprKind::Slot: case ExprKind::Set:
        case ExprKind::Record:
            return true;
        default:
            return false;
    }
}

// Declared ahead of its definition because prints_bare_first needs it.
std::string_view method_name(ExprKind k);

// Whether a first operand of kind `first` reads back bare under `parent`:
// a chain's links, and any method call on a method call.
bool prints_bare_first(ExprKind parent, ExprKind first) {
    const auto method = [](ExprKind k) { return !method_name(k).empty(); };
    // An isEmpty call whose receiver is itself one of the method kinds, as in
    // `a.contains(b).isEmpty()`, also qualifies even when continues_chain does not.
    return continues_chain(parent, first) || (parent == ExprKind::IsEmpty && method(first));
}

// Chains up to this many links print as Cedar prints them, one pair of
// parentheses per link, in trees up to CEDAR_FORM_MAX_DEPTH deep; longer
// chains, and every chain of a deeper tree, print flat. A tree then reads
// back within MAX_PARSE_NESTING: flat, it spends at most two reader levels
// per level of depth; in Cedar's form, at most 33 per level.
constexpr std::size_t MAX_PARENTHESIZED_CHAIN = 32;
// Fails the build if either constant changes so that a tree printed in Cedar's form could exceed
// the reader's nesting limit.
static_assert(CEDAR_FORM_MAX_DEPTH * (MAX_PARENTHESIZED_CHAIN + 1) < MAX_PARSE_NESTING);

// Operators carry their surrounding spaces; kinds that are not binary operators give an empty
// string.
std::string_view binary_op(ExprKind k) {
    switch (k) {
        case ExprKind::And: return " && ";
        case ExprKind::Or: return " || ";
        case ExprKind::Eq: return " == ";
        case ExprKind::Less: return " < ";
        case ExprKind::LessEq: return " <= ";
        case ExprKind::Add: return " + ";
        case ExprKind::Sub: return " - ";
        case ExprKind::Mul: return " * ";
        case ExprKind::In: return " in ";
        default: return "";
    }
}

// An empty result marks a kind that is not a method call, which prints_bare_first relies on.
std::string_view method_name(ExprKind k) {
    switch (k) {
        case ExprKind::Contains: return "contains";
        case ExprKind::ContainsAll: return "containsAll";
        case ExprKind::ContainsAny: return "containsAny";
        case ExprKind::IsEmpty: return "isEmpty";
        case ExprKind::GetTag: return "getTag";
        case ExprKind::HasTag: return "hasTag";
        default: return "";
    }
}

void append_name(std::string& out, std::string_view name) {
    if (prints_bare(name)) out += name;
    else append_quoted(out, name);
}

// Builds a double-quoted pattern literal: runs of ordinary characters are buffered as UTF-8 and
// escaped together, a wildcard prints as a bare star and a literal star as backslash-star, so `a`,
// wildcard, literal `*` gives "a*\*".
std::string pattern_text(const std::vector<PatternElem>& pattern) {
    std::string out = "\"";
    std::string chars;
    for (const auto& p : pattern) {
        if (p.wildcard) {
            // The buffer is flushed before each star so the escaped text keeps the pattern's
            // order.
            base::append_escape_debug(out, chars);
            chars.clear();
            out += '*';
        } else if (p.ch == U'*') {
            base::append_escape_debug(out, chars);
            chars.clear();
            out += "\\*";
        } else {
            base::append_utf8(chars, p.ch);
        }
    }
    // Flushes the characters that follow the last star.
    base::append_escape_debug(out, chars);
    out += '"';
    return out;
}

// One unit of pending output on the work stack: either a subtree to visit or literal text.
struct Item {
    const Expr* expr = nullptr;  // null: `text` is emitted as it is
    bool wrap = false;           // parenthesize unless an atom
    std::string text;
};

class Printer {
public:
    std::string run(const Expr& root) {
        // Trees deeper than CEDAR_FORM_MAX_DEPTH print every chain flat, keeping reader nesting
        // within the bound asserted above.
        all_flat_ = root.depth() > CEDAR_FORM_MAX_DEPTH;
        stack_.push_back({&root, false, {}});
        while (!stack_.empty()) {
            // The stack is last-in first-out, so each node's parts are pushed in reverse to come
            // out in printing order.
            Item item = std::move(stack_.back());
            stack_.pop_back();
            if (!item.expr) {
                out_ += item.text;
                continue;
            }
            visit(*item.expr, item.wrap);
        }
        return std::move(out_);
    }

private:
    // Parts of one node, in printing order; pushed reversed onto the stack.
    std::vector<Item> parts_;
    std::vector<Item> stack_;
    std::string out_;
    // The work stack holds raw pointers, so trees built during printing are owned here until run
    // finishes.
    std::vector<ExprPtr> keep_;  // trees made while printing
    std::unordered_set<const Expr*> flat_;  // links of long chains, printed flat
    bool all_flat_ = false;

    // Whether `e`'s first operand prints bare. Each chain is measured once
    // from its top, or, when short, at most MAX_PARENTHESIZED_CHAIN links
    // from each node.
    bool flat_link(const Expr& e) {
        // Past the depth limit, every link that can print bare does.
        if (all_flat_) return prints_bare_first(e.kind(), e.args()[0]->kind());
        if (flat_.contains(&e)) return true;
        std::vector<const Expr*> links{&e};
        // Walks down first operands while they continue the chain, stopping after
        // MAX_PARENTHESIZED_CHAIN + 1 entries, so a short chain costs at most its own length.
        while (links.size() <= MAX_PARENTHESIZED_CHAIN &&
               prints_bare_first(links.back()->kind(), links.back()->args()[0]->kind()))
            links.push_back(links.back()->args()[0].get());
        // If the walk stopped within MAX_PARENTHESIZED_CHAIN entries the chain keeps Cedar's form:
        // returning false makes the caller wrap the first operand in parentheses.
        if (links.size() <= MAX_PARENTHESIZED_CHAIN) return false;
        // Otherwise every link from e down to the chain's bottom is recorded, so visiting the
        // lower links later hits the cache instead of walking again.
        for (const Expr* link = &e; prints_bare_first(link->kind(), link->args()[0]->kind());
             link = link->args()[0].get())
            flat_.insert(link);
        return true;
    }

    void text(std::string t) { parts_.push_back({nullptr, false, std::move(t)}); }
    void node(const ExprPtr& e, bool wrap) { parts_.push_back({e.get(), wrap, {}}); }

    void visit(const Expr& e, bool wrap) {
        // A non-atom that must be wrapped is pushed again between its parentheses with wrap false,
        // so it is not wrapped a second time.
        if (wrap && !is_atom(e)) {
            stack_.push_back({nullptr, false, ")"});
            stack_.push_back({&e, false, {}});
            stack_.push_back({nullptr, false, "("});
            return;
        }
        // parts_ is shared scratch space, refilled for each node and moved onto the stack at the
        // end.
        parts_.clear();
        const auto& a = e.args();
        switch (e.kind()) {
            case ExprKind::Lit: {
                const auto* n = std::get_if<std::int64_t>(&e.literal());
                // Negative integers are parenthesized, so -5 prints as (-5).
                if (n && *n < 0) text(fmt::format("({})", *n));
                else text(to_string(e.literal()));
                break;
            }
            case ExprKind::Var: text(std::string(var_name(e.var()))); break;
            case ExprKind::Slot: text(std::string(slot_name(e.slot()))); break;
            case ExprKind::If:
                text("if ");
                node(a[0], true);
                text(" then ");
                node(a[1], true);
                text(" else ");
                node(a[2], true);
                break;
            case ExprKind::And: case ExprKind::Or: case ExprKind::Eq: case ExprKind::Less:
            case ExprKind::LessEq: case ExprKind::Add: case ExprKind::Sub: case ExprKind::Mul:
            case ExprKind::In:
                // The first operand goes bare only as a link of a flat chain; the right operand is
                // wrapped unless an atom, so `a - (b - c)` keeps its grouping.
                node(a[0], !flat_link(e));
                text(std::string(binary_op(e.kind())));
                node(a[1], true);
                break;
            case ExprKind::Not:
                text("!");
                node(a[0], true);
                break;
            case ExprKind::Neg:
                // Negation supplies its own parentheses, so the operand is pushed unwrapped and `a
                // + b` prints as -(a + b).
                text("-(");
                node(a[0], false);
                text(")");
                break;
            case ExprKind::Contains: case ExprKind::ContainsAll: case ExprKind::ContainsAny:
            case ExprKind::GetTag: case ExprKind::HasTag: case ExprKind::IsEmpty:
                node(a[0], !flat_link(e));
                text(fmt::format(".{}(", method_name(e.kind())));
                // A call with only its receiver prints empty parentheses.
                if (a.size() > 1) node(a[1], false);
                text(")");
                break;
            case ExprKind::GetAttr: {
                node(a[0], true);
                std::string t;
                // An attribute that is not a bare name prints in index form, as in x["a b"].
                if (prints_bare(e.attr())) {
                    t = ".";
                    t += e.attr();
                } else {
                    t = "[";
                    append_quoted(t, e.attr());
                    t += "]";
                }
                text(std::move(t));
                break;
            }
            case ExprKind::Has: {
                const auto& path = e.path();
                // For example the path a, "b c" becomes `e has a && e.a has "b c"`.
                if (path.size() > 1 && !std::all_of(path.begin(), path.end(), prints_bare)) {
                    // A dotted path can only hold identifiers: print the
                    // equivalent chain `e has a && e.a has b ...` instead.
                    ExprPtr chain = Expr::has(a[0], path[0], {}, e.loc());
                    // prefix grows by one attribute access per step, so the i-th test checks
                    // path[i] on the value reached through the first i names.
                    ExprPtr prefix = a[0];
                    for (std::size_t i = 1; i < path.size(); ++i) {
                        prefix = Expr::get_attr(prefix, path[i - 1], e.loc());
                        chain = Expr::and_node(chain, Expr::has(prefix, path[i], {}, e.loc()), e.loc());
                    }
                    keep_.push_back(chain);
                    node(chain, false);
                    break;
                }
                node(a[0], true);
                std::string t = " has ";
                // A single name may be quoted; a dotted path reaches here only when every name
                // prints bare, so it is joined as is.
                if (path.size() == 1) append_name(t, path[0]);
                else
                    for (std::size_t i = 0; i < path.size(); ++i) {
                        if (i) t += '.';
                        t += path[i];
                    }
                text(std::move(t));
                break;
            }
            case ExprKind::Like:
                node(a[0], true);
                text(" like " + pattern_text(e.pattern()));
                break;
            case ExprKind::Is:
                node(a[0], true);
                text(" is " + e.entity_type().to_string());
                break;
            case ExprKind::IsIn:
                node(a[0], true);
                text(" is " + e.entity_type().to_string() + " in ");
                node(a[1], true);
                break;
            case ExprKind::Set:
                text("[");
                for (std::size_t i = 0; i < a.size(); ++i) {
                    if (i) text(", ");
                    node(a[i], false);
                }
                text("]");
                break;
            case ExprKind::Record: {
                text("{");
                for (std::size_t i = 0; i < a.size(); ++i) {
                    std::string key = i ? ", " : "";
                    append_name(key, e.keys()[i]);
                    key += ": ";
                    text(std::move(key));
                    node(a[i], false);
                }
                text("}");
                break;
            }
            case ExprKind::ExtCall: {
                const std::string name = e.function_name().to_string();
                std::size_t first = 0;
                // Non-constructor extension functions with arguments print as methods on their
                // first argument, as in a.name(b); constructors and calls without arguments print
                // as name(args).
                if (!is_extension_constructor(e.function()) && !a.empty()) {
                    node(a[0], true);
                    text("." + name + "(");
                    first = 1;
                } else {
                    text(name + "(");
                }
                for (std::size_t i = first; i < a.size(); ++i) {
                    if (i > first) text(", ");
                    node(a[i], false);
                }
                text(")");
                break;
            }
        }
        for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) stack_.push_back(std::move(*it));
    }
};

}  // namespace

// A fresh Printer per call, so no flat cache or kept trees carry over between expressions.
std::string to_cedar(const Expr& expr) { return Printer().run(expr); }

std::string to_cedar(const PolicyParts& p) {
    std::string out;
    // Each annotation goes on its own line as @key("value"), with the value quoted.
    for (const auto& [key, value] : p.annotations) {
        out += '@';
        out += key;
        out += '(';
        append_quoted(out, value);
        out += ")\n";
    }
    out += effect_name(p.effect);
    out += "(\n  ";
    out += to_string(p.principal, "principal");
    out += ",\n  ";
    out += to_string(p.action);
    out += ",\n  ";
    out += to_string(p.resource, "resource");
    // The when clause is printed even when the condition is the literal true.
    out += "\n) when {\n  ";
    out += to_cedar(*p.condition);
    out += "\n};";
    return out;
}

std::string to_cedar(const Template& t) { return to_cedar(t.parts()); }
std::string to_cedar(const Policy& p) { return to_cedar(p.parts()); }

std::string to_cedar(const PolicySet& set) {
    std::string out;
    for (const auto& p : set.policies()) {
        // Policies are separated by a single newline, with none after the last.
        if (!out.empty()) out += '\n';
        out += to_cedar(p);
    }
    return out;
}

}  // namespace cedar
