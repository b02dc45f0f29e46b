// Our curve arithmetic against OpenSSL's on the same inputs: many random
// keys and digests, tampered signatures, and the values where the two could
// part: r or s out of range, r + s = n, a sum at infinity, points off the
// curve, coordinates of p or more. OpenSSL answers twice: its own SM2
// verification (EVP) and its elliptic-curve arithmetic under our check
// (mySM2::sm2_do_verify).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "dax_sm2.h"
#include "sm2_curve.h"
#include "support.h"

using support::Bytes;

// OpenSSL's own SM2 verification of r||s over the digest e (sm2_test.cpp).
bool opensslVerifies(const Bytes& point65, const Bytes& e, const Bytes& rs);

namespace {

const char kOrderHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
const char kPrimeHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";

BnPtr bn(const Bytes& v) { return BnPtr(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }
Bytes bytes32(const BIGNUM* v) {
  Bytes out(32, 0);
  EXPECT_EQ(BN_bn2binpad(v, out.data(), 32), 32);
  return out;
}
Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// One case through all three: ours, OpenSSL's point arithmetic, and (for
// coordinates below p, which is all EVP takes) OpenSSL's SM2.
struct Verdicts {
  int ours;       // SM2_verify_signature: 0 valid, -1 not
  int arithmetic; // sm2_do_verify on OpenSSL's point: 1, 0 or -1; -2 point refused
};

Verdicts judge(const Bytes& x, const Bytes& y, const Bytes& e, const Bytes& r, const Bytes& s) {
  Verdicts v{};
  v.ours = mySM2::SM2_verify_signature(e.data(), static_cast<int>(e.size()), x.data(), static_cast<int>(x.size()),
                                       y.data(), static_cast<int>(y.size()), r.data(), static_cast<int>(r.size()),
                                       s.data(), static_cast<int>(s.size()));
  const EC_GROUP* g = mySM2::curve();
  OpenSslPtr<EC_KEY, EC_KEY_free> key(EC_KEY_new());
  OpenSslPtr<EC_POINT, EC_POINT_free> pub(EC_POINT_new(g));
  BnPtr bx = bn(x), by = bn(y), br = bn(r), bs = bn(s);
  if (EC_POINT_set_affine_coordinates(g, pub.get(), bx.get(), by.get(), nullptr) != 1) {
    v.arithmetic = -2;
  } else {
    EXPECT_EQ(EC_KEY_set_group(key.get(), g), 1);
    EXPECT_EQ(EC_KEY_set_public_key(key.get(), pub.get()), 1);
    v.arithmetic = mySM2::sm2_do_verify(e.data(), static_cast<int>(e.size()), br.get(), bs.get(), key.get());
  }
  ERR_clear_error();
  return v;
}

// Ours agrees with OpenSSL's arithmetic and, for an ordinary key and a
// 32-octet digest, with OpenSSL's SM2; returns whether it was valid.
bool expectSame(const Bytes& point65, const Bytes& e, const Bytes& r, const Bytes& s) {
  const Bytes x(point65.begin() + 1, point65.begin() + 33), y(point65.begin() + 33, point65.end());
  const Verdicts v = judge(x, y, e, r, s);
  EXPECT_EQ(v.ours == 0, v.arithmetic == 1);
  if (e.size() == 32 && r.size() == 32 && s.size() == 32) {
    EXPECT_EQ(v.ours == 0, opensslVerifies(point65, e, cat(r, s)));
    ERR_clear_error();
  }
  return v.ours == 0;
}

TEST(Sm2Differential, RandomKeysDigestsAndTamperedSignatures) {
  std::mt19937 rng(20270102);
  int valid = 0, invalid = 0;
  for (int k = 0; k < 40; ++k) {
    testpki::PkeyPtr key = testpki::generateKey();
    const Bytes point = testpki::publicPoint(key.get());
    for (int m = 0; m < 10; ++m) {
      const Bytes e = random(32);
      const Bytes rs = testpki::signDigest(key.get(), e);
      ASSERT_EQ(rs.size(), 64u);
      const Bytes r(rs.begin(), rs.begin() + 32), s(rs.begin() + 32, rs.end());
      EXPECT_TRUE(expectSame(point, e, r, s)) << "key " << k << " message " << m;
      ++valid;
      // One flipped bit anywhere in e, r or s.
      Bytes all = cat(cat(e, r), s);
      all[rng() % 96] ^= static_cast<unsigned char>(1u << (rng() % 8));
      const Bytes e2(all.begin(), all.begin() + 32), r2(all.begin() + 32, all.begin() + 64),
          s2(all.begin() + 64, all.end());
      EXPECT_FALSE(expectSame(point, e2, r2, s2));
      // Values at random.
      EXPECT_FALSE(expectSame(point, e, random(32), random(32)));
      invalid += 2;
    }
  }
  EXPECT_EQ(valid, 400);
  EXPECT_EQ(invalid, 800);
}

// Digests of every length from 0 to 40 octets: a longer one is cut to 32,
// a shorter one used whole, by both.
TEST(Sm2Differential, DigestLengths) {
  testpki::PkeyPtr key = testpki::generateKey();
  const Bytes point = testpki::publicPoint(key.get());
  const Bytes x(point.begin() + 1, point.begin() + 33), y(point.begin() + 33, point.end());
  for (size_t len = 0; len <= 40; ++len) {
    SCOPED_TRACE(len);
    const Bytes e = random(len);
    Bytes used(32, 0);
    if (len >= 32) std::copy(e.begin(), e.begin() + 32, used.begin());
    else std::copy(e.begin(), e.end(), used.begin() + static_cast<long>(32 - len));
    const Bytes rs = testpki::signDigest(key.get(), used);
    const Bytes r(rs.begin(), rs.begin() + 32), s(rs.begin() + 32, rs.end());
    const Verdicts v = judge(x, y, e, r, s);
    EXPECT_EQ(v.ours, 0);
    EXPECT_EQ(v.arithmetic, 1);
  }
}

TEST(Sm2Differential, ValuesAtTheEdges) {
  testpki::PkeyPtr key = testpki::generateKey();
  const Bytes point = testpki::publicPoint(key.get());
  const Bytes e = random(32);
  const Bytes rs = testpki::signDigest(key.get(), e);
  const Bytes r(rs.begin(), rs.begin() + 32), s(rs.begin() + 32, rs.end());
  BnPtr n = bn(support::unhex(kOrderHex));
  BnPtr nMinusR(BN_new()), nPlus1(BN_dup(n.get())), nMinus1(BN_dup(n.get()));
  ASSERT_EQ(BN_sub(nMinusR.get(), n.get(), bn(r).get()), 1);
  ASSERT_EQ(BN_add_word(nPlus1.get(), 1), 1);
  ASSERT_EQ(BN_sub_word(nMinus1.get(), 1), 1);
  const Bytes zero(32, 0), ones(32, 0xFF), nb = bytes32(n.get());
  struct Case {
    const char* what;
    Bytes r, s;
  } cases[] = {
      {"r = 0", zero, s},          {"s = 0", r, zero},
      {"r = n", nb, s},            {"s = n", r, nb},
      {"r = n + 1", bytes32(nPlus1.get()), s}, {"s = n - 1", r, bytes32(nMinus1.get())},
      {"r all ones", ones, s},     {"s all ones", r, ones},
      {"r + s = n", r, bytes32(nMinusR.get())},
      {"r of 33 octets, leading zero", cat(Bytes{0}, r), s},
      {"r of 33 octets, no leading zero", cat(Bytes{1}, r), s},
      {"s empty", r, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool valid = expectSame(point, e, c.r, c.s);
    EXPECT_EQ(valid, std::string(c.what) == "r of 33 octets, leading zero") << "valid";
  }
}

// [s]G + [t]P at infinity: with P = [k]G, s + (r + s)k = 0 mod n when
// s = -rk / (1 + k). Ours and OpenSSL's arithmetic both say "cannot be
// evaluated" (and the signature is not valid).
TEST(Sm2Differential, SumAtInfinity) {
  const EC_GROUP* g = mySM2::curve();
  ASSERT_NE(g, nullptr);
  OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  const BIGNUM* n = EC_GROUP_get0_order(g);
  for (int trial = 0; trial < 4; ++trial) {
    BnPtr k(BN_new()), r(BN_new()), s(BN_new()), t(BN_new()), one(BN_new());
    ASSERT_EQ(BN_rand_range(k.get(), n), 1);
    ASSERT_EQ(BN_rand_range(r.get(), n), 1);
    ASSERT_EQ(BN_one(one.get()), 1);
    ASSERT_EQ(BN_mod_add(t.get(), k.get(), one.get(), n, ctx.get()), 1);
    BnPtr inv(BN_mod_inverse(nullptr, t.get(), n, ctx.get()));
    ASSERT_TRUE(inv);
    ASSERT_EQ(BN_mod_mul(s.get(), r.get(), k.get(), n, ctx.get()), 1);
    ASSERT_EQ(BN_mod_mul(s.get(), s.get(), inv.get(), n, ctx.get()), 1);
    ASSERT_EQ(BN_mod_sub(s.get(), n, s.get(), n, ctx.get()), 1);
    if (BN_is_zero(s.get()) || BN_is_zero(r.get())) continue;

    OpenSslPtr<EC_POINT, EC_POINT_free> P(EC_POINT_new(g));
    ASSERT_EQ(EC_POINT_mul(g, P.get(), k.get(), nullptr, nullptr, ctx.get()), 1);
    Bytes point(65);
    ASSERT_EQ(EC_POINT_point2oct(g, P.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, ctx.get()), 65u);
    const Bytes e = random(32), rb = bytes32(r.get()), sb = bytes32(s.get());
    const Bytes x(point.begin() + 1, point.begin() + 33), y(point.begin() + 33, point.end());
    const Verdicts v = judge(x, y, e, rb, sb);
    EXPECT_EQ(v.ours, -1);
    EXPECT_EQ(v.arithmetic, -1);
    sm2curve::PublicKey pk;
    ASSERT_EQ(sm2curve::decodePublicKey(x.data(), 32, y.data(), 32, &pk), 1);
    EXPECT_EQ(sm2curve::verify(pk, e.data(), 32, rb.data(), 32, sb.data(), 32), -1);
  }
}

// Points off the curve are refused by both; coordinates of p or more are
// taken mod p by both (OpenSSL's point setter reduces them).
TEST(Sm2Differential, PointsOffTheCurveAndCoordinatesAboveP) {
  const EC_GROUP* g = mySM2::curve();
  OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  const Bytes e = random(32), r = random(32), s = random(32);
  for (int i = 0; i < 20; ++i) {
    const Verdicts v = judge(random(32), random(32), e, r, s);
    EXPECT_EQ(v.ours, -1);
    EXPECT_EQ(v.arithmetic, -2);
  }
  const Bytes zero(32, 0);
  EXPECT_EQ(judge(zero, zero, e, r, s).ours, -1);

  // A point with a small x, so that x + p still fits 32 octets (any point
  // of the curve has order n; its discrete log is not needed).
  BnPtr x(BN_new()), y(BN_new());
  ASSERT_EQ(BN_set_word(x.get(), 1), 1);
  OpenSslPtr<EC_POINT, EC_POINT_free> P(EC_POINT_new(g));
  while (EC_POINT_set_compressed_coordinates(g, P.get(), x.get(), 0, ctx.get()) != 1) {
    ERR_clear_error();
    ASSERT_EQ(BN_add_word(x.get(), 1), 1);
  }
  ASSERT_EQ(EC_POINT_get_affine_coordinates(g, P.get(), x.get(), y.get(), ctx.get()), 1);
  BnPtr p = bn(support::unhex(kPrimeHex)), xp(BN_new());
  ASSERT_EQ(BN_add(xp.get(), x.get(), p.get()), 1);
  ASSERT_LE(BN_num_bytes(xp.get()), 32);
  const Bytes xb = bytes32(x.get()), xpb = bytes32(xp.get()), yb = bytes32(y.get());
  for (int i = 0; i < 4; ++i) {
    const Verdicts plain = judge(xb, yb, e, random(32), random(32));
    EXPECT_EQ(plain.ours == 0, plain.arithmetic == 1);
  }
  // A valid signature without the key: pick s and t, so r = t - s, and
  // take e = r - x([s]G + [t]P).
  const BIGNUM* n = EC_GROUP_get0_order(g);
  BnPtr sb(BN_new()), tb(BN_new()), rb(BN_new()), xr(BN_new()), eb(BN_new());
  ASSERT_EQ(BN_rand_range(sb.get(), n), 1);
  ASSERT_EQ(BN_rand_range(tb.get(), n), 1);
  ASSERT_EQ(BN_mod_sub(rb.get(), tb.get(), sb.get(), n, ctx.get()), 1);
  OpenSslPtr<EC_POINT, EC_POINT_free> R(EC_POINT_new(g));
  ASSERT_EQ(EC_POINT_mul(g, R.get(), sb.get(), P.get(), tb.get(), ctx.get()), 1);
  ASSERT_EQ(EC_POINT_get_affine_coordinates(g, R.get(), xr.get(), nullptr, ctx.get()), 1);
  ASSERT_EQ(BN_mod_sub(eb.get(), rb.get(), xr.get(), n, ctx.get()), 1);
  const Bytes ee = bytes32(eb.get()), rr = bytes32(rb.get()), ss = bytes32(sb.get());
  for (const Bytes& xs : {xb, xpb}) {
    const Verdicts v = judge(xs, yb, ee, rr, ss);
    EXPECT_EQ(v.ours, 0);
    EXPECT_EQ(v.arithmetic, 1);
  }
  // y + p does not fit 32 octets for this point, but 33 octets go to
  // OpenSSL's arithmetic and still agree.
  BnPtr yp(BN_new());
  ASSERT_EQ(BN_add(yp.get(), y.get(), p.get()), 1);
  Bytes ypb(33, 0);
  ASSERT_EQ(BN_bn2binpad(yp.get(), ypb.data(), 33), 33);
  const Verdicts wide = judge(xb, ypb, ee, rr, ss);
  EXPECT_EQ(wide.ours, 0);
  EXPECT_EQ(wide.arithmetic, 1);
  ERR_clear_error();
}

// What verification keeps per certificate: more signers than it keeps, from
// several threads at once, each message checked under its own certificate
// (valid) and under the next signer's (not valid), in the 64-octet and the
// DER form; a certificate kept and then replaced gives the same answers.
TEST(Sm2KnownKeys, ManySignersFromSeveralThreads) {
  struct Signer {
    testpki::PkeyPtr key;
    Bytes cert, msg, rs;
  };
  constexpr int kSigners = 40;  // more than are kept
  std::vector<Signer> signers(kSigners);
  for (int i = 0; i < kSigners; ++i) {
    Signer& x = signers[static_cast<size_t>(i)];
    x.key = testpki::generateKey();
    testpki::CertSpec spec;
    spec.commonName = "Signer " + std::to_string(i);
    x.cert = testpki::certDer(testpki::makeSelfSigned(x.key.get(), spec).get());
    x.msg = random(100 + static_cast<size_t>(i));
    x.rs = testpki::signMessage(x.key.get(), x.msg);
  }
  auto verifies = [](const Bytes& msg, const Bytes& cert, const Bytes& sig) {
    return mySM2::verifyMessage(msg.data(), msg.size(), cert.data(), cert.size(), sig.data(), sig.size());
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kSigners; ++i) {
          const Signer& me = signers[static_cast<size_t>((i * 7 + t) % kSigners)];
          const Signer& other = signers[static_cast<size_t>((i * 7 + t + 1) % kSigners)];
          if (!verifies(me.msg, me.cert, me.rs)) ++wrong;
          if (!verifies(me.msg, me.cert, testpki::rawToDer(me.rs))) ++wrong;
          if (verifies(me.msg, other.cert, me.rs)) ++wrong;
          Bytes bad = me.rs;
          bad[40] ^= 4;
          if (verifies(me.msg, me.cert, bad)) ++wrong;
        }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  ERR_clear_error();
}

// The signature's DER walk against OpenSSL's decoder and re-encoder (the
// octets must come back exactly), on mutations of signatures whose r and s
// have 31 to 33 value octets: flipped, replaced, inserted and removed octets.
bool opensslFromDer(const Bytes& der, unsigned char blob[128]) {
  if (der.size() < 8 || der.size() > 72) return false;
  const unsigned char* p = der.data();
  OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!sig || p != der.data() + der.size()) return false;
  unsigned char* again = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &again);
  const bool same = len == static_cast<int>(der.size()) && std::memcmp(again, der.data(), der.size()) == 0;
  OPENSSL_free(again);
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  if (!same || BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > 32 || BN_num_bytes(s) > 32) return false;
  std::memset(blob, 0, 128);
  return BN_bn2binpad(r, blob + 32, 32) == 32 && BN_bn2binpad(s, blob + 96, 32) == 32;
}

TEST(Sm2Differential, DerWalkAsOpensslDecodesIt) {
  std::mt19937 rng(19);
  std::vector<Bytes> seeds;
  // The first two octets of r and of s: 33, 32 and 31 value octets, and
  // short ones.
  const unsigned char heads[][2] = {{0x7F, 0x12}, {0x80, 0x00}, {0x00, 0xFF}, {0x00, 0x01}, {0x00, 0x00}};
  for (const auto& r : heads) {
    for (const auto& s : heads) {
      Bytes rv(32), sv(32);
      RAND_bytes(rv.data(), 32);
      RAND_bytes(sv.data(), 32);
      std::memcpy(rv.data(), r, 2);
      std::memcpy(sv.data(), s, 2);
      seeds.push_back(testpki::rawToDer(cat(rv, sv)));
      ASSERT_FALSE(seeds.back().empty());
    }
  }
  int accepted = 0;
  for (const Bytes& seed : seeds) {
    for (int round = 0; round < 400; ++round) {
      Bytes der = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits && !der.empty(); ++k) {
        const size_t at = rng() % der.size();
        switch (round == 0 ? 4 : rng() % 4) {
          case 0: der[at] ^= static_cast<unsigned char>(1u << (rng() % 8)); break;
          case 1: der[at] = static_cast<unsigned char>(rng()); break;
          case 2: der.insert(der.begin() + static_cast<long>(at), static_cast<unsigned char>(rng() % 3 == 0 ? 0 : rng())); break;
          case 3: der.erase(der.begin() + static_cast<long>(at)); break;
          default: break;  // the seed itself
        }
      }
      unsigned char ours[128], theirs[128];
      const bool a = mySM2::signatureFromDer(der.data(), der.size(), ours);
      const bool b = opensslFromDer(der, theirs);
      ASSERT_EQ(a, b) << support::hex(der);
      if (a) {
        ++accepted;
        ASSERT_EQ(std::memcmp(ours, theirs, 128), 0) << support::hex(der);
      }
    }
  }
  EXPECT_GE(accepted, static_cast<int>(seeds.size()));  // the seeds at least
}

}  // namespace
