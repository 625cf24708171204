#include "devices/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

namespace brm::devices {

namespace {

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Go's os.MkdirAll: every missing folder on the way is created with `mode`.
Error mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentOf(dir);
  if (!parent.empty() && parent != dir) {
    if (Error err = mkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, e);
  }
  return {};
}

Error writeAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

Error ensureCertsDir(const std::string& folder) {
  if (folder.empty()) return Error::New("certs dir required");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat", folder, errno);
    if (Error err = mkdirAll(folder, kDirMode)) return err;
    // The umask may have taken bits away, or a pre-existing parent may differ.
    if (kStrictPermissions && ::chmod(folder.c_str(), kDirMode) != 0) return SysError("chmod", folder, errno);
    if (::stat(folder.c_str(), &st) != 0) return SysError("stat", folder, errno);
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("not a directory");
  if (kStrictPermissions && (st.st_mode & 0777) != kDirMode)
    return Error::New(fmt::format("mode {:04o}, want 0700", st.st_mode & 0777));
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  if (Error err = mkdirAll(parentOf(path), kDirMode)) return err;
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  // Exact bits whatever the umask, and also for a stale temporary file.
  Error err;
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, content, tmp);
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename " + tmp, path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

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
  if (out.empty()) out += '-';
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kRWX[i] : '-';
  return out;
}

}  // namespace brm::devices
