// The POSIX names the Windows build uses that MinGW's C runtime lacks or
// spells differently. Every source of the Windows build includes this
// first (the toolchain passes -include), so the file code stays one code
// base; on other systems it is empty.
#pragma once
#ifdef _WIN32

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#endif

// Windows has no close-on-exec flag for CRT descriptors (they are not
// inherited by CreateProcess unless asked for), no symbolic links that the
// CRT follows, and no non-blocking files.
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

// File types the CRT never reports; the mode strings still name them.
#ifndef S_IFLNK
#define S_IFLNK 0120000
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0140000
#endif
#ifndef S_ISUID
#define S_ISUID 04000
#endif
#ifndef S_ISGID
#define S_ISGID 02000
#endif
#ifndef S_ISVTX
#define S_ISVTX 01000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m)&S_IFMT) == S_IFLNK)
#endif

// Owner write permission is the one mode bit Windows files carry (the
// read-only attribute); the folder's inherited ACL keeps the user's files
// private. These apply that bit and accept the rest.
int fchmod(int fd, mode_t mode);
int fsync(int fd);
// A hard link (NTFS has them); errno as POSIX link sets it.
int link(const char* from, const char* to);
// rename() that replaces an existing target, as POSIX rename does (a
// folder in the way fails with EISDIR).
int brm_rename_replace(const char* from, const char* to);
// rename() that fails with EEXIST when the target exists: the one winner of
// concurrent creators, like link(2) and unlink(2) of a temporary name.
int brm_rename_noreplace(const char* from, const char* to);
int mkstemps(char* tmpl, int suffixlen);
char* mkdtemp(char* tmpl);
// The process environment, as POSIX names it.
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
// The computer's host name (gethostname needs Winsock started).
int brm_hostname(char* buf, size_t len);
// The GNU form: returns the text, POSIX texts also for the socket errors
// that the CRT has numbers but no words for.
const char* strerror_r(int errnum, char* buf, size_t len);
// The C runtime copies the owner's bits into the group's and others' (the
// folder's ACL decides who else may read, not the mode): the mode seen here
// is the owner's alone, so 0600 and 0700 read as on POSIX.
static inline int brm_stat(const char* path, struct stat* st) {
  int rc = stat(path, st);
  if (rc == 0) st->st_mode &= ~077;
  return rc;
}
static inline int brm_fstat(int fd, struct stat* st) {
  int rc = fstat(fd, st);
  if (rc == 0) st->st_mode &= ~077;
  return rc;
}
#define stat(path, st) brm_stat(path, st)
#define fstat(fd, st) brm_fstat(fd, st)
// No symbolic links that the C runtime would see.
#define lstat(path, st) brm_stat(path, st)

#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
static inline struct tm* localtime_r(const time_t* t, struct tm* out) {
  return localtime_s(out, t) == 0 ? out : NULL;
}
static inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
  return gmtime_s(out, t) == 0 ? out : NULL;
}
#endif
// _mkgmtime stops at the year 3000; certificates run to 9999.
static inline time_t timegm(struct tm* tm) {
  long long y = (long long)tm->tm_year + 1900 + tm->tm_mon / 12;
  long long mon = tm->tm_mon % 12;
  if (mon < 0) {
    mon += 12;
    --y;
  }
  ++mon;
  y -= mon <= 2 ? 1 : 0;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + tm->tm_mday - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  long long days = era * 146097 + doe - 719468;
  return (time_t)(days * 86400 + tm->tm_hour * 3600LL + tm->tm_min * 60LL + tm->tm_sec);
}

#ifdef __cplusplus
}
// POSIX mkdir takes the new folder's mode; Windows folders have none to give.
inline int mkdir(const char* path, mode_t) { return ::_mkdir(path); }
#endif

#endif  // _WIN32
