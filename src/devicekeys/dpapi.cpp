// The DPAPI backend: the key PEM sealed with AES-256-GCM under a random KEK,
// and the KEK protected by the user's data protection. Both files are bound
// to the device and tenant (GCM associated data, DPAPI entropy), so neither
// opens for another device even when copied.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "devicekeys/aesgcm.h"
#include "devicekeys/backend.h"
#include "devicekeys/files.h"

namespace brm::devicekeys {

namespace {

const std::string kName = kBackendDPAPI;

// The label and version differ from those of the key file, so the two bindings can never be equal
// for one device. Load must rebuild exactly the entropy used in Protect; with another device or
// tenant id Unprotect fails.
std::string kekEntropy(const DeviceRef& ref) {
  return BindingLabel(kDPAPIKEKLabel, kFormatDPAPIKEKV1, ref.DeviceID, ref.TenantID);
}

// The device id goes into the name unchanged: "d1" gives "d1.kek.dpapi".
std::string kekFileName(const DeviceRef& ref) { return ref.DeviceID + ".kek.dpapi"; }

// Holds nothing but the protector. Each call works from the ids and paths in its request, and a
// KEK lives only as long as the call that uses it.
class dpapiBackend final : public Backend {
 public:
  explicit dpapiBackend(std::shared_ptr<DataProtector> p) : protector_(std::move(p)) {}

  // Works in two stages: the KEK file beside the key file is read and unprotected, then that KEK
  // opens the key file. A failure in the second stage already comes back as a KeyError for "load".
  Result<SecretBytes> Load(const Context&, const LoadRequest& req) override {
    auto fail = [](const char* code, Error cause = {}) { return NewKeyError(code, kName, kOpLoad, cause); };
    if (req.Meta != Metadata{kBackendDPAPI, kFormatAESGCMV1}) return fail(kCodeUnsupported);

    auto file = ReadSecretFile(SiblingPath(req.KeyPath, kekFileName(req.Ref)));
    if (!file.ok()) return fail(file.err().Is(ErrNotExist) ? kCodeNotFound : kCodeNotAvailable, file.err());
    nlohmann::json j = nlohmann::json::parse(file->view(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail(kCodeCorrupt, Error::New("malformed KEK file JSON"));
    std::string version, scope, blobText;
    // Missing and null fields stay empty and are not an error yet; an empty version or scope is
    // then rejected by the check after the loop.
    for (auto [key, out] : {std::pair{"version", &version}, {"scope", &scope}, {"blob", &blobText}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) return fail(kCodeCorrupt, Error::New("malformed KEK file JSON"));
      *out = it->get<std::string>();
    }
    if (version != kFormatDPAPIKEKV1 || scope != "user")
      return fail(kCodeCorrupt, Error::New("invalid DPAPI KEK metadata"));
    auto blob = Base64URLDecode(blobText);
    if (!blob.ok()) return fail(kCodeCorrupt, blob.err());

    auto kek = protector_->Unprotect(*blob, kekEntropy(req.Ref));
    // A refusal by the data protection is reported as "denied", apart from the "corrupt" used for
    // a file whose contents are malformed.
    if (!kek.ok()) return fail(kCodeDenied, kek.err());
    return ReadEncryptedKeyFile(req.KeyPath, kek->view(), req.Ref.DeviceID, req.Ref.TenantID, kName);
  }

  // Protects a random 32-byte secret, unprotects it again and compares the two. Nothing is written
  // to disk, so there is nothing to clean up afterwards.
  Error Probe(const Context&, const DeviceRef&) override {
    // Empty ids: the probe checks the user's protection as such, before a device exists.
    auto fail = [](const char* code, Error cause = {}) { return NewKeyError(code, kName, kOpProbe, cause); };
    const std::string entropy = kekEntropy(DeviceRef{});
    auto secret = RandomBytes(kKEKSize);
    if (!secret.ok()) return fail(kCodeNotAvailable, secret.err());
    auto blob = protector_->Protect(secret->view(), entropy);
    if (!blob.ok()) return fail(kCodeDenied, blob.err());
    auto back = protector_->Unprotect(*blob, entropy);
    if (!back.ok()) return fail(kCodeDenied, back.err());
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers.
    // Its running time does not depend on where the bytes differ.
    if (back->size() != secret->size() || CRYPTO_memcmp(back->data(), secret->data(), secret->size()) != 0)
      return fail(kCodeCorrupt, Error::New("round-trip mismatch"));
    return {};
  }

  // Draws a new KEK on every call and writes its file before the key file, so a key file that was
  // written successfully has its KEK on disk already. Protecting the same device again replaces
  // the KEK, and a key file sealed under the earlier one no longer opens with it.
  Result<Metadata> Protect(const Context&, const ProtectRequest& req) override {
    auto fail = [](const char* code, Error cause = {}) {
      return NewKeyError(code, kName, kOpProtect, cause);
    };
    auto kek = RandomBytes(kKEKSize);
    if (!kek.ok()) return fail(kCodeNotAvailable, kek.err());
    auto blob = protector_->Protect(kek->view(), kekEntropy(req.Ref));
    if (!blob.ok()) return fail(kCodeDenied, blob.err());
    std::string text;
    try {
      nlohmann::ordered_json j;
      j["version"] = kFormatDPAPIKEKV1;
      j["scope"] = "user";
      j["blob"] = Base64URLEncode(*blob);
      text = j.dump();
    } catch (const std::exception& e) {
      return fail(kCodeCorrupt, Error::New(e.what()));
    }
    // Load and Remove look for the KEK file only beside the key file, so a CertsDir that is given
    // has to be the key file's own folder.
    const std::string kekPath = req.CertsDir.empty() ? SiblingPath(req.KeyPath, kekFileName(req.Ref))
                                                     : JoinPath(req.CertsDir, kekFileName(req.Ref));
    if (Error err = WriteFileAtomic(kekPath, text, 0600); !err.ok()) return fail(kCodeNotAvailable, err);
    if (Error err = WriteEncryptedKeyFile(req.KeyPath, kek->view(), req.Ref.DeviceID, req.Ref.TenantID,
                                          req.KeyPEM, kName);
        !err.ok()) {
      // A KEK without its key file is useless and must not outlive the failure.
      RemoveFile(kekPath);
      // This is already a KeyError with this backend's name and "protect", so it is not wrapped a
      // second time.
      return err;
    }
    return Metadata{kBackendDPAPI, kFormatAESGCMV1};
  }

  // The KEK goes first: once it is deleted, a key file left behind by a later failure can no
  // longer be opened. Since missing files are accepted, a removal that stopped halfway can simply
  // be repeated.
  Error Remove(const Context&, const RemoveRequest& req) override {
    auto fail = [](Error cause) { return NewKeyError(kCodeNotAvailable, kName, kOpRemove, cause); };
    if (Error err = RemoveFile(SiblingPath(req.KeyPath, kekFileName(req.Ref)));
        !err.ok() && !err.Is(ErrNotExist))
      return fail(err);
    if (Error err = RemoveFile(req.KeyPath); !err.ok() && !err.Is(ErrNotExist)) return fail(err);
    return {};
  }

  // The name is this backend's own, whatever the metadata says; only the format is taken from
  // there.
  ProtectionView View(const Metadata& m) const override { return {kBackendDPAPI, m.Format, false}; }

 private:
  std::shared_ptr<DataProtector> protector_;
};

}  // namespace

std::shared_ptr<Backend> NewDPAPIBackend(std::shared_ptr<DataProtector> protector) {
  // A caller can pass its own protector; null selects the platform's, which outside Windows fails
  // every call.
  if (!protector) protector = SystemDataProtector();
  return std::make_shared<dpapiBackend>(std::move(protector));
}

}  // namespace brm::devicekeys
