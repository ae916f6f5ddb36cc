// The interpreter's values and observed events, shared by every part of the
// authorization runtime (evaluator, backends, providers, trace reader, request
// builder), with the small operations they call by name.
//
// Values can nest as deep as their producer allows, so copying, comparing and
// destroying them never recurses: each walks an explicit work list.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/keyed_hash.h"
#include "cedar/value.h"

namespace kestrum {

class Value {
public:
    // Same order as the alternatives of the storage variant.
    enum class Kind : std::uint8_t { Null, Bool, Long, Decimal, Str, Entity, Array, Record, Extension };

    // A decimal number kept as its producer wrote it (1.50 stays 1.50).
    struct Decimal {
        std::string text;
        bool operator==(const Decimal&) const = default;
    };
    struct Entity {
        std::string type_path;  // segments joined by "::"
        std::string id;         // unescaped
        bool operator==(const Entity&) const = default;
    };
    // An ipaddr, datetime or duration, held by the numbers the policy
    // engine holds it by: as small as a string held in place, no text to
    // read again, and ordered as the engine orders such values (kind, then an
    // address's family, bits and prefix, or a time's milliseconds), so that
    // the engine takes a set of them as it comes.
    class Extension {
    public:
        // `value` is an ipaddr, a datetime or a duration.
        explicit Extension(const cedar::Value& value);

        // The name of its constructor: "ip", "datetime" or "duration".
        std::string_view function() const;
        // The name the schema declares its type by: "ipaddr", "datetime" or "duration".
        std::string_view type_name() const;
        // The constructor's canonical argument text: equal values, and only
        // they, have equal texts.
        std::string text() const;
        // The value as the policy engine holds it.
        cedar::Value value() const;

        // Numbers that equal values, and only they, share: what a hash reads.
        std::array<std::uint64_t, 3> words() const {
            return {high_, low_, static_cast<std::uint64_t>(head_) << 8 | prefix_};
        }

        friend bool operator==(const Extension&, const Extension&) = default;
        friend std::strong_ordering operator<=>(const Extension& a, const Extension& b) {
            if (a.head_ != b.head_) return a.head_ <=> b.head_;
            if (a.high_ != b.high_) return a.high_ <=> b.high_;
            if (a.low_ != b.low_) return a.low_ <=> b.low_;
            return a.prefix_ <=> b.prefix_;
        }

    private:
        std::uint64_t high_ = 0;    // an address's upper 64 bits
        std::uint64_t low_ = 0;     // its lower 64 bits, or milliseconds biased to order as unsigned
        std::uint16_t head_ = 0;    // the engine's kind, then 1 for an IPv6 address
        std::uint8_t prefix_ = 0;  // an address's prefix length
    };
    using Array = std::vector<Value>;
    // Fields ordered by byte-wise comparison of their names.
    using Record = std::map<std::string, Value, std::less<>>;

    Value() noexcept = default;  // Null
    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    static Value of_null() { return Value(); }
    static Value of_bool(bool b) { return Value(std::in_place_index<1>, b); }
    static Value of_long(std::int64_t n) { return Value(std::in_place_index<2>, n); }
    static Value of_decimal(std::string text) {
        return Value(std::in_place_index<3>, Decimal{std::move(text)});
    }
    static Value of_str(std::string text) {
        return Value(std::in_place_index<4>, std::move(text));
    }
    static Value of_entity(std::string type_path, std::string id) {
        return Value(std::in_place_index<5>, std::make_shared<const Entity>(Entity{std::move(type_path), std::move(id)}));
    }
    static Value of_array(Array elements = {}) {
        return Value(std::in_place_index<6>, std::move(elements));
    }
    static Value of_record(Record fields = {}) {
        return Value(std::in_place_index<7>, std::move(fields));
    }
    // `value` is an ipaddr, a datetime or a duration.
    static Value of_extension(const cedar::Value& value) { return Value(std::in_place_index<8>, Extension(value)); }

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    // True for a non-empty Array or Record: the only values whose copy,
    // comparison or destruction has to descend.
    bool has_children() const {
        if (const auto* a = if_array()) return !a->empty();
        if (const auto* r = if_record()) return !r->empty();
        return false;
    }

    // Typed views; nullptr when the value is of another kind.
    const bool* if_bool() const { return std::get_if<1>(&data_); }
    const std::int64_t* if_long() const { return std::get_if<2>(&data_); }
    const Decimal* if_decimal() const { return std::get_if<3>(&data_); }
    const std::string* if_str() const { return std::get_if<4>(&data_); }
    const Entity* if_entity() const {
        const auto* entity = std::get_if<5>(&data_);
        return entity != nullptr ? entity->get() : nullptr;
    }
    const Array* if_array() const { return std::get_if<6>(&data_); }
    Array* if_array() { return std::get_if<6>(&data_); }
    const Record* if_record() const { return std::get_if<7>(&data_); }
    Record* if_record() { return std::get_if<7>(&data_); }
    const Extension* if_extension() const { return std::get_if<8>(&data_); }

    // Structural equality (`Value::eq`): variants must match, decimals and
    // strings compare their texts byte-wise.
    friend bool operator==(const Value& a, const Value& b);

    // Exchanges the two values whole, without descending into either.
    friend void swap(Value& a, Value& b) noexcept { a.data_.swap(b.data_); }

private:
    // Entities never change once made, so copies share them; held apart,
    // they leave the record the largest alternative, and every value smaller.
    using Storage = std::variant<std::monostate, bool, std::int64_t, Decimal, std::string,
                                 std::shared_ptr<const Entity>, Array, Record, Extension>;
    template <std::size_t I, typename... Args>
    explicit Value(std::in_place_index_t<I> index, Args&&... args)
        : data_(index, std::forward<Args>(args)...) {}

    friend void copy_value_into(Value& target, const Value& source);

    Storage data_;
};

using ValueMap = Value::Record;

// One entity described by an event.
struct EntityEntry {
    ValueMap attributes;
    std::vector<Value> parents;  // each an Entity
    bool operator==(const EntityEntry&) const = default;
};

// One observed event.
struct TraceEvent {
    std::vector<std::string> action_path;
    std::string action_id;
    std::string kind;
    ValueMap args;
    ValueMap request_context;
    std::map<std::string, EntityEntry, std::less<>> entities;  // keyed by entity uid text
    std::optional<Value> principal;
    std::optional<Value> resource;
    std::int64_t timepoint = 0;

    bool operator==(const TraceEvent&) const = default;
};

// ---- Constructors and setters (each takes the event and returns it) ----

TraceEvent new_event(std::vector<std::string> action_path, std::string action_id, std::string kind);
// Splits the action text at its last "::": the path before it (split at every
// "::", empty pieces kept), the id after it, taken exactly as written.
TraceEvent event_from_action(std::string_view action, std::string kind);
TraceEvent insert_context_field(TraceEvent event, std::string_view record_name,
                                std::string_view field, Value value);
TraceEvent insert_arg_field(TraceEvent event, std::string_view record_name,
                            std::string_view field, Value value);
// The scope entity that `read_entity_uid` reads, also set as the argument
// `callerPrincipal` (`callerResource`); a text it refuses leaves the event
// without one, and the argument as it was.
TraceEvent set_principal_from_text(TraceEvent event, std::string_view text);
TraceEvent set_resource_from_text(TraceEvent event, std::string_view text);

// ---- Lookups and conversions ----

const Value* event_arg(const TraceEvent& event, std::string_view name);
std::optional<Value> entity_attribute(const TraceEvent& event, std::string_view type_path,
                                      std::string_view id, std::span<const std::string> path);

// `Type::"id"` with the id debug-escaped; the key form of `entities`.
std::string format_entity_uid(std::string_view type_path, std::string_view id);
std::optional<std::string> entity_uid_text(const Value& value);
// The entity a uid text names, read as Cedar reads a uid
// (`cedar::EntityUid::parse`): `Type::"id"` and nothing around it, the type
// a name Cedar takes, the id's escapes those Cedar reads. Otherwise Cedar's
// refusal, which quotes the text briefly.
std::expected<Value, std::string> read_entity_uid(std::string_view text);

// Replaces backslash escapes: every escape Cedar reads means what it means
// there; a trace also reads `\x` with one digit or up to FF and `\u{+hex}`.
// Anything that is not a complete escape is kept as written. Never fails.
std::string unescape(std::string_view text);
void append_unescaped(std::string& out, std::string_view text);

// `-?[0-9]+\.[0-9]{1,4}` times 10000; nullopt for any other text or overflow.
std::optional<std::int64_t> parse_decimal_scaled(std::string_view text);

// The evaluator's equality: decimals that both scale compare by value.
bool values_equal(const Value& a, const Value& b);

// Appends a text that two values share exactly when they are `values_equal`:
// a decimal that scales is written by its scaled value, any other decimal by
// its text; containers give their element count before their elements, so
// no two different values (or lists of values) run together.
void append_equality_key(std::string& out, const Value& value);

// Puts a set's elements in the one order their values fix, each value once
// (`values_equal`; of equal elements the first written stays), so that equal
// sets hold the same elements in the same order however they were written.
void canonical_set(Value::Array& elements);
// The same, given each element's `set_element_hash` in `hashes` (in the
// elements' order), which on return hold the kept elements' hashes in
// their new order: sets nested in sets are then hashed once, bottom-up.
void canonical_set(Value::Array& elements, std::vector<std::uint64_t>& hashes);
// Element i's hash, asked when needed: a callable held by reference, without
// an allocation or a virtual call.
struct ElementHashes {
    const void* context;
    std::uint64_t (*hash)(const void* context, std::size_t i);
    std::uint64_t operator()(std::size_t i) const { return hash(context, i); }
};
template <typename HashOf>
ElementHashes element_hashes(const HashOf& hash_of) {
    return ElementHashes{&hash_of, [](const void* context, std::size_t i) -> std::uint64_t {
                             return (*static_cast<const HashOf*>(context))(i);
                         }};
}
// The same, element i's hash asked of `hash_of(i)` when it is first needed
// (each at most once), so that a large set is not read once for its hashes
// and again to compare its elements; `hashes` is left as above.
void canonical_set(Value::Array& elements, std::vector<std::uint64_t>& hashes, ElementHashes hash_of);
// Whether `canonical_set` would leave the elements as they stand.
bool in_set_order(const Value::Array& elements);
// The same by sorting alone, without hashes: the definition the others are
// checked against.
void canonical_set_by_sorting(Value::Array& elements);
// For tests: `canonical_set` with element hashes from `hash`, so that chains
// of colliding elements can be made; false when a chain grew past its bound
// and the set was ordered by sorting instead.
bool canonical_set_hashed_by(Value::Array& elements, std::uint64_t (*hash)(const Value&));
// The most elements of one hash a new element is compared with before the
// set is ordered by sorting instead.
inline constexpr std::size_t MAX_CHAIN_COMPARISONS = 8;

// A keyed hash that values `canonical_set` takes for one share (1.0 and
// 1.00 alike), made bottom-up in one walk, however deep the value nests.
std::uint64_t set_element_hash(const Value& value);
// The hash `set_element_hash` gives an array or a record from its parts
// and their hashes (a string's or a long's is not read).
std::uint64_t array_hash(const Value::Array& elements, std::span<const std::uint64_t> element_hashes);
std::uint64_t record_hash(const Value::Record& record, std::span<const std::uint64_t> field_hashes);
// The same with part i's hash from `part_hash(i)`, asked only of parts that
// are neither strings nor longs.
template <typename PartHash>
std::uint64_t array_hash_by(const Value::Array& elements, PartHash&& part_hash);
template <typename PartHash>
std::uint64_t record_hash_by(const Value::Record& record, PartHash&& part_hash);

// A container's hasher is fed its kind, its size, then each part: a string
// as its bytes and a long as a keyed bijection of its number (the commonest
// parts, spared a hash of their own), any other part by its hash; in a
// record, each part after its field's name. Only a string's words are known
// without the key, and nothing else can be chosen to read as them: a long
// fed as it stands could spell a short string's first word.
inline base::KeyedHasher container_hasher(Value::Kind kind, std::size_t size) {
    base::KeyedHasher hasher;
    hasher.add(static_cast<std::uint64_t>(kind)).add(size);
    return hasher;
}

// The key of `long_part_word`, asked once per container rather than per part.
inline std::uint64_t long_part_key() { return base::process_hash_key().k1 ^ 0x2545f4914f6cdd1dULL; }

// A long as a container feeds it: no two longs share a word, and which word
// a long gets depends on the key.
inline std::uint64_t long_part_word(std::int64_t number, std::uint64_t key) {
    const std::uint64_t h = (static_cast<std::uint64_t>(number) ^ key) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 31);
}

template <typename PartHash>
[[gnu::always_inline]] inline void add_set_part(base::KeyedHasher& hasher, const Value& part, std::size_t i,
                                                PartHash& part_hash, std::uint64_t long_key) {
    if (const std::string* text = part.if_str()) {
        hasher.add(std::string_view(*text));
    } else if (const std::int64_t* number = part.if_long()) {
        hasher.add(long_part_word(*number, long_key));
    } else {
        hasher.add(static_cast<std::uint64_t>(part_hash(i)));
    }
}

template <typename PartHash>
std::uint64_t array_hash_by(const Value::Array& elements, PartHash&& part_hash) {
    base::KeyedHasher hasher = container_hasher(Value::Kind::Array, elements.size());
    const std::uint64_t long_key = long_part_key();
    for (std::size_t i = 0; i < elements.size(); ++i) add_set_part(hasher, elements[i], i, part_hash, long_key);
    return hasher.finish();
}

template <typename PartHash>
std::uint64_t record_hash_by(const Value::Record& record, PartHash&& part_hash) {
    base::KeyedHasher hasher = container_hasher(Value::Kind::Record, record.size());
    const std::uint64_t long_key = long_part_key();
    std::size_t i = 0;
    for (auto it = record.begin(); it != record.end(); ++it, ++i) {
        hasher.add(std::string_view(it->first));
        add_set_part(hasher, it->second, i, part_hash, long_key);
    }
    return hasher.finish();
}

// The pieces of `text` between its "::" separators, empty pieces kept.
std::vector<std::string> split_double_colon(std::string_view text);

}  // namespace kestrum
