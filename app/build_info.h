// What the build knows about itself (written by cmake/build_info.cmake).
#pragma once

namespace brm::app::buildinfo {

// major.minor.patch, from the VERSION file.
extern const char* const kVersion;
// Seven hexadecimal digits of the built revision; "unknown" for a build
// outside a git checkout.
extern const char* const kBuildCommit;
// When the built revision was first built, in UTC: "2026-12-10T18:15Z".
extern const char* const kBuildDate;

}  // namespace brm::app::buildinfo
