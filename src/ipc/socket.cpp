#include "ipc/socket.h"

#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/context.h"
#include "base/strings.h"
#include "base/task.h"
#include "net/bufio.h"

namespace brm::ipc {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string EncodeMessage(const message& m) {
  ordered_json j;
  j["type"] = m.type;
  j["value"] = m.value;
  // Invalid UTF-8 in a link becomes U+FFFD instead of failing the hand-over.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<message> DecodeMessage(std::string_view line) {
  ordered_json j = ordered_json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  message m;
  if (j.is_null()) return m;
  if (!j.is_object()) return std::nullopt;
  // Keys match without regard to letter case, as the sending side's JSON
  // reader does; a later key overrides an earlier one.
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string* field = nullptr;
    if (EqualFold(it.key(), "type")) {
      field = &m.type;
    } else if (EqualFold(it.key(), "value")) {
      field = &m.value;
    } else {
      continue;
    }
    if (it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return m;
}

Server::Server(net::ListenerPtr listener, Handler handler)
    : listener_(std::move(listener)), handler_(std::move(handler)) {}

Error Server::Close() {
  done_.Close();
  return listener_->Close();
}

void Server::start() {
  auto self = shared_from_this();
  Go("ipc-accept", [self] { self->acceptLoop(); });
}

void Server::acceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn.ok()) {
      if (done_.IsClosed()) return;
      continue;
    }
    auto self = shared_from_this();
    net::ConnPtr c = std::move(conn).value();
    Go("ipc-conn", [self, c] { self->serve(c); });
  }
}

void Server::serve(const net::ConnPtr& conn) {
  net::BufReader reader(*conn, kMaxLineBytes);
  for (;;) {
    auto slice = reader.ReadSlice('\n');
    std::string_view line = slice.bytes;
    bool complete = !line.empty() && line.back() == '\n';
    // A line that does not fit the buffer ends the reading; so does the end
    // of the input, after its last (unterminated) line, and a failed read.
    if (!slice.err.ok() && (!slice.err.Is(ErrEOF) || line.empty())) break;
    if (complete) line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto m = DecodeMessage(line);
    if (m && m->type == "uri" && !m->value.empty()) handler_(m->value);
    if (!slice.err.ok()) break;
  }
  conn->Close();
}

Result<ServerPtr> StartServer(const std::string& path, Handler handler) {
  if (!handler) return Error::New("nil handler");
  std::string dir = dirOf(path);
  if (Error err = MkdirAll(dir, 0700); !err.ok()) {
    return Error::Wrap(fmt::format("mkdir socket dir {}", dir), err);
  }
  auto listener = net::ListenUnix(path);
  if (!listener.ok() && listener.err().Text().find("address already in use") != std::string::npos) {
    // Only a socket that nobody answers on is stale; a live instance keeps it.
    if (!SendURIToSocket(path, "").ok()) {
      ::unlink(path.c_str());
      listener = net::ListenUnix(path);
    }
  }
  if (!listener.ok()) return Error::Wrap(fmt::format("listen {}", path), listener.err());
  if (::chmod(path.c_str(), 0600) != 0) {
    Error err = SysError("chmod", path, errno);
    (*listener)->Close();
    return err;
  }
  auto server = std::make_shared<Server>(std::move(listener).value(), std::move(handler));
  server->start();
  return server;
}

Error SendURIToSocket(std::string_view path, std::string_view uri) {
  auto conn = net::DialUnix(Context::Background(), path);
  if (!conn.ok()) return conn.err();
  Error err;
  if (!uri.empty()) {
    std::string line = EncodeMessage(message{"uri", std::string(uri)});
    line.push_back('\n');
    err = net::WriteString(**conn, line).err;
  }
  (*conn)->Close();
  return err;
}

}  // namespace brm::ipc
