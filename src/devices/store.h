// The device files on disk: certificate, protected private key, boot nonce
// and the entry in devices.json.
//
// The store holds no lock and no cached state: each operation reads
// devices.json afresh and writes it whole, so callers must not run two
// changing operations (add, remove) at the same time. Every file is written
// under a temporary name and only then put in place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deviceconfig/config.h"
#include "devicekeys/backend.h"
#include "enrollment/result.h"
#include "pki/cert.h"
#include "tunnelsession/device.h"

namespace brm::devices {

inline constexpr const char* kCertsDirName = "devices";
inline constexpr const char* kTenantDisplaySuffix = " (M1+ enrolled)";

struct Store {
  std::string DevicesPath;  // devices.json
  std::string CertsDir;     // per-device files

  // Files a new device in the order protected key, certificate, nonce, and
  // only then its devices.json entry; a failure before the entry is written
  // removes what was created. Returns the normalised device. The private key
  // must be an ECDSA P-256 key; its PEM form is wiped once the call ends.
  Result<tunnelsession::Device> AddWithKeyBackend(
      const Context& ctx, const std::shared_ptr<devicekeys::Backend>& backend, const net::PKeyPtr& privateKey,
      const enrollment::EnrollResult& result, const std::string& brokerURL, const std::string& brokerCAPath,
      const std::string& e2eCAPath, const std::string& e2eServerName, const std::string& listenAddr) const;
  // AddWithKeyBackend with the plaintext backend and no cancellation.
  Result<tunnelsession::Device> Add(const net::PKeyPtr& privateKey, const enrollment::EnrollResult& result,
                                    const std::string& brokerURL, const std::string& brokerCAPath,
                                    const std::string& e2eCAPath, const std::string& e2eServerName,
                                    const std::string& listenAddr) const;

  // The entries of devices.json; a missing file is an empty list.
  Result<std::vector<deviceconfig::DeviceEntry>> ListEntries() const;

  // Drops the entry first, then the key material (through the recorded
  // backend), certificate, nonce and KEK files. Key clean-up failures are
  // only logged; CA files stay, other devices may share them.
  Error RemoveWithContext(const Context& ctx, const std::string& deviceID) const;
  Error Remove(const std::string& deviceID) const;
};

// <user config dir>/brindlemark-connect/{devices.json, devices}; the config
// folder's error unwrapped.
Result<Store> DefaultStore();

}  // namespace brm::devices
