// Scripts judged by what they give back: "type: debug form" for a value,
// "error: text" for a runtime error, "parse error: text" for a script that
// does not compile.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "rhai/rhai.h"

namespace rhai::testing {

struct ScriptCase {
    const char* script;
    const char* expected;
};

inline std::string result_text(const Engine& engine, const std::string& text) {
    auto script = engine.compile(text);
    if (!script) return "parse error: " + script.error().display();
    auto r = engine.run(*script);
    if (!r) return "error: " + r.error().display();
    return std::string(r->type_name()) + ": " + r->to_debug();
}

inline void expect_results(const Engine& engine, std::initializer_list<ScriptCase> cases) {
    for (const auto& c : cases) EXPECT_EQ(result_text(engine, c.script), c.expected) << "script: " << c.script;
}

}  // namespace rhai::testing
