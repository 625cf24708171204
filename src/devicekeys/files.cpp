/*
 * Reads whole key files into self-wiping buffers, deletes files and builds the path of a file's
 * neighbour. Failed system calls come back as SysError values built from errno.
 */
#include "devicekeys/files.h"

#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace brm::devicekeys {

namespace {}  // namespace

std::string SiblingPath(const std::string& path, std::string_view name) {
  return JoinPath(std::filesystem::path(path).parent_path().string(), name);
}

Result<SecretBytes> ReadSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  SecretBytes out;
  struct stat st {};
  // The size is only a hint: a 1700-byte file reserves 1701 bytes, so Append need not reallocate.
  // Truncate(0) keeps that capacity, and if fstat fails the buffer simply grows as it is read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out = SecretBytes(static_cast<size_t>(st.st_size) + 1);
  out.Truncate(0);
  SecretBytes chunk(4096);
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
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
