// Signature values in every form verification takes (64 octets, the
// 128-octet blob, DER SEQUENCE { r, s }), against a fixed certificate.
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>

#include "dax_sm2.h"
#include "fuzz_signer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mySM2::verifySM2Signature(kDigest, sizeof(kDigest), kCert, sizeof(kCert), data, size);
  // The digest too: any length, only the first 32 octets count.
  if (size >= 64) mySM2::verifySM2Signature(data + 64, size - 64, kCert, sizeof(kCert), data, 64);
  ERR_clear_error();
  return 0;
}
