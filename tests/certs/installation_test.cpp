/*
 * Checks how PEM text becomes an installation CA with its fingerprint, using certificates issued
 * on the spot. The first block decides the result: it must be a CERTIFICATE block and hold a CA
 * certificate.
 */
#include "certs/installation.h"

#include <gtest/gtest.h>

#include "tests/tunnelsession/testpki.h"

namespace brm::certs {
namespace {

using testpki::CAFlag;

TEST(InstallationCATest, FingerprintIsSHA256OfDER) {
  auto ca = testpki::Issue("installation CA");
  auto other = testpki::Issue("other");
  // Later blocks, certificates or not, are ignored.
  auto res =
      InstallationCA(testpki::CertPEM(ca.cert) + testpki::KeyPEM(ca.key) + testpki::CertPEM(other.cert));
  ASSERT_TRUE(res.ok()) << res.err().Text();
  EXPECT_EQ(res->Fingerprint, testpki::SHA256Hex(testpki::DER(ca.cert)));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(res->Fingerprint.size(), 64u);
  EXPECT_EQ(X509_cmp(res->Certificate.get(), ca.cert.get()), 0);
}

TEST(InstallationCATest, Rejects) {
  auto ca = testpki::Issue("ca");
  // The leaf and the bare certificate are both signed by the valid CA, so a good issuer does not
  // make up for the missing CA mark.
  auto leaf = testpki::Issue("leaf", CAFlag::kLeaf, &ca);
  auto bare = testpki::Issue("bare", CAFlag::kNoBasicConstraints, &ca);
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  };
  // In "private key first" a valid CA follows the key and is still not looked at.
  const Case cases[] = {
      {"empty", "", "no CERTIFICATE PEM block"},
      {"not PEM", "hello world\n", "no CERTIFICATE PEM block"},
      {"private key first", testpki::KeyPEM(ca.key) + testpki::CertPEM(ca.cert), "no CERTIFICATE PEM block"},
      {"other block type", "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n",
       "no CERTIFICATE PEM block"},
      {"leaf", testpki::CertPEM(leaf.cert), "certificate is not a CA"},
      {"no basic constraints", testpki::CertPEM(bare.cert), "certificate is not a CA"},
  };
  for (const auto& c : cases) {
    auto res = InstallationCA(c.pem);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.err().Text(), c.want) << c.name;
  }
}

TEST(InstallationCATest, MalformedCertificateIsParserError) {
  // The PEM frame is intact, so the failure comes from parsing its content. Only the prefix is
  // compared.
  auto res = InstallationCA("-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().Text().rfind("x509: ", 0), 0u) << res.err().Text();
}

}  // namespace
}  // namespace brm::certs
