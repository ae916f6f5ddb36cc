// Runtime values of the Cedar language: Bool, Long, String, entity uid, Set,
// Record and the four extension types (decimal, ipaddr, datetime, duration),
// with the exact text rules of the extension constructors, structural
// equality, a total order (sets are kept sorted and free of duplicates), the
// extension functions, and the evaluation error kinds.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cedar/names.h"

namespace cedar {

// --- Evaluation errors ------------------------------------------------------

enum class ErrorKind {
    EntityDoesNotExist,
    AttrDoesNotExist,
    TagDoesNotExist,
    TypeError,
    ArithBoundsError,
    ExtensionError,
    UnlinkedSlot,
    TooDeep,  // an expression nested beyond the evaluator's limit
};

struct EvalError {
    ErrorKind kind;
    std::string message;
    const std::string& to_string() const { return message; }
};

// --- Extension types -----------------------------------------------------------

// A fixed-point number with four fractional digits: value / 10^4.
struct Decimal {
    std::int64_t value = 0;
    bool operator==(const Decimal&) const = default;
    auto operator<=>(const Decimal&) const = default;
};

// An IPv4 or IPv6 address with its prefix length; host bits are kept.
struct IpAddr {
    bool v6 = false;
    unsigned __int128 addr = 0;
    std::uint8_t prefix = 32;
    bool operator==(const IpAddr&) const = default;
    auto operator<=>(const IpAddr&) const = default;
};

// Milliseconds since the Unix epoch.
struct Datetime {
    std::int64_t ms = 0;
    bool operator==(const Datetime&) const = default;
    auto operator<=>(const Datetime&) const = default;
};

// A signed number of milliseconds.
struct Duration {
    std::int64_t ms = 0;
    bool operator==(const Duration&) const = default;
    auto operator<=>(const Duration&) const = default;
};

// Constructor texts; refusals carry the reason.
std::expected<Decimal, std::string> parse_decimal(std::string_view text);
std::expected<IpAddr, std::string> parse_ipaddr(std::string_view text);
std::expected<Datetime, std::string> parse_datetime(std::string_view text);
std::expected<Duration, std::string> parse_duration(std::string_view text);

// Canonical texts: "1.5000", "10.0.0.1/32", "::1/128", "<ms>ms".
std::string decimal_text(Decimal d);
std::string ipaddr_text(const IpAddr& ip);
std::string duration_text(Duration d);
// "2024-05-01T12:30:00.000Z"; a time just outside the years 0000 to 9999,
// which a text with an offset reads as, with the offset that brings it in
// ("0000-01-01T23:58:00.000+2359"); nullopt for a time no text reads as.
std::optional<std::string> datetime_text(Datetime d);

// --- Values -----------------------------------------------------------------

class Value;
// Sets are sorted by Value's total order and hold no duplicates.
using SetElems = std::vector<Value>;
using RecordMap = std::map<std::string, Value, std::less<>>;

class Value {
public:
    enum class Kind { Bool, Long, String, Entity, Set, Record, Decimal, IpAddr, Datetime, Duration };

    Value() : v_(false) {}
    Value(bool b) : v_(b) {}
    Value(std::int64_t n) : v_(n) {}
    Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(EntityUid u) : v_(std::make_shared<const EntityUid>(std::move(u))) {}
    Value(Decimal d) : v_(d) {}
    Value(IpAddr ip) : v_(ip) {}
    Value(Datetime d) : v_(d) {}
    Value(Duration d) : v_(d) {}

    // Sorts and removes duplicates.
    static Value set(std::vector<Value> elems);
    static Value record(RecordMap fields);
    static Value from_literal(const Literal& lit);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is(Kind k) const { return kind() == k; }

    const bool* as_bool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* as_long() const { return std::get_if<std::int64_t>(&v_); }
    const std::string* as_string() const {
        auto p = std::get_if<std::shared_ptr<const std::string>>(&v_);
        return p ? p->get() : nullptr;
    }
    const EntityUid* as_entity() const {
        auto p = std::get_if<std::shared_ptr<const EntityUid>>(&v_);
        return p ? p->get() : nullptr;
    }
    const SetElems* as_set() const {
        auto p = std::get_if<std::shared_ptr<const SetElems>>(&v_);
        return p ? p->get() : nullptr;
    }
    const RecordMap* as_record() const {
        auto p = std::get_if<std::shared_ptr<const RecordMap>>(&v_);
        return p ? p->get() : nullptr;
    }
    const Decimal* as_decimal() const { return std::get_if<Decimal>(&v_); }
    const IpAddr* as_ipaddr() const { return std::get_if<IpAddr>(&v_); }
    const Datetime* as_datetime() const { return std::get_if<Datetime>(&v_); }
    const Duration* as_duration() const { return std::get_if<Duration>(&v_); }

    // Whether a set holds the value (by equality).
    bool set_contains(const Value& v) const;

    bool operator==(const Value& o) const;
    // A total order: by kind, then by content.
    bool operator<(const Value& o) const;
    // The same order as one answer, from one walk of the two values.
    friend std::strong_ordering operator<=>(const Value& a, const Value& b);

private:
    // Strings, uids, sets and records are shared: copying a value is cheap.
    std::variant<bool, std::int64_t, std::shared_ptr<const std::string>, std::shared_ptr<const EntityUid>,
                 std::shared_ptr<const SetElems>,
                 std::shared_ptr<const RecordMap>, Decimal, IpAddr, Datetime, Duration>
        v_;
};

// The type word used in error messages: "bool", "long", "string",
// "(entity of type `T`)", "set", "record", "decimal", "ipaddr", ...
std::string type_name(const Value& v);
std::string_view kind_name(Value::Kind k);

// Cedar-like text of a value: `[1, 2]`, `{"k": v}`, `decimal("1.5000")`,
// `datetime("1970-01-01").offset(duration("<ms>ms"))`.
std::string to_string(const Value& v);

// --- Extension functions ------------------------------------------------------

enum class ExtFn {
    Decimal, LessThan, LessThanOrEqual, GreaterThan, GreaterThanOrEqual,
    Ip, IsIpv4, IsIpv6, IsLoopback, IsMulticast, IsInRange,
    Datetime, Duration, Offset, DurationSince, ToDate, ToTime,
    ToMilliseconds, ToSeconds, ToMinutes, ToHours, ToDays,
};

// By unqualified name ("decimal", "isInRange", ...).
std::optional<ExtFn> find_extension_function(std::string_view name);
std::string_view extension_function_name(ExtFn fn);
// Constructors are called as functions, the rest as methods on their first argument.
bool is_extension_constructor(ExtFn fn);
std::size_t extension_arity(ExtFn fn);

// Applies the function to evaluated arguments (receiver first).
std::expected<Value, EvalError> apply_extension(ExtFn fn, std::span<const Value> args);

}  // namespace cedar
