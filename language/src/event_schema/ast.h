// The parsed event schema: event declarations over an action binder, their
// fields (spreads, named fields with types and pins) and the optional
// `max_window` cap. Plain values; a copy is a deep copy and shares nothing with
// the source text. Spans count bytes of the text after a leading byte-order
// mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "extension/temporal/ast.h"

namespace kestrum {

enum class Selector : std::uint8_t {
    Inputs = 0,         // `inputs`
    Outputs = 1,        // `outputs`
    PrincipalType = 2,  // `principalType`
    ResourceType = 3,   // `resourceType`
};

std::string_view selector_name(Selector selector);

enum class PinTarget : std::uint8_t {
    Scope = 0,    // rooted at `principal` or `resource`
    Context = 1,  // rooted at `context`
};

struct Pin {
    // Scope: "principal" or "resource" then the attributes; Context: the names
    // after `context` (the word itself is not included). Never empty.
    std::vector<std::string> path;
    std::uint64_t start = 0;  // from "=" to the end of the target
    std::uint64_t end = 0;
    PinTarget target = PinTarget::Scope;

    bool operator==(const Pin&) const = default;
};

struct FieldDecl;

struct FieldType {
    struct Concrete {
        std::vector<std::string> segments;  // "::"-separated type path
        bool operator==(const Concrete&) const = default;
    };
    struct Record {
        std::vector<FieldDecl> fields;  // may be empty (`{}`)

        Record() = default;
        Record(const Record&) = default;
        Record(Record&&) noexcept = default;
        Record& operator=(const Record&) = default;
        Record& operator=(Record&&) noexcept = default;
        // Takes nested records apart one at a time: a caller may drop a deep
        // schema on a thread with little stack.
        ~Record();

        bool operator==(const Record&) const;
    };
    std::variant<Selector, Concrete, Record> value;

    bool operator==(const FieldType&) const = default;
};

struct NamedField {
    std::string name;
    std::optional<Pin> pin;  // present exactly when written with `pin`
    FieldType ty;
    std::uint64_t start = 0;  // the whole field
    std::uint64_t end = 0;

    bool operator==(const NamedField&) const = default;
};

struct FieldDecl {
    struct Spread {
        Selector selector = Selector::Inputs;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool operator==(const Spread&) const = default;
    };
    std::variant<Spread, NamedField> value;

    bool operator==(const FieldDecl&) const = default;
};

inline bool FieldType::Record::operator==(const Record& other) const {
    return fields == other.fields;
}

struct EventDecl {
    std::string binder;  // the action binder between `<` and `>`
    std::string kind;    // the event kind after `::`
    std::vector<FieldDecl> fields;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool decision = false;

    bool operator==(const EventDecl&) const = default;
};

struct EventSchemaDef {
    std::vector<EventDecl> events;
    std::optional<Interval> max_window;  // amount > 0 when present

    bool operator==(const EventSchemaDef&) const = default;
};

// One-line s-expression forms, for tests and probes.
std::string print_event_schema(const EventSchemaDef& schema);
std::string print_field_decl(const FieldDecl& field);

}  // namespace kestrum
