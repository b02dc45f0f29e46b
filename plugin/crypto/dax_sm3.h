// SM3 (GM/T 0004-2012) and the SM2 signer-bound digest.
#pragma once

#include <cstdint>

#include "skfapi.h"

class mySM3 {
 public:
  // State of one running digest.
  struct sm3_context {
    uint32_t total[2];    // octets taken in: [0] low word, [1] high word
    uint32_t state[8];    // chaining value V
    unsigned char buffer[64];  // octets of the incomplete block
  };

  // The rounds that compress a block: at the first digest the fastest of
  // those the CPU has, timed; a test or benchmark may choose others the CPU
  // has (false when it has not). All give the same digests.
  enum class Rounds { Portable, Bmi2, Avx512, VectorSchedule, ArmSm3 };
  static bool roundsAvailable(Rounds r);
  static Rounds rounds();
  static bool useRounds(Rounds r);

  static void sm3_starts(sm3_context* ctx);
  // A length of 0 or less does nothing.
  static void sm3_update(sm3_context* ctx, const unsigned char* input, int ilen);
  static void sm3_finish(sm3_context* ctx, unsigned char output[32]);
  // Compresses one 64-octet block into the chaining value.
  static void sm3_process(sm3_context* ctx, const unsigned char data[64]);
  static void sm3(const unsigned char* input, int ilen, unsigned char output[32]);

  // Plain digest: always true; *outLen = 32; the digest goes to `out` when given.
  static bool getsm3DigestWithoutCert(const unsigned char* data, unsigned long dataLen, unsigned char* out,
                                      int* outLen);
  // SM3(Z || message), Z from the identifier "1234567812345678", the SM2
  // curve and the public key of `cert`. False (outputs untouched) when the
  // certificate yields no public key.
  static bool getsm3Digest(const unsigned char* msg, unsigned long msgLen, const unsigned char* cert,
                           unsigned long certLen, unsigned char* out, int* outLen);
  // The same with the public key already taken from the certificate
  // (dax_x509::getPublicStructFromCert); always true.
  static bool getsm3DigestWithKey(const unsigned char* msg, unsigned long msgLen, const ECCPUBLICKEYBLOB& key,
                                  unsigned char* out, int* outLen);
  // Z of the key alone (it does not change from message to message), and
  // the digest from a Z made before; always true.
  static void signerZ(const ECCPUBLICKEYBLOB& key, unsigned char z[32]);
  static bool getsm3DigestWithZ(const unsigned char* msg, unsigned long msgLen, const unsigned char z[32],
                                unsigned char* out, int* outLen);
};
