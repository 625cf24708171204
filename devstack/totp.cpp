/*
 * Makes and checks the secrets of a login: time-based codes, random tokens and password hashes,
 * plus the base32 text form of a key. A time is reduced to a step number, which HOTP turns into
 * six digits. Code and password checks both recompute the expected text and finish in SecretEqual.
 * Nothing here keeps state between calls.
 */
#include "devstack/totp.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/encoding.h"

namespace brm::devstack {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The count is not stored in the hash text, so changing it makes every password hashed before fail
// its check.
constexpr int kPBKDF2Rounds = 20000;
}  // namespace

// Bits wait in buffer until five are there; a short last group is filled with zero bits on the
// right. The byte "f" (01100110) gives 01100 and 11000, so "MY".
std::string Base32Encode(std::string_view data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : data) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Lower case, spaces and "=" padding are errors. Fewer than eight bits left at the end are dropped
// unchecked: "MY" gives "f" and two spare bits.
Result<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    const char* p = ch == '\0' ? nullptr : std::strchr(kAlphabet, ch);
    if (p == nullptr) return Error::New(fmt::format("base32: invalid character {:?}", ch));
    buffer = (buffer << 5) | static_cast<uint32_t>(p - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

std::string HOTP(std::string_view key, uint64_t counter) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte pick an offset of 0 to 15, so the four bytes read end at
  // index 18 at most, inside SHA-1's 20. The top bit is masked off to keep the number below 2^31.
  const int off = mac[len - 1] & 0x0f;
  const uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7f) << 24) |
                       (static_cast<uint32_t>(mac[off + 1]) << 16) |
                       (static_cast<uint32_t>(mac[off + 2]) << 8) | static_cast<uint32_t>(mac[off + 3]);
  return fmt::format("{:06d}", bin % 1000000);
}

std::string TOTPAt(std::string_view key, int64_t unix_seconds) {
  return HOTP(key, static_cast<uint64_t>(unix_seconds / kTOTPStep));
}

bool TOTPValid(std::string_view key, std::string_view code, WallTime now) {
  if (code.size() != 6) return false;
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  bool ok = false;
  // At second 59 this tries seconds 29, 59 and 89, which are steps 0, 1 and 2. Using |= runs all
  // three comparisons even after a match.
  for (int64_t skew : {-kTOTPStep, int64_t{0}, kTOTPStep}) ok |= SecretEqual(TOTPAt(key, t + skew), code);
  return ok;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

std::string NewSecretToken() { return Base64URLEncode(RandomBytes(32)); }

std::string HashPassword(std::string_view password) {
  const std::string salt = RandomBytes(16);
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    kPBKDF2Rounds, EVP_sha256(), sizeof key, key);
  return Base64URLEncode(salt) + "$" +
         Base64URLEncode(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
}

bool CheckPassword(const std::string& hashed, std::string_view password) {
  // "$" is not in the base64url alphabet, so the first one ends the salt.
  const size_t dollar = hashed.find('$');
  if (dollar == std::string::npos) return false;
  auto salt = Base64URLDecode(std::string_view(hashed).substr(0, dollar));
  if (!salt.ok()) return false;
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                    kPBKDF2Rounds, EVP_sha256(), sizeof key, key);
  return SecretEqual(hashed.substr(dollar + 1),
                     Base64URLEncode(std::string_view(reinterpret_cast<const char*>(key), sizeof key)));
}

bool SecretEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brm::devstack
