/*
 * Redeems an enrollment link and stores the resulting device. Enroll parses the link, sends its
 * token to the broker, then saves the installation CA, the broker CA and, through the store, the
 * device itself, which records both CA paths. Errors before the broker call are plain ones; once
 * the broker has registered the device they become PartialSuccessError, because the token cannot
 * be used again. Both CA files go through publishCert, which fills a temporary file and puts it in
 * place by rename, which replaces, or by hard link, which does not.
 */
#include "enrollflow/enrollflow.h"
#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "certs/installation.h"
#include "net/addr.h"
#include "uri/parser.h"
#include "url/url.h"

namespace brm::enrollflow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnrollmentURLPath = "/api/enrollment/device";

std::string SystemHostname() {
  // Zeroed, and passed as one byte shorter than it is, so the text ends in a NUL even if the
  // system cuts off a long name.
  char buf[256] = {};
#ifdef _WIN32
  if (brm_hostname(buf, sizeof buf - 1) != 0) return "";
#else
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
#endif
  return buf;
}

// Wraps a failure that follows registration at the broker. It sets neither flag, so the message is
// the one for a failed local save and names the device to revoke.
Error Partial(std::string deviceID, const Error& cause) {
  PartialSuccessError p;
  p.DeviceID = std::move(deviceID);
  p.Cause = cause;
  return p.ToError();
}

}  // namespace

std::string PartialSuccessError::Text() const {
  // Tested first because no device id is known in this case; the other two texts print one.
  if (ResponseIncomplete) {
    return "enrollment_partial_success: broker registered device; response incomplete; token consumed. "
           "Device ID unavailable. Contact your administrator to identify and revoke the device and issue a "
           "new enrollment link; do not reuse the token.";
  }
  if (Saved) {
    return fmt::format(
        "enrollment_partial_success: device {} saved in profile; token consumed. Restart Connect to reload "
        "the profile; do not reuse the token. If the device is still missing, contact your administrator.",
        DeviceID);
  }
  return fmt::format(
      "enrollment_partial_success: device {} registered at broker but local save failed; token consumed. "
      "Contact your administrator to revoke this device and issue a new enrollment link after fixing local "
      "storage or key protection.",
      DeviceID);
}

// The struct travels inside the error with its cause, so a caller can look at its fields and not
// just the text.
Error PartialSuccessError::ToError() const { return Error::Typed(*this, Text(), Cause); }

// Appends the local time, not UTC: host "pc1" gives "pc1-" followed by YYYYMMDD-HHMMSS. An empty
// host is accepted and gives a name that starts with "-".
std::string defaultDeviceName(const std::string& host, WallTime now) {
  time_t t = WallClock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  char stamp[32];
  // The stamp has 15 characters for a four-digit year, well within the buffer; n does not count
  // the NUL.
  size_t n = strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return host + "-" + std::string(stamp, n);
}

Error publishCert(const std::string& path, std::string_view bytes, mode_t mode, PublishMethod method) {
  std::string dir = fs::path(path).parent_path().string();
  // A bare file name has an empty parent path, so the current folder is named explicitly.
  if (dir.empty()) dir = ".";
  if (Error e = MkdirAll(dir, 0700); !e.ok()) return Error::Wrap(fmt::format("mkdir {}", dir), e);

  // The temporary file sits in the target's own folder because rename and link do not work across
  // file systems.
  std::string tmpl = JoinPath(dir, ".ca-XXXXXX.tmp");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemps writes the chosen name over the six X characters, hence the writable, NUL-terminated
  // copy. The 4 is the length of ".tmp", which stays as it is.
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    return Error::Wrap(fmt::format("create temporary file for {}", path), SysError("open", tmpl, errno));
  }
  std::string tmp(name.data());

  // Write, chmod and close all run, so the descriptor is never leaked; their
  // failures are reported together.
  std::vector<Error> errs;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      errs.push_back(SysError("write", tmp, errno));
      break;
    }
    // A write may take only part of the data: if 1000 of 3000 bytes went out, the next round
    // starts at offset 1000.
    off += static_cast<size_t>(n);
  }
  // mkstemps creates the file with mode 0600. fchmod sets the wanted bits exactly, without the
  // umask, and a mode of 0 means 0644.
  if (::fchmod(fd, mode == 0 ? 0644 : mode) != 0) errs.push_back(SysError("chmod", tmp, errno));
  if (::close(fd) != 0) errs.push_back(SysError("close", tmp, errno));

  Error result;
  // After any failure the temporary file is not published, so the target stays as it was. The text
  // lists all failures, one per line, while the first one serves as the cause.
  if (!errs.empty()) {
    std::string joined;
    for (const Error& e : errs) joined += (joined.empty() ? "" : "\n") + e.Text();
    result = Error::Wrap(fmt::format("write {}", path), Error::WithCause(joined, errs.front()));
  } else if (method == PublishMethod::kHardLink) {
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      // The errno must survive the wrapping: saveInstallationCA tells a lost race from other
      // failures by ErrExist.
      result = Error::Wrap(fmt::format("publish {}", path), SysError("link", tmp + " " + path, errno));
    }
#ifdef _WIN32
  } else if (brm_rename_replace(tmp.c_str(), path.c_str()) != 0) {
#else
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
#endif
    result = Error::Wrap(fmt::format("publish {}", path), SysError("rename", tmp + " " + path, errno));
  }
  ::unlink(tmp.c_str());  // after a rename the name is already gone
  return result;
}

Result<std::string> writeCert(const std::string& folder, const std::string& name, std::string_view bytes,
                              mode_t mode) {
  std::string path = JoinPath(folder, name);
  auto existing = brm::ReadFile(path);
  // Equal content is left alone, mode included. A file that is missing, unreadable or different
  // falls through and is replaced.
  if (existing.ok() && *existing == bytes) return path;
  if (Error e = publishCert(path, bytes, mode, PublishMethod::kRename); !e.ok()) return e;
  return path;
}

Result<std::string> saveInstallationCA(const std::string& folder, const std::string& fingerprint,
                                       std::string_view pem, mode_t mode) {
  std::string path =
      JoinPath(folder, certs::kInstallationCAPrefix + fingerprint + certs::kInstallationCASuffix);
  struct stat st;
  // Creation is tried only when the file is known to be missing. Other stat failures go on to
  // ReadFile below, which deals with them.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Error e = publishCert(path, pem, mode, PublishMethod::kHardLink);
    if (e.ok()) return path;
    // Another enrollment of the same installation may have won the race;
    // its file is checked like any existing one.
    if (!e.Is(ErrExist)) return e;
  }
  auto existing = brm::ReadFile(path);
  if (!existing.ok()) return Error::Wrap(fmt::format("read installation CA {}", path), existing.err());
  auto ca = certs::InstallationCA(*existing);
  // The fingerprint is taken from the file's content, since the name alone proves nothing. A file
  // that does not parse or match is reported and left in place, not overwritten.
  if (!ca.ok() || ca->Fingerprint != fingerprint) {
    return Error::New(
        fmt::format("existing installation CA at {} does not match the enrollment fingerprint", path));
  }
  return path;
}

Result<tunnelsession::Device> Enroll(const Context& ctx, Store& store, const std::string& certsDir,
                                     std::string_view link, const Options& options) {
  auto now = [&options] { return options.Now ? options.Now() : WallClock::now(); };
  auto log = [&options](std::string line) {
    if (options.Logf) options.Logf(line);
  };

  auto parsed = uri::Parse(link, now());
  if (!parsed.ok()) return Error::Wrap("parse URI", parsed.err());
  if (parsed->Type != uri::URIType::Enroll || !parsed->Enroll) {
    return Error::New(
        fmt::format("URI type {} does not support enrollment", Quote(uri::String(parsed->Type))));
  }
  // Refers into parsed, which must therefore live until the end of the function.
  const uri::EnrollPayload& payload = *parsed->Enroll;

  std::string deviceName = options.DeviceName;
  if (deviceName.empty()) {
    std::string host;
    if (options.Hostname) {
      auto h = options.Hostname();
      // A failed lookup does not stop the enrollment; the host part just stays empty.
      if (h.ok()) host = *h;
    } else {
      host = SystemHostname();
    }
    deviceName = defaultDeviceName(host, now());
  }

  auto brokerURL = net::ParseURL(payload.BrokerURL);
  if (!brokerURL.ok()) return Error::Wrap("parse broker URL", brokerURL.err());
  // The link's port is the session's old address; both services have their
  // own fixed ports on the broker host.
  std::string brokerHost = brokerURL->Hostname();
  // Only the host comes from the link. Scheme, port and path are set here, so the token goes out
  // over https whatever scheme the link has.
  std::string enrollURL = fmt::format(
      "https://{}{}", net::JoinHostPort(brokerHost, enrollment::kEnrollmentPort), kEnrollmentURLPath);

  auto newClient = [&options]() -> Result<std::shared_ptr<Client>> {
    if (options.NewClient) return options.NewClient(options.BrokerCAPEM);
    auto c = enrollment::NewClient(options.BrokerCAPEM);
    if (!c.ok()) return c.err();
    return std::shared_ptr<Client>(*c);
  };
  auto client = newClient();
  if (!client.ok()) return Error::Wrap("enrollment client", client.err());
  // A NewClient callback can succeed and still hand back a null pointer; this catches it before
  // the token is sent.
  if (!*client) return Error::Wrap("enrollment client", Error::New("no client"));

  log(fmt::format("enroll -> {} (tenant={} user_id={})", enrollURL, payload.Tenant, payload.UserID));

  auto enrolled = (*client)->Enroll(ctx, enrollURL, payload.Token, deviceName);
  if (!enrolled.ok()) {
    // Here the broker has used up the token but the device id did not arrive, so Partial cannot be
    // used. Other errors are reported as an ordinary failed enrollment.
    if (enrolled.err().As<enrollment::ResponseIncompleteError>() != nullptr) {
      PartialSuccessError p;
      p.ResponseIncomplete = true;
      p.Cause = enrolled.err();
      return p.ToError();
    }
    return Error::Wrap("enroll", enrolled.err());
  }
  // The token is spent from here on: every failure is a partial success.
  net::PKeyPtr key = std::move(enrolled->Key);
  // Still points into enrolled, which has to outlive it. The key was moved out, so enrolled keeps
  // no reference that would hold it past the reset below.
  const enrollment::EnrollResult& result = enrolled->Result;
  mode_t mode = options.FileMode == 0 ? kDefaultFileMode : options.FileMode;

  // The CA files come before the device because its entry stores their paths. They are not removed
  // if a later step fails; a later enrollment can reuse them.
  auto e2eCAPath = saveInstallationCA(certsDir, payload.E2ECASHA256, payload.E2ECAPEM, mode);
  if (!e2eCAPath.ok()) return Partial(result.DeviceID, e2eCAPath.err());

  std::string brokerCAFile = options.BrokerCAFile.empty() ? kDefaultBrokerCAFile : options.BrokerCAFile;
  auto brokerCAPath = writeCert(certsDir, brokerCAFile, options.BrokerCAPEM, mode);
  if (!brokerCAPath.ok()) return Partial(result.DeviceID, brokerCAPath.err());

  std::string sessionURL = fmt::format("wss://{}/client", net::JoinHostPort(brokerHost, kSessionPort));
  auto device = store.Add(key, result, sessionURL, *brokerCAPath, *e2eCAPath, payload.E2EServerName, "");
  key.reset();  // the last reference: OpenSSL clears the private scalar on free
  if (!device.ok()) return Partial(result.DeviceID, device.err());

  std::string expires = result.ExpiresAt ? FormatRFC3339(*result.ExpiresAt) : "";
  log(fmt::format("enrolled device_id={} name={} (cert exp {})", result.DeviceID, result.DeviceName,
                  expires));
  return device;
}

}  // namespace brm::enrollflow
