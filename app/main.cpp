// brindlemark-connect [--shell=stdio] [enrollment-link]; --help, --version
//
// One instance per user: a second start hands its link to the running
// instance over the control socket and exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/command_line.h"
#include "base/log.h"
#include "ipc/socket.h"
#include "shell/stdio/stdio_shell.h"

namespace {

using namespace brm;

// Ends the process without running static destructors: background tasks
// (connection work is not torn down at exit) may still be using them.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  app::CommandLine cl = app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.action) {
    case app::CommandLine::Action::Help:
      std::fputs(app::UsageText().c_str(), stdout);
      finish(0);
    case app::CommandLine::Action::Version:
      std::printf("%s\n", app::VersionText().c_str());
      finish(0);
    case app::CommandLine::Action::Fail:
      std::fprintf(stderr, "brindlemark-connect: %s\n\n%s", cl.error.c_str(), app::UsageText().c_str());
      finish(2);
    case app::CommandLine::Action::Run:
      break;
  }

  std::string socketPath;
  if (auto p = app::defaultSocketPath(); p.ok()) socketPath = *p;

  if (!cl.link.empty() && ipc::SendURIToSocket(socketPath, cl.link).ok()) {
    Logf("ipc: handed the link to the running instance");
    finish(0);
  }

  auto a = app::NewApp();
  a->uriQueue.emplace(8);
  if (!cl.link.empty()) a->uriQueue->TrySend(cl.link);

  ipc::ServerPtr server;
  Chan<std::string> queue = *a->uriQueue;
  auto started = ipc::StartServer(socketPath, [queue](const std::string& link) { queue.Send(link); });
  if (started.ok()) {
    server = *started;
  } else {
    Logf("ipc: server start failed: {} (single-instance disabled)", started.err().Text());
  }

  auto shell = shell::StdioShell::New();
  app::MethodTable methods = app::BuildMethodTable(a);
  shell::Options options;
  options.Title = "brindlemark-connect";
  options.OnStartup = [a, shell](const Context& ctx) { a->startup(ctx, shell); };
  options.Call = [&methods](const std::string& method, const shell::json& args) {
    return methods.Call(method, args);
  };

  int status = 0;
  if (Error err = shell->Run(options)) {
    std::fprintf(stderr, "Error: %s\n", err.Text().c_str());
    status = 1;
  }
  if (server) server->Close();
  finish(status);
}
