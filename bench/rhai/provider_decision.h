// A decision whose one permit asks a provider script for its answer: the
// regular-expression benchmarks time the script's work through the whole
// decision path, as a host's request would run it.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "api/compile.h"
#include "authorize/authorizer.h"
#include "interpreter/request.h"
#include "service_schema/service_schema.h"

namespace bench {

// `p::f(context.input.x)`, where `p::f` is `script`'s `evaluate` over a Long.
class ProviderDecision {
public:
    explicit ProviderDecision(const std::string& script) {
        kestrum::ProviderDeclarations declarations;
        kestrum::ProviderDeclaration& d = declarations["p::f"];
        d.output_type.type = "bool";
        d.argument_types = {kestrum::ProviderType{"long", {}, std::nullopt, {}}};
        d.implementation = kestrum::ProviderImplementation{script, std::nullopt};
        auto environment = kestrum::SchemaBuilder{}.provider_declarations(declarations).build();
        if (!environment) return;
        auto program = kestrum::compile("permit(principal, action, resource) when { p::f(context.input.x) };",
                                        *environment,
                                        "entity User; entity Doc; action view appliesTo { principal: User, "
                                        "resource: Doc, context: { input: { x: Long } } };");
        if (!program) return;
        authorizer_.emplace(kestrum::Authorizer::create(*std::move(program)));
        auto built = kestrum::build_request("Action::view", R"(User::"u")", R"(Doc::"d")", R"({"x": 1})");
        if (built) event_.emplace(std::move(*built));
    }

    bool ready() const { return authorizer_ && event_; }

    std::optional<kestrum::Response> decide() { return authorizer_->authorize(*event_); }

private:
    std::optional<kestrum::Authorizer> authorizer_;
    std::optional<kestrum::TraceEvent> event_;
};

}  // namespace bench
