// The signature value form of V1 signatures, set in the settings file below
// the install root, through the exports of the built plug-in on the software
// token; every signature checked by the OpenSSL command line and sm-crypto.
//
// The settings file is the installed plug-in's own, so these tests hold the
// service port: no other test can sign (which needs the PIN service) while
// one of them has the file in place.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "crosscheck.h"
#include "plugin_signing.h"
#include "sealconf.h"
#include "settings_file.h"
#include "soft_token.h"
#include "trace_files.h"

namespace {

using sigforms::Bytes;
using crosscheck::Form;

constexpr char kPin[] = "Forms-2468";
constexpr size_t kLongestDer = 72;

using support::SettingsFile;

// Form of a value as stored: strict DER SEQUENCE { r, s } or 64 octets.
bool isDerValue(const Bytes& v) {
  const Bytes r = crosscheck::element(v, {0}), s = crosscheck::element(v, {1});
  return !v.empty() && v[0] == 0x30 && !r.empty() && r[0] == 0x02 && !s.empty() && s[0] == 0x02 &&
         crosscheck::element(v, {2}).empty() && 2 + r.size() + s.size() == v.size();
}

class SignatureFormTest : public sigforms::PluginSigning {
 protected:
  static std::string base;
  static support::SoftToken token;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/sigforms-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    token = support::makeSoftToken(base, kPin);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(base); }

  void SetUp() override {
    ASSERT_EQ(crosscheck::missingTools(), "");
    ASSERT_FALSE(token.store.empty());
    ASSERT_TRUE(lib.loaded());
    resetCache();
    setenv("SOFTTOKEN_STORE", token.store.c_str(), 1);
    unsetenv("SOFTTOKEN_FAIL");
    serve(kPin);
    sealId = "1100000000001";
    std::filesystem::remove(sealconf::kTrace);
  }
  void TearDown() override {
    server.reset();
    EXPECT_EQ(support::traceFilesContaining(kPin), "");
  }

  // A V1 signature: the value has the form wanted and verifies with the
  // plug-in, the OpenSSL command line and sm-crypto; a changed octet of the
  // signed content fails with both others.
  void checkV1(const Bytes& sig, Form form) {
    const Bytes toSign = crosscheck::element(sig, {0});
    const Bytes value = crosscheck::element(sig, {1}, true);
    const Bytes cert = crosscheck::element(sig, {0, 5}, true);
    ASSERT_FALSE(toSign.empty() || value.empty() || cert.empty());
    EXPECT_EQ(cert, token.made.signerCert);
    EXPECT_EQ(sig.at(sig.size() - value.size() - 1), 0) << "the value's BIT STRING has no unused bits";
    if (form == Form::Der)
      EXPECT_TRUE(isDerValue(value)) << value.size() << " octets";
    else
      EXPECT_EQ(value.size(), 64u);
    EXPECT_EQ(verify(sig), 0);
    for (auto check : {crosscheck::openssl, crosscheck::smCrypto}) {
      const crosscheck::Verdict good = check(cert, toSign, value, form);
      EXPECT_TRUE(good.valid) << good.detail;
      Bytes changed = toSign;
      changed[changed.size() / 2] ^= 0x01;
      EXPECT_FALSE(check(cert, changed, value, form).valid);
    }
  }

  SettingsFile settings;
};
std::string SignatureFormTest::base;
support::SoftToken SignatureFormTest::token;

TEST_F(SignatureFormTest, WithoutTheFileTheValueIsRs64AndBothCallsAgree) {
  Bytes sig;
  int reported = 0;
  ASSERT_EQ(signPair(sig, reported), 0);
  EXPECT_EQ(static_cast<size_t>(reported), sig.size()) << "the length query gives the exact length";
  checkV1(sig, Form::Rs64);
  EXPECT_FALSE(std::filesystem::exists(sealconf::kTrace)) << "a missing file is not a problem";
}

TEST_F(SignatureFormTest, TheFileChoosesTheForm) {
  struct Case {
    std::string text;
    Form form;
    std::string trace;  // expected in the trace file; empty: none written
  } cases[] = {
      {"signature-value=der\n", Form::Der, ""},
      {"# set by the administrator\r\nsignature-value = DER\r\n", Form::Der, ""},
      {"signature-value=rs64\n", Form::Rs64, ""},
      {"", Form::Rs64, ""},
      {"signature-value=asn1\n", Form::Rs64, "line 1: signature-value \"asn1\" is neither der nor rs64; ignored"},
      {"signature-value=der\nsignature-value=???\n", Form::Der, "line 2: signature-value \"???\""},
      {std::string("\x7f\x45\x4c\x46\x02\x01\x01\0\0\0", 10), Form::Rs64, "line 1: unknown setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove(sealconf::kTrace);
    settings.write(c.text);
    Bytes sig;
    int reported = 0;
    ASSERT_EQ(signPair(sig, reported), 0);
    checkV1(sig, c.form);
    if (c.form == Form::Rs64) {
      EXPECT_EQ(static_cast<size_t>(reported), sig.size());
    } else {
      // The query announces the longest DER value; the filling call stores
      // what it wrote.
      const Bytes value = crosscheck::element(sig, {1}, true);
      EXPECT_EQ(static_cast<size_t>(reported) - sig.size(), kLongestDer - value.size());
    }
    const std::string trace = support::readAll(sealconf::kTrace);
    if (c.trace.empty()) {
      EXPECT_FALSE(std::filesystem::exists(sealconf::kTrace)) << trace;
    } else {
      EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
      EXPECT_NE(trace.find(sealconf::kPath), std::string::npos) << trace;
    }
  }
}

// A link is not followed; what the file it names says of verify cannot be
// known then, so placing refuses (4396, before the PIN dialog) rather than
// check less than the administrator may have asked.
TEST_F(SignatureFormTest, ALinkIsNotFollowed) {
  const std::string target = base + "/elsewhere.conf";
  std::ofstream(target) << "signature-value=der\nverify=seal\n";
  settings.write("");
  std::filesystem::remove(sealconf::kPath);
  std::filesystem::create_symlink(target, sealconf::kPath);
  Bytes sig;
  int reported = 0;
  EXPECT_EQ(signPair(sig, reported), 4396);
  const std::string trace = support::readAll(sealconf::kTrace);
  EXPECT_NE(trace.find("symbolic link"), std::string::npos) << trace;
  EXPECT_NE(trace.find("verification refuses"), std::string::npos) << trace;
}

TEST_F(SignatureFormTest, TheFillingCallKeepsTheFormItsQueryAnnounced) {
  struct Case {
    std::string atQuery, atFilling;
    Form form;
  } cases[] = {
      {"", "signature-value=der\n", Form::Rs64},
      {"signature-value=der\n", "signature-value=rs64\n", Form::Der},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atQuery + " then " + c.atFilling);
    settings.write(c.atQuery);
    int reported = 0;
    ASSERT_EQ(sign(nullptr, &reported), 0);
    settings.write(c.atFilling);
    Bytes sig(static_cast<size_t>(reported), 0xCC);
    int stored = reported;
    ASSERT_EQ(sign(sig.data(), &stored), 0);
    ASSERT_LE(stored, reported);
    sig.resize(static_cast<size_t>(stored));
    checkV1(sig, c.form);
  }
}

TEST_F(SignatureFormTest, AFillingCallNeverWritesMoreThanItsQueryAnnounced) {
  // The reader empties the seal cache between the calls and the user plugs
  // in another token with the same PIN: its seal has another size.
  auto other = [&](size_t pictureSize) {
    return support::makeSoftToken(base, kPin, Bytes(pictureSize, 0x5A));
  };
  const support::SoftToken larger = other(token.made.picture.size() + 100);
  const support::SoftToken smaller = other(100);
  ASSERT_FALSE(larger.store.empty() || smaller.store.empty());
  for (const support::SoftToken* t : {&larger, &smaller}) {
    setenv("SOFTTOKEN_STORE", token.store.c_str(), 1);
    int reported = 0;
    ASSERT_EQ(sign(nullptr, &reported), 0);
    resetCache();
    setenv("SOFTTOKEN_STORE", t->store.c_str(), 1);
    Bytes buf(static_cast<size_t>(reported), 0xCC);
    int stored = reported;
    if (t == &larger) {
      EXPECT_EQ(sign(buf.data(), &stored), 4371);
      EXPECT_EQ(stored, reported);
      EXPECT_EQ(buf, Bytes(buf.size(), 0xCC)) << "nothing written";
    } else {
      ASSERT_EQ(sign(buf.data(), &stored), 0);
      EXPECT_LT(stored, reported);
      buf.resize(static_cast<size_t>(stored));
      EXPECT_EQ(verify(buf), 0);
    }
  }
}

TEST_F(SignatureFormTest, DerValuesOfEveryLengthFitTheAnnouncedBuffer) {
  // r and s each have their top bit set about half the time, so a few pairs
  // give values of 70, 71 and 72 octets; every one fits what the query said.
  settings.write("signature-value=der\n");
  std::set<size_t> lengths;
  for (int i = 0; i < 12; ++i) {
    Bytes sig;
    int reported = 0;
    ASSERT_EQ(signPair(sig, reported), 0);
    const Bytes value = crosscheck::element(sig, {1}, true);
    ASSERT_TRUE(isDerValue(value));
    lengths.insert(value.size());
    EXPECT_EQ(verify(sig), 0);
  }
  EXPECT_GE(lengths.size(), 2u) << "the value length varies";
}

}  // namespace
