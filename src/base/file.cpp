/*
 * Reads whole files, creates folder trees and replaces files by rename, using POSIX calls whose
 * errno becomes an Error through SysError. An atomic write first makes the folder with MkdirAll,
 * then fills, syncs and closes a temporary file beside the target, and only then renames it.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace brm {

namespace {

// write may take only part of the data, so the view shrinks until it is empty: if 4 of 10 bytes go
// out, the next call starts at byte 4. An interrupted call is repeated.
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

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
#ifdef _WIN32
  // One separator, '/', which every Windows file call takes, so a path
  // reads the same wherever it was joined.
  if (std::filesystem::path(name).is_absolute()) return std::string(name);
  if (dir.back() == '/' || dir.back() == '\\') return dir + std::string(name);
  return dir + "/" + std::string(name);
#endif
  // The / operator drops dir when name is absolute: "/a" and "/b" give "/b".
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

std::string DirOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Climbs until a folder exists and creates the missing ones on the way back: for a/b/c with only a
// present, it makes a/b and then a/b/c.
Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = DirOf(dir);
  // The root is its own parent; without the comparison the recursion would not end there.
  if (!parent.empty() && parent != dir) {
    if (Error err = MkdirAll(parent, mode); !err.ok()) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, e);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  if (Error err = MkdirAll(DirOf(path), 0700); !err.ok()) return err;
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  // Exact bits whatever the umask, and also for a stale temporary file.
  Error err;
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
  if (err.ok()) err = writeAll(fd, content, tmp);
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (err.ok() && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  // Closes even after a failure, but keeps the earlier error, which is the real cause.
  if (::close(fd) != 0 && err.ok()) err = SysError("close", tmp, errno);
#ifdef _WIN32
  // Windows' rename refuses an existing target.
  if (err.ok() && brm_rename_replace(tmp.c_str(), path.c_str()) != 0)
    err = SysError("rename " + tmp, path, errno);
#else
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename " + tmp, path, errno);
#endif
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace brm
