// Mixed load on one session pair: many threads opening, writing, cancelling,
// resetting and closing bounded streams and TLS connections at once. Run
// under the thread and address sanitizers; it must end with no stream and no
// task left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "mux/tls_conn.h"
#include "net/socket.h"
#include "tests/mux/testutil.h"
#include "tests/net/testcerts.h"

namespace brm::mux {

struct SessionTestAccess {
  // Outgoing opens whose ACK has not arrived (slots of the in-flight limit).
  static size_t Inflight(Session& s) { return s.inflightForTest(); }
};

namespace {

using namespace std::chrono_literals;
using testing::Bytes;

constexpr int kThreads = 8;
constexpr int kIterations = 20;
constexpr size_t kEchoBytes = 64 << 10;

struct Certs {
  testcerts::KeyPair ca = testcerts::MakeCA("soak CA");
  testcerts::KeyPair server = testcerts::MakeServer(ca);
};

// Echoes until the end of the stream, then half closes; any failure resets.
template <class C>
void EchoLoop(C& conn, const Context& ctx) {
  std::vector<uint8_t> buf(32 << 10);
  for (;;) {
    auto r = conn.ReadContext(ctx, buf);
    if (r.n > 0 && !conn.WriteContext(ctx, std::span<const uint8_t>(buf.data(), r.n)).err.ok()) break;
    if (!r.err.ok()) {
      if (r.err.Is(ErrEOF)) {
        conn.CloseContext(ctx);
        return;
      }
      break;
    }
  }
  conn.ResetContext(Context::Background());
}

void Serve(const StreamPtr& s, const Certs& certs) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  uint8_t cmd = 0;
  auto r = s->ReadContext(ctx, std::span<uint8_t>(&cmd, 1));
  if (r.n != 1) {
    s->ResetContext(ctx);
  } else if (cmd == 'e') {
    EchoLoop(*s, ctx);
  } else {
    net::TLSConfig cfg;
    cfg.certificates = {certs.server.certificate};
    auto tls = s->TLSServer(ctx, cfg);
    if (!tls->HandshakeContext(ctx).ok())
      tls->ResetContext(ctx);
    else
      EchoLoop(*tls, ctx);
  }
  cancel();
}

bool ReadExactly(net::Conn& c, std::string& out, size_t n) {
  out.resize(n);
  return (net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), n)).err).ok();
}

using testing::WaitFor;

// Plain sockets (only the receive loop reads) and sockets whose reads
// survive a timeout (readers receive on their own threads as well).
class MuxSoak : public ::testing::TestWithParam<bool> {};

std::pair<net::ConnPtr, net::ConnPtr> ConnPair(bool shared) {
  if (!shared) {
    auto [a, b] = testing::SocketPair();
    return {a, b};
  }
  auto pair = net::SocketPair();
  if (!pair.ok()) std::abort();
  return {pair->a, pair->b};
}

TEST_P(MuxSoak, BoundedStreamsAndTLSUnderMixedLoad) {
  const int64_t tasksBefore = LiveTasks();
  Certs certs;
  std::string payload(kEchoBytes, 0);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 241);

  auto config = testing::TestConfig();
  config->MaxStreamWindowSize = 1 << 20;
  config->StreamOpenTimeout = 3s;
  config->StreamCloseTimeout = 3s;
  std::atomic<int> echoed{0}, failures{0};
  {
    auto [a, b] = ConnPair(GetParam());
    ASSERT_EQ(a->ReadsSurviveTimeouts(), GetParam());
    SessionPtr client = *Client(a, config);
    SessionPtr server = *Server(b, config);

    std::mutex hmu;
    std::vector<std::thread> handlers;
    std::thread acceptor([&] {
      for (;;) {
        auto s = server->AcceptStreamContext(Context::Background());
        if (!s.ok()) {
          // A stream reset before it was accepted fails alone.
          if (server->IsClosed()) return;
          continue;
        }
        std::lock_guard<std::mutex> lk(hmu);
        handlers.emplace_back([s = *s, &certs] { Serve(s, certs); });
      }
    });

    net::TLSConfig ccfg;
    ccfg.root_cas = certs.ca.Pool();
    ccfg.server_name = "localhost";
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kIterations; ++i) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
          auto opened = client->OpenStreamContext(ctx);
          if (!opened.ok()) {
            failures++;
            cancel();
            continue;
          }
          StreamPtr s = *opened;
          const int action = (t + i) % 6;
          const bool tls = action >= 3;
          if (!s->WriteContext(ctx, Bytes(tls ? "t" : "e")).err.ok()) {
            failures++;
            s->ResetContext(ctx);
            cancel();
            continue;
          }
          if (action == 0) {  // a whole echo, then both half closes
            std::string back;
            if (s->WriteContext(ctx, Bytes(payload)).err.ok() &&
                ReadExactly(*s->ContextConn(ctx), back, kEchoBytes) && back == payload) {
              echoed++;
            } else {
              failures++;
            }
            s->CloseContext(ctx);
            uint8_t rest[16];
            while (s->ReadContext(ctx, rest).err.ok()) {
            }
          } else if (action == 1) {  // a read cancelled while it waits, then a reset
            auto [rctx, rcancel] = WithTimeout(ctx, std::chrono::milliseconds(1 + i % 5));
            uint8_t b[8];
            s->ReadContext(rctx, b);
            rcancel();
            s->ResetContext(ctx);
          } else if (action == 2) {  // a write that may be cut short by its deadline
            auto [wctx, wcancel] = WithTimeout(ctx, std::chrono::microseconds(200 * (i % 4)));
            s->WriteContext(wctx, Bytes(payload));
            wcancel();
            s->ResetContext(ctx);
          } else {
            auto conn = s->TLSClient(ctx, ccfg);
            if (!conn->HandshakeContext(ctx).ok()) {
              failures++;
              conn->ResetContext(ctx);
            } else if (action == 3) {  // TLS echo and close
              std::string back;
              if (conn->WriteContext(ctx, Bytes(payload)).err.ok() && ReadExactly(*conn, back, kEchoBytes) &&
                  back == payload)
                echoed++;
              else
                failures++;
              conn->CloseContext(ctx);
            } else if (action == 4) {  // a TLS read cancelled while it waits
              auto [rctx, rcancel] = WithTimeout(ctx, 3ms);
              uint8_t b[8];
              EXPECT_FALSE(conn->ReadContext(rctx, b).err.ok());
              rcancel();
              // Interrupted, the stream is reset; a read whose context ended
              // before it began leaves the connection as it was.
              if (conn->WriteContext(ctx, Bytes("x")).err.ok()) conn->CloseContext(ctx);
            } else {  // a reset racing a TLS write
              // The context by name: clang 14 does not let a lambda capture a
              // structured binding.
              std::thread w([&, wctx = ctx] { conn->WriteContext(wctx, Bytes(payload)); });
              std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 5)));
              conn->ResetContext(ctx);
              w.join();
            }
          }
          cancel();
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_GT(echoed.load(), kThreads * kIterations / 6);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return client->NumStreams() == 0 && server->NumStreams() == 0; }, 15s))
        << "client " << client->NumStreams() << " server " << server->NumStreams();
    EXPECT_EQ(SessionTestAccess::Inflight(*client), 0u);
    client->Close();
    server->Close();
    acceptor.join();
    std::lock_guard<std::mutex> lk(hmu);
    for (auto& h : handlers) h.join();
  }
  EXPECT_TRUE(WaitFor([&] { return LiveTasks() == tasksBefore; }, 5s))
      << LiveTasks() << " vs " << tasksBefore;
}

INSTANTIATE_TEST_SUITE_P(Conns, MuxSoak, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReadersReceive" : "LoopReceives"; });

}  // namespace
}  // namespace brm::mux
