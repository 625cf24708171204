// A loopback SSH endpoint over a real broker session to a running
// brm-devstack: the enrolled device, its session, the endpoint running on a
// task until the harness stops it, and what its error callback saw.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "nativesshrelay/endpoint.h"
#include "tests/devstack/devstack_process.h"
#include "tests/tunnelsession/devstack_device.h"
#include "tunnelsession/native_ssh_opener.h"
#include "tunnelsession/session.h"

namespace brm::testing {

class EndpointHarness {
 public:
  ~EndpointHarness() { Stop(); }

  // Starts the devstack with args, enrolls, dials and gets the opener.
  Error Start(std::vector<std::string> args = {}) {
    if (!ds_.Start(std::move(args))) return Error::New("devstack: " + ds_.StartError());
    if (Error e = dev_.Enroll(ds_); !e.ok()) return e;
    session_ = tunnelsession::NewSession(dev_.Config());
    return {};
  }

  Result<nativesshrelay::OpenerPtr> Opener() {
    auto o = tunnelsession::NewNativeSSHOpener(session_, Context::Background());
    if (!o.ok()) return o.err();
    return nativesshrelay::FromSessionOpener(*o);
  }

  // Runs the endpoint; returns its address once it listens, or the error
  // Run returned before that.
  Result<std::string> Run(std::string bind = "") {
    auto opener = Opener();
    if (!opener.ok()) return opener.err();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto ready = std::make_shared<Chan<std::string>>(1);
    auto state = state_;
    std::optional<net::TLSConfig> tls = dev_.tls().installation;
    const std::string name = dev_.device().E2EServerName;
    done_ = Go("endpoint", [ctx = ctx, bind, o = *opener, tls, name, ready, state] {
      Error e = nativesshrelay::Run(
          ctx, bind, o, tls, name, [ready](const std::string& a) { ready->TrySend(a); },
          [state](const Error& err) {
            std::lock_guard<std::mutex> lk(state->mu);
            state->connErrors.push_back(err);
          });
      {
        std::lock_guard<std::mutex> lk(state->mu);
        state->result = e;
      }
      ready->Close();
    });
    auto addr = ready->Recv(Now() + 30s);
    if (addr) return *addr;
    done_->Wait();
    return RunResult();
  }

  // Waits for Run to return and gives its result.
  Error Wait() {
    if (!done_) return Error::New("not running");
    done_->Wait();
    return RunResult();
  }
  bool Ended(Duration within) { return done_ && done_->WaitFor(within); }

  void Stop() {
    if (cancel_) cancel_();
    if (done_) done_->Wait();
    if (session_) session_->Close();
  }

  std::vector<Error> ConnErrors() {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->connErrors;
  }

  DevstackProcess& ds() { return ds_; }
  DevstackDevice& dev() { return dev_; }

 private:
  Error RunResult() {
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->result;
  }
  struct State {
    std::mutex mu;
    Error result;
    std::vector<Error> connErrors;
  };
  DevstackProcess ds_;
  DevstackDevice dev_;
  tunnelsession::SessionPtr session_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancelFunc cancel_;
  std::optional<Signal> done_;
};

}  // namespace brm::testing
