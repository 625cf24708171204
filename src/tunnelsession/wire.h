// The broker wire format of one WebSocket connection: the hello this side
// sends, the hello_ack the broker answers with, and the one-line class
// preface at the start of every substream this side opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brm::tunnelsession {

inline constexpr int64_t kProtocolVersion = 2;
inline constexpr const char* kFeatureNativeSSHV1 = "native_ssh_v1";
// Largest encoded hello and largest hello_ack message.
inline constexpr size_t kMaxHelloBytes = 4096;
inline constexpr size_t kMaxHelloAckBytes = 4096;

struct hello {
  std::string TenantID;
  int64_t ProtocolVersion = kProtocolVersion;
  std::string BootNonce;
  std::vector<std::string> Features;  // the key is left out when empty
};

// The JSON text of the hello, keys in the order tenant_id, protocol_version,
// boot_nonce, features. Longer than kMaxHelloBytes: nativesshwire's
// ErrProtocol.
Result<std::string> encodeHello(const hello& h);

struct helloAck {
  int64_t ProtocolVersion = 0;
  std::string BrokerSessionID;
  std::string YourPeerID;
  std::string RealIPPubkeyKID;
  std::string ConnectSessionID;
  std::string WSSConnID;
  std::vector<std::string> Features;  // empty when absent
};

// Reads one hello_ack strictly: valid UTF-8, exactly one object, only the
// known keys, each at most once, no null, every required key present and of
// its type, and a feature list within its limits. Any violation, and a
// message longer than kMaxHelloAckBytes, is nativesshwire's ErrProtocol.
// The values themselves (version, empty ids) are the caller's to judge.
Result<helloAck> parseHelloAck(std::string_view message);

// {"class":"<name>"} and a line feed. The name is inserted as it stands:
// class names are fixed identifiers of this program, never outside input.
std::string classPreface(std::string_view className);

}  // namespace brm::tunnelsession
