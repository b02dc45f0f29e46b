// Provider information, methods, signing time and messages, through the
// exported entry points.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_loader.h"
#include "support.h"

namespace {

// Takes the length from the caller, because the entry points report a byte count and write no
// terminator.
std::string text(const unsigned char* p, int n) { return std::string(reinterpret_cast<const char*>(p), n); }

// googletest builds a new fixture for each test, so every test opens the plug-in through its own
// PluginLibrary and closes it afterwards.
class FrameTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no entry point is looked up
  // through a null handle.
  void SetUp() override { ASSERT_TRUE(lib.loaded()) << dlerror(); }
  // Fetches a text in the two steps a caller uses: a null buffer asks for the length, then the
  // same len goes back in as the capacity of the real buffer.
  std::string message(unsigned long long code) {
    int len = 0;
    EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, nullptr, &len), 0);
    // The extra byte keeps data() non-null for an empty text; a null pointer would turn the second
    // call into another length query.
    std::vector<unsigned char> buf(len + 1);
    EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, buf.data(), &len), 0);
    return text(buf.data(), len);
  }
  PluginLibrary lib;
};

// One expected answer; bytes is the UTF-8 length, three for each Chinese character and one for
// each ASCII letter. Code 4377 has five Chinese characters and "USBKEY": 5 * 3 + 6 = 21.
struct MessageCase {
  unsigned long long code;
  const char* text;
  int bytes;
};

// Texts and byte counts as the readers show them.
const MessageCase kMessages[] = {
    {16, "操作取消", 12},
    {4370, "错误的电子签章数据格式", 33},
    {4371, "错误的参数", 15},
    {4373, "错误的电子印章数据格式", 33},
    {4374, "USBKEY中不存在指定的印章数据", 39},
    {4375, "不支持的算法", 18},
    {4376, "发生原因未知的内部错误", 33},
    {4377, "加载USBKEY库失败", 21},
    {4380, "所宣称的签章时间与实际时间偏差过大", 51},
    {4381, "签章后文档信息发生改变", 33},
    {4382, "文档属性与签章时不同", 30},
    {4383, "USBKEY的PIN码长度不小于5", 31},
    {4384, "不在印章有效期内", 24},
    {4385, "印章制作人证书不被信赖", 33},
    {4386, "签名验证失败\xEF\xBC\x8C被签名数据与签名值不匹配", 57},
    {4387, "签章证书不被信赖", 24},
    {4388, "当前证书不在有效期内", 30},
    {4389, "当前CRL文件非可信CA颁发", 32},
    {4390, "当前证书用途不包含数字签名", 39},
    {4391, "证书在CRL列表中\xEF\xBC\x8C已经被吊销", 39},
    {4392, "当前证书不在签章人证书列表中", 42},
    {4393, "电子签章数据版本错误", 30},
    {4394, "网络错误\xEF\xBC\x8C无法连接签章服务器", 42},
    {4395, "印章状态异常\xEF\xBC\x8C禁止签章", 33},
    {4396, "配置文件错误", 18},
    {0, "未知的错误类型", 21},
    {1, "未知的错误类型", 21},
    {4369, "未知的错误类型", 21},
    {4397, "未知的错误类型", 21},
    {(1ULL << 32) + 4371, "未知的错误类型", 21},
};

// Besides the known codes the table holds neighbours that must get the unknown-error text. The
// last, 2^32 + 4371, shows that the code is compared in its full width: cut to 32 bits it would be
// 4371 and get that text.
TEST_F(FrameTest, EveryCodeHasItsText) {
  auto getErr = OES_FN(lib, OES_GetErrMessage);
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(message(c.code), c.text);
    // The count the plug-in announces, and a buffer of exactly that many
    // bytes filled with the text and nothing past it.
    int len = 0;
    EXPECT_EQ(getErr(c.code, nullptr, &len), 0);
    EXPECT_EQ(len, c.bytes);
    // One guard byte behind the announced length; it must still be 0xAA after the call.
    std::vector<unsigned char> buf(static_cast<size_t>(c.bytes) + 1, 0xAA);
    len = c.bytes;
    EXPECT_EQ(getErr(c.code, buf.data(), &len), 0);
    EXPECT_EQ(len, c.bytes);
    EXPECT_EQ(text(buf.data(), c.bytes), c.text);
    EXPECT_EQ(buf[static_cast<size_t>(c.bytes)], 0xAA);
  }
}

TEST_F(FrameTest, MessageCapacityIsRead) {
  auto getErr = OES_FN(lib, OES_GetErrMessage);
  int len = 0;
  EXPECT_EQ(getErr(4371, nullptr, &len), 0);
  EXPECT_EQ(len, 15);

  unsigned char small[16];
  memset(small, 0xAA, sizeof small);
  // Five characters of three bytes need 15, so 10 is too small. The call still returns 0, but
  // leaves len alone and writes nothing, not even a shortened text.
  len = 10;
  EXPECT_EQ(getErr(4371, small, &len), 0);
  EXPECT_EQ(len, 10);
  for (unsigned char b : small) EXPECT_EQ(b, 0xAA);

  len = 15;
  EXPECT_EQ(getErr(4371, small, &len), 0);
  EXPECT_EQ(len, 15);
  EXPECT_EQ(text(small, 15), "错误的参数");
  EXPECT_EQ(small[15], 0xAA);  // no terminator written
}

TEST_F(FrameTest, TokenMessageCodesHandOutTheEmptyBufferAtLoad) {
  // These codes are absent from kMessages because their text is empty here. Starting len at 99
  // proves that the 0 is written by the call.
  for (unsigned long long code : {4372ULL, 4378ULL, 4379ULL}) {
    int len = 99;
    EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, nullptr, &len), 0);
    EXPECT_EQ(len, 0);
  }
}

TEST_F(FrameTest, ProviderInformation) {
  // The first three arrays have exactly the announced sizes, with no room for a terminator. The 7s
  // in ext and the 9 in extLen make a write to either visible.
  unsigned char name[8], company[13], version[5], ext[4] = {7, 7, 7, 7};
  int nameLen = 0, companyLen = 0, versionLen = 0, extLen = 9;
  auto info = OES_FN(lib, OES_GetProviderInfo);
  EXPECT_EQ(info(nullptr, &nameLen, nullptr, &companyLen, nullptr, &versionLen, nullptr, &extLen), 0);
  EXPECT_EQ(nameLen, 8);
  EXPECT_EQ(companyLen, 13);
  EXPECT_EQ(versionLen, 5);
  EXPECT_EQ(extLen, 0);

  EXPECT_EQ(info(name, &nameLen, company, &companyLen, version, &versionLen, ext, &extLen), 0);
  EXPECT_EQ(text(name, nameLen), "MORVASIG");
  EXPECT_EQ(text(company, companyLen), "MORVAHOLDINGS");
  EXPECT_EQ(text(version, versionLen), "V 1.0");
  EXPECT_EQ(ext[0], 7);  // the extension is never written
}

TEST_F(FrameTest, ProviderInformationEmptiesTheSealCacheEvenOnBadArguments) {
  // The result is not checked, since the directory may already exist. Mode 0700 matters: the
  // plug-in ignores a directory that others may enter.
  mkdir("/tmp/zamlog", 0700);
  {
    std::ofstream cache("/tmp/zamlog/daxinfo", std::ios::binary);
    cache << std::string(3000, 's');
  }
  struct stat st;
  // Confirms that the cache really holds 3000 bytes first, so that the size of 0 below can be put
  // down to the call.
  ASSERT_EQ(stat("/tmp/zamlog/daxinfo", &st), 0);
  ASSERT_EQ(st.st_size, 3000);

  int a = 0, b = 0, c = 0;
  unsigned char name[8] = {0};
  // The null pointer for the extension length is the bad argument. The call reports 4371 and
  // leaves name and its length untouched, yet the cache must be emptied all the same.
  EXPECT_EQ(OES_FN(lib, OES_GetProviderInfo)(name, &a, nullptr, &b, nullptr, &c, nullptr, nullptr), 4371);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(a, 0);
  ASSERT_EQ(stat("/tmp/zamlog/daxinfo", &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Retrieval reads at most 307200 bytes of the cache: a longer file is cut
// there, and what was read is handed out and cached again.
TEST_F(FrameTest, RetrievalReadsAtMost307200BytesOfTheSealCache) {
  int a = 0, b = 0, c = 0, d = 0;
  // Comes before the cache is written, as this call creates the directory if needed and empties
  // the cache; made later, it would wipe the planted seal.
  ASSERT_EQ(OES_FN(lib, OES_GetProviderInfo)(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d), 0);
  support::Bytes cache = support::sampleSeal();
  cache.resize(307200 + 100, 0xEE);  // behind the seal: ignored by the decoder, kept as token data
  {
    std::ofstream out("/tmp/zamlog/daxinfo", std::ios::binary);
    out.write(reinterpret_cast<const char*>(cache.data()), static_cast<std::streamsize>(cache.size()));
  }
  const std::string id = support::sealSpec().esID;
  int len = 0;
  EXPECT_EQ(OES_FN(lib, OES_GetSeal)(reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()),
                                     nullptr, &len),
            0);
  // The length is that of the bytes read, not of the seal decoded from their start.
  EXPECT_EQ(len, 307200);
  struct stat st;
  ASSERT_EQ(stat("/tmp/zamlog/daxinfo", &st), 0);
  // The file shrank from 307300 bytes, so it was written anew and not just read.
  EXPECT_EQ(st.st_size, 307200);
}

TEST_F(FrameTest, SignAndDigestMethods) {
  struct Case {
    const char* name;
    // Both functions share this pointer type, which lets one loop check them; their signatures
    // have to stay the same.
    decltype(&OES_GetSignMethod) fn;
    const char* oid;
  } cases[] = {{"sign", OES_FN(lib, OES_GetSignMethod), "1.2.156.10197.1.501"},
               {"digest", OES_FN(lib, OES_GetDigestMethod), "1.2.156.10197.1.401"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int len = 0;
    EXPECT_EQ(c.fn(nullptr, &len), 0);
    // The length of the dotted text, which is 19 characters for both identifiers.
    EXPECT_EQ(len, 19);
    unsigned char buf[32] = {0};
    len = 1;  // no capacity is read
    EXPECT_EQ(c.fn(buf, &len), 0);
    EXPECT_EQ(len, 19);
    EXPECT_EQ(text(buf, 19), c.oid);
  }
}

// The signing time is local wall-clock time, in any zone the process has.
TEST_F(FrameTest, SigningTimeIsLocalTime) {
  auto signTime = OES_FN(lib, OES_GetSignDateTime);
  int len = 0;
  EXPECT_EQ(signTime(nullptr, &len), 0);
  // Twelve digits, two each for year, month, day, hour, minute and second, and a closing Z. The Z
  // is a fixed letter here and does not mean UTC.
  EXPECT_EQ(len, 13);

  // Copied into a string because the setenv calls below may invalidate the pointer getenv returns.
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  // POSIX zone strings count westwards: CST-8 is eight hours ahead of UTC and EST5 five behind, so
  // 12:00 UTC must come out as 20:00 and 07:00.
  for (const char* zone : {"UTC0", "CST-8", "EST5"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    std::string got, expected;
    for (int attempt = 0; attempt < 3; ++attempt) {  // retry across a second boundary
      time_t before = time(nullptr);
      unsigned char buf[13];
      len = 0;
      ASSERT_EQ(signTime(buf, &len), 0);
      got = text(buf, len);
      time_t after = time(nullptr);
      // If both clock readings agree, the plug-in's own reading fell in the same second and can be
      // compared exactly. Should all three attempts straddle a second, expected stays empty and
      // the comparison fails.
      if (before != after) continue;
      struct tm local;
      localtime_r(&before, &local);
      char want[32];
      strftime(want, sizeof want, "%y%m%d%H%M%SZ", &local);
      expected = want;
      break;
    }
    EXPECT_EQ(len, 13);
    EXPECT_EQ(got, expected);
  }
  // The zone belongs to the whole process, so it is put back for the tests that follow; tzset
  // makes the C library take it up.
  if (saved.empty())
    unsetenv("TZ");
  else
    setenv("TZ", saved.c_str(), 1);
  tzset();
}

// These calls return 0 whatever the state: login takes an arbitrary PIN or none, twice in a row,
// and the others need no seal or signature beforehand.
TEST_F(FrameTest, EntryPointsWithNothingToDo) {
  EXPECT_EQ(OES_FN(lib, OES_Login)(reinterpret_cast<const unsigned char*>("any pin"), 7), 0);
  EXPECT_EQ(OES_FN(lib, OES_Login)(nullptr, 0), 0);
  EXPECT_EQ(OES_FN(lib, OES_Logout)(), 0);
  EXPECT_EQ(OES_FN(lib, OES_ProtectSign)(), 0);
  EXPECT_EQ(OES_FN(lib, OES_CancelSeal)(), 0);
}

}  // namespace
