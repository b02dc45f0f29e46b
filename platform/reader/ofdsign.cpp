#include "ofdsign.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "ofdxml.h"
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
  return std::string(call) + " failed (" + std::to_string(code) + ": " + plugin.message(code) + ")";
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

bool openDocument(const std::string& path, Document& doc, std::string& error) {
  if (!doc.package.read(path, error)) return false;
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

bool sign(OesPlugin& plugin, const std::string& in, const std::string& out, const Placement& where,
          SignResult& result) {
  result = SignResult();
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
  if (const OfdPackage::Entry* e = doc.package.find(doc.signaturesPath)) {
    if (!ofd::readSignatureList(e->data, list, result.error)) return false;
  }
  // The new signature's folder: the first Sign_N that nothing uses yet.
  const std::string signsDir = dirOf(doc.signaturesPath);
  std::string signDir;
  for (int n = 0; signDir.empty(); ++n) {
    std::string candidate = (signsDir.empty() ? "" : signsDir + "/") + "Sign_" + std::to_string(n);
    bool used = false;
    for (const OfdPackage::Entry& e : doc.package.entries()) used = used || startsWith(e.name, candidate + "/");
    for (const ofd::SignatureRef& r : list.signatures)
      used = used || startsWith(resolvePath(signsDir, r.baseLoc), candidate + "/");
    if (!used) signDir = candidate;
  }

  // As a reader starts a placement: provider first (this also empties the
  // plug-in's seal cache, so that the seal comes from the token in use).
  OesPlugin::ProviderInfo provider;
  int rc = plugin.providerInfo(provider);
  if (rc != 0) {
    result.code = rc;
    result.error = pluginError(plugin, "OES_GetProviderInfo", rc);
    return false;
  }
  result.sealId = where.sealId;
  if (result.sealId.empty()) {
    std::vector<OesPlugin::SealEntry> seals;
    rc = plugin.sealList(seals);
    if (rc != 0) {
      result.code = rc;
      result.error = pluginError(plugin, "OES_GetSealList", rc);
      return false;
    }
    if (seals.empty()) {
      result.error = "the token holds no seal";
      return false;
    }
    result.sealId = seals.front().id;
  }
  Bytes seal;
  rc = plugin.seal(result.sealId, seal);
  if (rc != 0) {
    result.code = rc;
    result.error = pluginError(plugin, "OES_GetSeal", rc);
    return false;
  }
  double w = where.w, h = where.h;
  if (w <= 0 || h <= 0) {
    OesPlugin::Picture picture;
    rc = plugin.sealImage(seal, picture);
    if (rc != 0) {
      result.code = rc;
      result.error = pluginError(plugin, "OES_GetSealImage", rc);
      return false;
    }
    // The seal's own size; a seal that gives none gets the common 40 mm.
    w = picture.width > 0 ? picture.width : 40;
    h = picture.height > 0 ? picture.height : 40;
  }
  ofd::Signature sig;
  sig.providerName = provider.name;
  sig.company = provider.company;
  sig.version = provider.version;
  if ((rc = plugin.signMethod(sig.signatureMethod)) != 0 || (rc = plugin.digestMethod(sig.checkMethod)) != 0 ||
      (rc = plugin.signDateTime(sig.signatureDateTime)) != 0) {
    result.code = rc;
    result.error = pluginError(plugin, "reading the signing and digest method", rc);
    return false;
  }

  if (doc.root.signatures.empty()) {
    Bytes linked;
    if (!ofd::addSignaturesLink(doc.ofdXml, "/" + doc.signaturesPath, linked, result.error)) return false;
    doc.package.put("OFD.xml", linked);
  }

  // Every file but Signatures.xml and the new folder, so that later seals,
  // which change only those, leave this one intact.
  for (const OfdPackage::Entry& e : doc.package.entries()) {
    if (e.name == doc.signaturesPath || startsWith(e.name, signDir + "/")) continue;
    Bytes digest;
    rc = plugin.digest(e.data, sig.checkMethod, digest);
    if (rc != 0) {
      result.code = rc;
      result.error = pluginError(plugin, "OES_Digest", rc) + " on " + e.name;
      return false;
    }
    sig.references.push_back({"/" + e.name, base64(digest)});
  }
  result.references = static_cast<int>(sig.references.size());
  sig.stamps.push_back({"1", pages[where.page - 1],
                        number(where.x) + " " + number(where.y) + " " + number(w) + " " + number(h)});
  sig.sealLoc = "/" + signDir + "/Seal.esl";
  sig.signedValueLoc = "/" + signDir + "/SignedValue.dat";

  const Bytes signatureXml = ofd::writeSignature(sig);
  Bytes digest;
  rc = plugin.digest(signatureXml, sig.checkMethod, digest);
  if (rc != 0) {
    result.code = rc;
    result.error = pluginError(plugin, "OES_Digest", rc) + " on Signature.xml";
    return false;
  }
  result.signaturePath = signDir + "/Signature.xml";
  Bytes signedValue;
  rc = plugin.sign(result.sealId, "/" + result.signaturePath, digest, signedValue);
  if (rc != 0) {
    result.code = rc;
    result.error = pluginError(plugin, "OES_Sign", rc);
    return false;
  }

  doc.package.put(signDir + "/Seal.esl", seal);
  doc.package.put(result.signaturePath, signatureXml);
  doc.package.put(signDir + "/SignedValue.dat", signedValue);
  long long maxId = list.maxSignId;
  for (const ofd::SignatureRef& r : list.signatures) maxId = std::max(maxId, QString::fromStdString(r.id).toLongLong());
  list.maxSignId = maxId + 1;
  list.signatures.push_back({std::to_string(list.maxSignId), "Seal", "/" + result.signaturePath});
  doc.package.put(doc.signaturesPath, ofd::writeSignatureList(list));
  return doc.package.write(out, result.error);
}

namespace {
void add(SignatureReport& r, const std::string& name, bool ok, const std::string& detail) {
  r.checks.push_back({name, ok, detail});
}

void unreadable(SignatureReport& r, const std::string& why) {
  r.status = Status::Unreadable;
  r.reason = why;
}

void checkOne(OesPlugin& plugin, const Document& doc, const std::string& digestMethod,
              const VerifyOptions& options, SignatureReport& r) {
  const OfdPackage::Entry* sigFile = r.path.empty() ? nullptr : doc.package.find(r.path);
  if (sigFile == nullptr) return unreadable(r, "its Signature.xml is not in the package");
  ofd::Signature sig;
  std::string error;
  if (!ofd::readSignature(sigFile->data, sig, error)) return unreadable(r, error);
  const std::string sigDir = dirOf(r.path);
  const std::string valuePath = resolvePath(sigDir, sig.signedValueLoc);
  const OfdPackage::Entry* valueFile = valuePath.empty() ? nullptr : doc.package.find(valuePath);
  if (valueFile == nullptr) return unreadable(r, "its signed value (" + sig.signedValueLoc + ") is not in the package");
  if (sig.checkMethod.empty()) return unreadable(r, "Signature.xml gives no check method for its references");

  // The files the signature protects.
  if (sig.references.empty()) add(r, "references", false, "the signature protects no file");
  for (const ofd::Reference& ref : sig.references) {
    const std::string name = "reference " + ref.fileRef;
    const std::string p = resolvePath(sigDir, ref.fileRef);
    const OfdPackage::Entry* f = p.empty() ? nullptr : doc.package.find(p);
    if (f == nullptr) {
      add(r, name, false, "the file is missing from the package");
      continue;
    }
    Bytes digest;
    int rc = plugin.digest(f->data, sig.checkMethod, digest);
    if (rc == 4375) return unreadable(r, "its check method " + sig.checkMethod + " is not supported");
    if (rc != 0) {
      add(r, name, false, pluginError(plugin, "OES_Digest", rc));
      continue;
    }
    const bool same = digest == unbase64(ref.checkValue);
    add(r, name, same, same ? "" : "the file was changed after signing");
  }

  // The signature value itself.
  const Bytes& value = valueFile->data;
  int rc = plugin.verify(value);
  if (rc == 4370) return unreadable(r, sealcheck::describeUnreadable(value));
  add(r, "signed value", rc == 0, rc == 0 ? "" : pluginError(plugin, "OES_Verify", rc));
  OesPlugin::SignInfo info;
  rc = plugin.signInfo(value, info);
  if (rc != 0) {
    add(r, "signature information", false, pluginError(plugin, "OES_GetSignInfo", rc));
  } else {
    r.signTime = info.time;
    r.property = info.property;
    r.signer = sealcheck::certSubject(info.cert);
    OesPlugin::SealInfo sealInfo;
    if (plugin.sealInfo(info.seal, sealInfo) == 0 || !sealInfo.id.empty()) {
      r.sealId = sealInfo.id;
      r.sealName = sealInfo.name;
    }
    // What binds the references to the signature: the signed digest is that
    // of this Signature.xml. Without it, a changed file with a changed
    // CheckValue would pass.
    Bytes digest;
    rc = plugin.digest(sigFile->data, digestMethod, digest);
    const bool bound = rc == 0 && digest == info.dataHash;
    add(r, "signed digest", bound, bound ? "" : "Signature.xml was changed after signing");

    if (options.strict) {
      const bool prop = info.property == "/" + r.path;
      add(r, "document property", prop,
          prop ? "" : "the signature was made for " + info.property + ", not for /" + r.path);
      const std::string sealPath = resolvePath(sigDir, sig.sealLoc);
      const OfdPackage::Entry* sealFile = sealPath.empty() ? nullptr : doc.package.find(sealPath);
      add(r, "seal file", sealFile != nullptr && sealFile->data == info.seal,
          sealFile == nullptr ? "the seal file (" + sig.sealLoc + ") is not in the package"
          : sealFile->data == info.seal ? ""
                                        : "the seal file differs from the seal inside the signature");
      sealcheck::SealParts parts;
      if (!sealcheck::parseSeal(info.seal, parts, error)) {
        add(r, "seal maker's signature", false, error);
      } else {
        std::string detail;
        bool ok = sealcheck::makerSignatureValid(parts, detail);
        add(r, "seal maker's signature", ok, ok ? "" : detail);
        ok = sealcheck::withinValidity(info.time, parts, detail);
        add(r, "seal validity", ok, detail);
        ok = sealcheck::isHolder(info.cert, parts);
        add(r, "seal holder", ok, ok ? "" : "the signer's certificate is not among the seal's holders");
      }
    }
  }
  if (!options.pictureDir.empty()) {
    OesPlugin::Picture picture;
    rc = plugin.signImage(value, picture);
    if (rc == 0) {
      std::string file = options.pictureDir + "/seal_" + std::to_string(r.index) + "." + pictureExtension(picture.data);
      if (writeWholeFile(file, picture.data)) r.pictureFile = file;
      else add(r, "picture", false, "cannot write " + file);
    } else {
      add(r, "picture", false, pluginError(plugin, "OES_GetSignImage", rc));
    }
  }
  r.status = Status::Valid;
  for (const Check& c : r.checks)
    if (!c.ok) {
      r.status = Status::Invalid;
      r.reason = c.name + (c.detail.empty() ? "" : ": " + c.detail);
      break;
    }
}
}  // namespace

void verify(OesPlugin& plugin, const std::string& path, const VerifyOptions& options, VerifyReport& report) {
  report = VerifyReport();
  Document doc;
  if (!openDocument(path, doc, report.error)) return;
  if (doc.root.signatures.empty()) {
    report.error = path + " carries no signatures (its OFD.xml links no Signatures.xml)";
    return;
  }
  const OfdPackage::Entry* listFile = doc.package.find(doc.signaturesPath);
  if (listFile == nullptr) {
    report.error = "OFD.xml links " + doc.root.signatures + ", which is not in the package";
    return;
  }
  ofd::SignatureList list;
  if (!ofd::readSignatureList(listFile->data, list, report.error)) return;
  if (list.signatures.empty()) {
    report.error = path + " carries no signatures (its signature list is empty)";
    return;
  }
  std::string digestMethod;
  int rc = plugin.digestMethod(digestMethod);
  if (rc != 0) {
    report.error = pluginError(plugin, "OES_GetDigestMethod", rc);
    return;
  }
  for (const ofd::SignatureRef& ref : list.signatures) {
    SignatureReport r;
    r.index = static_cast<int>(report.signatures.size()) + 1;
    r.id = ref.id;
    r.path = resolvePath(dirOf(doc.signaturesPath), ref.baseLoc);
    checkOne(plugin, doc, digestMethod, options, r);
    report.signatures.push_back(std::move(r));
  }
}
}  // namespace ofdsign
