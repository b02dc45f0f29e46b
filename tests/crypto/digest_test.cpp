// The signer-bound digest SM3(Z || M), checked against OpenSSL's SM2 both
// ways and against a Z built here from OpenSSL's own curve parameters.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "myasn1.h"
#include "support.h"

using support::Bytes;

namespace {

// A refusal comes back as an empty vector, which cannot equal a 32-octet reference, so a failed
// call shows up in the comparison.
Bytes ourDigest(const Bytes& msg, const Bytes& cert) {
  Bytes out(32);
  int len = 0;
  if (!mySM3::getsm3Digest(msg.data(), msg.size(), cert.data(), cert.size(), out.data(), &len)) return {};
  EXPECT_EQ(len, 32);
  return out;
}


// Returns void because a fatal gtest assertion can stand only in a void function. The left padding
// keeps a value with leading zero octets at full width; a shorter field would shift all that
// follows it in the hash input.
void append32(Bytes& out, const BIGNUM* v) {
  unsigned char buf[32];
  ASSERT_EQ(BN_bn2binpad(v, buf, 32), 32);
  out.insert(out.end(), buf, buf + 32);
}

// Z from OpenSSL's SM2 curve and the key's point, hashed with OpenSSL's SM3.
Bytes referenceDigest(const Bytes& msg, EVP_PKEY* key) {
  OpenSslPtr<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_sm2));
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  EXPECT_TRUE(group && EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr));
  EXPECT_TRUE(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                              nullptr));
  Bytes zin = {0x00, 0x80};
  const Bytes id = support::bytes(testpki::kSm2Id);
  zin.insert(zin.end(), id.begin(), id.end());
  append32(zin, a.get());
  append32(zin, b.get());
  append32(zin, gx.get());
  append32(zin, gy.get());
  const Bytes point = testpki::publicPoint(key);
  EXPECT_EQ(point.size(), 65u);
  zin.insert(zin.end(), point.begin() + 1, point.end());
  EXPECT_EQ(zin.size(), 210u);
  Bytes zm = testpki::sm3(zin);
  zm.insert(zm.end(), msg.begin(), msg.end());
  return testpki::sm3(zm);
}

const Bytes& message() {
  static const Bytes m = support::bytes("the content to be signed, any octets \x00\x01\xFF");
  return m;
}

TEST(SignerDigest, EqualsTheReferenceZDigest) {
  const auto& pki = support::pki();
  // The empty message leaves SM3 over Z alone; with 1000 octets the second hash takes 1032,
  // sixteen full 64-octet blocks and 8 octets more.
  for (const Bytes& m : {Bytes{}, message(), Bytes(1000, 0xA5)}) {
    SCOPED_TRACE(m.size());
    EXPECT_EQ(support::hex(ourDigest(m, pki.signerDer)), support::hex(referenceDigest(m, pki.signerKey.get())));
  }
}

TEST(SignerDigest, OpenSslSignsTheMessageAndWeVerifyOverOurDigest) {
  const auto& pki = support::pki();
  // SM2 signing draws a new random number each time, so the rounds try different signatures over
  // one digest.
  for (int i = 0; i < 5; ++i) {
    const Bytes rs = testpki::signMessage(pki.signerKey.get(), message());
    ASSERT_EQ(rs.size(), 64u);
    const Bytes e = ourDigest(message(), pki.signerDer);
    EXPECT_TRUE(mySM2::verifySM2Signature(e.data(), e.size(), pki.signerDer.data(), pki.signerDer.size(), rs.data(),
                                          rs.size()));
  }
}

TEST(SignerDigest, WeSignOurDigestAndOpenSslVerifiesTheMessage) {
  const auto& pki = support::pki();
  const Bytes e = ourDigest(message(), pki.signerDer);
  const Bytes rs = testpki::signDigest(pki.signerKey.get(), e);
  ASSERT_EQ(rs.size(), 64u);
  EXPECT_TRUE(testpki::verifyMessage(pki.signerKey.get(), message(), rs));
  // And a changed message is refused by OpenSSL too: the check has teeth.
  Bytes other = message();
  other[0] ^= 1;
  EXPECT_FALSE(testpki::verifyMessage(pki.signerKey.get(), other, rs));
  // A refused verification can leave entries in the thread's OpenSSL error queue, where a later
  // test would find them.
  ERR_clear_error();
}

TEST(SignerDigest, OnlyThePublicKeyOfTheCertificateCounts) {
  const auto& pki = support::pki();
  // Two certificates with one key must agree, since Z takes in the id and the key but no name or
  // serial number; the maker's key differs.
  EXPECT_EQ(ourDigest(message(), pki.signerDer), ourDigest(message(), pki.signer2Der));
  EXPECT_NE(ourDigest(message(), pki.signerDer), ourDigest(message(), pki.makerDer));
  EXPECT_EQ(ourDigest(message(), pki.makerDer), ourDigest(message(), pki.makerNoCnDer));
}

TEST(SignerDigest, NotACertificateLeavesTheOutputsAlone) {
  const Bytes notCert = support::unhex("3003020101");
  for (const Bytes& c : {notCert, Bytes{}, Bytes(support::pki().signerDer.begin(), support::pki().signerDer.end() - 1)}) {
    // Fill values that a digest call would not leave behind: a length other than 32 and a
    // recognisable octet pattern show any write made before the refusal.
    Bytes out(32, 0xCC);
    int len = 77;
    EXPECT_FALSE(mySM3::getsm3Digest(message().data(), message().size(), c.data(), c.size(), out.data(), &len));
    EXPECT_EQ(len, 77);
    EXPECT_EQ(out, Bytes(32, 0xCC));
  }
  ERR_clear_error();
}

TEST(SignerDigest, NullBufferReportsTheLength) {
  const auto& pki = support::pki();
  int len = 0;
  EXPECT_TRUE(mySM3::getsm3Digest(message().data(), message().size(), pki.signerDer.data(), pki.signerDer.size(),
                                  nullptr, &len));
  EXPECT_EQ(len, 32);
}

}  // namespace
