#include "interpreter/request.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/brief.h"
#include "base/deep_stack.h"
#include "cedar/names.h"
#include "cedar/parser.h"
#include "cedar/value.h"

namespace kestrum {

namespace {

// The action type of a request whose action text holds no "::".
constexpr std::string_view BARE_ACTION_TYPE = "Action";

constexpr std::string_view MALFORMED_ACTION = "malformed action `{}`: {}";

// `Action::"view"` and `Ns::Action::"view"`, the way Cedar writes an action,
// name the action `view`: a text with a quoted id (`::"`) is read whole as
// Cedar reads a uid, the id as a whole (escapes decoded, a "::" inside the
// quotes kept), and one it refuses (anything after the closing quote, blanks
// included) is no action at all, never the text split somewhere. Other texts
// are split at their last "::" as written.
std::expected<TraceEvent, std::string> request_event(std::string_view action) {
    if (action.find("::\"") == std::string_view::npos) return event_from_action(action, std::string(REQUEST_KIND));
    auto uid = cedar::EntityUid::parse(action);
    if (!uid) return std::unexpected(fmt::format(MALFORMED_ACTION, base::brief(action),
                                                  base::brief(uid.error().message)));
    return new_event(split_double_colon(uid->type.to_string()), std::move(uid->id), std::string(REQUEST_KIND));
}

// The constructor of each extension type a schema can declare.
struct ExtensionConstructor {
    std::string_view type;
    std::string_view function;
};
constexpr ExtensionConstructor EXTENSION_CONSTRUCTORS[] = {
    {"decimal", "decimal"}, {"ipaddr", "ip"}, {"datetime", "datetime"}, {"duration", "duration"}};

constexpr std::string_view ENTITY_ESCAPE = "__entity";
constexpr std::string_view EXTENSION_ESCAPE = "__extn";

// The record that a one-field escape `{"<escape>": {...}}` wraps, else the
// record itself.
const Value::Record* unwrap_escape(const Value::Record& record, std::string_view escape) {
    if (record.size() == 1) {
        const auto it = record.find(escape);
        if (it != record.end()) return it->second.if_record();
    }
    return &record;
}

// The two texts of a record that has exactly the fields `first` and `second`.
std::optional<std::pair<const std::string*, const std::string*>> text_pair(const Value::Record* record,
                                                                           std::string_view first,
                                                                           std::string_view second) {
    if (record == nullptr || record->size() != 2) return std::nullopt;
    const auto a = record->find(first);
    const auto b = record->find(second);
    if (a == record->end() || b == record->end() || !a->second.if_str() || !b->second.if_str()) return std::nullopt;
    return std::pair{a->second.if_str(), b->second.if_str()};
}

// The value the constructor makes of the text (a decimal kept as written,
// since decimals compare by value already).
std::optional<Value> construct_extension(std::string_view function, const std::string& text) {
    if (function == "decimal") {
        if (!cedar::parse_decimal(text)) return std::nullopt;
        return Value::of_decimal(text);
    }
    if (function == "ip") {
        if (auto ip = cedar::parse_ipaddr(text)) return Value::of_extension(cedar::Value(*ip));
    } else if (function == "datetime") {
        // Only an instant with a canonical text is made, so that equal
        // instants have one text.
        auto datetime = cedar::parse_datetime(text);
        if (datetime && cedar::datetime_text(*datetime)) return Value::of_extension(cedar::Value(*datetime));
    } else if (auto duration = cedar::parse_duration(text)) {
        return Value::of_extension(cedar::Value(*duration));
    }
    return std::nullopt;
}

// Only an entity of the declared type is made: any other would not fit, and
// left as a record it shows as the caller wrote it.
std::optional<Value> typed_entity(const Value& value, const std::string& type) {
    const Value::Record* record = value.if_record();
    if (record == nullptr) return std::nullopt;
    const auto uid = text_pair(unwrap_escape(*record, ENTITY_ESCAPE), "type", "id");
    if (!uid || *uid->first != type) return std::nullopt;
    return Value::of_entity(*uid->first, *uid->second);
}

std::optional<InputReading> reading_of_record(const cedar::RecordType& record);

// Recursion follows the schema type, whose depth the schema caps; parts
// without a typed value get no reading.
std::optional<InputReading> reading_of(const cedar::ResolvedType& type) {
    using Kind = cedar::ResolvedType::Kind;
    InputReading reading;
    switch (type.kind) {
        case Kind::Bool:
        case Kind::Long:
        case Kind::String: return std::nullopt;
        case Kind::Entity:
        case Kind::Extension: reading.type = &type; return reading;
        case Kind::Set: {
            reading.set = true;
            if (auto element = reading_of(*type.element)) {
                reading.element = std::make_unique<const InputReading>(*std::move(element));
            }
            return reading;
        }
        case Kind::Record: return reading_of_record(*type.record);
    }
    return std::nullopt;
}

std::optional<InputReading> reading_of_record(const cedar::RecordType& record) {
    InputReading reading;
    for (const auto& [name, attribute] : record.attributes) {
        if (auto field = reading_of(attribute.type)) reading.fields.emplace_back(name, *std::move(field));
    }
    if (reading.fields.empty()) return std::nullopt;
    return reading;
}

// The context a caller gives: the one requests meet less the attributes the
// engine fills in itself.
std::shared_ptr<const cedar::RecordType> callers_context(
    std::shared_ptr<const cedar::RecordType> requested, const std::set<std::string, std::less<>>& engine_attributes) {
    if (std::none_of(engine_attributes.begin(), engine_attributes.end(),
                     [&](const std::string& name) { return requested->attributes.contains(name); })) {
        return requested;
    }
    auto callers = std::make_shared<cedar::RecordType>(*requested);
    for (const std::string& name : engine_attributes) callers->attributes.erase(name);
    return callers;
}

std::string action_type_text(std::span<const std::string> action_path) {
    if (action_path.empty()) return std::string(BARE_ACTION_TYPE);
    return fmt::format("{}", fmt::join(action_path, "::"));
}

}  // namespace

std::optional<Value> read_extension(const Value& value, std::string_view type) {
    const auto* constructor = std::find_if(std::begin(EXTENSION_CONSTRUCTORS), std::end(EXTENSION_CONSTRUCTORS),
                                           [&](const ExtensionConstructor& c) { return c.type == type; });
    if (constructor == std::end(EXTENSION_CONSTRUCTORS)) return std::nullopt;
    if (const std::string* text = value.if_str()) return construct_extension(constructor->function, *text);
    const Value::Record* record = value.if_record();
    if (record == nullptr) return std::nullopt;
    const auto call = text_pair(unwrap_escape(*record, EXTENSION_ESCAPE), "fn", "arg");
    if (!call || *call->first != constructor->function) return std::nullopt;
    return construct_extension(constructor->function, *call->second);
}

InputReading::InputReading() = default;
InputReading::InputReading(InputReading&&) noexcept = default;
InputReading& InputReading::operator=(InputReading&&) noexcept = default;
InputReading::~InputReading() = default;

bool InputReading::is_decimal() const {
    return type != nullptr && type->kind == cedar::ResolvedType::Kind::Extension && type->name == "decimal";
}

const InputReading* InputReading::field(std::string_view name) const {
    const auto it = std::lower_bound(fields.begin(), fields.end(), name,
                                     [](const auto& entry, std::string_view key) { return entry.first < key; });
    return it != fields.end() && it->first == name ? &it->second : nullptr;
}

namespace {

// What reading a value leaves for its `set_element_hash`, worked out only
// when a set above asks for it: from its parts' where it was read part by
// part, so that a set nested in sets is hashed once, bottom-up, and not
// again for each set above it; and not at all where every set above was in
// order already.
class PendingHash {
public:
    const Value* value = nullptr;
    std::vector<PendingHash> parts;    // per element or field, while they stand as read
    std::vector<std::uint64_t> known;  // or their hashes, once a set's ordering made them

    std::uint64_t get() {
        if (parts.empty() && known.empty()) return set_element_hash(*value);
        const auto part = [&](std::size_t i) { return known.empty() ? parts[i].get() : known[i]; };
        if (const Value::Array* elements = value->if_array()) return array_hash_by(*elements, part);
        return record_hash_by(*value->if_record(), part);
    }
};

// Whether reading by `reading` orders a set of containers somewhere: only
// then are a record's parts' hashes worth keeping apart; otherwise one walk
// of it hashes what its reading ordered.
bool orders_containers(const InputReading& reading) {
    if (reading.set) return reading.element != nullptr && (reading.element->set || !reading.element->fields.empty());
    return std::any_of(reading.fields.begin(), reading.fields.end(),
                       [](const auto& field) { return orders_containers(field.second); });
}

// Reads `value` as `read_typed` does, leaving in `pending`, when given, what
// its hash is worked out from.
void read_hashed(Value& value, const InputReading& reading, PendingHash* pending) {
    if (pending != nullptr) pending->value = &value;
    if (reading.type != nullptr) {
        const cedar::ResolvedType& type = *reading.type;
        auto typed = type.kind == cedar::ResolvedType::Kind::Entity ? typed_entity(value, type.name)
                                                                    : read_extension(value, type.name);
        if (typed) value = *std::move(typed);
    } else if (Value::Array* elements = reading.set ? value.if_array() : nullptr) {
        const InputReading* element = reading.element.get();
        if (element == nullptr || (!element->set && element->fields.empty())) {
            // No set below: ordered as it stands, hashed in one walk if asked.
            if (element != nullptr) {
                for (Value& e : *elements) read_hashed(e, *element, nullptr);
            }
            canonical_set(*elements);
            return;
        }
        std::vector<PendingHash> parts(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i) read_hashed((*elements)[i], *element, &parts[i]);
        if (in_set_order(*elements)) {
            if (pending != nullptr) pending->parts = std::move(parts);
            return;
        }
        std::vector<std::uint64_t> hashes;
        canonical_set(*elements, hashes, element_hashes([&](std::size_t i) { return parts[i].get(); }));
        if (pending != nullptr) pending->known = std::move(hashes);
    } else if (Value::Record* fields = value.if_record()) {
        if (pending == nullptr || !orders_containers(reading)) return read_typed_fields(*fields, reading);
        pending->parts.resize(fields->size());
        std::size_t i = 0;
        for (auto& [name, field] : *fields) {
            if (const InputReading* field_reading = reading.field(name)) {
                read_hashed(field, *field_reading, &pending->parts[i]);
            } else {
                pending->parts[i].value = &field;
            }
            ++i;
        }
    }
}

}  // namespace

void read_typed(Value& value, const InputReading& reading) { read_hashed(value, reading, nullptr); }

void read_typed_fields(Value::Record& fields, const InputReading& record) {
    for (const auto& [name, reading] : record.fields) {
        if (const auto it = fields.find(name); it != fields.end()) read_typed(it->second, reading);
    }
}

void read_request_context(TraceEvent& event, const InputReading& context) {
    read_typed_fields(event.request_context, context);
    read_typed_fields(event.args, context);
}

RequestTypes::RequestTypes(const cedar::Schema& schema, const std::set<std::string, std::less<>>& engine_attributes) {
    // Actions often share one context type; each gets its reading once.
    std::map<const cedar::RecordType*, std::shared_ptr<const InputReading>> readings;
    const cedar::Schema requested = as_requested(schema);
    for (const auto& [uid, action] : requested.actions()) {
        std::shared_ptr<const cedar::RecordType> context = callers_context(action.context, engine_attributes);
        auto [known, added] = readings.try_emplace(action.context.get());
        if (added) {
            if (auto reading = reading_of_record(*context)) {
                known->second = std::make_shared<const InputReading>(*std::move(reading));
            }
        }
        const cedar::ResolvedAttribute* input = context->find(INPUT_ATTRIBUTE);
        const bool input_required = input != nullptr && input->required;
        actions_[uid.type.to_string()].insert_or_assign(uid.id,
                                                        Declared{std::move(context), known->second, input_required});
    }
    // A trace's entities are read by their declared attributes as inputs are.
    for (const auto& [name, entity_type] : schema.entity_types()) {
        if (auto reading = reading_of_record(*entity_type.attributes)) {
            entity_attributes_.emplace(name.to_string(), std::make_shared<const InputReading>(*std::move(reading)));
        }
    }
}

const InputReading* RequestTypes::entity_attributes(std::string_view type) const {
    const auto found = entity_attributes_.find(type);
    return found == entity_attributes_.end() ? nullptr : found->second.get();
}

const RequestTypes::Declared* RequestTypes::find(std::string_view type, std::string_view id) const {
    const auto of_type = actions_.find(type);
    if (of_type == actions_.end()) return nullptr;
    const auto declared = of_type->second.find(id);
    return declared == of_type->second.end() ? nullptr : &declared->second;
}

const RequestTypes::Declared* RequestTypes::action(std::span<const std::string> action_path,
                                                   std::string_view action_id) const {
    // A one-segment path, the common case, is looked up without a copy.
    if (action_path.size() == 1) return find(action_path.front(), action_id);
    return find(action_type_text(action_path), action_id);
}

const RequestTypes::Declared* RequestTypes::action(const cedar::EntityUid& uid) const {
    return find(uid.type.to_string(), uid.id);
}

namespace {

std::expected<TraceEvent, std::string> build_request_here(std::string_view action,
                                                          std::string_view principal,
                                                          std::string_view resource,
                                                          std::string_view input_json,
                                                          const FieldSelection* kept_args,
                                                          const RequestTypes* types) {
    auto read = request_event(action);
    if (!read) return std::unexpected(std::move(read.error()));
    TraceEvent event = std::move(*read);
    // Only a text without "::" leaves the path empty. Cedar decides such a
    // request as `Action::"<text>"`, so the history records that same action:
    // a predicate `Action::"<text>"::request{}` must match it.
    if (event.action_path.empty()) event.action_path.emplace_back(BARE_ACTION_TYPE);
    event = set_principal_from_text(std::move(event), principal);
    event = set_resource_from_text(std::move(event), resource);

    const RequestTypes::Declared* declared = types ? types->action(event.action_path, event.action_id) : nullptr;
    const InputReading* reading = declared != nullptr && declared->reading
                                      ? declared->reading->field(INPUT_ATTRIBUTE)
                                      : nullptr;
    auto input = read_json_value(input_json, reading);
    if (!input) return std::unexpected(input.error().text());
    if (input->if_record() == nullptr) return std::unexpected(std::string(INPUT_NOT_OBJECT));
    if (reading != nullptr) read_typed(*input, *reading);
    // The history reads the arguments, the policies the context: each keeps
    // its own copy. An empty object adds neither; an input read as a value of
    // its declared type (an entity, an extension value) is never empty.
    const Value::Record* fields = input->if_record();
    if (fields == nullptr || !fields->empty()) {
        if (kept_args == nullptr) {
            event.args.insert_or_assign(std::string(INPUT_ATTRIBUTE), *input);
        } else if (auto kept = kept_args->select_field(INPUT_ATTRIBUTE, *input)) {
            event.args.insert_or_assign(std::string(INPUT_ATTRIBUTE), *std::move(kept));
        }
        event.request_context.insert_or_assign(std::string(INPUT_ATTRIBUTE), *std::move(input));
    }
    return event;
}

}  // namespace

std::expected<TraceEvent, std::string> build_request(std::string_view action,
                                                     std::string_view principal,
                                                     std::string_view resource,
                                                     std::string_view input_json,
                                                     const FieldSelection* kept_args,
                                                     const RequestTypes* types) {
    // The input is read and typed as deep as it nests (base/deep_stack.h).
    return base::run_text_entry(
        [&] { return build_request_here(action, principal, resource, input_json, kept_args, types); });
}

}  // namespace kestrum
