// The curve arithmetic on its own against OpenSSL's SM2: the vectors made
// with OpenSSL, and fresh keys and digests. Built twice: as the target
// compiles it, and with SEAL_SM2_PORTABLE, so that the carries in 128-bit
// arithmetic (what other processors than x86-64 run) are tested here too.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "sm2_curve.h"
#include "support.h"
#include "testpki.h"

using support::Bytes;

namespace {

int verify(const Bytes& x, const Bytes& y, const Bytes& e, const Bytes& r, const Bytes& s) {
  sm2curve::PublicKey key;
  const int decoded = sm2curve::decodePublicKey(x.data(), x.size(), y.data(), y.size(), &key);
  if (decoded != 1) return decoded == 0 ? -2 : -3;
  return sm2curve::verify(key, e.data(), e.size(), r.data(), r.size(), s.data(), s.size());
}

TEST(Sm2Curve, VectorsAndTheirTamperedForms) {
  const auto vectors = support::readVectors(std::string(CRYPTO_VECTORS_DIR) + "/sm2_vectors.txt");
  ASSERT_GE(vectors.size(), 3u);
  for (const support::Vector& v : vectors) {
    SCOPED_TRACE(v.line);
    const Bytes x = v.hexBytes("X"), y = v.hexBytes("Y"), e = v.hexBytes("E"), r = v.hexBytes("R"),
                s = v.hexBytes("S");
    EXPECT_EQ(verify(x, y, e, r, s), 1);
    for (size_t i = 0; i < 32; i += 7) {
      Bytes e2 = e, r2 = r, s2 = s;
      e2[i] ^= 1;
      r2[i] ^= 2;
      s2[i] ^= 4;
      EXPECT_EQ(verify(x, y, e2, r, s), 0);
      EXPECT_EQ(verify(x, y, e, r2, s), 0);
      EXPECT_EQ(verify(x, y, e, r, s2), 0);
    }
    Bytes y2 = y;
    y2[31] ^= 1;
    EXPECT_EQ(verify(x, y2, e, r, s), -2) << "a point off the curve";
  }
}

TEST(Sm2Curve, FreshKeysSignedByOpenSsl) {
  for (int k = 0; k < 30; ++k) {
    testpki::PkeyPtr key = testpki::generateKey();
    const Bytes point = testpki::publicPoint(key.get());
    const Bytes x(point.begin() + 1, point.begin() + 33), y(point.begin() + 33, point.end());
    for (int m = 0; m < 5; ++m) {
      Bytes e(32);
      RAND_bytes(e.data(), 32);
      const Bytes rs = testpki::signDigest(key.get(), e);
      const Bytes r(rs.begin(), rs.begin() + 32), s(rs.begin() + 32, rs.end());
      EXPECT_EQ(verify(x, y, e, r, s), 1) << "key " << k;
      Bytes bad = s;
      bad[static_cast<size_t>(m * 5)] ^= 0x20;
      EXPECT_EQ(verify(x, y, e, r, bad), 0) << "key " << k;
    }
  }
}

}  // namespace
