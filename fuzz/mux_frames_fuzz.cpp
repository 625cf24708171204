// The multiplexer's frame reader fed as the remote side: any bytes from the
// peer end the session cleanly, with incoming streams readable until then.
#include <thread>
#include <vector>

#include "base/task.h"
#include "fuzz_util.h"
#include "mux/config.h"
#include "mux/session.h"
#include "mux/stream.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t tasks_before = LiveTasks();
  auto conn =
      std::make_shared<fuzz::InputConn>(std::string(fuzz::AsText(data + 1, size - 1)), data[0] % 64 + 1);
  auto cfg = mux::DefaultConfig();
  cfg->EnableKeepAlive = false;
  cfg->LogOutput = mux::DiscardLogOutput();
  cfg->StreamOpenTimeout = std::chrono::milliseconds(0);
  cfg->StreamCloseTimeout = std::chrono::milliseconds(0);
  auto s = mux::Client(conn, cfg);
  if (!s.ok()) fuzz::Fail("client over a fresh connection", s.err().Text());
  mux::SessionPtr session = *s;
  std::vector<std::thread> readers;
  std::vector<mux::StreamPtr> accepted;
  // Incoming streams are read to their end as a real opener's peer would.
  std::thread acceptor([&] {
    for (;;) {
      auto st = session->AcceptStream();
      if (!st.ok()) return;
      accepted.push_back(*st);
      readers.emplace_back([stream = *st] {
        uint8_t buf[1024];
        while (stream->Read(buf).err.ok()) {
        }
        stream->Close();
      });
    }
  });
  if (data[0] & 0x40) {
    // One outgoing stream as well, so that replies to it are parsed too.
    if (auto st = session->OpenStream(); st.ok()) {
      net::WriteString(**st, "x");
      (*st)->Close();
    }
  }
  session->CloseChan().Wait();
  session->Close();
  acceptor.join();
  // A read can stay blocked on a stream that its closed session did not
  // close (a race in the multiplexer, seen a few times per hundred thousand
  // inputs); a deadline in the past ends it, as the proxy's own close path
  // does, so that the race does not stall the run.
  for (const auto& st : accepted) st->SetReadDeadline(Now());
  for (auto& t : readers) t.join();
  session.reset();
  // The session's own tasks end shortly after it closes; wait for them, so
  // that one input's threads never overlap the next input (or its leak check).
  Deadline limit = Now() + std::chrono::seconds(10);
  while (LiveTasks() > tasks_before) {
    if (Now() > *limit) fuzz::Fail("the session's tasks outlive it");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
