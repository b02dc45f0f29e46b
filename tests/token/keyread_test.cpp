// KeyRead against the software token, through the internal library: how the
// seal files land in the caller's buffer, the length limits, name lists too
// long for the list buffer, and the trace points.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "oes_common.h"
#include "token_env.h"
#include "ukoperator.h"

namespace {

using tokenenv::Bytes;
using tokenenv::sealFile;

// Fills a buffer before KeyRead sees it, so a byte that still holds it counts as not written. The
// test seals a, b and c are plain ASCII text and never contain 0xA5, so copied data cannot be
// mistaken for guard bytes.
constexpr unsigned char kGuard = 0xA5;

// SetUp binds the fixture's op to the token library, and the tests then follow the two-step use of
// KeyRead: query() with a null buffer for the length, read() with a buffer for the bytes.
class KeyReadTest : public tokenenv::OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    ASSERT_TRUE(op.InitFunction(handle));
  }
  // Sets len to zero first, so whatever a test finds there was stored by KeyRead.
  // MissingPic3FailsBothCalls depends on this to show that a failed query leaves 0.
  int query(unsigned long long& len) {
    len = 0;
    return op.KeyRead(nullptr, &len, msg);
  }
  // Reads with a buffer of `capacity` bytes followed by guard bytes, which
  // must survive; `out` receives the capacity bytes.
  int read(unsigned long long capacity, Bytes& out) {
    // The whole buffer starts as guard bytes, not just the 64 behind the capacity. That way a
    // caller can also spot bytes inside the capacity that KeyRead left alone.
    Bytes buf(capacity + 64, kGuard);
    unsigned long long len = capacity;
    int rc = op.KeyRead(buf.data(), &len, msg);
    EXPECT_EQ(len, capacity) << "the read leaves the length alone";
    for (size_t i = capacity; i < buf.size(); ++i)
      if (buf[i] != kGuard) {
        ADD_FAILURE() << "written past the length passed, at " << i;
        break;
      }
    // The bytes are handed out whatever the return code, so a test must check the code before it
    // compares them.
    out.assign(buf.begin(), buf.begin() + static_cast<long>(capacity));
    return rc;
  }
  const Bytes a = support::bytes("first seal bytes");
  const Bytes b = support::bytes("second seal, a little longer");
  const Bytes c = support::bytes("third");
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(KeyReadTest, OnlyPic1GivesExactlyItsSeal) {
  addToken();
  putSeals(a, {}, {});
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0) << message();
  EXPECT_EQ(len, a.size());
  Bytes out;
  ASSERT_EQ(read(len, out), 0) << message();
  EXPECT_EQ(out, a);
  EXPECT_EQ(msg[0], 'x') << "success leaves the message buffer alone";
  EXPECT_TRUE(closedInOrder());
}

TEST_F(KeyReadTest, FurtherSealsArePackedBehindTheFirst) {
  addToken();
  putSeals(a, b, c);
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0) << message();
  ASSERT_EQ(len, a.size() + b.size() + c.size());
  Bytes out;
  ASSERT_EQ(read(len, out), 0) << message();
  EXPECT_EQ(out, concat({a, b, c}));
  // A larger buffer keeps its tail.
  ASSERT_EQ(read(len + 10, out), 0) << message();
  // The read got ten bytes more than needed. The first len bytes must be the packed seals, and the
  // last of the ten spare bytes must still be a guard byte.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), concat({a, b, c}));
  EXPECT_EQ(out.back(), kGuard);
}

TEST_F(KeyReadTest, SealsThatDoNotFitAreNotRead) {
  addToken();
  putSeals(a, b, c);
  const unsigned long long total = a.size() + b.size() + c.size();
  // The seals are 16, 28 and 5 bytes long, 49 in all. The capacities are therefore 48 (one byte
  // short for the third seal), 16 (exactly the first seal) and 1 (too small even for that), and
  // all three must give code 9.
  for (unsigned long long capacity : {total - 1, static_cast<unsigned long long>(a.size()), 1ull}) {
    SCOPED_TRACE(capacity);
    Bytes out;
    EXPECT_EQ(read(capacity, out), 9);
    EXPECT_EQ(message(), "读取签章设备中的印章信息时发生错误");
    EXPECT_TRUE(closedInOrder());
  }
}

TEST_F(KeyReadTest, MissingPic2CountsAsEmpty) {
  addToken();
  // The files are put one by one so that PIC2 does not exist at all, unlike a PIC2 that declares
  // no data. The length expected is 16 + 5 = 21.
  putFile("PIC1", sealFile(a));
  putFile("PIC3", sealFile(c));
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0) << message();
  EXPECT_EQ(len, a.size() + c.size());
  Bytes out;
  ASSERT_EQ(read(len, out), 0) << message();
  EXPECT_EQ(out, concat({a, c}));
}

TEST_F(KeyReadTest, MissingPic3FailsBothCalls) {
  // PIC1 and PIC2 are complete here, yet the query fails as well as the read. PIC3 has to exist
  // even when it holds no seal, whereas a missing PIC2 is tolerated.
  addToken();
  putFile("PIC1", sealFile(a));
  putFile("PIC2", sealFile(b));
  unsigned long long len = 0;
  EXPECT_EQ(query(len), 9);
  EXPECT_EQ(len, 0u);
  Bytes out;
  EXPECT_EQ(read(a.size() + b.size(), out), 9);
  EXPECT_TRUE(closedInOrder());
}

TEST_F(KeyReadTest, AllEmptyIsALengthOfZeroAndAgainAQuery) {
  addToken();
  for (const char* f : {"PIC1", "PIC2", "PIC3"}) putFile(f, sealFile({}));
  unsigned long long len = 1234;
  ASSERT_EQ(query(len), 0);
  EXPECT_EQ(len, 0u);
  // The length of 0 from the first call goes back in with a null buffer. This must again be taken
  // as a query and succeed, not be refused as a buffer without room.
  ASSERT_EQ(op.KeyRead(nullptr, &len, msg), 0);
  EXPECT_EQ(len, 0u);
}

TEST_F(KeyReadTest, TotalLengthLimit) {
  addToken();
  // Only the headers are read by the query; the data need not be there.
  putFile("PIC1", sealFile({}, 56312));
  putFile("PIC2", sealFile({}, 56312));
  // The limit applies to the sum of the declared lengths: 56312 + 56312 + 92176 = 204800 is still
  // accepted. With one byte more in PIC3 the query returns 10.
  putFile("PIC3", sealFile({}, 204800 - 2 * 56312));
  unsigned long long len = 0;
  EXPECT_EQ(query(len), 0) << message();
  EXPECT_EQ(len, 204800u);

  putFile("PIC3", sealFile({}, 204800 - 2 * 56312 + 1));
  EXPECT_EQ(query(len), 10);
  EXPECT_EQ(len, 204801u) << "the length holds the sum that was too large";
  EXPECT_EQ(message(), "UK中的印章数据长度有误");
  EXPECT_TRUE(closedInOrder());

  // Three maximal lengths add up without overflow.
  for (const char* f : {"PIC1", "PIC2", "PIC3"}) putFile(f, sealFile({}, 0xFFFFFFFFu));
  EXPECT_EQ(query(len), 10);
  // The sum is 12884901885, which needs more than 32 bits. Added up in 32 bits it would wrap to
  // 4294967293, so comparing the exact value shows that no part was cut off.
  EXPECT_EQ(len, 3ull * 0xFFFFFFFFu);
}

TEST_F(KeyReadTest, SealLongerThanItsSlotIsNotRead) {
  addToken();
  // One byte more than the 56312 used for PIC1 in TotalLengthLimit. The total is far below 204800,
  // so the query still reports the length and the refusal comes from the read.
  putSeals(Bytes(56313, 0x30), {}, {});
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0);
  ASSERT_EQ(len, 56313u);
  Bytes out;
  EXPECT_EQ(read(len, out), 9);
  EXPECT_EQ(message(), "读取签章设备中的印章信息时发生错误");
}

TEST_F(KeyReadTest, FileShorterThanDeclaredFailsTheRead) {
  addToken();
  putSeals(a, {}, {});
  // The header declares 21 bytes but 16 follow. The query goes by the header and succeeds, so the
  // shortage comes to light when the read asks for the data.
  putFile("PIC1", sealFile(a, static_cast<uint32_t>(a.size() + 5)));
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0);
  Bytes out;
  EXPECT_EQ(read(len, out), 9);
}

TEST_F(KeyReadTest, AnyFailedDataReadFailsTheRead) {
  addToken();
  putSeals(a, b, c);
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0);
  // The first seal failing must not be hidden by later reads succeeding.
  for (const char* f : {"SKF_ReadFile:PIC1@8", "SKF_ReadFile:PIC2@8", "SKF_ReadFile:PIC3@8"}) {
    SCOPED_TRACE(f);
    fault(f);
    Bytes out;
    EXPECT_EQ(read(len, out), 9);
    EXPECT_TRUE(closedInOrder());
  }
}

// Name lists that do not fit the 200-byte list buffer fail their step.
TEST_F(KeyReadTest, NameListsLongerThanTheBufferAreRefused) {
  const std::string longName(60, 'N');
  {
    // Four names of 61 characters make 244 even before any terminators, which is more than the 200
    // bytes of the list buffer.
    for (int i = 0; i < 4; ++i) addDevice(longName + std::to_string(i));
    unsigned long long len = 0;
    EXPECT_EQ(query(len), 1);
    EXPECT_EQ(message(), "列举签章设备失败");
  }
  // Calling the fixture's own steps by hand gives the next block a fresh token and a newly bound
  // op. The calls stay balanced, because GoogleTest runs the last TearDown itself.
  TearDown();
  SetUp();
  {
    addDevice("DEV1");
    for (int i = 0; i < 4; ++i) addApplication("DEV1", longName + std::to_string(i));
    unsigned long long len = 0;
    EXPECT_EQ(query(len), 5);
    EXPECT_EQ(message(), "枚举签章设备中的应用发生错误");
    EXPECT_TRUE(closedInOrder());
  }
  TearDown();
  SetUp();
  {
    addToken();
    putFile("PIC1", sealFile(a));
    // Eight names of 29 characters make 232, too many for the list. PIC1 is present, so the
    // failure comes from the length of the list and not from a missing seal.
    for (int i = 0; i < 8; ++i) putFile(std::string(28, 'F') + std::to_string(i), Bytes(1, 0));
    unsigned long long len = 0;
    EXPECT_EQ(query(len), 7);
    EXPECT_EQ(message(), "枚举签章设备中的文件时发生错误");
    EXPECT_TRUE(closedInOrder());
  }
}

TEST_F(KeyReadTest, TracePoints) {
  addToken();
  putSeals(a, {}, c);
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0);
  Bytes t;
  ASSERT_TRUE(tokenenv::readTrace("KeyRead_15", t));
  const unsigned long long sum = a.size() + c.size();
  Bytes le(8);
  // The trace holds the total length as eight octets, lowest first: 16 + 5 = 21 gives 15 hex
  // followed by seven zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(sum >> (8 * i));
  EXPECT_EQ(t, le);
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16}) {
    ASSERT_TRUE(tokenenv::readTrace("KeyRead_" + std::to_string(i), t)) << i;
    EXPECT_EQ(t, support::bytes("1111111111")) << i;
  }
  // This has to be checked before the read below, which writes points 10, 11 and 13. Afterwards
  // their files would no longer show that a query leaves them out.
  for (int i : {10, 11, 12, 13, 14}) EXPECT_FALSE(tokenenv::traceExists("KeyRead_" + std::to_string(i))) << i;

  Bytes out;
  ASSERT_EQ(read(len, out), 0);
  EXPECT_TRUE(tokenenv::traceExists("KeyRead_10"));
  EXPECT_TRUE(tokenenv::traceExists("KeyRead_11"));
  EXPECT_FALSE(tokenenv::traceExists("KeyRead_12")) << "PIC2 holds nothing";
  EXPECT_TRUE(tokenenv::traceExists("KeyRead_13"));
  EXPECT_FALSE(tokenenv::traceExists("KeyRead_14"));
}

TEST_F(KeyReadTest, WorksWithoutTheTraceDirectory) {
  addToken();
  putSeals(a, {}, {});
  // Removed after SetUp, so the plug-in code meets a missing directory. The last check shows that
  // KeyRead did not create it again.
  std::filesystem::remove_all("/tmp/zamlog");
  unsigned long long len = 0;
  ASSERT_EQ(query(len), 0);
  Bytes out;
  ASSERT_EQ(read(len, out), 0);
  EXPECT_EQ(out, a);
  EXPECT_FALSE(std::filesystem::exists("/tmp/zamlog"));
}

TEST_F(KeyReadTest, UnboundOperatorReadsNothing) {
  // A separate operator on which InitFunction was never called, since the fixture's op is already
  // bound. It reports the same code and text as a failed device listing, and no call reaches the
  // token library.
  ukOperator unbound;
  unsigned long long len = 0;
  EXPECT_EQ(unbound.KeyRead(nullptr, &len, msg), 1);
  EXPECT_EQ(message(), "列举签章设备失败");
  EXPECT_TRUE(calls().empty());
}

}  // namespace
