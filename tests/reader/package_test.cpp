// Hostile and unusual packages against oeshost: entry names that collide once
// normalised or leave the package, references and signature lists made to
// waste the reader's time, links planted where pictures go, and packages whose
// local headers differ from the central directory or whose data is damaged.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <QJsonArray>
#include <QXmlStreamReader>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "oeshost_env.h"
#include "ofdpackage.h"

namespace readertest {
namespace {

const std::string kPage = "Doc_0/Pages/Page_0/Content.xml";

// Every occurrence of `from` in the file replaced by `to` (same length).
void patch(const std::string& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  Bytes b = readFile(file);
  std::string t(b.begin(), b.end());
  size_t n = 0;
  for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + 1), ++n) t.replace(at, to.size(), to);
  ASSERT_GT(n, 0u) << from;
  writeFile(file, Bytes(t.begin(), t.end()));
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

class PackageTest : public OfdTest {
 protected:
  void SetUp() override {
    OfdTest::SetUp();
    sign("a.ofd", "b.ofd");
  }
  // Both commands refuse the package with exit 5, saying `says`; sign does
  // so before the PIN is asked for and writes nothing.
  void expectRefused(const std::string& doc, const std::string& says) {
    Outcome v = run({"verify", path(doc), "--strict"});
    EXPECT_EQ(v.exit, 5) << v.out << v.err;
    EXPECT_NE(v.err.find(says), std::string::npos) << v.err;
    const size_t asked = pin_->requests().size();
    Outcome sg = run({"sign", path(doc), "--at", "10,10", "-o", path("signed-again.ofd")});
    EXPECT_EQ(sg.exit, 5) << sg.out << sg.err;
    EXPECT_NE(sg.err.find(says), std::string::npos) << sg.err;
    EXPECT_EQ(pin_->requests().size(), asked) << "the PIN was asked for";
    EXPECT_FALSE(std::filesystem::exists(path("signed-again.ofd")));
  }
};

struct Collision {
  const char* what;
  std::string forgedName;  // another spelling of the signed page's name
  bool forgedFirst;
};

TEST_F(PackageTest, EntryNamesThatCollideAreRefusedInEitherOrder) {
  const std::vector<Collision> cases = {
      {"leading slash, forged first (the reported attack)", "/" + kPage, true},
      {"leading slash, signed first", "/" + kPage, false},
      {"dot folder", "./" + kPage, true},
      {"dot dot inside", "Doc_0/Pages/../Pages/Page_0/Content.xml", false},
      {"backslashes", "Doc_0\\Pages\\Page_0\\Content.xml", true},
      {"double slash", "Doc_0//Pages/Page_0/Content.xml", false},
      {"the same name twice, forged first", kPage, true},
      {"the same name twice, signed first", kPage, false},
      // One file where case does not count, or where a path is trimmed.
      {"another case", "doc_0/pages/page_0/CONTENT.XML", true},
      {"a trailing space", kPage + " ", false},
      {"a trailing dot", kPage + ".", true},
      {"a trailing no-break space", kPage + "\u00a0", false},
      {"an ideographic space after a folder", "Doc_0/Pages\u3000/Page_0/Content.xml", true},
  };
  const Bytes forged = text("<?xml version=\"1.0\"?><ofd:Page xmlns:ofd=\"http://www.ofdspec.org/2016\"/>\n");
  for (const Collision& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, Bytes>> entries;
    // libzip will not add one name twice: the second is written under a
    // stand-in of the same length and renamed in the bytes afterwards.
    const bool same = c.forgedName == kPage;
    const std::string forgedAs = same ? "Doc_0/Pages/Page_0/Content.xmX" : c.forgedName;
    if (c.forgedFirst) entries.emplace_back(forgedAs, forged);
    for (auto& e : entriesOf(path("b.ofd"))) entries.push_back(e);
    if (!c.forgedFirst) entries.emplace_back(forgedAs, forged);
    writeZip(path("t.ofd"), entries);
    if (same) patch(path("t.ofd"), "Content.xmX", "Content.xml");
    // unzip sees both entries: a reader may show either.
    expectRefused("t.ofd", "entry names collide");
    Outcome v = run({"verify", path("t.ofd")});
    EXPECT_NE(v.err.find("\"" + c.forgedName + "\""), std::string::npos) << v.err;
  }
}

TEST_F(PackageTest, EntryOutsideThePackageIsRefusedBySignAndVerify) {
  for (const std::string name : {"../evil.xml", "Doc_0/../../evil.xml", "..\\evil.xml", "/../evil.xml"}) {
    SCOPED_TRACE(name);
    auto entries = entriesOf(path("b.ofd"));
    entries.emplace_back(name, text("x"));
    writeZip(path("t.ofd"), entries);
    expectRefused("t.ofd", "entry outside the package: \"" + name + "\"");
  }
}

// An unsigned edit of Signature.xml that names one large file thousands of
// times: the signed digest fails first, and the file is digested once.
TEST_F(PackageTest, ManyReferencesToOneLargeFileAreDigestedOnceOrRefused) {
  Bytes big(8u << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  const std::string bigName = "Doc_0/Res/big.bin";
  const std::string sigXml = std::string(kSign0) + "Signature.xml";
  const std::string original = [&] {
    Bytes b = entry("b.ofd", sigXml);
    return std::string(b.begin(), b.end());
  }();
  const size_t from = original.find("<ofd:Reference ");
  const size_t to = original.rfind("</ofd:References>");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string one =
      "<ofd:Reference FileRef=\"/" + bigName + "\"><ofd:CheckValue>" + base64(sm3(big)) + "</ofd:CheckValue></ofd:Reference>";

  for (size_t copies : {5000u, 10001u}) {
    SCOPED_TRACE(copies);
    std::string edited = original.substr(0, from);
    for (size_t i = 0; i < copies; ++i) edited += one;
    edited += original.substr(to);
    auto entries = entriesOf(path("b.ofd"));
    for (auto& e : entries)
      if (e.first == sigXml) e.second = text(edited);
    entries.emplace_back(bigName, big);
    writeZip(path("t.ofd"), entries);

    Outcome r = verify("t.ofd", false);
    EXPECT_EQ(r.exit, 1) << r.err;
    QJsonObject sig = signature(r, 0);
    EXPECT_EQ(s(sig["status"]), "invalid");
    // The first failure named is that the signature does not cover the edit.
    EXPECT_EQ(s(sig["reason"]), "signed digest: Signature.xml was changed after signing");
    if (copies <= 10000) {
      EXPECT_EQ(r.json()["digestedFiles"].toInt(), 1);
      EXPECT_TRUE(check(sig, "reference /" + bigName)["ok"].toBool());
    } else {
      EXPECT_EQ(r.json()["digestedFiles"].toInt(), 0);
      EXPECT_NE(s(check(sig, "references")["detail"]).find("more than the 10000"), std::string::npos);
    }
  }
}

TEST_F(PackageTest, SignatureListedTwiceOrTooOftenIsRefused) {
  const std::string list = "Doc_0/Signs/Signatures.xml";
  auto withList = [&](const std::string& body, const std::string& doctype = "") {
    auto entries = entriesOf(path("b.ofd"));
    for (auto& e : entries)
      if (e.first == list)
        e.second = text("<?xml version=\"1.0\"?>\n" + doctype + "<ofd:Signatures xmlns:ofd=\"http://www.ofdspec.org/2016\">"
                        "<ofd:MaxSignId>2</ofd:MaxSignId>" + body + "</ofd:Signatures>\n");
    writeZip(path("t.ofd"), entries);
  };
  auto sig = [](const std::string& id, const std::string& loc) {
    return "<ofd:Signature ID=\"" + id + "\" Type=\"Seal\" BaseLoc=\"" + loc + "\"/>";
  };
  const std::string abs = "/Doc_0/Signs/Sign_0/Signature.xml";
  struct Case {
    const char* what;
    std::string body;
    const char* says;
  };
  std::string many;
  for (int i = 0; i < 1001; ++i) many += sig(std::to_string(i + 1), "/Doc_0/Signs/Sign_" + std::to_string(i) + "/Signature.xml");
  const std::vector<Case> cases = {
      {"same location", sig("1", abs) + sig("2", abs), "names /Doc_0/Signs/Sign_0/Signature.xml twice"},
      {"same location, written two ways", sig("1", abs) + sig("2", "Sign_0/Signature.xml"),
       "names /Doc_0/Signs/Sign_0/Signature.xml twice"},
      {"same ID", sig("1", abs) + sig("1", "/Doc_0/Signs/Sign_1/Signature.xml"), "gives the ID 1 twice"},
      {"more than a document carries", many, "more than the 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    withList(c.body);
    expectRefused("t.ofd", c.says);
  }
  // A location spelt with an entity: readers that leave it as written look elsewhere.
  withList(sig("1", "/Doc_0/Signs/Sign_&n;/Signature.xml"), "<!DOCTYPE ofd:Signatures [<!ENTITY n \"0\">]>");
  expectRefused("t.ofd", "Signatures.xml declares a document type (DOCTYPE)");
  // Listed once, the same signature is valid.
  withList(sig("1", abs));
  EXPECT_EQ(verify("t.ofd", true).exit, 0);
}

// Run as another user (nobody), in a child process.
bool asNobody(const std::function<bool()>& work) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PackageTest, LinksPlantedInThePictureFolderAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A folder every user may write to, as /tmp is.
  char tmpl[] = "/tmp/oeshost-shared.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string shared = tmpl;
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = path("victim"), absent = path("absent");
  writeFile(victim, text("keep"));
  struct Plant {
    const char* what;
    std::string target;
  };
  for (const Plant& p : {Plant{"link to a file of the user", victim}, Plant{"link to a file not yet there", absent}}) {
    SCOPED_TRACE(p.what);
    const std::string link = shared + "/seal_1.png";
    std::filesystem::remove(link);
    ASSERT_TRUE(asNobody([&] { return symlink(p.target.c_str(), link.c_str()) == 0; }));
    Outcome r = run({"verify", path("b.ofd"), "--pictures", shared});
    EXPECT_EQ(r.exit, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot create the picture " + link), std::string::npos) << r.err;
    EXPECT_EQ(readFile(victim), text("keep"));
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  // Without the link the picture is written, as a new file of the user.
  std::filesystem::remove(shared + "/seal_1.png");
  Outcome r = run({"verify", path("b.ofd"), "--pictures", shared});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(readFile(shared + "/seal_1.png"), pki().picture);
  std::filesystem::remove_all(shared);
}

// The signed package with every local header changed where producers differ
// from the central directory: version needed and modification time.
TEST_F(PackageTest, LocalHeadersThatDifferFromTheCentralDirectoryAreRead) {
  Bytes b = readFile(path("b.ofd"));
  int changed = 0;
  for (size_t i = 0; i + 30 <= b.size(); ++i) {
    if (b[i] != 'P' || b[i + 1] != 'K' || b[i + 2] != 3 || b[i + 3] != 4) continue;
    b[i + 4] = 45;  // version needed 4.5
    b[i + 5] = 0;
    b[i + 10] = b[i + 11] = 0;  // 00:00:00
    b[i + 12] = 0x21;           // 1980-01-01
    b[i + 13] = 0;
    ++changed;
  }
  ASSERT_GE(changed, 6);
  writeFile(path("t.ofd"), b);
  // unzip accepts it as it is.
  EXPECT_EQ(std::system(("unzip -tqq " + path("t.ofd") + " >/dev/null").c_str()), 0);
  Outcome r = verify("t.ofd", true);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  sign("t.ofd", "c.ofd");
  EXPECT_EQ(verify("c.ofd", true).exit, 0);
}

TEST_F(PackageTest, DataThatFailsItsCrcIsRefused) {
  // Stored, not deflated: a changed byte then reaches the CRC check intact.
  writeZip(path("t.ofd"), entriesOf(path("b.ofd")), ZIP_CM_STORE);
  ASSERT_EQ(verify("t.ofd", true).exit, 0);
  patch(path("t.ofd"), "Boundary=\"20 30", "Boundary=\"21 30");  // in the page's text object
  EXPECT_NE(std::system(("unzip -tqq " + path("t.ofd") + " >/dev/null 2>&1").c_str()), 0);
  expectDamaged(run({"verify", path("t.ofd")}), kPage);
}

// Entries as a producer wrote them: the compressed bytes with the CRC and
// sizes of the central directory, to be laid out again by hand.
struct RawEntry {
  std::string name;
  Bytes raw;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint16_t method = 0;
};

std::vector<RawEntry> rawEntriesOf(const std::string& file) {
  std::vector<RawEntry> out;
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    RawEntry e{st.name, Bytes(st.comp_size), st.crc, st.size, st.comp_method};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    EXPECT_NE(f, nullptr);
    if (!e.raw.empty()) {
      EXPECT_EQ(zip_fread(f, e.raw.data(), e.raw.size()), static_cast<zip_int64_t>(e.raw.size()));
    }
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_discard(z);
  return out;
}

// One entry of a zip file made by hand, and how its local header differs.
struct ZipPart {
  RawEntry e;
  std::string localName;    // the name in the local header; empty: the entry's
  bool descriptor = false;  // bit 3, zero CRC and compressed size locally, a data descriptor after the data
  uint32_t localCrc = 0;    // XORed into the local header's CRC
  bool listed = true;       // in the central directory
  bool descriptorSignature = true;  // the descriptor starts with its optional signature
  uint16_t localTime = 0;   // the local header's time; the central one is 0
};

// How the end of a zip file made by hand differs from the usual.
struct ZipTail {
  uint64_t base = 0;     // where the zip file starts inside a larger one (its offsets count from there)
  size_t uncounted = 0;  // of the listed entries, the last so many left out of the end record's count
  Bytes gap;             // between the central directory and the end record
  bool zip64Elsewhere = false;  // a zip64 end record that names a copy of the central directory
  bool zip64 = false;  // a zip64 end record, and all ones in the end record, as Info-ZIP's zip -fz writes
};

void le(Bytes& b, uint64_t v, int octets) {
  for (int i = 0; i < octets; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

Bytes buildZip(const std::vector<ZipPart>& parts, const ZipTail& tail = {}) {
  Bytes out, central;
  size_t listed = 0;
  for (const ZipPart& p : parts) {
    const RawEntry& e = p.e;
    const std::string local = p.localName.empty() ? e.name : p.localName;
    const uint16_t flags = p.descriptor ? 0x0808 : 0x0800;
    const uint64_t offset = tail.base + out.size();
    le(out, 0x04034b50, 4);
    le(out, 20, 2);
    le(out, flags, 2);
    le(out, e.method, 2);
    le(out, p.localTime, 4);  // time and date
    le(out, p.descriptor ? 0 : e.crc ^ p.localCrc, 4);
    le(out, p.descriptor ? 0 : e.raw.size(), 4);
    le(out, e.size, 4);  // the real size, also with a descriptor, as the producer does
    le(out, local.size(), 2);
    le(out, 0, 2);
    out.insert(out.end(), local.begin(), local.end());
    out.insert(out.end(), e.raw.begin(), e.raw.end());
    if (p.descriptor) {
      if (p.descriptorSignature) le(out, 0x08074b50, 4);
      le(out, e.crc, 4);
      le(out, e.raw.size(), 4);
      le(out, e.size, 4);
    }
    if (!p.listed) continue;
    ++listed;
    le(central, 0x02014b50, 4);
    le(central, 20, 2);
    le(central, 20, 2);
    le(central, flags, 2);
    le(central, e.method, 2);
    le(central, 0, 4);
    le(central, e.crc, 4);
    le(central, e.raw.size(), 4);
    le(central, e.size, 4);
    le(central, e.name.size(), 2);
    le(central, 0, 2);  // extra
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0, 4);  // external attributes
    le(central, offset, 4);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const uint64_t cdOffset = tail.base + out.size();
  const size_t count = listed - tail.uncounted;
  out.insert(out.end(), central.begin(), central.end());
  if (tail.zip64Elsewhere || tail.zip64) {
    const uint64_t copy = tail.zip64 ? cdOffset : tail.base + out.size();
    if (tail.zip64Elsewhere) out.insert(out.end(), central.begin(), central.end());
    const uint64_t record = tail.base + out.size();
    le(out, 0x06064b50, 4);
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, count, 8);
    le(out, count, 8);
    le(out, central.size(), 8);
    le(out, copy, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, record, 8);
    le(out, 1, 4);
  }
  out.insert(out.end(), tail.gap.begin(), tail.gap.end());
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, tail.zip64 ? 0xFFFF : count, 2);
  le(out, tail.zip64 ? 0xFFFF : count, 2);
  le(out, tail.zip64 ? 0xFFFFFFFF : central.size(), 4);
  le(out, tail.zip64 ? 0xFFFFFFFF : cdOffset, 4);
  le(out, 0, 2);
  return out;
}

std::vector<ZipPart> partsOf(const std::string& file) {
  std::vector<ZipPart> parts;
  for (RawEntry& e : rawEntriesOf(file)) parts.push_back({std::move(e), "", false, 0, true, true, 0});
  return parts;
}

size_t indexOf(const std::vector<ZipPart>& parts, const std::string& name) {
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i].e.name == name) return i;
  ADD_FAILURE() << name << " not in the package";
  return 0;
}

// What a streaming reader (one that walks the local headers) would show as
// the page: the forged bytes, stored under the page's name.
ZipPart forgedPage(const std::vector<ZipPart>& parts) {
  RawEntry forged = parts[indexOf(parts, kPage)].e;
  const std::string t = "<?xml version=\"1.0\"?><ofd:Page xmlns:ofd=\"http://www.ofdspec.org/2016\"/>\n";
  forged.raw = text(t);
  forged.size = t.size();
  forged.method = 0;
  forged.crc = static_cast<uint32_t>(crc32(0, forged.raw.data(), static_cast<uInt>(forged.raw.size())));
  return {forged, "", false, 0, false, true, 0};
}

TEST_F(PackageTest, PackagesThatReadAsTwoDocumentsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<ZipPart>&)> edit;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"the local header names another entry, the forged page follows under the page's name (the reported attack)",
       [](std::vector<ZipPart>& p) {
         const size_t i = indexOf(p, kPage);
         p[i].localName = "Doc_0/Res/old.xml";
         p.insert(p.begin() + static_cast<long>(i) + 1, forgedPage(p));
       },
       "names another entry: \"Doc_0/Res/old.xml\""},
      {"the local header names another entry",
       [](std::vector<ZipPart>& p) { p[indexOf(p, kPage)].localName = "Doc_0/Pages/Page_0/Content.xmX"; },
       "names another entry"},
      {"a local entry between two listed ones",
       [](std::vector<ZipPart>& p) { p.insert(p.begin() + 1, forgedPage(p)); }, "does not list"},
      {"a local entry after the last listed one", [](std::vector<ZipPart>& p) { p.push_back(forgedPage(p)); },
       "does not list"},
      {"a local CRC that is not the central one", [](std::vector<ZipPart>& p) { p[indexOf(p, kPage)].localCrc = 1; },
       "differs from the central directory in its CRC"},
      // libzip inflates to the end of the deflated stream and takes it for
      // the page; a streaming reader reads the descriptor there and then the
      // forged page's local entry, inside the data the central directory gives.
      {"deflated data that ends early, then a descriptor and a local entry",
       [](std::vector<ZipPart>& p) {
         ZipPart& page = p[indexOf(p, kPage)];
         ASSERT_EQ(page.e.method, ZIP_CM_DEFLATE);
         page.descriptor = true;
         const RawEntry forged = forgedPage(p).e;
         Bytes& raw = page.e.raw;
         const uint64_t early = raw.size();
         le(raw, 0x08074b50, 4);
         le(raw, page.e.crc, 4);
         le(raw, early, 4);
         le(raw, page.e.size, 4);
         le(raw, 0x04034b50, 4);
         le(raw, 20, 2);
         le(raw, 0x0800, 2);
         le(raw, 0, 2);
         le(raw, 0, 4);
         le(raw, forged.crc, 4);
         le(raw, forged.raw.size(), 4);
         le(raw, forged.size, 4);
         le(raw, forged.name.size(), 2);
         le(raw, 0, 2);
         raw.insert(raw.end(), forged.name.begin(), forged.name.end());
         raw.insert(raw.end(), forged.raw.begin(), forged.raw.end());
       },
       "ends early, in a data descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipPart> parts = partsOf(path("b.ofd"));
    c.edit(parts);
    writeFile(path("t.ofd"), buildZip(parts));
    expectRefused("t.ofd", c.says);
  }
}

// Where readers find the central directory: libzip takes the first end
// record in the file's tail that names one (unless a later one covers more
// and checks out), Python's and Java's zip readers the last; Python reads the
// directory by its size, libzip by its count; Java and Python take bytes
// before the end record for a prefix and move every entry by as much.
TEST_F(PackageTest, PackagesWhoseEndRecordsReadTwoWaysAreRefused) {
  // The attack: a forged package, as every streaming and end-first reader
  // reads it, whose last entry stores the signed one, end record and all.
  // The forged entries' local times differ from the central ones (harmless
  // to the readers), so libzip keeps the first end record it found.
  std::vector<ZipPart> genuine = partsOf(path("b.ofd"));
  std::vector<ZipPart> forged = genuine;
  for (ZipPart& p : forged) p.localTime = 1;
  const RawEntry forgedContent = forgedPage(forged).e;
  forged[indexOf(forged, kPage)].e = forgedContent;
  const std::string blob = "Doc_0/Res/blob.bin";
  genuine.push_back({RawEntry{blob, {}, 0, 0, 0}, "", false, 0, true, true, 0});
  // The stored data of the last entry starts after the others' local entries and its own header.
  const Bytes before = buildZip(forged);
  uint64_t localsEnd = 0;
  for (int i = 0; i < 4; ++i) localsEnd |= static_cast<uint64_t>(before[before.size() - 6 + i]) << (8 * i);
  const Bytes inner = buildZip(genuine, {localsEnd + 30 + blob.size(), 0, {}, false, false});
  forged.push_back({RawEntry{blob, inner, static_cast<uint32_t>(crc32(0, inner.data(), static_cast<uInt>(inner.size()))),
                             inner.size(), 0},
                    "", false, 0, true, true, 1});
  writeFile(path("t.ofd"), buildZip(forged));
  // What Python's zipfile shows is the forged page.
  const std::string show = "python3 -c \"import zipfile,sys; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read('" +
                           std::string(kPage) + "').decode())\" " + path("t.ofd") + " > " + path("shown.xml");
  ASSERT_EQ(std::system(show.c_str()), 0);
  EXPECT_EQ(readFile(path("shown.xml")), forgedContent.raw);
  expectRefused("t.ofd", "a second end of central directory");

  struct Case {
    const char* what;
    ZipTail tail;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a zip64 end record that names another central directory", {0, 0, {}, true, false},
       "zip64 end of central directory differs"},
      {"a central directory longer than its count", {0, 1, {}, false, false}, "holds more than its"},
      {"bytes between the central directory and the end record", {0, 0, text("padding"), false, false},
       "bytes lie between the central directory and its end record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("t.ofd"), buildZip(partsOf(path("b.ofd")), c.tail));
    expectRefused("t.ofd", c.says);
  }

  // A zip64 package opens; so does one whose last entry stores a zip64
  // archive (an attachment), whose end records point into its own bytes.
  std::vector<ZipPart> parts = partsOf(path("b.ofd"));
  const Bytes attached = buildZip(parts, {0, 0, {}, false, true});
  parts.push_back({RawEntry{"Doc_0/Attachs/a.zip", attached,
                            static_cast<uint32_t>(crc32(0, attached.data(), static_cast<uInt>(attached.size()))),
                            attached.size(), 0},
                   "", false, 0, true, true, 0});
  writeFile(path("t.ofd"), buildZip(parts, {0, 0, {}, false, true}));
  EXPECT_EQ(std::system(("unzip -tqq " + path("t.ofd") + " >/dev/null").c_str()), 0);
  Outcome r = verify("t.ofd", true);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
}

// As one real producer writes: a data descriptor for some entries, the local
// header with zero CRC and compressed size but the real size.
// What older Windows tools write: a name in the local code page, without
// the UTF-8 flag. Signing keeps its octets and leaves the flag off; it used
// to write libzip's code page 437 reading of it as UTF-8, renaming the file.
TEST_F(PackageTest, NamesInALegacyCodePageAreWrittenBackAsStored) {
  std::vector<std::pair<std::string, Bytes>> entries = entriesOf(path("a.ofd"));
  entries.emplace_back("Doc_0/Res/QQQQ.png", text("picture"));
  writeZip(path("t.ofd"), entries);
  const std::string stored = "Doc_0/Res/\xD3\xA1\xD5\xC2.png";  // 印章 in GB 18030
  patch(path("t.ofd"), "Doc_0/Res/QQQQ.png", stored);
  sign("t.ofd", "c.ofd");
  sign("c.ofd", "d.ofd", "60,60");
  EXPECT_EQ(verify("d.ofd", true).exit, 0);
  for (const char* doc : {"c.ofd", "d.ofd"}) {
    SCOPED_TRACE(doc);
    const Bytes b = readFile(path(doc));
    const std::string t(b.begin(), b.end());
    size_t central = 0, headers = 0;
    for (size_t at = t.find(stored); at != std::string::npos; at = t.find(stored, at + 1)) {
      ++headers;
      // The central directory's record starts 46 octets before its name;
      // bit 11 of its flags (offset 8) is the UTF-8 flag.
      if (at >= 46 && t.compare(at - 46, 4, "PK\x01\x02") == 0) {
        ++central;
        EXPECT_EQ(static_cast<unsigned char>(t[at - 46 + 9]) & 0x08, 0) << "the UTF-8 flag is set";
      }
    }
    EXPECT_EQ(headers, 2u) << "the local header and the central directory name the file as stored";
    EXPECT_EQ(central, 1u);
  }
}

TEST_F(PackageTest, DataDescriptorsWithZeroLocalValuesAreReadAndChecked) {
  std::vector<ZipPart> parts = partsOf(path("b.ofd"));
  for (size_t i = 0; i < parts.size(); i += 2) parts[i].descriptor = true;
  parts[0].descriptorSignature = false;  // the signature is optional
  parts[indexOf(parts, kPage)].descriptor = true;
  // Stored data may hold local header signatures (an attached zip file
  // does): without a descriptor of the data before them they hide nothing,
  // and a file full of them is read once, not once for each.
  Bytes signatures;
  for (int i = 0; i < (1 << 18); ++i) le(signatures, 0x04034b50, 4);
  parts.push_back({RawEntry{"Doc_0/Attachs/a.zip", signatures,
                            static_cast<uint32_t>(crc32(0, signatures.data(), static_cast<uInt>(signatures.size()))),
                            signatures.size(), 0},
                   "", true, 0, true, true, 0});
  writeFile(path("t.ofd"), buildZip(parts));
  EXPECT_EQ(std::system(("unzip -tqq " + path("t.ofd") + " >/dev/null").c_str()), 0);
  Outcome r = verify("t.ofd", true);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  sign("t.ofd", "c.ofd");
  EXPECT_EQ(verify("c.ofd", true).exit, 0);

  // The data is still checked against the central directory's CRC.
  writeZip(path("stored.ofd"), entriesOf(path("b.ofd")), ZIP_CM_STORE);
  parts = partsOf(path("stored.ofd"));
  for (ZipPart& p : parts) p.descriptor = true;
  ZipPart& page = parts[indexOf(parts, kPage)];
  const std::string t(page.e.raw.begin(), page.e.raw.end());
  const size_t at = t.find("Boundary=\"20 30");
  ASSERT_NE(at, std::string::npos);
  page.e.raw[at + 11] = '1';
  writeFile(path("t.ofd"), buildZip(parts));
  expectDamaged(run({"verify", path("t.ofd")}), kPage);
}

}  // namespace
}  // namespace readertest

namespace readertest {
namespace {

struct Line {
  double top = 0;
  std::string font, text;
  std::vector<double> deltaX;
};

// The lines of a page: each text object's top, font and glyph advances.
std::vector<Line> linesOf(const Bytes& content) {
  std::vector<Line> lines;
  QXmlStreamReader xml(QByteArray(reinterpret_cast<const char*>(content.data()), static_cast<int>(content.size())));
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    if (xml.name() == QLatin1String("TextObject")) {
      Line l;
      l.top = xml.attributes().value("Boundary").toString().split(' ').value(1).toDouble();
      l.font = xml.attributes().value("Font").toString().toStdString();
      lines.push_back(l);
    } else if (xml.name() == QLatin1String("TextCode") && !lines.empty()) {
      for (const QString& d : xml.attributes().value("DeltaX").toString().split(' ', Qt::SkipEmptyParts))
        lines.back().deltaX.push_back(d.toDouble());
      lines.back().text = xml.readElementText().toStdString();
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  return lines;
}

TEST_F(OfdTest, SampleTextIsLaidOutInLinesWithGlyphPositions) {
  const std::string words =
      "Every word of this paragraph stays whole when the line breaks, however long the paragraph runs on";
  const std::string longWord(120, 'x');
  Outcome r = run({"sample", path("t.ofd"), "--text", "第一行 first\n" + words + " " + words + "\n" + longWord + "\n第三行"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  for (const std::string doc : {"a.ofd", "t.ofd"}) {
    SCOPED_TRACE(doc);
    const std::vector<Line> lines = linesOf(entry(doc, kPage));
    ASSERT_GE(lines.size(), 3u);
    const Bytes resXml = entry(doc, "Doc_0/PublicRes.xml");
    const std::string res(resXml.begin(), resXml.end());
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (i > 0) {
        EXPECT_GT(l.top, lines[i - 1].top);
      }
      // One advance between each two glyphs, and the line within the page's 170 mm.
      EXPECT_EQ(l.deltaX.size() + 1, QString::fromStdString(l.text).toUcs4().size()) << l.text;
      double width = 0;
      for (double d : l.deltaX) width += d;
      EXPECT_LE(width, 170.0);
      EXPECT_NE(res.find("<ofd:Font ID=\"" + l.font + "\""), std::string::npos) << res;
    }
  }
  const std::vector<Line> given = linesOf(entry("t.ofd", kPage));
  ASSERT_GE(given.size(), 6u);
  EXPECT_EQ(given.front().text, "第一行 first");
  EXPECT_EQ(given.back().text, "第三行");
  // The paragraph of words breaks only between words: its lines, joined by
  // the spaces they broke at, give it back, and there are more than one.
  std::string paragraph, word;
  size_t i = 1, paragraphLines = 0;
  for (; i < given.size() && given[i].text[0] != 'x'; ++i, ++paragraphLines)
    paragraph += (paragraph.empty() ? "" : " ") + given[i].text;
  EXPECT_EQ(paragraph, words + " " + words);
  EXPECT_GE(paragraphLines, 2u);
  // A word longer than a line is broken where it reaches the margin.
  for (; i + 1 < given.size(); ++i) word += given[i].text;
  EXPECT_EQ(word, longWord);
  // The font's own advances: CJK characters a full em (5 mm), Latin ones by
  // their shapes, narrower and different from each other.
  const std::vector<double>& first = given.front().deltaX;  // 第 一 行 ␠ f i r s
  ASSERT_EQ(first.size(), 8u);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(first[k], 5.0, 0.01);
  std::set<double> latin(first.begin() + 3, first.end());
  EXPECT_GE(latin.size(), 3u);
  for (double d : latin) EXPECT_LT(d, 5.0);
  const Bytes document = entry("t.ofd", "Doc_0/Document.xml");
  const std::string docXml(document.begin(), document.end());
  EXPECT_NE(docXml.find("<ofd:PublicRes>PublicRes.xml</ofd:PublicRes>"), std::string::npos);
  EXPECT_NE(docXml.find("<ofd:MaxUnitID>" + std::to_string(3 + given.size()) + "</ofd:MaxUnitID>"), std::string::npos)
      << docXml;
}

}  // namespace
}  // namespace readertest
