// The three verification levels through the exports of the built plug-in,
// with its real settings file, on a PKI made with the OpenSSL command line:
// one table of documents (V1, V4 and digital signatures) with the code each
// level gives, and placements that the seal and trust levels refuse before
// the PIN dialog.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_pki.h"
#include "cli_pki_documents.h"
#include "loopback_server.h"
#include "plugin.h"
#include "sealconf.h"
#include "settings_file.h"
#include "soft_token.h"
#include "testcms.h"
#include "testpki.h"
#include "trace_files.h"

namespace {

using Bytes = testpki::Bytes;
using support::cliPki;

constexpr char kPin[] = "24681357";

using support::SettingsFile;

using support::sealV1;
using support::signatureV1;
using support::v1;
using support::v4;

// ---- documents ----

// A digital signature carrying the intermediate.
Bytes digital(const std::string& signer = "signer", const std::string& time = "250601120000Z") {
  testpki::CmsSpec c;
  c.content = {'d', 'o', 'c'};
  c.signingTime = time;
  c.signerCert = cliPki().cert(signer);
  c.extraCerts = {cliPki().cert("inter")};
  testpki::PkeyPtr key = cliPki().key(signer);
  return testpki::makeSignedData(c, key.get()).der;
}

// A token with our PKI's `signer` and maker, its seal valid from now on.
sealmaker::TokenSpec ours(const std::string& signer, sealmaker::SealLayout layout = sealmaker::SealLayout::V1) {
  sealmaker::TokenSpec s;
  s.keyFiles = {cliPki().path(signer + ".key"), cliPki().path(signer + ".pem"), cliPki().path("maker.key"),
                cliPki().path("maker.pem")};
  s.layout = layout;
  return s;
}

// ---- the plug-in ----

class LevelsTest : public ::testing::Test {
 public:  // the cases' builders take the fixture
  static void SetUpTestSuite() {
    std::string t = std::filesystem::temp_directory_path().string() + "/levels-XXXXXX";
    ASSERT_NE(mkdtemp(&t[0]), nullptr);
    base = t;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(base); }

  void SetUp() override {
    ASSERT_FALSE(cliPki().dir.empty()) << "make_test_pki.sh failed";
    ASSERT_TRUE(lib.loaded());
    dir = base + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir + "/anchors");
    std::filesystem::create_directories(dir + "/crl");
    put("anchors", {"root.pem", "inter.pem"});
    put("crl", {"inter.crl", "root.crl", "other.crl"});
    ASSERT_EQ(support::start(lib), 0);  // makes the trace directory
  }
  void TearDown() override {
    server.reset();
    EXPECT_EQ(support::traceFilesContaining(kPin), "");
  }
  void put(const std::string& place, const std::vector<std::string>& files) {
    for (const std::string& f : files)
      std::filesystem::copy_file(cliPki().path(f), dir + "/" + place + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
  }
  void level(const std::string& verify, const std::string& anchors = "/anchors") {
    if (verify.empty()) {
      settings.remove();
      return;
    }
    settings.write("verify=" + verify + "\ntrust-anchors=" + dir + anchors + "\ncrl=" + dir + "/crl\n");
  }

  static std::string trace(const std::string& name) {
    return support::readAll(std::string(support::kTraceDir) + "/" + name);
  }
  int verify(const Bytes& sig) { return support::verify(lib, sig); }
  std::string message(int code) { return support::message(lib, code); }
  // Both calls of a placement as a reader makes them; the signature on success.
  int place(Bytes& sig) { return support::signPair(lib, {"1100000000001", {'/', 'D', 'o', 'c'}, Bytes(32, 0x5C)}, sig); }
  // A token of its own with a PIN service that answers.
  void token(sealmaker::TokenSpec spec) {
    spec.pin = kPin;
    spec.maxRetries = 1000;
    made = support::makeSoftToken(dir, spec);
    ASSERT_FALSE(made.store.empty()) << made.error;
    setenv("SOFTTOKEN_STORE", made.store.c_str(), 1);
    ASSERT_EQ(support::start(lib), 0);  // empties the seal cache
    server.reset();
    server = std::make_unique<support::PinServer>(kPin);
    ASSERT_TRUE(server->listening());
  }

  static std::string base;
  std::string dir;
  SettingsFile settings;
  PluginLibrary lib;
  std::unique_ptr<support::PinServer> server;
  support::SoftToken made;
  testpki::PkeyPtr heldKey;  // a token's given signer key, borrowed by the token maker
};
std::string LevelsTest::base;

TEST_F(LevelsTest, SameDocumentsAtTheThreeLevels) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    int signature, seal, trust;  // the code at each level
  } cases[] = {
      {"V1 genuine", [] { return v1(); }, 0, 0, 0},
      {"V4 genuine", [] { return v4(); }, 0, 0, 0},
      {"digital genuine", [] { return digital(); }, 0, 0, 0},
      {"V1 value altered",
       [] {
         Bytes d = v1();
         d[d.size() - 3] ^= 1;
         return d;
       },
       4386, 4386, 4386},
      {"V1 picture changed after the maker signed",
       [] { return signatureV1("signer", sealV1("signer", "maker", {}, [](auto& s) { s.pictureData[9] ^= 1; })); },
       0, 4386, 4386},
      {"V4 maker's value from another key",
       [] {
         return v4("signer", "maker", [](testpki::SealV4Spec& s) { s.makerCert = cliPki().cert("signer"); });
       },
       0, 4386, 4386},
      {"V1 another organisation's seal",
       [] { return v1("signer", "maker", [](testpki::SealSpec& s) { s.certList = {cliPki().cert("maker")}; }); }, 0,
       4392, 4392},
      {"V4 holder by SM3 digest",
       [] {
         return v4("signer", "maker", [](testpki::SealV4Spec& s) {
           s.useCertDigests = true;
           s.certDigests = {{"SM3", testpki::sm3(cliPki().cert("signer"))}};
         });
       },
       0, 0, 0},
      {"V4 seal expired before the signing time",
       [] { return v4("signer", "maker", [](testpki::SealV4Spec& s) { s.validEnd = "20250531235959Z"; }); }, 0,
       4384, 4384},
      // Signed at 08:00 local time on the seal's first day, in a zone east of UTC.
      {"V1 local time on the seal's first day",
       [] {
         return signatureV1("signer", sealV1("signer", "maker", [](auto& s) { s.validStart = "250601000000Z"; }),
                            "250601080000Z");
       },
       0, 0, 0},
      {"V1 expired signer certificate", [] { return v1("expired"); }, 0, 4388, 4388},
      {"V1 signer certificate without digital signature", [] { return v1("nods"); }, 0, 4390, 4390},
      {"V1 signer outside the anchors", [] { return v1("outsider"); }, 0, 0, 4387},
      {"V4 maker outside the anchors", [] { return v4("signer", "outsider"); }, 0, 0, 4385},
      {"V1 revoked signer", [] { return v1("revoked"); }, 0, 0, 4391},
      {"V4 revoked maker", [] { return v4("signer", "revoked"); }, 0, 0, 4391},
      {"digital expired signer", [] { return digital("expired"); }, 0, 4388, 4388},
      {"digital revoked signer", [] { return digital("revoked"); }, 0, 0, 4391},
      {"digital signer outside the anchors", [] { return digital("outsider"); }, 0, 0, 4387},
  };
  std::vector<Bytes> docs;
  for (const Case& c : cases) docs.push_back(c.make());
  const struct {
    const char* verify;
    int Case::*want;
  } levels[] = {{"", &Case::signature}, {"signature", &Case::signature}, {"seal", &Case::seal},
                {"trust", &Case::trust}};
  for (const auto& l : levels) {
    level(l.verify);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(std::string(cases[i].what) + " at verify=" + l.verify);
      ASSERT_FALSE(docs[i].empty());
      EXPECT_EQ(verify(docs[i]), cases[i].*l.want) << trace("verify");
    }
  }
}

TEST_F(LevelsTest, IntermediatesCarriedAndCrlsThatDoNotCount) {
  // Only the root is an anchor: a digital signature brings its intermediate, a seal does not.
  std::filesystem::remove(dir + "/anchors/inter.pem");
  level("trust");
  EXPECT_EQ(verify(digital()), 0) << trace("verify");
  EXPECT_EQ(verify(v1()), 4387);
  // A CRL naming the intermediate, signed by another key.
  put("anchors", {"inter.pem"});
  put("crl", {"forged.crl"});
  EXPECT_EQ(verify(v1()), 4389);
  EXPECT_NE(trace("verify").find("forged.crl names"), std::string::npos) << trace("verify");
  // At the seal level CRLs do not matter.
  level("seal");
  EXPECT_EQ(verify(v1()), 0);
}

TEST_F(LevelsTest, SettingsThatRefuse) {
  const Bytes genuine = v1();
  for (const std::string text : {"verify=strict\n", "verify=trust\n", "verify=trust\ntrust-anchors=relative/dir\n",
                                 "verify=trust\ntrust-anchors=/nonexistent/anchors\n"}) {
    SCOPED_TRACE(text);
    settings.write(text);
    EXPECT_EQ(verify(genuine), 4396);
  }
  // The value still comes first.
  Bytes bad = genuine;
  bad[bad.size() - 3] ^= 1;
  EXPECT_EQ(verify(bad), 4386);
  // signature-value nonsense never refuses.
  settings.write("signature-value=bogus\nverify=seal\n");
  EXPECT_EQ(verify(genuine), 0);
}

TEST_F(LevelsTest, MessagesOfTheNewCodes) {
  const struct {
    int code;
    const char* text;
    size_t bytes;
  } texts[] = {
      {4384, "不在印章有效期内", 24},           {4385, "印章制作人证书不被信赖", 33},
      {4387, "签章证书不被信赖", 24},           {4388, "当前证书不在有效期内", 30},
      {4389, "当前CRL文件非可信CA颁发", 32},    {4390, "当前证书用途不包含数字签名", 39},
      {4391, "证书在CRL列表中，已经被吊销", 39}, {4392, "当前证书不在签章人证书列表中", 42},
      {4396, "配置文件错误", 18},
  };
  for (const auto& t : texts) {
    EXPECT_EQ(message(t.code), t.text);
    EXPECT_EQ(message(t.code).size(), t.bytes);
  }
}

TEST_F(LevelsTest, PlacementsRefusedBeforeThePinDialog) {
  struct Case {
    const char* what;
    std::function<sealmaker::TokenSpec(LevelsTest&)> spec;
    int signature, seal, trust;
  } cases[] = {
      {"V1 seal of our PKI", [](LevelsTest&) { return ours("signer"); }, 0, 0, 0},
      {"V4 seal of our PKI", [](LevelsTest&) { return ours("signer", sealmaker::SealLayout::V4); }, 0, 0, 0},
      {"expired seal",
       [](LevelsTest&) {
         sealmaker::TokenSpec s = ours("signer");
         s.seal.validStart = "200101000000Z";
         s.seal.validEnd = "210101000000Z";
         return s;
       },
       0, 4384, 4384},
      {"token signer not among the holders",
       [](LevelsTest& t) {
         sealmaker::TokenSpec s;
         t.heldKey = cliPki().key("signer");
         sealmaker::GivenIdentity id;
         id.signerKey = t.heldKey.get();
         id.signerCert = cliPki().cert("signer");
         id.makerCert = cliPki().cert("maker");
         id.seal = sealV1("maker", "maker", [](auto& seal) { seal.validEnd = "491231235959Z"; });
         s.identity = id;
         return s;
       },
       0, 4392, 4392},
      {"token signer outside the anchors", [](LevelsTest&) { return ours("outsider"); }, 0, 0, 4387},
      {"revoked token signer", [](LevelsTest&) { return ours("revoked"); }, 0, 0, 4391},
  };
  for (const Case& c : cases) {
    for (const char* verifyLevel : {"", "seal", "trust"}) {
      SCOPED_TRACE(std::string(c.what) + " at verify=" + verifyLevel);
      const int want = verifyLevel[0] == '\0' ? c.signature : std::string(verifyLevel) == "seal" ? c.seal : c.trust;
      level(verifyLevel);
      token(c.spec(*this));
      Bytes sig;
      EXPECT_EQ(place(sig), want) << trace("signcheck");
      if (want != 0) {
        EXPECT_TRUE(server->requests().empty()) << "refused before the PIN dialog";
      } else {
        // What was placed verifies at the level it was placed at.
        EXPECT_EQ(verify(sig), 0) << trace("verify");
      }
    }
  }
  level("strict");
  token(ours("signer"));
  Bytes sig;
  EXPECT_EQ(place(sig), 4396);
  EXPECT_TRUE(server->requests().empty());

  // A filling call refused after its length query leaves no PIN behind: the
  // next filling call, with the settings gone, has only the empty PIN.
  level("");
  int len = 0;
  const support::SignArgs args{"1100000000001", {'/', 'D', 'o', 'c'}, Bytes(32, 0x5C)};
  ASSERT_EQ(support::sign(lib, args, nullptr, &len), 0);
  level("strict");
  sig.assign(static_cast<size_t>(len), 0);
  int stored = len;
  EXPECT_EQ(support::sign(lib, args, sig.data(), &stored), 4396);
  level("");
  stored = len;
  EXPECT_EQ(support::sign(lib, args, sig.data(), &stored), 4378) << "the token refuses the empty PIN";
}

// oeshost trust shows the settings as the plug-in reads them.
TEST_F(LevelsTest, OeshostShowsTheTrustSettings) {
  put("crl", {"stale.crl"});
  auto run = [](std::string& out) {
    const std::string cmd = std::string("'") + OESHOST_PATH + "' trust 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    out.clear();
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = p != nullptr ? pclose(p) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  level("trust");
  EXPECT_EQ(run(out), 0) << out;
  for (const std::string& want :
       {std::string("verify trust"), "trust-anchors " + dir + "/anchors",
        std::string("anchor subject \"CN=Test Root CA,O=Test PKI,C=CN\", serial 01, valid 2019-01-01 00:00:00 UTC"),
        std::string("stale.crl, issuer \"CN=Test Intermediate CA,O=Test PKI,C=CN\", next update 2024-01-02 00:00:00 UTC (overdue)"),
        std::string("the plug-in verifies at this level")})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
  level("trust", "/missing");
  EXPECT_EQ(run(out), 1) << out;
  EXPECT_NE(out.find("missing: No such file or directory"), std::string::npos) << out;
  EXPECT_NE(out.find("refuses to verify and to sign"), std::string::npos) << out;
  settings.write("verify=sael\n");
  EXPECT_EQ(run(out), 1) << out;
  EXPECT_NE(out.find("line 1: verify \"sael\" is none of signature, seal, trust"), std::string::npos) << out;
  settings.remove();
  EXPECT_EQ(run(out), 0) << out;
  EXPECT_NE(out.find("verify signature"), std::string::npos) << out;
}

}  // namespace
