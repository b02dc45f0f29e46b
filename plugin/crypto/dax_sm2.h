// SM2 signature verification (GM/T 0003.2-2012) over a caller-given digest.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "skfapi.h"

class mySM2 {
 public:
  // True when `sig` is a valid SM2 signature of `digest` under the public key
  // of `cert`. The signature is r||s in 64 octets, the 128-octet blob layout
  // (r and s right-aligned in 64-octet fields), or DER SEQUENCE { r, s }.
  static bool verifySM2Signature(const unsigned char* digest, unsigned long digestLen, const unsigned char* cert,
                                 unsigned long certLen, const unsigned char* sig, unsigned long sigLen);
  // The same with the public key already taken from the certificate
  // (dax_x509::getPublicStructFromCert).
  static bool verifySM2SignatureWithKey(const unsigned char* digest, unsigned long digestLen,
                                        const ECCPUBLICKEYBLOB& key, const unsigned char* sig, unsigned long sigLen);
  // The signer-bound SM3 digest of `msg` (mySM3::getsm3Digest) and the check
  // of `sig` over it, with the key taken from `cert` once. What the
  // certificate gives (its key decoded for the curve arithmetic, Z) is kept
  // for the process, for a bounded number of certificates; the traces are
  // written as if it were taken anew.
  static bool verifyMessage(const unsigned char* msg, unsigned long msgLen, const unsigned char* cert,
                            unsigned long certLen, const unsigned char* sig, unsigned long sigLen);
  // 0 valid; -1 not valid or cannot be evaluated. All values unsigned big-endian.
  // The curve arithmetic is our own (sm2_curve.h); OpenSSL's takes only a
  // coordinate of more than 32 significant octets.
  static int SM2_verify_signature(const unsigned char* digest, int digestLen, const unsigned char* x, int xLen,
                                  const unsigned char* y, int yLen, const unsigned char* r, int rLen,
                                  const unsigned char* s, int sLen);
  // 1 valid; 0 not valid; -1 cannot be evaluated.
  static int sm2_do_verify(const unsigned char* digest, int digestLen, const BIGNUM* r, const BIGNUM* s,
                           EC_KEY* key);
  // DER SEQUENCE { r INTEGER, s INTEGER } in strict DER (exactly the octets
  // that re-encoding gives, nothing after it), r and s non-negative and of at
  // most 32 value octets, into the 128-octet blob layout. False otherwise.
  static bool signatureFromDer(const unsigned char* sig, unsigned long sigLen, unsigned char blob[128]);
  // The SM2 recommended curve of GM/T 0003.5-2012, built on first use and
  // then shared by every call and thread (read only); null only when it
  // could not be built, and then the next call tries again.
  static const EC_GROUP* curve();
};
