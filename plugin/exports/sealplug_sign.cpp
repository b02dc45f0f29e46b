// Signing: OES_Sign places a seal. The reader calls it twice, a length query
// (null buffer) and a filling call; the first asks the user for the token PIN
// through the signing service and hands it to the second through the PIN
// hand-over slot. Both calls sign on the token.
//
// The signature takes the layout of the seal: a GM/T 0031 seal gives the V1
// signature (its value r||s or, by the settings file, DER), a GB/T 38540 seal
// a V4 signature (UTC GeneralizedTime, the signer's certificate outside the
// signed content, always a DER value, no time stamp).

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "loopback.h"
#include "myasn1.h"
#include "oes_common.h"
#include "sealcache.h"
#include "sealconf.h"
#include "sealplug.h"
#include "sealplug_impl.h"
#include "ukoperator.h"

namespace {

// Room for a PIN of up to 49 characters and its terminating zero.
constexpr size_t kPinSize = 50;
constexpr size_t kMinPinLen = 5;
constexpr char kPinRequest[] = "InputPINDlg";
constexpr char kCancelled[] = "USERCANCELED";
constexpr int kCertArea = ukOperator::kSignCertCapacity;
constexpr int kSignatureArea = 200;
// The longest DER SEQUENCE { r INTEGER, s INTEGER } of two values below the
// 256-bit order: 2 + 2 * (2 + 33) octets.
constexpr size_t kMaxDerValue = 72;
// "YYYYMMDDHHMMSSZ" and its terminating zero.
constexpr size_t kUtcTimeSize = 16;

// The PIN hand-over slot: filled by an accepted length query, emptied by the
// next filling call. It holds the whole PIN, so that the filling call signs
// with the PIN the user confirmed.
char g_pinSlot[kPinSize] = {0};

void emptySlot() { OPENSSL_cleanse(g_pinSlot, sizeof g_pinSlot); }

// What the last length query told the reader, for the filling call that
// follows it: the value form it used (so that a settings file changed in
// between does not change the length) and the length it announced (0: no
// query since the last filling call). The filling call writes without a
// capacity, so it never writes more than was announced.
struct Announced {
  bool derValue = false;
  size_t length = 0;
};
Announced g_announced;

// A PIN buffer that is wiped however the call ends.
struct PinBuffer {
  char text[kPinSize] = {0};
  PinBuffer() = default;
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  ~PinBuffer() { OPENSSL_cleanse(text, sizeof text); }
};

// The seal to sign with: the cached one when the cache holds a seal for
// signing, else the token's seal as retrieval hands it out.
int fetchSeal(const unsigned char* sealId, int sealIdLen, std::vector<unsigned char>& seal) {
  if (sealcache::loadForSigning(seal)) return oes::OK;
  int len = 0;
  const int rc = entry::getSeal(sealId, sealIdLen, nullptr, &len);
  if (rc != oes::OK) return rc;
  if (len <= 0) return oes::BAD_SEAL_DATA;
  seal.assign(static_cast<size_t>(len), 0);
  // A second read that fails leaves zeros, which do not decode: 4373 below.
  entry::getSeal(sealId, sealIdLen, seal.data(), &len);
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

// The content to be signed of a V4 signature; takes ownership of `eseal`.
// No extension data. Null on failure.
MYTBS_SignV4* buildToSignV4(MYSESealV4* eseal, const char (&time)[kUtcTimeSize], const unsigned char* digest,
                            int digestLen, const unsigned char* property, int propertyLen) {
  MYSESealV4Ptr sealOwner(eseal);
  MYTBS_SignV4Ptr tbs(MYTBS_SignV4_new());
  if (!tbs || time[0] == '\0' || ASN1_INTEGER_set_int64(tbs->version, 4) != 1) return nullptr;
  MYSESealV4_free(tbs->eseal);
  tbs->eseal = sealOwner.release();
  if (!myasn1_set_time(tbs->timeInfo, reinterpret_cast<const unsigned char*>(time), kUtcTimeSize - 1, false) ||
      !myasn1_set_bits(tbs->dataHash, digest, digestLen) ||
      !myasn1_set_string(tbs->propertyInfo, property, propertyLen))
    return nullptr;
  return tbs.release();
}

// A V4 signature around its content, with the signer's certificate and the
// algorithm; the value is set later. Takes ownership of `tbs`.
MYSES_SignatureV4* buildSignatureV4(MYTBS_SignV4* tbs, const unsigned char* cert, int certLen) {
  MYTBS_SignV4Ptr tbsOwner(tbs);
  MYSES_SignatureV4Ptr sig(MYSES_SignatureV4_new());
  if (!sig) return nullptr;
  MYTBS_SignV4_free(sig->toSign);
  sig->toSign = tbsOwner.release();
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> alg(OBJ_txt2obj(oes::kSignMethod, 1));
  if (!alg || !myasn1_set_string(sig->cert, cert, certLen)) return nullptr;
  ASN1_OBJECT_free(sig->signatureAlgID);
  sig->signatureAlgID = alg.release();
  return sig.release();
}

// Encodes a signature record with `value` in its value slot. `reported` is
// the length to announce: the encoding's, or with `longest` the encoding's
// with a value of the longest DER length.
template <typename T>
bool encodeWithValue(T* sig, ASN1_BIT_STRING* slot, int (*i2d)(const T*, unsigned char**),
                     const std::vector<unsigned char>& value, bool longest, std::vector<unsigned char>& der,
                     size_t& reported) {
  if (!myasn1_set_bits(slot, value.data(), static_cast<int>(value.size())) || !encode<T>(sig, i2d, der)) return false;
  reported = der.size();
  if (!longest) return true;
  const std::vector<unsigned char> placeholder(kMaxDerValue, 0);
  std::vector<unsigned char> widest;
  if (!myasn1_set_bits(slot, placeholder.data(), static_cast<int>(placeholder.size())) ||
      !encode<T>(sig, i2d, widest))
    return false;
  reported = widest.size();
  return true;
}

int sign(const unsigned char* sealId, int sealIdLen, const unsigned char* docProperty, int docPropertyLen,
         const unsigned char* digestData, int digestDataLen, unsigned char* signedValue, int* signedValueLen) {
  // The time is taken first: the signature carries the moment the call began.
  unsigned char signTime[13] = {0};
  int signTimeLen = 0;
  entry::getSignDateTime(signTime, &signTimeLen);
  // A V4 signature carries the time in UTC as GeneralizedTime.
  char utcTime[kUtcTimeSize] = {0};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Left empty when the clock gives no four-digit year; a V4 signature then fails.
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(utcTime, sizeof utcTime, "%Y%m%d%H%M%SZ", &utc) != kUtcTimeSize - 1)
    std::memset(utcTime, 0, sizeof utcTime);

  if (signedValueLen == nullptr || badInput(docProperty, docPropertyLen) || badInput(digestData, digestDataLen))
    return oes::BAD_PARAMETER;

  PinBuffer pin;
  if (signedValue == nullptr) {
    // No answer at all is the service's fault, not a short PIN.
    if (!SendAndReceive(kPinRequest, pin.text, sizeof pin.text)) return oes::SERVICE_UNREACHABLE;
    if (std::strstr(pin.text, kCancelled) != nullptr) return oes::CANCELLED;
    if (std::strlen(pin.text) < kMinPinLen) return oes::PIN_TOO_SHORT;
    emptySlot();
    std::memcpy(g_pinSlot, pin.text, sizeof g_pinSlot);
    g_announced.derValue = sealconf::load().signatureValue == sealconf::SignatureValue::Der;
    g_announced.length = 0;
  } else {
    // No request to the service: the PIN is the one the length query accepted,
    // or the empty PIN, which the token refuses.
    std::memcpy(pin.text, g_pinSlot, sizeof pin.text);
    pin.text[sizeof pin.text - 1] = '\0';
    emptySlot();
  }
  // A filling call without a query before it reads the settings itself.
  const Announced announced = signedValue == nullptr || g_announced.length > 0
                                  ? g_announced
                                  : Announced{sealconf::load().signatureValue == sealconf::SignatureValue::Der, 0};
  if (signedValue != nullptr) g_announced = Announced();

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
  myasn1::Seal seal = myasn1::decodeSeal(sealBytes.data(), static_cast<long>(sealBytes.size()));
  if (!seal) return oes::BAD_SEAL_DATA;

  // The content to be signed, in the layout of the seal.
  MYTBS_SignPtr tbs;
  MYTBS_SignV4Ptr tbsV4;
  std::vector<unsigned char> tbsDer;
  if (seal.v1) {
    tbs.reset(buildToSign(seal.v1.release(), signTime, digestData, digestDataLen, docProperty, docPropertyLen,
                          cert.data(), certLen));
    if (!tbs || !encode<MYTBS_Sign>(tbs.get(), i2d_MYTBS_Sign, tbsDer)) return oes::SIGN_FAILED;
  } else {
    tbsV4.reset(buildToSignV4(seal.v4.release(), utcTime, digestData, digestDataLen, docProperty, docPropertyLen));
    if (!tbsV4 || !encode<MYTBS_SignV4>(tbsV4.get(), i2d_MYTBS_SignV4, tbsDer)) return oes::SIGN_FAILED;
  }

  oes::clearTokenMessage();
  unsigned char value[kSignatureArea] = {0};
  int valueLen = kSignatureArea;
  if (!op.SignIt(library.get(), tbsDer.data(), static_cast<int>(tbsDer.size()), pin.text, value, &valueLen,
                         g_pcErr))
    return oes::SIGN_FAILED;
  if (valueLen != 64) return oes::SIGN_FAILED;

  // A V1 value as the administrator chose: the 64 octets as they came from
  // the token, or their DER form. A V4 value is always DER.
  std::vector<unsigned char> sigValue(value, value + valueLen);
  const bool derValue = tbsV4 || announced.derValue;
  if (derValue && !rsToDer(value, sigValue)) return oes::SIGN_FAILED;

  // A DER value is 70 to 72 octets long, and the filling call makes a new
  // one. The reader sizes its buffer from the length query and the filling
  // call writes without a capacity, so the query reports the length with the
  // longest value; the filling call stores the length it wrote.
  const bool announceLongest = derValue && signedValue == nullptr;
  std::vector<unsigned char> der;
  size_t reported = 0;
  if (tbs) {
    MYSES_SignaturePtr sig(MYSES_Signature_new());
    if (!sig) return oes::SIGN_FAILED;
    MYTBS_Sign_free(sig->toSign);
    sig->toSign = tbs.release();
    if (!encodeWithValue<MYSES_Signature>(sig.get(), sig->signature, i2d_MYSES_Signature, sigValue, announceLongest,
                                          der, reported))
      return oes::SIGN_FAILED;
  } else {
    MYSES_SignatureV4Ptr sig(buildSignatureV4(tbsV4.release(), cert.data(), certLen));
    if (!sig || !encodeWithValue<MYSES_SignatureV4>(sig.get(), sig->signature, i2d_MYSES_SignatureV4, sigValue,
                                                    announceLongest, der, reported))
      return oes::SIGN_FAILED;
  }

  // Another seal than the query's (the token changed in between) may need
  // more room than the reader made.
  if (signedValue != nullptr && announced.length > 0 && der.size() > announced.length) return oes::BAD_PARAMETER;
  *signedValueLen = static_cast<int>(reported);
  if (signedValue == nullptr)
    g_announced.length = reported;
  else
    std::memcpy(signedValue, der.data(), der.size());
  return oes::OK;
}

}  // namespace

// The seventh to tenth arguments are not read: the time comes from our clock
// and the method is always SM2 with SM3.
int OES_Sign(const unsigned char* sealId, int sealIdLen, const unsigned char* docProperty, int docPropertyLen,
             const unsigned char* digestData, int digestDataLen, const unsigned char* /*unused1*/, int /*unused2*/,
             const unsigned char* /*unused3*/, int /*unused4*/, unsigned char* signedValue,
             int* signedValueLen) noexcept {
  return oes::guarded(sign, sealId, sealIdLen, docProperty, docPropertyLen, digestData, digestDataLen, signedValue,
                      signedValueLen);
}
