// OES_Verify through the exports for GB/T 38540 (V4) signatures and for V1
// signatures whose seal carries extension data; every valid V4 signature is
// also checked with the OpenSSL command line over the stored toSign octets.
// And OES_Digest's method names and its length query.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "plugin.h"
#include "support.h"

namespace {

using support::Bytes;
using support::pki;

// Signs V4 and V1 signatures from editable specs, hands them to the plug-in and compares return
// codes: 0 for a signature that verifies, 4386 for one that decodes but does not verify, 4370 for
// octets that are no signature. Tests of forgeries sign once, carry the stored value back into the
// spec, change one thing and encode again without signing. For V4 values the OpenSSL command line
// gives a second verdict, fed through scratch files with octets cut out of the encoding as they
// are stored, not re-encoded.
class V4VerifyTest : public ::testing::Test {
 protected:
  PluginLibrary lib;
  void SetUp() override { ASSERT_TRUE(lib.loaded()); }
  int verify(const Bytes& sig) { return support::verify(lib, sig); }
};

// The stored octets of element `path` of `der`.
Bytes span(const Bytes& der, std::initializer_list<int> path) {
  const unsigned char* at = nullptr;
  long n = 0;
  // A path that leads nowhere gives an empty result, so callers need no error handling of their
  // own. What is found is copied out, header included, and does not depend on the life of the
  // input.
  if (!myasn1::elementSpan(der.data(), static_cast<long>(der.size()), path, &at, &n)) return {};
  return Bytes(at, at + n);
}

// Element 3 follows toSign, certificate and algorithm. The result leaves out the BIT STRING's
// count octet, so it can go straight back into a spec's signature value; it is empty if the
// element cannot be found.
Bytes storedValue(const Bytes& der) {
  const unsigned char* v = nullptr;
  long n = 0;
  if (!myasn1::storedBits(der.data(), static_cast<long>(der.size()), {3}, &v, &n)) return {};
  return Bytes(v, v + n);
}

// A scratch directory below $TMPDIR or /tmp, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/v4verify.XXXXXX";
    // mkdtemp writes the final name over the X's in place, so the string must be writable and is
    // kept only on success. An empty path_ therefore means that there is no directory, which the
    // destructor and opensslVerifies both check.
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code is used because a throw out of a destructor would end the
    // test program.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name, const Bytes& content) const {
    const std::string p = path_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before a command reads it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The OpenSSL command line's verdict on `sig`: SM2 with SM3 and the default
// identifier over the stored toSign, the key from the signer's certificate.
bool opensslVerifies(const Bytes& sig) {
  ScratchDir dir;
  if (dir.path().empty()) return false;
  const unsigned char* p = sig.data();
  MYSES_SignatureV4Ptr decoded(d2i_MYSES_SignatureV4(nullptr, &p, static_cast<long>(sig.size())));
  if (!decoded) return false;
  // Borrowed from decoded, which must stay in scope until the certificate has been written out.
  const ASN1_OCTET_STRING* cert = decoded->cert;
  Bytes value = storedValue(sig);
  // pkeyutl expects the DER form of an SM2 signature, so a raw r and s of 32 octets each is
  // converted first. A value of another length is passed on unchanged.
  if (value.size() == 64) value = testpki::rawToDer(value);
  const std::string certFile = dir.file("cert.der", Bytes(cert->data, cert->data + cert->length));
  // toSign is written from the stored octets, header included. Encoding the decoded structure
  // again could give other octets than those signed.
  const std::string tbs = dir.file("tbs.der", span(sig, {0}));
  const std::string sigFile = dir.file("sig.der", value);
  const std::string pub = dir.path() + "/pub.pem";
  // The second command runs only if the first could extract the key, so false covers an unreadable
  // certificate as well as a signature that does not match. With -rawin, pkeyutl takes the whole
  // message and hashes it itself, which lets it mix in the SM2 identifier.
  const std::string cmd = "openssl x509 -inform DER -in '" + certFile + "' -pubkey -noout > '" + pub +
                          "' 2>/dev/null && openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt "
                          "distid:1234567812345678 -pubin -inkey '" + pub + "' -in '" + tbs + "' -sigfile '" +
                          sigFile + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct V4Case {
  const char* name;
  void (*edit)(testpki::SignatureV4Spec&);
};

// Critical 0 writes the FALSE out, while -1 leaves the field away. DER omits a value equal to its
// default, so code that normalised the extension before hashing would hash other octets than those
// signed.
std::vector<testpki::ExtDataSpec> falseExt() {
  testpki::ExtDataSpec e;
  e.critical = 0;
  e.extnValue = {0x0C, 0x01, 'x'};
  return {e};
}

// A seal that the maker has properly signed but that differs from the one in signatureV4Spec. It
// serves both as a valid variant and, put in after signing, as the wrong seal.
Bytes digestListSeal() {
  testpki::SealV4Spec s = support::sealV4Spec();
  s.useCertDigests = true;
  s.certListType = 2;
  // The digest is 32 filler octets and is not computed from a certificate.
  s.certDigests = {{"SM3", Bytes(32, 0x61)}};
  s.validEnd = "301231235959";
  return testpki::makeSignedSealV4(s, pki().makerKey.get());
}

// These edits are made before signing, so the signature covers the edited form; the table shows
// which forms are accepted, not which changes are noticed.
const V4Case kValid[] = {
    {"DER value", [](testpki::SignatureV4Spec&) {}},
    {"64-octet value", [](testpki::SignatureV4Spec& s) { s.derValue = false; }},
    {"time without Z", [](testpki::SignatureV4Spec& s) { s.timeInfo = "20250601120000"; }},
    {"time with a two-digit year", [](testpki::SignatureV4Spec& s) { s.timeInfo = "250601120000Z"; }},
    {"time as UTCTime", [](testpki::SignatureV4Spec& s) {
       // The tag and the text change together here. The case before keeps the usual tag with the
       // same two-digit year, so the two cases tell a tag problem from a text problem.
       s.utcTimeInfo = true;
       s.timeInfo = "250601120000Z";
     }},
    {"ext data with explicit FALSE", [](testpki::SignatureV4Spec& s) { s.extDatas = falseExt(); }},
    {"seal with ext data with explicit FALSE", [](testpki::SignatureV4Spec& s) {
       testpki::SealV4Spec seal = support::sealV4Spec();
       seal.extDatas = falseExt();
       // The maker signs the altered seal before it goes into the signature, so both layers are
       // valid.
       s.seal = testpki::makeSignedSealV4(seal, pki().makerKey.get());
     }},
    {"seal with a cert digest list", [](testpki::SignatureV4Spec& s) { s.seal = digestListSeal(); }},
    {"value count 3", [](testpki::SignatureV4Spec& s) { s.signature.unusedBits = 3; }},
    {"64-octet value count 5", [](testpki::SignatureV4Spec& s) {
       s.derValue = false;
       // This sets only the count octet of the BIT STRING. OpenSSL's decoder clears that many low
       // bits of the last octet, so with a count of 5 a final 0x1F would become 0x00. The value
       // must therefore be read as stored, which storedValue does.
       s.signature.unusedBits = 5;
     }},
    {"hash count 2", [](testpki::SignatureV4Spec& s) { s.dataHash.unusedBits = 2; }},
    {"time stamp", [](testpki::SignatureV4Spec& s) { s.timeStamp = testpki::BitsSpec{Bytes{0x30, 0x00}, 0}; }},
    {"version 1", [](testpki::SignatureV4Spec& s) { s.version = 1; }},
};

TEST_F(V4VerifyTest, ValidSignaturesVerifyHereAndWithOpenSsl) {
  for (const V4Case& c : kValid) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh spec, so edits do not add up.
    testpki::SignatureV4Spec spec = support::signatureV4Spec();
    c.edit(spec);
    const Bytes sig = testpki::makeSignedSignatureV4(spec, pki().signerKey.get());
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(verify(sig), 0);
    EXPECT_TRUE(opensslVerifies(sig));
  }
}

TEST_F(V4VerifyTest, ChangedSignaturesFail) {
  struct Tamper {
    const char* name;
    void (*change)(testpki::SignatureV4Spec&);
  };
  // The offsets for r and s must hit the right number in both value forms. In 64 octets, index 8
  // lies in r (0 to 31) and size - 3 = 61 lies in s (32 to 63). In DER, r begins after two headers
  // of two octets each, so index 8 is again inside it, and s is the last element.
  const Tamper cases[] = {
      {"dataHash", [](testpki::SignatureV4Spec& s) { s.dataHash.value[3] ^= 0x01; }},
      {"propertyInfo", [](testpki::SignatureV4Spec& s) { s.propertyInfo[0] = 'd'; }},
      {"timeInfo", [](testpki::SignatureV4Spec& s) { s.timeInfo[13] = '1'; }},
      {"timeInfo tag", [](testpki::SignatureV4Spec& s) { s.utcTimeInfo = true; }},
      {"version", [](testpki::SignatureV4Spec& s) { s.version = 5; }},
      {"explicit FALSE left out", [](testpki::SignatureV4Spec& s) { s.extDatas->front().critical = -1; }},
      {"ext data dropped", [](testpki::SignatureV4Spec& s) { s.extDatas.reset(); }},
      {"other seal", [](testpki::SignatureV4Spec& s) { s.seal = digestListSeal(); }},
      {"r", [](testpki::SignatureV4Spec& s) { s.signature.value[8] ^= 0x40; }},
      {"s", [](testpki::SignatureV4Spec& s) { s.signature.value[s.signature.value.size() - 3] ^= 0x02; }},
      {"value cut", [](testpki::SignatureV4Spec& s) { s.signature.value.pop_back(); }},
      {"value longer", [](testpki::SignatureV4Spec& s) { s.signature.value.push_back(0); }},
      {"no value", [](testpki::SignatureV4Spec& s) { s.signature.value.clear(); }},
      {"other signer's key", [](testpki::SignatureV4Spec& s) { s.cert = pki().makerDer; }},
      {"not a certificate", [](testpki::SignatureV4Spec& s) { s.cert = support::bytes("not a certificate"); }},
  };
  for (bool der : {true, false}) {
    testpki::SignatureV4Spec spec = support::signatureV4Spec();
    // Two of the cases need extension data: one calls front() on the list, which must exist, and
    // the other drops it.
    spec.extDatas = falseExt();
    spec.derValue = der;
    const Bytes good = testpki::makeSignedSignatureV4(spec, pki().signerKey.get());
    ASSERT_EQ(verify(good), 0);
    spec.signature.value = storedValue(good);
    // Shows that encoding the spec with the carried value gives back the signed octets exactly.
    // Without this, a failure below could come from the encoder and not from the one change.
    ASSERT_EQ(testpki::encodeSignatureV4(spec), good);
    for (const Tamper& t : cases) {
      SCOPED_TRACE(std::string(t.name) + (der ? " (DER value)" : " (64-octet value)"));
      testpki::SignatureV4Spec changed = spec;
      t.change(changed);
      const Bytes bad = testpki::encodeSignatureV4(changed);
      ASSERT_FALSE(bad.empty());
      EXPECT_EQ(verify(bad), 4386);
      // With no certificate there is no key for OpenSSL to use, so its verdict would say nothing
      // about the signature. The std::string makes this a comparison of text, not of pointers.
      if (t.name != std::string("not a certificate")) {
        EXPECT_FALSE(opensslVerifies(bad));
      }
    }
  }
}

TEST_F(V4VerifyTest, SignerCertificateOutsideToSign) {
  // The certificate is not signed over in this layout: another certificate
  // for the same key verifies, one for another key does not.
  testpki::SignatureV4Spec spec = support::signatureV4Spec();
  const Bytes good = testpki::makeSignedSignatureV4(spec, pki().signerKey.get());
  // toSign and value are taken over as stored, and only the certificate is replaced. The opposite
  // case, a certificate for another key, is "other signer's key" in ChangedSignaturesFail.
  const Bytes other = testpki::assembleSignatureV4(span(good, {0}), pki().signer2Der, spec.signatureAlgID,
                                                   {storedValue(good), 0});
  EXPECT_EQ(verify(other), 0);
  EXPECT_TRUE(opensslVerifies(other));
}

TEST_F(V4VerifyTest, StoredToSignIsVerifiedEvenWhenNotDer) {
  // A toSign whose propertyInfo length is written in the long form: not DER,
  // so the re-encoding differs; signed as stored, it verifies as stored.
  testpki::SignatureV4Spec spec = support::signatureV4Spec();
  Bytes tbs = testpki::encodeToSignV4(spec);
  // Tag, one-octet length and text together form the search pattern. This holds only while the
  // text is shorter than 128 octets, since longer ones already need the long form.
  Bytes property = {0x16, static_cast<unsigned char>(spec.propertyInfo.size())};
  property.insert(property.end(), spec.propertyInfo.begin(), spec.propertyInfo.end());
  auto at = std::search(tbs.begin(), tbs.end(), property.begin(), property.end());
  ASSERT_NE(at, tbs.end());
  // For a text of 14 octets, 16 0E becomes 16 81 0E: the same length, written with one octet more.
  tbs.insert(at + 1, 0x81);
  // The outer length must already be in the form 82 hi lo, since the next lines overwrite exactly
  // those two octets. The header is then 4 octets long; a tbs of 1000 octets has 996 of content,
  // written 03 E4. Left at the old length, the SEQUENCE would end one octet too early.
  ASSERT_EQ(tbs[1], 0x82);
  const size_t content = tbs.size() - 4;
  tbs[2] = static_cast<unsigned char>(content >> 8);
  tbs[3] = static_cast<unsigned char>(content);
  // Assembled from the patched octets, because building from the spec would write the short form
  // again.
  const Bytes sig = testpki::assembleSignatureV4(tbs, spec.cert, spec.signatureAlgID,
                                                 {testpki::signMessageAs(pki().signerKey.get(), tbs, true), 0});
  const unsigned char* p = sig.data();
  MYSES_SignatureV4Ptr decoded(d2i_MYSES_SignatureV4(nullptr, &p, static_cast<long>(sig.size())));
  ASSERT_TRUE(decoded);
  // With a null output i2d only returns the length. One octet less proves that the added 0x81 is
  // lost on re-encoding, so a verifier that re-encoded toSign would hash the wrong message.
  const int again = i2d_MYTBS_SignV4(decoded->toSign, nullptr);
  EXPECT_EQ(again, static_cast<int>(tbs.size()) - 1) << "the re-encoding is DER";
  EXPECT_EQ(verify(sig), 0);
  EXPECT_TRUE(opensslVerifies(sig));
}

TEST_F(V4VerifyTest, TrailingOctetsIgnoredTruncationRefused) {
  const Bytes good = testpki::makeSignedSignatureV4(support::signatureV4Spec(), pki().signerKey.get());
  Bytes longer = good;
  longer.insert(longer.end(), {0x00, 0x30, 0x00});
  EXPECT_EQ(verify(longer), 0);
  // The outer length now promises more octets than there are, so decoding fails and the result is
  // 4370, not the 4386 of a failed check.
  for (size_t cut : {size_t{1}, size_t{40}, good.size() / 2}) {
    const Bytes shorter(good.begin(), good.end() - static_cast<long>(cut));
    EXPECT_EQ(verify(shorter), 4370) << cut;
  }
  // A V4 seal is not a signature; neither is a V4 signature around a V1 seal.
  EXPECT_EQ(verify(support::signatureV4Spec().seal), 4370);
  // This one is correctly signed, so the refusal comes from the kind of seal and not from the
  // signature value.
  EXPECT_EQ(verify(testpki::makeSignedSignatureV4(support::signatureV4Spec(pki().seal), pki().signerKey.get())), 4370);
}

TEST_F(V4VerifyTest, V1SignaturesWhoseSealCarriesExtDatas) {
  // The number goes into the extension's critical field: 0 writes FALSE, -1 writes nothing, 0xFF
  // writes TRUE.
  const std::pair<const char*, int> crits[] = {{"explicit FALSE", 0}, {"absent", -1}, {"TRUE", 0xFF}};
  for (const auto& c : crits) {
    SCOPED_TRACE(c.first);
    testpki::SealSpec seal = support::sealSpec();
    testpki::ExtDataSpec e;
    e.critical = c.second;
    seal.extDatas = std::vector<testpki::ExtDataSpec>{e};
    testpki::SignatureSpec spec = support::signatureSpec();
    spec.seal = testpki::makeSignedSeal(seal, pki().makerKey.get());
    const Bytes good = testpki::makeSignedSignature(spec, pki().signerKey.get());
    EXPECT_EQ(verify(good), 0);
    // The seal's extension data is signed over: writing the critical flag
    // differently breaks the signature.
    spec.signature = Bytes(good.end() - 64, good.end());
    // Picks an encoding other than the signed one in each case: 0 becomes -1, while -1 and 0xFF
    // become 0.
    seal.extDatas->front().critical = c.second == 0 ? -1 : 0;
    spec.seal = testpki::encodeSeal(seal);
    EXPECT_EQ(verify(testpki::encodeSignature(spec)), 4386);
  }
  // An empty extension list is signed over as well.
  testpki::SealSpec seal = support::sealSpec();
  // emplace() makes the list present but empty, which is not the same as the list being absent.
  seal.extDatas.emplace();
  testpki::SignatureSpec spec = support::signatureSpec();
  spec.seal = testpki::makeSignedSeal(seal, pki().makerKey.get());
  const Bytes good = testpki::makeSignedSignature(spec, pki().signerKey.get());
  EXPECT_EQ(verify(good), 0);
  spec.signature = Bytes(good.end() - 64, good.end());
  spec.seal = pki().seal;
  EXPECT_EQ(verify(testpki::encodeSignature(spec)), 4386);
}

}  // namespace
