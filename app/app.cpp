/*
 * Builds the App, wires it to its engine and carries events to the page. NewApp hands the engine
 * callbacks that lead back to the App; startup later stores the shell, starts the link forwarder,
 * loads the configuration and may begin an automatic connection. Events from the engine pass
 * through eventsEmitFresh, which filters and annotates them, while the App's own notices go
 * straight to emitUI. uiMu guards the context and shell, mu the configuration state.
 */
#include "app/app.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/task.h"

namespace brm::app {

engineFactory newEngine = newConnectionEngine;

std::shared_ptr<App> NewApp() {
  auto a = std::make_shared<App>();
  // The App owns the engine, so a strong pointer in the callbacks the engine holds would close a
  // cycle and neither object would be freed.
  std::weak_ptr<App> weak = a;
  engineDeps deps;
  deps.Emitter = [weak](uint64_t generation, const std::string& name, const json& args) {
    if (auto app = weak.lock()) app->eventsEmitFresh(generation, name, args);
  };
  deps.Logf = [](const std::string& line) { LogLine(line); };
  deps.ResolveDevice = [weak](const Context& ctx, const std::string& id) -> Result<tunnelsession::Device> {
    if (auto app = weak.lock()) return app->resolveDevice(ctx, id);
    return Error::New("app: gone");
  };
  deps.BootNonceProvider = [weak](const Context& ctx,
                                  const tunnelsession::Device& device) -> Result<std::string> {
    if (auto app = weak.lock()) return app->resolveBootNonce(ctx, device);
    return Error::New("app: gone");
  };
  deps.LoadTLSConfig = [weak](const tunnelsession::Device& device) -> Result<tunnelsession::DeviceTLS> {
    if (auto app = weak.lock()) return app->loadTLSConfig(device);
    return Error::New("app: gone");
  };
  if (newEngine) a->engine = newEngine(deps);
  return a;
}

Result<std::string> defaultSocketPath() {
  auto dir = deviceconfig::UserConfigDir();
  if (!dir.ok()) return dir.err();
  return *dir + "/" + deviceconfig::kAppDirName + "/control.sock";
}

void App::startup(const Context& c, shell::ShellPtr s) {
  {
    // The context is set before anything else starts, because emitUI drops events without one and
    // a queued link would be lost. Likewise the configuration is loaded before startAutoConnect
    // tests it.
    std::lock_guard<std::mutex> lk(uiMu);
    ctx = c;
    uiShell = std::move(s);
  }
  startLinkForwarder();
  loadConfigAtStartup();
  startAutoConnect();
}

void App::startAutoConnect() {
  const char* v = std::getenv("BRM_AUTO_CONNECT");
  if (v == nullptr || *v == '\0') return;
  {
    // Only a devices.json that loaded from disk names devices to connect.
    std::shared_lock<std::shared_mutex> lk(mu);
    if (!cfg || !cfgLoadedFromFile) return;
  }
  auto self = shared_from_this();
  std::string id = v;
  Go("auto-connect", [self, id] {
    std::string result = self->Connect(id);
    self->emitUI("tunnel:auto_connect", json::array({id, result}));
  });
}

void App::startLinkForwarder() {
  if (!uriQueue) return;
  auto self = shared_from_this();
  Chan<std::string> queue = *uriQueue;
  Go("uri-forwarder", [self, queue] {
    while (auto link = queue.Recv()) self->emitUI("uri:received", json::array({*link}));
  });
}

void App::loadConfigAtStartup() {
  auto path = deviceconfig::DefaultConfigPath();
  if (!path.ok()) {
    std::unique_lock<std::shared_mutex> lk(mu);
    cfgErr = path.err().Text();
    return;
  }
  // The file is read before mu is taken, so readers of the configuration do not wait for the disk.
  auto loaded = deviceconfig::LoadConfig(*path);
  std::unique_lock<std::shared_mutex> lk(mu);
  cfgPath = *path;
  if (loaded.ok()) {
    cfg = std::make_shared<const deviceconfig::Config>(std::move(loaded).value());
    cfgLoadedFromFile = true;
  } else if (loaded.err().Is(ErrNotExist)) {
    // A missing file is no error: cfgErr stays empty and ConfigStatus reports 0 devices.
    deviceconfig::Config empty;
    empty.Version = deviceconfig::kConfigVersion;
    cfg = std::make_shared<const deviceconfig::Config>(std::move(empty));
  } else {
    cfgErr = loaded.err().Text();
  }
}

std::map<std::string, std::string> App::ConfigStatus() {
  std::unique_lock<std::shared_mutex> lk(mu);
  std::map<std::string, std::string> out{{"path", cfgPath}};
  if (!cfgErr.empty()) {
    out["error"] = cfgErr;
  } else if (cfg) {
    out["version"] = std::to_string(cfg->Version);
    out["devices"] = std::to_string(cfg->Devices.size());
  }
  return out;
}

std::string App::ActiveDevice() { return engine ? engine->ActiveDevice() : std::string(); }

void App::eventsEmitFresh(uint64_t generation, const std::string& name, json args) {
  // Null becomes [], a single value such as "x" becomes ["x"], and an array stays as it is.
  if (!args.is_array()) args = args.is_null() ? json::array() : json::array({std::move(args)});
  std::string device;
  // Generation 0 stands for an event tied to no connection: it skips the freshness test and gets
  // no metadata.
  if (generation != 0) {
    if (auto* f = dynamic_cast<eventFreshness*>(engine.get())) {
      std::optional<std::string> d = f->FreshEventDevice(generation, name);
      if (!d) return;
      device = std::move(*d);
    }
  }
  if (eventHook) eventHook(name, args);
  // The address the browser opens, also for whoever reads the log (the
  // development run prints it).
  if (name == "tunnel:listener_ready" && !args.empty() && args[0].is_string()) {
    Logf("tunnel: open http://{} in your browser", args[0].get<std::string>());
  }
  if (generation != 0 && HasPrefix(name, "tunnel:")) {
    // The page finds the metadata in the second argument, so an event
    // without arguments gets a null first.
    if (args.empty()) args.push_back(nullptr);
    // With generation 3 and device "d1", ["x"] becomes ["x", {"generation": 3, "device_id":
    // "d1"}]. eventHook has already run and does not see this addition.
    args.push_back(json{{"generation", generation}, {"device_id", device}});
  }
  emitUI(name, args);
}

void App::emitUI(const std::string& name, const json& args) {
  shell::ShellPtr s;
  {
    std::lock_guard<std::mutex> lk(uiMu);
    if (!ctx) return;
    // The pointer is copied so that Emit runs unlocked; an Emit that led back here would otherwise
    // lock uiMu twice.
    s = uiShell;
  }
  if (s) s->Emit(name, args);
}

}  // namespace brm::app
