#include "dax_sm2.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "dax_sm3.h"
#include "dax_x509.h"
#include "keptbyoctets.h"
#include "osslptr.h"
#include "skfapi.h"
#include "sm2_curve.h"
#include "tracelog.h"

namespace {

// The SM2 recommended curve of GM/T 0003.5-2012.
const char kP[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
const char kA[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
const char kB[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
const char kGx[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
const char kN[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";


BnPtr fromHex(const char* hex) {
  BIGNUM* b = nullptr;
  if (BN_hex2bn(&b, hex) == 0) return nullptr;
  return BnPtr(b);
}

BnPtr fromBin(const unsigned char* data, int len) {
  if (len < 0 || (len > 0 && data == nullptr)) return nullptr;
  return BnPtr(BN_bin2bn(data, len, nullptr));
}

// The curve from its parameters. Verification multiplies the base point on
// every call, so a table of its multiples is made with it: the curve is
// built once per process and the table pays for itself from the first few
// calls. Without the table (it could not be made) the curve is still right.
EcGroupPtr makeGroup() {
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr p = fromHex(kP), a = fromHex(kA), b = fromHex(kB), gx = fromHex(kGx), n = fromHex(kN);
  BnPtr one(BN_new());
  if (!ctx || !p || !a || !b || !gx || !n || !one || !BN_one(one.get())) return nullptr;
  EcGroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
  if (!group) return nullptr;
  EcPointPtr g(EC_POINT_new(group.get()));
  // The base point is the one with x = Gx and an even y.
  if (!g || !EC_POINT_set_compressed_coordinates(group.get(), g.get(), gx.get(), 0, ctx.get()) ||
      !EC_GROUP_set_generator(group.get(), g.get(), n.get(), one.get()))
    return nullptr;
  EC_GROUP_precompute_mult(group.get(), ctx.get());
  return group;
}

// Owns the shared curve; freed when the plug-in is unloaded.
struct SharedCurve {
  std::atomic<EC_GROUP*> group{nullptr};
  ~SharedCurve() { EC_GROUP_free(group.exchange(nullptr)); }
};
SharedCurve gCurve;

// x1 of R = [s]G + [t]P, checked against r without making R affine. With R
// in Jacobian form (X, Y, Z), x1 = X / Z^2 mod p; (e + x1) mod n equals r
// exactly when x1 is c = (r - e) mod n or, since x1 < p < 2n, c + n. Each
// candidate below p is tested as X == candidate * Z^2 mod p, which spares
// a field inversion (some 4 % of a verification) and gives the same
// answer. 1 valid, 0 not valid, -1 cannot be evaluated.
int matchesWithoutInversion(const EC_GROUP* group, const EC_POINT* point, const BIGNUM* e, const BIGNUM* r,
                            const BIGNUM* n, BN_CTX* ctx) {
  const BIGNUM* p = EC_GROUP_get0_field(group);
  BnPtr x(BN_new()), z(BN_new()), z2(BN_new()), c(BN_new()), rhs(BN_new());
  if (p == nullptr || !x || !z || !z2 || !c || !rhs) return -1;
  if (!EC_POINT_get_Jprojective_coordinates_GFp(group, point, x.get(), nullptr, z.get(), ctx) || BN_is_zero(z.get()) ||
      !BN_mod_sqr(z2.get(), z.get(), p, ctx) || !BN_mod_sub(c.get(), r, e, n, ctx))
    return -1;
  for (int round = 0; round < 2 && BN_cmp(c.get(), p) < 0; ++round) {
    if (!BN_mod_mul(rhs.get(), c.get(), z2.get(), p, ctx)) return -1;
    if (BN_cmp(rhs.get(), x.get()) == 0) return 1;
    if (!BN_add(c.get(), c.get(), n)) return -1;
  }
  return 0;
}

// The check proper on a curve and a public point of it: 1 valid, 0 not
// valid, -1 cannot be evaluated.
int verifyOnCurve(const EC_GROUP* group, const EC_POINT* pub, const unsigned char* digest, int digestLen,
                  const BIGNUM* r, const BIGNUM* s, BN_CTX* ctx) {
  const BIGNUM* n = EC_GROUP_get0_order(group);
  if (n == nullptr || BN_is_zero(n)) return -1;

  if (BN_is_zero(r) || BN_is_negative(r) || BN_cmp(r, n) >= 0) return 0;
  if (BN_is_zero(s) || BN_is_negative(s) || BN_cmp(s, n) >= 0) return 0;

  BnPtr t(BN_new()), x1(BN_new()), e(nullptr), rr(BN_new());
  if (!t || !x1 || !rr) return -1;
  if (!BN_mod_add(t.get(), r, s, n, ctx)) return -1;
  if (BN_is_zero(t.get())) return 0;

  EcPointPtr point(EC_POINT_new(group));
  if (!point || !EC_POINT_mul(group, point.get(), s, pub, t.get(), ctx)) return -1;
  if (EC_POINT_is_at_infinity(group, point.get())) return -1;

  // e from at most as many leading octets as the order has.
  const int orderBits = BN_num_bits(n);
  const int orderBytes = (orderBits + 7) / 8;
  const int used = digestLen < orderBytes ? digestLen : orderBytes;
  e = fromBin(digest, used);
  if (!e) return -1;
  if (used * 8 > orderBits && !BN_rshift(e.get(), e.get(), used * 8 - orderBits)) return -1;

  // Our own prime curve takes the shortcut; a caller's key may be on any.
  if (group == gCurve.group.load(std::memory_order_acquire))
    return matchesWithoutInversion(group, point.get(), e.get(), r, n, ctx);
  if (!EC_POINT_get_affine_coordinates(group, point.get(), x1.get(), nullptr, ctx)) return -1;
  if (!BN_mod_add(rr.get(), e.get(), x1.get(), n, ctx)) return -1;
  return BN_cmp(rr.get(), r) == 0 ? 1 : 0;
}

// A 64-octet r||s widened into the 128-octet blob layout.
void widen(const unsigned char* sig64, unsigned char blob[128]) {
  std::memset(blob, 0, 128);
  std::memcpy(blob + 32, sig64, 32);
  std::memcpy(blob + 96, sig64 + 32, 32);
}

// One INTEGER of a strict DER signature at `p` (at most `end`), its value
// right-aligned into out[0..32); the position after it, null when it is not
// a minimal, non-negative INTEGER of at most 32 value octets in short form
// (a signature is at most 72 octets, so no length needs the long form).
const unsigned char* derInteger(const unsigned char* p, const unsigned char* end, unsigned char out[32]) {
  if (end - p < 3 || p[0] != 0x02 || p[1] == 0 || p[1] >= 0x80 || p[1] > end - p - 2) return nullptr;
  size_t len = p[1];
  const unsigned char* v = p + 2;
  if (v[0] & 0x80) return nullptr;                             // negative
  if (len > 1 && v[0] == 0 && !(v[1] & 0x80)) return nullptr;  // a needless zero octet
  const unsigned char* next = v + len;
  if (len > 1 && v[0] == 0) {
    ++v;
    --len;
  }
  if (len > 32) return nullptr;
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - len, v, len);
  return next;
}

// SEQUENCE { r INTEGER, s INTEGER } in strict DER, walked by hand: OpenSSL's
// decoder and re-encoder (which the strict check needed) cost some twenty
// allocations a call, about 5 % of a verification.
bool fromDer(const unsigned char* sig, unsigned long sigLen, unsigned char blob[128]) {
  if (sig == nullptr || sigLen < 8 || sigLen > 72) return false;
  if (sig[0] != 0x30 || sig[1] != sigLen - 2) return false;
  std::memset(blob, 0, 128);
  const unsigned char* end = sig + sigLen;
  const unsigned char* p = derInteger(sig + 2, end, blob + 32);
  if (p != nullptr) p = derInteger(p, end, blob + 96);
  return p == end;
}

bool verifyBlob(const unsigned char* digest, unsigned long digestLen, const ECCPUBLICKEYBLOB& key,
                const unsigned char blob[128]) {
  return mySM2::SM2_verify_signature(digest, static_cast<int>(digestLen), key.XCoordinate, 64, key.YCoordinate, 64,
                                     blob, 64, blob + 64, 64) == 0;
}

// Octets and a length as the interface passes them: no negative length, no
// null pointer with octets behind it.
bool validInput(const unsigned char* data, int len) { return len >= 0 && (len == 0 || data != nullptr); }

// The check with OpenSSL's arithmetic on the shared curve: 0 valid, -1 not.
int verifyWithOpenSsl(const unsigned char* digest, int digestLen, const unsigned char* x, int xLen,
                      const unsigned char* y, int yLen, const unsigned char* r, int rLen, const unsigned char* s,
                      int sLen) {
  OpenSslErrorMark keepErrors;
  const EC_GROUP* group = mySM2::curve();
  if (group == nullptr) return -1;
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return -1;

  BnPtr bx = fromBin(x, xLen), by = fromBin(y, yLen);
  if (!bx || !by) return -1;
  EcPointPtr pub(EC_POINT_new(group));
  // Refuses a point that is not on the curve.
  if (!pub || !EC_POINT_set_affine_coordinates(group, pub.get(), bx.get(), by.get(), ctx.get())) return -1;

  BnPtr br = fromBin(r, rLen), bs = fromBin(s, sLen);
  if (!br || !bs) return -1;
  return verifyOnCurve(group, pub.get(), digest, digestLen, br.get(), bs.get(), ctx.get()) == 1 ? 0 : -1;
}

// The signature value in each form it may take: r||s in 64 octets (tried
// as such first), the 128-octet blob, or DER SEQUENCE { r, s } as signatures
// from other signers carry it. `check` takes the 128-octet blob layout.
template <typename Check>
bool checkForms(const unsigned char* sig, unsigned long sigLen, Check check) {
  unsigned char blob[128];
  if (sigLen == 64) {
    widen(sig, blob);
    if (check(blob)) return true;
  } else if (sigLen == 128) {
    return check(sig);
  }
  if (!fromDer(sig, sigLen, blob)) return false;
  return check(blob);
}

// What verification keeps of a signer's certificate between calls: its
// public key decoded, with the key's window table, and Z. A reader checks
// the seals of a document, and the documents of a signer, one after the
// other, and the same certificate comes again and again; decoding it, Z and
// the table would otherwise be paid on every call.
struct KnownKey {
  unsigned char keyValue[65];       // the subject public key value, for its trace
  unsigned char z[32];
  int decoded = 0;                  // sm2curve::decodePublicKey's result (1 or 0)
  sm2curve::PublicKey point;

  // The traces that taking the key from the certificate writes, with the
  // same contents (dax_x509::getPublicStructFromCert).
  void traceAsExtracted(const unsigned char* der, unsigned long len) const {
    ::writeLog("/tmp/zamlog/getPublicStructFromCert_1", der, len);
    ::writeLog("/tmp/zamlog/getPublicStructFromCert_2", nullptr, 0);
    ::writeLog("/tmp/zamlog/getPublicStructFromCert_2_1", keyValue, sizeof keyValue);
    ::writeLog("/tmp/zamlog/getPublicStructFromCert_5", nullptr, 0);
  }
};

// The known keys of this process: at most 32 certificates.
KeptByOctets<KnownKey, 32> gKnownKeys;

// Keeps the key just taken from `cert` (its blob and its 65 octets as the
// certificate holds them); null when it is not kept.
std::shared_ptr<const KnownKey> keepKey(const unsigned char* cert, unsigned long certLen, const ECCPUBLICKEYBLOB& blob,
                                        const unsigned char keyValue[65]) {
  if (!gKnownKeys.fits(cert, certLen)) return nullptr;
  auto k = std::make_shared<KnownKey>();
  std::memcpy(k->keyValue, keyValue, sizeof k->keyValue);
  mySM3::signerZ(blob, k->z);
  k->decoded = sm2curve::decodePublicKey(blob.XCoordinate, 64, blob.YCoordinate, 64, &k->point);
  if (k->decoded < 0) return nullptr;  // cannot happen: 32 significant octets at most
  if (!gKnownKeys.keep(cert, certLen, k)) return nullptr;
  return k;
}

}  // namespace

const EC_GROUP* mySM2::curve() {
  OpenSslErrorMark keepErrors;
  EC_GROUP* group = gCurve.group.load(std::memory_order_acquire);
  if (group != nullptr) return group;
  EcGroupPtr made = makeGroup();
  if (!made) return nullptr;
  // Two first calls at once both build it; one keeps its curve.
  if (gCurve.group.compare_exchange_strong(group, made.get(), std::memory_order_acq_rel)) return made.release();
  return group;
}

bool mySM2::verifySM2Signature(const unsigned char* digest, unsigned long digestLen, const unsigned char* cert,
                               unsigned long certLen, const unsigned char* sig, unsigned long sigLen) {
  if (digest == nullptr && digestLen > 0) return false;
  OpenSslErrorMark keepErrors;
  ECCPUBLICKEYBLOB key;
  if (!dax_x509::getPublicStructFromCert(cert, certLen, &key)) return false;
  return verifySM2SignatureWithKey(digest, digestLen, key, sig, sigLen);
}

bool mySM2::verifySM2SignatureWithKey(const unsigned char* digest, unsigned long digestLen,
                                      const ECCPUBLICKEYBLOB& key, const unsigned char* sig, unsigned long sigLen) {
  if ((digest == nullptr && digestLen > 0) || sig == nullptr) return false;
  OpenSslErrorMark keepErrors;
  return checkForms(sig, sigLen, [&](const unsigned char blob[128]) { return verifyBlob(digest, digestLen, key, blob); });
}

bool mySM2::verifyMessage(const unsigned char* msg, unsigned long msgLen, const unsigned char* cert,
                          unsigned long certLen, const unsigned char* sig, unsigned long sigLen) {
  OpenSslErrorMark keepErrors;
  std::shared_ptr<const KnownKey> known = gKnownKeys.find(cert, certLen);
  ECCPUBLICKEYBLOB key;
  if (known) {
    known->traceAsExtracted(cert, certLen);
  } else {
    unsigned char keyValue[65];
    if (!dax_x509::getPublicStructFromCert(cert, certLen, &key, keyValue)) return false;
    known = keepKey(cert, certLen, key, keyValue);
  }
  unsigned char e[32];
  int eLen = 0;
  if (!known) {
    // Not kept (too large, or its key octets could not be located).
    if (!mySM3::getsm3DigestWithKey(msg, msgLen, key, e, &eLen)) return false;
    return verifySM2SignatureWithKey(e, static_cast<unsigned long>(eLen), key, sig, sigLen);
  }
  if (!mySM3::getsm3DigestWithZ(msg, msgLen, known->z, e, &eLen) || sig == nullptr) return false;
  if (known->decoded == 0) return false;  // not a point of the curve
  return checkForms(sig, sigLen, [&](const unsigned char blob[128]) {
    return sm2curve::verify(known->point, e, 32, blob, 64, blob + 64, 64) == 1;
  });
}

int mySM2::SM2_verify_signature(const unsigned char* digest, int digestLen, const unsigned char* x, int xLen,
                                const unsigned char* y, int yLen, const unsigned char* r, int rLen,
                                const unsigned char* s, int sLen) {
  if (digestLen < 0 || (digestLen > 0 && digest == nullptr)) return -1;
  if (!validInput(x, xLen) || !validInput(y, yLen) || !validInput(r, rLen) || !validInput(s, sLen)) return -1;
  // Our own arithmetic for the curve; a coordinate longer than 32 octets
  // (never one from a certificate) goes to OpenSSL, which reduces it.
  sm2curve::PublicKey key;
  const int decoded = sm2curve::decodePublicKey(x, static_cast<size_t>(xLen), y, static_cast<size_t>(yLen), &key);
  if (decoded == 0) return -1;
  if (decoded > 0)
    return sm2curve::verify(key, digest, static_cast<size_t>(digestLen), r, static_cast<size_t>(rLen), s,
                            static_cast<size_t>(sLen)) == 1
               ? 0
               : -1;
  return verifyWithOpenSsl(digest, digestLen, x, xLen, y, yLen, r, rLen, s, sLen);
}

bool mySM2::signatureFromDer(const unsigned char* sig, unsigned long sigLen, unsigned char blob[128]) {
  return fromDer(sig, sigLen, blob);
}

int mySM2::sm2_do_verify(const unsigned char* digest, int digestLen, const BIGNUM* r, const BIGNUM* s,
                         EC_KEY* key) {
  if (key == nullptr || r == nullptr || s == nullptr || digestLen < 0 || (digestLen > 0 && digest == nullptr))
    return -1;
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  if (group == nullptr || pub == nullptr) return -1;
  OpenSslErrorMark keepErrors;
  BnCtxPtr ctx(BN_CTX_new());
  if (!ctx) return -1;
  return verifyOnCurve(group, pub, digest, digestLen, r, s, ctx.get());
}
