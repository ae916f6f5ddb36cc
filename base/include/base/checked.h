// Checked signed 64-bit arithmetic: nullopt instead of overflow.
#pragma once

#include <cstdint>
#include <optional>

namespace base {

inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The builtin stores the wrapped sum in r and reports overflow, so INT64_MAX + 1 gives nullopt
    // instead of a wrapped value.
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> checked_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::int64_t> checked_neg(std::int64_t a) {
    // Subtracting from zero makes the one case that cannot be represented, negating INT64_MIN,
    // overflow and give nullopt.
    return checked_sub(0, a);
}

}  // namespace base
