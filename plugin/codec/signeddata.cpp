#include "signeddata.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <utility>

#include "myasn1.h"
#include "oes_common.h"
#include "osslptr.h"

// OpenSSL's CMS and PKCS#7 parsers know neither the GM/T content types nor
// SM2 signer information, so the layout is declared here with OpenSSL's
// template machinery, reusing its parsers for algorithm identifiers,
// attributes, issuerAndSerialNumber and certificates. Certificates stay as
// stored (ANY), so that the signer's one is handed out octet for octet.

namespace {

// The PKCS#7 ContentInfo inside a SignedData: the content, when present,
// is an OCTET STRING in [0] EXPLICIT.
struct DS_ContentInfo {
  ASN1_OBJECT* type;
  ASN1_TYPE* content;
};

struct DS_SignerInfo {
  ASN1_INTEGER* version;
  PKCS7_ISSUER_AND_SERIAL* signer;
  X509_ALGOR* digestAlgorithm;
  STACK_OF(X509_ATTRIBUTE) * signedAttrs;  // [0] IMPLICIT, kept in the order stored
  X509_ALGOR* signatureAlgorithm;
  ASN1_OCTET_STRING* signature;
  STACK_OF(X509_ATTRIBUTE) * unsignedAttrs;
  ASN1_ENCODING enc;  // the stored octets, for the signed attributes as signed
};

}  // namespace

DEFINE_STACK_OF(DS_SignerInfo)

namespace {

struct DS_SignedData {
  ASN1_INTEGER* version;
  STACK_OF(X509_ALGOR) * digestAlgorithms;
  DS_ContentInfo* contentInfo;
  STACK_OF(ASN1_TYPE) * certificates;  // [0] IMPLICIT
  STACK_OF(ASN1_TYPE) * crls;          // [1] IMPLICIT, not used
  STACK_OF(DS_SignerInfo) * signerInfos;
};

// The outer ContentInfo that most producers write around the SignedData.
struct DS_Wrapped {
  ASN1_OBJECT* type;
  DS_SignedData* signedData;
};

ASN1_SEQUENCE(DS_ContentInfo) = {
    ASN1_SIMPLE(DS_ContentInfo, type, ASN1_OBJECT),
    ASN1_EXP_OPT(DS_ContentInfo, content, ASN1_ANY, 0),
} static_ASN1_SEQUENCE_END(DS_ContentInfo)

ASN1_SEQUENCE_enc(DS_SignerInfo, enc, 0) = {
    ASN1_SIMPLE(DS_SignerInfo, version, ASN1_INTEGER),
    ASN1_SIMPLE(DS_SignerInfo, signer, PKCS7_ISSUER_AND_SERIAL),
    ASN1_SIMPLE(DS_SignerInfo, digestAlgorithm, X509_ALGOR),
    ASN1_IMP_SEQUENCE_OF_OPT(DS_SignerInfo, signedAttrs, X509_ATTRIBUTE, 0),
    ASN1_SIMPLE(DS_SignerInfo, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(DS_SignerInfo, signature, ASN1_OCTET_STRING),
    ASN1_IMP_SET_OF_OPT(DS_SignerInfo, unsignedAttrs, X509_ATTRIBUTE, 1),
} static_ASN1_SEQUENCE_END_ref(DS_SignerInfo, DS_SignerInfo)

ASN1_SEQUENCE(DS_SignedData) = {
    ASN1_SIMPLE(DS_SignedData, version, ASN1_INTEGER),
    ASN1_SET_OF(DS_SignedData, digestAlgorithms, X509_ALGOR),
    ASN1_SIMPLE(DS_SignedData, contentInfo, DS_ContentInfo),
    ASN1_IMP_SET_OF_OPT(DS_SignedData, certificates, ASN1_ANY, 0),
    ASN1_IMP_SET_OF_OPT(DS_SignedData, crls, ASN1_ANY, 1),
    ASN1_SET_OF(DS_SignedData, signerInfos, DS_SignerInfo),
} static_ASN1_SEQUENCE_END(DS_SignedData)

ASN1_SEQUENCE(DS_Wrapped) = {
    ASN1_SIMPLE(DS_Wrapped, type, ASN1_OBJECT),
    ASN1_EXP(DS_Wrapped, signedData, DS_SignedData, 0),
} static_ASN1_SEQUENCE_END(DS_Wrapped)

// The signed attributes as a universal SET OF in the order stored, for
// SignerInfos whose stored octets cannot be walked (indefinite lengths).
ASN1_ITEM_TEMPLATE(DS_SignedAttrs) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF | ASN1_TFLG_IMPTAG |
                                                               ASN1_TFLG_UNIVERSAL,
                                                           V_ASN1_SET, DS_SignedAttrs, X509_ATTRIBUTE)
static_ASN1_ITEM_TEMPLATE_END(DS_SignedAttrs)

using Bytes = std::vector<unsigned char>;

void freeSignedData(DS_SignedData* sd) { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(sd), DS_SignedData_it()); }
void freeWrapped(DS_Wrapped* w) { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(w), DS_Wrapped_it()); }
using SignedDataPtr = OpenSslPtr<DS_SignedData, freeSignedData>;
using WrappedPtr = OpenSslPtr<DS_Wrapped, freeWrapped>;

constexpr char kGmSignedData[] = "1.2.156.10197.6.1.4.2.2";
constexpr char kPkcs7SignedData[] = "1.2.840.113549.1.7.2";
constexpr char kGmData[] = "1.2.156.10197.6.1.4.2.1";
constexpr char kPkcs7Data[] = "1.2.840.113549.1.7.1";
constexpr char kMessageDigest[] = "1.2.840.113549.1.9.4";
constexpr char kSigningTime[] = "1.2.840.113549.1.9.5";

std::string oidText(const ASN1_OBJECT* obj) {
  char text[100] = {0};
  if (obj == nullptr || OBJ_obj2txt(text, sizeof text - 1, obj, 1) <= 0) return {};
  return text;
}

bool oidIs(const ASN1_OBJECT* obj, const char* dotted) { return oidText(obj) == dotted; }

Bytes bytesOf(const ASN1_STRING* s) {
  if (s == nullptr || s->data == nullptr || s->length <= 0) return {};
  return Bytes(s->data, s->data + s->length);
}

// What was decoded: the SignedData owned by one of the two owners.
struct Decoded {
  WrappedPtr wrapped;
  SignedDataPtr bare;
  const DS_SignedData* sd = nullptr;
  bool hasContent = false;
  Bytes content;
};

bool decodeRecords(const unsigned char* der, size_t len, Decoded& out) {
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return false;
  const long n = static_cast<long>(len);
  const unsigned char* p = der;
  out.wrapped.reset(reinterpret_cast<DS_Wrapped*>(ASN1_item_d2i(nullptr, &p, n, DS_Wrapped_it())));
  if (out.wrapped) {
    if (p != der + len) return false;
    if (!oidIs(out.wrapped->type, kGmSignedData) && !oidIs(out.wrapped->type, kPkcs7SignedData)) return false;
    out.sd = out.wrapped->signedData;
  } else {
    p = der;
    out.bare.reset(reinterpret_cast<DS_SignedData*>(ASN1_item_d2i(nullptr, &p, n, DS_SignedData_it())));
    if (!out.bare || p != der + len) return false;
    out.sd = out.bare.get();
  }
  const DS_ContentInfo* ci = out.sd->contentInfo;
  if (!oidIs(ci->type, kGmData) && !oidIs(ci->type, kPkcs7Data)) return false;
  if (sk_DS_SignerInfo_num(out.sd->signerInfos) <= 0) return false;
  if (ci->content != nullptr) {
    if (ci->content->type != V_ASN1_OCTET_STRING) return false;
    out.hasContent = true;
    out.content = bytesOf(ci->content->value.octet_string);
  }
  return true;
}

// The embedded certificate that issuerAndSerialNumber names, as stored.
Bytes signerCertificate(const DS_SignedData* sd, const DS_SignerInfo* si) {
  const PKCS7_ISSUER_AND_SERIAL* ias = si->signer;
  for (int i = 0; i < sk_ASN1_TYPE_num(sd->certificates); ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(sd->certificates, i);
    if (t->type != V_ASN1_SEQUENCE) continue;  // an extended certificate or other choice
    const ASN1_STRING* s = t->value.sequence;
    const unsigned char* p = s->data;
    X509Ptr cert(d2i_X509(nullptr, &p, s->length));
    if (!cert || p != s->data + s->length) continue;
    if (X509_NAME_cmp(ias->issuer, X509_get_issuer_name(cert.get())) == 0 &&
        ASN1_INTEGER_cmp(ias->serial, X509_get0_serialNumber(cert.get())) == 0)
      return bytesOf(s);
  }
  return {};
}

// The single value of the single attribute of that type; null when there
// is none, or more than one of either.
const ASN1_TYPE* attributeValue(const STACK_OF(X509_ATTRIBUTE) * attrs, const char* type) {
  const ASN1_TYPE* found = nullptr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attrs, i);
    if (!oidIs(X509_ATTRIBUTE_get0_object(a), type)) continue;
    if (found != nullptr || X509_ATTRIBUTE_count(a) != 1) return nullptr;
    found = X509_ATTRIBUTE_get0_type(a, 0);
  }
  return found;
}

// The signed attributes as signed: their stored element (the fourth of the
// SignerInfo) with the [0] tag turned into the universal SET tag.
// Re-encoded in the stored order when the stored octets use indefinite
// lengths.
Bytes signedAttributesDer(const DS_SignerInfo* si) {
  const unsigned char* at = nullptr;
  long n = 0;
  myasn1::Tlv t;
  if (si->enc.enc != nullptr && si->enc.len > 0 && myasn1::elementSpan(si->enc.enc, si->enc.len, {3}, &at, &n) &&
      myasn1::readTlv(at, n, &t) && t.cls == V_ASN1_CONTEXT_SPECIFIC && t.tag == 0) {
    Bytes out(at, at + n);
    out[0] = 0x31;
    return out;
  }
  unsigned char* der = nullptr;
  const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(si->signedAttrs), &der, DS_SignedAttrs_it());
  Bytes out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

signeddata::Signer signerOf(const DS_SignedData* sd, const DS_SignerInfo* si) {
  signeddata::Signer s;
  const ASN1_OBJECT* alg = nullptr;
  X509_ALGOR_get0(&alg, nullptr, nullptr, si->signatureAlgorithm);
  s.signatureAlgorithm = oidText(alg);
  s.hasSignedAttributes = si->signedAttrs != nullptr;
  if (s.hasSignedAttributes) {
    const ASN1_TYPE* md = attributeValue(si->signedAttrs, kMessageDigest);
    s.hasMessageDigest = md != nullptr && md->type == V_ASN1_OCTET_STRING;
    if (s.hasMessageDigest) s.messageDigest = bytesOf(md->value.octet_string);
    const ASN1_TYPE* t = attributeValue(si->signedAttrs, kSigningTime);
    if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME)) {
      const Bytes text = bytesOf(t->value.asn1_string);
      s.signingTime.assign(text.begin(), text.end());
      s.signingTimeType = t->type;
    }
    s.signedAttributes = signedAttributesDer(si);
  }
  s.certificate = signerCertificate(sd, si);
  s.signature = bytesOf(si->signature);
  return s;
}

}  // namespace

namespace signeddata {

bool looksLikeSignedData(const unsigned char* der, size_t len) {
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return false;
  const unsigned char* end = der + len;
  // The outer SEQUENCE may use an indefinite length; its first elements are read within the input.
  myasn1::Tlv outer, t;
  if (!myasn1::readTlv(der, static_cast<long>(len), &outer, true) || outer.tag != V_ASN1_SEQUENCE ||
      outer.cls != V_ASN1_UNIVERSAL)
    return false;
  const unsigned char* first = der + outer.header;
  if (first >= end || !myasn1::readTlv(first, end - first, &t) || t.cls != V_ASN1_UNIVERSAL) return false;
  if (t.tag == V_ASN1_OBJECT) {
    OpenSslErrorMark mark;
    const unsigned char* q = first;
    AsnObjectPtr obj(d2i_ASN1_OBJECT(nullptr, &q, t.header + t.content));
    return obj && (oidIs(obj.get(), kGmSignedData) || oidIs(obj.get(), kPkcs7SignedData));
  }
  if (t.tag != V_ASN1_INTEGER) return false;
  const unsigned char* second = first + t.header + t.content;
  if (second >= end || !myasn1::readTlv(second, end - second, &t, true)) return false;
  return t.tag == V_ASN1_SET && t.cls == V_ASN1_UNIVERSAL;
}

bool decode(const unsigned char* der, size_t len, SignedData& out) {
  OpenSslErrorMark mark;
  Decoded d;
  if (!decodeRecords(der, len, d)) return false;
  SignedData sd;
  sd.version = AsnIntegerToLong(d.sd->version);
  sd.detached = !d.hasContent;
  sd.content = std::move(d.content);
  for (int i = 0; i < sk_DS_SignerInfo_num(d.sd->signerInfos); ++i)
    sd.signers.push_back(signerOf(d.sd, sk_DS_SignerInfo_value(d.sd->signerInfos, i)));
  // The other choices of CertificateChoices are not X.509 certificates.
  for (int i = 0; i < sk_ASN1_TYPE_num(d.sd->certificates); ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(d.sd->certificates, i);
    if (t->type == V_ASN1_SEQUENCE) sd.certificates.push_back(bytesOf(t->value.sequence));
  }
  out = std::move(sd);
  return true;
}

}  // namespace signeddata
