// Helpers shared by the key-protection tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devicekeys/aesgcm.h"
#include "devicekeys/data_protection.h"
#include "devicekeys/errors.h"
#include "tests/testing/tempdir.h"

namespace brm::devicekeys::testing {

using TempDir = ::brm::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Stand-in for DPAPI that really binds a blob to the entropy and to "the
// user" (a secret per instance): AES-GCM with the entropy as associated
// data. Knobs make the protect or unprotect call fail, or corrupt the result.
class FakeProtector : public DataProtector {
 public:
  FakeProtector() : secret_(std::move(RandomBytes(kKEKSize)).value()) {}

  Result<std::string> Protect(std::string_view data, std::string_view entropy) override {
    ++protects;
    if (failProtect) return Error::New("fake: protect refused");
    auto nonce = RandomBytes(kGCMNonceSize);
    auto sealed = SealAESGCM(secret_.view(), nonce->view(), entropy, data);
    if (!sealed.ok()) return sealed.err();
    return std::string(nonce->view()) + *sealed;
  }

  Result<SecretBytes> Unprotect(std::string_view blob, std::string_view entropy) override {
    ++unprotects;
    lastEntropy = std::string(entropy);
    if (failUnprotect) return Error::New("fake: unprotect refused");
    if (blob.size() < kGCMNonceSize) return Error::New("fake: short blob");
    auto out = OpenAESGCM(secret_.view(), blob.substr(0, kGCMNonceSize), entropy, blob.substr(kGCMNonceSize));
    if (out.ok() && flipResult && !out->empty()) out->data()[0] ^= 1;
    return out;
  }

  bool failProtect = false;
  bool failUnprotect = false;
  bool flipResult = false;
  int protects = 0;
  int unprotects = 0;
  std::string lastEntropy;

 private:
  SecretBytes secret_;
};

// Expects a KeyError with these fields.
inline void ExpectKeyError(const Error& err, std::string_view code, std::string_view backend,
                           std::string_view op) {
  ASSERT_FALSE(err.ok()) << "expected a key error";
  const KeyError* ke = err.As<KeyError>();
  ASSERT_NE(ke, nullptr) << err.Text();
  EXPECT_EQ(ke->Code, code) << err.Text();
  EXPECT_EQ(ke->Backend, backend) << err.Text();
  EXPECT_EQ(ke->Op, op) << err.Text();
}

}  // namespace brm::devicekeys::testing
