// What a host declares about the information providers that policies may
// call: argument and result types, the methods a call may chain, and the
// script behind it. The library only reads declarations; a host builds them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "box.h"

namespace kestrum {

// A declared type: a type word ("string", "long", "set", "record", ...),
// record attributes with the names a record must have, and a set's element.
struct ProviderType {
    std::string type;
    std::map<std::string, ProviderType> attributes;  // byte order of names
    std::optional<Box<ProviderType>> element;
    std::vector<std::string> required;

    bool operator==(const ProviderType&) const = default;
};

// What a type word stands for in the Cedar schema that policies are checked
// against: "set" a set of its element (of String when it names none),
// "long"/"integer" Long, "bool"/"boolean" Bool, "decimal" the decimal
// extension, "record" a record of its attributes; every other word, an entity
// among them, a String.
enum class DeclaredKind { Set, Long, Bool, Decimal, Record, String };

inline DeclaredKind declared_kind(std::string_view word) {
    if (word == "set") return DeclaredKind::Set;
    if (word == "long" || word == "integer") return DeclaredKind::Long;
    if (word == "bool" || word == "boolean") return DeclaredKind::Bool;
    if (word == "decimal") return DeclaredKind::Decimal;
    if (word == "record") return DeclaredKind::Record;
    return DeclaredKind::String;
}

struct MethodDeclaration {
    std::vector<ProviderType> argument_types;
    ProviderType output_type;
    std::optional<ProviderType> input_type;  // what the preceding stage must produce

    bool operator==(const MethodDeclaration&) const = default;
};

struct ProviderImplementation {
    std::optional<std::string> script;       // the Rhai script
    std::optional<std::string> script_file;  // a file reference the host did not resolve

    bool operator==(const ProviderImplementation&) const = default;
};

struct ProviderDeclaration {
    std::vector<ProviderType> argument_types;
    ProviderType output_type;
    std::map<std::string, MethodDeclaration> available_methods;  // byte order of names
    std::optional<ProviderImplementation> implementation;

    bool operator==(const ProviderDeclaration&) const = default;
};

// Provider name (segments joined by "::") to its declaration.
using ProviderDeclarations = std::map<std::string, ProviderDeclaration>;

}  // namespace kestrum
