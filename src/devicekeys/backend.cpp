/*
 * Picks the backend that protects a device key, either from the name and format recorded for the
 * device or from the operating system at enrollment. When neither fits, the caller gets an
 * "unsupported" error or a backend that answers its key operations with one.
 */
#include "devicekeys/backend.h"

namespace brm::devicekeys {

namespace {

class unsupportedBackend final : public Backend {
 public:
  explicit unsupportedBackend(std::string name) : name_(std::move(name)) {}

  Result<SecretBytes> Load(const Context&, const LoadRequest&) override {
    return NewKeyError(kCodeUnsupported, name_, kOpLoad);
  }
  Error Probe(const Context&, const DeviceRef&) override {
    return NewKeyError(kCodeUnsupported, name_, kOpProbe);
  }
  Result<Metadata> Protect(const Context&, const ProtectRequest&) override {
    return NewKeyError(kCodeUnsupported, name_, kOpProtect);
  }
  Error Remove(const Context&, const RemoveRequest&) override {
    return NewKeyError(kCodeUnsupported, name_, kOpRemove);
  }
  ProtectionView View(const Metadata& m) const override {
    // A backend without a name of its own shows the recorded one instead.
    return {name_.empty() ? m.Backend : name_, m.Format, false};
  }

 private:
  std::string name_;
};

}  // namespace

nlohmann::ordered_json ProtectionView::ToJSON() const {
  nlohmann::ordered_json j;
  j["key_protection"] = Backend;
  if (!Format.empty()) j["key_protection_format"] = Format;
  j["key_unprotected"] = Unprotected;
  return j;
}

std::shared_ptr<Backend> NewUnsupportedBackend(std::string name) {
  return std::make_shared<unsupportedBackend>(std::move(name));
}

Result<std::shared_ptr<Backend>> BackendForMetadata(std::string_view backend, std::string_view format) {
  // Name and format must both match: "dpapi" with an empty format falls through to the error.
  if (backend == kBackendPlaintext && format == kFormatPlainPEM) return NewPlaintextBackend();
  if (backend == kBackendDPAPI && format == kFormatAESGCMV1) return NewDPAPIBackend();
  if (backend == kBackendSecretService && format == kFormatAESGCMV1) return NewSecretServiceBackend();
  return NewKeyError(kCodeUnsupported, std::string(backend), kOpSelect);
}

std::shared_ptr<Backend> BackendForPlatform(std::string_view os, bool allowPlaintext) {
  // Tested first, so allowing plaintext overrides the system's own backend even on Windows and
  // Linux.
  if (allowPlaintext) return NewPlaintextBackend();
  if (os == "windows") return NewDPAPIBackend();
  if (os == "linux") return NewSecretServiceBackend();
  // The empty name leaves " for <backend>" out of the error text.
  return NewUnsupportedBackend("");
}

}  // namespace brm::devicekeys
