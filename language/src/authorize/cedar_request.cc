// Interpreter values and event entities turned into the policy engine's
// expressions, uids and entities.
#include "authorize/cedar_request.h"

#include <set>

#include <fmt/format.h>

#include "base/internal_error.h"
#include "base/utf8.h"
#include "cedar/evaluator.h"

namespace kestrum {

namespace {

constexpr std::string_view MALFORMED_UID = "malformed entity uid `{}`: {}";
constexpr std::string_view BAD_ENTITY_UID = "bad entity uid `{}`: {}";
constexpr std::string_view BAD_PARENT_UID = "bad parent uid `{}`: {}";
constexpr std::string_view ENTITY_ATTRIBUTE = "entity attribute: {}";

// The entity's uid, or the fallback uid when its type path is not a name.
cedar::EntityUid uid_or_fallback(const Value::Entity& entity) {
    if (auto uid = cedar_uid(entity.type_path, entity.id)) return *std::move(uid);
    static const cedar::EntityUid fallback = [] {
        auto uid = cedar::EntityUid::parse(FALLBACK_ENTITY_UID);
        if (!uid) base::internal_error("fallback uid parses");
        return *std::move(uid);
    }();
    return fallback;
}

// The values that are a literal of the engine: all but decimals and other
// extension values (a call of their constructor on the text), arrays and
// records.
bool is_literal(const Value& value) {
    const Value::Kind kind = value.kind();
    return kind != Value::Kind::Decimal && kind != Value::Kind::Extension && kind != Value::Kind::Array &&
           kind != Value::Kind::Record;
}

// The constructor and its argument text of a decimal or another extension value.
std::pair<cedar::ExtFn, std::string> constructor_call(const Value& value) {
    if (const auto* decimal = value.if_decimal()) return {cedar::ExtFn::Decimal, decimal->text};
    const Value::Extension& extension = *value.if_extension();
    const auto function = cedar::find_extension_function(extension.function());
    // Only the typed reading of inputs makes extension values, from these names.
    if (!function || !cedar::is_extension_constructor(*function)) {
        base::internal_error("an extension value names no constructor");
    }
    return {*function, extension.text()};
}

// The one rule for a literal value, as the literal (`Out` = cedar::Literal)
// or as the value evaluating it gives (`Out` = cedar::Value): Null is the
// empty text, an entity its uid (or the fallback).
template <typename Out>
Out literal_of(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return Out(std::string());
        case Value::Kind::Bool: return Out(*value.if_bool());
        case Value::Kind::Long: return Out(*value.if_long());
        case Value::Kind::Str: return Out(*value.if_str());
        case Value::Kind::Entity: return Out(uid_or_fallback(*value.if_entity()));
        case Value::Kind::Decimal:
        case Value::Kind::Extension:
        case Value::Kind::Array:
        case Value::Kind::Record: break;
    }
    base::internal_error("literal_of: a value that is no literal");
}

// A value without children.
cedar::ExprPtr leaf_to_cedar(const Value& value) {
    if (is_literal(value)) return cedar::Expr::lit(literal_of<cedar::Literal>(value));
    switch (value.kind()) {
        case Value::Kind::Decimal:
        case Value::Kind::Extension: {
            auto [function, text] = constructor_call(value);
            return cedar::Expr::call(function, {cedar::Expr::lit(std::move(text))});
        }
        case Value::Kind::Array: return cedar::Expr::set({});
        default: break;
    }
    auto empty = cedar::Expr::record({});
    if (!empty) base::internal_error("an empty record literal builds");
    return *std::move(empty);
}

// An array or record being converted: its children are converted in list
// (or name) order into `done`, then the set or record is built from them.
struct Frame {
    const Value* value;
    std::vector<cedar::ExprPtr> done;
    std::size_t next = 0;
    Value::Record::const_iterator field;  // the next record field
};

std::size_t child_count(const Value& value) {
    if (const auto* array = value.if_array()) return array->size();
    return value.if_record()->size();
}

Frame open_frame(const Value& value) {
    Frame frame{&value, {}, 0, {}};
    if (const auto* record = value.if_record()) frame.field = record->begin();
    frame.done.reserve(child_count(value));
    return frame;
}

cedar::ExprPtr close_frame(Frame& frame) {
    if (frame.value->if_array()) return cedar::Expr::set(std::move(frame.done));
    std::vector<std::pair<std::string, cedar::ExprPtr>> entries;
    entries.reserve(frame.done.size());
    std::size_t k = 0;
    for (const auto& [name, field] : *frame.value->if_record()) entries.emplace_back(name, std::move(frame.done[k++]));
    auto record = cedar::Expr::record(std::move(entries));
    // Record fields are unique by construction.
    if (!record) base::internal_error("record fields convert to a record literal");
    return *std::move(record);
}

std::optional<cedar::Value> direct_value(const Value& value, std::size_t depth) {
    if (depth > DIRECT_CONVERSION_DEPTH) return std::nullopt;
    if (is_literal(value)) return literal_of<cedar::Value>(value);
    switch (value.kind()) {
        case Value::Kind::Extension: return value.if_extension()->value();
        case Value::Kind::Decimal: {
            auto [function, text] = constructor_call(value);
            const cedar::Value argument(std::move(text));
            auto built = cedar::apply_extension(function, std::span<const cedar::Value>(&argument, 1));
            if (!built) return std::nullopt;
            return *std::move(built);
        }
        case Value::Kind::Array: {
            std::vector<cedar::Value> elements;
            elements.reserve(value.if_array()->size());
            for (const Value& element : *value.if_array()) {
                auto converted = direct_value(element, depth + 1);
                if (!converted) return std::nullopt;
                elements.push_back(*std::move(converted));
            }
            return cedar::Value::set(std::move(elements));
        }
        default: break;
    }
    // Both maps order their names by bytes, so the fields go in at the end.
    cedar::RecordMap fields;
    for (const auto& [name, field] : *value.if_record()) {
        auto converted = direct_value(field, depth + 1);
        if (!converted) return std::nullopt;
        fields.emplace_hint(fields.end(), name, *std::move(converted));
    }
    return cedar::Value::record(std::move(fields));
}

}  // namespace

std::optional<cedar::Value> cedar_value(const Value& value) { return direct_value(value, 1); }

cedar::ExprPtr value_to_cedar(const Value& value) {
    if (!value.has_children()) return leaf_to_cedar(value);
    std::vector<Frame> stack;
    stack.push_back(open_frame(value));
    while (true) {
        Frame& top = stack.back();
        if (top.next == child_count(*top.value)) {
            cedar::ExprPtr built = close_frame(top);
            stack.pop_back();
            if (stack.empty()) return built;
            stack.back().done.push_back(std::move(built));
            continue;
        }
        const Value* child;
        if (const auto* array = top.value->if_array()) {
            child = &(*array)[top.next];
        } else {
            child = &top.field->second;
            ++top.field;
        }
        ++top.next;
        if (child->has_children()) {
            stack.push_back(open_frame(*child));  // `top` is not used after this
        } else {
            top.done.push_back(leaf_to_cedar(*child));
        }
    }
}

ContextPairs collect_context_inputs(const ValueMap& request_context) {
    ContextPairs pairs;
    pairs.reserve(request_context.size());
    for (const auto& [name, value] : request_context) pairs.emplace_back(name, value_to_cedar(value));
    return pairs;
}

std::expected<cedar::EntityUid, std::string> parse_cedar_uid(std::string_view text) {
    auto uid = cedar::EntityUid::parse(text);
    if (!uid) return std::unexpected(fmt::format(MALFORMED_UID, text, uid.error().to_string()));
    return *std::move(uid);
}

std::expected<cedar::EntityUid, std::string> cedar_uid(std::string_view type_path, std::string_view id) {
    // The uid text would carry the id escaped and give it back unescaped, and
    // its type is read as a name; a text that could not round-trip (an id
    // that is not UTF-8) or a refused type takes the text road, for its error.
    if (base::is_valid_utf8(id)) {
        if (auto type = cedar::Name::parse(type_path)) return cedar::EntityUid{*std::move(type), std::string(id), {}};
    }
    return parse_cedar_uid(format_entity_uid(type_path, id));
}

std::expected<cedar::Entity, std::string> build_entity(std::string_view uid_text,
                                                       const EntityEntry& entry) {
    auto uid = cedar::EntityUid::parse(uid_text);
    if (!uid) return std::unexpected(fmt::format(BAD_ENTITY_UID, uid_text, uid.error().to_string()));

    std::vector<std::pair<std::string, cedar::ExprPtr>> attributes;
    for (const auto& [name, value] : entry.attributes) {
        if (value.is_null()) continue;
        attributes.emplace_back(name, value_to_cedar(value));
    }

    std::vector<cedar::EntityUid> parents;
    std::set<cedar::EntityUid> seen;
    for (const Value& parent : entry.parents) {
        const auto* entity = parent.if_entity();
        if (entity == nullptr) continue;
        auto parent_uid = cedar_uid(entity->type_path, entity->id);
        if (!parent_uid) {
            const std::string text = format_entity_uid(entity->type_path, entity->id);
            auto refused = cedar::EntityUid::parse(text);
            return std::unexpected(fmt::format(BAD_PARENT_UID, text, refused ? std::string() : refused.error().to_string()));
        }
        if (seen.insert(*parent_uid).second) parents.push_back(*std::move(parent_uid));
    }

    auto entity = cedar::entity_from_exprs(*std::move(uid), std::move(attributes), std::move(parents));
    if (!entity) return std::unexpected(fmt::format(ENTITY_ATTRIBUTE, entity.error().to_string()));
    return *std::move(entity);
}

std::vector<cedar::Entity> collect_scope_entities(const cedar::Request& request,
                                                  const EventEntities& entities) {
    std::vector<cedar::Entity> result;
    for (const cedar::EntityUid* uid : {&request.principal, &request.resource}) {
        if (entities.contains(uid->to_string())) continue;
        cedar::Entity bare;
        bare.uid = *uid;
        result.push_back(std::move(bare));
    }
    return result;
}

}  // namespace kestrum
