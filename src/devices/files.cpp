/*
 * Prepares the certificate folder, forwards atomic writes to the base library and renders file
 * modes as text. The folder check creates what is missing but does not repair an existing folder
 * whose mode is wrong.
 */
#include "devices/files.h"

#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace brm::devices {

namespace {}  // namespace

Error ensureCertsDir(const std::string& folder) {
  if (folder.empty()) return Error::New("certs dir required");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Only a missing folder is created; other failures, such as a denied parent, are returned as
    // they are.
    if (errno != ENOENT) return SysError("stat", folder, errno);
    if (Error err = MkdirAll(folder, kDirMode); !err.ok()) return err;
    // The umask may have taken bits away, or a pre-existing parent may differ.
    if (kStrictPermissions && ::chmod(folder.c_str(), kDirMode) != 0) return SysError("chmod", folder, errno);
    // Refreshes st, which the failed first call did not fill, for the checks below.
    if (::stat(folder.c_str(), &st) != 0) return SysError("stat", folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("not a directory");
  // The mask ignores setuid, setgid and sticky bits. An existing folder with 0755 fails with "mode
  // 0755, want 0700".
  if (kStrictPermissions && (st.st_mode & 0777) != kDirMode)
    return Error::New(fmt::format("mode {:04o}, want 0700", st.st_mode & 0777));
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return WriteFileAtomic(path, content, mode);
}

// The letters differ from those of ls: special bits are put in front instead of replacing an x,
// and a character device starts with "Dc".
std::string FileModeString(mode_t mode) {
  std::string out;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out += 'd';
      break;
    case S_IFLNK:
      out += 'L';
      break;
    case S_IFBLK:
      out += 'D';
      break;
    case S_IFCHR:
      out += 'D';
      break;
    case S_IFIFO:
      out += 'p';
      break;
    case S_IFSOCK:
      out += 'S';
      break;
    default:
      break;
  }
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if ((mode & S_IFMT) == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  // The dash appears only when no letter was added: a regular 0644 file gives "-rw-r--r--", but a
  // setuid 0755 one gives "urwxr-xr-x".
  if (out.empty()) out += '-';
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRWX[i] : '-';
  return out;
}

}  // namespace brm::devices
