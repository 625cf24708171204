// The HTTP request reader: any bytes give requests or an error; an accepted
// request written out by the request writer reads back the same.
#include "fuzz_util.h"
#include "http/http.h"
#include "net/bufio.h"

using namespace brm;
namespace http = brm::net::http;

namespace {

constexpr size_t kBodyLimit = 1 << 16;

// Fields the writer sets from the request's own framing and defaults.
bool writerOwned(const std::string& name) {
  return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer" ||
         name == "Connection" || name == "User-Agent" || name == "Host";
}

std::string describe(const http::Request& r, const std::string& body) {
  std::string s = r.method + " " + r.url.RequestURI() + " host=" + r.host +
                  " close=" + std::to_string(r.close) + " body=" + body + "\n";
  for (const auto& [name, values] : r.header)
    for (const auto& v : values) s += name + ": " + v + "\n";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::InputConn conn{std::string(fuzz::AsText(data + 1, size - 1)), static_cast<size_t>(data[0]) + 1};
  net::BufReader br(conn);
  http::Limits limits;
  limits.header_limit = 1 << 16;
  limits.body_limit = kBodyLimit;
  for (int i = 0; i < 16; ++i) {
    auto req = http::ReadRequest(br, limits);
    if (!req.ok()) return 0;
    auto body = http::ReadBody(req->body, kBodyLimit);
    if (!body.ok()) return 0;
    req->SetBody(*body);

    fuzz::InputConn out{""};
    Error werr = http::WriteRequest(out, *req);
    // The reader leaves the Host value to the writer, which refuses one that
    // could not be sent on (the proxy then answers 502, sending nothing).
    if (werr.Text() == "http: invalid Host header") return 0;
    // An opaque target ("GET x:y") is written as its bare opaque part, as Go
    // does; the proxy refuses such targets before anything is written.
    if (!req->url.opaque.empty()) return 0;
    // CONNECT targets are authorities; the proxy refuses CONNECT and never
    // writes one.
    if (req->method == "CONNECT") return 0;
    BRM_FUZZ_CHECK(werr.ok(), describe(*req, *body) + werr.Text());
    fuzz::InputConn replay{out.Written()};
    net::BufReader rbr(replay);
    auto back = http::ReadRequest(rbr, limits);
    BRM_FUZZ_CHECK(back.ok(), out.Written() + "\n" + back.err().Text());
    auto back_body = http::ReadBody(back->body, kBodyLimit);
    BRM_FUZZ_CHECK(back_body.ok() && *back_body == *body, out.Written());
    BRM_FUZZ_CHECK(back->method == req->method, out.Written());
    BRM_FUZZ_CHECK(back->url.RequestURI() == req->url.RequestURI(), out.Written());
    BRM_FUZZ_CHECK(back->host == req->host, out.Written());
    BRM_FUZZ_CHECK(back->close == req->close, describe(*req, *body) + "---\n" + out.Written());
    for (const auto& [name, values] : req->header) {
      if (writerOwned(name)) continue;
      BRM_FUZZ_CHECK(back->header.Values(name) == values, describe(*req, *body) + "---\n" + out.Written());
    }
    for (const auto& [name, values] : back->header)
      if (!writerOwned(name)) BRM_FUZZ_CHECK(req->header.Has(name), out.Written());
  }
  return 0;
}
