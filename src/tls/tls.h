// TLS over any Conn, with OpenSSL over an in-memory BIO.
//
// SSL calls run under the connection's lock while network I/O happens
// outside it, so one reader and one writer may work at the same time.
// Over a socket (SocketConn), a Write of 16 KiB or more returns once its
// records are encrypted and queued (up to about 1 MiB; more waits for room),
// and one of a few threads shared by all connections sends them while the
// caller goes on encrypting; when none is free at once the caller sends
// them itself. A shorter Write joins a send already under way and returns
// as well; with none under way the caller sends it. Like a socket's own
// Write, a returned count then means
// queued, not delivered, and a failure to send surfaces on a later Write,
// CloseWrite or Close. CloseWrite, UpdateKeys and Close's close-notify send
// the queue first (Close within its 1 s bound), so an orderly end delivers
// everything returned Writes took. With a write deadline set, every Write
// sends its own records before it returns, so the call that meets the
// deadline fails. Over other Conns (a multiplexer stream) the caller sends
// its records itself, unless the configuration asks for queued writes.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/conn.h"
#include "pki/cert.h"

namespace brm::net {

// Client-side session resumption store. Pooled connections use none.
class ClientSessionCache;
std::shared_ptr<ClientSessionCache> NewClientSessionCache(size_t capacity = 64);

enum class ClientAuth { kNone, kRequireAndVerify };

struct TLSConfig {
  std::vector<Certificate> certificates;  // presented to the peer
  std::shared_ptr<CertPool> root_cas;     // client role: trusted roots
  std::shared_ptr<CertPool> client_cas;   // server role: roots for client certs
  ClientAuth client_auth = ClientAuth::kNone;
  std::string server_name;                                   // client role: SNI and name check
  uint16_t min_version = TLS1_2_VERSION;                     // TLS1_2_VERSION or TLS1_3_VERSION
  uint16_t max_version = 0;                                  // 0: highest supported
  std::vector<std::string> next_protos;                      // ALPN offered / accepted
  std::shared_ptr<ClientSessionCache> client_session_cache;  // nullptr: no resumption
  // Over a Conn other than a socket (a multiplexer stream), large Writes are
  // queued and sent from a network thread too, as over a socket, so that
  // encrypting what follows overlaps the layers below. For an end whose
  // streams carry bulk data; a failure to send then comes with a later call.
  bool queue_writes_on_any_conn = false;
  // Extra check after chain verification (server role: e.g. a revocation
  // list); an error fails the handshake.
  std::function<Error(const std::vector<X509Ptr>& peer_chain)> verify_peer;

  // A deep-enough copy for independent use (pools and caches are shared).
  TLSConfig Clone() const { return *this; }
};

struct ConnectionState {
  uint16_t version = 0;
  std::string negotiated_protocol;
  bool did_resume = false;
  std::vector<X509Ptr> peer_certificates;  // leaf first
  std::string server_name;                 // server role: the SNI received
};

class TLSConn : public Conn, public CloseWriter {
 public:
  static std::shared_ptr<TLSConn> Client(ConnPtr raw, const TLSConfig& config);
  static std::shared_ptr<TLSConn> Server(ConnPtr raw, const TLSConfig& config);
  ~TLSConn() override;

  // Runs the handshake once; later calls return the first result. When ctx
  // ends first the underlying connection's deadline is moved into the past
  // and the context's error is returned.
  Error Handshake(const Context& ctx = Context::Background());
  // Read and Write run the handshake first if it has not run.
  IOResult Read(std::span<uint8_t> buf) override;
  IOResult Write(std::span<const uint8_t> buf) override;
  // Encrypts the buffers in place, in the records one Write of their
  // concatenation would make, copying only pieces shorter than a record.
  IOResult WriteGather(std::span<const std::span<const uint8_t>> bufs) override;
  // Sends close-notify, then closes the underlying connection.
  Error Close() override;
  // Sends close-notify and half-closes the underlying connection if it can;
  // reading goes on until the peer's close-notify (ErrEOF).
  Error CloseWrite() override;
  Error SetReadDeadline(Deadline t) override;
  Error SetWriteDeadline(Deadline t) override;
  // A network read that times out leaves no mark: a partial record stays
  // in the input and OpenSSL goes on with it at the next Read, which may
  // use any buffer. The handshake is the exception (its failure is final).
  bool ReadsSurviveTimeouts() const override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  // TLS 1.3 only: sends a KeyUpdate (asking the peer to update its keys as
  // well when request_peer is true). For long-lived connections and tests.
  Error UpdateKeys(bool request_peer = true);

  // Filled when the handshake completes. The verify_peer callback runs
  // inside the handshake and must not call back into the connection.
  ConnectionState State() const;
  const ConnPtr& NetConn() const;

  struct Impl;

 private:
  explicit TLSConn(std::unique_ptr<Impl> impl);
  // Shared with a background flush of the read side's records.
  std::shared_ptr<Impl> impl_;
};

}  // namespace brm::net
