// Provider declarations read from a JSON document, for hosts and tests that
// keep them as data: either an object of providers by name, or a document
// holding that object under "availableProviders". Each declaration reads
//   { "argumentTypes": [T...], "outputType": T,
//     "availableMethods": { name: { "argumentTypes": [T...], "outputType": T, "inputType"?: T } },
//     "implementation"?: { "script"?: text, "scriptFile"?: text } }
// with T = { "type": text, "attributes"?: { name: T }, "element"?: T, "required"?: [text] }.
// Members not named here are ignored; a named member of the wrong shape is
// refused with its path. Nesting is bounded by the JSON reader's limit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cedarify/provider_declaration.h"

namespace kestrum {

std::expected<ProviderDeclarations, std::string> provider_declarations_from_json(std::string_view text);

}  // namespace kestrum
