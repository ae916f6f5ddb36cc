/*
 * Turns provider calls in policy conditions into Cedar attribute reads, and records each call so
 * the runtime can supply its value. lower_method_chain walks a MethodCall chain from its outermost
 * step inward to the unresolved `a::b(...)` call at its base, converting every method argument
 * with check_provider_argument. prepare_provider_call splits the base name and converts the base
 * arguments. lower_provider_call then picks the declared output type, assigns a key from the
 * policy id and the context's entry counter, and appends a ProviderCall to the context.
 * render_schema_type_text produces that output type as schema text, and schema augmentation later
 * parses it.
 */
#include "cedarify/provider_lowering.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "base/internal_error.h"

namespace kestrum {

namespace {

constexpr std::string_view GENERAL_ARGUMENT_MESSAGE =
    "a provider argument must be an attribute path rooted at `context`, `principal`, or "
    "`resource`, a string / integer / bool / `decimal(…)` literal, or a set of those";
constexpr std::string_view ATTRIBUTE_ARGUMENT_MESSAGE =
    "a provider argument that is an attribute access must be an attribute path rooted at "
    "`context`, `principal`, or `resource` (e.g. `context.input.x`, `principal.id`)";
constexpr std::string_view DECIMAL_ARGUMENT_MESSAGE =
    "`decimal(…)` provider argument requires a string literal, e.g. `decimal(\"0.5\")`";
constexpr std::string_view PROJECTION_MESSAGE =
    "a field or index projection may not appear before a provider method in the same chain; "
    "put projections after the method chain";

// Argument failures carry the span they are given, which callers set to the whole call rather than
// to the offending argument.
LoweringError spanning(std::uint64_t start, std::uint64_t end, std::string_view message) {
    return LoweringError{ByteSpan{start, end}, std::string(message)};
}

// A name counts as a provider only when it contains `::`, so a bare `f(x)` at a chain's base is
// reported as an unknown method.
bool is_provider_name(std::string_view name) { return name.find("::") != std::string_view::npos; }

// One argument that is not a set; sets are handled by the caller's stack.
std::expected<ProviderArg, LoweringError> convert_scalar(const Expr& arg, std::uint64_t start,
                                                         std::uint64_t end) {
    // Literal values other than bool, 64-bit integer and string fall through to this general
    // message.
    const auto general = [&] { return std::unexpected(spanning(start, end, GENERAL_ARGUMENT_MESSAGE)); };
    if (const auto* lit = std::get_if<Expr::Lit>(&arg.kind)) {
        if (const auto* b = std::get_if<bool>(&lit->value)) return ProviderArg{*b};
        if (const auto* n = std::get_if<std::int64_t>(&lit->value)) return ProviderArg{*n};
        if (const auto* s = std::get_if<std::string>(&lit->value)) return ProviderArg{ProviderArg::Str{*s}};
        return general();
    }
    if (const auto* var = std::get_if<Expr::Var>(&arg.kind)) {
        // `action` is refused. The other variables become a one-segment path holding their Cedar
        // name, so `principal` gives the path ["principal"].
        if (var->var == cedar::Var::Action) return general();
        return ProviderArg{ProviderArg::Path{{std::string(cedar::var_name(var->var))}}};
    }
    if (std::holds_alternative<Expr::GetAttr>(arg.kind)) {
        auto path = attribute_path(arg);
        // attribute_path fails when the accesses end anywhere but principal, resource or context,
        // for example `action.x`. That case gets the attribute-specific message instead of the
        // general one.
        if (!path) return std::unexpected(spanning(start, end, ATTRIBUTE_ARGUMENT_MESSAGE));
        return ProviderArg{ProviderArg::Path{std::move(*path)}};
    }
    if (const auto* unary = std::get_if<Expr::Unary>(&arg.kind)) {
        // Among unary operators only decimal(...) is accepted, and only over a string literal. The
        // string is stored as written, and its format is not checked here.
        if (unary->op != UnaryOp::Decimal) return general();
        if (const auto* lit = std::get_if<Expr::Lit>(&unary->arg->kind)) {
            if (const auto* s = std::get_if<std::string>(&lit->value)) {
                return ProviderArg{ProviderArg::Decimal{*s}};
            }
        }
        return std::unexpected(spanning(start, end, DECIMAL_ARGUMENT_MESSAGE));
    }
    return general();
}

}  // namespace

// Each search for `::` starts just past the previous match, so "a::b::c" yields a, b and c. A
// single ':' never splits, and "a:::b" yields "a" and ":b".
std::vector<std::string> split_path_segments(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find("::", from);
        if (at == std::string_view::npos) break;
        pieces.emplace_back(text.substr(from, at - from));
        from = at + 2;
    }
    pieces.emplace_back(text.substr(from));
    return pieces;
}

// Names are collected from the outermost access inward, then the variable is appended and the
// whole list reversed. So `context.input.x` first gives [x, input, context] and then [context,
// input, x].
std::optional<std::vector<std::string>> attribute_path(const Expr& expr) {
    std::vector<std::string> reversed;
    const Expr* current = &expr;
    while (const auto* get = std::get_if<Expr::GetAttr>(&current->kind)) {
        reversed.push_back(get->attr);
        current = get->expr.get();
    }
    const auto* var = std::get_if<Expr::Var>(&current->kind);
    // A bare variable yields a one-element path. A base of `action`, or a base that is not a
    // variable, yields nothing.
    if (!var || var->var == cedar::Var::Action) return std::nullopt;
    reversed.emplace_back(cedar::var_name(var->var));
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

std::expected<ProviderArg, LoweringError> check_provider_argument(const Expr& arg,
                                                                  std::uint64_t start,
                                                                  std::uint64_t end) {
    if (!std::holds_alternative<Expr::Set>(arg.kind)) return convert_scalar(arg, start, end);
    // Nested sets are converted with an explicit stack of open sets.
    struct Open {
        const Expr::Set* set;
        std::size_t next = 0;
        ProviderArg::Set done;
    };
    // Each Open holds a set being converted, the index of its next element and the elements
    // converted so far. Nesting depth grows this vector, not the call stack.
    std::vector<Open> open;
    open.push_back({&std::get<Expr::Set>(arg.kind), 0, {}});
    while (true) {
        // `top` refers into `open`. Every push_back below is followed by continue, so `top` is
        // never used after the vector may have reallocated.
        Open& top = open.back();
        // An exhausted set becomes a ProviderArg and is appended to its parent, or returned if it
        // is the outermost. For `[1, [2]]`: 1 is added, [2] is opened, 2 is added, [2] closes into
        // the outer set, then the outer set closes. An empty set returns at once.
        if (top.next == top.set->elements.size()) {
            ProviderArg finished{std::move(top.done)};
            open.pop_back();
            if (open.empty()) return finished;
            open.back().done.elements.push_back(std::move(finished));
            continue;
        }
        const Expr& element = top.set->elements[top.next++];
        if (const auto* inner = std::get_if<Expr::Set>(&element.kind)) {
            open.push_back({inner, 0, {}});
            continue;
        }
        auto converted = convert_scalar(element, start, end);
        // The first failing element ends the whole conversion, and any partly built sets are
        // discarded.
        if (!converted) return converted;
        top.done.elements.push_back(std::move(*converted));
    }
}

// Arguments are converted in order and conversion stops at the first failure. Every error spans
// start..end of the base call.
std::expected<PreparedProviderCall, LoweringError> prepare_provider_call(
    std::string_view name, const std::vector<Expr>& args, std::uint64_t start, std::uint64_t end) {
    PreparedProviderCall call;
    call.path = split_path_segments(name);
    call.args.reserve(args.size());
    for (const auto& arg : args) {
        auto converted = check_provider_argument(arg, start, end);
        if (!converted) return std::unexpected(std::move(converted.error()));
        call.args.push_back(std::move(*converted));
    }
    call.start = start;
    call.end = end;
    return call;
}

cedar::ExprPtr lower_provider_call(PreparedProviderCall call, std::vector<ProviderMethod> methods,
                                   const ActionScope& action_scope, LoweringContext& context,
                                   const SharedSource& source, std::uint64_t start,
                                   std::uint64_t end) {
    // The path is joined back with `::` to find the declaration, so the key is the name as written
    // in the policy.
    std::string name;
    for (std::size_t i = 0; i < call.path.size(); ++i) {
        if (i > 0) name += "::";
        name += call.path[i];
    }
    // String is the fallback when there are no declarations, when the provider is undeclared, or
    // when the last method is not among its available methods.
    std::string output_type = "String";
    if (context.provider_declarations) {
        const auto found = context.provider_declarations->find(name);
        if (found != context.provider_declarations->end()) {
            const ProviderDeclaration& declaration = found->second;
            // Without methods the value is the provider's own output. With methods, only the
            // declared output of the last method applied counts, because that is the value the
            // chain produces.
            if (methods.empty()) {
                output_type = render_schema_type_text(declaration.output_type);
            } else {
                const auto method = declaration.available_methods.find(methods.back().name);
                if (method != declaration.available_methods.end()) {
                    output_type = render_schema_type_text(method->second.output_type);
                }
            }
        }
    }
    // Keys have the form `<policy id>_p_<n>`, where n is the running counter, so policy `p1` at
    // counter 3 gives `p1_p_3`. The counter advances only here, so two calls lowered with one
    // context never get the same n.
    std::string key = fmt::format("{}_p_{}", context.policy_id, context.next_entry);
    context.next_entry += 1;
    context.provider_calls.push_back(ProviderCall{{}, key, std::move(output_type),
                                                  std::move(call.path), std::move(call.args),
                                                  call.start, call.end, std::move(methods),
                                                  action_scope, 0});
    // The replacement is located at the span of the replaced expression, so diagnostics on it
    // point at the provider call.
    const auto loc = cedar::Location::span(source, start, end);
    return cedar::Expr::get_attr(
        cedar::Expr::get_attr(cedar::Expr::var(cedar::Var::Context, loc), "providers", loc),
        std::move(key), loc);
}

std::expected<cedar::ExprPtr, LoweringError> lower_method_chain(const Expr& chain,
                                                                const ActionScope& action_scope,
                                                                LoweringContext& context,
                                                                const SharedSource& source) {
    const std::uint64_t start = chain.start;
    const std::uint64_t end = chain.end;
    const auto* outermost = std::get_if<Expr::MethodCall>(&chain.kind);
    // Callers must pass a MethodCall. Anything else is reported as an internal error, not as a
    // user error.
    if (!outermost) base::internal_error("a method chain starts at a method call");

    // Outermost step first; `methods` fills in the same order and is
    // reversed once the chain is known to be sound.
    std::vector<ProviderMethod> methods;
    // Set when an attribute access appears anywhere between the outermost method and the base
    // call.
    bool projection = false;
    const Expr* current = &chain;
    while (true) {
        // Method arguments are checked as each step is met. An argument error in any step is
        // therefore reported before the base is examined.
        if (const auto* method = std::get_if<Expr::MethodCall>(&current->kind)) {
            ProviderMethod step{method->name, {}, current->start, current->end};
            step.args.reserve(method->args.size());
            for (const auto& arg : method->args) {
                auto converted = check_provider_argument(arg, current->start, current->end);
                if (!converted) return std::unexpected(std::move(converted.error()));
                step.args.push_back(std::move(*converted));
            }
            methods.push_back(std::move(step));
            current = method->receiver.get();
        } else if (const auto* get = std::get_if<Expr::GetAttr>(&current->kind)) {
            // A projection is stepped over but remembered. Its error is raised only after the base
            // has been checked.
            projection = true;
            current = get->expr.get();
        } else {
            break;
        }
    }
    const auto* base = std::get_if<Expr::UnresolvedCall>(&current->kind);
    // For example, `f(1).m()` (no `::`) or `x.m()` (base not a call) fails with `unknown method`
    // naming the outermost method.
    if (!base || !is_provider_name(base->name)) {
        return std::unexpected(spanning(start, end, fmt::format("unknown method `{}`", outermost->name)));
    }
    auto prepared = prepare_provider_call(base->name, base->args, current->start, current->end);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // The outermost step is a method, so any projection stands before one.
    if (projection) return std::unexpected(spanning(start, end, PROJECTION_MESSAGE));
    // After reversal the methods run base-first: `a::b().m1().m2()` gives [m1, m2], so
    // methods.back() is the last step applied.
    std::reverse(methods.begin(), methods.end());
    return lower_provider_call(std::move(*prepared), std::move(methods), action_scope, context,
                               source, start, end);
}

// The next piece is taken from the back of `pending`, so pieces are pushed in reverse of the order
// they are written. A set of long pushes ">", then the element, then "Set<", and renders as
// "Set<Long>".
std::string render_schema_type_text(const ProviderType& type) {
    // Pending pieces, last first: either literal text or a type still to be
    // rendered. Declarations come from the host and may nest deeply.
    using Piece = std::variant<std::string, const ProviderType*>;
    std::vector<Piece> pending{&type};
    std::string out;
    while (!pending.empty()) {
        Piece piece = std::move(pending.back());
        pending.pop_back();
        if (auto* text = std::get_if<std::string>(&piece)) {
            out += *text;
            continue;
        }
        const ProviderType& current = *std::get<const ProviderType*>(piece);
        // Words that declared_kind does not know, entity names among them, render as String.
        const DeclaredKind kind = declared_kind(current.type);
        if (kind == DeclaredKind::Set) {
            pending.emplace_back(std::string(">"));
            if (current.element) {
                // A set without an element renders as "Set<String>".
                pending.emplace_back(current.element->get());
            } else {
                pending.emplace_back(std::string("String"));
            }
            pending.emplace_back(std::string("Set<"));
        } else if (kind == DeclaredKind::Long) {
            out += "Long";
        } else if (kind == DeclaredKind::Bool) {
            out += "Bool";
        } else if (kind == DeclaredKind::Decimal) {
            out += "decimal";
        } else if (kind == DeclaredKind::Record) {
            // A record's pieces are built in written order and then appended reversed, so its
            // first attribute is popped first. Attributes follow the map's byte order of names,
            // and a record with no attributes renders as "{  }".
            std::vector<Piece> pieces;
            pieces.emplace_back(std::string("{ "));
            bool first = true;
            for (const auto& [name, attribute] : current.attributes) {
                // An attribute is required only when its name appears in `required`. Names listed
                // there that have no attribute are ignored.
                const bool required = std::find(current.required.begin(), current.required.end(),
                                                name) != current.required.end();
                // Names are host input: any that is not an identifier is quoted, so
                // that it can neither break the record nor add declarations.
                const std::string written = cedar::is_any_identifier(name) ? name : cedar::quoted(name);
                // Optional attributes get `?`, so with only b required the output is `{ a?: Long,
                // b: String }`.
                pieces.emplace_back(fmt::format("{}{}{}: ", first ? "" : ", ", written, required ? "" : "?"));
                pieces.emplace_back(&attribute);
                first = false;
            }
            pieces.emplace_back(std::string(" }"));
            pending.insert(pending.end(), std::make_move_iterator(pieces.rbegin()),
                           std::make_move_iterator(pieces.rend()));
        } else {
            out += "String";
        }
    }
    return out;
}

}  // namespace kestrum
