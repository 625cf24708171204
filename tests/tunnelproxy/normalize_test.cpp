#include "tunnelproxy/normalize.h"

#include <gtest/gtest.h>

namespace brm::tunnelproxy {
namespace {

TEST(NormalizeAndClassifyTest, Table) {
  struct Case {
    std::string target;
    requestKind kind;
    std::string sessionID;
    std::string requestURI;
  };
  const Case cases[] = {
      {"/ws/abc/t/anything", requestKind::ws, "abc", "/ws/abc"},
      {"/ws/abc/t/x/y?z=1", requestKind::ws, "abc", "/ws/abc?z=1"},
      {"/ws/abc", requestKind::ws, "abc", "/ws/abc"},
      {"/ws/abc/def", requestKind::regular, "", "/ws/abc/def"},
      {"/ws/abc/t", requestKind::regular, "", "/ws/abc/t"},
      {"/ws//t/x", requestKind::regular, "", "/ws//t/x"},
      {"/api/sessions/42/files/report.pdf", requestKind::file, "42", "/api/sessions/42/files/report.pdf"},
      {"/api/sessions/42/files", requestKind::file, "42", "/api/sessions/42/files"},
      {"/api/sessions/42/file", requestKind::regular, "", "/api/sessions/42/file"},
      {"/api/sessions//files", requestKind::regular, "", "/api/sessions//files"},
      {"/api/sessions/42/filesx", requestKind::regular, "", "/api/sessions/42/filesx"},
      // A browser-supplied ticket goes; the rest is re-encoded in name order.
      {"/x?z=2&t=secret&a=1&t=again", requestKind::regular, "", "/x?a=1&z=2"},
      {"/api/sessions/42/files/a?t=old", requestKind::file, "42", "/api/sessions/42/files/a"},
      // Without a ticket the query keeps its order and form.
      {"/x?z=2&a=%41+b", requestKind::regular, "", "/x?z=2&a=%41+b"},
      {"/x?tt=1", requestKind::regular, "", "/x?tt=1"},
  };
  for (const Case& c : cases) {
    net::http::Request req;
    auto u = net::ParseRequestURI(c.target);
    ASSERT_TRUE(u.ok()) << c.target;
    req.url = *u;
    TicketTarget t = normalizeAndClassify(req);
    EXPECT_EQ(kindString(t.kind), kindString(c.kind)) << c.target;
    EXPECT_EQ(t.sessionID, c.sessionID) << c.target;
    EXPECT_EQ(t.requestURI, c.requestURI) << c.target;
    EXPECT_EQ(req.url.RequestURI(), c.requestURI) << c.target;
  }
}

}  // namespace
}  // namespace brm::tunnelproxy
