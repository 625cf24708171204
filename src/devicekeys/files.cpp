#include "devicekeys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace brm::devicekeys {

namespace {

Error mkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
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

std::string SiblingPath(const std::string& path, std::string_view name) {
  return JoinPath(std::filesystem::path(path).parent_path().string(), name);
}

Error WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  if (Error err = mkdirAll(std::filesystem::path(path).parent_path().string())) return err;
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a planted link at the temporary name must not redirect key bytes elsewhere.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", tmp, errno);
  // A stale temporary file keeps its old mode through O_CREAT; force ours.
  Error err;
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
  if (!err) err = writeAll(fd, content, tmp);
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename " + tmp, path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

Result<SecretBytes> ReadSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  SecretBytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out = SecretBytes(static_cast<size_t>(st.st_size) + 1);
  out.Truncate(0);
  SecretBytes chunk(4096);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.Append(std::string_view(reinterpret_cast<const char*>(chunk.data()), static_cast<size_t>(n)));
  }
  ::close(fd);
  return out;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return {};
}

}  // namespace brm::devicekeys
