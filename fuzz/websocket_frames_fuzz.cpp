// The WebSocket frame reader in the client role, fed the server's side: after
// a valid upgrade answer, any bytes give messages or an error, never a crash
// or an allocation the input does not pay for.
#include <openssl/sha.h>

#include "base/context.h"
#include "base/encoding.h"
#include "fuzz_util.h"
#include "websocket/websocket.h"

using namespace brm;

namespace {

// Answers the upgrade request it is sent with 101, then serves the input.
class ServerSide : public fuzz::InputConn {
 public:
  explicit ServerSide(std::string frames, size_t piece) : InputConn("", piece), frames_(std::move(frames)) {}
  net::IOResult Write(std::span<const uint8_t> buf) override {
    net::IOResult r = InputConn::Write(buf);
    std::lock_guard<std::mutex> lk(mu_);
    if (!answered_ && out_.find("\r\n\r\n") != std::string::npos) {
      answered_ = true;
      size_t at = out_.find("Sec-WebSocket-Key: ");
      std::string key = at == std::string::npos ? "" : out_.substr(at + 19, out_.find("\r\n", at) - at - 19);
      std::string digest(SHA_DIGEST_LENGTH, '\0');
      std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
      in_ =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
          "Upgrade\r\nSec-WebSocket-Accept: " +
          Base64StdEncode(digest) + "\r\n\r\n" + frames_;
    }
    return r;
  }

 private:
  std::string frames_;
  bool answered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto conn = std::make_shared<ServerSide>(std::string(fuzz::AsText(data + 1, size - 1)), data[0] % 32 + 1);
  net::WebSocketDialOptions opts;
  opts.dial = [conn](const Context&, std::string_view) -> Result<net::ConnPtr> { return net::ConnPtr(conn); };
  auto ws = net::DialWebSocket(Context::Background(), "ws://broker.test/client", opts);
  if (!ws.ok()) fuzz::Fail("the upgrade must succeed", ws.err().Text());
  if (data[0] & 0x80) {
    // As the broker session reads the multiplexer: streamed, no message limit.
    uint8_t buf[512];
    size_t total = 0;
    for (;;) {
      net::WebSocketReadResult r = (*ws)->ReadSome(buf);
      if (!r.err.ok()) break;
      total += r.n;
      BRM_FUZZ_CHECK(total <= size, "no more payload than input");
    }
  } else {
    (*ws)->SetReadLimit(4096);
    for (;;) {
      net::WebSocketMessage m = (*ws)->ReadMessage();
      if (!m.err.ok()) break;
      BRM_FUZZ_CHECK(m.payload.size() <= 4096, "read limit holds");
    }
  }
  (*ws)->CloseNow();
  return 0;
}
