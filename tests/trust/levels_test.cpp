// The three verification levels through the exports of the built plug-in,
// with its real settings file, on a PKI made with the OpenSSL command line:
// one table of documents (V1, V4 and digital signatures) with the code each
// level gives, and placements that the seal and trust levels refuse before
// the PIN dialog.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli_pki.h"
#include "cli_pki_documents.h"
#include "loopback_server.h"
#include "ofdpackage.h"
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

// A token with our PKI's `signer` and `maker`, its seal valid from now on.
sealmaker::TokenSpec ours(const std::string& signer, sealmaker::SealLayout layout = sealmaker::SealLayout::V1,
                          const std::string& maker = "maker") {
  sealmaker::TokenSpec s;
  s.keyFiles = {cliPki().path(signer + ".key"), cliPki().path(signer + ".pem"), cliPki().path(maker + ".key"),
                cliPki().path(maker + ".pem")};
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
      // GeneralizedTime without a zone is local time (X.680), as some producers write it.
      {"V4 times written without a zone",
       [] {
         return v4("signer", "maker",
                   [](testpki::SealV4Spec& s) {
                     s.validStart = "20250101000000";
                     s.validEnd = "20301231235959";
                   },
                   "20250601120000");
       },
       0, 0, 0},
      {"V4 signed a month after its seal expired, times without a zone",
       [] { return v4("signer", "maker", [](testpki::SealV4Spec& s) { s.validEnd = "20250501000000"; }, "20250601120000"); },
       0, 4384, 4384},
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
  // A settings file that is there but refused (a link, a directory) may ask
  // for more than the default: verification refuses rather than check less.
  const std::string elsewhere = dir + "/elsewhere.conf";
  std::ofstream(elsewhere) << "verify=seal\n";
  for (const char* what : {"link", "directory"}) {
    SCOPED_TRACE(what);
    settings.remove();
    if (std::string(what) == "link") {
      ASSERT_EQ(symlink(elsewhere.c_str(), sealconf::kPath), 0);
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(sealconf::kPath));
    }
    EXPECT_EQ(verify(genuine), 4396);
    EXPECT_NE(trace("sealconf").find("verification refuses"), std::string::npos) << trace("sealconf");
    std::filesystem::remove(sealconf::kPath);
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

// The built oeshost (with the built plug-in, unless `withPlugin` is false):
// its exit status and what it printed.
int oeshost(const std::string& args, std::string& out, bool withPlugin = true) {
  const std::string cmd = std::string("'") + OESHOST_PATH + "' " +
                          (withPlugin ? std::string("--plugin '") + PLUGIN_PATH + "' " : std::string()) + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  out.clear();
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = p != nullptr ? pclose(p) : -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// oeshost verify shows each signature's three lines at the level in force,
// the plug-in's code as the verdict: documents placed with tokens of our PKI
// (at verify=signature, which places them all), checked at every level.
TEST_F(LevelsTest, OeshostVerifyShowsTheCheckOfEachLevel) {
  const std::string notSignature = "not checked (verify=signature)", notSeal = "not checked (verify=seal)";
  struct Case {
    const char* what;
    const char* signer;
    const char* maker;
    int code[3];           // OES_Verify's at signature, seal, trust
    std::string seal[3];   // the seal line at each level (its start)
    std::string trust[3];  // the trust line
  } cases[] = {
      {"good", "signer", "maker", {0, 0, 0}, {notSignature, "ok", "ok"},
       {notSignature, notSeal, "ok, chains to \"CN=Test Root CA,O=Test PKI,C=CN\""}},
      {"maker outside the anchors", "signer", "outsider", {0, 0, 4385}, {notSignature, "ok", "ok"},
       {notSignature, notSeal, "FAIL maker's chain: "}},
      {"expired signer", "expired", "maker", {0, 4388, 4388},
       {notSignature, "FAIL certificate validity: ", "FAIL certificate validity: "},
       {notSignature, notSeal, "FAIL signer's chain: "}},
      {"revoked signer", "revoked", "maker", {0, 0, 4391}, {notSignature, "ok", "ok"},
       {notSignature, notSeal, "FAIL revocation: subject"}},
  };
  const char* levels[] = {"signature", "seal", "trust"};
  const char* checked[] = {"signature checked", "seal checked", "seal and trust checked"};
  std::string out;
  const std::string sample = dir + "/sample.ofd";
  ASSERT_EQ(oeshost("sample '" + sample + "'", out), 0) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    level("");
    token(ours(c.signer, sealmaker::SealLayout::V1, c.maker));
    const std::string doc = dir + "/doc" + std::to_string(i) + ".ofd";
    ASSERT_EQ(oeshost("sign '" + sample + "' --page 1 --at 100,150 -o '" + doc + "'", out), 0) << c.what << out;
    for (int l = 0; l < 3; ++l) {
      SCOPED_TRACE(std::string(c.what) + " at verify=" + levels[l]);
      level(levels[l]);
      const int exit = c.code[l] == 0 ? 0 : 1;
      EXPECT_EQ(oeshost("verify '" + doc + "'", out), exit) << out;
      const std::string status = std::string(exit == 0 ? "VALID, " : "INVALID, ") + checked[l];
      EXPECT_NE(out.find("): " + status + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find("\n  signature ok\n  seal      " + c.seal[l]), std::string::npos) << out;
      EXPECT_NE(out.find("\n  trust     " + c.trust[l]), std::string::npos) << out;
      EXPECT_EQ(out.find("note: these checks give"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string(", ") + checked[l] + "\n"), std::string::npos) << out;  // the summary line
      // --strict's own seal checks agree with the plug-in's on these.
      EXPECT_EQ(oeshost("verify --strict '" + doc + "'", out), exit) << out;
      EXPECT_NE(out.find("\n  trust     " + c.trust[l]), std::string::npos) << out;
      EXPECT_EQ(out.find("note:"), std::string::npos) << out;

      EXPECT_EQ(oeshost("--json verify '" + doc + "'", out), exit) << out;
      const QJsonObject report = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
      EXPECT_EQ(report["level"].toString().toStdString(), levels[l]) << out;
      const QJsonObject v = report["signatures"].toArray().at(0).toObject()["levels"].toObject();
      EXPECT_EQ(v["pluginCode"].toInt(-1), c.code[l]) << out;
      EXPECT_EQ(v["code"].toInt(-1), c.code[l]) << out;
      EXPECT_TRUE(v["agrees"].toBool()) << out;
      EXPECT_TRUE(v["strictDisagrees"].toArray().isEmpty()) << out;
      EXPECT_EQ(v["level"].toString().toStdString(), levels[l]) << out;
      EXPECT_EQ(v["lines"].toObject()["trust"].toString().toStdString().rfind(c.trust[l], 0), 0u) << out;
      // Every check of the level, each with its result: the first failure is the code's.
      const QJsonArray checks = v["checks"].toArray();
      const size_t want = l == 0 ? 1 : l == 1 ? 6 : 9;  // the value; 5 seal checks; 2 chains and revocation
      EXPECT_EQ(static_cast<size_t>(checks.size()), want) << out;
      int failed = 0;
      for (const QJsonValue& x : checks) failed += !x.toObject()["ok"].toBool();
      EXPECT_EQ(failed > 0, c.code[l] != 0) << out;
    }
  }
}

// Where --strict's own seal check judges otherwise than the plug-in's, the
// report says so: a V1 signature at 08:00 local time on a seal valid from
// 10:00 that day, which the plug-in takes (a zone west of UTC makes it
// within) and --strict's wall-clock comparison does not.
TEST_F(LevelsTest, OeshostVerifyStrictSaysWhereItDisagrees) {
  std::string out;
  const std::string doc = dir + "/doc.ofd";
  ASSERT_EQ(oeshost("sample '" + doc + "'", out), 0) << out;
  level("");
  token(ours("signer"));
  ASSERT_EQ(oeshost("sign '" + doc + "' --page 1 --at 100,150 -o '" + doc + "'", out), 0) << out;
  OfdPackage p;
  std::string error;
  ASSERT_TRUE(p.read(doc, error)) << error;
  const std::string signDir = "Doc_0/Signs/Sign_0/";
  ASSERT_NE(p.find(signDir + "Signature.xml"), nullptr);
  const Bytes seal = sealV1("signer", "maker", [](auto& s) { s.validStart = "250601100000Z"; });
  testpki::SignatureSpec g;
  g.seal = seal;
  g.timeInfo = "250601080000Z";
  g.dataHash = testpki::sm3(p.find(signDir + "Signature.xml")->data);
  g.propertyInfo = "/" + signDir + "Signature.xml";
  g.cert = cliPki().cert("signer");
  testpki::PkeyPtr key = cliPki().key("signer");
  p.put(signDir + "Seal.esl", seal);
  p.put(signDir + "SignedValue.dat", testpki::makeSignedSignature(g, key.get()));
  ASSERT_TRUE(p.write(doc, error)) << error;

  level("seal");
  EXPECT_EQ(oeshost("verify '" + doc + "'", out), 0) << out;
  EXPECT_NE(out.find("\n  seal      ok\n"), std::string::npos) << out;
  EXPECT_EQ(oeshost("verify --strict '" + doc + "'", out), 1) << out;
  EXPECT_NE(out.find("\n  seal      ok\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  FAIL seal validity: signed at 2025-06-01 08:00:00 UTC, outside"), std::string::npos) << out;
  const std::string note = "--strict's seal validity fails, the plug-in's seal validity check is ok";
  EXPECT_NE(out.find("  note: " + note + "\n"), std::string::npos) << out;
  EXPECT_EQ(oeshost("--json verify --strict '" + doc + "'", out), 1) << out;
  const QJsonObject v = QJsonDocument::fromJson(QByteArray::fromStdString(out))
                            .object()["signatures"].toArray().at(0).toObject()["levels"].toObject();
  EXPECT_EQ(v["pluginCode"].toInt(-1), 0) << out;
  EXPECT_EQ(v["strictDisagrees"].toArray().at(0).toString().toStdString(), note) << out;
}

// oeshost trust shows the settings as the plug-in reads them.
TEST_F(LevelsTest, OeshostShowsTheTrustSettings) {
  put("crl", {"stale.crl"});
  auto run = [](std::string& out) { return oeshost("trust", out, false); };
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
