// The field arithmetic of the curve code against OpenSSL's BIGNUM, on the
// values where lazy reduction can go wrong: field elements may lie anywhere
// below 2^256 (p itself, p + 1, 2^256 - 1 stand for 0, 1 and c - 1), and the
// second folds of add, sub and mulSmall are taken only for such edge
// values. And the constant table of G's multiples against OpenSSL's point
// arithmetic. Includes the source itself to reach its internal functions;
// built native and portable as the curve test is.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <vector>

#include "osslptr.h"
#include "sm2_curve.cpp"

namespace {

using sm2curve::Fe;

BnPtr toBn(const Fe& a) {
  unsigned char be[32];
  for (int i = 0; i < 32; ++i) be[i] = static_cast<unsigned char>(a.v[3 - i / 8] >> (56 - 8 * (i % 8)));
  return BnPtr(BN_bin2bn(be, 32, nullptr));
}

Fe limbs(uint64_t a3, uint64_t a2, uint64_t a1, uint64_t a0) { return Fe{{a0, a1, a2, a3}}; }

// Values below 2^256 around 0, p, c = 2^256 - p and 2^256, and random ones.
std::vector<Fe> values() {
  const uint64_t m = ~uint64_t{0};
  std::vector<Fe> v = {
      limbs(0, 0, 0, 0),
      limbs(0, 0, 0, 1),
      limbs(0, 0, 0, 2),
      limbs(0xFFFFFFFEFFFFFFFFull, m, 0xFFFFFFFF00000000ull, m - 1),  // p - 1
      limbs(0xFFFFFFFEFFFFFFFFull, m, 0xFFFFFFFF00000000ull, m),      // p
      limbs(0xFFFFFFFEFFFFFFFFull, m, 0xFFFFFFFF00000001ull, 0),      // p + 1
      limbs(0xFFFFFFFEFFFFFFFFull, m, 0xFFFFFFFF00000001ull, 0x1234), // p + small
      limbs(m, m, m, m),                                              // 2^256 - 1
      limbs(m, m, m, m - 1),
      limbs(0x100000000ull, 0, 0xFFFFFFFFull, 0),  // c - 1
      limbs(0x100000000ull, 0, 0xFFFFFFFFull, 1),  // c
      limbs(0x100000000ull, 0, 0xFFFFFFFFull, 2),  // c + 1
      limbs(0x8000000000000000ull, 0, 0, 0),
      limbs(0x7FFFFFFF7FFFFFFFull, m, 0xFFFFFFFF80000000ull, 0x7FFFFFFFFFFFFFFFull),  // (p - 1) / 2
      limbs(0x0000000100000000ull, 0, 0, 0),
  };
  for (int i = 0; i < 12; ++i) {
    Fe r;
    RAND_bytes(reinterpret_cast<unsigned char*>(r.v), sizeof r.v);
    v.push_back(r);
  }
  return v;
}

class Field : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctx && p && rinv);
    ASSERT_TRUE(BN_hex2bn(&praw, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF"));
    p.reset(praw);
    BnPtr r(BN_new());
    ASSERT_TRUE(BN_lshift(r.get(), BN_value_one(), 256));
    ASSERT_TRUE(BN_mod_inverse(rinv.get(), r.get(), p.get(), ctx.get()));
  }
  // out mod p (and out below 2^256, which its four limbs make sure of)
  // equals the expected value mod p.
  void expectSame(const Fe& out, const BIGNUM* expected) {
    BnPtr got = toBn(out), want(BN_new());
    ASSERT_TRUE(got && want);
    ASSERT_TRUE(BN_nnmod(got.get(), got.get(), p.get(), ctx.get()));
    ASSERT_TRUE(BN_nnmod(want.get(), expected, p.get(), ctx.get()));
    EXPECT_EQ(BN_cmp(got.get(), want.get()), 0);
  }

  BnCtxPtr ctx{BN_CTX_new()};
  BIGNUM* praw = nullptr;
  BnPtr p{BN_new()}, rinv{BN_new()};
};

TEST_F(Field, OperationsOnLazyValuesAgreeWithBignum) {
  const std::vector<Fe> v = values();
  for (size_t i = 0; i < v.size(); ++i) {
    const BnPtr a = toBn(v[i]);
    Fe out;
    BnPtr want(BN_new());
    SCOPED_TRACE(i);
    sm2curve::sqr(out, v[i]);
    ASSERT_TRUE(BN_mod_mul(want.get(), a.get(), a.get(), p.get(), ctx.get()) &&
                BN_mod_mul(want.get(), want.get(), rinv.get(), p.get(), ctx.get()));
    expectSame(out, want.get());
    for (uint64_t k : {2, 3, 4, 8}) {
      sm2curve::mulSmall(out, v[i], k);
      ASSERT_TRUE(BN_copy(want.get(), a.get()) && BN_mul_word(want.get(), k));
      expectSame(out, want.get());
    }
    EXPECT_EQ(sm2curve::feIsZero(v[i]), BN_is_zero(a.get()) || BN_cmp(a.get(), p.get()) == 0);
    for (size_t j = 0; j < v.size(); ++j) {
      SCOPED_TRACE(j);
      const BnPtr b = toBn(v[j]);
      sm2curve::mul(out, v[i], v[j]);
      ASSERT_TRUE(BN_mod_mul(want.get(), a.get(), b.get(), p.get(), ctx.get()) &&
                  BN_mod_mul(want.get(), want.get(), rinv.get(), p.get(), ctx.get()));
      expectSame(out, want.get());
      sm2curve::add(out, v[i], v[j]);
      ASSERT_TRUE(BN_add(want.get(), a.get(), b.get()));
      expectSame(out, want.get());
      sm2curve::sub(out, v[i], v[j]);
      ASSERT_TRUE(BN_sub(want.get(), a.get(), b.get()));
      expectSame(out, want.get());
      BnPtr am(BN_new()), bm(BN_new());
      ASSERT_TRUE(BN_nnmod(am.get(), a.get(), p.get(), ctx.get()) && BN_nnmod(bm.get(), b.get(), p.get(), ctx.get()));
      EXPECT_EQ(sm2curve::feEqual(v[i], v[j]), BN_cmp(am.get(), bm.get()) == 0);
    }
  }
}

// Each entry of the base point's table is (2m+1) 2^(64 i) G as OpenSSL's
// SM2 curve computes it, in Montgomery form (x 2^256 mod p).
TEST_F(Field, BaseTableHoldsOpenSslsMultiplesOfG) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
  EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  ASSERT_TRUE(group && point);
  BnPtr r(BN_new()), k(BN_new()), x(BN_new()), y(BN_new()), want(BN_new());
  ASSERT_TRUE(r && k && x && y && want && BN_lshift(r.get(), BN_value_one(), 256));
  for (int i = 0; i < sm2curve::kParts; ++i) {
    for (int m = 0; m < sm2curve::kBaseTable; ++m) {
      SCOPED_TRACE(testing::Message() << "piece " << i << ", " << 2 * m + 1 << " times");
      ASSERT_TRUE(BN_set_word(k.get(), static_cast<BN_ULONG>(2 * m + 1)) &&
                  BN_lshift(k.get(), k.get(), sm2curve::kPartBits * i));
      ASSERT_TRUE(EC_POINT_mul(group.get(), point.get(), k.get(), nullptr, nullptr, ctx.get()) &&
                  EC_POINT_get_affine_coordinates(group.get(), point.get(), x.get(), y.get(), ctx.get()));
      const sm2curve::AffinePoint& entry = sm2curve::kBaseOdd[i][m];
      ASSERT_TRUE(BN_mod_mul(want.get(), x.get(), r.get(), p.get(), ctx.get()));
      expectSame(entry.x, want.get());
      ASSERT_TRUE(BN_mod_mul(want.get(), y.get(), r.get(), p.get(), ctx.get()));
      expectSame(entry.y, want.get());
    }
  }
}

}  // namespace
