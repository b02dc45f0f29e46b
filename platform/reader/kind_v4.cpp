// GB/T 38540 (version 4) electronic signatures: SEQUENCE { toSign SEQUENCE {
// version, eseal, timeInfo (a time), dataHash BIT STRING, propertyInfo
// IA5String, [0] extDatas? }, cert OCTET STRING, signatureAlgID, signature
// BIT STRING, [0] timeStamp? }. The reader reads them itself; the plug-in's
// verdict comes first, and where it cannot read the value the reader checks
// the SM2 signature over toSign as stored.
#include <openssl/asn1.h>

#include "kind_rooms.h"
#include "sealcheck.h"

namespace kinds {
namespace {

bool isTime(const der::Element& e) { return e.is(V_ASN1_UTCTIME) || e.is(V_ASN1_GENERALIZEDTIME); }

class V4 : public Kind {
 public:
  explicit V4(const Bytes& value) : Kind(value) {}

  bool read(std::string& error) override {
    std::vector<der::Element> top, tbs;
    error = "the signed value is a damaged GB/T 38540 electronic signature (version 4)";
    if (!topElements(value_, top) || top.size() < 4 || top.size() > 5 || !der::children(top[0], tbs) ||
        tbs.size() < 5 || tbs.size() > 6 || !tbs[0].is(V_ASN1_INTEGER) || !tbs[1].is(V_ASN1_SEQUENCE) ||
        !isTime(tbs[2]) || !tbs[3].is(V_ASN1_BIT_STRING) || !tbs[4].is(V_ASN1_IA5STRING) ||
        (tbs.size() == 6 && !tbs[5].isContext(0)) || (top.size() == 5 && !top[4].isContext(0)))
      return false;
    claims_.seal = tbs[1].whole();
    claims_.time = tbs[2].text();
    claims_.property = tbs[4].text();
    claims_.cert = top[1].value();
    signedOctets_ = top[0].whole();
    if (!der::bits(tbs[3], dataHash_) || !der::bits(top[3], signature_)) return false;
    error.clear();
    return true;
  }

  bool verifyOwn(const Bytes&, std::string& detail) override {
    const bool ok = sealcheck::sm2Verify(claims_.cert, signedOctets_, signature_);
    detail = ok ? kCheckedByReader : "the signature value does not verify with the signer's certificate";
    return ok;
  }

  // One signature over toSign as stored: where the reader checks it, it
  // checks all there is.
  bool check(OesPlugin& plugin, const Bytes& xml, ofdsign::SignatureReport& r) override {
    return checkAsRead(plugin, xml, r);
  }

  bool signedThis(const Bytes&, const Bytes& xmlDigest) const override {
    return !xmlDigest.empty() && xmlDigest == dataHash_;
  }

  // Where the plug-in cannot read the value, the picture comes from the seal.
  int picture(OesPlugin& plugin, Bytes& out) const override {
    const int rc = Kind::picture(plugin, out);
    sealcheck::SealParts parts;
    std::string ignored;
    if (rc == OES_BAD_SIGNATURE_DATA && sealcheck::parseSeal(claims_.seal, parts, ignored)) {
      out = parts.picture;
      return 0;
    }
    return rc;
  }

  std::string unreadable() const override {
    return "the signed value is a GB/T 38540 electronic signature (version 4) that cannot be read";
  }

 private:
  Bytes dataHash_, signedOctets_, signature_;
};

}  // namespace

std::unique_ptr<Kind> v4Kind(const Bytes& value) {
  std::vector<der::Element> els;
  if (!topElements(value, els) || (els.size() != 4 && els.size() != 5) ||
      !der::shaped(els, {V_ASN1_SEQUENCE, V_ASN1_OCTET_STRING, V_ASN1_OBJECT, V_ASN1_BIT_STRING}))
    return nullptr;
  return std::make_unique<V4>(value);
}

}  // namespace kinds
