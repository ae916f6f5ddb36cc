/*
 * Checks the extension types: decimal, IP address, datetime and duration values read from text,
 * printed back, and passed through `apply_extension`. Each text table pairs an input with its
 * expected value, or with an empty value when the reader must refuse it. The method tests wrap
 * parsed values in `Value`, call an `ExtFn` and read the result back. Argument-count,
 * bad-constructor-text and wrong-type failures are told apart by the error's kind and message.
 */
#include <gtest/gtest.h>

#include "cedar/value.h"

namespace cedar {
namespace extensions_test {

TEST(Decimal, AcceptedAndRefusedTexts) {
    struct Case { const char* text; std::optional<std::int64_t> value; };
    // Decimals hold four fraction digits scaled by 10000, so "123.456" reads as 1234560. Both
    // `INT64` edges are reachable, and one step past either is refused.
    const Case cases[] = {
        {"1.0", 10000}, {"-1.0", -10000}, {"123.456", 1234560}, {"0.1234", 1234}, {"-0.0123", -123},
        {"55.1", 551000}, {"00.000", 0}, {"-0.5", -5000},
        {"922337203685477.5807", INT64_MAX}, {"-922337203685477.5808", INT64_MIN},
        {"1234", std::nullopt}, {"1.0.", std::nullopt}, {"1.", std::nullopt}, {".1", std::nullopt},
        {"1.a", std::nullopt}, {"-.", std::nullopt}, {"0.12345", std::nullopt}, {"+1.0", std::nullopt},
        {"1000000000000000.0", std::nullopt}, {"922337203685477.5808", std::nullopt},
        {"-922337203685477.5809", std::nullopt}, {" 1.0", std::nullopt}, {"1e3.0", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parse_decimal(c.text);
        EXPECT_EQ(d.has_value(), c.value.has_value()) << c.text;
        // The value is compared only when both sides hold one; a mismatch in acceptance is already
        // reported by the line above.
        if (d && c.value) {
            EXPECT_EQ(d->value, *c.value) << c.text;
        }
    }
    // Printing always shows four fraction digits, so "1.5" prints as "1.5000".
    EXPECT_EQ(decimal_text(*parse_decimal("1.5")), "1.5000");
    EXPECT_EQ(decimal_text(*parse_decimal("-0.5")), "-0.5000");
    EXPECT_EQ(decimal_text(Decimal{INT64_MIN}), "-922337203685477.5808");
    // The error text quotes the input in backticks.
    EXPECT_EQ(parse_decimal("0.12345").error(), "too many digits after the decimal in `0.12345`");
}

TEST(IpAddr, AcceptedAndRefusedTexts) {
    struct Case { const char* text; const char* canonical; };  // canonical null: refused
    // The canonical text always carries a prefix: /32 for a bare IPv4 address and /128 for IPv6.
    // IPv6 prints in lowercase and compresses the longest zero run, and the first of two equal
    // runs, so "1:0:0:1:0:0:1:1" prints as "1::1:0:0:1:1". Leading zeros in an octet or prefix,
    // embedded IPv4 in IPv6, zone suffixes and surrounding spaces are refused.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1/32"}, {"10.0.0.0/8", "10.0.0.0/8"}, {"0.0.0.0/0", "0.0.0.0/0"},
        {"::1", "::1/128"}, {"::", "::/128"}, {"FF00::2", "ff00::2/128"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8/128"},
        {"1:0:0:2:0:0:0:3/64", "1:0:0:2::3/64"}, {"2001:db8::/32", "2001:db8::/32"},
        {"::ffff:102:304", "::ffff:102:304/128"}, {"1::", "1::/128"}, {"0:0:1::1", "0:0:1::1/128"}, {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1/128"},
        {"380.0.0.1", nullptr}, {"ab.ab.ab.ab", nullptr}, {"127.0.0.1/8/24", nullptr}, {"fee::/64::1", nullptr},
        {"fzz::1", nullptr}, {"01.2.3.4", nullptr}, {"1.2.3.4/33", nullptr}, {"1.2.3.4/08", nullptr},
        {"1.2.3", nullptr}, {"1.2.3.4.5", nullptr}, {"::ffff:1.2.3.4", nullptr}, {"1:2:3:4:5:6:7:8::", nullptr},
        {"1:2:3:4:5:6:7::8", nullptr}, {"::1/129", nullptr}, {"1.2.3.4/", nullptr}, {"fe80::1%eth0", nullptr},
        {"", nullptr}, {" 1.2.3.4", nullptr}, {"12345::", nullptr},
    };
    for (const auto& c : cases) {
        auto ip = parse_ipaddr(c.text);
        EXPECT_EQ(ip.has_value(), c.canonical != nullptr) << c.text;
        if (ip && c.canonical) {
            EXPECT_EQ(ipaddr_text(*ip), c.canonical) << c.text;
        }
    }
}

TEST(IpAddr, RangeMethods) {
    auto call = [](ExtFn fn, std::vector<Value> args) { return *apply_extension(fn, args)->as_bool(); };
    auto ip = [](const char* t) { return Value(*parse_ipaddr(t)); };
    EXPECT_TRUE(call(ExtFn::IsInRange, {ip("192.168.0.75"), ip("192.168.0.1/24")}));
    EXPECT_FALSE(call(ExtFn::IsInRange, {ip("192.168.0.75"), ip("192.168.0.1/28")}));
    EXPECT_FALSE(call(ExtFn::IsInRange, {ip("::1"), ip("0.0.0.0/0")}));
    EXPECT_TRUE(call(ExtFn::IsLoopback, {ip("127.255.0.1")}));
    // A /4 range is wider than the loopback block, so it does not count as loopback even though
    // its address does.
    EXPECT_FALSE(call(ExtFn::IsLoopback, {ip("127.0.0.1/4")}));
    EXPECT_FALSE(call(ExtFn::IsLoopback, {ip("::2")}));
    EXPECT_TRUE(call(ExtFn::IsMulticast, {ip("ff00::2")}));
    EXPECT_TRUE(call(ExtFn::IsMulticast, {ip("224.1.1.1")}));
    EXPECT_TRUE(call(ExtFn::IsIpv4, {ip("127.0.0.1/24")}));
    EXPECT_TRUE(call(ExtFn::IsIpv6, {ip("::")}));
    // Equality keeps the host bits under the prefix, so two /24 values with different last octets
    // differ. A bare address equals the same address written with /32.
    EXPECT_FALSE(Value(*parse_ipaddr("192.168.0.1/24")) == Value(*parse_ipaddr("192.168.0.8/24")));
    EXPECT_TRUE(Value(*parse_ipaddr("127.0.0.1")) == Value(*parse_ipaddr("127.0.0.1/32")));
}

TEST(Datetime, AcceptedAndRefusedTexts) {
    struct Case { const char* text; std::optional<std::int64_t> ms; };
    // Values are milliseconds since 1970-01-01 UTC, and an offset is subtracted from local time.
    // For example, 00:00 at -0500 is 05:00 UTC, giving 1729054800000. Seconds need "Z" or a
    // four-digit offset, fractions need exactly three digits, and leap seconds, hour 24 and
    // impossible dates are refused.
    const Case cases[] = {
        {"1970-01-01", 0},
        {"1970-01-02T00:00:00Z", 86400000},
        {"1970-01-01T00:00:01.500Z", 1500},
        {"2024-10-16T00:00:00-0500", 1729054800000},
        {"1970-01-01T00:00:00+0100", -3600000},
        {"2024-02-29", 1709164800000},
        {"0000-01-01", -62167219200000},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2022-10-10 ", std::nullopt}, {"2024-10-15Z", std::nullopt}, {"2024-10-15T11:38:02ZZ", std::nullopt},
        {"2024-01-01T01:02", std::nullopt}, {"2024-01-01T00:00:00", std::nullopt},
        {"2016-12-31T23:59:60.000Z", std::nullopt}, {"00011-12-13", std::nullopt}, {"2025-02-31", std::nullopt},
        {"2023-02-29", std::nullopt}, {"2024-01-01T24:00:00Z", std::nullopt}, {"2024-01-01T00:00:00.00Z", std::nullopt},
        {"2024-01-01T00:00:00+2400", std::nullopt}, {"2024-01-01T00:00:00+01:00", std::nullopt},
        {"2024-01-01t00:00:00Z", std::nullopt}, {"2024-1-01", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parse_datetime(c.text);
        EXPECT_EQ(d.has_value(), c.ms.has_value()) << c.text;
        if (d && c.ms) {
            EXPECT_EQ(d->ms, *c.ms) << c.text;
        }
    }
}

TEST(Datetime, TextReadsBackAsTheSameTime) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    // Times whose UTC value lies outside years 0000 to 9999 print in local time at offset +2359 or
    // -2359. For example, "0000-01-01T00:00:00+0001" is one minute before year 0000 in UTC. Adding
    // 23h59m gives 23:58 on 0000-01-01.
    const Case cases[] = {
        {"1970-01-01", "1970-01-01T00:00:00.000Z"},
        {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
        {"2020-01-01T01:30:00+0100", "2020-01-01T00:30:00.000Z"},
        {"1969-12-31T23:59:59.001Z", "1969-12-31T23:59:59.001Z"},
        {"0000-01-01", "0000-01-01T00:00:00.000Z"},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
        // Just outside the years 0000 to 9999, in UTC: the farthest offset.
        {"0000-01-01T00:00:00+0001", "0000-01-01T23:58:00.000+2359"},
        {"0000-01-01T00:00:00+2359", "0000-01-01T00:00:00.000+2359"},
        {"9999-12-31T23:59:59-0001", "9999-12-31T00:01:59.000-2359"},
        {"9999-12-31T23:59:59.999-2359", "9999-12-31T23:59:59.999-2359"},
    };
    for (const auto& c : cases) {
        auto time = parse_datetime(c.text);
        ASSERT_TRUE(time) << c.text;
        const auto text = datetime_text(*time);
        ASSERT_TRUE(text.has_value()) << c.text;
        EXPECT_EQ(*text, c.canonical);
        // The printed text must parse back to the same instant, including the offset forms.
        EXPECT_EQ(parse_datetime(*text), time) << c.text;
    }
    // The extreme millisecond values cannot be printed at any offset, so `datetime_text` returns
    // no text.
    for (const std::int64_t ms : {INT64_MIN, INT64_MAX}) EXPECT_EQ(datetime_text(Datetime{ms}), std::nullopt);
}

TEST(Datetime, Methods) {
    auto dt = [](const char* t) { return Value(*parse_datetime(t)); };
    auto dur = [](const char* t) { return Value(*parse_duration(t)); };
    auto call = [](ExtFn fn, std::vector<Value> args) { return *apply_extension(fn, args); };
    // `ToDate` and `ToTime` work on the UTC instant. 22:00 at -0500 is 03:00 UTC on the next day,
    // so the date is 2025-02-21.
    EXPECT_EQ(call(ExtFn::ToDate, {dt("2025-02-20T22:00:00-0500")}), dt("2025-02-21"));
    EXPECT_EQ(call(ExtFn::ToTime, {dt("2025-02-20T10:35:00-0500")}), dur("15h35m"));
    // 05:00 UTC on the 16th minus midnight on the 15th is 29 hours, which reads as "1d5h".
    EXPECT_EQ(call(ExtFn::DurationSince, {dt("2024-10-16T00:00:00-0500"), dt("2024-10-15")}), dur("1d5h"));
    // Before the epoch the day is floored, not truncated. -3600000 ms falls on 1969-12-31 at 23h,
    // not on 1970-01-01.
    EXPECT_EQ(call(ExtFn::ToDate, {dt("1969-12-31T23:00:00Z")}), dt("1969-12-31"));
    EXPECT_EQ(call(ExtFn::ToTime, {dt("1969-12-31T23:00:00Z")}), dur("23h"));
    EXPECT_EQ(call(ExtFn::Offset, {dt("1970-01-01"), dur("-1ms")}), dt("1969-12-31T23:59:59.999Z"));
    // `Offset` past `INT64_MAX` fails with an extension error rather than wrapping.
    auto overflow = apply_extension(ExtFn::Offset, std::vector<Value>{Value(Datetime{INT64_MAX}), dur("1ms")});
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().kind, ErrorKind::ExtensionError);
    auto wrong = apply_extension(ExtFn::Offset, std::vector<Value>{dt("1970-01-01"), dt("1970-01-01")});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "type error: expected duration, got datetime");
}

TEST(Duration, AcceptedAndRefusedTexts) {
    struct Case { const char* text; std::optional<std::int64_t> ms; };
    // Units come in the order d, h, m, s, ms, each at most once, and a sign is allowed only at the
    // start. A unit may exceed its natural range, as in "4m70s" = 310000. A sum past the `int64`
    // range is refused.
    const Case cases[] = {
        {"1d2h3m4s5ms", 93784005}, {"-1d", -86400000}, {"4m70s", 310000}, {"0ms", 0}, {"100ms", 100},
        {"-9223372036854775808ms", INT64_MIN}, {"9223372036854775807ms", INT64_MAX},
        {"1d-1s", std::nullopt}, {"1d2h3m4s5ms ", std::nullopt}, {"1d2h3m4s5ms6", std::nullopt}, {"d", std::nullopt},
        {"1s1d", std::nullopt}, {"1s1s", std::nullopt}, {"1d9223372036854775807ms", std::nullopt}, {"", std::nullopt},
        {"-", std::nullopt}, {"+1d", std::nullopt}, {"1.5s", std::nullopt}, {"9223372036854775808ms", std::nullopt},
        {"1ms1s", std::nullopt}, {"1x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = parse_duration(c.text);
        EXPECT_EQ(d.has_value(), c.ms.has_value()) << c.text;
        if (d && c.ms) {
            EXPECT_EQ(d->ms, *c.ms) << c.text;
        }
    }
    auto secs = [](const char* t, ExtFn fn) {
        return *apply_extension(fn, std::vector<Value>{Value(*parse_duration(t))})->as_long();
    };
    // Conversions truncate toward zero: -1500ms gives -1 second and -49h gives -2 days, not -3.
    EXPECT_EQ(secs("-1500ms", ExtFn::ToSeconds), -1);
    EXPECT_EQ(secs("4s100ms", ExtFn::ToSeconds), 4);
    EXPECT_EQ(secs("4m70s", ExtFn::ToMinutes), 5);
    EXPECT_EQ(secs("100ms", ExtFn::ToDays), 0);
    EXPECT_EQ(secs("-49h", ExtFn::ToDays), -2);
}

TEST(ExtensionFunctions, ArityAndConstructorErrors) {
    // Argument count is checked before the arguments are read.
    auto r = apply_extension(ExtFn::Ip, std::vector<Value>{Value("1.2.3.4"), Value("x")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "wrong number of arguments provided to extension function `ip`: expected 1, got 2");
    auto bad = apply_extension(ExtFn::Decimal, std::vector<Value>{Value("abc")});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::ExtensionError);
    EXPECT_EQ(bad.error().message,
              "error while evaluating `decimal` extension function: `abc` is not a well-formed decimal value");
    // A non-string argument to a constructor is a type error, not an extension error.
    auto type = apply_extension(ExtFn::Decimal, std::vector<Value>{Value(std::int64_t{1})});
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().kind, ErrorKind::TypeError);
}

}  // namespace
}  // namespace cedar
