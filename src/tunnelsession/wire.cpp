#include "tunnelsession/wire.h"

#include <algorithm>

#include "base/json.h"
#include "nativesshwire/wire.h"

namespace brm::tunnelsession {

using nativesshwire::ErrProtocol;

Result<std::string> encodeHello(const hello& h) {
  JSON obj = JSON::object();
  obj["tenant_id"] = h.TenantID;
  obj["protocol_version"] = h.ProtocolVersion;
  obj["boot_nonce"] = h.BootNonce;
  if (!h.Features.empty()) obj["features"] = h.Features;
  // Invalid UTF-8 in a configured value is replaced rather than thrown on;
  // the broker then refuses the hello like any other wrong value.
  std::string text = obj.dump(-1, ' ', false, JSON::error_handler_t::replace);
  if (text.size() > kMaxHelloBytes) return ErrProtocol;
  return text;
}

Result<helloAck> parseHelloAck(std::string_view message) {
  if (message.size() > kMaxHelloAckBytes) return ErrProtocol;
  helloAck ack;
  nativesshwire::Fields fields{
      {"protocol_version", &ack.ProtocolVersion},
      {"broker_session_id", &ack.BrokerSessionID},
      {"your_peer_id", &ack.YourPeerID},
      {"real_ip_pubkey_kid", &ack.RealIPPubkeyKID},
      {"connect_session_id", &ack.ConnectSessionID},
      {"wss_conn_id", &ack.WSSConnID},
      {"features", &ack.Features},
  };
  if (Error err = nativesshwire::Object(message, fields, {"features"}); !err.ok()) return err;
  // An absent list stays empty, which the limits accept.
  if (Error err = nativesshwire::Features(ack.Features); !err.ok()) return err;
  return ack;
}

std::string classPreface(std::string_view className) {
  std::string line;
  line.reserve(className.size() + 13);
  line += "{\"class\":\"";
  line += className;
  line += "\"}\n";
  return line;
}

}  // namespace brm::tunnelsession
