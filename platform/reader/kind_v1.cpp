// GM/T 0031 (V1) electronic signatures, as this plug-in makes them:
// SEQUENCE { toSign SEQUENCE { version, eseal, timeInfo BIT STRING,
// dataHash BIT STRING, propertyInfo IA5String, cert OCTET STRING,
// signatureAlgorithm }, signature BIT STRING }. The plug-in reads them, so
// its verdict and its elements are taken.
#include <openssl/asn1.h>

#include "kind_rooms.h"
#include "sealcheck.h"

namespace kinds {
namespace {

// The fields are filled in two ways: read() takes them from the stored octets, check() replaces
// the claims and the hash with the plug-in's answers. verifyOwn() needs a successful read() first,
// as nothing else sets signedOctets_ and signature_.
class V1 : public Kind {
 public:
  explicit V1(const Bytes& value) : Kind(value) {}

  bool read(std::string& error) override {
    std::vector<der::Element> top, tbs;
    // Set up front so that every early return reports it; cleared only at the end.
    error = "the signed value is a damaged electronic signature (V1)";
    if (!topElements(value_, top) || top.size() != 2 || !der::children(top[0], tbs) || tbs.size() != 7 ||
        !der::shaped(tbs, {V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_BIT_STRING, V_ASN1_BIT_STRING,
                           V_ASN1_IA5STRING, V_ASN1_OCTET_STRING, V_ASN1_OBJECT}))
      return false;
    Bytes time;
    claims_.seal = tbs[1].whole();
    claims_.property = tbs[4].text();
    claims_.cert = tbs[5].value();
    // The signature is over the whole toSign element, tag and length included, exactly as stored.
    signedOctets_ = top[0].whole();
    if (!der::bits(tbs[2], time) || !der::bits(tbs[3], dataHash_) || !der::bits(top[1], signature_)) return false;
    claims_.time.assign(time.begin(), time.end());
    error.clear();
    return true;
  }

  bool verifyOwn(const Bytes&, std::string& detail) override {
    const bool ok = sealcheck::sm2Verify(claims_.cert, signedOctets_, signature_);
    detail = ok ? "" : "the signature value does not verify with the signer's certificate";
    return ok;
  }

  bool check(OesPlugin& plugin, const Bytes&, ofdsign::SignatureReport& r) override {
    int rc = plugin.verify(value_);
    // Only this code means unreadable and returns false; other results, a failed verification
    // included, are recorded as the verdict and the elements are still fetched.
    if (rc == OES_BAD_SIGNATURE_DATA) {
      r.cannotRead(unreadable());
      return false;
    }
    pluginVerdict(plugin, rc, r);
    OesPlugin::SignInfo info;
    rc = plugin.signInfo(value_, info);
    if (rc != 0) {
      r.add("signature information", false, plugin.failure("OES_GetSignInfo", rc));
      return true;
    }
    claims_ = {info.time, info.property, info.cert, info.seal};
    dataHash_ = info.dataHash;
    known_ = true;
    return true;
  }

  bool signedThis(const Bytes&, const Bytes& xmlDigest) const override {
    // An empty digest must not match a dataHash_ that was never filled.
    return !xmlDigest.empty() && xmlDigest == dataHash_;
  }

  std::string unreadable() const override { return damagedText(value_); }

 private:
  Bytes dataHash_, signedOctets_, signature_;
};

}  // namespace

std::unique_ptr<Kind> v1Kind(const Bytes& value) {
  std::vector<der::Element> els;
  // Only the outer pair is tested here, so a value with damaged inner elements still gets this
  // room and read() reports the damage.
  if (!topElements(value, els) || els.size() != 2 || !der::shaped(els, {V_ASN1_SEQUENCE, V_ASN1_BIT_STRING}))
    return nullptr;
  return std::make_unique<V1>(value);
}

std::unique_ptr<Kind> pluginKind(const Bytes& value) { return std::make_unique<V1>(value); }

}  // namespace kinds
