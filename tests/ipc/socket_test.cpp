#include "ipc/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "net/socket.h"
#include "tests/testing/tempdir.h"

namespace brm::ipc {
namespace {

using TempDir = ::brm::testing::TempDir;

struct Collector {
  Chan<std::string> links{64};
  Handler handler() {
    auto q = links;
    return [q](const std::string& s) { q.Send(s); };
  }
  // Links received within a short wait.
  std::vector<std::string> Drain(Duration wait = 200ms) {
    std::vector<std::string> out;
    while (auto l = links.Recv(Now() + wait)) out.push_back(*l);
    return out;
  }
};

net::ConnPtr dial(const std::string& path) {
  auto c = net::DialUnix(Context::Background(), path);
  EXPECT_TRUE(c.ok()) << c.err().Text();
  return c.ok() ? *c : nullptr;
}

// Sends `data`, half-closes and waits until the server has finished with
// the connection (it closes its end when the input ends or a line is too
// long), so every line has been handled.
void sendAndFinish(const std::string& path, const std::string& data) {
  auto c = dial(path);
  ASSERT_TRUE(c);
  // The server may stop reading early (an overlong line), so neither the
  // write nor the final read has to succeed; the read must end, though.
  net::WriteString(*c, data);
  net::CloseWrite(*c);
  ASSERT_TRUE(c->SetReadDeadline(Now() + 5s).ok());
  auto rest = net::ReadAll(*c);
  EXPECT_FALSE(!rest.ok() && rest.err().Timeout()) << "server kept the connection open";
  c->Close();
}

std::string uriLine(const std::string& v) { return EncodeMessage({"uri", v}) + "\n"; }

TEST(ControlSocket, DeliversOnlyValidNonEmptyLinks) {
  TempDir dir;
  std::string path = dir.path() + "/control.sock";
  Collector got;
  auto srv = StartServer(path, got.handler());
  ASSERT_TRUE(srv.ok()) << srv.err().Text();

  sendAndFinish(path, uriLine("brindlemark-connect://enroll?a=1") + "this is not json\n" +
                          "{\"type\":\"add\",\"value\":\"x\"}\n");
  EXPECT_EQ(got.Drain(), std::vector<std::string>{"brindlemark-connect://enroll?a=1"});

  // Framing: CR LF endings, an empty value, wrong member types, a last line
  // without its line feed, several messages on one connection.
  sendAndFinish(path,
                "{\"type\":\"uri\",\"value\":\"one\"}\r\n"
                "{\"type\":\"uri\",\"value\":\"\"}\n"
                "{\"type\":\"uri\",\"value\":7}\n"
                "{\"type\":\"URI\",\"value\":\"wrong-case-type\"}\n"
                "[\"uri\",\"array\"]\n"
                "\n"
                "{\"type\":\"uri\",\"value\":\"two\"}");
  EXPECT_EQ(got.Drain(), (std::vector<std::string>{"one", "two"}));

  EXPECT_TRUE(((*srv)->Close()).ok());
}

TEST(ControlSocket, OverlongLineEndsReading) {
  TempDir dir;
  std::string path = dir.path() + "/control.sock";
  Collector got;
  auto srv = StartServer(path, got.handler());
  ASSERT_TRUE(srv.ok()) << srv.err().Text();

  // The longest line that is still read: a message padded with blanks to
  // the limit, line feed included.
  std::string fits = EncodeMessage({"uri", "fits"});
  fits.append(kMaxLineBytes - 1 - fits.size(), ' ');
  sendAndFinish(path, fits + "\n" + uriLine("after-fit"));
  EXPECT_EQ(got.Drain(), (std::vector<std::string>{"fits", "after-fit"}));

  // One byte more ends the connection: nothing after it is read.
  std::string too_long = EncodeMessage({"uri", "too-long"});
  too_long.append(kMaxLineBytes - too_long.size(), ' ');
  sendAndFinish(path, too_long + "\n" + uriLine("never"));
  EXPECT_TRUE(got.Drain().empty());

  (*srv)->Close();
}

TEST(ControlSocket, SendWritesOneCompactLineAndProbeWritesNothing) {
  TempDir dir;
  std::string path = dir.path() + "/raw.sock";
  auto ln = net::ListenUnix(path);
  ASSERT_TRUE(ln.ok()) << ln.err().Text();

  std::string link = "brindlemark-connect://enroll?t=a&n=\"q\"";
  for (const std::string& uri : {link, std::string()}) {
    Signal sent;
    Error send_err;
    Go("send", [&] {
      send_err = SendURIToSocket(path, uri);
      sent.Close();
    });
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c.ok()) << c.err().Text();
    (*c)->SetReadDeadline(Now() + 5s);
    auto data = net::ReadAll(**c);
    ASSERT_TRUE(data.ok()) << data.err().Text();
    ASSERT_TRUE(sent.WaitFor(5s));
    EXPECT_TRUE(send_err.ok());
    if (uri.empty()) {
      EXPECT_EQ(*data, "");
    } else {
      EXPECT_EQ(*data, "{\"type\":\"uri\",\"value\":\"brindlemark-connect://enroll?t=a&n=\\\"q\\\"\"}\n");
    }
    (*c)->Close();
  }
  (*ln)->Close();

  EXPECT_FALSE(SendURIToSocket(dir.path() + "/nobody.sock", "x").ok());
}

TEST(ControlSocket, CloseIsIdempotentAndStopsAccepting) {
  TempDir dir;
  std::string path = dir.path() + "/control.sock";
  Collector got;
  auto srv = StartServer(path, got.handler());
  ASSERT_TRUE(srv.ok()) << srv.err().Text();
  ServerPtr s = *srv;
  EXPECT_FALSE(s->Done().IsClosed());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Done().IsClosed());
  s->Close();  // a second close must neither crash nor reopen anything
  EXPECT_TRUE(s->Done().IsClosed());
  EXPECT_FALSE(SendURIToSocket(path, "late").ok());
  EXPECT_TRUE(got.Drain().empty());
}

TEST(ControlSocket, FolderAndSocketModes) {
  TempDir dir;
  std::string folder = dir.path() + "/a/b";
  std::string path = folder + "/control.sock";
  // With no umask to help, the modes must come from the server itself.
  mode_t old = ::umask(0);
  Collector got;
  auto srv = StartServer(path, got.handler());
  ::umask(old);
  ASSERT_TRUE(srv.ok()) << srv.err().Text();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  (*srv)->Close();
}

TEST(ControlSocket, StaleSocketIsRecoveredLiveOneIsKept) {
  TempDir dir;
  std::string path = dir.path() + "/control.sock";

  // A socket file that nobody listens on any more, as a crash leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);

  Collector got;
  auto first = StartServer(path, got.handler());
  ASSERT_TRUE(first.ok()) << first.err().Text();

  Collector other;
  auto second = StartServer(path, other.handler());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().Text().rfind("listen " + path + ": ", 0), 0u) << second.err().Text();
  EXPECT_NE(second.err().Text().find("address already in use"), std::string::npos) << second.err().Text();

  EXPECT_TRUE(SendURIToSocket(path, "still-mine").ok());
  EXPECT_EQ(got.Drain(), std::vector<std::string>{"still-mine"});
  (*first)->Close();
}

TEST(ControlSocket, StartErrors) {
  TempDir dir;
  auto nil = StartServer(dir.path() + "/x.sock", nullptr);
  ASSERT_FALSE(nil.ok());
  EXPECT_EQ(nil.err().Text(), "nil handler");

  std::string file = dir.path() + "/plain";
  ASSERT_EQ(std::system(("touch " + file).c_str()), 0);
  auto bad = StartServer(file + "/control.sock", [](const std::string&) {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Text(), "mkdir socket dir " + file + ": mkdir " + file + ": not a directory");
}

}  // namespace
}  // namespace brm::ipc
