// Certificate routines: the public key blob, the holder's name, and the
// trace files written on the way.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstring>

#include "dax_sm3.h"
#include "dax_x509.h"
#include "support.h"
#include "tracelog.h"

using support::Bytes;

namespace {

testpki::X509Ptr certForKey(EVP_PKEY* key) {
  const auto& pki = support::pki();
  return testpki::issueCert(key, testpki::CertSpec{}, pki.makerCert.get(), pki.makerKey.get());
}

TEST(PublicKey, BlobHoldsThePointRightAligned) {
  const auto& pki = support::pki();
  ECCPUBLICKEYBLOB blob;
  std::memset(&blob, 0xEE, sizeof(blob));
  ASSERT_TRUE(dax_x509::getPublicStructFromCert(pki.signerDer.data(), pki.signerDer.size(), &blob));
  const Bytes point = testpki::publicPoint(pki.signerKey.get());
  EXPECT_EQ(blob.BitLen, 256u);
  EXPECT_EQ(support::hex(blob.XCoordinate, 32), support::hex(Bytes(32, 0)));
  EXPECT_EQ(support::hex(blob.YCoordinate, 32), support::hex(Bytes(32, 0)));
  EXPECT_EQ(support::hex(blob.XCoordinate + 32, 32), support::hex(point.data() + 1, 32));
  EXPECT_EQ(support::hex(blob.YCoordinate + 32, 32), support::hex(point.data() + 33, 32));
}

TEST(PublicKey, RefusesWhatIsNoCertificate) {
  const Bytes& good = support::pki().signerDer;
  for (const Bytes& c : {Bytes{}, support::unhex("30030201FF"), Bytes(good.begin(), good.end() - 1)}) {
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof(blob));
    EXPECT_FALSE(dax_x509::getPublicStructFromCert(c.data(), c.size(), &blob));
    EXPECT_EQ(blob.BitLen, 0xEEEEEEEEu) << "blob touched";
  }
  EXPECT_FALSE(dax_x509::getPublicStructFromCert(good.data(), good.size(), nullptr));
  ERR_clear_error();
}

// Keys that are not a 65-octet point: refused, and never read past.
TEST(PublicKey, RefusesKeysThatAreNotAnUncompressedPoint) {
  testpki::PkeyPtr compressed = testpki::generateKey();
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  testpki::PkeyPtr edKey(ed);
  struct Case {
    const char* what;
    EVP_PKEY* key;
    int keyLength;
  } cases[] = {{"compressed SM2 point", compressed.get(), 33}, {"Ed25519 key", edKey.get(), 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testpki::X509Ptr cert = certForKey(c.key);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get0_pubkey_bitstr(cert.get())->length, c.keyLength);
    const Bytes der = testpki::certDer(cert.get());
    ECCPUBLICKEYBLOB blob;
    EXPECT_FALSE(dax_x509::getPublicStructFromCert(der.data(), der.size(), &blob));
    Bytes out(32, 0);
    int len = 5;
    EXPECT_FALSE(mySM3::getsm3Digest(der.data(), 1, der.data(), der.size(), out.data(), &len));
    EXPECT_EQ(len, 5);
  }
}

TEST(CertUserInfo, CommonNameOrOneLineSubject) {
  const auto& pki = support::pki();
  char text[500];
  std::memset(text, 0, sizeof(text));
  ASSERT_TRUE(dax_x509::getCertUserInfo(pki.makerDer.data(), static_cast<int>(pki.makerDer.size()), text));
  EXPECT_STREQ(text, "Test Seal Maker");

  std::memset(text, 0, sizeof(text));
  ASSERT_TRUE(dax_x509::getCertUserInfo(pki.makerNoCnDer.data(), static_cast<int>(pki.makerNoCnDer.size()), text));
  EXPECT_STREQ(text, "/C=CN/O=Maker Without Name");
}

TEST(CertUserInfo, LongAndUtf8Names) {
  const auto& pki = support::pki();
  testpki::CertSpec spec;
  spec.commonName = "电子印章制作单位";  // UTF-8, kept as stored
  testpki::X509Ptr cert = testpki::issueCert(pki.signerKey.get(), spec, pki.makerCert.get(), pki.makerKey.get());
  const Bytes der = testpki::certDer(cert.get());
  char text[500];
  std::memset(text, 0, sizeof(text));
  ASSERT_TRUE(dax_x509::getCertUserInfo(der.data(), static_cast<int>(der.size()), text));
  EXPECT_STREQ(text, spec.commonName.c_str());

  // A subject whose one-line form would exceed the area is cut (OpenSSL stops
  // before the attribute that does not fit) and zero-terminated.
  testpki::CertSpec wide;
  wide.commonName.clear();
  wide.organization = std::string(64, 'o');
  testpki::X509Ptr c2 = testpki::issueCert(pki.signerKey.get(), wide, pki.makerCert.get(), pki.makerKey.get());
  for (int i = 0; i < 10; ++i)
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c2.get()), "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(std::string(64, 'u').c_str()), -1, -1, 0);
  const Bytes d2 = testpki::certDer(c2.get());
  char area[501];
  std::memset(area, 0, sizeof(area));
  area[500] = 'X';
  ASSERT_TRUE(dax_x509::getCertUserInfo(d2.data(), static_cast<int>(d2.size()), area));
  EXPECT_LE(std::strlen(area), 499u);
  EXPECT_GT(std::strlen(area), 400u);
  EXPECT_EQ(area[0], '/');
  EXPECT_EQ(area[500], 'X');
}

TEST(CertUserInfo, GarbageLeavesTheTextAlone) {
  char text[500];
  std::memset(text, 'k', sizeof(text));
  const Bytes junk = support::unhex("3082ffff00");
  EXPECT_FALSE(dax_x509::getCertUserInfo(junk.data(), static_cast<int>(junk.size()), text));
  EXPECT_FALSE(dax_x509::getCertUserInfo(junk.data(), 0, text));
  for (char c : text) ASSERT_EQ(c, 'k');
  ERR_clear_error();
}

// ---- traces (run under the trace directory lock) ----

Bytes readTrace(const char* name) {
  std::vector<unsigned char> out;
  const std::string path = std::string(trace::kDir) + "/" + name;
  if (!trace::readFile(path.c_str(), 1 << 16, out)) return support::bytes("<missing>");
  return out;
}
void removeTrace(const char* name) { unlink((std::string(trace::kDir) + "/" + name).c_str()); }

const char* const kTraces[] = {"getPublicStructFromCert_1", "getPublicStructFromCert_2",
                               "getPublicStructFromCert_2_1", "getPublicStructFromCert_5", "getsm3Digest_1",
                               "getsm3Digest_2"};

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    trace::createDir();
    ASSERT_TRUE(trace::dirTrusted("/tmp/zamlog/x")) << "trace directory not usable";
    for (const char* t : kTraces) removeTrace(t);
  }
};

TEST_F(Trace, KeyExtractionAndDigestWriteTheirFiles) {
  const auto& pki = support::pki();
  const Bytes msg = support::bytes("message");
  Bytes out(32);
  int len = 0;
  ASSERT_TRUE(mySM3::getsm3Digest(msg.data(), msg.size(), pki.signerDer.data(), pki.signerDer.size(), out.data(),
                                  &len));
  const Bytes digits = support::bytes("1111111111");
  EXPECT_EQ(readTrace("getPublicStructFromCert_1"), pki.signerDer);
  EXPECT_EQ(readTrace("getPublicStructFromCert_2"), digits);
  EXPECT_EQ(readTrace("getPublicStructFromCert_2_1"), testpki::publicPoint(pki.signerKey.get()));
  EXPECT_EQ(readTrace("getPublicStructFromCert_5"), digits);
  EXPECT_EQ(readTrace("getsm3Digest_1"), digits);
  EXPECT_EQ(readTrace("getsm3Digest_2"), digits);
}

TEST_F(Trace, FailedParseStopsAfterTheSecondTrace) {
  const Bytes junk = support::unhex("300302010a");
  ECCPUBLICKEYBLOB blob;
  EXPECT_FALSE(dax_x509::getPublicStructFromCert(junk.data(), junk.size(), &blob));
  EXPECT_EQ(readTrace("getPublicStructFromCert_1"), junk);
  EXPECT_EQ(readTrace("getPublicStructFromCert_2"), support::bytes("1111111111"));
  EXPECT_EQ(readTrace("getPublicStructFromCert_2_1"), support::bytes("<missing>"));
  EXPECT_EQ(readTrace("getPublicStructFromCert_5"), support::bytes("<missing>"));
  ERR_clear_error();
}

TEST_F(Trace, WriteLogReplacesTheFile) {
  const std::string path = std::string(trace::kDir) + "/getsm3Digest_1";
  const unsigned char data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  dax_x509::writeLog(path.c_str(), data, sizeof(data));
  dax_x509::writeLog(path.c_str(), data, 2);
  EXPECT_EQ(readTrace("getsm3Digest_1"), Bytes(data, data + 2));
  dax_x509::writeLog(path.c_str(), data, 0);
  EXPECT_EQ(readTrace("getsm3Digest_1"), support::bytes("1111111111"));
  dax_x509::writeLog(path.c_str(), data, -3);
  EXPECT_EQ(readTrace("getsm3Digest_1"), support::bytes("1111111111"));
  dax_x509::writeLog(path.c_str(), nullptr, 5);
  EXPECT_EQ(readTrace("getsm3Digest_1"), support::bytes("1111111111"));
}

}  // namespace
