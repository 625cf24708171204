// The URL parser: an accepted URL written out parses again to the same text;
// a request URI keeps its path and query.
#include <algorithm>

#include "fuzz_util.h"
#include "url/url.h"

using namespace brm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto u = net::ParseURL(text);
  // As in Go's net/url, raw non-ASCII bytes in an IPv6 zone are accepted but
  // their escaped form is not, so such a host does not read back.
  if (u.ok() && std::all_of(u->host.begin(), u->host.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string s = u->String();
    auto back = net::ParseURL(s);
    BRM_FUZZ_CHECK(back.ok(), std::string(text) + "\n" + s + "\n" + back.err().Text());
    BRM_FUZZ_CHECK(back->String() == s, std::string(text) + "\n" + s + "\n" + back->String());
    (void)u->Query();
    (void)u->Hostname();
    (void)u->Port();
  }
  // An opaque request URI ("scheme:opaque") writes out as the bare opaque
  // part, which is not a request URI of its own.
  if (auto u = net::ParseRequestURI(text); u.ok() && u->opaque.empty()) {
    std::string uri = u->RequestURI();
    auto back = net::ParseRequestURI(uri);
    BRM_FUZZ_CHECK(back.ok(), std::string(text) + "\n" + uri + "\n" + back.err().Text());
    BRM_FUZZ_CHECK(back->RequestURI() == uri, std::string(text) + "\n" + uri);
    // RequestURI writes an empty path as "/".
    BRM_FUZZ_CHECK(back->path == (u->path.empty() ? "/" : u->path), std::string(text) + "\n" + uri);
  }
  if (auto q = net::QueryUnescape(text); q.ok()) {
    auto back = net::QueryUnescape(net::QueryEscape(*q));
    BRM_FUZZ_CHECK(back.ok() && *back == *q, std::string(text));
  }
  if (auto p = net::PathUnescape(text); p.ok()) {
    auto back = net::PathUnescape(net::PathEscape(*p));
    BRM_FUZZ_CHECK(back.ok() && *back == *p, std::string(text));
  }
  return 0;
}
