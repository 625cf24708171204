// Path classes of browser requests: which requests the local proxy refuses,
// forwards plainly, or forwards with step-up token or ticket injection.
//
// The class is decided from the request path alone, after bringing it into one
// canonical form. Every path that the installation's server could read
// differently from us (encoded slashes or backslashes, a third level of
// percent-encoding, bytes outside printable ASCII, semicolon tricks around the
// credential-grade endpoints) is refused as "blocked" with an empty normalized
// path. All functions here are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "url/url.h"

namespace brm::pathclassifier {

inline constexpr const char* kClassPublic = "public";
inline constexpr const char* kClassBootstrapStatic = "bootstrap_static";
inline constexpr const char* kClassStepUpExempt = "stepup_exempt";
inline constexpr const char* kClassStepUpRequired = "stepup_required";
inline constexpr const char* kClassCredentialGrade = "credential_grade";
inline constexpr const char* kClassBlocked = "blocked";

struct Classification {
  std::string cls;
  // The canonical path the class was decided on; "" when normalisation
  // refused the path.
  std::string normalized;

  bool operator==(const Classification&) const = default;
};

// The class of a request URL, taken from its path in the escaped form in which
// it arrived. A null URL, and one with an opaque part instead of a path, is
// ("blocked", "").
Classification Classify(const net::URL* u);

// The same for a raw (escaped) path; a query behind "?" is ignored.
Classification classifyPathWithNormalized(std::string_view raw_path);

// "/api/me/totp/setup" and "/api/me/totp/verify", byte for byte.
bool isCredentialGradePath(std::string_view p);

// The canonical form of a raw path, or invalid = true when the path must be
// refused. Exposed for tests and fuzzing.
struct NormalizedPath {
  std::string path;
  bool invalid = false;
};
NormalizedPath normalizePathForClassification(std::string_view raw_path);

}  // namespace brm::pathclassifier
