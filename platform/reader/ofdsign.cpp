#include "ofdsign.h"

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "cliconv.h"
#include "ofdxml.h"
#include "pagearea.h"
#include "safeoutput.h"
#include "sealcheck.h"

namespace ofdsign {
namespace {

std::string base64(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())).toBase64().toStdString();
}
Bytes unbase64(const std::string& s) {
  QByteArray a = QByteArray::fromBase64(QByteArray::fromStdString(s));
  return Bytes(a.begin(), a.end());
}

std::string number(double v) { return QString::number(v, 'g', 10).toStdString(); }

// "OES_GetSeal failed (4374: USBKEY中不存在指定的印章数据)"
std::string pluginError(OesPlugin& plugin, const char* call, int code) {
  return std::string(call) + " failed (" + cliconv::codeText(code, plugin.message(code)) + ")";
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The document the package's OFD.xml names, with the package already read.
struct Document {
  OfdPackage package;
  Bytes ofdXml;
  ofd::Root root;
  std::string docPath;
  std::string signaturesPath;  // where Signatures.xml is or goes
};

// `lazy`: the files are read as they are needed, not all at once.
bool openDocument(const std::string& path, Document& doc, std::string& error, bool lazy = false) {
  if (!(lazy ? doc.package.open(path, error) : doc.package.read(path, error))) return false;
  const OfdPackage::Entry* ofdXml = doc.package.find("OFD.xml");
  if (ofdXml == nullptr) {
    error = path + " is not an OFD document (it has no OFD.xml)";
    return false;
  }
  doc.ofdXml = ofdXml->data;
  if (!ofd::readRoot(doc.ofdXml, doc.root, error)) return false;
  doc.docPath = resolvePath("", doc.root.docRoot);
  if (doc.docPath.empty() || !doc.package.has(doc.docPath)) {
    error = "OFD.xml names the document " + doc.root.docRoot + ", which is not in the package";
    return false;
  }
  if (doc.root.hasSignaturesElement && doc.root.signatures.empty()) {
    error = "OFD.xml has an empty Signatures element";
    return false;
  }
  if (!doc.root.signatures.empty()) {
    doc.signaturesPath = resolvePath("", doc.root.signatures);
    if (doc.signaturesPath.empty()) {
      error = "OFD.xml links signatures outside the package: " + doc.root.signatures;
      return false;
    }
  } else {
    const std::string dir = dirOf(doc.docPath);
    doc.signaturesPath = (dir.empty() ? "" : dir + "/") + "Signs/Signatures.xml";
  }
  return true;
}

// Bounds far beyond any real document; past them a document is an attack on
// the reader's time and memory, not something to check.
constexpr size_t kMaxSignatures = 1000;
constexpr size_t kMaxReferences = 10000;          // of one signature
constexpr size_t kMaxReferencesInAll = 200000;    // of all signatures together

// The document's signature list; what verify refuses, sign refuses too. An
// unsigned document (no link in OFD.xml) gives an empty list.
bool readSignatures(const Document& doc, ofd::SignatureList& list, std::string& error) {
  list = ofd::SignatureList();
  if (doc.root.signatures.empty()) return true;
  const OfdPackage::Entry* file = doc.package.find(doc.signaturesPath);
  if (file == nullptr) {
    error = "OFD.xml links " + doc.root.signatures + ", which is not in the package";
    return false;
  }
  if (!ofd::readSignatureList(file->data, list, error)) return false;
  if (list.signatures.size() > kMaxSignatures) {
    error = "the signature list names " + std::to_string(list.signatures.size()) + " signatures, more than the " +
            std::to_string(kMaxSignatures) + " a document can carry";
    return false;
  }
  // One signature listed twice would be counted, and its picture shown, twice.
  std::set<std::string> ids, paths;
  const std::string dir = dirOf(doc.signaturesPath);
  for (const ofd::SignatureRef& r : list.signatures) {
    if (!r.id.empty() && !ids.insert(r.id).second) {
      error = "the signature list gives the ID " + r.id + " twice";
      return false;
    }
    const std::string p = resolvePath(dir, r.baseLoc);
    if (!p.empty() && !paths.insert(p).second) {
      error = "the signature list names /" + p + " twice";
      return false;
    }
  }
  return true;
}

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
  if (!error.empty() || signatures.empty()) return false;
  for (const SignatureReport& s : signatures)
    if (s.status != Status::Valid) return false;
  return true;
}

namespace {
// The new signature's folder: the first Sign_N that nothing uses yet.
std::string freeSignFolder(const Document& doc, const ofd::SignatureList& list) {
  const std::string signsDir = dirOf(doc.signaturesPath);
  for (int n = 0;; ++n) {
    std::string candidate = (signsDir.empty() ? "" : signsDir + "/") + "Sign_" + std::to_string(n);
    bool used = false;
    for (const OfdPackage::Entry& e : doc.package.entries()) used = used || startsWith(e.name, candidate + "/");
    for (const ofd::SignatureRef& r : list.signatures)
      used = used || startsWith(resolvePath(signsDir, r.baseLoc), candidate + "/");
    if (!used) return candidate;
  }
}

bool failedCall(OesPlugin& plugin, const char* call, int rc, SignResult& result, const std::string& on = "") {
  result.code = rc;
  result.error = pluginError(plugin, call, rc) + on;
  return false;
}

// As a reader starts a placement: provider first (this also empties the
// plug-in's seal cache, so that the seal comes from the token in use), then
// the seal and the size it is drawn at.
bool fetchSeal(OesPlugin& plugin, const Placement& where, SignResult& result, OesPlugin::ProviderInfo& provider,
               Bytes& seal, double& w, double& h) {
  int rc = plugin.providerInfo(provider);
  if (rc != 0) return failedCall(plugin, "OES_GetProviderInfo", rc, result);
  result.sealId = where.sealId;
  if (result.sealId.empty()) {
    std::vector<OesPlugin::SealEntry> seals;
    rc = plugin.sealList(seals);
    if (rc != 0) return failedCall(plugin, "OES_GetSealList", rc, result);
    if (seals.empty()) {
      result.error = "the token holds no seal";
      return false;
    }
    result.sealId = seals.front().id;
  }
  rc = plugin.seal(result.sealId, seal);
  if (rc != 0) return failedCall(plugin, "OES_GetSeal", rc, result);
  w = where.w;
  h = where.h;
  if (w <= 0 || h <= 0) {
    OesPlugin::Picture picture;
    rc = plugin.sealImage(seal, picture);
    if (rc != 0) return failedCall(plugin, "OES_GetSealImage", rc, result);
    // The seal's own size; a seal that gives none gets the common 40 mm.
    w = picture.width > 0 ? picture.width : 40;
    h = picture.height > 0 ? picture.height : 40;
  }
  return true;
}

bool describeSigner(OesPlugin& plugin, const OesPlugin::ProviderInfo& provider, ofd::Signature& sig,
                    SignResult& result) {
  int rc = 0;
  sig.providerName = provider.name;
  sig.company = provider.company;
  sig.version = provider.version;
  if ((rc = plugin.signMethod(sig.signatureMethod)) != 0 || (rc = plugin.digestMethod(sig.checkMethod)) != 0 ||
      (rc = plugin.signDateTime(sig.signatureDateTime)) != 0)
    return failedCall(plugin, "reading the signing and digest method", rc, result);
  return true;
}
}  // namespace

bool sign(OesPlugin& plugin, const std::string& in, const std::string& out, const Placement& where,
          SignResult& result) {
  result = SignResult();
  // Everything that can refuse the document comes before the plug-in is
  // asked for anything, and so before the PIN.
  Document doc;
  if (!openDocument(in, doc, result.error)) return false;
  std::vector<std::string> pages;
  if (!ofd::readPageIds(doc.package.find(doc.docPath)->data, pages, result.error)) return false;
  if (where.page < 1 || static_cast<size_t>(where.page) > pages.size()) {
    result.error = "the document has " + std::to_string(pages.size()) + " page(s); there is no page " +
                   std::to_string(where.page);
    return false;
  }
  if (pages[where.page - 1].empty()) {
    result.error = "page " + std::to_string(where.page) + " of the document has no ID";
    return false;
  }
  ofd::SignatureList list;
  if (!readSignatures(doc, list, result.error)) return false;
  if (list.signatures.size() >= kMaxSignatures) {
    result.error = "the document carries " + std::to_string(list.signatures.size()) + " signatures; no more can be added";
    return false;
  }
  // The output is known to be writable before the PIN is asked for.
  SafeOutput target;
  if (!target.open(out, result.error)) return false;
  const std::string signDir = freeSignFolder(doc, list);
  // Every file but Signatures.xml and the new folder, so that later seals,
  // which change only those, leave this one intact.
  auto protectedFile = [&](const std::string& name) {
    return name != doc.signaturesPath && !startsWith(name, signDir + "/");
  };
  size_t toProtect = 0;
  for (const OfdPackage::Entry& e : doc.package.entries()) toProtect += protectedFile(e.name);
  if (toProtect > kMaxReferences) {
    result.error = "the document holds " + std::to_string(toProtect) + " files, more than the " +
                   std::to_string(kMaxReferences) + " one signature can protect";
    return false;
  }

  OesPlugin::ProviderInfo provider;
  Bytes seal;
  double w = 0, h = 0;
  if (!fetchSeal(plugin, where, result, provider, seal, w, h)) return false;
  if (!where.allowOutside && !ofd::sealWithinPage(doc.package, doc.docPath, where.page, {where.x, where.y, w, h},
                                                  result.error)) {
    result.placementRefused = true;
    return false;
  }
  ofd::Signature sig;
  if (!describeSigner(plugin, provider, sig, result)) return false;

  if (doc.root.signatures.empty()) {
    Bytes linked;
    if (!ofd::addSignaturesLink(doc.ofdXml, "/" + doc.signaturesPath, linked, result.error)) return false;
    doc.package.put("OFD.xml", linked);
  }
  uint64_t toDigest = 0, digested = 0;
  for (const OfdPackage::Entry& e : doc.package.entries()) toDigest += protectedFile(e.name) ? e.size : 0;
  for (const OfdPackage::Entry& e : doc.package.entries()) {
    if (!protectedFile(e.name)) continue;
    if (where.progress != nullptr) where.progress("digesting", toDigest == 0 ? 1 : double(digested) / toDigest);
    digested += e.size;
    Bytes digest;
    int rc = plugin.digest(e.data, sig.checkMethod, digest);
    if (rc != 0) return failedCall(plugin, "OES_Digest", rc, result, " on " + e.name);
    sig.references.push_back({"/" + e.name, base64(digest)});
  }
  result.references = static_cast<int>(sig.references.size());
  sig.stamps.push_back({"1", pages[where.page - 1],
                        number(where.x) + " " + number(where.y) + " " + number(w) + " " + number(h)});
  sig.sealLoc = "/" + signDir + "/Seal.esl";
  sig.signedValueLoc = "/" + signDir + "/SignedValue.dat";

  const Bytes signatureXml = ofd::writeSignature(sig);
  Bytes digest;
  int rc = plugin.digest(signatureXml, sig.checkMethod, digest);
  if (rc != 0) return failedCall(plugin, "OES_Digest", rc, result, " on Signature.xml");
  result.signaturePath = signDir + "/Signature.xml";
  Bytes signedValue;
  rc = plugin.sign(result.sealId, "/" + result.signaturePath, digest, signedValue);
  if (rc != 0) return failedCall(plugin, "OES_Sign", rc, result);

  doc.package.put(signDir + "/Seal.esl", seal);
  doc.package.put(result.signaturePath, signatureXml);
  doc.package.put(signDir + "/SignedValue.dat", signedValue);
  long long maxId = list.maxSignId;
  for (const ofd::SignatureRef& r : list.signatures) maxId = std::max(maxId, QString::fromStdString(r.id).toLongLong());
  list.maxSignId = maxId + 1;
  list.signatures.push_back({std::to_string(list.maxSignId), "Seal", "/" + result.signaturePath});
  doc.package.put(doc.signaturesPath, ofd::writeSignatureList(list));
  auto writing = [](double done, void* p) { static_cast<const Placement*>(p)->progress("writing", done); };
  if (!doc.package.write(target, result.error, where.progress != nullptr ? +writing : nullptr,
                         const_cast<void*>(static_cast<const void*>(&where))))
    return false;
  return target.commit(result.error);
}

namespace {
void add(SignatureReport& r, const std::string& name, bool ok, const std::string& detail) {
  r.checks.push_back({name, ok, detail});
}

void unreadable(SignatureReport& r, const std::string& why) {
  r.status = Status::Unreadable;
  r.reason = why;
}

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
  std::string dir;  // the folder of Signature.xml
  const OfdPackage::Entry* xml = nullptr;
  const OfdPackage::Entry* value = nullptr;
  std::string checkMethod;  // as the plug-in takes it
};

bool loadSignature(Verifier& v, SignatureReport& r, SignatureFiles& f) {
  f.xml = r.path.empty() ? nullptr : v.doc.package.find(r.path);
  if (f.xml == nullptr) {
    unreadable(r, "its Signature.xml is not in the package");
    return false;
  }
  std::string error;
  if (!ofd::readSignature(f.xml->data, f.sig, error)) {
    unreadable(r, error);
    return false;
  }
  f.dir = dirOf(r.path);
  const std::string valuePath = resolvePath(f.dir, f.sig.signedValueLoc);
  f.value = valuePath.empty() ? nullptr : v.doc.package.find(valuePath);
  if (f.value == nullptr) {
    unreadable(r, "its signed value (" + f.sig.signedValueLoc + ") is not in the package");
    return false;
  }
  if (f.sig.checkMethod.empty()) {
    unreadable(r, "Signature.xml gives no check method for its references");
    return false;
  }
  f.checkMethod = digestMethodFor(f.sig.checkMethod, v.digestMethod);
  return true;
}

// What a signature says, as the plug-in hands it out (V1) or as the reader
// reads it from the DER (the layouts of real documents).
struct Claims {
  sealcheck::Kind kind = sealcheck::Kind::Unknown;
  std::string time, property;
  Bytes cert, seal, dataHash;
  sealcheck::SignedValue parsed;
  bool known = false;          // the elements could be read
  bool boundByValue = false;   // a bare SignedData whose signature is over this Signature.xml

  void take(std::string t, std::string p, Bytes signer, Bytes s, Bytes hash) {
    known = true;
    time = std::move(t);
    property = std::move(p);
    cert = std::move(signer);
    seal = std::move(s);
    dataHash = std::move(hash);
  }
};

void describeSeal(Verifier& v, SignatureReport& r, const Claims& c) {
  r.signTime = c.time;
  r.property = c.property;
  r.signer = sealcheck::certSubject(c.cert);
  OesPlugin::SealInfo sealInfo;
  if (!c.seal.empty() && (v.plugin.sealInfo(c.seal, sealInfo) == 0 || !sealInfo.id.empty())) {
    r.sealId = sealInfo.id;
    r.sealName = sealInfo.name;
  }
}

// V1 and what the reader does not know: the plug-in's verdict and elements.
bool checkByPlugin(Verifier& v, SignatureReport& r, const Bytes& value, Claims& c) {
  int rc = v.plugin.verify(value);
  if (rc == OES_BAD_SIGNATURE_DATA) {
    unreadable(r, sealcheck::describeUnreadable(value));
    return false;
  }
  add(r, "signed value", rc == 0, rc == 0 ? "" : pluginError(v.plugin, "OES_Verify", rc));
  OesPlugin::SignInfo info;
  rc = v.plugin.signInfo(value, info);
  if (rc != 0) {
    add(r, "signature information", false, pluginError(v.plugin, "OES_GetSignInfo", rc));
    return true;
  }
  c.take(info.time, info.property, info.cert, info.seal, info.dataHash);
  describeSeal(v, r, c);
  return true;
}

// GB/T 38540 and GM/T 0010: the plug-in's verdict first; where it cannot read
// the value, the reader checks the signature itself with OpenSSL.
bool checkReadByReader(Verifier& v, SignatureReport& r, const SignatureFiles& f, Claims& c) {
  const Bytes& value = f.value->data;
  std::string error;
  if (!sealcheck::parseSignedValue(value, c.parsed, error)) {
    unreadable(r, error);
    return false;
  }
  const sealcheck::SignedValue& p = c.parsed;
  if (p.cert.empty()) {
    unreadable(r, "the signed value carries no signer's certificate: nobody can check it from the document alone");
    return false;
  }
  c.take(p.time, p.property, p.cert, p.seal, p.dataHash);
  const int rc = v.plugin.verify(value);
  if (rc == OES_BAD_SIGNATURE_DATA) {
    bool ok = false;
    if (p.signedOctets.empty() && c.kind == sealcheck::Kind::Digital) {
      // Detached without signed attributes: what was signed is this
      // Signature.xml, or its digest.
      const Bytes& xml = f.xml->data;
      ok = sealcheck::sm2Verify(p.cert, xml, p.signature) ||
           sealcheck::sm2Verify(p.cert, sealcheck::sm3(xml), p.signature);
      c.boundByValue = ok;
    } else {
      ok = sealcheck::sm2Verify(p.cert, p.signedOctets, p.signature);
    }
    add(r, "signed value", ok,
        ok ? "checked by the reader (the plug-in cannot read this layout)"
           : "the signature value does not verify with the signer's certificate");
  } else {
    add(r, "signed value", rc == 0, rc == 0 ? "" : pluginError(v.plugin, "OES_Verify", rc));
  }
  if (c.kind == sealcheck::Kind::Digital && p.signedAttributes && p.hasContent) {
    const bool same = sealcheck::sm3(p.content) == p.dataHash;
    add(r, "message digest", same, same ? "" : "messageDigest differs from the digest of the signed content");
  }
  describeSeal(v, r, c);
  return true;
}

// The signature value and the elements it carries. False when it cannot be read.
bool checkSignedValue(Verifier& v, SignatureReport& r, const SignatureFiles& f, Claims& c) {
  c.kind = sealcheck::classify(f.value->data);
  switch (c.kind) {
    case sealcheck::Kind::BareValue:
      unreadable(r, sealcheck::describeUnreadable(f.value->data));
      return false;
    case sealcheck::Kind::SealV4:
    case sealcheck::Kind::Digital:
      return checkReadByReader(v, r, f, c);
    case sealcheck::Kind::SealV1:
    case sealcheck::Kind::Unknown:
      break;
  }
  return checkByPlugin(v, r, f.value->data, c);
}

// What binds the references to the signature: what was signed is the digest
// of this Signature.xml. Without it, a changed file with a changed
// CheckValue would pass.
void checkBinding(Verifier& v, SignatureReport& r, const SignatureFiles& f, const Claims& c) {
  Bytes digest;
  const bool made = v.plugin.digest(f.xml->data, v.digestMethod, digest) == 0;
  bool bound = made && digest == c.dataHash;
  if (c.kind == sealcheck::Kind::Digital) {
    // The messageDigest is that digest, or the content is the digest (or
    // the file itself), or a bare signature was found to be over it.
    const sealcheck::SignedValue& p = c.parsed;
    bound = (made && p.signedAttributes && p.dataHash == digest) ||
            (made && p.hasContent && (p.content == digest || p.content == f.xml->data)) || c.boundByValue;
  }
  add(r, "signed digest", bound, bound ? "" : "Signature.xml was changed after signing");
}

// The files the signature protects. False when the check method is one the
// plug-in does not know.
bool checkReferences(Verifier& v, SignatureReport& r, const SignatureFiles& f) {
  const std::vector<ofd::Reference>& refs = f.sig.references;
  if (refs.empty()) {
    add(r, "references", false, "the signature protects no file");
    return true;
  }
  if (refs.size() > kMaxReferences) {
    add(r, "references", false,
        "the signature lists " + std::to_string(refs.size()) + " references, more than the " +
            std::to_string(kMaxReferences) + " a document can have");
    return true;
  }
  v.referencesInAll += refs.size();
  if (v.referencesInAll > kMaxReferencesInAll) {
    add(r, "references", false,
        "the document lists more than " + std::to_string(kMaxReferencesInAll) + " references in all");
    return true;
  }
  for (const ofd::Reference& ref : refs) {
    const std::string name = "reference " + ref.fileRef;
    const std::string p = resolvePath(f.dir, ref.fileRef);
    const OfdPackage::Entry* file = p.empty() ? nullptr : v.doc.package.locate(p);
    if (file == nullptr) {
      add(r, name, false, "the file is missing from the package");
      continue;
    }
    Bytes digest;
    int rc = v.digestOf(*file, f.checkMethod, digest);
    if (rc == OES_UNSUPPORTED_ALGORITHM) {
      unreadable(r, "its check method " + f.sig.checkMethod + " is not supported");
      return false;
    }
    if (rc == Verifier::kUnreadable) {
      add(r, name, false, "the file cannot be read");
      continue;
    }
    if (rc != 0) {
      add(r, name, false, pluginError(v.plugin, "OES_Digest", rc));
      continue;
    }
    const bool same = digest == unbase64(ref.checkValue);
    add(r, name, same, same ? "" : "the file was changed after signing");
  }
  return true;
}

// What the plug-in leaves to the reader. A digital signature has no seal:
// what binds it to the document is checked for every signature.
void checkStrict(Verifier& v, SignatureReport& r, const SignatureFiles& f, const Claims& c) {
  if (c.kind == sealcheck::Kind::Digital) return;
  const bool prop = c.property == "/" + r.path;
  add(r, "document property", prop, prop ? "" : "the signature was made for " + c.property + ", not for /" + r.path);
  if (f.sig.sealLoc.empty()) {
    add(r, "seal file", true, "Signature.xml names no seal file");
  } else {
    const std::string sealPath = resolvePath(f.dir, f.sig.sealLoc);
    const OfdPackage::Entry* sealFile = sealPath.empty() ? nullptr : v.doc.package.find(sealPath);
    add(r, "seal file", sealFile != nullptr && sealFile->data == c.seal,
        sealFile == nullptr        ? "the seal file (" + f.sig.sealLoc + ") is not in the package"
        : sealFile->data == c.seal ? ""
                                   : "the seal file differs from the seal inside the signature");
  }
  sealcheck::SealParts parts;
  std::string error;
  if (!sealcheck::parseSeal(c.seal, parts, error)) {
    add(r, "seal maker's signature", false, error);
    return;
  }
  std::string detail;
  bool ok = sealcheck::makerSignatureValid(parts, detail);
  add(r, "seal maker's signature", ok, ok ? "" : detail);
  ok = sealcheck::withinValidity(c.time, parts, detail);
  add(r, "seal validity", ok, detail);
  ok = sealcheck::isHolder(c.cert, parts, detail);
  add(r, "seal holder", ok, ok ? "" : detail);
}

// The seal picture as a new file: nothing that is already there, a link
// planted by someone else included, is written through.
bool writePicture(Verifier& v, SignatureReport& r, const SignatureFiles& f, const Claims& c, std::string& error) {
  if (c.kind == sealcheck::Kind::Digital) return true;  // no seal, no picture
  OesPlugin::Picture picture;
  int rc = v.plugin.signImage(f.value->data, picture);
  sealcheck::SealParts parts;
  std::string ignored;
  if (rc == OES_BAD_SIGNATURE_DATA && c.kind == sealcheck::Kind::SealV4 && sealcheck::parseSeal(c.seal, parts, ignored)) {
    picture.data = parts.picture;
    rc = 0;
  }
  if (rc != 0) {
    add(r, "picture", false, pluginError(v.plugin, "OES_GetSignImage", rc));
    return true;
  }
  const std::string name = "seal_" + std::to_string(r.index) + "." + pictureExtension(picture.data);
  const std::string file = v.options.pictureDir + "/" + name;
  int fd = openat(v.pictureDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create the picture " + file + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < picture.data.size()) {
    ssize_t n = write(fd, picture.data.data() + done, picture.data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = close(fd) == 0 && done == picture.data.size();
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
  if (!loadSignature(v, r, f)) return true;
  Claims c;
  if (!checkSignedValue(v, r, f, c)) return true;
  if (c.known) checkBinding(v, r, f, c);
  if (!checkReferences(v, r, f)) return true;
  if (c.known && v.options.strict) checkStrict(v, r, f, c);
  if (v.pictureDir >= 0 && !writePicture(v, r, f, c, error)) return false;
  conclude(r);
  return true;
}
}  // namespace

void verify(OesPlugin& plugin, const std::string& path, const VerifyOptions& options, VerifyReport& report) {
  report = VerifyReport();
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
  Verifier v{plugin, doc, options, {}, -1, {}, 0, 0};
  int rc = plugin.digestMethod(v.digestMethod);
  if (rc != 0) {
    report.error = pluginError(plugin, "OES_GetDigestMethod", rc);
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
  // A damaged file anywhere refuses the package, as reading it whole did.
  if (report.error.empty() && !doc.package.checkUnread()) report.error = doc.package.damage();
}
}  // namespace ofdsign
