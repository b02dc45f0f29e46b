// SM2 signature verification on the recommended curve of GM/T 0003.5-2012
// with arithmetic of its own: 64-bit limbs, Montgomery multiplication whose
// reduction uses the special form of the prime, Jacobian coordinates, and
// scalars cut into four 64-bit pieces, each with its table of odd multiples
// (of G a constant of the source, of the public key made when it is
// decoded), so that a verification needs 64 doublings. OpenSSL's generic point code takes
// about nine times as long.
//
// Verification handles public values only (key, digest, signature), so the
// code here runs in variable time; it must never be used with a secret.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sm2curve {

// A field element mod p in Montgomery form, four little-endian 64-bit limbs:
// a value below 2^256, not always below p (the code compares values only
// once they are brought below p).
struct Fe {
  uint64_t v[4];
};
struct AffinePoint {
  Fe x, y;
};

// Scalars are cut into kParts pieces of kPartBits bits; each piece has its
// own table, of the odd multiples of 2^(kPartBits i) times the point, so a
// scalar multiplication needs kPartBits doublings instead of 256.
constexpr int kParts = 4;
constexpr int kPartBits = 256 / kParts;

// Window width of the public key's signed digits and the number of odd
// multiples (Q, 3Q, ..., 15Q) that each piece needs.
constexpr int kKeyWindow = 5;
constexpr int kKeyTable = 1 << (kKeyWindow - 2);

// A public key ready for verification: for each piece i, the odd multiples
// of 2^(kPartBits i) P in affine form. Making it costs about two
// verifications; a caller that sees a key again should keep it.
struct PublicKey {
  AffinePoint odd[kParts][kKeyTable];
};

// Decodes the affine coordinates x and y (unsigned big-endian, leading zero
// octets allowed). A coordinate of p or more is taken mod p, as OpenSSL
// takes it. 1 decoded; 0 not a point of the curve; -1 a coordinate of more
// than 32 significant octets, which is left to the caller.
int decodePublicKey(const unsigned char* x, size_t xLen, const unsigned char* y, size_t yLen, PublicKey* key);

// The check of GM/T 0003.2 over a caller-given digest: e from at most its
// first 32 octets; r and s unsigned big-endian of any length. 1 valid; 0 not
// valid (r or s not in [1, n-1], r + s = n, or R != r); -1 when
// [s]G + [t]P is the point at infinity, as OpenSSL reports it.
int verify(const PublicKey& key, const unsigned char* e, size_t eLen, const unsigned char* r, size_t rLen,
           const unsigned char* s, size_t sLen);

}  // namespace sm2curve
