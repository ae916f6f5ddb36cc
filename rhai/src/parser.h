// Parser: tokens to the compiled tree (ast.h). Recursive descent with a
// depth guard (the expression-depth limit) so that deeply nested input ends
// in a parse error, never in a stack overflow.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "ast.h"
#include "rhai/rhai.h"

namespace rhai {

std::expected<std::shared_ptr<ScriptData>, ParseError> parse_script(std::string_view text,
                                                                    const Engine& engine);

// Text given to `eval` while `host` runs: top-level statements only (no
// function definitions, closures included), calls resolved to the host's
// functions, names not declared in the text left to the running scope.
std::expected<std::shared_ptr<ScriptData>, ParseError> parse_eval_text(std::string_view text,
                                                                       const Engine& engine,
                                                                       const ScriptData& host);

// Rewrites a parsed script the way the engine's simple optimisation level
// does, where scripts can observe it.
void optimize_script(ScriptData& script);

}  // namespace rhai
