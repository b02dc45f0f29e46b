// GB/T 38540 (V4) seals on the software token through the exports of the
// built plug-in: listed, fetched and drawn as V1 seals are, and placed as a
// V4 signature that the OpenSSL command line and sm-crypto accept.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crosscheck.h"
#include "myasn1.h"
#include "plugin_signing.h"
#include "sealconf.h"
#include "sealmaker.h"
#include "soft_token.h"
#include "trace_files.h"

namespace {

using sigforms::Bytes;
using crosscheck::Form;

// Drives the plug-in's exports against one software token holding a V4 seal, made once for the
// suite, and compares the answers with what the token maker returned in `made`. One test reads the
// seal back, one places it and takes the signature apart, and one provokes failures. The tests
// share the token, the process environment, the seal cache file and the settings path, so SetUp
// empties the cache and resets the environment before each test. Most exports are called twice,
// with a null buffer for the length and then with a buffer to fill.
constexpr char kPin[] = "V4-seal-1357";
constexpr char kSealId[] = "4400000000004";
constexpr char kSealName[] = "四版合同专用章";
// The plug-in's own seal cache. The failure test writes seals straight into it, which works only
// while this path is the one the plug-in reads.
constexpr char kCache[] = "/tmp/zamlog/daxinfo";

// Copies by length and not up to a NUL, since a digest or signature value may contain zero octets.
Bytes octets(const ASN1_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}
std::string text(const ASN1_STRING* s) {
  const Bytes b = octets(s);
  return std::string(b.begin(), b.end());
}
// Gives 15 characters such as 20300102030405Z, the form of the signature's time. With a fixed
// width and the largest unit first, comparing two of them as strings compares the times.
std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}
void writeAll(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

class V4SealTest : public sigforms::PluginSigning {
 protected:
  static std::string base, store;
  static sealmaker::TokenResult made;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/v4seal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    sealmaker::TokenSpec spec;
    spec.pin = kPin;
    spec.maxRetries = 1000;
    spec.layout = sealmaker::SealLayout::V4;
    spec.seal.id = kSealId;
    spec.seal.name = kSealName;
    // Width and height differ so that an export returning them swapped is noticed.
    spec.seal.width = 42;
    spec.seal.height = 38;
    const support::SoftToken token = support::makeSoftToken(base, spec);
    ASSERT_FALSE(token.store.empty()) << token.error;
    store = token.store;
    made = token.made;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(base); }

  void SetUp() override {
    ASSERT_EQ(crosscheck::missingTools(), "");
    ASSERT_TRUE(lib.loaded());
    // The pointers were looked up when the fixture was constructed, before any check could run, so
    // they are tested here before a test calls through them.
    ASSERT_TRUE(sealList && getSeal && sealImage && sealInfo);
    resetCache();
    setenv("SOFTTOKEN_STORE", store.c_str(), 1);
    unsetenv("SOFTTOKEN_FAIL");
    serve(kPin);
    sealId = kSealId;
    // Makes the property 13 octets, "/Doc_0/Signs4". Each test has its own fixture object, so the
    // addition does not pile up.
    property.push_back('4');
    digest.assign(32, 0xA7);
  }
  void TearDown() override {
    server.reset();
    unsetenv("SOFTTOKEN_FAIL");
    EXPECT_EQ(support::traceFilesContaining(kPin), "") << "a trace file holds the PIN";
  }

  // These initialisers use `lib`, which is a member of the base class and therefore already
  // constructed.
  decltype(&::OES_GetSealList) sealList = OES_FN(lib, OES_GetSealList);
  decltype(&::OES_GetSeal) getSeal = OES_FN(lib, OES_GetSeal);
  decltype(&::OES_GetSealImage) sealImage = OES_FN(lib, OES_GetSealImage);
  decltype(&::OES_GetSealInfo) sealInfo = OES_FN(lib, OES_GetSealInfo);
};
std::string V4SealTest::base, V4SealTest::store;
sealmaker::TokenResult V4SealTest::made;

TEST_F(V4SealTest, ListedFetchedAndDrawnAsAV1Seal) {
  int len = 0;
  ASSERT_EQ(sealList(nullptr, &len), 0);
  Bytes list(static_cast<size_t>(len));
  ASSERT_EQ(sealList(list.data(), &len), 0);
  // Identifier, NUL, name, NUL, and one more NUL that ends the list. In UTF-8 that is 13 + 1 + 21
  // + 1 + 1 = 37 octets. The NULs are added as characters because a C string would end at the
  // first one.
  std::string want = std::string(kSealId) + '\0' + kSealName + '\0' + '\0';
  EXPECT_EQ(std::string(list.begin(), list.end()), want);

  len = 0;
  ASSERT_EQ(getSeal(reinterpret_cast<const unsigned char*>(kSealId), 13, nullptr, &len), 0);
  Bytes seal(static_cast<size_t>(len));
  ASSERT_EQ(getSeal(reinterpret_cast<const unsigned char*>(kSealId), 13, seal.data(), &len), 0);
  EXPECT_EQ(seal, made.seal);
  // A separate variable, so that `len` keeps the true length for the calls that follow.
  int small = len - 1;
  EXPECT_EQ(getSeal(reinterpret_cast<const unsigned char*>(kSealId), 13, seal.data(), &small), 4371);
  EXPECT_EQ(getSeal(reinterpret_cast<const unsigned char*>("4400000000005"), 13, nullptr, &len), 4374);

  int pl = 0, w = 0, h = 0;
  ASSERT_EQ(sealImage(seal.data(), static_cast<int>(seal.size()), 0, nullptr, &pl, &w, &h), 0);
  EXPECT_EQ(w, 42);
  EXPECT_EQ(h, 38);
  Bytes picture(static_cast<size_t>(pl));
  ASSERT_EQ(sealImage(seal.data(), static_cast<int>(seal.size()), 0, picture.data(), &pl, &w, &h), 0);
  EXPECT_EQ(picture, made.picture);
  EXPECT_EQ(sealImage(seal.data(), static_cast<int>(seal.size()) / 2, 0, nullptr, &pl, &w, &h), 4373)
      << "a cut V4 seal";

  // Its elements for display, as the reader asks for them.
  int l[11] = {};
  // Passes eleven buffer and length pairs. The lengths live in `l` and carry over from the query
  // to the filling call.
  auto info = [&](unsigned char* const* b) {
    return sealInfo(seal.data(), static_cast<int>(seal.size()), b[0], &l[0], b[1], &l[1], b[2], &l[2], b[3], &l[3],
                    b[4], &l[4], b[5], &l[5], b[6], &l[6], b[7], &l[7], b[8], &l[8], b[9], &l[9], b[10], &l[10]);
  };
  unsigned char* none[11] = {};
  ASSERT_EQ(info(none), 0);
  std::vector<Bytes> out;
  unsigned char* bufs[11];
  for (int i = 0; i < 11; ++i) {
    // The extra octet keeps data() from being null for an element of length 0, which would turn
    // the filling call into a query for it. The pointers in `bufs` stay good when `out` grows,
    // because moving a vector keeps its storage.
    out.emplace_back(static_cast<size_t>(l[i]) + 1);
    bufs[i] = out.back().data();
  }
  ASSERT_EQ(info(bufs), 0);
  EXPECT_EQ(std::string(out[0].begin(), out[0].begin() + l[0]), kSealId);
  EXPECT_EQ(std::string(out[4].begin(), out[4].begin() + l[4]), kSealName);

  // From the seal cache alone, without a token.
  setenv("SOFTTOKEN_STORE", (base + "/empty").c_str(), 1);
  // The calls above filled the cache; a resetCache before this point would make the fetch fail, as
  // no token is left to read from.
  len = 0;
  EXPECT_EQ(getSeal(reinterpret_cast<const unsigned char*>(kSealId), 13, nullptr, &len), 0);
  EXPECT_EQ(len, static_cast<int>(made.seal.size()));
}

TEST_F(V4SealTest, PlacedAsAGbt38540Signature) {
  // The settings file is about V1 values only: a V4 value is DER whatever it says.
  for (const char* setting : {"", "signature-value=rs64\n"}) {
    SCOPED_TRACE(setting);
    // A new server for each pass starts with no requests, so the count below covers this pass
    // alone.
    serve(kPin);
    std::filesystem::create_directories(std::filesystem::path(sealconf::kPath).parent_path());
    // The first pass runs without a settings file, not with an empty one.
    if (*setting != '\0') std::ofstream(sealconf::kPath) << setting;
    const std::string before = utcNow();
    Bytes sig;
    int reported = 0;
    const int rc = signPair(sig, reported);
    // Comes before the check of `rc`, since a failed ASSERT returns at once and would leave the
    // file in place for other tests.
    std::filesystem::remove(sealconf::kPath);
    ASSERT_EQ(rc, 0);
    const std::string after = utcNow();
    EXPECT_EQ(server->requests().size(), 1u);

    const unsigned char* p = sig.data();
    MYSES_SignatureV4Ptr decoded(d2i_MYSES_SignatureV4(nullptr, &p, static_cast<long>(sig.size())));
    ASSERT_TRUE(decoded);
    // The decoder moves `p` past what it read, so this shows that nothing follows the signature.
    EXPECT_EQ(p, sig.data() + sig.size());
    const MYTBS_SignV4* tbs = decoded->toSign;
    EXPECT_EQ(ASN1_INTEGER_get(tbs->version), 4);
    EXPECT_EQ(crosscheck::element(sig, {0, 1}), made.seal) << "the token's seal, octet for octet";
    EXPECT_EQ(ASN1_STRING_type(tbs->timeInfo), V_ASN1_GENERALIZEDTIME);
    const std::string time = text(tbs->timeInfo);
    ASSERT_EQ(time.size(), 15u);
    EXPECT_EQ(time.back(), 'Z');
    EXPECT_TRUE(time >= before && time <= after) << before << " <= " << time << " <= " << after << " (UTC)";
    EXPECT_EQ(octets(tbs->dataHash), digest);
    EXPECT_EQ(myasn1::bitsLeft(tbs->dataHash), 0);
    EXPECT_EQ(octets(tbs->propertyInfo), property);
    EXPECT_EQ(tbs->extDatas, nullptr);
    EXPECT_EQ(octets(decoded->cert), made.signerCert);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, decoded->signatureAlgID, 1);
    EXPECT_STREQ(oid, "1.2.156.10197.1.501");
    EXPECT_EQ(decoded->timeStamp, nullptr) << "no time stamp";
    EXPECT_TRUE(crosscheck::element(sig, {4}).empty()) << "four elements";

    // The value is DER over the DER of toSign, as stored, by the signer's key.
    const Bytes toSign = crosscheck::element(sig, {0});
    const Bytes value = crosscheck::element(sig, {3}, true);
    ASSERT_EQ(value, octets(decoded->signature));
    EXPECT_EQ(value.at(0), 0x30);
    // The longest value is 72 octets: 2 for the SEQUENCE header and twice 2 + 33 for integers with
    // a leading zero. If the value came out as 70, the query announced 2 octets more than were
    // stored.
    EXPECT_EQ(static_cast<size_t>(reported) - sig.size(), 72 - value.size()) << "room for the longest value";
    EXPECT_EQ(verify(sig), 0) << "the plug-in's own check";
    Bytes tampered = sig;
    const size_t at = static_cast<size_t>(std::search(sig.begin(), sig.end(), toSign.begin(), toSign.end()) - sig.begin());
    ASSERT_LT(at, sig.size());
    // Turns the "n" of "Signs4" into "N". Lengths and structure stay intact, so the refusal comes
    // from the signature check and not from decoding.
    tampered[at + toSign.size() - 3] ^= 0x20;  // in propertyInfo
    EXPECT_EQ(verify(tampered), 4386);
    for (auto check : {crosscheck::openssl, crosscheck::smCrypto}) {
      const crosscheck::Verdict v = check(made.signerCert, toSign, value, Form::Der);
      EXPECT_TRUE(v.valid) << v.detail;
      Bytes changed = toSign;
      changed[changed.size() - 3] ^= 0x20;  // in propertyInfo
      EXPECT_FALSE(check(made.signerCert, changed, value, Form::Der).valid);
    }
  }
}

TEST_F(V4SealTest, FailuresGiveTheCodesAndTextsOfV1) {
  // The PIN and the token behave as for a V1 seal.
  struct Case {
    const char* reply;
    const char* fail;
    // True passes a buffer, false makes a length query. A filling row with a `fail` entry gets a
    // successful query first; the one without goes in with no PIN from a query and is refused.
    bool filling;
    int rc;
    const char* text;
  } cases[] = {
      {"USERCANCELED", nullptr, false, 16, "操作取消"},
      {"1234", nullptr, false, 4383, "USBKEY的PIN码长度不小于5"},
      {"wrong-pin", nullptr, false, 4378, "认证签章设备PIN码失败"},
      {kPin, nullptr, true, 4378, "认证签章设备PIN码失败"},  // filling call without a length query
      // Only the filling call signs on the token.
      {kPin, "SKF_ECCSignData", true, 4379, "计算签名失败"},
      {kPin, "SKF_ExportCertificate", false, 4378, "获取签章证书失败"},
      {kPin, "SKF_ExportCertificate", true, 4378, "获取签章证书失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " " + (c.fail ? c.fail : "") + (c.filling ? " filling" : ""));
    serve(c.reply);
    // Clears the failure of the previous row, which would otherwise also hit the preparing query.
    unsetenv("SOFTTOKEN_FAIL");
    int len = 0;
    if (c.filling && c.fail != nullptr) {
      ASSERT_EQ(sign(nullptr, &len), 0);  // fills the PIN slot
    }
    if (c.fail != nullptr) setenv("SOFTTOKEN_FAIL", c.fail, 1);
    Bytes buf(8192, 0xCC);
    // A length of -9 and a buffer full of 0xCC make it visible if a failing call writes to either.
    int out = -9;
    EXPECT_EQ(sign(c.filling ? buf.data() : nullptr, &out), c.rc);
    EXPECT_EQ(out, -9);
    EXPECT_EQ(buf, Bytes(8192, 0xCC));
    EXPECT_EQ(message(c.rc), c.text);
  }
  unsetenv("SOFTTOKEN_FAIL");
  serve(kPin);

  // The seal: another identifier, a cached V4 seal that is cut short, and a
  // cached V4 seal taken whatever identifier is passed.
  resetCache();
  int len = -9;
  sealId = "4400000000005";
  EXPECT_EQ(sign(nullptr, &len), 4374);
  EXPECT_EQ(len, -9);
  Bytes cut(made.seal.begin(), made.seal.end() - 1);
  // Pads with zeros to at least 2000 octets. For a seal no longer than that, a zero now stands
  // where its last octet was; a longer one simply lacks it.
  cut.resize(std::max<size_t>(cut.size(), 2000), 0);
  writeAll(kCache, cut);
  // `sealId` still names a seal the token does not hold, yet the code is 4373 and not 4374: the
  // cached seal is judged and the identifier is not looked up.
  EXPECT_EQ(sign(nullptr, &len), 4373);
  EXPECT_EQ(len, -9);
  Bytes padded = made.seal;
  // Here the seal is whole and at least 7 zeros follow it; a seal of 900 octets would give a file
  // of 2007. Signing succeeds, and the seal in the signature comes without the padding.
  padded.resize(std::max<size_t>(padded.size(), 2000) + 7, 0);
  writeAll(kCache, padded);
  Bytes sig;
  int reported = 0;
  ASSERT_EQ(signPair(sig, reported), 0);
  EXPECT_EQ(crosscheck::element(sig, {0, 1}), made.seal);
}

}  // namespace
