/*
 * Splits and joins host:port text and converts IP literals between text and a 16-byte form. IPv4
 * sits in the last four bytes behind the ::ffff prefix, so the loopback, unspecified and
 * formatting code tests for that prefix before applying IPv6 rules. SplitHostPort only cuts the
 * text: the port may be empty or not a number and the host need not be an IP, so callers must
 * check both parts.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

namespace brm::net {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  // The last colon separates the port. Finding one also proves the text is not empty, which the
  // access to hostport[0] below relies on.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The closing bracket must touch the last colon. In "[::1]:80" end is 4 and i is 5, so it
    // passes; in "[::1]:80:90" i is 8 and the colon at 5 gives the too-many-colons error.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  // j and k step over the brackets already accepted, so a second one anywhere is an error. For
  // "[::1]:80" the search for '[' starts at 1 and the search for ']' at 5.
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return AddrError(hostport, "unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return AddrError(hostport, "unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton wants a C string; an embedded NUL would end the literal early.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  IP ip;
  // Leading zeros in the dotted IPv4 parts are refused (some systems read
  // them as octal); glibc's inet_pton does so itself, Windows' does not.
  const size_t dotted = s.find(':') == std::string::npos ? 0 : s.rfind(':') + 1;
  if (s.find('.', dotted) != std::string::npos) {
    for (size_t i = dotted; i < s.size();
         i = s.find('.', i) == std::string::npos ? s.size() : s.find('.', i) + 1) {
      if (s[i] == '0' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return std::nullopt;
    }
  }
  // Like Go, a text without a colon is IPv4 only.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), &ip.bytes[12]) != 1) return std::nullopt;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    ip.is_v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

bool IP::IsLoopback() const {
  if (IsV4Mapped(bytes)) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IP::IsUnspecified() const {
  if (IsV4Mapped(bytes)) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  for (uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

std::string IP::String() const {
  if (is_v4 || IsV4Mapped(bytes)) {
    return fmt::format("{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  // The longest run of two or more zero groups becomes "::" (the first such
  // run when there are several of the same length).
  int best = -1, best_len = 0;
  for (int g = 0; g < 8;) {
    if (bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) {
      int start = g;
      while (g < 8 && bytes[2 * g] == 0 && bytes[2 * g + 1] == 0) ++g;
      // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      if (g - start > best_len) {
        best = start;
        best_len = g - start;
      }
    } else {
      ++g;
    }
  }
  // A single zero group is written as 0, not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      // The loop's own ++g skips the last group of the run. The next group then sees the trailing
      // ':' and adds no separator.
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", (bytes[2 * g] << 8) | bytes[2 * g + 1]);
  }
  return out;
}

}  // namespace brm::net
