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

// Start and length (in elements) after the offset rule, as every function
// taking a start and a length reads them: a negative start counts from the
// end (clamped to 0); a start at or past the end selects nothing there; a
// length of 0 or less selects nothing at the start (where `splice` inserts);
// a length past the end is clamped.
inline std::pair<std::size_t, std::size_t> offset_rule(std::int64_t start, std::int64_t len, std::size_t n) {
    const auto size = static_cast<std::int64_t>(n);
    if (start < 0) start = std::max<std::int64_t>(0, start + size);
    if (start >= size) return {n, 0};
    len = std::clamp<std::int64_t>(len, 0, size - start);
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(len)};
}

// How a function reads a range that ends before it starts.
enum class Reversed {
    // Slicing functions (`sub_string`, `crop`, `extract`, `drain`,
    // `retain`, `splice`) raise the end to the start: `2..=1` takes the
    // element at 2, `2..1` nothing.
    RaiseToStart,
    // Iterators (`chars`) select nothing: `2..=1` is empty. Bit fields read
    // their ranges by `bit_range_start_count`, to the same effect.
    Empty,
};

// A range argument as the start and length its function's (start, length)
// form takes, which then applies its own rule: a negative start reads as 0;
// an open range runs to the largest integer. One rule for every function
// that takes a range.
inline std::pair<std::int64_t, std::int64_t> range_start_len(const Range& r, Reversed reversed) {
    const std::int64_t start = std::max<std::int64_t>(0, r.start);
    if (r.open) return {start, INT64_MAX - start};
    if (!r.inclusive) return {start, std::max(r.end, start) - start};
    const std::int64_t end = std::max(r.end, reversed == Reversed::RaiseToStart ? start : start - 1);
    const std::int64_t len = end - start;  // at least -1
    return {start, len == INT64_MAX ? len : len + 1};
}

// A range argument of a slicing function as its start and length in
// elements of a sequence of `n`.
inline std::pair<std::size_t, std::size_t> slice_range(const Range& r, std::size_t n) {
    const auto [start, len] = range_start_len(r, Reversed::RaiseToStart);
    return offset_rule(start, len, n);
}

// The bits of an integer read as a bit field.
inline constexpr std::int64_t INT_BITS = 64;

// Where a bit-field range stops, as the position after its last bit: one
// rule for `get_bits`, `set_bits`, `bits` and `n[a..b]`. An end of the
// largest integer is open, running to the last bit (`n[1..i64::MAX]` is
// `n[1..]`). An inclusive end names a bit, raised to just before `start`
// when it lies before it, and must be one of the integer's bits:
// `5.get_bits(0..=64)` and `5.get_bits(65..=0)` are out of bounds at 64, as
// an inclusive end past the last bit is no field. An exclusive end before
// the start is raised to it (no bits).
inline std::expected<std::int64_t, EvalError> bit_range_end(const Range& r, std::int64_t start, Position pos = {}) {
    if (r.open || r.end == INT64_MAX) return INT_BITS;
    if (!r.inclusive) return std::max(r.end, start);
    const std::int64_t last = std::max(r.end, start - 1);
    if (last >= INT_BITS) {
        return std::unexpected(EvalError::out_of_bounds(ErrorKind::BitFieldBounds, last, INT_BITS, pos));
    }
    return last + 1;
}

// A range argument of a bit-field function as the start and bit count its
// (start, count) form takes: a negative start reads as 0.
inline std::expected<std::pair<std::int64_t, std::int64_t>, EvalError> bit_range_start_count(const Range& r) {
    const std::int64_t start = std::max<std::int64_t>(0, r.start);
    auto end = bit_range_end(r, start);
    if (!end) return std::unexpected(std::move(end.error()));
    return std::pair{start, *end - start};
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
