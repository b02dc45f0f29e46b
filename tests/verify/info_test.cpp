// OES_GetSealInfo, OES_GetSignInfo and OES_GetSignImage through the exports:
// every output by a length query and then exact buffers.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <string>

#include "plugin_loader.h"
#include "support.h"

namespace {

using support::Bytes;
using support::pki;

// Loads the plug-in anew for each test and looks up the three exports. Taking the pointer types
// from the declarations keeps them in step with the header.
class InfoTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and the lookups
  // below use lib.
  PluginLibrary lib;
  decltype(&::OES_GetSealInfo) sealInfo = OES_FN(lib, OES_GetSealInfo);
  decltype(&::OES_GetSignInfo) signInfo = OES_FN(lib, OES_GetSignInfo);
  decltype(&::OES_GetSignImage) signImage = OES_FN(lib, OES_GetSignImage);
  void SetUp() override {
    ASSERT_TRUE(lib.loaded());
    // Stops before the test body runs, so no test calls through a null pointer.
    ASSERT_TRUE(sealInfo && signInfo && signImage);
  }
};

// The eleven outputs of OES_GetSealInfo, in argument order.
enum SealOut { kId, kVersion, kVid, kType, kName, kCert, kStart, kEnd, kCreate, kMaker, kMethod, kSealOuts };

struct SealInfoResult {
  // Starts away from 0, so a result that was not filled in cannot pass for success.
  int rc = -1;
  std::array<int, kSealOuts> len;
  std::array<Bytes, kSealOuts> out;
};

class SealInfoTest : public InfoTest {
 protected:
  // No real length is negative, so a slot still holding this value was not written by the call.
  static constexpr int kUnset = -77;
  // A length query, then a call with buffers of exactly the sizes it gave
  // (each one byte longer, pre-filled, to show nothing is written past them).
  SealInfoResult query(const Bytes& seal, bool fill = true) {
    SealInfoResult r;
    r.len.fill(kUnset);
    int* l = r.len.data();
    // A null data pointer in each pair asks for the length alone. The pairs follow the order of
    // SealOut, so the enum serves as the index here and in the results.
    r.rc = sealInfo(seal.data(), static_cast<int>(seal.size()), nullptr, &l[0], nullptr, &l[1], nullptr, &l[2],
                    nullptr, &l[3], nullptr, &l[4], nullptr, &l[5], nullptr, &l[6], nullptr, &l[7], nullptr, &l[8],
                    nullptr, &l[9], nullptr, &l[10]);
    // On failure the lengths stay as the call left them, which lets tests tell the outputs that
    // were delivered from those that were not.
    if (!fill || r.rc != 0) return r;
    std::array<Bytes, kSealOuts> buf;
    std::array<int, kSealOuts> len2;
    for (int i = 0; i < kSealOuts; ++i) {
      // For the 13-byte seal ID this makes 14 bytes, and the byte at index 13 must still be 0xCC
      // afterwards.
      buf[i].assign(static_cast<size_t>(r.len[i]) + 1, 0xCC);
      // Reset so that the second call has to store the lengths itself; they are then compared with
      // those of the query.
      len2[i] = kUnset;
    }
    unsigned char* b[kSealOuts];
    for (int i = 0; i < kSealOuts; ++i) b[i] = buf[i].data();
    int* m = len2.data();
    const int rc2 = sealInfo(seal.data(), static_cast<int>(seal.size()), b[0], &m[0], b[1], &m[1], b[2], &m[2],
                             b[3], &m[3], b[4], &m[4], b[5], &m[5], b[6], &m[6], b[7], &m[7], b[8], &m[8], b[9],
                             &m[9], b[10], &m[10]);
    EXPECT_EQ(rc2, r.rc);
    EXPECT_EQ(len2, r.len);
    for (int i = 0; i < kSealOuts; ++i) {
      EXPECT_EQ(buf[i].back(), 0xCC) << "written past output " << i;
      r.out[i].assign(buf[i].begin(), buf[i].begin() + r.len[i]);
    }
    return r;
  }
  // Keeps the full reported length, so a terminating NUL counted in an output would make the
  // comparison with the expected text fail.
  static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
  // One seal per case with `field` set to the case's value; output `out` must be the case's text.
  template <typename V>
  void expectTexts(V testpki::SealSpec::*field, SealOut out,
                   std::initializer_list<std::pair<V, const char*>> cases) {
    for (const auto& c : cases) {
      // Starts again from the shared specification, so a case differs from a good seal in this one
      // field.
      testpki::SealSpec spec = support::sealSpec();
      spec.*field = c.first;
      const SealInfoResult r = query(testpki::encodeSeal(spec));
      ASSERT_EQ(r.rc, 0) << c.second;
      EXPECT_EQ(text(r.out[out]), c.second);
      // strlen counts bytes, as the reported lengths do: a four-character Chinese text counts 12,
      // and no terminator is included.
      EXPECT_EQ(r.len[out], static_cast<int>(std::strlen(c.second)));
    }
  }
};

TEST_F(SealInfoTest, AllOutputsOfASeal) {
  const SealInfoResult r = query(pki().seal);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text(r.out[kId]), "1100000000001");
  EXPECT_EQ(text(r.out[kVersion]), "4");
  EXPECT_EQ(text(r.out[kVid]), "TESTVID");
  EXPECT_EQ(text(r.out[kType]), "单位公章");
  // Four characters of three UTF-8 bytes each.
  EXPECT_EQ(r.len[kType], 12);
  EXPECT_EQ(text(r.out[kName]), "测试专用章");
  EXPECT_EQ(r.out[kCert], pki().signerDer);
  EXPECT_EQ(text(r.out[kStart]), "2025-01-01 00:00:00");
  EXPECT_EQ(text(r.out[kEnd]), "2030-12-31 23:59:59");
  // Ten characters of date, a space and eight of time.
  EXPECT_EQ(r.len[kEnd], 19);
  EXPECT_EQ(text(r.out[kCreate]), "2025-01-01 00:00:00");
  EXPECT_EQ(text(r.out[kMaker]), "Test Seal Maker");
  EXPECT_EQ(text(r.out[kMethod]), "1.2.156.10197.1.501");
}

// An unknown type is not an error: the call still returns 0 and puts a fixed text in place of the
// type, for zero and negative numbers too.
TEST_F(SealInfoTest, SealTypeTexts) {
  expectTexts<long>(&testpki::SealSpec::type, kType,
                    {{1, "单位公章"}, {2, "个人印章"}, {5, "未知类型"}, {0, "未知类型"}, {-1, "未知类型"}});
}

// 1099511627776 is 2 to the power 40. Its low 32 bits are zero, so a version squeezed into 32 bits
// would come out as "0".
TEST_F(SealInfoTest, VersionTexts) {
  // Versions beyond nine digits are shown whole, not cut and not wrapped to 32 bits.
  expectTexts<long>(&testpki::SealSpec::version, kVersion,
                    {{4, "4"},
                     {0, "0"},
                     {123456789, "123456789"},
                     {1234567890, "1234567890"},
                     {-123456789, "-123456789"},
                     {1099511627776L, "1099511627776"}});
}

// The text is assembled by position: "301231235959Z" becomes "20" plus "30", then month, day and
// time, with the Z dropped. The last case has no seconds, so its text ends right after the colon.
TEST_F(SealInfoTest, ValidityTexts) {
  expectTexts<std::string>(&testpki::SealSpec::validEnd, kEnd,
                           {{"301231235959Z", "2030-12-31 23:59:59"},
                            {"240131235959Z", "2024-01-31 23:59:59"},
                            {"991231000000Z", "2099-12-31 00:00:00"},  // the century is always 20
                            {"2401312359Z", "2024-01-31 23:59:"}});
}

TEST_F(SealInfoTest, MakerWithoutCommonNameGivesTheOneLineSubject) {
  char expected[500] = {0};
  // OpenSSL's own one-line form serves as the expected text, so the test does not depend on how
  // the subject is spelled.
  X509_NAME_oneline(X509_get_subject_name(support::pki().makerCertNoCn.get()), expected, 499);
  testpki::SealSpec spec = support::sealSpec();
  spec.makerCert = support::pki().makerNoCnDer;
  const SealInfoResult r = query(testpki::encodeSeal(spec));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text(r.out[kMaker]), expected);
  // The one-line form starts with a slash, so this also rules out that both texts are empty.
  EXPECT_EQ(text(r.out[kMaker]).substr(0, 1), "/");
}

TEST_F(SealInfoTest, MakerCertificateThatDoesNotDecode) {
  testpki::SealSpec spec = support::sealSpec();
  spec.makerCert = support::bytes("not a certificate");
  const Bytes seal = testpki::encodeSeal(spec);
  const SealInfoResult r = query(seal, false);
  EXPECT_EQ(r.rc, 4373);
  // The call reports failure yet has stored the other ten lengths, including that of the method,
  // which comes after the maker. A caller therefore cannot take a non-zero result to mean that its
  // variables are unchanged.
  for (int i = 0; i < kSealOuts; ++i) {
    if (i == kMaker)
      EXPECT_EQ(r.len[i], kUnset) << "the maker length stays untouched";
    else
      EXPECT_NE(r.len[i], kUnset) << "output " << i << " is delivered";
  }
  EXPECT_EQ(r.len[kId], 13);
  EXPECT_EQ(r.len[kMethod], 19);
}

// A seal without holders counts as valid: the certificate is reported with length 0 and the
// remaining outputs are still delivered.
TEST_F(SealInfoTest, EmptyHolderListGivesAnEmptyCertificate) {
  testpki::SealSpec spec = support::sealSpec();
  spec.certList.clear();
  const SealInfoResult r = query(testpki::encodeSeal(spec));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.len[kCert], 0);
  EXPECT_EQ(text(r.out[kName]), "测试专用章");
}

TEST_F(SealInfoTest, BadSealOrMissingLength) {
  // Bytes that are no seal, a good seal one byte short, and no bytes at all. Unlike a bad maker
  // certificate, these leave all the lengths untouched, so decoding must succeed before the first
  // one is stored.
  for (const Bytes& bad : {support::bytes("garbage"), Bytes(pki().seal.begin(), pki().seal.end() - 1), Bytes{}}) {
    const SealInfoResult r = query(bad, false);
    EXPECT_EQ(r.rc, 4373);
    for (int l : r.len) EXPECT_EQ(l, kUnset) << "nothing stored";
  }
  int l[kSealOuts] = {0};
  // The maker's length pointer, index 9, is null while the seal itself is good, so 4371 here
  // stands for the missing argument and not for the seal.
  EXPECT_EQ(sealInfo(pki().seal.data(), static_cast<int>(pki().seal.size()), nullptr, &l[0], nullptr, &l[1], nullptr,
                     &l[2], nullptr, &l[3], nullptr, &l[4], nullptr, &l[5], nullptr, &l[6], nullptr, &l[7], nullptr,
                     &l[8], nullptr, nullptr, nullptr, &l[10]),
            4371);
}

// The seven out pairs of OES_GetSignInfo after the version pair.
enum SignOut { kSeal, kTime, kHash, kProperty, kSignerCert, kSignMethod, kValue, kSignOuts };

// The version is handed over as a number and not as text, so it has its own field; its length of 8
// is the size of that long long. Negative starting values mark what a call did not write.
struct SignInfoResult {
  int rc = -1;
  long long version = -5;
  int versionLen = -5;
  std::array<int, kSignOuts> len;
  std::array<Bytes, kSignOuts> out;
};

class SignInfoTest : public InfoTest {
 protected:
  // withVersion affects the length query alone; the second call passes a version pointer in any
  // case.
  SignInfoResult query(const Bytes& sig, bool fill = true, bool withVersion = true) {
    SignInfoResult r;
    r.len.fill(-5);
    int* l = r.len.data();
    r.rc = signInfo(sig.data(), static_cast<int>(sig.size()), withVersion ? &r.version : nullptr, &r.versionLen,
                    nullptr, &l[0], nullptr, &l[1], nullptr, &l[2], nullptr, &l[3], nullptr, &l[4], nullptr, &l[5],
                    nullptr, &l[6]);
    if (!fill || r.rc != 0) return r;
    std::array<Bytes, kSignOuts> buf;
    unsigned char* b[kSignOuts];
    for (int i = 0; i < kSignOuts; ++i) {
      buf[i].assign(static_cast<size_t>(r.len[i]) + 1, 0xCC);
      b[i] = buf[i].data();
    }
    std::array<int, kSignOuts> m;
    m.fill(-5);
    // Separate variables keep the version and length of the first call in r, which is what the
    // tests look at.
    long long v = 0;
    int vl = 0;
    EXPECT_EQ(signInfo(sig.data(), static_cast<int>(sig.size()), &v, &vl, b[0], &m[0], b[1], &m[1], b[2], &m[2],
                       b[3], &m[3], b[4], &m[4], b[5], &m[5], b[6], &m[6]),
              0);
    EXPECT_EQ(m, r.len);
    for (int i = 0; i < kSignOuts; ++i) {
      EXPECT_EQ(buf[i].back(), 0xCC) << "written past output " << i;
      r.out[i].assign(buf[i].begin(), buf[i].begin() + r.len[i]);
    }
    return r;
  }
};

TEST_F(SignInfoTest, AllOutputsOfASignature) {
  testpki::SignatureSpec spec = support::signatureSpec();
  const Bytes sig = testpki::makeSignedSignature(spec, pki().signerKey.get());
  const SignInfoResult r = query(sig);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.versionLen, 8);
  EXPECT_EQ(r.out[kSeal], pki().seal);
  // The time comes back as written in the signature, whereas OES_GetSealInfo turns its dates into
  // readable text.
  EXPECT_EQ(r.out[kTime], support::bytes("250601120000Z"));
  EXPECT_EQ(r.out[kHash], spec.dataHash);
  EXPECT_EQ(r.out[kProperty], support::bytes(spec.propertyInfo));
  EXPECT_EQ(r.out[kSignerCert], pki().signerDer);
  EXPECT_EQ(r.out[kSignMethod], support::bytes("1.2.156.10197.1.501"));
  // The value is the last element of this layout, so its 64 bytes are the tail of the encoding.
  EXPECT_EQ(r.out[kValue], Bytes(sig.end() - 64, sig.end()));
}

// A null version pointer does not make the call fail: the size is stored, and the caller's version
// keeps its starting value of -5.
TEST_F(SignInfoTest, NullVersionPointerStillStoresItsSize) {
  const Bytes sig = testpki::makeSignedSignature(support::signatureSpec(), pki().signerKey.get());
  const SignInfoResult r = query(sig, false, false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.versionLen, 8);
  EXPECT_EQ(r.version, -5);
}

TEST_F(SignInfoTest, BadSignatureStoresNothing) {
  const Bytes sig = testpki::makeSignedSignature(support::signatureSpec(), pki().signerKey.get());
  // The last input is a well-formed seal, which shows that valid data of the wrong kind is refused
  // just like damaged data.
  for (const Bytes& bad : {support::bytes("garbage"), Bytes(sig.begin(), sig.end() - 1), pki().seal}) {
    const SignInfoResult r = query(bad);
    EXPECT_EQ(r.rc, 4370);
    EXPECT_EQ(r.versionLen, -5);
    for (int l : r.len) EXPECT_EQ(l, -5);
  }
}

TEST_F(InfoTest, SignImageGivesTheSealPicture) {
  // A V1 signature and a GB/T 38540 (V4) one.
  for (const Bytes& sig : {testpki::makeSignedSignature(support::signatureSpec(), pki().signerKey.get()),
                           testpki::makeSignedSignatureV4(support::signatureV4Spec(), pki().signerKey.get())}) {
    int len = 0, w = 0, h = 0;
    ASSERT_EQ(signImage(sig.data(), static_cast<int>(sig.size()), 0, nullptr, &len, &w, &h), 0);
    EXPECT_EQ(len, static_cast<int>(pki().picture.size()));
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 40);
    Bytes pic(static_cast<size_t>(len) + 1, 0xCC);
    // The third argument is 0 in the query and 12345 here, and the picture must be the same, so
    // the result does not depend on it.
    ASSERT_EQ(signImage(sig.data(), static_cast<int>(sig.size()), 12345, pic.data(), &len, &w, &h), 0);
    EXPECT_EQ(pic.back(), 0xCC);
    // Drops the guard byte, checked just before, so that the sizes match for the comparison.
    pic.pop_back();
    EXPECT_EQ(pic, pki().picture);
  }
}

// The order of the checks matters: with junk data and a missing pointer the answer is 4371, and
// only with all three pointers present does the junk itself give 4370. Neither refusal changes the
// outputs.
TEST_F(InfoTest, SignImageRefusals) {
  const Bytes junk = support::bytes("garbage");
  int len = -1, w = -1, h = -1;
  EXPECT_EQ(signImage(junk.data(), 7, 0, nullptr, &len, &w, nullptr), 4371);
  EXPECT_EQ(signImage(junk.data(), 7, 0, nullptr, &len, nullptr, &h), 4371);
  EXPECT_EQ(signImage(junk.data(), 7, 0, nullptr, nullptr, &w, &h), 4371);
  EXPECT_EQ(signImage(junk.data(), 7, 0, nullptr, &len, &w, &h), 4370);
  EXPECT_EQ(signImage(nullptr, 0, 0, nullptr, &len, &w, &h), 4370);
  EXPECT_EQ(len, -1);
  EXPECT_EQ(w, -1);
  EXPECT_EQ(h, -1);
}

// ---- GB/T 38540 (V4) seals and signatures: the same outputs from the V4 elements ----

TEST_F(SealInfoTest, AllOutputsOfAV4Seal) {
  const Bytes seal = testpki::makeSignedSealV4(support::sealV4Spec(), pki().makerKey.get());
  const SealInfoResult r = query(seal);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text(r.out[kId]), "1100000000001");
  EXPECT_EQ(text(r.out[kVersion]), "4");
  EXPECT_EQ(text(r.out[kVid]), "TESTVID");
  EXPECT_EQ(text(r.out[kType]), "单位公章");
  EXPECT_EQ(text(r.out[kName]), "测试专用章");
  EXPECT_EQ(r.out[kCert], pki().signerDer);
  EXPECT_EQ(text(r.out[kStart]), "2025-01-01 00:00:00");
  EXPECT_EQ(text(r.out[kEnd]), "2030-12-31 23:59:59");
  EXPECT_EQ(text(r.out[kCreate]), "2025-01-01 00:00:00");
  EXPECT_EQ(text(r.out[kMaker]), "Test Seal Maker");
  EXPECT_EQ(text(r.out[kMethod]), "1.2.156.10197.1.501");
}

// In contrast to the first layout, a four-digit year is taken as written, so 1999 stays 1999.
// Two-digit years still get "20" in front, and whatever follows the seconds is left out of the
// text.
TEST_F(SealInfoTest, V4TimesAsWritten) {
  struct Case {
    const char* written;
    bool utc;
    const char* shown;
  };
  const Case cases[] = {
      {"20301231235959Z", false, "2030-12-31 23:59:59"},
      {"20301231235959", false, "2030-12-31 23:59:59"},       // no Z
      {"19991231000000Z", false, "1999-12-31 00:00:00"},      // the century as written
      {"20301231235959.123Z", false, "2030-12-31 23:59:59"},  // fraction dropped
      {"20301231235959+0800", false, "2030-12-31 23:59:59"},  // no zone applied
      {"301231235959Z", false, "2030-12-31 23:59:59"},        // two-digit year in a GeneralizedTime
      {"301231235959", false, "2030-12-31 23:59:59"},
      {"301231235959Z", true, "2030-12-31 23:59:59"},         // UTCTime
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    testpki::SealV4Spec spec = support::sealV4Spec();
    spec.validEnd = c.written;
    // Selects the time type in the encoding, so the same digits are tested both as UTCTime and as
    // GeneralizedTime.
    spec.utcDates = c.utc;
    const SealInfoResult r = query(testpki::encodeSealV4(spec));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(text(r.out[kEnd]), c.shown);
  }
}

TEST_F(SealInfoTest, V4HoldersByDigestOrNoneGiveAnEmptyCertificate) {
  testpki::SealV4Spec digests = support::sealV4Spec();
  // A holder named by digest leaves no certificate in the seal to return, so the call succeeds
  // with length 0, exactly as for an empty list.
  digests.useCertDigests = true;
  digests.certListType = 2;
  digests.certDigests = {{"SM3", Bytes(32, 0x44)}};
  testpki::SealV4Spec none = support::sealV4Spec();
  none.certs.clear();
  for (const testpki::SealV4Spec& spec : {digests, none}) {
    const SealInfoResult r = query(testpki::encodeSealV4(spec));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.len[kCert], 0);
    EXPECT_EQ(text(r.out[kMaker]), "Test Seal Maker");
  }
}

TEST_F(SealInfoTest, V1SealWithExtDatasGivesTheSameOutputs) {
  testpki::SealSpec spec = support::sealSpec();
  testpki::ExtDataSpec ext;
  ext.critical = 0;
  spec.extDatas = std::vector<testpki::ExtDataSpec>{ext};
  const SealInfoResult with = query(testpki::makeSignedSeal(spec, pki().makerKey.get()));
  const SealInfoResult without = query(pki().seal);
  ASSERT_EQ(with.rc, 0);
  // Compares all eleven outputs at once. The seals carry different signatures, but the signature
  // value is not among the outputs, so the results can still be equal.
  EXPECT_EQ(with.out, without.out);
}

TEST_F(SealInfoTest, V4SealThatDoesNotDecode) {
  const Bytes seal = testpki::makeSignedSealV4(support::sealV4Spec(), pki().makerKey.get());
  testpki::SealV4Spec bad = support::sealV4Spec();
  // An empty holder list is encoded as the two bytes searched for below, which gives the test a
  // spot it can alter.
  bad.certs = {};
  const Bytes info = testpki::encodeSealInfoV4(bad);
  // Seal information whose certList holds an INTEGER instead of certificates.
  Bytes wrong = info;
  // 0x30 0x00 is an empty SEQUENCE. Turning it into 0x02 0x00, an INTEGER of no length, keeps the
  // size the same, so the enclosing lengths stay right and the wrong type is what remains to be
  // refused.
  const Bytes emptyList = {0x30, 0x00};
  auto at = std::search(wrong.begin(), wrong.end(), emptyList.begin(), emptyList.end());
  ASSERT_NE(at, wrong.end());
  *at = 0x02;
  *(at + 1) = 0x00;
  // The first input is damaged as a whole, the second has a sound outer frame around the altered
  // seal information; both must be refused with no length stored.
  for (const Bytes& b : {Bytes(seal.begin(), seal.end() - 1),
                         testpki::assembleSealV4(wrong, pki().makerDer, testpki::kSm2WithSm3, {})}) {
    const SealInfoResult r = query(b, false);
    EXPECT_EQ(r.rc, 4373);
    for (int l : r.len) EXPECT_EQ(l, kUnset);
  }
}

TEST_F(SignInfoTest, AllOutputsOfAV4Signature) {
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*edit)(testpki::SignatureV4Spec&);
  };
  const Case cases[] = {
      {"DER value", [](testpki::SignatureV4Spec&) {}},
      {"64-octet value, time without Z", [](testpki::SignatureV4Spec& s) {
         // Stores the value as 64 raw octets instead of a DER structure.
         s.derValue = false;
         s.timeInfo = "20250601120000";
       }},
      {"ext data and time stamp", [](testpki::SignatureV4Spec& s) {
         s.extDatas = std::vector<testpki::ExtDataSpec>(1);
         s.timeStamp = testpki::BitsSpec{Bytes{1, 2, 3}, 0};
       }},
      {"value count 3", [](testpki::SignatureV4Spec& s) { s.signature.unusedBits = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpki::SignatureV4Spec spec = support::signatureV4Spec();
    c.edit(spec);
    const Bytes sig = testpki::makeSignedSignatureV4(spec, pki().signerKey.get());
    const SignInfoResult r = query(sig);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.version, 4);
    EXPECT_EQ(r.versionLen, 8);
    // Compared with the specification after editing, so a case that changes a field also changes
    // what is expected; the time without Z must come back without one.
    EXPECT_EQ(r.out[kSeal], spec.seal);
    EXPECT_EQ(r.out[kTime], support::bytes(spec.timeInfo));
    EXPECT_EQ(r.out[kHash], spec.dataHash.value);
    EXPECT_EQ(r.out[kProperty], support::bytes(spec.propertyInfo));
    EXPECT_EQ(r.out[kSignerCert], pki().signerDer);
    EXPECT_EQ(r.out[kSignMethod], support::bytes("1.2.156.10197.1.501"));
    // The value as stored, whatever the count octet says.
    const unsigned char* v = nullptr;
    long n = 0;
    // Read from the finished signature, because the length of a DER value varies from one signing
    // to the next and cannot be written down beforehand.
    ASSERT_TRUE(myasn1::storedBits(sig.data(), static_cast<long>(sig.size()), {3}, &v, &n));
    EXPECT_EQ(r.out[kValue], Bytes(v, v + n));
    if (!spec.derValue) {
      // Two numbers of 32 octets each, with no DER framing around them.
      EXPECT_EQ(r.out[kValue].size(), 64u);
    }
  }
}

TEST_F(SignInfoTest, BadV4SignatureStoresNothing) {
  const Bytes sig = testpki::makeSignedSignatureV4(support::signatureV4Spec(), pki().signerKey.get());
  // A V4 signature around a V1 seal is neither layout.
  const testpki::SignatureV4Spec mixed = support::signatureV4Spec(pki().seal);
  // A signature one byte short, a mix of the two layouts, and a V4 seal without any signature
  // around it. The result is 4370 for all three, as with the first layout, and no length is
  // stored.
  for (const Bytes& bad : {Bytes(sig.begin(), sig.end() - 1), testpki::encodeSignatureV4(mixed),
                           support::signatureV4Spec().seal}) {
    const SignInfoResult r = query(bad);
    EXPECT_EQ(r.rc, 4370);
    EXPECT_EQ(r.versionLen, -5);
    for (int l : r.len) EXPECT_EQ(l, -5);
  }
}

}  // namespace
