// Each oeshost command on the software token, in both output forms, with the
// plug-in's results checked against the token's contents and OpenSSL.
#include <QJsonArray>

#include "oeshost_env.h"

namespace readertest {
namespace {


// Runs oeshost through the fixture's run() and compares the Outcome, its exit code, out and err,
// with fixed texts and with the token's own data from pki() and sealSpec(). JSON reports are read
// through s() and this helper, which turns a base64 field back into octets so that it can be
// compared with DER or digest bytes. The signing tests write a document, sign it to a file and
// hand that file to the verifying commands, so each step needs the one before. The exit codes
// expected are 0 for success, 1 for a signature that does not verify, 2 for usage, 3 for the
// plug-in not loading, 4 for a failed plug-in call and 5 for a file that cannot be read.
Bytes unbase64(const QJsonValue& v) {
  QByteArray a = QByteArray::fromBase64(v.toString().toLatin1());
  return Bytes(a.begin(), a.end());
}

using CliTest = ReaderTest;

TEST_F(CliTest, InfoGivesProviderAndMethods) {
  Outcome human = run({"info"});
  // The exit code is asserted before any output is examined, so that a failed run stops the test
  // with its error text instead of a row of empty fields.
  ASSERT_EQ(human.exit, 0) << human.err;
  EXPECT_NE(human.out.find("MORVASIG"), std::string::npos);
  Outcome r = run({"--json", "info"});
  ASSERT_EQ(r.exit, 0) << r.err;
  QJsonObject o = r.json();
  EXPECT_EQ(s(o["provider"]), "MORVASIG");
  EXPECT_EQ(s(o["company"]), "MORVAHOLDINGS");
  EXPECT_EQ(s(o["version"]), "V 1.0");
  EXPECT_EQ(s(o["extension"]), "");
  EXPECT_EQ(s(o["signMethod"]), "1.2.156.10197.1.501");
  EXPECT_EQ(s(o["digestMethod"]), "1.2.156.10197.1.401");
  // Thirteen characters are a UTCTime with seconds, twelve digits and the Z, as in 261218231243Z.
  // The test fixes the length and not the value.
  EXPECT_EQ(s(o["signDateTime"]).size(), 13u);
}

TEST_F(CliTest, ListShowsTheTokensSeal) {
  Outcome r = run({"--json", "list"});
  ASSERT_EQ(r.exit, 0) << r.err;
  QJsonArray seals = r.json()["seals"].toArray();
  // Asserted, not expected, because the next lines index element 0.
  ASSERT_EQ(seals.size(), 1);
  EXPECT_EQ(s(seals[0].toObject()["id"]), support::sealSpec().esID);
  EXPECT_EQ(s(seals[0].toObject()["name"]), support::sealSpec().name);
  Outcome human = run({"list"});
  // The plain form is one line for a seal, id and name with a tab between them. The whole output
  // is compared, so a heading or a second line would fail.
  EXPECT_EQ(human.out, support::sealSpec().esID + "\t" + support::sealSpec().name + "\n");
}

TEST_F(CliTest, SealGivesAllElevenOutputsAndItsFiles) {
  // The three file options are given together with --json, so the report and the files come from
  // one run and can be held against the same reference data.
  Outcome r = run({"--json", "seal", "--picture", path("pic"), "--cert", path("cert"), "--save", path("seal")});
  ASSERT_EQ(r.exit, 0) << r.err << r.out;
  QJsonObject o = r.json();
  const testpki::SealSpec& spec = support::sealSpec();
  EXPECT_EQ(s(o["id"]), spec.esID);
  EXPECT_EQ(s(o["version"]), std::to_string(spec.version));
  EXPECT_EQ(s(o["vendorId"]), spec.vid);
  EXPECT_EQ(s(o["type"]), "单位公章");
  EXPECT_EQ(s(o["name"]), spec.name);
  EXPECT_EQ(unbase64(o["holderCert"]), pki().signerDer);
  EXPECT_EQ(s(o["validStart"]), "2025-01-01 00:00:00");
  EXPECT_EQ(s(o["validEnd"]), "2030-12-31 23:59:59");
  EXPECT_EQ(s(o["created"]), "2025-01-01 00:00:00");
  EXPECT_EQ(s(o["maker"]), "Test Seal Maker");
  EXPECT_EQ(s(o["makerAlgorithm"]), "1.2.156.10197.1.501");
  EXPECT_EQ(o["pictureWidth"].toInt(), spec.width);
  EXPECT_EQ(o["pictureHeight"].toInt(), spec.height);
  EXPECT_EQ(readFile(path("pic")), pki().picture);
  EXPECT_EQ(readFile(path("cert")), pki().signerDer);
  EXPECT_EQ(readFile(path("seal")), pki().seal);

  // The same seal read back from its file.
  Outcome fromFile = run({"--json", "seal", "--file", path("seal")});
  ASSERT_EQ(fromFile.exit, 0) << fromFile.err;
  EXPECT_EQ(s(fromFile.json()["id"]), spec.esID);
}

TEST_F(CliTest, SealFilesThePluginCannotFullyRead) {
  // A maker certificate that does not decode: the ten other elements still come.
  testpki::SealSpec spec = support::sealSpec();
  spec.makerCert = {0x01, 0x02, 0x03};
  // The seal is signed again over the changed fields, so that what the plug-in stumbles over is
  // the certificate and not a stale signature.
  writeFile(path("nomaker.esl"), testpki::makeSignedSeal(spec, pki().makerKey.get()));
  Outcome r = run({"--json", "seal", "--file", path("nomaker.esl")});
  // A partial read still exits with 4. One JSON object carries both the error and the fields that
  // were read; maker depends on the broken certificate and is an empty string.
  EXPECT_EQ(r.exit, 4);
  EXPECT_EQ(r.json()["code"].toInt(), 4373);
  EXPECT_EQ(s(r.json()["message"]), "错误的电子印章数据格式");
  EXPECT_EQ(s(r.json()["id"]), spec.esID);
  EXPECT_EQ(s(r.json()["name"]), spec.name);
  EXPECT_EQ(s(r.json()["maker"]), "");

  writeFile(path("garbage.esl"), {0x30, 0x03, 0x02, 0x01, 0x01});
  // Here nothing can be read, so standard output stays empty and the code appears in the error
  // text, with the same exit 4 as for the partial read.
  Outcome g = run({"seal", "--file", path("garbage.esl")});
  EXPECT_EQ(g.exit, 4);
  EXPECT_NE(g.err.find("4373"), std::string::npos) << g.err;
  EXPECT_TRUE(g.out.empty()) << g.out;
}

TEST_F(CliTest, SealWithAnotherIdGivesThePluginsMessage) {
  Outcome r = run({"seal", "--id", "nosuchseal"});
  EXPECT_EQ(r.exit, 4);
  EXPECT_NE(r.err.find("4374"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("USBKEY中不存在指定的印章数据"), std::string::npos) << r.err;
  Outcome j = run({"--json", "seal", "--id", "nosuchseal"});
  EXPECT_EQ(j.exit, 4);
  EXPECT_EQ(j.json()["code"].toInt(), 4374);
  // The JSON message is compared whole, while the plain form above is searched, since other words
  // stand around the text there.
  EXPECT_EQ(s(j.json()["message"]), "USBKEY中不存在指定的印章数据");
}

TEST_F(CliTest, DigestIsOpenSslsSm3) {
  Bytes data(5000);
  // The product is cut to one octet: at i = 37 it is 259, stored as 3. As 7 is odd, 256 steps give
  // all 256 octet values, so zeros and values above 127 are in the data and a text-mode read would
  // change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  writeFile(path("data"), data);
  Outcome r = run({"--json", "digest", path("data")});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(unbase64(r.json()["base64"]), sm3(data));
  // An empty file is valid input: the command must succeed and give the digest of zero octets.
  writeFile(path("empty"), {});
  Outcome e = run({"--json", "digest", path("empty")});
  ASSERT_EQ(e.exit, 0) << e.err;
  EXPECT_EQ(unbase64(e.json()["base64"]), sm3({}));
}

TEST_F(CliTest, SignFileThenVerifyAndReadIt) {
  const Bytes data = {'c', 'o', 'n', 't', 'e', 'n', 't'};
  writeFile(path("doc"), data);
  // The property holds a space, so it has to pass as one argument and come back whole from
  // sign-info.
  Outcome signed_ = run({"--json", "sign-file", path("doc"), "--property", "my property", "-o", path("sig")});
  ASSERT_EQ(signed_.exit, 0) << signed_.err << signed_.out;
  EXPECT_EQ(pin_->requests().size(), 1u);  // only the length query asks for the PIN

  Outcome v = run({"--json", "verify-file", path("sig")});
  EXPECT_EQ(v.exit, 0) << v.out;
  EXPECT_TRUE(v.json()["ok"].toBool());

  Outcome info = run({"--json", "sign-info", path("sig"), "--picture", path("pic"), "--seal-out", path("seal"),
                  "--cert", path("cert")});
  ASSERT_EQ(info.exit, 0) << info.err;
  QJsonObject o = info.json();
  EXPECT_EQ(o["version"].toInt(), 2);
  EXPECT_EQ(unbase64(o["dataHash"]), sm3(data));
  EXPECT_EQ(s(o["property"]), "my property");
  EXPECT_EQ(s(o["sealId"]), support::sealSpec().esID);
  EXPECT_EQ(s(o["signMethod"]), "1.2.156.10197.1.501");
  EXPECT_EQ(s(o["signDateTime"]).size(), 13u);
  EXPECT_EQ(unbase64(o["cert"]), pki().signerDer);
  EXPECT_EQ(readFile(path("pic")), pki().picture);
  EXPECT_EQ(readFile(path("seal")), pki().seal);
  EXPECT_EQ(readFile(path("cert")), pki().signerDer);

  // OpenSSL agrees that the signer's key signed exactly these elements.
  testpki::SignatureSpec spec;
  // The spec is filled from what sign-info reported and encoded again by the test's own code. If
  // one element differed by an octet from what was signed, the encoding would differ and the check
  // with the signer's key would fail.
  spec.version = 2;
  spec.seal = unbase64(o["seal"]);
  spec.timeInfo = s(o["signDateTime"]);
  spec.dataHash = unbase64(o["dataHash"]);
  spec.propertyInfo = s(o["property"]);
  spec.cert = unbase64(o["cert"]);
  const Bytes value = unbase64(o["signature"]);
  // An SM2 value is r and s of 32 octets each, 64 together without a DER wrapper.
  ASSERT_EQ(value.size(), 64u);
  EXPECT_TRUE(testpki::verifyMessage(pki().signerKey.get(), testpki::encodeToSign(spec), value));

  Outcome human = run({"verify-file", path("sig")});
  EXPECT_EQ(human.exit, 0);
  EXPECT_NE(human.out.find("verifies"), std::string::npos);
}

TEST_F(CliTest, VerifyFileTellsBadFromUnreadable) {
  writeFile(path("doc"), {'x'});
  Outcome signed_ = run({"sign-file", path("doc"), "--property", "p", "-o", path("sig")});
  ASSERT_EQ(signed_.exit, 0) << signed_.err;
  Bytes sig = readFile(path("sig"));
  // Both broken files come from one good signature: this one keeps its length and structure and
  // differs in one bit, the later one loses half of its octets.
  Bytes bad = sig;
  bad.back() ^= 0x01;  // the signature value's last octet
  writeFile(path("bad"), bad);
  Outcome r = run({"--json", "verify-file", path("bad")});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.json()["code"].toInt(), 4386);
  EXPECT_EQ(s(r.json()["message"]), "签名验证失败，被签名数据与签名值不匹配");

  // Half of the octets cannot fill the length that the outer element announces, so decoding fails.
  // The exit is 1 as for a wrong value; the plug-in's text tells the two apart.
  writeFile(path("cut"), Bytes(sig.begin(), sig.begin() + static_cast<long>(sig.size() / 2)));
  Outcome cut = run({"verify-file", path("cut")});
  EXPECT_EQ(cut.exit, 1);
  EXPECT_NE(cut.out.find("错误的电子签章数据格式"), std::string::npos) << cut.out;
}

TEST_F(CliTest, CancelledPinDialogGivesThePluginsText) {
  // The reply must be set before run(), which comes back when the tool has ended and the dialog is
  // over.
  pin_->setReply("USERCANCELED");
  writeFile(path("doc"), {'x'});
  Outcome r = run({"sign-file", path("doc"), "--property", "p", "-o", path("sig")});
  EXPECT_EQ(r.exit, 4);
  EXPECT_NE(r.err.find("操作取消"), std::string::npos) << r.err;
  EXPECT_TRUE(readFile(path("sig")).empty());
}

// One command line and the exit code it must end with; what names the row when a check fails.
struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  int exit;
};

TEST_F(CliTest, CommandLineMistakesAndMissingFiles) {
  // Rows with exit 2 that name files use names this test does not create, so the mistake has to be
  // found before a file is opened, or the exit would be 5 as in the last two rows.
  const std::vector<UsageCase> cases = {
      {"no command", {}, 2},
      {"unknown command", {"frobnicate"}, 2},
      {"unknown option", {"list", "--bogus"}, 2},
      {"option without value", {"sign-file", "x", "--property"}, 2},
      {"flag with a value", {"verify", "x", "--strict=1"}, 2},
      {"unknown short option", {"-x", "list"}, 2},
      {"sign without position", {"sign", "a.ofd", "-o", "b.ofd"}, 2},
      {"bad position", {"sign", "a.ofd", "--at", "1,x", "-o", "b.ofd"}, 2},
      {"bad page", {"sign", "a.ofd", "--page", "0", "--at", "1,1", "-o", "b.ofd"}, 2},
      {"missing file", {"digest", "/nonexistent/file"}, 5},
      {"missing signature", {"verify-file", "/nonexistent/sig"}, 5},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CliTest, MissingPluginIsExitThree) {
  std::vector<std::string> args = {"--plugin", path("no-such-plugin.so"), "--json", "info"};
  // oeshost() is called directly with the store, because these arguments name their own plug-in.
  Outcome r = oeshost(args, store_);
  EXPECT_EQ(r.exit, 3);
  EXPECT_FALSE(r.json()["ok"].toBool());
  EXPECT_NE(s(r.json()["error"]).find("cannot load the plug-in"), std::string::npos);
}

TEST_F(CliTest, LibraryWithoutTheEntryPointsIsRefused) {
  // This library exists and loads, so it gets past the step at which the test above stops, and
  // must be refused with the name of the function it lacks.
  std::vector<std::string> args = {"--plugin", NETLIB_PATH, "info"};
  Outcome r = oeshost(args, store_);
  EXPECT_EQ(r.exit, 3);
  EXPECT_NE(r.err.find("no entry point OES_GetProviderInfo"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace readertest
