// Setting up an authorizer for a decision benchmark: compile a policy under
// the built-in event schema and prepare it over a temporal engine that may
// already hold a history. A benchmark whose setup fails stops at once, since
// its figures would mean nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "api/compile.h"
#include "authorize/authorizer.h"

namespace bench {

inline kestrum::Authorizer prepared_authorizer(std::string_view policy, std::string_view schema,
                                               std::unique_ptr<kestrum::TemporalEngine> engine) {
    auto program = kestrum::compile(policy, kestrum::default_service_schema(), schema);
    if (!program) {
        std::fprintf(stderr, "compile `%.*s`: %s\n", static_cast<int>(policy.size()), policy.data(),
                     program.error().display().c_str());
        std::abort();
    }
    kestrum::PrepareOptions options;
    options.program = *std::move(program);
    options.temporal_engine = std::move(engine);
    auto authorizer = kestrum::Authorizer::with_options(std::move(options));
    if (!authorizer) std::abort();
    return *std::move(authorizer);
}

}  // namespace bench
