// The one-line JSON messages in front of relayed streams: class prefaces,
// native SSH request and status lines.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "net/conn.h"

namespace brm::devstack {

// Reads up to and without the next LF, one byte at a time so that nothing
// behind the line is consumed, within `timeout`. More than `limit` bytes
// without LF, or the end of the stream before the LF, is an error.
Result<std::string> ReadLine(net::Conn& conn, size_t limit, Duration timeout);

// {"v":1,"status":...,"reason":...} and LF, in one write.
Error WriteStatusLine(net::Conn& conn, std::string_view status, std::string_view reason);

// The class named by a preface line, which must be exactly the compact
// object {"class":"<name>"} of a known class; anything else is an error
// that says what was wrong.
Result<std::string> ParseClassPreface(std::string_view line);

}  // namespace brm::devstack
