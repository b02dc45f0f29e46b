// SM2 verification: OpenSSL-made signatures in every accepted form, and the
// ways a signature must fail.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "dax_x509.h"
#include "myasn1.h"
#include "support.h"

using support::Bytes;

namespace {

// The order n of the SM2 group, the upper bound for r and s; BuiltOnceAndTheStandardOne checks it
// against the order of the shared curve.
const char kOrderHex[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

// Takes the result before clearing OpenSSL's error queue, so that the many expected refusals leave
// nothing behind for later checks.
bool verify(const Bytes& e, const Bytes& cert, const Bytes& sig) {
  const bool ok = mySM2::verifySM2Signature(e.data(), e.size(), cert.data(), cert.size(), sig.data(), sig.size());
  ERR_clear_error();
  return ok;
}

Bytes randomDigest() {
  Bytes e(32);
  RAND_bytes(e.data(), 32);
  return e;
}

// Builds the 128-octet form from r||s: two 64-octet fields with the value right-aligned in each. r
// lands at octets 32 to 63 and s at 96 to 127, with zeros in front of both. The input must hold 64
// octets.
Bytes widen(const Bytes& rs) {
  Bytes blob(128, 0);
  std::copy(rs.begin(), rs.begin() + 32, blob.begin() + 32);
  std::copy(rs.begin() + 32, rs.end(), blob.begin() + 96);
  return blob;
}

struct Signed {
  Bytes e, rs;
};
// Signs a fresh random digest with the signer's key. The size check is an EXPECT because a fatal
// assertion cannot be used in a function that returns a value.
Signed signedDigest() {
  Signed s{randomDigest(), {}};
  s.rs = testpki::signDigest(support::pki().signerKey.get(), s.e);
  EXPECT_EQ(s.rs.size(), 64u);
  return s;
}

Bytes big(const char* hex) { return support::unhex(hex); }

BnPtr bn(const Bytes& v) { return BnPtr(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }
// Pads on the left to 32 octets, since r and s are cut out of a signature by position; a value
// that needs more than 32 octets fails the expectation.
Bytes bytes32(const BIGNUM* v) {
  Bytes out(32);
  EXPECT_EQ(BN_bn2binpad(v, out.data(), 32), 32);
  return out;
}
// Plain integer arithmetic without reduction mod n, which is what lets the range test build n + 1.
// OpenSSL's word functions take an unsigned amount, hence the split by sign.
Bytes add(const Bytes& a32, long delta) {
  BnPtr v = bn(a32);
  if (delta >= 0) BN_add_word(v.get(), static_cast<BN_ULONG>(delta));
  else BN_sub_word(v.get(), static_cast<BN_ULONG>(-delta));
  return bytes32(v.get());
}
Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Sm2Verify, OpenSslVectorsAndTheirTamperedForms) {
  const auto vectors = support::readVectors(std::string(CRYPTO_VECTORS_DIR) + "/sm2_vectors.txt");
  // Without this a file that yields no vectors would pass, as the loop would have nothing to
  // check.
  ASSERT_GE(vectors.size(), 3u);
  for (const support::Vector& v : vectors) {
    SCOPED_TRACE(v.line);
    const Bytes x = v.hexBytes("X"), y = v.hexBytes("Y"), e = v.hexBytes("E"), r = v.hexBytes("R"),
                s = v.hexBytes("S");
    // Here 0 means valid and -1 refused. The lengths of e, r and s follow the vectors passed in,
    // so padded values can be tried, while x and y stay at 32 octets.
    auto run = [&](const Bytes& ee, const Bytes& rr, const Bytes& ss) {
      return mySM2::SM2_verify_signature(ee.data(), static_cast<int>(ee.size()), x.data(), 32, y.data(), 32,
                                         rr.data(), static_cast<int>(rr.size()), ss.data(),
                                         static_cast<int>(ss.size()));
    };
    EXPECT_EQ(run(e, r, s), 0);
    // Leading zero octets in front of a value change nothing.
    EXPECT_EQ(run(e, cat(Bytes(32, 0), r), cat(Bytes(5, 0), s)), 0);
    // Swapping leaves r + s, and so t, unchanged and both values in range, so the refusal has to
    // come from the curve computation and the comparison with r.
    EXPECT_EQ(run(e, s, r), -1);
    EXPECT_EQ(run(e, add(r, 1), s), -1);
    EXPECT_EQ(run(e, r, add(s, -1)), -1);
    Bytes e2 = e;
    // Changes the digest by 128 as a number, as the last octet is the lowest.
    e2[31] ^= 0x80;
    EXPECT_EQ(run(e2, r, s), -1);
  }
}

// The forms are r||s in 64 octets, two padded fields in 128, and DER. For two 32-octet values DER
// takes at most 72 octets: 2 for the sequence header and 2 * (2 + 33) for integers with a leading
// zero octet.
TEST(Sm2Verify, AllThreeFormsOfOneSignature) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  EXPECT_TRUE(verify(s.e, pki.signerDer, s.rs));
  EXPECT_TRUE(verify(s.e, pki.signerDer, widen(s.rs)));
  EXPECT_TRUE(verify(s.e, pki.signerDer, testpki::rawToDer(s.rs)));
  // Another certificate for the same key accepts it; another key does not.
  EXPECT_TRUE(verify(s.e, pki.signer2Der, s.rs));
  EXPECT_FALSE(verify(s.e, pki.makerDer, s.rs));
}

TEST(Sm2Verify, ValueEndingInZeroVerifies) {
  const auto& pki = support::pki();
  // About one signature in 256 ends in a zero octet, which belongs to s and must not be taken for
  // padding. Missing it 2000 times has a chance of about 1 in 2500, so that outcome skips the test
  // and does not fail it.
  for (int tries = 0; tries < 2000; ++tries) {
    const Signed s = signedDigest();
    if (s.rs.back() != 0) continue;
    EXPECT_TRUE(verify(s.e, pki.signerDer, s.rs));
    return;
  }
  GTEST_SKIP() << "no signature ending in a zero octet came up";
}

TEST(Sm2Verify, OtherLengthsAreRefusedWhateverTheyHold) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  const Bytes blob = widen(s.rs);
  for (size_t n : {0u, 1u, 32u, 63u, 65u, 127u, 129u}) {
    SCOPED_TRACE(n);
    // Up to 64 octets the value is a prefix of r||s, above that a prefix of the 128-octet form.
    // Only 129 goes beyond its source, and the resize below adds its last zero octet.
    Bytes v = n <= 64 ? Bytes(s.rs.begin(), s.rs.begin() + static_cast<long>(std::min<size_t>(n, 64)))
                      : Bytes(blob.begin(), blob.begin() + static_cast<long>(std::min<size_t>(n, 128)));
    v.resize(n, 0);
    EXPECT_FALSE(verify(s.e, pki.signerDer, v));
  }
  // A complete valid signature with one octet added: the surplus must lead to refusal, not be
  // ignored.
  EXPECT_FALSE(verify(s.e, pki.signerDer, cat(s.rs, Bytes{0})));
}

TEST(Sm2Verify, ValuesOutOfRange) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  const Bytes r(s.rs.begin(), s.rs.begin() + 32), sv(s.rs.begin() + 32, s.rs.end());
  const Bytes n = big(kOrderHex), zero(32, 0);
  // s' with r + s' = n.
  BnPtr diff(BN_new());
  // r lies in 1 to n - 1, so n - r is positive and within range itself. The pair is refused only
  // because t = (r + s') mod n becomes 0.
  ASSERT_EQ(BN_sub(diff.get(), bn(n).get(), bn(r).get()), 1);
  const Bytes complement = bytes32(diff.get());
  // Each row breaks one rule: r and s must lie in 1 to n - 1 and their sum must not be 0 mod n.
  // add(n, 1) is n + 1, which would pass for 1 if the value were reduced before the range check.
  struct Case {
    const char* what;
    Bytes r, s;
  } cases[] = {
      {"r = 0", zero, sv},         {"s = 0", r, zero},           {"r = n", n, sv},
      {"s = n", r, n},             {"r = n + r", add(n, 1), sv}, {"s all ones", r, Bytes(32, 0xFF)},
      {"r + s = n", r, complement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(verify(s.e, pki.signerDer, cat(c.r, c.s)));
    // The same values in the wide form, so that the range rules are shown to hold whichever form
    // brings them in.
    EXPECT_FALSE(verify(s.e, pki.signerDer, widen(cat(c.r, c.s))));
  }
}

TEST(Sm2Verify, OutOfRangeIsNotValidRatherThanAnError) {
  // sm2_do_verify tells "not valid" (0) from "cannot be evaluated" (-1).
  const Signed s = signedDigest();
  // A random key will do, as the values tried with it are out of range for any key.
  OpenSslPtr<EC_KEY, EC_KEY_free> key(EC_KEY_new_by_curve_name(NID_sm2));
  ASSERT_TRUE(key);
  ASSERT_EQ(EC_KEY_generate_key(key.get()), 1);
  // A negative value can be given here because this entry takes BIGNUMs; the fixed-width octet
  // forms have no sign.
  const BnPtr zero = bn(Bytes{0}), one = bn(Bytes{1}), n = bn(big(kOrderHex)), neg = bn(Bytes{1});
  BN_set_negative(neg.get(), 1);
  EXPECT_EQ(mySM2::sm2_do_verify(s.e.data(), 32, zero.get(), one.get(), key.get()), 0);
  EXPECT_EQ(mySM2::sm2_do_verify(s.e.data(), 32, one.get(), n.get(), key.get()), 0);
  EXPECT_EQ(mySM2::sm2_do_verify(s.e.data(), 32, neg.get(), one.get(), key.get()), 0);
  // Both values are in range, so the missing key alone accounts for the -1. Note that 0 means
  // refused here, whereas SM2_verify_signature returns 0 for a valid signature.
  EXPECT_EQ(mySM2::sm2_do_verify(s.e.data(), 32, one.get(), one.get(), nullptr), -1);
}

TEST(Sm2Verify, EveryChangedOctetMakesItInvalid) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  // A flipped low bit moves e by at most 2^248, in octet 0. That is less than n, so the changed
  // digest cannot be congruent to the old one and must be refused at each position.
  for (size_t i = 0; i < 32; ++i) {
    Bytes e = s.e;
    e[i] ^= 0x01;
    EXPECT_FALSE(verify(e, pki.signerDer, s.rs)) << "digest octet " << i;
  }
  for (size_t i = 0; i < 64; ++i) {
    Bytes rs = s.rs;
    rs[i] ^= 0x10;
    EXPECT_FALSE(verify(s.e, pki.signerDer, rs)) << "signature octet " << i;
  }
}

TEST(Sm2Verify, DigestLength) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  // A 33rd octet is not used.
  for (unsigned char extra : {0x00, 0x5A, 0xFF}) EXPECT_TRUE(verify(cat(s.e, Bytes{extra}), pki.signerDer, s.rs));
  EXPECT_TRUE(verify(cat(s.e, Bytes(100, 7)), pki.signerDer, s.rs));
  // A shorter digest is used whole: 31 octets mean 0x00 followed by them.
  Bytes d31(s.e.begin() + 1, s.e.end());
  // Signs the 32-octet digest with the zero in front; the 31 octets verified next are the same
  // number, so the signature must fit.
  const Bytes rs31 = testpki::signDigest(pki.signerKey.get(), cat(Bytes{0}, d31));
  EXPECT_TRUE(verify(d31, pki.signerDer, rs31));
  // Dropping the last octet instead gives a different number, e shifted right by 8 bits, which the
  // signature does not cover.
  EXPECT_FALSE(verify(Bytes(s.e.begin(), s.e.end() - 1), pki.signerDer, s.rs));
  EXPECT_FALSE(verify(Bytes{}, pki.signerDer, s.rs));
}

TEST(Sm2Verify, CertificateWithoutAUsableKey) {
  const Signed s = signedDigest();
  // The digest and signature are good, so a refusal can come only from the certificate: empty, not
  // a certificate, or cut off after 100 octets.
  for (const Bytes& cert : {Bytes{}, support::unhex("3003020101"),
                            Bytes(support::pki().signerDer.begin(), support::pki().signerDer.begin() + 100)}) {
    EXPECT_FALSE(verify(s.e, cert, s.rs));
  }
}

TEST(Sm2Verify, PointNotOnTheCurveCannotBeEvaluated) {
  const Signed s = signedDigest();
  const Bytes point = testpki::publicPoint(support::pki().signerKey.get());
  // The uncompressed point is one marker octet, x at 1 to 32 and y at 33 to 64. For a given x only
  // y and p - y satisfy the curve equation, so changing the lowest bit of y leaves the curve.
  Bytes y(point.begin() + 33, point.end());
  y[31] ^= 1;
  EXPECT_EQ(mySM2::SM2_verify_signature(s.e.data(), 32, point.data() + 1, 32, y.data(), 32, s.rs.data(), 32,
                                        s.rs.data() + 32, 32),
            -1);
  // The same call with the unchanged y succeeds, which pins the -1 above on the point.
  EXPECT_EQ(mySM2::SM2_verify_signature(s.e.data(), 32, point.data() + 1, 32, point.data() + 33, 32, s.rs.data(),
                                        32, s.rs.data() + 32, 32),
            0);
  ERR_clear_error();
}

// The DER form SEQUENCE { r INTEGER, s INTEGER } must be strict DER.
TEST(Sm2Verify, DerFormIsStrict) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  const Bytes der = testpki::rawToDer(s.rs);
  ASSERT_FALSE(der.empty());
  ASSERT_TRUE(verify(s.e, pki.signerDer, der));

  // Encodes the octets as given, without making them minimal or positive, so that the cases below
  // can carry faulty integers. The length is one octet, which suits values under 128 octets.
  auto integer = [](const Bytes& v) {
    Bytes out(2 + v.size());
    out[0] = 0x02;
    out[1] = static_cast<unsigned char>(v.size());
    std::copy(v.begin(), v.end(), out.begin() + 2);
    return out;
  };
  // The body here is about 70 octets, for which DER demands the short length form. longForm writes
  // 0x81 before the same length octet, a form BER allows and DER does not.
  auto sequence = [](const Bytes& body, bool longForm = false) {
    Bytes out{0x30};
    if (longForm) out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const Bytes r(s.rs.begin(), s.rs.begin() + 32), sv(s.rs.begin() + 32, s.rs.end());
  // Gives the DER form of a positive integer: a leading zero octet goes unless the next octet has
  // its top bit set, and one is added where the value would read as negative. 00 00 85 and 85 both
  // become 00 85, while 00 05 becomes 05.
  auto minimal = [](Bytes v) {
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return v;
  };
  const Bytes ri = integer(minimal(r)), si = integer(minimal(sv));
  // Shows that the helpers rebuild the accepted encoding exactly, so each refusal below is due to
  // the one change its case makes.
  EXPECT_EQ(sequence(cat(ri, si)), der);

  // The cases break the encoding or the value range, except the last: swapped r and s are
  // well-formed DER and must fail in the arithmetic.
  struct Case {
    const char* what;
    Bytes der;
  } cases[] = {
      {"trailing octet", cat(der, Bytes{0})},
      {"long-form length", sequence(cat(ri, si), true)},
      {"r with a needless zero octet", sequence(cat(integer(cat(Bytes{0}, minimal(r))), si))},
      {"s negative", sequence(cat(ri, integer(Bytes{0xFF})))},
      {"r of 33 value octets", sequence(cat(integer(cat(Bytes{0x01}, r)), si))},
      {"third element", sequence(cat(cat(ri, si), integer(Bytes{1})))},
      {"set in place of sequence", cat(Bytes{0x31}, Bytes(der.begin() + 1, der.end()))},
      {"cut short", Bytes(der.begin(), der.end() - 1)},
      {"r and s swapped", sequence(cat(si, ri))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(verify(s.e, pki.signerDer, c.der));
  }
}

}  // namespace

// ---- the shared curve ----

// One curve for the process, the standard's: the same object whatever the
// thread, and equal to OpenSSL's own SM2 group.
TEST(Sm2Curve, BuiltOnceAndTheStandardOne) {
  const EC_GROUP* first = mySM2::curve();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(mySM2::curve(), first);
  OpenSslPtr<EC_GROUP, EC_GROUP_free> named(EC_GROUP_new_by_curve_name(NID_sm2));
  ASSERT_TRUE(named);
  // EC_GROUP_cmp gives 0 for equal groups, so the pointer check above covers identity and this one
  // the parameters.
  EXPECT_EQ(EC_GROUP_cmp(first, named.get(), nullptr), 0);
  EXPECT_EQ(BN_cmp(EC_GROUP_get0_order(first), bn(big(kOrderHex)).get()), 0);
}

// Threads that start verifying at the same moment (in a fresh test process
// the first of them build the curve) get one curve and right answers, each
// with its own signer, so that no thread sees another's certificate or key.
TEST(Sm2Curve, ThreadsVerifyingAtOnce) {
  const auto& pki = support::pki();
  struct Signer {
    EVP_PKEY* key;
    const Bytes* cert;
  } signers[] = {{pki.signerKey.get(), &pki.signerDer}, {pki.makerKey.get(), &pki.makerDer}};
  // Threads take the two signers in turn by t % 2, so each certificate is in use by two threads
  // while the other two work with the other one.
  constexpr int kThreads = 4, kRounds = 12;
  std::atomic<int> ready{0}, wrong{0};
  std::vector<const EC_GROUP*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      const Signer& me = signers[t % 2];
      const Bytes e(32, static_cast<unsigned char>(0x40 + t));
      const Bytes rs = testpki::signDigest(me.key, e);
      const Bytes& otherCert = *signers[(t + 1) % 2].cert;
      // Signing is done before this count goes up, so the threads leave the wait together and
      // reach curve() at nearly the same time.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; the
      // main thread reads them after the joins.
      seen[t] = mySM2::curve();
      // Each round expects one acceptance and one refusal. A key mixed up between threads would
      // spoil one or the other, and wrong counts both kinds.
      for (int i = 0; i < kRounds; ++i) {
        if (!mySM2::verifySM2Signature(e.data(), 32, me.cert->data(), me.cert->size(), rs.data(), rs.size())) ++wrong;
        if (mySM2::verifySM2Signature(e.data(), 32, otherCert.data(), otherCert.size(), rs.data(), rs.size()))
          ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (const EC_GROUP* g : seen) EXPECT_EQ(g, mySM2::curve());
}

// The entries that take a key already taken from the certificate give what
// the certificate entries give.
TEST(Sm2Verify, WithTheKeyAlreadyTaken) {
  const auto& pki = support::pki();
  const Signed s = signedDigest();
  ECCPUBLICKEYBLOB key;
  ASSERT_TRUE(dax_x509::getPublicStructFromCert(pki.signerDer.data(), pki.signerDer.size(), &key));
  Bytes bad = s.rs;
  bad[5] ^= 1;
  // Three accepted forms, a damaged signature and a wrong length: both entries must agree on
  // refusals as well as on acceptances.
  for (const Bytes& sig : {s.rs, widen(s.rs), testpki::rawToDer(s.rs), bad, Bytes(63, 1)}) {
    EXPECT_EQ(mySM2::verifySM2SignatureWithKey(s.e.data(), s.e.size(), key, sig.data(), sig.size()),
              verify(s.e, pki.signerDer, sig));
  }
  // Fixes the expected answer itself, since the loop above would also pass if both entries refused
  // everything.
  EXPECT_TRUE(mySM2::verifySM2SignatureWithKey(s.e.data(), s.e.size(), key, s.rs.data(), s.rs.size()));
  EXPECT_FALSE(mySM2::verifySM2SignatureWithKey(s.e.data(), s.e.size(), key, nullptr, 64));

  const Bytes msg = support::bytes("message");
  Bytes a(32), b(32);
  int la = 0, lb = 0;
  ASSERT_TRUE(mySM3::getsm3Digest(msg.data(), msg.size(), pki.signerDer.data(), pki.signerDer.size(), a.data(), &la));
  ASSERT_TRUE(mySM3::getsm3DigestWithKey(msg.data(), msg.size(), key, b.data(), &lb));
  EXPECT_EQ(a, b);
  EXPECT_EQ(la, lb);
}

// OpenSSL's own SM2 verification of r||s over the digest e, with the public
// key given as its point.
bool opensslVerifies(const Bytes& point65, const Bytes& e, const Bytes& rs) {
  // Builds the key from its 65-octet point and verifies without a digest step, so e goes in as it
  // is and no Z is added. OpenSSL takes the signature as DER, hence the conversion from r||s. A
  // key that cannot be built counts as not verified.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<unsigned char*>(point65.data()), point65.size()),
      OSSL_PARAM_construct_end()};
  OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> make(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return false;
  testpki::PkeyPtr key(raw);
  OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  const Bytes der = testpki::rawToDer(rs);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

// The x coordinate x1 of [s]G + [t]P lies in [0, p); where it is n or more,
// (e + x1) mod n = r holds with x1 = ((r - e) mod n) + n. Such points come
// up about once in 2^128 signatures, so the key is made to fit: R is taken
// with an x at or above n, then P = t^-1 (R - [s]G).
TEST(Sm2Verify, X1AtOrAboveTheOrder) {
  const EC_GROUP* g = mySM2::curve();
  ASSERT_NE(g, nullptr);
  OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
  const BIGNUM* n = EC_GROUP_get0_order(g);
  const BIGNUM* p = EC_GROUP_get0_field(g);
  BnPtr x(BN_dup(n));
  OpenSslPtr<EC_POINT, EC_POINT_free> R(EC_POINT_new(g)), Q(EC_POINT_new(g)), P(EC_POINT_new(g));
  // Starts at x = n and counts up until x belongs to a curve point, which about half of all field
  // elements do. The 0 selects one of the two y values; either would serve.
  while (EC_POINT_set_compressed_coordinates(g, R.get(), x.get(), 0, ctx.get()) != 1) {
    ERR_clear_error();
    ASSERT_EQ(BN_add_word(x.get(), 1), 1);
  }
  // x must still be a field element, so the search has to end inside the narrow range from n to p
  // - 1.
  ASSERT_LT(BN_cmp(x.get(), p), 0);

  for (int trial = 0; trial < 4; ++trial) {
    const Bytes e = randomDigest();
    BnPtr r(BN_new()), s(BN_new()), t(BN_new()), tinv(nullptr);
    // Sets r = (e + x) mod n first and then fits the key to it. As x is just above n, (r - e) mod
    // n is the small number x - n, and a verifier has to allow for x1 being that number plus n.
    ASSERT_EQ(BN_mod_add(r.get(), bn(e).get(), x.get(), n, ctx.get()), 1);
    ASSERT_EQ(BN_rand_range(s.get(), n), 1);
    if (BN_is_zero(s.get())) continue;
    ASSERT_EQ(BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get()), 1);
    // t = 0 has no inverse and gives null, which the assertion below reports.
    tinv.reset(BN_mod_inverse(nullptr, t.get(), n, ctx.get()));
    ASSERT_TRUE(tinv);
    // Q goes through [s]G, then -[s]G, then R - [s]G; multiplied by t^-1 it becomes the public key
    // P. Verification then computes [s]G + [t]P = R, whose x coordinate is the chosen x.
    ASSERT_EQ(EC_POINT_mul(g, Q.get(), s.get(), nullptr, nullptr, ctx.get()), 1);
    ASSERT_EQ(EC_POINT_invert(g, Q.get(), ctx.get()), 1);
    ASSERT_EQ(EC_POINT_add(g, Q.get(), R.get(), Q.get(), ctx.get()), 1);
    ASSERT_EQ(EC_POINT_mul(g, P.get(), nullptr, Q.get(), tinv.get(), ctx.get()), 1);
    Bytes point(65);
    ASSERT_EQ(EC_POINT_point2oct(g, P.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, ctx.get()), 65u);
    const Bytes rs = cat(bytes32(r.get()), bytes32(s.get()));

    auto ours = [&](const Bytes& sig) {
      return mySM2::SM2_verify_signature(e.data(), 32, point.data() + 1, 32, point.data() + 33, 32, sig.data(), 32,
                                         sig.data() + 32, 32);
    };
    // OpenSSL's verdict confirms that the constructed key and signature are valid, so a refusal by
    // our code would be its own error.
    EXPECT_TRUE(opensslVerifies(point, e, rs));
    EXPECT_EQ(ours(rs), 0);
    // r one more or one less (a candidate x1 of c + n - 1 or c + n + 1) is not valid.
    for (long delta : {1L, -1L}) {
      // Changing r also changes t = r + s, so the computed point moves as well as the value it is
      // compared with.
      const Bytes other = cat(add(bytes32(r.get()), delta), bytes32(s.get()));
      EXPECT_FALSE(opensslVerifies(point, e, other));
      EXPECT_EQ(ours(other), -1);
    }
  }
  ERR_clear_error();
}
