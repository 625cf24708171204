/*
 * Turns a certificate file into its expiry time: the first PEM block is decoded as X.509, and its
 * not-after field is converted to seconds and clamped to what WallTime can hold. Each step returns
 * early with its own error.
 */
#include "devices/expiry.h"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>

#include "base/file.h"
#include "pki/cert.h"

namespace brm::devices {

namespace {

// Reports the earliest queued OpenSSL error and empties the queue, so leftovers cannot be blamed
// on a later call. The fallback is used when nothing is queued or the code has no reason text.
std::string openSSLErrorText(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string("x509: ") + reason : fallback;
}

}  // namespace

Result<WallTime> LoadCertExpiry(const std::string& path) {
  Result<std::string> text = brm::ReadFile(path);
  if (!text.ok()) return Error::Wrap("read cert", text.err());
  auto block = net::FirstPEMBlock(*text);
  if (!block || block->type != "CERTIFICATE") return Error::New("no CERTIFICATE PEM block");

  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const unsigned char* end = p + block->der.size();
  // d2i_X509 advances p past the bytes it consumed, which is why the comparison with end below
  // reveals extra data after the certificate.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(block->der.size())), &X509_free);
  if (!cert) return Error::Wrap("parse cert", Error::New(openSSLErrorText("x509: malformed certificate")));
  if (p != end) return Error::Wrap("parse cert", Error::New("x509: trailing data"));

  struct tm tm {};
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
  // The not-after pointer belongs to cert and must not be freed. The broken-down time is in UTC,
  // hence timegm below rather than mktime, which would apply the local time zone.
  if (notAfter == nullptr || ASN1_TIME_to_tm(notAfter, &tm) != 1)
    return Error::Wrap("parse cert", Error::New(openSSLErrorText("x509: malformed validity")));
  // The wall clock counts nanoseconds and ends in 2262; a certificate valid
  // "forever" (9999-12-31) is shown as valid until the clock's last second
  // rather than wrapping round into the past.
  const int64_t secs = static_cast<int64_t>(timegm(&tm));
  using Seconds = std::chrono::seconds;
  const int64_t maxSecs = std::chrono::duration_cast<Seconds>(WallTime::max().time_since_epoch()).count();
  const int64_t minSecs = std::chrono::duration_cast<Seconds>(WallTime::min().time_since_epoch()).count();
  // With a 64-bit nanosecond clock maxSecs is 9223372036, while 9999-12-31 23:59:59 is
  // 253402300799 and gets clamped. duration_cast truncates toward zero, so both limits convert
  // back without overflow.
  if (secs >= maxSecs) return WallTime(std::chrono::duration_cast<WallClock::duration>(Seconds(maxSecs)));
  if (secs <= minSecs) return WallTime(std::chrono::duration_cast<WallClock::duration>(Seconds(minSecs)));
  return WallTime(std::chrono::duration_cast<WallClock::duration>(Seconds(secs)));
}

}  // namespace brm::devices
