// The stdio shell: the page's calls and events as JSON lines, for scripting
// and black-box tests.
//
//   in:  {"id":N,"call":"Method","args":[...]}
//   out: {"id":N,"result":VALUE} or {"id":N,"error":"text"}, with
//        "hint":"what the user can do" after the error when it carries one
//        {"event":"name","args":[...]}
//
// A save dialog is a question to the other end, answered on the input:
//   out: {"dialog":"save","id":K,"title":"...","default_filename":"...","filters":[...]}
//   in:  {"dialog":K,"path":"/chosen/file"}   ("" for a cancelled dialog)
//
// Each call runs on its own task, so answers may come out of order; the id
// matches them. Output lines are written whole, one at a time, by a task of
// their own (Outbox): a reader that stops reading never stops the program;
// its answers wait for it, and of its events the newest kDefaultMaxEvents
// do. The end of the input is the window closing.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "base/time.h"
#include "shell/outbox.h"
#include "shell/shell.h"

namespace brm::shell {

class StdioShell : public Shell, public std::enable_shared_from_this<StdioShell> {
 public:
  // How long the end of the input waits for calls still running, so that a
  // script that sends its calls and closes its end still gets the answers.
  static constexpr Duration kDrainTimeout = 3s;
  static constexpr const char* kOpenURLEvent = "shell:open_url";

  static std::shared_ptr<StdioShell> New(int in_fd = 0, int out_fd = 1,
                                         size_t max_events = Outbox::kDefaultMaxEvents);
  ~StdioShell() override;

  Error Run(const Options& options) override;
  void Emit(const std::string& name, const json& args) override;
  // Asks the other end (see above); fails when the input ends first.
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) override;
  // Writes the URL as the event "shell:open_url" instead of opening it, so
  // that scripts and the person at the terminal see the address.
  Error OpenURL(const Context& ctx, const std::string& url) override;
  void Quit() override;

 private:
  StdioShell(int in_fd, int out_fd, int wake_r, int wake_w, size_t max_events);
  void handleLine(const std::string& line, const CallFunc& call);
  void writeLine(std::string line);
  // Hands a dialog answer to its waiting dialog; false if `req` is none.
  bool answerDialog(const json& req);

  int in_fd_, out_fd_;
  int wake_r_, wake_w_;  // Quit wakes the reader through this pipe

  Outbox out_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  int calls_running_ = 0;

  std::mutex dialogs_mu_;  // guards dialogs_, last_dialog_ and the closing of stopped_
  std::map<uint64_t, Chan<std::string>> dialogs_;
  uint64_t last_dialog_ = 0;
  Signal stopped_;  // Run has ended: open dialogs give up
};

}  // namespace brm::shell
