// Digital signatures: GM/T 0010 SignedData made with testpki, verified and
// read through the exports of the built plug-in (the failing check named by
// the verifier itself), cross-checked with the OpenSSL command line.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "digitalsig.h"
#include "plugin.h"
#include "support.h"
#include "testcms.h"

namespace {

using digitalsig::Result;
using testpki::Bytes;
using testpki::CmsSpec;

// Where `needle` first occurs in `hay`; aborts the test when it does not.
size_t find(const Bytes& hay, const Bytes& needle) {
  // A miss records a non-fatal failure and returns 0, so the caller goes on with offset 0 instead
  // of a position past the end. The first match wins, so a pattern must not also occur earlier in
  // the DER than the place a test means to change.
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  EXPECT_NE(it, hay.end()) << "pattern not in the DER";
  return it == hay.end() ? 0 : static_cast<size_t>(it - hay.begin());
}

// Takes the octets by value, so the caller's original stays intact and can be damaged again in
// another way. An offset past the end returns the copy unchanged.
Bytes flip(Bytes der, size_t at, unsigned char mask = 0x01) {
  if (at < der.size()) der[at] ^= mask;
  return der;
}

// Content in the layout real documents sign: the digest of Signature.xml.
const Bytes& signatureXml() {
  static const Bytes xml = support::bytes("<?xml version=\"1.0\"?><ofd:Signature>...</ofd:Signature>");
  return xml;
}

// The starting point the tests vary: the certificate set here belongs to the key make() signs
// with, so an unmodified spec gives a signature that verifies.
CmsSpec baseSpec() {
  CmsSpec s;
  s.content = signatureXml();
  s.signerCert = support::pki().signerDer;
  return s;
}

// Signs with the signer's key whatever certificate the spec names. That is how a test can pair a
// signature with a certificate of another key.
testpki::CmsSignedData make(const CmsSpec& spec) {
  testpki::CmsSignedData d = testpki::makeSignedData(spec, support::pki().signerKey.get());
  EXPECT_FALSE(d.der.empty());
  return d;
}

// Gives two views of one input: verify() goes through the loaded plug-in and returns its numeric
// code, while named() calls the verifier directly and returns the Result. Several Results share a
// code, so tests that need the exact check compare both.
class DigitalSig : public ::testing::Test {
 protected:
  // Must stay declared ahead of the two function pointers: members are initialised in declaration
  // order, and their initialisers look the exports up in it.
  PluginLibrary lib;
  decltype(&::OES_GetSignInfo) signInfoFn = OES_FN(lib, OES_GetSignInfo);
  decltype(&::OES_GetSignImage) signImageFn = OES_FN(lib, OES_GetSignImage);

  // A fatal failure here keeps GoogleTest from running the test body, so the tests may call
  // through the pointers without checking them again.
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    ASSERT_NE(signInfoFn, nullptr);
    ASSERT_NE(signImageFn, nullptr);
  }
  int verify(const Bytes& der) { return support::verify(lib, der); }
  static Result named(const Bytes& der) { return digitalsig::verify(der.data(), der.size()); }
};

TEST_F(DigitalSig, EveryLayoutProducersWriteVerifies) {
  // Six two-way choices give 64 combinations. Skipping detached without attributes drops a
  // quarter, 16, and leaves 48 that must verify by both routes.
  int cases = 0;
  for (bool wrapped : {true, false})
    for (bool attrs : {true, false})
      for (bool detached : {false, true})
        for (const char* contentType : {testpki::kGmData, testpki::kPkcs7Data})
          for (const char* alg : {testpki::kSm2Sign, testpki::kSm2WithSm3})
            for (bool raw : {false, true}) {
              if (detached && !attrs) continue;  // nothing to check against; below
              CmsSpec s = baseSpec();
              s.wrapped = wrapped;
              s.signedAttributes = attrs;
              s.detached = detached;
              s.contentType = contentType;
              s.signatureAlgorithm = alg;
              s.rawSignature = raw;
              // Keeps the two type identifiers in step: PKCS#7 data inside the wrapped form goes
              // with the PKCS#7 outer type, and the remaining combinations keep the spec's
              // default.
              if (wrapped && std::string(contentType) == testpki::kPkcs7Data) s.outerType = testpki::kPkcs7SignedData;
              const Bytes der = make(s).der;
              const std::string what = std::string(wrapped ? "wrapped" : "bare") + (attrs ? " attrs" : " no-attrs") +
                                       (detached ? " detached " : " content ") + contentType + " " + alg +
                                       (raw ? " r||s" : " DER");
              EXPECT_EQ(verify(der), 0) << what;
              EXPECT_EQ(named(der), Result::Valid) << what;
              ++cases;
            }
  EXPECT_GT(cases, 0);
}

TEST_F(DigitalSig, ValueAsGeneralizedTimeAndWithoutSigningTimeVerify) {
  for (const std::string& t : {std::string("20250601120000Z"), std::string()}) {
    CmsSpec s = baseSpec();
    s.signingTime = t;
    EXPECT_EQ(verify(make(s).der), 0) << t;
  }
}

// A detached SignedData without signed attributes signs octets it does not
// carry: the plug-in alone cannot check it; with the content given it can.
TEST_F(DigitalSig, DetachedWithoutAttributesNeedsTheContent) {
  CmsSpec s = baseSpec();
  s.detached = true;
  s.signedAttributes = false;
  const Bytes der = make(s).der;
  // The plug-in reports 4370 here, the same code it gives for malformed input; the Result alone
  // tells the two apart.
  EXPECT_EQ(verify(der), 4370);
  EXPECT_EQ(named(der), Result::ContentMissing);
  const Bytes& xml = signatureXml();
  EXPECT_EQ(digitalsig::verify(der.data(), der.size(), xml.data(), xml.size()), Result::Valid);
  // With no attributes the signature covers the content directly, so one changed octet shows up as
  // a bad signature and not as a digest mismatch.
  const Bytes other = flip(xml, 3);
  EXPECT_EQ(digitalsig::verify(der.data(), der.size(), other.data(), other.size()), Result::BadSignature);
}

TEST_F(DigitalSig, DetachedWithAttributesChecksGivenContent) {
  CmsSpec s = baseSpec();
  s.detached = true;
  const Bytes der = make(s).der;
  const Bytes& xml = signatureXml();
  EXPECT_EQ(digitalsig::verify(der.data(), der.size(), xml.data(), xml.size()), Result::Valid);
  // The signed attributes are untouched and their signature still holds. What fails is the
  // comparison of their messageDigest with the content passed in, hence another Result than in the
  // test without attributes.
  const Bytes other = flip(xml, 0);
  EXPECT_EQ(digitalsig::verify(der.data(), der.size(), other.data(), other.size()), Result::DigestMismatch);
}

// One damaged input with both expected answers: code is what the plug-in's export returns, result
// is what the verifier names.
struct Tampered {
  const char* name;
  Bytes der;
  int code;
  Result result;
};

TEST_F(DigitalSig, TamperedVariantsFailWithTheNamedCheck) {
  const support::Pki& pki = support::pki();
  const testpki::CmsSignedData good = make(baseSpec());
  CmsSpec noAttrsSpec = baseSpec();
  noAttrsSpec.signedAttributes = false;
  const testpki::CmsSignedData noAttrs = make(noAttrsSpec);
  const Bytes& xml = signatureXml();

  // The attributes are signed after this digest is put in, so the signature itself is good and the
  // comparison with the content is what has to fail.
  CmsSpec wrongDigest = baseSpec();
  wrongDigest.messageDigest = testpki::sm3(support::bytes("another document"));
  CmsSpec wrongCert = baseSpec();  // names and embeds the maker's certificate, signed by the signer
  wrongCert.signerCert = pki.makerDer;
  CmsSpec notEmbedded = baseSpec();  // only a certificate with the same key but another serial is there
  notEmbedded.embedSignerCert = false;
  notEmbedded.extraCerts = {pki.signer2Der};
  CmsSpec ecdsa = baseSpec();
  ecdsa.signatureAlgorithm = "1.2.840.10045.4.3.2";
  CmsSpec enveloped = baseSpec();
  enveloped.outerType = "1.2.156.10197.6.1.4.2.3";
  CmsSpec otherContentType = baseSpec();
  otherContentType.contentType = testpki::kGmSignedData;

  const Bytes digestValue = testpki::sm3(xml);
  // The whole DER element: tag, length 9 and nine content octets, so index 10 is the last one.
  // Flipping it with mask 0x03 turns 0x04 into 0x07, which leaves a well-formed identifier of a
  // different attribute.
  const Bytes mdOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
  // The case below flips index 1, turning the '5' of the year into '4'. The time stays well
  // formed, so the signature over the attributes is what catches it.
  const Bytes timeText = support::bytes("250601120000Z");
  Bytes trailing = good.der;
  trailing.push_back(0x00);
  const Bytes truncated(good.der.begin(), good.der.end() - 1);
  const size_t sigAt = find(good.der, good.signature);

  // The expected Results also fix the order of the checks. A renamed messageDigest breaks the
  // signature too, yet NoMessageDigest is named, so its presence is tested first. An altered
  // digest value matches neither signature nor content, yet BadSignature is named, so the
  // signature is judged before the digest is compared. Reordering the verifier would change these
  // answers.
  const Tampered cases[] = {
      {"content changed", flip(good.der, find(good.der, xml) + 5), 4386, Result::DigestMismatch},
      {"content changed, no attributes", flip(noAttrs.der, find(noAttrs.der, xml) + 5), 4386, Result::BadSignature},
      {"messageDigest changed after signing", flip(good.der, find(good.der, digestValue) + 31), 4386,
       Result::BadSignature},
      {"messageDigest signed but not the content's", make(wrongDigest).der, 4386, Result::DigestMismatch},
      {"signingTime changed", flip(good.der, find(good.der, timeText) + 1), 4386, Result::BadSignature},
      {"messageDigest attribute renamed", flip(good.der, find(good.der, mdOid) + 10, 0x03), 4386,
       Result::NoMessageDigest},
      {"certificate of another key", make(wrongCert).der, 4386, Result::BadSignature},
      {"signer's certificate not embedded", make(notEmbedded).der, 4386, Result::NoSignerCertificate},
      {"signature octet flipped", flip(good.der, sigAt + good.signature.size() - 3), 4386, Result::BadSignature},
      {"signature octet flipped, no attributes", flip(noAttrs.der, find(noAttrs.der, noAttrs.signature) + 20), 4386,
       Result::BadSignature},
      {"ECDSA signature algorithm", make(ecdsa).der, 4375, Result::UnsupportedAlgorithm},
      {"trailing octet", trailing, 4370, Result::Malformed},
      {"cut short", truncated, 4370, Result::Malformed},
      {"enveloped data type", make(enveloped).der, 4370, Result::Malformed},
      {"content type not data", make(otherContentType).der, 4370, Result::Malformed},
  };
  // The undamaged input has to pass first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_EQ(verify(good.der), 0);
  for (const Tampered& c : cases) {
    EXPECT_EQ(verify(c.der), c.code) << c.name;
    EXPECT_EQ(named(c.der), c.result) << c.name << ": " << digitalsig::describe(named(c.der));
  }
}

TEST_F(DigitalSig, CutAtEveryLengthIsRefused) {
  const Bytes der = make(baseSpec()).der;
  // Tries lengths 1, 8, 15 and so on, a step of seven that keeps the run short while cutting
  // inside headers as well as values.
  for (size_t n = 1; n < der.size(); n += 7) {
    const Bytes cut(der.begin(), der.begin() + static_cast<long>(n));
    EXPECT_EQ(verify(cut), 4370) << n;
  }
}

// The same elements with every constructed one in indefinite-length form.
Bytes toIndefinite(const Bytes& der, size_t& pos, size_t end) {
  // Walks the elements between pos and end, and pos is shared with the recursive calls. For
  // example, 30 03 02 01 05 becomes 30 80 02 01 05 00 00: the constructed element gets length
  // octet 80 and two closing zeros, the primitive one is kept. Tags are read as a single octet, so
  // the input must not use multi-octet tags.
  Bytes out;
  while (pos + 2 <= end) {
    const unsigned char tag = der[pos++];
    size_t len = der[pos++];
    // Long form: the low seven bits count the length octets that follow. 82 01 2C means two of
    // them, giving 0x01 * 256 + 0x2C = 300.
    if (len & 0x80) {
      size_t n = len & 0x7F;
      for (len = 0; n > 0 && pos < end; --n) len = (len << 8) | der[pos++];
    }
    // Clamped so that a length reaching beyond the enclosing element cannot lead the copy past it.
    const size_t stop = std::min(pos + len, end);
    // Bit 0x20 marks a constructed element. Primitive ones must keep a definite length, since BER
    // allows the indefinite form for constructed encodings alone.
    if (tag & 0x20) {
      out.push_back(tag);
      out.push_back(0x80);
      const Bytes inner = toIndefinite(der, pos, stop);
      out.insert(out.end(), inner.begin(), inner.end());
      out.push_back(0x00);
      out.push_back(0x00);
    } else {
      const Bytes content(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(stop));
      const Bytes e = testpki::derElement(tag, content);
      out.insert(out.end(), e.begin(), e.end());
    }
    // Needed for primitive elements, whose content was copied without moving pos.
    pos = stop;
  }
  return out;
}

// BER with indefinite lengths throughout: the signed attributes cannot be
// taken as stored and are encoded again in the order stored.
TEST_F(DigitalSig, IndefiniteLengthsVerify) {
  for (bool attrs : {true, false}) {
    CmsSpec s = baseSpec();
    s.signedAttributes = attrs;
    const Bytes der = make(s).der;
    size_t pos = 0;
    const Bytes ber = toIndefinite(der, pos, der.size());
    // Guards against a conversion that changed nothing, which would make this a repeat of the DER
    // test.
    ASSERT_NE(ber, der);
    EXPECT_EQ(verify(ber), 0) << attrs;
    const Bytes& xml = signatureXml();
    // The content can still be found in one piece because primitive values are copied whole. The
    // named check depends on the layout just as it does for DER.
    EXPECT_EQ(named(flip(ber, find(ber, xml) + 2)), attrs ? Result::DigestMismatch : Result::BadSignature) << attrs;
  }
}

// The electronic signatures of the plug-in itself are not taken for SignedData.
TEST_F(DigitalSig, ElectronicSignaturesKeepTheirPath) {
  const Bytes v1 = support::sampleSignature();
  EXPECT_FALSE(signeddata::looksLikeSignedData(v1.data(), v1.size()));
  EXPECT_EQ(verify(v1), 0);
  const Bytes der = make(baseSpec()).der;
  EXPECT_TRUE(signeddata::looksLikeSignedData(der.data(), der.size()));
}

// Refused input leaves OpenSSL's error queue of the host as it was.
TEST_F(DigitalSig, ErrorQueueIsLeftAsFound) {
  const testpki::CmsSignedData d = make(baseSpec());
  Bytes trailing = d.der;
  trailing.push_back(0x30);
  ERR_clear_error();
  // Plants a marker as the sole entry. If the calls cleared the queue, the first read at the end
  // would not return it; if they left an error behind, the second read would not be 0.
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long mine = ERR_peek_last_error();
  // Covers three outcomes: refused while parsing, refused at the signature, and accepted.
  for (const Bytes& der : {trailing, flip(d.der, find(d.der, d.signature) + 10), d.der}) {
    verify(der);
    int pictureLen = 0, width = 0, height = 0;
    signImageFn(der.data(), static_cast<int>(der.size()), 0, nullptr, &pictureLen, &width, &height);
  }
  EXPECT_EQ(ERR_get_error(), mine);
  EXPECT_EQ(ERR_get_error(), 0u);
}

struct SignInfo {
  int rc = -1;
  long long version = -1;
  Bytes seal, time, dataHash, property, cert, method, signature;
};

// Calls the export twice, as its callers do: null buffers first to learn the lengths, then buffers
// of exactly those sizes. A failure in the first call returns early, before the lengths are used,
// as they may still be -1.
SignInfo readSignInfo(decltype(&::OES_GetSignInfo) fn, const Bytes& der) {
  SignInfo out;
  int versionLen = 0, sealLen = -1, timeLen = -1, hashLen = -1, propLen = -1, certLen = -1, methodLen = -1,
      sigLen = -1;
  const int n = static_cast<int>(der.size());
  out.rc = fn(der.data(), n, nullptr, &versionLen, nullptr, &sealLen, nullptr, &timeLen, nullptr, &hashLen, nullptr,
              &propLen, nullptr, &certLen, nullptr, &methodLen, nullptr, &sigLen);
  if (out.rc != 0) return out;
  EXPECT_EQ(versionLen, 8);
  out.seal.resize(static_cast<size_t>(sealLen));
  out.time.resize(static_cast<size_t>(timeLen));
  out.dataHash.resize(static_cast<size_t>(hashLen));
  out.property.resize(static_cast<size_t>(propLen));
  out.cert.resize(static_cast<size_t>(certLen));
  out.method.resize(static_cast<size_t>(methodLen));
  out.signature.resize(static_cast<size_t>(sigLen));
  out.rc = fn(der.data(), n, &out.version, &versionLen, out.seal.data(), &sealLen, out.time.data(), &timeLen,
              out.dataHash.data(), &hashLen, out.property.data(), &propLen, out.cert.data(), &certLen,
              out.method.data(), &methodLen, out.signature.data(), &sigLen);
  return out;
}

TEST_F(DigitalSig, SignInfoGivesWhatHasACounterpart) {
  const support::Pki& pki = support::pki();
  // Whatever the layout, the digest handed out is that of Signature.xml.
  struct Case {
    const char* name;
    bool attrs;
    bool detached;
    bool contentIsDigest;
    std::string time;
    const char* alg;
  } cases[] = {
      {"attributes, the file as content", true, false, false, "250601120000Z", testpki::kSm2Sign},
      {"attributes, its digest as content", true, false, true, "250601120000Z", testpki::kSm2Sign},
      {"attributes, detached, GeneralizedTime", true, true, false, "20250601120000Z", testpki::kSm2WithSm3},
      {"no attributes, its digest as content", false, false, true, "", testpki::kSm2Sign},
      {"no attributes, the file as content", false, false, false, "", testpki::kSm2WithSm3},
  };
  for (const Case& c : cases) {
    CmsSpec s = baseSpec();
    s.signedAttributes = c.attrs;
    s.detached = c.detached;
    s.signingTime = c.time;
    s.signatureAlgorithm = c.alg;
    // The content is now the 32-octet digest itself. The expected dataHash below stays the same,
    // so the export must hand this content out as it is and not hash it again.
    if (c.contentIsDigest) s.content = testpki::sm3(signatureXml());
    const testpki::CmsSignedData d = make(s);
    const SignInfo info = readSignInfo(signInfoFn, d.der);
    ASSERT_EQ(info.rc, 0) << c.name;
    EXPECT_EQ(info.version, 1) << c.name;
    EXPECT_TRUE(info.seal.empty()) << c.name;
    EXPECT_EQ(std::string(info.time.begin(), info.time.end()), c.time) << c.name;
    EXPECT_EQ(info.dataHash, testpki::sm3(signatureXml())) << c.name;
    EXPECT_TRUE(info.property.empty()) << c.name;
    EXPECT_EQ(info.cert, pki.signerDer) << c.name;
    EXPECT_EQ(std::string(info.method.begin(), info.method.end()), c.alg) << c.name;
    EXPECT_EQ(info.signature, d.signature) << c.name;
  }
}

TEST_F(DigitalSig, SignInfoAndImageOfBrokenOrSeallessSignedData) {
  const Bytes der = make(baseSpec()).der;
  const Bytes cut(der.begin(), der.end() - 10);
  EXPECT_EQ(readSignInfo(signInfoFn, cut).rc, 4370);

  // No seal, so no picture: a code of its own, and nothing stored.
  int pictureLen = -7, width = -7, height = -7;
  // The -7 values are markers: they must survive the refusal, which shows that no size was
  // written.
  EXPECT_EQ(signImageFn(der.data(), static_cast<int>(der.size()), 0, nullptr, &pictureLen, &width, &height), 4373);
  EXPECT_EQ(pictureLen, -7);
  EXPECT_EQ(width, -7);
  EXPECT_EQ(height, -7);
  EXPECT_EQ(signImageFn(cut.data(), static_cast<int>(cut.size()), 0, nullptr, &pictureLen, &width, &height), 4370);
  // The same input gave 4373 above, so the null height pointer is noticed before the lack of a
  // seal.
  EXPECT_EQ(signImageFn(der.data(), static_cast<int>(der.size()), 0, nullptr, &pictureLen, &width, nullptr), 4371);
}

// ---- the OpenSSL command line as the independent check ----

class OpensslCli : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/digitalsig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The signer's public key, from its certificate.
    write("cert.der", support::pki().signerDer);
    ASSERT_EQ(run("openssl x509 -inform DER -in " + path("cert.der") + " -pubkey -noout -out " + path("pub.pem")), 0);
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw on file system errors, so a failed clean-up
    // does not fail the test.
    std::filesystem::remove_all(dir, ignored);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void write(const std::string& name, const Bytes& b) const {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a command reads it.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                     static_cast<std::streamsize>(b.size()));
  }
  // Returns 0 when the command succeeds. A missing openssl also gives a non-zero status, so an
  // expected refusal means something only next to an expected success.
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  int pkeyutlVerify(const Bytes& message, const Bytes& derSignature) {
    write("msg", message);
    write("sig", derSignature);
    // With -rawin the tool hashes the message itself. The SM2 digest also takes in the signer's
    // identifier, so distid must equal the one used when signing.
    return run("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
               path("pub.pem") + " -in " + path("msg") + " -sigfile " + path("sig"));
  }
};

TEST_F(OpensslCli, SignatureOverTheSignedOctetsVerifies) {
  for (bool attrs : {true, false})
    for (bool raw : {false, true}) {
      CmsSpec s = baseSpec();
      s.signedAttributes = attrs;
      s.rawSignature = raw;
      const testpki::CmsSignedData d = make(s);
      // The command expects the signature as a DER sequence, so the plain r||s form is converted
      // first.
      const Bytes derSig = raw ? testpki::rawToDer(d.signature) : d.signature;
      EXPECT_EQ(pkeyutlVerify(d.signedOctets, derSig), 0) << attrs << raw;
      EXPECT_NE(pkeyutlVerify(flip(d.signedOctets, 4), derSig), 0) << attrs << raw;
      // The octets it covers are those in the SignedData: the attributes
      // behind their [0] tag, or the content.
      Bytes inDer = d.signedOctets;
      // CMS signs the attributes under the SET OF tag 0x31 but stores them under [0]. Just the
      // first octet differs, so the rest can be searched for as it is.
      if (attrs) inDer[0] = 0xA0;
      EXPECT_LT(find(d.der, inDer), d.der.size());
    }
}

// OpenSSL's own CMS parser reads the PKCS#7-typed variant: the same
// structure, signer and attributes our verifier accepts.
TEST_F(OpensslCli, CmsParserReadsThePkcs7TypedLayout) {
  CmsSpec s = baseSpec();
  s.outerType = testpki::kPkcs7SignedData;
  s.contentType = testpki::kPkcs7Data;
  const Bytes der = make(s).der;
  write("sd.der", der);
  EXPECT_EQ(run("openssl cms -cmsout -inform DER -in " + path("sd.der") + " -outform DER -out " + path("again.der")),
            0);
  std::ifstream in(path("again.der"), std::ios::binary);
  const Bytes again((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Equality shows that the parser understood the whole structure and that testpki's encoding is
  // already the one OpenSSL writes.
  EXPECT_EQ(again, der);  // DER in, the same DER out
  EXPECT_EQ(run("openssl asn1parse -inform DER -in " + path("sd.der")), 0);
}

}  // namespace
