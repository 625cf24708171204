// Error values: a text plus an optional wrapped cause, compared by identity.
//
// An empty Error means success. Errors are cheap to copy (one shared pointer).
// Sentinels are `inline const Error` objects; `Is` walks the cause chain and
// compares identities, so a sentinel is still recognised after wrapping.
// Typed records (a struct carrying a code, a stage, ...) ride along as a
// payload and are found with `As<T>()` anywhere in the chain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace brm {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);
  // "prefix: cause-text", unwrapping to cause (Go's %w at the end).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A full text that unwraps to cause (Go's %w anywhere in the format).
  static Error WithCause(std::string text, const Error& cause);
  // An error that carries a typed record; `text` is its whole text.
  template <class T>
  static Error Typed(T record, std::string text, const Error& cause = {}) {
    Error e = WithCause(std::move(text), cause);
    auto* rep = const_cast<Rep*>(e.rep_.get());
    rep->payload = std::make_shared<T>(std::move(record));
    rep->payload_type = std::type_index(typeid(T));
    return e;
  }
  // A copy of this error (same text, cause, payload) that reports Timeout()
  // and has a new identity.
  Error MarkTimeout() const;
  // A copy with a new identity that also counts as `alias` (and whatever
  // `alias` wraps) for Is(); aliases accumulate over repeated calls.
  Error Aliasing(const Error& alias) const;

  // Success is tested only with ok(): no conversion to bool, whose reading
  // ("true" on failure or on success?) is easy to get backwards.
  bool ok() const { return rep_ == nullptr; }

  const std::string& Text() const;
  // The wrapped cause; empty when there is none.
  Error Unwrap() const;
  // True if this error or any cause has the identity of `target`.
  bool Is(const Error& target) const;
  // True if any error in the chain reports a time-out.
  bool Timeout() const;
  // The first typed record of type T in the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->payload && r->payload_type == std::type_index(typeid(T)))
        return static_cast<const T*>(r->payload.get());
    }
    return nullptr;
  }

  // Identity comparison (same error object), not text comparison.
  bool SameAs(const Error& o) const { return rep_ == o.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
    bool timeout = false;
    std::vector<std::shared_ptr<const Rep>> aliases;  // also Is() these identities
  };
  static bool RepIs(const Rep* r, const Rep* target);
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

namespace detail {
// Writes "brm::Result: value of an error accessed: <text>" to stderr and
// aborts.
[[noreturn]] void BadResultAccess(const Error& err);
}  // namespace detail

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return err_.ok(); }
  const Error& err() const { return err_; }
  // Reaching for the value of an error is a programming fault: the access
  // is checked and ends the process with the error's text, never reading
  // an empty optional.
  T& value() & { return checked(), *value_; }
  const T& value() const& { return checked(), *value_; }
  T&& value() && { return checked(), std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void checked() const {
    if (!value_.has_value()) detail::BadResultAccess(err_);
  }

  std::optional<T> value_;
  Error err_;
};

// Sentinels shared by every layer (their texts are the platform's own).
inline const Error ErrEOF = Error::New("EOF");
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
inline const Error ErrClosedPipe = Error::New("io: read/write on closed pipe");
inline const Error ErrShortWrite = Error::New("short write");
inline const Error ErrNotExist = Error::New("file does not exist");
inline const Error ErrExist = Error::New("file already exists");
inline const Error ErrPermission = Error::New("permission denied");
// A deadline passed during an I/O call; reports Timeout().
inline const Error ErrDeadlineExceeded = Error::New("i/o timeout").MarkTimeout();
// The connection or listener was closed by this side.
inline const Error ErrNetClosed = Error::New("use of closed network connection");

// The system's text for errno (strerror), lower case as the platform writes it.
std::string ErrnoText(int errnum);
// An operating-system error "op path: strerror", matching ErrNotExist,
// ErrExist or ErrPermission where the errno says so. An empty path gives
// "op: strerror".
Error SysError(std::string_view op, std::string_view path, int errnum);
// The errno carried by a SysError in the chain, or 0.
int SysErrno(const Error& err);

}  // namespace brm
