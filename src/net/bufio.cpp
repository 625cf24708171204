/*
 * Buffers reads from a connection so that callers can take bytes, peek, or scan to a delimiter.
 * Unread data lies in buf_ between r_ and w_; Fill moves it to the front and appends more. An
 * error that arrives with buffered data waits in err_ while reads consume those bytes, then is
 * handed out once and cleared. Views from Peek and ReadSlice point into buf_, so a later call that
 * refills it overwrites them.
 */
#include "net/bufio.h"

#include <algorithm>
#include <cstring>

namespace brm::net {

namespace {
// A reader that keeps returning nothing would otherwise spin forever.
constexpr int kMaxConsecutiveEmptyReads = 100;
const Error ErrNoProgress = Error::New("multiple Read calls return no data or error");
}  // namespace

BufReader::BufReader(Conn& conn, size_t size) : conn_(conn), buf_(std::max<size_t>(size, 16), '\0') {}

// Callers must leave room, by having consumed data or by checking that the buffer is not full, or
// the read below gets an empty span. With r_ 4 and w_ 10, six bytes move to the front and w_
// becomes 6; the ranges may overlap, hence memmove.
Error BufReader::Fill() {
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  for (int i = 0; i < kMaxConsecutiveEmptyReads; ++i) {
    IOResult res =
        conn_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + w_, buf_.size() - w_));
    // Counted before the error is looked at, so bytes delivered along with an error are not lost.
    w_ += res.n;
    if (!res.err.ok()) {
      err_ = res.err;
      return err_;
    }
    if (res.n > 0) return {};
  }
  err_ = ErrNoProgress;
  return err_;
}

namespace {
Error Take(Error& e) {
  Error out = e;
  e = {};
  return out;
}
}  // namespace

IOResult BufReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) {
    if (Buffered() > 0) return {0, {}};
    return {0, Take(err_)};
  }
  if (r_ == w_) {
    if (!err_.ok()) return {0, Take(err_)};
    // This path leaves err_ untouched: the caller gets data and error together, straight from the
    // connection.
    if (buf.size() >= buf_.size()) {
      // Large read into an empty buffer: straight into the caller's memory.
      IOResult res = conn_.Read(buf);
      return res;
    }
    r_ = w_ = 0;
    IOResult res = conn_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
    err_ = res.err;
    if (res.n == 0) return {0, Take(err_)};
    w_ = res.n;
  }
  size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

Result<uint8_t> BufReader::ReadByte() {
  while (r_ == w_) {
    if (!err_.ok()) return Take(err_);
    Fill();
  }
  return static_cast<uint8_t>(buf_[r_++]);
}

BufReader::PeekResult BufReader::Peek(size_t n) {
  while (w_ - r_ < n && w_ - r_ < buf_.size() && err_.ok()) Fill();
  if (n > buf_.size()) return {std::string_view(buf_.data() + r_, w_ - r_), ErrBufferFull};
  Error err;
  if (size_t avail = w_ - r_; avail < n) {
    n = avail;
    err = Take(err_);
    if (err.ok()) err = ErrBufferFull;
  }
  return {std::string_view(buf_.data() + r_, n), err};
}

BufReader::PeekResult BufReader::ReadSlice(char delim) {
  // After a refill only the new bytes are searched. Fill moves the unread data to the front, so s
  // is kept relative to r_ rather than as a position in buf_.
  size_t s = 0;  // bytes already searched
  for (;;) {
    const char* begin = buf_.data() + r_ + s;
    if (const void* p = std::memchr(begin, delim, w_ - r_ - s)) {
      size_t len = static_cast<const char*>(p) - (buf_.data() + r_) + 1;
      std::string_view line(buf_.data() + r_, len);
      r_ += len;
      return {line, {}};
    }
    if (!err_.ok()) {
      std::string_view line(buf_.data() + r_, w_ - r_);
      r_ = w_;
      return {line, Take(err_)};
    }
    if (Buffered() >= buf_.size()) {
      // The buffer can only be full of unread data when r_ is 0, so the view starts at
      // buf_.data(). All of it is consumed, and the next call continues behind it.
      r_ = w_;
      return {std::string_view(buf_.data(), buf_.size()), ErrBufferFull};
    }
    s = w_ - r_;
    Fill();
  }
}

BufReader::StringResult BufReader::ReadString(char delim, size_t max) {
  StringResult out;
  for (;;) {
    // max counts the delimiter: with max 4, "abc" plus delimiter fits, while "abcd" returns with
    // ErrBufferFull and leaves the delimiter unread. Because text is copied out piece by piece, it
    // may grow longer than buf_.
    size_t room = max - out.text.size();
    size_t avail = std::min(w_ - r_, room);
    if (const void* p = std::memchr(buf_.data() + r_, delim, avail)) {
      size_t len = static_cast<const char*>(p) - (buf_.data() + r_) + 1;
      out.text.append(buf_.data() + r_, len);
      r_ += len;
      return out;
    }
    out.text.append(buf_.data() + r_, avail);
    r_ += avail;
    if (out.text.size() >= max) {
      out.err = ErrBufferFull;
      return out;
    }
    if (!err_.ok()) {
      out.err = Take(err_);
      return out;
    }
    Fill();
  }
}

size_t BufReader::Discard(size_t n) {
  size_t remain = n;
  while (remain > 0) {
    size_t skip = Buffered();
    if (skip == 0) {
      // The error stays pending, so the next read reports it.
      if (!err_.ok()) break;
      Fill();
      skip = Buffered();
    }
    skip = std::min(skip, remain);
    r_ += skip;
    remain -= skip;
  }
  // Less than n means an error stopped the skipping.
  return n - remain;
}

}  // namespace brm::net
