#include "oes_common.h"

#include <openssl/bn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "osslptr.h"

char g_pcErr[oes::kTokenMessageSize] = {0};

namespace oes {
namespace {

struct Message {
  unsigned long long code;
  const char* text;
};

// The texts the reader shows; their byte counts are part of the interface.
constexpr Message kMessages[] = {
    {16, "操作取消"},
    {4370, "错误的电子签章数据格式"},
    {4371, "错误的参数"},
    {4373, "错误的电子印章数据格式"},
    {4374, "USBKEY中不存在指定的印章数据"},
    {4375, "不支持的算法"},
    {4376, "发生原因未知的内部错误"},
    {4377, "加载USBKEY库失败"},
    {4380, "所宣称的签章时间与实际时间偏差过大"},
    {4381, "签章后文档信息发生改变"},
    {4382, "文档属性与签章时不同"},
    {4383, "USBKEY的PIN码长度不小于5"},
    {4384, "不在印章有效期内"},
    {4385, "印章制作人证书不被信赖"},
    {4386, "签名验证失败，被签名数据与签名值不匹配"},
    {4387, "签章证书不被信赖"},
    {4388, "当前证书不在有效期内"},
    {4389, "当前CRL文件非可信CA颁发"},
    {4390, "当前证书用途不包含数字签名"},
    {4391, "证书在CRL列表中，已经被吊销"},
    {4392, "当前证书不在签章人证书列表中"},
    {4393, "电子签章数据版本错误"},
    {4394, "网络错误，无法连接签章服务器"},
    {4395, "印章状态异常，禁止签章"},
    {4396, "配置文件错误"},
};
constexpr char kUnknown[] = "未知的错误类型";

}  // namespace

bool isTokenMessageCode(unsigned long long code) {
  return code == KEY_READ_FAILED || code == CERT_READ_FAILED || code == SIGN_FAILED;
}

const char* fixedMessage(unsigned long long code) {
  if (isTokenMessageCode(code)) return nullptr;
  for (const Message& m : kMessages)
    if (m.code == code) return m.text;
  return kUnknown;
}

void clearTokenMessage() { memset(g_pcErr, 0, sizeof g_pcErr); }

}  // namespace oes

bool CopyToEx(const unsigned char* src, int n, unsigned char* dst, int* len) {
  if (len == nullptr || n < 0) return false;
  if (dst == nullptr) {
    *len = n;
    return true;
  }
  if (*len < n) return false;
  *len = n;
  if (n > 0) memcpy(dst, src, static_cast<size_t>(n));
  return true;
}

void utcstringFormat(const unsigned char* time, unsigned long long count, unsigned char* out, int* len) {
  // Places 1..14 of 20YYMMDDhhmmss; the text ends just before the first empty place.
  char digits[14] = {'2', '0'};
  size_t filled = 2;
  for (unsigned long long i = 0; time != nullptr && i < count && filled < sizeof digits; ++i)
    if (time[i] >= '0' && time[i] <= '9') digits[filled++] = static_cast<char>(time[i]);

  static const char kSeparatorAfter[14] = {0, 0, 0, '-', 0, '-', 0, ' ', 0, ':', 0, ':', 0, 0};
  char text[20];
  size_t n = 0;
  for (size_t place = 0; place < filled; ++place) {
    text[n++] = digits[place];
    // A separator stands before the next place, so it is kept even when that
    // place stays empty: ten digits end in the colon before the seconds.
    if (kSeparatorAfter[place] != 0) text[n++] = kSeparatorAfter[place];
  }
  if (len != nullptr) *len = static_cast<int>(n);
  if (out != nullptr) memcpy(out, text, n);
}

namespace {
// OPENSSL_free is a macro; OpenSslPtr needs a function.
void freeText(char* p) { OPENSSL_free(p); }
}  // namespace

long long AsnIntegerToLong(const ASN1_INTEGER* value) {
  BnPtr bn(value ? ASN1_INTEGER_to_BN(value, nullptr) : nullptr);
  if (!bn) return -1;
  OpenSslPtr<char, freeText> dec(BN_bn2dec(bn.get()));
  if (!dec) return -1;
  errno = 0;
  return strtoll(dec.get(), nullptr, 10);  // saturates beyond the 64-bit range
}

ASN1_INTEGER* CharToAsnInteger(const char* decimal) {
  BIGNUM* raw = nullptr;
  if (decimal == nullptr || BN_dec2bn(&raw, decimal) == 0) return nullptr;
  BnPtr bn(raw);
  return BN_to_ASN1_INTEGER(bn.get(), nullptr);
}
