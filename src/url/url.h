// URLs, escaping and query values with Go's net/url semantics.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brm::net {

// Query parameters: every value of every key, keys kept sorted.
class Values {
 public:
  // The first value of key, or "" (first value wins).
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=x+y", sorted by key, values in insertion order, QueryEscape'd.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Go's url.ParseQuery: "&"-separated, "+" means space, %XX decoded; a
// semicolon in a pair is an error ("invalid semicolon separator in query");
// on error the pairs that parsed are still returned in `values`.
struct ParsedQuery {
  Values values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view query);

struct URL {
  std::string scheme;
  std::string opaque;  // "mailto:x" style, after the scheme
  std::string user;    // raw userinfo text, without '@'
  bool has_user = false;
  std::string host;        // host or host:port, IPv6 in brackets
  bool omit_host = false;  // "scheme:/path": written back without "//"
  std::string path;        // unescaped
  std::string raw_path;    // original escaped form when it differs from EscapedPath's default
  bool force_query = false;
  std::string raw_query;  // without '?'
  std::string fragment;   // unescaped
  std::string raw_fragment;

  // Host without port and without brackets.
  std::string Hostname() const;
  std::string Port() const;
  // raw_path if it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Escaped path plus "?" and raw query (or opaque), "/" when empty.
  std::string RequestURI() const;
  Values Query() const;
  std::string String() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Go's url.Parse (absolute or relative references; "#fragment" split off).
// Errors read `parse "text": reason` (for example
// `parse "http://[::1": missing ']' in host`).
Result<URL> ParseURL(std::string_view raw);
// Go's url.ParseRequestURI: an absolute URI or an absolute path, no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace brm::net
