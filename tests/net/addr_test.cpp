/*
 * Pins down address text handling: splitting and joining host and port, and parsing IP literals
 * into one canonical form. Tables pair each input with its exact result or error text, so a change
 * in wording fails as surely as a change in parsing. Joining is also checked by splitting its
 * output again.
 */
#include "net/addr.h"

#include <gtest/gtest.h>

namespace brm::net {
namespace {

TEST(SplitHostPort, MatchesGo) {
  struct Case {
    // An empty err marks an input that must succeed; otherwise host and port are not compared.
    std::string in, host, port, err;
  };
  // Brackets are removed from the host and a zone is kept. The port may be a name or empty, as
  // nothing here checks that it is a number. "::1" has no brackets, so its last colon cannot be
  // told from a port separator and it is refused. The empty address gets the bare message without
  // the "address" prefix.
  const Case cases[] = {
      {"localhost:http", "localhost", "http", ""},
      {"localhost:80", "localhost", "80", ""},
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80", ""},
      {":80", "", "80", ""},
      {"[]:http", "", "http", ""},
      {"host:", "host", "", ""},
      {"", "", "", "missing port in address"},
      {"golang.org", "", "", "address golang.org: missing port in address"},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[foo:bar]baz", "", "", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "", "", "address [foo]bar:baz: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"fe80::1%lo0:80", "", "", "address fe80::1%lo0:80: too many colons in address"},
      {"[foo]:[bar]:baz", "", "", "address [foo]:[bar]:baz: too many colons in address"},
      {"[foo:bar", "", "", "address [foo:bar: missing ']' in address"},
      {"[foo]:[bar]baz", "", "", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "", "", "address foo[bar]:baz: unexpected '[' in address"},
      {"foo]bar:baz", "", "", "address foo]bar:baz: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      // Stops here on failure, before r is dereferenced for its host and port.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.err().Text();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.err().Text(), c.err) << c.in;
    }
  }
}

TEST(JoinHostPort, BracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("", "0"), ":0");
  // A host containing colons survives only because of the brackets: "::1:443" would be refused for
  // too many colons, while "[::1]:443" splits back to "::1".
  for (const char* host : {"::1", "fe80::1%lo0", "example.com", ""}) {
    auto r = SplitHostPort(JoinHostPort(host, "443"));
    ASSERT_TRUE(r.ok()) << host;
    EXPECT_EQ(r->host, host);
    EXPECT_EQ(r->port, "443");
  }
}

TEST(ParseIP, LiteralsAndFormatting) {
  struct Case {
    std::string in;
    bool valid;
    // Canonical text, which may differ from the input; unused when valid is false.
    std::string str;
    bool loopback;
    bool unspecified;
  };
  const Case cases[] = {
      {"127.0.1.2", true, "127.0.1.2", true, false},
      {"127.255.255.255", true, "127.255.255.255", true, false},
      {"128.0.0.1", true, "128.0.0.1", false, false},
      {"0.0.0.0", true, "0.0.0.0", false, true},
      {"::ffff:127.1.2.3", true, "127.1.2.3", true, false},
      {"::ffff:10.1.2.3", true, "10.1.2.3", false, false},
      {"::1", true, "::1", true, false},
      {"::2", true, "::2", false, false},
      {"::", true, "::", false, true},
      {"2001:4860:0000:2001:0000:0000:0000:0068", true, "2001:4860:0:2001::68", false, false},
      {"2001:DB8::1", true, "2001:db8::1", false, false},
      {"1:0:0:2::3", true, "1:0:0:2::3", false, false},
      {"0:0:1::", true, "0:0:1::", false, false},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0", false, false},
      {"::127.0.0.1", true, "::7f00:1", false, false},
      {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304", false, false},
      {"127.0.0.256", false, "", false, false},
      {"127.001.0.1", false, "", false, false},
      {"1.2.3", false, "", false, false},
      {"1.2.3.4.5", false, "", false, false},
      {"", false, "", false, false},
      {"localhost", false, "", false, false},
      {"fe80::1%lo0", false, "", false, false},
      {"[::1]", false, "", false, false},
      {"1::2::3", false, "", false, false},
      {"1:2:3:4:5:6:7:8:9", false, "", false, false},
      {"1:2:3:4:5:6:7:8::", false, "", false, false},
      {"12345::1", false, "", false, false},
      {"::ffff:1.2.3", false, "", false, false},
      {"1:", false, "", false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    // Refused forms include octets above 255 or with leading zeros, zones, brackets, a second
    // "::", more than eight groups, a "::" with no group left to stand for, and groups of five
    // digits.
    ASSERT_EQ(ip.has_value(), c.valid) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->String(), c.str) << c.in;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
  }
  // The dotted and the IPv4-mapped forms are the same address.
  EXPECT_EQ(*ParseIP("127.0.0.1"), *ParseIP("::ffff:127.0.0.1"));
  EXPECT_TRUE(ParseIP("10.0.0.1")->is_v4);
  // A NUL ends a C string, never a literal: what follows it must not vanish.
  EXPECT_FALSE(ParseIP(std::string_view("127.0.0.1\0x", 11)).has_value());
  EXPECT_FALSE(ParseIP(std::string_view("::1\0", 4)).has_value());
  // The ban on leading zeros also covers the dotted tail of an IPv6 literal.
  EXPECT_FALSE(ParseIP("::ffff:127.0.0.01").has_value());
}

}  // namespace
}  // namespace brm::net
