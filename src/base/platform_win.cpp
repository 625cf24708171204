// The Windows side of platform_win.h.
#ifdef _WIN32

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/platform_win.h"

namespace {

// The errno value closest to a Win32 error from the file calls used here.
int errnoOf(DWORD err) {
  // Several Win32 codes fold into one errno, and a code not listed becomes EIO. EEXIST matters
  // most: brm_rename_noreplace reports a lost race through it.
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

}  // namespace

extern "C" {

// Files are binary, as on POSIX: no CRLF translation by the C runtime. The
// toolchain keeps this object in every program (-Wl,--undefined).
__attribute__((constructor)) void brm_platform_init(void) { _fmode = _O_BINARY; }

int fchmod(int fd, mode_t mode) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // The current attributes are read first so that the write below changes the read-only bit and
  // carries the others, such as hidden, through.
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    errno = errnoOf(GetLastError());
    return -1;
  }
  DWORD attrs = info.FileAttributes;
  // Mode 0600 contains the owner write bit and clears read-only; 0400 lacks it and sets read-only.
  if (mode & S_IWRITE)
    attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    attrs |= FILE_ATTRIBUTE_READONLY;
  // Windows takes zero attributes to mean "leave unchanged". A file whose sole attribute was
  // read-only would reach zero here and stay read-only, so NORMAL stands in for "none".
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (attrs == info.FileAttributes) return 0;
  info.FileAttributes = attrs;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) {
    errno = errnoOf(GetLastError());
    return -1;
  }
  return 0;
}

int fsync(int fd) { return _commit(fd); }

int link(const char* from, const char* to) {
  // The Win32 call takes the new name first, the reverse of link's order.
  if (CreateHardLinkA(to, from, nullptr)) return 0;
  errno = errnoOf(GetLastError());
  return -1;
}

int brm_rename_replace(const char* from, const char* to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, as EXDEV, instead of turning
  // into a copy that is not atomic.
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  // Saved at once, because GetFileAttributesA may overwrite the thread's last error.
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesA(to);
  // The folder test comes after the failed move and only picks the errno; Windows would otherwise
  // report a folder in the way as plain access denied.
  errno = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) ? EISDIR : errnoOf(err);
  return -1;
}

int brm_rename_noreplace(const char* from, const char* to) {
  // With no replace flag an existing target makes the move itself fail, so no separate existence
  // check, with its race, is needed.
  if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return 0;
  errno = errnoOf(GetLastError());
  return -1;
}

}  // extern "C"

namespace {
// Replaces the six X before the suffix with random letters until make(tmpl)
// succeeds or fails for another reason than an existing name.
template <typename Make>
int withUniqueName(char* tmpl, int suffixlen, Make make) {
  size_t len = std::strlen(tmpl);
  // The sign is tested first because a cast of -1 plus 6 would wrap to 5 and pass. The length test
  // keeps x from pointing before the buffer.
  if (suffixlen < 0 || len < static_cast<size_t>(suffixlen) + 6) {
    errno = EINVAL;
    return -1;
  }
  // For "aXXXXXX.db" with suffixlen 3, the length is 10 and x lands at offset 1, the first X.
  char* x = tmpl + len - suffixlen - 6;
  if (std::strncmp(x, "XXXXXX", 6) != 0) {
    errno = EINVAL;
    return -1;
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The -1 leaves out the terminating NUL, so the index runs over the 62 letters and digits.
    for (int i = 0; i < 6; ++i) x[i] = kChars[rd() % (sizeof kChars - 1)];
    int rc = make(tmpl);
    // Success is a descriptor from _open or 0 from _mkdir, hence >= 0. Only EEXIST earns another
    // try, so make must set errno and must refuse a name that exists. On success tmpl holds the
    // name used.
    if (rc >= 0 || errno != EEXIST) return rc;
  }
  errno = EEXIST;
  return -1;
}
}  // namespace

extern "C" {

int mkstemps(char* tmpl, int suffixlen) {
  return withUniqueName(tmpl, suffixlen, [](const char* name) {
    // _O_EXCL makes creation fail with EEXIST on a taken name, which is what drives the retry.
    return _open(name, _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  });
}

char* mkdtemp(char* tmpl) {
  int rc = withUniqueName(tmpl, 0, [](const char* name) { return _mkdir(name); });
  return rc == 0 ? tmpl : nullptr;
}

int setenv(const char* name, const char* value, int overwrite) {
  // An existing variable kept because overwrite is 0 counts as success.
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  if (_putenv_s(name, value) != 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

int brm_hostname(char* buf, size_t len) {
  // Goes in as the buffer size and comes back as the name's length. A buffer that is too small is
  // a failure, not a truncated name.
  DWORD n = static_cast<DWORD>(len);
  if (!GetComputerNameExA(ComputerNameDnsHostname, buf, &n)) {
    errno = errnoOf(GetLastError());
    return -1;
  }
  return 0;
}

const char* strerror_r(int errnum, char* buf, size_t len) {
  // The CRT's table stops before the POSIX supplement of <errno.h>.
  const char* text = nullptr;
  switch (errnum) {
    case EADDRINUSE:
      text = "address already in use";
      break;
    case EADDRNOTAVAIL:
      text = "cannot assign requested address";
      break;
    case EAFNOSUPPORT:
      text = "address family not supported by protocol";
      break;
    case EALREADY:
      text = "operation already in progress";
      break;
    case ECONNABORTED:
      text = "software caused connection abort";
      break;
    case ECONNREFUSED:
      text = "connection refused";
      break;
    case ECONNRESET:
      text = "connection reset by peer";
      break;
    case EHOSTUNREACH:
      text = "no route to host";
      break;
    case EINPROGRESS:
      text = "operation now in progress";
      break;
    case EISCONN:
      text = "transport endpoint is already connected";
      break;
    case EMSGSIZE:
      text = "message too long";
      break;
    case ENETDOWN:
      text = "network is down";
      break;
    case ENETUNREACH:
      text = "network is unreachable";
      break;
    case ENOBUFS:
      text = "no buffer space available";
      break;
    case ENOTCONN:
      text = "transport endpoint is not connected";
      break;
    case ENOTSOCK:
      text = "socket operation on non-socket";
      break;
    case EOPNOTSUPP:
      text = "operation not supported";
      break;
    case ETIMEDOUT:
      text = "connection timed out";
      break;
    case EWOULDBLOCK:
      text = "resource temporarily unavailable";
      break;
    case EPROTONOSUPPORT:
      text = "protocol not supported";
      break;
    default:
      break;
  }
  // This is a string literal and buf stays untouched, so callers must use the returned pointer and
  // not read buf.
  if (text != nullptr) return text;
  if (strerror_s(buf, len, errnum) != 0) std::snprintf(buf, len, "error %d", errnum);
  return buf;
}

}  // extern "C"

#endif  // _WIN32
