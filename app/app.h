// The application object: the one App per process whose methods the page
// calls (through the method table, bindings.h) and whose events leave
// through the shell's Emit.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"
#include "brokerauth/client.h"
#include "credentialgrade/client.h"
#include "deviceconfig/config.h"
#include "devices/store.h"
#include "shell/shell.h"
#include "tunnelsession/device.h"
#include "tunnelsession/tls.h"

namespace brm::app {

using json = nlohmann::json;

// The (device id, generation) pair of the live connection.
struct connectionIdentity {
  std::string DeviceID;
  uint64_t Generation = 0;
};

// Requests bound to one connection, captured for one action; each fails
// with "session_changed_during_request" once that connection has changed.
class connectionRequestsAPI {
 public:
  virtual ~connectionRequestsAPI() = default;
  virtual Result<brokerauth::TOTPStatus> RequestTOTPStatus() = 0;
  virtual Result<brokerauth::BrokerStepUpResultPublic> MintStepUp(const std::string& code) = 0;
  virtual Result<brokerauth::SessionTicketResultPublic> MintSessionTicket(const std::string& sessionID) = 0;
  virtual Result<credentialgrade::TOTPSetupResult> RequestTOTPSetup() = 0;
  virtual Result<credentialgrade::TOTPVerifyResult> VerifyTOTPCode(const std::string& code) = 0;
  virtual Result<credentialgrade::ChangePasswordResult> RequestPasswordChange(const std::string& current,
                                                                              const std::string& next) = 0;
};

// "no_active_tunnel": what an engine without requests answers.
Error errNoActiveTunnel();

// The App's view of the connection engine.
class engineAPI {
 public:
  virtual ~engineAPI() = default;
  // Requests on the live connection named by the pair; "session_changed"
  // when the pair is stale. An engine without them has no tunnel for them.
  virtual Result<std::shared_ptr<connectionRequestsAPI>> CaptureConnectionRequests(const std::string&,
                                                                                   uint64_t) {
    return Error::New("session_changed");
  }
  // The live connection's credential-grade client; null when idle.
  virtual std::shared_ptr<credentialgrade::Client> CredentialGradeClient() { return nullptr; }
  virtual Result<brokerauth::TOTPStatus> RequestTOTPStatus(const Context&) { return errNoActiveTunnel(); }
  virtual Result<brokerauth::BrokerStepUpResultPublic> MintStepUp(const Context&, const std::string&) {
    return errNoActiveTunnel();
  }
  virtual Result<brokerauth::SessionTicketResultPublic> MintSessionTicket(const Context&,
                                                                          const std::string&) {
    return errNoActiveTunnel();
  }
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
  // The device a generation was started for, or nothing when the event is
  // stale. One answer for both: asked one after the other, a connection
  // starting in between would make a fresh event lose its device.
  virtual std::optional<std::string> FreshEventDevice(uint64_t generation, const std::string& name) = 0;
};
// Offered by an engine that remembers the devices the broker revoked during
// this process's life; the device list marks them.
class deviceRevocation {
 public:
  virtual ~deviceRevocation() = default;
  virtual bool DeviceRevoked(const std::string& deviceID) = 0;
};

// What the App supplies to the engine; everything else keeps the engine's
// defaults.
struct engineDeps {
  std::function<Result<tunnelsession::Device>(const Context& ctx, const std::string& deviceID)> ResolveDevice;
  std::function<Result<std::string>(const Context& ctx, const tunnelsession::Device& device)>
      BootNonceProvider;
  std::function<Result<tunnelsession::DeviceTLS>(const tunnelsession::Device& device)> LoadTLSConfig;
  std::function<void(uint64_t generation, const std::string& name, const json& args)> Emitter;
  std::function<void(const std::string& line)> Logf;
};

// Builds the engine. Replaceable (tests put a fake engine here); the default
// is the connection engine.
using engineFactory = std::function<std::shared_ptr<engineAPI>(const engineDeps& deps)>;
extern engineFactory newEngine;
// The connection engine with the App's dependencies (newEngine's default).
std::shared_ptr<engineAPI> newConnectionEngine(const engineDeps& deps);

// Loads devices.json for reloadConfig. Replaceable (tests make reloads fail).
extern std::function<Result<deviceconfig::Config>(const std::string& path)> loadConfig;

// One element of the device list shown to the page.
struct DeviceView {
  tunnelsession::Device Device;
  std::string KeyProtection;
  std::string Status;  // "denied" when the engine knows the device as revoked
  std::string Reason;  // "device_revoked" with "denied"
  std::optional<WallTime> ExpiresAt;
};

// The outcome of ConnectDevice: "started" or the error's text, the id asked
// for, and the new connection's generation (0 unless started).
struct ConnectDeviceResult {
  std::string Result;
  std::string DeviceID;
  uint64_t Generation = 0;
};
void to_json(json& j, const ConnectDeviceResult& r);

// The state of the native SSH endpoint as the page sees it.
struct NativeSSHResult {
  std::string Status;
  std::string Component;
  std::string Phase;
  std::string Reason;
  std::string Endpoint;
};
void to_json(json& j, const NativeSSHResult& r);

// The device's ten keys, then "key_protection", "status" and "reason" (only
// when set) and "expires_at" (RFC 3339, only when known).
void to_json(json& j, const DeviceView& v);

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

  // Starts a connection: "started" or the error's text.
  std::string Connect(const std::string& deviceID);
  // The error's text, or empty.
  std::string Disconnect();
  ConnectDeviceResult ConnectDevice(const std::string& deviceID);
  // One action on the connection named by (deviceID, generation); stale
  // pairs fail with "session_changed". Request actions run after
  // connectionMu is released.
  Result<json> ConnectionAction(const std::string& deviceID, uint64_t generation, const std::string& action,
                                const std::vector<std::string>& args);
  // Opens the listener's address in the system browser through the shell.
  Error OpenActiveInBrowser();
  NativeSSHResult EnableNativeSSH(const std::string& deviceID);
  NativeSSHResult DisableNativeSSH();
  NativeSSHResult NativeSSHStatus(const std::string& deviceID);
  Result<json> RequestTOTPSetup();
  Result<json> VerifyTOTPCode(const std::string& code);
  Result<json> RequestPasswordChange(const std::string& current, const std::string& next);
  Result<json> RequestTOTPStatus();
  Result<json> RequestBrokerStepUp(const std::string& code);
  Result<json> RequestSessionTicket(const std::string& sessionID);
  void ClearStepUp();

  // The enrolled devices as devices.json on disk lists them (not the loaded
  // configuration), with certificate expiry and revocation state.
  Result<std::vector<DeviceView>> ListDevices();
  // The link's type and, for an enrollment link, its checked parameters;
  // never its token.
  Result<json> ParseEnrollmentURI(const std::string& link);
  // Enrolls the link's device with the platform's key protection and reloads
  // the configuration. When only the reload fails the device is stored and
  // the error is the enrollment's partial success (Saved, with its id).
  Result<tunnelsession::Device> EnrollDevice(const std::string& link, const std::string& deviceName);
  // Removes the device's local files and entry (the broker is not told) and
  // disconnects it if it is the connected one.
  Error RemoveDevice(const std::string& deviceID);

  // ---- The window's menu, the about box, the event-log export ----

  // The application menu; its entries send "menu:add-device",
  // "menu:manage-devices" and "menu:about" to the page (no arguments) or
  // quit through the shell.
  std::vector<shell::Menu> BuildMenu();
  // "version", "buildCommit", "buildDate", "licenseNotice",
  // "thirdPartyNotices".
  std::map<std::string, std::string> AppInfo();
  // Asks the user for a file (the shell's save dialog) and writes `text`
  // into it, owner-only; the path, or "" when the user cancelled. In the
  // browser shell the text becomes a download and the result is its name.
  Result<std::string> ExportEventLog(const std::string& text);
  // Opens an http(s) address from the page (the about box's web site) in
  // the system's browser; any other kind of address is refused, so the page
  // cannot make the system open files or other programs' schemes.
  Error BrowserOpenURL(const std::string& url);

  // ---- The engine's dependencies and their helpers (not page-callable) ----

  // The device part of the loaded configuration's first entry with this id.
  Result<tunnelsession::Device> resolveDevice(const Context& ctx, const std::string& deviceID);
  // The whole entry, key-protection fields included.
  Result<deviceconfig::DeviceEntry> deviceEntry(const std::string& deviceID);
  // The boot nonce kept beside the device's key file.
  Result<std::string> resolveBootNonce(const Context& ctx, const tunnelsession::Device& device);
  // Broker and installation TLS settings, the key obtained from the
  // device's recorded key-protection backend and wiped on return.
  Result<tunnelsession::DeviceTLS> loadTLSConfig(const tunnelsession::Device& device);
  // Loads devices.json again; on failure the previous state stays.
  Error reloadConfig();
  // Removes the device from the store, reloads, and disconnects it if active.
  Error removeLocally(const devices::Store& store, const std::string& deviceID);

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
  // Connects the device named by BRM_AUTO_CONNECT, in the background.
  void startAutoConnect();
  std::string connectLocked(const std::string& deviceID);
  // The live connection's context for deviceID; nullopt otherwise.
  std::optional<Context> sshContext(const std::string& deviceID);
  // Runs a direct credential request on whatever connection is current.
  template <class F>
  Result<json> credentialRequest(F&& run);
  // The shell's context, or the background context before startup.
  Context uiContext();

  // Serialises connect, disconnect and connection actions.
  std::mutex connectionMu;

  // The shell's context and the shell; set once by startup, read by every
  // emission. Guarded by uiMu, which is never held while emitting.
  std::mutex uiMu;
  std::optional<Context> ctx;
  shell::ShellPtr uiShell;

  // The device store does not serialise its changes itself; enrollment's
  // add and removal take this (alone, never with another lock) so that two
  // changes from the page cannot lose one another's devices.json update.
  std::mutex storeMu;

  // Serialises device lookups with configuration reloads; taken before mu.
  std::mutex deviceMu;
  // Guards cfg, cfgPath, cfgErr.
  std::shared_mutex mu;
  std::shared_ptr<const deviceconfig::Config> cfg;  // absent when loading failed
  std::string cfgPath;
  std::string cfgErr;
  // devices.json existed and loaded at start-up (a missing file gives an
  // empty configuration and no auto-connect).
  bool cfgLoadedFromFile = false;
};

// "brindlemark-connect-YYYYMMDD-HHMMSS.log" for that local time.
std::string eventLogFileName(const std::tm& local);
// Writes `text` to `path` in place with mode 0600 (an existing file is made
// owner-only first, then truncated); an empty path writes nothing.
Error writeEventLogFile(const std::string& path, const std::string& text);

// A new App with its engine built; its uriQueue is left to the caller.
std::shared_ptr<App> NewApp();

// <user config dir>/brindlemark-connect/control.sock; the system's error
// unchanged if the folder is unknown.
Result<std::string> defaultSocketPath();

}  // namespace brm::app

// A device as the page receives it: the ten keys of a devices.json entry's
// device part.
template <>
struct nlohmann::adl_serializer<brm::tunnelsession::Device> {
  template <class BasicJson>
  static void to_json(BasicJson& j, const brm::tunnelsession::Device& d) {
    j = BasicJson::object();
    j["device_id"] = d.DeviceID;
    j["tenant_id"] = d.TenantID;
    j["tenant_display_name"] = d.TenantDisplayName;
    j["broker_url"] = d.BrokerURL;
    j["broker_ca_path"] = d.BrokerCAPath;
    j["device_cert_path"] = d.DeviceCertPath;
    j["device_key_path"] = d.DeviceKeyPath;
    j["e2e_ca_path"] = d.E2ECAPath;
    j["e2e_server_name"] = d.E2EServerName;
    j["listen_addr"] = d.ListenAddr;
  }
};
