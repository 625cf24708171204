/*
 * Pins the text helpers to exact results, mostly through tables of input and expected output:
 * durations, quoting, integers and RFC 3339 times are written or read, and rejected input must
 * give a fixed message. Durations and wall times are held in 64-bit nanoseconds, so many rows sit
 * right at the edges of that range. Exact times use separate seconds and nanoseconds and reach
 * further. Format and parse are also run one after the other to show that nothing is lost between
 * them.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <climits>

namespace brm {
namespace {

TEST(FormatDuration, MatchesGo) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit with a fraction is used, so 1500ns becomes 1.5µs. From a minute
  // up the smaller units are written even when zero, as in 1h0m0s. The lowest value has no
  // positive counterpart in 64 bits, so its digits cannot be obtained by simply negating it.
  const Case cases[] = {
      {Duration(0), "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1ms, "1ms"},
      {100ms, "100ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {56s, "56s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {100h + 1min + 1s + 500ms, "100h1m1.5s"},
      {-2us, "-2µs"},
      {-1500ms, "-1.5s"},
      {-1h, "-1h0m0s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, AcceptsGoForms) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Zero is the one number allowed without a unit. The two micro rows look alike but use different
  // characters, the micro sign and the Greek letter mu. A third of an hour with 19 digits is a
  // hair below 1200000000000ns, and the expected value is the rounded one, not 1199999999999.
  // Negative input reaches one nanosecond further than positive input.
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1m30s", 90s},
      {"100ms", 100ms},
      {"1.5us", 1500ns},
      {"2µs", 2us},
      {"2μs", 2us},
      {"3ns", 3ns},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"0.3333333333333333333h", Duration(1200000000000)},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Text();
    // Raw counts are compared so that a failure prints plain nanoseconds.
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "00" lacks a unit although "0" is fine. In "1e3s" the unit ends at the next digit, so the
  // message names "e". 2562048h is just beyond the range. In the repeated row each 2000000h is
  // 7.2e18ns and fits, but the sum of 14.4e18 does not, so the total must be checked too. Bytes
  // outside ASCII appear as hex escapes in these messages.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1s5", R"(time: missing unit in duration "1s5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"3\xc2\xb5x", R"(time: unknown unit "\xc2\xb5x" in duration "3\xc2\xb5x")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2000000h2000000h", R"(time: invalid duration "2000000h2000000h")"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err().Text(), c.want);
  }
}

TEST(ParseDuration, RoundTripsFormat) {
  // The negative value is written as -16m27.654321012s, so the sign, the minutes and all nine
  // fraction digits must survive the way back.
  for (Duration d : {Duration(1), Duration(1500), Duration(123456789), Duration(-987654321012)}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, d);
  }
}

TEST(Quote, MatchesGoPercentQ) {
  struct Case {
    // A std::string and not a char pointer, because one input starts with a zero byte and needs
    // its length given explicitly.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
  };
  // The expected text is printed on failure, since the input may hold bytes that cannot be
  // displayed.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ParseInt64, MatchesStrconv) {
  struct Ok {
    const char* in;
    int64_t want;
  };
  // A leading zero does not switch to octal, and both ends of the signed range are accepted,
  // including the lowest value, whose magnitude is one larger than the highest.
  const Ok oks[] = {{"0", 0},
                    {"-0", 0},
                    {"+7", 7},
                    {"-42", -42},
                    {"007", 7},
                    {"9223372036854775807", INT64_MAX},
                    {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : oks) {
    auto r = ParseInt64(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want);
  }
  struct Bad {
    const char* in;
    const char* want;
  };
  // Only plain decimal digits after one optional sign are allowed: no spaces, underscores or hex
  // prefix. 9223372036854775808 is well formed and fits unsigned 64 bits but not signed ones, so
  // it is a range error and not a syntax error.
  const Bad bads[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"18446744073709551616", R"(strconv.ParseInt: parsing "18446744073709551616": value out of range)"},
      // Within 64 unsigned bits the bad character is seen first; beyond them
      // the overflow is.
      {"9223372036854775808x", R"(strconv.ParseInt: parsing "9223372036854775808x": invalid syntax)"},
      {"99999999999999999999x", R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : bads) {
    auto r = ParseInt64(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err().Text(), c.want);
  }
}

// The nanoseconds are added to the seconds, so times before 1970 take a lower second plus a
// positive part: -1 and 500000000 mean half a second before the epoch. The sum is formed in 64-bit
// nanoseconds, which limits it to roughly the years 1677 to 2262.
WallTime FromUnix(int64_t secs, int64_t nanos = 0) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(secs) +
                                                                  std::chrono::nanoseconds(nanos)));
}

TEST(RFC3339, Format) {
  EXPECT_EQ(FormatRFC3339(FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(1797584707)), "2026-12-18T09:05:07Z");
  // Trailing zeros of the fraction are dropped, so 500000000ns is written as .5, and a whole
  // second gets no point at all.
  EXPECT_EQ(FormatRFC3339(FromUnix(1797584707, 500000000)), "2026-12-18T09:05:07.5Z");
  EXPECT_EQ(FormatRFC3339(FromUnix(1797584707, 1)), "2026-12-18T09:05:07.000000001Z");
  // The fraction counts forward from the earlier second: half a second before the epoch is
  // 23:59:59.5 on the previous day.
  EXPECT_EQ(FormatRFC3339(FromUnix(-1, 500000000)), "1969-12-31T23:59:59.5Z");
  // 2000 is divisible by 400 and so is a leap year, unlike 2100, which is rejected further down.
  EXPECT_EQ(FormatRFC3339(FromUnix(951782400)), "2000-02-29T00:00:00Z");
}

TEST(RFC3339, ParseAcceptsFractionsAndOffsets) {
  struct Case {
    const char* in;
    WallTime want;
  };
  // An offset is subtracted to reach UTC: 10:05:07+01:00 minus one hour, and 03:35:07-05:30 plus
  // five and a half hours, are both 09:05:07. Digits after the ninth are cut off, so the row with
  // ten digits equals the one with nine.
  const Case cases[] = {
      {"2026-12-18T09:05:07Z", FromUnix(1797584707)},
      {"2026-12-18T10:05:07+01:00", FromUnix(1797584707)},
      {"2026-12-18T03:35:07-05:30", FromUnix(1797584707)},
      {"2026-12-18T09:05:07.5Z", FromUnix(1797584707, 500000000)},
      {"2026-12-18T09:05:07.123456789+00:00", FromUnix(1797584707, 123456789)},
      {"2026-12-18T09:05:07.1234567891Z", FromUnix(1797584707, 123456789)},
      {"2024-02-29T00:00:00Z", FromUnix(1709164800)},
      {"1969-12-31T23:59:59Z", FromUnix(-1)},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The type is spelled out so that all list elements are int64_t, as the loop needs one common
  // type.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{120000000}, int64_t{999999999}}) {
    WallTime t = FromUnix(1797584707, ns);
    auto r = ParseRFC3339(FormatRFC3339(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, t);
  }
}

// Every RFC 3339 year is held exactly in seconds; as a WallTime (64-bit
// nanoseconds) only the years it spans convert, others are an error instead
// of a wrapped value.
TEST(RFC3339, FarYearsAreExactOrAnErrorNeverWrapped) {
  struct Case {
    const char* in;
    int64_t seconds;
    int32_t nanos;
    bool wall;  // a WallTime holds it
  };
  // The 64-bit nanosecond range ends about 9223372036.85 seconds on either side of 1970. Hence
  // -9223372037 is out while -9223372035 is in, and likewise 9223372037 is out. In the second row
  // the offset moves the time an hour before year 0 in UTC, to -62167222800, and the exact form
  // still holds it.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200, 0, false},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0, false},
      {"1000-01-01T00:00:00Z", -30610224000, 0, false},
      {"1677-09-21T00:12:43Z", -9223372037, 0, false},
      {"1677-09-21T00:12:45Z", -9223372035, 0, true},
      {"2262-04-11T23:47:15.5Z", 9223372035, 500000000, true},
      {"2262-04-11T23:47:17Z", 9223372037, 0, false},
      {"2300-01-01T00:00:00Z", 10413792000, 0, false},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The exact parser must accept every row; only the narrower type may refuse, and then with an
    // error.
    auto exact = ParseRFC3339Exact(c.in);
    ASSERT_TRUE(exact.ok()) << exact.err().Text();
    EXPECT_EQ(exact->seconds, c.seconds);
    EXPECT_EQ(exact->nanos, c.nanos);
    auto wall = ParseRFC3339(c.in);
    if (c.wall) {
      ASSERT_TRUE(wall.ok()) << wall.err().Text();
      // Where both types can hold the time, they must agree in value and in written form.
      EXPECT_EQ(UnixTime::From(*wall), *exact);
      EXPECT_EQ(FormatRFC3339(*wall), FormatRFC3339(*exact));
    } else {
      ASSERT_FALSE(wall.ok());
      EXPECT_EQ(wall.err().Text(), "parsing time " + Quote(c.in) + ": out of range");
    }
  }
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Exact("9999-12-31T23:59:59.999999999Z")),
            "9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339Exact("1000-01-01T00:00:00Z")), "1000-01-01T00:00:00Z");
  // Years outside the nanosecond range still sort correctly against the present. A wrapped value
  // could land on the wrong side.
  EXPECT_LT(*ParseRFC3339Exact("1000-01-01T00:00:00Z"), UnixTime::From(WallClock::now()));
  EXPECT_GT(*ParseRFC3339Exact("2300-01-01T00:00:00Z"), UnixTime::From(WallClock::now()));
  // Nanoseconds stay non-negative: half a second before the epoch is -1 second plus 500000000, not
  // 0 seconds minus 500000000.
  EXPECT_EQ(UnixTime::From(FromUnix(-1, 500000000)), (UnixTime{-1, 500000000}));
}

TEST(RFC3339, ParseRejectsInvalid) {
  // The rows cover missing parts and a wrong separator, days that do not exist in their month,
  // values beyond the clock such as hour 24 or second 60, an empty fraction, and offsets that lack
  // the colon, lack the minutes or reach 24 hours. 2026 and 2100 are not leap years, so February
  // 29 fails in both.
  for (const char* in : {"",
                         "2026-12-18",
                         "2026-12-18T09:05:07",
                         "2026-12-18 09:05:07Z",
                         "2026-02-29T00:00:00Z",
                         "2100-02-29T00:00:00Z",
                         "2026-04-31T00:00:00Z",
                         "2026-13-01T00:00:00Z",
                         "2026-00-01T00:00:00Z",
                         "2026-12-00T00:00:00Z",
                         "2026-12-18T24:00:00Z",
                         "2026-12-18T09:60:00Z",
                         "2026-12-18T09:05:60Z",
                         "2026-12-18T09:05:07.Z",
                         "2026-12-18T09:05:07+0100",
                         "2026-12-18T09:05:07+01",
                         "2026-12-18T09:05:07+24:00",
                         "2026-12-18T09:05:07Zjunk",
                         "26-12-18T09:05:07Z",
                         "2026-12-18T9:05:07Z",
                         "2026-1a-18T09:05:07Z"}) {
    auto r = ParseRFC3339(in);
    EXPECT_FALSE(r.ok()) << in;
    // The error may be read only from a failed result. The guard lets the loop go on with the
    // other inputs if one is wrongly accepted.
    if (!r.ok()) {
      EXPECT_NE(r.err().Text().find(Quote(in)), std::string::npos);
    }
  }
}

TEST(StringHelpers, CaseAndAffixes) {
  EXPECT_EQ(ToLower("Content-TYPE"), "content-type");
  EXPECT_TRUE(EqualFold("Device_ID", "device_id"));
  // Equal beginnings are not enough; the lengths must match too.
  EXPECT_FALSE(EqualFold("device", "devices"));
  EXPECT_TRUE(HasPrefix("brindlemark-connect://", "brindlemark"));
  // An affix longer than the text is simply not found, which also means that no bytes outside the
  // text may be read.
  EXPECT_FALSE(HasPrefix("a", "ab"));
  EXPECT_TRUE(HasSuffix("devices.json", ".json"));
  EXPECT_FALSE(HasSuffix("n", "json"));
  // The length is explicit because the first byte is zero. Each byte gives two digits, so the zero
  // byte is written as "00" and not as "0".
  EXPECT_EQ(HexLower(std::string("\x00\xab\xff", 3)), "00abff");
}

}  // namespace
}  // namespace brm
