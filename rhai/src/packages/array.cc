// The basic array package. Functions that run callbacks work on a copy of
// the array (callbacks may reach the array through a captured variable) and
// store the result back when they are done.
#include <algorithm>
#include <bit>

#include "format.h"
#include "ops.h"
#include "packages/util.h"
#include "rhai/packages.h"

namespace rhai {
namespace {

using namespace pkg;

// Reads argument i as an array; the callers below use index 0 for the array being worked on and 1
// or 2 for a second array.
const Array& arr(Args a, std::size_t i = 0) { return arg(a, i).as_array(); }
// Opens the call's target for writing. Functions that use it are registered with the trailing
// `true` in ARRAYS, which marks every row whose function writes to its first argument.
Array& arr_mut(Args a) { return target(a).array_mut(); }
const FnPtr& fn(Args a, std::size_t i) { return arg(a, i).as_fn(); }

// Turns a script index into a position: a non-negative index is returned unchanged and may be past
// the end, so callers still check it against n. A negative index counts back from n, e.g. -2 with
// n = 5 gives 3, and one reaching before the start is clamped to 0 (-7 with n = 5 gives 0).
std::size_t from_end(std::int64_t i, std::size_t n) {
    if (i >= 0) return static_cast<std::size_t>(i);
    std::int64_t k = i + static_cast<std::int64_t>(n);
    return k < 0 ? 0 : static_cast<std::size_t>(k);
}

Result len(CallContext&, Args a) { return Value(std::int64_t(arr(a).size())); }
Result is_empty(CallContext&, Args a) { return Value(arr(a).empty()); }

// A non-negative index at or past the end reads as unit rather than an error.
Result get(CallContext&, Args a) {
    std::size_t i = from_end(int_arg(a, 1), arr(a).size());
    return i < arr(a).size() ? arr(a)[i] : Value();
}

// Writes only when the position is inside the array; otherwise nothing changes and unit is
// returned.
Result set(CallContext&, Args a) {
    std::size_t i = from_end(int_arg(a, 1), arr(a).size());
    if (i < arr(a).size()) arr_mut(a)[i] = arg(a, 2);
    return Value();
}

// The value is copied before the target is opened for writing, so it stays valid even when the
// pushed value is the target array itself.
Result push(CallContext&, Args a) {
    Value v = arg(a, 1);
    arr_mut(a).push_back(std::move(v));
    return Value();
}

// `other` is a copy for the same reason, so `x.append(x)` doubles x from its old contents.
Result append(CallContext&, Args a) {
    Array other = arr(a, 1);
    auto& x = arr_mut(a);
    x.insert(x.end(), other.begin(), other.end());
    return Value();
}

// The position is capped at the size, so an index past the end appends. With 3 elements, 10
// inserts at 3 and -1 inserts at 2, before the last element.
Result insert(CallContext&, Args a) {
    Value v = arg(a, 2);
    auto& x = arr_mut(a);
    std::size_t i = std::min(from_end(int_arg(a, 1), x.size()), x.size());
    x.insert(x.begin() + static_cast<std::ptrdiff_t>(i), std::move(v));
    return Value();
}

// Grows the array to n elements by adding copies of the value. It does nothing when n is not
// larger than the current size, so padding never shrinks the array.
Result pad(CallContext& ctx, Args a) {
    std::int64_t n = int_arg(a, 1);
    Value v = arg(a, 2);
    if (n <= 0 || static_cast<std::size_t>(n) <= arr(a).size()) return Value();
    // A max_array_size of 0 means no size limit applies. The limit is checked against the
    // requested final size, not against the number added.
    if (ctx.limits().max_array_size && static_cast<std::size_t>(n) > ctx.limits().max_array_size) {
        return error(ErrorKind::DataTooLarge, "Size of array/BLOB too large");
    }
    // Only the new elements are charged: padding 2 elements to 5 charges 3. The charge comes
    // before the resize, so a refused charge leaves the array untouched.
    const std::size_t added = static_cast<std::size_t>(n) - arr(a).size();
    if (auto c = charge_made_elements(ctx, added); !c) return std::unexpected(std::move(c.error()));
    arr_mut(a).resize(static_cast<std::size_t>(n), v);
    return Value();
}

// An empty array pops unit, not an error.
Result pop(CallContext&, Args a) {
    if (arr(a).empty()) return Value();
    auto& x = arr_mut(a);
    Value v = std::move(x.back());
    x.pop_back();
    return v;
}

// Erasing at the front moves every remaining element down one place.
Result shift(CallContext&, Args a) {
    if (arr(a).empty()) return Value();
    auto& x = arr_mut(a);
    Value v = std::move(x.front());
    x.erase(x.begin());
    return v;
}

// A negative index is shifted by the size only once, with no clamping as in from_end. With 4
// elements, -1 removes index 3, while -5 becomes -1 and returns unit without changing anything.
Result remove(CallContext&, Args a) {
    std::int64_t i = int_arg(a, 1);
    std::size_t n = arr(a).size();
    if (i < 0) i += static_cast<std::int64_t>(n);
    if (i < 0 || static_cast<std::size_t>(i) >= n) return Value();
    auto& x = arr_mut(a);
    Value v = std::move(x[i]);
    x.erase(x.begin() + i);
    return v;
}

Result clear(CallContext&, Args a) {
    arr_mut(a).clear();
    return Value();
}

// Keeps the first n elements: n <= 0 empties the array, and n at or above the size leaves it as
// is.
Result truncate(CallContext&, Args a) {
    std::int64_t n = int_arg(a, 1);
    if (n <= 0) arr_mut(a).clear();
    else if (static_cast<std::size_t>(n) < arr(a).size()) arr_mut(a).resize(static_cast<std::size_t>(n));
    return Value();
}

// Keeps the last n elements by erasing size - n from the front. For example, 5 elements chopped to
// 2 erase the first 3.
Result chop(CallContext&, Args a) {
    std::int64_t n = int_arg(a, 1);
    std::size_t size = arr(a).size();
    if (n <= 0) arr_mut(a).clear();
    else if (static_cast<std::size_t>(n) < size) {
        auto& x = arr_mut(a);
        x.erase(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(size - n));
    }
    return Value();
}

Result reverse(CallContext&, Args a) {
    auto& x = arr_mut(a);
    std::reverse(x.begin(), x.end());
    return Value();
}

// The replacement is copied before the target is opened, since it may be the target itself. The
// start is capped at the size and the length at what remains after it, so the erase and insert
// that follow stay inside the array.
Result splice_at(Args a, std::size_t start, std::size_t len, const Array& with) {
    Array replacement = with;
    auto& x = arr_mut(a);
    start = std::min(start, x.size());
    len = std::min(len, x.size() - start);
    x.erase(x.begin() + start, x.begin() + start + len);
    x.insert(x.begin() + start, replacement.begin(), replacement.end());
    return Value();
}

// offset_rule turns the script's start and length into a start and length for an array of this
// size.
Result splice(CallContext&, Args a) {
    auto [start, len] = offset_rule(int_arg(a, 1), int_arg(a, 2), arr(a).size());
    return splice_at(a, start, len, arr(a, 3));
}

Result splice_range(CallContext&, Args a) {
    auto [start, len] = slice_range(arg(a, 1).as_range(), arr(a).size());
    return splice_at(a, start, len, arr(a, 2));
}

// Does no clamping of its own: start + len must not exceed x.size(). Callers pass it only
// offset_rule or slice_range results.
Value slice(const Array& x, std::size_t start, std::size_t len) {
    return Value(Array(x.begin() + start, x.begin() + start + len));
}

// INT64_MAX as the length extracts from the start to the end of the array.
Result extract1(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), INT64_MAX, arr(a).size());
    return slice(arr(a), s, l);
}
Result extract2(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), int_arg(a, 2), arr(a).size());
    return slice(arr(a), s, l);
}
Result extract_range(CallContext&, Args a) {
    auto [s, l] = slice_range(arg(a, 1).as_range(), arr(a).size());
    return slice(arr(a), s, l);
}

// The target keeps [0, i) and the rest is returned. With 5 elements, split(2) keeps 2 and returns
// 3, split(-1) returns only the last element, and an index past the end returns an empty array.
Result split(CallContext&, Args a) {
    std::size_t n = arr(a).size();
    std::size_t i = std::min(from_end(int_arg(a, 1), n), n);
    auto& x = arr_mut(a);
    Array tail(x.begin() + i, x.end());
    x.resize(i);
    return Value(std::move(tail));
}

// Removes (drain) or keeps (retain) the slice [start, start + len). An
// empty slice selects nothing to act on: `retain` then keeps every element.
Result cut(Args a, std::size_t start, std::size_t len, bool drain) {
    // An empty slice returns an empty array and leaves the target exactly as it was.
    if (len == 0) return Value(Array());
    auto& x = arr_mut(a);
    if (drain) {
        Array removed(x.begin() + start, x.begin() + start + len);
        x.erase(x.begin() + start, x.begin() + start + len);
        return Value(std::move(removed));
    }
    // For retain, the result is everything outside the slice in its original order, and the target
    // becomes the slice. For example, [a, b, c, d] with start 1 and length 2 keeps [b, c] and
    // returns [a, d].
    Array removed(x.begin(), x.begin() + start);
    removed.insert(removed.end(), x.begin() + start + len, x.end());
    Array kept(x.begin() + start, x.begin() + start + len);
    x = std::move(kept);
    return Value(std::move(removed));
}

template <bool Drain>
Result cut2(CallContext&, Args a) {
    auto [s, l] = offset_rule(int_arg(a, 1), int_arg(a, 2), arr(a).size());
    return cut(a, s, l, Drain);
}
template <bool Drain>
Result cut_range(CallContext&, Args a) {
    auto [s, l] = slice_range(arg(a, 1).as_range(), arr(a).size());
    return cut(a, s, l, Drain);
}

// drain(fn): removes the elements the callback accepts; retain(fn) keeps them.
template <bool Drain>
Result cut_fn(CallContext& ctx, Args a) {
    // The elements are moved out and the target holds an empty array while callbacks run, so a
    // callback reaching the array through a captured variable sees it empty.
    FnPtr f = fn(a, 1);
    Array items = std::move(arr_mut(a));
    target(a) = Value(Array());
    Array kept, removed;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto t = truth(call_with_element(ctx, f, items[i], static_cast<std::int64_t>(i)));
        if (!t) {
            // On a failing callback the target is given `items` back before the error is returned.
            target(a) = Value(std::move(items));
            return std::unexpected(t.error());
        }
        ((*t == Drain) ? removed : kept).push_back(std::move(items[i]));
    }
    target(a) = Value(std::move(kept));
    return Value(std::move(removed));
}

// The first comparison error, such as one from comparing two function pointers, stops the search
// and is returned instead of a boolean.
Result contains(CallContext&, Args a) {
    for (const auto& e : arr(a)) {
        auto eq = values_equal(e, arg(a, 1));
        if (!eq) return std::unexpected(std::move(eq.error()));
        if (*eq) return Value(true);
    }
    return Value(false);
}

// Scans from `start` and returns the first matching position, or -1. A start at or past the end
// returns -1 at once.
Result index_of_value(const Array& x, const Value& v, std::size_t start) {
    for (std::size_t i = start; i < x.size(); ++i) {
        auto eq = values_equal(x[i], v);
        if (!eq) return std::unexpected(std::move(eq.error()));
        if (*eq) return Value(std::int64_t(i));
    }
    return Value(std::int64_t(-1));
}

Result index_of_fn_from(CallContext& ctx, Args a, std::size_t start);

// A string naming a script function is taken as the predicate (older form).
bool names_function(CallContext& ctx, const Value& v) {
    if (!v.is(Type::String)) return false;
    const int choices[] = {1, 2, 0};
    return ctx.accepted_arity(FnPtr{v.as_string(), {}}, choices) >= 0;
}

// Argument slot 1 is pointed at a local function pointer for the duration of the call, then put
// back. The result is kept first, so the slot is restored on success and on error alike.
Result index_of_named(CallContext& ctx, Args a, std::size_t start) {
    Value fp(FnPtr{str_arg(a, 1), {}});
    Value* given = a[1];
    a[1] = &fp;
    Result r = index_of_fn_from(ctx, a, start);
    a[1] = given;
    return r;
}

Result index_of1(CallContext& ctx, Args a) {
    if (names_function(ctx, arg(a, 1))) return index_of_named(ctx, a, 0);
    return index_of_value(arr(a), arg(a, 1), 0);
}
Result index_of2(CallContext& ctx, Args a) {
    // The start position follows from_end, so a negative start counts back from the end.
    std::size_t start = from_end(int_arg(a, 2), arr(a).size());
    if (names_function(ctx, arg(a, 1))) return index_of_named(ctx, a, start);
    return index_of_value(arr(a), arg(a, 1), start);
}

// `keep` holds its own copy of the array, so callbacks that change the target through a captured
// variable cannot disturb the loop. Each element is also passed as a copy.
Result index_of_fn_from(CallContext& ctx, Args a, std::size_t start) {
    Value keep = arg(a, 0);
    const Array& x = keep.as_array();
    FnPtr f = fn(a, 1);
    for (std::size_t i = start; i < x.size(); ++i) {
        Value e = x[i];
        auto t = truth(call_with_element(ctx, f, e, static_cast<std::int64_t>(i)));
        if (!t) return std::unexpected(t.error());
        if (*t) return Value(std::int64_t(i));
    }
    return Value(std::int64_t(-1));
}
Result index_of_fn1(CallContext& ctx, Args a) { return index_of_fn_from(ctx, a, 0); }
Result index_of_fn2(CallContext& ctx, Args a) {
    return index_of_fn_from(ctx, a, from_end(int_arg(a, 2), arr(a).size()));
}

// With Map, the first callback result that is not unit is returned, and an error is returned as
// is. Without Map, the first element whose callback answer is true is returned. Unit is returned
// when nothing qualifies.
template <bool Map>
Result find_from(CallContext& ctx, Args a, std::size_t start) {
    Value keep = arg(a, 0);
    const Array& x = keep.as_array();
    FnPtr f = fn(a, 1);
    for (std::size_t i = start; i < x.size(); ++i) {
        Value e = x[i];
        Result r = call_with_element(ctx, f, e, static_cast<std::int64_t>(i));
        if (Map) {
            if (!r) return r;
            if (!r->read().is_unit()) return r->read();
            continue;
        }
        auto t = truth(r);
        if (!t) return std::unexpected(t.error());
        if (*t) return x[i];
    }
    return Value();
}
template <bool Map>
Result find1(CallContext& ctx, Args a) { return find_from<Map>(ctx, a, 0); }
template <bool Map>
Result find2(CallContext& ctx, Args a) {
    return find_from<Map>(ctx, a, from_end(int_arg(a, 2), arr(a).size()));
}

// Works on a copy and returns a new array of the accepted elements; the target is never written.
Result filter(CallContext& ctx, Args a) {
    Value keep = arg(a, 0);
    const Array& x = keep.as_array();
    FnPtr f = fn(a, 1);
    Array out;
    for (std::size_t i = 0; i < x.size(); ++i) {
        Value e = x[i];
        auto t = truth(call_with_element(ctx, f, e, static_cast<std::int64_t>(i)));
        if (!t) return std::unexpected(t.error());
        if (*t) out.push_back(x[i]);
    }
    return Value(std::move(out));
}

// Each result goes through `sizes` before it is stored, and a failure there ends the map with that
// error instead of the partial array.
Result map(CallContext& ctx, Args a) {
    Value keep = arg(a, 0);
    const Array& x = keep.as_array();
    FnPtr f = fn(a, 1);
    Array out;
    out.reserve(x.size());
    Collected sizes(ctx);
    for (std::size_t i = 0; i < x.size(); ++i) {
        Value e = x[i];
        Result r = call_with_element(ctx, f, e, static_cast<std::int64_t>(i));
        if (!r) return r;
        if (auto fits = sizes.add(*r); !fits) return std::unexpected(std::move(fits.error()));
        out.push_back(r->read());
    }
    return Value(std::move(out));
}

// Stops at the first answer differing from All: some returns true on the first true, and all
// returns false on the first false. An empty array gives false for some and true for all.
template <bool All>
Result some_all(CallContext& ctx, Args a) {
    Value keep = arg(a, 0);
    const Array& x = keep.as_array();
    FnPtr f = fn(a, 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
        Value e = x[i];
        auto t = truth(call_with_element(ctx, f, e, static_cast<std::int64_t>(i)));
        if (!t) return std::unexpected(t.error());
        if (*t != All) return Value(!All);
    }
    return Value(All);
}

// The elements are moved out and the target holds an empty array during the calls. Each element is
// passed by pointer, so the callback can change it in place, and the changed array is stored back
// both on success and on error.
Result for_each(CallContext& ctx, Args a) {
    FnPtr f = fn(a, 1);
    Array items = std::move(arr_mut(a));
    target(a) = Value(Array());
    const int choices[] = {0, 1};
    // A callback taking one argument receives the index. Any other answer from accepted_arity
    // calls it with no arguments.
    int arity = ctx.accepted_arity(f, choices);
    for (std::size_t i = 0; i < items.size(); ++i) {
        Result r;
        if (arity == 1) {
            Value index[] = {Value(std::int64_t(i))};
            r = ctx.call_fn(f, index, &items[i]);
        } else {
            r = ctx.call_fn(f, {}, &items[i]);
        }
        if (!r) {
            target(a) = Value(std::move(items));
            return r;
        }
    }
    target(a) = Value(std::move(items));
    return Value();
}

// Callback forms are tried in the order 2, 1, 3. With one argument the accumulator is passed and
// the element is bound through the pointer. With three, the index follows the accumulator and
// element. Otherwise the callback gets the accumulator and the element.
template <bool Reverse>
Result reduce_from(CallContext& ctx, Args a, Value acc) {
    Value keep = arg(a, 0);
    const Array& x = keep.as_array();
    FnPtr f = fn(a, 1);
    const int choices[] = {2, 1, 3};
    int arity = ctx.accepted_arity(f, choices);
    for (std::size_t k = 0; k < x.size(); ++k) {
        // Reverse walks from the back: with 4 elements, k = 0 visits index 3.
        std::size_t i = Reverse ? x.size() - 1 - k : k;
        Value e = x[i];
        Result r;
        if (arity == 1) {
            Value args[] = {acc};
            r = ctx.call_fn(f, args, &e);
        } else if (arity == 3) {
            Value args[] = {acc, e, Value(std::int64_t(i))};
            r = ctx.call_fn(f, args, nullptr);
        } else {
            Value args[] = {acc, e};
            r = ctx.call_fn(f, args, nullptr);
        }
        if (!r) return r;
        acc = r->read();
    }
    return acc;
}
template <bool Reverse>
Result reduce1(CallContext& ctx, Args a) { return reduce_from<Reverse>(ctx, a, Value()); }
template <bool Reverse>
Result reduce2(CallContext& ctx, Args a) { return reduce_from<Reverse>(ctx, a, arg(a, 2)); }

// Only runs of equal neighbours are collapsed: [1, 1, 2, 1] becomes [1, 2, 1].
Result dedup(CallContext&, Args a) {
    auto& x = arr_mut(a);
    Array out;
    for (const auto& e : x) {  // copies: the array stays whole if a comparison fails
        if (!out.empty()) {
            auto eq = values_equal(out.back(), e);
            if (!eq) return std::unexpected(std::move(eq.error()));
            if (*eq) continue;
        }
        out.push_back(e);
    }
    x = std::move(out);
    return Value();
}

// The callback gets the last kept element and the current one, and a true answer drops the current
// one. Elements are copied into `out`, so `items` is still whole if it has to be put back after an
// error.
Result dedup_fn(CallContext& ctx, Args a) {
    FnPtr f = fn(a, 1);
    Array items = std::move(arr_mut(a));
    target(a) = Value(Array());
    Array out;
    for (auto& e : items) {
        if (!out.empty()) {
            Value args[] = {out.back(), e};
            auto t = truth(ctx.call_fn(f, args, nullptr));
            if (!t) {
                target(a) = Value(std::move(items));
                return std::unexpected(t.error());
            }
            if (*t) continue;
        }
        out.push_back(e);
    }
    target(a) = Value(std::move(out));
    return Value();
}

// Pairs elements by position and stops at the shorter array. A callback taking three arguments
// also receives the index.
Result zip(CallContext& ctx, Args a) {
    Value k1 = arg(a, 0), k2 = arg(a, 1);
    const Array& x = k1.as_array();
    const Array& y = k2.as_array();
    FnPtr f = fn(a, 2);
    const int choices[] = {2, 3};
    int arity = ctx.accepted_arity(f, choices);
    Array out;
    Collected sizes(ctx);
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        Result r;
        if (arity == 3) {
            Value args[] = {x[i], y[i], Value(std::int64_t(i))};
            r = ctx.call_fn(f, args, nullptr);
        } else {
            Value args[] = {x[i], y[i]};
            r = ctx.call_fn(f, args, nullptr);
        }
        if (!r) return r;
        if (auto fits = sizes.add(*r); !fits) return std::unexpected(std::move(fits.error()));
        out.push_back(r->read());
    }
    return Value(std::move(out));
}

// Merge sort: safe for any comparison, even one that is not a total order
// (std::sort is not), and stops at the first failing callback.
template <class Less>
std::optional<EvalError> merge_sort(Array& x, Less&& less) {
    // Bottom-up merging: each pass merges neighbouring runs of `width` into `buf` and then swaps
    // the arrays. For 5 elements the widths are 1, 2 and 4, giving three passes.
    if (x.size() < 2) return std::nullopt;
    Array buf(x.size());
    for (std::size_t width = 1; width < x.size(); width *= 2) {
        for (std::size_t lo = 0; lo < x.size(); lo += 2 * width) {
            std::size_t mid = std::min(lo + width, x.size()), hi = std::min(lo + 2 * width, x.size());
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                // Asks whether the right element goes before the left one, and takes the left
                // element on a false answer. Equal elements therefore keep their order.
                auto lt = less(x[j], x[i]);
                if (!lt) return lt.error();
                buf[k++] = *lt ? std::move(x[j++]) : std::move(x[i++]);
            }
            while (i < mid) buf[k++] = std::move(x[i++]);
            while (j < hi) buf[k++] = std::move(x[j++]);
        }
        std::swap(x, buf);
    }
    return std::nullopt;
}

// Whether the comparer puts `p` before `q`.
std::expected<bool, EvalError> compare_with(CallContext& ctx, const FnPtr& f, const Value& p, const Value& q) {
    Value args[] = {p, q};
    Result r = ctx.call_fn(f, args, nullptr);
    if (!r) return std::unexpected(r.error());
    const Value& v = r->read();
    if (v.is(Type::Int)) return v.as_int() < 0;
    if (v.is(Type::Bool)) return v.as_bool();  // true: the first argument goes first
    return std::unexpected(EvalError::make(
        ErrorKind::MismatchDataType, fmt::format("Data type incorrect: {} (expecting i64)", v.type_name())));
}

// The array is moved out for the sort and put back whether or not a comparison fails.
Result sort_fn(CallContext& ctx, Args a) {
    FnPtr f = fn(a, 1);
    Array items = std::move(arr_mut(a));
    target(a) = Value(Array());
    auto err = merge_sort(items, [&](const Value& p, const Value& q) { return compare_with(ctx, f, p, q); });
    target(a) = Value(std::move(items));
    if (err) return std::unexpected(*err);
    return Value();
}

// Natural order of one simple type.
std::optional<EvalError> sort_natural(Array& x, bool descending) {
    // An empty array sorts without error. Otherwise every element must share the first element's
    // type, and that type must be one of the listed simple types. Mixed or unlisted types are a
    // FunctionNotFound error.
    if (x.empty()) return std::nullopt;
    Type t = x[0].read().type();
    for (const auto& e : x) {
        if (e.read().type() != t) {
            return EvalError::make(ErrorKind::FunctionNotFound,
                                   "Function not found: elements of different types cannot be sorted");
        }
    }
    switch (t) {
        case Type::Int: case Type::Float: case Type::Decimal: case Type::String: case Type::Char:
        case Type::Bool: case Type::Unit: break;
        default:
            return EvalError::make(ErrorKind::FunctionNotFound,
                                   fmt::format("Function not found: elements of {} cannot be sorted",
                                               type_name_of(t)));
    }
    return merge_sort(x, [&](const Value& p, const Value& q) -> std::expected<bool, EvalError> {
        // Descending order swaps the operands of `<` instead of reversing the result, so equal
        // elements stay in their original order.
        auto r = descending ? binary_op(Op::Lt, q, p) : binary_op(Op::Lt, p, q);
        if (!r) return std::unexpected(r.error());
        return r->as_bool();
    });
}

// Sorting without a callback makes about n log n comparisons, far more than
// the per-element charge of the call covers for long arrays.
std::expected<void, EvalError> charge_sort(CallContext& ctx, std::size_t n) {
    // For example, n = 1000, if not below ELEMENTS_PER_OPERATION, gives bit_width 10 and a charge
    // of 1000 * 10 / 64 = 156.
    if (n < ELEMENTS_PER_OPERATION) return {};
    return ctx.charge(n * static_cast<std::size_t>(std::bit_width(n)) / 64);
}

template <bool Desc>
Result sort_plain(CallContext& ctx, Args a) {
    // The charge is taken before the array is touched, so a refused charge leaves it unsorted but
    // whole.
    if (auto c = charge_sort(ctx, arr(a).size()); !c) return std::unexpected(std::move(c.error()));
    Array items = std::move(arr_mut(a));
    auto err = sort_natural(items, Desc);
    target(a) = Value(std::move(items));
    if (err) return std::unexpected(*err);
    return Value();
}

// Sorts a copy and returns it, leaving the target unchanged, which is why the order rows carry no
// trailing `true`.
Result order_fn(CallContext& ctx, Args a) {
    Array items = arr(a);
    FnPtr f = fn(a, 1);
    auto err = merge_sort(items, [&](const Value& p, const Value& q) { return compare_with(ctx, f, p, q); });
    if (err) return std::unexpected(*err);
    return Value(std::move(items));
}

template <bool Desc>
Result order_plain(CallContext& ctx, Args a) {
    if (auto c = charge_sort(ctx, arr(a).size()); !c) return std::unexpected(std::move(c.error()));
    Array items = arr(a);
    auto err = sort_natural(items, Desc);
    if (err) return std::unexpected(*err);
    return Value(std::move(items));
}

// Older scripts name the callback function by a string.
template <NativeFn F>
Result by_name(CallContext& ctx, Args a) {
    Value fp(FnPtr{str_arg(a, 1), {}});
    Value* given = a[1];
    a[1] = &fp;
    Result r = F(ctx, a);
    a[1] = given;
    return r;
}

// Each row gives a script name, the argument types it matches, the native function, and, for
// functions that write to their first argument, `true`.
const NativeRow ARRAYS[] = {
    {"len", {ARR}, len}, {"get$len", {ARR}, len},
    {"is_empty", {ARR}, is_empty}, {"get$is_empty", {ARR}, is_empty},
    {"get", {ARR, INT}, get},
    {"set", {ARR, INT, ANY}, set, true},
    {"push", {ARR, ANY}, push, true},
    {"append", {ARR, ARR}, append, true},
    {"insert", {ARR, INT, ANY}, insert, true},
    {"pad", {ARR, INT, ANY}, pad, true},
    {"pop", {ARR}, pop, true},
    {"shift", {ARR}, shift, true},
    {"remove", {ARR, INT}, remove, true},
    {"clear", {ARR}, clear, true},
    {"truncate", {ARR, INT}, truncate, true},
    {"chop", {ARR, INT}, chop, true},
    {"reverse", {ARR}, reverse, true},
    {"splice", {ARR, INT, INT, ARR}, splice, true},
    {"splice", {ARR, RANGE, ARR}, splice_range, true},
    {"extract", {ARR, INT}, extract1},
    {"extract", {ARR, INT, INT}, extract2},
    {"extract", {ARR, RANGE}, extract_range},
    {"split", {ARR, INT}, split, true},
    {"drain", {ARR, FN}, cut_fn<true>, true},
    {"drain", {ARR, INT, INT}, cut2<true>, true},
    {"drain", {ARR, RANGE}, cut_range<true>, true},
    {"retain", {ARR, FN}, cut_fn<false>, true},
    {"retain", {ARR, INT, INT}, cut2<false>, true},
    {"retain", {ARR, RANGE}, cut_range<false>, true},
    {"contains", {ARR, ANY}, contains},
    {"index_of", {ARR, FN}, index_of_fn1},
    {"index_of", {ARR, FN, INT}, index_of_fn2},
    {"index_of", {ARR, ANY}, index_of1},
    {"index_of", {ARR, ANY, INT}, index_of2},
    {"find", {ARR, FN}, find1<false>},
    {"find", {ARR, FN, INT}, find2<false>},
    {"find_map", {ARR, FN}, find1<true>},
    {"find_map", {ARR, FN, INT}, find2<true>},
    {"filter", {ARR, FN}, filter},
    {"map", {ARR, FN}, map},
    {"some", {ARR, FN}, some_all<false>},
    {"all", {ARR, FN}, some_all<true>},
    {"for_each", {ARR, FN}, for_each, true},
    {"reduce", {ARR, FN}, reduce1<false>},
    {"reduce", {ARR, FN, ANY}, reduce2<false>},
    {"reduce_rev", {ARR, FN}, reduce1<true>},
    {"reduce_rev", {ARR, FN, ANY}, reduce2<true>},
    {"dedup", {ARR}, dedup, true},
    {"dedup", {ARR, FN}, dedup_fn, true},
    {"zip", {ARR, ARR, FN}, zip},
    {"sort", {ARR, FN}, sort_fn, true},
    {"sort_by", {ARR, FN}, sort_fn, true},
    {"sort", {ARR}, sort_plain<false>, true},
    {"sort_desc", {ARR}, sort_plain<true>, true},
    {"order", {ARR, FN}, order_fn},
    {"order_by", {ARR, FN}, order_fn},
    {"order", {ARR}, order_plain<false>},
    {"order_desc", {ARR}, order_plain<true>},
    {"map", {ARR, STR}, by_name<map>},
    {"filter", {ARR, STR}, by_name<filter>},
    {"some", {ARR, STR}, by_name<some_all<false>>},
    {"all", {ARR, STR}, by_name<some_all<true>>},
    {"reduce", {ARR, STR}, by_name<reduce1<false>>},
    {"reduce", {ARR, STR, ANY}, by_name<reduce2<false>>},
    {"reduce_rev", {ARR, STR}, by_name<reduce1<true>>},
    {"reduce_rev", {ARR, STR, ANY}, by_name<reduce2<true>>},
    {"sort", {ARR, STR}, by_name<sort_fn>, true},
    {"drain", {ARR, STR}, by_name<cut_fn<true>>, true},
    {"retain", {ARR, STR}, by_name<cut_fn<false>>, true},
    {"dedup", {ARR, STR}, by_name<dedup_fn>, true},
};

}  // namespace

void register_basic_array_package(NativeRegistry& registry) { registry.add_package(ARRAYS); }

}  // namespace rhai
