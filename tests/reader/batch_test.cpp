// oeshost verify over many documents in one run, in order, one verdict line
// each and the worst exit status, alone or in worker processes; and large
// files, which are streamed through the digest, still checked in full.
#include <zip.h>

#include <QJsonArray>

#include <sstream>

#include "oeshost_env.h"
#include "ofdpackage.h"

namespace readertest {
namespace {

using BatchTest = OfdTest;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST_F(BatchTest, ManyDocumentsGetOneVerdictLineEachAndTheWorstExit) {
  sign("a.ofd", "valid.ofd");
  sign("a.ofd", "changed.ofd");
  change("changed.ofd", "Doc_0/PublicRes.xml", [](Bytes& b) { b.push_back(' '); });
  writeFile(path("broken.ofd"), Bytes(100, 'x'));
  const std::vector<std::string> docs = {path("valid.ofd"), path("changed.ofd"), path("broken.ofd"),
                                         path("valid.ofd"), path("a.ofd")};
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  };
  std::string alone;
  for (const Case& c : {Case{"one after another", {}}, Case{"three workers", {"-j", "3"}},
                        Case{"more workers than documents", {"-j", "16"}}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"verify", "--strict"};
    args.insert(args.end(), docs.begin(), docs.end());
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.exit, 5) << r.out << r.err;  // the worst: a package that cannot be read
    const std::vector<std::string> lines = linesOf(r.out);
    ASSERT_EQ(lines.size(), docs.size()) << r.out;
    EXPECT_EQ(lines[0], path("valid.ofd") + ": VALID, signature checked (1 of 1 signature(s) valid, strict)");
    EXPECT_EQ(lines[1].rfind(path("changed.ofd") + ": INVALID, signature checked (0 of 1 signature(s) valid, strict); signature 1 invalid: "
                             "reference /Doc_0/PublicRes.xml: the file was changed after signing", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind(path("broken.ofd") + ": ERROR: cannot open", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], lines[0]);
    EXPECT_NE(lines[4].find("ERROR: " + path("a.ofd") + " carries no signatures"), std::string::npos) << lines[4];
    if (alone.empty()) alone = r.out;
    EXPECT_EQ(r.out, alone);  // workers give the same lines in the same order

    args.push_back("--json");
    Outcome j = run(args);
    EXPECT_EQ(j.exit, 5);
    const QJsonArray list = j.json()["documents"].toArray();
    ASSERT_EQ(list.size(), static_cast<int>(docs.size())) << j.out;
    const std::vector<int> exits = {0, 1, 5, 0, 5};
    for (int i = 0; i < list.size(); ++i) {
      const QJsonObject d = list[i].toObject();
      EXPECT_EQ(s(d["file"]), docs[static_cast<size_t>(i)]);
      EXPECT_EQ(d["exit"].toInt(), exits[static_cast<size_t>(i)]) << i;
    }
    EXPECT_EQ(list[0].toObject()["signatures"].toArray().size(), 1);
    EXPECT_EQ(s(list[0].toObject()["document"]), "/Doc_0/Document.xml");  // the one shown, beside the file
    EXPECT_EQ(s(list[1].toObject()["signatures"].toArray()[0].toObject()["status"]), "invalid");
    EXPECT_NE(s(list[2].toObject()["error"]).find("cannot open"), std::string::npos);
    EXPECT_FALSE(j.json()["ok"].toBool(true));
  }
  // Without the unreadable ones the worst is a failed check, then none.
  EXPECT_EQ(run({"verify", path("valid.ofd"), path("changed.ofd"), "-j", "2"}).exit, 1);
  EXPECT_EQ(run({"verify", path("valid.ofd"), path("valid.ofd"), "-j", "2"}).exit, 0);
  EXPECT_EQ(run({"verify", path("valid.ofd"), path("valid.ofd"), "--pictures", path("")}).exit, 2);
  EXPECT_EQ(run({"verify", path("valid.ofd"), "-j", "0"}).exit, 2);
}

// What a run keeps from one document for the next (certificates decoded, the
// plug-in's seal information) never stands in for another document's seal:
// each verdict is the document's own, alone or in workers.
TEST_F(BatchTest, EachDocumentIsCheckedOnItsOwnSeal) {
  auto sealWith = [](const std::string& name, bool makerSigns) {
    testpki::SealSpec spec = support::sealSpec();
    spec.name = name;
    spec.signData = testpki::signMessage(pki().makerKey.get(),
                                         makerSigns ? testpki::makerSignedContent(spec) : Bytes{'x'});
    return testpki::encodeSeal(spec);
  };
  sign("a.ofd", "first.ofd");
  useSeal(sealWith("别的章", true));
  sign("a.ofd", "renamed.ofd");
  useSeal(sealWith("伪造的章", false));  // the same maker's certificate, its signature over other content
  sign("a.ofd", "forged.ofd");
  const std::vector<std::string> docs = {path("first.ofd"), path("renamed.ofd"), path("forged.ofd"),
                                         path("first.ofd"), path("renamed.ofd")};
  const std::vector<std::string> names = {support::sealSpec().name, "别的章", "伪造的章", support::sealSpec().name,
                                          "别的章"};
  const std::string signer = s(signature(run({"verify", docs[0], "--json"}), 0)["signer"]);
  ASSERT_FALSE(signer.empty());
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-j", "2"}}) {
    SCOPED_TRACE(extra.empty() ? "one after another" : "two workers");
    std::vector<std::string> args = {"verify", "--strict", "--json"};
    args.insert(args.end(), docs.begin(), docs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(args);
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    const QJsonArray list = r.json()["documents"].toArray();
    ASSERT_EQ(list.size(), static_cast<int>(docs.size())) << r.out;
    for (int i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      const QJsonObject sig = list[i].toObject()["signatures"].toArray()[0].toObject();
      EXPECT_EQ(s(sig["sealName"]), names[static_cast<size_t>(i)]);
      EXPECT_EQ(s(sig["signer"]), signer);
      EXPECT_EQ(check(sig, "seal maker's signature")["ok"].toBool(), i != 2) << r.out;
      EXPECT_EQ(list[i].toObject()["exit"].toInt(), i == 2 ? 1 : 0);
    }
  }
}

// Qt's GUI part (font metrics) is in a module that only `sample` loads, so
// that a batch's start-up links none of its libraries.
TEST_F(BatchTest, OnlySampleLoadsQtsGuiPart) {
  sign("a.ofd", "valid.ofd");
  setenv("LD_DEBUG", "libs", 1);
  const Outcome verify = run({"verify", "--strict", path("valid.ofd"), path("valid.ofd"), "-j", "2"});
  const Outcome sample = run({"sample", path("b.ofd")});
  unsetenv("LD_DEBUG");
  EXPECT_EQ(verify.exit, 0) << verify.err;
  EXPECT_EQ(verify.err.find("libQt5Gui"), std::string::npos);
  EXPECT_NE(verify.err.find("libQt5Core"), std::string::npos) << "LD_DEBUG shows the libraries loaded";
  EXPECT_EQ(sample.exit, 0) << sample.err;
  EXPECT_NE(sample.err.find("libQt5Gui"), std::string::npos);
}

// A file far above what is digested whole: streamed through SM3 while it is
// inflated, and its digest still the one the plug-in made when signing.
TEST_F(BatchTest, LargeFilesAreStreamedAndCheckedInFull) {
  const std::string big = "Doc_0/Res/big.bin";
  Bytes data(24u << 20);
  uint32_t x = 1;
  for (size_t i = 0; i < data.size(); ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<unsigned char>(i % 3 == 0 ? x >> 24 : 'a');  // compresses, but not to nothing
  }
  {
    OfdPackage p;
    std::string error;
    ASSERT_TRUE(p.read(path("a.ofd"), error)) << error;
    p.put(big, data);
    ASSERT_TRUE(p.write(path("big.ofd"), error)) << error;
  }
  sign("big.ofd", "signed.ofd");
  Outcome r = verify("signed.ofd", true);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_TRUE(check(signature(r, 0), "reference /" + big)["ok"].toBool());

  for (size_t at : {size_t(0), data.size() / 2, data.size() - 1}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(std::system(("cp " + path("signed.ofd") + " " + path("t.ofd")).c_str()), 0);
    change("t.ofd", big, [at](Bytes& b) { b[at] ^= 1; });
    Outcome bad = verify("t.ofd", false);
    EXPECT_EQ(bad.exit, 1) << bad.out << bad.err;
    EXPECT_EQ(s(signature(bad, 0)["reason"]), "reference /" + big + ": the file was changed after signing");
  }

  // Stored, one octet changed inside the large file: its CRC fails, and the
  // package is refused however far the digest had got.
  writeZip(path("stored.ofd"), entriesOf(path("signed.ofd")), ZIP_CM_STORE);
  ASSERT_EQ(verify("stored.ofd", true).exit, 0);
  Bytes stored = readFile(path("stored.ofd"));
  const std::string marker(reinterpret_cast<const char*>(data.data()) + 3000, 64);
  const size_t at = std::string(stored.begin(), stored.end()).find(marker);
  ASSERT_NE(at, std::string::npos);
  stored[at + 10] ^= 1;
  writeFile(path("stored.ofd"), stored);
  expectDamaged(run({"verify", path("stored.ofd")}), big);
}

}  // namespace
}  // namespace readertest
