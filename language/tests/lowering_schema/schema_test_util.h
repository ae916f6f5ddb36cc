// Helpers for schema lowering tests: read schema text, failing the test (and
// going on with an empty schema) when it does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "cedar/schema_fragment.h"

namespace kestrum::testing {

inline cedar::SchemaFragment parse_schema(std::string_view text) {
    auto fragment = cedar::parse_schema_text(text);
    EXPECT_TRUE(fragment.has_value()) << (fragment ? "" : fragment.error().message);
    return fragment ? *fragment : cedar::SchemaFragment{};
}

}  // namespace kestrum::testing
