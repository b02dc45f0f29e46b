// Electronic signatures: decode, round trip, then the verification path: the
// content to be signed encoded again, its signer-bound digest, SM2 verification.
#include <openssl/err.h>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "fuzz_common.h"
#include "myasn1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  MYSES_Signature* sig = d2i_MYSES_Signature(nullptr, &p, static_cast<long>(size));
  if (sig != nullptr) {
    fuzzRoundTrip<MYSES_Signature>(sig, d2i_MYSES_Signature, i2d_MYSES_Signature, MYSES_Signature_free);
    const std::vector<unsigned char> tbs = fuzzEncode<MYTBS_Sign>(sig->toSign, i2d_MYTBS_Sign);
    if (tbs.empty()) abort();
    const ASN1_OCTET_STRING* cert = sig->toSign->cert;
    unsigned char e[32];
    int len = 0;
    if (mySM3::getsm3Digest(tbs.data(), tbs.size(), cert->data, static_cast<unsigned long>(cert->length), e, &len)) {
      if (len != 32) abort();
      mySM2::verifySM2Signature(e, 32, cert->data, static_cast<unsigned long>(cert->length), sig->signature->data,
                                static_cast<unsigned long>(sig->signature->length));
    }
    MYSES_Signature_free(sig);
  }
  ERR_clear_error();
  return 0;
}
