// The extension types' constructor texts and the extension function table.
// Texts are read by hand, byte by byte: every shape is fixed-width or a short
// grammar, and a refusal must never depend on locale or a regex engine.
#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>

#include "base/checked.h"
#include "base/hex.h"
#include "cedar/value.h"

namespace cedar {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// --- decimal ---------------------------------------------------------------

std::expected<Decimal, std::string> parse_decimal(std::string_view text) {
    // Every shape error quotes the whole input, sign included; digit-count and overflow errors
    // have their own messages below.
    const auto malformed = [&] {
        return std::unexpected(fmt::format("`{}` is not a well-formed decimal value", text));
    };
    std::string_view s = text;
    // At most one leading '-' is taken. A second one, as in "--1.0", stays in the whole part and
    // fails the digit check. A '+' sign is never accepted.
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    const std::size_t dot = s.find('.');
    // Both a dot and at least one whole digit are required, so "12" and "-.5" are refused.
    if (dot == std::string_view::npos || dot == 0) return malformed();
    const std::string_view whole = s.substr(0, dot);
    // Everything after the first dot. A second dot ends up here and fails the digit check below.
    const std::string_view frac = s.substr(dot + 1);
    if (frac.empty()) return malformed();
    if (!std::all_of(whole.begin(), whole.end(), is_digit) ||
        !std::all_of(frac.begin(), frac.end(), is_digit))
        return malformed();
    // One to four fractional digits are allowed: "1.2345" passes and "1.23456" does not.
    if (frac.size() > 4) return std::unexpected(fmt::format("too many digits after the decimal in `{}`", text));
    const auto overflow = [] { return std::unexpected(std::string("overflow when converting to decimal")); };
    // Accumulate negatively so that the smallest value fits.
    std::int64_t v = 0;
    // For "12", v goes 0, -1, -12. Checked arithmetic turns a whole part too large for int64 into
    // an overflow error instead of letting it wrap.
    for (char c : whole) {
        auto m = base::checked_mul(v, 10);
        if (!m) return overflow();
        auto a = base::checked_sub(*m, c - '0');
        if (!a) return overflow();
        v = *a;
    }
    std::int64_t f = 0;
    // Pads the fraction on the right to exactly four digits, so "1.5" gives f = 5000 and "1.05"
    // gives 500.
    for (std::size_t i = 0; i < 4; ++i) f = f * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    // Scales to units of 0.0001: "12.5" gives v = -12, then -120000 - 5000 = -125000. The text
    // "-922337203685477.5808" reaches INT64_MIN exactly, which is why the value is built negative.
    auto m = base::checked_mul(v, 10000);
    if (!m) return overflow();
    auto r = base::checked_sub(*m, f);
    if (!r) return overflow();
    // A negative text keeps the negative accumulator. A positive one is negated, so
    // "922337203685477.5808" fails here with an overflow.
    if (negative) return Decimal{*r};
    auto pos = base::checked_neg(*r);
    if (!pos) return overflow();
    return Decimal{*pos};
}

std::string decimal_text(Decimal d) {
    const bool negative = d.value < 0;
    // The magnitude is taken in 128 bits as -(value + 1) + 1. This way INT64_MIN, whose magnitude
    // 2^63 has no int64 form, is never negated directly.
    const unsigned __int128 mag =
        negative ? static_cast<unsigned __int128>(-(d.value + 1)) + 1 : d.value;
    const auto whole = static_cast<std::uint64_t>(mag / 10000);
    const auto frac = static_cast<unsigned>(mag % 10000);
    // Always four fractional digits: -125000 prints "-12.5000" and -5 prints "-0.0005", and
    // parse_decimal reads both back to the same value.
    return fmt::format("{}{}.{:04}", negative ? "-" : "", whole, frac);
}

// --- ipaddr ----------------------------------------------------------------

namespace {

// A prefix: decimal, no leading zeros, at most `max_digits` digits, <= max.
std::optional<std::uint8_t> read_prefix(std::string_view s, std::size_t max_digits, unsigned max) {
    // Refuses empty, over-long or non-digit text, including a stray sign or a second '/'. The
    // digit limit also keeps v far from unsigned overflow.
    if (s.empty() || s.size() > max_digits || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
    // A lone "0" is allowed, but "08" is not.
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    unsigned v = 0;
    for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

std::optional<std::uint32_t> read_ipv4(std::string_view s) {
    std::uint32_t addr = 0;
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        const std::string_view octet = s.substr(i, j - i);
        // Each octet is one to three digits with no leading zero: "0" passes, while "01" and
        // "1234" fail. An empty octet, from "1..2.3.4", a trailing dot or empty text, also fails
        // here.
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : octet) v = v * 10 + static_cast<unsigned>(c - '0');
        // Three digits can reach 999, so the value is bounded separately.
        if (v > 255) return std::nullopt;
        addr = (addr << 8) | v;
        ++parts;
        if (j == s.size()) break;
        if (s[j] != '.' || parts == 4) return std::nullopt;
        i = j + 1;
    }
    // Texts that end after fewer than four octets, such as "1.2.3", are refused here.
    if (parts != 4) return std::nullopt;
    return addr;
}

std::optional<unsigned __int128> read_ipv6(std::string_view s) {
    // Split at "::" (at most once), then each side into 1-4 digit groups.
    const auto read_groups = [](std::string_view part, std::vector<std::uint16_t>& out) {
        // An empty side of "::" contributes no groups, so "::1", "fe80::" and "::" are all read.
        if (part.empty()) return true;
        std::size_t i = 0;
        while (true) {
            std::size_t j = part.find(':', i);
            if (j == std::string_view::npos) j = part.size();
            const std::string_view g = part.substr(i, j - i);
            // Each group is one to four hex digits. An empty group, such as one left by a trailing
            // single colon, is refused.
            if (g.empty() || g.size() > 4) return false;
            unsigned v = 0;
            for (char c : g) {
                // A negative value from hex_digit_value refuses the group.
                const int h = base::hex_digit_value(c);
                if (h < 0) return false;
                v = v * 16 + static_cast<unsigned>(h);
            }
            out.push_back(static_cast<std::uint16_t>(v));
            if (j == part.size()) return true;
            i = j + 1;
        }
    };
    std::vector<std::uint16_t> head, tail;
    const std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        // Without "::", exactly eight groups are needed.
        if (!read_groups(s, head) || head.size() != 8) return std::nullopt;
    } else {
        // A second "::" is refused. Because the search restarts one past the first, ":::" is
        // caught here as well.
        if (s.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
        if (!read_groups(s.substr(0, gap), head) || !read_groups(s.substr(gap + 2), tail))
            return std::nullopt;
        if (head.size() + tail.size() > 7) return std::nullopt;  // `::` stands for at least one group
        // Fills the gap with zero groups. For "fe80::1", head is [fe80] and tail is [1]; head is
        // padded to seven groups and the tail is appended, giving eight.
        head.resize(8 - tail.size(), 0);
        head.insert(head.end(), tail.begin(), tail.end());
    }
    unsigned __int128 addr = 0;
    // The first group lands in the top 16 bits of the 128-bit address.
    for (auto g : head) addr = (addr << 16) | g;
    return addr;
}

}  // namespace

std::expected<IpAddr, std::string> parse_ipaddr(std::string_view text) {
    const auto bad = [&] { return std::unexpected(fmt::format("invalid IP address: {}", text)); };
    std::string_view addr = text;
    std::optional<std::string_view> prefix;
    // Only the first '/' splits; everything after it must be a valid prefix on its own.
    if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
        addr = text.substr(0, slash);
        prefix = text.substr(slash + 1);
    }
    const auto colons = std::count(addr.begin(), addr.end(), ':');
    const auto dots = std::count(addr.begin(), addr.end(), '.');
    if (colons >= 2 && dots >= 2) return bad();  // embedded IPv4 forms are refused
    // IPv4 is tried first. read_ipv4 refuses any ':', so IPv6 texts fall through to read_ipv6.
    if (auto v4 = read_ipv4(addr)) {
        IpAddr ip{false, *v4, 32};
        if (prefix) {
            auto p = read_prefix(*prefix, 2, 32);
            if (!p) return bad();
            ip.prefix = *p;
        }
        return ip;
    }
    if (auto v6 = read_ipv6(addr)) {
        IpAddr ip{true, *v6, 128};
        if (prefix) {
            // An IPv6 prefix is at most three digits and at most 128.
            auto p = read_prefix(*prefix, 3, 128);
            if (!p) return bad();
            ip.prefix = *p;
        }
        return ip;
    }
    return bad();
}

std::string ipaddr_text(const IpAddr& ip) {
    std::string out;
    // Numbers are written with to_chars: sets of addresses write one text per
    // element, and a format call per number costs more than the rest.
    const auto append_number = [&out](unsigned number, int base) {
        // The longest number written is a four-digit hex group, a three-digit octet or a
        // three-digit prefix, all well within eight characters.
        char digits[8];
        const auto written = std::to_chars(digits, digits + sizeof digits, number, base);
        // to_chars writes hex digits in lowercase, so groups print as "fe80", never "FE80".
        out.append(digits, written.ptr);
    };
    if (!ip.v6) {
        const auto a = static_cast<std::uint32_t>(ip.addr);
        for (int shift = 24; shift >= 0; shift -= 8) {
            if (shift != 24) out += '.';
            append_number((a >> shift) & 255, 10);
        }
    } else {
        // All-hex groups, also for IPv4-mapped addresses: the dotted form
        // would not read back (embedded IPv4 texts are refused).
        std::array<unsigned, 8> g{};
        // g[0] holds the top 16 bits, matching the order in which read_ipv6 packs groups.
        for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>((ip.addr >> (16 * (7 - i))) & 0xFFFF);
        // The longest run of two or more zero groups becomes `::` (the first on ties).
        int best = -1, best_len = 0;
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0) ++j;
            // The strict '>' keeps the earlier run on ties. For groups 1,0,0,2,0,0,0,3, the runs
            // start at 1 (length 2) and at 4 (length 3). So best = 4 and the text is "1:0:0:2::3".
            if (j - i > best_len) {
                best = i;
                best_len = j - i;
            }
            i = j;
        }
        // A single zero group is written as "0", never as "::".
        if (best_len < 2) best = -1;
        for (int i = 0; i < 8; ++i) {
            if (i == best) {
                out += "::";
                // Skips the rest of the run; the loop's ++i then moves past its last group.
                i += best_len - 1;
                continue;
            }
            // A separator goes before every group except the first and a group right after "::".
            // So groups 0,0,0,0,0,0,0,1 give "::1", and all zeros give "::".
            if (!out.empty() && out.back() != ':') out += ':';
            append_number(g[i], 16);
        }
    }
    out += '/';
    append_number(ip.prefix, 10);
    return out;
}

// --- datetime ----------------------------------------------------------------

namespace {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March so that February, and any leap day, ends the year. January and
    // February therefore belong to the previous year.
    y -= m <= 2;
    // Floored division into 400-year eras of 146097 days (400 * 365 + 97 leap days). So y = -1
    // lands in era -1 with yoe = 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1: March gives (0 + 2) / 5 = 0, and February gives (153 *
    // 11 + 2) / 5 = 337.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Days relative to 1970-01-01. Tracing that date gives y = 1969, era 4, yoe 369, doy 306 and
    // doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The Gregorian rule, applied to year 0 as well, which comes out as a leap year.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12; parse_datetime checks the month range before calling this.
    return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

// Digits at [pos, pos + n) as a number, or -1.
int fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Any shortfall or non-digit gives -1, so callers can read fields before checking the length.
    // n is at most 4, so v fits in an int.
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(s[i])) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

std::expected<Datetime, std::string> parse_datetime(std::string_view s) {
    // Fields are read before the length check because fixed_digits guards its own bounds. s.size()
    // < 10 is tested before s[4] and s[7] are indexed.
    const int year = fixed_digits(s, 0, 4);
    const int month = fixed_digits(s, 5, 2);
    const int day = fixed_digits(s, 8, 2);
    if (s.size() < 10 || year < 0 || month < 0 || day < 0 || s[4] != '-' || s[7] != '-')
        return std::unexpected(std::string("invalid date pattern"));
    // Days are checked against the month, leap years included: "2023-02-29" is refused and
    // "2024-02-29" is accepted.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month))
        return std::unexpected(fmt::format("invalid date: {}", s));
    // Milliseconds since 1970-01-01 at midnight UTC. The year is at most 9999, so the product
    // stays far inside int64.
    const std::int64_t date_ms = days_from_civil(year, month, day) * 86400000;
    // A date on its own stands for midnight UTC.
    if (s.size() == 10) return Datetime{date_ms};
    const int hh = fixed_digits(s, 11, 2);
    const int mm = fixed_digits(s, 14, 2);
    const int ss = fixed_digits(s, 17, 2);
    // A time needs the whole "THH:MM:SS" plus a zone after it. Size 20 is the shortest such text,
    // and it also makes s[19] below a valid index.
    if (s.size() < 20 || s[10] != 'T' || hh < 0 || mm < 0 || ss < 0 || s[13] != ':' || s[16] != ':')
        return std::unexpected(std::string("invalid hour/minute/second pattern"));
    // Second 60 is refused, so leap seconds cannot be written.
    if (hh > 23 || mm > 59 || ss > 59) return std::unexpected(fmt::format("invalid hour/minute/second: {}", s));
    std::int64_t ms = date_ms + hh * 3600000LL + mm * 60000LL + ss * 1000LL;
    std::size_t pos = 19;
    const auto bad_tail = [] { return std::unexpected(std::string("invalid millisecond and/or offset pattern")); };
    // Milliseconds are optional but must be exactly three digits, so ".5" and ".5000" both fail.
    if (s[pos] == '.') {
        const int milli = fixed_digits(s, pos + 1, 3);
        if (milli < 0) return bad_tail();
        ms += milli;
        pos += 4;
    }
    // A time with no zone after it, with or without milliseconds, is refused.
    if (pos == s.size()) return bad_tail();
    if (s[pos] == 'Z') {
        if (pos + 1 != s.size()) return bad_tail();
        return Datetime{ms};
    }
    if (s[pos] != '+' && s[pos] != '-') return bad_tail();
    const int oh = fixed_digits(s, pos + 1, 2);
    const int om = fixed_digits(s, pos + 3, 2);
    // The offset is exactly four digits with no colon ("+0130", not "+01:30"), and it must end the
    // text.
    if (oh < 0 || om < 0 || pos + 5 != s.size()) return bad_tail();
    if (oh > 23 || om > 59) return std::unexpected(fmt::format("invalid offset range: {}", s));
    const std::int64_t offset = oh * 3600000LL + om * 60000LL;
    // A '+' offset means local time is ahead of UTC, so it is subtracted:
    // "2024-01-01T01:30:00+0130" is midnight UTC.
    return Datetime{s[pos] == '+' ? ms - offset : ms + offset};
}

namespace {

// The civil time of `ms` followed by `zone`; nullopt outside the years 0000
// to 9999.
std::optional<std::string> civil_text(std::int64_t ms, std::string_view zone) {
    constexpr std::int64_t DAY_MS = 86400000;
    // A floored split, so times before 1970 get an in-day part in [0, DAY_MS). For example, ms =
    // -1 gives day -1 and in-day 86399999, printed as 1969-12-31T23:59:59.999.
    std::int64_t days = ms / DAY_MS;
    std::int64_t in_day = ms % DAY_MS;
    if (in_day < 0) in_day += DAY_MS, --days;
    // The inverse of days_from_civil.
    const std::int64_t z = days + 719468;
    // Floored division into 146097-day eras, so a negative z still gives doe in [0, 146096].
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Year of era from day of era, correcting for the leap days every 4, 100 and 400 years.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp is the month index from March: 0 is March, and 10 and 11 are January and February.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February count in the following civil year, undoing the shift made in
    // days_from_civil.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    // Only four-digit years are written.
    if (year < 0 || year > 9999) return std::nullopt;
    // Every field is fixed-width, milliseconds included, so 0 prints "1970-01-01T00:00:00.000Z".
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", year, month, day, in_day / 3600000,
                       in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000, zone);
}

}  // namespace

std::optional<std::string> datetime_text(Datetime d) {
    // Within the years 0000 to 9999, the text is always in UTC.
    if (auto utc = civil_text(d.ms, "Z")) return utc;
    // A text with an offset reads as a time up to 23:59 outside the years
    // 0000 to 9999: such a time is written with the farthest offset.
    constexpr std::int64_t MAX_OFFSET_MS = 23 * 3600000LL + 59 * 60000LL;
    // The shift and the tag cancel when read back: parse_datetime subtracts a '+' offset and adds
    // a '-' one, recovering d.ms. Times more than 23:59 outside the range still give nullopt.
    return d.ms < 0 ? civil_text(d.ms + MAX_OFFSET_MS, "+2359") : civil_text(d.ms - MAX_OFFSET_MS, "-2359");
}

// --- duration ----------------------------------------------------------------

std::expected<Duration, std::string> parse_duration(std::string_view text) {
    const auto bad = [] { return std::unexpected(std::string("invalid duration pattern")); };
    const auto overflow = [] { return std::unexpected(std::string("Duration overflows internal representation")); };
    std::string_view s = text;
    // At most one leading '-' applies to the whole duration; each component is unsigned.
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    // Empty text and a lone "-" are refused.
    if (s.empty()) return bad();
    struct Unit { std::string_view suffix; std::int64_t ms; };
    // The units in the only order allowed, largest first. Each component is digits followed by one
    // of these suffixes.
    static constexpr Unit UNITS[] = {{"d", 86400000}, {"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}};
    std::size_t next_unit = 0;
    std::int64_t total = 0;
    while (!s.empty()) {
        std::size_t j = 0;
        while (j < s.size() && is_digit(s[j])) ++j;
        // A suffix with no digits before it, or any other character, is refused.
        if (j == 0) return bad();
        const std::string_view digits = s.substr(0, j);
        s.remove_prefix(j);
        std::size_t unit = 5;
        // "ms" must be tried before "m".
        if (s.starts_with("ms")) unit = 4;
        else if (!s.empty()) {
            // The suffixes are distinct single letters, so at most one of them matches.
            for (std::size_t u = 0; u < 4; ++u)
                if (s.starts_with(UNITS[u].suffix)) unit = u;
        }
        // next_unit forces strictly falling units, each used at most once: "1h30m" passes, while
        // "30m1h" and "1h1h" fail. A bare number such as "5" has no unit and fails too.
        if (unit == 5 || unit < next_unit) return bad();
        s.remove_prefix(UNITS[unit].suffix.size());
        next_unit = unit + 1;
        // Negative accumulation lets "-9223372036854775808ms" through.
        std::int64_t n = 0;
        for (char c : digits) {
            auto m = base::checked_mul(n, 10);
            if (!m) return overflow();
            auto a = base::checked_sub(*m, c - '0');
            if (!a) return overflow();
            n = *a;
        }
        // For "-1h30m", the components give -3600000 and -1800000, for a total of -5400000. That
        // total is returned as is because the text was negative.
        auto part = base::checked_mul(n, UNITS[unit].ms);
        if (!part) return overflow();
        auto sum = base::checked_add(total, *part);
        if (!sum) return overflow();
        total = *sum;
    }
    if (negative) return Duration{total};
    // A positive total of 2^63 ms, as in "9223372036854775808ms", cannot be negated, so it reports
    // overflow.
    auto pos = base::checked_neg(total);
    if (!pos) return overflow();
    return Duration{*pos};
}

// Always whole milliseconds, e.g. "-5400000ms". parse_duration reads this back, INT64_MIN
// included.
std::string duration_text(Duration d) { return fmt::format("{}ms", d.ms); }

// --- function table ------------------------------------------------------------

namespace {

// One row per extension function: the name find_extension_function matches, the required argument
// count, and whether it builds a value from a string.
struct ExtRow {
    ExtFn fn;
    std::string_view name;
    // apply_extension refuses any call whose argument count differs from this.
    std::size_t arity;
    // Set only for decimal, ip, datetime and duration, each of which takes one string.
    bool constructor;
};

// row() indexes this table by the numeric value of ExtFn, so each row must sit at the index equal
// to its fn. Reordering rows or enumerators breaks every lookup.
constexpr ExtRow EXT_TABLE[] = {
    {ExtFn::Decimal, "decimal", 1, true},
    {ExtFn::LessThan, "lessThan", 2, false},
    {ExtFn::LessThanOrEqual, "lessThanOrEqual", 2, false},
    {ExtFn::GreaterThan, "greaterThan", 2, false},
    {ExtFn::GreaterThanOrEqual, "greaterThanOrEqual", 2, false},
    {ExtFn::Ip, "ip", 1, true},
    {ExtFn::IsIpv4, "isIpv4", 1, false},
    {ExtFn::IsIpv6, "isIpv6", 1, false},
    {ExtFn::IsLoopback, "isLoopback", 1, false},
    {ExtFn::IsMulticast, "isMulticast", 1, false},
    {ExtFn::IsInRange, "isInRange", 2, false},
    {ExtFn::Datetime, "datetime", 1, true},
    {ExtFn::Duration, "duration", 1, true},
    {ExtFn::Offset, "offset", 2, false},
    {ExtFn::DurationSince, "durationSince", 2, false},
    {ExtFn::ToDate, "toDate", 1, false},
    {ExtFn::ToTime, "toTime", 1, false},
    {ExtFn::ToMilliseconds, "toMilliseconds", 1, false},
    {ExtFn::ToSeconds, "toSeconds", 1, false},
    {ExtFn::ToMinutes, "toMinutes", 1, false},
    {ExtFn::ToHours, "toHours", 1, false},
    {ExtFn::ToDays, "toDays", 1, false},
};

// Precondition: fn's numeric value is below the table size.
const ExtRow& row(ExtFn fn) { return EXT_TABLE[static_cast<std::size_t>(fn)]; }

EvalError type_error(std::string_view expected, const Value& got) {
    // The message names the expected type and the type_name of the actual value.
    return {ErrorKind::TypeError, fmt::format("type error: expected {}, got {}", expected, type_name(got))};
}

EvalError ext_error(ExtFn fn, std::string_view detail) {
    // Prefixes the detail, such as a parser's message, with the function's name.
    return {ErrorKind::ExtensionError,
            fmt::format("error while evaluating `{}` extension function: {}", row(fn).name, detail)};
}

// The lowest and highest address of the range an IpAddr stands for.
std::pair<unsigned __int128, unsigned __int128> ip_range(const IpAddr& ip) {
    // Assumes prefix is at most the width, which parse_ipaddr ensures.
    const unsigned width = ip.v6 ? 128 : 32;
    const unsigned host = width - ip.prefix;
    // host reaches 128 only for an IPv6 /0. Shifting a 128-bit one by 128 is undefined, so that
    // case takes an all-ones mask.
    const unsigned __int128 mask = host >= 128 ? ~static_cast<unsigned __int128>(0)
                                               : (static_cast<unsigned __int128>(1) << host) - 1;
    const unsigned __int128 lo = ip.addr & ~mask;
    return {lo, lo + mask};
}

bool ip_in_range(const IpAddr& a, const IpAddr& b) {
    // An IPv4 address and an IPv6 address are never in each other's range.
    if (a.v6 != b.v6) return false;
    const auto [alo, ahi] = ip_range(a);
    const auto [blo, bhi] = ip_range(b);
    return blo <= alo && ahi <= bhi;
}

// Floor division for datetime's toDate.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Rounds toward negative infinity where '/' truncates: floor_div(-1, 86400000) is -1, not 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// A linear scan with exact, case-sensitive names; an unknown name gives nullopt.
std::optional<ExtFn> find_extension_function(std::string_view name) {
    for (const auto& r : EXT_TABLE)
        if (r.name == name) return r.fn;
    return std::nullopt;
}

std::string_view extension_function_name(ExtFn fn) { return row(fn).name; }
bool is_extension_constructor(ExtFn fn) { return row(fn).constructor; }
std::size_t extension_arity(ExtFn fn) { return row(fn).arity; }

std::expected<Value, EvalError> apply_extension(ExtFn fn, std::span<const Value> args) {
    // Checked before any indexing. Every row's arity is at least one, so args[0] below always
    // exists.
    if (args.size() != row(fn).arity)
        return std::unexpected(EvalError{
            ErrorKind::ExtensionError,
            fmt::format("wrong number of arguments provided to extension function `{}`: expected {}, got {}",
                        row(fn).name, row(fn).arity, args.size())});
    const Value& a = args[0];
    switch (fn) {
        case ExtFn::Decimal:
        case ExtFn::Ip:
        case ExtFn::Datetime:
        case ExtFn::Duration: {
            const std::string* s = a.as_string();
            // Constructors need a string. A parse failure becomes an extension error that carries
            // the parser's message.
            if (!s) return std::unexpected(type_error("string", a));
            if (fn == ExtFn::Decimal) {
                auto d = parse_decimal(*s);
                if (!d) return std::unexpected(ext_error(fn, d.error()));
                return Value(*d);
            }
            if (fn == ExtFn::Ip) {
                auto d = parse_ipaddr(*s);
                if (!d) return std::unexpected(ext_error(fn, d.error()));
                return Value(*d);
            }
            if (fn == ExtFn::Datetime) {
                auto d = parse_datetime(*s);
                if (!d) return std::unexpected(ext_error(fn, d.error()));
                return Value(*d);
            }
            auto d = parse_duration(*s);
            if (!d) return std::unexpected(ext_error(fn, d.error()));
            return Value(*d);
        }
        case ExtFn::LessThan:
        case ExtFn::LessThanOrEqual:
        case ExtFn::GreaterThan:
        case ExtFn::GreaterThanOrEqual: {
            const Decimal* x = a.as_decimal();
            // The first argument is checked first, so an error names the first non-decimal.
            if (!x) return std::unexpected(type_error("decimal", a));
            const Decimal* y = args[1].as_decimal();
            if (!y) return std::unexpected(type_error("decimal", args[1]));
            if (fn == ExtFn::LessThan) return Value(*x < *y);
            if (fn == ExtFn::LessThanOrEqual) return Value(*x <= *y);
            if (fn == ExtFn::GreaterThan) return Value(*x > *y);
            return Value(*x >= *y);
        }
        case ExtFn::IsIpv4:
        case ExtFn::IsIpv6:
        case ExtFn::IsLoopback:
        case ExtFn::IsMulticast:
        case ExtFn::IsInRange: {
            const IpAddr* x = a.as_ipaddr();
            if (!x) return std::unexpected(type_error("ipaddr", a));
            switch (fn) {
                case ExtFn::IsIpv4: return Value(!x->v6);
                case ExtFn::IsIpv6: return Value(x->v6);
                case ExtFn::IsLoopback:
                    return Value(x->v6 ? ip_in_range(*x, IpAddr{true, 1, 128})
                                       : ip_in_range(*x, IpAddr{false, 0x7F000000u, 8}));
                case ExtFn::IsMulticast:
                    return Value(x->v6 ? ip_in_range(*x, IpAddr{true, static_cast<unsigned __int128>(0xFF00) << 112, 8})
                                       : ip_in_range(*x, IpAddr{false, 0xE0000000u, 4}));
                default: {
                    // Only isInRange reaches here, so the second argument's type is checked only
                    // for it.
                    const IpAddr* y = args[1].as_ipaddr();
                    if (!y) return std::unexpected(type_error("ipaddr", args[1]));
                    return Value(ip_in_range(*x, *y));
                }
            }
        }
        case ExtFn::Offset: {
            const Datetime* x = a.as_datetime();
            if (!x) return std::unexpected(type_error("datetime", a));
            const Duration* y = args[1].as_duration();
            if (!y) return std::unexpected(type_error("duration", args[1]));
            // Checked addition; an overflow reports both operands through to_string.
            auto r = base::checked_add(x->ms, y->ms);
            if (!r)
                return std::unexpected(ext_error(
                    fn, fmt::format("overflows when adding an offset: {} + {}", to_string(a), to_string(args[1]))));
            return Value(Datetime{*r});
        }
        case ExtFn::DurationSince: {
            const Datetime* x = a.as_datetime();
            if (!x) return std::unexpected(type_error("datetime", a));
            const Datetime* y = args[1].as_datetime();
            if (!y) return std::unexpected(type_error("datetime", args[1]));
            // Positive when the first datetime is later; overflow is checked.
            auto r = base::checked_sub(x->ms, y->ms);
            if (!r)
                return std::unexpected(ext_error(
                    fn, fmt::format("overflows when computing the duration between {} and {}", to_string(a),
                                    to_string(args[1]))));
            return Value(Duration{*r});
        }
        case ExtFn::ToDate:
        case ExtFn::ToTime: {
            const Datetime* x = a.as_datetime();
            if (!x) return std::unexpected(type_error("datetime", a));
            // Midnight UTC at or before the time: x = -1 gives day -1 and date -86400000, so
            // toTime is 86399999. For times near INT64_MIN, the product falls below int64 and
            // reports overflow.
            const std::int64_t day = floor_div(x->ms, 86400000);
            auto date = base::checked_mul(day, 86400000);
            if (!date)
                return std::unexpected(
                    ext_error(fn, fmt::format("overflows when computing the date of {}", to_string(a))));
            if (fn == ExtFn::ToDate) return Value(Datetime{*date});
            // Always in [0, 86399999], because date is a floored multiple of a day.
            return Value(Duration{x->ms - *date});
        }
        case ExtFn::ToMilliseconds:
        case ExtFn::ToSeconds:
        case ExtFn::ToMinutes:
        case ExtFn::ToHours:
        case ExtFn::ToDays: {
            const Duration* x = a.as_duration();
            if (!x) return std::unexpected(type_error("duration", a));
            // Each step truncates toward zero, which matches dividing by the combined factor. So
            // -90000 ms gives -90 seconds and -1 minute, and toDays equals ms / 86400000.
            std::int64_t v = x->ms;
            if (fn == ExtFn::ToMilliseconds) return Value(v);
            v /= 1000;
            if (fn == ExtFn::ToSeconds) return Value(v);
            v /= 60;
            if (fn == ExtFn::ToMinutes) return Value(v);
            v /= 60;
            if (fn == ExtFn::ToHours) return Value(v);
            return Value(v / 24);
        }
    }
    return std::unexpected(EvalError{ErrorKind::ExtensionError, "unknown extension function"});
}

}  // namespace cedar
