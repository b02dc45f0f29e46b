// Our SM3 against the standard's examples and against OpenSSL's SM3 (on one
// chosen set of rounds where SM3_TEST_ROUNDS names it).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dax_sm3.h"
#include "support.h"

using support::Bytes;

namespace {

#ifdef SM3_TEST_ROUNDS
// The outer macro expands SM3_TEST_ROUNDS before the inner one applies #. With one level the skip
// message would show the macro's own name instead of the chosen set.
#define SM3_STRINGIFY2(x) #x
#define SM3_STRINGIFY(x) SM3_STRINGIFY2(x)
// This program's cases run on one set of rounds, or are skipped where the
// CPU does not have it.
class RoundsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!mySM3::useRounds(mySM3::Rounds::SM3_TEST_ROUNDS))
      GTEST_SKIP() << "this CPU has no " SM3_STRINGIFY(SM3_TEST_ROUNDS) " rounds";
    // Reads the selection back, so the cases cannot run on a different set while useRounds reports
    // success.
    ASSERT_EQ(mySM3::rounds(), mySM3::Rounds::SM3_TEST_ROUNDS);
  }
};
::testing::Environment* const kRounds = ::testing::AddGlobalTestEnvironment(new RoundsEnvironment);
#endif

Bytes ourSm3(const Bytes& m) {
  Bytes out(32);
  mySM3::sm3(m.data(), static_cast<int>(m.size()), out.data());
  return out;
}

// The same n and seed give the same octets on each run, so a failing length or offset can be
// reproduced.
Bytes pattern(size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// One vector with its repeats already expanded. The digest stays text and is compared with
// support::hex output, so its letter case must match.
struct Kat {
  Bytes msg;
  std::string digest;
};

std::vector<Kat> kats() {
  std::vector<Kat> out;
  for (const support::Vector& v : support::readVectors(std::string(CRYPTO_VECTORS_DIR) + "/sm3_vectors.txt")) {
    Kat k;
    const Bytes unit = v.fields.at("Msg").empty() ? Bytes{} : v.hexBytes("Msg");
    // A unit of 4 octets with Repeat 16 becomes a 64-octet message; without the field the unit is
    // taken once.
    const int repeat = v.has("Repeat") ? std::stoi(v.text("Repeat")) : 1;
    for (int i = 0; i < repeat; ++i) k.msg.insert(k.msg.end(), unit.begin(), unit.end());
    k.digest = v.text("Digest");
    out.push_back(k);
  }
  return out;
}

TEST(Sm3, KnownAnswersInOneCall) {
  const auto all = kats();
  // Without this an empty vector file would let the loop below pass with nothing checked.
  ASSERT_GE(all.size(), 3u);
  for (const Kat& k : all) {
    SCOPED_TRACE(support::hex(k.msg));
    EXPECT_EQ(support::hex(ourSm3(k.msg)), k.digest);
  }
}

TEST(Sm3, KnownAnswersInRandomPieces) {
  std::mt19937 rng(20120321);
  for (const Kat& k : kats()) {
    for (int round = 0; round < 50; ++round) {
      mySM3::sm3_context ctx;
      mySM3::sm3_starts(&ctx);
      size_t pos = 0;
      while (pos < k.msg.size()) {
        // Pieces are 0 to 19 octets, so empty updates occur too and a 64-octet block must be
        // gathered over several calls. An empty message skips the loop and goes straight to
        // finish.
        const size_t piece = std::min<size_t>(k.msg.size() - pos, rng() % 20);
        mySM3::sm3_update(&ctx, k.msg.data() + pos, static_cast<int>(piece));
        pos += piece;
      }
      Bytes out(32);
      mySM3::sm3_finish(&ctx, out.data());
      ASSERT_EQ(support::hex(out), k.digest) << "round " << round;
    }
  }
}

TEST(Sm3, EqualsOpenSslForEveryLengthUpTo300) {
  const Bytes data = pattern(300, 1);
  // Runs past four whole blocks (256 octets), crossing both the block boundary and the 55/56
  // padding boundary several times.
  for (size_t n = 0; n <= 300; ++n) {
    const Bytes m(data.begin(), data.begin() + static_cast<long>(n));
    ASSERT_EQ(support::hex(ourSm3(m)), support::hex(testpki::sm3(m))) << "length " << n;
  }
}

// Blocks are read straight from the caller's buffer, wherever it starts.
TEST(Sm3, EqualsOpenSslAtEveryAlignment) {
  // The 16 spare octets keep five whole blocks in range at the largest offset: 15 + 320 = 335 of
  // 336.
  const Bytes data = pattern(64 * 5 + 16, 6);
  for (size_t off = 0; off < 16; ++off) {
    const Bytes m(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + 64 * 5));
    Bytes out(32);
    mySM3::sm3(data.data() + off, 64 * 5, out.data());
    ASSERT_EQ(support::hex(out), support::hex(testpki::sm3(m))) << "offset " << off;
  }
}

TEST(Sm3, EqualsOpenSslForOneMebibyteInOneCallAndInPieces) {
  const Bytes m = pattern(1 << 20, 2);
  const Bytes expected = testpki::sm3(m);
  EXPECT_EQ(ourSm3(m), expected);
  // Pieces that leave the block buffer in every state.
  mySM3::sm3_context ctx;
  mySM3::sm3_starts(&ctx);
  size_t pos = 0, piece = 1;
  while (pos < m.size()) {
    const size_t n = std::min(m.size() - pos, piece);
    mySM3::sm3_update(&ctx, m.data() + pos, static_cast<int>(n));
    pos += n;
    // Gives 1, 4, 13, 40, 121, 364, 62 and so on. The + 1 keeps each piece at least 1, so the loop
    // always advances.
    piece = piece * 3 % 1031 + 1;
  }
  Bytes out(32);
  mySM3::sm3_finish(&ctx, out.data());
  EXPECT_EQ(out, expected);
}

TEST(Sm3, ZeroOrNegativeLengthLeavesTheContextUnchanged) {
  mySM3::sm3_context ctx;
  mySM3::sm3_starts(&ctx);
  // 37 octets leave a partly filled block, so a stray change to the buffer or the count would show
  // in the comparison.
  const Bytes head = pattern(37, 3);
  mySM3::sm3_update(&ctx, head.data(), static_cast<int>(head.size()));
  mySM3::sm3_context before;
  std::memcpy(&before, &ctx, sizeof(ctx));
  const unsigned char x = 0x42;
  for (int len : {0, -1, -64, INT32_MIN}) {
    mySM3::sm3_update(&ctx, &x, len);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0) << len;
  }
}

// The closing of 55 and 56 octets, built by hand and compressed block by block.
TEST(Sm3, PaddingOf55And56Octets) {
  // With the 0x80 octet and 8 length octets, 55 fills one block exactly (55 + 1 + 8 = 64), while
  // 56 spills over and is padded to 128.
  for (size_t n : {55u, 56u}) {
    SCOPED_TRACE(n);
    const Bytes m = pattern(n, 4);
    Bytes padded = m;
    padded.push_back(0x80);
    while (padded.size() % 64 != 56) padded.push_back(0);
    const uint64_t bits = n * 8;
    // The bit length goes in high octet first: 55 octets are 440 bits, 0x1B8, so the block ends in
    // 01 B8.
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    EXPECT_EQ(padded.size(), n == 55 ? 64u : 128u);

    mySM3::sm3_context ctx;
    mySM3::sm3_starts(&ctx);
    // The padding is already in place, so sm3_finish is not called and the state after the last
    // block is the digest.
    for (size_t off = 0; off < padded.size(); off += 64) mySM3::sm3_process(&ctx, padded.data() + off);
    Bytes byHand(32);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) byHand[4 * i + j] = static_cast<unsigned char>(ctx.state[i] >> (24 - 8 * j));
    EXPECT_EQ(byHand, ourSm3(m));
    EXPECT_EQ(byHand, testpki::sm3(m));
  }
}

TEST(Sm3, CountsCarryIntoTheHighWord) {
  // The 64-bit octet count: a low word about to wrap carries into the high
  // word, and the closing length uses both.
  mySM3::sm3_context ctx;
  mySM3::sm3_starts(&ctx);
  // This is 2^32 - 64, a whole number of blocks, which agrees with the empty buffer. Adding 128
  // gives 2^32 + 64: low word 0x40, high word 1.
  ctx.total[0] = 0xFFFFFFC0u;
  const Bytes block = pattern(128, 5);
  mySM3::sm3_update(&ctx, block.data(), 128);
  EXPECT_EQ(ctx.total[0], 0x40u);
  EXPECT_EQ(ctx.total[1], 1u);
}

TEST(Sm3, PlainDigestReportsItsLength) {
  const Bytes m = support::bytes("abc");
  // A starting value that is no valid length shows that the call with a null output really stores
  // 32.
  int len = -7;
  EXPECT_TRUE(mySM3::getsm3DigestWithoutCert(m.data(), m.size(), nullptr, &len));
  EXPECT_EQ(len, 32);
  // The 33rd octet is a guard that must keep its 0xEE.
  Bytes out(33, 0xEE);
  len = 0;
  EXPECT_TRUE(mySM3::getsm3DigestWithoutCert(m.data(), m.size(), out.data(), &len));
  EXPECT_EQ(len, 32);
  EXPECT_EQ(support::hex(out.data(), 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(out[32], 0xEE) << "wrote past the digest";
  // Empty input.
  EXPECT_TRUE(mySM3::getsm3DigestWithoutCert(nullptr, 0, out.data(), &len));
  // The buffer held the digest of "abc" until now, so this matches only if the empty input wrote
  // its own.
  EXPECT_EQ(support::hex(out.data(), 32), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

}  // namespace
