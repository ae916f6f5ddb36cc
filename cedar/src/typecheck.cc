// The strict typing rules. Booleans have singleton types True and False so
// that short-circuiting is followed: the operand that can never run is not
// checked. Capabilities (facts that `e has f` or `e.hasTag(k)` established)
// are keyed by the text of the expression and flow through `&&`, `||` and
// `if`; reading an optional attribute or a tag needs one.
#include "typecheck.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <utility>

#include "base/brief.h"
#include "base/escape.h"
#include "base/internal_error.h"
#include "cedar/printer.h"

namespace cedar::typecheck {

using K = Type::Kind;

// Builds a Type with only its kind set; every other field keeps its default, so entity name,
// extension name, element and attributes stay empty.
Type make(K kind) {
    Type t;
    t.kind = kind;
    return t;
}

// The source location is cleared so that the type carries only the name, not where that name was
// written in a policy.
Type entity_type(EntityType name) {
    Type t = make(K::Entity);
    t.entity = std::move(name);
    t.entity.loc = {};
    return t;
}

Type extension_type(std::string name) {
    Type t = make(K::Extension);
    t.extension = std::move(name);
    return t;
}

// The element is held through a shared pointer to const, so copies of a set type share one element
// type.
Type set_of(Type element) {
    Type t = make(K::Set);
    t.element = std::make_shared<const Type>(std::move(element));
    return t;
}

// Gives the text that messages show for a type. A record lists its attributes in map order, each
// followed by a comma, with `?` after optional names: required `a: Long` and optional `b: String`
// print as `{a: Long,b?: String,}`.
std::string to_string(const Type& t) {
    switch (t.kind) {
        case K::True: return "__cedar::internal::True";
        case K::False: return "__cedar::internal::False";
        case K::Bool: return "Bool";
        case K::Long: return "Long";
        case K::String: return "String";
        // Without a name or element: any entity, any set, any record, as the
        // expected types of messages name them.
        case K::Entity: return t.entity.basename.str().empty() ? "__cedar::internal::AnyEntity" : t.entity.to_string();
        case K::Extension: return t.extension;
        // A set with no element type prints as a set of the internal Any.
        case K::Set: return "Set<" + (t.element ? to_string(*t.element) : std::string("__cedar::internal::Any")) + ">";
        case K::Record: {
            // A record with no attribute map prints as the internal open record.
            if (!t.attrs) return "__cedar::internal::OpenRecord{}";
            std::string out = "{";
            for (const auto& [name, a] : *t.attrs)
                out += fmt::format("{}{}: {},", name, a.required ? "" : "?", to_string(*a.type));
            return out + "}";
        }
    }
    return "";
}

// Structural equality. True, False, Bool, Long and String have no further data, so for them equal
// kinds are enough.
bool same_type(const Type& a, const Type& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case K::Entity: return a.entity == b.entity;
        case K::Extension: return a.extension == b.extension;
        // Both element pointers are dereferenced, so both sets must carry an element type.
        case K::Set: return same_type(*a.element, *b.element);
        case K::Record: {
            // Records built from one schema record share the map that record_attrs caches, so
            // equal pointers settle the question without walking the attributes.
            if (a.attrs == b.attrs) return true;
            if (a.attrs->size() != b.attrs->size() || a.open != b.open) return false;
            // Sizes already match, so the two maps are walked in step, comparing name,
            // requiredness and type pair by pair.
            for (auto i = a.attrs->begin(), j = b.attrs->begin(); i != a.attrs->end(); ++i, ++j)
                if (i->first != j->first || i->second.required != j->second.required ||
                    !same_type(*i->second.type, *j->second.type))
                    return false;
            return true;
        }
        default: return true;
    }
}

namespace {

// A fixed order of kinds, used only by compare_types to order types of different kinds.
int kind_rank(K kind) {
    switch (kind) {
        case K::True: return 0;
        case K::False: return 1;
        case K::Bool: return 2;
        case K::Long: return 3;
        case K::String: return 4;
        case K::Entity: return 5;
        case K::Set: return 6;
        case K::Record: return 7;
        case K::Extension: return 8;
    }
    return 9;
}

// <0, 0, >0 as `a` orders before, with or after `b`.
int compare_types(const Type& a, const Type& b) {
    // Different kinds order by rank alone: Long (3) against String (4) gives -1, so Long sorts
    // first.
    if (a.kind != b.kind) return kind_rank(a.kind) - kind_rank(b.kind);
    // Three-way comparison built from operator< only.
    auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
    switch (a.kind) {
        case K::Entity: {
            // Entity types order by basename first, then path element by element, then shorter
            // path first. `User` against `A::User` ties on basename and shares no path elements,
            // so the one with the empty path sorts first.
            if (int c = cmp(a.entity.basename.str(), b.entity.basename.str())) return c;
            const auto& pa = a.entity.path;
            const auto& pb = b.entity.path;
            for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
                if (int c = cmp(pa[i].str(), pb[i].str())) return c;
            return cmp(pa.size(), pb.size());
        }
        case K::Extension: return cmp(a.extension, b.extension);
        case K::Set:
            // A set without an element type sorts before one with an element type; two without
            // compare equal.
            if (!a.element || !b.element) return cmp(a.element != nullptr, b.element != nullptr);
            return compare_types(*a.element, *b.element);
        case K::Record: {
            // A record without an attribute map sorts first. Otherwise attributes compare pair by
            // pair on name, then type, then requiredness (optional before required), and a record
            // whose attributes are a prefix of the other's sorts first.
            if (!a.attrs || !b.attrs) return cmp(a.attrs != nullptr, b.attrs != nullptr);
            auto i = a.attrs->begin(), j = b.attrs->begin();
            for (; i != a.attrs->end() && j != b.attrs->end(); ++i, ++j) {
                if (int c = cmp(i->first, j->first)) return c;
                if (int c = compare_types(*i->second.type, *j->second.type)) return c;
                if (int c = cmp(i->second.required, j->second.required)) return c;
            }
            return cmp(a.attrs->size(), b.attrs->size());
        }
        // Remaining kinds carry no data beyond the kind, so they compare equal.
        default: return 0;
    }
}

}  // namespace

// A strict weak order over compare_types, as std::sort and the dedup in incompatible need.
bool type_less(const Type& a, const Type& b) { return compare_types(a, b) < 0; }

// Joins two types into one that covers both, or returns no type and a hint for the message. Only
// booleans widen: True with False gives Bool, True with True stays True. Sets join their elements,
// records join attribute by attribute, and every other pair must be exactly equal.
Lub lub(const Type& a, const Type& b) {
    if (a.is_boolean() && b.is_boolean()) return {a.kind == b.kind ? a : make(K::Bool), {}};
    if (a.kind == K::Set && b.kind == K::Set) {
        // Both element pointers are dereferenced, so both sets must carry element types.
        Lub e = lub(*a.element, *b.element);
        // The hint from the failing element join is passed up unchanged.
        if (!e.type) return e;
        return {set_of(std::move(*e.type)), {}};
    }
    if (a.kind == K::Entity && b.kind == K::Entity) {
        if (a.entity == b.entity) return {a, {}};
        return {std::nullopt, "Different entity types are never compatible even when their attributes would be compatible"};
    }
    if ((a.kind == K::Entity && b.kind == K::Record) || (a.kind == K::Record && b.kind == K::Entity))
        return {std::nullopt, "Entity and record types are never compatible even when their attributes would be compatible"};
    if (a.kind == K::Record && b.kind == K::Record) {
        if (a.attrs == b.attrs) return {a, {}};
        // The maps must hold the same names in the same iteration order; a name missing on either
        // side ends the join with the hint.
        if (a.attrs->size() != b.attrs->size() ||
            !std::equal(a.attrs->begin(), a.attrs->end(), b.attrs->begin(),
                        [](const auto& x, const auto& y) { return x.first == y.first; }))
            return {std::nullopt, "Compatible record types must have exactly the same attributes"};
        auto attrs = std::make_shared<AttrMap>();
        for (auto i = a.attrs->begin(), j = b.attrs->begin(); i != a.attrs->end(); ++i, ++j) {
            if (i->second.required != j->second.required)
                return {std::nullopt,
                        "Corresponding attributes of compatible record types must have the same optionality, either "
                        "both being required or both being optional"};
            // Attribute types join recursively: `{a: True}` with `{a: False}` gives `{a: Bool}`,
            // while `{a: Long}` with `{a: String}` fails with the inner hint.
            Lub e = lub(*i->second.type, *j->second.type);
            if (!e.type) return e;
            attrs->emplace(i->first, AttrType{std::make_shared<const Type>(std::move(*e.type)), i->second.required});
        }
        Type t = make(K::Record);
        t.attrs = std::move(attrs);
        // The joined record is open when either input is open.
        t.open = a.open || b.open;
        return {std::move(t), {}};
    }
    if (same_type(a, b)) return {a, {}};
    return {std::nullopt, "Types must be exactly equal to be compatible"};
}

// The capability that `expr has attr` establishes. Tag capabilities use a different separator
// character, so the two kinds of key never coincide for one expression.
std::string attr_cap(std::string_view expr_key, std::string_view attr) {
    return fmt::format("{}\x1f{}", expr_key, attr);
}

std::string tag_cap(std::string_view expr_key, std::string_view tag_key) {
    return fmt::format("{}\x1e{}", expr_key, tag_key);
}

// Levenshtein distance kept in a single row of length |b|+1; each cell is the cheapest insert,
// delete or substitute. For "ab" against "b" the result is 1: one deletion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // `diag` holds the previous row's value at column j-1, read before that cell is
        // overwritten.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            // The three terms are deletion (cell above), insertion (cell to the left) and
            // substitution, which is free when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Picks the candidate nearest to `key`. Ties keep the earliest candidate because only a strictly
// smaller distance replaces it, and there is no distance limit, so any non-empty list yields a
// suggestion. An empty list yields none.
std::optional<std::string> did_you_mean(std::string_view key, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    std::size_t best_d = 0;
    for (const auto& c : candidates) {
        std::size_t d = edit_distance(key, c);
        if (!best || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    if (!best) return std::nullopt;
    return fmt::format("did you mean `{}`?", *best);
}

namespace {

using Caps = std::set<std::string>;

// Set union, used where capabilities from both sides hold together, as in `&&`.
Caps unite(const Caps& a, const Caps& b) {
    Caps out = a;
    out.insert(b.begin(), b.end());
    return out;
}

// std::set keeps its keys sorted, which std::set_intersection requires. Used where only
// capabilities holding on every path survive.
Caps intersect(const Caps& a, const Caps& b) {
    Caps out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// Joins the expected types as "A, or B, or C"; a single type prints alone.
std::string expected_list(const std::vector<Type>& expected) {
    std::string out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", or ";
        out += to_string(expected[i]);
    }
    return out;
}

// Both boolean singletons map to Bool, so a message says "expected Bool" rather than naming True
// or False.
Type kind_type(K kind) {
    switch (kind) {
        case K::True: case K::False: return make(K::Bool);
        default: return make(kind);
    }
}

// The signature of an extension function: argument types (receiver first)
// and result.
struct Signature {
    std::vector<Type> args;
    Type result;
};

// The fixed table of extension functions: argument types with the receiver first, and the result.
// Every function not listed here falls back to no arguments and a Bool result.
Signature signature(ExtFn fn) {
    const Type dec = extension_type("decimal"), ip = extension_type("ipaddr"), dt = extension_type("datetime"),
               dur = extension_type("duration"), boolean = make(K::Bool), str = make(K::String), lng = make(K::Long);
    switch (fn) {
        case ExtFn::Decimal: return {{str}, dec};
        case ExtFn::LessThan: case ExtFn::LessThanOrEqual: case ExtFn::GreaterThan:
        case ExtFn::GreaterThanOrEqual: return {{dec, dec}, boolean};
        case ExtFn::Ip: return {{str}, ip};
        case ExtFn::IsIpv4: case ExtFn::IsIpv6: case ExtFn::IsLoopback: case ExtFn::IsMulticast:
            return {{ip}, boolean};
        case ExtFn::IsInRange: return {{ip, ip}, boolean};
        case ExtFn::Datetime: return {{str}, dt};
        case ExtFn::Duration: return {{str}, dur};
        case ExtFn::Offset: return {{dt, dur}, dt};
        case ExtFn::DurationSince: return {{dt, dt}, dur};
        case ExtFn::ToDate: return {{dt}, dt};
        case ExtFn::ToTime: return {{dt}, dur};
        case ExtFn::ToMilliseconds: case ExtFn::ToSeconds: case ExtFn::ToMinutes: case ExtFn::ToHours:
        case ExtFn::ToDays: return {{dur}, lng};
    }
    return {{}, boolean};
}

// Why a constructor text is refused, as the messages name the type; the
// text is shown debug-quoted (`"1.2.3"`).
std::optional<std::string> constructor_refusal(ExtFn fn, std::string_view text) {
    // Only the four constructors parse their text; `what` stays null when the parse succeeds, and
    // every other function gets no refusal.
    const char* what = nullptr;
    switch (fn) {
        case ExtFn::Decimal: what = parse_decimal(text) ? nullptr : "a decimal value"; break;
        case ExtFn::Ip: what = parse_ipaddr(text) ? nullptr : "IP address"; break;
        case ExtFn::Datetime: what = parse_datetime(text) ? nullptr : "a datetime value"; break;
        case ExtFn::Duration: what = parse_duration(text) ? nullptr : "a duration value"; break;
        default: break;
    }
    if (!what) return std::nullopt;
    return fmt::format("Failed to parse as {}: `{}`", what, base::quoted_debug(base::brief(text)));
}

}  // namespace

// Entry point. It stores the environment and the error sink that every later check reads, then
// requires the whole condition to be boolean, starting with no capabilities.
std::optional<Type> Checker::check_policy(const Expr& expr, const Environment& env, ErrorSink& sink) {
    env_ = &env;
    sink_ = &sink;
    return expect(expr, {}, {K::Bool});
}

// Reports an UnexpectedType error with the expected types joined by expected_list. An empty help
// text becomes no help at all.
void Checker::unexpected(const Expr& at, const Type& seen, const std::vector<Type>& expected,
                         std::string_view help) {
    report(ValidationErrorKind::UnexpectedType, at.loc(),
                  fmt::format("unexpected type: expected {} but saw {}", expected_list(expected), to_string(seen)),
                  help.empty() ? std::nullopt : std::optional<std::string>(help));
}

// The types are sorted and duplicates removed so the message is stable. {String, Long, String}
// becomes "the types Long and String are not compatible"; three types read "A, B, and C".
void Checker::incompatible(const Expr& at, std::vector<Type> types, std::string_view operands,
                           std::string_view hint) {
    std::sort(types.begin(), types.end(), type_less);
    types.erase(std::unique(types.begin(), types.end(),
                            [](const Type& a, const Type& b) { return compare_types(a, b) == 0; }),
                types.end());
    std::string list;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i) list += types.size() == 2 ? " and " : i + 1 == types.size() ? ", and " : ", ";
        list += to_string(types[i]);
    }
    report(ValidationErrorKind::IncompatibleTypes, at.loc(),
                  fmt::format("the types {} are not compatible", list),
                  fmt::format("{} must have compatible types. {}", operands, hint));
}

// Checks `e` and then applies require to the result.
std::optional<Type> Checker::expect(const Expr& e, const Caps& caps, const std::vector<K>& expected,
                                    std::string_view help) {
    return require(e, check(e, caps), expected, help);
}

// An untyped result means an error was already reported below, so nothing more is said. Expecting
// Bool accepts True, False and Bool.
std::optional<Type> Checker::require(const Expr& e, const Typed& t, const std::vector<K>& expected,
                                     std::string_view help) {
    if (!t.type) return std::nullopt;
    for (K k : expected) {
        if (k == K::Bool ? t.type->is_boolean() : t.type->kind == k) return t.type;
    }
    // The message names kinds, not full types: expecting Entity or Record prints the internal
    // AnyEntity and OpenRecord{} names.
    std::vector<Type> names;
    for (K k : expected) names.push_back(kind_type(k));
    unexpected(e, *t.type, names, help);
    return std::nullopt;
}

// Gives a canonical text for an expression, cached per node address in keys_, so two separately
// written copies of one expression such as `principal.a` yield the same capability keys.
const std::string& Checker::key(const Expr& root) {
    // A root keyed before returns its cached text.
    if (auto it = keys_.find(&root); it != keys_.end()) return it->second;
    // Written in one pass with an explicit stack, since operands may be long
    // chains; a null node stands for its text.
    struct Item {
        const Expr* e;
        std::string_view text;
    };
    std::string k;
    std::vector<Item> stack{{&root, {}}};
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (!item.e) {
            k += item.text;
            continue;
        }
        const Expr& e = *item.e;
        // A subexpression keyed earlier reuses its cached text whole instead of being walked
        // again.
        if (&e != &root) {
            if (auto it = keys_.find(&e); it != keys_.end()) {
                k += it->second;
                continue;
            }
        }
        switch (e.kind()) {
            // Literals, variables and slots have no operands; `continue` skips pushing a closing
            // parenthesis for them.
            case ExprKind::Lit: k += "L" + cedar::to_string(e.literal()); continue;
            case ExprKind::Var: k += var_name(e.var()); continue;
            case ExprKind::Slot: k += slot_name(e.slot()); continue;
            // An attribute read becomes `(.` plus the quoted name, then its operand, then `)`. For
            // `principal.level` that is `(."level" ` followed by the variable's name and `)`.
            // check_has builds the same form for its nested keys, so the two agree.
            case ExprKind::GetAttr: k += fmt::format("(.{}", cedar::quoted(e.attr())); break;
            default: {
                // Other nodes open with the numeric value of their kind, then any data the node
                // carries besides its operands.
                k += fmt::format("({}", static_cast<int>(e.kind()));
                switch (e.kind()) {
                    case ExprKind::Has:
                    case ExprKind::Record:
                        for (const auto& n : e.path()) k += " " + cedar::quoted(n);
                        break;
                    case ExprKind::Like:
                        for (const auto& p : e.pattern())
                            k += p.wildcard ? std::string("*") : fmt::format("{:x},", static_cast<unsigned>(p.ch));
                        break;
                    case ExprKind::Is: case ExprKind::IsIn: k += " " + e.entity_type().to_string(); break;
                    case ExprKind::ExtCall: k += " " + std::string(extension_function_name(e.function())); break;
                    default: break;
                }
            }
        }
        // The closing parenthesis is pushed first and the operands in reverse, each above a space,
        // so popping emits " a0 a1)" in source order.
        stack.push_back({nullptr, ")"});
        for (auto it = e.args().rbegin(); it != e.args().rend(); ++it) {
            stack.push_back({it->get(), {}});
            stack.push_back({nullptr, " "});
        }
    }
    // Only the root's text is stored here. Inner nodes are stored only when they are themselves
    // keyed as roots.
    return keys_.emplace(&root, std::move(k)).first->second;
}

// Besides literal nodes, the `action` variable counts as the literal uid of the environment's
// action when there is one. Every other expression is not a literal.
std::optional<Literal> Checker::as_literal(const Expr& e) const {
    if (e.kind() == ExprKind::Lit) return e.literal();
    if (e.kind() == ExprKind::Var && e.var() == Var::Action && env_->action) return env_->action->uid;
    return std::nullopt;
}

bool Checker::is_declared_action(const EntityUid& uid) const { return schema_.action(uid) != nullptr; }

// A type can be in itself. A declared entity type answers from its ancestor set. A type that is
// only an action type answers from links between action types, and any other type can be in
// nothing else.
bool Checker::can_be_in(const EntityType& descendant, const EntityType& ancestor) const {
    if (descendant == ancestor) return true;
    if (const auto* et = schema_.entity_type(descendant)) return et->ancestors.count(ancestor) > 0;
    if (!schema_.is_action_entity_type(descendant)) return false;
    // The links are built on first use from every action's ancestors and kept for the checker's
    // lifetime.
    if (!action_type_links_) {
        // Ancestors come in uid order, so those of one type are together.
        action_type_links_.emplace();
        for (const auto& [uid, action] : schema_.actions()) {
            const EntityType* last = nullptr;
            for (const auto& a : action.ancestors) {
                // Consecutive ancestors of the same type add one link only.
                if (last != nullptr && a.type == *last) continue;
                last = &a.type;
                action_type_links_->emplace(uid.type, a.type);
            }
        }
    }
    return action_type_links_->contains({descendant, ancestor});
}

// Converts a schema record once per RecordType address and caches the result in records_. All
// types made from one schema record therefore share one map, which lets same_type and lub settle
// on pointer equality.
std::shared_ptr<const AttrMap> Checker::record_attrs(const RecordType& r) {
    if (auto it = records_.find(&r); it != records_.end()) return it->second;
    auto attrs = std::make_shared<AttrMap>();
    for (const auto& [name, a] : r.attributes)
        attrs->emplace(name, AttrType{std::make_shared<const Type>(from_schema(a.type)), a.required});
    records_.emplace(&r, attrs);
    return attrs;
}

// `where` is kept for messages about reads of this record; a non-empty text starting with "in
// context" makes check_get_attr suggest a guard that starts at `context`.
Type Checker::record_type(const RecordType& r, std::string where) {
    Type t = make(K::Record);
    t.attrs = record_attrs(r);
    t.open = r.additional_attributes;
    t.access_where = std::move(where);
    return t;
}

// Translates a schema type into a checker type. An entity name that does not parse as a qualified
// Name is kept whole as a single unqualified identifier.
Type Checker::from_schema(const ResolvedType& t) {
    switch (t.kind) {
        case ResolvedType::Kind::Bool: return make(K::Bool);
        case ResolvedType::Kind::Long: return make(K::Long);
        case ResolvedType::Kind::String: return make(K::String);
        case ResolvedType::Kind::Entity: {
            auto n = Name::parse(t.name);
            return entity_type(n ? std::move(*n) : Name::unqualified(Id::unchecked(t.name)));
        }
        case ResolvedType::Kind::Set: return set_of(from_schema(*t.element));
        case ResolvedType::Kind::Record: return record_type(*t.record, {});
        case ResolvedType::Kind::Extension: return extension_type(t.name);
    }
    // Reached only for a kind outside the switch; the result is Bool.
    return make(K::Bool);
}

// Dereferences env_->action, so it needs an environment with an action.
Type Checker::context_type() {
    const SchemaAction& a = *env_->action;
    return record_type(*a.context, "in context for " + a.uid.to_string());
}

// Every report is counted. check compares the count before and after a subtree to learn whether
// anything inside it was reported.
void Checker::report(ValidationErrorKind kind, const Location& loc, std::string text, std::optional<std::string> help,
                     std::string_view identity) {
    ++reported_;
    sink_->report(kind, loc, std::move(text), std::move(help), identity);
}

// The one way every subexpression is typed. A link whose first operand is also a link, nested
// through first operands as in ((a + b) + c), goes to check_chain, which walks the chain in a loop
// instead of recursing once per link.
Checker::Typed Checker::check(const Expr& e, const Caps& caps) {
    const std::size_t before = reported_;
    Typed t = is_chain_link(e.kind()) && is_chain_link(e.args()[0]->kind()) ? check_chain(e, caps, before)
                                                                           : check_node(e, caps);
    // An expression with an error in it establishes nothing: what its `has`
    // tests found is not known to hold.
    if (reported_ != before) t.caps.clear();
    // What a subexpression types as follows from the types of the variables
    // in it, so those stand for the types of the whole.
    if (type_trace_ && (e.kind() == ExprKind::Var || e.kind() == ExprKind::Slot)) {
        // `context` is traced by a short identity shared by actions whose contexts type alike,
        // instead of its full record text.
        if (e.kind() == ExprKind::Var && e.var() == Var::Context) *type_trace_ += context_identity() + ";";
        else *type_trace_ += (t.type ? to_string(*t.type) : std::string("?")) + ";";
    }
    return t;
}

// What `check` does for each link of a chain, the chain followed in a loop.
// A link's first operand is checked with the link's own capabilities, so one
// set serves the whole chain; every link starts where the chain does, so
// errors found anywhere below clear what each link establishes.
Checker::Typed Checker::check_chain(const Expr& top, const Caps& caps, std::size_t before) {
    // The links go on one stack that nested chains share, above this one's.
    const std::size_t base = links_.size();
    // Collects the links from the top down to the first operand that is not a link.
    const Expr* first = &top;
    for (; is_chain_link(first->kind()); first = first->args()[0].get()) links_.push_back(first);
    Typed t = check(*first, caps);
    // Links apply innermost first. For ((a && b) && c), links_ holds the outer link then the inner
    // one above it; `a` is checked, the inner link applies, then the outer one.
    for (std::size_t i = links_.size(); i-- > base;) {
        t = check_link(*links_[i], t, caps);
        // Mirrors check: once any error has appeared since the chain began, no link passes on
        // capabilities.
        if (reported_ != before) t.caps.clear();
    }
    // Drops only this chain's links, leaving those of an enclosing chain in place.
    links_.resize(base);
    return t;
}

// `a` is the already typed first operand. Handlers may reset its type after reporting it, so later
// steps treat it as untyped.
Checker::Typed Checker::check_link(const Expr& e, Typed& a, const Caps& caps) {
    switch (e.kind()) {
        case ExprKind::And: return check_and(e, a, caps);
        case ExprKind::Or: return check_or(e, a, caps);
        case ExprKind::Add: case ExprKind::Sub: case ExprKind::Mul: return check_arith(e, a, caps);
        case ExprKind::Less: case ExprKind::LessEq: return check_compare(e, a, caps);
        case ExprKind::Eq: return check_eq(e, a, caps);
        case ExprKind::In: return check_in(e, a, caps);
        case ExprKind::Contains: case ExprKind::ContainsAll: case ExprKind::ContainsAny:
            return check_contains(e, a, caps);
        case ExprKind::GetTag: case ExprKind::HasTag: return check_tag(e, a, caps);
        default: break;
    }
    base::internal_error("typechecker met a chain link it does not know");
}

// Each action's identity is cached. A context text seen before reuses its number: the first
// distinct text gets "c0", the next "c1", and a third action whose context prints like the first
// gets "c0" again.
const std::string& Checker::context_identity() {
    const SchemaAction* a = env_->action;
    if (auto it = context_ids_.find(a); it != context_ids_.end()) return it->second;
    // Actions whose contexts type alike share one identity.
    const std::string text = to_string(context_type());
    // The number is the count of distinct texts before this insertion, which the argument computes
    // before the call runs.
    auto [it, fresh] = context_texts_.emplace(text, std::to_string(context_texts_.size()));
    (void)fresh;
    return context_ids_.emplace(a, "c" + it->second).first->second;
}

// Types a single node. Links reached here have a first operand that is not itself a link.
Checker::Typed Checker::check_node(const Expr& e, const Caps& caps) {
    const auto& args = e.args();
    switch (e.kind()) {
        case ExprKind::Lit: return check_literal(e);
        case ExprKind::Var:
            switch (e.var()) {
                case Var::Principal: return {entity_type(env_->principal), {}};
                case Var::Resource: return {entity_type(env_->resource), {}};
                // Reads env_->action, so typing `action` needs an environment with an action.
                case Var::Action: return {entity_type(env_->action->uid.type), {}};
                case Var::Context: return {context_type(), {}};
            }
            return {};
        case ExprKind::Slot: {
            const auto& slot = e.slot() == SlotId::Principal ? env_->principal_slot : env_->resource_slot;
            // A slot the environment leaves untyped gives no type and reports nothing.
            if (!slot) return {};
            return {entity_type(*slot), {}};
        }
        case ExprKind::If: return check_if(e, caps);
        case ExprKind::And: case ExprKind::Or: case ExprKind::Add: case ExprKind::Sub: case ExprKind::Mul:
        case ExprKind::Less: case ExprKind::LessEq: case ExprKind::Eq: case ExprKind::In: case ExprKind::Contains:
        case ExprKind::ContainsAll: case ExprKind::ContainsAny: case ExprKind::GetTag: case ExprKind::HasTag:
        {
            // A lone link: its first operand is checked first, then the link itself.
            Typed a = check(*args[0], caps);
            return check_link(e, a, caps);
        }
        case ExprKind::Not: {
            auto t = expect(*args[0], caps, {K::Bool});
            if (!t) return {make(K::Bool), {}};
            // Negation flips the singletons, so `!true` types as False; a plain Bool stays Bool.
            return {make(t->kind == K::True ? K::False : t->kind == K::False ? K::True : K::Bool), {}};
        }
        // The result is Long even when the operand is wrong, so what the value is used for is
        // still checked.
        case ExprKind::Neg: expect(*args[0], caps, {K::Long}); return {make(K::Long), {}};
        case ExprKind::IsEmpty:
            expect(*args[0], caps, {K::Set}, "");
            return {make(K::Bool), {}};
        case ExprKind::GetAttr: return check_get_attr(e, caps);
        case ExprKind::Has: return check_has(e, caps);
        // Only the operand's type is checked; the result is always Bool.
        case ExprKind::Like: expect(*args[0], caps, {K::String}); return {make(K::Bool), {}};
        case ExprKind::Is: case ExprKind::IsIn: return check_is(e, caps);
        case ExprKind::Set: return check_set(e, caps);
        case ExprKind::Record: return check_record(e, caps);
        case ExprKind::ExtCall: return check_ext_call(e, caps);
    }
    return {};
}

// Both operands must be Long, and the result is Long in any case. The concatenation help appears
// only for `+` with a String on either side: `"a" + 1` reports the first operand with that help.
Checker::Typed Checker::check_arith(const Expr& e, Typed& a, const Caps& caps) {
    const auto& args = e.args();
    const char* help = e.kind() == ExprKind::Add ? "Cedar does not support string concatenation" : "";
    Typed b = check(*args[1], caps);
    bool concat = e.kind() == ExprKind::Add && ((a.type && a.type->kind == K::String) ||
                                                (b.type && b.type->kind == K::String));
    for (int i = 0; i < 2; ++i) {
        const auto& t = i ? b.type : a.type;
        if (t && t->kind != K::Long) unexpected(*args[i], *t, {make(K::Long)}, concat ? help : "");
    }
    return {make(K::Long), {}};
}

// Both operands Long, both datetime or both duration. A Long operand sets
// the type the other must have; else the first operand that can be compared
// does; with neither, each is reported.
Checker::Typed Checker::check_compare(const Expr& e, Typed& a, const Caps& caps) {
    const auto& args = e.args();
    Typed b = check(*args[1], caps);
    if (!a.type || !b.type) return {make(K::Bool), {}};
    const Type dt = extension_type("datetime"), dur = extension_type("duration");
    auto orderable = [&](const Type& t) { return t.kind == K::Long || same_type(t, dt) || same_type(t, dur); };
    const Type* sets = nullptr;  // the type both must have
    // Long takes precedence. For `d < 3` with d a datetime, `sets` points at the Long operand, the
    // types differ, and the datetime operand is reported as expected Long.
    if (a.type->kind == K::Long || b.type->kind == K::Long) sets = a.type->kind == K::Long ? &*a.type : &*b.type;
    else if (orderable(*a.type)) sets = &*a.type;
    else if (orderable(*b.type)) sets = &*b.type;
    if (!sets) {
        // Listed in type order.
        const std::vector<Type> ordered = {dt, dur, make(K::Long)};
        unexpected(*args[0], *a.type, ordered);
        unexpected(*args[1], *b.type, ordered);
    } else if (!same_type(*a.type, *b.type)) {
        // `first_off` is true when `sets` is the second operand, so the report lands on the
        // operand that did not set the type.
        const bool first_off = sets == &*b.type;
        unexpected(*args[first_off ? 0 : 1], *(first_off ? a.type : b.type), {*sets});
    }
    return {make(K::Bool), {}};
}

Checker::Typed Checker::check_is(const Expr& e, const Caps& caps) {
    const auto& args = e.args();
    auto t = expect(*args[0], caps, {K::Entity});
    // Entity types compare with `==`. An untyped operand is never "other", so the `in` part is
    // still checked.
    const bool is_other = t && !(t->entity == e.entity_type());
    std::optional<Type> in;
    // `x is T in y` is `x is T && x in y`: when x is of another type, `y`
    // is never reached.
    if (e.kind() == ExprKind::IsIn && !is_other) {
        Typed y = check(*args[1], caps);
        if (y.type) {
            // A set of entities contributes its element type; the element pointer is dereferenced.
            if (y.type->kind == K::Set && y.type->element->kind == K::Entity) in = *y.type->element;
            else if (y.type->kind == K::Entity) in = *y.type;
            else unexpected(*args[1], *y.type, {set_of(make(K::Entity)), make(K::Entity)});
        }
    }
    if (!t) return {make(K::Bool), {}};
    // Another type makes `is` (and so `is ... in`) always false. A matching type makes plain `is`
    // always true, and `is ... in` falls to the hierarchy.
    if (is_other) return {make(K::False), {}};
    if (e.kind() == ExprKind::Is) return {make(K::True), {}};
    if (!in) return {make(K::Bool), {}};
    // False when the hierarchy rules out any link between the two types, Bool otherwise.
    return {make(can_be_in(t->entity, in->entity) ? K::Bool : K::False), {}};
}

Checker::Typed Checker::check_literal(const Expr& e) {
    const Literal& lit = e.literal();
    // Boolean literals get the singleton type of their value.
    if (const bool* b = std::get_if<bool>(&lit)) return {make(*b ? K::True : K::False), {}};
    if (std::holds_alternative<std::int64_t>(lit)) return {make(K::Long), {}};
    if (std::holds_alternative<std::string>(lit)) return {make(K::String), {}};
    // The remaining alternative is an entity uid.
    const auto& uid = std::get<EntityUid>(lit);
    // Unknown types and actions were reported by the literal checks.
    if (is_declared_action(uid) || schema_.entity_type(uid.type)) return {entity_type(uid.type), {}};
    return {};
}

// A non-boolean left operand is reported and then treated as untyped. A False left operand settles
// the result, and the right operand is never checked, so errors inside it go unreported.
Checker::Typed Checker::check_and(const Expr& e, Typed& a, const Caps& caps) {
    if (a.type && !a.type->is_boolean()) {
        unexpected(*e.args()[0], *a.type, {make(K::Bool)});
        a.type.reset();
    }
    if (a.type && a.type->kind == K::False) return {make(K::False), {}};
    // The right operand sees the left operand's capabilities, so `p has a && p.a > 0` reads `a`
    // safely.
    auto b = check(*e.args()[1], unite(caps, a.caps));
    if (b.type && !b.type->is_boolean()) {
        unexpected(*e.args()[1], *b.type, {make(K::Bool)});
        b.type.reset();
    }
    // An operand that could not be typed leaves only `Bool`.
    if (!a.type) return {make(K::Bool), {}};
    if (b.type && b.type->kind == K::False) return {make(K::False), {}};
    if (!b.type) return {make(K::Bool), {}};
    Caps both = unite(a.caps, b.caps);
    // With the right side True, the result is the left side's type: True && True is True, Bool &&
    // True is Bool. Capabilities from both sides hold.
    if (b.type->kind == K::True) return {a.type, std::move(both)};
    return {make(K::Bool), std::move(both)};
}

// A True left operand settles the result with its own capabilities, and the right operand is never
// checked.
Checker::Typed Checker::check_or(const Expr& e, Typed& a, const Caps& caps) {
    if (a.type && !a.type->is_boolean()) {
        unexpected(*e.args()[0], *a.type, {make(K::Bool)});
        a.type.reset();
    }
    if (a.type && a.type->kind == K::True) return {make(K::True), std::move(a.caps)};
    // The right operand runs only when the left is false, so it sees only the outer capabilities.
    auto b = check(*e.args()[1], caps);
    if (b.type && !b.type->is_boolean()) {
        unexpected(*e.args()[1], *b.type, {make(K::Bool)});
        b.type.reset();
    }
    if (!a.type || !b.type) return {make(K::Bool), {}};
    // A False left operand makes the result the right operand whole, capabilities included.
    if (a.type->kind == K::False) return b;
    // With the right side True the left may not have held, so no capabilities pass on.
    if (b.type->kind == K::True) return {make(K::True), {}};
    if (b.type->kind == K::False) return a;
    // Only capabilities established by both operands hold after a Bool `||`.
    return {make(K::Bool), intersect(a.caps, b.caps)};
}

Checker::Typed Checker::check_if(const Expr& e, const Caps& caps) {
    const auto& args = e.args();
    // A True guard checks only the then-branch and a False guard only the else-branch; the branch
    // that cannot run is never checked.
    auto g = check(*args[0], caps);
    if (g.type && !g.type->is_boolean()) {
        unexpected(*args[0], *g.type, {make(K::Bool)});
        g.type.reset();
    }
    if (g.type && g.type->kind == K::True) {
        auto t = check(*args[1], unite(caps, g.caps));
        return {t.type, unite(g.caps, t.caps)};
    }
    // The else-branch runs only when the guard failed, so it does not see the guard's
    // capabilities.
    if (g.type && g.type->kind == K::False) return check(*args[2], caps);
    // A guard that could not be typed still leaves both branches to check.
    auto t = check(*args[1], unite(caps, g.caps));
    auto f = check(*args[2], caps);
    // An untyped branch leaves the whole `if` untyped, with no incompatibility report.
    if (!t.type || !f.type) return {};
    Lub l = lub(*t.type, *f.type);
    if (!l.type) {
        incompatible(e, {*t.type, *f.type}, "both branches of a conditional", l.hint);
        return {};
    }
    // Capabilities that hold on both paths survive: the guard's and the then-branch's on one path,
    // the else-branch's on the other. For `if p has a then true else false`, g={p.a} and f={}, so
    // none survive.
    return {std::move(l.type), intersect(unite(g.caps, t.caps), f.caps)};
}

Checker::Typed Checker::check_eq(const Expr& e, Typed& a, const Caps& caps) {
    const auto& args = e.args();
    auto b = check(*args[1], caps);
    // Two literals compare by value, even one of a type the schema lacks.
    auto la = as_literal(*args[0]), lb = as_literal(*args[1]);
    // `1 == 1` types as True and `"a" == "b"` as False; `action == Action::"x"` is decided the
    // same way when the environment's action is known.
    if (la && lb) return {make(*la == *lb ? K::True : K::False), {}};
    if (!a.type || !b.type) return {make(K::Bool), {}};
    Lub l = lub(*a.type, *b.type);
    // Compatible types leave a plain Bool.
    if (l.type) return {make(K::Bool), {}};
    // Two different entity types can never be equal, so the comparison is False and nothing is
    // reported.
    if (a.type->kind == K::Entity && b.type->kind == K::Entity) return {make(K::False), {}};
    incompatible(e, {*a.type, *b.type}, "both operands to a `==` expression", l.hint);
    // After an incompatibility report the result is still Bool, so the enclosing expression keeps
    // being checked.
    return {make(K::Bool), {}};
}

Checker::Typed Checker::check_in(const Expr& e, Typed& a, const Caps& caps) {
    const auto& args = e.args();
    auto b = check(*args[1], caps);
    std::optional<Type> target;  // the entity type on the right
    if (b.type) {
        if (b.type->kind == K::Entity) target = *b.type;
        else if (b.type->kind == K::Set && b.type->element->kind == K::Entity) target = *b.type->element;
        else {
            const char* help = b.type->kind == K::Set ? "try using `contains`, `containsAny`, or `containsAll` to examine the contents of a set"
                               : b.type->kind == K::String ? "try using `like` to examine the contents of a string"
                               : b.type->kind == K::Record ? "try using `has` to test for an attribute"
                                                           : "";
            unexpected(*args[1], *b.type, {set_of(make(K::Entity)), make(K::Entity)}, help);
        }
    }
    if (a.type && a.type->kind != K::Entity) {
        unexpected(*args[0], *a.type, {make(K::Entity)},
                   a.type->kind == K::String ? "try using `like` to examine the contents of a string" : "");
        a.type.reset();
    }
    if (!a.type || !target) return {make(K::Bool), {}};
    // An action against literal actions is decided by the action hierarchy.
    auto la = as_literal(*args[0]);
    const EntityUid* lhs = la ? std::get_if<EntityUid>(&*la) : nullptr;
    // A left side that is a known action uid, compared against literal action uids only, is
    // decided by the action's ancestors. With the environment's action `Action::"read"`, `action
    // in [Action::"read", Action::"write"]` types as True.
    if (lhs && schema_.action(*lhs)) {
        const SchemaAction* action = schema_.action(*lhs);
        auto within = [&](const EntityUid& g) { return g == *lhs || action->ancestors.count(g) > 0; };
        std::vector<EntityUid> rhs;
        bool all_literal = true;
        // In a set literal every element must be a literal uid; a single other element falls back
        // to the type-level answer.
        if (args[1]->kind() == ExprKind::Set) {
            for (const auto& el : args[1]->args()) {
                auto l = as_literal(*el);
                if (l && std::holds_alternative<EntityUid>(*l)) rhs.push_back(std::get<EntityUid>(*l));
                else all_literal = false;
            }
        } else if (auto l = as_literal(*args[1]); l && std::holds_alternative<EntityUid>(*l)) {
            rhs.push_back(std::get<EntityUid>(*l));
        } else {
            all_literal = false;
        }
        if (all_literal) return {make(std::any_of(rhs.begin(), rhs.end(), within) ? K::True : K::False), {}};
    }
    // Otherwise the answer rests on the types: False when the hierarchy rules out any link, Bool
    // when one may exist.
    return {make(can_be_in(a.type->entity, target->entity) ? K::Bool : K::False), {}};
}

// Walks a `has` path one attribute at a time, as in `e has a.b`. Each step adds the capability for
// its attribute under the key of what came before. The result is True only when every step is
// certain, and it carries all the capabilities the steps added.
Checker::Typed Checker::check_has(const Expr& e, const Caps& caps) {
    const Expr& base = *e.args()[0];
    auto t = check(base, caps);
    if (!t.type) return {make(K::Bool), {}};
    std::string cur_key = key(base);
    std::optional<Type> cur = t.type;
    Caps added;
    bool all_true = true;
    for (const auto& attr : e.path()) {
        const std::string cap = attr_cap(cur_key, attr);
        // A step is already known from the outer capabilities or from an earlier step of this same
        // path.
        const bool known = caps.count(cap) || added.count(cap);
        const AttrType* found = nullptr;
        if (cur->kind == K::Record) {
            auto it = cur->attrs->find(attr);
            if (it == cur->attrs->end()) {
                // A closed record without the attribute makes the whole test False. An open record
                // may have it, so the capability is added and the walk stops with Bool.
                if (!cur->open) return {make(K::False), {}};
                all_true = false;
                added.insert(cap);
                cur.reset();
                break;
            }
            found = &it->second;
            // In a record, a required attribute counts as certainly present; an optional one does
            // only when already known.
            if (!found->required && !known) all_true = false;
        } else if (cur->kind == K::Entity) {
            // Action entity types that are not declared entity types have no attributes, so the
            // test is False.
            if (schema_.is_action_entity_type(cur->entity) && !schema_.entity_type(cur->entity))
                return {make(K::False), {}};
            const auto* et = schema_.entity_type(cur->entity);
            // An entity type missing from the schema leaves a plain Bool with no capabilities.
            if (!et) return {make(K::Bool), {}};
            auto attrs = record_attrs(*et->attributes);
            auto it = attrs->find(attr);
            if (it == attrs->end()) {
                if (!et->attributes->additional_attributes) return {make(K::False), {}};
                all_true = false;
                added.insert(cap);
                cur.reset();
                break;
            }
            found = &it->second;
            // In an entity, an attribute keeps the result True only when already known, required
            // or not.
            if (!known) all_true = false;
        } else {
            unexpected(base, *cur, {make(K::Entity), make(K::Record)});
            return {make(K::Bool), {}};
        }
        added.insert(cap);
        cur = *found->type;
        // The next key has the same form that key() gives an attribute read, so a later `e.a has
        // b` or `e.a.b` on the same base finds these capabilities.
        cur_key = fmt::format("(.{} {})", cedar::quoted(attr), cur_key);
    }
    return {make(all_true ? K::True : K::Bool), std::move(added)};
}

// Types an attribute read on a record or entity. It also builds the access text for messages by
// extending the path and place carried on record types, so a nested read is named from the nearest
// entity or `context`.
Checker::Typed Checker::check_get_attr(const Expr& e, const Caps& caps) {
    const Expr& base = *e.args()[0];
    auto t = check(base, caps);
    if (!t.type) return {};
    const std::string& attr = e.attr();
    std::shared_ptr<const AttrMap> attrs;
    bool open = false;
    // Messages name the access from the nearest entity (or context):
    // "`info.level` on entity type `User`".
    std::vector<std::string> path;
    std::string where;
    if (t.type->kind == K::Record) {
        attrs = t.type->attrs;
        open = t.type->open;
        // The access is named from the nearest entity or `context` only
        // through a chain of attribute reads, not through other expressions.
        if (base.kind() == ExprKind::GetAttr || base.kind() == ExprKind::Var) {
            path = t.type->access_path;
            where = t.type->access_where;
        }
    } else if (t.type->kind == K::Entity) {
        where = fmt::format("on entity type `{}`", t.type->entity.to_string());
        if (const auto* et = schema_.entity_type(t.type->entity)) {
            attrs = record_attrs(*et->attributes);
            open = et->attributes->additional_attributes;
        } else {
            // An entity type missing from the schema has no known attributes, so every read on it
            // reports the attribute as not found.
            static const auto none = std::make_shared<const AttrMap>();
            attrs = none;
        }
    } else {
        unexpected(base, *t.type, {make(K::Entity), make(K::Record)});
        return {};
    }
    path.push_back(attr);
    std::string access = "`";
    // Each path element is shortened with base::brief and escaped before being joined with dots.
    for (std::size_t i = 0; i < path.size(); ++i) access += (i ? "." : "") + base::escape_debug(base::brief(path[i]));
    access += "`";
    if (!where.empty()) access += " " + where;
    auto it = attrs->find(attr);
    if (it == attrs->end()) {
        std::vector<std::string> names;
        for (const auto& [name, _] : *attrs) names.push_back(base::escape_debug(name));
        // On an open type the help says more attributes may exist; on a closed one it suggests the
        // nearest declared name.
        std::optional<std::string> help =
            open ? std::optional<std::string>("there may be additional attributes that the validator is not able to "
                                              "reason about")
                 : did_you_mean(base::escape_debug(attr), names);
        report(ValidationErrorKind::UnsafeAttributeAccess, e.loc(),
                      fmt::format("attribute {} not found", access), std::move(help));
        return {};
    }
    // For `principal.info.level` with `level` optional, the access reads "`info.level` on entity
    // type `User`". The place text does not start with "in context", so the help suggests `e.info
    // has level && ..`.
    if (!it->second.required && !caps.count(attr_cap(key(base), attr))) {
        // The guard to write, from `e` (or `context`) down to the attribute.
        std::string guard = where.rfind("in context", 0) == 0 ? "context" : "e";
        for (std::size_t i = 0; i + 1 < path.size(); ++i) guard += "." + base::escape_debug(path[i]);
        report(ValidationErrorKind::UnsafeOptionalAttributeAccess, e.loc(),
                      fmt::format("unable to guarantee safety of access to optional attribute {}", access),
                      fmt::format("try testing for the attribute's presence with `{} has {} && ..`", guard,
                                  base::escape_debug(attr)));
        // Typing goes on with the declared type, so that what is done with
        // the value is still checked.
    }
    // Record results carry the path and place on, so a further read names the full chain.
    Type result = *it->second.type;
    if (result.kind == K::Record) {
        result.access_path = std::move(path);
        result.access_where = std::move(where);
    }
    return {std::move(result), {}};
}

Checker::Typed Checker::check_tag(const Expr& e, Typed& a, const Caps& caps) {
    const auto& args = e.args();
    // The first operand was checked by the caller and must be an entity.
    auto t = require(*args[0], a, {K::Entity});
    // The types of the key's parts, which tell apart the same unguarded read
    // in environments where the key is made of parts typed differently (a
    // key that is only a variable has no parts).
    std::string key_types;
    // While the key is checked, the trace is redirected into key_types to collect the types of the
    // variables inside it. The collected text is then appended to any outer trace.
    std::string* outer = std::exchange(type_trace_, &key_types);
    expect(*args[1], caps, {K::String});
    type_trace_ = outer;
    if (type_trace_) *type_trace_ += key_types;
    // A key that is only a variable or slot has no parts, so nothing is kept for it.
    if (args[1]->kind() == ExprKind::Var || args[1]->kind() == ExprKind::Slot) key_types.clear();
    if (!t) return {};
    const auto* et = schema_.entity_type(t->entity);
    const bool get = e.kind() == ExprKind::GetTag;
    const bool tagged = et && et->tags;
    // `hasTag` on a type without tags is always False.
    if (!get && !tagged) return {make(K::False), {}};
    // The capability is keyed by the texts of both the entity expression and the tag expression.
    const std::string cap = tag_cap(key(*args[0]), key(*args[1]));
    const bool known = tagged && caps.count(cap) > 0;
    // `hasTag` always passes on its capability, and types as True when that capability was already
    // held.
    if (!get) return {make(known ? K::True : K::Bool), {cap}};
    // A type without tags has no tag that could be known present: reading
    // one is the same unsafe access as reading an unguarded tag.
    if (!known) {
        const Expr& tag = *args[1];
        // A literal tag shows its value; any other tag is printed back as Cedar text.
        std::string tag_text = tag.kind() == ExprKind::Lit ? cedar::to_string(tag.literal()) : to_cedar(tag);
        report(ValidationErrorKind::UnsafeTagAccess, e.loc(),
                      fmt::format("unable to guarantee safety of access to tag `{}` on entity type `{}`", tag_text,
                                  t->entity.to_string()),
                      fmt::format("try testing for the tag's presence with `.hasTag({}) && ..`", tag_text), key_types);
        return {};
    }
    // The result is the schema's tag type. `known` implies `tagged`, so et->tags is present here.
    return {from_schema(*et->tags), {}};
}

// The first operand must be a set, and for containsAll and containsAny so must the second. Set
// elements are then joined with the value (for contains) or with the other set's elements, and the
// result is always Bool.
Checker::Typed Checker::check_contains(const Expr& e, Typed& a, const Caps& caps) {
    const auto& args = e.args();
    const bool single = e.kind() == ExprKind::Contains;
    Typed& s = a;
    Typed v = check(*args[1], caps);
    const char* in_help = "try using `in` for entity hierarchy membership";
    // A non-set first operand is reported, with hints for entities and strings, and then treated
    // as untyped.
    if (s.type && s.type->kind != K::Set) {
        unexpected(*args[0], *s.type, {make(K::Set)},
                   s.type->kind == K::Entity ? in_help : s.type->kind == K::String ? "try using `like` to examine the contents of a string" : "");
        s.type.reset();
    }
    if (!single && v.type && v.type->kind != K::Set) {
        // Placed at the whole call, as Cedar places it.
        unexpected(*args[1], *v.type, {make(K::Set)});
        v.type.reset();
    }
    if (!s.type || !v.type) return {make(K::Bool), {}};
    const Type& elem = single ? *v.type : *v.type->element;
    // The first operand is a set here, so its element pointer is dereferenced. `[1,
    // 2].contains("a")` reports Long and String as incompatible.
    Lub l = lub(*s.type->element, elem);
    if (!l.type) {
        if (single)
            incompatible(e, {*s.type->element, elem},
                         "elements of the first operand and the second operand to a `contains` expression", l.hint);
        else
            incompatible(e, {*s.type, *v.type},
                         "elements of both set operands to a `containsAll` or `containsAny` expression", l.hint);
    }
    return {make(K::Bool), {}};
}

// Set elements are checked in order and joined left to right. `[true, false]` types as Set<Bool>,
// while `[1, "a"]` reports Long and String as incompatible.
Checker::Typed Checker::check_set(const Expr& e, const Caps& caps) {
    if (e.args().empty()) {
        // An empty set literal is reported and left untyped.
        report(ValidationErrorKind::EmptySetForbidden, e.loc(), "empty set literals are forbidden in policies",
                      std::nullopt);
        return {};
    }
    // An element that could not be typed leaves the set untyped, and its
    // elements unchecked against each other.
    std::vector<Type> types;
    bool failed = false;
    for (const auto& el : e.args()) {
        Typed t = check(*el, caps);
        if (t.type) types.push_back(std::move(*t.type));
        else failed = true;
    }
    // Every element is checked before a failure stops the join, so errors in later elements are
    // still reported.
    if (failed) return {};
    // There is at least one element here, since the empty set returned earlier and no element
    // failed.
    Type acc = types.front();
    for (std::size_t i = 1; i < types.size(); ++i) {
        Lub l = lub(acc, types[i]);
        if (!l.type) {
            // The message lists the types of every element, sorted and deduplicated, not just the
            // pair that failed.
            incompatible(e, std::move(types), "elements of a set", l.hint);
            return {};
        }
        acc = std::move(*l.type);
    }
    return {set_of(std::move(acc)), {}};
}

// Every attribute of a record literal is required. Each key pairs with the operand at the same
// index.
Checker::Typed Checker::check_record(const Expr& e, const Caps& caps) {
    auto attrs = std::make_shared<AttrMap>();
    bool failed = false;
    for (std::size_t i = 0; i < e.args().size(); ++i) {
        Typed t = check(*e.args()[i], caps);
        if (!t.type) {
            failed = true;
            continue;
        }
        attrs->emplace(e.keys()[i], AttrType{std::make_shared<const Type>(std::move(*t.type)), true});
    }
    // One untyped attribute leaves the whole record untyped, after every attribute has been
    // checked.
    if (failed) return {};
    Type t = make(K::Record);
    t.attrs = std::move(attrs);
    return {std::move(t), {}};
}

// The result type stands whatever is wrong with the arguments, so that the
// call's use is still checked.
Checker::Typed Checker::check_ext_call(const Expr& e, const Caps& caps) {
    const auto& args = e.args();
    const ExtFn fn = e.function();
    Signature sig = signature(fn);
    const bool constructor = is_extension_constructor(fn);
    const bool arity_ok = args.size() == sig.args.size();
    // A wrong count is reported and checking goes on: the constructor path then skips parsing its
    // text, and other functions skip comparing argument types.
    if (!arity_ok)
        report(ValidationErrorKind::WrongNumberArguments, e.loc(),
                      fmt::format("wrong number of arguments in extension function application. Expected {}, got {}",
                                  sig.args.size(), args.size()),
                      std::nullopt);
    if (constructor) {
        bool literal = true;
        // Non-literal arguments are still checked so that errors inside them are reported, before
        // the call itself is refused.
        for (const auto& a : args) {
            if (a->kind() == ExprKind::Lit) continue;
            literal = false;
            check(*a, caps);
        }
        if (!literal) {
            report(ValidationErrorKind::NonLitExtConstructor, e.loc(),
                          "extension constructors may not be called with non-literal expressions",
                          std::string("consider applying extension constructors inside attribute values when "
                                      "constructing entity or context data"));
            return {sig.result, {}};
        }
        if (!arity_ok) return {sig.result, {}};
        // Reached only with the right argument count and only literal arguments, so args[0] is a
        // literal.
        const Expr& arg = *args[0];
        const auto* text = std::get_if<std::string>(&arg.literal());
        if (!text) {
            // A literal that is not a string is checked for its type and reported as expected
            // String.
            unexpected(arg, *check(arg, caps).type, {make(K::String)});
        } else if (auto why = constructor_refusal(fn, *text)) {
            report(ValidationErrorKind::FunctionArgumentValidation, e.loc(),
                          "error during extension function argument validation: " + *why, std::nullopt);
        }
        return {sig.result, {}};
    }
    // Every argument is checked. Types are compared exactly to the signature only when the count
    // matched, so `sig.args[i]` is in range.
    for (std::size_t i = 0; i < args.size(); ++i) {
        Typed t = check(*args[i], caps);
        if (arity_ok && t.type && !same_type(*t.type, sig.args[i])) unexpected(*args[i], *t.type, {sig.args[i]});
    }
    return {sig.result, {}};
}

}  // namespace cedar::typecheck
