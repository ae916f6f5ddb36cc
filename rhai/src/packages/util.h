// Helpers shared by the package tables: argument access, error values and
// the position rules of slicing functions.
#pragma once

#include <algorithm>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rhai/error.h"
#include "rhai/native.h"
#include "rhai/rhai.h"
#include "rhai/value.h"
#include "text_search.h"

namespace rhai::pkg {

using Args = std::span<Value*>;
using Result = std::expected<Value, EvalError>;

inline const Value& arg(Args a, std::size_t i) { return a[i]->read(); }
inline Value& target(Args a) { return a[0]->read_mut(); }
inline std::int64_t int_arg(Args a, std::size_t i) { return arg(a, i).as_int(); }
inline const std::string& str_arg(Args a, std::size_t i) { return arg(a, i).as_string(); }

inline std::unexpected<EvalError> error(ErrorKind kind, std::string message) {
    return std::unexpected(EvalError::make(kind, std::move(message)));
}
inline std::unexpected<EvalError> arithmetic(std::string message) {
    return error(ErrorKind::Arithmetic, std::move(message));
}

// Start and length (in elements) after the offset rule: a negative start
// counts from the end (clamped to 0), a start past the end selects nothing,
// a length past the end is clamped.
inline std::pair<std::size_t, std::size_t> offset_rule(std::int64_t start, std::int64_t len, std::size_t n) {
    auto size = static_cast<std::int64_t>(n);
    if (start < 0) start = std::max<std::int64_t>(0, start + size);
    if (start >= size || len <= 0) return {n, 0};
    if (len > size - start) len = size - start;
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(len)};
}

// The same for a range argument: a negative start is 0, the end is clamped.
inline std::pair<std::size_t, std::size_t> range_rule(const Range& r, std::size_t n) {
    auto size = static_cast<std::int64_t>(n);
    std::int64_t start = std::max<std::int64_t>(0, r.start);
    std::int64_t end = r.open ? size : (r.inclusive ? (r.end == INT64_MAX ? r.end : r.end + 1) : r.end);
    end = std::min(end, size);
    if (start >= end) return {std::min<std::size_t>(static_cast<std::size_t>(start), n), 0};
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
}

// For `sub_string` and `extract`: the end is first raised to the start, so
// `1..=0` takes the element at 1; then the offset rule with a start never
// below 0.
inline std::pair<std::size_t, std::size_t> raised_range_rule(const Range& r, std::size_t n) {
    const std::int64_t start = std::max<std::int64_t>(0, r.start);
    const std::int64_t end = std::max(r.open ? INT64_MAX : r.end, start);
    std::int64_t len = end - start;
    if (r.inclusive && !r.open && len < INT64_MAX) ++len;
    return offset_rule(start, len, n);
}

// Functions that make a string or array longer than their arguments (by a
// count, or by repeating a piece) charge for what they make, as reading it
// would cost.
inline std::expected<void, EvalError> charge_made(CallContext& ctx, std::size_t bytes) {
    return ctx.charge(bytes / BYTES_PER_OPERATION);
}
inline std::expected<void, EvalError> charge_made_elements(CallContext& ctx, std::size_t elements) {
    return ctx.charge(elements / ELEMENTS_PER_OPERATION);
}

// Appends `copies` copies of `piece`, each copy step doubling what was
// copied: a one-byte piece does not cost a call per byte.
inline void append_copies(std::string& out, std::string_view piece, std::size_t copies) {
    if (copies == 0 || piece.empty()) return;
    const std::size_t from = out.size();
    const std::size_t total = copies * piece.size();
    out.append(piece);
    while (out.size() - from < total) {
        const std::size_t done = out.size() - from;
        out.append(out, from, std::min(done, total - done));
    }
}

// Byte offsets of the characters of a UTF-8 text, plus the text's length.
inline CharBounds char_bounds(const std::string& s) { return CharBounds(s); }
std::string char_text(char32_t c);
std::size_t char_count(const std::string& s);

// Calls a callback with the element, choosing the arguments by the
// callback's parameter count: (), with `this` bound; (element); or
// (element, index).
Result call_with_element(CallContext& ctx, const FnPtr& fn, Value& element, std::int64_t index);
// Whether a callback result is `true`; an error for a non-boolean.
std::expected<bool, EvalError> truth(const Result& r);

// The sizes of a result collected from callbacks, checked as each element
// joins it: callbacks that return long values stop at the size limits before
// the result holds them all (the finished result would fail the same check,
// and with thousands of elements it could hold far more memory first).
class Collected {
public:
    explicit Collected(const CallContext& ctx) : limits_(ctx.limits()) {}
    // One more element (an entry under `key`, for a map), with its contents.
    std::expected<void, EvalError> add(const Value& element, const std::string* key = nullptr);

private:
    void measure(const Value& v, int depth);
    const Limits& limits_;
    std::size_t string_bytes_ = 0, elements_ = 0, entries_ = 0;
};

}  // namespace rhai::pkg
