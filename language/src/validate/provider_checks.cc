/*
 * Checks each resolved provider call against its declaration and turns what it finds into error
 * diagnostics. check_provider_calls runs check_provider_call, which wraps each call in a
 * ProviderCallSite that borrows the call's vectors and points at its declaration or holds null.
 * check_provider_call_site then appends findings in check order. Each finding's offsets are
 * shifted by the call's span_offset, and render_provider_finding picks its help from the kind
 * alone. A method chain is checked stage by stage, and each method's declared output type becomes
 * the input that the next method must accept.
 */
#include "validate/provider_checks.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/program.h"

namespace kestrum {

namespace {

// These templates are filled through fmt::runtime, so the number and order of `{}` here must match
// the arguments at each use, and a mismatch only shows up at run time.
constexpr std::string_view MSG_UNDECLARED = "provider `{}` is not present in the provider declarations";
constexpr std::string_view MSG_ARITY = "provider `{}` expects {} argument(s) but got {}";
constexpr std::string_view MSG_ARGUMENT_TYPE = "provider `{}`: argument of type `{}` does not match the declared `{}`";
constexpr std::string_view MSG_COLLISION =
    "provider `{}`: method `{}` collides with a built-in Cedar extension method; rename the declared method";
// The last `{}` takes a whole sentence built from MSG_NO_METHODS or MSG_DECLARED_METHODS.
constexpr std::string_view MSG_METHOD_UNDECLARED = "provider `{}`: method `{}` is not declared ({})";
constexpr std::string_view MSG_NO_METHODS = "provider `{}` declares no methods";
constexpr std::string_view MSG_DECLARED_METHODS = "declared methods on `{}` are: {}";
constexpr std::string_view MSG_INPUT_TYPE =
    "provider `{}`: method `{}` expects an input of type `{}` but the preceding stage produces `{}`";
constexpr std::string_view MSG_METHOD_ARITY = "provider `{}`: method `{}` expects {} argument(s) but got {}";
constexpr std::string_view MSG_METHOD_ARGUMENT_TYPE =
    "provider `{}`: method `{}` argument of type `{}` does not match the declared `{}`";

// The help text depends only on the kind; the empty return after the switch is reached only for a
// value outside the listed enumerators.
std::string_view help_of(ProviderFindingKind kind) {
    switch (kind) {
        case ProviderFindingKind::Undeclared:
            return "check the `availableProviders` in your provider declarations JSON";
        case ProviderFindingKind::Arity:
            return "check the `argumentTypes` array in the provider declaration";
        case ProviderFindingKind::ArgumentType:
            return "provider arguments are typed: string, integer, decimal, bool, or set; field-path arguments "
                   "(context.input.X) are type-checked by Cedar";
        case ProviderFindingKind::MethodUndeclared:
            return "check the `availableMethods` in the provider declaration";
        case ProviderFindingKind::Collision:
            return "Cedar extension methods (contains, lessThan, isIpv4, etc.) cannot be shadowed by provider "
                   "methods; rename the method in the declaration";
        case ProviderFindingKind::InputType:
            return "each method's `inputType` constrains what the preceding pipeline stage must produce";
    }
    return {};
}

// Joins the segments with "::", so {"a", "b"} gives "a::b"; an empty path gives an empty string,
// and a single segment comes back unchanged.
std::string join_path(const std::vector<std::string>& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i > 0) out += "::";
        out += path[i];
    }
    return out;
}

// A linear, exact and case-sensitive search of CEDAR_EXTENSION_METHODS.
bool is_extension_method(std::string_view name) {
    return std::find(std::begin(CEDAR_EXTENSION_METHODS), std::end(CEDAR_EXTENSION_METHODS), name) !=
           std::end(CEDAR_EXTENSION_METHODS);
}

}  // namespace

// Each `if constexpr` matches at most one alternative of the variant; an alternative that none of
// them matches (an attribute path) falls through to nullopt, and its type is left to Cedar.
std::optional<std::string_view> provider_argument_type_name(const ProviderArg& arg) {
    return std::visit(
        [](const auto& form) -> std::optional<std::string_view> {
            using F = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<F, ProviderArg::Str>) return "string";
            if constexpr (std::is_same_v<F, std::int64_t>) return "integer";
            if constexpr (std::is_same_v<F, ProviderArg::Decimal>) return "decimal";
            if constexpr (std::is_same_v<F, bool>) return "bool";
            if constexpr (std::is_same_v<F, ProviderArg::Set>) return "set";
            return std::nullopt;  // an attribute path
        },
        arg.form);
}

// The aliases hold in one direction only: a declared "long" accepts an integer literal, but a
// declared "Long" or "int" does not, and "decimal", "string" and "set" need the exact same name.
bool provider_argument_type_matches(std::string_view declared, std::string_view argument) {
    if (argument == "integer") return declared == "integer" || declared == "long";
    if (argument == "bool") return declared == "bool" || declared == "boolean";
    return declared == argument;
}

void check_provider_call_site(const ProviderCallSite& call, std::vector<ProviderFinding>& findings) {
    using Kind = ProviderFindingKind;
    const std::string name = join_path(call.path);
    // Spans the whole call; start and end are relative to the call's source text, and adding
    // span_offset places them in the full source.
    const auto at_call = [&](Kind kind, std::string message) {
        findings.push_back(
            ProviderFinding{kind, std::move(message), call.span_offset + call.start, call.span_offset + call.end});
    };
    // Without a declaration nothing else can be compared, so this is the only finding for the
    // call.
    if (call.declaration == nullptr) {
        at_call(Kind::Undeclared, fmt::format(fmt::runtime(MSG_UNDECLARED), name));
        return;
    }
    const ProviderDeclaration& declaration = *call.declaration;
    // Positions cannot be paired when the counts differ, so the call stops here: 2 declared types
    // against 3 arguments gives "expects 2 argument(s) but got 3" and no argument or method
    // findings.
    if (call.args.size() != declaration.argument_types.size()) {
        at_call(Kind::Arity,
                fmt::format(fmt::runtime(MSG_ARITY), name, declaration.argument_types.size(), call.args.size()));
        return;
    }
    // Each mismatched literal gives its own finding, and checking goes on into the methods even
    // after one.
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        const auto type = provider_argument_type_name(call.args[i]);
        const std::string& declared = declaration.argument_types[i].type;
        if (type && !provider_argument_type_matches(declared, *type)) {
            at_call(Kind::ArgumentType, fmt::format(fmt::runtime(MSG_ARGUMENT_TYPE), name, *type, declared));
        }
    }

    // `stage` is the type name that the next method receives; it starts as the provider's own
    // output type.
    std::string stage = declaration.output_type.type;
    for (const ProviderMethod& method : call.methods) {
        // Unlike at_call, this spans only the one method in the chain.
        const auto at_method = [&](Kind kind, std::string message) {
            findings.push_back(ProviderFinding{kind, std::move(message), call.span_offset + method.start,
                                               call.span_offset + method.end});
        };
        // The collision check comes before lookup, so a colliding name gets only this finding even
        // if it is declared. `continue` leaves `stage` unchanged, so the next method is checked
        // against the same input.
        if (is_extension_method(method.name)) {
            at_method(Kind::Collision, fmt::format(fmt::runtime(MSG_COLLISION), name, method.name));
            continue;
        }
        const auto found = declaration.available_methods.find(method.name);
        if (found == declaration.available_methods.end()) {
            std::string hint;
            // An empty method table gets its own sentence rather than an empty list of names.
            if (declaration.available_methods.empty()) {
                hint = fmt::format(fmt::runtime(MSG_NO_METHODS), name);
            } else {
                std::string names;
                // Names are listed in the container's iteration order.
                for (const auto& [declared_name, _] : declaration.available_methods) {
                    if (!names.empty()) names += ", ";
                    names += declared_name;
                }
                hint = fmt::format(fmt::runtime(MSG_DECLARED_METHODS), name, names);
            }
            at_method(Kind::MethodUndeclared, fmt::format(fmt::runtime(MSG_METHOD_UNDECLARED), name, method.name, hint));
            return;  // the rest of the chain has no known input
        }
        const MethodDeclaration& declared = found->second;
        // The input type is checked only when the method declares one, and the check is an exact
        // string comparison with the current stage. For example, a provider that outputs "set"
        // followed by a method with inputType "string" gives an InputType finding.
        if (declared.input_type && declared.input_type->type != stage) {
            at_method(Kind::InputType,
                      fmt::format(fmt::runtime(MSG_INPUT_TYPE), name, method.name, declared.input_type->type, stage));
        }
        // A method's arity mismatch is reported without stopping the chain, but its argument types
        // are then skipped.
        if (method.args.size() != declared.argument_types.size()) {
            at_method(Kind::Arity, fmt::format(fmt::runtime(MSG_METHOD_ARITY), name, method.name,
                                              declared.argument_types.size(), method.args.size()));
        } else {
            for (std::size_t i = 0; i < method.args.size(); ++i) {
                const auto type = provider_argument_type_name(method.args[i]);
                const std::string& declared_type = declared.argument_types[i].type;
                if (type && !provider_argument_type_matches(declared_type, *type)) {
                    at_method(Kind::ArgumentType, fmt::format(fmt::runtime(MSG_METHOD_ARGUMENT_TYPE), name,
                                                                 method.name, *type, declared_type));
                }
            }
        }
        // The chain moves on to the declared output even when this method had findings, so later
        // methods are still checked.
        stage = declared.output_type.type;
    }
}

std::pair<Severity, Diagnostic> render_provider_finding(const ProviderFinding& finding, const SharedSource& source) {
    // Every provider finding becomes an Error with the category "provider" and a location taken
    // from the source span.
    LanguageFinding out{finding.message, std::nullopt, std::string(help_of(finding.kind)), "provider",
                        span_location(source, finding.start, finding.end), nullptr};
    return {Severity::Error, Diagnostic{std::move(out)}};
}

// Each ProviderCallSite borrows the call's vectors by reference, so it is used only within this
// loop iteration.
std::vector<ProviderFinding> check_provider_call(const std::vector<ResolvedProviderCall>& calls) {
    std::vector<ProviderFinding> findings;
    for (const auto& call : calls) {
        check_provider_call_site(ProviderCallSite{call.path, call.args, call.methods, call.start, call.end,
                                                  call.span_offset,
                                                  call.declaration ? &*call.declaration : nullptr},
                                 findings);
    }
    return findings;
}

// Findings are rendered against context.source and added in the order the checks produced them.
DiagnosticLists check_provider_calls(const std::vector<ResolvedProviderCall>& calls, const CheckContext& context) {
    DiagnosticLists out;
    for (const auto& finding : check_provider_call(calls)) {
        auto [severity, diagnostic] = render_provider_finding(finding, context.source);
        out.add(severity, std::move(diagnostic));
    }
    return out;
}

}  // namespace kestrum
