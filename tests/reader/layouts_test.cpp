// The signatures real documents carry, checked by oeshost verify --strict:
// GB/T 38540 (version 4) seal signatures and GM/T 0010 digital signatures,
// each valid in the forms producers write and, tampered, failing with the
// check that names what was changed. Fixtures from testpki, cross-checked
// with the OpenSSL command line.
#include <openssl/evp.h>

#include <cstdlib>
#include <optional>

#include "der.h"
#include "oeshost_env.h"
#include "testcms.h"

namespace readertest {
namespace {

// Entry names inside the package carry no leading slash, while the property path that gets signed
// does. That is why kProperty adds one to the same path.
const std::string kSigXml = std::string(kSign0) + "Signature.xml";
const std::string kValue = std::string(kSign0) + "SignedValue.dat";
const std::string kSealFile = std::string(kSign0) + "Seal.esl";
const std::string kProperty = "/" + kSigXml;

// Gives the octets of `md` over `data`. The buffer starts at the largest size that OpenSSL may
// need and is cut to the length it reports, so one helper serves SM3, SHA-1, SHA-256 and MD5.
Bytes digestWith(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

// The same elements, every constructed one with an indefinite length, as
// streaming PKCS#7 writers make them.
Bytes withIndefiniteLengths(const unsigned char* p, size_t len) {
  // Takes a run of elements lying side by side, not just one, so that it can call itself on the
  // content of a constructed element. For example, 30 03 02 01 05 becomes 30 80 02 01 05 00 00.
  // Certificates and signed attributes inside are rewritten too, although their signatures were
  // made over the DER form, so a checker has to return to DER before it verifies.
  std::vector<der::Element> els;
  EXPECT_TRUE(der::children(p, len, els));
  Bytes out;
  for (const der::Element& e : els) {
    // BER allows an indefinite length only on constructed elements, so a primitive one is copied
    // with its header as it stands.
    if (!e.constructed) {
      const Bytes whole = e.whole();
      out.insert(out.end(), whole.begin(), whole.end());
      continue;
    }
    // Only one identifier octet is kept, which is enough for tag numbers below 31. A longer tag
    // would be cut here.
    out.push_back(e.start[0]);
    out.push_back(0x80);
    const Bytes inner = withIndefiniteLengths(e.content, e.length);
    out.insert(out.end(), inner.begin(), inner.end());
    // End-of-contents octets, which close the element now that no length says where it stops.
    out.insert(out.end(), {0x00, 0x00});
  }
  return out;
}

// A wrapped SignedData `a` with the signer information of `b` added after
// its own: two signers of one value.
Bytes withSecondSigner(const Bytes& a, const Bytes& b) {
  // Walks down the wrapper: a sequence of exactly two elements, the second holding exactly one,
  // whose children are the fields of SignedData. The elements point into `wrapped`, so that buffer
  // must outlive them.
  auto signedData = [](const Bytes& wrapped, std::vector<der::Element>& outer, std::vector<der::Element>& sd) {
    der::Element top;
    std::vector<der::Element> inner;
    return der::first(wrapped, top) && der::children(top, outer) && outer.size() == 2 &&
           der::children(outer[1], inner) && inner.size() == 1 && der::children(inner[0], sd);
  };
  std::vector<der::Element> outerA, sdA, outerB, sdB, signersB;
  // The signer informations are the last field of SignedData, hence back().
  EXPECT_TRUE(signedData(a, outerA, sdA) && signedData(b, outerB, sdB) && der::children(sdB.back(), signersB));
  // A failed EXPECT does not stop the function, so this keeps back() and signersB[0] below from
  // being used on empty vectors.
  if (sdA.empty() || signersB.empty()) return {};
  // value() leaves out the set's own header, so the second signer can simply be appended and the
  // set built anew with the right length. The set is not sorted afterwards: the signer from `b`
  // stays second, which the case expecting "signer 2" in the detail counts on.
  Bytes signers = sdA.back().value(), body;
  const Bytes second = signersB[0].whole();
  signers.insert(signers.end(), second.begin(), second.end());
  // All fields but the last come from `a` unchanged. Nothing but the signer information is taken
  // from `b`, so `a` must already carry the second signer's certificate.
  for (size_t i = 0; i + 1 < sdA.size(); ++i) {
    const Bytes e = sdA[i].whole();
    body.insert(body.end(), e.begin(), e.end());
  }
  // The lengths changed, so every enclosing element is rebuilt from the inside out: the set, the
  // SignedData sequence, its explicit [0] and the outer sequence.
  const Bytes set = testpki::derElement(0x31, signers);
  body.insert(body.end(), set.begin(), set.end());
  Bytes outer = outerA[0].whole();
  const Bytes explicitSd = testpki::derElement(0xA0, testpki::derElement(0x30, body));
  outer.insert(outer.end(), explicitSd.begin(), explicitSd.end());
  return testpki::derElement(0x30, outer);
}

// The octets land behind the outermost element, where neither its length nor a signature covers
// them.
Bytes withOctetsAfter(Bytes value) {
  value.insert(value.end(), {0x00, 0x00});
  return value;
}

// One row of a table for runCases: the value to plant in the document and the verdict expected for
// it. Rows are written as brace lists, so the order of the members matters, and `says` comes last
// with a default so that rows may leave it out.
struct LayoutCase {
  std::string what;
  Bytes value;              // SignedValue.dat
  // nullopt keeps the Seal.esl that signing put into the document.
  std::optional<Bytes> seal;  // Seal.esl, when it changes
  const char* failedCheck;  // nullptr: valid; "" : cannot be checked
  std::string says = "";    // part of the failed check's detail, or of the reason
};

// Fixture that signs one document and keeps it as b.ofd. Tests then put hand-made signature values
// into copies of it, so the document around the value is a real one.
class LayoutTest : public OfdTest {
 protected:
  void SetUp() override {
    OfdTest::SetUp();
    sign("a.ofd", "b.ofd");
    // The values made in the tests are computed over exactly these octets. A test that changes
    // Signature.xml itself must sign the changed text instead.
    sigXml_ = entry("b.ofd", kSigXml);
  }

  // Plants each case in a copy of b.ofd, runs the verifier and compares exit code, status and
  // reason. A failed EXPECT lets the next case run, while the ASSERT on the copy leaves the
  // function and skips the rest.
  void runCases(const std::vector<LayoutCase>& cases, bool digital) {
    for (const LayoutCase& c : cases) {
      SCOPED_TRACE(c.what);
      // Each case starts from a fresh copy, so a seal or type changed by one case cannot reach the
      // next.
      ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
      change("t.ofd", kValue, [&](Bytes& b) { b = c.value; });
      if (c.seal) change("t.ofd", kSealFile, [&](Bytes& b) { b = *c.seal; });
      if (digital)
        change("t.ofd", "Doc_0/Signs/Signatures.xml", [](Bytes& b) {
          std::string t(b.begin(), b.end());
          // Turns the seal signature into a digital one in the signature list. The text sought is
          // 11 characters long; if it is absent, find returns npos and replace throws, so the case
          // cannot quietly run with the wrong type.
          t.replace(t.find("Type=\"Seal\""), 11, "Type=\"Sign\"");
          b.assign(t.begin(), t.end());
        });
      Outcome r = verify("t.ofd", true);
      QJsonObject sig = signature(r, 0);
      if (c.failedCheck == nullptr) {
        EXPECT_EQ(r.exit, 0) << r.out;
        EXPECT_EQ(s(sig["status"]), "valid") << r.out;
      } else if (*c.failedCheck == '\0') {
        // A value that cannot be checked also ends with exit code 1, so only the status tells it
        // from an invalid one.
        EXPECT_EQ(r.exit, 1) << r.out;
        EXPECT_EQ(s(sig["status"]), "unreadable") << r.out;
        EXPECT_NE(s(sig["reason"]).find(c.says), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.exit, 1) << r.out;
        EXPECT_EQ(s(sig["status"]), "invalid") << r.out;
        QJsonObject failed = check(sig, c.failedCheck);
        // The default of true makes a missing "ok" count as passed, so this fails when the named
        // check is absent from the output instead of taking that for a failure.
        EXPECT_FALSE(failed["ok"].toBool(true)) << r.out;
        EXPECT_NE(s(failed["detail"]).find(c.says), std::string::npos) << r.out;
        // The named check is the one reported first.
        EXPECT_EQ(s(sig["reason"]).rfind(c.failedCheck, 0), 0u) << r.out;
      }
    }
  }

  Bytes sigXml_;
};

// ---- GB/T 38540 ----

testpki::SealV4Spec sealSpec() { return support::sealV4Spec(); }
// Seals are signed with the maker's key, signatures with the signer's. Cases that swap the two
// rely on their being different keys.
Bytes seal(const testpki::SealV4Spec& spec) { return testpki::makeSignedSealV4(spec, pki().makerKey.get()); }

TEST_F(LayoutTest, V4SignaturesAsProducersWriteThemAndTampered) {
  // A signature specification that fits this document and the given seal. Each case starts from it
  // and changes one thing, so that a failure can be put down to that change.
  auto spec = [&](const Bytes& sealDer) {
    testpki::SignatureV4Spec s = support::signatureV4Spec(sealDer);
    s.dataHash.value = sm3(sigXml_);
    s.propertyInfo = kProperty;
    return s;
  };
  auto make = [&](const testpki::SignatureV4Spec& s) {
    return testpki::makeSignedSignatureV4(s, pki().signerKey.get());
  };
  const Bytes plainSeal = seal(sealSpec());

  std::vector<LayoutCase> cases;
  // The same seal goes into the signed value and into Seal.esl, since the two are compared. Cases
  // that build their own seal pass s.seal for the same reason.
  cases.push_back({"DER values", make(spec(plainSeal)), plainSeal, nullptr});
  {
    testpki::SealV4Spec ss = sealSpec();
    // Both signatures use the raw form: the maker's inside the seal here, and the signer's over
    // the whole value two lines below.
    ss.derValue = false;
    testpki::SignatureV4Spec s = spec(seal(ss));
    s.derValue = false;
    cases.push_back({"64-octet r||s values", make(s), s.seal, nullptr});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    ss.validStart = "20250101000000";  // no Z
    // Has to be read as the end of 2030. Taken with a four-digit year it would be year 3012, month
    // 31, which is no date.
    ss.validEnd = "301231235959Z";     // two-digit year in a GeneralizedTime
    testpki::SignatureV4Spec s = spec(seal(ss));
    // No zone is given here either. The validity runs from the start of 2025 to the end of 2030,
    // so the verdict does not hang on which zone a reader assumes.
    s.timeInfo = "20250601120000";
    cases.push_back({"GeneralizedTime without Z and with a two-digit year", make(s), s.seal, nullptr});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    ss.utcDates = true;
    // All of the seal's dates need two-digit years here, because utcDates changes the type they
    // are written in.
    ss.createDate = ss.validStart = "250101000000Z";
    ss.validEnd = "301231235959Z";
    testpki::SignatureV4Spec s = spec(seal(ss));
    s.utcTimeInfo = true;
    s.timeInfo = "250601120000Z";
    cases.push_back({"UTCTime dates", make(s), s.seal, nullptr});
  }
  // The digest's type may be a name in either case or the object identifier of SM3. For the names
  // other than sha1 and SHA256, and for the identifier, the digest is made with SM3.
  for (const char* type : {"SM3", "sm3", "sha1", "SHA256", "1.2.156.10197.1.401"}) {
    testpki::SealV4Spec ss = sealSpec();
    // Without certificates in the seal, the digest list is the only thing that can tie the signer
    // to it.
    ss.certs.clear();
    ss.useCertDigests = true;
    ss.certListType = 2;
    const std::string t = type;
    const EVP_MD* md = t == "sha1" ? EVP_sha1() : t == "SHA256" ? EVP_sha256() : EVP_sm3();
    // The first entry matches no certificate, so the holder is found only if the search goes on
    // past it.
    ss.certDigests = {{"SM3", Bytes(32, 1)}, {type, digestWith(md, pki().signerDer)}};
    testpki::SignatureV4Spec s = spec(seal(ss));
    cases.push_back({std::string("holder by ") + type + " digest", make(s), s.seal, nullptr});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    // Only the type number changes; the seal still lists its certificates and must be accepted by
    // them.
    ss.certListType = 3;
    testpki::SignatureV4Spec s = spec(seal(ss));
    cases.push_back({"certListType 3", make(s), s.seal, nullptr});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    ss.extDatas = std::vector<testpki::ExtDataSpec>{{"1.2.156.10197.6.1.4.1.1", 0, {0x04, 0x01, 0x41}}};
    // The first octet of a BIT STRING counts unused bits, which is 0 for a signature made of whole
    // octets. With 3 here and 5 in the signature below, the value must still be taken whole,
    // without masking or shifting its last octet.
    ss.signedValue.unusedBits = 3;
    testpki::SignatureV4Spec s = spec(seal(ss));
    s.signature.unusedBits = 5;
    cases.push_back({"extDatas with critical FALSE, non-zero unused bits", make(s), s.seal, nullptr});
  }

  // Tampered: each fails with the check that names it.
  {
    testpki::SignatureV4Spec s = spec(plainSeal);
    Bytes value = make(s);
    // The final letter l becomes a capital I, so the length stays the same. The property is now
    // wrong as well, but runCases wants "signed value" reported first, so this case also fixes the
    // order of the two checks.
    s.propertyInfo = "/Doc_0/Signs/Sign_0/Signature.xmI";
    Bytes changedTbs = testpki::encodeToSignV4(s);
    testpki::SignatureV4Spec signedSpec = spec(plainSeal);
    testpki::BitsSpec oldSig;
    // The signature is made over the unchanged toSign and then joined to the changed one.
    oldSig.value = testpki::signMessageAs(pki().signerKey.get(), testpki::encodeToSignV4(signedSpec), true);
    cases.push_back({"toSign changed after signing",
                     testpki::assembleSignatureV4(changedTbs, pki().signerDer, testpki::kSm2WithSm3, oldSig),
                     plainSeal, "signed value"});
  }
  {
    testpki::SignatureV4Spec s = spec(plainSeal);
    // The certificate in the value is still the signer's, so the maker's signature does not fit
    // its public key.
    cases.push_back({"signed by another key", testpki::makeSignedSignatureV4(s, pki().makerKey.get()), plainSeal,
                     "signed value"});
  }
  {
    testpki::SignatureV4Spec s = spec(plainSeal);
    // The wrong digest is properly signed, so the signature value itself holds and the failure can
    // come only from comparing the digest with Signature.xml.
    s.dataHash.value = sm3({'x'});
    cases.push_back({"digest of another Signature.xml", make(s), plainSeal, "signed digest",
                     "Signature.xml was changed after signing"});
  }
  {
    testpki::SignatureV4Spec s = spec(plainSeal);
    s.propertyInfo = "/Doc_0/Signs/Sign_9/Signature.xml";
    cases.push_back({"signed for another property", make(s), plainSeal, "document property"});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    Bytes good = seal(ss);
    // The key is the real maker's, but it signed something else. The seal then goes into a
    // correctly signed value and into Seal.esl, so that nothing besides the maker's signature is
    // wrong.
    ss.signedValue.value = testpki::signMessageAs(pki().makerKey.get(), {'x'}, true);
    Bytes forged = testpki::encodeSealV4(ss);
    testpki::SignatureV4Spec s = spec(forged);
    cases.push_back({"maker signature over other content", make(s), forged, "seal maker's signature"});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    // The seal lists only the second certificate, while the value is signed under the first.
    ss.certs = {pki().signer2Der};
    testpki::SignatureV4Spec s = spec(seal(ss));
    cases.push_back({"signer not a holder", make(s), s.seal, "seal holder"});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    ss.certs.clear();
    ss.useCertDigests = true;
    // The digest is the right one for the signer's certificate, so the case fails for its type
    // alone.
    ss.certDigests = {{"MD5", digestWith(EVP_md5(), pki().signerDer)}};
    testpki::SignatureV4Spec s = spec(seal(ss));
    cases.push_back({"holder digest of an unknown type", make(s), s.seal, "seal holder", "unknown type: MD5"});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    ss.validEnd = "20250301000000Z";
    testpki::SignatureV4Spec s = spec(seal(ss));
    cases.push_back({"seal expired at signing", make(s), s.seal, "seal validity", "outside the seal's validity"});
  }
  {
    testpki::SealV4Spec ss = sealSpec();
    // Signing took place at 12:00:00, so a start at 12:00:01 shows that the times are compared to
    // the second.
    ss.validStart = "20250601120001Z";
    testpki::SignatureV4Spec s = spec(seal(ss));
    cases.push_back({"seal valid one second after signing", make(s), s.seal, "seal validity"});
  }
  // Both seals are correctly signed by the maker and differ in their name, so only comparing the
  // file with the seal in the value can tell them apart.
  cases.push_back({"Seal.esl another seal", make(spec(plainSeal)), seal([] {
                     testpki::SealV4Spec ss = sealSpec();
                     ss.name = "别的章";
                     return ss;
                   }()),
                   "seal file"});
  {
    // A damaged V4 value: toSign cut to three elements.
    Bytes value = {0x30, 0x10, 0x30, 0x06, 0x02, 0x01, 0x04, 0x04, 0x01, 0x00,
                   0x04, 0x00, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00};
    // The reason must name the format: a value too damaged to check is still to be recognised as
    // version 4, not reported as something unknown.
    cases.push_back({"damaged", value, std::nullopt, "", "damaged GB/T 38540"});
  }
  runCases(cases, false);
}

// The V4 value in the document, taken apart by element: the OpenSSL command
// line and oeshost agree on it, intact and with one octet of toSign changed.
TEST_F(LayoutTest, V4SignatureVerdictAgreesWithTheOpenSslCommandLine) {
  testpki::SignatureV4Spec s = support::signatureV4Spec();
  s.dataHash.value = sm3(sigXml_);
  s.propertyInfo = kProperty;
  const Bytes value = testpki::makeSignedSignatureV4(s, pki().signerKey.get());
  writeFile(path("cert.der"), pki().signerDer);
  ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + path("cert.der") + " -pubkey -noout > " + path("pub.pem"))
                            .c_str()),
            0);
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "toSign changed" : "as signed");
    Bytes stored = value;
    der::Element top;
    std::vector<der::Element> els;
    // The element's offset in the buffer plus its total length, less one, is its last octet.
    // Flipping the lowest bit turns the l of ".xml" into m; no length changes, so the value still
    // parses and only the signature can notice.
    ASSERT_TRUE(der::first(stored, top) && der::children(top, els) && els.size() == 4);
    // The last octet of toSign, a letter of propertyInfo.
    if (tampered) stored[static_cast<size_t>(els[0].start - stored.data()) + els[0].total() - 1] ^= 0x01;
    ASSERT_TRUE(der::first(stored, top) && der::children(top, els));
    Bytes sigValue;
    // The command line wants the bare signature, so it is taken out of the BIT STRING first.
    ASSERT_TRUE(der::bits(els[3], sigValue));
    writeFile(path("tbs"), els[0].whole());
    writeFile(path("sig"), sigValue);
    // SM2 hashes the signer's identifier and public key ahead of the message. With -rawin the
    // command does that itself, and distid must be the identifier used when signing, or a good
    // signature would fail too.
    const std::string cmd = "openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
                            path("pub.pem") + " -in " + path("tbs") + " -sigfile " + path("sig") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()) == 0, !tampered);

    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    change("t.ofd", kValue, [&](Bytes& b) { b = stored; });
    // The seal in the new value is not the one the document was signed with, so Seal.esl has to
    // follow or the intact run would fail as well.
    change("t.ofd", kSealFile, [&](Bytes& b) { b = s.seal; });
    Outcome r = verify("t.ofd", true);
    EXPECT_EQ(r.exit, tampered ? 1 : 0) << r.out;
    EXPECT_EQ(check(signature(r, 0), "signed value")["ok"].toBool(), !tampered) << r.out;
  }
  // The seal's picture comes out of the V4 seal.
  change("b.ofd", kValue, [&](Bytes& b) { b = value; });
  // b.ofd itself is changed this time, which is fine because SetUp makes a new one for each test.
  change("b.ofd", kSealFile, [&](Bytes& b) { b = s.seal; });
  Outcome pictures = run({"verify", path("b.ofd"), "--pictures", dir_});
  EXPECT_EQ(pictures.exit, 0) << pictures.out << pictures.err;
  EXPECT_EQ(readFile(path("seal_1.png")), pki().picture);
}

// ---- GM/T 0010 ----

TEST_F(LayoutTest, DigitalSignaturesAsProducersWriteThemAndTampered) {
  // Builds a detached SignedData over Signature.xml under the signer's certificate, after `edit`
  // has changed what the case is about. The key is passed apart from the certificate, so a case
  // can sign with one that does not belong to it.
  auto cms = [&](const std::function<void(testpki::CmsSpec&)>& edit, EVP_PKEY* key = nullptr) {
    testpki::CmsSpec spec;
    spec.content = sigXml_;
    spec.detached = true;
    spec.signerCert = pki().signerDer;
    edit(spec);
    return testpki::makeSignedData(spec, key != nullptr ? key : pki().signerKey.get()).der;
  };
  const Bytes digest = sm3(sigXml_);
  std::vector<LayoutCase> cases = {
      {"signed attributes, detached", cms([](testpki::CmsSpec&) {}), std::nullopt, nullptr},
      {"signed attributes, with Signature.xml as content", cms([](testpki::CmsSpec& s) { s.detached = false; }),
       std::nullopt, nullptr},
      {"signed attributes, with its digest as content",
       cms([&](testpki::CmsSpec& s) {
         s.detached = false;
         // The messageDigest attribute covers the content, which is already a digest here, so it
         // holds the SM3 of the SM3 of Signature.xml. Comparing it with the file's digest alone
         // would refuse this form.
         s.content = digest;
       }),
       std::nullopt, nullptr},
      {"no signed attributes, its digest as content",
       cms([&](testpki::CmsSpec& s) {
         s.detached = false;
         s.signedAttributes = false;
         s.content = digest;
       }),
       std::nullopt, nullptr},
      {"no signed attributes, detached Signature.xml",
       cms([](testpki::CmsSpec& s) { s.signedAttributes = false; }), std::nullopt, nullptr},
      {"no signed attributes, detached digest",
       cms([&](testpki::CmsSpec& s) {
         s.signedAttributes = false;
         // Nothing in a detached value without attributes says whether the file or its digest was
         // signed. This case and the one before it are both valid, so either reading must be
         // accepted.
         s.content = digest;
       }),
       std::nullopt, nullptr},
      {"bare SignedData, PKCS#7 types", cms([](testpki::CmsSpec& s) {
         // Leaves out the outer content type and its [0], so the value starts directly with the
         // SignedData sequence.
         s.wrapped = false;
         s.contentType = testpki::kPkcs7Data;
       }),
       std::nullopt, nullptr},
      {"wrapped in PKCS#7 SignedData, r||s value, SM2 with SM3", cms([](testpki::CmsSpec& s) {
         s.outerType = testpki::kPkcs7SignedData;
         s.rawSignature = true;
         s.signatureAlgorithm = testpki::kSm2WithSm3;
         s.signingTime = "20250601120000Z";
       }),
       std::nullopt, nullptr},
      {"BER with indefinite lengths, signed attributes",
       [&] {
         const Bytes d = cms([](testpki::CmsSpec& s) { s.detached = false; });
         return withIndefiniteLengths(d.data(), d.size());
       }(),
       std::nullopt, nullptr},
      {"BER with indefinite lengths, no signed attributes",
       [&] {
         const Bytes d = cms([&](testpki::CmsSpec& s) {
           s.detached = false;
           s.signedAttributes = false;
           s.content = digest;
         });
         return withIndefiniteLengths(d.data(), d.size());
       }(),
       std::nullopt, nullptr},
      // Tampered.
      {"BER with indefinite lengths, signed for another Signature.xml",
       [&] {
         const Bytes d = cms([](testpki::CmsSpec& s) { s.content = {'x'}; });
         return withIndefiniteLengths(d.data(), d.size());
       }(),
       std::nullopt, "signed digest"},
      {"signed for another Signature.xml", cms([](testpki::CmsSpec& s) { s.content = {'x'}; }), std::nullopt,
       "signed digest", "Signature.xml was changed after signing"},
      {"no signed attributes, detached, another file",
       cms([](testpki::CmsSpec& s) {
         // Without signed attributes the value stores no digest to compare, so a different file
         // can show only as a signature that does not verify. That is why "signed value" is
         // expected here and "signed digest" above.
         s.signedAttributes = false;
         s.content = {'x'};
       }),
       std::nullopt, "signed value"},
      {"signed by another key", cms([](testpki::CmsSpec&) {}, pki().makerKey.get()), std::nullopt, "signed value"},
      {"messageDigest unlike the content",
       cms([&](testpki::CmsSpec& s) {
         // The attribute matches Signature.xml, yet the content beside it is something else.
         // Comparing the attribute with the file would find nothing wrong; it must also be
         // compared with the content.
         s.detached = false;
         s.content = {'x'};
         s.messageDigest = digest;
       }),
       std::nullopt, "signed value"},
      {"signer's certificate left out", cms([](testpki::CmsSpec& s) { s.embedSignerCert = false; }), std::nullopt,
       "", "carries no signer's certificate"},
      {"bare signature value", testpki::signMessage(pki().signerKey.get(), digest), std::nullopt, "",
       "nobody can check it from the document alone"},
  };
  // Two signers, the second with its own certificate: every one must hold,
  // whoever checks them, and unsigned octets after the value are refused
  // rather than read past.
  auto twoSigners = [&](bool signedAttributes, EVP_PKEY* secondKey) {
    const Bytes first = cms([&](testpki::CmsSpec& s) {
      s.signedAttributes = signedAttributes;
      // withSecondSigner takes only the signer information from the other value, so the second
      // certificate has to travel in this one.
      s.extraCerts = {pki().signer2Der};
    });
    const Bytes second = cms(
        [&](testpki::CmsSpec& s) {
          s.signedAttributes = signedAttributes;
          s.signerCert = pki().signer2Der;
        },
        secondKey);
    return withSecondSigner(first, second);
  };
  // The valid cases sign with this key under the second certificate too, so both certificates must
  // hold the same public key. The maker's key fits neither.
  EVP_PKEY* signer = pki().signerKey.get();
  EVP_PKEY* forger = pki().makerKey.get();
  cases.push_back({"two signers", twoSigners(true, signer), std::nullopt, nullptr});
  cases.push_back({"two signers without signed attributes", twoSigners(false, signer), std::nullopt, nullptr});
  cases.push_back({"two signers, the second failing", twoSigners(true, forger), std::nullopt, "signed value"});
  // Compare the case above, which is "invalid": with octets behind the value the verdict becomes
  // "unreadable", so they must be noticed before the failing signer is reported.
  cases.push_back({"two signers, the second failing, two octets after them", withOctetsAfter(twoSigners(true, forger)),
                   std::nullopt, "", "octets after the signed data"});
  cases.push_back({"one signer, two octets after it", withOctetsAfter(cms([](testpki::CmsSpec&) {})), std::nullopt, "",
                   "octets after the signed data"});
  // The plug-in's rules hold where the reader checks alone: it refuses what the plug-in refuses.
  cases.push_back({"without signed attributes, content type not data", cms([](testpki::CmsSpec& s) {
                     // CMS allows signed attributes to be left out only when the content type is
                     // data.
                     s.signedAttributes = false;
                     s.contentType = testpki::kPkcs7SignedData;
                   }),
                   std::nullopt, "", "content type 1.2.840.113549.1.7.2 is not data"});
  // The first signer holds, so the detail has to name the second one rather than the value as a
  // whole.
  cases.push_back({"two signers without signed attributes, the second failing", twoSigners(false, forger),
                   std::nullopt, "signed value", "signer 2's signature value does not verify"});
  runCases(cases, true);
}

// Where the reader checks a value alone, the verdict says so; where the
// plug-in gave it, it does not.
TEST_F(LayoutTest, ValueCheckedByTheReaderAloneIsSaidSoInTheVerdict) {
  for (bool signedAttributes : {false, true}) {
    SCOPED_TRACE(signedAttributes ? "signed attributes: the plug-in checks it" : "detached, no signed attributes");
    testpki::CmsSpec spec;
    spec.content = sigXml_;
    spec.detached = true;
    spec.signedAttributes = signedAttributes;
    spec.signerCert = pki().signerDer;
    // Unlike the digital cases in runCases, Signatures.xml keeps Type="Seal" here, and the run is
    // expected to succeed all the same.
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    change("t.ofd", kValue, [&](Bytes& b) { b = testpki::makeSignedData(spec, pki().signerKey.get()).der; });
    Outcome r = verify("t.ofd", false);
    EXPECT_EQ(r.exit, 0) << r.out;
    Outcome human = run({"verify", path("t.ofd")});
    const std::string said = "VALID (checked by the reader alone: the plug-in cannot read this layout)";
    // Both outputs are looked at each way, the JSON note and the line for people, so that neither
    // can claim or drop the remark on its own.
    if (signedAttributes) {
      EXPECT_FALSE(signature(r, 0).contains("note")) << r.out;
      EXPECT_EQ(human.out.find(said), std::string::npos) << human.out;
    } else {
      EXPECT_EQ(s(signature(r, 0)["note"]), "checked by the reader alone: the plug-in cannot read this layout");
      EXPECT_NE(human.out.find(said), std::string::npos) << human.out;
    }
  }
}

TEST_F(LayoutTest, ReferencesNamingSm3AsTextAreChecked) {
  for (const char* method : {"SM3", "sm3"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    // The method is named inside Signature.xml, so the text is changed first and then signed anew.
    // Both entries must be replaced together, or the old value would fail on the changed file.
    Bytes xml = sigXml_;
    std::string t(xml.begin(), xml.end());
    const std::string from = "CheckMethod=\"1.2.156.10197.1.401\"";
    // Replaces the first such attribute; if the document stops writing it this way, replace throws
    // and the test fails.
    t.replace(t.find(from), from.size(), std::string("CheckMethod=\"") + method + "\"");
    xml.assign(t.begin(), t.end());
    testpki::CmsSpec spec;
    spec.content = xml;
    spec.detached = true;
    spec.signerCert = pki().signerDer;
    const Bytes value = testpki::makeSignedData(spec, pki().signerKey.get()).der;
    change("t.ofd", kSigXml, [&](Bytes& b) { b = xml; });
    change("t.ofd", kValue, [&](Bytes& b) { b = value; });
    Outcome r = verify("t.ofd", true);
    EXPECT_EQ(r.exit, 0) << r.out;
    // Exit code 0 alone would not show that the reference was looked at, so its own check must be
    // there and have passed.
    EXPECT_TRUE(check(signature(r, 0), "reference /Doc_0/Pages/Page_0/Content.xml")["ok"].toBool()) << r.out;
  }
}

}  // namespace
}  // namespace readertest

namespace readertest {
namespace {

// V1 seals in the wild carry extDatas in their seal information, also with
// critical written out as FALSE; the V1 checks read them as before.
TEST_F(LayoutTest, V1SealsWithExtDatasPassStrict) {
  // With -1 the critical field is left out of the extension, with 0 it is written out as FALSE.
  for (int critical : {-1, 0}) {
    SCOPED_TRACE(critical);
    testpki::SealSpec spec = support::sealSpec();
    spec.extDatas = std::vector<testpki::ExtDataSpec>{{"1.2.156.10197.6.1.4.1.1", critical, {0x04, 0x01, 0x41}}};
    const Bytes sealDer = testpki::makeSignedSeal(spec, pki().makerKey.get());
    testpki::SignatureSpec sig;
    sig.seal = sealDer;
    sig.timeInfo = "260601120000Z";
    sig.dataHash = sm3(sigXml_);
    sig.propertyInfo = kProperty;
    sig.cert = pki().signerDer;
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    change("t.ofd", kValue, [&](Bytes& b) { b = testpki::makeSignedSignature(sig, pki().signerKey.get()); });
    // Seal.esl must hold the same seal as the value, as in the version 4 cases.
    change("t.ofd", kSealFile, [&](Bytes& b) { b = sealDer; });
    Outcome r = verify("t.ofd", true);
    EXPECT_EQ(r.exit, 0) << r.out;
    // The extDatas lie within what the maker signed, so this check holds only if they are kept,
    // octet for octet, when the signed part is taken from the seal.
    EXPECT_TRUE(check(signature(r, 0), "seal maker's signature")["ok"].toBool()) << r.out;
  }
}

}  // namespace
}  // namespace readertest
