// Seal and signature information: the elements of a seal or of a placed
// signature, as stored or as display texts. Nothing but the arguments is read.
//
// Outputs follow the two-call pattern without a capacity: every length is
// stored, and a buffer, when given, receives exactly that many bytes.

#include <cstdio>
#include <initializer_list>
#include <memory>

#include "dax_x509.h"
#include "kinds.h"
#include "oes_common.h"
#include "sealplug.h"
#include "sealplug_impl.h"

namespace {

// Any number other than 1 and 2 gives the text for an unknown type and is not an error. The result
// points to a literal, so it must not be freed. The length later reported counts octets, not
// characters: four Chinese characters take 12 in UTF-8.
const char* sealTypeText(long long type) {
  switch (type) {
    case 1: return "单位公章";
    case 2: return "个人印章";
    default: return "未知类型";
  }
}

// out::put writes through the length pointer without testing it, so the callers pass all their
// length outputs through here before the first one is stored.
bool anyNull(std::initializer_list<const int*> lens) {
  for (const int* p : lens)
    if (p == nullptr) return true;
  return false;
}

int getSealInfo(const unsigned char* seal, int sealLen, unsigned char* sealId, int* sealIdLen,
                unsigned char* version, int* versionLen, unsigned char* vendorId, int* vendorIdLen,
                unsigned char* sealType, int* sealTypeLen, unsigned char* sealName, int* sealNameLen,
                unsigned char* certInfo, int* certInfoLen, unsigned char* validStart, int* validStartLen,
                unsigned char* validEnd, int* validEndLen, unsigned char* signedDate, int* signedDateLen,
                unsigned char* signerName, int* signerNameLen, unsigned char* signMethod, int* signMethodLen) {
  // Buffers are left out of this test on purpose of the two-call pattern: each may be null by
  // itself, and then only its length is stored.
  if (anyNull({sealIdLen, versionLen, vendorIdLen, sealTypeLen, sealNameLen, certInfoLen, validStartLen,
               validEndLen, signedDateLen, signerNameLen, signMethodLen}))
    return oes::BAD_PARAMETER;
  // A negative length is turned into 0 before the cast; -1 as a size_t would otherwise claim the
  // largest possible size.
  const std::unique_ptr<kinds::Seal> s = kinds::openSeal(seal, sealLen > 0 ? static_cast<size_t>(sealLen) : 0);
  if (!s) return oes::BAD_SEAL_DATA;
  const kinds::SealFields v = s->fields();

  // From here on outputs are stored as they are reached and are not taken back. The steps that can
  // refuse the seal as a whole must stay above this line.
  out::put(v.esID, sealId, sealIdLen);
  // The whole decimal value: a version too large for 32 bits is shown as it
  // is, not wrapped, and a long text is not cut.
  char versionText[24] = {0};
  // The longest value, -9223372036854775808, has 20 characters, so 24 octets hold any long long
  // with its terminating zero.
  std::snprintf(versionText, sizeof versionText, "%lld", v.version);
  out::put(std::string(versionText), version, versionLen);
  out::put(v.vid, vendorId, vendorIdLen);
  out::put(std::string(sealTypeText(v.type)), sealType, sealTypeLen);
  out::put(v.name, sealName, sealNameLen);
  // A seal without holder certificates has no first certificate: its length is 0.
  if (v.hasHolder)
    out::put(v.firstHolder, certInfo, certInfoLen);
  else
    *certInfoLen = 0;
  out::put(v.validStart, validStart, validStartLen);
  out::put(v.validEnd, validEnd, validEndLen);
  out::put(v.created, signedDate, signedDateLen);
  out::put(v.signMethod, signMethod, signMethodLen);

  // The maker's name comes last: when his certificate does not decode, all
  // other outputs have been delivered and only this one stays untouched.
  char maker[500] = {0};
  // getCertUserInfo gives the common name, or the one-line subject when there is none. It is not
  // told the buffer's size and counts on 500 octets, so maker must not be made smaller. An empty
  // certificate fails here as well, and a length query gets the same BAD_SEAL_DATA as a filling
  // call.
  if (!dax_x509::getCertUserInfo(v.makerCert.data(), static_cast<int>(v.makerCert.size()), maker))
    return oes::BAD_SEAL_DATA;
  // The conversion to std::string below reads up to the first zero; this one bounds that read to
  // the array.
  maker[sizeof maker - 1] = '\0';
  out::put(std::string(maker), signerName, signerNameLen);
  return oes::OK;
}

// Follows the same pattern as getSealInfo with one difference: the version is handed out as a
// binary long long and not as decimal text, so its length is the size of that type.
int getSignInfo(const unsigned char* signedValue, int signedValueLen, long long* version, int* versionLen,
                unsigned char* seal, int* sealLen, unsigned char* signDateTime, int* signDateTimeLen,
                unsigned char* dataHash, int* dataHashLen, unsigned char* property, int* propertyLen,
                unsigned char* cert, int* certLen, unsigned char* signMethod, int* signMethodLen,
                unsigned char* signature, int* signatureLen) {
  if (anyNull({versionLen, sealLen, signDateTimeLen, dataHashLen, propertyLen, certLen, signMethodLen,
               signatureLen}))
    return oes::BAD_PARAMETER;
  const std::unique_ptr<kinds::SignedValue> sig =
      kinds::openSignedValue(signedValue, signedValueLen > 0 ? static_cast<size_t>(signedValueLen) : 0);
  // Described before anything is stored, so a failure leaves every output as it was.
  kinds::SignatureFields f;
  // The null test must come first, since fields() is called through the pointer. Both failures
  // give the same code.
  if (!sig || !sig->fields(f)) return oes::BAD_SIGNATURE_DATA;

  *versionLen = static_cast<int>(sizeof(long long));
  // The buffer for the version is optional like the others, but it is written directly because it
  // is a number and not a run of octets.
  if (version != nullptr) *version = f.version;
  // None of these calls knows a capacity. The buffers must have been sized by an earlier call with
  // the same signed value; another value may have a longer seal or certificate.
  out::put(f.seal, seal, sealLen);
  out::put(f.signDateTime, signDateTime, signDateTimeLen);
  out::put(f.dataHash, dataHash, dataHashLen);
  out::put(f.property, property, propertyLen);
  out::put(f.cert, cert, certLen);
  out::put(f.signMethod, signMethod, signMethodLen);
  out::put(f.signature, signature, signatureLen);
  return oes::OK;
}

int getSignImage(const unsigned char* signedValue, int signedValueLen, int /*unused*/, unsigned char* picture,
                 int* pictureLen, int* width, int* height) {
  // picture may be null: the call then reports the length together with width and height, and a
  // second call fetches the data.
  if (pictureLen == nullptr || width == nullptr || height == nullptr) return oes::BAD_PARAMETER;
  const std::unique_ptr<kinds::SignedValue> sig =
      kinds::openSignedValue(signedValue, signedValueLen > 0 ? static_cast<size_t>(signedValueLen) : 0);
  if (!sig) return oes::BAD_SIGNATURE_DATA;
  kinds::Picture pic;
  // The kind's own code is passed on unchanged, and all three numbers are still as the caller left
  // them when it is not OK.
  const int rc = sig->picture(pic);
  if (rc != oes::OK) return rc;
  *width = static_cast<int>(pic.width);
  *height = static_cast<int>(pic.height);
  out::put(pic.data, picture, pictureLen);
  return oes::OK;
}

}  // namespace

// Nearly all parameters are pairs of the same two pointer types, so two swapped pairs would still
// compile. The order here, in the call below and in getSealInfo must be kept equal by hand.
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
// The version pointer is the only long long* in the list; the other outputs can be swapped without
// a compile error, as in OES_GetSealInfo.
int OES_GetSignInfo(const unsigned char* signedValue, int signedValueLen, long long* version, int* versionLen,
                    unsigned char* seal, int* sealLen, unsigned char* signDateTime, int* signDateTimeLen,
                    unsigned char* dataHash, int* dataHashLen, unsigned char* property, int* propertyLen,
                    unsigned char* cert, int* certLen, unsigned char* signMethod, int* signMethodLen,
                    unsigned char* signature, int* signatureLen) noexcept {
  return oes::guarded(getSignInfo, signedValue, signedValueLen, version, versionLen, seal, sealLen, signDateTime,
                      signDateTimeLen, dataHash, dataHashLen, property, propertyLen, cert, certLen, signMethod,
                      signMethodLen, signature, signatureLen);
}
// The unused number is still forwarded, because getSignImage keeps a place for it in its parameter
// list.
int OES_GetSignImage(const unsigned char* signedValue, int signedValueLen, int unused, unsigned char* picture,
                     int* pictureLen, int* width, int* height) noexcept {
  return oes::guarded(getSignImage, signedValue, signedValueLen, unused, picture, pictureLen, width, height);
}
