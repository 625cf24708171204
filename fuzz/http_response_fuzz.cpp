// The HTTP response reader: any bytes give a response or an error; an
// accepted response written out by the response writer reads back the same.
#include "fuzz_util.h"
#include "http/http.h"
#include "net/bufio.h"

using namespace brm;
namespace http = brm::net::http;

namespace {

constexpr size_t kBodyLimit = 1 << 16;

bool writerOwned(const std::string& name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer" || name == "Connection";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Request head;
  head.method = "HEAD";
  const http::Request* req = (data[0] & 1) ? &head : nullptr;
  fuzz::InputConn conn{std::string(fuzz::AsText(data + 1, size - 1)), static_cast<size_t>(data[0] >> 1) + 1};
  net::BufReader br(conn);
  http::Limits limits;
  limits.header_limit = 1 << 16;
  limits.body_limit = kBodyLimit;
  for (int i = 0; i < 8; ++i) {
    auto resp = http::ReadResponse(br, req, limits);
    if (!resp.ok()) return 0;
    auto body = http::ReadBody(resp->body, kBodyLimit);
    if (!body.ok()) return 0;
    const bool head_answer = req != nullptr;
    const bool bodiless =
        resp->status_code / 100 == 1 || resp->status_code == 204 || resp->status_code == 304;
    const int64_t announced = resp->content_length;
    if (!head_answer) resp->SetBody(*body);
    // A body that ran to the end of the stream is written the same way, so
    // the reply must close as well.
    if (announced < 0 && !resp->Chunked()) resp->close = true;

    fuzz::InputConn out{""};
    Error werr = http::WriteResponse(out, *resp);
    BRM_FUZZ_CHECK(werr.ok(), werr.Text());
    fuzz::InputConn replay{out.Written()};
    net::BufReader rbr(replay);
    auto back = http::ReadResponse(rbr, req, limits);
    BRM_FUZZ_CHECK(back.ok(), out.Written() + "\n" + back.err().Text());
    auto back_body = http::ReadBody(back->body, kBodyLimit);
    BRM_FUZZ_CHECK(back_body.ok(), out.Written());
    BRM_FUZZ_CHECK(*back_body == *body || head_answer || bodiless, out.Written());
    BRM_FUZZ_CHECK(back->status_code == resp->status_code, out.Written());
    if (resp->close) BRM_FUZZ_CHECK(back->close, out.Written());
    for (const auto& [name, values] : resp->header) {
      if (writerOwned(name)) continue;
      BRM_FUZZ_CHECK(back->header.Values(name) == values, out.Written());
    }
    if (resp->close) return 0;  // nothing reliable follows a closing answer
  }
  return 0;
}
