// The validator's types and the typechecker of one expression in one request
// environment. Internal to the validator.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cedar/expr.h"
#include "cedar/schema.h"
#include "cedar/validator.h"

namespace cedar::typecheck {

struct Type;
using TypePtr = std::shared_ptr<const Type>;

struct AttrType {
    TypePtr type;
    bool required = true;
};
using AttrMap = std::map<std::string, AttrType, std::less<>>;

struct Type {
    // True and False are the singleton Booleans that model short-circuiting.
    enum class Kind { True, False, Bool, Long, String, Entity, Set, Record, Extension };
    Kind kind = Kind::Bool;
    EntityType entity;                    // Entity
    std::string extension;                // Extension
    TypePtr element;                      // Set
    std::shared_ptr<const AttrMap> attrs;  // Record
    bool open = false;                    // Record: more attributes may be present
    // Record: where messages say it was read from: the attributes from the
    // nearest entity or context, and "on entity type `T`" or "in context for
    // Action::\"a\"" (empty for other records).
    std::vector<std::string> access_path;
    std::string access_where;

    bool is_boolean() const { return kind == Kind::True || kind == Kind::False || kind == Kind::Bool; }
};

Type make(Type::Kind kind);
Type entity_type(EntityType name);
Type extension_type(std::string name);
Type set_of(Type element);

// `Bool`, `Long`, `Set<Long>`, `{a: Long,b?: String,}`, `NS::User`, `decimal`,
// `__cedar::internal::True`.
std::string to_string(const Type& type);
bool same_type(const Type& a, const Type& b);

// The order in which messages list types: True, False, Bool, Long, String,
// entity types, sets, records, extension types; entity types by base name,
// then namespace; sets by element; records attribute by attribute (name,
// type, optional before required); extensions by name.
bool type_less(const Type& a, const Type& b);

// The least upper bound, or why there is none.
struct Lub {
    std::optional<Type> type;
    std::string hint;
};
Lub lub(const Type& a, const Type& b);

// Where a slot stands in the environment (templates only).
struct Environment {
    EntityType principal;
    const SchemaAction* action = nullptr;
    EntityType resource;
    std::optional<EntityType> principal_slot;
    std::optional<EntityType> resource_slot;
};

// Reports one error (the typechecker does not keep them).
class ErrorSink {
public:
    virtual ~ErrorSink() = default;
    // `identity` tells apart errors of equal text and place that Cedar keeps
    // apart (an unguarded tag read whose key types differ between request
    // environments).
    virtual void report(ValidationErrorKind kind, const Location& loc, std::string text,
                        std::optional<std::string> help, std::string_view identity = {}) = 0;
};

// Typechecks expressions against one schema. Conversions of schema records
// are cached across environments; make one per policy set.
class Checker {
public:
    explicit Checker(const Schema& schema) : schema_(schema) {}

    // The type of `expr` in `env`; nullopt when typing failed (the errors
    // went to `sink`).
    std::optional<Type> check_policy(const Expr& expr, const Environment& env, ErrorSink& sink);
    // Expression keys are cached by node address; call before checking
    // another policy's trees.
    void forget_expressions() { keys_.clear(); }

private:
    using Caps = std::set<std::string>;
    struct Typed {
        std::optional<Type> type;
        Caps caps;
    };

    const Schema& schema_;
    const Environment* env_ = nullptr;
    ErrorSink* sink_ = nullptr;
    std::unordered_map<const RecordType*, std::shared_ptr<const AttrMap>> records_;
    std::unordered_map<const Expr*, std::string> keys_;
    std::size_t reported_ = 0;  // errors reported so far
    std::vector<const Expr*> links_;  // of the chains being checked, outermost first
    void report(ValidationErrorKind kind, const Location& loc, std::string text, std::optional<std::string> help,
                std::string_view identity = {});
    // While set, the types of the variables checked, in order.
    std::string* type_trace_ = nullptr;
    // A short identity of each action's context type (the type printed
    // once per action, not once per use).
    std::unordered_map<const SchemaAction*, std::string> context_ids_;
    std::map<std::string, std::string, std::less<>> context_texts_;
    const std::string& context_identity();
    // The (action type, type of one of its ancestors) pairs of the action
    // hierarchy, made at the first question: asked once per environment, a
    // walk over every action's ancestors would cost all the links each time.
    mutable std::optional<std::set<std::pair<EntityType, EntityType>>> action_type_links_;

    Typed check(const Expr& e, const Caps& caps);
    Typed check_node(const Expr& e, const Caps& caps);
    // `before`: errors reported when the chain's check began.
    Typed check_chain(const Expr& top, const Caps& caps, std::size_t before);
    // A chain link (`is_chain_link`), given what its first operand typed as
    // (which it may move from).
    Typed check_link(const Expr& e, Typed& a, const Caps& caps);
    Typed check_and(const Expr& e, Typed& a, const Caps& caps);
    Typed check_or(const Expr& e, Typed& a, const Caps& caps);
    Typed check_if(const Expr& e, const Caps& caps);
    Typed check_arith(const Expr& e, Typed& a, const Caps& caps);
    Typed check_compare(const Expr& e, Typed& a, const Caps& caps);
    Typed check_is(const Expr& e, const Caps& caps);
    Typed check_eq(const Expr& e, Typed& a, const Caps& caps);
    Typed check_in(const Expr& e, Typed& a, const Caps& caps);
    Typed check_has(const Expr& e, const Caps& caps);
    Typed check_get_attr(const Expr& e, const Caps& caps);
    Typed check_tag(const Expr& e, Typed& a, const Caps& caps);
    Typed check_contains(const Expr& e, Typed& a, const Caps& caps);
    Typed check_ext_call(const Expr& e, const Caps& caps);
    Typed check_set(const Expr& e, const Caps& caps);
    Typed check_record(const Expr& e, const Caps& caps);
    Typed check_literal(const Expr& e);

    // Checks `e` and requires one of `expected`; reports otherwise.
    std::optional<Type> expect(const Expr& e, const Caps& caps, const std::vector<Type::Kind>& expected,
                               std::string_view help = {});
    // The same, for `e` already checked as `t`.
    std::optional<Type> require(const Expr& e, const Typed& t, const std::vector<Type::Kind>& expected,
                                std::string_view help = {});
    void unexpected(const Expr& at, const Type& seen, const std::vector<Type>& expected,
                    std::string_view help = {});
    // Types without a common bound: lists them once each, in type order;
    // `operands` says whose types they are ("both operands to a `==`
    // expression").
    void incompatible(const Expr& at, std::vector<Type> types, std::string_view operands, std::string_view hint);

    Type from_schema(const ResolvedType& t);
    std::shared_ptr<const AttrMap> record_attrs(const RecordType& r);
    Type record_type(const RecordType& r, std::string where);
    Type context_type();

    // A textual key for syntactic equality of expressions.
    const std::string& key(const Expr& e);
    // The literal an expression stands for in this environment (`action`
    // becomes the environment's action).
    std::optional<Literal> as_literal(const Expr& e) const;
    bool is_declared_action(const EntityUid& uid) const;
    // Whether an entity of type `descendant` can be in one of type `ancestor`.
    bool can_be_in(const EntityType& descendant, const EntityType& ancestor) const;
};

// "did you mean `x`?" with the closest candidate (edit distance, first on
// ties); nothing without candidates.
std::optional<std::string> did_you_mean(std::string_view key, const std::vector<std::string>& candidates);

// Capability keys.
std::string attr_cap(std::string_view expr_key, std::string_view attr);
std::string tag_cap(std::string_view expr_key, std::string_view tag_key);

}  // namespace cedar::typecheck
