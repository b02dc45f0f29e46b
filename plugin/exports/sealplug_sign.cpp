// Signing: OES_Sign places a seal. The reader calls it twice, a length query
// (null buffer) and a filling call; the first asks the user for the token PIN
// through the signing service and hands it to the second through the PIN
// hand-over slot. Only the filling call signs on the token.
//
// The signature takes the kind of the seal (kinds.h): the seal's room builds
// the content the token signs and the signed value around the token's r||s.

#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "kinds.h"
#include "loopback.h"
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

bool badInput(const unsigned char* p, int len) { return len < 0 || (len > 0 && p == nullptr); }

// At the seal and trust levels, before the user is asked for the PIN: the
// token's seal and certificate as verification would judge them now.
// `judged` stays false when the token gives its certificate only after the
// PIN; the check is then made once it has.
int refuseEarly(const unsigned char* sealId, int sealIdLen, bool& judged) {
  judged = false;
  std::vector<unsigned char> sealBytes;
  const int rc = fetchSeal(sealId, sealIdLen, sealBytes);
  if (rc != oes::OK) return rc;
  const std::unique_ptr<kinds::Seal> seal = kinds::openSeal(sealBytes.data(), sealBytes.size());
  if (!seal) return oes::BAD_SEAL_DATA;
  ukOperator op;
  SkfLibrary library(op);
  if (library.get() == nullptr || !op.InitFunction(library.get())) return oes::KEY_LIBRARY_FAILED;
  std::vector<unsigned char> cert(kCertArea, 0);
  int certLen = 0;
  const bool read = op.ReadSignCert(library.get(), cert.data(), kCertArea, &certLen, g_pcErr);
  oes::clearTokenMessage();
  if (!read) return oes::OK;
  judged = true;
  return checks::checkPlacement(*seal, cert.data(), certLen);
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

  // What the settings refuse is refused before the PIN dialog; a filling
  // call that is refused still empties the PIN hand-over slot.
  bool checkSeal = false, judged = false;
  int refusal = checks::signingPolicy(checkSeal);
  if (refusal == oes::OK && checkSeal) refusal = refuseEarly(sealId, sealIdLen, judged);
  if (refusal != oes::OK) {
    if (signedValue != nullptr) {
      emptySlot();
      g_announced = Announced();
    }
    return refusal;
  }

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
  const std::unique_ptr<kinds::Seal> seal = kinds::openSeal(sealBytes.data(), sealBytes.size());
  if (!seal) return oes::BAD_SEAL_DATA;
  if (checkSeal && !judged) {
    const int rc = checks::checkPlacement(*seal, cert.data(), certLen);
    if (rc != oes::OK) return rc;
  }

  kinds::SignRequest request;
  request.localTime = signTime;
  request.utcTime = utcTime;
  request.digest = digestData;
  request.digestLen = digestDataLen;
  request.property = docProperty;
  request.propertyLen = docPropertyLen;
  request.cert = cert.data();
  request.certLen = certLen;
  request.derPreferred = announced.derValue;
  const std::unique_ptr<kinds::Draft> draft = seal->draft(request);
  if (!draft) return oes::SIGN_FAILED;
  // The length query signs nothing: the length is known without the value
  // (see Draft::announce), so the token makes one signature per placement,
  // in the filling call. The filling call writes without a capacity, so it
  // never writes more than was announced.
  if (signedValue == nullptr) {
    size_t length = 0;
    if (!draft->announce(length)) return oes::SIGN_FAILED;
    *signedValueLen = static_cast<int>(length);
    g_announced.length = length;
    return oes::OK;
  }

  const std::vector<unsigned char>& tbsDer = draft->toBeSigned();
  oes::clearTokenMessage();
  unsigned char value[kSignatureArea] = {0};
  int valueLen = kSignatureArea;
  if (!op.SignIt(library.get(), tbsDer.data(), static_cast<int>(tbsDer.size()), pin.text, value, &valueLen,
                         g_pcErr))
    return oes::SIGN_FAILED;
  if (valueLen != 64) return oes::SIGN_FAILED;

  std::vector<unsigned char> der;
  if (!draft->finish(value, der)) return oes::SIGN_FAILED;

  // Another seal than the query's (the token changed in between) may need
  // more room than the reader made.
  if (announced.length > 0 && der.size() > announced.length) return oes::BAD_PARAMETER;
  *signedValueLen = static_cast<int>(der.size());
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
