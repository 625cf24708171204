/*
 * Draws random bytes from OpenSSL and encodes them as text; a failed draw becomes an error, never
 * a nonce.
 */
#include "brokerstepup/bnonce.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <string_view>

#include "base/encoding.h"

namespace brm::brokerstepup {

Result<std::string> GenerateBNonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error::Wrap("brokerstepup: read random bytes", Error::New(buf));
  }
  // The explicit length matters, because the raw bytes may contain zeros.
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace brm::brokerstepup
