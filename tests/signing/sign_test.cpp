// OES_Sign through the exports of the built plug-in, on the software token,
// with a stand-in signing service on 127.0.0.1:9990 answering the PIN request.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "loopback_server.h"
#include "plugin.h"
#include "soft_token.h"
#include "support.h"
#include "trace_files.h"

namespace {

using support::Bytes;
using support::pki;

// Exercises the plug-in's two-call signing inside the test process. A length query, with a null
// output buffer, fetches the PIN from the PinServer and keeps it in a slot; the filling call signs
// with the kept PIN and asks nobody. The token, its call log and an injected fault are chosen
// through environment variables, so they must be set before the call they are meant for. Besides
// the slot, the seal cache file and the pending error text carry over from one call to the next,
// which is why many tests depend on their order of calls.
constexpr char kPin[] = "Pin-12345678";
const std::string kPin25 = "abcdefghijklmnopqrstuvw25";
// 49 characters is the longest PIN that signs here; a reply of 50 gives 4383.
const std::string kPin49(49, 'Q');
constexpr char kCache[] = "/tmp/zamlog/daxinfo";

void writeAll(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The element octets (header and content) of the first element inside the
// outermost SEQUENCE, found with OpenSSL's own TLV reader.
Bytes firstElement(const Bytes& der) {
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  // ASN1_get_object moves p past the header and puts the content length in len; bit 0x80 of its
  // result marks an error. Take 30 06 30 01 AA 02 01 05: the first call leaves p at offset 2, the
  // start of the inner element, and the second leaves it at offset 4 with len 1, so the result is
  // 30 01 AA.
  if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80) return {};
  const unsigned char* start = p;
  // The octets of the outer header are already used up, so the limit is what remains behind them.
  if (ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size() - (p - der.data()))) & 0x80) return {};
  return Bytes(start, p + len);
}

class SignTest : public ::testing::Test {
 protected:
  static std::string base;
  // Static, so one set of stores serves the whole suite, while GoogleTest builds the other members
  // anew for each test. The four tokens carry the same picture and differ in their PIN.
  static support::SoftToken mainToken, token5, token25, token49;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/signtest-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    mainToken = support::makeSoftToken(base, kPin, pki().picture);
    token5 = support::makeSoftToken(base, "54321", pki().picture);
    token25 = support::makeSoftToken(base, kPin25, pki().picture);
    token49 = support::makeSoftToken(base, kPin49, pki().picture);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(base); }

  PluginLibrary lib;
  decltype(&::OES_Sign) signFn = OES_FN(lib, OES_Sign);  // for calls with unusual arguments
  std::unique_ptr<support::PinServer> server;
  std::string callLog;

  std::string sealId = "1100000000001";
  Bytes property = support::bytes("/Doc_0/Signs/Sign_1/Signature.xml");
  Bytes digest = Bytes(32, 0x3C);

  void SetUp() override {
    for (const support::SoftToken* t : {&mainToken, &token5, &token25, &token49}) ASSERT_FALSE(t->store.empty());
    ASSERT_TRUE(lib.loaded());
    ASSERT_EQ(support::start(lib), 0);  // trace dir, empty cache
    useToken(mainToken);
    callLog = base + "/calls-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    setenv("SOFTTOKEN_CALLLOG", callLog.c_str(), 1);
    unsetenv("SOFTTOKEN_FAIL");
    digest[31] = 0;  // trailing zero octet: must be signed as given
  }
  void TearDown() override {
    server.reset();
    unsetenv("SOFTTOKEN_FAIL");
    unsetenv("SOFTTOKEN_CALLLOG");
    for (const std::string& pin : {std::string(kPin), std::string("54321"), kPin25, kPin49})
      EXPECT_EQ(support::traceFilesContaining(pin), "") << "a trace file holds the PIN";
    EXPECT_EQ(support::readAll(callLog).find(kPin), std::string::npos) << "the token's call log holds the PIN";
  }

  static void useToken(const support::SoftToken& t) { setenv("SOFTTOKEN_STORE", t.store.c_str(), 1); }
  void serve(const std::string& reply) {
    server.reset();  // the port is free again before the next one binds it
    server = std::make_unique<support::PinServer>(reply);
    ASSERT_TRUE(server->listening());
  }
  size_t pinRequests() const { return server ? server->requests().size() : 0; }
  std::string tokenCalls() const { return support::readAll(callLog); }
  // How often the token's call log names `fn` since the test began.
  size_t callCount(const std::string& fn) const {
    size_t n = 0;
    std::istringstream lines(tokenCalls());
    for (std::string line; std::getline(lines, line);) n += line.rfind(fn + " ", 0) == 0 ? 1 : 0;
    return n;
  }

  support::SignArgs args() const { return {sealId, property, digest}; }
  int sign(unsigned char* out, int* len) { return support::sign(lib, args(), out, len); }
  int signPair(Bytes& sig) { return support::signPair(lib, args(), sig); }
  int verify(const Bytes& sig) { return support::verify(lib, sig); }
  std::string tokenText(int code) { return support::message(lib, code); }
};
std::string SignTest::base;
support::SoftToken SignTest::mainToken, SignTest::token5, SignTest::token25, SignTest::token49;

TEST_F(SignTest, PairGivesAVerifiableSignature) {
  serve(kPin);
  Bytes sig;
  ASSERT_EQ(signPair(sig), 0);
  EXPECT_EQ(pinRequests(), 1u) << "only the length query asks for the PIN";
  EXPECT_EQ(server->requests()[0], "InputPINDlg");
  EXPECT_EQ(verify(sig), 0);
  // One signature on the token per placement; the PIN is checked by the
  // query's and the filling call's certificate reads and the signature.
  EXPECT_EQ(callCount("SKF_ECCSignData"), 1u);
  EXPECT_EQ(callCount("SKF_VerifyPIN"), 3u);
  EXPECT_EQ(callCount("SKF_ExportCertificate"), 4u) << "a size and a fill call per certificate read";

  support::SignInfo info;
  ASSERT_EQ(support::signInfo(lib, sig, info), 0);
  EXPECT_EQ(info.version, 2);
  EXPECT_EQ(info.seal, mainToken.made.seal);
  ASSERT_EQ(info.time.size(), 13u);
  EXPECT_EQ(info.time.back(), 'Z');
  for (size_t i = 0; i < 12; ++i) EXPECT_TRUE(info.time[i] >= '0' && info.time[i] <= '9');
  EXPECT_EQ(info.hash, digest);
  EXPECT_EQ(info.property, property);
  EXPECT_EQ(info.cert, mainToken.made.signerCert);
  EXPECT_EQ(info.method, support::bytes("1.2.156.10197.1.501"));
  EXPECT_EQ(info.value.size(), 64u);
}

TEST_F(SignTest, PluginSignatureVerifiesWithOpenSsl) {
  serve(kPin);
  Bytes sig;
  ASSERT_EQ(signPair(sig), 0);
  // Independent of our codec and SM2 code: the signed octets are cut out of
  // the DER with OpenSSL's TLV reader, the value goes to OpenSSL's SM2 as an
  // ECDSA-Sig-Value, Z from the identifier 1234567812345678.
  const Bytes tbs = firstElement(sig);
  ASSERT_FALSE(tbs.empty());
  // The SEQUENCE tag shows that the header was cut out along with the content; the signature
  // covers both.
  EXPECT_EQ(tbs[0], 0x30);
  // The value is the last field, so its 64 octets can be taken from the end without parsing.
  const Bytes rs(sig.end() - 64, sig.end());
  auto cert = testpki::certFromDer(mainToken.made.signerCert);
  ASSERT_TRUE(cert);
  testpki::PkeyPtr key(X509_get_pubkey(cert.get()));
  ASSERT_TRUE(key);
  EXPECT_TRUE(testpki::verifyMessage(key.get(), tbs, rs));
  Bytes changed = tbs;
  // One flipped bit must break the signature, which shows that the check above really depends on
  // these octets.
  changed[changed.size() / 2] ^= 1;
  EXPECT_FALSE(testpki::verifyMessage(key.get(), changed, rs));
}

TEST_F(SignTest, PinRepliesRefusedBeforeTheToken) {
  struct Case {
    std::string reply;
    int rc;
  } cases[] = {{"USERCANCELED", 16},         {"abcUSERCANCELEDxyz", 16}, {"1234", 4383},
               {"", 4394},  // closed without an answer: the service, not the PIN
               {std::string(50, '7'), 4383},  // too long: refused whole
               {"usercanceled", 4378}};      // the test is case-sensitive: a (wrong) PIN
  for (const Case& c : cases) {
    serve(c.reply);
    int len = -9;
    EXPECT_EQ(sign(nullptr, &len), c.rc) << c.reply;
    EXPECT_EQ(len, -9) << c.reply;
    EXPECT_EQ(pinRequests(), 1u);
    if (c.rc != 4378) {
      EXPECT_EQ(tokenCalls(), "") << "the token is not touched for " << c.reply;
    }
  }
}

// No service is no PIN: 4394 (the reader's "cannot reach the signing
// service"), not the short-PIN code.
TEST_F(SignTest, NoServiceGives4394AndKeepsTheSlot) {
  serve(kPin);
  int len = 0;
  ASSERT_EQ(sign(nullptr, &len), 0);  // fills the slot
  server.reset();
  std::remove(callLog.c_str());
  int len2 = -9;
  EXPECT_EQ(sign(nullptr, &len2), 4394);
  EXPECT_EQ(len2, -9);
  EXPECT_EQ(tokenCalls(), "");
  Bytes sig(static_cast<size_t>(len));
  EXPECT_EQ(sign(sig.data(), &len), 0) << "the slot still held the PIN";
  EXPECT_EQ(verify(sig), 0);
}

TEST_F(SignTest, PinsOfEveryAcceptedLengthSignInBothCalls) {
  struct Case {
    const support::SoftToken* token;
    std::string pin;
  } cases[] = {{&token5, "54321"}, {&token25, kPin25}, {&token49, kPin49}};
  for (const Case& c : cases) {
    // Token and service have to change together, since each store accepts only its own PIN.
    useToken(*c.token);
    serve(c.pin);
    Bytes sig;
    EXPECT_EQ(signPair(sig), 0) << c.pin.size() << "-character PIN";
    EXPECT_EQ(verify(sig), 0);
  }
}

TEST_F(SignTest, WrongPinGivesTheTokenText) {
  // Thirteen characters pass the length test, so the refusal comes from the token and not from the
  // reply check.
  serve("wrong-pin-000");
  int len = -9;
  EXPECT_EQ(sign(nullptr, &len), 4378);
  EXPECT_EQ(len, -9);
  EXPECT_EQ(tokenText(4378), "认证签章设备PIN码失败");
  EXPECT_EQ(tokenText(4378), "") << "handed out once";
}

TEST_F(SignTest, FillingCallWithoutLengthQueryUsesTheEmptyPin) {
  serve(kPin);
  Bytes buf(4096, 0xCC);
  // Ample room for a signature, so the failure can only come from the PIN.
  int len = 4096;
  EXPECT_EQ(sign(buf.data(), &len), 4378);
  EXPECT_EQ(len, 4096);
  EXPECT_EQ(buf, Bytes(4096, 0xCC));
  EXPECT_EQ(pinRequests(), 0u) << "a filling call never asks the service";
  EXPECT_EQ(tokenText(4378), "认证签章设备PIN码失败");

  // After a whole pair the slot is empty again.
  Bytes sig;
  ASSERT_EQ(signPair(sig), 0);
  len = 4096;
  EXPECT_EQ(sign(buf.data(), &len), 4378);
}

TEST_F(SignTest, TokenFailuresGiveTheirTexts) {
  struct Case {
    const char* fail;
    int rc;
    const char* text;
    bool inQuery;  // the length query takes the step too
  } cases[] = {
      // Steps of the certificate export, which both calls run first.
      {"SKF_EnumDev", 4378, "列举签章设备失败", true},
      {"SKF_ConnectDev", 4378, "打开签章设备失败", true},
      {"SKF_EnumApplication", 4378, "列举签章应用失败", true},
      {"SKF_OpenApplication", 4378, "打开签章应用失败", true},
      {"SKF_VerifyPIN", 4378, "认证签章设备PIN码失败", true},
      {"SKF_EnumContainer", 4378, "列举签章证书失败", true},
      {"SKF_OpenContainer", 4378, "获取签章证书失败", true},
      {"SKF_ExportCertificate", 4378, "获取签章证书失败", true},
      // Steps only the token signature has, which only the filling call makes.
      {"SKF_ExportPublicKey", 4379, "获取签章公钥失败", false},
      {"SKF_DigestInit", 4379, "计算摘要失败", false},
      {"SKF_Digest", 4379, "计算摘要失败", false},
      {"SKF_ECCSignData", 4379, "计算签名失败", false},
      {"SKF_ECCVerify", 4379, "验证数字签名失败", false},
  };
  serve(kPin);
  for (const Case& c : cases) {
    for (bool filling : {false, true}) {
      unsetenv("SOFTTOKEN_FAIL");
      int len = 0;
      if (filling) {
        ASSERT_EQ(sign(nullptr, &len), 0);  // the slot holds the PIN
      }
      setenv("SOFTTOKEN_FAIL", c.fail, 1);
      Bytes buf(4096, 0xCC);
      int out = -9;
      if (!filling && !c.inQuery) {
        const size_t before = callCount(c.fail);
        EXPECT_EQ(sign(nullptr, &out), 0) << c.fail;
        EXPECT_GT(out, 0) << c.fail;
        EXPECT_EQ(callCount(c.fail), before) << c.fail << " in the length query";
        continue;
      }
      EXPECT_EQ(sign(filling ? buf.data() : nullptr, &out), c.rc) << c.fail;
      EXPECT_EQ(out, -9) << c.fail;
      EXPECT_EQ(buf, Bytes(4096, 0xCC)) << c.fail;
      EXPECT_EQ(tokenText(c.rc), c.text) << c.fail;
    }
  }
}

TEST_F(SignTest, SealCacheOfMoreThan1999BytesIsTheSeal) {
  // Another seal, padded behind its end; the decoder ignores the padding.
  testpki::SealSpec other = support::sealSpec();
  other.esID = "9900000000009";
  other.pictureData = Bytes(20, 0x11);
  other.certList.clear();
  const Bytes otherSeal = testpki::makeSignedSeal(other, pki().makerKey.get());
  // Both sizes tried below must pad the seal and not cut it; a longer seal would be truncated by
  // the resize and fail for another reason.
  ASSERT_LT(otherSeal.size(), 1999u);
  serve(kPin);

  Bytes cache = otherSeal;
  cache.resize(2000, 0);
  writeAll(kCache, cache);
  Bytes sig;
  ASSERT_EQ(signPair(sig), 0) << "used whatever seal identifier is passed";
  EXPECT_EQ(verify(sig), 0);
  int pl = 0, w = 0, h = 0;
  auto image = OES_FN(lib, OES_GetSignImage);
  ASSERT_EQ(image(sig.data(), static_cast<int>(sig.size()), 0, nullptr, &pl, &w, &h), 0);
  // The cached seal's picture was set to 20 octets above, so this length tells it from the token's
  // own seal.
  EXPECT_EQ(pl, 20) << "the cached seal was signed";

  // The same seal with one padding octet less. Only the size changes: 2000 is above the limit of
  // 1999, 1999 is not.
  cache.resize(1999);
  writeAll(kCache, cache);
  int len = -9;
  // Not taken as the seal: the seal comes through OES_GetSeal, which
  // compares the identifier with the (cached) seal.
  EXPECT_EQ(sign(nullptr, &len), 4374);

  // Large enough to be taken as the seal, but not a valid encoding. The code differs from the 4374
  // of an identifier that does not match.
  writeAll(kCache, Bytes(2000, 0x30));
  EXPECT_EQ(sign(nullptr, &len), 4373) << "2000 bytes that do not decode";
  EXPECT_EQ(len, -9);
}

TEST_F(SignTest, UnknownSealIdentifierAfterTheCertificate) {
  serve(kPin);
  sealId = "no-such-seal";
  int len = -9;
  EXPECT_EQ(sign(nullptr, &len), 4374);
  EXPECT_EQ(len, -9);
  // The certificate export is in the log although the seal was not found, which fixes the order:
  // certificate first, then the seal.
  EXPECT_NE(tokenCalls().find("SKF_ExportCertificate"), std::string::npos);
}

TEST_F(SignTest, UnreadArgumentsMayHoldAnything) {
  serve(kPin);
  const unsigned char junk[3] = {1, 2, 3};
  int len = 0;
  // The lengths -7 and 99999 do not match the three octets of junk, so using either would go
  // wrong. The filling call below passes null and 0 for the same arguments and still completes the
  // pair.
  ASSERT_EQ(signFn(reinterpret_cast<const unsigned char*>(sealId.data()), static_cast<int>(sealId.size()),
                   property.data(), static_cast<int>(property.size()), digest.data(),
                   static_cast<int>(digest.size()), junk, -7, junk, 99999, nullptr, &len),
            0);
  Bytes sig(static_cast<size_t>(len));
  ASSERT_EQ(signFn(reinterpret_cast<const unsigned char*>(sealId.data()), static_cast<int>(sealId.size()),
                   property.data(), static_cast<int>(property.size()), digest.data(),
                   static_cast<int>(digest.size()), nullptr, 0, nullptr, 0, sig.data(), &len),
            0);
  EXPECT_EQ(verify(sig), 0);
}

TEST_F(SignTest, BadArgumentsAreRefusedBeforeThePinRequest) {
  serve(kPin);
  EXPECT_EQ(sign(nullptr, nullptr), 4371);
  int len = -9;
  // A null pointer with a length of 5 is refused; the next call does the same for the digest with
  // 32.
  EXPECT_EQ(signFn(reinterpret_cast<const unsigned char*>(sealId.data()), 13, nullptr, 5, digest.data(), 32, nullptr,
                   0, nullptr, 0, nullptr, &len),
            4371);
  EXPECT_EQ(signFn(reinterpret_cast<const unsigned char*>(sealId.data()), 13, property.data(), 4, nullptr, 32,
                   nullptr, 0, nullptr, 0, nullptr, &len),
            4371);
  EXPECT_EQ(len, -9);
  EXPECT_EQ(pinRequests(), 0u);
}

TEST_F(SignTest, EmptyPropertyAndDigestAreSignedAsGiven) {
  serve(kPin);
  // With both vectors cleared sign() passes lengths of 0, which is accepted, unlike the null
  // pointers with a length in the test above.
  property.clear();
  digest.clear();
  Bytes sig;
  ASSERT_EQ(signPair(sig), 0);
  EXPECT_EQ(verify(sig), 0);
}

}  // namespace
