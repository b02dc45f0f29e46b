#include "dax_x509.h"

#include <openssl/asn1t.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "keptbyoctets.h"
#include "osslptr.h"
#include "tracelog.h"

// Trace points of this file.
constexpr auto kKeyEntered = trace::file("getPublicStructFromCert_1");
constexpr auto kKeyDecoded = trace::file("getPublicStructFromCert_2");
constexpr auto kKeyFound = trace::file("getPublicStructFromCert_2_1");
constexpr auto kKeyFilled = trace::file("getPublicStructFromCert_5");

namespace {

// d2i_X509 takes a signed long; a length beyond it cannot be a certificate of ours.
X509Ptr parseCert(const unsigned char* cert, unsigned long certLen) {
  if (cert == nullptr || certLen == 0 || certLen > static_cast<unsigned long>(LONG_MAX)) return nullptr;
  const unsigned char* p = cert;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(certLen)));
}

// A certificate as X509 lays it out, element for element with OpenSSL's own
// types, except that the subject public key stays its algorithm and BIT
// STRING. d2i_X509 also turns the key into an EVP_PKEY through the provider
// decoders, which costs more than the rest of a verification's decoding and
// hashing together; no result here needs it, and d2i_X509 accepts a
// certificate whose key it cannot decode, so the same octets parse either way.
struct CertKeyInfo {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* key;
};
struct CertBody {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serialNumber;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  CertKeyInfo* key;
  ASN1_BIT_STRING* issuerUID;
  ASN1_BIT_STRING* subjectUID;
  STACK_OF(X509_EXTENSION) * extensions;
};
struct CertShape {
  CertBody* body;
  X509_ALGOR* signatureAlgorithm;
  ASN1_BIT_STRING* signature;
};

ASN1_SEQUENCE(CertKeyInfo) = {
    ASN1_SIMPLE(CertKeyInfo, algorithm, X509_ALGOR),
    ASN1_SIMPLE(CertKeyInfo, key, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(CertKeyInfo)

ASN1_SEQUENCE(CertBody) = {
    ASN1_EXP_OPT(CertBody, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(CertBody, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(CertBody, signature, X509_ALGOR),
    ASN1_SIMPLE(CertBody, issuer, X509_NAME),
    ASN1_SIMPLE(CertBody, validity, X509_VAL),
    ASN1_SIMPLE(CertBody, subject, X509_NAME),
    ASN1_SIMPLE(CertBody, key, CertKeyInfo),
    ASN1_IMP_OPT(CertBody, issuerUID, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(CertBody, subjectUID, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(CertBody, extensions, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END(CertBody)

ASN1_SEQUENCE(CertShape) = {
    ASN1_SIMPLE(CertShape, body, CertBody),
    ASN1_SIMPLE(CertShape, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(CertShape, signature, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(CertShape)

void freeCertShape(CertShape* c) { ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(c), ASN1_ITEM_rptr(CertShape)); }
using CertShapePtr = OpenSslPtr<CertShape, freeCertShape>;

CertShapePtr decodeCert(const unsigned char* cert, unsigned long certLen) {
  if (cert == nullptr || certLen == 0 || certLen > static_cast<unsigned long>(LONG_MAX)) return nullptr;
  const unsigned char* p = cert;
  return CertShapePtr(reinterpret_cast<CertShape*>(
      ASN1_item_d2i(nullptr, &p, static_cast<long>(certLen), ASN1_ITEM_rptr(CertShape))));
}

constexpr size_t kPointLen = 65;

// The holder's names of the certificates asked about in this process. A
// reader asks twice for each seal (the length, then the text), and each
// time d2i_X509 decodes the key too, through OpenSSL's decoder framework.
KeptByOctets<std::string, 32> gUserInfo;

// The field prime of the SM2 curve, big-endian.
constexpr unsigned char kFieldPrime[32] = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                                           0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The uncompressed form 04 || x || y with each coordinate below p, the only
// 65-octet encoding RFC 5480 lets a certificate carry (GM/T 0015 writes it
// too). Any other format octet (the hybrid 06 and 07 included), or a
// coordinate of p or more, would make further certificates of one key that
// other verifiers refuse.
bool uncompressedPoint(const unsigned char* point) {
  return point[0] == 4 && std::memcmp(point + 1, kFieldPrime, 32) < 0 && std::memcmp(point + 33, kFieldPrime, 32) < 0;
}

void fillBlob(const unsigned char* point, ECCPUBLICKEYBLOB* blob) {
  std::memset(blob, 0, sizeof(*blob));
  blob->BitLen = 256;
  std::memcpy(blob->XCoordinate + 32, point + 1, 32);
  std::memcpy(blob->YCoordinate + 32, point + 33, 32);
}
}  // namespace

void dax_x509::writeLog(const char* path, const unsigned char* data, int len) {
  ::writeLog(path, len > 0 ? data : nullptr, len > 0 ? static_cast<unsigned long long>(len) : 0);
}

bool dax_x509::getPublicStructFromCert(const unsigned char* cert, unsigned long certLen, ECCPUBLICKEYBLOB* blob,
                                       unsigned char* keyValue) {
  if (blob == nullptr) return false;
  OpenSslErrorMark keepErrors;
  ::writeLog(kKeyEntered, cert, cert != nullptr ? certLen : 0);

  CertShapePtr x = decodeCert(cert, certLen);
  writeLog(kKeyDecoded, nullptr, 0);
  if (!x || x->body == nullptr || x->body->key == nullptr) return false;

  const ASN1_BIT_STRING* key = x->body->key->key;
  if (key == nullptr) return false;
  writeLog(kKeyFound, key->data, key->length);
  // A 256-bit point in uncompressed form: the format octet, x, y. Anything
  // shorter or longer is no key of ours, and reading 64 octets would overrun.
  if (key->data == nullptr || key->length != static_cast<int>(kPointLen) || !uncompressedPoint(key->data)) return false;

  fillBlob(key->data, blob);
  if (keyValue != nullptr) std::memcpy(keyValue, key->data, kPointLen);
  writeLog(kKeyFilled, nullptr, 0);
  return true;
}

bool dax_x509::getCertUserInfo(const unsigned char* cert, int certLen, char* text) {
  if (text == nullptr || certLen <= 0) return false;
  const size_t len = static_cast<size_t>(certLen);
  if (std::shared_ptr<const std::string> kept = gUserInfo.find(cert, len)) {
    std::memcpy(text, kept->c_str(), kept->size() + 1);
    return true;
  }
  OpenSslErrorMark keepErrors;
  X509Ptr x = parseCert(cert, len);
  if (!x) return false;
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (subject == nullptr) return false;

  char oneline[500] = {0};
  X509_NAME_oneline(subject, oneline, 499);
  char cn[256] = {0};
  const int n = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof(cn));
  const char* chosen = n >= 1 ? cn : oneline;
  // Both areas are zero-terminated and shorter than the caller's 500 octets.
  std::memcpy(text, chosen, std::strlen(chosen) + 1);
  gUserInfo.keep(cert, len, std::make_shared<const std::string>(chosen));
  return true;
}
