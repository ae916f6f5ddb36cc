// What a host declares about the information providers that policies may
// call: argument and result types, the methods a call may chain, and the
// script behind it. The library only reads declarations; a host builds them.
#pragma once

#include <map>
#include <optional>
#include <string>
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
