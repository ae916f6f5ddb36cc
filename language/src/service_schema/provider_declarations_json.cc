/*
 * Parses a JSON provider declarations document into ProviderDeclarations. The entry point takes
 * the providers either from the root object or from its `availableProviders` member, and reads
 * each with read_declaration. That reads argument types and the output type, then optional methods
 * and an optional implementation. read_type recurses into attributes and elements. Each reader
 * extends a dotted path used only in messages, and the first error stops the whole read and is
 * returned.
 */
#include "service_schema/provider_declarations_json.h"

#include <fmt/format.h>

#include "interpreter/json_reader.h"

namespace kestrum {
namespace {

using Result = std::expected<void, std::string>;

// A linear scan in which the first member with the key wins; a missing key gives null.
const JsonValue* member(const JsonValue::Object& object, std::string_view key) {
    for (const auto& [name, value] : object) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Example: path "availableProviders.fetch.outputType" with "an object" gives "provider
// declarations: `availableProviders.fetch.outputType` must be an object".
std::unexpected<std::string> wrong_shape(const std::string& path, std::string_view expected) {
    return std::unexpected(fmt::format("provider declarations: `{}` must be {}", path, expected));
}

// Only a JSON string is accepted; numbers, booleans and other values fail at `path`.
std::expected<std::string, std::string> read_text(const JsonValue& value, const std::string& path) {
    if (const auto* text = std::get_if<std::string>(&value.data)) return *text;
    return wrong_shape(path, "a string");
}

// Reads every member of an object of named entries with `read`, into `out`
// (a map keyed by name); the first entry that fails stops the reading.
template <class Map, class Read>
Result read_named_entries(const JsonValue& value, const std::string& path, Map& out, Read read) {
    const auto* entries = std::get_if<JsonValue::Object>(&value.data);
    if (!entries) return wrong_shape(path, "an object");
    for (const auto& [name, entry] : *entries) {
        // Each entry's path gets ".name" added, as in "fetch.attributes.id".
        auto read_entry = read(entry, path + "." + name);
        if (!read_entry) return std::unexpected(read_entry.error());
        // insert_or_assign lets a later entry with the same name replace an earlier one.
        out.insert_or_assign(name, std::move(*read_entry));
    }
    return {};
}

// Recursion follows the document's nesting, which the reader bounds.
std::expected<ProviderType, std::string> read_type(const JsonValue& value, const std::string& path) {
    const auto* object = std::get_if<JsonValue::Object>(&value.data);
    if (!object) return wrong_shape(path, "an object");
    ProviderType out;
    const JsonValue* type = member(*object, "type");
    // `type` is required, and a missing one is reported as if it had the wrong shape.
    if (!type) return wrong_shape(path + ".type", "a string");
    auto type_text = read_text(*type, path + ".type");
    if (!type_text) return std::unexpected(type_text.error());
    out.type = std::move(*type_text);
    // Attributes are optional; each is read with read_type, one nesting level deeper.
    if (const JsonValue* attributes = member(*object, "attributes")) {
        if (auto read = read_named_entries(*attributes, path + ".attributes", out.attributes, read_type); !read) {
            return std::unexpected(read.error());
        }
    }
    // `element` is optional. The result is boxed, since a ProviderType holds another ProviderType.
    if (const JsonValue* element = member(*object, "element")) {
        auto element_type = read_type(*element, path + ".element");
        if (!element_type) return std::unexpected(element_type.error());
        out.element = Box<ProviderType>(std::make_unique<ProviderType>(std::move(*element_type)));
    }
    // Each entry of `required` must be a string; a bad entry is reported at ".required", without
    // an index.
    if (const JsonValue* required = member(*object, "required")) {
        const auto* names = std::get_if<JsonValue::Array>(&required->data);
        if (!names) return wrong_shape(path + ".required", "an array of strings");
        for (const JsonValue& name : *names) {
            auto text = read_text(name, path + ".required");
            if (!text) return std::unexpected(text.error());
            out.required.push_back(std::move(*text));
        }
    }
    return out;
}

// `argumentTypes` is optional and gives an empty list when absent. An entry's path carries its
// index, as in "fetch.argumentTypes[1]".
std::expected<std::vector<ProviderType>, std::string> read_types(const JsonValue::Object& object,
                                                                 const std::string& path) {
    std::vector<ProviderType> out;
    const JsonValue* list = member(object, "argumentTypes");
    if (!list) return out;
    const auto* items = std::get_if<JsonValue::Array>(&list->data);
    if (!items) return wrong_shape(path + ".argumentTypes", "an array");
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto type = read_type((*items)[i], fmt::format("{}.argumentTypes[{}]", path, i));
        if (!type) return std::unexpected(type.error());
        out.push_back(std::move(*type));
    }
    return out;
}

// `outputType` is required for both declarations and methods; when it is absent, the message says
// it must be an object.
std::expected<ProviderType, std::string> read_output(const JsonValue::Object& object, const std::string& path) {
    const JsonValue* output = member(object, "outputType");
    if (!output) return wrong_shape(path + ".outputType", "an object");
    return read_type(*output, path + ".outputType");
}

// A method takes the same argument and output fields as a provider, plus an optional `inputType`.
std::expected<MethodDeclaration, std::string> read_method(const JsonValue& value, const std::string& path) {
    const auto* object = std::get_if<JsonValue::Object>(&value.data);
    if (!object) return wrong_shape(path, "an object");
    MethodDeclaration out;
    auto arguments = read_types(*object, path);
    if (!arguments) return std::unexpected(arguments.error());
    out.argument_types = std::move(*arguments);
    auto output = read_output(*object, path);
    if (!output) return std::unexpected(output.error());
    out.output_type = std::move(*output);
    if (const JsonValue* input = member(*object, "inputType")) {
        auto input_type = read_type(*input, path + ".inputType");
        if (!input_type) return std::unexpected(input_type.error());
        out.input_type = std::move(*input_type);
    }
    return out;
}

std::expected<ProviderDeclaration, std::string> read_declaration(const JsonValue& value, const std::string& path) {
    const auto* object = std::get_if<JsonValue::Object>(&value.data);
    if (!object) return wrong_shape(path, "an object");
    ProviderDeclaration out;
    auto arguments = read_types(*object, path);
    if (!arguments) return std::unexpected(arguments.error());
    out.argument_types = std::move(*arguments);
    auto output = read_output(*object, path);
    if (!output) return std::unexpected(output.error());
    out.output_type = std::move(*output);
    // `availableMethods`, when present, must be an object that maps method names to methods read
    // by read_method.
    if (const JsonValue* methods = member(*object, "availableMethods")) {
        if (auto read = read_named_entries(*methods, path + ".availableMethods", out.available_methods, read_method);
            !read) {
            return std::unexpected(read.error());
        }
    }
    // `script` and `scriptFile` are each optional and read independently, so an empty object gives
    // an implementation with neither set.
    if (const JsonValue* implementation = member(*object, "implementation")) {
        const auto* fields = std::get_if<JsonValue::Object>(&implementation->data);
        if (!fields) return wrong_shape(path + ".implementation", "an object");
        ProviderImplementation impl;
        if (const JsonValue* script = member(*fields, "script")) {
            auto text = read_text(*script, path + ".implementation.script");
            if (!text) return std::unexpected(text.error());
            impl.script = std::move(*text);
        }
        if (const JsonValue* file = member(*fields, "scriptFile")) {
            auto text = read_text(*file, path + ".implementation.scriptFile");
            if (!text) return std::unexpected(text.error());
            impl.script_file = std::move(*text);
        }
        out.implementation = std::move(impl);
    }
    return out;
}

}  // namespace

std::expected<ProviderDeclarations, std::string> provider_declarations_from_json(std::string_view text) {
    auto document = read_json(text);
    // Errors from the JSON reader keep their own text behind the common prefix.
    if (!document) return std::unexpected("provider declarations: " + document.error().text());
    const auto* root = std::get_if<JsonValue::Object>(&document->data);
    if (!root) return std::unexpected(std::string("provider declarations: the document must be an object"));
    // When `availableProviders` is present it replaces the root as the provider map, and other
    // root members are ignored. Without it, every root member is read as a provider. `{"fetch":
    // {...}}` gives paths starting "fetch", while the wrapped form gives paths starting
    // "availableProviders.fetch".
    const JsonValue::Object* providers = root;
    std::string prefix;
    if (const JsonValue* available = member(*root, "availableProviders")) {
        providers = std::get_if<JsonValue::Object>(&available->data);
        if (!providers) return wrong_shape("availableProviders", "an object");
        prefix = "availableProviders.";
    }
    ProviderDeclarations out;
    for (const auto& [name, value] : *providers) {
        auto declaration = read_declaration(value, prefix + name);
        if (!declaration) return std::unexpected(declaration.error());
        // If a provider name appears twice, the later declaration replaces the earlier one.
        out.insert_or_assign(name, std::move(*declaration));
    }
    return out;
}

}  // namespace kestrum
