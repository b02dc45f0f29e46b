// Signing: OES_Sign places a seal. The reader calls it twice, a length query
// (null buffer) and a filling call; the first asks the user for the token PIN
// through the signing service and hands it to the second through the PIN
// hand-over slot. Both calls sign on the token.

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>
#include <vector>

#include "loopback.h"
#include "myasn1.h"
#include "oes_common.h"
#include "sealconf.h"
#include "sealplug.h"
#include "tracelog.h"
#include "ukoperator.h"

namespace {

// Room for a PIN of up to 49 characters and its terminating zero.
constexpr size_t kPinSize = 50;
constexpr size_t kMinPinLen = 5;
constexpr char kPinRequest[] = "InputPINDlg";
constexpr char kCancelled[] = "USERCANCELED";
constexpr int kCertArea = ukOperator::kSignCertCapacity;
constexpr int kSignatureArea = 200;
// A cache file of at most this many bytes is taken as "no seal cached".
constexpr size_t kCacheMinSeal = 2000;
constexpr size_t kCacheReadMax = 204800;

// The PIN hand-over slot: filled by an accepted length query, emptied by the
// next filling call. It holds the whole PIN, so that the filling call signs
// with the PIN the user confirmed.
char g_pinSlot[kPinSize] = {0};

void emptySlot() { OPENSSL_cleanse(g_pinSlot, sizeof g_pinSlot); }

// A PIN buffer that is wiped however the call ends.
struct PinBuffer {
  char text[kPinSize] = {0};
  PinBuffer() = default;
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  ~PinBuffer() { OPENSSL_cleanse(text, sizeof text); }
};

// The seal to sign with: a seal cache file of 2000 bytes or more, else the
// token's seal through OES_GetSeal.
int fetchSeal(const unsigned char* sealId, int sealIdLen, std::vector<unsigned char>& seal) {
  if (trace::readFile(trace::kSealCache, kCacheReadMax, seal) && seal.size() >= kCacheMinSeal) return oes::OK;
  int len = 0;
  const int rc = OES_GetSeal(sealId, sealIdLen, nullptr, &len);
  if (rc != oes::OK) return rc;
  if (len <= 0) return oes::BAD_SEAL_DATA;
  seal.assign(static_cast<size_t>(len), 0);
  // A second read that fails leaves zeros, which do not decode: 4373 below.
  OES_GetSeal(sealId, sealIdLen, seal.data(), &len);
  if (len > 0 && static_cast<size_t>(len) < seal.size()) seal.resize(static_cast<size_t>(len));
  return oes::OK;
}

// The content to be signed; takes ownership of `eseal`. Null on failure.
MYTBS_Sign* buildToSign(MYSESeal* eseal, const unsigned char* time, const unsigned char* digest, int digestLen,
                        const unsigned char* property, int propertyLen, const unsigned char* cert, int certLen) {
  MYSESealPtr sealOwner(eseal);
  MYTBS_SignPtr tbs(MYTBS_Sign_new());
  if (!tbs) return nullptr;
  ASN1_INTEGER* version = CharToAsnInteger("2");
  if (version == nullptr) return nullptr;
  ASN1_INTEGER_free(tbs->version);
  tbs->version = version;
  MYSESeal_free(tbs->eseal);
  tbs->eseal = sealOwner.release();
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> alg(OBJ_txt2obj(oes::kSignMethod, 1));
  if (!alg) return nullptr;
  ASN1_OBJECT_free(tbs->signatureAlgorithm);
  tbs->signatureAlgorithm = alg.release();
  if (!myasn1_set_bits(tbs->timeInfo, time, 13) || !myasn1_set_bits(tbs->dataHash, digest, digestLen) ||
      !myasn1_set_string(tbs->propertyInfo, property, propertyLen) ||
      !myasn1_set_string(tbs->cert, cert, certLen))
    return nullptr;
  return tbs.release();
}

template <typename T>
bool encode(T* record, int (*i2d)(const T*, unsigned char**), std::vector<unsigned char>& out) {
  const int n = i2d(record, nullptr);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), 0);
  unsigned char* w = out.data();
  return i2d(record, &w) == n;
}

bool badInput(const unsigned char* p, int len) { return len < 0 || (len > 0 && p == nullptr); }

// The longest DER SEQUENCE { r INTEGER, s INTEGER } of two values below the
// 256-bit order: 2 + 2 * (2 + 33) octets.
constexpr size_t kMaxDerValue = 72;

// r then s (32 octets each) as DER SEQUENCE { r INTEGER, s INTEGER }.
bool rsToDer(const unsigned char* rs, std::vector<unsigned char>& out) {
  OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  OpenSslPtr<BIGNUM, BN_free> r(BN_bin2bn(rs, 32, nullptr));
  OpenSslPtr<BIGNUM, BN_free> s(BN_bin2bn(rs + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  r.release();
  s.release();
  return encode<ECDSA_SIG>(sig.get(), i2d_ECDSA_SIG, out) && out.size() <= kMaxDerValue;
}

// Leaves OpenSSL's error queue of the calling thread as the reader had it.
struct ErrorQueueMark {
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

}  // namespace

int OES_Sign(const unsigned char* sealId, int sealIdLen, const unsigned char* docProperty, int docPropertyLen,
             const unsigned char* digestData, int digestDataLen, const unsigned char* /*unused1*/, int /*unused2*/,
             const unsigned char* /*unused3*/, int /*unused4*/, unsigned char* signedValue, int* signedValueLen) {
  // The time is taken first: the signature carries the moment the call began.
  unsigned char signTime[13] = {0};
  int signTimeLen = 0;
  OES_GetSignDateTime(signTime, &signTimeLen);
  ErrorQueueMark errorMark;

  if (signedValueLen == nullptr || badInput(docProperty, docPropertyLen) || badInput(digestData, digestDataLen))
    return oes::BAD_PARAMETER;

  PinBuffer pin;
  if (signedValue == nullptr) {
    SendAndReceive(kPinRequest, pin.text, sizeof pin.text);
    if (std::strstr(pin.text, kCancelled) != nullptr) return oes::CANCELLED;
    if (std::strlen(pin.text) < kMinPinLen) return oes::PIN_TOO_SHORT;
    emptySlot();
    std::memcpy(g_pinSlot, pin.text, sizeof g_pinSlot);
  } else {
    // No request to the service: the PIN is the one the length query accepted,
    // or the empty PIN, which the token refuses.
    std::memcpy(pin.text, g_pinSlot, sizeof pin.text);
    pin.text[sizeof pin.text - 1] = '\0';
    emptySlot();
  }

  ukOperator op;
  SkfLibrary library(op);
  if (library.get() == nullptr || !op.InitFunction(library.get())) return oes::KEY_LIBRARY_FAILED;

  oes::clearTokenMessage();
  std::vector<unsigned char> cert(kCertArea, 0);
  int certLen = 0;
  if (!op.GetSignCert(library.get(), pin.text, cert.data(), kCertArea, &certLen, g_pcErr))
    return oes::CERT_READ_FAILED;

  std::vector<unsigned char> sealBytes;
  const int sealRc = fetchSeal(sealId, sealIdLen, sealBytes);
  if (sealRc != oes::OK) return sealRc;
  const unsigned char* p = sealBytes.data();
  MYSESeal* eseal = sealBytes.empty() ? nullptr : d2i_MYSESeal(nullptr, &p, static_cast<long>(sealBytes.size()));
  if (eseal == nullptr) return oes::BAD_SEAL_DATA;

  MYTBS_SignPtr tbs(buildToSign(eseal, signTime, digestData, digestDataLen, docProperty, docPropertyLen, cert.data(),
                                certLen));
  std::vector<unsigned char> tbsDer;
  if (!tbs || !encode<MYTBS_Sign>(tbs.get(), i2d_MYTBS_Sign, tbsDer)) return oes::SIGN_FAILED;

  oes::clearTokenMessage();
  unsigned char value[kSignatureArea] = {0};
  int valueLen = kSignatureArea;
  if (!op.SignIt(library.get(), tbsDer.data(), static_cast<int>(tbsDer.size()), pin.text, value, &valueLen,
                         g_pcErr))
    return oes::SIGN_FAILED;
  if (valueLen != 64) return oes::SIGN_FAILED;

  // The value as the administrator chose: the 64 octets as they came from
  // the token, or their DER form.
  std::vector<unsigned char> sigValue(value, value + valueLen);
  const bool derValue = sealconf::load().signatureValue == sealconf::SignatureValue::Der;
  if (derValue && !rsToDer(value, sigValue)) return oes::SIGN_FAILED;

  MYSES_SignaturePtr sig(MYSES_Signature_new());
  if (!sig) return oes::SIGN_FAILED;
  MYTBS_Sign_free(sig->toSign);
  sig->toSign = tbs.release();
  std::vector<unsigned char> der;
  if (!myasn1_set_bits(sig->signature, sigValue.data(), static_cast<int>(sigValue.size())) ||
      !encode<MYSES_Signature>(sig.get(), i2d_MYSES_Signature, der))
    return oes::SIGN_FAILED;

  // A DER value is 70 to 72 octets long, and the filling call makes a new
  // one. The reader sizes its buffer from the length query and the filling
  // call writes without a capacity, so the query reports the length with the
  // longest value; the filling call stores the length it wrote.
  size_t reported = der.size();
  if (derValue && signedValue == nullptr) {
    std::vector<unsigned char> longest;
    const std::vector<unsigned char> placeholder(kMaxDerValue, 0);
    if (!myasn1_set_bits(sig->signature, placeholder.data(), static_cast<int>(placeholder.size())) ||
        !encode<MYSES_Signature>(sig.get(), i2d_MYSES_Signature, longest))
      return oes::SIGN_FAILED;
    reported = longest.size();
  }

  *signedValueLen = static_cast<int>(reported);
  if (signedValue != nullptr) std::memcpy(signedValue, der.data(), der.size());
  return oes::OK;
}
