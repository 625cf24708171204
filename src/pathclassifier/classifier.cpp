#include "pathclassifier/classifier.h"

#include <array>
#include <optional>
#include <vector>

namespace brm::pathclassifier {

namespace {

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives -1 for a character that is no hexadecimal digit; percentDecode relies on the negative
// value to reject the sequence.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment: "%XX" becomes the byte, "+" stays "+";
// a "%" without two hexadecimal digits behind it is an error.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the input: "%4" has size 2, so i + 2 = 2 fails here before s[i +
    // 2] is read.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = unhex(s[i + 1]);
    int lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2e", hi = 2 and lo = 14 give 46, the byte '.'. The result is not decoded again in the
    // same pass, so "%252e" yields "%2e".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view stripQuery(std::string_view p) { return p.substr(0, p.find('?')); }

// Has to run before each decoding pass: once decoded, an encoded slash could not be told from a
// real separator.
bool containsEncodedSlashOrBackslash(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    char a = s[i + 1], b = s[i + 2];
    if (a == '2' && (b == 'f' || b == 'F')) return true;
    if (a == '5' && (b == 'c' || b == 'C')) return true;
  }
  return false;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so that index must be in range before the loop
    // reads it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, which spell a character in more bytes than it needs: C0 AF gives n =
    // 1 and cp = 0x2F, below 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Lets through only 0x20 to 0x7E, so non-ASCII text is refused even where validUTF8 accepts it.
bool containsBlockedPathRune(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return true;
  return false;
}

// Lexical cleaning of a rooted path: repeated slashes collapse, "." segments
// go, ".." removes the segment before it and never climbs above the root, and
// a trailing slash is dropped ("/" stays "/").
// The output is built in place: each kept segment is "/seg", so dropping the
// last one cuts back to its slash.
std::string cleanRooted(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 1);
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty()) out.resize(out.rfind('/'));
    } else {
      out.push_back('/');
      out.append(seg);
    }
    i = j + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

// The decoded path before cleaning, and the cleaned one. A path without
// escapes and with its leading slash is not copied: decoded then views the
// raw path (it must outlive the result), otherwise it views decoded_buf.
struct Normalization {
  std::string decoded_buf;
  std::string_view decoded;
  std::string cleaned;
  bool invalid = false;
};

void normalize(std::string_view raw, Normalization& out) {
  std::string_view r = stripQuery(raw);
  if (!r.empty() && r.front() == '/' && r.find_first_of("%\\") == std::string_view::npos) {
    if (containsBlockedPathRune(r)) {
      out.invalid = true;
      return;
    }
    // Printable ASCII only, so valid UTF-8 too.
    out.decoded = r;
    out.cleaned = cleanRooted(r);
    return;
  }
  std::string& s = out.decoded_buf;
  s.assign(r);
  if (s.empty()) s = "/";
  for (int pass = 0; pass < 2; ++pass) {
    if (s.find('\\') != std::string::npos || containsEncodedSlashOrBackslash(s)) {
      out.invalid = true;
      return;
    }
    if (s.find('%') == std::string::npos) break;
    auto decoded = percentDecode(s);
    if (!decoded) {
      out.invalid = true;
      return;
    }
    if (*decoded == s) break;
    s = std::move(*decoded);
  }
  if (s.find('%') != std::string::npos || s.find('\\') != std::string::npos || !validUTF8(s) ||
      containsBlockedPathRune(s)) {
    out.invalid = true;
    return;
  }
  if (s.front() != '/') s.insert(s.begin(), '/');
  out.cleaned = cleanRooted(s);
  out.decoded = s;
}

bool hasDecodedSemicolon(std::string_view raw) {
  std::string_view r = stripQuery(raw);
  if (r.find('%') == std::string_view::npos) return r.find(';') != std::string_view::npos;
  std::string s(r);
  for (int pass = 0; pass < 2 && s.find('%') != std::string::npos; ++pass) {
    auto decoded = percentDecode(s);
    if (!decoded || *decoded == s) break;
    s = std::move(*decoded);
  }
  return s.find(';') != std::string::npos;
}

// Cuts each segment at its first ';', so "/api;v=1/me;x" becomes "/api/me".
std::string stripMatrixParams(std::string_view p) {
  if (p.find(';') == std::string_view::npos) return std::string(p);
  std::string out;
  size_t i = 0;
  bool first = true;
  // Running up to i == p.size() yields an empty last segment for a path ending in '/', which keeps
  // that slash in the output.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (!first) out.push_back('/');
    first = false;
    out.append(seg.substr(0, seg.find(';')));
    i = j + 1;
  }
  if (out.empty()) return "/";
  return out;
}

bool isCredentialGradeMatrixAlias(std::string_view p) {
  return p.find(';') != std::string_view::npos && isCredentialGradePath(stripMatrixParams(p));
}

bool isStaticDocsAlias(std::string_view p) {
  if (p.size() <= 7 || !hasPrefix(p, "/static/")) return false;
  // Cleaning ignores leading slashes, so the rest needs no "/" put before it.
  std::string c = cleanRooted(p.substr(8));
  return c == "/docs" || hasPrefix(c, "/docs/");
}

bool isDocsPath(std::string_view n) { return n == "/docs" || hasPrefix(n, "/docs/"); }

// `decoded` is the raw path after percent-decoding but before cleaning. The
// documentation-alias rule looks at it rather than at the raw bytes, so that
// writing a letter of "/static/" percent-encoded cannot slip a
// "/static/../docs" alias past the rule.
const char* classifyLegacyPath(std::string_view raw, std::string_view decoded, std::string_view n) {
  std::string_view r = stripQuery(raw);
  // The exact rules must not match a path whose trailing slash cleaning took away.
  std::string_view e = (!r.empty() && r.back() == '/') ? r : n;
  if (e == "/api/health") return kClassPublic;
  if (e == "/auth/logout") return kClassBlocked;
  if (e == "/api/auth/status") return kClassPublic;
  if (e == "/auth/local/login") return kClassBlocked;
  if (e == "/api/me/broker-enrollment-tokens") return kClassBlocked;
  if (hasPrefix(n, "/api/me/broker-devices/")) return kClassBlocked;
  if (n == "/") return kClassBootstrapStatic;
  if (n == "/login.html" || n == "/setup.html" || n == "/unlock.html") return kClassBootstrapStatic;
  if (hasPrefix(n, "/app/") || hasPrefix(n, "/client/")) return kClassBootstrapStatic;
  // Has to precede the prefix list, where "/static/" would give such a path the static class. The
  // decoded form shows dot segments, while n catches aliases that remain under "/static/" after
  // cleaning.
  if (isStaticDocsAlias(decoded) || (hasPrefix(decoded, "/static/") && isDocsPath(n)) || isStaticDocsAlias(n))
    return kClassBlocked;
  for (std::string_view prefix : {"/static/", "/guac/", "/vendor/", "/fonts/"})
    if (hasPrefix(n, prefix)) return kClassBootstrapStatic;
  for (std::string_view exact :
       {"/app.css", "/app.js", "/i18n.js", "/bg.js", "/chart-utils.js", "/favicon.ico"})
    if (n == exact) return kClassBootstrapStatic;
  for (std::string_view exact : {"/api/me/totp/status", "/api/me/broker-stepup",
                                 "/api/me/broker-session-ticket", "/api/me/broker-stepup/refresh"})
    if (n == exact) return kClassStepUpExempt;
  // A path that no rule names lands here, so a new endpoint needs its own rule to get another
  // class.
  return kClassStepUpRequired;
}

}  // namespace

bool isCredentialGradePath(std::string_view p) {
  return p == "/api/me/totp/setup" || p == "/api/me/totp/verify";
}

NormalizedPath normalizePathForClassification(std::string_view raw_path) {
  Normalization n;
  normalize(raw_path, n);
  if (n.invalid) return {"", true};
  return {std::move(n.cleaned), false};
}

Classification classifyPathWithNormalized(std::string_view raw_path) {
  Normalization norm;
  normalize(raw_path, norm);
  if (norm.invalid) return {kClassBlocked, ""};
  std::string& n = norm.cleaned;
  if (isCredentialGradePath(n) && hasDecodedSemicolon(raw_path)) return {kClassBlocked, std::move(n)};
  if (n.find(';') != std::string::npos) {
    if (isCredentialGradeMatrixAlias(n)) return {kClassBlocked, std::move(n)};
    std::string m = stripMatrixParams(n);
    if (isCredentialGradePath(m)) return {kClassCredentialGrade, std::move(m)};
  } else if (isCredentialGradePath(n)) {
    // Without parameters the stripped path is the path itself.
    return {kClassCredentialGrade, std::move(n)};
  }
  const char* cls = classifyLegacyPath(raw_path, norm.decoded, n);
  return {cls, std::move(n)};
}

Classification Classify(const net::URL* u) {
  // An opaque target ("GET x:api/me/totp/setup") has no path to classify,
  // and what would be sent for it ("api/me/totp/setup") is not what was
  // classified.
  if (u == nullptr || !u->opaque.empty()) return {kClassBlocked, ""};
  return classifyPathWithNormalized(u->raw_path.empty() ? u->EscapedPath() : u->raw_path);
}

}  // namespace brm::pathclassifier
