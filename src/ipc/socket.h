// The single-instance control socket: a per-user Unix-domain stream socket
// on which a second start of the program hands its enrollment link to the
// running instance.
//
// Wire form: one compact JSON object per line, {"type":"uri","value":"<link>"},
// ended by a line feed. Only "uri" is defined; anything else is skipped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "net/socket.h"

namespace brm::ipc {

// The longest control line the server reads (line feed included); a longer
// line ends the connection.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// One control-socket message.
struct message {
  std::string type;
  std::string value;
};

// The line (without its line feed) that carries `m`: "type" first, then
// "value", no spaces.
std::string EncodeMessage(const message& m);
// Decodes one line; nullopt if it is not a JSON object whose "type" and
// "value" members (when present) are strings.
std::optional<message> DecodeMessage(std::string_view line);

using Handler = std::function<void(const std::string& uri)>;

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(net::ListenerPtr listener, Handler handler);

  // Closes `done` (the first time only), then the listener, and returns the
  // listener's close error. Safe to call any number of times.
  Error Close();
  // Closed once Close was called.
  const Signal& Done() const { return done_; }

  // Starts the accept loop; StartServer calls it.
  void start();

 private:
  void acceptLoop();
  void serve(const net::ConnPtr& conn);

  net::ListenerPtr listener_;
  Handler handler_;
  Signal done_;
};
using ServerPtr = std::shared_ptr<Server>;

// Creates the folder of `path` (mode 0700), listens on the Unix-domain
// socket `path` (recovering a stale socket file that nobody answers on),
// sets the socket file's mode to 0600 and starts accepting. `handler` is
// called once for every non-empty link received, from the connection's own
// task; it may block (the connection then waits).
Result<ServerPtr> StartServer(const std::string& path, Handler handler);

// Hands `uri` to the instance listening at `path`. An empty `uri` only
// connects and disconnects: a liveness probe.
Error SendURIToSocket(std::string_view path, std::string_view uri);

}  // namespace brm::ipc
