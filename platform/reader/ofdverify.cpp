// Checking the seals an OFD document carries, the way a reader does it with
// the seal plug-in: each signature by the room of its kind (kinds.h), then
// what the signatures together leave unprotected of what a reader draws
// (coverage.h).
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "coverage.h"
#include "kinds.h"
#include "memo.h"
#include "ofddocument.h"
#include "ofdsign.h"
#include "ofdxml.h"
#include "sealcheck.h"

namespace ofdsign {
namespace {

std::string pictureExtension(const Bytes& p) {
  auto is = [&p](std::initializer_list<unsigned char> magic) {
    return p.size() >= magic.size() && std::equal(magic.begin(), magic.end(), p.begin());
  };
  if (is({0x89, 'P', 'N', 'G'})) return "png";
  if (is({0xFF, 0xD8, 0xFF})) return "jpg";
  if (is({'G', 'I', 'F', '8'})) return "gif";
  if (is({'B', 'M'})) return "bmp";
  return "bin";
}

}  // namespace

const char* statusName(Status s) {
  switch (s) {
    case Status::Valid:
      return "valid";
    case Status::Invalid:
      return "invalid";
    case Status::Unreadable:
      return "unreadable";
  }
  return "unreadable";
}

bool VerifyReport::allValid() const {
  if (!error.empty() || signatures.empty() || !wrongDocument.empty()) return false;
  if (strict && !uncovered.empty()) return false;
  for (const SignatureReport& s : signatures)
    if (s.status != Status::Valid) return false;
  return true;
}

namespace {
// A reference's check method as the plug-in names it: producers write SM3 as
// its identifier or by name.
std::string digestMethodFor(const std::string& checkMethod, const std::string& pluginMethod) {
  const QString m = QString::fromStdString(checkMethod).trimmed();
  if (m == QLatin1String("1.2.156.10197.1.401") || m.compare(QLatin1String("sm3"), Qt::CaseInsensitive) == 0)
    return pluginMethod;
  return checkMethod;
}

// One run of verify over one document: what the signatures share.
struct Verifier {
  OesPlugin& plugin;
  const Document& doc;
  const VerifyOptions& options;
  std::string digestMethod;  // the plug-in's, for Signature.xml
  int pictureDir = -1;       // open while pictures are written
  // Each distinct file is digested once, however many references name it.
  std::map<std::pair<std::string, std::string>, Bytes> digests;
  int digestCalls = 0;
  size_t referencesInAll = 0;
  // The files each signature's references name, by its index.
  std::map<int, std::set<std::string>> named;

  // The digest of a package file; its plug-in code when it cannot be made,
  // kUnreadable when the file cannot be read. Files not in memory are
  // streamed: a large one through the reader's own SM3 (the plug-in's digest
  // takes the whole file in one buffer), a small one through the plug-in.
  static constexpr int kUnreadable = -2;
  int digestOf(const OfdPackage::Entry& file, const std::string& method, Bytes& out) {
    auto key = std::make_pair(method, file.name);
    auto it = digests.find(key);
    if (it != digests.end()) {
      out = it->second;
      return 0;
    }
    ++digestCalls;
    int rc = 0;
    if (file.loaded) {
      rc = plugin.digest(file.data, method, out);
    } else if (file.size > OfdPackage::kStreamAbove && method == "1.2.156.10197.1.401") {  // SM3
      if (!doc.package.sm3(file, out)) return kUnreadable;
    } else {
      Bytes data;
      data.reserve(static_cast<size_t>(file.size));
      if (!doc.package.stream(file, [](const unsigned char* d, size_t n, void* to) {
            static_cast<Bytes*>(to)->insert(static_cast<Bytes*>(to)->end(), d, d + n);
          }, &data))
        return kUnreadable;
      rc = plugin.digest(data, method, out);
    }
    if (rc == 0) digests[key] = out;
    return rc;
  }
};

// The files one signature consists of.
struct SignatureFiles {
  ofd::Signature sig;
  bool described = false;  // Signature.xml was read, with a check method
  std::string dir;         // the folder of Signature.xml
  const OfdPackage::Entry* xml = nullptr;
  const OfdPackage::Entry* value = nullptr;
  std::string checkMethod;  // as the plug-in takes it
};

bool loadSignature(Verifier& v, SignatureReport& r, SignatureFiles& f) {
  f.xml = r.path.empty() ? nullptr : v.doc.package.find(r.path);
  if (f.xml == nullptr) {
    r.cannotRead("its Signature.xml is not in the package");
    return false;
  }
  std::string error;
  if (!ofd::readSignature(f.xml->data, f.sig, error)) {
    r.cannotRead(error);
    return false;
  }
  f.dir = dirOf(r.path);
  f.described = !f.sig.checkMethod.empty();
  f.checkMethod = digestMethodFor(f.sig.checkMethod, v.digestMethod);
  const std::string valuePath = resolvePath(f.dir, f.sig.signedValueLoc);
  f.value = valuePath.empty() ? nullptr : v.doc.package.find(valuePath);
  if (f.value == nullptr) {
    r.cannotRead("its signed value (" + f.sig.signedValueLoc + ") is not in the package");
    return false;
  }
  if (!f.described) {
    r.cannotRead("Signature.xml gives no check method for its references");
    return false;
  }
  return true;
}

void describeSeal(Verifier& v, SignatureReport& r, const kinds::Claims& c) {
  r.signTime = c.time;
  r.property = c.property;
  r.signer = sealcheck::certSubject(c.cert);
  if (c.seal.empty()) return;
  // The plug-in's seal information depends on the seal's octets alone, and
  // each call decodes the maker's certificate: a batch asks once per seal
  // (oeshost loads one plug-in a process).
  struct Asked {
    int rc = 0;
    OesPlugin::SealInfo info;
  };
  static Memo<Asked> asked;
  const Asked& a = asked.get(c.seal, [&v](const Bytes& seal) {
    Asked x;
    x.rc = v.plugin.sealInfo(seal, x.info);
    return x;
  });
  const OesPlugin::SealInfo& sealInfo = a.info;
  if (a.rc == 0 || !sealInfo.id.empty()) {
    r.sealId = sealInfo.id;
    r.sealName = sealInfo.name;
  }
}

// What binds the references to the signature: what was signed is the digest
// of this Signature.xml. Without it, a changed file with a changed
// CheckValue would pass.
void checkBinding(Verifier& v, SignatureReport& r, const SignatureFiles& f, const kinds::Kind& kind) {
  Bytes digest;
  if (v.plugin.digest(f.xml->data, v.digestMethod, digest) != 0) digest.clear();
  const bool bound = kind.signedThis(f.xml->data, digest);
  r.add("signed digest", bound, bound ? "" : "Signature.xml was changed after signing");
}

// The files the signature protects. False when the check method is one the
// plug-in does not know.
bool checkReferences(Verifier& v, SignatureReport& r, const SignatureFiles& f) {
  const std::vector<ofd::Reference>& refs = f.sig.references;
  if (refs.empty()) {
    r.add("references", false, "the signature protects no file");
    return true;
  }
  if (refs.size() > kMaxReferences) {
    r.add("references", false,
          "the signature lists " + std::to_string(refs.size()) + " references, more than the " +
              std::to_string(kMaxReferences) + " a document can have");
    return true;
  }
  v.referencesInAll += refs.size();
  if (v.referencesInAll > kMaxReferencesInAll) {
    r.add("references", false,
          "the document lists more than " + std::to_string(kMaxReferencesInAll) + " references in all");
    return true;
  }
  std::set<std::string>& named = v.named[r.index];
  for (const ofd::Reference& ref : refs) {
    const std::string name = "reference " + ref.fileRef;
    const std::string p = resolvePath(f.dir, ref.fileRef);
    const OfdPackage::Entry* file = p.empty() ? nullptr : v.doc.package.locate(p);
    if (file == nullptr) {
      r.add(name, false, "the file is missing from the package");
      continue;
    }
    named.insert(p);
    Bytes digest;
    int rc = v.digestOf(*file, f.checkMethod, digest);
    if (rc == OES_UNSUPPORTED_ALGORITHM) {
      r.cannotRead("its check method " + f.sig.checkMethod + " is not supported");
      return false;
    }
    if (rc == Verifier::kUnreadable) {
      r.add(name, false, "the file cannot be read");
      continue;
    }
    if (rc != 0) {
      r.add(name, false, v.plugin.failure("OES_Digest", rc));
      continue;
    }
    const bool same = digest == unbase64(ref.checkValue);
    r.add(name, same, same ? "" : "the file was changed after signing");
  }
  return true;
}

// A signature whose value nobody can check still lists the files it was
// made over: when they have changed since, that is said, not hidden behind
// "unreadable".
void checkReferencesOfUnreadable(Verifier& v, SignatureReport& r, const SignatureFiles& f) {
  const std::string why = r.reason;
  if (!checkReferences(v, r, f)) {
    r.checks.clear();
    r.cannotRead(why);
    return;
  }
  std::string failed;
  for (const Check& c : r.checks)
    if (!c.ok) failed += (failed.empty() ? "" : ", ") + c.name.substr(c.name.find(' ') + 1);
  if (failed.empty()) return;
  r.status = Status::Invalid;
  r.reason = "referenced files changed or missing: " + failed + " (and " + why + ")";
}

// What the plug-in leaves to the reader, for a kind that carries a seal.
void checkStrict(Verifier& v, SignatureReport& r, const SignatureFiles& f, const kinds::Claims& c) {
  const bool prop = c.property == "/" + r.path;
  r.add("document property", prop, prop ? "" : "the signature was made for " + c.property + ", not for /" + r.path);
  if (f.sig.sealLoc.empty()) {
    r.add("seal file", true, "Signature.xml names no seal file");
  } else {
    const std::string sealPath = resolvePath(f.dir, f.sig.sealLoc);
    const OfdPackage::Entry* sealFile = sealPath.empty() ? nullptr : v.doc.package.find(sealPath);
    r.add("seal file", sealFile != nullptr && sealFile->data == c.seal,
          sealFile == nullptr        ? "the seal file (" + f.sig.sealLoc + ") is not in the package"
          : sealFile->data == c.seal ? ""
                                     : "the seal file differs from the seal inside the signature");
  }
  sealcheck::SealParts parts;
  std::string error;
  if (!sealcheck::parseSeal(c.seal, parts, error)) {
    r.add("seal maker's signature", false, error);
    return;
  }
  std::string detail;
  bool ok = sealcheck::makerSignatureValid(parts, detail);
  r.add("seal maker's signature", ok, ok ? "" : detail);
  ok = sealcheck::withinValidity(c.time, parts, detail);
  r.add("seal validity", ok, detail);
  ok = sealcheck::isHolder(c.cert, parts, detail);
  r.add("seal holder", ok, ok ? "" : detail);
}

// The seal picture as a new file: nothing that is already there, a link
// planted by someone else included, is written through.
bool writePicture(Verifier& v, SignatureReport& r, const kinds::Kind& kind, std::string& error) {
  Bytes picture;
  const int rc = kind.picture(v.plugin, picture);
  if (rc != 0) {
    r.add("picture", false, v.plugin.failure("OES_GetSignImage", rc));
    return true;
  }
  const std::string name = "seal_" + std::to_string(r.index) + "." + pictureExtension(picture);
  const std::string file = v.options.pictureDir + "/" + name;
  int fd = openat(v.pictureDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create the picture " + file + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < picture.size()) {
    ssize_t n = write(fd, picture.data() + done, picture.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = close(fd) == 0 && done == picture.size();
  if (!ok) {
    error = "cannot write the picture " + file;
    return false;
  }
  r.pictureFile = file;
  return true;
}

void conclude(SignatureReport& r) {
  r.status = Status::Valid;
  for (const Check& c : r.checks)
    if (!c.ok) {
      r.status = Status::Invalid;
      r.reason = c.name + (c.detail.empty() ? "" : ": " + c.detail);
      return;
    }
}

// One signature, cheapest and most telling checks first: the signature value
// and what it signed come before any referenced file is digested. False with
// `error` only when its picture cannot be written.
bool checkOne(Verifier& v, SignatureReport& r, std::string& error) {
  SignatureFiles f;
  if (!loadSignature(v, r, f)) {
    if (f.described) checkReferencesOfUnreadable(v, r, f);
    return true;
  }
  std::unique_ptr<kinds::Kind> kind = kinds::kindOf(f.value->data);
  if (!kind->check(v.plugin, f.xml->data, r)) {
    checkReferencesOfUnreadable(v, r, f);
    return true;
  }
  if (r.pluginChecked) r.signedValue = f.value->data;
  if (kind->known()) {
    describeSeal(v, r, kind->claims());
    checkBinding(v, r, f, *kind);
  }
  if (!checkReferences(v, r, f)) return true;
  if (kind->known() && kind->carriesSeal() && v.options.strict) checkStrict(v, r, f, kind->claims());
  if (v.pictureDir >= 0 && kind->carriesSeal() && !writePicture(v, r, *kind, error)) return false;
  conclude(r);
  return true;
}

// What the signatures leave unprotected of what a reader draws, once every
// signature has its verdict. With no valid signature nothing is protected,
// which the verdicts already say.
void checkCoverage(const Verifier& v, VerifyReport& report) {
  const std::vector<std::string> drawn = coverage::drawnFiles(v.doc.package, v.doc.docPath);
  std::set<std::string> covered;
  bool anyValid = false;
  for (SignatureReport& s : report.signatures) {
    auto named = v.named.find(s.index);
    if (named == v.named.end()) continue;  // its references were never read
    for (const std::string& d : drawn)
      if (named->second.count(d) == 0) s.uncovered.push_back(d);
    if (s.status != Status::Valid) continue;
    anyValid = true;
    covered.insert(named->second.begin(), named->second.end());
  }
  if (!anyValid) return;
  for (const std::string& d : drawn)
    if (covered.count(d) == 0) report.uncovered.push_back(d);
  report.wrongDocument = coverage::wrongDocument(v.doc.package, v.doc.docPath, v.doc.signaturesPath, covered);
}
}  // namespace

void verify(OesPlugin& plugin, const std::string& path, const VerifyOptions& options, VerifyReport& report) {
  report = VerifyReport();
  report.strict = options.strict;
  Document doc;
  // A file of the package that could not be read is the reason for whatever
  // followed from it, on every way out.
  struct DamageFirst {
    const Document& doc;
    VerifyReport& report;
    ~DamageFirst() {
      if (!doc.package.damage().empty()) report.error = doc.package.damage();
    }
  } damageFirst{doc, report};
  if (!openDocument(path, doc, report.error, true)) return;
  report.shownDocument = doc.docPath;
  if (doc.root.signatures.empty()) {
    report.error = path + " carries no signatures (its OFD.xml links no Signatures.xml)";
    return;
  }
  ofd::SignatureList list;
  if (!readSignatures(doc, list, report.error)) return;
  if (list.signatures.empty()) {
    report.error = path + " carries no signatures (its signature list is empty)";
    return;
  }
  Verifier v{plugin, doc, options, {}, -1, {}, 0, 0, {}};
  int rc = plugin.digestMethod(v.digestMethod);
  if (rc != 0) {
    report.error = plugin.failure("OES_GetDigestMethod", rc);
    return;
  }
  if (!options.pictureDir.empty()) {
    v.pictureDir = open(options.pictureDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (v.pictureDir < 0) {
      report.error = "cannot open the folder " + options.pictureDir + ": " + std::strerror(errno);
      return;
    }
  }
  for (const ofd::SignatureRef& ref : list.signatures) {
    SignatureReport r;
    r.index = static_cast<int>(report.signatures.size()) + 1;
    r.id = ref.id;
    r.path = resolvePath(dirOf(doc.signaturesPath), ref.baseLoc);
    const bool done = checkOne(v, r, report.error);
    report.signatures.push_back(std::move(r));
    if (!done) break;
  }
  if (v.pictureDir >= 0) close(v.pictureDir);
  report.digestCalls = v.digestCalls;
  if (report.error.empty()) checkCoverage(v, report);
  // A damaged file anywhere refuses the package, as reading it whole did.
  if (report.error.empty() && !doc.package.checkUnread()) report.error = doc.package.damage();
}
}  // namespace ofdsign
