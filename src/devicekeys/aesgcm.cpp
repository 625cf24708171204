/*
 * Keeps a private key's PEM in a small JSON file, encrypted with AES-256-GCM under a 32-byte key
 * that the caller supplies. Writing draws a fresh nonce, seals the text with the device and tenant
 * as associated data, encodes nonce and ciphertext as base64url and replaces the file. Reading
 * undoes these steps in reverse and checks version and nonce length before it decrypts. Both
 * directions must build the same associated data, or the tag does not verify. The cipher helpers
 * return plain errors, which the two file functions wrap into a KeyError with a code and the
 * backend's name.
 */
#include "devicekeys/aesgcm.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/strings.h"
#include "devicekeys/errors.h"
#include "devicekeys/files.h"

namespace brm::devicekeys {

namespace {

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, ctxFree>;

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Error sslError(std::string_view what) { return Error::New(fmt::format("aes-gcm: {} failed", what)); }

// Sets up AES-256-GCM with the standard 12-byte nonce.
Result<cipherCtx> newGCM(std::string_view key, std::string_view nonce, bool encrypt) {
  // OpenSSL takes key and nonce as bare pointers without lengths, so a shorter view would be read
  // past its end. Twelve bytes is also GCM's default nonce length, so no separate length call is
  // needed.
  if (key.size() != kKEKSize) return Error::New(fmt::format("invalid KEK length {}", key.size()));
  if (nonce.size() != kGCMNonceSize) return Error::New(fmt::format("invalid nonce length {}", nonce.size()));
  cipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return sslError("cipher allocation");
  int ok = encrypt ? EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce))
                   : EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce));
  if (ok != 1) return sslError("cipher setup");
  return c;
}

// A missing key reads as "", like an absent field of a decoded record; a
// value of another type is malformed.
bool stringField(const nlohmann::json& j, const char* key, std::string& out) {
  // An explicit null counts as missing: out keeps the caller's value and the result is true. Only
  // a present value of another type, such as 5, gives false.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The zero bytes keep the field borders: device "ab" with tenant "c" and device "a" with tenant
// "bc" give different labels, where plain joining would give "abc" for both. This holds as long as
// no field contains a zero byte itself.
std::string BindingLabel(std::string_view label, std::string_view version, std::string_view deviceID,
                         std::string_view tenantID) {
  std::string out;
  out.reserve(label.size() + version.size() + deviceID.size() + tenantID.size() + 3);
  out.append(label).push_back('\0');
  out.append(version).push_back('\0');
  out.append(deviceID).push_back('\0');
  out.append(tenantID);
  return out;
}

Result<SecretBytes> RandomBytes(size_t n) {
  SecretBytes b(n);
  // Zero bytes need no random source, so n == 0 returns an empty buffer without calling
  // RAND_bytes.
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) return Error::New("crypto/rand: read failed");
  return b;
}

// A nonce must never be used twice with the same key, as GCM then loses both secrecy and
// integrity. Nothing here can detect a repeat; the caller has to pass a fresh one.
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view plaintext) {
  auto c = newGCM(key, nonce, true);
  if (!c.ok()) return c.err();
  // GCM ciphertext is as long as its plaintext, so 100 bytes of input need 116 here, the last 16
  // for the tag.
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  // A null output pointer makes OpenSSL take the bytes as associated data, which has to go in
  // before the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(c->get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1)
    return sslError("associated data");
  int len = 0;
  if (EVP_EncryptUpdate(c->get(), dst, &len, u8(plaintext), static_cast<int>(plaintext.size())) != 1)
    return sslError("encryption");
  int fin = 0;
  if (EVP_EncryptFinal_ex(c->get(), dst + len, &fin) != 1) return sslError("encryption");
  len += fin;
  // The tag can be fetched only after the final call has completed it.
  if (EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize, dst + len) != 1)
    return sslError("tag");
  out.resize(static_cast<size_t>(len) + kGCMTagSize);
  return out;
}

Result<SecretBytes> OpenAESGCM(std::string_view key, std::string_view nonce, std::string_view aad,
                               std::string_view sealed) {
  // Anything shorter cannot hold a tag, and the subtraction below would wrap around. Exactly 16
  // bytes is valid and means an empty plaintext.
  if (sealed.size() < kGCMTagSize) return ErrAuthentication;
  auto c = newGCM(key, nonce, false);
  if (!c.ok()) return c.err();
  std::string_view body = sealed.substr(0, sealed.size() - kGCMTagSize);
  std::string tag(sealed.substr(body.size()));
  // The extra byte keeps the buffer from being empty when the body is, since a null output pointer
  // would turn the input into associated data. Truncate cuts it off at the end.
  SecretBytes out(body.size() + 1);
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(c->get(), nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1)
    return sslError("associated data");
  int len = 0;
  if (EVP_DecryptUpdate(c->get(), out.data(), &len, u8(body), static_cast<int>(body.size())) != 1)
    return ErrAuthentication;
  // The expected tag must be set before the final call, which does the comparing. Until that
  // succeeds the bytes in out are unverified and must not be returned.
  if (EVP_CIPHER_CTX_ctrl(c->get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag.data()) != 1)
    return sslError("tag");
  int fin = 0;
  if (EVP_DecryptFinal_ex(c->get(), out.data() + len, &fin) != 1) return ErrAuthentication;
  out.Truncate(static_cast<size_t>(len + fin));
  return out;
}

Error WriteEncryptedKeyFile(const std::string& keyPath, std::string_view kek, std::string_view deviceID,
                            std::string_view tenantID, std::string_view plaintext,
                            const std::string& backend) {
  auto fail = [&](const char* code, Error cause) { return NewKeyError(code, backend, kOpProtect, cause); };
  if (kek.size() != kKEKSize)
    return fail(kCodeCorrupt, Error::New(fmt::format("invalid KEK length {}", kek.size())));
  auto nonce = RandomBytes(kGCMNonceSize);
  if (!nonce.ok()) return fail(kCodeNotAvailable, nonce.err());
  auto sealed = SealAESGCM(kek, nonce->view(),
                           BindingLabel(kDeviceKeyLabel, kFormatAESGCMV1, deviceID, tenantID), plaintext);
  if (!sealed.ok()) return fail(kCodeCorrupt, sealed.err());
  std::string text;
  // A JSON exception is turned into a KeyError here, so callers handle failures through the
  // returned Error.
  try {
    nlohmann::ordered_json blob;
    blob["version"] = kFormatAESGCMV1;
    blob["nonce"] = Base64URLEncode(nonce->view());
    blob["ciphertext"] = Base64URLEncode(*sealed);
    text = blob.dump();
  } catch (const std::exception& e) {
    return fail(kCodeCorrupt, Error::New(e.what()));
  }
  if (Error err = WriteFileAtomic(keyPath, text, 0600); !err.ok()) return fail(kCodeNotAvailable, err);
  return {};
}

// A wrong KEK, another device or tenant and damaged ciphertext all end as "corrupt", because GCM
// cannot tell them apart. Only a missing file gives "not_found".
Result<SecretBytes> ReadEncryptedKeyFile(const std::string& keyPath, std::string_view kek,
                                         std::string_view deviceID, std::string_view tenantID,
                                         const std::string& backend) {
  auto fail = [&](const char* code, Error cause) { return NewKeyError(code, backend, kOpLoad, cause); };
  if (kek.size() != kKEKSize)
    return fail(kCodeCorrupt, Error::New(fmt::format("invalid KEK length {}", kek.size())));
  auto file = ReadSecretFile(keyPath);
  if (!file.ok()) return fail(file.err().Is(ErrNotExist) ? kCodeNotFound : kCodeNotAvailable, file.err());

  // With exceptions switched off, a syntax error yields a discarded value, which the next line
  // tests.
  nlohmann::json j = nlohmann::json::parse(file->view(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(kCodeCorrupt, Error::New("malformed key file JSON"));
  std::string version, nonceText, ciphertextText;
  if (!stringField(j, "version", version) || !stringField(j, "nonce", nonceText) ||
      !stringField(j, "ciphertext", ciphertextText)) {
    return fail(kCodeCorrupt, Error::New("malformed key file JSON"));
  }
  // An absent version is still empty at this point and is rejected here too.
  if (version != kFormatAESGCMV1)
    return fail(kCodeCorrupt, Error::New(fmt::format("unsupported blob version {}", Quote(version))));
  auto nonce = Base64URLDecode(nonceText);
  if (!nonce.ok()) return fail(kCodeCorrupt, nonce.err());
  if (nonce->size() != kGCMNonceSize)
    return fail(kCodeCorrupt, Error::New(fmt::format("invalid nonce length {}", nonce->size())));
  auto sealed = Base64URLDecode(ciphertextText);
  if (!sealed.ok()) return fail(kCodeCorrupt, sealed.err());
  auto plain =
      OpenAESGCM(kek, *nonce, BindingLabel(kDeviceKeyLabel, kFormatAESGCMV1, deviceID, tenantID), *sealed);
  if (!plain.ok()) return fail(kCodeCorrupt, plain.err());
  return std::move(plain).value();
}

}  // namespace brm::devicekeys
