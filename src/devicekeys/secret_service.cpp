// The Secret Service backend: the key PEM sealed with AES-256-GCM under a
// random KEK (the key file of the DPAPI backend, byte for byte), and the KEK
// kept as an item of the user's keyring (libsecret, default collection),
// found again by the device id, the tenant id and its purpose.
//
// libsecret (and GLib under it) is loaded at the first keyring operation, not
// at start: a program that keeps its keys elsewhere, or has not touched the
// keyring yet, never maps it (a good part of an idle program's memory).
//
// libsecret talks D-Bus and may wait for a daemon to start or for the user
// to answer an unlock prompt. Each operation therefore runs on its own task
// against bounds (SecretServiceOptions); when one passes, the operation is
// cancelled and left to end on its own, holding nothing the caller owns.
#include "devicekeys/backend.h"

#if defined(_WIN32)

namespace brm::devicekeys {

std::shared_ptr<Backend> NewSecretServiceBackend(SecretServiceOptions) {
  return NewUnsupportedBackend(kBackendSecretService);
}

}  // namespace brm::devicekeys

#else

#include <dlfcn.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "devicekeys/aesgcm.h"
#include "devicekeys/files.h"

namespace brm::devicekeys {

namespace {

const std::string kName = kBackendSecretService;

// The functions of libsecret and GLib this backend calls, bound at load.
struct secretLib {
  decltype(&::secret_service_get_sync) secret_service_get_sync = nullptr;
  decltype(&::secret_service_disconnect) secret_service_disconnect = nullptr;
  decltype(&::secret_service_search_sync) secret_service_search_sync = nullptr;
  decltype(&::secret_service_store_sync) secret_service_store_sync = nullptr;
  decltype(&::secret_attributes_build) secret_attributes_build = nullptr;
  decltype(&::secret_value_new) secret_value_new = nullptr;
  decltype(&::secret_value_get) secret_value_get = nullptr;
  decltype(&::secret_value_unref) secret_value_unref = nullptr;
  decltype(&::secret_item_get_secret) secret_item_get_secret = nullptr;
  decltype(&::secret_item_get_locked) secret_item_get_locked = nullptr;
  decltype(&::secret_item_delete_sync) secret_item_delete_sync = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::g_hash_table_unref) g_hash_table_unref = nullptr;
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::g_list_free_full) g_list_free_full = nullptr;
  decltype(&::g_cancellable_new) g_cancellable_new = nullptr;
  decltype(&::g_cancellable_cancel) g_cancellable_cancel = nullptr;
  decltype(&::g_cancellable_is_cancelled) g_cancellable_is_cancelled = nullptr;
  decltype(&::g_dbus_error_quark) g_dbus_error_quark = nullptr;
  decltype(&::g_io_error_quark) g_io_error_quark = nullptr;
};

template <class F>
bool bindSymbol(void* handle, F& fn, const char* name, std::string& failure) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  if (fn == nullptr) failure = std::string("load libsecret: no ") + name;
  return fn != nullptr;
}

// Loads libsecret once; null with the reason in `why` when it cannot be.
const secretLib* loadSecretLib(std::string* why) {
  static std::once_flag once;
  static secretLib lib;
  static std::string failure;
  static bool loaded = false;
  std::call_once(once, [] {
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* e = ::dlerror();
      failure = std::string("load libsecret: ") + (e ? e : "libsecret-1.so.0");
      return;
    }
    // A symbol of GLib is found through libsecret's own dependencies.
#define BRM_BIND(name) bindSymbol(h, lib.name, #name, failure)
    loaded = BRM_BIND(secret_service_get_sync) && BRM_BIND(secret_service_disconnect) &&
             BRM_BIND(secret_service_search_sync) && BRM_BIND(secret_service_store_sync) &&
             BRM_BIND(secret_attributes_build) && BRM_BIND(secret_value_new) && BRM_BIND(secret_value_get) &&
             BRM_BIND(secret_value_unref) && BRM_BIND(secret_item_get_secret) &&
             BRM_BIND(secret_item_get_locked) && BRM_BIND(secret_item_delete_sync) &&
             BRM_BIND(g_object_unref) && BRM_BIND(g_hash_table_unref) && BRM_BIND(g_error_free) &&
             BRM_BIND(g_list_free_full) && BRM_BIND(g_cancellable_new) && BRM_BIND(g_cancellable_cancel) &&
             BRM_BIND(g_cancellable_is_cancelled) && BRM_BIND(g_dbus_error_quark) &&
             BRM_BIND(g_io_error_quark);
#undef BRM_BIND
  });
  if (!loaded && why != nullptr) *why = failure;
  return loaded ? &lib : nullptr;
}

// The loaded library; only called where an operation runs, which loads it
// first (run).
const secretLib& L() { return *loadSecretLib(nullptr); }

// The item attributes: part of the stored format, like the file labels.
constexpr const char* kSchemaName = "com.brindlemark.Connect.DeviceKey";
constexpr const char* kAttrDeviceID = "device_id";
constexpr const char* kAttrTenantID = "tenant_id";
constexpr const char* kAttrPurpose = "purpose";
constexpr const char* kPurposeKEK = "device-kek";
// The probe's throw-away item, kept apart from every device's.
constexpr const char* kPurposeProbe = "probe";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out{};
    out.name = kSchemaName;
    // Searches match the schema name too, so items of other programs with
    // look-alike attributes are never touched.
    out.flags = SECRET_SCHEMA_NONE;
    out.attributes[0] = {kAttrDeviceID, SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[1] = {kAttrTenantID, SECRET_SCHEMA_ATTRIBUTE_STRING};
    out.attributes[2] = {kAttrPurpose, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// What a user sees in their keyring manager; ids only, nothing secret.
std::string itemLabel(const DeviceRef& ref) {
  return fmt::format("Brindlemark Connect device key protection (tenant {}, device {})", ref.TenantID,
                     ref.DeviceID);
}
constexpr const char* kProbeLabel = "Brindlemark Connect key store check";

struct attributes {
  std::string deviceID, tenantID, purpose;
};

attributes kekAttributes(const DeviceRef& ref) { return {ref.DeviceID, ref.TenantID, kPurposeKEK}; }

struct hashTableUnref {
  void operator()(GHashTable* t) const { L().g_hash_table_unref(t); }
};
using attrTable = std::unique_ptr<GHashTable, hashTableUnref>;

attrTable toTable(const attributes& a) {
  return attrTable(L().secret_attributes_build(schema(), kAttrDeviceID, a.deviceID.c_str(), kAttrTenantID,
                                               a.tenantID.c_str(), kAttrPurpose, a.purpose.c_str(), nullptr));
}

// One operation's state, shared by the waiting caller and the task doing
// the work. The task writes the outcome before it marks the call finished;
// the caller reads it only after that, or gives the call up (abandoned), both
// under `mu`, so exactly one of the two happens.
struct call {
  // Without libsecret (an operation that could not start) there is nothing
  // to cancel.
  call() : cancellable(loadSecretLib(nullptr) ? L().g_cancellable_new() : nullptr) {}
  ~call() {
    if (cancellable != nullptr) L().g_object_unref(cancellable);
  }
  call(const call&) = delete;
  call& operator=(const call&) = delete;

  GCancellable* cancellable;
  Signal connected;
  Signal done;
  std::mutex mu;
  bool finished = false;   // guarded by mu
  bool abandoned = false;  // guarded by mu
  // Input of the operation (a KEK to store); wiped when the work ends.
  SecretBytes input;
  // Outcome: empty code means success.
  std::string code;
  Error cause;
  SecretBytes secret;
  // The service or the bus failed rather than the keyring refusing; a fresh
  // connection may succeed.
  bool busFailure = false;

  void fail(const char* c, Error e) {
    code = c;
    cause = std::move(e);
  }
  // Fails with the GError's message (D-Bus and libsecret texts carry no
  // secrets); frees it.
  void fail(const char* c, GError* e, std::string_view what) {
    std::string text(what);
    if (e != nullptr) {
      text += ": ";
      text += e->message;
      busFailure = e->domain == L().g_dbus_error_quark() ||
                   (e->domain == L().g_io_error_quark() && e->code != G_IO_ERROR_CANCELLED);
      L().g_error_free(e);
    }
    fail(c, Error::New(text));
  }
  void reset() {
    code.clear();
    cause = {};
    secret.Clear();
    busFailure = false;
  }
};

using body = std::function<void(SecretService*, call&)>;

std::shared_ptr<call> failedCall(Error why) {
  auto out = std::make_shared<call>();
  out->fail(kCodeNotAvailable, std::move(why));
  return out;
}

// Runs `work` against the user's Secret Service on its own task. The caller
// waits for the service to answer within ConnectTimeout and for the whole
// operation within PromptTimeout after that; a passed bound or a cancelled
// context cancels the operation and reports not_available. When the caller
// gave up and the work still succeeds, `undo` takes its effect back.
std::shared_ptr<call> run(const Context& ctx, const SecretServiceOptions& opts, SecretBytes input, body work,
                          body undo = {}) {
  std::string why;
  if (loadSecretLib(&why) == nullptr) return failedCall(Error::New(why));
  auto c = std::make_shared<call>();
  c->input = std::move(input);
  Go("secret-service", [c, work = std::move(work), undo = std::move(undo)] {
    // Twice at most: libsecret keeps one service proxy per process, bound to
    // the keyring daemon it first met; after that daemon restarted, every
    // call fails until the proxy is dropped and made anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      c->reset();
      GError* e = nullptr;
      // With an encrypted session, so the KEK never crosses the bus in the clear.
      SecretService* svc = L().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c->cancellable, &e);
      if (svc == nullptr) {
        c->fail(kCodeNotAvailable, e, "connect to the Secret Service");
        break;
      }
      c->connected.Close();
      work(svc, *c);
      if (c->code.empty() || !c->busFailure || L().g_cancellable_is_cancelled(c->cancellable)) {
        bool undoNow = false;
        {
          std::lock_guard<std::mutex> lk(c->mu);
          c->finished = true;
          undoNow = c->abandoned && c->code.empty() && undo;
        }
        if (undoNow) {
          // Nobody waits any more: a fresh call, since this one is cancelled.
          auto again = std::make_shared<call>();
          undo(svc, *again);
        }
        L().g_object_unref(svc);
        c->input.Clear();
        c->done.Close();
        return;
      }
      L().g_object_unref(svc);
      L().secret_service_disconnect();
    }
    {
      std::lock_guard<std::mutex> lk(c->mu);
      c->finished = true;
    }
    c->input.Clear();
    c->done.Close();
  });

  auto settle = [&](Error why) {
    {
      std::lock_guard<std::mutex> lk(c->mu);
      if (c->finished) return c;  // done meanwhile: its outcome stands
      c->abandoned = true;
    }
    L().g_cancellable_cancel(c->cancellable);
    auto out = std::make_shared<call>();
    out->fail(kCodeNotAvailable, std::move(why));
    return out;
  };
  int which = Select({SelectCase::On(c->connected), SelectCase::On(c->done), SelectCase::On(ctx.Done())},
                     Now() + opts.ConnectTimeout);
  if (which == 2) return settle(ctx.Err());
  if (which < 0) return settle(Error::New("the Secret Service did not answer in time"));
  which = Select({SelectCase::On(c->done), SelectCase::On(ctx.Done())}, Now() + opts.PromptTimeout);
  if (which == 1) return settle(ctx.Err());
  if (which < 0) return settle(Error::New("the Secret Service operation did not finish in time"));
  return settle(Error{});
}

Error outcome(const call& c, const char* op) {
  if (c.code.empty()) return {};
  return NewKeyError(c.code, kName, op, c.cause);
}

struct itemsFree {
  void operator()(GList* l) const { L().g_list_free_full(l, L().g_object_unref); }
};
using itemList = std::unique_ptr<GList, itemsFree>;

// The items of `attrs` in any collection, unlocked first where they are
// locked (which may prompt the user). Locked items that stay locked are
// returned as such.
bool search(SecretService* svc, call& c, const attributes& attrs, bool loadSecrets, itemList& out) {
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GError* e = nullptr;
  GList* items =
      L().secret_service_search_sync(svc, schema(), toTable(attrs).get(), flags, c.cancellable, &e);
  if (e != nullptr) {
    c.fail(kCodeNotAvailable, e, "search the keyring");
    return false;
  }
  out.reset(items);
  return true;
}

// Stores c.input under `attrs` in the default collection, replacing an item
// with the same attributes there.
bool store(SecretService* svc, call& c, const attributes& attrs, const std::string& label) {
  SecretValue* value = L().secret_value_new(reinterpret_cast<const gchar*>(c.input.data()),
                                            static_cast<gssize>(c.input.size()), kContentType);
  GError* e = nullptr;
  gboolean ok = L().secret_service_store_sync(svc, schema(), toTable(attrs).get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value, c.cancellable, &e);
  // libsecret keeps the value in its own wiped memory.
  L().secret_value_unref(value);
  if (!ok) {
    c.fail(kCodeNotAvailable, e, "store in the default keyring");
    return false;
  }
  return true;
}

// Copies the secret of the first unlocked item into c.secret: not_found when
// there is no item, not_available when every item stayed locked.
bool lookup(SecretService* svc, call& c, const attributes& attrs) {
  itemList items;
  if (!search(svc, c, attrs, true, items)) return false;
  if (!items) {
    c.fail(kCodeNotFound, Error::New("no key-encryption key in the keyring"));
    return false;
  }
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    SecretValue* value = L().secret_item_get_secret(static_cast<SecretItem*>(l->data));
    if (value == nullptr) continue;
    gsize n = 0;
    const gchar* bytes = L().secret_value_get(value, &n);
    c.secret = SecretBytes(std::string_view(bytes, n));
    L().secret_value_unref(value);
    return true;
  }
  c.fail(kCodeNotAvailable, Error::New("the keyring stayed locked"));
  return false;
}

// Deletes every item of `attrs`; an item that stays locked is not_available.
bool removeItems(SecretService* svc, call& c, const attributes& attrs) {
  itemList items;
  if (!search(svc, c, attrs, false, items)) return false;
  for (GList* l = items.get(); l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (L().secret_item_get_locked(item)) {
      c.fail(kCodeNotAvailable, Error::New("the keyring stayed locked"));
      return false;
    }
    GError* e = nullptr;
    if (!L().secret_item_delete_sync(item, c.cancellable, &e)) {
      c.fail(kCodeNotAvailable, e, "delete from the keyring");
      return false;
    }
  }
  return true;
}

class secretServiceBackend final : public Backend {
 public:
  explicit secretServiceBackend(SecretServiceOptions opts) : opts_(opts) {}

  Result<SecretBytes> Load(const Context& ctx, const LoadRequest& req) override {
    if (req.Meta != Metadata{kBackendSecretService, kFormatAESGCMV1})
      return NewKeyError(kCodeUnsupported, kName, kOpLoad);
    const attributes attrs = kekAttributes(req.Ref);
    auto c = run(ctx, opts_, {}, [attrs](SecretService* svc, call& c) { lookup(svc, c, attrs); });
    if (Error err = outcome(*c, kOpLoad); !err.ok()) return err;
    return ReadEncryptedKeyFile(req.KeyPath, c->secret.view(), req.Ref.DeviceID, req.Ref.TenantID, kName);
  }

  Error Probe(const Context& ctx, const DeviceRef&) override {
    // A round trip through a throw-away item of the default collection: it
    // proves, before a device exists, that the keyring is there, unlocked
    // (the user may be asked) and able to keep a KEK.
    auto fail = [](const char* code, Error cause) { return NewKeyError(code, kName, kOpProbe, cause); };
    auto secret = RandomBytes(kKEKSize);
    if (!secret.ok()) return fail(kCodeNotAvailable, secret.err());
    const attributes attrs{"", "", kPurposeProbe};
    auto c = run(
        ctx, opts_, SecretBytes(secret->view()),
        [attrs](SecretService* svc, call& c) {
          if (!store(svc, c, attrs, kProbeLabel)) return;
          const bool found = lookup(svc, c, attrs);
          if (!found && c.code == kCodeNotFound)
            c.fail(kCodeNotAvailable, Error::New("stored item not found"));
          // The check leaves nothing behind, whatever it found.
          call cleanup;
          removeItems(svc, found ? c : cleanup, attrs);
        },
        [attrs](SecretService* svc, call& c) { removeItems(svc, c, attrs); });
    if (Error err = outcome(*c, kOpProbe); !err.ok()) return err;
    if (c->secret.size() != secret->size() ||
        CRYPTO_memcmp(c->secret.data(), secret->data(), secret->size()) != 0)
      return fail(kCodeCorrupt, Error::New("round-trip mismatch"));
    return {};
  }

  Result<Metadata> Protect(const Context& ctx, const ProtectRequest& req) override {
    auto kek = RandomBytes(kKEKSize);
    if (!kek.ok()) return NewKeyError(kCodeNotAvailable, kName, kOpProtect, kek.err());
    const attributes attrs = kekAttributes(req.Ref);
    const std::string label = itemLabel(req.Ref);
    // A KEK stored after the caller gave up is taken out again: without its
    // key file it is useless.
    auto c = run(
        ctx, opts_, SecretBytes(kek->view()),
        [attrs, label](SecretService* svc, call& c) { store(svc, c, attrs, label); },
        [attrs](SecretService* svc, call& c) { removeItems(svc, c, attrs); });
    if (Error err = outcome(*c, kOpProtect); !err.ok()) return err;
    if (Error err = WriteEncryptedKeyFile(req.KeyPath, kek->view(), req.Ref.DeviceID, req.Ref.TenantID,
                                          req.KeyPEM, kName);
        !err.ok()) {
      // A KEK without its key file is useless and must not outlive the failure.
      run(ctx, opts_, {}, [attrs](SecretService* svc, call& c) { removeItems(svc, c, attrs); });
      return err;
    }
    return Metadata{kBackendSecretService, kFormatAESGCMV1};
  }

  Error Remove(const Context& ctx, const RemoveRequest& req) override {
    // The keyring item first: when it cannot go, the key file stays, so the
    // device's key material is never half removed without a trace.
    const attributes attrs = kekAttributes(req.Ref);
    auto c = run(ctx, opts_, {}, [attrs](SecretService* svc, call& c) { removeItems(svc, c, attrs); });
    if (Error err = outcome(*c, kOpRemove); !err.ok()) return err;
    if (Error err = RemoveFile(req.KeyPath); !err.ok() && !err.Is(ErrNotExist))
      return NewKeyError(kCodeNotAvailable, kName, kOpRemove, err);
    return {};
  }

  ProtectionView View(const Metadata& m) const override { return {kBackendSecretService, m.Format, false}; }

 private:
  SecretServiceOptions opts_;
};

}  // namespace

std::shared_ptr<Backend> NewSecretServiceBackend(SecretServiceOptions options) {
  return std::make_shared<secretServiceBackend>(options);
}

}  // namespace brm::devicekeys

#endif  // _WIN32
