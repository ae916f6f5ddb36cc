// The logic package: minimum and maximum across the numeric types. The
// comparison operators themselves are built into the evaluator.
#include "packages/util.h"
#include "rhai/packages.h"

namespace rhai {
namespace {

using namespace pkg;

// Implements min and max for Int, Float and Decimal through one template whose Max flag chooses
// the comparison. Two Ints are compared directly. If either side is Decimal, an Int side is
// promoted with as_decimal; otherwise both become doubles through as_double, so min(3, 2.5)
// returns the Float 2.5. On a tie, or when NaN makes every comparison false, the first argument is
// returned.
double as_double(const Value& v) { return v.is(Type::Int) ? double(v.as_int()) : v.as_float(); }
Decimal as_decimal(const Value& v) { return v.is(Type::Int) ? Decimal::from_int(v.as_int()) : v.as_decimal(); }

template <bool Max>
Result min_max(CallContext&, Args a) {
    const Value& x = arg(a, 0);
    const Value& y = arg(a, 1);
    if (x.is(Type::Int) && y.is(Type::Int)) {
        bool second = Max ? y.as_int() > x.as_int() : y.as_int() < x.as_int();
        return second ? y : x;
    }
    if (x.is(Type::Decimal) || y.is(Type::Decimal)) {
        Decimal p = as_decimal(x), q = as_decimal(y);
        int c = q.compare(p);
        return Value((Max ? c > 0 : c < 0) ? q : p);
    }
    double p = as_double(x), q = as_double(y);
    return Value((Max ? q > p : q < p) ? q : p);
}

const NativeRow LOGIC[] = {
    {"min", {INT, INT}, min_max<false>},
    {"max", {INT, INT}, min_max<true>},
    {"min", {FLOAT | INT, FLOAT | INT}, min_max<false>},
    {"max", {FLOAT | INT, FLOAT | INT}, min_max<true>},
    {"min", {DEC | INT, DEC | INT}, min_max<false>},
    {"max", {DEC | INT, DEC | INT}, min_max<true>},
};

}  // namespace

void register_logic_package(NativeRegistry& registry) { registry.add_package(LOGIC); }

}  // namespace rhai
