// Strict line and JSON functions for the one-line messages that precede raw
// SSH bytes, and the bounded phase wrapper every step of that exchange runs in.
//
// Every malformed line or object is reported with the one value ErrProtocol,
// so callers branch on identity (err.Is(ErrProtocol)) and never on text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/conn.h"

namespace brm::nativesshwire {

inline const Error ErrProtocol = Error::New("protocol_error");

// Where one member's value goes. Numbers into integer destinations must be
// integer literals in range ("1.0" and "1e0" are type mismatches); string
// arrays may not hold null entries; JSON* takes any value as it stands.
using Destination =
    std::variant<std::string*, int64_t*, int*, uint64_t*, bool*, double*, std::vector<std::string>*, JSON*>;
using Fields = std::map<std::string, Destination, std::less<>>;

// Decodes exactly one JSON object from line: valid UTF-8, an object and
// nothing but white space after it, every member named in fields and seen at
// most once, no null value, each value of its destination's type, and every
// field present unless named in optional. Any violation is ErrProtocol;
// destinations filled before a failure keep their values.
Error Object(std::string_view line, const Fields& fields,
             const std::set<std::string, std::less<>>& optional = {});

// A feature list from the broker: at most 8 entries, each valid UTF-8 of at
// most 64 bytes; otherwise ErrProtocol.
Error Features(const std::vector<std::string>& list);

// Reads one line a byte at a time (so nothing after the LF is consumed),
// reading at most limit bytes including the LF. Returns the bytes before the
// LF; a CR stays. A read error before the first byte (ErrEOF included) is
// returned as it is; end of stream after some bytes, or limit bytes without
// an LF, is ErrProtocol; other read errors are returned as they are.
Result<std::string> Line(net::Conn& reader, int limit);

// One write of all bytes; a short write without an error is ErrShortWrite.
Error Write(net::Conn& writer, std::string_view bytes);

// The time limit of one step of the exchange.
inline constexpr Duration kPhaseTimeout = 5s;

using Step = std::function<Error(const Context& ctx)>;

// Runs step within kPhaseTimeout (or ctx's earlier deadline). The
// connection's deadlines follow the step's context, and the context's end
// (time-out or cancellation) breaks a blocked read or write at once. The
// deadlines are cleared before returning, so a later phase on the same
// connection is not bounded by this one. The context's error wins over the
// step's own error (see PhaseResult).
Error Phase(const Context& ctx, net::Conn& conn, const Step& step);
// Phase with another limit; for callers and tests that need a shorter one.
Error PhaseWithin(const Context& ctx, net::Conn& conn, Duration limit, const Step& step);

// ctx's error if it has one; else context::DeadlineExceeded if ctx's
// deadline is not later than now; else err. An I/O error caused by the
// phase's own deadline is thereby reported as the deadline it really was.
Error PhaseResult(const Context& ctx, const Error& err);

// Whether s is valid UTF-8 (no overlong forms, surrogates or values beyond
// U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace brm::nativesshwire
