// Helpers shared by the device store tests: temporary folders, file
// helpers, and freshly generated keys and certificates.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/strings.h"
#include "base/time.h"
#include "tests/testing/tempdir.h"
#include "tls/tls.h"

namespace brm::devices::testing {

using TempDir = ::brm::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, std::string_view text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Permission bits (07777) of path, or -1 when it cannot be looked at.
// The mode a file created with `mode` shows on this system: Windows keeps
// only the owner's write permission (the read-only attribute).
constexpr int ExpressibleMode(int mode) {
#ifdef _WIN32
  return mode & 0700;
#else
  return mode;
#endif
}

inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Every entry of a folder, sorted, for "nothing else changed" checks.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline net::PKeyPtr NewP256Key() { return net::AdoptPKey(EVP_EC_gen("P-256")); }

// A self-signed certificate for `key` named `cn`, valid until `notAfter`.
inline std::string SelfSignedPEM(const net::PKeyPtr& key, const std::string& cn, time_t notAfter) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  // From the text form: the C library's gmtime, which ASN1_TIME_set uses,
  // stops at the year 3000 on Windows.
  std::string generalized;
  for (char c : FormatRFC3339(UnixTime{static_cast<int64_t>(notAfter), 0}))
    if (c >= '0' && c <= '9') generalized += c;
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), (generalized + "Z").c_str());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key.get());
  X509_sign(x, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  return pem;
}

// Common name of the first certificate in a PEM text.
inline std::string FirstCertCN(const std::string& pem) {
  auto certs = net::ParseCertificatesPEM(pem);
  if (certs.empty()) return "";
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certs.front().get()), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace brm::devices::testing
