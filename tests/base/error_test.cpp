/*
 * Checks the error type as a chain of immutable-looking links: wrapping adds text in front, while
 * identity, typed records, timeout marks and system error numbers stay reachable from the
 * outermost link. The early tests build chains by hand, and the system error test then checks the
 * same lookups on errors made from errno values, both bare and wrapped. The last tests cover a
 * result that holds either a value or an error, and the process exit that follows when the value
 * of a failed result is read.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>

namespace brm {
namespace {

// A payload attached with Error::Typed and looked up again by its C++ type through As.
struct CodeRecord {
  int code;
};
// No error here ever carries this type, so a lookup for it must return null even when the chain
// holds another record.
struct OtherRecord {};

// Success is read only through ok(): neither type turns into a bool, not
// even explicitly, so "if (err)" and "if (res)" cannot be written.
static_assert(!std::is_constructible_v<bool, Error>);
static_assert(!std::is_constructible_v<bool, Result<int>>);

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Unwrap().ok());
  EXPECT_FALSE(e.Timeout());
  EXPECT_EQ(e.As<CodeRecord>(), nullptr);
  // Empty matches empty, but a real error does not match empty, so Is(Error()) cannot be used as a
  // wildcard.
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(Error::New("x").Is(Error()));
}

TEST(Error, WrapChainsTextAndIdentity) {
  Error base = Error::New("tunnel: substream pool closed");
  Error mid = Error::Wrap("acquire", base);
  Error top = Error::Wrap("connect", mid);
  EXPECT_EQ(top.Text(), "connect: acquire: tunnel: substream pool closed");
  EXPECT_TRUE(top.Is(base));
  EXPECT_TRUE(top.Is(mid));
  // Matching runs from the outer link inwards only: an inner error knows nothing of what wraps it.
  EXPECT_FALSE(base.Is(top));
  EXPECT_TRUE(top.Unwrap().SameAs(mid));
  EXPECT_TRUE(top.Unwrap().Unwrap().SameAs(base));
  // Same text, different identity.
  EXPECT_FALSE(top.Is(Error::New("tunnel: substream pool closed")));
  // WithCause uses the given text as it is and does not append the cause. The "(EOF)" in it is
  // plain text; the match below comes from the attached cause.
  Error with = Error::WithCause("read failed (EOF) for good", ErrEOF);
  EXPECT_EQ(with.Text(), "read failed (EOF) for good");
  EXPECT_TRUE(with.Is(ErrEOF));
  EXPECT_FALSE(with.Is(ErrUnexpectedEOF));
}

TEST(Error, TypedRecordsFoundAnywhereInChain) {
  Error inner = Error::Typed(CodeRecord{7}, "code 7", ErrEOF);
  Error outer = Error::Wrap("op", inner);
  ASSERT_NE(outer.As<CodeRecord>(), nullptr);
  EXPECT_EQ(outer.As<CodeRecord>()->code, 7);
  EXPECT_EQ(outer.As<OtherRecord>(), nullptr);
  EXPECT_TRUE(outer.Is(ErrEOF));
  EXPECT_EQ(outer.Text(), "op: code 7");
  // The nearest record wins.
  Error twice = Error::Typed(CodeRecord{1}, "code 1", outer);
  // The chain now holds code 1 outside and code 7 further in. The search starts at the outermost
  // link, so it stops at 1.
  EXPECT_EQ(twice.As<CodeRecord>()->code, 1);
}

TEST(Error, TimeoutMarksAndAliases) {
  EXPECT_TRUE(ErrDeadlineExceeded.Timeout());
  EXPECT_EQ(ErrDeadlineExceeded.Text(), "i/o timeout");
  EXPECT_TRUE(Error::Wrap("read", ErrDeadlineExceeded).Timeout());
  EXPECT_FALSE(ErrEOF.Timeout());

  Error base = Error::New("stream deadline");
  // Marking yields a new error with its own identity and the same text. The original stays
  // unmarked, so shared sentinels can be marked for one caller without affecting others.
  Error marked = base.MarkTimeout();
  EXPECT_TRUE(marked.Timeout());
  EXPECT_FALSE(base.Timeout());
  EXPECT_FALSE(marked.SameAs(base));
  EXPECT_EQ(marked.Text(), "stream deadline");

  // An alias keeps the timeout mark and counts as each alias and what it wraps.
  Error wrapped_sentinel = Error::Wrap("x", ErrClosedPipe);
  // The second alias is itself a chain, x around ErrClosedPipe, so a match has to look inside
  // aliases as well as along the wrapped causes.
  Error a = marked.Aliasing(ErrDeadlineExceeded).Aliasing(wrapped_sentinel);
  EXPECT_TRUE(a.Timeout());
  EXPECT_TRUE(a.Is(ErrDeadlineExceeded));
  EXPECT_TRUE(a.Is(wrapped_sentinel));
  EXPECT_TRUE(a.Is(ErrClosedPipe));
  EXPECT_FALSE(a.Is(ErrEOF));
  EXPECT_TRUE(Error::Wrap("read", a).Is(ErrDeadlineExceeded));
  EXPECT_FALSE(ErrDeadlineExceeded.Is(a));
}

TEST(Error, SysErrorTextAndAliases) {
  struct Case {
    int errnum;
    // Null means that none of the three sentinels listed below may match.
    const Error* sentinel;  // may be null
    bool timeout;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, &ErrNotExist, false, "open /x/y: no such file or directory"},
      {EEXIST, &ErrExist, false, "open /x/y: file exists"},
      {ENOTEMPTY, &ErrExist, false, "open /x/y: directory not empty"},
      {EACCES, &ErrPermission, false, "open /x/y: permission denied"},
      {EPERM, &ErrPermission, false, "open /x/y: operation not permitted"},
      {ETIMEDOUT, nullptr, true, "open /x/y: connection timed out"},
      {EAGAIN, nullptr, true, "open /x/y: resource temporarily unavailable"},
      {EINVAL, nullptr, false, "open /x/y: invalid argument"},
  };
  const Error* all[] = {&ErrNotExist, &ErrExist, &ErrPermission};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = SysError("open", "/x/y", c.errnum);
    EXPECT_EQ(e.Text(), c.text);
    EXPECT_EQ(e.Timeout(), c.timeout);
    EXPECT_EQ(SysErrno(e), c.errnum);
    Error wrapped = Error::Wrap("read config", e);
    EXPECT_EQ(SysErrno(wrapped), c.errnum);
    // Comparing pointers gives the expected answer for each sentinel. For ENOENT only ErrNotExist
    // may match; for ETIMEDOUT the pointer is null, so all three must fail.
    for (const Error* s : all) EXPECT_EQ(wrapped.Is(*s), s == c.sentinel);
  }
  // An empty path is left out together with its space, giving "bind: ..." and not "bind : ...".
  EXPECT_EQ(SysError("bind", "", EADDRINUSE).Text(), "bind: address already in use");
  // Zero means that the chain carries no system error number.
  EXPECT_EQ(SysErrno(ErrEOF), 0);
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Error::New("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Text(), "no");
  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  std::string moved = std::move(s).value();
  EXPECT_EQ(moved, "abc");
}

TEST(ResultDeathTest, ValueOfAnErrorEndsTheProcessWithItsText) {
  // The threadsafe style runs the test binary again for each death check instead of continuing in
  // a plain fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> bad = Error::New("no such device");
  EXPECT_DEATH((void)bad.value(), "value of an error accessed: no such device");
  EXPECT_DEATH((void)bad->size(), "value of an error accessed: no such device");
  EXPECT_DEATH((void)*bad, "value of an error accessed: no such device");
  // An empty Error means success, yet no value was given, so this result is in neither state and
  // ends the process with a message of its own.
  Result<int> empty = Error();
  EXPECT_DEATH((void)*empty, "holds neither a value nor an error");
}

}  // namespace
}  // namespace brm
