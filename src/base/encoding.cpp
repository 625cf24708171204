/*
 * Turns bytes into Base64 text and back, and 16-byte UUIDs into and out of their text forms. Both
 * encoders share one loop and differ only in alphabet and padding; decoding takes the URL-safe
 * alphabet alone. UUID parsing picks the form by the length of the text, strips any wrapper and
 * then reads hex pairs at fixed offsets. No state is kept between calls: bad input comes back as
 * an error, while a failing random source ends the process.
 */
#include "base/encoding.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace brm {

namespace {
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every started group of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8, exact
  // with padding and a little too much without.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through uint8_t matters where char is signed: byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and spill into its neighbours in v.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One byte left over fills two characters, 6 bits and then 2 bits followed by zeros: 'M' (0x4D)
  // becomes "TQ", plus "==" when padded.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
std::string Base64StdEncode(std::string_view data) { return Encode(data, kStd, true); }

Result<std::string> Base64URLDecode(std::string_view text) {
  auto bad = [](size_t pos) { return Error::New(fmt::format("illegal base64 data at input byte {}", pos)); };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // acc is never cleared, as old bits just shift out at the top. bits counts the low ones not yet
  // written: for "TQ" it goes to 6, then 12, one byte leaves and 4 remain.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return bad(i);
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone trailing character carries fewer than 8 bits: no byte can end there.
  if (text.size() % 4 == 1) return bad(text.size() - 1);
  return out;
}

Result<UUID> ParseUUID(std::string_view s) {
  std::string_view body = s;
  // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces. Past the switch, body is
  // exactly 36 long, which keeps the fixed indexes in range.
  switch (s.size()) {
    case 36:
      break;
    case 45:
      if (!EqualFold(s.substr(0, 9), "urn:uuid:"))
        return Error::New("invalid urn prefix: " + Quote(s.substr(0, 9)));
      body = s.substr(9);
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return Error::New("invalid UUID format");
      body = s.substr(1, 36);
      break;
    case 32: {
      UUID id{};
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Error::New("invalid UUID format");
        id[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return id;
    }
    default:
      return Error::New(fmt::format("invalid UUID length: {}", s.size()));
  }
  if (body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-')
    return Error::New("invalid UUID format");
  // Offset of each byte's first digit; the jumps 6 to 9, 11 to 14, 16 to 19 and 21 to 24 step over
  // the hyphens.
  static const size_t pos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  UUID id{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexVal(body[pos[i]]), lo = HexVal(body[pos[i] + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid UUID format");
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string FormatUUID(const UUID& id) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
      id[14], id[15]);
}

UUID NewRandomUUID() {
  UUID id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) std::abort();
  // Sets the version and variant bits and leaves the other 122 random: 0xAB in byte 6 becomes
  // 0x4B, 0xFF in byte 8 becomes 0xBF.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace brm
