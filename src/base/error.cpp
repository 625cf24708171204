/*
 * Builds errors as shared, linked records and answers questions about them by walking the links.
 * Each factory allocates a fresh record whose address is the error's identity, so two errors of
 * equal text still differ. Is() follows causes and aliases, Timeout() only causes. SysError uses
 * both: its text wraps an errno record that aliases the fitting sentinel or is marked as a
 * time-out.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brm {

namespace {
struct SysErrnoRecord {
  int errnum;
};
// Gives Text() something to return a reference to when the error is empty.
const std::string kEmpty;
}  // namespace

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

// Copies the record instead of changing it, since other Error handles may share it. An empty error
// turns into a failure without text.
Error Error::MarkTimeout() const {
  auto rep = rep_ ? std::make_shared<Rep>(*rep_) : std::make_shared<Rep>();
  rep->timeout = true;
  return Error(std::move(rep));
}

Error Error::Aliasing(const Error& alias) const {
  auto rep = rep_ ? std::make_shared<Rep>(*rep_) : std::make_shared<Rep>();
  if (alias.rep_) rep->aliases.push_back(alias.rep_);
  return Error(std::move(rep));
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

// Loops along the causes and recurses into aliases, so whatever an alias wraps counts as well.
bool Error::RepIs(const Rep* r, const Rep* target) {
  for (; r != nullptr; r = r->cause.get()) {
    if (r == target) return true;
    for (const auto& a : r->aliases) {
      if (RepIs(a.get(), target)) return true;
    }
  }
  return false;
}

// An empty target matches only an empty error.
bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  return RepIs(rep_.get(), target.rep_.get());
}

bool Error::Timeout() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->timeout) return true;
  }
  return false;
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  std::string text(s);
  // The cast keeps tolower defined for bytes above 0x7F, which are negative where char is signed.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(errnum);
  // The errno itself is the cause, so that Is() finds the matching sentinel.
  Error base = Error::Typed(SysErrnoRecord{errnum}, ErrnoText(errnum));
  // Aliasing and MarkTimeout copy the payload too, so SysErrno still finds the number after
  // either.
  switch (errnum) {
    case ENOENT:
      base = base.Aliasing(ErrNotExist);
      break;
    case EEXIST:
    case ENOTEMPTY:
      base = base.Aliasing(ErrExist);
      break;
    case EACCES:
    case EPERM:
      base = base.Aliasing(ErrPermission);
      break;
    case ETIMEDOUT:
    case EAGAIN:
      base = base.MarkTimeout();
      break;
    default:
      break;
  }
  return Error::WithCause(std::move(text), base);
}

int SysErrno(const Error& err) {
  const auto* r = err.As<SysErrnoRecord>();
  return r ? r->errnum : 0;
}

namespace detail {

void BadResultAccess(const Error& err) {
  if (err.ok())
    std::fprintf(stderr, "brm::Result: value accessed, but the result holds neither a value nor an error\n");
  else
    std::fprintf(stderr, "brm::Result: value of an error accessed: %s\n", err.Text().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace brm
