// The library's one error type. Every failure the language library reports
// to a caller (compile environment, compile, schema text, authorizer
// preparation, replay) is an `Error`; callers show its display text. The
// located records inside `Parse`, `Macro` and `Cedarify` keep their source
// locations for callers that want them; locations never reach the display.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "cedar/names.h"
#include "parser/errors.h"

namespace kestrum {

class Error {
public:
    // The variant number is the tag; the order is fixed.
    enum class Kind : std::uint8_t {
        Parse = 0,
        Macro = 1,
        Cedarify = 2,
        PolicySet = 3,
        CedarSchema = 4,
        SchemaSerialize = 5,
        McpSchema = 6,
        TraceParse = 7,
        RequestMissingAction = 8,
        ContextRead = 9,
        EventSchema = 10,
        Leaf = 11,
        InvalidDistincter = 12,
        PartitioningUnsupported = 13,
    };

    struct Parse {
        ParseErrors errors;  // never empty
    };
    struct Macro {
        MacroError error;
    };
    struct Cedarify {
        CedarifyError error;
    };
    struct PolicySet {
        cedar::Error error;  // the policy engine's, shown with its own text
    };
    struct CedarSchema {
        cedar::Error error;
    };
    struct SchemaSerialize {
        std::string text;
    };
    struct McpSchema {
        std::string text;
    };
    struct TraceParse {
        std::string text;
    };
    struct RequestMissingAction {};
    struct ContextRead {
        std::string text;
    };
    struct EventSchema {
        std::string text;
    };
    struct Leaf {
        std::string id;
        std::string message;
    };
    struct InvalidDistincter {
        std::string distincter;
    };
    struct PartitioningUnsupported {};

    using Value = std::variant<Parse, Macro, Cedarify, PolicySet, CedarSchema, SchemaSerialize, McpSchema,
                               TraceParse, RequestMissingAction, ContextRead, EventSchema, Leaf,
                               InvalidDistincter, PartitioningUnsupported>;

    // Implicit from any variant's payload: `Error e = Error::TraceParse{text};`.
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Error> && std::is_constructible_v<Value, T>)
    Error(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const { return value_; }

    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&value_);
    }

    // What callers show: never a location, never fails.
    std::string display() const;
    // The variant name and its payload, e.g. `EventSchema("...")`.
    std::string debug() const;

    // Same variant and equal payload (engine errors by their text).
    bool operator==(const Error& other) const;

private:
    Value value_;
};

// "Parse", "Macro", ...: the variant names, also used by the debug form.
const char* kind_name(Error::Kind kind);

// Shorthands for the variants built from a single text or record.
Error parse_error(ParseErrors errors);
Error macro_error(MacroError error);
Error cedarify_error(CedarifyError error);
Error event_schema_error(std::string text);

}  // namespace kestrum
