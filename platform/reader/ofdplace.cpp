// Placing a seal on an OFD document, the way a reader does it with the seal
// plug-in.
#include <QString>

#include <algorithm>
#include <cstdint>

#include "ofddocument.h"
#include "ofdsign.h"
#include "ofdxml.h"
#include "pagearea.h"
#include "safeoutput.h"

namespace ofdsign {
namespace {

// Ten significant digits without trailing zeros and with a point in any locale: 40.0 becomes "40",
// 20.50 becomes "20.5".
std::string number(double v) { return QString::number(v, 'g', 10).toStdString(); }

// The new signature's folder: the first Sign_N that nothing uses yet.
std::string freeSignFolder(const Document& doc, const ofd::SignatureList& list) {
  // Empty when Signatures.xml lies at the package root; the candidate then starts without a slash,
  // as entry names do.
  const std::string signsDir = dirOf(doc.signaturesPath);
  for (int n = 0;; ++n) {
    std::string candidate = (signsDir.empty() ? "" : signsDir + "/") + "Sign_" + std::to_string(n);
    bool used = false;
    // The closing slash keeps Sign_1 from counting as used just because Sign_10/ exists.
    for (const OfdPackage::Entry& e : doc.package.entries()) used = used || startsWith(e.name, candidate + "/");
    // A folder the list still names stays taken even when its files are gone from the package, so
    // the new signature never answers for an old list entry.
    for (const ofd::SignatureRef& r : list.signatures)
      used = used || startsWith(resolvePath(signsDir, r.baseLoc), candidate + "/");
    if (!used) return candidate;
  }
}

// Returns false in every case, so that a caller can record the failure and leave in one statement.
// `on` names what the call was working on.
bool failedCall(OesPlugin& plugin, const char* call, int rc, SignResult& result, const std::string& on = "") {
  result.code = rc;
  result.error = plugin.failure(call, rc) + on;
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
  // Without a seal ID from the caller, the first seal the plug-in lists is used, and its ID is
  // kept in `result` for the signing call.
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
  // Width and height are taken together: if one is missing, the other is dropped too. A request of
  // 30 by 0 is drawn at the picture's own size, not 30 wide.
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
  // The chain stops at the first call that fails, so `rc` holds that call's code; the message is
  // the same for all three.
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
  // The pointer is used untested because openDocument refuses a package that lacks docPath.
  if (!ofd::readPageIds(doc.package.find(doc.docPath)->data, pages, result.error)) return false;
  // Pages count from 1. The test for values below 1 comes first, since a negative page cast to
  // size_t would turn into a huge number.
  if (where.page < 1 || static_cast<size_t>(where.page) > pages.size()) {
    result.error = "the document has " + std::to_string(pages.size()) + " page(s); there is no page " +
                   std::to_string(where.page);
    return false;
  }
  // The stamp refers to its page by ID, not by number, so a page without one cannot be sealed.
  if (pages[where.page - 1].empty()) {
    result.error = "page " + std::to_string(where.page) + " of the document has no ID";
    return false;
  }
  ofd::SignatureList list;
  if (!readSignatures(doc, list, result.error)) return false;
  // Stricter than readSignatures, which accepts a list of exactly kMaxSignatures: one more would
  // make a document that it then refuses.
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

  // OFD.xml is itself a protected file, so the link has to be in it before the digests are made;
  // added later, it would break the signature just created. Later signatures find the link and
  // leave OFD.xml alone.
  if (doc.root.signatures.empty()) {
    Bytes linked;
    if (!ofd::addSignaturesLink(doc.ofdXml, "/" + doc.signaturesPath, linked, result.error)) return false;
    doc.package.put("OFD.xml", linked);
  }

  OesPlugin::ProviderInfo provider;
  Bytes seal;
  double w = 0, h = 0;
  if (!fetchSeal(plugin, where, result, provider, seal, w, h)) return false;
  // This refusal can only come after fetchSeal, because the size may be the seal's own.
  if (!where.allowOutside && !ofd::sealWithinPage(doc.package, doc.docPath, where.page, {where.x, where.y, w, h},
                                                  result.error)) {
    result.placementRefused = true;
    return false;
  }
  ofd::Signature sig;
  if (!describeSigner(plugin, provider, sig, result)) return false;

  uint64_t toDigest = 0, digested = 0;
  // Progress is weighed by bytes and told before each file: files of 300 and 100 bytes report 0,
  // then 0.75.
  for (const OfdPackage::Entry& e : doc.package.entries()) toDigest += protectedFile(e.name) ? e.size : 0;
  for (const OfdPackage::Entry& e : doc.package.entries()) {
    if (!protectedFile(e.name)) continue;
    if (where.progress != nullptr) where.progress("digesting", toDigest == 0 ? 1 : double(digested) / toDigest);
    digested += e.size;
    Bytes digest;
    // Takes the data straight from the entry, so the package must have been read whole; an entry
    // not yet loaded would be digested as empty.
    int rc = plugin.digest(e.data, sig.checkMethod, digest);
    if (rc != 0) return failedCall(plugin, "OES_Digest", rc, result, " on " + e.name);
    sig.references.push_back({"/" + e.name, base64(digest)});
  }
  result.references = static_cast<int>(sig.references.size());
  // The boundary is "x y w h", for example "10 20.5 40 40".
  sig.stamps.push_back({"1", pages[where.page - 1],
                        number(where.x) + " " + number(where.y) + " " + number(w) + " " + number(h)});
  sig.sealLoc = "/" + signDir + "/Seal.esl";
  sig.signedValueLoc = "/" + signDir + "/SignedValue.dat";

  // These exact bytes are digested, signed and stored. Writing the XML anew after this point could
  // change them and break the signed digest.
  const Bytes signatureXml = ofd::writeSignature(sig);
  Bytes digest;
  int rc = plugin.digest(signatureXml, sig.checkMethod, digest);
  if (rc != 0) return failedCall(plugin, "OES_Digest", rc, result, " on Signature.xml");
  result.signaturePath = signDir + "/Signature.xml";
  Bytes signedValue;
  // The plug-in gets the path with a leading slash; strict verification compares the signature's
  // property with that same form.
  rc = plugin.sign(result.sealId, "/" + result.signaturePath, digest, signedValue);
  if (rc != 0) return failedCall(plugin, "OES_Sign", rc, result);

  doc.package.put(signDir + "/Seal.esl", seal);
  doc.package.put(result.signaturePath, signatureXml);
  doc.package.put(signDir + "/SignedValue.dat", signedValue);
  // The list's stated maximum may lag behind its IDs, so the larger counts: a maximum of 2 with
  // IDs 1 and 5 gives the new signature 6. An ID that is not a number counts as 0.
  long long maxId = list.maxSignId;
  for (const ofd::SignatureRef& r : list.signatures) maxId = std::max(maxId, QString::fromStdString(r.id).toLongLong());
  list.maxSignId = maxId + 1;
  list.signatures.push_back({std::to_string(list.maxSignId), "Seal", "/" + result.signaturePath});
  doc.package.put(doc.signaturesPath, ofd::writeSignatureList(list));
  // Captures nothing, so that `+` can turn it into the plain function pointer write() takes; the
  // placement travels through the state pointer. It calls progress untested and is therefore
  // passed only when progress is set.
  auto writing = [](double done, void* p) { static_cast<const Placement*>(p)->progress("writing", done); };
  if (!doc.package.write(target, result.error, where.progress != nullptr ? +writing : nullptr,
                         const_cast<void*>(static_cast<const void*>(&where))))
    return false;
  return target.commit(result.error);
}

}  // namespace ofdsign
