#include "url/url.h"

#include <gtest/gtest.h>

namespace brm::net {
namespace {

struct URLCase {
  std::string in;
  std::string scheme, opaque, user, host, path, raw_path, raw_query, fragment;
  std::string out;  // String(); "" means the input itself
};

TEST(ParseURL, FieldsAndStringMatchGo) {
  const URLCase cases[] = {
      {"http://www.google.com", "http", "", "", "www.google.com", "", "", "", "", ""},
      {"http://www.google.com/", "http", "", "", "www.google.com", "/", "", "", "", ""},
      {"http://www.google.com/file%20one%26two", "http", "", "", "www.google.com", "/file one&two",
       "/file%20one%26two", "", "", ""},
      {"http://www.google.com/a%20b?q=c+d", "http", "", "", "www.google.com", "/a b", "", "q=c+d", "", ""},
      {"http://www.google.com/?q=go%20language", "http", "", "", "www.google.com", "/", "", "q=go%20language",
       "", ""},
      {"http://www.google.com/?foo=bar?", "http", "", "", "www.google.com", "/", "", "foo=bar?", "", ""},
      {"HTTP://x/", "http", "", "", "x", "/", "", "", "", "http://x/"},
      {"mailto:webmaster@golang.org", "mailto", "webmaster@golang.org", "", "", "", "", "", "", ""},
      {"mailto:/webmaster@golang.org", "mailto", "", "", "", "/webmaster@golang.org", "", "", "", ""},
      {"/foo?query=http://bad", "", "", "", "", "/foo", "", "query=http://bad", "", ""},
      {"//foo", "", "", "", "foo", "", "", "", "", ""},
      {"//user@foo/path?a=b", "", "", "user", "foo", "/path", "", "a=b", "", ""},
      {"///threeslashes", "", "", "", "", "///threeslashes", "", "", "", ""},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "", ""},
      {"http://user:password@google.com", "http", "", "user:password", "google.com", "", "", "", "", ""},
      {"http://j@ne:password@google.com", "http", "", "j@ne:password", "google.com", "", "", "", "",
       "http://j%40ne:password@google.com"},
      {"http://[fe80::1]:8080/", "http", "", "", "[fe80::1]:8080", "/", "", "", "", ""},
      {"http://[fe80::1%25en0]/", "http", "", "", "[fe80::1%en0]", "/", "", "", "", ""},
      {"http://x/a#frag%20x", "http", "", "", "x", "/a", "", "", "frag x", ""},
      {"http://x/a#f%2Fg", "http", "", "", "x", "/a", "", "", "f/g", ""},
      {"brindlemark-connect://enroll?tenant=x&token=a%2Bb", "brindlemark-connect", "", "", "enroll", "", "",
       "tenant=x&token=a%2Bb", "", ""},
      {"wss://127.0.0.2:18443/client", "wss", "", "", "127.0.0.2:18443", "/client", "", "", "", ""},
      {"a/b:c", "", "", "", "", "a/b:c", "", "", "", ""},
      {"this:that", "this", "that", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Text();
    EXPECT_EQ(r->scheme, c.scheme) << c.in;
    EXPECT_EQ(r->opaque, c.opaque) << c.in;
    EXPECT_EQ(r->user, c.user) << c.in;
    EXPECT_EQ(r->has_user, !c.user.empty()) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->raw_path, c.raw_path) << c.in;
    EXPECT_EQ(r->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(r->fragment, c.fragment) << c.in;
    EXPECT_EQ(r->String(), c.out.empty() ? c.in : c.out) << c.in;
  }
}

TEST(ParseURL, ForceQueryAndHostParts) {
  auto u = ParseURL("http://www.google.com/?");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->force_query);
  EXPECT_EQ(u->raw_query, "");
  EXPECT_EQ(u->String(), "http://www.google.com/?");
  EXPECT_EQ(u->RequestURI(), "/?");

  struct HP {
    std::string in, hostname, port;
  };
  const HP hps[] = {
      {"wss://127.0.0.2:18443/client", "127.0.0.2", "18443"},
      {"http://[::1]:80/", "::1", "80"},
      {"http://[::1]/", "::1", ""},
      {"http://example.com/", "example.com", ""},
      {"http://example.com:/", "example.com", ""},
      {"brindlemark-connect://enroll?tenant=x", "enroll", ""},
  };
  for (const auto& c : hps) {
    auto r = ParseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(r->Port(), c.port) << c.in;
  }
}

TEST(ParseURL, ErrorsMatchGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]:namedport", R"(parse "http://[::1]:namedport": invalid port ":namedport" after host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http:// foo/", R"(parse "http:// foo/": invalid character " " in host name)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
      {"http://x/a#%zz", R"(parse "http://x/a#%zz": invalid URL escape "%zz")"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://a b@x/", R"(parse "http://a b@x/": net/url: invalid userinfo)"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseURL(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.err().Text(), want) << in;
  }
}

TEST(ParseRequestURI, AbsoluteOnly) {
  auto a = ParseRequestURI("/path/x%2Fy?x=1#notfragment");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->path, "/path/x/y");
  EXPECT_EQ(a->raw_query, "x=1#notfragment");
  EXPECT_EQ(a->RequestURI(), "/path/x%2Fy?x=1#notfragment");

  auto h = ParseRequestURI("/a#b");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->path, "/a#b");
  EXPECT_EQ(h->fragment, "");
  EXPECT_EQ(h->RequestURI(), "/a%23b");

  auto b = ParseRequestURI("//foo");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->host, "");
  EXPECT_EQ(b->path, "//foo");

  auto star = ParseRequestURI("*");
  ASSERT_TRUE(star.ok());
  EXPECT_EQ(star->RequestURI(), "*");

  EXPECT_EQ(ParseRequestURI("foo").err().Text(), R"(parse "foo": invalid URI for request)");
  EXPECT_EQ(ParseRequestURI("").err().Text(), R"(parse "": empty url)");
}

TEST(URL, EscapedPathAndRequestURI) {
  URL u;
  u.path = "/a b/c?d";
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c%3Fd");
  u.raw_path = "/a%20b/c%3fd";  // a valid spelling of path: kept
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c%3fd");
  u.raw_path = "/other";  // stale: ignored
  EXPECT_EQ(u.EscapedPath(), "/a%20b/c%3Fd");

  auto r = ParseURL("http://x/a%2Fb?q=1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/a/b");
  EXPECT_EQ(r->raw_path, "/a%2Fb");
  EXPECT_EQ(r->RequestURI(), "/a%2Fb?q=1");
  EXPECT_EQ(ParseURL("http://x")->RequestURI(), "/");

  URL op;
  op.scheme = "http";
  op.opaque = "//foo/bar";
  EXPECT_EQ(op.RequestURI(), "http://foo/bar");
}

TEST(ParseQuery, GoSemantics) {
  auto q = ParseQuery("a=1&b=x+y&a=2&c=%41%2b&&d&=e");
  EXPECT_TRUE(q.err.ok());
  EXPECT_EQ(q.values.Get("a"), "1");
  EXPECT_EQ(q.values.All().at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.Get("b"), "x y");
  EXPECT_EQ(q.values.Get("c"), "A+");
  EXPECT_TRUE(q.values.Has("d"));
  EXPECT_EQ(q.values.Get("d"), "");
  EXPECT_EQ(q.values.Get(""), "e");
  EXPECT_FALSE(q.values.Has("zz"));

  auto semi = ParseQuery("a=1&b=2;c=3&d=4");
  ASSERT_FALSE(semi.err.ok());
  EXPECT_EQ(semi.err.Text(), "invalid semicolon separator in query");
  EXPECT_EQ(semi.values.Get("a"), "1");
  EXPECT_EQ(semi.values.Get("d"), "4");
  EXPECT_FALSE(semi.values.Has("b"));

  auto bad = ParseQuery("x=%zz&y=1&%g=2");
  ASSERT_FALSE(bad.err.ok());
  EXPECT_EQ(bad.err.Text(), R"(invalid URL escape "%zz")");  // the first one is reported
  EXPECT_EQ(bad.values.Get("y"), "1");
  EXPECT_FALSE(bad.values.Has("x"));

  auto u = ParseURL("brindlemark-connect://enroll?tenant=acme&token=a%2Bb+c");
  ASSERT_TRUE(u.ok());
  Values v = u->Query();
  EXPECT_EQ(v.Get("tenant"), "acme");
  EXPECT_EQ(v.Get("token"), "a+b c");
}

TEST(Values, EncodeSortedAndEscaped) {
  Values v;
  v.Add("b", "x y");
  v.Add("a", "1");
  v.Add("a", "2");
  v.Set("c&", "/");
  EXPECT_EQ(v.Encode(), "a=1&a=2&b=x+y&c%26=%2F");
  v.Set("a", "3");
  v.Del("b");
  EXPECT_EQ(v.Encode(), "a=3&c%26=%2F");
  EXPECT_EQ(Values().Encode(), "");
  // Round trip through the parser.
  auto back = ParseQuery(v.Encode());
  EXPECT_EQ(back.values.All(), v.All());
}

TEST(Escaping, QueryAndPath) {
  const std::pair<std::string, std::string> query[] = {
      {"", ""},
      {"abc-_.~XYZ019", "abc-_.~XYZ019"},
      {"a b/c?d=e&f", "a+b%2Fc%3Fd%3De%26f"},
      {"!*'()+;:@$,", "%21%2A%27%28%29%2B%3B%3A%40%24%2C"},
      {"\xc3\xa9\n%", "%C3%A9%0A%25"},
  };
  for (const auto& [in, want] : query) {
    EXPECT_EQ(QueryEscape(in), want) << in;
    auto back = QueryUnescape(want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
  const std::pair<std::string, std::string> path[] = {
      {"a b/c?;,", "a%20b%2Fc%3F%3B%2C"},
      {"a+b:c@d=e&f$", "a+b:c@d=e&f$"},
      {"100%", "100%25"},
  };
  for (const auto& [in, want] : path) {
    EXPECT_EQ(PathEscape(in), want) << in;
    auto back = PathUnescape(want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, in);
  }
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  const std::pair<std::string, std::string> bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"%", R"(invalid URL escape "%")"},
      {"ab%4", R"(invalid URL escape "%4")"},
      {"%4gxx", R"(invalid URL escape "%4g")"},
  };
  for (const auto& [in, want] : bad) {
    EXPECT_EQ(QueryUnescape(in).err().Text(), want) << in;
    EXPECT_EQ(PathUnescape(in).err().Text(), want) << in;
  }
}

}  // namespace
}  // namespace brm::net
