// The tools the rooms share.
#include "rooms.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>

#include "dax_sm2.h"
#include "oes_common.h"
#include "osslptr.h"

namespace kinds {

Bytes bytesOf(const ASN1_STRING* s) {
  const unsigned char* data = s != nullptr ? ASN1_STRING_get0_data(s) : nullptr;
  const int n = s != nullptr ? ASN1_STRING_length(s) : 0;
  if (data == nullptr || n <= 0) return {};
  return Bytes(data, data + n);
}

// The octets are copied without character set conversion, and a zero octet inside the string stays
// in the text.
std::string textOf(const ASN1_STRING* s) {
  const Bytes b = bytesOf(s);
  return std::string(b.begin(), b.end());
}

std::string oidText(const ASN1_OBJECT* oid) {
  char text[100] = {0};
  // The last argument 1 forces the dotted form even for an OID that OpenSSL has a name for.
  if (oid == nullptr || OBJ_obj2txt(text, sizeof text - 1, oid, 1) <= 0) return {};
  return text;
}

// Lengths below 128 take one octet. Longer ones take 0x80 plus the count of length octets, then
// the length itself: 300 octets of content give 30 82 01 2C.
Bytes derSequence(const Bytes& content) {
  Bytes out{0x30};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    // Takes the lowest octet first and inserts each at the front, so the length ends up big-endian
    // with no leading zero octet.
    for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Picture pictureOf(const MYSES_ESPictureInfo* pic) {
  Picture p;
  p.data = bytesOf(pic->data);
  p.width = AsnIntegerToLong(pic->width);
  p.height = AsnIntegerToLong(pic->height);
  return p;
}

Time timeOf(const ASN1_STRING* t) {
  Time out;
  if (t == nullptr) return out;
  out.text = textOf(t);
  out.type = ASN1_STRING_type(t);
  return out;
}

std::string displayUtcTime(const ASN1_STRING* t) {
  const int n = t != nullptr ? ASN1_STRING_length(t) : 0;
  unsigned char text[20] = {0};
  int len = 0;
  utcstringFormat(t != nullptr ? ASN1_STRING_get0_data(t) : nullptr, n > 0 ? static_cast<unsigned long long>(n) : 0,
                  text, &len);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
}

Bytes storedBitsOr(const unsigned char* der, long len, std::initializer_list<int> path,
                   const ASN1_BIT_STRING* decoded) {
  const unsigned char* value = nullptr;
  long n = 0;
  if (der != nullptr && myasn1::storedBits(der, len, path, &value, &n)) return Bytes(value, value + n);
  return bytesOf(decoded);
}

// A missing certificate or value gets the same code as a value that does not verify, without the
// check being run.
int verifySm2(const Bytes& tbs, const Bytes& cert, const Bytes& value) {
  if (cert.empty() || value.empty()) return oes::VERIFY_FAILED;
  const bool ok = mySM2::verifyMessage(tbs.data(), tbs.size(), cert.data(), static_cast<unsigned long>(cert.size()),
                                       value.data(), static_cast<unsigned long>(value.size()));
  return ok ? oes::OK : oes::VERIFY_FAILED;
}

// `rs` must point to 64 readable octets. An INTEGER whose top bit is set gains a leading zero
// octet, so with only r that high the result is 2 + 35 + 34 = 71 octets.
bool rsToDer(const unsigned char* rs, Bytes& out) {
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BnPtr r(BN_bin2bn(rs, 32, nullptr));
  BnPtr s(BN_bin2bn(rs + 32, 32, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
  // ECDSA_SIG_set0 took both numbers over, so they are released here or they would be freed twice.
  // When it fails, r and s still own them.
  r.release();
  s.release();
  return myasn1::encode<ECDSA_SIG>(sig.get(), i2d_ECDSA_SIG, out) && out.size() <= kMaxDerValue;
}

}  // namespace kinds
