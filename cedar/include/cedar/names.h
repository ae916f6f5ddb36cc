// The small value types that every stage of the Cedar engine and every reader
// of policy text share: source locations, identifiers, names (entity types),
// entity uids, literals, template slots and the scope constraints of a policy.
// They are plain values; locations ride along and never take part in equality.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cedar {

// An error that can be shown to a user: its message is the display text.
struct Error {
    std::string message;
    const std::string& to_string() const { return message; }
};

// A place in a source text: the text, shared by every node read from it, and
// a byte span [offset, offset + length). A default location has no text.
struct Location {
    std::shared_ptr<const std::string> source;
    std::size_t offset = 0;
    std::size_t length = 0;

    Location() = default;
    Location(std::shared_ptr<const std::string> src, std::size_t off, std::size_t len)
        : source(std::move(src)), offset(off), length(len) {}
    // From a start and an end offset; an end below the start gives length 0.
    static Location span(std::shared_ptr<const std::string> src, std::size_t start,
                         std::size_t end) {
        return Location(std::move(src), start, end > start ? end - start : 0);
    }
    std::size_t start() const { return offset; }
    std::size_t end() const { return offset + length; }
    bool has_source() const { return source != nullptr; }
    // The located text, or the empty text without a source.
    std::string_view text() const;
};

// The words that can never be an identifier.
inline constexpr std::string_view RESERVED_WORDS[] = {
    "true", "false", "if", "then", "else", "in", "like", "has", "is", "__cedar"};

bool is_reserved_word(std::string_view word);

// `[_a-zA-Z][_a-zA-Z0-9]*`, reserved words included (annotation keys and
// record keys take those).
bool is_any_identifier(std::string_view text);

// A Cedar identifier: ASCII, not reserved.
class Id {
public:
    // Refusals read "`{}` is not a valid identifier" (also for the empty
    // text) and "`{}` is a reserved word and cannot be used as an identifier".
    static std::expected<Id, Error> parse(std::string_view text);
    // For texts already known to be identifiers (no check).
    static Id unchecked(std::string text) { return Id(std::move(text)); }

    const std::string& str() const { return text_; }
    bool operator==(const Id&) const = default;
    auto operator<=>(const Id&) const = default;

private:
    explicit Id(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A possibly qualified name `A::B::C`: the namespace path and the base name.
// Entity types and extension function names are names.
struct Name {
    std::vector<Id> path;  // namespace, outermost first; empty for none
    Id basename = Id::unchecked("");
    Location loc;  // where it was written, when read from a text

    // Reads a normalized name (no blanks or comments), e.g. "NS::User".
    // Refusals: "invalid name `{}`: {}" with the identifier's own message.
    static std::expected<Name, Error> parse(std::string_view text);
    // From segments already split at `::`: the base name's refusal comes
    // first, else the first refused namespace segment's.
    static std::expected<Name, Error> from_segments(const std::vector<std::string>& segments);
    static Name unqualified(Id basename) { return Name{{}, std::move(basename), {}}; }

    // The namespace segments joined by "::" (empty text for none).
    std::string namespace_text() const;
    std::string to_string() const;  // path and base name joined by "::"

    bool operator==(const Name& o) const { return basename == o.basename && path == o.path; }
    bool operator<(const Name& o) const;
};

using EntityType = Name;

// An entity's identity: its type and its id (any text, empty included).
struct EntityUid {
    EntityType type;
    std::string id;
    Location loc;

    // Reads Cedar uid syntax `Type::"id"` (the id is a string literal with
    // its escapes). Refusals: "invalid entity uid `{}`: {}".
    static std::expected<EntityUid, Error> parse(std::string_view text);
    // `Type::"id"` with the id debug-escaped; parses back to the same uid.
    std::string to_string() const;

    bool operator==(const EntityUid& o) const { return id == o.id && type == o.type; }
    bool operator<(const EntityUid& o) const;
};

// Appends `"` + debug-escaped text + `"`: the one quoting routine for entity
// ids, strings and annotation values.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// A literal value of the language.
using Literal = std::variant<bool, std::int64_t, std::string, EntityUid>;

// Cedar text of a literal (`true`, `-5`, `"a\n"`, `T::"x"`).
std::string to_string(const Literal& literal);

// The four request variables.
enum class Var { Principal, Action, Resource, Context };
std::string_view var_name(Var var);

// The two template slots.
enum class SlotId { Principal, Resource };
std::string_view slot_name(SlotId slot);  // "?principal" / "?resource"

struct Slot {
    SlotId id;
    Location loc;
};

enum class Effect { Permit, Forbid };
std::string_view effect_name(Effect effect);  // "permit" / "forbid"

// The right side of a principal or resource constraint: an entity uid or the
// template slot of the constraint's own position.
struct EntityRef {
    std::variant<EntityUid, SlotId> target;
    Location loc;

    static EntityRef uid(EntityUid uid) {
        Location l = uid.loc;
        return EntityRef{std::move(uid), std::move(l)};
    }
    static EntityRef slot(SlotId slot, Location loc = {}) { return EntityRef{slot, std::move(loc)}; }
    bool is_slot() const { return std::holds_alternative<SlotId>(target); }
    const EntityUid* as_uid() const { return std::get_if<EntityUid>(&target); }
};

// A principal or resource constraint.
struct ScopeConstraint {
    enum class Kind { Any, Eq, In, Is, IsIn };
    Kind kind = Kind::Any;
    std::optional<EntityType> type;  // Is, IsIn
    std::optional<EntityRef> ref;    // Eq, In, IsIn

    static ScopeConstraint any() { return {}; }
    static ScopeConstraint eq(EntityRef r) { return {Kind::Eq, std::nullopt, std::move(r)}; }
    static ScopeConstraint in(EntityRef r) { return {Kind::In, std::nullopt, std::move(r)}; }
    static ScopeConstraint is(EntityType t) { return {Kind::Is, std::move(t), std::nullopt}; }
    static ScopeConstraint is_in(EntityType t, EntityRef r) {
        return {Kind::IsIn, std::move(t), std::move(r)};
    }
    bool has_slot() const { return ref && ref->is_slot(); }
};

using PrincipalConstraint = ScopeConstraint;
using ResourceConstraint = ScopeConstraint;

// The action constraint: any, `== uid`, or `in [uids]` (a list of one for
// `action in A::"x"`).
struct ActionConstraint {
    enum class Kind { Any, Eq, In };
    Kind kind = Kind::Any;
    std::vector<EntityUid> uids;  // one for Eq, any number for In

    static ActionConstraint any() { return {}; }
    static ActionConstraint eq(EntityUid u) { return {Kind::Eq, {std::move(u)}}; }
    static ActionConstraint in(std::vector<EntityUid> us) { return {Kind::In, std::move(us)}; }
};

// Cedar text of the constraints as they stand in a policy's scope:
// `principal`, `principal == T::"a"`, `principal is T in ?principal`,
// `action in [A::"a",A::"b"]` ...; `word` is "principal" or "resource".
std::string to_string(const ScopeConstraint& constraint, std::string_view word);
std::string to_string(const ActionConstraint& constraint);

}  // namespace cedar

template <>
struct std::hash<cedar::Name> {
    std::size_t operator()(const cedar::Name& n) const noexcept;
};
template <>
struct std::hash<cedar::EntityUid> {
    std::size_t operator()(const cedar::EntityUid& u) const noexcept;
};
