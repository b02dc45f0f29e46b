/*
 * Opens an OFD package into a Document and reads its signature list, refusing links that do not
 * lead to a place inside the package. openDocument has to succeed first, since readSignatures
 * relies on the root and signaturesPath it fills in. Links become entry names through resolvePath,
 * whose empty result means an empty link or one that climbs out of the package. When opening
 * fails, the Document may be left partly filled.
 */
#include "ofddocument.h"

#include <QByteArray>

#include <set>

namespace ofdsign {

std::string base64(const Bytes& b) {
  return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())).toBase64().toStdString();
}
Bytes unbase64(const std::string& s) {
  QByteArray a = QByteArray::fromBase64(QByteArray::fromStdString(s));
  return Bytes(a.begin(), a.end());
}

bool openDocument(const std::string& path, Document& doc, std::string& error, bool lazy) {
  if (!(lazy ? doc.package.open(path, error) : doc.package.read(path, error))) return false;
  const OfdPackage::Entry* ofdXml = doc.package.find("OFD.xml");
  if (ofdXml == nullptr) {
    error = path + " is not an OFD document (it has no OFD.xml)";
    return false;
  }
  // A copy, so it stays valid when later additions to the package move its entries.
  doc.ofdXml = ofdXml->data;
  if (!ofd::readRoot(doc.ofdXml, doc.root, error)) return false;
  doc.docPath = resolvePath("", doc.root.docRoot);
  if (doc.docPath.empty() || !doc.package.has(doc.docPath)) {
    error = "OFD.xml names the document " + doc.root.docRoot + ", which is not in the package";
    return false;
  }
  // Without this, readSignatures would take the empty link for an unsigned document.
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
    // Doc_0/Document.xml gives Doc_0/Signs/Signatures.xml; a Document.xml at the package root
    // gives Signs/Signatures.xml.
    const std::string dir = dirOf(doc.docPath);
    doc.signaturesPath = (dir.empty() ? "" : dir + "/") + "Signs/Signatures.xml";
  }
  return true;
}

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

}  // namespace ofdsign
