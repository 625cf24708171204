// The plaintext backend: the key PEM as a private file. Only ever chosen on
// explicit opt-in (BRM_KEYSTORE_ALLOW_PLAINTEXT) or for devices recorded so.
#include "devicekeys/backend.h"
#include "devicekeys/files.h"

namespace brm::devicekeys {

namespace {

// Holds no state: each call works only from the paths and metadata in its request, and file errors
// are turned into key errors that keep their cause.
class plaintextBackend final : public Backend {
 public:
  Result<SecretBytes> Load(const Context&, const LoadRequest& req) override {
    // Backend and format must both match the pair Protect returns, so a record made by another
    // backend is refused before the file is opened.
    if (req.Meta != Metadata{kBackendPlaintext, kFormatPlainPEM})
      return NewKeyError(kCodeUnsupported, kBackendPlaintext, kOpLoad);
    auto pem = ReadSecretFile(req.KeyPath);
    if (!pem.ok()) {
      // Only a missing file counts as not found; a permission error, for example, becomes not
      // available.
      return NewKeyError(pem.err().Is(ErrNotExist) ? kCodeNotFound : kCodeNotAvailable, kBackendPlaintext,
                         kOpLoad, pem.err());
    }
    return std::move(pem).value();
  }

  Error Probe(const Context&, const DeviceRef&) override { return {}; }

  Result<Metadata> Protect(const Context&, const ProtectRequest& req) override {
    if (Error err = WriteFileAtomic(req.KeyPath, req.KeyPEM, 0600); !err.ok())
      return NewKeyError(kCodeNotAvailable, kBackendPlaintext, kOpProtect, err);
    return Metadata{kBackendPlaintext, kFormatPlainPEM};
  }

  Error Remove(const Context&, const RemoveRequest& req) override {
    Error err = RemoveFile(req.KeyPath);
    // A file that is already gone counts as removed, so Remove can be repeated.
    if (!err.ok() && !err.Is(ErrNotExist))
      return NewKeyError(kCodeNotAvailable, kBackendPlaintext, kOpRemove, err);
    return {};
  }

  ProtectionView View(const Metadata& m) const override { return {kBackendPlaintext, m.Format, true}; }
};

}  // namespace

std::shared_ptr<Backend> NewPlaintextBackend() { return std::make_shared<plaintextBackend>(); }

}  // namespace brm::devicekeys
