// brm-devstack: the development broker and installation.
//
// Prints events as JSON lines on standard output (the first is "ready" with
// an enrollment link) and takes control commands as JSON lines on standard
// input; the end of input or SIGTERM shuts it down. See README.md.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "devstack/devstack.h"

#ifndef BRM_DEV_BROKER_ROOT_DIR
// A build can define this to supply a default for --broker-root-dir; the flag still wins, because
// main assigns the default before it parses the arguments.
#define BRM_DEV_BROKER_ROOT_DIR ""
#endif

namespace {

// Held for a whole line, since the main thread, the signal thread and the Emit callback may all
// print.
std::mutex out_mu;

void PrintLine(const brm::JSON& event) {
  // Paths and names from the network may hold invalid UTF-8.
  std::string line = event.dump(-1, ' ', false, brm::JSON::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mu);
  // The LF is already part of the string, so one write under the lock carries the complete event.
  // The flush matters because stdout is fully buffered on a pipe, and because the process ends
  // through _Exit, which does not flush stdio.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Usage() {
  std::fprintf(stderr,
               "usage: brm-devstack [--address IP] [--enroll-port N] [--session-port N]\n"
               "                    [--broker-root-dir DIR] [--state-dir DIR] [--ssh-target HOST:PORT]\n"
               "                    [--tenant NAME] [--user-id N] [--e2e-server-name NAME]\n"
               "                    [--link-validity DURATION] [--user-password TEXT]\n"
               "                    [--totp-not-set-up] [--temporary-password]\n"
               "                    [--stepup-validity DURATION] [--stepup-idle DURATION]\n"
               "                    [--ticket-validity DURATION] [--installation-port N]\n");
}

// Accepts 0 to 65535 and leaves out untouched on failure, so the option keeps its earlier value.
bool ParsePort(const std::string& s, int& out) {
  auto n = brm::ParseInt64(s);
  if (!n.ok() || *n < 0 || *n > 65535) return false;
  out = static_cast<int>(*n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  brm::devstack::Options opts;
  opts.BrokerRootDir = BRM_DEV_BROKER_ROOT_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    // The two switches without a value are handled before the value is split off; otherwise they
    // would swallow the next argument.
    if (arg == "--totp-not-set-up") {
      opts.Account.TOTPSetUp = false;
      continue;
    }
    if (arg == "--temporary-password") {
      opts.Account.TemporaryPassword = true;
      continue;
    }
    std::string value;
    // Splits at the first '=' only, so --tenant=a=b gives the value "a=b". Without '=', the next
    // argument is taken as it stands, even if it starts with dashes.
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "brm-devstack: %s needs a value\n", arg.c_str());
      return 2;
    }
    bool ok = true;
    if (arg == "--address") {
      opts.Address = value;
    } else if (arg == "--enroll-port") {
      ok = ParsePort(value, opts.EnrollPort);
    } else if (arg == "--session-port") {
      ok = ParsePort(value, opts.SessionPort);
    } else if (arg == "--installation-port") {
      ok = ParsePort(value, opts.InstallationPort);
    } else if (arg == "--broker-root-dir") {
      opts.BrokerRootDir = value;
    } else if (arg == "--state-dir") {
      ok = !value.empty();
      opts.StateDir = value;
    } else if (arg == "--ssh-target") {
      opts.SSHTarget = value;
    } else if (arg == "--tenant") {
      ok = !value.empty();
      opts.Tenant = value;
    } else if (arg == "--user-id") {
      auto n = brm::ParseInt64(value);
      ok = n.ok() && *n > 0;
      // The result may be read only after the check, as a failed parse holds no number.
      if (ok) opts.UserID = *n;
    } else if (arg == "--e2e-server-name") {
      ok = !value.empty();
      opts.E2EServerName = value;
    } else if (arg == "--link-validity") {
      auto d = brm::ParseDuration(value);
      ok = d.ok() && d->count() > 0;
      if (ok) opts.LinkValidity = std::chrono::duration_cast<std::chrono::seconds>(*d);
    } else if (arg == "--user-password") {
      // Counts bytes, not characters, so non-ASCII text reaches 12 sooner.
      ok = value.size() >= 12;
      opts.Account.Password = value;
    } else if (arg == "--stepup-validity" || arg == "--stepup-idle" || arg == "--ticket-validity") {
      // The client stops using a credential 30 s before it expires, so
      // anything shorter would never be used.
      auto d = brm::ParseDuration(value);
      ok = d.ok() && *d > std::chrono::seconds(30);
      if (ok) {
        (arg == "--stepup-validity" ? opts.Account.StepUpValidity
         : arg == "--stepup-idle"   ? opts.Account.StepUpIdle
                                    : opts.Account.TicketValidity) = *d;
      }
    } else {
      std::fprintf(stderr, "brm-devstack: unknown flag %s\n", arg.c_str());
      Usage();
      return 2;
    }
    // The branches only set ok, so bad values share one message and exit status 2, the status for
    // usage errors; a failed start exits with 1.
    if (!ok) {
      std::fprintf(stderr, "brm-devstack: bad value for %s: %s\n", arg.c_str(), value.c_str());
      return 2;
    }
  }
  if (opts.BrokerRootDir.empty()) {
    std::fprintf(stderr,
                 "brm-devstack: --broker-root-dir is required (this build has no development root)\n");
    return 2;
  }

  // Signals are taken by one thread with sigwait, so no handler runs in the
  // middle of a server thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before Start: new threads inherit the signal mask, and a thread started earlier
  // could still be killed by SIGTERM instead of leaving it to sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a closed socket or pipe then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  // Has to be set before Start, which receives the options.
  opts.Emit = PrintLine;
  auto d = brm::devstack::Devstack::Start(opts);
  if (!d.ok()) {
    brm::JSON ev = brm::JSON::object();
    ev["event"] = "error";
    ev["error"] = d.err().Text();
    PrintLine(ev);
    std::fprintf(stderr, "brm-devstack: %s\n", d.err().Text().c_str());
    return 1;
  }
  auto stack = *d;
  PrintLine(stack->ReadyEvent());

  // Static, so that the copies of the lambda in both threads share one flag. If a signal and the
  // end of input coincide, the second caller waits in call_once until shutdown is done, and
  // "stopped" is printed once.
  static std::once_flag stopped;
  auto stop = [stack](const char* why) {
    std::call_once(stopped, [&] {
      stack->Shutdown();
      brm::JSON ev = brm::JSON::object();
      ev["event"] = "stopped";
      ev["reason"] = why;
      PrintLine(ev);
    });
    // Connection tasks may still be winding down; nothing they hold needs
    // saving, so the process ends here.
    std::_Exit(0);
  };
  std::thread([set, stop] {
    int sig = 0;
    // Takes a single signal; later ones stay blocked and pending, so a second Ctrl-C does not
    // interrupt Shutdown.
    sigwait(&set, &sig);
    stop(sig == SIGTERM ? "sigterm" : "sigint");
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    // The \r makes an empty line with a CRLF ending count as blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto cmd = brm::ParseJSON(line);
    if (!cmd.ok()) {
      brm::JSON ev = brm::JSON::object();
      ev["event"] = "error";
      ev["error"] = "command: " + cmd.err().Text();
      PrintLine(ev);
      continue;
    }
    // Commands run one after another on this thread, and the answer is printed before the next
    // line is read.
    PrintLine(stack->Command(*cmd));
  }
  stop("end_of_input");
}
