// The stdio shell: the page's calls and events as JSON lines, for scripting
// and black-box tests.
//
//   in:  {"id":N,"call":"Method","args":[...]}
//   out: {"id":N,"result":VALUE} or {"id":N,"error":"text"}, with
//        "hint":"what the user can do" after the error when it carries one
//        {"event":"name","args":[...]}
//
// Each call runs on its own task, so answers may come out of order; the id
// matches them. Output lines are written whole, one at a time. The end of
// the input is the window closing.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "shell/shell.h"

namespace brm::shell {

class StdioShell : public Shell, public std::enable_shared_from_this<StdioShell> {
 public:
  // How long the end of the input waits for calls still running, so that a
  // script that sends its calls and closes its end still gets the answers.
  static constexpr Duration kDrainTimeout = 3s;

  static std::shared_ptr<StdioShell> New(int in_fd = 0, int out_fd = 1);
  ~StdioShell() override;

  Error Run(const Options& options) override;
  void Emit(const std::string& name, const json& args) override;
  // There is no dialog on a terminal: always an error.
  Result<std::string> SaveFileDialog(const Context& ctx, const SaveDialogOptions& options) override;
  // Hands the URL to the desktop's opener (xdg-open), with its output kept
  // off the protocol stream.
  Error OpenURL(const Context& ctx, const std::string& url) override;
  void Quit() override;

 private:
  StdioShell(int in_fd, int out_fd, int wake_r, int wake_w);
  void handleLine(const std::string& line, const CallFunc& call);
  void writeLine(std::string line);

  int in_fd_, out_fd_;
  int wake_r_, wake_w_;  // Quit wakes the reader through this pipe

  std::mutex write_mu_;

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  int calls_running_ = 0;
};

}  // namespace brm::shell
