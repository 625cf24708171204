/*
 * Turns values into message text and reads such text back: quoted strings, durations, integers,
 * RFC 3339 times and hexadecimal, with a few byte-wise comparisons. Both quoting routines walk
 * their input through DecodeRune, whose length 0 marks a broken sequence that they step over by
 * one byte. The parsers return a Result and quote the whole input in the error, even after
 * consuming part of it. RFC 3339 conversions work on UnixTime with whole-day arithmetic, and the
 * WallTime forms convert before or after that.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>

namespace brm {

namespace {

// Decodes one UTF-8 sequence; returns the rune and its length, or length 0
// for an invalid sequence.
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  // min is the smallest value that needs n bytes; without it the overlong pair C0 80 would pass as
  // rune 0.
  uint32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, because b(k) reads without a bounds check.
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates: ED A0 80 decodes to
  // 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Runes outside the printable classes (letters, marks, numbers, punctuation,
// symbols, ASCII space) for the ranges that matter in practice.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;      // C1 controls, no-break space
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x0600 && r <= 0x0605) return false;  // format characters
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x08E2 || r == 0x180E) return false;
  if (r == 0x1680) return false;                 // ogham space mark
  if (r >= 0xFFF0 && r <= 0xFFF8) return false;  // unassigned
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width, marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  return true;
}

// Peels digits from the low end, so trailing zeros come first and are skipped until print turns
// true; the rest is written in reverse. With v = 1500 and prec = 3 it appends ".5" and leaves rest
// = 1.
void AppendFrac(std::string& out, uint64_t v, int prec, uint64_t& rest) {
  // Writes the fractional digits of v (prec digits), trimming trailing zeros.
  char digits[20];
  bool print = false;
  int n = 0;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out.push_back('.');
    for (int i = n - 1; i >= 0; --i) out.push_back(digits[i]);
  }
  rest = v;
}

// The time package's own quoting in its error texts: not %q, but every byte
// of a non-ASCII or control rune as \x.., and only '"' and '\\' escaped.
std::string TimeQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // For an invalid sequence r is 0, so with n set to 1 the byte takes the \x branch: 0xFF
    // becomes \xff.
    if (n == 0) n = 1;
    if (r >= 0x80 || r < 0x20 || n > 1) {
      for (size_t j = 0; j < n; ++j) {
        auto c = static_cast<uint8_t>(s[i + j]);
        out += "\\x";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    } else {
      if (r == '"' || r == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(r));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 0) {
      auto c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (IsPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(hex[r >> 4]);
          out.push_back(hex[r & 15]);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating INT64_MIN directly would overflow; v + 1 is negated first and the 1 is added back
  // unsigned, which gives 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string body;
  if (u < 1000000000ULL) {
    uint64_t rest = 0;
    std::string frac;
    const char* unit;
    if (u < 1000ULL) {
      body = std::to_string(u) + "ns";
    } else {
      if (u < 1000000ULL) {
        AppendFrac(frac, u, 3, rest);
        unit = "µs";
      } else {
        AppendFrac(frac, u, 6, rest);
        unit = "ms";
      }
      body = std::to_string(rest) + frac + unit;
    }
  } else {
    std::string frac;
    uint64_t secs = 0;
    AppendFrac(frac, u, 9, secs);
    // Built from the right: 90500000000 ns gives secs = 90 and frac = ".5", so tail starts as
    // "30.5s" and becomes "1m30.5s".
    std::string tail = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      tail = std::to_string(mins % 60) + "m" + tail;
      uint64_t hours = mins / 60;
      if (hours > 0) tail = std::to_string(hours) + "h" + tail;
    }
    body = tail;
  }
  return neg ? "-" + body : body;
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" pass as well; any other number needs a
  // unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds with an overflow check against 2^63.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + 1;
  uint64_t total = 0;
  // Each pass consumes one number and its unit. Units may repeat and come in any order: "1s1h" is
  // 3601 seconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Up to this bound whole * 10 + 9 still fits. The flag is needed because a wrapped value
      // could land below limit again.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow || whole > limit) return invalid();
    bool pre = i > 0;
    uint64_t frac = 0;
    // scale stays at ten to the power of the digits kept in frac: ".250" gives frac = 250 and
    // scale = 1000.
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      // Digits beyond what fits in 63 bits are dropped, as Go does.
      bool frac_overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!frac_overflow) {
          if (frac > static_cast<uint64_t>(INT64_MAX) / 10) {
            frac_overflow = true;
          } else {
            uint64_t y = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            if (y > limit) {
              frac_overflow = true;
            } else {
              frac = y;
              scale *= 10;
            }
          }
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or dot, so a space or sign becomes part of it: "1 s" fails
    // with the unknown unit " s".
    size_t ustart = i;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    std::string_view unit = s.substr(ustart, i - ustart);
    if (unit.empty()) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1000ULL;
    } else if (unit == "ms") {
      mult = 1000000ULL;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(unit) + " in duration " + TimeQuote(orig));
    }
    // Checked by division before multiplying, so the product can neither wrap nor exceed limit.
    if (whole > limit / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // For "1.5s", frac = 5 and scale = 10 add 5 * 100000000 to the 1000000000 already in v. The
      // cast truncates, so "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > limit) return invalid();
    }
    total += v;
    if (total > limit) return invalid();
    s.remove_prefix(i);
  }
  // The loop admits 2^63 because a negative duration can hold it; without a minus sign it is one
  // too many.
  if (!neg && total > static_cast<uint64_t>(INT64_MAX)) return invalid();
  int64_t signed_total = neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration(signed_total);
}

Result<int64_t> ParseInt64(std::string_view s) {
  auto fail = [&](const char* why) {
    return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": " + why);
  };
  if (s.empty()) return fail("invalid syntax");
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  // Like strconv: a syntax error at the first bad character, a range error
  // as soon as the digits overflow 64 unsigned bits, even if bad characters
  // follow; the signed range is checked at the end.
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    // Two tests are needed: v = UINT64_MAX / 10 passes this one, and a last digit of 6 to 9 then
    // wraps next below v * 10, which the second catches.
    if (v > UINT64_MAX / 10) return fail("value out of range");
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next < v * 10) return fail("value out of range");
    v = next;
  }
  const uint64_t max_pos = static_cast<uint64_t>(INT64_MAX);
  // The negative side reaches one further, so "-9223372036854775808" is accepted and the same
  // digits without the sign are not.
  if ((!neg && v > max_pos) || (neg && v > max_pos + 1)) return fail("value out of range");
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string FormatRFC3339(WallTime t) { return FormatRFC3339(UnixTime::From(t)); }

std::string FormatRFC3339(UnixTime t) {
  // Civil from days (proleptic Gregorian), by hand: the C library's gmtime
  // covers only part of the years on some systems (Windows: 1970 to 3000).
  int64_t days = t.seconds / 86400;
  int64_t rem = t.seconds % 86400;
  // Division truncates toward zero, so a time before 1970 needs a step down: seconds = -1 gives
  // rem = 86399 and days = -1, which prints 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts from 1 March of year 0, so that a leap day ends its year, in eras of 400 years or
  // 146097 days. For 1970-01-01, z = 719468 gives era = 4, doe = 135080, yoe = 369, doy = 306 and
  // mp = 10, hence day 1, month 1, year 369 + 1600 + 1.
  const int64_t z = days + 719468;
  // Subtracting 146096 makes the division round down for negative z, which keeps doe within 0 to
  // 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (t.nanos != 0) {
    // Padded to nine digits before trimming, since leading zeros count: 5000000 becomes ".005".
    std::string f = fmt::format("{:09}", t.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z";
  return out;
}

Result<UnixTime> ParseRFC3339Exact(std::string_view s) {
  auto fail = [&] { return Error::New("parsing time " + Quote(s) + ": not RFC 3339"); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return fail();
  }
  // The month range must be checked before mdays[M - 1] is read. A leap second written as 60 is
  // refused.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return fail();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table gives February 29 days, so this test decides the 29th: 2000 is a leap year, 1900 is
  // not.
  bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  if (D > mdays[M - 1] || (M == 2 && D == 29 && !leap)) return fail();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Value of the next digit in nanoseconds: ".5" adds 500000000. After nine digits it is 0, so
    // further ones are consumed without effect.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 ||
        om > 59)
      return fail();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  // Days from civil (proleptic Gregorian).
  int y = Y - (M <= 2 ? 1 : 0);
  // For January or February of year 0, y is -1; subtracting 399 rounds the era down to -1, so yoe
  // is 399 and not negative.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  // offset is local time minus UTC, so it is subtracted: 12:00 at +02:00 is 43200 - 7200, or 10:00
  // UTC.
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  return UnixTime{secs, static_cast<int32_t>(frac_ns)};
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto exact = ParseRFC3339Exact(s);
  if (!exact.ok()) return exact.err();
  std::optional<WallTime> t = exact->ToWallTime();
  if (!t) return Error::New("parsing time " + Quote(s) + ": out of range");
  return *t;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, and bytes from
  // 0x80 up can be negative as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first, otherwise the subtraction wraps and substr throws.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string HexLower(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace brm
