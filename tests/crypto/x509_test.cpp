// Certificate routines: the public key blob, the holder's name, and the
// trace files written on the way.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "dax_x509.h"
#include "support.h"
#include "tracelog.h"

using support::Bytes;

namespace {

// The maker signs, so the holder's key may be of a kind other than SM2, which the refusal tests
// rely on.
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
  // The key's octets as the certificate holds them, when asked for: OpenSSL's encoding of the point.
  unsigned char value[65];
  ASSERT_TRUE(dax_x509::getPublicStructFromCert(pki.signerDer.data(), pki.signerDer.size(), &blob, value));
  EXPECT_EQ(support::hex(value, sizeof value), support::hex(point));
}

TEST(PublicKey, RefusesWhatIsNoCertificate) {
  const Bytes& good = support::pki().signerDer;
  // In turn: no octets, a well-formed SEQUENCE that holds just one INTEGER, and a real certificate
  // short of its last octet, whose outer length then promises more than is there.
  for (const Bytes& c : {Bytes{}, support::unhex("30030201FF"), Bytes(good.begin(), good.end() - 1)}) {
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof(blob));
    EXPECT_FALSE(dax_x509::getPublicStructFromCert(c.data(), c.size(), &blob));
    // The value is the 0xEE fill read as a 32-bit word, so a refusal has to come before the first
    // write to the blob.
    EXPECT_EQ(blob.BitLen, 0xEEEEEEEEu) << "blob touched";
  }
  EXPECT_FALSE(dax_x509::getPublicStructFromCert(good.data(), good.size(), nullptr));
  // OpenSSL's error queue belongs to the thread, so entries left here would still be there in the
  // next test.
  ERR_clear_error();
}

// Keys that are not a 65-octet point: refused, and never read past.
TEST(PublicKey, RefusesKeysThatAreNotAnUncompressedPoint) {
  // The key itself is an ordinary one; the parameter changes only how its point is encoded, to one
  // format octet and X, 33 octets in place of 65.
  testpki::PkeyPtr compressed = testpki::generateKey();
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  // The raw pointer is owned from here on. The check for null comes first, and a failed one
  // returns with nothing to free.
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
    // Shows that the certificate really carries the odd key length, so the refusal below is not
    // due to a key that was encoded some other way.
    EXPECT_EQ(X509_get0_pubkey_bitstr(cert.get())->length, c.keyLength);
    const Bytes der = testpki::certDer(cert.get());
    ECCPUBLICKEYBLOB blob;
    EXPECT_FALSE(dax_x509::getPublicStructFromCert(der.data(), der.size(), &blob));
    Bytes out(32, 0);
    int len = 5;
    // The certificate serves as a one-octet message too, since the content does not matter. The
    // digest needs the public key, so it must fail with the extraction and leave len at 5.
    EXPECT_FALSE(mySM3::getsm3Digest(der.data(), 1, der.data(), der.size(), out.data(), &len));
    EXPECT_EQ(len, 5);
  }
}

TEST(CertUserInfo, CommonNameOrOneLineSubject) {
  const auto& pki = support::pki();
  char text[500];
  std::memset(text, 0, sizeof(text));
  // The maker's subject has a common name, which is returned alone. The second certificate has
  // none, and the whole subject comes back in OpenSSL's one-line form.
  ASSERT_TRUE(dax_x509::getCertUserInfo(pki.makerDer.data(), static_cast<int>(pki.makerDer.size()), text));
  EXPECT_STREQ(text, "Test Seal Maker");

  std::memset(text, 0, sizeof(text));
  ASSERT_TRUE(dax_x509::getCertUserInfo(pki.makerNoCnDer.data(), static_cast<int>(pki.makerNoCnDer.size()), text));
  EXPECT_STREQ(text, "/C=CN/O=Maker Without Name");
}

TEST(CertUserInfo, LongAndUtf8Names) {
  const auto& pki = support::pki();
  testpki::CertSpec spec;
  // Eight characters of three octets each. The comparison is by octets, so any conversion to
  // another character set would show.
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
  // Each unit added below takes 68 octets, "/OU=" and 64 letters, so ten of them make 680 and
  // overrun the 500-octet area. Since whole attributes are dropped, the text ends less than one
  // attribute short of the limit, hence the lower bound of 400.
  wide.organization = std::string(64, 'o');
  testpki::X509Ptr c2 = testpki::issueCert(pki.signerKey.get(), wide, pki.makerCert.get(), pki.makerKey.get());
  for (int i = 0; i < 10; ++i)
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c2.get()), "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(std::string(64, 'u').c_str()), -1, -1, 0);
  const Bytes d2 = testpki::certDer(c2.get());
  // One octet more than the 500 the routine may use. The last is a guard, so a terminator written
  // just behind the area would be noticed.
  char area[501];
  std::memset(area, 0, sizeof(area));
  area[500] = 'X';
  ASSERT_TRUE(dax_x509::getCertUserInfo(d2.data(), static_cast<int>(d2.size()), area));
  EXPECT_LE(std::strlen(area), 499u);
  EXPECT_GT(std::strlen(area), 400u);
  EXPECT_EQ(area[0], '/');
  EXPECT_EQ(area[500], 'X');
}

// The names are kept per process by the certificate's whole octets: each
// certificate gives its own name however often, and whatever was asked in
// between (more certificates than are kept, of one length, names alike).
TEST(CertUserInfo, EachCertificateKeepsItsOwnName) {
  const auto& pki = support::pki();
  std::vector<Bytes> ders;
  for (int i = 0; i < 40; ++i) {
    testpki::CertSpec spec;
    spec.commonName = "Holder " + std::to_string(10 + i);
    ders.push_back(testpki::certDer(
        testpki::issueCert(pki.signerKey.get(), spec, pki.makerCert.get(), pki.makerKey.get()).get()));
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < ders.size(); i += (round == 1 ? 3 : 1)) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", certificate " << i);
      char text[500];
      std::memset(text, 'k', sizeof(text));
      ASSERT_TRUE(dax_x509::getCertUserInfo(ders[i].data(), static_cast<int>(ders[i].size()), text));
      EXPECT_EQ(std::string(text), "Holder " + std::to_string(10 + i));
    }
  }
  // A certificate that no longer parses is refused even after its original was asked.
  Bytes cut = ders[0];
  cut.pop_back();
  char text[500];
  EXPECT_FALSE(dax_x509::getCertUserInfo(cut.data(), static_cast<int>(cut.size()), text));
  ERR_clear_error();
}

TEST(CertUserInfo, GarbageLeavesTheTextAlone) {
  char text[500];
  std::memset(text, 'k', sizeof(text));
  // A SEQUENCE header that announces 65535 octets with a single one following. The second call
  // passes the same pointer with length 0.
  const Bytes junk = support::unhex("3082ffff00");
  EXPECT_FALSE(dax_x509::getCertUserInfo(junk.data(), static_cast<int>(junk.size()), text));
  EXPECT_FALSE(dax_x509::getCertUserInfo(junk.data(), 0, text));
  for (char c : text) ASSERT_EQ(c, 'k');
  ERR_clear_error();
}

// ---- traces (run under the trace directory lock) ----

Bytes readTrace(const char* name) {
  // A file that cannot be read gives the text <missing>, so tests can check for absence with the
  // same comparison they use for content.
  std::vector<unsigned char> out;
  const std::string path = std::string(trace::kDir) + "/" + name;
  if (!trace::readFile(path.c_str(), 1 << 16, out)) return support::bytes("<missing>");
  return out;
}
// The result of unlink is ignored because the file may well not exist yet.
void removeTrace(const char* name) { unlink((std::string(trace::kDir) + "/" + name).c_str()); }

const char* const kTraces[] = {"getPublicStructFromCert_1", "getPublicStructFromCert_2",
                               "getPublicStructFromCert_2_1", "getPublicStructFromCert_5", "getsm3Digest_1",
                               "getsm3Digest_2"};

// There is no TearDown: each test leaves its traces behind and the next SetUp removes them. A test
// for <missing> depends on that removal.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    trace::createDir();
    // Stops here with a clear message; otherwise an unusable directory would show up only as
    // <missing> in the comparisons.
    ASSERT_TRUE(trace::dirTrusted("/tmp/zamlog/x")) << "trace directory not usable";
    for (const char* t : kTraces) removeTrace(t);
  }
};

TEST_F(Trace, KeyExtractionAndDigestWriteTheirFiles) {
  const auto& pki = support::pki();
  const Bytes msg = support::bytes("message");
  Bytes out(32);
  int len = 0;
  // One digest call leaves both groups of traces, because it takes the key out of the certificate
  // on the way. The first file holds the certificate as passed in, 2_1 the 65-octet point, and the
  // other four a fixed run of ten digits.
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
  // Well-formed DER, a SEQUENCE with the INTEGER 10, but no certificate. The input and the first
  // marker are written before the parse fails, while the two traces that follow a successful parse
  // must be absent.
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
  // The shorter second write must leave 2 octets and not 12, so the old content has to be dropped
  // and not just overwritten from the start.
  dax_x509::writeLog(path.c_str(), data, 2);
  EXPECT_EQ(readTrace("getsm3Digest_1"), Bytes(data, data + 2));
  // With length 0 the file receives the ten digits in place of the data. A negative length and a
  // null pointer must end with the same content, and the null must not be read despite its length
  // of 5.
  dax_x509::writeLog(path.c_str(), data, 0);
  EXPECT_EQ(readTrace("getsm3Digest_1"), support::bytes("1111111111"));
  dax_x509::writeLog(path.c_str(), data, -3);
  EXPECT_EQ(readTrace("getsm3Digest_1"), support::bytes("1111111111"));
  dax_x509::writeLog(path.c_str(), nullptr, 5);
  EXPECT_EQ(readTrace("getsm3Digest_1"), support::bytes("1111111111"));
}

}  // namespace

// ---- key extraction against OpenSSL's own certificate decoder ----

namespace {

// What d2i_X509 makes of the octets: whether they parse, and the value of
// the subject public key BIT STRING.
struct OpensslView {
  bool parses;
  // Empty when the octets do not parse, so it cannot equal a real point.
  Bytes key;
};
OpensslView opensslView(const Bytes& der) {
  // d2i_X509 moves the pointer it is given, hence the copy. Where it stops is not compared with
  // the end, so octets after the certificate still count as parsed.
  const unsigned char* p = der.data();
  testpki::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Emptied on success as well, so that an error found later in expectSameAsOpenssl can only come
  // from the extraction.
  ERR_clear_error();
  if (!x) return {false, {}};
  // The bit string belongs to x and goes with it on return, so its octets are copied into the
  // result.
  const ASN1_BIT_STRING* k = X509_get0_pubkey_bitstr(x.get());
  return {true, Bytes(k->data, k->data + k->length)};
}

// Whether OpenSSL's point decoder takes `key` as a 65-octet point over the
// SM2 field: decoded on the curve of that field (a = -3) through the point,
// so that what is judged is the encoding (format octet, coordinates below
// p), not whether the point is on the SM2 curve, which verification decides.
bool opensslTakesPoint(const Bytes& key) {
  if (key.size() != 65) return false;
  BnCtxPtr ctx(BN_CTX_new());
  BIGNUM* p = nullptr;
  BIGNUM* a = nullptr;
  BN_hex2bn(&p, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
  BN_hex2bn(&a, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC");
  BnPtr pp(p), aa(a), x(BN_bin2bn(key.data() + 1, 32, nullptr)), y(BN_bin2bn(key.data() + 33, 32, nullptr));
  BnPtr b(BN_new()), t(BN_new());
  // b = y^2 - x^3 - a x (mod p)
  if (!ctx || !p || !a || !x || !y || !b || !t || !BN_mod_sqr(b.get(), y.get(), p, ctx.get()) ||
      !BN_mod_sqr(t.get(), x.get(), p, ctx.get()) || !BN_mod_add(t.get(), t.get(), a, p, ctx.get()) ||
      !BN_mod_mul(t.get(), t.get(), x.get(), p, ctx.get()) || !BN_mod_sub(b.get(), b.get(), t.get(), p, ctx.get()))
    return false;
  EcGroupPtr group(EC_GROUP_new_curve_GFp(p, a, b.get(), ctx.get()));
  EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  const bool taken = point && EC_POINT_oct2point(group.get(), point.get(), key.data(), key.size(), ctx.get()) == 1;
  ERR_clear_error();
  return taken;
}

// The key extraction must accept exactly what OpenSSL's decoder accepts and
// then a 65-octet point that OpenSSL's point decoder takes, in the
// uncompressed form (RFC 5480 refuses the hybrid form OpenSSL also reads),
// and take that key's coordinates.
void expectSameAsOpenssl(const Bytes& der, const std::string& what) {
  SCOPED_TRACE(what);
  const OpensslView ref = opensslView(der);
  ECCPUBLICKEYBLOB blob;
  std::memset(&blob, 0xEE, sizeof(blob));
  const bool ok = dax_x509::getPublicStructFromCert(der.data(), der.size(), &blob);
  ASSERT_EQ(ERR_peek_error(), 0u) << "error queue not left as found";
  const bool usable = ref.parses && opensslTakesPoint(ref.key) && ref.key[0] == 0x04;
  ASSERT_EQ(ok, usable) << "parses " << ref.parses << ", key " << support::hex(ref.key);
  if (!ok) return;
  Bytes expected(132, 0);
  ASSERT_EQ(blob.BitLen, 256u);
  EXPECT_EQ(support::hex(blob.XCoordinate, 64), support::hex(Bytes(32, 0)) + support::hex(ref.key.data() + 1, 32));
  EXPECT_EQ(support::hex(blob.YCoordinate, 64), support::hex(Bytes(32, 0)) + support::hex(ref.key.data() + 33, 32));
}

// Works on its own copy and changes the first match only. The new octets should be as many as the
// old, because the enclosing DER lengths are not adjusted and a longer run could pass the end.
Bytes replaced(Bytes der, const Bytes& from, const Bytes& to) {
  auto at = std::search(der.begin(), der.end(), from.begin(), from.end());
  EXPECT_NE(at, der.end()) << "pattern not found";
  if (at != der.end()) std::copy(to.begin(), to.end(), at);
  return der;
}

// EVP_PKEY_Q_keygen takes variable arguments that depend on the type: a curve name for EC, a
// size_t for RSA, nothing for Ed25519. The size must be a real size_t, since a plain int would not
// be converted.
testpki::PkeyPtr keyOfType(const char* type, const char* curve = nullptr) {
  EVP_PKEY* k = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                 : (std::strcmp(type, "RSA") == 0 ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t{1024})
                                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
  return testpki::PkeyPtr(k);
}

}  // namespace

namespace {
// A point of the SM2 curve with a small x (below 2^256 - p), as 65 octets:
// its x can also be written as x + p within 32 octets.
Bytes smallPoint(bool xPlusP) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  EcPointPtr point(EC_POINT_new(group.get()));
  BnPtr x(BN_new()), y(BN_new());
  for (BN_ULONG v = 1; v < 1000; ++v) {
    if (BN_set_word(x.get(), v) != 1) break;
    if (EC_POINT_set_compressed_coordinates(group.get(), point.get(), x.get(), 0, nullptr) != 1) continue;
    ERR_clear_error();
    if (EC_POINT_get_affine_coordinates(group.get(), point.get(), nullptr, y.get(), nullptr) != 1) break;
    if (xPlusP) BN_add(x.get(), x.get(), EC_GROUP_get0_field(group.get()));
    Bytes out(65, 0x04);
    BN_bn2binpad(x.get(), out.data() + 1, 32);
    BN_bn2binpad(y.get(), out.data() + 33, 32);
    return out;
  }
  ERR_clear_error();
  return {};
}
}  // namespace

TEST(PublicKey, OddCertificatesAsOpensslDecodesThem) {
  const auto& pki = support::pki();
  const Bytes signerPoint = testpki::publicPoint(pki.signerKey.get());
  // The signer's certificate with its point written otherwise.
  auto withPoint = [&](const Bytes& point) { return replaced(pki.signerDer, signerPoint, point); };
  auto withFormat = [&](unsigned char format) {
    Bytes p = signerPoint;
    p[0] = format;
    return withPoint(p);
  };
  ASSERT_EQ(smallPoint(false).size(), 65u);
  testpki::PkeyPtr compressed = testpki::generateKey();
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           "compressed"),
            1);
  testpki::PkeyPtr p256 = keyOfType("EC", "P-256"), ed = keyOfType("ED25519"), rsa = keyOfType("RSA");
  ASSERT_TRUE(p256 && ed && rsa);
  testpki::CertSpec utf8;
  utf8.commonName = "AAAAAAAA";
  const Bytes named =
      testpki::certDer(testpki::issueCert(pki.signerKey.get(), utf8, pki.makerCert.get(), pki.makerKey.get()).get());

  struct Case {
    const char* what;
    Bytes der;
  } cases[] = {
      {"signer", pki.signerDer},
      {"maker, self-signed", pki.makerDer},
      {"octets after the certificate", [&] {
         Bytes d = pki.signerDer;
         d.insert(d.end(), {0x00, 0x30, 0x00});
         return d;
       }()},
      {"compressed SM2 point", testpki::certDer(certForKey(compressed.get()).get())},
      {"P-256 key", testpki::certDer(certForKey(p256.get()).get())},
      {"Ed25519 key", testpki::certDer(certForKey(ed.get()).get())},
      {"RSA key", testpki::certDer(certForKey(rsa.get()).get())},
      {"version 6", replaced(pki.signerDer, {0xA0, 0x03, 0x02, 0x01, 0x02}, {0xA0, 0x03, 0x02, 0x01, 0x05})},
      {"common name not UTF-8", replaced(named, support::bytes("AAAAAAAA"), {0xFF, 0xFE, 0xC0, 0x80, 0xED, 0xA0, 0x80, 0x41})},
      {"common name a BMPString of odd length", replaced(named, {0x0C, 0x08, 'A'}, {0x1E, 0x07, 'A'})},
      {"point format octet 0", withFormat(0x00)},
      {"point format octet 5", withFormat(0x05)},
      {"point format octet 2 with 64 octets after it", withFormat(0x02)},
      {"hybrid point, y's parity", withFormat((signerPoint[64] & 1) ? 0x07 : 0x06)},
      {"hybrid point, the other parity", withFormat((signerPoint[64] & 1) ? 0x06 : 0x07)},
      {"point with a small x", withPoint(smallPoint(false))},
      {"the same point with x + p", withPoint(smallPoint(true))},
      {"no certificate", support::unhex("3003020101")},
      {"empty", Bytes{}},
  };
  // Verification gives what the key taken gives: valid only under the
  // signer's own point.
  const Bytes e(32, 0x6B);
  const Bytes rs = testpki::signDigest(pki.signerKey.get(), e);
  for (const Case& c : cases) {
    expectSameAsOpenssl(c.der, c.what);
    const OpensslView ref = opensslView(c.der);
    EXPECT_EQ(mySM2::verifySM2Signature(e.data(), 32, c.der.data(), c.der.size(), rs.data(), rs.size()),
              ref.parses && ref.key == signerPoint)
        << c.what;
  }
}

// Every octet of a certificate changed in a few ways, and every cut: the
// extraction agrees with OpenSSL's decoder each time, also right after the
// unchanged certificate (the last key taken is not handed out for another).
TEST(PublicKey, DamagedCertificatesAsOpensslDecodesThem) {
  const Bytes& good = support::pki().signerDer;
  for (size_t i = 0; i < good.size(); ++i) {
    // The four ways flip the lowest bit, flip the highest bit, clear the octet and set all its
    // bits: 0x30 becomes 0x31, 0xB0, 0x00 and 0xFF.
    for (int how = 0; how < 4; ++how) {
      Bytes d = good;
      const unsigned char was = d[i];
      d[i] = how == 0 ? was ^ 0x01 : how == 1 ? was ^ 0x80 : how == 2 ? 0x00 : 0xFF;
      // An octet that was already 0x00 or 0xFF would give the unchanged certificate again.
      if (d[i] == was) continue;
      // Taken anew before each damaged copy, so the last key is the good one when a certificate of
      // equal length that differs in one octet comes next.
      expectSameAsOpenssl(good, "unchanged");
      expectSameAsOpenssl(d, "octet " + std::to_string(i) + " way " + std::to_string(how));
      // A fatal assertion leaves only the helper it stands in, so the loop must stop itself or it
      // would report thousands of follow-on failures.
      if (HasFatalFailure()) return;
    }
    // Cuts run from 0 octets to one short of the whole; the full length is the unchanged case
    // above.
    expectSameAsOpenssl(Bytes(good.begin(), good.begin() + static_cast<long>(i)), "cut to " + std::to_string(i));
  }
}
