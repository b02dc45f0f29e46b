// Inside the kinds library: each room's open functions, which the dispatch
// (kinds.cpp) lists, and the small tools the rooms share.
#pragma once

#include <openssl/asn1.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "kinds.h"
#include "myasn1.h"
#include "oes_common.h"
#include "osslptr.h"

namespace kinds {

// A room's answer for octets it was offered.
template <typename T>
struct Opened {
  bool claimed = false;    // the octets are of this kind (possibly malformed)
  std::unique_ptr<T> object;  // set when claimed and well formed
};

namespace v1 {
std::unique_ptr<Seal> openSeal(const unsigned char* der, long len);
Opened<SignedValue> openSignedValue(const unsigned char* der, long len);
}  // namespace v1
namespace v4 {
std::unique_ptr<Seal> openSeal(const unsigned char* der, long len);
Opened<SignedValue> openSignedValue(const unsigned char* der, long len);
}  // namespace v4
namespace digital {
Opened<SignedValue> openSignedValue(const unsigned char* der, long len);
}  // namespace digital

// ---- Tools ----

// A decoded record and the octets it was decoded from (the caller's, valid
// while the call lasts), from which a room reads elements as stored.
template <typename Ptr>
class Stored {
 public:
  Stored(Ptr rec, const unsigned char* der, long len) : rec_(std::move(rec)), der_(der), len_(len) {}

 protected:
  // Element `path` as stored; null (and 0) where it cannot be located.
  std::pair<const unsigned char*, long> element(std::initializer_list<int> path) const {
    const unsigned char* at = nullptr;
    long n = 0;
    if (!myasn1::elementSpan(der_, len_, path, &at, &n)) return {nullptr, 0};
    return {at, n};
  }

  Ptr rec_;
  const unsigned char* der_;
  long len_;
};

// One record decoded from `der` with its template's d2i, leaving OpenSSL's
// error queue as found; `used` receives how many octets it took (octets after
// it are not part of it). Null when it does not decode.
template <typename T, void (*Free)(T*)>
OpenSslPtr<T, Free> decodeRecord(T* (*d2i)(T**, const unsigned char**, long), const unsigned char* der, long len,
                                 long* used) {
  OpenSslErrorMark mark;
  const unsigned char* p = der;
  OpenSslPtr<T, Free> rec(d2i(nullptr, &p, len));
  *used = rec ? static_cast<long>(p - der) : 0;
  return rec;
}

// A room that claims what decodes: its signed value of type V around the
// record, or nothing claimed.
template <typename V, typename T, void (*Free)(T*)>
Opened<SignedValue> claimDecoded(T* (*d2i)(T**, const unsigned char**, long), const unsigned char* der, long len) {
  long used = 0;
  OpenSslPtr<T, Free> rec = decodeRecord<T, Free>(d2i, der, len, &used);
  Opened<SignedValue> opened;
  if (!rec) return opened;
  opened.claimed = true;
  opened.object = std::make_unique<V>(std::move(rec), der, used);
  return opened;
}

// The same for seals.
template <typename S, typename T, void (*Free)(T*)>
std::unique_ptr<Seal> sealIfDecoded(T* (*d2i)(T**, const unsigned char**, long), const unsigned char* der, long len) {
  long used = 0;
  OpenSslPtr<T, Free> rec = decodeRecord<T, Free>(d2i, der, len, &used);
  if (!rec) return nullptr;
  return std::make_unique<S>(std::move(rec), der, used);
}

// A DER SEQUENCE around `content` (definite length, shortest form).
Bytes derSequence(const Bytes& content);

// A picture record's contents (both seal layouts share it).
Picture pictureOf(const MYSES_ESPictureInfo* pic);

// A string element's octets (empty for null).
Bytes bytesOf(const ASN1_STRING* s);
std::string textOf(const ASN1_STRING* s);
// Numeric dotted form, never a name; empty when it cannot be written.
std::string oidText(const ASN1_OBJECT* oid);
Time timeOf(const ASN1_STRING* t);
// A UTCTime's text for display (utcstringFormat).
std::string displayUtcTime(const ASN1_STRING* t);

// The octets of element `path` of `der` as stored, or, where they cannot be
// located (an indefinite length), the re-encoding of the decoded record.
template <typename T>
Bytes storedOr(const unsigned char* der, long len, std::initializer_list<int> path, const T* decoded,
               int (*i2d)(const T*, unsigned char**)) {
  const unsigned char* at = nullptr;
  long n = 0;
  if (der != nullptr && myasn1::elementSpan(der, len, path, &at, &n)) return Bytes(at, at + n);
  Bytes again;
  myasn1::encode<T>(decoded, i2d, again);
  return again;
}

// A BIT STRING's value octets as stored at `path` of `der` (the count octet
// does not cut them), else as decoded.
Bytes storedBitsOr(const unsigned char* der, long len, std::initializer_list<int> path,
                   const ASN1_BIT_STRING* decoded);

// The SM2 check of `value` over the signer-bound digest of `tbs`, with the
// public key of `cert`: 0, or 4386 when the certificate yields no key or the
// value does not verify.
int verifySm2(const Bytes& tbs, const Bytes& cert, const Bytes& value);

// The longest DER SEQUENCE { r INTEGER, s INTEGER } of two values below the
// 256-bit order: 2 + 2 * (2 + 33) octets.
constexpr size_t kMaxDerValue = 72;
// r then s (32 octets each) as DER SEQUENCE { r INTEGER, s INTEGER }.
bool rsToDer(const unsigned char* rs, Bytes& out);

// A signature record encoded with `value` in its value slot `slot`.
template <typename T>
bool encodeWithValue(T* sig, ASN1_BIT_STRING* slot, int (*i2d)(const T*, unsigned char**), const Bytes& value,
                     Bytes& der) {
  return myasn1::setBits(slot, value.data(), static_cast<int>(value.size())) && myasn1::encode<T>(sig, i2d, der);
}

// The length of a signature record with a value of `valueLen` octets (zeros
// stand in for them; only the length counts).
template <typename T>
bool lengthWithValue(T* sig, ASN1_BIT_STRING* slot, int (*i2d)(const T*, unsigned char**), size_t valueLen,
                     size_t& length) {
  Bytes der;
  if (!encodeWithValue<T>(sig, slot, i2d, Bytes(valueLen, 0), der)) return false;
  length = der.size();
  return true;
}

}  // namespace kinds
