// OES_Verify (the plug-in's own curve arithmetic) against the OpenSSL command
// line and sm-crypto on the same signatures: valid ones of fresh signers and
// the same with a changed octet in r, in s or in the signed content, and
// values out of range. The three must agree on each.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "crosscheck.h"
#include "plugin.h"
#include "plugin_loader.h"
#include "support.h"

namespace {

using crosscheck::Bytes;
using crosscheck::Form;

TEST(VerifyCrossCheck, PluginOpensslAndSmCryptoAgree) {
  ASSERT_EQ(crosscheck::missingTools(), "");
  PluginLibrary lib;
  ASSERT_TRUE(lib.loaded());
  auto* const verifyFn = OES_FN(lib, OES_Verify);
  ASSERT_NE(verifyFn, nullptr);
  const auto& pki = support::pki();
  testpki::X509Ptr maker = testpki::certFromDer(pki.makerDer);
  int valid = 0;
  for (int signer = 0; signer < 3; ++signer) {
    testpki::PkeyPtr key = testpki::generateKey();
    testpki::CertSpec cs;
    cs.commonName = "Cross-check " + std::to_string(signer);
    cs.serial = 40 + signer;
    testpki::SignatureSpec spec = support::signatureSpec();
    spec.cert = testpki::certDer(testpki::issueCert(key.get(), cs, maker.get(), pki.makerKey.get()).get());
    const Bytes toSign = testpki::encodeToSign(spec);
    const Bytes rs = testpki::signMessage(key.get(), toSign);
    ASSERT_EQ(rs.size(), 64u);

    struct Case {
      std::string what;
      Bytes content, value;
    };
    std::vector<Case> cases = {{"as signed", toSign, rs}};
    for (size_t at : {3u, 31u, 40u, 63u}) {
      Bytes v = rs;
      v[at] ^= 0x08;
      cases.push_back({"value octet " + std::to_string(at) + " changed", toSign, v});
    }
    Bytes content = toSign;
    content[content.size() - 5] ^= 0x01;
    cases.push_back({"content changed", content, rs});
    // r = n: out of range for all three.
    Bytes outOfRange = support::unhex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    outOfRange.insert(outOfRange.end(), rs.begin() + 32, rs.end());
    cases.push_back({"r = n", toSign, outOfRange});

    for (const Case& c : cases) {
      SCOPED_TRACE("signer " + std::to_string(signer) + ", " + c.what);
      testpki::SignatureSpec s = spec;
      s.signature = c.value;
      Bytes sig = testpki::encodeSignature(s);
      if (c.content != toSign) {
        // The changed content is what the signature carries.
        const Bytes mine = testpki::encodeToSign(spec);
        const auto pos = std::search(sig.begin(), sig.end(), mine.begin(), mine.end());
        ASSERT_NE(pos, sig.end());
        std::copy(c.content.begin(), c.content.end(), pos);
      }
      const bool ours =
          verifyFn(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(), static_cast<int>(sig.size())) == 0;
      const crosscheck::Verdict byOpenssl = crosscheck::openssl(spec.cert, c.content, c.value, Form::Rs64);
      const crosscheck::Verdict bySmCrypto = crosscheck::smCrypto(spec.cert, c.content, c.value, Form::Rs64);
      EXPECT_EQ(ours, byOpenssl.valid) << byOpenssl.detail;
      EXPECT_EQ(ours, bySmCrypto.valid) << bySmCrypto.detail;
      EXPECT_EQ(ours, c.what == "as signed");
      valid += ours ? 1 : 0;
    }
  }
  EXPECT_EQ(valid, 3);
}

// The signer's point written with each format octet: only the uncompressed
// form gives a key (RFC 5480 refuses every other octet in a certificate), so
// no other octet makes a second certificate of the same key that verifies.
// OpenSSL alone also reads the hybrid form whose octet gives y's parity.
TEST(VerifyCrossCheck, PointFormatsOfTheSignersCertificate) {
  ASSERT_EQ(crosscheck::missingTools(), "");
  PluginLibrary lib;
  ASSERT_TRUE(lib.loaded());
  const auto& pki = support::pki();
  testpki::SignatureSpec spec = support::signatureSpec();
  const Bytes point = testpki::publicPoint(pki.signerKey.get());
  const auto at = std::search(spec.cert.begin(), spec.cert.end(), point.begin(), point.end());
  ASSERT_NE(at, spec.cert.end());
  const unsigned char hybrid = (point[64] & 1) ? 7 : 6;
  int valid = 0;
  for (const unsigned char format : {4, 6, 7, 0, 1, 2, 3, 5, 8}) {
    SCOPED_TRACE("format octet " + std::to_string(format));
    testpki::SignatureSpec s = spec;
    s.cert[static_cast<size_t>(at - spec.cert.begin())] = format;
    const Bytes sig = testpki::makeSignedSignature(s, pki.signerKey.get());
    const Bytes toSign = testpki::encodeToSign(s);
    const Bytes value = crosscheck::element(sig, {1}, true);
    ASSERT_EQ(value.size(), 64u);
    const bool ours = support::verify(lib, sig) == 0;
    const crosscheck::Verdict byOpenssl = crosscheck::openssl(s.cert, toSign, value, Form::Rs64);
    const crosscheck::Verdict bySmCrypto = crosscheck::smCrypto(s.cert, toSign, value, Form::Rs64);
    EXPECT_EQ(byOpenssl.valid, format == 4 || format == hybrid) << byOpenssl.detail;
    EXPECT_EQ(ours, bySmCrypto.valid) << bySmCrypto.detail;
    EXPECT_EQ(ours, format == 4);
    valid += ours ? 1 : 0;
  }
  EXPECT_EQ(valid, 1);
}

}  // namespace
