/*
 * Reads, checks and writes the JSON lines that precede relayed bytes; ParseClassPreface expects a
 * line as ReadLine returns it, with the LF already removed.
 */
#include "devstack/lines.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace brm::devstack {

Result<std::string> ReadLine(net::Conn& conn, size_t limit, Duration timeout) {
  // One deadline covers the whole line, so slow single bytes do not extend it. Each way out clears
  // it, or it would cut off later reads of the stream.
  conn.SetReadDeadline(Now() + timeout);
  std::string line;
  uint8_t b = 0;
  for (;;) {
    net::IOResult r = conn.Read(std::span<uint8_t>(&b, 1));
    if (r.n == 1) {
      if (b == '\n') break;
      // LF is tested first, so with limit 4 "abcd" plus LF passes and a fifth byte fails.
      if (line.size() >= limit) {
        conn.SetReadDeadline(std::nullopt);
        return Error::New(fmt::format("line longer than {} bytes", limit));
      }
      line.push_back(static_cast<char>(b));
      continue;
    }
    if (!r.err.ok()) {
      conn.SetReadDeadline(std::nullopt);
      // An end before the first byte stays ErrEOF, distinct from a cut line.
      if (r.err.Is(ErrEOF) && !line.empty()) return Error::New("line cut off by end of stream");
      return r.err;
    }
  }
  conn.SetReadDeadline(std::nullopt);
  return line;
}

Error WriteStatusLine(net::Conn& conn, std::string_view status, std::string_view reason) {
  JSON obj = JSON::object();
  obj["v"] = 1;
  obj["status"] = std::string(status);
  obj["reason"] = std::string(reason);
  return net::WriteString(conn, obj.dump() + "\n").err;
}

Result<std::string> ParseClassPreface(std::string_view line) {
  std::string cls;
  JSONObjectDecoder dec;
  dec.RejectNull().Field("class", &cls, true);
  JSONReadOptions ropts;
  ropts.max_depth = 2;
  if (Error err = DecodeJSONObject(line, ropts, dec); !err.ok()) return Error::Wrap("class preface", err);
  if (cls != "session" && cls != "credential_grade" && cls != "native_ssh_v1") {
    return Error::New(fmt::format("class preface: unknown class {}", Quote(cls)));
  }
  // Rebuilding the text and comparing refuses spaces, escapes and extra fields that the JSON
  // decoder might accept.
  if (line != fmt::format("{{\"class\":\"{}\"}}", cls)) {
    return Error::New(fmt::format("class preface: not in compact form: {}", Quote(line)));
  }
  return cls;
}

}  // namespace brm::devstack
