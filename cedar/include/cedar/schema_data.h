// Data checked and read with a schema: entity and request conformance, the
// action entities a schema declares, and schema-typed reading of entity and
// context JSON (where the schema says decimal, a plain string is a decimal;
// where it says an entity, `{"type", "id"}` is a uid).
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cedar/entities.h"
#include "cedar/request.h"
#include "cedar/schema.h"
#include "cedar/value.h"

namespace cedar {

// Whether a value has the type; the error says where and how it differs
// ("type mismatch: value was expected to have type Long, but it actually has
// type string: `"a"`", "expected the record to have an attribute `x`, but it
// does not", "record attribute `x` should not exist according to the schema").
std::expected<void, Error> check_value_type(const Value& value, const ResolvedType& type);

// One entity against its type's declaration: declared type, required and
// undeclared attributes, attribute and tag types, parent types, enumerated
// ids. An action entity must agree with the schema's action.
std::expected<void, Error> check_entity(const Schema& schema, const Entity& entity);

// A request: declared action, principal and resource types the action
// applies to, a context of the action's context type. Whether the entities
// exist is not checked.
std::expected<void, Error> check_request(const Schema& schema, const Request& request);
// Its two halves, for a caller that checks only part of its context. The
// scope: the action declared, the principal and resource types among those
// it applies to; the action's declaration on success.
std::expected<const SchemaAction*, Error> check_request_scope(const Schema& schema, const EntityUid& principal,
                                                            const EntityUid& action, const EntityUid& resource);
// The context: a record of the context type ("context `{...}` is not valid
// for `{action}`: {what did not fit}"). Both check that an entity of an
// enumerated type has one of its ids.
std::expected<void, Error> check_request_context(const Schema& schema, const Value& context, const RecordType& type,
                                                 const EntityUid& action);

// The schema's actions as entities, each with the parents it declares and no
// attributes; a store of them closes the ancestors.
std::vector<Entity> action_entities(const Schema& schema);
// The same as a store, made once and shared by the stores over it; fails as
// `Entities::from_entities` does.
std::expected<std::shared_ptr<const Entities>, Error> action_store(const Schema& schema);

// A store of entities checked with `check_entity`; action entities given in
// the data are checked and replaced by the schema's, and every action of the
// schema is added.
std::expected<Entities, Error> entities_with_schema(const Schema& schema, std::vector<Entity> entities);
// The same over `actions`, the schema's `action_store`, made once.
std::expected<Entities, Error> entities_with_schema(const Schema& schema, std::vector<Entity> entities,
                                                    std::shared_ptr<const Entities> actions);

// Schema-typed JSON. Values take the escapes of the plain JSON form and, by
// the declared type, `{"type", "id"}` for entities, `{"fn", "arg"}` or the bare
// argument text for extension values.
std::expected<Value, Error> value_from_json(const nlohmann::json& value, const ResolvedType& type);
// A context object typed by the action's context record.
std::expected<Context, Error> context_from_json(const Schema& schema, const EntityUid& action,
                                                const nlohmann::json& context);
// An entities array typed by the declared shapes and tags, then checked and
// stored as `entities_with_schema` does.
std::expected<Entities, Error> entities_from_json(const Schema& schema, const nlohmann::json& entities);
std::expected<Entities, Error> entities_from_json_text(const Schema& schema, std::string_view text);

}  // namespace cedar
