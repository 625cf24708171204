/*
 * Checks how device key backends are chosen and how they report themselves and their errors. One
 * path selects a backend from the protection and format recorded in the metadata, the other from
 * the operating system name and a flag that allows plaintext. Either way the tests look at the
 * backend's View or at a KeyError, whose code, backend name and operation are compared separately
 * from its text.
 */
#include "devicekeys/backend.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace brm::devicekeys {
namespace {

using testing::ExpectKeyError;

// For accepted pairs text is left empty and is not compared.
struct PairCase {
  std::string backend, format;
  bool accepted;
  std::string text;  // error text when rejected
};

// The same pairs devices.json validation accepts, exactly and case-sensitively.
const PairCase kPairs[] = {
    {"plaintext", "", true, ""},
    {"dpapi", "aesgcm-v1", true, ""},
    {"secret-service", "aesgcm-v1", true, ""},
    {"dpapi", "", false, "device key select failed for dpapi: unsupported"},
    {"plaintext", "aesgcm-v1", false, "device key select failed for plaintext: unsupported"},
    {"secret-service", "", false, "device key select failed for secret-service: unsupported"},
    {"", "", false, "device key select failed: unsupported"},
    {"", "aesgcm-v1", false, "device key select failed: unsupported"},
    {"DPAPI", "aesgcm-v1", false, "device key select failed for DPAPI: unsupported"},
    {"dpapi", "AESGCM-V1", false, "device key select failed for dpapi: unsupported"},
    {"Plaintext", "", false, "device key select failed for Plaintext: unsupported"},
    {"keychain", "aesgcm-v1", false, "device key select failed for keychain: unsupported"},
};

TEST(BackendForMetadata, AcceptsExactlyTheRecordedPairs) {
  for (const auto& c : kPairs) {
    // Names the failing pair in the output, since every row runs through the same assertions.
    SCOPED_TRACE(c.backend + "/" + c.format);
    auto b = BackendForMetadata(c.backend, c.format);
    if (c.accepted) {
      ASSERT_TRUE(b.ok()) << b.err().Text();
      EXPECT_EQ((*b)->View(Metadata{c.backend, c.format}).Backend, c.backend);
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.err().Text(), c.text);
      // The error carries the backend name exactly as given, even when no such backend is known,
      // and the empty name stays empty.
      ExpectKeyError(b.err(), kCodeUnsupported, c.backend, kOpSelect);
    }
  }
}

// The flag outranks the system name: with it, both windows and linux give plaintext, marked as
// unprotected. Without it, a system that has no backend here, such as darwin, gets one with an
// empty name instead of falling back to plaintext.
TEST(BackendForPlatform, PlaintextOnlyWhenAllowed) {
  struct Case {
    std::string os;
    bool allow;
    ProtectionView view;
  } cases[] = {
      {"windows", false, {"dpapi", "", false}},   {"linux", false, {"secret-service", "", false}},
      {"darwin", false, {"", "", false}},         {"", false, {"", "", false}},
      {"windows", true, {"plaintext", "", true}}, {"linux", true, {"plaintext", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + (c.allow ? " allow" : ""));
    // The metadata is empty, so the format in each expected view is empty too.
    EXPECT_EQ(BackendForPlatform(c.os, c.allow)->View(Metadata{}), c.view);
  }
}

TEST(UnsupportedBackend, RefusesEveryOperationUnderItsName) {
  for (std::string name : {"secret-service", ""}) {
    SCOPED_TRACE(name);
    auto b = NewUnsupportedBackend(name);
    // With an empty name the whole " for <name>" part is dropped from the message.
    const std::string suffix = name.empty() ? ": unsupported" : " for " + name + ": unsupported";
    Context ctx;
    Error probe = b->Probe(ctx, DeviceRef{"d", "t"});
    ExpectKeyError(probe, kCodeUnsupported, name, kOpProbe);
    EXPECT_EQ(probe.Text(), "device key probe" + std::string(" failed") + suffix);
    // The path does not exist, yet the expected code is unsupported: the refusal must not turn
    // into a file error. The same path is used for Load and Remove.
    auto prot = b->Protect(ctx, ProtectRequest{{"d", "t"}, "pem", "/nonexistent/x.key.enc", ""});
    ExpectKeyError(prot.err(), kCodeUnsupported, name, kOpProtect);
    auto load =
        b->Load(ctx, LoadRequest{{"d", "t"}, {"secret-service", "aesgcm-v1"}, "/nonexistent/x.key.enc"});
    ExpectKeyError(load.err(), kCodeUnsupported, name, kOpLoad);
    EXPECT_EQ(load.err().Text(), "device key load failed" + suffix);
    ExpectKeyError(b->Remove(ctx, RemoveRequest{{"d", "t"}, {}, "/nonexistent/x.key.enc"}), kCodeUnsupported,
                   name, kOpRemove);
  }
}

TEST(Backend, ViewsPerBackend) {
  const Metadata dp{"dpapi", "aesgcm-v1"};
  EXPECT_EQ(NewPlaintextBackend()->View({"plaintext", ""}), (ProtectionView{"plaintext", "", true}));
  EXPECT_EQ(NewDPAPIBackend()->View(dp), (ProtectionView{"dpapi", "aesgcm-v1", false}));
  // An unsupported backend with a name shows that name and takes just the format from the
  // metadata; the one without a name, below, shows the metadata's backend instead.
  EXPECT_EQ(NewUnsupportedBackend("secret-service")->View({"other", "aesgcm-v1"}),
            (ProtectionView{"secret-service", "aesgcm-v1", false}));
  EXPECT_EQ(NewUnsupportedBackend("")->View({"other", "f"}), (ProtectionView{"other", "f", false}));

  EXPECT_EQ(ProtectionView({"dpapi", "aesgcm-v1", false}).ToJSON().dump(),
            R"({"key_protection":"dpapi","key_protection_format":"aesgcm-v1","key_unprotected":false})");
  // An empty format is left out of the JSON, while key_unprotected is written whether it is true
  // or false.
  EXPECT_EQ(ProtectionView({"plaintext", "", true}).ToJSON().dump(),
            R"({"key_protection":"plaintext","key_unprotected":true})");
}

TEST(KeyError, TextCodeAndCause) {
  Error cause = Error::New("disk on fire");
  Error err = NewKeyError(kCodeNotAvailable, kBackendDPAPI, kOpProtect, cause);
  EXPECT_EQ(err.Text(), "device key protect failed for dpapi: not_available");
  // The cause is missing from the text above but can still be found through the error chain.
  EXPECT_TRUE(err.Is(cause));
  // Wrapping with more context must keep the typed KeyError, and the cause inside it, reachable.
  Error wrapped = Error::Wrap("protect device key", err);
  ExpectKeyError(wrapped, kCodeNotAvailable, kBackendDPAPI, kOpProtect);
  EXPECT_TRUE(wrapped.As<KeyError>()->Err.Is(cause));
  EXPECT_EQ(NewKeyError(kCodeCorrupt, "", kOpLoad).Text(), "device key load failed: corrupt");
}

#ifndef _WIN32
// Without the platform's data protection, the DPAPI backend fails its probe
// instead of pretending, so enrollment stops before anything is sent.
TEST(BackendForPlatform, WindowsBackendProbeFailsWithoutDPAPI) {
  Error err = BackendForPlatform("windows", false)->Probe(Context{}, DeviceRef{});
  // The code is denied and not unsupported: the DPAPI backend was selected, but its probe could
  // not use the data protection service.
  ExpectKeyError(err, kCodeDenied, kBackendDPAPI, kOpProbe);
  EXPECT_TRUE(err.Is(ErrDataProtectionUnavailable));
}
#endif

}  // namespace
}  // namespace brm::devicekeys
