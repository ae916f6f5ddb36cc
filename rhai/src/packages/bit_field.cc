// The bit-field package: single bits and bit ranges of integers. Bit 0 is
// the least significant; negative bit numbers count down from bit 63.
#include "format.h"
#include "packages/util.h"
#include "rhai/packages.h"

namespace rhai {
namespace {

using namespace pkg;

// Accepts -64 to 63: -1 gives bit 63, and 64 or -65 is a BitFieldBounds error reporting the index
// as given.
std::expected<int, EvalError> bit_index(std::int64_t i) {
    std::int64_t bit = i < 0 ? INT_BITS + i : i;
    if (bit < 0 || bit >= INT_BITS) {
        return std::unexpected(EvalError::out_of_bounds(ErrorKind::BitFieldBounds, i, INT_BITS));
    }
    return static_cast<int>(bit);
}

// A count of 64 or more is handled apart because shifting a 64-bit value by 64 is undefined. For
// example, a count of 3 gives 0b111.
std::uint64_t mask_of(int count) { return count >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << count) - 1; }

Result get_bit(CallContext&, Args a) {
    auto bit = bit_index(int_arg(a, 1));
    if (!bit) return std::unexpected(bit.error());
    // The shift is done on the unsigned value so that bit 63 of a negative integer reads as one
    // bit rather than a sign-extended run.
    return Value(((static_cast<std::uint64_t>(int_arg(a, 0)) >> *bit) & 1) != 0);
}

Result set_bit(CallContext&, Args a) {
    auto bit = bit_index(int_arg(a, 1));
    if (!bit) return std::unexpected(bit.error());
    auto u = static_cast<std::uint64_t>(int_arg(a, 0));
    if (arg(a, 2).as_bool()) u |= std::uint64_t(1) << *bit;
    else u &= ~(std::uint64_t(1) << *bit);
    // The changed integer is stored back into the target, and the call itself returns unit.
    target(a) = Value(static_cast<std::int64_t>(u));
    return Value();
}

// No bits (a count of 0 or less) read as 0 and write nothing, wherever they
// start; otherwise the start must be a bit of the integer.
Result get_bits_at(std::int64_t value, std::int64_t start, std::int64_t count) {
    if (count <= 0) return Value(std::int64_t(0));
    auto bit = bit_index(start);
    if (!bit) return std::unexpected(bit.error());
    // The count is cut to the bits above the start, so start 60 with count 10 reads 4 bits.
    int n = static_cast<int>(std::min<std::int64_t>(count, INT_BITS - *bit));
    return Value(static_cast<std::int64_t>((static_cast<std::uint64_t>(value) >> *bit) & mask_of(n)));
}

Result set_bits_at(Args a, std::int64_t start, std::int64_t count, std::int64_t bits) {
    if (count <= 0) return Value();
    auto bit = bit_index(start);
    if (!bit) return std::unexpected(bit.error());
    int n = static_cast<int>(std::min<std::int64_t>(count, INT_BITS - *bit));
    std::uint64_t m = mask_of(n) << *bit;
    auto u = static_cast<std::uint64_t>(int_arg(a, 0));
    // The new bits are shifted into place and masked, so any bits of `bits` beyond the count are
    // dropped. For example, start 4, count 4 and 0x1F write only 0xF.
    u = (u & ~m) | ((static_cast<std::uint64_t>(bits) << *bit) & m);
    target(a) = Value(static_cast<std::int64_t>(u));
    return Value();
}

Result get_bits(CallContext&, Args a) { return get_bits_at(int_arg(a, 0), int_arg(a, 1), int_arg(a, 2)); }
Result get_bits_range(CallContext&, Args a) {
    // The range is turned into a start and a count, and a failure to do so is returned unchanged.
    auto field = bit_range_start_count(arg(a, 1).as_range());
    if (!field) return std::unexpected(std::move(field.error()));
    return get_bits_at(int_arg(a, 0), field->first, field->second);
}
Result set_bits(CallContext&, Args a) { return set_bits_at(a, int_arg(a, 1), int_arg(a, 2), int_arg(a, 3)); }
Result set_bits_range(CallContext&, Args a) {
    auto field = bit_range_start_count(arg(a, 1).as_range());
    if (!field) return std::unexpected(std::move(field.error()));
    return set_bits_at(a, field->first, field->second, int_arg(a, 2));
}

const NativeRow BIT_FIELDS[] = {
    {"get_bit", {INT, INT}, get_bit},
    {"set_bit", {INT, INT, BOOL}, set_bit, true},
    {"get_bits", {INT, INT, INT}, get_bits},
    {"get_bits", {INT, RANGE}, get_bits_range},
    {"set_bits", {INT, INT, INT, INT}, set_bits, true},
    {"set_bits", {INT, RANGE, INT}, set_bits_range, true},
};

}  // namespace

void register_bit_field_package(NativeRegistry& registry) { registry.add_package(BIT_FIELDS); }

}  // namespace rhai
