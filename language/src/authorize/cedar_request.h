// What the policy engine is handed for one decided event: context values made
// from interpreter values, uids read from their text, the entities the event
// describes, and bare entities for a principal or resource it only names.
//
// Conversions never fail on their own; a value the engine cannot take (a
// malformed decimal, a tree deeper than the engine evaluates) fails later,
// where the context or the entity is built, with the engine's own text.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cedar/entities.h"
#include "cedar/expr.h"
#include "cedar/names.h"
#include "cedar/request.h"
#include "cedar/value.h"
#include "interpreter/value.h"

namespace kestrum {

// Stands in for an entity value whose uid text the engine does not read.
inline constexpr std::string_view FALLBACK_ENTITY_UID = R"(Quarl::Gateway::"unknown")";

// The Cedar value expression of a value: Null is "", a decimal is a call of
// `decimal` on its text (checked only when evaluated). Walks nested values
// with a work list, so any depth converts.
cedar::ExprPtr value_to_cedar(const Value& value);

// Values nested deeper than this (counting the innermost value as one level)
// take the expression road, whose depth the engine checks against its own
// limit (MAX_EXPR_DEPTH) with its own message; up to it, with room to spare,
// no evaluation fails on depth. It also bounds the direct road's recursion.
inline constexpr std::size_t DIRECT_CONVERSION_DEPTH = cedar::MAX_EXPR_DEPTH / 4;

// The value that evaluating `value_to_cedar` of `value` gives, built without
// the expression in between; nullopt wherever that evaluation could fail (a
// decimal the engine refuses, a nesting near the engine's depth limit), so
// that the caller takes the expression road and reports the engine's error.
std::optional<cedar::Value> cedar_value(const Value& value);

using ContextPairs = std::vector<std::pair<std::string, cedar::ExprPtr>>;

// One pair per request-context entry, in name order.
ContextPairs collect_context_inputs(const ValueMap& request_context);

// "malformed entity uid `{}`: {}" on failure.
std::expected<cedar::EntityUid, std::string> parse_cedar_uid(std::string_view text);

// The uid of the entity {type_path, id}, built from its parts: the same uid,
// or the same error, as `parse_cedar_uid` of its uid text, without writing
// and reading that text.
std::expected<cedar::EntityUid, std::string> cedar_uid(std::string_view type_path, std::string_view id);

// An entity from its uid text and entry: Null attributes are left out,
// parents that are not entities ignored, a parent named twice kept once.
std::expected<cedar::Entity, std::string> build_entity(std::string_view uid_text,
                                                       const EntityEntry& entry);

using EventEntities = std::map<std::string, EntityEntry, std::less<>>;

// A uid-only entity for the request's principal, then its resource, unless
// the event describes that uid under its canonical text.
std::vector<cedar::Entity> collect_scope_entities(const cedar::Request& request,
                                                  const EventEntities& entities);

}  // namespace kestrum
