#include "devices/nonce.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "devicekeys/aesgcm.h"
#include "devices/files.h"

namespace brm::devices {

namespace {

constexpr int kExistingNonceReads = 20;

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string noncePath(const std::string& folder, const std::string& deviceID) {
  return JoinPath(folder, deviceID + ".nonce");
}

// Checks the id and makes sure the folder is there (and private).
Error prepareNonceDir(const std::string& folder, const std::string& deviceID) {
  if (Error err = validateDeviceID(deviceID); !err.ok()) return err;
  if (Error err = ensureCertsDir(folder); !err.ok())
    return Error::Wrap(fmt::format("nonce dir {} for device {}", folder, deviceID), err);
  return {};
}

Result<std::string> readWhole(int fd, const std::string& path) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A random decimal suffix for a temporary name, as unique as the folder needs.
std::string randomSuffix() {
  uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return std::to_string(v);
}

}  // namespace

Error validateDeviceID(std::string_view id) {
  if (!ParseUUID(id).ok()) return Error::New(fmt::format("invalid device_id {} (not a UUID)", Quote(id)));
  return {};
}

Error validateNonceValue(std::string_view nonce) {
  if (nonce.empty()) return Error::New("empty nonce");
  Result<std::string> raw = Base64URLDecode(nonce);
  if (!raw.ok()) return Error::WithCause("invalid base64url nonce", raw.err());
  if (raw->size() < kMinNonceBytes || raw->size() > kMaxNonceBytes)
    return Error::New(fmt::format("decoded nonce length {} outside 16..64 bytes", raw->size()));
  return {};
}

Result<std::string> readNonceFile(const std::string& path, const std::string& deviceID) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ErrNotExist;
    return Error::Wrap(fmt::format("stat nonce file {} for device {}", path, deviceID),
                       SysError("lstat", path, errno));
  }
  auto notRegular = [&](mode_t mode) {
    return Error::New(fmt::format("nonce file {} for device {}: not a regular file (mode {})", path, deviceID,
                                  FileModeString(mode)));
  };
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  if (kStrictPermissions && (st.st_mode & 0777) != kPrivateFileMode)
    return Error::New(fmt::format("nonce file {} for device {}: mode {:04o}, want 0600", path, deviceID,
                                  st.st_mode & 0777));

  const std::string readPrefix = fmt::format("read nonce file {} for device {}", path, deviceID);
  // O_NOFOLLOW and the second look close the gap between the check and the
  // open: a file swapped for a link or a pipe meanwhile is refused as well.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::Wrap(readPrefix, SysError("open", path, errno));
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::Wrap(readPrefix, SysError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return notRegular(st.st_mode);
  }
  Result<std::string> content = readWhole(fd, path);
  ::close(fd);
  if (!content.ok()) return Error::Wrap(readPrefix, content.err());

  std::string nonce(trimSpace(*content));
  if (Error err = validateNonceValue(nonce); !err.ok())
    return Error::Wrap(fmt::format("nonce file {} for device {}", path, deviceID), err);
  return nonce;
}

Result<std::string> createNonceFile(const std::string& path, const std::string& deviceID) {
  Result<devicekeys::SecretBytes> raw = devicekeys::RandomBytes(kNonceSize);
  if (!raw.ok()) return Error::Wrap(fmt::format("generate nonce for device {}", deviceID), raw.err());
  const std::string nonce = Base64URLEncode(raw->view());

  const std::string createPrefix = fmt::format("create nonce file {} for device {}", path, deviceID);
  const std::filesystem::path target(path);
  const std::string tmpBase =
      JoinPath(target.parent_path().string(), "." + target.filename().string() + ".tmp-");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    tmp = tmpBase + randomSuffix();
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0 && errno != EEXIST) return Error::Wrap(createPrefix, SysError("open", tmp, errno));
  }
  if (fd < 0) return Error::Wrap(createPrefix, SysError("open", tmp, EEXIST));

  Error err;
  if (kStrictPermissions && ::fchmod(fd, kPrivateFileMode) != 0)
    err = Error::Wrap(fmt::format("chmod nonce file {} for device {}", path, deviceID),
                      SysError("chmod", tmp, errno));
  if (err.ok()) {
    std::string_view rest = nonce;
    while (!rest.empty() && err.ok()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = Error::Wrap(fmt::format("write nonce file {} for device {}", path, deviceID),
                          SysError("write", tmp, errno));
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // On disk before it becomes visible: a crash must not leave an empty nonce
  // file behind that could never be read again.
  if (err.ok() && ::fsync(fd) != 0)
    err = Error::Wrap(fmt::format("write nonce file {} for device {}", path, deviceID),
                      SysError("sync", tmp, errno));
  const int closeRC = ::close(fd);
  if (err.ok() && closeRC != 0)
    err = Error::Wrap(fmt::format("close nonce file {} for device {}", path, deviceID),
                      SysError("close", tmp, errno));
#ifdef _WIN32
  // A rename that never replaces: one step for link and unlink, since
  // Windows cannot delete the temporary name while a reader holds the
  // linked file open.
  if (err.ok() && brm_rename_noreplace(tmp.c_str(), path.c_str()) != 0)
    err = Error::Wrap(createPrefix, SysError("link " + tmp, path, errno));
  if (!err.ok()) ::unlink(tmp.c_str());
#else
  // link(2) never replaces an existing target: of concurrent creators exactly one succeeds.
  if (err.ok() && ::link(tmp.c_str(), path.c_str()) != 0)
    err = Error::Wrap(createPrefix, SysError("link " + tmp, path, errno));
  ::unlink(tmp.c_str());
#endif
  if (!err.ok()) return err;
  return nonce;
}

Result<std::string> createNewNonce(const std::string& folder, const std::string& deviceID) {
  if (Error err = prepareNonceDir(folder, deviceID); !err.ok()) return err;
  return createNonceFile(noncePath(folder, deviceID), deviceID);
}

Result<std::string> ReadOrCreateNonce(const std::string& folder, const std::string& deviceID) {
  if (Error err = prepareNonceDir(folder, deviceID); !err.ok()) return err;
  const std::string path = noncePath(folder, deviceID);
  Result<std::string> read = readNonceFile(path, deviceID);
#ifdef _WIN32
  // A file that a concurrent creator is moving into place is briefly
  // locked (permission denied) on Windows.
  for (int i = 1; i <= kExistingNonceReads && !read.ok() && read.err().Is(ErrPermission); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i));
    read = readNonceFile(path, deviceID);
  }
#endif
  if (read.ok()) return read;
  if (!read.err().Is(ErrNotExist)) return read;

  Result<std::string> created = createNonceFile(path, deviceID);
  if (created.ok()) return created;
  if (!created.err().Is(ErrExist)) return created;

  // Another creator won the race; its file is complete once it is visible,
  // but give a slow file system a few chances.
  Error last;
  for (int i = 1; i <= kExistingNonceReads; ++i) {
    Result<std::string> again = readNonceFile(path, deviceID);
    if (again.ok()) return again;
    last = again.err();
    if (i < kExistingNonceReads) std::this_thread::sleep_for(std::chrono::milliseconds(i));
  }
  return last;
}

}  // namespace brm::devices
