// GM/T 0010 digital signatures (signatures of type "Sign"): a SignedData,
// wrapped in a ContentInfo or bare, GM/T or PKCS#7 object identifiers,
// detached or with its content, with or without signed attributes, in DER or
// BER. It carries no seal. The plug-in's verdict comes first; where it cannot
// read the value the reader checks it only when the value keeps the
// plug-in's structure rules, and then checks every signer, as the plug-in
// does.
#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "kind_rooms.h"
#include "osslptr.h"
#include "sealcheck.h"

namespace kinds {
namespace {

using der::Element;

constexpr char kSm2WithSm3[] = "1.2.156.10197.1.501";
constexpr char kSm2Sign[] = "1.2.156.10197.1.301.1";
constexpr char kMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTime[] = "1.2.840.113549.1.9.5";

bool isTime(const Element& e) { return e.is(V_ASN1_UTCTIME) || e.is(V_ASN1_GENERALIZEDTIME); }

bool looksLikeSignedData(const std::vector<Element>& top) {
  if (top.size() == 2 && top[0].is(V_ASN1_OBJECT) && top[1].isContext(0) && top[1].constructed) return true;
  return top.size() >= 4 && top[0].is(V_ASN1_INTEGER) && top[1].is(V_ASN1_SET);
}

// Digital signatures may come in BER (indefinite lengths, as streaming
// PKCS#7 writers make them); the reader walks their definite form. Only
// digital signatures: a seal signature is over its stored octets.
bool asDefinite(const Bytes& value, Bytes& definite, size_t& used) {
  Element top;
  if (value.size() == 64 || (der::first(value, top) && top.total() == value.size())) return false;
  std::vector<Element> els;
  return der::definite(value, definite, &used) && topElements(definite, els) && looksLikeSignedData(els);
}

// The certificate of the SignedData that the signer information names.
Bytes signerCertificate(const Element* certs, const Element& sid) {
  std::vector<Element> list, ias;
  if (certs == nullptr || !der::children(*certs, list)) return {};
  X509NamePtr issuer;
  AsnIntegerPtr serial;
  if (sid.is(V_ASN1_SEQUENCE) && der::children(sid, ias) && ias.size() == 2) {
    const unsigned char* p = ias[0].start;
    issuer.reset(d2i_X509_NAME(nullptr, &p, static_cast<long>(ias[0].total())));
    p = ias[1].start;
    serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(ias[1].total())));
  }
  for (const Element& c : list) {
    const Bytes der = c.whole();
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) continue;
    bool match = false;
    if (issuer && serial) {
      match = X509_NAME_cmp(X509_get_issuer_name(x.get()), issuer.get()) == 0 &&
              ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), serial.get()) == 0;
    } else if (sid.isContext(0)) {
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
      match = ski != nullptr && static_cast<size_t>(ASN1_STRING_length(ski)) == sid.length &&
              std::equal(sid.content, sid.content + sid.length, ASN1_STRING_get0_data(ski));
    }
    if (match) return der;
  }
  return {};
}

// One SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs?,
// signatureAlgorithm, signature, [1] unsignedAttrs?
struct Signer {
  bool signedAttributes = false;
  Bytes signedOctets;  // the SET OF the signed attributes; without them, the content
  Bytes messageDigest;
  std::string time;
  Bytes cert;
  Bytes signature;
  bool boundByValue = false;  // without signed attributes or content: found to be over this Signature.xml
};

bool readSigner(const Element& info, const Element* certs, const Bytes& content, Signer& out, std::string& why) {
  std::vector<Element> si;
  if (!der::children(info, si) || si.size() < 5) return false;
  size_t i = 3;
  if (si[3].isContext(0)) {
    out.signedAttributes = true;
    out.signedOctets = si[3].whole();
    out.signedOctets[0] = 0x31;  // signed as the SET OF it is
    std::vector<Element> attrs;
    if (!der::children(si[3], attrs)) return false;
    int digests = 0;
    for (const Element& a : attrs) {
      std::vector<Element> av, vals;
      if (!der::children(a, av) || av.size() != 2 || !der::children(av[1], vals) || vals.size() != 1) return false;
      const std::string type = der::oid(av[0]);
      if (type == kMessageDigest) {
        out.messageDigest = vals[0].value();
        ++digests;
      } else if (type == kSigningTime && isTime(vals[0])) {
        out.time = vals[0].text();
      }
    }
    if (digests != 1) {
      why = "signed attributes hold " + std::to_string(digests) + " messageDigest values, not one";
      return false;
    }
    ++i;
  } else {
    out.signedOctets = content;
  }
  if (i + 1 >= si.size() || !si[i].is(V_ASN1_SEQUENCE) || !si[i + 1].is(V_ASN1_OCTET_STRING)) return false;
  std::vector<Element> alg;
  if (!der::children(si[i], alg) || alg.empty()) return false;
  const std::string algorithm = der::oid(alg[0]);
  if (algorithm != kSm2Sign && algorithm != kSm2WithSm3) {
    why = "signature algorithm " + algorithm + " is not SM2";
    return false;
  }
  out.signature = si[i + 1].value();
  out.cert = signerCertificate(certs, si[1]);
  return true;
}

class Digital : public Kind {
 public:
  Digital(const Bytes& value, Bytes definite, size_t used)
      : Kind(value), definite_(std::move(definite)), used_(used) {}

  bool read(std::string& error) override {
    std::string why;
    const bool ok = parse(why);
    error = ok ? "" : "the signed value is a damaged GM/T 0010 digital signature" + (why.empty() ? "" : ": " + why);
    return ok;
  }

  // Every signer over what it signed.
  bool verifyOwn(const Bytes& xml, std::string& detail) override {
    for (size_t i = 0; i < signers_.size(); ++i) {
      Signer& s = signers_[i];
      bool ok = false;
      if (s.cert.empty()) {
        detail = who(i) + "certificate is not in the signed value";
        return false;
      }
      if (s.signedOctets.empty()) {
        // Detached without signed attributes: what was signed is this
        // Signature.xml, or its digest.
        ok = sealcheck::sm2Verify(s.cert, xml, s.signature) ||
             sealcheck::sm2Verify(s.cert, sealcheck::sm3(xml), s.signature);
        s.boundByValue = ok;
      } else {
        ok = sealcheck::sm2Verify(s.cert, s.signedOctets, s.signature);
      }
      if (!ok) {
        detail = i == 0 ? "the signature value does not verify with the signer's certificate"
                        : who(i) + "signature value does not verify with its certificate";
        return false;
      }
    }
    detail = kCheckedByReader;
    return true;
  }

  // Where the plug-in cannot read the value, it still keeps the plug-in's
  // structure rules that read() holds (octets after it, above all, are
  // refused there): what the plug-in cannot check is mostly a detached value
  // without signed attributes, whose signed file it is not given. The reader
  // then checks every signer, as the plug-in would.
  bool check(OesPlugin& plugin, const Bytes& xml, ofdsign::SignatureReport& r) override {
    if (!checkAsRead(plugin, xml, r)) return false;
    if (hasContent_) {
      for (size_t i = 0; i < signers_.size(); ++i) {
        const Signer& s = signers_[i];
        if (!s.signedAttributes) continue;
        const bool same = sealcheck::sm3(content_) == s.messageDigest;
        if (!same) {
          r.add("message digest", false,
                i == 0 ? "messageDigest differs from the digest of the signed content"
                       : who(i) + "messageDigest differs from the digest of the signed content");
          return true;
        }
      }
      if (std::any_of(signers_.begin(), signers_.end(), [](const Signer& s) { return s.signedAttributes; }))
        r.add("message digest", true, "");
    }
    return true;
  }

  // Every signer signed this Signature.xml: its messageDigest is that
  // digest, or the content is the digest (or the file itself), or a bare
  // signature was found to be over it.
  bool signedThis(const Bytes& xml, const Bytes& xmlDigest) const override {
    const bool made = !xmlDigest.empty();
    for (const Signer& s : signers_) {
      const bool bound = (made && s.signedAttributes && s.messageDigest == xmlDigest) ||
                         (made && hasContent_ && (content_ == xmlDigest || content_ == xml)) || s.boundByValue;
      if (!bound) return false;
    }
    return !signers_.empty();
  }

  bool carriesSeal() const override { return false; }

  std::string unreadable() const override { return "the signed value is a GM/T 0010 digital signature that cannot be read"; }

 private:
  static std::string who(size_t i) { return "signer " + std::to_string(i + 1) + "'s "; }

  // The plug-in's structure rules, and the elements of every signer.
  bool parse(std::string& why) {
    signers_.clear();
    hasContent_ = false;
    content_.clear();
    const Bytes& value = definite_.empty() ? value_ : definite_;
    if (used_ != value_.size()) {
      // Unsigned octets riding along with a signature: the plug-in refuses
      // them, and so does the reader.
      why = "octets after the signed data";
      return false;
    }
    std::vector<Element> top, sd;
    if (!topElements(value, top)) return false;
    if (top.size() == 2 && top[0].is(V_ASN1_OBJECT)) {
      std::vector<Element> inner;
      const std::string type = der::oid(top[0]);
      if (type != "1.2.156.10197.6.1.4.2.2" && type != "1.2.840.113549.1.7.2") {
        why = "its content type " + type + " is not a SignedData";
        return false;
      }
      if (!der::children(top[1], inner) || inner.size() != 1 || !inner[0].is(V_ASN1_SEQUENCE) ||
          !der::children(inner[0], sd))
        return false;
    } else {
      sd = top;
    }
    // version, digestAlgorithms, contentInfo, [0] certificates?, [1] crls?, signerInfos
    if (sd.size() < 4 || !der::shaped(sd, {V_ASN1_INTEGER, V_ASN1_SET, V_ASN1_SEQUENCE}) || !sd.back().is(V_ASN1_SET))
      return false;
    // Between them at most [0] and then [1], as the plug-in reads them.
    const Element* certs = nullptr;
    int last = -1;
    for (size_t i = 3; i + 1 < sd.size(); ++i) {
      if (!sd[i].isContext(sd[i].tag) || sd[i].tag > 1 || sd[i].tag <= last) return false;
      last = sd[i].tag;
      if (sd[i].tag == 0) certs = &sd[i];
    }
    std::vector<Element> ci, wrapped, infos;
    if (!der::children(sd[2], ci) || ci.empty() || !ci[0].is(V_ASN1_OBJECT)) return false;
    const std::string contentType = der::oid(ci[0]);
    if (contentType != "1.2.156.10197.6.1.4.2.1" && contentType != "1.2.840.113549.1.7.1") {
      why = "its content type " + contentType + " is not data";
      return false;
    }
    if (ci.size() == 2) {
      if (!ci[1].isContext(0) || !der::children(ci[1], wrapped) || wrapped.size() != 1 ||
          !wrapped[0].is(V_ASN1_OCTET_STRING))
        return false;
      hasContent_ = true;
      content_ = wrapped[0].value();
    }
    if (!der::children(sd.back(), infos) || infos.empty()) return false;
    for (size_t i = 0; i < infos.size(); ++i) {
      Signer s;
      std::string signerWhy;
      if (!readSigner(infos[i], certs, content_, s, signerWhy)) {
        why = signerWhy.empty() ? "" : (i == 0 ? "its " : who(i)) + signerWhy;
        return false;
      }
      signers_.push_back(std::move(s));
    }
    const Signer& first = signers_.front();
    claims_.time = first.time;
    claims_.cert = first.cert;
    return true;
  }

  const Bytes definite_;  // the value's definite form, when it is stored as BER
  const size_t used_;     // octets of the stored value that its first element takes
  bool hasContent_ = false;
  Bytes content_;
  std::vector<Signer> signers_;
};

}  // namespace

std::unique_ptr<Kind> digitalKind(const Bytes& value) {
  Bytes definite;
  size_t used = 0;
  if (asDefinite(value, definite, used)) return std::make_unique<Digital>(value, std::move(definite), used);
  Element top;
  std::vector<Element> els;
  if (!topElements(value, els) || !looksLikeSignedData(els) || !der::first(value, top)) return nullptr;
  return std::make_unique<Digital>(value, Bytes(), top.total());
}

}  // namespace kinds
