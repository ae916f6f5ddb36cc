// Shared package helpers.
#include "packages/util.h"

#include "base/utf8.h"
#include "format.h"

namespace rhai::pkg {

std::string char_text(char32_t c) {
    std::string s;
    base::append_utf8(s, c);
    return s;
}

std::size_t char_count(const std::string& s) { return CharBounds(s).size() - 1; }

Result call_with_element(CallContext& ctx, const FnPtr& fn, Value& element, std::int64_t index) {
    const int choices[] = {1, 2, 0};
    int arity = ctx.accepted_arity(fn, choices);
    if (arity == 0) return ctx.call_fn(fn, {}, &element);
    if (arity == 2) {
        Value args[] = {element, Value(index)};
        return ctx.call_fn(fn, args, nullptr);
    }
    Value args[] = {element};
    return ctx.call_fn(fn, args, nullptr);
}

std::expected<bool, EvalError> truth(const Result& r) {
    if (!r) return std::unexpected(r.error());
    const Value& v = r->read();
    if (!v.is(Type::Bool)) {
        return std::unexpected(EvalError::make(
            ErrorKind::MismatchDataType, fmt::format("Data type incorrect: {} (expecting bool)", v.type_name())));
    }
    return v.as_bool();
}

}  // namespace rhai::pkg
