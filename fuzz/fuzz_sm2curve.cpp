// Our SM2 arithmetic against OpenSSL's on the same values; any difference
// aborts. The first octet chooses how the rest is read:
// - even: x, y, r, s (32 octets each) and the digest (the rest), as given;
//   nearly always a point off the curve or a signature out of range;
// - odd: a private scalar k, then s and t (32 octets each): a signature
//   valid by construction on P = [k]G (r = t - s, e = r - x([s]G + [t]P)),
//   whose e || r || s the remaining octets then change (pairs of position
//   and XOR mask), so that valid, invalid and edge values all come up.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dax_sm2.h"
#include "osslptr.h"

namespace {

bool toBytes(const BIGNUM* v, unsigned char out[32]) { return BN_bn2binpad(v, out, 32) == 32; }

// OpenSSL's verdict: 1 valid, 0 not, -1 cannot be evaluated, -2 point refused.
int opensslVerdict(const EC_GROUP* g, const unsigned char* x, const unsigned char* y, const unsigned char* e,
                   size_t eLen, const unsigned char* r, const unsigned char* s) {
  BnPtr bx(BN_bin2bn(x, 32, nullptr)), by(BN_bin2bn(y, 32, nullptr));
  BnPtr br(BN_bin2bn(r, 32, nullptr)), bs(BN_bin2bn(s, 32, nullptr));
  OpenSslPtr<EC_POINT, EC_POINT_free> pub(EC_POINT_new(g));
  OpenSslPtr<EC_KEY, EC_KEY_free> key(EC_KEY_new());
  if (!bx || !by || !br || !bs || !pub || !key) abort();
  if (EC_POINT_set_affine_coordinates(g, pub.get(), bx.get(), by.get(), nullptr) != 1) return -2;
  if (EC_KEY_set_group(key.get(), g) != 1 || EC_KEY_set_public_key(key.get(), pub.get()) != 1) abort();
  return mySM2::sm2_do_verify(e, static_cast<int>(eLen), br.get(), bs.get(), key.get());
}

void compare(const EC_GROUP* g, const unsigned char* x, const unsigned char* y, const unsigned char* e, size_t eLen,
             const unsigned char* r, const unsigned char* s) {
  const int ours = mySM2::SM2_verify_signature(e, static_cast<int>(eLen), x, 32, y, 32, r, 32, s, 32);
  const int theirs = opensslVerdict(g, x, y, e, eLen, r, s);
  if ((ours == 0) != (theirs == 1)) abort();
}

// A valid signature on [k]G from k, s and t; false when a value is unusable.
bool construct(const EC_GROUP* g, const uint8_t* in, unsigned char x[32], unsigned char y[32], unsigned char ers[96]) {
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr k(BN_bin2bn(in, 32, nullptr)), s(BN_bin2bn(in + 32, 32, nullptr)), t(BN_bin2bn(in + 64, 32, nullptr));
  BnPtr r(BN_new()), px(BN_new()), py(BN_new()), xr(BN_new()), e(BN_new());
  OpenSslPtr<EC_POINT, EC_POINT_free> P(EC_POINT_new(g)), R(EC_POINT_new(g));
  if (!ctx || !k || !s || !t || !r || !px || !py || !xr || !e || !P || !R) abort();
  const BIGNUM* n = EC_GROUP_get0_order(g);
  if (BN_nnmod(k.get(), k.get(), n, ctx.get()) != 1 || BN_nnmod(s.get(), s.get(), n, ctx.get()) != 1 ||
      BN_nnmod(t.get(), t.get(), n, ctx.get()) != 1 || BN_is_zero(k.get()))
    return false;
  if (BN_mod_sub(r.get(), t.get(), s.get(), n, ctx.get()) != 1 ||
      EC_POINT_mul(g, P.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(g, P.get(), px.get(), py.get(), ctx.get()) != 1 ||
      EC_POINT_mul(g, R.get(), s.get(), P.get(), t.get(), ctx.get()) != 1)
    return false;
  if (EC_POINT_is_at_infinity(g, R.get())) {
    BN_zero(xr.get());
  } else if (EC_POINT_get_affine_coordinates(g, R.get(), xr.get(), nullptr, ctx.get()) != 1) {
    return false;
  }
  if (BN_mod_sub(e.get(), r.get(), xr.get(), n, ctx.get()) != 1) return false;
  return toBytes(px.get(), x) && toBytes(py.get(), y) && toBytes(e.get(), ers) && toBytes(r.get(), ers + 32) &&
         toBytes(s.get(), ers + 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const EC_GROUP* g = mySM2::curve();
  if (g == nullptr) abort();
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 1) == 0) {
    if (size < 128) return 0;
    compare(g, data, data + 32, data + 128, size - 128, data + 64, data + 96);
  } else {
    if (size < 96) return 0;
    unsigned char x[32], y[32], ers[96];
    if (construct(g, data, x, y, ers)) {
      for (size_t i = 96; i + 1 < size; i += 2) ers[data[i] % 96] ^= data[i + 1];
      compare(g, x, y, ers, 32, ers + 32, ers + 64);
    }
  }
  ERR_clear_error();
  return 0;
}
