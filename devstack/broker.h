// The broker's session endpoint: WebSocket at "/client" over mutual TLS,
// hello and hello_ack, then the multiplexer in the server role, whose
// streams are relayed to the installation by their class preface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devstack/installation.h"
#include "devstack/pki.h"
#include "devstack/state.h"
#include "mux/session.h"
#include "tls/tls.h"
#include "websocket/websocket.h"

namespace brm::devstack {

inline constexpr const char* kSessionPath = "/client";
inline constexpr int kCloseCertRevoked = 4001;
inline constexpr size_t kMaxHelloBytes = 4096;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // server: the broker's server certificate chain; device_ca: the CA whose
  // device certificates are accepted.
  Broker(std::shared_ptr<State> state, std::shared_ptr<CA> device_ca, net::Certificate server,
         std::shared_ptr<Installation> installation);

  // Serves one accepted TCP connection to its end.
  void ServeConn(const net::ConnPtr& raw);

  // Closes every live WebSocket at once, without a closing handshake.
  int DropAll();
  // Closes the live WebSockets of one device with a close frame.
  int CloseDevice(const std::string& device_id, int code, const std::string& reason);

 private:
  struct Live {
    std::string device_id;
    net::WebSocketConnPtr ws;
  };
  void ServeWebSocket(const net::WebSocketConnPtr& ws, const std::string& device_id);
  void ServeStream(const mux::StreamPtr& stream, const std::string& device_id, const std::string& wss_conn_id,
                   bool native_offered);
  void Refuse(const net::WebSocketConnPtr& ws, const std::string& device_id, int code,
              const std::string& reason);
  uint64_t Register(const std::string& device_id, const net::WebSocketConnPtr& ws);
  void Unregister(uint64_t id);

  std::shared_ptr<State> state_;
  std::shared_ptr<CA> device_ca_;
  std::shared_ptr<Installation> installation_;
  net::TLSConfig tls_;
  const std::string broker_session_id_;

  std::mutex mu_;  // guards live_ and next_id_
  std::map<uint64_t, Live> live_;
  uint64_t next_id_ = 1;
};

// The common name of a certificate's subject ("" if none).
std::string CommonName(const net::X509Ptr& cert);

}  // namespace brm::devstack
