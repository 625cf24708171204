#include "net/addr.h"

#include <fmt/format.h>

namespace brm::net {

namespace {

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      v = v * 10 + (s[pos] - '0');
      ++pos;
      if (pos - start > 3 || v > 255) return std::nullopt;
    }
    if (pos == start) return std::nullopt;
    // Leading zeros are rejected: some systems read them as octal.
    if (pos - start > 1 && s[start] == '0') return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && HexVal(s[n]) >= 0) {
      v = v * 16 + HexVal(s[n]);
      ++n;
      if (n > 4) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      // A trailing IPv4 part fills the last four bytes.
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(v >> 8);
    ip[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - static_cast<int>(i);
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // "::" must stand for at least one group of zeros.
    return std::nullopt;
  }
  return ip;
}

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  HostPort out;
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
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
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseIPv4(text);
    if (!v4) return std::nullopt;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i) ip.bytes[12 + i] = (*v4)[i];
    ip.is_v4 = true;
    return ip;
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  ip.bytes = *v6;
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
      if (g - start > best_len) {
        best = start;
        best_len = g - start;
      }
    } else {
      ++g;
    }
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", (bytes[2 * g] << 8) | bytes[2 * g + 1]);
  }
  return out;
}

}  // namespace brm::net
