// Placing seals on OFD documents and checking them with oeshost: the happy
// paths, a changed byte in each kind of file, several seals, the checks of
// --strict, and packages that are unsigned, damaged or of another layout.
#include <QJsonArray>

#include <functional>

#include "oeshost_env.h"
#include "ofdpackage.h"

namespace readertest {
namespace {

// Both levels run over the same file. The plain run must already report the three file references,
// the signed value and the signed digest as ok; strict adds five checks on the property and the
// seal. A check absent from the report fails here too, because check then returns an empty object
// and toBool gives false.
TEST_F(OfdTest, SignedDocumentVerifiesPlainAndStrict) {
  sign("a.ofd", "b.ofd");
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "plain");
    Outcome r = verify("b.ofd", strict);
    ASSERT_EQ(r.exit, 0) << r.out;
    EXPECT_TRUE(r.json()["ok"].toBool());
    QJsonObject sig = signature(r, 0);
    EXPECT_EQ(s(sig["status"]), "valid");
    EXPECT_EQ(s(sig["path"]), "/Doc_0/Signs/Sign_0/Signature.xml");
    EXPECT_EQ(s(sig["property"]), "/Doc_0/Signs/Sign_0/Signature.xml");
    EXPECT_EQ(s(sig["sealId"]), support::sealSpec().esID);
    for (const char* name : {"reference /OFD.xml", "reference /Doc_0/Document.xml",
                             "reference /Doc_0/Pages/Page_0/Content.xml", "signed value", "signed digest"})
      EXPECT_TRUE(check(sig, name)["ok"].toBool()) << name;
    if (strict) {
      for (const char* name :
           {"document property", "seal file", "seal maker's signature", "seal validity", "seal holder"})
        EXPECT_TRUE(check(sig, name)["ok"].toBool()) << name;
    }
  }
}

TEST_F(OfdTest, SignedPackageHasTheReadersLayout) {
  // The four numbers must reach Boundary in the same order with spaces for commas: "10,20,30,40"
  // is looked for below as "10 20 30 40".
  sign("a.ofd", "b.ofd", "10,20,30,40");
  const std::string ofdXml = [&] {
    Bytes b = entry("b.ofd", "OFD.xml");
    return std::string(b.begin(), b.end());
  }();
  // Including the closing DocBody tag in the match proves that the link is the last child of
  // DocBody, not just present somewhere.
  EXPECT_NE(ofdXml.find("<ofd:Signatures>/Doc_0/Signs/Signatures.xml</ofd:Signatures></ofd:DocBody>"),
            std::string::npos)
      << ofdXml;
  Bytes sigXml = entry("b.ofd", std::string(kSign0) + "Signature.xml");
  const std::string text(sigXml.begin(), sigXml.end());
  // These are matched as plain text, not as parsed XML, so the prefix, the attribute order and the
  // spacing are part of what the test fixes.
  for (const char* part : {"ProviderName=\"MORVASIG\"", "<ofd:SignatureMethod>1.2.156.10197.1.501<",
                           "CheckMethod=\"1.2.156.10197.1.401\"", "PageRef=\"1\" Boundary=\"10 20 30 40\"",
                           "<ofd:BaseLoc>/Doc_0/Signs/Sign_0/Seal.esl<",
                           "<ofd:SignedValue>/Doc_0/Signs/Sign_0/SignedValue.dat<"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // CheckValue is the base64 SM3 digest of the file, by OpenSSL's count.
  const Bytes content = entry("b.ofd", "Doc_0/Pages/Page_0/Content.xml");
  EXPECT_NE(text.find("<ofd:CheckValue>" + base64(sm3(content)) + "<"), std::string::npos);
  // Signatures.xml and the new folder are left out, so later seals keep this one.
  EXPECT_EQ(text.find("Signatures.xml"), std::string::npos);
  // This holds for the signature's own folder only. A later signature does list the files of
  // Sign_0, which SecondSealKeepsTheFirstValid relies on.
  EXPECT_EQ(text.find("FileRef=\"/Doc_0/Signs/Sign_0/"), std::string::npos);
  // Seal.esl must be the token's seal byte for byte, not a re-encoded form of it.
  EXPECT_EQ(entry("b.ofd", std::string(kSign0) + "Seal.esl"), pki().seal);
  EXPECT_FALSE(entry("b.ofd", std::string(kSign0) + "SignedValue.dat").empty());
}

// The link to the signature list is the only change to OFD.xml, whatever
// encoding the producer wrote it in: a GB 18030 title read as UTF-8 used to
// come back as replacement characters, and a byte order mark was dropped.
TEST_F(OfdTest, OfdXmlKeepsItsEncodingWhenTheSignatureListIsLinked) {
  // These four bytes are not valid UTF-8, so passing them through a UTF-8 decoder could not give
  // them back unchanged.
  const std::string gbkTitle = "\xD1\xF9\xB1\xBE";  // 样本 in GB 18030
  const struct {
    const char* what;
    std::function<std::string(std::string)> write;
  } cases[] = {
      {"GB18030", [&](std::string x) {
         // The counts are the lengths of the texts searched for: encoding="UTF-8" has 16
         // characters and Sample document has 15. The declaration has to change together with the
         // title, or the XML would claim UTF-8 for bytes that are not. If the sample stops
         // containing either text, find gives npos and replace throws.
         x.replace(x.find("encoding=\"UTF-8\""), 16, "encoding=\"GB18030\"");
         return x.replace(x.find("Sample document"), 15, gbkTitle);
       }},
      {"UTF-8 with a byte order mark", [](std::string x) { return "\xEF\xBB\xBF" + x; }},
  };
  const std::string link = "<ofd:Signatures>/Doc_0/Signs/Signatures.xml</ofd:Signatures>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the unsigned sample, so an earlier edit does not carry
    // over into the next one.
    ASSERT_EQ(std::system(("cp " + path("a.ofd") + " " + path("t.ofd")).c_str()), 0);
    std::string written;
    // The edited text is kept outside the lambda because it is the base from which the expected
    // signed file is built.
    change("t.ofd", "OFD.xml", [&](Bytes& b) {
      written = c.write(std::string(b.begin(), b.end()));
      b.assign(written.begin(), written.end());
    });
    sign("t.ofd", "u.ofd");
    const Bytes signedXml = entry("u.ofd", "OFD.xml");
    std::string expected = written;
    // The expected file is the unsigned text with the link put before the closing DocBody tag.
    // Comparing the whole strings then catches a difference at any other byte, the byte order mark
    // and the title included.
    expected.insert(expected.find("</ofd:DocBody>"), link);
    EXPECT_EQ(std::string(signedXml.begin(), signedXml.end()), expected);
    // Passing here also shows that the digest recorded for OFD.xml was taken with the link already
    // in it; otherwise its reference would fail.
    Outcome r = verify("u.ofd", true);
    EXPECT_EQ(r.exit, 0) << r.out;
  }
}

TEST_F(OfdTest, ByteChangedInAProtectedFileFails) {
  sign("a.ofd", "b.ofd");
  OfdPackage p;
  std::string error;
  // The entries are held in p while the edits go to t.ofd, so the loop does not walk over a
  // package that is being rewritten.
  ASSERT_TRUE(p.read(path("b.ofd"), error));
  int tried = 0;
  for (const OfdPackage::Entry& e : p.entries()) {
    if (e.name.rfind("Doc_0/Signs/", 0) == 0) continue;  // not protected by this signature
    SCOPED_TRACE(e.name);
    // A fresh copy for each entry means one changed file at a time, so the failure can be tied to
    // its name.
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    // The last byte is the final newline of each XML file: one more space keeps it well-formed.
    change("t.ofd", e.name, [](Bytes& b) { b.back() = b.back() == '\n' ? ' ' : '\n'; });
    Outcome r = verify("t.ofd", false);
    EXPECT_EQ(r.exit, 1) << r.out;
    QJsonObject sig = signature(r, 0);
    EXPECT_EQ(s(sig["status"]), "invalid");
    QJsonObject c = check(sig, "reference /" + e.name);
    // The default of true matters: if the report had no such check, a plain toBool() would give
    // false and this line would pass for the wrong reason. The other EXPECT_FALSE lines on "ok"
    // use the same default.
    EXPECT_FALSE(c["ok"].toBool(true));
    EXPECT_EQ(s(c["detail"]), "the file was changed after signing");
    // The report without --json is a separate output, so it is checked for the same finding.
    Outcome human = run({"verify", path("t.ofd")});
    EXPECT_NE(human.out.find("FAIL reference /" + e.name + ": the file was changed after signing"),
              std::string::npos)
        << human.out;
    ++tried;
  }
  // Guards against a loop that skipped everything. The four are OFD.xml and, under Doc_0,
  // Document.xml, PublicRes.xml and Pages/Page_0/Content.xml.
  EXPECT_EQ(tried, 4);
}

TEST_F(OfdTest, ChangedSignatureXmlFails) {
  sign("a.ofd", "b.ofd");
  // A different boundary: still well-formed, no longer what was signed.
  change("b.ofd", std::string(kSign0) + "Signature.xml", [](Bytes& b) {
    std::string t(b.begin(), b.end());
    // The text to find comes from the default position "100,150" of sign; changing that default
    // would break this search.
    size_t at = t.find("Boundary=\"100");
    ASSERT_NE(at, std::string::npos);
    // The text Boundary=" takes 10 characters, so at + 12 is the third digit of the number: 100
    // becomes 109. The length stays the same and the XML stays well-formed.
    b[at + 12] = '9';
  });
  Outcome r = verify("b.ofd", false);
  EXPECT_EQ(r.exit, 1);
  QJsonObject sig = signature(r, 0);
  EXPECT_EQ(s(sig["status"]), "invalid");
  EXPECT_FALSE(check(sig, "signed digest")["ok"].toBool(true));
  // The reason is the name of the failed check, a colon and its detail.
  EXPECT_EQ(s(sig["reason"]), "signed digest: Signature.xml was changed after signing");
}

TEST_F(OfdTest, FileAndCheckValueChangedTogetherFail) {
  // What someone would do to pass off a changed page: update its CheckValue too.
  sign("a.ofd", "b.ofd");
  const std::string page = "Doc_0/Pages/Page_0/Content.xml";
  // Read before the edit, because the old digest is needed to find the CheckValue to replace.
  const Bytes before = entry("b.ofd", page);
  change("b.ofd", page, [](Bytes& b) { b.back() = ' '; });
  const Bytes after = entry("b.ofd", page);
  change("b.ofd", std::string(kSign0) + "Signature.xml", [&](Bytes& b) {
    std::string t(b.begin(), b.end());
    // Both digests are 32 bytes, which is 44 characters in base64, so the new value fits exactly
    // where the old one stood.
    const std::string from = base64(sm3(before)), to = base64(sm3(after));
    size_t at = t.find(from);
    ASSERT_NE(at, std::string::npos);
    t.replace(at, from.size(), to);
    b.assign(t.begin(), t.end());
  });
  Outcome r = verify("b.ofd", false);
  EXPECT_EQ(r.exit, 1);
  // The two results show two separate layers. The reference compares the page with CheckValue,
  // which now agree, while the signed digest covers Signature.xml itself and gives the change
  // away.
  EXPECT_TRUE(check(signature(r, 0), "reference /" + page)["ok"].toBool());
  EXPECT_FALSE(check(signature(r, 0), "signed digest")["ok"].toBool(true));
}

TEST_F(OfdTest, ChangedSignedValueFailsOrCannotBeRead) {
  sign("a.ofd", "b.ofd");
  const std::string value = std::string(kSign0) + "SignedValue.dat";
  // The second copy is taken before the first edit, since each half of the test needs an otherwise
  // intact signature.
  ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("c.ofd")).c_str()), 0);

  // One flipped bit in the last byte leaves the length and the structure alone, so the value can
  // still be read and is reported as invalid rather than unreadable.
  change("b.ofd", value, [](Bytes& b) { b.back() ^= 0x01; });  // inside s
  Outcome bad = verify("b.ofd", false);
  EXPECT_EQ(bad.exit, 1);
  QJsonObject sig = signature(bad, 0);
  EXPECT_EQ(s(sig["status"]), "invalid");
  EXPECT_NE(s(check(sig, "signed value")["detail"]).find("4386"), std::string::npos);

  // Changing the outermost tag stops the value from being parsed at all, which is a different
  // status with the same exit code 1.
  change("c.ofd", value, [](Bytes& b) { b[0] = 0x31; });  // no longer a SEQUENCE
  Outcome unreadable = verify("c.ofd", false);
  EXPECT_EQ(unreadable.exit, 1);
  sig = signature(unreadable, 0);
  EXPECT_EQ(s(sig["status"]), "unreadable");
  EXPECT_NE(s(sig["reason"]).find("damaged"), std::string::npos) << s(sig["reason"]);
}

TEST_F(OfdTest, SecondSealKeepsTheFirstValid) {
  sign("a.ofd", "b.ofd");
  sign("b.ofd", "c.ofd", "40,60,30,30");
  Outcome r = verify("c.ofd", true);
  ASSERT_EQ(r.exit, 0) << r.out;
  QJsonArray sigs = r.json()["signatures"].toArray();
  // ASSERT, because the next lines index into the array and need both elements.
  ASSERT_EQ(sigs.size(), 2);
  EXPECT_EQ(s(sigs[0].toObject()["status"]), "valid");
  EXPECT_EQ(s(sigs[1].toObject()["status"]), "valid");
  // The second seal gets the next folder number, and the report lists the signatures in the order
  // they were placed.
  EXPECT_EQ(s(sigs[1].toObject()["path"]), "/Doc_0/Signs/Sign_1/Signature.xml");
  // The second seal protects the first one's files.
  EXPECT_TRUE(check(sigs[1].toObject(), "reference /Doc_0/Signs/Sign_0/SignedValue.dat")["ok"].toBool());

  // Signing in place works as well, and a third seal keeps both.
  sign("c.ofd", "c.ofd");
  Outcome third = verify("c.ofd", true);
  EXPECT_EQ(third.exit, 0) << third.out;
  EXPECT_EQ(third.json()["signatures"].toArray().size(), 3);
}

TEST_F(OfdTest, ChangingTheFirstSealsFilesAfterASecondSealBreaksBoth) {
  sign("a.ofd", "b.ofd");
  sign("b.ofd", "c.ofd");
  // One flipped bit in the middle of the first seal's file. The run below is strict because "seal
  // file" is one of the checks that --strict adds.
  change("c.ofd", std::string(kSign0) + "Seal.esl", [](Bytes& b) { b[b.size() / 2] ^= 0x01; });
  Outcome r = verify("c.ofd", true);
  EXPECT_EQ(r.exit, 1);
  // The two signatures notice the change in different ways: the first compares Seal.esl with the
  // seal inside its own signed value, the second has a digest of the file among its references.
  EXPECT_FALSE(check(signature(r, 0), "seal file")["ok"].toBool(true));
  EXPECT_FALSE(check(signature(r, 1), "reference /Doc_0/Signs/Sign_0/Seal.esl")["ok"].toBool(true));
}

// A seal of the test maker with some fields changed, signed (or not) by the maker.
Bytes makeSeal(const std::function<void(testpki::SealSpec&)>& edit, bool derSignature = false) {
  testpki::SealSpec spec = support::sealSpec();
  // The edit runs before the maker signs, so the maker's signature matches the edited fields. A
  // seal with a changed validity therefore fails on its validity alone and not on the signature as
  // well.
  edit(spec);
  Bytes rs = testpki::signMessage(pki().makerKey.get(), testpki::makerSignedContent(spec));
  // signData is set last because the content to sign is derived from the other fields. The DER
  // form carries the same signature in another encoding.
  spec.signData = derSignature ? testpki::rawToDer(rs) : rs;
  return testpki::encodeSeal(spec);
}

// One row of the table below. The seal and the property go into a newly signed value, sealFile
// goes into the package beside it, and failedCheck names the check that strict must report as
// failed.
struct StrictCase {
  const char* what;
  Bytes seal;             // the seal inside the new signature
  Bytes sealFile;         // what Seal.esl holds (the same when empty)
  std::string property;   // the signed property (the right one when empty)
  const char* failedCheck;  // nullptr: strict passes
};

TEST_F(OfdTest, StrictChecksWhatThePluginLeavesToTheReader) {
  Bytes badMaker = support::sealSpec().signData;
  // The first two rows must pass; each later row breaks one thing. The two rows with a wrong maker
  // signature build their seal inline because makeSeal signs the right content with the maker's
  // key.
  const std::vector<StrictCase> cases = {
      {"as signed by the token", pki().seal, {}, "", nullptr},
      {"maker signature in DER form", makeSeal([](testpki::SealSpec&) {}, true), {}, "", nullptr},
      {"maker signature over other content",
       [] {
         testpki::SealSpec spec = support::sealSpec();
         spec.signData = testpki::signMessage(pki().makerKey.get(), {'x'});
         return testpki::encodeSeal(spec);
       }(),
       {}, "", "seal maker's signature"},
      {"maker signature by another key",
       [] {
         testpki::SealSpec spec = support::sealSpec();
         spec.signData = testpki::signMessage(pki().signerKey.get(), testpki::makerSignedContent(spec));
         return testpki::encodeSeal(spec);
       }(),
       {}, "", "seal maker's signature"},
      {"seal expired", makeSeal([](testpki::SealSpec& s) { s.validEnd = "250102000000Z"; }), {}, "",
       "seal validity"},
      {"seal not yet valid", makeSeal([](testpki::SealSpec& s) { s.validStart = "491231000000Z"; }), {}, "",
       "seal validity"},
      {"signer not a holder", makeSeal([](testpki::SealSpec& s) { s.certList = {pki().signer2Der}; }), {}, "",
       "seal holder"},
      {"no holders", makeSeal([](testpki::SealSpec& s) { s.certList.clear(); }), {}, "", "seal holder"},
      {"Seal.esl is another seal", pki().seal, makeSeal([](testpki::SealSpec& s) { s.name = "别的章"; }), "",
       "seal file"},
      {"signed for another property", pki().seal, {}, "/Doc_0/Signs/Sign_7/Signature.xml", "document property"},
  };
  sign("a.ofd", "b.ofd");
  // Read once for all rows: the loop replaces SignedValue.dat and Seal.esl but not Signature.xml,
  // so this digest stays right throughout.
  const Bytes sigXml = entry("b.ofd", std::string(kSign0) + "Signature.xml");
  for (const StrictCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    // A signature the signer's key makes over this seal and this Signature.xml.
    testpki::SignatureSpec spec;
    spec.seal = c.seal;
    spec.timeInfo = "260601120000Z";
    spec.dataHash = sm3(sigXml);
    // An empty property stands for the path where the signature really lies, so only the last row
    // signs a different one.
    spec.propertyInfo = c.property.empty() ? "/Doc_0/Signs/Sign_0/Signature.xml" : c.property;
    spec.cert = pki().signerDer;
    // Made after the fields are filled in, with the key that belongs to spec.cert. The signed
    // value itself is therefore correct in each row, and a strict failure must come from the seal
    // or the property.
    const Bytes value = testpki::makeSignedSignature(spec, pki().signerKey.get());
    change("t.ofd", std::string(kSign0) + "SignedValue.dat", [&](Bytes& b) { b = value; });
    // With sealFile empty, the file gets the same seal as the signed value and the "seal file"
    // check holds. Leaving the old Seal.esl in place would make that check fail in rows about
    // something else.
    change("t.ofd", std::string(kSign0) + "Seal.esl", [&](Bytes& b) { b = c.sealFile.empty() ? c.seal : c.sealFile; });

    Outcome plain = verify("t.ofd", false);
    EXPECT_EQ(plain.exit, 0) << plain.out;  // what the plug-in checks holds in every case
    Outcome strict = verify("t.ofd", true);
    QJsonObject sig = signature(strict, 0);
    if (c.failedCheck == nullptr) {
      EXPECT_EQ(strict.exit, 0) << strict.out;
      EXPECT_EQ(s(sig["status"]), "valid");
    } else {
      EXPECT_EQ(strict.exit, 1) << strict.out;
      EXPECT_EQ(s(sig["status"]), "invalid");
      QJsonObject failed = check(sig, c.failedCheck);
      EXPECT_FALSE(failed["ok"].toBool(true)) << strict.out;
      // A failed check must also say why, so an empty detail counts as a failure of the test.
      EXPECT_FALSE(s(failed["detail"]).empty());
    }
  }
}

TEST_F(OfdTest, OtherLayoutIsReportedAsUnreadable) {
  sign("a.ofd", "b.ofd");
  // SEQUENCE { SEQUENCE { INTEGER 4, ... }, cert, algorithm, signature }: a version 4 signature.
  const Bytes v4 = {0x30, 0x10, 0x30, 0x06, 0x02, 0x01, 0x04, 0x04, 0x01, 0x00,
                    0x04, 0x00, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00};
  change("b.ofd", std::string(kSign0) + "SignedValue.dat", [&](Bytes& b) { b = v4; });
  Outcome r = verify("b.ofd", true);
  // Exit code 1, not 5: the package itself can be read, and only the signature in it cannot.
  EXPECT_EQ(r.exit, 1);
  QJsonObject sig = signature(r, 0);
  EXPECT_EQ(s(sig["status"]), "unreadable");
  EXPECT_NE(s(sig["reason"]).find("GB/T 38540"), std::string::npos) << s(sig["reason"]);
  // The plain text report has its own wording for this status, so it is checked separately from
  // the JSON one.
  Outcome human = run({"verify", path("b.ofd")});
  EXPECT_NE(human.out.find("UNREADABLE"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("cannot read it: "), std::string::npos) << human.out;
}

// A value nobody can read does not hide what was changed: its references
// are still checked, and changed files make it invalid, by name.
TEST_F(OfdTest, UnreadableValueWithChangedFilesIsInvalid) {
  sign("a.ofd", "b.ofd");
  const Bytes v4 = {0x30, 0x10, 0x30, 0x06, 0x02, 0x01, 0x04, 0x04, 0x01, 0x00,
                    0x04, 0x00, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00};
  change("b.ofd", std::string(kSign0) + "SignedValue.dat", [&](Bytes& b) { b = v4; });
  const std::string page = "Doc_0/Pages/Page_0/Content.xml";
  // Two referenced files are changed and Document.xml is left alone, so the report has to tell
  // them apart.
  change("b.ofd", page, [](Bytes& b) { b.back() = ' '; });
  change("b.ofd", "Doc_0/PublicRes.xml", [](Bytes& b) { b.back() = ' '; });
  Outcome r = verify("b.ofd", false);
  EXPECT_EQ(r.exit, 1);
  QJsonObject sig = signature(r, 0);
  // The same signed value over unchanged files is "unreadable" in the test above; the changed
  // files are what turn the status into "invalid".
  EXPECT_EQ(s(sig["status"]), "invalid") << r.out;
  const std::string reason = s(sig["reason"]);
  EXPECT_NE(reason.find("/" + page), std::string::npos) << reason;
  EXPECT_NE(reason.find("/Doc_0/PublicRes.xml"), std::string::npos) << reason;
  // The reason must still mention why the value could not be read, next to the names of the
  // changed files.
  EXPECT_NE(reason.find("GB/T 38540"), std::string::npos) << reason;
  EXPECT_TRUE(check(sig, "reference /Doc_0/Document.xml")["ok"].toBool()) << r.out;
  Outcome human = run({"verify", path("b.ofd")});
  EXPECT_NE(human.out.find("INVALID"), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("FAIL reference /" + page + ": the file was changed after signing"), std::string::npos)
      << human.out;
}

// One row of the table below. The damage is applied to a fresh signed copy, after which verify
// must end with the given exit code and print the given text.
struct DamageCase {
  const char* what;
  std::function<void(OfdTest&)> damage;  // turns t.ofd (a signed copy) into the case
  int exit;
  const char* says;
};

TEST_F(OfdTest, UnsignedOrDamagedPackagesGiveClearErrors) {
  sign("a.ofd", "b.ofd");
  // Builds a second package from the entries whose name differs. The inner lambda captures the
  // name by value because it runs later, when the argument of the outer one is gone.
  auto remove = [](const std::string& name) {
    return [name](OfdTest& t) {
      OfdPackage p, q;
      std::string error;
      ASSERT_TRUE(p.read(t.path("t.ofd"), error));
      for (const OfdPackage::Entry& e : p.entries())
        if (e.name != name) q.put(e.name, e.data);
      ASSERT_TRUE(q.write(t.path("t.ofd"), error));
    };
  };
  // Edits the raw bytes of the zip file, where change edits the content of one entry and writes a
  // readable package again. Damage to the container itself can only be made this way.
  auto overwrite = [](const std::function<void(Bytes&)>& edit) {
    return [edit](OfdTest& t) {
      Bytes b = readFile(t.path("t.ofd"));
      edit(b);
      writeFile(t.path("t.ofd"), b);
    };
  };
  // The exit codes follow how far the reader gets. It is 5 when the package or its list of
  // signatures cannot be used, and 1 when the list is read but a signature named in it cannot be
  // verified. Halving the file removes the zip directory at its end, so it already fails on
  // opening.
  const std::vector<DamageCase> cases = {
      {"unsigned", [](OfdTest& t) { ASSERT_EQ(std::system(("cp " + t.path("a.ofd") + " " + t.path("t.ofd")).c_str()), 0); },
       5, "carries no signatures"},
      {"not a zip file", overwrite([](Bytes& b) { b.assign(100, 'x'); }), 5, "cannot open"},
      {"empty file", overwrite([](Bytes& b) { b.clear(); }), 5, "cannot open"},
      {"cut in half", overwrite([](Bytes& b) { b.resize(b.size() / 2); }), 5, "cannot open"},
      {"compressed data damaged", overwrite([](Bytes& b) { b[60] ^= 0xFF; }), 5, "damaged"},
      {"no OFD.xml", remove("OFD.xml"), 5, "not an OFD document"},
      {"empty Signatures link",
       [](OfdTest& t) {
         t.change("t.ofd", "OFD.xml", [](Bytes& b) {
           std::string x(b.begin(), b.end());
           const std::string link = "/Doc_0/Signs/Signatures.xml";
           // Only the path is erased, which leaves the Signatures element in place with nothing in
           // it. That is a different case from the unsigned document, which has no such element.
           x.erase(x.find(link), link.size());
           b.assign(x.begin(), x.end());
         });
       },
       5, "empty Signatures element"},
      {"no Signatures.xml", remove("Doc_0/Signs/Signatures.xml"), 5, "not in the package"},
      {"no Signature.xml", remove(std::string(kSign0) + "Signature.xml"), 1, "not in the package"},
      {"no SignedValue.dat", remove(std::string(kSign0) + "SignedValue.dat"), 1, "not in the package"},
      {"Signature.xml not XML",
       [](OfdTest& t) {
         t.change("t.ofd", std::string(kSign0) + "Signature.xml", [](Bytes& b) { b.resize(b.size() / 2); });
       },
       1, "not well-formed"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied again for each case, since the damage of the previous one is still in t.ofd.
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    c.damage(*this);
    Outcome r = run({"verify", path("t.ofd")});
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    // Depending on the case the message may be on either stream, so both are searched together.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    Outcome j = verify("t.ofd", true);
    EXPECT_EQ(j.exit, c.exit);
    // The default of true makes this fail when no JSON object was printed, so an error has to be
    // reported as JSON even when the exit code is 5.
    EXPECT_FALSE(j.json()["ok"].toBool(true));
  }
}

TEST_F(OfdTest, RefusedPlacementLeavesTheTargetAlone) {
  // Four known bytes in the target, so that any write by a refused run would show in the
  // comparison at the end.
  writeFile(path("target.ofd"), {'k', 'e', 'e', 'p'});
  Outcome page = run({"sign", path("a.ofd"), "--page", "2", "--at", "1,1", "-o", path("target.ofd")});
  // A page the document does not have ends with 5, while the refusals below, over the seal and the
  // PIN, end with 4.
  EXPECT_EQ(page.exit, 5);
  EXPECT_NE(page.err.find("there is no page 2"), std::string::npos) << page.err;
  Outcome seal = run({"sign", path("a.ofd"), "--seal", "other", "--at", "1,1", "-o", path("target.ofd")});
  EXPECT_EQ(seal.exit, 4);
  EXPECT_NE(seal.err.find("USBKEY中不存在指定的印章数据"), std::string::npos) << seal.err;
  // Set after the other two refusals, so that those run against the normal PIN answer. SetUp makes
  // a new PinServer, so the reply does not reach the next test.
  pin_->setReply("USERCANCELED");
  Outcome cancelled = run({"sign", path("a.ofd"), "--at", "1,1", "-o", path("target.ofd")});
  EXPECT_EQ(cancelled.exit, 4);
  EXPECT_NE(cancelled.err.find("操作取消"), std::string::npos) << cancelled.err;
  // Checked once after all three refusals. The target must hold its old bytes, so it may not be
  // truncated before a placement is known to succeed.
  EXPECT_EQ(readFile(path("target.ofd")), Bytes({'k', 'e', 'e', 'p'}));
}

TEST_F(OfdTest, PicturesAreWrittenForEachSignature) {
  sign("a.ofd", "b.ofd");
  // Signing in place gives b.ofd two signatures, so the run has two pictures to write.
  sign("b.ofd", "b.ofd");
  Outcome r = run({"--json", "verify", path("b.ofd"), "--pictures", dir_});
  ASSERT_EQ(r.exit, 0) << r.out;
  // The file names count from 1 and the JSON array from 0, so signature 1 belongs to seal_2.png.
  EXPECT_EQ(s(signature(r, 1)["picture"]), dir_ + "/seal_2.png");
  // Both files must equal the picture of the test seal byte for byte, so a picture that was
  // decoded and encoded again would not do.
  EXPECT_EQ(readFile(dir_ + "/seal_1.png"), pki().picture);
  EXPECT_EQ(readFile(dir_ + "/seal_2.png"), pki().picture);
}

}  // namespace
}  // namespace readertest
