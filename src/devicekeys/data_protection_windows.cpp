// Windows Data Protection API. Compiled only on Windows; the rest of the
// package reaches it through SystemDataProtector().
#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <fmt/format.h>

#include "devicekeys/data_protection.h"

namespace brm::devicekeys {

namespace {

DATA_BLOB blobOf(std::string_view bytes) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(bytes.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return b;
}

Error lastError(const char* call) { return Error::New(fmt::format("{}: error {}", call, ::GetLastError())); }

// No description, no prompt, flags 0: the blob is bound to the current user.
class windowsProtector final : public DataProtector {
 public:
  Result<std::string> Protect(std::string_view secret, std::string_view entropy) override {
    DATA_BLOB in = blobOf(secret);
    DATA_BLOB ent = blobOf(entropy);
    DATA_BLOB out{};
    if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, 0, &out)) {
      return lastError("CryptProtectData");
    }
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::LocalFree(out.pbData);
    return blob;
  }

  Result<SecretBytes> Unprotect(std::string_view blob, std::string_view entropy) override {
    DATA_BLOB in = blobOf(blob);
    DATA_BLOB ent = blobOf(entropy);
    DATA_BLOB out{};
    if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &ent, nullptr, nullptr, 0, &out)) {
      return lastError("CryptUnprotectData");
    }
    SecretBytes secret(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    return secret;
  }
};

}  // namespace

std::shared_ptr<DataProtector> SystemDataProtector() {
  static const auto protector = std::make_shared<windowsProtector>();
  return protector;
}

}  // namespace brm::devicekeys

#endif  // _WIN32
