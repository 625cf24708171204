// What the development broker and installation share: issued enrollment
// tokens, enrolled devices, the faults switched on from the control input,
// and the event sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace brm::devstack {

struct EnrollmentToken {
  std::string Tenant;
  int64_t UserID = 0;
  WallTime ExpiresAt{};
  bool Used = false;
};

struct DeviceRecord {
  std::string DeviceID;
  std::string TenantID;
  int64_t UserID = 0;
  std::string DeviceName;
  std::string SerialDec;
  WallTime NotAfter{};
  bool Revoked = false;
  // Bound at the device's first hello; a later hello with another nonce is
  // refused, as a broker that ties a device to its installation would.
  std::string BootNonce;
};

enum class HelloAckMode { kNormal, kVersion3, kMalformed, kNoFeatures };
enum class SubstreamMode { kNormal, kStall, kRefuse };

struct Faults {
  bool RefuseBootNonce = false;
  HelloAckMode HelloAck = HelloAckMode::kNormal;
  SubstreamMode Substreams = SubstreamMode::kNormal;
  int HealthStatus = 200;
  // What each side answers a native SSH stream instead of "ready"; an empty
  // status is the normal answer.
  std::string NativeSSHBrokerStatus, NativeSSHBrokerReason;
  std::string NativeSSHInstallationStatus, NativeSSHInstallationReason;
};

class State {
 public:
  using Sink = std::function<void(const JSON& event)>;
  explicit State(Sink sink) : sink_(std::move(sink)) {}

  // One JSON object per event; the sink serialises lines itself.
  void Emit(const JSON& event) const {
    if (sink_) sink_(event);
  }

  // Called, without mu held, after a change of what survives a restart
  // (tokens, devices, the user); the deployment saves its state folder then.
  std::function<void()> on_change;
  void Changed() const {
    if (on_change) on_change();
  }

  std::mutex mu;
  std::map<std::string, EnrollmentToken> tokens;  // by token
  std::map<std::string, DeviceRecord> devices;    // by device id
  Faults faults;

  Faults CurrentFaults() {
    std::lock_guard lock(mu);
    return faults;
  }
  std::optional<DeviceRecord> Device(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = devices.find(id);
    if (it == devices.end()) return std::nullopt;
    return it->second;
  }

 private:
  Sink sink_;
};

}  // namespace brm::devstack
