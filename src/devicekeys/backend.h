// Pluggable protection of a device's private key at rest.
//
// A backend is chosen for the platform at enrollment (BackendForPlatform);
// its name and file format go into devices.json, and the same backend is
// selected from that record for every later load and removal
// (BackendForMetadata). Every failure is a KeyError (see errors.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "devicekeys/data_protection.h"
#include "devicekeys/errors.h"
#include "devicekeys/secret_bytes.h"

namespace brm::devicekeys {

struct ProtectRequest {
  DeviceRef Ref;
  // PEM of the private key; borrowed for the call, never kept.
  std::string_view KeyPEM;
  std::string KeyPath;
  // The store's per-device folder; the DPAPI KEK file goes here (into the
  // key file's folder when empty).
  std::string CertsDir;
};

struct LoadRequest {
  DeviceRef Ref;
  Metadata Meta;
  std::string KeyPath;
};

using RemoveRequest = LoadRequest;

// What the UI may show about a key's protection.
struct ProtectionView {
  std::string Backend;
  std::string Format;
  bool Unprotected = false;
  bool operator==(const ProtectionView&) const = default;

  // {"key_protection":…, "key_protection_format":… (left out when empty), "key_unprotected":…}
  nlohmann::ordered_json ToJSON() const;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The key PEM, in a buffer wiped when the caller drops it.
  virtual Result<SecretBytes> Load(const Context& ctx, const LoadRequest& req) = 0;
  // Proves, before any network call, that the backend can protect keys.
  virtual Error Probe(const Context& ctx, const DeviceRef& ref) = 0;
  // Writes the protected key; returns the metadata to record in devices.json.
  virtual Result<Metadata> Protect(const Context& ctx, const ProtectRequest& req) = 0;
  // Deletes the key material; files already gone count as removed.
  virtual Error Remove(const Context& ctx, const RemoveRequest& req) = 0;
  virtual ProtectionView View(const Metadata& m) const = 0;
};

// The backend recorded by (name, format): ("plaintext", ""), ("dpapi",
// "aesgcm-v1"), ("secret-service", "aesgcm-v1"); any other pair is
// KeyError{unsupported, name, select} — exactly the pairs devices.json
// validation accepts.
Result<std::shared_ptr<Backend>> BackendForMetadata(std::string_view backend, std::string_view format);

// The backend to enroll with on `os` ("windows", "linux", ...). Plaintext
// only when explicitly allowed.
std::shared_ptr<Backend> BackendForPlatform(std::string_view os, bool allowPlaintext);

std::shared_ptr<Backend> NewPlaintextBackend();
// DPAPI-protected KEK + AES-256-GCM key file, using `protector` (the
// system's when null).
std::shared_ptr<Backend> NewDPAPIBackend(std::shared_ptr<DataProtector> protector = nullptr);
// How long the Secret Service backend waits for the user's keyring. Every
// call runs on its own task and is abandoned (and cancelled) when a bound
// passes, so a session bus that never answers cannot stall enrollment or a
// connection.
struct SecretServiceOptions {
  // Reaching the service: connecting to the session bus, starting the
  // keyring daemon and opening an encrypted session.
  Duration ConnectTimeout = 5s;
  // The rest of one operation once the service answered; it may include an
  // unlock prompt, so it leaves the user time to type a password.
  Duration PromptTimeout = 2min;
};

// A random KEK per device in the user's Secret Service keyring (default
// collection) + the AES-256-GCM key file of the DPAPI backend.
std::shared_ptr<Backend> NewSecretServiceBackend(SecretServiceOptions options = {});

// A backend that refuses every operation with code "unsupported" under `name`.
std::shared_ptr<Backend> NewUnsupportedBackend(std::string name);

}  // namespace brm::devicekeys
