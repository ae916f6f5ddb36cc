// Entity and request conformance, action entities, and schema-typed JSON.
//
// Every walk here follows the schema type, whose depth the schema builder
// caps, so recursion stays shallow whatever the data holds; parts of the data
// that the schema leaves open (additional attributes) go through the plain
// JSON reader and its own depth limit.
#include <fmt/format.h>

#include <algorithm>

#include "cedar/schema_data.h"
#include "json_text.h"

namespace cedar {
namespace {

using Json = nlohmann::json;
using detail::parse_json;
using RK = ResolvedType::Kind;

// Wraps a message as an unexpected `Error`, which converts to any `std::expected<T, Error>`, so
// the same helper serves every return type below.
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// Formats the schema's type first and the value's actual type name and text after, e.g. expected
// `Long` for the value `"x"`.
std::string mismatch(const Value& value, const ResolvedType& type) {
    return fmt::format("type mismatch: value was expected to have type {}, but it actually has type {}: `{}`",
                       to_string(type), type_name(value), to_string(value));
}

// An entity of an enumerated type must have one of its ids.
std::expected<void, Error> check_enum_id(const SchemaEntityType* type, const EntityUid& uid) {
    // Passes when `type` is null (an undeclared or action type) or has no enumerated ids.
    // Otherwise `uid.id` must equal one of the listed ids; the search is linear over that list.
    if (type && type->enum_ids &&
        std::find(type->enum_ids->begin(), type->enum_ids->end(), uid.id) == type->enum_ids->end())
        return fail(fmt::format("entity `{}` is of an enumerated entity type, but `{}` is not declared as a valid eid",
                                uid.to_string(), cedar::quoted(uid.id)));
    return {};
}

// With a schema, entity values of enumerated types are checked for their ids
// too, as requests are.
std::expected<void, Error> check_record(const RecordMap& fields, const RecordType& record,
                                        const Schema* schema = nullptr);

// Without a schema, entity values are matched by type name only and enumerated ids go unchecked;
// `check_value_type` and `typed` call it that way. Sets and records return from inside the switch.
// A value of the wrong kind breaks out with `ok` still false and gets the mismatch message. An
// empty set passes for any element type.
std::expected<void, Error> check_type(const Value& value, const ResolvedType& type, const Schema* schema = nullptr) {
    bool ok = false;
    switch (type.kind) {
        case RK::Bool: ok = value.is(Value::Kind::Bool); break;
        case RK::Long: ok = value.is(Value::Kind::Long); break;
        case RK::String: ok = value.is(Value::Kind::String); break;
        case RK::Entity:
            // The entity's type is compared by its string form against the resolved, fully
            // qualified name in `type.name`.
            ok = value.as_entity() && value.as_entity()->type.to_string() == type.name;
            // Only reached for a matching entity. `entity_type` may return null here, which
            // `check_enum_id` accepts.
            if (ok && schema) return check_enum_id(schema->entity_type(value.as_entity()->type), *value.as_entity());
            break;
        case RK::Extension:
            // Only these four extension names can match; a value of any other extension type name
            // always fails.
            ok = (type.name == "decimal" && value.is(Value::Kind::Decimal)) ||
                 (type.name == "ipaddr" && value.is(Value::Kind::IpAddr)) ||
                 (type.name == "datetime" && value.is(Value::Kind::Datetime)) ||
                 (type.name == "duration" && value.is(Value::Kind::Duration));
            break;
        case RK::Set: {
            const SetElems* elems = value.as_set();
            if (!elems) break;
            // Stops at the first element that fails, so later elements are not checked.
            for (const auto& e : *elems)
                if (auto r = check_type(e, *type.element, schema); !r) return r;
            return {};
        }
        case RK::Record: {
            const RecordMap* fields = value.as_record();
            if (!fields) break;
            return check_record(*fields, *type.record, schema);
        }
    }
    if (!ok) return fail(mismatch(value, type));
    return {};
}

// Both maps order their names by bytes, so one walk in step pairs each field
// with its declaration: a record of many attributes costs no look-ups. A
// declared attribute's fault is reported before any undeclared field.
std::expected<void, Error> check_record(const RecordMap& fields, const RecordType& record, const Schema* schema) {
    // Example: fields {a, c, z} against declared {b optional, c}. For `b`, field `a` compares
    // below `b`, so it is recorded as undeclared and skipped; `c` compares above `b`, so `b` is
    // missing but optional. For `c`, the names match, so the type is checked and `field` moves on
    // to `z`. The error then names `a`, the first undeclared field in byte order, if additional
    // attributes are not allowed.
    const std::string* undeclared = nullptr;
    auto field = fields.begin();
    for (const auto& [name, attr] : record.attributes) {
        int order = 1;  // of the field at hand against `name`; past the end, after it
        for (; field != fields.end() && (order = field->first.compare(name)) < 0; ++field)
            if (!undeclared) undeclared = &field->first;
        // When the inner loop ran off the end, `order` still holds the last negative comparison,
        // which would look like "before `name`". Resetting it treats `name` as absent.
        if (field == fields.end()) order = 1;
        if (order != 0) {
            if (attr.required)
                return fail(fmt::format("expected the record to have an attribute `{}`, but it does not", name));
            continue;
        }
        if (auto r = check_type(field->second, attr.type, schema); !r) return r;
        // Stepping past the matched field keeps it from being taken as undeclared by the next
        // declared name.
        ++field;
    }
    // Fields left after the last declared name are all undeclared. Only the first is recorded, and
    // only if none was recorded earlier.
    if (!undeclared && field != fields.end()) undeclared = &field->first;
    if (undeclared && !record.additional_attributes)
        return fail(fmt::format("record attribute `{}` should not exist according to the schema", *undeclared));
    return {};
}

// ---- schema-typed JSON ---------------------------------------------------------

// The plain JSON readers take text; a document built in memory may hold
// strings that are not UTF-8, which the writer refuses.
// Writing JSON recurses, so a document built in memory is measured first,
// without recursion.
bool deeper_than(const Json& root, std::size_t limit) {
    // The walk is depth-first with an explicit stack. `depth` counts enclosing containers from the
    // root at 0. With limit 2, `[[[]]]` holds a container at depth 2, so the result is true.
    std::vector<std::pair<const Json*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto [j, depth] = stack.back();
        stack.pop_back();
        // Scalars never count toward the depth, only arrays and objects do.
        if (!j->is_structured()) continue;
        if (depth >= limit) return true;
        for (const auto& child : *j) stack.emplace_back(&child, depth + 1);
    }
    return false;
}

// A failure from `dump` is reported as bad UTF-8. nlohmann's strict error handler throws when it
// writes a string that is not valid UTF-8.
std::expected<std::string, Error> text_of(const Json& j) {
    if (deeper_than(j, MAX_JSON_DEPTH)) return fail("JSON value is nested too deeply");
    try {
        return j.dump();
    } catch (const Json::exception&) {
        return fail("JSON strings must be valid UTF-8");
    }
}

// Used only inside error messages, so it must not fail. Bad UTF-8 bytes are replaced during the
// dump, and over-deep values get a fixed placeholder instead of their text.
std::string shown(const Json& j) {
    if (deeper_than(j, MAX_JSON_DEPTH)) return "(a JSON value nested too deeply to show)";
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Round-trips through text, so the plain JSON value reader decides the value, including any escape
// objects and its own depth limit.
std::expected<Value, Error> untyped(const Json& j) {
    auto text = text_of(j);
    if (!text) return std::unexpected(text.error());
    return value_from_json_text(*text);
}

std::expected<EntityUid, Error> uid_of(const Json& j) {
    auto text = text_of(j);
    if (!text) return std::unexpected(text.error());
    return uid_from_json_text(*text);
}

// The check runs without a schema, so entity values of enumerated types are not checked for their
// ids here.
std::expected<Value, Error> untyped_checked(const Json& j, const ResolvedType& type) {
    auto v = untyped(j);
    if (!v) return v;
    if (auto r = check_type(*v, type); !r) return std::unexpected(r.error());
    return v;
}

// An object of exactly one such key is left to the plain reader instead of being typed as a
// record. An object that also has other keys is typed as a record.
bool is_escape(const Json& j) {
    return j.is_object() && j.size() == 1 && (j.contains("__entity") || j.contains("__extn") || j.contains("__expr"));
}

std::expected<Value, Error> typed(const Json& j, const ResolvedType& type);

// Members are handled in JSON key order, so a bad or undeclared attribute is reported before any
// missing required one. Any error discards the partly built map.
std::expected<RecordMap, Error> typed_record(const Json& j, const RecordType& record) {
    RecordMap out;
    for (const auto& [name, value] : j.items()) {
        const ResolvedAttribute* attr = record.find(name);
        if (!attr) {
            if (!record.additional_attributes)
                return fail(fmt::format("record attribute `{}` should not exist according to the schema", name));
            // An undeclared attribute allowed by `additional_attributes` has no type to steer it,
            // so entity and extension values there need the plain reader's escape forms.
            auto v = untyped(value);
            if (!v) return std::unexpected(v.error());
            out.emplace(name, std::move(*v));
            continue;
        }
        auto v = typed(value, attr->type);
        if (!v) return std::unexpected(v.error());
        out.emplace(name, std::move(*v));
    }
    for (const auto& [name, attr] : record.attributes)
        if (attr.required && !out.contains(name))
            return fail(fmt::format("expected the record to have an attribute `{}`, but it does not", name));
    return out;
}

// The schema type decides how loose JSON forms are read. Anything that does not fit the shortcut
// for its kind is handed to the plain reader and then type-checked. Set elements and record
// attributes are each checked as they are read, so the built set or record needs no second check.
std::expected<Value, Error> typed(const Json& j, const ResolvedType& type) {
    switch (type.kind) {
        case RK::Bool:
        case RK::Long:
        case RK::String: return untyped_checked(j, type);
        case RK::Entity:
            // A bare `{"type": ..., "id": ...}` object of exactly two keys is taken as an entity
            // reference. Any other shape, such as an escape object, goes to the plain reader.
            if (j.is_object() && j.size() == 2 && j.contains("type") && j.contains("id")) {
                auto uid = uid_of(j);
                if (!uid) return std::unexpected(uid.error());
                Value v(std::move(*uid));
                if (auto r = check_type(v, type); !r) return std::unexpected(r.error());
                return v;
            }
            return untyped_checked(j, type);
        case RK::Extension: {
            Json escaped;
            if (j.is_string()) {
                // Example: type `decimal` and the JSON `"1.5"` become `{"__extn": {"fn":
                // "decimal", "arg": "1.5"}}`. For `ipaddr` the function name is `ip` instead.
                const std::string fn = type.name == "ipaddr" ? "ip" : type.name;
                escaped = Json{{"__extn", Json{{"fn", fn}, {"arg", j}}}};
            } else if (j.is_object() && j.contains("fn") && !j.contains("__extn")) {
                escaped = Json{{"__extn", j}};
            } else {
                return untyped_checked(j, type);
            }
            return untyped_checked(escaped, type);
        }
        case RK::Set: {
            // A non-array is passed on rather than rejected here, so the plain reader and the type
            // check produce the error.
            if (!j.is_array()) return untyped_checked(j, type);
            std::vector<Value> elems;
            for (const auto& e : j) {
                auto v = typed(e, *type.element);
                if (!v) return v;
                elems.push_back(std::move(*v));
            }
            return Value::set(std::move(elems));
        }
        case RK::Record: {
            if (!j.is_object() || is_escape(j)) return untyped_checked(j, type);
            auto fields = typed_record(j, *type.record);
            if (!fields) return std::unexpected(fields.error());
            return Value::record(std::move(*fields));
        }
    }
    // Every enumerator returns inside the switch, so this is reached only if `kind` holds a value
    // outside them.
    return fail("unreachable");
}

}  // namespace

// Checks without a schema, so nested entity values are not tested against enumerated ids.
std::expected<void, Error> check_value_type(const Value& value, const ResolvedType& type) {
    return check_type(value, type);
}

std::expected<void, Error> check_entity(const Schema& schema, const Entity& entity) {
    const std::string uid = entity.uid.to_string();
    if (schema.is_action_entity_type(entity.uid.type)) {
        const SchemaAction* action = schema.action(entity.uid);
        if (!action) return fail(fmt::format("found action entity `{}`, but it was not declared as an action in the schema", uid));
        // An action entity may carry no attributes and no tags. Its parents must be among the
        // declared ancestors, so a subset of them, or no parents at all, passes.
        bool same = entity.attrs.empty() && entity.tags.empty();
        for (const auto& p : entity.parents) same = same && action->ancestors.contains(p);
        if (!same) return fail(fmt::format("definition of action `{}` does not match its schema declaration", uid));
        return {};
    }
    const SchemaEntityType* type = schema.entity_type(entity.uid.type);
    if (!type)
        return fail(fmt::format("entity `{}` has type `{}` which is not declared in the schema", uid,
                                entity.uid.type.to_string()));
    if (auto r = check_enum_id(type, entity.uid); !r) return r;
    // Declared attributes are looked up in the entity one by one. Undeclared entity attributes are
    // caught by the separate walk below.
    for (const auto& [name, attr] : type->attributes->attributes) {
        auto it = entity.attrs.find(name);
        if (it == entity.attrs.end()) {
            if (attr.required)
                return fail(fmt::format("expected entity `{}` to have attribute `{}`, but it does not", uid, name));
            continue;
        }
        // No schema is passed here, so nested entity values are checked by type only, unlike in
        // `check_request_context`.
        if (auto r = check_type(it->second, attr.type); !r)
            return fail(fmt::format("in attribute `{}` on `{}`, {}", name, uid, r.error().message));
    }
    if (!type->attributes->additional_attributes)
        for (const auto& [name, _] : entity.attrs)
            if (!type->attributes->find(name))
                return fail(fmt::format("attribute `{}` on `{}` should not exist according to the schema", name, uid));
    // Only the parent's type is checked against the allowed ancestor types; nothing here checks
    // that the parent entity exists.
    for (const auto& parent : entity.parents)
        if (!type->ancestors.contains(parent.type))
            return fail(fmt::format("`{}` is not allowed to have an ancestor of type `{}` according to the schema", uid,
                                    parent.type.to_string()));
    for (const auto& [tag, value] : entity.tags) {
        // Any tag fails when the type declares no tag type, and the error names the first tag
        // found.
        if (!type->tags)
            return fail(fmt::format("found a tag `{}` on `{}`, but no tags should exist on `{}` according to the schema",
                                    tag, uid, uid));
        if (auto r = check_type(value, *type->tags); !r)
            return fail(fmt::format("in tag `{}` on `{}`, {}", tag, uid, r.error().message));
    }
    return {};
}

// Returns the declared action so the caller can check the context against `context`. The principal
// is checked before the resource, and the first failure is returned.
std::expected<const SchemaAction*, Error> check_request_scope(const Schema& schema, const EntityUid& principal,
                                                            const EntityUid& action, const EntityUid& resource) {
    const SchemaAction* declared = schema.action(action);
    if (!declared) return fail(fmt::format("request's action `{}` is not declared in the schema", action.to_string()));
    auto check_side = [&](const EntityUid& uid, const std::vector<EntityType>& allowed,
                          std::string_view side) -> std::expected<void, Error> {
        const SchemaEntityType* type = schema.entity_type(uid.type);
        // A principal or resource of an action type has no `SchemaEntityType`, so `type` stays
        // null. It still has to appear in the allowed list, and the enum check then passes.
        if (!type && !schema.is_action_entity_type(uid.type))
            return fail(fmt::format("{} type `{}` is not declared in the schema", side, uid.type.to_string()));
        if (std::find(allowed.begin(), allowed.end(), uid.type) == allowed.end())
            return fail(fmt::format("{} type `{}` is not valid for `{}`", side, uid.type.to_string(),
                                    action.to_string()));
        return check_enum_id(type, uid);
    };
    if (auto r = check_side(principal, declared->principal_types, "principal"); !r) return std::unexpected(r.error());
    if (auto r = check_side(resource, declared->resource_types, "resource"); !r) return std::unexpected(r.error());
    return declared;
}

std::expected<void, Error> check_request_context(const Schema& schema, const Value& context, const RecordType& type,
                                                 const EntityUid& action) {
    // The context is checked with the schema, so entity values nested in it must also carry a
    // declared id when their type is enumerated.
    const RecordMap* fields = context.as_record();
    if (!fields) return fail(fmt::format("the context must be a record, got {}", type_name(context)));
    if (auto r = check_record(*fields, type, &schema); !r)
        return fail(fmt::format("context `{}` is not valid for `{}`: {}", to_string(context), action.to_string(),
                                r.error().message));
    return {};
}

std::expected<void, Error> check_request(const Schema& schema, const Request& request) {
    auto action = check_request_scope(schema, request.principal, request.action, request.resource);
    if (!action) return std::unexpected(action.error());
    // This relies on `check_request_scope` having succeeded, so `*action` is a declared action
    // whose `context` is dereferenced.
    return check_request_context(schema, request.context.value(), *(*action)->context, request.action);
}

// Builds one entity per declared action, with its schema parents and no attributes or tags. This
// is the shape that `check_entity` accepts for actions.
std::vector<Entity> action_entities(const Schema& schema) {
    std::vector<Entity> out;
    for (const auto& [uid, action] : schema.actions()) {
        Entity e;
        e.uid = uid;
        e.parents = action.parents;
        out.push_back(std::move(e));
    }
    return out;
}

// The store is shared, so several entity stores built over it can use the same action entities
// without copying them.
std::expected<std::shared_ptr<const Entities>, Error> action_store(const Schema& schema) {
    auto store = Entities::from_entities(action_entities(schema));
    if (!store) return std::unexpected(store.error());
    return std::make_shared<const Entities>(*std::move(store));
}

// Builds a fresh action store on every call. Callers that build many stores can pass one in
// through the other overload.
std::expected<Entities, Error> entities_with_schema(const Schema& schema, std::vector<Entity> entities) {
    auto actions = action_store(schema);
    if (!actions) return std::unexpected(actions.error());
    return entities_with_schema(schema, std::move(entities), *std::move(actions));
}

std::expected<Entities, Error> entities_with_schema(const Schema& schema, std::vector<Entity> entities,
                                                    std::shared_ptr<const Entities> actions) {
    std::vector<Entity> kept;
    for (auto& e : entities) {
        // Action entities given by the caller must match the schema but are then dropped, since
        // `actions` already holds them. The first failing entity aborts the whole build.
        if (auto r = check_entity(schema, e); !r) return std::unexpected(r.error());
        if (!schema.is_action_entity_type(e.uid.type)) kept.push_back(std::move(e));
    }
    // Caller entities are added over the shared action layer. A failure from `add` is returned as
    // is, and no store is built.
    Entities store = Entities::over(std::move(actions));
    if (auto added = store.add(std::move(kept)); !added) return std::unexpected(added.error());
    return store;
}

std::expected<Value, Error> value_from_json(const Json& value, const ResolvedType& type) { return typed(value, type); }

std::expected<Context, Error> context_from_json(const Schema& schema, const EntityUid& action_uid,
                                                const Json& context) {
    const SchemaAction* action = schema.action(action_uid);
    if (!action)
        return fail(fmt::format("request's action `{}` is not declared in the schema", action_uid.to_string()));
    // An escape-shaped object is refused because it would not be read as a record of context
    // fields.
    if (!context.is_object() || is_escape(context)) return fail("a context must be a JSON object");
    auto fields = typed_record(context, *action->context);
    if (!fields)
        return fail(fmt::format("context `{}` is not valid for `{}`: {}", shown(context), action_uid.to_string(),
                                fields.error().message));
    // The fields are typed against the action's context, but without a schema, so enumerated ids
    // in nested entity values are not checked in this function.
    return Context::from_value(Value::record(std::move(*fields)));
}

// Builds the entities and reads each attribute by its declared type when the type is known.
// `entities_with_schema` then runs the full `check_entity` on them, which catches missing required
// attributes, bad parent types and tags that are not allowed.
std::expected<Entities, Error> entities_from_json(const Schema& schema, const Json& document) {
    if (!document.is_array()) return fail("entities must be a JSON array");
    std::vector<Entity> list;
    for (const auto& item : document) {
        // The `uid` key is confirmed first because `item["uid"]` on a const JSON object requires
        // the key to exist.
        if (!item.is_object() || !item.contains("uid")) return fail("each entity needs a `uid`");
        Entity e;
        auto uid = uid_of(item["uid"]);
        if (!uid) return std::unexpected(uid.error());
        e.uid = std::move(*uid);
        const std::string uid_text = e.uid.to_string();
        const SchemaEntityType* type = schema.entity_type(e.uid.type);
        if (!type && !schema.is_action_entity_type(e.uid.type))
            return fail(fmt::format("entity `{}` has type `{}` which is not declared in the schema", uid_text,
                                    e.uid.type.to_string()));
        if (auto a = item.find("attrs"); a != item.end()) {
            if (!a->is_object()) return fail(fmt::format("in entity `{}`: `attrs` must be a JSON object", uid_text));
            for (const auto& [name, value] : a->items()) {
                // `type` is null for action entities, so their attributes are read untyped.
                // `check_entity` rejects any action attribute anyway.
                const ResolvedAttribute* attr = type ? type->attributes->find(name) : nullptr;
                if (!attr && type && !type->attributes->additional_attributes)
                    return fail(
                        fmt::format("attribute `{}` on `{}` should not exist according to the schema", name, uid_text));
                auto v = attr ? typed(value, attr->type) : untyped(value);
                if (!v) return fail(fmt::format("in attribute `{}` on `{}`, {}", name, uid_text, v.error().message));
                e.attrs.emplace(name, std::move(*v));
            }
        }
        if (auto t = item.find("tags"); t != item.end()) {
            if (!t->is_object()) return fail(fmt::format("in entity `{}`: `tags` must be a JSON object", uid_text));
            for (const auto& [name, value] : t->items()) {
                // Tags with no declared tag type are still read, untyped, so that `check_entity`
                // reports them with its own message.
                auto v = type && type->tags ? typed(value, *type->tags) : untyped(value);
                if (!v) return fail(fmt::format("in tag `{}` on `{}`, {}", name, uid_text, v.error().message));
                e.tags.emplace(name, std::move(*v));
            }
        }
        if (auto p = item.find("parents"); p != item.end()) {
            if (!p->is_array()) return fail(fmt::format("in entity `{}`: `parents` must be an array", uid_text));
            for (const auto& parent : *p) {
                auto pu = uid_of(parent);
                if (!pu) return fail(fmt::format("in entity `{}`: {}", uid_text, pu.error().message));
                e.parents.push_back(std::move(*pu));
            }
        }
        list.push_back(std::move(e));
    }
    return entities_with_schema(schema, std::move(list));
}

// Parsing uses the plain JSON reader, with its depth limit, before any schema typing.
std::expected<Entities, Error> entities_from_json_text(const Schema& schema, std::string_view text) {
    auto j = parse_json(text);
    if (!j) return std::unexpected(j.error());
    return entities_from_json(schema, *j);
}

}  // namespace cedar
