// The seal list, seal and seal picture entry points through the exports of
// the built plug-in, with the software token at its install path: every
// KeyRead failure as the reader sees it, the token message hand-over and the
// seal cache.
#include <gtest/gtest.h>

#include <string>

#include "plugin_loader.h"
#include "token_env.h"

namespace {

using tokenenv::Bytes;
using tokenenv::sealFile;

// Every test calls the exports of the loaded plug-in as the reader would. The helpers and seal are
// public because the setup functions of the ReadCase table are free functions that work on the
// fixture from outside.
class SealEntryTest : public tokenenv::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    ASSERT_TRUE(lib.loaded()) << dlerror();
  }

 public:
  // The token with seal S1 named A in PIC1 and two empty seal files.
  void goodToken() {
    addToken();
    putSeals(seal, {}, {});
  }
  // On success out is cut to the reported length. On failure it keeps all its capacity bytes, so
  // that a test can see that nothing was copied, and lastLen records the reported length in both
  // cases.
  int sealList(Bytes& out, int capacity) {
    out.assign(static_cast<size_t>(capacity), 0);
    int len = capacity;
    int rc = OES_FN(lib, OES_GetSealList)(out.data(), &len);
    if (rc == 0) out.resize(static_cast<size_t>(len));
    lastLen = len;
    return rc;
  }
  // The identifier goes over as a pointer and a length, without relying on a closing zero. A null
  // buf asks for the length, and a null len is passed on as it is.
  int getSeal(const std::string& id, unsigned char* buf, int* len) {
    return OES_FN(lib, OES_GetSeal)(reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()),
                                    buf, len);
  }
  // The token text as OES_GetErrMessage hands it over: length query, then delivery.
  std::string tokenMessage(unsigned long long code = 4372) {
    int len = 0;
    EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, nullptr, &len), 0);
    // The extra byte keeps the vector from being empty when there is no text. An empty vector may
    // return a null data pointer, which the entry point would take as another length query.
    Bytes buf(static_cast<size_t>(len) + 1);
    // Delivery clears the text inside the plug-in, so a second call of this helper without a new
    // failure returns an empty string.
    EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, buf.data(), &len), 0);
    return std::string(buf.begin(), buf.begin() + len);
  }

  PluginLibrary lib;
  const Bytes seal = tokenenv::makeSeal("S1", "A");
  int lastLen = 0;
};

TEST_F(SealEntryTest, ListOfOneSeal) {
  goodToken();
  int len = 0;
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 0);
  EXPECT_EQ(len, 6);
  Bytes list;
  ASSERT_EQ(sealList(list, 6), 0);
  EXPECT_EQ(list, (Bytes{'S', '1', 0, 'A', 0, 0}));
  EXPECT_TRUE(closedInOrder());
  EXPECT_EQ(tokenenv::readCache(), seal) << "the list call caches the token data";
}

TEST_F(SealEntryTest, ListWithUtf8NameAndLongIdentifier) {
  const Bytes other = tokenenv::makeSeal("1100000000001", "测试专用章");
  // PIC2 is left out, which counts as an empty file. The expected list is 13 + 1 + 15 + 2 = 31
  // bytes long and fits the capacity of 64.
  addToken();
  putFile("PIC1", sealFile(other));
  putFile("PIC3", sealFile({}));
  Bytes list;
  ASSERT_EQ(sealList(list, 64), 0);
  Bytes want = support::bytes("1100000000001");
  want.push_back(0);
  Bytes name = support::bytes("测试专用章");
  want.insert(want.end(), name.begin(), name.end());
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(list, want);
}

TEST_F(SealEntryTest, ListBufferTooSmall) {
  goodToken();
  Bytes list;
  // The list needs 6 bytes and gets 5. The refused call still stores the needed length, unlike
  // OES_GetSeal, which leaves the length as it was in SealBufferOneByteShort.
  EXPECT_EQ(sealList(list, 5), 4371);
  EXPECT_EQ(lastLen, 6) << "the length is stored all the same";
  EXPECT_EQ(list, Bytes(5, 0)) << "nothing copied";
}

TEST_F(SealEntryTest, NullLengthPointer) {
  goodToken();
  EXPECT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, nullptr), 4371);
  int len = 100;
  // The identifier is null but its length is 2. This is refused like a missing length pointer, and
  // len must still be 100 at the end.
  EXPECT_EQ(OES_FN(lib, OES_GetSeal)(nullptr, 2, nullptr, &len), 4371);
  EXPECT_EQ(getSeal("S1", nullptr, nullptr), 4371);
  EXPECT_EQ(len, 100);
}

TEST_F(SealEntryTest, TokenDataThatDoesNotDecode) {
  addToken();
  putFile("PIC1", sealFile(support::bytes("not a seal")));
  putFile("PIC3", sealFile({}));
  Bytes list;
  EXPECT_EQ(sealList(list, 64), 4373);
  EXPECT_TRUE(tokenenv::readCache().empty()) << "only a decoded seal is cached";
  int len = 0;
  // The failed list call cached nothing, so this call reads the token again and meets the same
  // bytes. Data that was read but does not decode gives 4373 and not 4372, which stands for a
  // failed read.
  EXPECT_EQ(getSeal("S1", nullptr, &len), 4373);
  EXPECT_TRUE(closedInOrder());
}

TEST_F(SealEntryTest, MessageHandOver) {
  fault("SKF_EnumDev");
  int len = 0;
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 4372);
  const std::string text = "列举签章设备失败";
  // A null buffer reports the length and keeps the text.
  for (int i = 0; i < 2; ++i) {
    len = 0;
    EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(4372, nullptr, &len), 0);
    // The length counts UTF-8 bytes, not characters: eight characters of three bytes make 24.
    // Asking twice shows that a length query does not use up the text.
    EXPECT_EQ(len, static_cast<int>(text.size()));
  }
  // A buffer too small receives nothing but still clears it.
  Bytes small(4, 0);
  len = 4;
  EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(4372, small.data(), &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_EQ(small, Bytes(4, 0));
  EXPECT_EQ(tokenMessage(), "");

  // The fault is still in place, so the same failure stores the text anew after the small buffer
  // had cleared it.
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 4372);
  EXPECT_EQ(tokenMessage(), text);
  len = 99;
  EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(4372, nullptr, &len), 0);
  EXPECT_EQ(len, 0) << "delivered once, then cleared";
}

// Every KeyRead code, as the reader meets it.
struct ReadCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and consist
  // of letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // Puts the token into the wanted state. It runs before the fault is set.
  void (*setup)(SealEntryTest&);
  // The token library call that is to fail, where needed with the step or with the file and
  // offset.
  const char* fault;
  const char* text;
};
// GoogleTest finds this by argument lookup and prints the name for a failing case. Without it the
// message would show the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }


void good(SealEntryTest& t) { t.goodToken(); }
void nothing(SealEntryTest&) {}
void unplugged(SealEntryTest& t) { t.addToken("DEV1", true); }
void twoTokens(SealEntryTest& t) {
  t.goodToken();
  t.addToken("DEV2");
}
void noApplication(SealEntryTest& t) { t.addDevice("DEV1"); }
// PIC2 holds a complete seal, yet the case expects the text for a device without seal data. A seal
// in another file does not make up for a missing PIC1.
void noPic1(SealEntryTest& t) {
  t.addToken();
  t.putFile("PIC2", sealFile(t.seal));
  t.putFile("PIC3", sealFile({}));
}
void noPic3(SealEntryTest& t) {
  t.addToken();
  t.putFile("PIC1", sealFile(t.seal));
  t.putFile("PIC2", sealFile({}));
}
// The declared lengths add up to 100000 + 100000 + 4801 = 204801, one more than KeyRead accepts.
// The data itself is much shorter, as the headers alone decide this check.
void tooLong(SealEntryTest& t) {
  t.addToken();
  t.putFile("PIC1", sealFile(t.seal, 100000));
  t.putFile("PIC2", sealFile({}, 100000));
  t.putFile("PIC3", sealFile({}, 4801));
}

// The rows follow the order in which KeyRead works: devices, connection, applications, files,
// headers, data. Lists are fetched in two calls, so size and fill fail separately. Failing to fill
// the file list gives the text for missing seal data, while failing to get its size gives the text
// for the file listing. The total length is checked before any data is read, although its row
// comes last.
const ReadCase kReads[] = {
    {"DeviceListSize", good, "SKF_EnumDev:size", "列举签章设备失败"},
    {"DeviceListFill", good, "SKF_EnumDev:fill", "列举签章设备失败"},
    {"NoDevice", nothing, "", "未找到签章设备"},
    {"OnlyUnpluggedDevice", unplugged, "", "未找到签章设备"},
    {"TwoDevices", twoTokens, "", "请确保只有一个签章设备与计算机连接"},
    {"ConnectDev", good, "SKF_ConnectDev", "连接签章设备失败"},
    {"ApplicationListSize", good, "SKF_EnumApplication:size", "枚举签章设备中的应用发生错误"},
    {"ApplicationListFill", good, "SKF_EnumApplication:fill", "枚举签章设备中的应用发生错误"},
    {"NoApplication", noApplication, "", "枚举签章设备中的应用发生错误"},
    {"OpenApplication", good, "SKF_OpenApplication", "打开签章设备中的应用发生错误"},
    {"FileListSize", good, "SKF_EnumFiles:size", "枚举签章设备中的文件时发生错误"},
    {"FileListFill", good, "SKF_EnumFiles:fill", "当前设备中不存在电子印章信息"},
    {"NoPic1", noPic1, "", "当前设备中不存在电子印章信息"},
    {"NoPic3", noPic3, "", "读取签章设备中的印章信息时发生错误"},
    {"Pic3HeaderRead", good, "SKF_ReadFile:PIC3@0", "读取签章设备中的印章信息时发生错误"},
    {"Pic1DataRead", good, "SKF_ReadFile:PIC1@8", "读取签章设备中的印章信息时发生错误"},
    {"TotalTooLong", tooLong, "", "UK中的印章数据长度有误"},
};

class SealReadFailureTest : public SealEntryTest, public ::testing::WithParamInterface<ReadCase> {};

// Both entry points must report the same failure. The first one caches nothing, so OES_GetSeal has
// to go to the token itself and cannot answer from the cache.
TEST_P(SealReadFailureTest, ListAndSealReport4372WithTheTokenText) {
  const ReadCase& c = GetParam();
  c.setup(*this);
  fault(c.fault);
  int len = 0;
  EXPECT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 4372);
  EXPECT_EQ(tokenMessage(), c.text);
  EXPECT_TRUE(closedInOrder());
  EXPECT_TRUE(tokenenv::readCache().empty());

  // Drops the calls made by the list, so that the later order check judges OES_GetSeal alone. The
  // first text was already fetched and cleared, so the text compared below must come from the
  // second failure.
  clearCalls();
  len = 0;
  EXPECT_EQ(getSeal("S1", nullptr, &len), 4372);
  EXPECT_EQ(tokenMessage(), c.text);
  EXPECT_TRUE(closedInOrder());
}

INSTANTIATE_TEST_SUITE_P(KeyRead, SealReadFailureTest, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// ---- the seal cache ----

TEST_F(SealEntryTest, SealFromTheTokenWhenNothingIsCached) {
  goodToken();
  int len = 0;
  ASSERT_EQ(getSeal("S1", nullptr, &len), 0);
  EXPECT_EQ(len, static_cast<int>(seal.size()));
  Bytes buf(static_cast<size_t>(len));
  // The length from the first call serves as the capacity of this one and is exactly enough.
  ASSERT_EQ(getSeal("S1", buf.data(), &len), 0);
  EXPECT_EQ(buf, seal);
  EXPECT_EQ(tokenenv::readCache(), seal);
  EXPECT_TRUE(closedInOrder());
}

TEST_F(SealEntryTest, CachedSealAnswersWithoutTheToken) {
  goodToken();
  int len = 0;
  // A mere length query is enough to read the token and fill the cache.
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 0);
  ASSERT_EQ(tokenenv::readCache(), seal);
  // From now on the token cannot be listed at all.
  fault("SKF_EnumDev");
  // Forgets the calls made while the cache was filled. Otherwise the check for an empty call list
  // at the end would fail.
  clearCalls();
  Bytes buf(seal.size());
  len = static_cast<int>(buf.size());
  ASSERT_EQ(getSeal("S1", buf.data(), &len), 0);
  EXPECT_EQ(buf, seal);
  EXPECT_TRUE(calls().empty()) << "the token was not asked";
}

TEST_F(SealEntryTest, CacheThatDoesNotDecodeIsNotReplacedByTheToken) {
  goodToken();
  // A good token is present, so falling back to it would succeed. The expected 4373 shows that a
  // cache with content is taken as the answer even when it does not decode.
  tokenenv::writeCache(support::bytes("garbage"));
  int len = 0;
  EXPECT_EQ(getSeal("S1", nullptr, &len), 4373);
  EXPECT_TRUE(calls().empty()) << "the token was not opened";
}

TEST_F(SealEntryTest, OtherIdentifierIs4374AndStillCaches) {
  goodToken();
  int len = 0;
  // The seal is read and cached before the identifiers are compared, so a wrong identifier still
  // leaves the cache filled. S2 differs from S1 in the second byte, T1 below in the first.
  EXPECT_EQ(getSeal("S2", nullptr, &len), 4374);
  EXPECT_EQ(tokenenv::readCache(), seal);
  EXPECT_EQ(getSeal("T1", nullptr, &len), 4374);
}

TEST_F(SealEntryTest, IdentifierComparedOverTheSealsLengthOnly) {
  goodToken();
  int len = 0;
  // The seal's identifier is two bytes long, so S1X is compared as S1 and the X is ignored.
  EXPECT_EQ(getSeal("S1X", nullptr, &len), 0) << "an identifier beginning with the seal's matches";
  EXPECT_EQ(len, static_cast<int>(seal.size()));
  // A shorter identifier is not read past its end and does not match.
  len = 0;
  EXPECT_EQ(getSeal("S", nullptr, &len), 4374);
  EXPECT_EQ(getSeal("", nullptr, &len), 4374);
  // Both bytes of the matching identifier are in memory, but the length passed is 1 and then -1.
  // Code that compared two bytes regardless of the length would find a match here, so 4374 proves
  // that the length is respected.
  const unsigned char id[] = {'S', '1'};
  EXPECT_EQ(OES_FN(lib, OES_GetSeal)(id, 1, nullptr, &len), 4374);
  EXPECT_EQ(OES_FN(lib, OES_GetSeal)(id, -1, nullptr, &len), 4374);
  EXPECT_EQ(len, 0);
}

TEST_F(SealEntryTest, SealBufferOneByteShort) {
  goodToken();
  // Filling the cache directly keeps the token out of this test of the buffer rules.
  tokenenv::writeCache(seal);
  // One byte longer than the seal. The spare byte shows a write past the end, and in the second
  // call it must keep its 0x77 while len drops from the capacity to the seal's length.
  Bytes buf(seal.size() + 1, 0x77);
  int len = static_cast<int>(seal.size()) - 1;
  EXPECT_EQ(getSeal("S1", buf.data(), &len), 4371);
  EXPECT_EQ(len, static_cast<int>(seal.size()) - 1) << "length unchanged";
  EXPECT_EQ(buf, Bytes(seal.size() + 1, 0x77)) << "nothing copied";
  len = static_cast<int>(seal.size()) + 1;
  EXPECT_EQ(getSeal("S1", buf.data(), &len), 0);
  EXPECT_EQ(len, static_cast<int>(seal.size()));
  EXPECT_EQ(buf.back(), 0x77);
}

TEST_F(SealEntryTest, GetSealClearsTheOldTokenText) {
  // Two devices at once make the list call fail and leave a text behind in the plug-in.
  addToken("DEV1");
  addToken("DEV2");
  int len = 0;
  ASSERT_EQ(OES_FN(lib, OES_GetSealList)(nullptr, &len), 4372);
  // Not fetched: the next token failure replaces it wholly.
  TearDown();
  // The new fixture state has no device, while lib is a member and keeps the same plug-in loaded.
  // The old text is thus still pending when the next call fails, and the new one must replace it
  // instead of being added to it.
  SetUp();
  ASSERT_EQ(getSeal("S1", nullptr, &len), 4372);
  EXPECT_EQ(tokenMessage(), "未找到签章设备");
}

// ---- the seal picture ----

TEST_F(SealEntryTest, PictureOfASealPassedIn) {
  const Bytes& pic = support::sealSpec().pictureData;
  int w = 0, h = 0, len = 0;
  ASSERT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), static_cast<int>(seal.size()), 0, nullptr, &len, &w, &h), 0);
  EXPECT_EQ(len, static_cast<int>(pic.size()));
  EXPECT_EQ(w, support::sealSpec().width);
  EXPECT_EQ(h, support::sealSpec().height);
  Bytes buf(static_cast<size_t>(len));
  ASSERT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), static_cast<int>(seal.size()), 0, buf.data(), &len, &w, &h),
            0);
  EXPECT_EQ(buf, pic);
  // No token was set up at all in this test. The picture and its size come from the seal bytes
  // passed in.
  EXPECT_TRUE(calls().empty()) << "the token is not used";
}

TEST_F(SealEntryTest, PictureArgumentsAndBadSeals) {
  int w = 0, h = 0, len = 0;
  const int n = static_cast<int>(seal.size());
  // The seal is valid in these three calls and one output pointer is null in each, so 4371 can
  // come from nothing but the missing pointer.
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), n, 0, nullptr, &len, &w, nullptr), 4371);
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), n, 0, nullptr, &len, nullptr, &h), 4371);
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), n, 0, nullptr, nullptr, &w, &h), 4371);
  // A null height pointer is refused before the bytes are looked at.
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(support::bytes("junk").data(), 4, 0, nullptr, &len, &w, nullptr), 4371);
  const Bytes junk = support::bytes("junk");
  // The same bytes with all pointers in place reach the decoder and give 4373. Together with the
  // call above this fixes the order of the checks: pointers first, then the seal.
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(junk.data(), 4, 0, nullptr, &len, &w, &h), 4373);
  // The last byte is cut off, so the lengths inside the DER data no longer agree with the length
  // passed. Below, a length of 0 counts as a seal that does not decode, not as a bad argument.
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), n - 1, 0, nullptr, &len, &w, &h), 4373);
  EXPECT_EQ(OES_FN(lib, OES_GetSealImage)(seal.data(), 0, 0, nullptr, &len, &w, &h), 4373);
}

}  // namespace
