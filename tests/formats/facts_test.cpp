// The facts each room states of its seals and signed values (kinds.h), the
// ground for checks written once over every kind: their signed octets must
// be what the maker and the signer signed, which OpenSSL confirms with the
// value the facts give, and the certificates, holders and times must be the
// ones that were made.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <memory>

#include "kinds.h"
#include "support.h"
#include "testcms.h"

namespace {

using support::Bytes;
using support::pki;

// OpenSSL's verdict on a value of either form over `message`.
bool signedBy(EVP_PKEY* key, const Bytes& message, const Bytes& value) {
  // The length alone decides the form: 64 octets are taken as the raw pair of 32-octet numbers,
  // anything else is converted from DER first, since verifyMessage is given the raw form.
  return testpki::verifyMessage(key, message, value.size() == 64 ? value : testpki::derToRaw(value));
}

// A seal that does not open is reported here and gives empty facts, so the caller's comparisons
// fail instead of following a null pointer. ASSERT_TRUE is no choice, as it needs a function that
// returns void.
kinds::SealFacts sealFacts(const Bytes& der) {
  const std::unique_ptr<kinds::Seal> seal = kinds::openSeal(der.data(), der.size());
  EXPECT_TRUE(seal);
  return seal ? seal->facts() : kinds::SealFacts();
}

// Handles a value that does not open as sealFacts does: the failure is recorded and empty facts
// are returned.
kinds::SignatureFacts signatureFacts(const Bytes& der) {
  const std::unique_ptr<kinds::SignedValue> sig = kinds::openSignedValue(der.data(), der.size());
  EXPECT_TRUE(sig);
  return sig ? sig->facts() : kinds::SignatureFacts();
}

// The checks common to seals of every kind made by the test maker for the test signer. A fatal
// check in here leaves only this function, and the calling test goes on.
void expectMakersSeal(const kinds::SealFacts& f, kinds::Kind kind) {
  EXPECT_EQ(f.kind, kind);
  EXPECT_TRUE(signedBy(pki().makerKey.get(), f.signedOctets, f.makerSignature)) << "maker's signature";
  // The same value under another key must fail, which shows that the check above depends on the
  // key.
  EXPECT_FALSE(signedBy(pki().signerKey.get(), f.signedOctets, f.makerSignature));
  EXPECT_EQ(f.makerCert, pki().makerDer);
  EXPECT_EQ(f.makerAlgorithm, "1.2.156.10197.1.501");
  EXPECT_FALSE(f.holders.byDigest);
  // Fatal, because the next line reads entry 0.
  ASSERT_EQ(f.holders.certificates.size(), 1u);
  EXPECT_EQ(f.holders.certificates[0], pki().signerDer);
}

TEST(Facts, SealsOfEveryKind) {
  const kinds::SealFacts v1 = sealFacts(pki().seal);
  expectMakersSeal(v1, kinds::Kind::V1);
  const testpki::SealSpec spec1 = support::sealSpec();
  // The expected octets are built again from the specification and not taken from the seal, so
  // support::sealSpec() must describe the seal held in pki().
  EXPECT_EQ(v1.signedOctets, testpki::makerSignedContent(spec1));
  EXPECT_EQ(v1.validStart.text, spec1.validStart);
  // The two kinds write their times differently, a UTCTime here and a GeneralizedTime for V4
  // below, so the facts give the type beside the text.
  EXPECT_EQ(v1.validStart.type, V_ASN1_UTCTIME);
  EXPECT_EQ(v1.validEnd.text, spec1.validEnd);

  testpki::SealV4Spec spec4 = support::sealV4Spec();
  const kinds::SealFacts v4 = sealFacts(testpki::makeSignedSealV4(spec4, pki().makerKey.get()));
  expectMakersSeal(v4, kinds::Kind::V4);
  EXPECT_EQ(v4.signedOctets, testpki::encodeSealInfoV4(spec4));
  EXPECT_EQ(v4.validStart.text, spec4.validStart);
  EXPECT_EQ(v4.validStart.type, V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(v4.validEnd.text, spec4.validEnd);

  // Holders named by certificate digests.
  spec4.useCertDigests = true;
  spec4.certListType = 2;
  // From here the same specification names its holder by a digest, so the certificate list must
  // come back empty and the digest with its name and octets unchanged.
  spec4.certDigests = {{"SM3", Bytes(32, 0x61)}};
  const kinds::SealFacts byDigest = sealFacts(testpki::makeSignedSealV4(spec4, pki().makerKey.get()));
  EXPECT_TRUE(byDigest.holders.byDigest);
  EXPECT_TRUE(byDigest.holders.certificates.empty());
  ASSERT_EQ(byDigest.holders.digests.size(), 1u);
  EXPECT_EQ(byDigest.holders.digests[0].algorithm, "SM3");
  EXPECT_EQ(byDigest.holders.digests[0].value, Bytes(32, 0x61));
}

TEST(Facts, SignedValuesOfEveryKind) {
  struct Case {
    const char* name;
    Bytes der;
    kinds::Kind kind;
    bool hasSeal;
  } cases[] = {
      {"V1", support::sampleSignature(), kinds::Kind::V1, true},
      {"V4", testpki::makeSignedSignatureV4(support::signatureV4Spec(), pki().signerKey.get()), kinds::Kind::V4,
       true},
      {"Digital", {}, kinds::Kind::Digital, false},
  };
  testpki::CmsSpec cms;
  cms.content = support::bytes("<ofd:Signature/>");
  cms.signerCert = pki().signerDer;
  const testpki::CmsSignedData digital = testpki::makeSignedData(cms, pki().signerKey.get());
  // The index is tied to the table's order: the Digital row must stay third. It is filled late
  // because the made value is also needed after the loop.
  cases[2].der = digital.der;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kinds::SignatureFacts f = signatureFacts(c.der);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_TRUE(signedBy(pki().signerKey.get(), f.signedOctets, f.value)) << "signer's signature";
    Bytes other = f.signedOctets;
    // Flipping the lowest bit of the last octet keeps the length and changes the message, so the
    // value must no longer verify. The guard is there because back() on an empty vector is
    // undefined.
    if (!other.empty()) other.back() ^= 1;
    EXPECT_FALSE(signedBy(pki().signerKey.get(), other, f.value));
    EXPECT_EQ(f.signerCert, pki().signerDer);
    EXPECT_EQ(f.hasSeal, c.hasSeal);
    // Without a seal the seal's facts mean nothing and are not looked at.
    if (c.hasSeal) expectMakersSeal(f.seal, c.kind);
  }
  EXPECT_EQ(signatureFacts(digital.der).signedOctets, digital.signedOctets);
}

}  // namespace
