// Language core: the functions every script may rely on, whatever packages
// the engine loads.
#include <array>

#include "packages/packages.h"

namespace rhai {
namespace {

using Args = std::span<Value*>;
using Result = std::expected<Value, EvalError>;

// Builds the LANGUAGE_CORE table, which register_language_core adds to a registry. The table
// covers type naming, display and debug formatting, function-pointer name queries, and print and
// debug entries. Handlers read their first argument through read(). The formatting handlers charge
// the context for format_cost before producing text. print and debug accept zero or one argument
// and return unit without producing anything.
Result type_of(CallContext&, Args a) { return Value(std::string(a[0]->read().type_name())); }
Result to_string(CallContext& ctx, Args a) {
    // If the charge fails, its error is returned and no text is built.
    if (auto c = ctx.charge(format_cost(*a[0])); !c) return std::unexpected(std::move(c.error()));
    return Value(a[0]->read().to_display());
}
Result to_debug(CallContext& ctx, Args a) {
    if (auto c = ctx.charge(format_cost(*a[0])); !c) return std::unexpected(std::move(c.error()));
    return Value(a[0]->read().to_debug());
}
Result discard(CallContext&, Args) { return Value(); }
Result fn_name(CallContext&, Args a) { return Value(a[0]->read().as_fn().name); }
Result fn_is_anonymous(CallContext&, Args a) { return Value(a[0]->read().as_fn().anonymous()); }

const NativeRow LANGUAGE_CORE[] = {
    {"type_of", {ANY}, type_of},
    {"to_string", {ANY}, to_string},
    {"to_debug", {ANY}, to_debug},
    {"print", {}, discard},
    {"print", {ANY}, discard},
    {"debug", {}, discard},
    {"debug", {ANY}, discard},
    {"get$name", {FN}, fn_name},
    {"get$is_anonymous", {FN}, fn_is_anonymous},
    {"name", {FN}, fn_name},
    {"is_anonymous", {FN}, fn_is_anonymous},
};

}  // namespace

void register_language_core(NativeRegistry& registry) { registry.add_package(LANGUAGE_CORE); }

}  // namespace rhai
