// The App's device methods: the device list, enrollment links, enrollment,
// removal, reloading devices.json, and the three engine dependencies that
// turn a device id into what a connection needs.
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app/app.h"
#include "app/broker_root.h"
#include "base/log.h"
#include "base/strings.h"
#include "devicekeys/backend.h"
#include "devices/expiry.h"
#include "devices/nonce.h"
#include "enrollflow/enrollflow.h"
#include "shell/shell.h"
#include "uri/parser.h"

namespace brm::app {

// Only reloadConfig goes through this variable. The load at start-up calls
// deviceconfig::LoadConfig directly, so a replacement does not affect it.
std::function<Result<deviceconfig::Config>(const std::string& path)> loadConfig = deviceconfig::LoadConfig;

namespace {

// The operating system's name as the key-protection backends know it.
#if defined(_WIN32)
constexpr const char* kPlatform = "windows";
#elif defined(__linux__)
constexpr const char* kPlatform = "linux";
#elif defined(__APPLE__)
constexpr const char* kPlatform = "darwin";
#else
constexpr const char* kPlatform = "";
#endif

constexpr const char* kBrokerCAFile = "broker-root.crt";
constexpr mode_t kCAFileMode = 0644;

bool plaintextKeysAllowed() {
  const char* v = std::getenv("BRM_KEYSTORE_ALLOW_PLAINTEXT");
  // Only the exact value "1" counts; "true" or "yes" leaves plaintext keys refused.
  return v != nullptr && std::string_view(v) == "1";
}

// The enrollment flow's store: the device store with the key-protection
// backend chosen for this enrollment.
class keystoreEnrollStore : public enrollflow::Store {
 public:
  // changeMu is kept as a reference and must outlive this object. EnrollDevice passes the App's
  // storeMu and keeps the adapter on its own stack.
  keystoreEnrollStore(devices::Store store, Context ctx, std::shared_ptr<devicekeys::Backend> backend,
                      std::mutex& changeMu)
      : store_(std::move(store)), ctx_(std::move(ctx)), backend_(std::move(backend)), changeMu_(changeMu) {}

  Result<tunnelsession::Device> Add(const net::PKeyPtr& privateKey, const enrollment::EnrollResult& result,
                                    const std::string& brokerURL, const std::string& brokerCAPath,
                                    const std::string& e2eCAPath, const std::string& e2eServerName,
                                    const std::string& listenAddr) override {
    // Locked for the store change alone, so a slow enrollment does not hold up a removal.
    // EnrollDevice must not hold storeMu around the flow, or this line would deadlock.
    std::lock_guard<std::mutex> lk(changeMu_);
    return store_.AddWithKeyBackend(ctx_, backend_, privateKey, result, brokerURL, brokerCAPath, e2eCAPath,
                                    e2eServerName, listenAddr);
  }

 private:
  devices::Store store_;
  Context ctx_;
  std::shared_ptr<devicekeys::Backend> backend_;
  std::mutex& changeMu_;
};

// The link with the value of every "token" parameter replaced.
std::string redactLink(std::string_view link) {
  std::string out;
  size_t i = 0;
  while (i < link.size()) {
    char c = link[i];
    out += c;
    ++i;
    bool paramStart = c == '?' || c == '&' || c == ';';
    // Looks only right after a separator, so a parameter such as "mytoken=" is left alone.
    // "a?token=abc&u=1" becomes "a?token=REDACTED&u=1": the skipping stops at '&', which the next
    // round copies and treats as the start of another parameter.
    if (paramStart && link.substr(i, 6) == "token=") {
      out += "token=REDACTED";
      i += 6;
      while (i < link.size() && link[i] != '&' && link[i] != ';' && link[i] != '#') ++i;
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text would match at every position and the loop would never end.
  if (from.empty() || from == to) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The URL parser quotes a link it cannot parse in its error, token and all;
// the page shows error texts, and the token must never reach it.
Error withoutToken(std::string_view link, const Error& err) {
  if (err.ok()) return err;
  std::string text = err.Text();
  const std::string before = text;
  // Covers the link with and without its fragment, since an error may quote either. Without a '#'
  // both parts are the whole link and the second round finds nothing new.
  for (std::string_view part : {link, link.substr(0, link.find('#'))}) {
    std::string redacted = redactLink(part);
    // The quoted form is handled separately because quoting can escape characters, and the raw
    // link would then not be found in the text.
    replaceAll(text, Quote(part), Quote(redacted));
    replaceAll(text, std::string(part), redacted);
  }
  // An untouched error is returned as it was, so callers can still test its kind. A changed one
  // becomes a new plain error, because wrapping the original would carry the token along.
  return text == before ? err : Error::New(text);
}

// A Linux desktop without a reachable or unlockable keyring is the common
// reason enrollment stops here; tell the user the two ways forward.
constexpr const char* kKeyringHint =
    "No keyring could keep the device key. Start your desktop's keyring (Secret Service, for example "
    "gnome-keyring) and unlock it, then enroll again. Or, accepting that the device key is then stored "
    "unencrypted on disk where anyone who can read your files can use this device, start the program with "
    "BRM_KEYSTORE_ALLOW_PLAINTEXT=1.";

Error probeFailure(const Error& err) {
  Error out = Error::Wrap("probe device key backend", err);
  // The kind is read from the original error, and only an unavailable Secret Service gets the
  // hint. Other failures are just wrapped, as advice about keyrings would mislead there.
  const auto* ke = err.As<devicekeys::KeyError>();
  if (ke != nullptr && ke->Backend == devicekeys::kBackendSecretService &&
      ke->Code == devicekeys::kCodeNotAvailable) {
    out = shell::WithHint(out, kKeyringHint);
  }
  return out;
}

}  // namespace

void to_json(json& j, const DeviceView& v) {
  // This assignment replaces the whole object, so it has to come before the added keys.
  j = v.Device;
  j["key_protection"] = v.KeyProtection;
  if (!v.Status.empty()) j["status"] = v.Status;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (v.ExpiresAt) j["expires_at"] = FormatRFC3339(*v.ExpiresAt);
}

Context App::uiContext() {
  std::lock_guard<std::mutex> lk(uiMu);
  return ctx ? *ctx : Context::Background();
}

Result<std::vector<DeviceView>> App::ListDevices() {
  auto store = devices::DefaultStore();
  if (!store.ok()) return store.err();
  auto entries = store->ListEntries();
  if (!entries.ok()) return entries.err();
  // The cast gives null both without an engine and for an engine that lacks this capability; the
  // devices are then listed without a revocation mark.
  auto* revocation = dynamic_cast<deviceRevocation*>(engine.get());
  std::vector<DeviceView> out;
  out.reserve(entries->size());
  for (const deviceconfig::DeviceEntry& entry : *entries) {
    DeviceView v;
    v.Device = entry.TunnelDevice();
    v.KeyProtection = entry.KeyProtection;
    if (revocation != nullptr && revocation->DeviceRevoked(entry.DeviceID)) {
      v.Status = "denied";
      v.Reason = "device_revoked";
    }
    // An unreadable certificate costs only the expiry date: the device stays in the list, where
    // the user can still remove it, and the reason goes to the log.
    auto expiry = devices::LoadCertExpiry(entry.DeviceCertPath);
    if (expiry.ok()) {
      v.ExpiresAt = *expiry;
    } else {
      Logf("device_expiry_unavailable device_id={} err={}", entry.DeviceID, expiry.err().Text());
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<json> App::ParseEnrollmentURI(const std::string& link) {
  auto parsed = uri::Parse(link);
  if (!parsed.ok()) return withoutToken(link, parsed.err());
  // The payload is tested along with the type because it is dereferenced below. An enrollment link
  // without one falls through and is reported as "unknown".
  if (parsed->Type == uri::URIType::Enroll && parsed->Enroll) {
    const uri::EnrollPayload& p = *parsed->Enroll;
    // Built field by field: the token must never reach the page.
    json out = json::object();
    out["type"] = uri::String(parsed->Type);
    out["tenant"] = p.Tenant;
    out["user_id"] = p.UserID;
    out["expires_at"] = FormatRFC3339(p.ExpiresAt);
    out["broker_url"] = p.BrokerURL;
    out["e2e_server_name"] = p.E2EServerName;
    out["e2e_ca_sha256"] = p.E2ECASHA256;
    return out;
  }
  return json{{"type", parsed->Type == uri::URIType::Add ? "add" : "unknown"}};
}

Result<tunnelsession::Device> App::EnrollDevice(const std::string& link, const std::string& deviceName) {
  auto store = devices::DefaultStore();
  if (!store.ok()) return store.err();
  Context c = uiContext();
  const bool allowPlaintext = plaintextKeysAllowed();
  // Chosen once and shared by the probe and the adapter, so the backend that was tested is the one
  // that stores the key.
  std::shared_ptr<devicekeys::Backend> backend = devicekeys::BackendForPlatform(kPlatform, allowPlaintext);
  if (!allowPlaintext) {
    // Before the token is spent: a backend that cannot keep the key must
    // fail the enrollment while the link is still good.
    if (Error err = backend->Probe(c, devicekeys::DeviceRef{}); !err.ok()) {
      return probeFailure(err);
    }
  }

  keystoreEnrollStore adapter(*store, c, backend, storeMu);
  enrollflow::Options options;
  options.DeviceName = deviceName;
  options.BrokerCAPEM = std::string(BuiltinBrokerRootPEM());
  options.BrokerCAFile = kBrokerCAFile;
  options.FileMode = kCAFileMode;
  auto device = enrollflow::Enroll(c, adapter, store->CertsDir, link, options);
  // The flow is given the full link, so its errors go through the same token removal as parse
  // errors.
  if (!device.ok()) return withoutToken(link, device.err());

  // resolveDevice and loadTLSConfig read the loaded configuration, so the new device cannot be
  // connected before this reload. The device is already stored by now, hence a partial success
  // instead of a plain failure, which would invite a second enrollment.
  if (Error err = reloadConfig(); !err.ok()) {
    enrollflow::PartialSuccessError partial;
    partial.DeviceID = device->DeviceID;
    partial.Saved = true;
    partial.Cause = err;
    return partial.ToError();
  }
  // Generation 0, because the change belongs to no connection: the event is not tested for
  // freshness and carries no metadata.
  eventsEmitFresh(0, "devices:changed", json::array());
  return device;
}

Error App::RemoveDevice(const std::string& deviceID) {
  auto store = devices::DefaultStore();
  if (!store.ok()) return store.err();
  auto entries = store->ListEntries();
  if (!entries.ok()) return entries.err();
  bool known = false;
  // Checks the entries on disk, as ListDevices does, so a device that is stored but absent from
  // the loaded configuration can still be removed.
  for (const auto& e : *entries) known = known || e.DeviceID == deviceID;
  if (!known) return Error::New(fmt::format("device {} not found", Quote(deviceID)));
  if (Error err = removeLocally(*store, deviceID); !err.ok()) return err;
  eventsEmitFresh(0, "devices:changed", json::array());
  return {};
}

Error App::removeLocally(const devices::Store& store, const std::string& deviceID) {
  {
    // storeMu is released before the reload and before connectionMu is taken, so the three steps
    // never hold it together with another lock.
    std::lock_guard<std::mutex> lk(storeMu);
    // Uses the background context so that a shell shutting down does not cancel a removal halfway.
    if (Error err = store.RemoveWithContext(Context::Background(), deviceID); !err.ok()) return err;
  }
  // The files are gone either way; a configuration that fails to load now
  // keeps the previous one until the next successful reload.
  reloadConfig();
  std::lock_guard<std::mutex> lk(connectionMu);
  // Tested under connectionMu so that no connect through the App can change the active device
  // between the test and the disconnect.
  if (engine && engine->ActiveDevice() == deviceID) return engine->Disconnect();
  return {};
}

Error App::reloadConfig() {
  std::string path;
  {
    std::shared_lock<std::shared_mutex> lk(mu);
    // Only the path is copied under the lock. The file is read without one, so lookups carry on
    // with the old configuration meanwhile.
    path = cfgPath;
  }
  auto loaded = loadConfig(path);
  if (!loaded.ok()) return loaded.err();
  auto next = std::make_shared<const deviceconfig::Config>(std::move(loaded).value());
  // Same order as in deviceEntry, deviceMu first and then mu; taking them the other way round in
  // one place could deadlock.
  std::lock_guard<std::mutex> device_lock(deviceMu);
  std::unique_lock<std::shared_mutex> lk(mu);
  // Replaces the pointer and never edits the shared configuration, which is const, so whoever
  // holds the old one keeps a consistent view.
  cfg = std::move(next);
  cfgErr.clear();
  return {};
}

Result<deviceconfig::DeviceEntry> App::deviceEntry(const std::string& deviceID) {
  std::lock_guard<std::mutex> device_lock(deviceMu);
  std::shared_lock<std::shared_mutex> lk(mu);
  if (!cfg) return Error::New("no config loaded");
  for (const deviceconfig::DeviceEntry& e : cfg->Devices) {
    // Returns a copy, which stays valid after the locks are released and a reload has replaced the
    // configuration.
    if (e.DeviceID == deviceID) return e;
  }
  return Error::New(fmt::format("device not found: {}", deviceID));
}

Result<tunnelsession::Device> App::resolveDevice(const Context&, const std::string& deviceID) {
  auto entry = deviceEntry(deviceID);
  if (!entry.ok()) return entry.err();
  return entry->TunnelDevice();
}

Result<std::string> App::resolveBootNonce(const Context&, const tunnelsession::Device& device) {
  // "/data/keys/a.key" gives "/data/keys"; a bare "a.key" has no parent, so the current folder is
  // used.
  std::string folder = std::filesystem::path(device.DeviceKeyPath).parent_path().string();
  if (folder.empty()) folder = ".";
  return devices::ReadOrCreateNonce(folder, device.DeviceID);
}

Result<tunnelsession::DeviceTLS> App::loadTLSConfig(const tunnelsession::Device& requested) {
  // The entry, not the caller's record, says how the key is protected.
  auto entry = deviceEntry(requested.DeviceID);
  if (!entry.ok()) return entry.err();
  const tunnelsession::Device device = entry->TunnelDevice();

  // The backend follows what was recorded at enrollment, not the platform or the environment
  // variable that EnrollDevice consults, because the key must be read back the way it was stored.
  auto backend = devicekeys::BackendForMetadata(entry->KeyProtection, entry->KeyProtectionFormat);
  if (!backend.ok()) {
    return Error::Wrap(fmt::format("select device key backend for {}", device.DeviceID), backend.err());
  }
  devicekeys::LoadRequest req;
  req.Ref = {device.DeviceID, device.TenantID};
  req.Meta = entry->Metadata();
  req.KeyPath = device.DeviceKeyPath;
  // SecretBytes wipes the key when `key` goes out of scope, on every path.
  auto key = (*backend)->Load(uiContext(), req);
  if (!key.ok()) return Error::Wrap(fmt::format("load device key for {}", device.DeviceID), key.err());

  // The view borrows the key's memory, so `key` has to stay in scope until this call returns.
  auto broker = tunnelsession::LoadBrokerTLSWithKey(device, key->view());
  if (!broker.ok()) return broker.err();
  auto installation = tunnelsession::LoadInstallationTLS(device);
  if (!installation.ok()) return installation.err();
  // Reached only when both sides loaded; a connection never gets broker settings without the
  // installation's.
  return tunnelsession::DeviceTLS{std::move(*broker), std::move(*installation)};
}

}  // namespace brm::app
