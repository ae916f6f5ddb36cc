// Identifiers, names, entity uids and the text forms of literals and scope
// constraints.
#include "cedar/names.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/brief.h"
#include "base/escape.h"
#include "base/keyed_hash.h"
#include "unescape.h"

namespace cedar {

// Returns an empty view when there is no source or the offset is at or past its end. Otherwise
// substr clamps `length` to what remains, so a span that runs past the end yields only the tail.
std::string_view Location::text() const {
    if (!source || offset >= source->size()) return {};
    return std::string_view(*source).substr(offset, length);
}

// Linear, exact and case-sensitive search of RESERVED_WORDS.
bool is_reserved_word(std::string_view word) {
    return std::find(std::begin(RESERVED_WORDS), std::end(RESERVED_WORDS), word) !=
           std::end(RESERVED_WORDS);
}

// Accepts ASCII identifiers only: a letter or underscore first, then letters, digits or
// underscores. Every byte at 0x80 or above is refused: the first byte by the trailing `first <
// 0x80` test, later bytes inside the lambda. Empty text is never an identifier.
bool is_any_identifier(std::string_view text) {
    if (text.empty()) return false;
    const auto first = static_cast<unsigned char>(text[0]);
    if (!(first == '_' || std::isalpha(first))) return false;
    return std::all_of(text.begin() + 1, text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && (u == '_' || std::isalnum(u));
    }) && first < 0x80;
}

// Shape is checked before reservation, so a reserved word passes the first test and is refused by
// the second, with its own message.
std::expected<Id, Error> Id::parse(std::string_view text) {
    if (!is_any_identifier(text))
        return std::unexpected(Error{fmt::format("`{}` is not a valid identifier", base::brief(text))});
    if (is_reserved_word(text))
        return std::unexpected(Error{
            fmt::format("`{}` is a reserved word and cannot be used as an identifier", base::brief(text))});
    return Id(std::string(text));
}

// The last segment becomes the basename and each earlier one a path segment. Every path segment is
// parsed, and the first failure among them is kept, but a bad basename is reported ahead of it.
// Example: {"a b", "Foo"} fails with the error for `a b`.
std::expected<Name, Error> Name::from_segments(const std::vector<std::string>& segments) {
    if (segments.empty()) return std::unexpected(Error{"empty name"});
    Name name;
    std::optional<Error> first_bad;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto id = Id::parse(segments[i]);
        if (!id) {
            if (!first_bad) first_bad = id.error();
            continue;
        }
        name.path.push_back(std::move(*id));
    }
    auto base = Id::parse(segments.back());
    if (!base) return std::unexpected(base.error());
    if (first_bad) return std::unexpected(*first_bad);
    name.basename = std::move(*base);
    return name;
}

// Splits on every `::` without trimming, so empty segments survive and Id::parse refuses them:
// `A::::B` gives {"A", "", "B"} and `A::` gives {"A", ""}. Empty text becomes one empty segment,
// never an empty vector.
std::expected<Name, Error> Name::parse(std::string_view text) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = text.find("::", start);
        if (pos == std::string_view::npos) {
            segments.emplace_back(text.substr(start));
            break;
        }
        segments.emplace_back(text.substr(start, pos - start));
        start = pos + 2;
    }
    auto name = from_segments(segments);
    if (!name) {
        return std::unexpected(Error{fmt::format("invalid name `{}`: {}", base::brief(text), name.error().message)});
    }
    return name;
}

// Joins only the path with `::` and leaves out the basename. `A::B::C` gives `A::B`, and a name
// with no path gives an empty string.
std::string Name::namespace_text() const {
    std::string out;
    for (const auto& seg : path) {
        if (!out.empty()) out += "::";
        out += seg.str();
    }
    return out;
}

// Each path segment is followed by `::`, then the basename comes last: path {A, B} with basename C
// gives `A::B::C`.
std::string Name::to_string() const {
    std::string out;
    for (const auto& seg : path) {
        out += seg.str();
        out += "::";
    }
    out += basename.str();
    return out;
}

// Path first, compared segment by segment, then basename, so `B` (empty path) sorts before `A::A`.
bool Name::operator<(const Name& o) const {
    if (path != o.path) return path < o.path;
    return basename < o.basename;
}

// Expects `Type::"id"`. The first double quote must follow `::` directly, and the text must end
// with a quote. The type part cannot hold a quote, since identifiers are ASCII letters, digits and
// underscores. Example: for `A::B::"x"` the quote sits at 6, the type text is `A::B`, and the
// escaped id text `x` lies between the quotes.
std::expected<EntityUid, Error> EntityUid::parse(std::string_view text) {
    auto fail = [&](const std::string& why) {
        return std::unexpected(Error{fmt::format("invalid entity uid `{}`: {}", base::brief(text), why)});
    };
    const std::size_t quote = text.find('"');
    if (quote == std::string_view::npos || quote < 2 || text.substr(quote - 2, 2) != "::")
        return fail("expected `Type::\"id\"`");
    // Refuses a lone quote such as `A::"`, where the opening quote would also have to be the
    // closing one: size 4 is less than 3 + 2.
    if (text.size() < quote + 2 || text.back() != '"') return fail("the id must be a string literal");
    auto type = Name::parse(text.substr(0, quote - 2));
    if (!type) return fail(type.error().message);
    auto id = detail::unescape_string(text.substr(quote + 1, text.size() - quote - 2));
    if (!id) return fail(id.error().message);
    return EntityUid{std::move(*type), std::move(*id), {}};
}

// Type text, then `::`, then the id written through append_quoted.
std::string EntityUid::to_string() const {
    std::string out = type.to_string();
    out += "::";
    append_quoted(out, id);
    return out;
}

// Compares the type first, then the id as a plain std::string comparison.
bool EntityUid::operator<(const EntityUid& o) const {
    if (!(type == o.type)) return type < o.type;
    return id < o.id;
}

void append_quoted(std::string& out, std::string_view text) {
    base::append_quoted_debug(out, text);
}

std::string quoted(std::string_view text) { return base::quoted_debug(text); }

// Booleans print as words and integers in decimal. Strings go through quoted, and every other
// alternative uses its own to_string.
std::string to_string(const Literal& literal) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, std::string>) return cedar::quoted(v);
            else return v.to_string();
        },
        literal);
}

// Falls back to an empty view for a value outside the four enumerators.
std::string_view var_name(Var var) {
    switch (var) {
        case Var::Principal: return "principal";
        case Var::Action: return "action";
        case Var::Resource: return "resource";
        case Var::Context: return "context";
    }
    return "";
}

// Any slot other than Principal prints as `?resource`.
std::string_view slot_name(SlotId slot) {
    return slot == SlotId::Principal ? "?principal" : "?resource";
}

std::string_view effect_name(Effect effect) {
    return effect == Effect::Permit ? "permit" : "forbid";
}

namespace {

std::string ref_text(const EntityRef& ref, std::string_view word) {
    if (const auto* uid = ref.as_uid()) return uid->to_string();
    // A slot always prints as the slot of its own position.
    return fmt::format("?{}", word);
}

}  // namespace

// `word` is the scope variable's name. Eq, In and IsIn read `ref`, and Is and IsIn read `type`, so
// those must be set for those kinds. Example: Is on `principal` with type `User` gives `principal
// is User`.
std::string to_string(const ScopeConstraint& c, std::string_view word) {
    switch (c.kind) {
        case ScopeConstraint::Kind::Any: return std::string(word);
        case ScopeConstraint::Kind::Eq: return fmt::format("{} == {}", word, ref_text(*c.ref, word));
        case ScopeConstraint::Kind::In: return fmt::format("{} in {}", word, ref_text(*c.ref, word));
        case ScopeConstraint::Kind::Is: return fmt::format("{} is {}", word, c.type->to_string());
        case ScopeConstraint::Kind::IsIn:
            return fmt::format("{} is {} in {}", word, c.type->to_string(), ref_text(*c.ref, word));
    }
    return std::string(word);
}

// Eq prints only the first uid, so it needs at least one. In joins every uid's text with commas
// and no spaces inside brackets, so an empty list prints `action in []`.
std::string to_string(const ActionConstraint& c) {
    switch (c.kind) {
        case ActionConstraint::Kind::Any: return "action";
        case ActionConstraint::Kind::Eq: return "action == " + c.uids.front().to_string();
        case ActionConstraint::Kind::In: {
            std::string out = "action in [";
            for (std::size_t i = 0; i < c.uids.size(); ++i) {
                if (i) out += ',';
                out += c.uids[i].to_string();
            }
            out += ']';
            return out;
        }
    }
    return "action";
}

}  // namespace cedar

// Keyed: names and ids come from requests and entity lists, and an unkeyed
// hash would let their sender put every entity in one chain of the store.
namespace {
// Feeds the segment count first, then each path segment, then the basename into the one hasher. It
// returns the hasher so callers can chain further fields.
base::KeyedHasher& add_name(base::KeyedHasher& hasher, const cedar::Name& n) {
    hasher.add(n.path.size());
    for (const auto& seg : n.path) hasher.add(std::string_view(seg.str()));
    return hasher.add(std::string_view(n.basename.str()));
}
}  // namespace

// A fresh hasher per call, so equal names always produce equal hashes.
std::size_t std::hash<cedar::Name>::operator()(const cedar::Name& n) const noexcept {
    base::KeyedHasher hasher;
    return add_name(hasher, n).finish();
}

// Hashes the type's fields, then extends the same hasher with the id.
std::size_t std::hash<cedar::EntityUid>::operator()(const cedar::EntityUid& u) const noexcept {
    base::KeyedHasher hasher;
    return add_name(hasher, u.type).add(std::string_view(u.id)).finish();
}
