#include "extension/provider/declared_result.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cedar/value.h"

namespace kestrum {
namespace {

// A set that names no element type holds strings, as in the schema.
const ProviderType STRING_ELEMENT{"string", {}, std::nullopt, {}};

const ProviderType& element_type(const ProviderType& set) {
    return set.element ? *set.element->get() : STRING_ELEMENT;
}

std::string_view kind_label(DeclaredKind kind) {
    switch (kind) {
        case DeclaredKind::Long: return "int";
        case DeclaredKind::Bool: return "boolean";
        case DeclaredKind::Decimal: return "decimal";
        case DeclaredKind::Record: return "object";
        case DeclaredKind::String: return "string";
        case DeclaredKind::Set: break;
    }
    return "array";
}

// "array<array<int>>" for a set of sets of longs; walks the sets without
// recursion, since declarations come from the host.
std::string declared_label(const ProviderType& type) {
    std::size_t sets = 0;
    const ProviderType* inner = &type;
    while (declared_kind(inner->type) == DeclaredKind::Set) {
        ++sets;
        inner = &element_type(*inner);
    }
    std::string out;
    for (std::size_t i = 0; i < sets; ++i) out += "array<";
    out += kind_label(declared_kind(inner->type));
    out.append(sets, '>');
    return out;
}

// The label of a value that is not an array.
std::string scalar_label(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return "boolean";
        case Value::Kind::Long: return "int";
        case Value::Kind::Decimal: return "decimal";
        case Value::Kind::Str: return "string";
        case Value::Kind::Entity: {
            const std::string& type = value.if_entity()->type_path;
            const std::size_t cut = type.rfind("::");
            return "entity:" + (cut == std::string::npos ? type : type.substr(cut + 2));
        }
        case Value::Kind::Extension: return std::string(value.if_extension()->type_name());
        case Value::Kind::Record: return "object";
        case Value::Kind::Array: break;
    }
    return "array";
}

// An array is labelled by its elements' common label one level down only
// ("array<int>"); empty, mixed or nested it is "array".
std::string value_label(const Value& value) {
    const Value::Array* elements = value.if_array();
    if (!elements) return scalar_label(value);
    if (elements->empty() || elements->front().if_array()) return "array";
    const std::string first = scalar_label(elements->front());
    const bool same = std::all_of(elements->begin(), elements->end(), [&](const Value& element) {
        return !element.if_array() && scalar_label(element) == first;
    });
    return same ? "array<" + first + ">" : "array";
}

std::string at_path(std::string phrase, const std::string& path) {
    if (path.empty()) return phrase;
    return fmt::format("{} at `{}`", phrase, path);
}

bool kind_fits(const Value& value, DeclaredKind kind) {
    switch (kind) {
        case DeclaredKind::Set: return value.if_array() != nullptr;
        case DeclaredKind::Long: return value.if_long() != nullptr;
        case DeclaredKind::Bool: return value.if_bool() != nullptr;
        case DeclaredKind::Decimal: return value.if_decimal() != nullptr;
        case DeclaredKind::Record: return value.if_record() != nullptr;
        case DeclaredKind::String: return value.if_str() != nullptr;
    }
    return false;
}

// The policy engine keeps a decimal as a whole number of ten-thousandths in
// 64 bits and reads only `-?[0-9]+\.[0-9]{1,4}`; a result beyond that would
// fail the context build of every decision.
constexpr std::size_t POLICY_DECIMAL_FRACTION_DIGITS = 4;
constexpr const char* POLICY_DECIMAL_VALUE = "decimal `{}`";
constexpr const char* POLICY_DECIMAL = "decimal with at most {} fraction digits, from {} to {}";

std::string policy_decimal_label() {
    return fmt::format(fmt::runtime(POLICY_DECIMAL), POLICY_DECIMAL_FRACTION_DIGITS,
                       cedar::decimal_text(cedar::Decimal{std::numeric_limits<std::int64_t>::min()}),
                       cedar::decimal_text(cedar::Decimal{std::numeric_limits<std::int64_t>::max()}));
}

// `text` as the policy engine reads it, when it is a plain decimal number
// (`-?[0-9]+(\.[0-9]+)?`) the engine holds exactly: a missing fraction
// becomes ".0" and zeros past the fourth fraction digit are dropped.
std::optional<std::string> policy_decimal_text(std::string_view text) {
    std::string out(text);
    if (const std::size_t dot = out.find('.'); dot == std::string::npos) {
        out += ".0";
    } else {
        while (out.size() - dot - 1 > POLICY_DECIMAL_FRACTION_DIGITS && out.back() == '0') out.pop_back();
    }
    // The engine's own reader judges the rest: sign, digits, range.
    if (!cedar::parse_decimal(out)) return std::nullopt;
    return out;
}

struct Place {
    Value* value;
    const ProviderType* type;
    std::string path;
};

}  // namespace

std::optional<ResultMismatch> fit_declared_result(Value& value, const ProviderType& declared) {
    // Depth first, children in order, with an explicit stack: results from a
    // resolver may nest without bound.
    std::vector<Place> pending{{&value, &declared, {}}};
    while (!pending.empty()) {
        Place place = std::move(pending.back());
        pending.pop_back();
        Value& current = *place.value;
        const ProviderType& type = *place.type;
        const DeclaredKind kind = declared_kind(type.type);
        if (!kind_fits(current, kind)) {
            return ResultMismatch{at_path(value_label(current), place.path), declared_label(type)};
        }
        if (kind == DeclaredKind::Decimal) {
            const std::string& text = current.if_decimal()->text;
            auto readable = policy_decimal_text(text);
            if (!readable) {
                return ResultMismatch{at_path(fmt::format(fmt::runtime(POLICY_DECIMAL_VALUE), text), place.path),
                                      policy_decimal_label()};
            }
            if (*readable != text) current = Value::of_decimal(*std::move(readable));
        }
        const std::size_t first_child = pending.size();
        if (kind == DeclaredKind::Set) {
            Value::Array& elements = *current.if_array();
            for (std::size_t i = 0; i < elements.size(); ++i) {
                pending.push_back({&elements[i], &element_type(type), fmt::format("{}[{}]", place.path, i)});
            }
        } else if (kind == DeclaredKind::Record) {
            Value::Record& fields = *current.if_record();
            for (const auto& [name, attribute] : type.attributes) {
                const bool required = std::find(type.required.begin(), type.required.end(), name) != type.required.end();
                if (required && !fields.contains(name)) {
                    return ResultMismatch{at_path(fmt::format("object without `{}`", name), place.path),
                                          fmt::format("object with `{}`", name)};
                }
            }
            for (auto& [name, field] : fields) {
                const auto attribute = type.attributes.find(name);
                if (attribute == type.attributes.end()) {
                    return ResultMismatch{at_path(fmt::format("object with `{}`", name), place.path),
                                          fmt::format("object without `{}`", name)};
                }
                pending.push_back({&field, &attribute->second,
                                   place.path.empty() ? name : fmt::format("{}.{}", place.path, name)});
            }
        }
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_child), pending.end());
    }
    return std::nullopt;
}

}  // namespace kestrum
