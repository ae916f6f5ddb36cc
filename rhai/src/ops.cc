// Built-in operators. Integer arithmetic is checked; errors name the operation
// with its operands, as scripts see them.
#include "ops.h"

#include <cfloat>
#include <cmath>

#include "base/utf8.h"
#include "format.h"
#include "text_search.h"

namespace rhai {

// Operator spelling used in error messages and signatures; Op::None, and any value outside the
// switch, yields an empty string.
std::string_view op_text(Op op) {
    switch (op) {
        case Op::Add: return "+"; case Op::Sub: return "-"; case Op::Mul: return "*";
        case Op::Div: return "/"; case Op::Rem: return "%"; case Op::Pow: return "**";
        case Op::Shl: return "<<"; case Op::Shr: return ">>"; case Op::BitAnd: return "&";
        case Op::BitOr: return "|"; case Op::BitXor: return "^"; case Op::Eq: return "==";
        case Op::Ne: return "!="; case Op::Lt: return "<"; case Op::Le: return "<=";
        case Op::Gt: return ">"; case Op::Ge: return ">="; case Op::In: return "in";
        case Op::NotIn: return "!in"; case Op::Range: return ".."; case Op::RangeInclusive: return "..=";
        case Op::Neg: return "-"; case Op::Plus: return "+"; case Op::Not: return "!";
        case Op::None: return "";
    }
    return "";
}

// Builds "name (type, type)" from each argument's read() value. A string argument is shown as the
// union text, e.g. one string argument to len gives "len (&str | ImmutableString | String)".
std::string call_signature(std::string_view name, std::span<const Value* const> args) {
    std::string s(name);
    s += " (";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        const Value& v = args[i]->read();
        if (v.is(Type::String)) s += "&str | ImmutableString | String";
        else s += v.type_name();
    }
    s += ")";
    return s;
}

// The same signature text goes both into the message after "Function not found: " and into the
// error's details under "function".
EvalError function_not_found(std::string_view name, std::span<const Value* const> args,
                             Position pos) {
    std::string signature = call_signature(name, args);
    EvalError e = EvalError::make(ErrorKind::FunctionNotFound, "Function not found: " + signature, pos);
    e.details.emplace("function", Value(std::move(signature)));
    return e;
}

namespace {

EvalError arith(std::string message) {
    return EvalError::make(ErrorKind::Arithmetic, std::move(message));
}

std::string show(const Value& a, Op op, const Value& b) {
    return fmt::format("{} {} {}", a.to_display(), op_text(op), b.to_display());
}

// An operator with no implementation for these operand types is reported as a missing function
// named after the operator text, with an empty position.
std::expected<Value, EvalError> not_found(Op op, const Value& a, const Value& b) {
    const Value* args[] = {&a, &b};
    return std::unexpected(function_not_found(op_text(op), args, {}));
}

// A negative count flips the direction. INT64_MIN cannot be negated, so it becomes 64, which
// saturates. The left shift runs on the unsigned form so that negative values shift without signed
// overflow. Counts of 64 or more give 0 to the left and sign fill to the right, e.g. shift(-8, 70,
// false) is -1 and shift(5, -1, true) is 2.
std::int64_t shift(std::int64_t a, std::int64_t n, bool left) {
    if (n < 0) {
        left = !left;
        n = n == INT64_MIN ? 64 : -n;
    }
    if (left) return n >= 64 ? 0 : static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << n);
    return n >= 64 ? (a < 0 ? -1 : 0) : (a >> n);
}

std::expected<Value, EvalError> int_op(Op op, std::int64_t a, std::int64_t b) {
    std::int64_t r;
    switch (op) {
        case Op::Add:
            if (__builtin_add_overflow(a, b, &r)) return std::unexpected(arith(fmt::format("Addition overflow: {} + {}", a, b)));
            return Value(r);
        case Op::Sub:
            if (__builtin_sub_overflow(a, b, &r)) return std::unexpected(arith(fmt::format("Subtraction overflow: {} - {}", a, b)));
            return Value(r);
        case Op::Mul:
            if (__builtin_mul_overflow(a, b, &r)) return std::unexpected(arith(fmt::format("Multiplication overflow: {} * {}", a, b)));
            return Value(r);
        case Op::Div:
            if (b == 0) return std::unexpected(arith(fmt::format("Division by zero: {} / {}", a, b)));
            // INT64_MIN / -1 would be 2^63, which int64 cannot hold, so it is rejected before
            // dividing.
            if (a == INT64_MIN && b == -1) return std::unexpected(arith(fmt::format("Division overflow: {} / {}", a, b)));
            return Value(a / b);
        case Op::Rem:
            // The same INT64_MIN, -1 pair is rejected for remainder because the hardware division
            // behind % traps on it.
            if (b == 0 || (a == INT64_MIN && b == -1)) {
                return std::unexpected(arith(fmt::format("Modulo division by zero or overflow: {} % {}", a, b)));
            }
            return Value(a % b);
        case Op::Pow: {
            if (b < 0) return std::unexpected(arith(fmt::format("Integer raised to a negative power: {} ** {}", a, b)));
            // Exponents above UINT32_MAX are rejected up front without running the loop.
            if (b > UINT32_MAX) return std::unexpected(arith(fmt::format("Exponential overflow: {} ** {}", a, b)));
            // Square-and-multiply over the exponent bits. For 3 ** 5 (binary 101): result 3, base
            // 9; then base 81; then result 243 and the loop ends.
            std::int64_t result = 1, base = a;
            std::int64_t e = b;
            bool overflow = false;
            while (e) {
                if (e & 1) overflow |= __builtin_mul_overflow(result, base, &result);
                e >>= 1;
                // The base is squared only while bits remain. Otherwise a final unused square
                // could overflow and fail a valid result, e.g. 2 ** 32 would square 2^32 after the
                // last bit.
                if (e) overflow |= __builtin_mul_overflow(base, base, &base);
                // Once a multiply overflows, the wrapped values are meaningless, so the loop
                // stops.
                if (overflow) break;
            }
            if (overflow) return std::unexpected(arith(fmt::format("Exponential overflow: {} ** {}", a, b)));
            return Value(result);
        }
        case Op::Shl: return Value(shift(a, b, true));
        case Op::Shr: return Value(shift(a, b, false));
        case Op::BitAnd: return Value(a & b);
        case Op::BitOr: return Value(a | b);
        case Op::BitXor: return Value(a ^ b);
        // Ranges built from integer operands are never open; the operator decides inclusivity.
        case Op::Range: return Value(Range{a, b, false, false});
        case Op::RangeInclusive: return Value(Range{a, b, true, false});
        // Integer pairs reach here for every operator binary_op has not already handled, so the
        // remaining ones become not-found errors.
        default: return not_found(op, Value(a), Value(b));
    }
}

// Follows IEEE arithmetic with no error checks: x / 0.0 gives an infinity or NaN, and fmod takes
// the sign of a, so -7 % 3 is -1.
std::expected<Value, EvalError> float_op(Op op, double a, double b, const Value& va, const Value& vb) {
    switch (op) {
        case Op::Add: return Value(a + b);
        case Op::Sub: return Value(a - b);
        case Op::Mul: return Value(a * b);
        case Op::Div: return Value(a / b);
        case Op::Rem: return Value(std::fmod(a, b));
        case Op::Pow:
            if (vb.is(Type::Int)) return Value(std::pow(a, static_cast<double>(vb.as_int())));
            return Value(std::pow(a, b));
        default: return not_found(op, va, vb);
    }
}

// Each Decimal operation returns an empty optional on failure, which is turned into an arithmetic
// error quoting both operands in display form.
std::expected<Value, EvalError> decimal_op(Op op, const Decimal& a, const Decimal& b,
                                           const Value& va, const Value& vb) {
    std::optional<Decimal> r;
    switch (op) {
        case Op::Add:
            r = a.add(b);
            if (!r) return std::unexpected(arith("Addition overflow: " + show(va, op, vb)));
            return Value(*r);
        case Op::Sub:
            r = a.sub(b);
            if (!r) return std::unexpected(arith("Subtraction overflow: " + show(va, op, vb)));
            return Value(*r);
        case Op::Mul:
            r = a.mul(b);
            if (!r) return std::unexpected(arith("Multiplication overflow: " + show(va, op, vb)));
            return Value(*r);
        case Op::Div:
            // Zero is tested first so that division by zero gets its own message, separate from
            // overflow.
            if (b.is_zero()) return std::unexpected(arith("Division by zero: " + show(va, op, vb)));
            r = a.div(b);
            if (!r) return std::unexpected(arith("Division overflow: " + show(va, op, vb)));
            return Value(*r);
        case Op::Rem:
            // A failed remainder is not split into causes, so one message covers both zero and
            // overflow.
            r = a.rem(b);
            if (!r) return std::unexpected(arith("Modulo division by zero or overflow: " + show(va, op, vb)));
            return Value(*r);
        case Op::Pow: {
            // The exponent is rounded half-even to a whole number (2.5 becomes 2, 3.5 becomes 4).
            // It must then fit an integer within 0 to 1,000,000.
            Decimal e = b.rounded(0, Decimal::RoundMode::HalfEven);
            auto n = e.to_int();
            if (!n || *n < 0 || *n > 1'000'000) {
                return std::unexpected(arith("Exponential overflow: " + show(va, op, vb)));
            }
            r = a.pow(*n);
            if (!r) return std::unexpected(arith("Exponential overflow: " + show(va, op, vb)));
            return Value(*r);
        }
        default: return not_found(op, va, vb);
    }
}

bool is_numeric(Type t) { return t == Type::Int || t == Type::Float || t == Type::Decimal; }

std::string remove_all(const std::string& s, std::string_view what) {
    std::string out;
    replace_text(s, what, "", 0, out);
    return out;
}

// Encodes a char as UTF-8 so it can be compared with, searched in, or joined to strings.
std::string char_text(char32_t c) {
    std::string s;
    base::append_utf8(s, c);
    return s;
}

// Numeric comparison on doubles with the tolerance rule; nullopt for NaN.
bool float_compare(Op op, double x, double y) {
    // Relative tolerance: differences are scaled by the larger magnitude, or by 1 when the product
    // is zero, so 0.0 == 1e-17 holds. With NaN every test is false except Ne, which is true.
    double m = (x * y == 0) ? 1.0 : std::max(std::fabs(x), std::fabs(y));
    switch (op) {
        case Op::Eq: return std::fabs(x - y) / m <= DBL_EPSILON;
        case Op::Ne: return !(std::fabs(x - y) / m <= DBL_EPSILON);
        case Op::Lt: return (y - x) / m > DBL_EPSILON;
        case Op::Le: return (y - x) / m > -DBL_EPSILON;
        case Op::Gt: return (x - y) / m > DBL_EPSILON;
        case Op::Ge: return (x - y) / m > -DBL_EPSILON;
        default: return false;
    }
}

// Derives all six comparisons from < and == alone, so any T with those two operators works.
template <class T>
bool ordered(Op op, const T& a, const T& b) {
    switch (op) {
        case Op::Eq: return a == b;
        case Op::Ne: return !(a == b);
        case Op::Lt: return a < b;
        case Op::Le: return a < b || a == b;
        case Op::Gt: return b < a;
        case Op::Ge: return b < a || a == b;
        default: return false;
    }
}

// Maps one three-way compare result (negative, zero, positive) onto the requested comparison.
bool decimal_cmp(Op op, const Decimal& a, const Decimal& b) {
    int c = a.compare(b);
    switch (op) {
        case Op::Eq: return c == 0;
        case Op::Ne: return c != 0;
        case Op::Lt: return c < 0;
        case Op::Le: return c <= 0;
        case Op::Gt: return c > 0;
        case Op::Ge: return c >= 0;
        default: return false;
    }
}

std::expected<bool, EvalError> compare(Op op, const Value& a, const Value& b);

// Callers pass two values of the same type, Array or Map. Elements are compared recursively
// through values_equal, and the first error or inequality is returned at once.
std::expected<bool, EvalError> containers_equal(const Value& a, const Value& b) {
    if (a.is(Type::Array)) {
        const Array& x = a.as_array();
        const Array& y = b.as_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            auto eq = values_equal(x[i], y[i]);
            if (!eq || !*eq) return eq;
        }
        return true;
    }
    const Map& x = a.as_map();
    const Map& y = b.as_map();
    if (x.size() != y.size()) return false;
    // Keys are compared pairwise while both maps are walked in step, so equality needs both to
    // iterate keys in the same order.
    for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first) return false;
        auto eq = values_equal(ix->second, iy->second);
        if (!eq || !*eq) return eq;
    }
    return true;
}

// Same-type operands compare natively. Unit always equals Unit and is never less. Ranges, arrays
// and maps support only Eq and Ne.
std::expected<bool, EvalError> compare(Op op, const Value& va, const Value& vb) {
    const Value& a = va.read();
    const Value& b = vb.read();
    Type ta = a.type(), tb = b.type();
    if (ta == tb) {
        switch (ta) {
            case Type::Unit: return ordered(op, 0, 0);
            case Type::Bool: return ordered(op, a.as_bool(), b.as_bool());
            case Type::Int: return ordered(op, a.as_int(), b.as_int());
            case Type::Float: return float_compare(op, a.as_float(), b.as_float());
            case Type::Decimal: return decimal_cmp(op, a.as_decimal(), b.as_decimal());
            case Type::Char: return ordered(op, a.as_char(), b.as_char());
            case Type::String: return ordered(op, a.as_string(), b.as_string());
            case Type::Range:
                if (op == Op::Eq || op == Op::Ne) {
                    const Range& x = a.as_range();
                    const Range& y = b.as_range();
                    // Range equality looks only at start, end and inclusive.
                    bool eq = x.start == y.start && x.end == y.end && x.inclusive == y.inclusive;
                    return op == Op::Eq ? eq : !eq;
                }
                break;
            case Type::Array: case Type::Map:
                if (op == Op::Eq || op == Op::Ne) {
                    auto eq = containers_equal(a, b);
                    if (!eq) return eq;
                    return op == Op::Eq ? *eq : !*eq;
                }
                break;
            default: break;
        }
        const Value* args[] = {&a, &b};
        return std::unexpected(function_not_found(op_text(op), args, {}));
    }
    // Mixed pairs are promoted as follows: Int with Float through double, Int with Decimal through
    // Decimal, Char with String through the char's UTF-8 text.
    if (ta == Type::Int && tb == Type::Float) return float_compare(op, double(a.as_int()), b.as_float());
    if (ta == Type::Float && tb == Type::Int) return float_compare(op, a.as_float(), double(b.as_int()));
    if (ta == Type::Int && tb == Type::Decimal) return decimal_cmp(op, Decimal::from_int(a.as_int()), b.as_decimal());
    if (ta == Type::Decimal && tb == Type::Int) return decimal_cmp(op, a.as_decimal(), Decimal::from_int(b.as_int()));
    if (ta == Type::Char && tb == Type::String) return ordered(op, char_text(a.as_char()), b.as_string());
    if (ta == Type::String && tb == Type::Char) return ordered(op, a.as_string(), char_text(b.as_char()));
    // Numeric pairs with no promotion, such as Float with Decimal, are errors rather than silently
    // unequal.
    if (is_numeric(ta) && is_numeric(tb)) {
        const Value* args[] = {&a, &b};
        return std::unexpected(function_not_found(op_text(op), args, {}));
    }
    // Any other mismatched pair is simply unequal: 1 == "1" is false, 1 != "1" is true, and
    // ordering tests are false.
    return op == Op::Ne;
}

}  // namespace

std::expected<bool, EvalError> values_equal(const Value& a, const Value& b) { return compare(Op::Eq, a, b); }

// Folds comparison errors into false, for callers that cannot propagate them.
bool values_same(const Value& a, const Value& b) {
    auto r = compare(Op::Eq, a, b);
    return r && *r;
}

std::expected<Value, EvalError> binary_op(Op op, const Value& va, const Value& vb) {
    const Value& a = va.read();
    const Value& b = vb.read();
    Type ta = a.type(), tb = b.type();
    // This range check assumes Op declares Eq through Ge contiguously.
    if (op >= Op::Eq && op <= Op::Ge) {
        auto r = compare(op, a, b);
        if (!r) return std::unexpected(r.error());
        return Value(*r);
    }
    if (op == Op::In || op == Op::NotIn) {
        // Operands are swapped here: the right-hand side is the container, the left the item
        // searched for.
        auto r = contains(b, a);
        if (!r) return std::unexpected(r.error());
        return Value(op == Op::In ? *r : !*r);
    }
    if (ta == Type::Int && tb == Type::Int) return int_op(op, a.as_int(), b.as_int());
    // Float and Decimal arithmetic only applies to operators ordered at or before Pow in Op. Float
    // mixed with Decimal matches nothing and falls through to not-found.
    if (op <= Op::Pow) {
        if (ta == Type::Float && (tb == Type::Float || tb == Type::Int)) {
            return float_op(op, a.as_float(), tb == Type::Int ? double(b.as_int()) : b.as_float(), a, b);
        }
        if (ta == Type::Int && tb == Type::Float) return float_op(op, double(a.as_int()), b.as_float(), a, b);
        if (ta == Type::Decimal && tb == Type::Decimal) return decimal_op(op, a.as_decimal(), b.as_decimal(), a, b);
        if (ta == Type::Decimal && tb == Type::Int) {
            return decimal_op(op, a.as_decimal(), Decimal::from_int(b.as_int()), a, b);
        }
        if (ta == Type::Int && tb == Type::Decimal) {
            return decimal_op(op, Decimal::from_int(a.as_int()), b.as_decimal(), a, b);
        }
    }
    // Concatenation with a string uses the other side's display text, except Unit, which leaves
    // the string unchanged. Array + array copies the left array and appends. Map + map lets the
    // right map's keys overwrite.
    if (op == Op::Add) {
        if (ta == Type::String && tb == Type::String) return Value(a.as_string() + b.as_string());
        if (ta == Type::String && tb == Type::Unit) return a;
        if (ta == Type::Unit && tb == Type::String) return b;
        if (ta == Type::String) return Value(a.as_string() + b.to_display());
        if (tb == Type::String) return Value(a.to_display() + b.as_string());
        if (ta == Type::Char && tb == Type::Char) return Value(char_text(a.as_char()) + char_text(b.as_char()));
        if (ta == Type::Array && tb == Type::Array) {
            Array r = a.as_array();
            r.insert(r.end(), b.as_array().begin(), b.as_array().end());
            return Value(std::move(r));
        }
        if (ta == Type::Map && tb == Type::Map) {
            Map r = a.as_map();
            for (const auto& [k, v] : b.as_map()) r.insert_or_assign(k, v);
            return Value(std::move(r));
        }
    }
    if (op == Op::Sub && ta == Type::String) {
        if (tb == Type::String) {
            // An empty left string gives back the right operand unchanged.
            if (a.as_string().empty()) return b;
            return Value(remove_all(a.as_string(), b.as_string()));
        }
        if (tb == Type::Char) return Value(remove_all(a.as_string(), char_text(b.as_char())));
    }
    // Both operands are already evaluated, so these logical forms never short-circuit.
    if (ta == Type::Bool && tb == Type::Bool) {
        if (op == Op::BitAnd) return Value(a.as_bool() && b.as_bool());
        if (op == Op::BitOr) return Value(a.as_bool() || b.as_bool());
        if (op == Op::BitXor) return Value(a.as_bool() != b.as_bool());
    }
    return not_found(op, a, b);
}

// Only Int, Float and Decimal take + and -, and only Bool takes !. Anything else is reported with
// a one-argument signature.
std::expected<Value, EvalError> unary_op(Op op, const Value& va) {
    const Value& a = va.read();
    switch (a.type()) {
        case Type::Int:
            if (op == Op::Plus) return a;
            if (op == Op::Neg) {
                // The negation of INT64_MIN is 2^63, which does not fit, hence the error.
                if (a.as_int() == INT64_MIN) {
                    return std::unexpected(arith(fmt::format("Negation overflow: -{}", a.as_int())));
                }
                return Value(-a.as_int());
            }
            break;
        case Type::Float:
            if (op == Op::Plus) return a;
            if (op == Op::Neg) return Value(-a.as_float());
            break;
        case Type::Decimal:
            if (op == Op::Plus) return a;
            if (op == Op::Neg) return Value(a.as_decimal().negated());
            break;
        case Type::Bool:
            if (op == Op::Not) return Value(!a.as_bool());
            break;
        default: break;
    }
    const Value* args[] = {&a};
    return std::unexpected(function_not_found(op_text(op), args, {}));
}

// Returns true after mutating target in place. False means nothing was changed: the operator or
// type pair has no in-place form.
bool op_assign_in_place(Op op, Value& target, const Value& vb) {
    Value& t = target.read_mut();
    const Value& b = vb.read();
    if (op == Op::Add && t.is(Type::String)) {
        if (b.is(Type::String)) t.string_mut() += b.as_string();
        else if (b.is(Type::Char)) base::append_utf8(t.string_mut(), b.as_char());
        else t.string_mut() += b.to_display();
        return true;
    }
    if (op == Op::Add && t.is(Type::Array)) {
        if (b.is(Type::Array)) {
            // The right array is copied before inserting because it may be the target itself (a +=
            // a), and growing a vector while reading its own range would invalidate the iterators.
            Array copy = b.as_array();
            auto& arr = t.array_mut();
            arr.insert(arr.end(), copy.begin(), copy.end());
        } else {
            // A non-array right operand is appended as one element: [1, 2] += 3 gives [1, 2, 3].
            t.array_mut().push_back(b);
        }
        return true;
    }
    if (op == Op::Add && t.is(Type::Map) && b.is(Type::Map)) {
        // The right map is copied for the same reason as the array case: it may alias the target.
        Map copy = b.as_map();
        auto& m = t.map_mut();
        for (auto& [k, v] : copy) m.insert_or_assign(k, v);
        return true;
    }
    return false;
}

// Array search uses values_equal, so an item that cannot be compared, such as a Float among
// Decimals, returns an error instead of false.
std::expected<bool, EvalError> contains(const Value& vh, const Value& vn) {
    const Value& h = vh.read();
    const Value& n = vn.read();
    switch (h.type()) {
        case Type::Array:
            for (const auto& e : h.as_array()) {
                auto eq = values_equal(e, n);
                // Returns at the first match or the first comparison error.
                if (!eq || *eq) return eq;
            }
            return false;
        case Type::Map:
            if (n.is(Type::String)) return h.as_map().count(n.as_string()) > 0;
            if (n.is(Type::Char)) return h.as_map().count(char_text(n.as_char())) > 0;
            break;
        case Type::String:
            if (n.is(Type::String)) return find_text(h.as_string(), n.as_string()) != std::string::npos;
            if (n.is(Type::Char)) return find_text(h.as_string(), char_text(n.as_char())) != std::string::npos;
            break;
        case Type::Range:
            if (n.is(Type::Int)) {
                const Range& r = h.as_range();
                std::int64_t x = n.as_int();
                // An open range has no upper bound. Otherwise inclusive decides the end, so 5 is
                // in 1..=5 but not in 1..5.
                return x >= r.start && (r.open || (r.inclusive ? x <= r.end : x < r.end));
            }
            break;
        default: break;
    }
    const Value* args[] = {&h, &n};
    // Unsupported pairs are reported as a missing "contains" function, not under the operator
    // text.
    return std::unexpected(function_not_found("contains", args, {}));
}

}  // namespace rhai
