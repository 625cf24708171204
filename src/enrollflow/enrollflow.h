// The whole enrollment of a device from its link: check the link, ask the
// broker for a certificate, keep the installation CA and the broker root CA
// next to the device files, and file key and certificate in the device store.
//
// The broker consumes the link's token once it accepts the request. Every
// failure after that point is a PartialSuccessError, whose text tells the
// user not to reuse the token and what to ask the administrator; failures
// before it are plain errors and the link may be tried again.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "enrollment/client.h"
#include "enrollment/result.h"
#include "pki/cert.h"
#include "tunnelsession/device.h"

namespace brm::enrollflow {

inline constexpr const char* kDefaultBrokerCAFile = "broker-root.crt";
inline constexpr mode_t kDefaultFileMode = 0644;
inline constexpr const char* kSessionPort = "18443";

using Client = enrollment::Client;

// Where an enrolled device goes; the application adapts the device store
// (its key-protection backend chosen at enrollment) to this.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<tunnelsession::Device> Add(const net::PKeyPtr& privateKey,
                                            const enrollment::EnrollResult& result,
                                            const std::string& brokerURL, const std::string& brokerCAPath,
                                            const std::string& e2eCAPath, const std::string& e2eServerName,
                                            const std::string& listenAddr) = 0;
};

struct Options {
  // Sent to the broker; empty: host name + "-" + local time as
  // YYYYMMDD-hhmmss (PC01-20260612-064919).
  std::string DeviceName;
  // The broker root CA certificate(s); empty trusts no server.
  std::string BrokerCAPEM;
  // File name of the broker root CA in the certificates folder; empty:
  // "broker-root.crt".
  std::string BrokerCAFile;
  // Permission bits of the CA files written; 0: 0644.
  mode_t FileMode = 0;
  // Builds the enrollment client from BrokerCAPEM; empty: enrollment::NewClient.
  std::function<Result<std::shared_ptr<Client>>(std::string_view brokerCAPEM)> NewClient;
  // The host name for the default device name; empty: the system's. Its
  // error is ignored (the name then starts with "-").
  std::function<Result<std::string>()> Hostname;
  // The clock; empty: the current time.
  std::function<WallTime()> Now;
  // Receives each log line; empty: nothing is logged.
  std::function<void(std::string_view line)> Logf;
};

// The outcome after the broker consumed the token. Found with
// err.As<PartialSuccessError>(); the error unwraps to Cause.
struct PartialSuccessError {
  std::string DeviceID;             // may be empty (ResponseIncomplete)
  bool ResponseIncomplete = false;  // the broker's 201 was unusable
  bool Saved = false;               // the device was stored; only reloading failed
  Error Cause;

  // The user-facing text, chosen by ResponseIncomplete, then Saved.
  std::string Text() const;
  Error ToError() const;
};

// Runs the enrollment of the link in `link` into `certsDir` and `store`;
// returns the stored device.
Result<tunnelsession::Device> Enroll(const Context& ctx, Store& store, const std::string& certsDir,
                                     std::string_view link, const Options& options = {});

// Exposed for the package's tests.
// host + "-" + now in local time as YYYYMMDD-hhmmss.
std::string defaultDeviceName(const std::string& host, WallTime now);
// Publishes bytes at path through a temporary ".ca-*.tmp" file in the same
// folder: with a hard link (never replaces; an existing file fails with
// ErrExist in the chain) or a rename (replaces).
enum class PublishMethod { kHardLink, kRename };
Error publishCert(const std::string& path, std::string_view bytes, mode_t mode, PublishMethod method);
// folder / name; an existing file with exactly these bytes is left alone.
Result<std::string> writeCert(const std::string& folder, const std::string& name, std::string_view bytes,
                              mode_t mode);
// folder / "e2e-ca-<fingerprint>.crt": created once with pem, or an existing
// file checked to hold a CA of that fingerprint.
Result<std::string> saveInstallationCA(const std::string& folder, const std::string& fingerprint,
                                       std::string_view pem, mode_t mode);

}  // namespace brm::enrollflow
