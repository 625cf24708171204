/*
 * Moves short control lines over a connection and decodes them strictly, leaving the bytes behind
 * a line unread. A caller wraps its I/O in Phase, which sets a deadline, has a guard watch the
 * context, runs the step and then decides which error to report. Inside a step, Line yields raw
 * text, Object turns it into typed values through the caller's pointers, and Write sends.
 */
#include "nativesshwire/wire.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

#include "base/signal.h"
#include "net/context_guard.h"

namespace brm::nativesshwire {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Only the second byte ever needs a narrower range. E0 80 80 fails because 80 is below A0, and
    // ED A0 80, which would be the surrogate U+D800, fails because A0 is above 9F.
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    // Subtracting from n keeps the test free of overflow, and it must precede the reads of s[i +
    // 1] and beyond.
    if (n - i < len) return false;
    auto b1 = static_cast<uint8_t>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      auto b = static_cast<uint8_t>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

Error Object(std::string_view line, const Fields& fields,
             const std::set<std::string, std::less<>>& optional) {
  if (!ValidUTF8(line)) return ErrProtocol;
  // Duplicate members and trailing bytes are refused by the reader itself.
  auto doc = ParseJSON(line, JSONReadOptions{.reject_duplicate_keys = true, .ignore_trailing = false});
  if (!doc.ok() || !doc->is_object()) return ErrProtocol;
  JSONObjectDecoder decoder;
  decoder.RejectNull();
  // A plain reference, not a structured binding: C++20 as clang 14 reads it
  // does not let a lambda capture a binding.
  for (const auto& field : fields) {
    const std::string& name = field.first;
    bool required = !optional.contains(name);
    // The visit picks the decoder's overload from the pointer type held in the variant, so the
    // caller's destination type decides which JSON type is accepted.
    std::visit([&](auto* target) { decoder.Field(name, target, required); }, field.second);
  }
  if (!decoder.Decode(*doc).ok()) return ErrProtocol;
  return {};
}

Error Features(const std::vector<std::string>& list) {
  if (list.size() > 8) return ErrProtocol;
  for (const auto& f : list) {
    if (f.size() > 64 || !ValidUTF8(f)) return ErrProtocol;
  }
  return {};
}

Result<std::string> Line(net::Conn& reader, int limit) {
  std::string out;
  uint8_t b = 0;
  int read = 0;
  while (read < limit) {
    net::IOResult r = reader.Read(std::span<uint8_t>(&b, 1));
    // The byte is handled before the error, so an LF that arrives together with end of stream
    // still completes the line. With limit 4, "abc" plus LF is accepted, while "abcd" is refused
    // with its LF still unread.
    if (r.n == 1) {
      ++read;
      if (b == '\n') return out;
      out.push_back(static_cast<char>(b));
    }
    if (!r.err.ok()) {
      if (read == 0) return r.err;
      if (r.err.Is(ErrEOF)) return ErrProtocol;
      return r.err;
    }
  }
  return ErrProtocol;
}

Error Write(net::Conn& writer, std::string_view bytes) {
  net::IOResult r = net::WriteString(writer, bytes);
  if (!r.err.ok()) return r.err;
  if (r.n != bytes.size()) return ErrShortWrite;
  return {};
}

Error PhaseResult(const Context& ctx, const Error& err) {
  if (Error e = ctx.Err(); !e.ok()) return e;
  // The connection can report its timeout a moment before the context records its own end, so the
  // clock is checked as well.
  Deadline d = ctx.GetDeadline();
  if (d && *d <= Now()) return context::DeadlineExceeded;
  return err;
}

Error Phase(const Context& ctx, net::Conn& conn, const Step& step) {
  return PhaseWithin(ctx, conn, kPhaseTimeout, step);
}

Error PhaseWithin(const Context& ctx, net::Conn& conn, Duration limit, const Step& step) {
  auto [pctx, cancel] = WithTimeout(ctx, limit);
  if (Error e = pctx.Err(); !e.ok()) {
    cancel();
    return e;
  }
  if (Error e = conn.SetDeadline(pctx.GetDeadline()); !e.ok()) {
    cancel();
    return e;
  }
  net::ContextGuard watch(pctx, conn);
  Error err = step(pctx);
  // The guard touches conn, which the caller may drop once we return.
  watch.Release();
  // The result must be settled before cancel() runs; afterwards the context would report
  // cancellation even for a step that succeeded.
  Error result = PhaseResult(pctx, err);
  conn.SetDeadline(std::nullopt);
  cancel();
  return result;
}

}  // namespace brm::nativesshwire
