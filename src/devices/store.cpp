/*
 * Keeps devices on disk as key material, certificate and nonce under CertsDir plus one entry each
 * in the list at DevicesPath. An add checks the id and the current list, has the key backend
 * protect the PEM key, writes certificate and nonce, validates the assembled entry and rewrites
 * the list last; that write is the commit point, and failures from the Protect call up to it go
 * through cleanupPrepared. A removal runs the other way, list first and files after. Both load the
 * whole list, change it in memory and write it back.
 */
#include "devices/store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "devicekeys/secret_bytes.h"
#include "devices/files.h"
#include "devices/nonce.h"
#include "tunnelsession/validate.h"

namespace brm::devices {

namespace {

using deviceconfig::DeviceEntry;
using devicekeys::SecretBytes;

// SEC 1 (RFC 5915) DER of an EC private key.
Result<SecretBytes> marshalECPrivateKey(const net::PKeyPtr& key) {
  if (!key) return Error::New("private key is nil");
  if (!EVP_PKEY_is_a(key.get(), "EC")) return Error::New("x509: private key is not an ECDSA key");
  // For EC keys the type-specific form is the SEC 1 ECPrivateKey structure,
  // with the named curve and the public key.
  int len = i2d_PrivateKey(key.get(), nullptr);
  if (len <= 0) return Error::New("x509: failed to encode EC private key");
  SecretBytes der(static_cast<size_t>(len));
  // The encoder moves the pointer it is given past the bytes it wrote, so it gets a copy and der
  // keeps its own start. The first call, with a null output, only measured the length; a second
  // result that differs counts as a failure.
  unsigned char* p = der.data();
  if (i2d_PrivateKey(key.get(), &p) != len) return Error::New("x509: failed to encode EC private key");
  return der;
}

// The PEM form of `der` under `type`, as Go's pem.Encode writes it: 64
// characters per line. Built in wiped buffers only.
SecretBytes encodePEM(std::string_view type, const SecretBytes& der) {
  SecretBytes pem;
  pem.Append(fmt::format("-----BEGIN {}-----\n", type));
  // EVP_EncodeBlock turns 48 bytes into 64 characters and adds a NUL, 65 bytes in all; one byte is
  // spare.
  unsigned char line[65 + 1];
  // 48 is a multiple of 3, so padding can appear only in the last line. A DER of 121 bytes is cut
  // into 48, 48 and 25, giving lines of 64, 64 and 36 characters.
  for (size_t off = 0; off < der.size(); off += 48) {
    const size_t n = std::min<size_t>(48, der.size() - off);
    const int out = EVP_EncodeBlock(line, der.data() + off, static_cast<int>(n));
    // The returned count leaves out the NUL, so the line feed lands on it.
    line[out] = '\n';
    pem.Append(std::string_view(reinterpret_cast<const char*>(line), static_cast<size_t>(out) + 1));
  }
  // The stack buffer still holds encoded key text from the last lines and, unlike SecretBytes,
  // does not wipe itself.
  OPENSSL_cleanse(line, sizeof line);
  pem.Append(fmt::format("-----END {}-----\n", type));
  return pem;
}

// The file is replaced whole from a new Config, so callers must pass the full list: an entry left
// out here is gone from the file.
Error writeDevices(const std::string& path, const std::vector<DeviceEntry>& entries) {
  deviceconfig::Config config;
  config.Version = deviceconfig::kConfigVersion;
  config.Devices = entries;
  return writeFileAtomic(path, deviceconfig::MarshalConfig(config), kPrivateFileMode);
}

// Names and paths of a device being added. They are filled in before anything is written, so
// cleanupPrepared can run at any later point; some of the files may not exist yet.
struct PreparedFiles {
  std::string deviceID;
  std::string tenantID;
  std::string certPath;
  std::string keyPath;
  std::string kekPath;
  std::string noncePath;
};

// Undoes a half-finished add. Every step runs whatever the others did, and
// under a context of its own: the caller's may be the reason we got here.
void cleanupPrepared(const Context& ctx, const std::shared_ptr<devicekeys::Backend>& backend,
                     const PreparedFiles& files, const devicekeys::Metadata& meta) {
  devicekeys::RemoveRequest req;
  req.Ref = {files.deviceID, files.tenantID};
  req.Meta = meta;
  req.KeyPath = files.keyPath;
  (void)backend->Remove(WithoutCancel(ctx), req);
  ::unlink(files.keyPath.c_str());
  ::unlink(files.kekPath.c_str());
  ::unlink(files.certPath.c_str());
  ::unlink(files.noncePath.c_str());
}

// Builds a path next to an existing one. Removal uses it to find the nonce and KEK files beside
// the recorded key file, so they are found even when the store now has another CertsDir.
std::string siblingPath(const std::string& path, std::string_view name) {
  return JoinPath(std::filesystem::path(path).parent_path().string(), name);
}

}  // namespace

Result<Store> DefaultStore() {
  Result<std::string> dir = deviceconfig::UserConfigDir();
  if (!dir.ok()) return dir.err();
  const std::string app = JoinPath(*dir, deviceconfig::kAppDirName);
  return Store{JoinPath(app, deviceconfig::kConfigFileName), JoinPath(app, kCertsDirName)};
}

Result<std::vector<DeviceEntry>> Store::ListEntries() const {
  Result<deviceconfig::Config> config = deviceconfig::LoadConfig(DevicesPath);
  if (!config.ok()) {
    // Only a missing file counts as an empty list. If other load errors did too, the next add
    // would write back a list of one entry and lose the rest.
    if (config.err().Is(ErrNotExist)) return std::vector<DeviceEntry>{};
    return config.err();
  }
  return std::move(config->Devices);
}

Result<tunnelsession::Device> Store::AddWithKeyBackend(
    const Context& ctx, const std::shared_ptr<devicekeys::Backend>& backend, const net::PKeyPtr& privateKey,
    const enrollment::EnrollResult& result, const std::string& brokerURL, const std::string& brokerCAPath,
    const std::string& e2eCAPath, const std::string& e2eServerName, const std::string& listenAddr) const {
  if (!backend) return Error::New("device key backend is nil");
  const std::string& id = result.DeviceID;
  if (Error err = validateDeviceID(id); !err.ok()) return err;
  if (Error err = ensureCertsDir(CertsDir); !err.ok()) return Error::Wrap("mkdir certs", err);

  Result<std::vector<DeviceEntry>> listed = ListEntries();
  if (!listed.ok()) return Error::Wrap("read existing devices", listed.err());
  std::vector<DeviceEntry> entries = std::move(listed).value();
  for (const DeviceEntry& e : entries) {
    // This check must stay ahead of every cleanupPrepared call. The paths derive from the id, so
    // undoing an add for an enrolled id would delete the files of the existing device.
    if (e.DeviceID == id) return Error::New(fmt::format("device {} already enrolled", Quote(id)));
  }

  // An empty Metadata is enough to ask the backend for its name, which picks the key file's
  // ending: ".key" for plaintext, ".key.enc" otherwise.
  const bool plaintext = backend->View(devicekeys::Metadata{}).Backend == devicekeys::kBackendPlaintext;
  PreparedFiles files;
  files.deviceID = id;
  files.tenantID = result.TenantID;
  files.certPath = JoinPath(CertsDir, id + ".crt");
  files.keyPath = JoinPath(CertsDir, id + (plaintext ? ".key" : ".key.enc"));
  files.kekPath = JoinPath(CertsDir, id + ".kek.dpapi");
  files.noncePath = JoinPath(CertsDir, id + ".nonce");

  // Both encodings are wiped when they go out of scope, on every path.
  Result<SecretBytes> der = marshalECPrivateKey(privateKey);
  if (!der.ok()) return Error::Wrap("marshal key", der.err());
  const SecretBytes keyPEM = encodePEM("EC PRIVATE KEY", *der);

  devicekeys::ProtectRequest protect;
  protect.Ref = {id, result.TenantID};
  protect.KeyPEM = keyPEM.view();
  protect.KeyPath = files.keyPath;
  protect.CertsDir = CertsDir;
  Result<devicekeys::Metadata> meta = backend->Protect(ctx, protect);
  if (!meta.ok()) {
    // Cleanup runs although Protect failed, in case it left something at these paths. It returned
    // no metadata, so an empty one is passed.
    cleanupPrepared(ctx, backend, files, devicekeys::Metadata{});
    return Error::Wrap("protect device key", meta.err());
  }

  std::string certContent = result.DeviceCertPEM;
  if (!result.IntermediateChainPEM.empty()) {
    // The device's own certificate comes first, then the intermediates, the order TLS expects. The
    // line feed keeps the END and BEGIN lines apart when the first PEM has no final line end.
    certContent += '\n';
    certContent += result.IntermediateChainPEM;
  }
  if (Error err = writeFileAtomic(files.certPath, certContent, kCertFileMode); !err.ok()) {
    cleanupPrepared(ctx, backend, files, *meta);
    return Error::Wrap("write cert", err);
  }

  Result<std::string> nonce = createNewNonce(CertsDir, id);
  if (!nonce.ok()) {
    cleanupPrepared(ctx, backend, files, *meta);
    return Error::Wrap("write nonce", nonce.err());
  }

  DeviceEntry entry;
  entry.DeviceID = id;
  entry.TenantID = result.TenantID;
  entry.TenantDisplayName = result.TenantID + kTenantDisplaySuffix;
  entry.BrokerURL = brokerURL;
  entry.BrokerCAPath = brokerCAPath;
  entry.DeviceCertPath = files.certPath;
  entry.DeviceKeyPath = files.keyPath;
  entry.E2ECAPath = e2eCAPath;
  entry.E2EServerName = e2eServerName;
  entry.ListenAddr = listenAddr;
  entry.KeyProtection = meta->Backend;
  entry.KeyProtectionFormat = meta->Format;

  Result<tunnelsession::Device> device = tunnelsession::ValidateDevice(entry.TunnelDevice());
  if (!device.ok()) {
    cleanupPrepared(ctx, backend, files, *meta);
    return device.err();
  }
  // Copies the normalised values over the Device part of the entry, so the file and the caller get
  // the same ones. Members that DeviceEntry adds itself keep what was set above.
  static_cast<tunnelsession::Device&>(entry) = *device;

  entries.push_back(entry);
  // Until this write succeeds no entry names the new files, so they can still be deleted on
  // failure.
  if (Error err = writeDevices(DevicesPath, entries); !err.ok()) {
    cleanupPrepared(ctx, backend, files, *meta);
    return err;
  }
  return device;
}

Result<tunnelsession::Device> Store::Add(const net::PKeyPtr& privateKey,
                                         const enrollment::EnrollResult& result, const std::string& brokerURL,
                                         const std::string& brokerCAPath, const std::string& e2eCAPath,
                                         const std::string& e2eServerName,
                                         const std::string& listenAddr) const {
  return AddWithKeyBackend(Context::Background(), devicekeys::NewPlaintextBackend(), privateKey, result,
                           brokerURL, brokerCAPath, e2eCAPath, e2eServerName, listenAddr);
}

Error Store::RemoveWithContext(const Context& ctx, const std::string& deviceID) const {
  if (Error err = validateDeviceID(deviceID); !err.ok()) return err;
  Result<std::vector<DeviceEntry>> listed = ListEntries();
  if (!listed.ok()) return Error::Wrap("read existing devices", listed.err());

  std::vector<DeviceEntry> remaining;
  std::optional<DeviceEntry> removed;
  for (DeviceEntry& e : *listed) {
    // The match is on exact text: of the UUID spellings validateDeviceID accepts, only the one
    // stored in the entry is found.
    if (e.DeviceID != deviceID) {
      remaining.push_back(std::move(e));
    } else {
      removed = std::move(e);
    }
  }
  if (!removed) return Error::New(fmt::format("device {} not found", Quote(deviceID)));

  // The entry goes first: a crash after this leaves orphan files, never an
  // entry pointing at missing key material.
  if (Error err = writeDevices(DevicesPath, remaining); !err.ok()) return err;

  Result<std::shared_ptr<devicekeys::Backend>> backend =
      devicekeys::BackendForMetadata(removed->KeyProtection, removed->KeyProtectionFormat);
  // From here on failures are logged, not returned. The entry is already gone, so a second attempt
  // would end in "not found"; the unlinks below run in either case.
  if (!backend.ok()) {
    Logf("device_key_backend_cleanup_skipped device_id={} err={}", deviceID, backend.err().Text());
  } else {
    devicekeys::RemoveRequest req;
    req.Ref = {deviceID, removed->TenantID};
    req.Meta = removed->Metadata();
    req.KeyPath = removed->DeviceKeyPath;
    if (Error err = (*backend)->Remove(ctx, req); !err.ok())
      Logf("device_key_cleanup_failed device_id={} err={}", deviceID, err.Text());
  }

  ::unlink(removed->DeviceCertPath.c_str());
  ::unlink(removed->DeviceKeyPath.c_str());
  ::unlink(siblingPath(removed->DeviceKeyPath, deviceID + ".nonce").c_str());
  ::unlink(siblingPath(removed->DeviceKeyPath, deviceID + ".kek.dpapi").c_str());
  // Unlink results are ignored, since a file may be absent or already removed by the backend.
  return {};
}

Error Store::Remove(const std::string& deviceID) const {
  return RemoveWithContext(Context::Background(), deviceID);
}

}  // namespace brm::devices
