// Operands read as signed sums of patterns (see signed_patterns.h).
#include "authorize/signed_patterns.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <variant>

#include "authorize/window_summaries.h"

namespace kestrum::summaries {
namespace {

using C = TemporalCondition;
using Mask = std::uint64_t;  // the predicates of a product, one bit each
static_assert(MAX_OPERAND_PREDICATES < 64);
using Polynomial = std::map<Mask, std::int64_t>;  // product to its coefficient, none 0

bool binds_a_variable(const C::Predicate& predicate) {
    return std::ranges::any_of(predicate.args, [](const NamedArg& arg) {
        return std::holds_alternative<Term::Variable>(arg.value.value);
    });
}

// The product of the predicates in `mask` as one pattern; nullopt when no
// event can match them all.
std::optional<Pattern> merged(const std::vector<Pattern>& atoms, Mask mask) {
    Pattern out;
    for (std::size_t k = 0; k < atoms.size(); ++k) {
        if ((mask >> k & 1) == 0) continue;
        const Pattern& atom = atoms[k];
        if (out.predicate == nullptr) {
            out.predicate = atom.predicate;
        } else if (!same_event(*out.predicate, *atom.predicate)) {
            return std::nullopt;
        }
        for (const auto& [path, value] : atom.constants) {
            for (const auto& [kept_path, kept] : out.constants) {
                if (*kept_path == *path && !values_equal(kept, value)) return std::nullopt;
            }
            out.constants.emplace_back(path, value);
        }
        out.present.insert(out.present.end(), atom.present.begin(), atom.present.end());
        out.keyed.insert(out.keyed.end(), atom.keyed.begin(), atom.keyed.end());
        if (atom.bound_path != nullptr) out.bound_path = atom.bound_path;
    }
    return out;
}

class Reader {
public:
    explicit Reader(const std::string* variable) : variable_(variable) {}

    // The polynomial of `c`; `conjunct` when every operator above it is `&&`.
    std::optional<Polynomial> read(const C& c, bool conjunct, int depth) {
        if (depth > MAX_SUMMARY_DEPTH) return std::nullopt;
        if (const auto* predicate = std::get_if<C::Predicate>(&c.kind)) return atom(*predicate, conjunct);
        if (const auto* n = std::get_if<C::And>(&c.kind)) {
            auto left = read(*n->left, conjunct, depth + 1);
            if (!left) return std::nullopt;
            auto right = read(*n->right, conjunct, depth + 1);
            if (!right) return std::nullopt;
            return product(*left, *right);
        }
        if (const auto* o = std::get_if<C::Or>(&c.kind)) {
            auto left = read(*o->left, false, depth + 1);
            if (!left) return std::nullopt;
            auto right = read(*o->right, false, depth + 1);
            if (!right) return std::nullopt;
            auto both = product(*left, *right);
            if (!both) return std::nullopt;
            auto either = plus(*left, *right, 1);
            if (!either) return std::nullopt;
            return plus(*either, *both, -1);
        }
        if (const auto* negation = std::get_if<C::Not>(&c.kind)) {
            auto body = read(*negation->body, false, depth + 1);
            if (!body) return std::nullopt;
            return plus(Polynomial{{0, 1}}, *body, -1);
        }
        return std::nullopt;
    }

    const std::vector<Pattern>& atoms() const { return atoms_; }
    bool bound() const { return bound_; }

private:
    std::optional<Polynomial> atom(const C::Predicate& predicate, bool conjunct) {
        if (atoms_.size() == MAX_OPERAND_PREDICATES) return std::nullopt;
        const bool binds = binds_a_variable(predicate);
        // The bound field must be read at every event counted: one conjunct
        // of the whole operand binds it, once.
        if (binds && (variable_ == nullptr || !conjunct || bound_)) return std::nullopt;
        auto pattern = read_pattern(predicate, binds ? variable_ : nullptr);
        if (!pattern) return std::nullopt;
        bound_ = bound_ || binds;
        atoms_.push_back(*std::move(pattern));
        return Polynomial{{Mask{1} << (atoms_.size() - 1), 1}};
    }

    static std::optional<Polynomial> checked(Polynomial p) {
        if (p.size() > MAX_SIGNED_PATTERNS) return std::nullopt;
        return p;
    }

    static std::optional<Polynomial> plus(Polynomial p, const Polynomial& q, std::int64_t sign) {
        for (const auto& [mask, coefficient] : q) {
            if ((p[mask] += sign * coefficient) == 0) p.erase(mask);
        }
        return checked(std::move(p));
    }

public:
    // A predicate's value times itself is itself: products are unions of
    // bits. A product no event matches is 0 and is left out as it is made,
    // so that an event's pin (a disjunction over every action and kind)
    // costs one term per action and kind, not one per set of them.
    std::optional<Polynomial> product(const Polynomial& p, const Polynomial& q) const {
        Polynomial out;
        for (const auto& [a, x] : p) {
            for (const auto& [b, y] : q) {
                if ((a | b) != a && (a | b) != b && !merged(atoms_, a | b)) continue;
                if ((out[a | b] += x * y) == 0) out.erase(a | b);
            }
        }
        return checked(std::move(out));
    }

private:

    const std::string* variable_;
    std::vector<Pattern> atoms_;
    bool bound_ = false;
};

// A predicate of a disjunct, or its negation.
struct Literal {
    const C::Predicate* predicate;
    bool holds;
};
using Disjunctive = std::vector<std::vector<Literal>>;  // an `||` of `&&`s

// `c` (negated when `negated`) in disjunctive form, negations pushed down to
// the predicates. No predicate under a `!` may bind a variable: a negation
// binds none, so `!(!a(k) && !b(k))` is not `a(k) || b(k)`.
std::optional<Disjunctive> disjunctive(const C& c, bool negated, bool under_not, int depth) {
    if (depth > MAX_SUMMARY_DEPTH) return std::nullopt;
    if (const auto* predicate = std::get_if<C::Predicate>(&c.kind)) {
        if (under_not && binds_a_variable(*predicate)) return std::nullopt;
        return Disjunctive{{Literal{predicate, !negated}}};
    }
    if (const auto* negation = std::get_if<C::Not>(&c.kind)) return disjunctive(*negation->body, !negated, true, depth + 1);
    const auto* n = std::get_if<C::And>(&c.kind);
    const auto* o = std::get_if<C::Or>(&c.kind);
    if (n == nullptr && o == nullptr) return std::nullopt;
    auto left = disjunctive(n != nullptr ? *n->left : *o->left, negated, under_not, depth + 1);
    if (!left) return std::nullopt;
    auto right = disjunctive(n != nullptr ? *n->right : *o->right, negated, under_not, depth + 1);
    if (!right) return std::nullopt;
    if ((o != nullptr) != negated) {  // a union
        if (left->size() + right->size() > MAX_SIGNED_PATTERNS) return std::nullopt;
        left->insert(left->end(), right->begin(), right->end());
        return left;
    }
    if (left->size() * right->size() > MAX_SIGNED_PATTERNS) return std::nullopt;
    Disjunctive out;
    for (const auto& a : *left) {
        for (const auto& b : *right) {
            if (a.size() + b.size() > MAX_OPERAND_PREDICATES) return std::nullopt;
            out.push_back(a);
            out.back().insert(out.back().end(), b.begin(), b.end());
        }
    }
    return out;
}

// The disjunct of a conjunction of literals; nullopt when it is not of the
// shape `distinct_disjuncts` reads, none when no event matches it.
std::optional<std::optional<Disjunct>> disjunct_of(const std::vector<Literal>& literals, const std::string& variable) {
    std::vector<Pattern> atoms;
    bool bound = false;
    for (const Literal& literal : literals) {
        if (!literal.holds) continue;
        const bool binds = binds_a_variable(*literal.predicate);
        if (binds && bound) return std::nullopt;
        auto pattern = read_pattern(*literal.predicate, binds ? &variable : nullptr);
        if (!pattern) return std::nullopt;
        bound = bound || binds;
        atoms.push_back(*std::move(pattern));
    }
    if (!bound) return std::nullopt;
    auto pattern = merged(atoms, (Mask{1} << atoms.size()) - 1);
    if (!pattern) return std::optional<Disjunct>{};
    Disjunct out{*std::move(pattern), {}};
    for (const Literal& literal : literals) {
        // A predicate of another action or kind holds at none of the disjunct's events: its negation at all.
        if (literal.holds || !same_event(*literal.predicate, *out.pattern.predicate)) continue;
        auto negated = read_pattern(*literal.predicate, nullptr);
        if (!negated) return std::nullopt;
        // A field compared with a term as the disjunct compares it (a pin, as
        // a compile puts it in every predicate) holds at every event the
        // disjunct counts for the decided event. Another would differ from
        // one decided event to the next.
        for (const auto& [path, term] : negated->keyed) {
            if (std::ranges::none_of(out.pattern.keyed, [&](const auto& k) { return *k.first == *path && *k.second == *term; })) {
                return std::nullopt;
            }
        }
        negated->keyed.clear();
        out.unless.push_back(*std::move(negated));
    }
    // The keyed fields in one order, once each, so that disjuncts compare.
    auto& keyed = out.pattern.keyed;
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return *a.first < *b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const auto& a, const auto& b) { return *a.first == *b.first && *a.second == *b.second; }),
                keyed.end());
    return std::optional<Disjunct>{std::move(out)};
}

}  // namespace

bool same_event(const TemporalCondition::Predicate& a, const TemporalCondition::Predicate& b) {
    return a.action_id == b.action_id && a.event_kind == b.event_kind && a.action_path == b.action_path;
}

std::optional<std::vector<SignedPattern>> signed_patterns(const TemporalCondition& operand,
                                                          const std::string* variable) {
    const TemporalCondition* conjuncts[] = {&operand};
    return signed_patterns(conjuncts, variable);
}

std::optional<std::vector<SignedPattern>> signed_patterns(std::span<const TemporalCondition* const> conjuncts,
                                                          const std::string* variable) {
    Reader reader(variable);
    std::optional<Polynomial> polynomial = Polynomial{{0, 1}};
    for (const TemporalCondition* conjunct : conjuncts) {
        auto factor = reader.read(*conjunct, true, 0);
        if (!factor) return std::nullopt;
        polynomial = reader.product(*polynomial, *factor);
        if (!polynomial) return std::nullopt;
    }
    if (reader.bound() != (variable != nullptr)) return std::nullopt;
    std::vector<SignedPattern> out;
    for (const auto& [mask, coefficient] : *polynomial) {
        if (auto pattern = merged(reader.atoms(), mask)) out.push_back({coefficient, *std::move(pattern)});
    }
    return out;
}

std::optional<std::vector<SignedPattern>> conjoined_patterns(const TemporalCondition& operand,
                                                             const std::string* variable) {
    const C* c = &operand;
    while (const auto* n = std::get_if<C::And>(&c->kind)) {
        if (!std::holds_alternative<C::Predicate>(n->right->kind)) return std::nullopt;
        c = n->left.get();
    }
    if (!std::holds_alternative<C::Predicate>(c->kind)) return std::nullopt;
    // One product, with coefficient 1, or none when its predicates conflict.
    return signed_patterns(operand, variable);
}

std::optional<std::vector<Disjunct>> distinct_disjuncts(const TemporalCondition& operand, const std::string& variable) {
    auto literals = disjunctive(operand, false, false, 0);
    if (!literals) return std::nullopt;
    std::vector<Disjunct> out;
    for (const std::vector<Literal>& conjunction : *literals) {
        auto disjunct = disjunct_of(conjunction, variable);
        if (!disjunct) return std::nullopt;
        if (*disjunct) out.push_back(**std::move(disjunct));
    }
    if (out.empty()) return out;
    const KeyedFields& keyed = out.front().pattern.keyed;
    for (const Disjunct& d : out) {
        if (!std::ranges::equal(d.pattern.keyed, keyed, [](const auto& a, const auto& b) {
                return *a.first == *b.first && *a.second == *b.second;
            })) {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace kestrum::summaries
