#include "digitalsig.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <utility>

#include "dax_sm2.h"
#include "dax_sm3.h"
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
// SM2-1 (the digital signature of SM2), SM2 with SM3, and the bare SM2
// key identifier that some CMS writers put there as for ECDSA.
constexpr const char* kSm2Signatures[] = {"1.2.156.10197.1.301.1", "1.2.156.10197.1.501", "1.2.156.10197.1.301"};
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

// Whole input or nothing: octets after the structure are refused, so that a
// signed value cannot carry unsigned extra data.
bool decode(const unsigned char* der, size_t len, Decoded& out) {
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

// Reads one header within [p, end); false on a malformed or indefinite length.
bool header(const unsigned char*& p, const unsigned char* end, long& len, int& tag, int& cls) {
  if (p >= end) return false;
  const int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
  return (r & 0x80) == 0 && r != 0x21;
}

// The signed attributes as signed: their stored element with the [0] tag
// turned into the universal SET tag. Re-encoded in the stored order when the
// stored octets use indefinite lengths.
Bytes signedAttributesDer(const DS_SignerInfo* si) {
  const unsigned char* p = si->enc.enc;
  if (p != nullptr && si->enc.len > 0) {
    const unsigned char* end = p + si->enc.len;
    long len = 0;
    int tag = 0, cls = 0;
    bool ok = header(p, end, len, tag, cls);
    for (int i = 0; ok && i < 3; ++i) {  // version, issuerAndSerialNumber, digestAlgorithm
      ok = header(p, end, len, tag, cls) && len <= end - p;
      p += ok ? len : 0;
    }
    const unsigned char* start = p;
    if (ok && header(p, end, len, tag, cls) && len <= end - p && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {
      Bytes out(start, p + len);
      out[0] = 0x31;
      return out;
    }
  }
  unsigned char* der = nullptr;
  const int n = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(si->signedAttrs), &der, DS_SignedAttrs_it());
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

bool isSm2Signature(const X509_ALGOR* alg) {
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  const std::string text = oidText(obj);
  for (const char* known : kSm2Signatures)
    if (text == known) return true;
  return false;
}

Bytes sm3(const Bytes& data) {
  Bytes out(32);
  int n = 0;
  mySM3::getsm3DigestWithoutCert(data.empty() ? nullptr : data.data(), data.size(), out.data(), &n);
  return out;
}

digitalsig::Result verifySigner(const DS_SignedData* sd, const DS_SignerInfo* si, const Bytes* content) {
  using digitalsig::Result;
  if (!isSm2Signature(si->signatureAlgorithm)) return Result::UnsupportedAlgorithm;

  const bool hasAttrs = si->signedAttrs != nullptr;
  const ASN1_TYPE* md = hasAttrs ? attributeValue(si->signedAttrs, kMessageDigest) : nullptr;
  if (hasAttrs && (md == nullptr || md->type != V_ASN1_OCTET_STRING)) return Result::NoMessageDigest;
  if (!hasAttrs && content == nullptr) return Result::ContentMissing;

  const Bytes cert = signerCertificate(sd, si);
  if (cert.empty()) return Result::NoSignerCertificate;

  const Bytes signedOctets = hasAttrs ? signedAttributesDer(si) : *content;
  if (hasAttrs && signedOctets.empty()) return Result::Malformed;
  const ASN1_OCTET_STRING* value = si->signature;
  if (value->data == nullptr || value->length <= 0 ||
      !mySM2::verifyMessage(signedOctets.data(), signedOctets.size(), cert.data(), cert.size(), value->data,
                            static_cast<unsigned long>(value->length)))
    return Result::BadSignature;

  // The signature holds; the content must be the one it speaks of.
  if (hasAttrs && content != nullptr && sm3(*content) != bytesOf(md->value.octet_string))
    return Result::DigestMismatch;
  return Result::Valid;
}

}  // namespace

namespace digitalsig {

bool looksLikeSignedData(const unsigned char* der, size_t len) {
  if (der == nullptr || len == 0 || len > static_cast<size_t>(LONG_MAX)) return false;
  OpenSslErrorMark mark;
  const unsigned char* p = der;
  const unsigned char* end = der + len;
  long n = 0;
  int tag = 0, cls = 0;
  // The outer SEQUENCE may use an indefinite length; its first elements are read within the input.
  const int r = ASN1_get_object(&p, &n, &tag, &cls, static_cast<long>(len));
  if ((r & 0x80) != 0 || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) return false;
  const unsigned char* first = p;
  if (!header(p, end, n, tag, cls) || cls != V_ASN1_UNIVERSAL || n > end - p) return false;
  if (tag == V_ASN1_OBJECT) {
    const unsigned char* q = first;
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(d2i_ASN1_OBJECT(nullptr, &q, (p - first) + n));
    return obj && (oidIs(obj.get(), kGmSignedData) || oidIs(obj.get(), kPkcs7SignedData));
  }
  if (tag != V_ASN1_INTEGER) return false;
  p += n;
  const unsigned char* second = p;
  if (second >= end) return false;
  const int r2 = ASN1_get_object(&p, &n, &tag, &cls, end - second);
  return (r2 & 0x80) == 0 && tag == V_ASN1_SET && cls == V_ASN1_UNIVERSAL;
}

Result verify(const unsigned char* der, size_t len, const unsigned char* content, size_t contentLen) {
  OpenSslErrorMark mark;
  Decoded d;
  if (!decode(der, len, d)) return Result::Malformed;
  Bytes external;
  if (!d.hasContent && content != nullptr) external.assign(content, content + contentLen);
  const Bytes* signedContent = d.hasContent ? &d.content : content != nullptr ? &external : nullptr;
  for (int i = 0; i < sk_DS_SignerInfo_num(d.sd->signerInfos); ++i) {
    const Result r = verifySigner(d.sd, sk_DS_SignerInfo_value(d.sd->signerInfos, i), signedContent);
    if (r != Result::Valid) return r;
  }
  return Result::Valid;
}

bool readInfo(const unsigned char* der, size_t len, Info& info) {
  OpenSslErrorMark mark;
  Decoded d;
  if (!decode(der, len, d)) return false;
  const DS_SignerInfo* si = sk_DS_SignerInfo_value(d.sd->signerInfos, 0);
  Info out;
  out.version = AsnIntegerToLong(d.sd->version);
  out.signerCert = signerCertificate(d.sd, si);
  out.hasSignedAttributes = si->signedAttrs != nullptr;
  if (out.hasSignedAttributes) {
    const ASN1_TYPE* md = attributeValue(si->signedAttrs, kMessageDigest);
    if (md != nullptr && md->type == V_ASN1_OCTET_STRING) out.messageDigest = bytesOf(md->value.octet_string);
    const ASN1_TYPE* t = attributeValue(si->signedAttrs, kSigningTime);
    if (t != nullptr && (t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME)) {
      const Bytes text = bytesOf(t->value.asn1_string);
      out.signingTime.assign(text.begin(), text.end());
    }
  }
  out.detached = !d.hasContent;
  out.content = d.content;
  const ASN1_OBJECT* alg = nullptr;
  X509_ALGOR_get0(&alg, nullptr, nullptr, si->signatureAlgorithm);
  out.signatureAlgorithm = oidText(alg);
  out.signature = bytesOf(si->signature);
  info = std::move(out);
  return true;
}

int oesCode(Result r) {
  switch (r) {
    case Result::Valid: return oes::OK;
    case Result::Malformed:
    case Result::ContentMissing: return oes::BAD_SIGNATURE_DATA;
    case Result::UnsupportedAlgorithm: return oes::UNSUPPORTED_ALGORITHM;
    default: return oes::VERIFY_FAILED;
  }
}

const char* describe(Result r) {
  switch (r) {
    case Result::Valid: return "valid";
    case Result::Malformed: return "not a GM/T 0010 SignedData";
    case Result::UnsupportedAlgorithm: return "signature algorithm is not SM2";
    case Result::ContentMissing: return "detached content without signed attributes";
    case Result::NoSignerCertificate: return "no embedded certificate matches the signer";
    case Result::NoMessageDigest: return "signed attributes without one messageDigest";
    case Result::DigestMismatch: return "messageDigest differs from the content's digest";
    case Result::BadSignature: return "signature does not verify";
  }
  return "unknown";
}

namespace {
void put(const std::vector<unsigned char>& data, unsigned char* buf, int* len) {
  *len = static_cast<int>(data.size());
  if (buf != nullptr && !data.empty()) std::memcpy(buf, data.data(), data.size());
}
void put(const std::string& text, unsigned char* buf, int* len) {
  put(std::vector<unsigned char>(text.begin(), text.end()), buf, len);
}

// The digest of the protected document, whichever layout the producer chose:
// an embedded content of 32 octets is that digest (signed directly or
// through the attributes), a longer one is the document itself; a detached
// SignedData names it by its messageDigest.
Bytes documentDigest(const Info& info) {
  if (!info.detached) return info.content.size() == 32 ? info.content : sm3(info.content);
  return info.messageDigest;
}
}  // namespace

int getSignInfo(const unsigned char* der, int len, long long* version, int* versionLen, unsigned char* seal,
                int* sealLen, unsigned char* signDateTime, int* signDateTimeLen, unsigned char* dataHash,
                int* dataHashLen, unsigned char* property, int* propertyLen, unsigned char* cert, int* certLen,
                unsigned char* signMethod, int* signMethodLen, unsigned char* signature, int* signatureLen) {
  Info info;
  if (len <= 0 || !readInfo(der, static_cast<size_t>(len), info)) return oes::BAD_SIGNATURE_DATA;
  *versionLen = static_cast<int>(sizeof(long long));
  if (version != nullptr) *version = info.version;
  put(std::vector<unsigned char>(), seal, sealLen);
  put(info.signingTime, signDateTime, signDateTimeLen);
  put(documentDigest(info), dataHash, dataHashLen);
  put(std::vector<unsigned char>(), property, propertyLen);
  put(info.signerCert, cert, certLen);
  put(info.signatureAlgorithm, signMethod, signMethodLen);
  put(info.signature, signature, signatureLen);
  return oes::OK;
}

int getSignImage(const unsigned char* der, int len) {
  Info info;
  if (len <= 0 || !readInfo(der, static_cast<size_t>(len), info)) return oes::BAD_SIGNATURE_DATA;
  return oes::BAD_SEAL_DATA;
}

}  // namespace digitalsig
