// The application object: the one App per process whose methods the page
// calls (through the method table, bindings.h) and whose events leave
// through the shell's Emit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "deviceconfig/config.h"
#include "shell/shell.h"

namespace brm::app {

using json = nlohmann::json;

// The (device id, generation) pair of the live connection.
struct connectionIdentity {
  std::string DeviceID;
  uint64_t Generation = 0;
};

// The App's view of the connection engine. Operations whose types belong to
// packages that do not exist yet (captured connection requests, the
// credential-grade client, step-up and ticket minting, TOTP status) join
// this interface together with those packages.
class engineAPI {
 public:
  virtual ~engineAPI() = default;
  virtual std::string ActiveAddr() = 0;
  virtual std::string ActiveDevice() = 0;
  virtual void ClearStepUp() = 0;
  // Starts a connection; its outcome arrives as events.
  virtual Error Connect(const Context& ctx, const std::string& deviceID) = 0;
  virtual connectionIdentity ConnectionIdentity() = 0;
  virtual Error DisableNativeSSH() = 0;
  virtual Error Disconnect() = 0;
  // The relay's listen address.
  virtual Result<std::string> EnableNativeSSH(const Context& ctx, const std::string& listenAddr) = 0;
  // False once the generation has been revoked.
  virtual bool IsFresh(uint64_t generation) = 0;
  virtual std::string NativeSSHAddr() = 0;
  virtual Error NativeSSHError() = 0;
  // The live connection's context; nullopt when there is none.
  virtual std::optional<Context> SessionContext() = 0;
};

// Engine capabilities the event bridge uses when the engine offers them
// (found with dynamic_cast, not part of engineAPI).
class eventFreshness {
 public:
  virtual ~eventFreshness() = default;
  virtual bool EventIsFresh(uint64_t generation, const std::string& name) = 0;
};
class eventDevice {
 public:
  virtual ~eventDevice() = default;
  // The device a generation was started for.
  virtual std::string EventDevice(uint64_t generation) = 0;
};

// What the App supplies to the engine; everything else keeps the engine's
// defaults. Device resolution, the boot nonce and the TLS material join here
// with the engine.
struct engineDeps {
  std::function<void(uint64_t generation, const std::string& name, const json& args)> Emitter;
  std::function<void(const std::string& line)> Logf;
};

// Builds the engine. Replaceable (tests put a fake engine here). Returns no
// engine until the connection engine exists; the App then reports itself
// idle.
using engineFactory = std::function<std::shared_ptr<engineAPI>(const engineDeps& deps)>;
extern engineFactory newEngine;

class App : public std::enable_shared_from_this<App> {
 public:
  // Use NewApp.
  App() = default;

  // The shell's start-up callback: remembers the shell's context and the
  // shell (events reach the page from now on), starts forwarding queued
  // links, and loads devices.json.
  void startup(const Context& ctx, shell::ShellPtr shell);

  // ---- Methods callable from the page (registered in bindings.cpp) ----

  // "path" always; then "error", or "version" and "devices".
  std::map<std::string, std::string> ConfigStatus();
  // The engine's active device id; empty when idle or without engine.
  std::string ActiveDevice();

  // ---- Events ----

  // The event bridge and the engine's emitter: drops stale events, shows
  // them to eventHook, adds the connection metadata to "tunnel:" events of a
  // connection and hands them to the shell. `args` is a JSON array.
  void eventsEmitFresh(uint64_t generation, const std::string& name, json args);

  // Enrollment links waiting for the UI (capacity 8); created by main, then
  // left alone. Senders wait while it is full.
  std::optional<Chan<std::string>> uriQueue;

  // Observer of every event that passes the freshness test, before it goes
  // to the UI. Set it before startup.
  std::function<void(const std::string& name, const json& args)> eventHook;

  std::shared_ptr<engineAPI> engine;

 private:
  friend std::shared_ptr<App> NewApp();

  // Sends straight to the page (no freshness test, no metadata); dropped
  // before startup.
  void emitUI(const std::string& name, const json& args);
  void startLinkForwarder();
  void loadConfigAtStartup();

  // Serialises connect, disconnect and connection actions.
  std::mutex connectionMu;

  // The shell's context and the shell; set once by startup, read by every
  // emission. Guarded by uiMu, which is never held while emitting.
  std::mutex uiMu;
  std::optional<Context> ctx;
  shell::ShellPtr uiShell;

  // Serialises device lookups with configuration reloads; taken before mu.
  std::mutex deviceMu;
  // Guards cfg, cfgPath, cfgErr.
  std::shared_mutex mu;
  std::shared_ptr<const deviceconfig::Config> cfg;  // absent when loading failed
  std::string cfgPath;
  std::string cfgErr;
};

// A new App with its engine built; its uriQueue is left to the caller.
std::shared_ptr<App> NewApp();

// <user config dir>/brindlemark-connect/control.sock; the system's error
// unchanged if the folder is unknown.
Result<std::string> defaultSocketPath();

}  // namespace brm::app
