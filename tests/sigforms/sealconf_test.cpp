// The settings file as the plug-in reads it: what each line means, and the
// files it refuses to read, without ever failing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sealconf.h"

namespace {

using sealconf::SignatureValue;

// Feeds settings texts, and things that are no readable plain file, to the sealconf reader and
// compares the settings and the report that come back. Most cases put something at `path` and call
// read; the bound on the report is tested through parse, without a file. Three outcomes are kept
// apart: a missing file gives the defaults silently, a bad line is reported while the valid lines
// still count, and a file that is there but refused gives the defaults, a report and
// verifyInvalid. The fixture gives each test a new directory in which `path` does not exist yet.
class SealConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = std::filesystem::temp_directory_path().string() + "/sealconf-XXXXXX";
    // mkdtemp replaces the six X's inside the string itself, so the name is only final, and may
    // only be copied to `dir`, after this call.
    ASSERT_NE(mkdtemp(&t[0]), nullptr);
    dir = t;
    path = dir + "/sealplug.conf";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Replaces what an earlier case wrote. The temporary stream is closed at the end of the
  // statement, so the text is on file before the caller goes on to read it.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  std::string dir, path;
};

// The rows show that blanks, tabs and a carriage return around name and value are dropped, and
// that case matters in the name but not in the value: "DER" is taken, "Signature-Value" is
// unknown. In the report an octet that is not printable ASCII appears as "?", and a value of 200
// characters is cut to 40 and "...".
TEST_F(SealConfTest, LinesAndTheirMeaning) {
  struct Case {
    std::string text;
    SignatureValue want;
    std::string problem;  // expected in the report; empty: no report
  } cases[] = {
      {"", SignatureValue::Rs64, ""},
      {"signature-value=der\n", SignatureValue::Der, ""},
      {"signature-value=der", SignatureValue::Der, ""},  // no newline at the end
      {"signature-value=rs64\n", SignatureValue::Rs64, ""},
      {"  signature-value \t=  DER \r\n", SignatureValue::Der, ""},
      {"# written by hand\n\n   # indented comment\nsignature-value=der\n", SignatureValue::Der, ""},
      {"signature-value=der\nsignature-value=rs64\n", SignatureValue::Rs64, ""},  // the last one counts
      // Nonsense is ignored line by line; what was valid stays.
      {"signature-value=der\nsignature-value=bogus\n", SignatureValue::Der,
       "line 2: signature-value \"bogus\" is neither der nor rs64; ignored"},
      {"signature-value=\n", SignatureValue::Rs64, "line 1: signature-value \"\" is neither"},
      {"signature-value=der64\n", SignatureValue::Rs64, "\"der64\" is neither"},
      {"signature-value: der\n", SignatureValue::Rs64, "line 1: unknown setting \"signature-value: der\""},
      {"Signature-Value=der\n", SignatureValue::Rs64, "unknown setting \"Signature-Value\""},
      {"colour=red\nsignature-value=der\n", SignatureValue::Der, "line 1: unknown setting \"colour\"; ignored"},
      {std::string("signature-value=d\0er\n", 21), SignatureValue::Rs64, "\"d?er\" is neither"},
      {"signature-value=\x1b[31m\xe4\xb8\xad\n", SignatureValue::Rs64, "\"?[31m???\" is neither"},
      {"signature-value=" + std::string(200, 'x') + "\n", SignatureValue::Rs64,
       "\"" + std::string(40, 'x') + "...\" is neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    // Starting from a text that is not empty shows that read clears the report itself when there
    // is nothing to say.
    std::string problems = "untouched";
    EXPECT_EQ(sealconf::read(path.c_str(), &problems).signatureValue, c.want);
    if (c.problem.empty())
      EXPECT_EQ(problems, "");
    else
      EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }
}

TEST_F(SealConfTest, TheReportIsBounded) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "nonsense line " + std::to_string(i) + "\n";
  text += "signature-value=der\n";
  std::string problems;
  EXPECT_EQ(sealconf::parse(text, &problems).signatureValue, SignatureValue::Der);
  EXPECT_NE(problems.find("line 20: unknown setting \"nonsense line 19\""), std::string::npos) << problems;
  EXPECT_EQ(problems.find("nonsense line 20"), std::string::npos) << problems;
  EXPECT_NE(problems.find("and 80 more lines ignored\n"), std::string::npos) << problems;
}

TEST_F(SealConfTest, VerifyLevelAndTrustFiles) {
  using sealconf::Verify;
  struct Case {
    std::string text;
    Verify want;
    // Follows the last verify line only: "sael" then "seal" ends as false, "trust" then "sael" as
    // true with the level still Trust. A bad signature-value has no such flag; it is just ignored.
    bool invalid;
    std::string problem;  // expected in the report; empty: no report
  } cases[] = {
      {"", Verify::Signature, false, ""},
      {"signature-value=der\n", Verify::Signature, false, ""},
      {"verify=signature\n", Verify::Signature, false, ""},
      {"verify=seal\n", Verify::Seal, false, ""},
      {" verify = TRUST \r\n", Verify::Trust, false, ""},
      {"verify=seal\nverify=trust\n", Verify::Trust, false, ""},
      // A value that is none of the three refuses, and the last line counts.
      {"verify=strict\n", Verify::Signature, true, "line 1: verify \"strict\" is none of signature, seal, trust"},
      {"verify=\n", Verify::Signature, true, "verify \"\" is none"},
      {"verify=trust\nverify=sael\n", Verify::Trust, true, "line 2: verify \"sael\""},
      {"verify=sael\nverify=seal\n", Verify::Seal, false, "line 1: verify \"sael\""},
      {"Verify=trust\n", Verify::Signature, false, "unknown setting \"Verify\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    std::string problems = "untouched";
    const sealconf::Settings s = sealconf::read(path.c_str(), &problems);
    EXPECT_EQ(s.verify, c.want);
    EXPECT_EQ(s.verifyInvalid, c.invalid);
    if (c.problem.empty())
      EXPECT_EQ(problems, "");
    else
      EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }

  // Blanks around a path are dropped but the one inside "a b.crl" stays. The test creates neither
  // path, and the empty report shows that reading the settings does not complain about that.
  write("verify=trust\ntrust-anchors = /etc/pki/anchors \ncrl=/etc/pki/crl/a b.crl\nsignature-value=der\n");
  std::string problems;
  const sealconf::Settings s = sealconf::read(path.c_str(), &problems);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(s.trustAnchors, "/etc/pki/anchors");
  EXPECT_EQ(s.crl, "/etc/pki/crl/a b.crl");
  EXPECT_EQ(s.signatureValue, SignatureValue::Der);
  // Without the file nothing is checked beyond the value.
  std::filesystem::remove(path);
  EXPECT_EQ(sealconf::read(path.c_str(), &problems).verify, Verify::Signature);
  EXPECT_FALSE(sealconf::read(path.c_str(), &problems).verifyInvalid);
}

TEST_F(SealConfTest, FilesThatAreNotReadGiveTheDefault) {
  std::string problems = "untouched";
  EXPECT_EQ(sealconf::read(path.c_str(), &problems).signatureValue, SignatureValue::Rs64);
  EXPECT_EQ(problems, "") << "a missing file is the normal case";
  // A missing directory counts as a missing file: defaults, and no report.
  EXPECT_EQ(sealconf::read((dir + "/no-such-dir/sealplug.conf").c_str(), &problems).signatureValue,
            SignatureValue::Rs64);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(sealconf::read(nullptr, &problems).signatureValue, SignatureValue::Rs64);

  // The target holds a valid line that differs from the default, so following the link would show
  // up as Der.
  const std::string target = dir + "/elsewhere.conf";
  std::ofstream(target) << "signature-value=der\n";
  struct Case {
    const char* what;
    // Runs in the loop below, once the path is free. A failed ASSERT inside leaves only the
    // lambda, not the test; the checks after it still run.
    std::function<void()> make;
    std::string problem;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }, "symbolic link"},
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "not a regular file"},
      // A FIFO with no writer would block a plain open for ever.
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"too large",
       [&] { std::ofstream(path) << "signature-value=der\n" << std::string(sealconf::kMaxSize, '#'); },
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed before each case because symlink, mkdir and mkfifo fail on a name that exists. For
    // the link it removes the link and not the file it names.
    std::filesystem::remove_all(path);
    c.make();
    const sealconf::Settings s = sealconf::read(path.c_str(), &problems);
    // For the oversized file this also shows that it is refused whole: its first line is a valid
    // "der", yet it has no effect.
    EXPECT_EQ(s.signatureValue, SignatureValue::Rs64);
    EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
    // What it says of verify cannot be known: verification refuses.
    EXPECT_TRUE(s.verifyInvalid);
    EXPECT_NE(problems.find("verification refuses"), std::string::npos) << problems;
  }

  // Exactly the largest size is still read.
  std::filesystem::remove_all(path);
  std::string text = "signature-value=der\n";
  // The first line has 20 octets, so 65536 - 20 = 65516 newlines fill the file to the limit. Blank
  // lines are not reported, which keeps the report empty.
  text += std::string(sealconf::kMaxSize - text.size(), '\n');
  write(text);
  EXPECT_EQ(sealconf::read(path.c_str(), &problems).signatureValue, SignatureValue::Der);
  EXPECT_EQ(problems, "");

  if (geteuid() != 0) {  // root reads every file
    // The file still holds the valid "der" text from above, so the default can only mean that it
    // was not read. TearDown can delete it all the same, since that needs rights on the directory
    // and not on the file.
    chmod(path.c_str(), 0);
    const sealconf::Settings s = sealconf::read(path.c_str(), &problems);
    EXPECT_EQ(s.signatureValue, SignatureValue::Rs64);
    EXPECT_TRUE(s.verifyInvalid);
    EXPECT_NE(problems.find("cannot be opened"), std::string::npos) << problems;
  }
}

}  // namespace
