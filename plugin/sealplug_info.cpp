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

MYSESeal* decodeSeal(const unsigned char* der, int len) {
  if (der == nullptr || len <= 0) return nullptr;
  return d2i_MYSESeal(nullptr, &der, len);
}

MYSES_Signature* decodeSignature(const unsigned char* der, int len) {
  if (der == nullptr || len <= 0) return nullptr;
  return d2i_MYSES_Signature(nullptr, &der, len);
}

}  // namespace

int OES_GetSealInfo(const unsigned char* seal, int sealLen, unsigned char* sealId, int* sealIdLen,
                    unsigned char* version, int* versionLen, unsigned char* vendorId, int* vendorIdLen,
                    unsigned char* sealType, int* sealTypeLen, unsigned char* sealName, int* sealNameLen,
                    unsigned char* certInfo, int* certInfoLen, unsigned char* validStart, int* validStartLen,
                    unsigned char* validEnd, int* validEndLen, unsigned char* signedDate, int* signedDateLen,
                    unsigned char* signerName, int* signerNameLen, unsigned char* signMethod,
                    int* signMethodLen) {
  if (anyNull({sealIdLen, versionLen, vendorIdLen, sealTypeLen, sealNameLen, certInfoLen, validStartLen,
               validEndLen, signedDateLen, signerNameLen, signMethodLen}))
    return oes::BAD_PARAMETER;
  MYSESealPtr s(decodeSeal(seal, sealLen));
  if (!s) return oes::BAD_SEAL_DATA;
  const MYSES_SealInfo* info = s->esealInfo;
  const MYSES_ESPropertyInfo* prop = info->property;

  putString(info->esID, sealId, sealIdLen);
  // The whole decimal value: a version too large for 32 bits is shown as it
  // is, not wrapped, and a long text is not cut.
  char versionText[24] = {0};
  std::snprintf(versionText, sizeof versionText, "%lld", AsnIntegerToLong(info->header->version));
  putText(versionText, version, versionLen);
  putString(info->header->vid, vendorId, vendorIdLen);
  putText(sealTypeText(AsnIntegerToLong(prop->type)), sealType, sealTypeLen);
  putString(prop->name, sealName, sealNameLen);
  // A seal without holders has no first certificate: its length is 0.
  if (sk_ASN1_OCTET_STRING_num(prop->certList) > 0)
    putString(sk_ASN1_OCTET_STRING_value(prop->certList, 0), certInfo, certInfoLen);
  else
    *certInfoLen = 0;
  putTime(prop->validStart, validStart, validStartLen);
  putTime(prop->validEnd, validEnd, validEndLen);
  putTime(prop->createTime, signedDate, signedDateLen);
  putOid(s->signInfo->signatureAlgorithm, signMethod, signMethodLen);

  // The maker's name comes last: when his certificate does not decode, all
  // other outputs have been delivered and only this one stays untouched.
  char maker[500] = {0};
  const ASN1_OCTET_STRING* makerCert = s->signInfo->cert;
  if (!dax_x509::getCertUserInfo(ASN1_STRING_get0_data(makerCert), ASN1_STRING_length(makerCert), maker))
    return oes::BAD_SEAL_DATA;
  maker[sizeof maker - 1] = '\0';
  putText(maker, signerName, signerNameLen);
  return oes::OK;
}

int OES_GetSignInfo(const unsigned char* signedValue, int signedValueLen, long long* version, int* versionLen,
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
  MYSES_SignaturePtr sig(decodeSignature(signedValue, signedValueLen));
  if (!sig) return oes::BAD_SIGNATURE_DATA;
  const MYTBS_Sign* tbs = sig->toSign;

  // Checked before anything is stored, so a failure leaves every output as it was.
  const int sealDerLen = i2d_MYSESeal(tbs->eseal, nullptr);
  if (sealDerLen <= 0) return oes::BAD_SIGNATURE_DATA;

  *versionLen = static_cast<int>(sizeof(long long));
  if (version != nullptr) *version = AsnIntegerToLong(tbs->version);

  *sealLen = sealDerLen;
  if (seal != nullptr) {
    std::vector<unsigned char> der(static_cast<size_t>(sealDerLen));
    unsigned char* w = der.data();
    if (i2d_MYSESeal(tbs->eseal, &w) != sealDerLen) return oes::BAD_SIGNATURE_DATA;
    std::memcpy(seal, der.data(), der.size());
  }
  putString(tbs->timeInfo, signDateTime, signDateTimeLen);
  putString(tbs->dataHash, dataHash, dataHashLen);
  putString(tbs->propertyInfo, property, propertyLen);
  putString(tbs->cert, cert, certLen);
  putOid(tbs->signatureAlgorithm, signMethod, signMethodLen);
  putString(sig->signature, signature, signatureLen);
  return oes::OK;
}

int OES_GetSignImage(const unsigned char* signedValue, int signedValueLen, int /*unused*/, unsigned char* picture,
                     int* pictureLen, int* width, int* height) {
  if (pictureLen == nullptr || width == nullptr || height == nullptr) return oes::BAD_PARAMETER;
  if (signedValue != nullptr && signedValueLen > 0 &&
      digitalsig::looksLikeSignedData(signedValue, static_cast<size_t>(signedValueLen)))
    return digitalsig::getSignImage(signedValue, signedValueLen);
  MYSES_SignaturePtr sig(decodeSignature(signedValue, signedValueLen));
  if (!sig) return oes::BAD_SIGNATURE_DATA;
  const MYSES_ESPictureInfo* pic = sig->toSign->eseal->esealInfo->picture;
  *width = static_cast<int>(AsnIntegerToLong(pic->width));
  *height = static_cast<int>(AsnIntegerToLong(pic->height));
  putString(pic->data, picture, pictureLen);
  return oes::OK;
}
