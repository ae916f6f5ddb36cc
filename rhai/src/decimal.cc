// Decimal arithmetic. Intermediate results (scaled operands, products,
// scaled dividends) can need far more than 128 bits, so they are computed in
// a small fixed-width unsigned integer and brought back to 96 bits by
// dividing by powers of ten with banker's rounding.
#include "rhai/decimal.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace rhai {
namespace {

using u128 = Decimal::u128;

// Unsigned 384-bit integer, little-endian limbs; enough for a 96-bit value
// times 10^56.
struct Wide {
    // Six 64-bit limbs, w[0] least significant.
    std::array<std::uint64_t, 6> w{};

    static Wide of(u128 v) {
        Wide r;
        r.w[0] = static_cast<std::uint64_t>(v);
        r.w[1] = static_cast<std::uint64_t>(v >> 64);
        return r;
    }
    bool is_zero() const {
        for (auto x : w) if (x) return false;
        return true;
    }
    // True when nothing is set above bit 95: limbs 2 to 5 are zero and the top 32 bits of limb 1
    // are clear.
    bool fits_96() const {
        for (std::size_t i = 2; i < w.size(); ++i) if (w[i]) return false;
        return (w[1] >> 32) == 0;
    }
    u128 low() const { return (u128(w[1]) << 64) | w[0]; }
    // Carry out of the top limb is dropped, so callers must keep the product within 384 bits.
    void mul_small(std::uint64_t m) {
        u128 carry = 0;
        for (auto& x : w) {
            u128 p = u128(x) * m + carry;
            x = static_cast<std::uint64_t>(p);
            carry = p >> 64;
        }
    }
    void add_small(std::uint64_t a) {
        u128 carry = a;
        for (auto& x : w) {
            if (!carry) break;
            u128 s = u128(x) + carry;
            x = static_cast<std::uint64_t>(s);
            carry = s >> 64;
        }
    }
    // Schoolbook division from the top limb; because rem < d, `(rem << 64) | w[i]` fits in 128
    // bits.
    std::uint64_t divmod_small(std::uint64_t d) {
        u128 rem = 0;
        for (std::size_t i = w.size(); i-- > 0;) {
            u128 cur = (rem << 64) | w[i];
            w[i] = static_cast<std::uint64_t>(cur / d);
            rem = cur % d;
        }
        return static_cast<std::uint64_t>(rem);
    }
    // Quotient in place, remainder returned; the divisor is below 2^96.
    u128 divmod(u128 d) {
        Wide q;
        u128 rem = 0;
        // Bitwise long division over all 384 bits; rem stays below d < 2^96, so `rem << 1` cannot
        // overflow the u128.
        for (std::size_t i = w.size() * 64; i-- > 0;) {
            rem = (rem << 1) | ((w[i / 64] >> (i % 64)) & 1);
            if (rem >= d) {
                rem -= d;
                q.w[i / 64] |= std::uint64_t(1) << (i % 64);
            }
        }
        *this = q;
        return rem;
    }
    int compare(const Wide& o) const {
        for (std::size_t i = w.size(); i-- > 0;) {
            if (w[i] != o.w[i]) return w[i] < o.w[i] ? -1 : 1;
        }
        return 0;
    }
    Wide add(const Wide& o) const {
        Wide r;
        u128 carry = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            u128 s = u128(w[i]) + o.w[i] + carry;
            r.w[i] = static_cast<std::uint64_t>(s);
            carry = s >> 64;
        }
        return r;
    }
    Wide sub(const Wide& o) const {  // requires *this >= o
        Wide r;
        std::uint64_t borrow = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            // The u128 subtraction wraps; a non-zero high half means this limb went below zero, so
            // 1 is borrowed from the next.
            u128 s = u128(w[i]) - o.w[i] - borrow;
            r.w[i] = static_cast<std::uint64_t>(s);
            borrow = (s >> 64) ? 1 : 0;
        }
        return r;
    }
};

// 128 × 128 bits gives at most 256 bits, held in limbs 0 to 3; each row of partial products is
// carried into the limbs above it.
Wide mul_wide(u128 a, u128 b) {
    Wide r;
    std::uint64_t al[2] = {static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64)};
    std::uint64_t bl[2] = {static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b >> 64)};
    for (int i = 0; i < 2; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 2; ++j) {
            u128 p = u128(al[i]) * bl[j] + r.w[i + j] + carry;
            r.w[i + j] = static_cast<std::uint64_t>(p);
            carry = p >> 64;
        }
        std::size_t k = i + 2;
        while (carry) {
            u128 s = u128(r.w[k]) + carry;
            r.w[k] = static_cast<std::uint64_t>(s);
            carry = s >> 64;
            ++k;
        }
    }
    return r;
}

void scale_up(Wide& v, unsigned digits) {
    for (unsigned i = 0; i < digits; ++i) v.mul_small(10);
}

// Divides by 10^digits with banker's rounding.
Wide round_down_digits(Wide v, unsigned digits) {
    if (digits == 0) return v;
    Wide divisor = Wide::of(1);
    scale_up(divisor, digits);
    Wide q = v;
    // Divide digit by digit, remembering the last digit and whether anything
    // non-zero was dropped below it.
    std::uint64_t last = 0;
    bool sticky = false;
    // Each step removes one decimal digit. `last` is the latest digit removed and `sticky` records
    // that a lower removed digit was non-zero. Example: 1251 with 2 digits gives last 1 and q 125,
    // then sticky true, last 5 and q 12; it rounds up to 13.
    for (unsigned i = 0; i < digits; ++i) {
        if (last) sticky = true;
        last = q.divmod_small(10);
    }
    // Half-to-even: above 5, or exactly 5 with nothing dropped below it and an odd quotient. 1250
    // with 2 digits gives 12, since 12 is even.
    bool up = last > 5 || (last == 5 && (sticky || (q.w[0] & 1)));
    if (up) q.add_small(1);
    return q;
}

// Brings a wide mantissa with any scale back to 96 bits and at most 28
// digits; nullopt when even scale 0 cannot hold it.
std::optional<Decimal> fit(Wide m, unsigned scale, bool negative) {
    // First drop whatever takes the scale down to MAX_SCALE, then one more digit per try until the
    // mantissa fits 96 bits. Each try rounds from the original `m`, so digits are never rounded
    // twice.
    unsigned drop = scale > Decimal::MAX_SCALE ? scale - Decimal::MAX_SCALE : 0;
    while (true) {
        Wide r = round_down_digits(m, drop);
        if (r.fits_96()) return Decimal::from_parts(r.low(), scale - drop, negative);
        // Every fractional digit is already gone, so the integer part itself is too large.
        if (drop >= scale) return std::nullopt;
        ++drop;
    }
}

}  // namespace

std::optional<Decimal> Decimal::from_parts(u128 mantissa, unsigned scale, bool negative) {
    if (mantissa > MAX_MANTISSA || scale > MAX_SCALE) return std::nullopt;
    Decimal d;
    d.mantissa_ = mantissa;
    d.scale_ = static_cast<std::uint8_t>(scale);
    // A zero mantissa is never negative, so zero has one sign.
    d.negative_ = negative && mantissa != 0;
    return d;
}

Decimal Decimal::from_int(std::int64_t value) {
    Decimal d;
    d.negative_ = value < 0;
    // Negating `value + 1` avoids overflow on the minimum int64: -(INT64_MIN + 1) is 2^63 - 1, and
    // adding 1 in u128 gives 2^63.
    d.mantissa_ = value < 0 ? u128(-(value + 1)) + 1 : u128(value);
    return d;
}

std::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
    if (text.empty()) return std::unexpected("empty");
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        ++i;
    }
    u128 m = 0;
    unsigned scale = 0;
    // `full` is set once a fractional digit can no longer be kept; `round_up` records whether that
    // first dropped digit was 5 or more.
    bool any_digit = false, point = false, full = false, round_up = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            unsigned digit = c - '0';
            if (full) {  // digits past what fits only round the last kept one
                continue;
            }
            if (point) {
                u128 next = m * 10 + digit;
                // A fractional digit is kept only while the scale is below MAX_SCALE and the
                // mantissa stays within MAX_MANTISSA.
                if (scale == MAX_SCALE || m > MAX_MANTISSA / 10 || next > MAX_MANTISSA) {
                    full = true;
                    round_up = digit >= 5;
                    continue;
                }
                m = next;
                ++scale;
            } else {
                // Integer digits cannot be dropped, so too many of them is an error rather than a
                // rounding.
                if (m > MAX_MANTISSA / 10 || m * 10 + digit > MAX_MANTISSA) {
                    return std::unexpected("overflow from too many digits");
                }
                m = m * 10 + digit;
            }
            any_digit = true;
        } else if (c == '_') {
            // An underscore is accepted only after some digit: "1_000" parses, "_1" does not.
            if (!any_digit) return std::unexpected("invalid underscore");
        } else if (c == '.') {
            if (point) return std::unexpected("two decimal points");
            // A point with no digits after it keeps scale 0, so "5." is 5.
            point = true;
        } else {
            return std::unexpected("unknown character");
        }
    }
    if (!any_digit) return std::unexpected("no digits found");
    if (round_up) {
        ++m;
        if (m > MAX_MANTISSA) {
            m /= 10;  // 999...9 rounded up: one digit fewer
            if (scale) --scale;
        }
    }
    // The mantissa and scale were kept in range as they were built, so `from_parts` cannot fail
    // here.
    return *from_parts(m, scale, negative);
}

std::expected<Decimal, std::string> Decimal::parse_scientific(std::string_view text) {
    std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return std::unexpected("Failed to parse");
    auto base = parse(text.substr(0, e));
    if (!base) return std::unexpected("Failed to parse");
    std::string_view exp = text.substr(e + 1);
    bool neg_exp = false;
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
        neg_exp = exp[0] == '-';
        exp.remove_prefix(1);
    }
    if (exp.empty()) return std::unexpected("Failed to parse");
    std::uint64_t k = 0;
    for (char c : exp) {
        if (c < '0' || c > '9') return std::unexpected("Failed to parse");
        k = k * 10 + (c - '0');
        // The exponent is clamped at 1000 so it cannot overflow; any value that large fails the
        // scale checks below.
        if (k > 1000) k = 1000;
    }
    Decimal d = *base;
    if (neg_exp) {
        // A negative exponent only moves the point: "1.5e-3" is mantissa 15 with scale 1 + 3 = 4,
        // which is 0.0015.
        std::uint64_t s = d.scale_ + k;
        if (s > MAX_SCALE) {
            return std::unexpected("Scale exceeds the maximum precision allowed: " + std::to_string(s) +
                                   " > 28");
        }
        d.scale_ = static_cast<std::uint8_t>(s);
        return d;
    }
    // An exponent within the current scale also only moves the point: "1.25e1" is scale 2 - 1 = 1,
    // which is 12.5.
    if (k <= d.scale_) {
        d.scale_ = static_cast<std::uint8_t>(d.scale_ - k);
        return d;
    }
    if (k > MAX_SCALE) {
        return std::unexpected("Scale exceeds the maximum precision allowed: " + std::to_string(k) +
                               " > 28");
    }
    // Otherwise the mantissa takes the missing zeros and the scale becomes 0: "1.5e3" is 15 × 10^2
    // = 1500.
    Wide m = Wide::of(d.mantissa_);
    scale_up(m, static_cast<unsigned>(k - d.scale_));
    if (!m.fits_96()) return std::unexpected("Number exceeds maximum value that can be represented.");
    return from_parts(m.low(), 0, d.negative_)->normalized();
}

std::string Decimal::to_string() const {
    std::string digits;
    u128 m = mantissa_;
    // A do-while, so a zero mantissa still gives the digit "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m);
    // Pads so that at least one digit comes before the point: mantissa 5 with scale 3 becomes
    // "0005", then "0.005". Trailing zeros are kept, so 100 with scale 2 is "1.00".
    if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
    if (scale_) digits.insert(digits.size() - scale_, 1, '.');
    if (negative_) digits.insert(0, 1, '-');
    return digits;
}

int Decimal::compare(const Decimal& other) const {
    // Zeros are equal whatever their sign or scale.
    if (is_zero() && other.is_zero()) return 0;
    if (negative_ != other.negative_) return negative_ ? -1 : 1;
    Wide a = Wide::of(mantissa_), b = Wide::of(other.mantissa_);
    // The operand with the smaller scale is scaled up to the larger scale; 96 bits times 10^28
    // fits easily in 384 bits.
    if (scale_ < other.scale_) scale_up(a, other.scale_ - scale_);
    else scale_up(b, scale_ - other.scale_);
    int c = a.compare(b);
    // Between two negatives, the larger magnitude is the smaller number.
    return negative_ ? -c : c;
}

Decimal Decimal::negated() const {
    Decimal d = *this;
    d.negative_ = !negative_ && mantissa_ != 0;
    return d;
}

std::optional<Decimal> Decimal::add(const Decimal& other) const {
    if (other.is_zero()) return *this;
    if (is_zero()) return other;
    // Both mantissas are aligned to the larger scale. With equal signs the magnitudes add;
    // otherwise the smaller is taken from the larger and the result takes that operand's sign.
    unsigned scale = std::max(scale_, other.scale_);
    Wide a = Wide::of(mantissa_), b = Wide::of(other.mantissa_);
    scale_up(a, scale - scale_);
    scale_up(b, scale - other.scale_);
    if (negative_ == other.negative_) return fit(a.add(b), scale, negative_);
    int c = a.compare(b);
    // Equal magnitudes of opposite sign give positive zero at the common scale: 1.50 + -1.5 gives
    // 0.00.
    if (c == 0) return from_parts(0, scale, false);
    if (c > 0) return fit(a.sub(b), scale, negative_);
    return fit(b.sub(a), scale, other.negative_);
}

std::optional<Decimal> Decimal::sub(const Decimal& other) const {
    if (other.is_zero()) return *this;
    return add(other.negated());
}

std::optional<Decimal> Decimal::mul(const Decimal& other) const {
    // The scales add and `fit` trims the product: 1.5 × 2.25 is 15 × 225 = 3375 at scale 3, which
    // is 3.375.
    if (is_zero() || other.is_zero()) return Decimal();
    return fit(mul_wide(mantissa_, other.mantissa_), scale_ + other.scale_,
               negative_ != other.negative_);
}

std::optional<Decimal> Decimal::div(const Decimal& other) const {
    if (other.is_zero()) return std::nullopt;
    bool negative = negative_ != other.negative_;
    // `s0` is the quotient's natural scale. `k` counts the powers of ten multiplied into the
    // dividend and starts high enough to keep the scale non-negative.
    int s0 = int(scale_) - int(other.scale_);
    if (is_zero()) return from_parts(0, s0 > 0 ? s0 : 0, false);
    unsigned k = s0 < 0 ? unsigned(-s0) : 0;
    const unsigned k_min = k;
    Wide prev_q;
    u128 prev_r = 0;
    bool have_prev = false;
    Wide q;
    u128 r = 0;
    unsigned scale = 0;
    bool exact = false;
    // Each round divides the original mantissa times 10^k, one more digit each time. It stops when
    // the division is exact, when the scale reaches 28, or when the quotient overflows 96 bits; in
    // that last case it falls back to the previous round. 1/4 ends exactly at k = 2 with 25 at
    // scale 2; 1/3 runs to 28 threes.
    while (true) {
        Wide num = Wide::of(mantissa_);
        scale_up(num, k);
        r = num.divmod(other.mantissa_);
        scale = unsigned(s0 + int(k));
        if (!num.fits_96()) {
            // Even the first usable quotient does not fit, so there is no result.
            if (!have_prev || k == k_min) return std::nullopt;
            q = prev_q;
            r = prev_r;
            --scale;
            break;
        }
        q = num;
        if (r == 0) {
            exact = true;
            break;
        }
        if (scale == MAX_SCALE) break;
        prev_q = q;
        prev_r = r;
        have_prev = true;
        ++k;
    }
    if (!exact) {
        // Half-to-even on the first dropped digit; the remainder says whether
        // the rest is exactly half.
        Wide twice = Wide::of(r);
        // Comparing 2r with the divisor tells below, exactly or above half: for 1/3 the remainder
        // 1 gives 2 < 3, so the quotient is not rounded up.
        twice.mul_small(2);
        int c = twice.compare(Wide::of(other.mantissa_));
        if (c > 0 || (c == 0 && (q.w[0] & 1))) q.add_small(1);
        // Trailing zeros of the rounded quotient are removed, but the scale never goes below the
        // natural scale `s0`.
        unsigned keep = s0 > 0 ? unsigned(s0) : 0;
        while (scale > keep) {
            Wide t = q;
            if (t.divmod_small(10) != 0) break;
            q = t;
            --scale;
        }
    }
    return fit(q, scale, negative);
}

std::optional<Decimal> Decimal::rem(const Decimal& other) const {
    if (other.is_zero()) return std::nullopt;
    // The scales are aligned first; the remainder keeps the dividend's sign, so -7 rem 2 gives -1.
    unsigned scale = std::max(scale_, other.scale_);
    Wide a = Wide::of(mantissa_), b = Wide::of(other.mantissa_);
    scale_up(a, scale - scale_);
    scale_up(b, scale - other.scale_);
    // b fits 96 bits once scaled only when the scales were close; otherwise
    // |a| < |b| and the remainder is a itself.
    if (!b.fits_96()) return *this;
    u128 r = a.divmod(b.low());
    return fit(Wide::of(r), scale, negative_);
}

std::optional<Decimal> Decimal::pow(std::int64_t exponent) const {
    if (exponent < 0) return std::nullopt;
    // Square-and-multiply: exponent 5 (binary 101) multiplies in base and base^4. The base is not
    // squared after the last bit, so no needless overflow can fail the call.
    Decimal result = from_int(1), base = *this;
    while (exponent) {
        if (exponent & 1) {
            auto r = result.mul(base);
            if (!r) return std::nullopt;
            result = *r;
        }
        exponent >>= 1;
        if (exponent) {
            auto b = base.mul(base);
            if (!b) return std::nullopt;
            base = *b;
        }
    }
    return result;
}

std::optional<std::int64_t> Decimal::to_int() const {
    u128 m = mantissa_;
    // Dividing out the scale digits truncates toward zero.
    for (unsigned i = 0; i < scale_; ++i) m /= 10;
    if (negative_) {
        // A negative value may have magnitude 2^63 (the int64 minimum); a positive one must stay
        // below 2^63.
        if (m > u128(1) << 63) return std::nullopt;
        return static_cast<std::int64_t>(-static_cast<__int128>(m));
    }
    if (m >= u128(1) << 63) return std::nullopt;
    return static_cast<std::int64_t>(m);
}

double Decimal::to_double() const {
    // The conversion goes through the decimal text, so the rounding is strtod's.
    return std::strtod(to_string().c_str(), nullptr);
}

Decimal Decimal::normalized() const {
    Decimal d = *this;
    // Drops trailing fractional zeros: 1.500 (mantissa 1500, scale 3) becomes 1.5.
    while (d.scale_ > 0 && d.mantissa_ % 10 == 0) {
        d.mantissa_ /= 10;
        --d.scale_;
    }
    if (d.mantissa_ == 0) d.negative_ = false;
    return d;
}

Decimal Decimal::rounded(unsigned digits, RoundMode mode) const {
    // Rounding only removes places and never pads: a value with no more than `digits` places comes
    // back unchanged.
    if (scale_ <= digits) return *this;
    u128 div = 1;
    // `div` is 10^(scale_ - digits): `q` holds the kept digits and `r` the dropped part. With 2
    // digits, 2.345 gives q 234 and r 5, which is exactly half, so it stays 2.34; 2.355 gives an
    // odd 235, which becomes 2.36.
    for (unsigned i = digits; i < scale_; ++i) div *= 10;
    u128 q = mantissa_ / div, r = mantissa_ % div;
    u128 half = div / 2;
    bool up = false;
    switch (mode) {
        case RoundMode::HalfEven: up = r > half || (r == half && (q & 1)); break;
        case RoundMode::HalfUp: up = r >= half; break;
        case RoundMode::HalfDown: up = r > half; break;
        case RoundMode::Up: up = r != 0; break;
        case RoundMode::Down: up = false; break;
        // Rounding works on the magnitude, so rounding a negative value's magnitude up moves it
        // toward the floor.
        case RoundMode::Floor: up = r != 0 && negative_; break;
        case RoundMode::Ceiling: up = r != 0 && !negative_; break;
    }
    if (up) ++q;
    return *from_parts(q, digits, negative_);
}

}  // namespace rhai
