// Text helpers with the exact behaviour the program's messages rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace brm {

// Go's %q of a string: double quotes, backslash escapes (\a \b \f \n \r \t
// \v \\ \"), other control bytes as \x.., bytes that are not valid UTF-8 as
// \x.., non-printable runes as \u.... or \U........; printable UTF-8 kept.
std::string Quote(std::string_view s);

// Go's duration text: "1m30s", "100ms", "1.5s", "0s", "1h0m0s", "-2µs".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: an optional sign, then one or more number+unit
// (ns, us, µs, μs, ms, s, m, h), fractions allowed; "0" alone is allowed.
// Errors read `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// Decimal 64-bit integer with an optional sign; the whole text, no spaces.
// Errors follow strconv: `strconv.ParseInt: parsing "x": invalid syntax` and
// `... value out of range`.
Result<int64_t> ParseInt64(std::string_view s);

// RFC 3339 text of a wall-clock time in UTC ("2026-12-18T09:05:07Z"), with
// fractional seconds only when the value has them (trailing zeros dropped).
std::string FormatRFC3339(WallTime t);
std::string FormatRFC3339(UnixTime t);
// Parses RFC 3339 with optional fraction (digits past nanoseconds are
// dropped) and a "Z" or ±hh:mm offset; every year from 0000 to 9999 is held
// exactly.
Result<UnixTime> ParseRFC3339Exact(std::string_view s);
// The same as a WallTime: a time outside the years a WallTime spans (about
// 1678 to 2261) is the error `parsing time "x": out of range`.
Result<WallTime> ParseRFC3339(std::string_view s);

// ASCII case helpers.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Lowercase hexadecimal of bytes.
std::string HexLower(std::string_view bytes);

}  // namespace brm
