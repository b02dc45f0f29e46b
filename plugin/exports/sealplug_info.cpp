// Seal and signature information: the elements of a seal or of a placed
// signature, as stored or as display texts. Nothing but the arguments is read.
//
// Outputs follow the two-call pattern without a capacity: every length is
// stored, and a buffer, when given, receives exactly that many bytes.

#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "dax_x509.h"
#include "digitalsig.h"
#include "myasn1.h"
#include "oes_common.h"
#include "sealplug.h"

namespace {

void put(const void* data, int n, unsigned char* buf, int* len) {
  if (n < 0) n = 0;
  *len = n;
  if (buf != nullptr && n > 0) std::memcpy(buf, data, static_cast<size_t>(n));
}

void putText(const char* text, unsigned char* buf, int* len) {
  put(text, static_cast<int>(std::strlen(text)), buf, len);
}

void putString(const ASN1_STRING* s, unsigned char* buf, int* len) {
  put(ASN1_STRING_get0_data(s), ASN1_STRING_length(s), buf, len);
}

// Numeric dotted form, never a name.
void putOid(const ASN1_OBJECT* oid, unsigned char* buf, int* len) {
  char text[100] = {0};
  OBJ_obj2txt(text, sizeof text - 1, oid, 1);
  putText(text, buf, len);
}

void putTime(const ASN1_STRING* t, unsigned char* buf, int* len) {
  const int n = ASN1_STRING_length(t);
  utcstringFormat(ASN1_STRING_get0_data(t), n > 0 ? static_cast<unsigned long long>(n) : 0, buf, len);
}

const char* sealTypeText(long long type) {
  switch (type) {
    case 1: return "单位公章";
    case 2: return "个人印章";
    default: return "未知类型";
  }
}

bool anyNull(std::initializer_list<const int*> lens) {
  for (const int* p : lens)
    if (p == nullptr) return true;
  return false;
}

// One octet span, as stored or as encoded again into `owned`.
struct Span {
  const unsigned char* data = nullptr;
  long len = 0;
  std::vector<unsigned char> owned;
};

void putSpan(const Span& span, unsigned char* buf, int* len) { put(span.data, static_cast<int>(span.len), buf, len); }

// A BIT STRING's value octets: as stored for a V4 element at `path` of `der`
// (the count octet does not cut them, as in verification), else as decoded.
Span bitsOf(const ASN1_BIT_STRING* decoded, const unsigned char* der, long derLen,
            std::initializer_list<int> path) {
  Span span;
  if (der == nullptr || !myasn1::storedBits(der, derLen, path, &span.data, &span.len)) {
    span.data = ASN1_STRING_get0_data(decoded);
    span.len = ASN1_STRING_length(decoded);
  }
  return span;
}

template <typename T>
bool encodeInto(const T* rec, int (*i2d)(const T*, unsigned char**), Span* span) {
  const int len = i2d(rec, nullptr);
  if (len <= 0) return false;
  span->owned.resize(static_cast<size_t>(len));
  unsigned char* w = span->owned.data();
  if (i2d(rec, &w) != len) return false;
  span->data = span->owned.data();
  span->len = len;
  return true;
}

// A V4 time for display: a GeneralizedTime with a four-digit year as
// YYYY-MM-DD hh:mm:ss from the digits as written (no zone applied, a fraction
// dropped); UTCTime, and GeneralizedTime written with a two-digit year (10 or
// 12 leading digits, the UTCTime forms), as the V1 times are shown.
void putTimeV4(const ASN1_TIME* t, unsigned char* buf, int* len) {
  const unsigned char* text = ASN1_STRING_get0_data(t);
  const int n = ASN1_STRING_length(t);
  int digits = 0;
  while (text != nullptr && digits < n && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const bool fourDigitYear = ASN1_STRING_type(t) == V_ASN1_GENERALIZEDTIME && digits != 10 && digits != 12 &&
                             digits >= 2;
  if (!fourDigitYear) {
    putTime(t, buf, len);
    return;
  }
  // The display routine supplies the century "20"; the one written replaces it.
  utcstringFormat(text + 2, static_cast<unsigned long long>(n - 2), buf, len);
  if (buf != nullptr && *len >= 2) {
    buf[0] = text[0];
    buf[1] = text[1];
  }
}

// What OES_GetSealInfo hands out, from either layout.
struct SealView {
  const ASN1_STRING* esID = nullptr;
  const ASN1_INTEGER* version = nullptr;
  const ASN1_STRING* vid = nullptr;
  const ASN1_INTEGER* type = nullptr;
  const ASN1_STRING* name = nullptr;
  const ASN1_OCTET_STRING* firstHolder = nullptr;  // null: no holder certificate
  const ASN1_STRING* validStart = nullptr;
  const ASN1_STRING* validEnd = nullptr;
  const ASN1_STRING* created = nullptr;
  bool v4Times = false;
  const ASN1_OBJECT* signMethod = nullptr;
  const ASN1_OCTET_STRING* makerCert = nullptr;
  MYSES_CertInfoListV4Ptr holders;  // keeps firstHolder of a V4 seal
};

void viewSeal(const MYSESeal& s, SealView* v) {
  const MYSES_SealInfo* info = s.esealInfo;
  const MYSES_ESPropertyInfo* prop = info->property;
  v->esID = info->esID;
  v->version = info->header->version;
  v->vid = info->header->vid;
  v->type = prop->type;
  v->name = prop->name;
  if (sk_ASN1_OCTET_STRING_num(prop->certList) > 0) v->firstHolder = sk_ASN1_OCTET_STRING_value(prop->certList, 0);
  v->validStart = prop->validStart;
  v->validEnd = prop->validEnd;
  v->created = prop->createTime;
  v->signMethod = s.signInfo->signatureAlgorithm;
  v->makerCert = s.signInfo->cert;
}

void viewSeal(const MYSESealV4& s, SealView* v) {
  const MYSES_SealInfoV4* info = s.eSealInfo;
  const MYSES_ESPropertyInfoV4* prop = info->property;
  v->esID = info->esID;
  v->version = info->header->version;
  v->vid = info->header->vid;
  v->type = prop->type;
  v->name = prop->name;
  // Holders given by certificate digests have no first certificate either.
  v->holders.reset(myasn1_v4_certs(prop));
  if (sk_ASN1_OCTET_STRING_num(v->holders.get()) > 0) v->firstHolder = sk_ASN1_OCTET_STRING_value(v->holders.get(), 0);
  v->validStart = prop->validStart;
  v->validEnd = prop->validEnd;
  v->created = prop->createDate;
  v->v4Times = true;
  v->signMethod = s.signAlgID;
  v->makerCert = s.cert;
}

const MYSES_ESPictureInfo* pictureOf(const myasn1::Signature& sig) {
  return sig.v1 ? sig.v1->toSign->eseal->esealInfo->picture : sig.v4->toSign->eseal->eSealInfo->picture;
}

int getSealInfo(const unsigned char* seal, int sealLen, unsigned char* sealId, int* sealIdLen,
                unsigned char* version, int* versionLen, unsigned char* vendorId, int* vendorIdLen,
                unsigned char* sealType, int* sealTypeLen, unsigned char* sealName, int* sealNameLen,
                unsigned char* certInfo, int* certInfoLen, unsigned char* validStart, int* validStartLen,
                unsigned char* validEnd, int* validEndLen, unsigned char* signedDate, int* signedDateLen,
                unsigned char* signerName, int* signerNameLen, unsigned char* signMethod, int* signMethodLen) {
  if (anyNull({sealIdLen, versionLen, vendorIdLen, sealTypeLen, sealNameLen, certInfoLen, validStartLen,
               validEndLen, signedDateLen, signerNameLen, signMethodLen}))
    return oes::BAD_PARAMETER;
  const myasn1::Seal s = myasn1::decodeSeal(seal, sealLen);
  if (!s) return oes::BAD_SEAL_DATA;
  SealView v;
  if (s.v1)
    viewSeal(*s.v1, &v);
  else
    viewSeal(*s.v4, &v);

  putString(v.esID, sealId, sealIdLen);
  // The whole decimal value: a version too large for 32 bits is shown as it
  // is, not wrapped, and a long text is not cut.
  char versionText[24] = {0};
  std::snprintf(versionText, sizeof versionText, "%lld", AsnIntegerToLong(v.version));
  putText(versionText, version, versionLen);
  putString(v.vid, vendorId, vendorIdLen);
  putText(sealTypeText(AsnIntegerToLong(v.type)), sealType, sealTypeLen);
  putString(v.name, sealName, sealNameLen);
  // A seal without holder certificates has no first certificate: its length is 0.
  if (v.firstHolder != nullptr)
    putString(v.firstHolder, certInfo, certInfoLen);
  else
    *certInfoLen = 0;
  auto time = v.v4Times ? putTimeV4 : putTime;
  time(v.validStart, validStart, validStartLen);
  time(v.validEnd, validEnd, validEndLen);
  time(v.created, signedDate, signedDateLen);
  putOid(v.signMethod, signMethod, signMethodLen);

  // The maker's name comes last: when his certificate does not decode, all
  // other outputs have been delivered and only this one stays untouched.
  char maker[500] = {0};
  if (!dax_x509::getCertUserInfo(ASN1_STRING_get0_data(v.makerCert), ASN1_STRING_length(v.makerCert), maker))
    return oes::BAD_SEAL_DATA;
  maker[sizeof maker - 1] = '\0';
  putText(maker, signerName, signerNameLen);
  return oes::OK;
}

int getSignInfo(const unsigned char* signedValue, int signedValueLen, long long* version, int* versionLen,
                unsigned char* seal, int* sealLen, unsigned char* signDateTime, int* signDateTimeLen,
                unsigned char* dataHash, int* dataHashLen, unsigned char* property, int* propertyLen,
                unsigned char* cert, int* certLen, unsigned char* signMethod, int* signMethodLen,
                unsigned char* signature, int* signatureLen) {
  if (anyNull({versionLen, sealLen, signDateTimeLen, dataHashLen, propertyLen, certLen, signMethodLen,
               signatureLen}))
    return oes::BAD_PARAMETER;
  if (signedValue != nullptr && signedValueLen > 0 &&
      digitalsig::looksLikeSignedData(signedValue, static_cast<size_t>(signedValueLen)))
    return digitalsig::getSignInfo(signedValue, signedValueLen, version, versionLen, seal, sealLen, signDateTime,
                                   signDateTimeLen, dataHash, dataHashLen, property, propertyLen, cert, certLen,
                                   signMethod, signMethodLen, signature, signatureLen);
  const myasn1::Signature sig = myasn1::decodeSignature(signedValue, signedValueLen);
  if (!sig) return oes::BAD_SIGNATURE_DATA;

  // Checked before anything is stored, so a failure leaves every output as it was.
  Span sealDer;
  if (sig.v1) {
    if (!encodeInto<MYSESeal>(sig.v1->toSign->eseal, i2d_MYSESeal, &sealDer)) return oes::BAD_SIGNATURE_DATA;
  } else if (!myasn1::elementSpan(signedValue, signedValueLen, {0, 1}, &sealDer.data, &sealDer.len) &&
             !encodeInto<MYSESealV4>(sig.v4->toSign->eseal, i2d_MYSESealV4, &sealDer)) {
    // A V4 seal is handed out as the signer signed it.
    return oes::BAD_SIGNATURE_DATA;
  }

  const ASN1_INTEGER* ver = sig.v1 ? sig.v1->toSign->version : sig.v4->toSign->version;
  *versionLen = static_cast<int>(sizeof(long long));
  if (version != nullptr) *version = AsnIntegerToLong(ver);
  putSpan(sealDer, seal, sealLen);
  if (sig.v1) {
    const MYTBS_Sign* tbs = sig.v1->toSign;
    putString(tbs->timeInfo, signDateTime, signDateTimeLen);
    putString(tbs->dataHash, dataHash, dataHashLen);
    putString(tbs->propertyInfo, property, propertyLen);
    putString(tbs->cert, cert, certLen);
    putOid(tbs->signatureAlgorithm, signMethod, signMethodLen);
    putString(sig.v1->signature, signature, signatureLen);
  } else {
    const MYSES_SignatureV4* s4 = sig.v4.get();
    putString(s4->toSign->timeInfo, signDateTime, signDateTimeLen);
    putSpan(bitsOf(s4->toSign->dataHash, signedValue, signedValueLen, {0, 3}), dataHash, dataHashLen);
    putString(s4->toSign->propertyInfo, property, propertyLen);
    putString(s4->cert, cert, certLen);
    putOid(s4->signatureAlgID, signMethod, signMethodLen);
    putSpan(bitsOf(s4->signature, signedValue, signedValueLen, {3}), signature, signatureLen);
  }
  return oes::OK;
}

int getSignImage(const unsigned char* signedValue, int signedValueLen, int /*unused*/, unsigned char* picture,
                 int* pictureLen, int* width, int* height) {
  if (pictureLen == nullptr || width == nullptr || height == nullptr) return oes::BAD_PARAMETER;
  if (signedValue != nullptr && signedValueLen > 0 &&
      digitalsig::looksLikeSignedData(signedValue, static_cast<size_t>(signedValueLen)))
    return digitalsig::getSignImage(signedValue, signedValueLen);
  const myasn1::Signature sig = myasn1::decodeSignature(signedValue, signedValueLen);
  if (!sig) return oes::BAD_SIGNATURE_DATA;
  const MYSES_ESPictureInfo* pic = pictureOf(sig);
  *width = static_cast<int>(AsnIntegerToLong(pic->width));
  *height = static_cast<int>(AsnIntegerToLong(pic->height));
  putString(pic->data, picture, pictureLen);
  return oes::OK;
}

}  // namespace

int OES_GetSealInfo(const unsigned char* seal, int sealLen, unsigned char* sealId, int* sealIdLen,
                    unsigned char* version, int* versionLen, unsigned char* vendorId, int* vendorIdLen,
                    unsigned char* sealType, int* sealTypeLen, unsigned char* sealName, int* sealNameLen,
                    unsigned char* certInfo, int* certInfoLen, unsigned char* validStart, int* validStartLen,
                    unsigned char* validEnd, int* validEndLen, unsigned char* signedDate, int* signedDateLen,
                    unsigned char* signerName, int* signerNameLen, unsigned char* signMethod,
                    int* signMethodLen) noexcept {
  return oes::guarded(getSealInfo, seal, sealLen, sealId, sealIdLen, version, versionLen, vendorId, vendorIdLen,
                      sealType, sealTypeLen, sealName, sealNameLen, certInfo, certInfoLen, validStart, validStartLen,
                      validEnd, validEndLen, signedDate, signedDateLen, signerName, signerNameLen, signMethod,
                      signMethodLen);
}
int OES_GetSignInfo(const unsigned char* signedValue, int signedValueLen, long long* version, int* versionLen,
                    unsigned char* seal, int* sealLen, unsigned char* signDateTime, int* signDateTimeLen,
                    unsigned char* dataHash, int* dataHashLen, unsigned char* property, int* propertyLen,
                    unsigned char* cert, int* certLen, unsigned char* signMethod, int* signMethodLen,
                    unsigned char* signature, int* signatureLen) noexcept {
  return oes::guarded(getSignInfo, signedValue, signedValueLen, version, versionLen, seal, sealLen, signDateTime,
                      signDateTimeLen, dataHash, dataHashLen, property, propertyLen, cert, certLen, signMethod,
                      signMethodLen, signature, signatureLen);
}
int OES_GetSignImage(const unsigned char* signedValue, int signedValueLen, int unused, unsigned char* picture,
                     int* pictureLen, int* width, int* height) noexcept {
  return oes::guarded(getSignImage, signedValue, signedValueLen, unused, picture, pictureLen, width, height);
}
