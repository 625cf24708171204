// Host/port splitting and IP literals, with the platform's error texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brm::net {

struct HostPort {
  std::string host;
  std::string port;
};
// Go's net.SplitHostPort: "[::1]:80" → ("::1", "80"). Errors read
// "address X: missing port in address", "address X: too many colons in address",
// "address X: missing ']' in address", "address X: unexpected '[' in address", ...
Result<HostPort> SplitHostPort(std::string_view hostport);
// Brackets IPv6 hosts: ("::1", "80") → "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address (IPv4 stored as IPv4-mapped IPv6).
struct IP {
  std::array<uint8_t, 16> bytes{};
  bool is_v4 = false;  // written in dotted form when formatted
  bool IsLoopback() const;
  bool IsUnspecified() const;
  std::string String() const;
  bool operator==(const IP& o) const { return bytes == o.bytes; }
};
// Dotted IPv4 or IPv6 text (no zone, no brackets); nullopt if not a literal.
std::optional<IP> ParseIP(std::string_view text);

}  // namespace brm::net
