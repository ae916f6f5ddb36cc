// Shared package helpers.
#include "packages/util.h"

#include "base/utf8.h"
#include "format.h"

namespace rhai::pkg {

// The UTF-8 encoding of a single code point.
std::string char_text(char32_t c) {
    std::string s;
    base::append_utf8(s, c);
    return s;
}

// CharBounds holds a bound per character plus the end, so one is subtracted; an empty text gives
// 0.
std::size_t char_count(const std::string& s) { return CharBounds(s).size() - 1; }

// accepted_arity chooses among 1, 2 and 0 parameters. With 0, the element is passed by pointer as
// the bound `this`, so the callback acts on the element itself; the other forms pass it as an
// argument, and the two-parameter form adds index.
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

// An error result passes through unchanged. Otherwise the value, read through read(), must be a
// bool; any other type is a MismatchDataType error that names that type.
std::expected<bool, EvalError> truth(const Result& r) {
    if (!r) return std::unexpected(r.error());
    const Value& v = r->read();
    if (!v.is(Type::Bool)) {
        return std::unexpected(EvalError::make(
            ErrorKind::MismatchDataType, fmt::format("Data type incorrect: {} (expecting bool)", v.type_name())));
    }
    return v.as_bool();
}

// Values deeper than this were refused when they were made.
constexpr int COLLECTED_MAX_DEPTH = 256;

// Adds up the string bytes, array elements, map entries with their key bytes, and curried
// arguments found in v and, recursively, in its contents. Curried Shared values are skipped, and
// nothing deeper than depth 256 is counted.
void Collected::measure(const Value& v, int depth) {
    const Value& x = v.read();
    if (depth > COLLECTED_MAX_DEPTH) return;
    switch (x.type()) {
        case Type::String: string_bytes_ += x.as_string().size(); break;
        case Type::Array:
            elements_ += x.as_array().size();
            for (const auto& e : x.as_array()) measure(e, depth + 1);
            break;
        case Type::Map:
            entries_ += x.as_map().size();
            for (const auto& [k, e] : x.as_map()) {
                string_bytes_ += k.size();
                measure(e, depth + 1);
            }
            break;
        case Type::FnPtr:
            elements_ += x.as_fn().curry.size();
            for (const auto& e : x.as_fn().curry) {
                if (!e.is(Type::Shared)) measure(e, depth + 1);
            }
            break;
        default: break;
    }
}

// The element counts once, as an entry plus its key's bytes or as an array element; then its
// contents are counted from depth 1. Each limit is checked only when it is not 0, and the first
// one exceeded gives the error.
std::expected<void, EvalError> Collected::add(const Value& element, const std::string* key) {
    if (key) {
        ++entries_;
        string_bytes_ += key->size();
    } else {
        ++elements_;
    }
    measure(element, 1);
    if (limits_.max_string_size && string_bytes_ > limits_.max_string_size) {
        return error(ErrorKind::DataTooLarge, "Length of string too large");
    }
    if (limits_.max_array_size && elements_ > limits_.max_array_size) {
        return error(ErrorKind::DataTooLarge, "Size of array/BLOB too large");
    }
    if (limits_.max_map_size && entries_ > limits_.max_map_size) {
        return error(ErrorKind::DataTooLarge, "Size of object map too large");
    }
    return {};
}

}  // namespace rhai::pkg
