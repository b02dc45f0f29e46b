// What the signatures leave unprotected of what a reader draws. Producers
// leave OFD.xml (the document to draw, its metadata) and template pages out
// of their references; a document signed that way stays valid, the files are
// named, and an attacker who changes them, or points OFD.xml at another
// document, does not get a plain VALID.
#include <QJsonArray>

#include <cstdlib>
#include <regex>

#include "coverage.h"
#include "oeshost_env.h"
#include "ofdpackage.h"

namespace readertest {
namespace {

// Prepares a sealed package whose signature does not list OFD.xml and a template page, changes it
// in several ways and checks which files verify names and how it exits. SetUp() builds b.ofd in a
// fixed order: edit() enriches a.ofd, sign() seals it, two references are cut out and resign()
// makes the signature match again. Tests that change the package work on a copy, t.ofd, so that
// b.ofd stays as built. The last test needs no token: it fills a package in memory and compares
// the result of coverage::drawnFiles() with a fixed list.
const std::string kTemplate = "Doc_0/Tpls/Tpl_0/Content.xml";
// Entry names in the package have no leading slash; the tests put one in front where a reference
// in the XML or a name in a report is meant.
const std::string kSigXml = std::string(kSign0) + "Signature.xml";

// std::string keeps zero octets as well, so text() and bytes() turn data back and forth without
// loss.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& t) { return Bytes(t.begin(), t.end()); }

// Changes the first occurrence and fails the test if there is none, so that an edit which does not
// fit the sample cannot pass unnoticed. The ASSERT leaves this function alone: b is then unchanged
// and the caller goes on.
void replace(Bytes& b, const std::string& from, const std::string& to) {
  std::string t = text(b);
  const size_t at = t.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  t.replace(at, from.size(), to);
  b = bytes(t);
}

// A field that is absent or no array gives an empty vector.
std::vector<std::string> strings(const QJsonValue& v) {
  std::vector<std::string> out;
  for (const QJsonValue& e : v.toArray()) out.push_back(s(e));
  return out;
}

// Gives each test its own a.ofd and b.ofd. The helpers that use ASSERT macros return void, because
// gtest needs that.
class CoverageTest : public OfdTest {
 protected:
  // b.ofd: the sample with e-invoice metadata in OFD.xml, a template page
  // and a second document Doc_1, sealed by the token; its Signature.xml is
  // then cut to what such producers list (no OFD.xml, no template) and
  // signed again with the signer's key.
  void SetUp() override {
    // Has to come first, since the edits below work on the a.ofd it provides.
    OfdTest::SetUp();
    edit("a.ofd", [](OfdPackage& p) {
      Bytes ofd = p.find("OFD.xml")->data;
      replace(ofd, "</ofd:DocInfo>",
              "<ofd:CustomDatas><ofd:CustomData Name=\"total\">100.00</ofd:CustomData></ofd:CustomDatas></ofd:DocInfo>");
      p.put("OFD.xml", ofd);
      Bytes doc = p.find("Doc_0/Document.xml")->data;
      replace(doc, "</ofd:CommonData>", "<ofd:TemplatePage ID=\"9\" BaseLoc=\"Tpls/Tpl_0/Content.xml\"/></ofd:CommonData>");
      p.put("Doc_0/Document.xml", doc);
      p.put(kTemplate, bytes("<?xml version=\"1.0\"?><ofd:Page xmlns:ofd=\"http://www.ofdspec.org/2016\">"
                             "<ofd:Content><ofd:Layer ID=\"10\"/></ofd:Content></ofd:Page>"));
      // Copied before signing, so that the references cover Doc_1 too. The DocRoot tests depend on
      // this: Doc_2, made after signing, is covered by nothing and is refused with a different
      // text.
      copyDocument(p, "Doc_1");
    });
    sign("a.ofd", "b.ofd");
    Bytes xml = entry("b.ofd", kSigXml);
    std::string t = text(xml);
    for (const std::string& ref : {std::string("/OFD.xml"), "/" + kTemplate}) {
      // The lazy [\s\S]*? stops at the first closing tag, so one Reference goes. A greedy match
      // would run on to the last one and take the digests of other files with it. The class [\s\S]
      // is used because a dot does not match a line break here.
      const std::regex one("<ofd:Reference FileRef=\"" + ref + "\">[\\s\\S]*?</ofd:Reference>\\s*");
      // Asserted because regex_replace() returns the text unchanged when nothing matches, and the
      // file would silently stay protected.
      ASSERT_TRUE(std::regex_search(t, one)) << ref;
      t = std::regex_replace(t, one, "", std::regex_constants::format_first_only);
    }
    // The shortened Signature.xml has another digest, so without a new value over it the tests
    // would meet an invalid signature and not a valid one with gaps.
    resign("b.ofd", bytes(t));
  }

  // Reads the package into memory, lets how change it and writes it back over the same file, so a
  // later edit builds on an earlier one.
  void edit(const std::string& doc, const std::function<void(OfdPackage&)>& how) {
    OfdPackage p;
    std::string error;
    ASSERT_TRUE(p.read(path(doc), error)) << error;
    how(p);
    ASSERT_TRUE(p.write(path(doc), error)) << error;
  }

  // Doc_0's files again under another folder.
  static void copyDocument(OfdPackage& p, const std::string& folder) {
    // Copies are collected first and put in afterwards, so that put() does not add entries while
    // entries() is being walked.
    std::vector<OfdPackage::Entry> copies;
    // substr(5) drops "Doc_0" and keeps the slash: Doc_0/Document.xml becomes Doc_1/Document.xml.
    // Signs is left out, so the copy brings no signatures of its own.
    for (const OfdPackage::Entry& e : p.entries())
      if (e.name.rfind("Doc_0/", 0) == 0 && e.name.rfind("Doc_0/Signs/", 0) != 0)
        copies.push_back({folder + e.name.substr(5), e.data});
    for (OfdPackage::Entry& c : copies) p.put(c.name, c.data);
  }

  // Signature.xml replaced by `xml` with a new V1 value over it.
  void resign(const std::string& doc, const Bytes& xml) {
    testpki::SignatureSpec spec;
    spec.seal = pki().seal;
    // A fixed time, 2026-06-01 12:00:00 UTC, which lies within the test seal's validity from 2025
    // to 2030.
    spec.timeInfo = "260601120000Z";
    // The digest of the new XML and its path in propertyInfo tie the value to this file, which is
    // why Signature.xml and SignedValue.dat are replaced together.
    spec.dataHash = sm3(xml);
    spec.propertyInfo = "/" + kSigXml;
    spec.cert = pki().signerDer;
    const Bytes value = testpki::makeSignedSignature(spec, pki().signerKey.get());
    change(doc, kSigXml, [&](Bytes& b) { b = xml; });
    change(doc, std::string(kSign0) + "SignedValue.dat", [&](Bytes& b) { b = value; });
  }
};

TEST_F(CoverageTest, FilesProducersLeaveOutAreNamedAndFailStrict) {
  Outcome plain = verify("b.ofd", false);
  ASSERT_EQ(plain.exit, 0) << plain.out;
  // Compared as a list, so the order counts too: OFD.xml, where a reader starts, and then the
  // template.
  const std::vector<std::string> left = {"/OFD.xml", "/" + kTemplate};
  EXPECT_EQ(strings(plain.json()["uncovered"]), left) << plain.out;
  // With a single signature the package's list and the signature's own are the same. They part
  // once a second signature covers more.
  EXPECT_EQ(strings(signature(plain, 0)["uncovered"]), left);
  EXPECT_EQ(s(plain.json()["document"]), "/Doc_0/Document.xml");
  Outcome human = run({"verify", path("b.ofd")});
  EXPECT_EQ(human.exit, 0);
  EXPECT_NE(human.out.find("warning: drawn but not protected by any signature: /OFD.xml, /" + kTemplate + "\n"),
            std::string::npos)
      << human.out;

  // Strict leaves the signature itself VALID and adds a FAIL line of its own: exit 1 comes from
  // what is unprotected, not from a wrong signature value.
  Outcome strict = run({"verify", path("b.ofd"), "--strict"});
  EXPECT_EQ(strict.exit, 1) << strict.out;
  EXPECT_NE(strict.out.find("signature 1 (/" + kSigXml + "): VALID"), std::string::npos) << strict.out;
  EXPECT_NE(strict.out.find("FAIL drawn but not protected by any signature: /OFD.xml"), std::string::npos)
      << strict.out;

  // In a batch each document's verdict line says the same, alone and in workers.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"-j", "2"}}) {
    // The same file is given twice, so one line is expected twice, and the comparison holds for
    // the run with two workers as well.
    std::vector<std::string> args = {"verify", path("b.ofd"), path("b.ofd")};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome batch = run(args);
    EXPECT_EQ(batch.exit, 0) << batch.out;
    const std::string line = path("b.ofd") + ": VALID, signature checked (1 of 1 signature(s) valid); warning: drawn but not protected "
                             "by any signature: /OFD.xml, /" + kTemplate + "\n";
    EXPECT_EQ(batch.out, line + line);
    args.push_back("--strict");
    batch = run(args);
    EXPECT_EQ(batch.exit, 1) << batch.out;
    // The count still says 1 of 1 valid although the verdict is INVALID; a caller has to go by the
    // verdict or the exit code, not by the count.
    EXPECT_NE(batch.out.find(path("b.ofd") + ": INVALID, signature checked (1 of 1 signature(s) valid, strict); FAIL drawn but not "
                             "protected by any signature: /OFD.xml"),
              std::string::npos)
        << batch.out;
  }
}

// One change to the sealed package and what a plain verify must make of it. plainExit is 0 where a
// warning is enough and 1 where the package is refused even without --strict.
struct Attack {
  const char* what;
  std::function<void(CoverageTest&, OfdPackage&)> edit;
  int plainExit;
  std::string says;  // in the plain verify's output
};

TEST_F(CoverageTest, ChangedUnsignedDrawnFilesAreNamedAndAnotherDocumentIsRefused) {
  // Makes an edit that points DocRoot at another document. The path is captured by value because
  // the returned function outlives this call, and a reference to the argument would dangle.
  auto docRoot = [](const std::string& to) {
    return [to](CoverageTest&, OfdPackage& p) {
      Bytes ofd = p.find("OFD.xml")->data;
      replace(ofd, "<ofd:DocRoot>Doc_0/Document.xml</ofd:DocRoot>", "<ofd:DocRoot>" + to + "</ofd:DocRoot>");
      p.put("OFD.xml", ofd);
    };
  };
  // The edits to OFD.xml and the template bring the same warning as the untouched b.ofd: no
  // signature holds a digest of these files, so verify can name them but cannot tell that they
  // changed.
  const std::vector<Attack> attacks = {
      {"DocRoot to a forged copy of the document",
       [&](CoverageTest& t, OfdPackage& p) {
         // The forgery is made in a copy and Doc_0 stays as signed. The signature remains valid,
         // so the refusal has to come from which document OFD.xml shows.
         copyDocument(p, "Doc_2");
         Bytes page = p.find("Doc_2/Pages/Page_0/Content.xml")->data;
         replace(page, "Sample document", "Forged document");
         p.put("Doc_2/Pages/Page_0/Content.xml", page);
         docRoot("Doc_2/Document.xml")(t, p);
       },
       1, "FAIL the document shown is not the one signed: Doc_2/Document.xml is covered by no signature\n"},
      {"DocRoot to another document of the package", docRoot("Doc_1/Document.xml"), 1,
       "FAIL the document shown is not the one signed: OFD.xml shows Doc_1/Document.xml, the signatures are those "
       "of Doc_0/Document.xml\n"},
      {"the invoice total in CustomDatas",
       [](CoverageTest&, OfdPackage& p) {
         Bytes ofd = p.find("OFD.xml")->data;
         replace(ofd, ">100.00<", ">999.00<");
         p.put("OFD.xml", ofd);
       },
       0, "warning: drawn but not protected by any signature: /OFD.xml, /" + kTemplate + "\n"},
      {"the template page",
       [](CoverageTest&, OfdPackage& p) {
         Bytes tpl = p.find(kTemplate)->data;
         replace(tpl, "<ofd:Layer ID=\"10\"/>", "<ofd:Layer ID=\"10\"><ofd:TextObject ID=\"11\"/></ofd:Layer>");
         p.put(kTemplate, tpl);
       },
       0, "warning: drawn but not protected by any signature: /OFD.xml, /" + kTemplate + "\n"},
      {"a forged page where a reader that looks from the package root first finds it",
       [](CoverageTest&, OfdPackage& p) {
         // The signed page stays in its place. The added file has the page's path without the
         // document's folder, no reference lists it, and so it joins the files named in the
         // warning.
         Bytes page = p.find("Doc_0/Pages/Page_0/Content.xml")->data;
         replace(page, "Sample document", "Forged document");
         p.put("Pages/Page_0/Content.xml", page);
       },
       0, "warning: drawn but not protected by any signature: /OFD.xml, /" + kTemplate + ", /Pages/Page_0/Content.xml\n"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    // Each row starts from a fresh copy, or the changes of earlier rows would add up.
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    edit("t.ofd", [&](OfdPackage& p) { a.edit(*this, p); });
    Outcome plain = run({"verify", path("t.ofd")});
    EXPECT_EQ(plain.exit, a.plainExit) << plain.out;
    // The signature is VALID in each row, refused packages included, since none of the edits
    // touches a file that it lists.
    EXPECT_NE(plain.out.find("signature 1 (/" + kSigXml + "): VALID"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find(a.says), std::string::npos) << plain.out;
    Outcome strict = verify("t.ofd", true);
    EXPECT_EQ(strict.exit, 1) << strict.out;
    EXPECT_FALSE(strict.json()["ok"].toBool(true));
    // The rows with plain exit 1 are those about the document shown, and for them the JSON report
    // must give the reason in wrongDocument.
    if (a.plainExit != 0) {
      EXPECT_NE(s(strict.json()["wrongDocument"]), "") << strict.out;
    }
  }
}

// A reader that takes the first DocRoot (or Signatures) of OFD.xml and one
// that takes the last show two documents: whichever verify took, the other
// was not checked. So do a reader that expands a DTD's entities and one
// that leaves them as written (light XML parsers do).
TEST_F(CoverageTest, OfdXmlThatReadersReadAsTwoDocumentsIsRefused) {
  const std::string genuine = "<ofd:DocRoot>Doc_0/Document.xml</ofd:DocRoot>";
  const std::string other = "<ofd:DocRoot>Doc_1/Document.xml</ofd:DocRoot>";
  const std::string list = "<ofd:Signatures>/Doc_0/Signs/Signatures.xml</ofd:Signatures>";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;  // each the first occurrence, in turn
    std::string says;
  } cases[] = {
      {"another document first", {{genuine, other + genuine}},
       "OFD.xml names two documents (DocRoot) for its document: Doc_1/Document.xml and Doc_0/Document.xml"},
      {"another document after, inside DocInfo", {{"</ofd:DocInfo>", other + "</ofd:DocInfo>"}},
       "OFD.xml names two documents (DocRoot)"},
      {"another signature list first", {{genuine, genuine + "<ofd:Signatures>/Doc_1/Signs/Signatures.xml</ofd:Signatures>"}},
       "OFD.xml names two signature lists (Signatures)"},
      {"a DocRoot spelt with an entity",
       {{"<ofd:OFD", "<!DOCTYPE ofd:OFD [<!ENTITY n \"0\">]><ofd:OFD"}, {"<ofd:DocRoot>Doc_0/", "<ofd:DocRoot>Doc_&n;/"}},
       "OFD.xml declares a document type (DOCTYPE)"},
      {"the signed document's DocBody inside another element, another document's among the root's children",
       {{genuine, other},
        {"<ofd:DocBody>", "<ofd:Versions><ofd:DocBody>" + genuine + list + "</ofd:DocBody></ofd:Versions><ofd:DocBody>"}},
       "OFD.xml holds a DocBody inside another element than its root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(std::system(("cp " + path("b.ofd") + " " + path("t.ofd")).c_str()), 0);
    change("t.ofd", "OFD.xml", [&](Bytes& b) {
      // The order of the pairs matters in the last row. First the genuine DocRoot becomes that of
      // Doc_1, then a nested DocBody with the genuine one is put in front. The other way round,
      // the first replacement would hit the nested DocBody and leave the root's own one genuine.
      for (const auto& e : c.edits) replace(b, e.first, e.second);
    });
    // Strict makes no difference: the exit is 5, as for a file that cannot be read, since there is
    // no single document to give a verdict on.
    for (bool strict : {false, true}) {
      Outcome r = verify("t.ofd", strict);
      EXPECT_EQ(r.exit, 5) << r.out << r.err;
      EXPECT_NE(s(r.json()["error"]).find(c.says), std::string::npos) << r.out;
    }
    const size_t asked = pin_->requests().size();
    // sign reads the same OFD.xml and must refuse it with the same reason, before anyone is asked
    // for a PIN.
    Outcome sg = run({"sign", path("t.ofd"), "--at", "10,10", "-o", path("again.ofd")});
    EXPECT_EQ(sg.exit, 5) << sg.out << sg.err;
    EXPECT_NE(sg.err.find(c.says), std::string::npos) << sg.err;
    EXPECT_EQ(pin_->requests().size(), asked) << "the PIN was asked for";
  }
}

TEST_F(CoverageTest, ALaterSignatureCoversWhatTheFirstLeftOutAndIsNotHeldAgainstIt) {
  sign("b.ofd", "c.ofd", "40,60,30,30");
  // Strict passes because it goes by what no signature covers. The second signature lists OFD.xml
  // and the template, which empties the package's list although the first signature's own list
  // stays as it was.
  Outcome r = verify("c.ofd", true);
  ASSERT_EQ(r.exit, 0) << r.out;
  EXPECT_TRUE(strings(r.json()["uncovered"]).empty()) << r.out;
  // The second signature's own files and the updated list are not the first one's to cover.
  EXPECT_EQ(strings(signature(r, 0)["uncovered"]), std::vector<std::string>({"/OFD.xml", "/" + kTemplate}));
  EXPECT_TRUE(strings(signature(r, 1)["uncovered"]).empty()) << r.out;
}

// The walk a reader takes, on a package of every kind of drawn file: paths
// as the format writes them (from the file's folder, from a resource's
// BaseLoc), from the document's folder as producers also write them, and
// absolute; files that are not drawn (attachments, signatures) or not there
// are left out.
TEST(DrawnFiles, EveryKindOfDrawnFileIsReachedOnce) {
  // Wraps body in a root element with the OFD namespace. attrs is set directly behind the
  // namespace declaration, so it has to begin with a space.
  auto xml = [](const std::string& root, const std::string& body, const std::string& attrs = "") {
    return bytes("<?xml version=\"1.0\"?><ofd:" + root + " xmlns:ofd=\"http://www.ofdspec.org/2016\"" + attrs + ">" +
                 body + "</ofd:" + root + ">");
  };
  const Bytes page = xml("Page", "<ofd:Content/>");
  OfdPackage p;
  p.put("OFD.xml", xml("OFD", "<ofd:DocBody><ofd:DocRoot>Doc_0/Document.xml</ofd:DocRoot></ofd:DocBody>"));
  p.put("Doc_0/Document.xml",
        xml("Document",
            "<ofd:CommonData><ofd:PublicRes>PublicRes.xml</ofd:PublicRes><ofd:DocumentRes>DocumentRes.xml"
            "</ofd:DocumentRes><ofd:TemplatePage ID=\"9\" BaseLoc=\"Tpls/Tpl_0/Content.xml\"/></ofd:CommonData>"
            "<ofd:Pages><ofd:Page ID=\"1\" BaseLoc=\"Pages/Page_0/Content.xml\"/>"
            "<ofd:Page ID=\"2\" BaseLoc=\"Pages/Page_1/Content.xml\"/></ofd:Pages>"
            "<ofd:Annotations>Annots/Annotations.xml</ofd:Annotations>"
            "<ofd:Attachments>Attachs/Attachments.xml</ofd:Attachments>"));
  // BaseLoc is the folder for the files listed inside, itself taken from the resource file's
  // folder: font.ttf becomes Doc_0/Res/font.ttf.
  p.put("Doc_0/PublicRes.xml",
        xml("Res", "<ofd:Fonts><ofd:Font ID=\"2\" FontName=\"f\"><ofd:FontFile>font.ttf</ofd:FontFile></ofd:Font></ofd:Fonts>",
            " BaseLoc=\"Res\""));
  p.put("Doc_0/DocumentRes.xml",
        xml("Res",
            "<ofd:ColorSpaces><ofd:ColorSpace ID=\"3\" Type=\"RGB\" Profile=\"srgb.icc\"/></ofd:ColorSpaces>"
            "<ofd:MultiMedias><ofd:MultiMedia ID=\"5\" Type=\"Image\"><ofd:MediaFile>image_5.png</ofd:MediaFile>"
            "</ofd:MultiMedia></ofd:MultiMedias>",
            " BaseLoc=\"Res\""));
  p.put(kTemplate, page);
  // The first PageRes is written from the document's folder; taken from the page's own folder it
  // would lead to Doc_0/Pages/Page_0/Pages/Page_0/PageRes.xml, which is not there. The second
  // names a resource file that the document already lists, and it must not appear twice.
  p.put("Doc_0/Pages/Page_0/Content.xml",
        xml("Page", "<ofd:PageRes>Pages/Page_0/PageRes.xml</ofd:PageRes><ofd:PageRes>PublicRes.xml</ofd:PageRes>"
                    "<ofd:Content/>"));
  // The leading slash makes the path start at the package root, whatever folder the resource file
  // is in.
  p.put("Doc_0/Pages/Page_0/PageRes.xml",
        xml("Res", "<ofd:MultiMedias><ofd:MultiMedia ID=\"7\"><ofd:MediaFile>/Doc_0/Res/stamp.png</ofd:MediaFile>"
                   "</ofd:MultiMedia></ofd:MultiMedias>"));
  // FileLoc is taken from the folder of Annotations.xml, giving
  // Doc_0/Annots/Page_0/Annotation.xml.
  p.put("Doc_0/Annots/Annotations.xml",
        xml("Annotations", "<ofd:Page PageID=\"1\"><ofd:FileLoc>Page_0/Annotation.xml</ofd:FileLoc></ofd:Page>"));
  // One octet is enough to make these files exist. Attachments, signatures and unused.png are put
  // in but must not be listed, while Page_1, which the document names, is not put in and must be
  // left out as well.
  for (const char* f : {"Doc_0/Res/font.ttf", "Doc_0/Res/srgb.icc", "Doc_0/Res/image_5.png", "Doc_0/Res/stamp.png",
                        "Doc_0/Annots/Page_0/Annotation.xml", "Doc_0/Attachs/Attachments.xml", "Doc_0/Attachs/a.pdf",
                        "Doc_0/Signs/Signatures.xml", "Doc_0/Signs/Sign_0/Signature.xml", "Doc_0/Res/unused.png"})
    p.put(f, {'x'});
  // The order is that of the walk and is part of the check: the document's resources, the
  // template, the page and the annotations, each file followed by what it leads to.
  const std::vector<std::string> expected = {
      "OFD.xml",
      "Doc_0/Document.xml",
      "Doc_0/PublicRes.xml",
      "Doc_0/Res/font.ttf",
      "Doc_0/DocumentRes.xml",
      "Doc_0/Res/srgb.icc",
      "Doc_0/Res/image_5.png",
      kTemplate,
      "Doc_0/Pages/Page_0/Content.xml",
      "Doc_0/Pages/Page_0/PageRes.xml",
      "Doc_0/Res/stamp.png",
      "Doc_0/Annots/Annotations.xml",
      "Doc_0/Annots/Page_0/Annotation.xml",
  };
  EXPECT_EQ(coverage::drawnFiles(p, "Doc_0/Document.xml"), expected);
}

}  // namespace
}  // namespace readertest
