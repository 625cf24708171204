#include "shell/stdio/stdio_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/signal.h"
#include "base/task.h"

namespace brm::shell {

namespace {

std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string errorLine(const json& id, std::string_view text, const Hint* hint = nullptr) {
  std::string line = "{\"id\":" + dumpJSON(id) + ",\"error\":" + dumpJSON(json(std::string(text)));
  if (hint != nullptr) line += ",\"hint\":" + dumpJSON(json(hint->Text));
  return line + "}";
}

// Writes all of `line`; a failure means the reader is gone.
Error writeAll(int fd, const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", "stdout", errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

#ifdef _WIN32
namespace {
// Windows cannot poll a console or a pipe: threads read the input and the
// wake-up pipe and hand what they read to Run.
struct inputFeed {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  bool ended = false, woken = false;
  int err = 0;
};
void startFeed(const std::shared_ptr<inputFeed>& feed, int in_fd, int wake_r) {
  std::thread([feed, in_fd] {
    char buf[65536];
    for (;;) {
      int n = ::read(in_fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lk(feed->mu);
      if (n <= 0) {
        feed->ended = true;
        feed->err = n < 0 ? errno : 0;
        feed->cv.notify_all();
        return;
      }
      feed->data.append(buf, static_cast<size_t>(n));
      feed->cv.notify_all();
    }
  }).detach();
  if (wake_r < 0) return;
  std::thread([feed, wake_r] {
    char b;
    (void)::read(wake_r, &b, 1);
    std::lock_guard<std::mutex> lk(feed->mu);
    feed->woken = true;
    feed->cv.notify_all();
  }).detach();
}
}  // namespace
#endif

std::shared_ptr<StdioShell> StdioShell::New(int in_fd, int out_fd, size_t max_events) {
  int p[2];
#ifdef _WIN32
  if (::_pipe(p, 64, _O_BINARY | _O_NOINHERIT) != 0) p[0] = p[1] = -1;
#else
  if (::pipe2(p, O_CLOEXEC) != 0) p[0] = p[1] = -1;
#endif
  return std::shared_ptr<StdioShell>(new StdioShell(in_fd, out_fd, p[0], p[1], max_events));
}

StdioShell::StdioShell(int in_fd, int out_fd, int wake_r, int wake_w, size_t max_events)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      wake_r_(wake_r),
      wake_w_(wake_w),
      out_(
          "stdio shell", [out_fd](const std::string& line) { return writeAll(out_fd, line); }, max_events) {}

StdioShell::~StdioShell() {
  if (wake_r_ >= 0) ::close(wake_r_);
  if (wake_w_ >= 0) ::close(wake_w_);
}

Error StdioShell::Run(const Options& options) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  if (options.OnStartup) options.OnStartup(ctx);

  Error result;
  std::string pending;
#ifdef _WIN32
  auto feed = std::make_shared<inputFeed>();
  startFeed(feed, in_fd_, wake_r_);
  for (;;) {
    std::string got;
    {
      std::unique_lock<std::mutex> lk(feed->mu);
      feed->cv.wait(lk, [&] { return feed->woken || feed->ended || !feed->data.empty(); });
      if (feed->woken) break;
      got.swap(feed->data);
      if (got.empty() && feed->err != 0) {
        result = SysError("read", "stdin", feed->err);
        break;
      }
    }
    if (got.empty()) {
      if (!pending.empty()) handleLine(pending, options.Call);
      break;
    }
    pending += got;
#else
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    int n = ::poll(fds, wake_r_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = SysError("poll", "stdin", errno);
      break;
    }
    if (wake_r_ >= 0 && (fds[1].revents & POLLIN)) break;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(in_fd_, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = SysError("read", "stdin", errno);
      break;
    }
    if (got == 0) {
      if (!pending.empty()) handleLine(pending, options.Call);
      break;
    }
    pending.append(buf, static_cast<size_t>(got));
#endif
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      handleLine(pending.substr(start, nl - start), options.Call);
    }
    pending.erase(0, start);
  }

  cancel();
  {
    std::lock_guard<std::mutex> lk(dialogs_mu_);
    stopped_.Close();
  }
  {
    std::unique_lock<std::mutex> lk(calls_mu_);
    calls_cv_.wait_for(lk, kDrainTimeout, [this] { return calls_running_ == 0; });
  }
  // The answers and events written so far reach a reader that still reads;
  // one that stopped is not waited for longer.
  out_.Flush(kDrainTimeout);
  return result;
}

void StdioShell::handleLine(const std::string& raw, const CallFunc& call) {
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;

  json req = json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    writeLine(errorLine(nullptr, "stdio: a call must be one JSON object per line"));
    return;
  }
  if (answerDialog(req)) return;
  json id = req.contains("id") ? req["id"] : json(nullptr);
  auto c = req.find("call");
  if (c == req.end() || !c->is_string() || c->get<std::string>().empty()) {
    writeLine(errorLine(id, "stdio: \"call\" must name a method"));
    return;
  }
  json args = json::array();
  if (auto a = req.find("args"); a != req.end() && !a->is_null()) {
    if (!a->is_array()) {
      writeLine(errorLine(id, "stdio: \"args\" must be an array"));
      return;
    }
    args = *a;
  }
  if (!call) {
    writeLine(errorLine(id, "stdio: no methods"));
    return;
  }

  {
    std::lock_guard<std::mutex> lk(calls_mu_);
    ++calls_running_;
  }
  auto self = shared_from_this();
  Go("stdio-call", [self, call, id = std::move(id), method = c->get<std::string>(), args = std::move(args)] {
    std::string out;
    try {
      Result<json> r = call(method, args);
      out = r.ok() ? "{\"id\":" + dumpJSON(id) + ",\"result\":" + dumpJSON(*r) + "}"
                   : errorLine(id, r.err().Text(), r.err().As<Hint>());
    } catch (const std::exception& e) {
      out = errorLine(id, std::string("stdio: call failed: ") + e.what());
    }
    self->writeLine(std::move(out));
    {
      std::lock_guard<std::mutex> lk(self->calls_mu_);
      --self->calls_running_;
    }
    self->calls_cv_.notify_all();
  });
}

void StdioShell::writeLine(std::string line) {
  line.push_back('\n');
  out_.Reply(std::move(line));
}

void StdioShell::Emit(const std::string& name, const json& args) {
  json list = args.is_array() ? args : args.is_null() ? json::array() : json::array({args});
  out_.Event("{\"event\":" + dumpJSON(json(name)) + ",\"args\":" + dumpJSON(list) + "}\n");
}

Result<std::string> StdioShell::SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) {
  Chan<std::string> answer(1);
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lk(dialogs_mu_);
    if (stopped_.IsClosed()) return Error::New("stdio shell: closed");
    id = ++last_dialog_;
    dialogs_[id] = answer;
  }
  json filters = json::array();
  for (const auto& f : options.Filters) filters.push_back({{"name", f.DisplayName}, {"pattern", f.Pattern}});
  writeLine("{\"dialog\":\"save\",\"id\":" + std::to_string(id) +
            ",\"title\":" + dumpJSON(json(options.Title)) + ",\"default_filename\":" +
            dumpJSON(json(options.DefaultFilename)) + ",\"filters\":" + dumpJSON(filters) + "}");

  std::optional<std::string> path;
  std::vector<SelectCase> cases{SelectCase::Recv(answer, &path), SelectCase::On(ctx.Done()),
                                SelectCase::On(stopped_)};
  int chosen = Select(cases, std::nullopt);
  {
    std::lock_guard<std::mutex> lk(dialogs_mu_);
    dialogs_.erase(id);
  }
  if (chosen == 0 && path) return *path;
  if (chosen == 1) return ctx.Err();
  return Error::New("stdio shell: the input ended before the dialog was answered");
}

bool StdioShell::answerDialog(const json& req) {
  auto d = req.find("dialog");
  if (d == req.end()) return false;
  auto p = req.find("path");
  if (!d->is_number_unsigned() || p == req.end() || !p->is_string()) {
    writeLine(errorLine(nullptr, "stdio: a dialog answer is {\"dialog\":ID,\"path\":\"...\"}"));
    return true;
  }
  Chan<std::string> answer;
  {
    std::lock_guard<std::mutex> lk(dialogs_mu_);
    auto it = dialogs_.find(d->get<uint64_t>());
    if (it == dialogs_.end()) {
      writeLine(errorLine(nullptr, "stdio: no open dialog " + d->dump()));
      return true;
    }
    answer = it->second;
  }
  answer.TrySend(p->get<std::string>());
  return true;
}

Error StdioShell::OpenURL(const Context&, const std::string& url) {
  // A terminal has no browser to hand the address to; scripts read it here.
  Emit(kOpenURLEvent, json::array({url}));
  return {};
}

void StdioShell::Quit() {
  if (wake_w_ < 0) return;
  char b = 1;
  while (::write(wake_w_, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace brm::shell
