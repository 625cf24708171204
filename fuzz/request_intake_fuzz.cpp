// Raw browser bytes through the proxy's intake: every request comes out
// accepted with its body in memory (within the cap, re-openable), or refused
// with one of the intake's errors, the HTTP reader's or the end of the input.
#include <set>

#include "fuzz_util.h"
#include "http/http.h"
#include "tunnelproxy/framing.h"

using namespace brm;
using namespace brm::tunnelproxy;

namespace {

constexpr int64_t kCap = 4096;

bool listedError(const Error& e) {
  static const Error* known[] = {&ErrRequestHeaderTooLarge,
                                 &ErrDuplicateContentLength,
                                 &ErrInvalidContentLength,
                                 &ErrContentLengthAndTransferEncoding,
                                 &ErrBodyExceedsContentLength,
                                 &ErrChunkTooLarge,
                                 &ErrInvalidChunkTerminator,
                                 &ErrChunkedLeftovers,
                                 &ErrInvalidChunkSize,
                                 &ErrInvalidChunkExtension,
                                 &ErrRequestBodyTooLarge,
                                 &ErrEOF,
                                 &ErrUnexpectedEOF};
  for (const Error* k : known)
    if (e.Is(*k)) return true;
  // The HTTP reader's own errors, and the request target's parse errors.
  return e.Text().starts_with("http: ") || e.Text().starts_with("parse ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the input is split into reads.
  auto conn =
      std::make_shared<fuzz::InputConn>(std::string(fuzz::AsText(data + 1, size - 1)), data[0] % 64 + 1);
  RequestReaderPtr reader = RequestReader::New(conn);
  IntakeLimits limits{kCap};
  for (int i = 0; i < 64; ++i) {
    ProxyRequest pr = readRequestForProxy(reader, limits);
    if (!pr.err.ok()) {
      BRM_FUZZ_CHECK(listedError(pr.err), pr.err.Text());
      BRM_FUZZ_CHECK(pr.reader == reader, "the caller's reader comes back on error");
      return 0;
    }
    reader = pr.reader;
    FramingVerdict v = validateRequestFraming(pr.req, *reader, limits);
    if (!v.err.ok()) {
      BRM_FUZZ_CHECK(listedError(v.err), v.err.Text());
      BRM_FUZZ_CHECK(v.status == 400 || (v.status == 413 && v.err.Is(ErrRequestBodyTooLarge)), v.err.Text());
      return 0;
    }
    BRM_FUZZ_CHECK(v.status == 0, "status without error");
    auto body = net::http::ReadBody(pr.req.body);
    BRM_FUZZ_CHECK(body.ok(), "buffered body reads");
    BRM_FUZZ_CHECK(static_cast<int64_t>(body->size()) <= kCap, "body within the cap");
    BRM_FUZZ_CHECK(pr.req.content_length == static_cast<int64_t>(body->size()),
                   "length matches the buffered body");
    if (pr.req.get_body) {
      auto again = pr.req.get_body();
      BRM_FUZZ_CHECK(again.ok() && *net::http::ReadBody(*again) == *body, "re-opened body is the same");
    }
  }
  return 0;
}
