/*
 * Finds, reads, checks and writes the JSON file that lists the configured devices. LoadConfig
 * feeds the file text through an event-driven reader that fills a Config directly, then checks the
 * version and validates each entry; one failure rejects the whole file. The reader follows its
 * position with a stack of open containers plus the slot the last key selected. MarshalConfig
 * writes the same keys from the same table that the reader looks them up in, so the two directions
 * cannot drift apart.
 */
#include "deviceconfig/config.h"
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "devicekeys/backend.h"
#include "tunnelsession/validate.h"

namespace brm::deviceconfig {

namespace {

using tunnelsession::Device;

// The entry keys in written order, with the field each one fills.
struct EntryField {
  // Written exactly as spelled here; when reading, it is compared after folding both sides.
  const char* key;
  std::string DeviceEntry::*field;
};
// The size must match the number of rows: with fewer rows the rest would hold null keys, which the
// key lookup would then dereference.
constexpr std::array<EntryField, 12> kEntryFields{{
    {"device_id", &DeviceEntry::DeviceID},
    {"tenant_id", &DeviceEntry::TenantID},
    {"tenant_display_name", &DeviceEntry::TenantDisplayName},
    {"broker_url", &DeviceEntry::BrokerURL},
    {"broker_ca_path", &DeviceEntry::BrokerCAPath},
    {"device_cert_path", &DeviceEntry::DeviceCertPath},
    {"device_key_path", &DeviceEntry::DeviceKeyPath},
    {"e2e_ca_path", &DeviceEntry::E2ECAPath},
    {"e2e_server_name", &DeviceEntry::E2EServerName},
    {"listen_addr", &DeviceEntry::ListenAddr},
    {"key_protection", &DeviceEntry::KeyProtection},
    {"key_protection_format", &DeviceEntry::KeyProtectionFormat},
}};

// Key matching of the JSON reader the file format was defined with: ASCII
// letters without regard to case, plus the few non-ASCII letters whose
// simple case folding lands on an ASCII letter (long s, Kelvin sign, dotted
// and dotless i).
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and pass the ASCII
    // test.
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
      continue;
    }
    std::string_view rest = key.substr(i);
    if (HasPrefix(rest, "\xC5\xBF")) {  // U+017F LATIN SMALL LETTER LONG S
      out.push_back('S');
      // Skips the second byte of the sequence; the loop's own ++i accounts for the first. "ver" +
      // U+017F + "ion" thus folds to "VERSION".
      i += 1;
    } else if (HasPrefix(rest, "\xE2\x84\xAA")) {  // U+212A KELVIN SIGN
      out.push_back('K');
      i += 2;
    } else if (HasPrefix(rest, "\xC4\xB0") || HasPrefix(rest, "\xC4\xB1")) {  // U+0130, U+0131
      out.push_back('I');
      i += 1;
    } else {
      // Other non-ASCII bytes are copied unchanged, so such a key can match no known one and ends
      // as an unknown field.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Decodes one JSON value into a Config as events arrive. The first decoding
// error (unknown key, wrong type) is kept and everything after it is only
// syntax-checked; a syntax error anywhere in the value takes precedence.
class ConfigReader {
 public:
  using json = nlohmann::json;

  explicit ConfigReader(Config& out) : cfg_(out) {}

  bool null() { return scalar(Kind::kNull, "null"); }
  bool boolean(bool) { return scalar(Kind::kOther, "bool"); }
  bool number_integer(json::number_integer_t v) { return number(true, v, "number"); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The library reports non-negative integers as unsigned. Values above INT64_MAX do not fit
    // Config's version path, so 9223372036854775808 is refused as a type error that quotes the
    // number.
    if (v > static_cast<json::number_unsigned_t>(INT64_MAX))
      return number(false, 0, fmt::format("number {}", v));
    return number(true, static_cast<int64_t>(v), "number");
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    // A number written with a fraction or exponent is refused even if its value is whole:
    // "version": 2.0 is an error that quotes "number 2.0".
    return number(false, 0, "number " + raw);
  }
  bool string(json::string_t& s) { return scalar(Kind::kString, "string", &s); }
  bool binary(json::binary_t&) { return scalar(Kind::kOther, "binary"); }

  bool start_object(std::size_t) {
    // After an error the handlers no longer touch the frame stack. It may then be out of step with
    // the text, which does no harm because skipping lasts until the end of the parse.
    if (skipping()) return true;
    Slot slot = currentSlot();
    if (slot == Slot::kRoot) {
      frames_.push_back(Frame::kTop);
    } else if (slot == Slot::kDeviceElem) {
      // The entry is appended before its keys arrive, so field values go to Devices.back().
      cfg_.Devices.emplace_back();
      frames_.push_back(Frame::kEntry);
    } else {
      typeError("object");
    }
    return true;
  }

  bool key(json::string_t& k) {
    if (skipping()) return true;
    std::string folded = foldKey(k);
    // A frame is always open here, since keys occur only inside an object that start_object has
    // accepted.
    if (frames_.back() == Frame::kTop) {
      if (folded == "VERSION") {
        pending_ = Slot::kVersion;
      } else if (folded == "DEVICES") {
        pending_ = Slot::kDevices;
      } else {
        unknownField(k);
      }
      return true;
    }
    for (size_t i = 0; i < kEntryFields.size(); ++i) {
      if (folded == foldKey(kEntryFields[i].key)) {
        pending_ = Slot::kEntryField;
        // Remembered until the value arrives; scalar() uses it to pick the member and location()
        // to name the key.
        field_ = i;
        return true;
      }
    }
    unknownField(k);
    return true;
  }

  bool end_object() {
    if (skipping()) return true;
    frames_.pop_back();
    pending_ = Slot::kNone;
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return true;
    if (currentSlot() == Slot::kDevices) {
      // A repeated "devices" key replaces the earlier list instead of adding to it.
      cfg_.Devices.clear();
      frames_.push_back(Frame::kDevices);
    } else {
      typeError("array");
    }
    return true;
  }

  bool end_array() {
    if (skipping()) return true;
    frames_.pop_back();
    pending_ = Slot::kNone;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); HasPrefix(what, "[json.exception.") && pos != std::string::npos)
      what = what.substr(pos + 2);
    // Overwrites any decoding error kept so far, which gives syntax errors their precedence.
    // Returning false stops the parser; the other handlers return true even after an error.
    err_ = Error::New("json: " + what);
    return false;
  }

  const Error& err() const { return err_; }

 private:
  // The containers that can be open: the root object, the "devices" array and one entry in it.
  enum class Frame { kTop, kDevices, kEntry };
  enum class Slot { kNone, kRoot, kVersion, kDevices, kDeviceElem, kEntryField };
  enum class Kind { kNull, kString, kOther };

  bool skipping() const { return !err_.ok(); }

  Slot currentSlot() const {
    if (frames_.empty()) return Slot::kRoot;
    // The open array outranks pending_, which inside it still names "devices" or is already
    // cleared by an earlier element.
    if (frames_.back() == Frame::kDevices) return Slot::kDeviceElem;
    return pending_;
  }

  // Where a value is going, for error texts: version, devices[1].tenant_id.
  std::string location() const {
    switch (currentSlot()) {
      case Slot::kRoot:
        return "the configuration";
      case Slot::kVersion:
        return "\"version\"";
      case Slot::kDevices:
        return "\"devices\"";
      case Slot::kDeviceElem:
        // The element being refused has not been appended, so its index is the current size. With
        // one entry read, a bad second element is devices[1]; a bad field inside an accepted
        // second entry sees size 2 and also gives devices[1].
        return fmt::format("devices[{}]", cfg_.Devices.size());
      case Slot::kEntryField:
        return fmt::format("devices[{}].{}", cfg_.Devices.size() - 1, kEntryFields[field_].key);
      case Slot::kNone:
        break;
    }
    return "value";
  }

  std::string wantedType() const {
    switch (currentSlot()) {
      case Slot::kRoot:
      case Slot::kDeviceElem:
        return "object";
      case Slot::kVersion:
        return "integer";
      case Slot::kDevices:
        return "array";
      default:
        return "string";
    }
  }

  void typeError(std::string_view found) {
    err_ = Error::New(
        fmt::format("json: cannot unmarshal {} into {} of type {}", found, location(), wantedType()));
  }

  void unknownField(std::string_view key) { err_ = Error::New("json: unknown field " + Quote(key)); }

  // A null leaves the target as it is, except that a null "devices" means
  // none; a null array element is an empty entry.
  bool scalar(Kind kind, std::string_view found, std::string* s = nullptr) {
    // Only the first error counts; later values must not change cfg_ or replace it.
    if (skipping()) return true;
    Slot slot = currentSlot();
    if (kind == Kind::kNull) {
      if (slot == Slot::kDevices) cfg_.Devices.clear();
      if (slot == Slot::kDeviceElem) cfg_.Devices.emplace_back();
    } else if (kind == Kind::kString && slot == Slot::kEntryField) {
      // Only string() passes kString, and it always supplies s. A repeated key overwrites the
      // earlier value.
      cfg_.Devices.back().*kEntryFields[field_].field = std::move(*s);
    } else {
      typeError(found);
      return true;
    }
    pending_ = Slot::kNone;
    return true;
  }

  bool number(bool integral, int64_t v, const std::string& found) {
    if (skipping()) return true;
    // Version is the only numeric target. A listen_addr of 8080 without quotes in the first entry
    // gives "json: cannot unmarshal number into devices[0].listen_addr of type string".
    if (currentSlot() == Slot::kVersion && integral) {
      cfg_.Version = v;
      pending_ = Slot::kNone;
    } else {
      typeError(integral ? "number" : found);
    }
    return true;
  }

  // Filled while parsing, so after an error it may hold part of the file and must be discarded.
  Config& cfg_;
  std::vector<Frame> frames_;
  Slot pending_ = Slot::kNone;
  size_t field_ = 0;
  // Holds the error to report and also serves as the flag behind skipping().
  Error err_;
};

// The result of sax_parse can be ignored: it turns false only through parse_error, which has set
// err_ by then.
Error decodeConfig(std::string_view data, Config& out) {
  ConfigReader reader(out);
  try {
    // Not strict: whatever follows the first complete value is not read.
    nlohmann::json::sax_parse(data.begin(), data.end(), &reader, nlohmann::json::input_format_t::json,
                              /*strict=*/false);
  } catch (const std::exception& ex) {
    return Error::New(std::string("json: ") + ex.what());
  }
  return reader.err();
}

// The pair check is the key-protection backend selection itself, so that an
// entry that loads always has a backend; each backend then has its key file
// suffix.
Error validateMetadata(const DeviceEntry& entry) {
  auto backend = devicekeys::BackendForMetadata(entry.KeyProtection, entry.KeyProtectionFormat);
  if (!backend.ok()) return backend.err();
  // The two suffixes exclude each other: "device.key.enc" does not end in ".key", so a plaintext
  // entry cannot name an encrypted key file, nor the reverse.
  if (entry.KeyProtection == devicekeys::kBackendPlaintext) {
    if (!HasSuffix(entry.DeviceKeyPath, ".key"))
      return Error::New("plaintext key_protection requires device_key_path ending in .key");
  } else if (!HasSuffix(entry.DeviceKeyPath, ".key.enc")) {
    return Error::New(
        fmt::format("{} key_protection requires device_key_path ending in .key.enc", entry.KeyProtection));
  }
  return {};
}

}  // namespace

Result<std::string> UserConfigDir() {
#ifdef _WIN32
  // The roaming application-data folder.
  const char* appData = std::getenv("APPDATA");
  if (appData == nullptr || appData[0] == '\0') return Error::New("%AppData% is not defined");
  return std::string(appData);
#endif
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and HOME is used: HOME=/home/u gives
  // /home/u/.config.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

Result<std::string> DefaultConfigPath() {
  auto dir = UserConfigDir();
  if (!dir.ok()) return Error::Wrap("resolve user config dir", dir.err());
  // Normalizing works on the text alone; the file need not exist and symbolic links are not
  // resolved.
  return (std::filesystem::path(*dir) / kAppDirName / kConfigFileName).lexically_normal().string();
}

Result<Config> LoadConfig(const std::string& path) {
  auto data = brm::ReadFile(path);
  if (!data.ok()) return Error::Wrap(fmt::format("read {}", path), data.err());

  Config cfg;
  if (Error err = decodeConfig(*data, cfg); !err.ok()) return Error::Wrap(fmt::format("parse {}", path), err);

  // Checked after decoding, so a file of another version that also has unknown keys is reported as
  // a parse error, not as an unsupported version. An empty device list passes.
  if (cfg.Version != kConfigVersion)
    return Error::New(fmt::format("{}: unsupported config version {} (need 2)", path, cfg.Version));

  for (size_t i = 0; i < cfg.Devices.size(); ++i) {
    DeviceEntry& entry = cfg.Devices[i];
    // Names the failing entry by its zero-based index and its id, so the second entry is
    // device[1].
    auto entryError = [&](const Error& cause) {
      return Error::Wrap(fmt::format("{}: device[{}] (id={})", path, i, Quote(entry.DeviceID)), cause);
    };
    auto device = tunnelsession::ValidateDevice(entry.TunnelDevice());
    if (!device.ok()) return entryError(device.err());
    // Takes over the values ValidateDevice returned, but only for the Device part; what
    // DeviceEntry adds to it is kept. The metadata check below runs on the updated entry.
    static_cast<Device&>(entry) = std::move(*device);
    if (Error err = validateMetadata(entry); !err.ok()) return entryError(err);
  }
  return cfg;
}

// Checks nothing: a Version other than kConfigVersion is written as it is, and LoadConfig would
// refuse that file. The text has no final newline.
std::string MarshalConfig(const Config& config) {
  // ordered_json keeps insertion order; the plain json type would sort the keys by name.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const DeviceEntry& entry : config.Devices) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    // Empty fields are written too, as "", so each entry has the full set of keys.
    for (const EntryField& f : kEntryFields) obj[f.key] = entry.*f.field;
    devices.push_back(std::move(obj));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = config.Version;
  root["devices"] = std::move(devices);
  // Texts that are not valid UTF-8 are written with U+FFFD instead of failing.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brm::deviceconfig
