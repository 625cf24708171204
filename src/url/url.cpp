/*
 * Splits URL text into a URL, writes it back, and reads and writes query strings. ParseURL cuts
 * off the fragment and hands the rest to Parse, which peels off scheme, query, authority and path
 * in that order; ParseRequestURI calls Parse directly. Unescape and Escape do the percent-coding,
 * and a Mode tells them which part of the URL they are in. Path and fragment are kept decoded,
 * with the original spelling beside them only where re-escaping would not reproduce it, so String
 * can return what was read.
 */
#include "url/url.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace brm::net {

namespace {

// The part of the URL a text belongs to. The same byte can be plain in one part and a delimiter in
// another, so decoding and encoding a text need the same mode.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with IsHex; any other character gives a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides whether a byte must be written as %XX in the given part. Escape uses it for output,
// while Unescape and ValidEncoded use it to refuse bytes that should not stand there unescaped.
// Whatever no case lets through is escaped, including '%' and non-ASCII bytes.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims may appear in a reg-name; ':' and brackets belong to
    // "[v6]:port"; '<', '>' and '"' are left for the parser to reject.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // The path is handled as a whole, so only '?' would change its meaning.
          return c == '?';
        case Mode::kPathSegment:
          // A single segment must not gain a separator, so '/' is escaped here but not in kPath.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          // These would end the name, the password or the whole userinfo early.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    // The single quote is not in this list, so it is escaped in a fragment.
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

Error EscapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }
Error InvalidHostError(std::string_view s) {
  return Error::New("invalid character " + Quote(s) + " in host name");
}

// Works in two passes: the first checks each escape and, for hosts and zones, each plain
// character; the second decodes and can rely on that. Decoding happens once only, so the path text
// "%2541" becomes "%41" and not "A".
Result<std::string> Unescape(std::string_view s, Mode mode) {
  bool has_escape = false, has_plus = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      has_escape = true;
      // Two more characters must follow the percent sign; this also keeps the second pass within
      // the string.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return EscapeError(s.substr(i, 3));
      }
      // A host may %-encode only non-ASCII bytes, and "%25" in a zone.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      // In a zone an escape may stand for '%', a space, or a byte a host could hold plainly: "%20"
      // passes, "%2F" does not.
      if (mode == Mode::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
    } else if (c == '+') {
      // Outside a query a '+' is an ordinary character and needs no second pass.
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      auto uc = static_cast<unsigned char>(c);
      // Non-ASCII bytes may stand unescaped in a host; String escapes them on output.
      if ((mode == Mode::kHost || mode == Mode::kZone) && uc < 0x80 && ShouldEscape(uc, mode)) {
        return InvalidHostError(s.substr(i, 1));
      }
      ++i;
    }
  }
  if (!has_escape && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // "%2F" gives 2 * 16 + 15 = 47, which is '/'. The loop's own step adds the third character
      // to the two skipped below.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Only a query writes a space as '+'; the other modes give "%20".
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      // High half first, in capitals: byte 0xE9 becomes "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether s is an acceptable escaped form: RFC 3986 pchars, brackets (which
// browsers leave alone) and %-escapes.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      // Accepted without looking at what follows; the callers run Unescape next, which checks the
      // digits.
      case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Expects the colon as part of the text. Both "" and ":" pass, ":8a" does not, and the size of the
// number is not looked at.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// '@' is allowed because ParseAuthority splits at the last one: "a@b@host" has the userinfo "a@b".
// Escapes are checked later by Unescape.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool HasCTL(std::string_view s) {
  for (char ch : s) {
    // Without the cast, a byte such as 0xC3 could be a negative char and count as a control
    // character.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// An empty scheme means none was found, and rest is then the whole input. rest is a view, so the
// input must outlive it.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

// Returns host and port together, brackets included; Hostname and Port take them apart later.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
    // "%25" starts an IPv6 zone, which may use escapes a host may not.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.err();
      // The zone slice keeps its leading "%25", which decodes to '%'. "[fe80::1%25en0]:80" is
      // joined from "[fe80::1", "%en0" and "]:80".
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2.ok()) return h2.err();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3.ok()) return h3.err();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Error::New(fmt::format("invalid port {} after host", Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' is the separator, so the host is what follows all of them.
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.err();
  u.host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  size_t colon = userinfo.find(':');
  // Name and password are decoded only to refuse bad escapes; the results are dropped.
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.err();
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return pass.err();
  }
  // Kept undecoded: once "%3A" became ':', the end of the name could no longer be found.
  u.user = std::string(userinfo);
  u.has_user = true;
  return {};
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path.ok()) return path.err();
  u.path = *path;
  // "/a%20b" decodes and re-escapes to itself, so raw_path stays empty. "/a%2Fb" decodes to
  // "/a/b", which re-escapes differently, so the original is kept.
  u.raw_path = Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

Error SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag.ok()) return frag.err();
  u.fragment = *frag;
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? "" : std::string(f);
  return {};
}

// With via_request the text must be a request target: a path from the root, "*", or a URL with a
// scheme. The fragment is the caller's matter; a '#' gets no special treatment here.
Result<URL> Parse(std::string_view raw, bool via_request) {
  if (HasCTL(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Error::New("empty url");
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto sch = GetScheme(raw);
  if (!sch.ok()) return sch.err();
  u.scheme = ToLower(sch->scheme);
  std::string_view rest = sch->rest;

  size_t q = rest.find('?');
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  bool slash = !rest.empty() && rest[0] == '/';
  if (!slash) {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:x@y").
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Error::New("invalid URI for request");
    // "a:b/c" without a scheme would read as scheme "a" next time.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }

  bool two = rest.size() >= 2 && rest[0] == '/' && rest[1] == '/';
  bool three = two && rest.size() >= 3 && rest[2] == '/';
  if ((!u.scheme.empty() || (!via_request && !three)) && two) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (Error e = ParseAuthority(authority, u); !e.ok()) return e;
  } else if (!u.scheme.empty() && slash) {
    // Remembers that "file:/x" had no "//", so String does not add it.
    u.omit_host = true;
  }
  if (Error e = SetPath(u, rest); !e.ok()) return e;
  return u;
}

Error URLError(std::string_view raw, const Error& cause) {
  return Error::WithCause(fmt::format("parse {}: {}", Quote(raw), cause.Text()), cause);
}

// Host and port of "host:port" / "[v6]:port" without validation.
std::pair<std::string_view, std::string_view> SplitHostPortLoose(std::string_view hp) {
  // "[::1]" has no port, because ":1]" fails the port check, and only loses its brackets. The
  // returned views point into hp.
  std::string_view host = hp, port;
  size_t colon = hp.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hp.substr(colon))) {
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

// Userinfo as written back: name and password each escaped, so that an '@'
// or ':' inside them cannot change what a reader takes for the host.
std::string EscapedUserinfo(std::string_view raw) {
  size_t colon = raw.find(':');
  auto name = Unescape(raw.substr(0, colon), Mode::kUserPassword);
  // Parse has already refused bad escapes, so this concerns a user value set by other code; it is
  // returned unchanged.
  if (!name.ok()) return std::string(raw);
  std::string out = Escape(*name, Mode::kUserPassword);
  if (colon != std::string_view::npos) {
    auto pass = Unescape(raw.substr(colon + 1), Mode::kUserPassword);
    if (!pass.ok()) return std::string(raw);
    out += ':';
    out += Escape(*pass, Mode::kUserPassword);
  }
  return out;
}

}  // namespace

// A missing key and an empty value both give ""; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

void Values::Set(std::string key, std::string value) {
  m_[std::move(key)] = std::vector<std::string>{std::move(value)};
}

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// Repeated keys are written once per value, and '=' is written even for an empty value, so a query
// of "a" comes back as "a=".
std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// A bad pair is left out and noted in err while reading goes on, so values can be useful even when
// err is set. Splitting comes before decoding, which lets "%26" and "%3D" stand inside a value.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery pq;
  while (!query.empty()) {
    std::string_view pair;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      pair = query;
      query = {};
    } else {
      pair = query.substr(0, amp);
      query = query.substr(amp + 1);
    }
    // "a=1;b=2&c=3" yields only c, since the whole first pair is dropped.
    if (pair.find(';') != std::string_view::npos) {
      pq.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key.ok()) {
      if (pq.err.ok()) pq.err = key.err();
      continue;
    }
    // A pair without '=' gets an empty value; in "a=b=c" the value is "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value.ok()) {
      if (pq.err.ok()) pq.err = value.err();
      continue;
    }
    pq.values.Add(std::move(*key), std::move(*value));
  }
  return pq;
}

std::string URL::Hostname() const { return std::string(SplitHostPortLoose(host).first); }
std::string URL::Port() const { return std::string(SplitHostPortLoose(host).second); }

std::string URL::EscapedPath() const {
  // The original spelling is used only while it still decodes to path. Code that changes path
  // alone thus gets the new path escaped, not the old text.
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    // Parse never stores an opaque part starting with a slash, so this serves values set by other
    // code. Without the scheme, the text would read as a host.
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

// Drops the error of ParseQuery: malformed pairs are simply absent. A caller who must notice them
// has to call ParseQuery on raw_query.
Values URL::Query() const { return ParseQuery(raw_query).values; }

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  // A non-empty opaque part takes the place of user, host and path, which are then not written.
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!(omit_host && host.empty() && !has_user)) {
        if (!host.empty() || !path.empty() || has_user) buf += "//";
        if (has_user) {
          buf += EscapedUserinfo(user);
          buf += '@';
        }
        // Escaping turns the '%' of a zone back into "%25", the form ParseHost expects.
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    // Without the slash, host "h" and path "x" would run together as "hx".
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // "a:b" as a first segment would read back as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

Result<URL> ParseURL(std::string_view raw) {
  // The fragment goes first, so a '?' behind the '#' belongs to it and not to the query.
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto url = Parse(u, false);
  if (!url.ok()) return URLError(u, url.err());
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return url;
  if (Error e = SetFragment(*url, frag); !e.ok()) return URLError(raw, e);
  return url;
}

// "/a#b" keeps the '#' in its path, and EscapedPath gives "/a%23b".
Result<URL> ParseRequestURI(std::string_view raw) {
  auto url = Parse(raw, true);
  if (!url.ok()) return URLError(raw, url.err());
  return url;
}

// "a b/c" becomes "a+b%2Fc" here and "a%20b%2Fc" in PathEscape. Each needs its own reverse, since
// PathUnescape leaves a '+' as it is.
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace brm::net
