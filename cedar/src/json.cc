// JSON forms of values, uids and entities.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cedar/entities.h"
#include "json_text.h"

namespace cedar {
namespace {

using json = nlohmann::json;
using detail::parse_json;

// Accepts {"type", "id"} directly or wrapped as {"__entity": {...}}. Members other than type and
// id are ignored. The id is kept verbatim, while the type must pass Name::parse.
std::expected<EntityUid, Error> uid_from_json(const json& j) {
    const json* obj = &j;
    // Unwraps only when __entity is the object's sole member.
    if (j.is_object() && j.size() == 1 && j.contains("__entity")) obj = &j["__entity"];
    if (!obj->is_object() || !obj->contains("type") || !obj->contains("id") || !(*obj)["type"].is_string() ||
        !(*obj)["id"].is_string())
        return std::unexpected(Error{fmt::format("expected an entity uid {{\"type\", \"id\"}}, got {}", j.dump())});
    auto type = Name::parse((*obj)["type"].get<std::string>());
    if (!type) return std::unexpected(Error{fmt::format("invalid entity type: {}", type.error().message)});
    return EntityUid{std::move(*type), (*obj)["id"].get<std::string>(), {}};
}

// Declared ahead because records and extension arguments recurse into it.
std::expected<Value, Error> value_from_json(const json& j, std::size_t depth);

std::expected<RecordMap, Error> record_from_json(const json& j, std::size_t depth) {
    if (!j.is_object()) return std::unexpected(Error{fmt::format("expected a JSON object, got {}", j.dump())});
    RecordMap out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // Each member is one level deeper. Duplicate keys never reach here, because parse_json
        // refuses them.
        auto v = value_from_json(it.value(), depth + 1);
        if (!v) return std::unexpected(v.error());
        out.emplace(it.key(), std::move(*v));
    }
    return out;
}

std::expected<Value, Error> extension_from_json(const json& body, std::size_t depth) {
    if (!body.is_object() || !body.contains("fn") || !body["fn"].is_string())
        return std::unexpected(Error{"`__extn` needs a `fn` text"});
    const std::string name = body["fn"].get<std::string>();
    const auto fn = find_extension_function(name);
    if (!fn) return std::unexpected(Error{fmt::format("`{}` is not a valid extension function", name)});
    std::vector<Value> args;
    // body.size() == 2 means there is no member besides fn and arg or args. A body with both arg
    // and args is refused.
    if (body.contains("arg") && body.size() == 2) {
        auto v = value_from_json(body["arg"], depth + 1);
        if (!v) return std::unexpected(v.error());
        args.push_back(std::move(*v));
    } else if (body.contains("args") && body.size() == 2 && body["args"].is_array()) {
        for (const auto& a : body["args"]) {
            auto v = value_from_json(a, depth + 1);
            if (!v) return std::unexpected(v.error());
            args.push_back(std::move(*v));
        }
    } else {
        return std::unexpected(Error{"`__extn` needs `fn` and `arg` or `args`"});
    }
    // apply_extension checks argument count and types; only its message is kept.
    auto r = apply_extension(*fn, args);
    if (!r) return std::unexpected(Error{r.error().message});
    return std::move(*r);
}

std::expected<Value, Error> value_from_json(const json& j, std::size_t depth) {
    // Every array, record or extension argument adds one, which bounds recursion on deeply nested
    // input.
    if (depth > MAX_JSON_DEPTH) return std::unexpected(Error{"JSON value is nested too deeply"});
    switch (j.type()) {
        case json::value_t::boolean: return Value(j.get<bool>());
        case json::value_t::number_integer: return Value(j.get<std::int64_t>());
        // An unsigned JSON integer is accepted only up to INT64_MAX.
        case json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                return std::unexpected(Error{fmt::format("integer `{}` is out of range", u)});
            return Value(static_cast<std::int64_t>(u));
        }
        // Any number parsed as floating point is refused, 1.0 included.
        case json::value_t::number_float:
            return std::unexpected(Error{fmt::format("`{}` is not an integer; only integers are supported", j.dump())});
        case json::value_t::string: return Value(j.get<std::string>());
        case json::value_t::array: {
            std::vector<Value> elems;
            for (const auto& e : j) {
                auto v = value_from_json(e, depth + 1);
                if (!v) return v;
                elems.push_back(std::move(*v));
            }
            // JSON arrays become sets.
            return Value::set(std::move(elems));
        }
        case json::value_t::object: {
            // A single-member object keyed __entity, __extn or __expr is always treated as an
            // escape. So a record whose only attribute has one of those names cannot be written.
            if (j.size() == 1 && j.contains("__entity")) {
                auto u = uid_from_json(j);
                if (!u) return std::unexpected(u.error());
                return Value(std::move(*u));
            }
            // Passes depth unchanged; extension_from_json adds one for each argument.
            if (j.size() == 1 && j.contains("__extn")) return extension_from_json(j["__extn"], depth);
            if (j.size() == 1 && j.contains("__expr"))
                return std::unexpected(Error{"the `__expr` escape is no longer supported"});
            auto r = record_from_json(j, depth);
            if (!r) return std::unexpected(r.error());
            return Value::record(std::move(*r));
        }
        // null is refused anywhere, including inside records and sets.
        case json::value_t::null: return std::unexpected(Error{"JSON `null`s are not allowed in Cedar"});
        default: return std::unexpected(Error{fmt::format("unsupported JSON value {}", j.dump())});
    }
}

// Each element must be an object with a uid. attrs and tags are optional records, and parents is
// an optional array of uids in either uid form.
std::expected<std::vector<Entity>, Error> entity_list_from_json(const json& j) {
    if (!j.is_array()) return std::unexpected(Error{"entities must be a JSON array"});
    std::vector<Entity> out;
    for (const auto& e : j) {
        if (!e.is_object() || !e.contains("uid")) return std::unexpected(Error{"each entity needs a `uid`"});
        Entity entity;
        auto uid = uid_from_json(e["uid"]);
        if (!uid) return std::unexpected(uid.error());
        entity.uid = std::move(*uid);
        // Captures entity by reference, so later errors name the uid just read.
        const auto where = [&](const Error& err) {
            return std::unexpected(Error{fmt::format("in entity `{}`: {}", entity.uid.to_string(), err.message)});
        };
        if (e.contains("attrs")) {
            // Depth 1 counts the attrs object itself as one level.
            auto a = record_from_json(e["attrs"], 1);
            if (!a) return where(a.error());
            entity.attrs = std::move(*a);
        }
        if (e.contains("tags")) {
            auto t = record_from_json(e["tags"], 1);
            if (!t) return where(t.error());
            entity.tags = std::move(*t);
        }
        if (e.contains("parents")) {
            if (!e["parents"].is_array()) return where(Error{"`parents` must be an array"});
            for (const auto& p : e["parents"]) {
                auto pu = uid_from_json(p);
                if (!pu) return where(pu.error());
                entity.parents.push_back(std::move(*pu));
            }
        }
        out.push_back(std::move(entity));
    }
    return out;
}

}  // namespace

std::expected<Value, Error> value_from_json_text(std::string_view text) {
    // Malformed text and duplicate keys fail before conversion, which starts at depth 0.
    auto j = parse_json(text);
    if (!j) return std::unexpected(j.error());
    return value_from_json(*j, 0);
}

std::expected<EntityUid, Error> uid_from_json_text(std::string_view text) {
    auto j = parse_json(text);
    if (!j) return std::unexpected(j.error());
    return uid_from_json(*j);
}

std::expected<std::vector<Entity>, Error> entity_list_from_json_text(std::string_view text) {
    auto j = parse_json(text);
    if (!j) return std::unexpected(j.error());
    return entity_list_from_json(*j);
}

// Builds the whole list first, so a bad entity fails before Entities::from_entities runs.
std::expected<Entities, Error> entities_from_json_text(std::string_view text) {
    auto list = entity_list_from_json_text(text);
    if (!list) return std::unexpected(list.error());
    return Entities::from_entities(std::move(*list));
}

namespace detail {

// Parses with a callback that keeps one key set per open object. Nested objects get their own set,
// so {"a": {"a": 1}} passes but {"a": 1, "a": 2} fails.
std::expected<json, Error> parse_json(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: keys.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                // Only the first duplicate key is kept for the message.
                if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
                    !duplicate)
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        // Returning true keeps every element; the callback only watches keys.
        return true;
    };
    // allow_exceptions=false makes a syntax error return a discarded value instead of throwing.
    json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::unexpected(Error{"malformed JSON"});
    // Duplicates are reported only after a successful parse, so a syntax error takes precedence
    // over a duplicate key.
    if (duplicate) return std::unexpected(Error{fmt::format("duplicate key `{}` in JSON object", *duplicate)});
    return j;
}

}  // namespace detail

}  // namespace cedar
