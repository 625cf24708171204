/*
 * Turns the engine's TunnelRunArgs into the options of the local tunnel proxy and runs it. Both
 * run functions build the options the same way, return the error if that fails, and otherwise
 * return what the proxy's run returns; they differ only in whether the session pool is handed
 * over. Ticket requests of the proxy pass through a small adapter to the connection's
 * ticketProviderAuto.
 */
#include "connectcore/tunnel_run.h"

#include "connectcore/engine.h"
#include "tunnelproxy/forward.h"
#include "tunnelproxy/providers.h"

namespace brm::connectcore {

namespace {

// The connection's ticket provider as the proxy asks for it.
class proxyTickets : public tunnelproxy::TicketProvider {
 public:
  // Shares ownership, so the provider lives at least as long as this adapter.
  explicit proxyTickets(std::shared_ptr<ticketProviderAuto> t) : t_(std::move(t)) {}
  tunnelproxy::Ticket Get(const std::string& sessionID, const std::string& connID) override {
    Ticket t = t_->Get(sessionID, connID);
    return {t.ticket, t.ok};
  }
  tunnelproxy::Ticket EnsureFresh(const Context& ctx, const std::string& sessionID,
                                  const std::string& connID) override {
    Ticket t = t_->EnsureFresh(ctx, sessionID, connID);
    return {t.ticket, t.ok};
  }
  void Clear(const std::string& sessionID) override { t_->Clear(sessionID); }

 private:
  std::shared_ptr<ticketProviderAuto> t_;
};

Result<tunnelproxy::RunOptions> optionsFor(const TunnelRunArgs& args) {
  tunnelproxy::RunOptions o;
  o.listenAddr = args.listenAddr;
  o.tlsConfig = args.e2eTLS;
  o.e2eServerName = args.e2eServerName;
  // Emitter, step-up store and tickets are set only when given; otherwise the RunOptions default
  // stays.
  if (args.emit) o.emitter = tunnelproxy::EventEmitterFunc(args.emit);
  if (args.stepUp) o.stepUp = tunnelproxy::StepUpStoreProvider(args.stepUp);
  if (args.tickets) o.tickets = std::make_shared<proxyTickets>(args.tickets);
  o.wssConnID = args.wssConnID;
  o.tracker = args.tracker;
  // An error from reading the limits ends the run here, before the proxy is started.
  auto intake = tunnelproxy::LoadIntakeLimitsFromEnv();
  if (!intake.ok()) return intake.err();
  o.intake = *intake;
  return o;
}

}  // namespace

Error defaultTunnelRun(const Context& ctx, const TunnelRunArgs& args) {
  auto o = optionsFor(args);
  if (!o.ok()) return o.err();
  return tunnelproxy::Run(ctx, tunnelproxy::SessionStreamOpener(args.opener), *o);
}

Error defaultTunnelRunWithPool(const Context& ctx, const TunnelRunArgs& args) {
  auto o = optionsFor(args);
  if (!o.ok()) return o.err();
  return tunnelproxy::RunWithPool(ctx, tunnelproxy::SessionStreamOpener(args.opener), args.sessionPool, *o);
}

}  // namespace brm::connectcore
