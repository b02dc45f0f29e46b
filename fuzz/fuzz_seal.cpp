// Electronic seals: decode, round trip, and the certificate routines on the
// certificates a seal carries.
#include <openssl/err.h>

#include "dax_x509.h"
#include "fuzz_common.h"
#include "myasn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  MYSESeal* seal = d2i_MYSESeal(nullptr, &p, static_cast<long>(size));
  if (seal != nullptr) {
    if (p < data || p > data + size) abort();
    fuzzRoundTrip<MYSESeal>(seal, d2i_MYSESeal, i2d_MYSESeal, MYSESeal_free);
    char text[500] = {0};
    const ASN1_OCTET_STRING* maker = seal->signInfo->cert;
    dax_x509::getCertUserInfo(maker->data, maker->length, text);
    if (text[499] != 0) abort();
    const STACK_OF(ASN1_OCTET_STRING)* list = seal->esealInfo->property->certList;
    if (sk_ASN1_OCTET_STRING_num(list) > 0) {
      const ASN1_OCTET_STRING* holder = sk_ASN1_OCTET_STRING_value(list, 0);
      ECCPUBLICKEYBLOB blob;
      dax_x509::getPublicStructFromCert(holder->data, static_cast<unsigned long>(holder->length), &blob);
    }
    MYSESeal_free(seal);
  }
  ERR_clear_error();
  return 0;
}
