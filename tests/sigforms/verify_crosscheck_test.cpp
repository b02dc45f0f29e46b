// OES_Verify (the plug-in's own curve arithmetic) against the OpenSSL command
// line and sm-crypto on the same signatures: valid ones of fresh signers and
// the same with a changed octet in r, in s or in the signed content, and
// values out of range. The three must agree on each.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <string>

#include "crosscheck.h"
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

}  // namespace
