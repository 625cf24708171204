// brindlemark-connect [--shell=stdio] [enrollment-link]
//
// One instance per user: a second start hands its link to the running
// instance over the control socket and exits.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/bindings.h"
#include "base/log.h"
#include "base/strings.h"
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

struct CommandLine {
  std::string shell = "stdio";
  std::string link;
};

CommandLine parseArgs(int argc, char** argv) {
  CommandLine cl;
  bool have_link = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (HasPrefix(arg, "--")) {
      if (HasPrefix(arg, "--shell=")) {
        cl.shell = std::string(arg.substr(8));
        continue;
      }
      std::fprintf(stderr, "brindlemark-connect: unknown option %s\n", Quote(arg).c_str());
      finish(2);
    }
    // The operating system hands an activated link over as the only argument.
    if (!have_link) {
      cl.link = std::string(arg);
      have_link = true;
    }
  }
  if (cl.shell != "stdio") {
    std::fprintf(stderr, "brindlemark-connect: unknown shell %s (available: stdio)\n",
                 Quote(cl.shell).c_str());
    finish(2);
  }
  return cl;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  CommandLine cl = parseArgs(argc, argv);

  std::string socketPath;
  if (auto p = app::defaultSocketPath(); p.ok()) socketPath = *p;

  if (!cl.link.empty() && !ipc::SendURIToSocket(socketPath, cl.link)) finish(0);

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
