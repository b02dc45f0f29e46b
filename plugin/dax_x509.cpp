#include "dax_x509.h"

#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "myasn1.h"
#include "tracelog.h"

namespace {
using X509Ptr = OpenSslPtr<X509, X509_free>;

// d2i_X509 takes a signed long; a length beyond it cannot be a certificate of ours.
X509Ptr parseCert(const unsigned char* cert, unsigned long certLen) {
  if (cert == nullptr || certLen == 0 || certLen > static_cast<unsigned long>(LONG_MAX)) return nullptr;
  const unsigned char* p = cert;
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(certLen)));
}
}  // namespace

void dax_x509::writeLog(const char* path, const unsigned char* data, int len) {
  ::writeLog(path, len > 0 ? data : nullptr, len > 0 ? static_cast<unsigned long long>(len) : 0);
}

bool dax_x509::getPublicStructFromCert(const unsigned char* cert, unsigned long certLen, ECCPUBLICKEYBLOB* blob) {
  if (blob == nullptr) return false;
  writeLog("/tmp/zamlog/getPublicStructFromCert_1", cert,
           certLen <= static_cast<unsigned long>(INT_MAX) ? static_cast<int>(certLen) : 0);
  X509Ptr x = parseCert(cert, certLen);
  writeLog("/tmp/zamlog/getPublicStructFromCert_2", nullptr, 0);
  if (!x) return false;

  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x.get());
  if (key == nullptr) return false;
  writeLog("/tmp/zamlog/getPublicStructFromCert_2_1", key->data, key->length);
  // A 256-bit point in uncompressed form: the format octet, x, y. Anything
  // shorter or longer is no key of ours, and reading 64 octets would overrun.
  if (key->data == nullptr || key->length != 65) return false;

  std::memset(blob, 0, sizeof(*blob));
  blob->BitLen = 256;
  std::memcpy(blob->XCoordinate + 32, key->data + 1, 32);
  std::memcpy(blob->YCoordinate + 32, key->data + 33, 32);
  writeLog("/tmp/zamlog/getPublicStructFromCert_5", nullptr, 0);
  return true;
}

bool dax_x509::getCertUserInfo(const unsigned char* cert, int certLen, char* text) {
  if (text == nullptr || certLen <= 0) return false;
  X509Ptr x = parseCert(cert, static_cast<unsigned long>(certLen));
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
  return true;
}
