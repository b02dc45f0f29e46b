#include "ukoperator.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "oes_common.h"
#include "sealcache.h"
#include "sealconfig.h"
#include "tracelog.h"

namespace {

using Names = std::vector<std::string>;

constexpr size_t kNameListSize = 200;  // KeyRead's device, application and file lists
constexpr ULONG kSignListSize = 256;   // GetSignCert's and SignIt's lists

// Seal files as KeyRead sees them.
constexpr ULONG kSealHeaderSize = 8;
constexpr ULONG kSealSlotSize = 56312;
const char* const kSealFiles[3] = {"PIC1", "PIC2", "PIC3"};

constexpr char kUserId[] = "1234567812345678";

// KeyRead's trace points, in the order it passes them. Each is written whole
// when passed: ten digits one, except kSealTotal, which holds the sum of the
// data lengths (8 bytes, little-endian). There is no 14.
namespace tracepoint {
constexpr auto kEntered = trace::file("KeyRead_1");
constexpr auto kListingDevices = trace::file("KeyRead_2");
constexpr auto kDevicesSized = trace::file("KeyRead_3");
constexpr auto kConnecting = trace::file("KeyRead_4");
constexpr auto kConnected = trace::file("KeyRead_5");
constexpr auto kOpeningApplication = trace::file("KeyRead_6");
constexpr auto kApplicationOpen = trace::file("KeyRead_7");
constexpr auto kSizingSeals = trace::file("KeyRead_8");
constexpr auto kHeadersRead = trace::file("KeyRead_9");
constexpr auto kReadingSeals = trace::file("KeyRead_10");
constexpr decltype(trace::file("KeyRead_11")) kSealRead[3] = {trace::file("KeyRead_11"), trace::file("KeyRead_12"),
                                                              trace::file("KeyRead_13")};
constexpr auto kSealTotal = trace::file("KeyRead_15");
constexpr auto kClosed = trace::file("KeyRead_16");
}  // namespace tracepoint

// The three operations that walk down the token.
enum class Caller { KeyRead, GetSignCert, SignIt };

// Every step that can fail, in the order the operations take them.
enum class Step {
  Bind,
  ListDevices,
  NoDevice,
  SeveralDevices,
  Connect,
  ListApplications,
  OpenApplication,
  VerifyPin,
  ListContainers,
  OpenContainer,
  ExportCertificate,
  ExportPublicKey,
  Digest,
  SignDigest,
  VerifySignature,
  ListFiles,
  FindSeal,
  ReadSeals,
  SealTotal,
};

// How each caller reports a failing step: KeyRead returns its code, all three
// write their text. Null: the caller does not take that step.
struct StepFailure {
  Step step;
  int keyReadCode;
  const char* text[3];  // indexed by Caller: KeyRead, GetSignCert, SignIt
};

constexpr StepFailure kFailures[] = {
    // step, KeyRead's code, {KeyRead's text, GetSignCert's, SignIt's}
    {Step::Bind, 0, {nullptr, "初始化设备动态库失败", "初始化设备动态库失败"}},
    {Step::ListDevices, 1, {"列举签章设备失败", "列举签章设备失败", "列举签章设备失败"}},
    {Step::NoDevice, 2, {"未找到签章设备", "未找到签章设备", "未找到签章设备"}},
    {Step::SeveralDevices,
     3,
     {"请确保只有一个签章设备与计算机连接", "请确保只有一把USBKEY与计算机连接", "请确保只有一把USBKEY与计算机连接"}},
    {Step::Connect, 4, {"连接签章设备失败", "打开签章设备失败", "连接签章设备失败"}},
    {Step::ListApplications, 5, {"枚举签章设备中的应用发生错误", "列举签章应用失败", "列举签章应用失败"}},
    {Step::OpenApplication, 6, {"打开签章设备中的应用发生错误", "打开签章应用失败", "打开签章应用失败"}},
    {Step::VerifyPin, 0, {nullptr, "认证签章设备PIN码失败", "认证签章设备PIN码失败"}},
    {Step::ListContainers, 0, {nullptr, "列举签章证书失败", "列举证书失败"}},
    {Step::OpenContainer, 0, {nullptr, "获取签章证书失败", "获取签章证书失败"}},
    {Step::ExportCertificate, 0, {nullptr, "获取签章证书失败", nullptr}},
    {Step::ExportPublicKey, 0, {nullptr, nullptr, "获取签章公钥失败"}},
    {Step::Digest, 0, {nullptr, nullptr, "计算摘要失败"}},
    {Step::SignDigest, 0, {nullptr, nullptr, "计算签名失败"}},
    {Step::VerifySignature, 0, {nullptr, nullptr, "验证数字签名失败"}},
    {Step::ListFiles, 7, {"枚举签章设备中的文件时发生错误", nullptr, nullptr}},
    {Step::FindSeal, 8, {"当前设备中不存在电子印章信息", nullptr, nullptr}},
    {Step::ReadSeals, 9, {"读取签章设备中的印章信息时发生错误", nullptr, nullptr}},
    {Step::SealTotal, 10, {"UK中的印章数据长度有误", nullptr, nullptr}},
};

constexpr bool oneRowPerStepInOrder() {
  for (size_t i = 0; i < std::size(kFailures); ++i)
    if (kFailures[i].step != static_cast<Step>(i)) return false;
  return std::size(kFailures) == static_cast<size_t>(Step::SealTotal) + 1;
}
static_assert(oneRowPerStepInOrder(), "kFailures is indexed by Step");

const StepFailure& failureOf(Step step) { return kFailures[static_cast<size_t>(step)]; }

// Writes a failure text from the start of the message buffer, never past it.
void setMessage(char* msg, const char* text) {
  if (msg == nullptr || text == nullptr) return;
  size_t n = strnlen(text, oes::kTokenMessageSize - 1);
  memcpy(msg, text, n);
  msg[n] = '\0';
}

// Names of a NUL-separated list ended by an empty name. `size` bytes are
// valid; a name running into the end of them ends there.
Names splitNames(const char* list, size_t size) {
  Names names;
  size_t pos = 0;
  while (pos < size && list[pos] != '\0') {
    size_t n = strnlen(list + pos, size - pos);
    names.emplace_back(list + pos, n);
    pos += n + 1;
  }
  return names;
}

// True when an open call gave a handle; otherwise the handle is left null.
template <class Handle>
bool opened(ULONG rc, Handle& handle) {
  if (rc == SAR_OK && handle != nullptr) return true;
  handle = nullptr;
  return false;
}

uint32_t littleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// One operation's walk down the token and the handles it opened there, which
// it closes, on every path, in the order hash, container, application, device.
struct ukOperator::Session {
  Session(const ukOperator& op, Caller caller, char* msg) : op(op), caller(caller), msg(msg) {}
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes what is open; also called early by the paths that trace after closing.
  void close() {
    if (hash != nullptr) op.SKF_CloseHandle(hash);
    if (container != nullptr) op.SKF_CloseContainer(container);
    if (application != nullptr) op.SKF_CloseApplication(application);
    if (device != nullptr) op.SKF_DisConnectDev(device);
    hash = container = application = device = nullptr;
  }

  // The only device present and its first application; when signing, then
  // the user PIN and the first container. False at the first failing step.
  bool walk(const char* pin);
  // A name list, read the caller's way; nothing when the listing fails.
  template <class Enumerate>
  std::optional<Names> listNames(Enumerate enumerate, const char* sizedTrace = nullptr);
  // The container's signing certificate, refused when longer than `capacity`.
  bool exportCert(size_t capacity, std::vector<unsigned char>& der);

  // Writes the caller's text for a failing step; false.
  bool fail(Step step) {
    failed = step;
    setMessage(msg, failureOf(step).text[static_cast<int>(caller)]);
    return false;
  }
  // KeyRead's code of the step that failed.
  int code() const { return failureOf(failed).keyReadCode; }
  // Only KeyRead leaves traces.
  void pass(const char* tracePoint) const {
    if (caller == Caller::KeyRead && tracePoint != nullptr) ukOperator::writeLog(tracePoint, nullptr, 0);
  }

  const ukOperator& op;
  const Caller caller;
  char* const msg;
  Step failed = Step::Bind;  // code 0 until a step fails
  bool withoutPin = false;   // ReadSignCert: the certificate is public
  DEVHANDLE device = nullptr;
  HAPPLICATION application = nullptr;
  HCONTAINER container = nullptr;
  HANDLE hash = nullptr;
};

bool ukOperator::Session::walk(const char* pin) {
  pass(tracepoint::kEntered);
  pass(tracepoint::kListingDevices);
  std::optional<Names> devices = listNames(
      [this](char* list, ULONG* size) { return op.SKF_EnumDev(SKF_TRUE, list, size); }, tracepoint::kDevicesSized);
  if (!devices) return fail(Step::ListDevices);
  if (devices->empty()) return fail(Step::NoDevice);
  if (devices->size() > 1) return fail(Step::SeveralDevices);

  pass(tracepoint::kConnecting);
  if (!opened(op.SKF_ConnectDev(&devices->front()[0], &device), device)) return fail(Step::Connect);
  pass(tracepoint::kConnected);

  // An empty list leaves nothing to open: reported as a failed listing.
  std::optional<Names> applications =
      listNames([this](char* list, ULONG* size) { return op.SKF_EnumApplication(device, list, size); });
  if (!applications || applications->empty()) return fail(Step::ListApplications);
  pass(tracepoint::kOpeningApplication);
  if (!opened(op.SKF_OpenApplication(device, &applications->front()[0], &application), application))
    return fail(Step::OpenApplication);
  pass(tracepoint::kApplicationOpen);

  // The seal files are read without a PIN; KeyRead goes on from here.
  if (caller == Caller::KeyRead) return true;

  ULONG retries = 0;
  // The library's prototype is not const-correct; it does not write the PIN.
  if (!withoutPin) {
    if (pin == nullptr || op.SKF_VerifyPIN(application, SKF_USER_PIN, const_cast<char*>(pin), &retries) != SAR_OK)
      return fail(Step::VerifyPin);
  }

  std::optional<Names> containers =
      listNames([this](char* list, ULONG* size) { return op.SKF_EnumContainer(application, list, size); });
  if (!containers || containers->empty()) return fail(Step::ListContainers);
  if (!opened(op.SKF_OpenContainer(application, &containers->front()[0], &container), container))
    return fail(Step::OpenContainer);
  return true;
}

// KeyRead learns a list's length first (passing `sizedTrace` then) and refuses
// a list longer than its 200-byte buffer; the signing operations make one call
// into a 256-byte buffer, which the library refuses for a longer list.
template <class Enumerate>
std::optional<Names> ukOperator::Session::listNames(Enumerate enumerate, const char* sizedTrace) {
  if (caller != Caller::KeyRead) {
    char list[kSignListSize + 1] = {};  // the extra zero ends a list that fills the buffer
    ULONG size = kSignListSize;
    if (enumerate(list, &size) != SAR_OK) return std::nullopt;
    return splitNames(list, kSignListSize);
  }
  ULONG size = 0;
  if (enumerate(nullptr, &size) != SAR_OK || size > kNameListSize) return std::nullopt;
  pass(sizedTrace);
  char list[kNameListSize + 1] = {};
  if (size > 0 && enumerate(list, &size) != SAR_OK) return std::nullopt;
  return splitNames(list, kNameListSize);
}

bool ukOperator::Session::exportCert(size_t capacity, std::vector<unsigned char>& der) {
  ULONG size = 0;
  if (op.SKF_ExportCertificate(container, SKF_TRUE, nullptr, &size) != SAR_OK || size == 0 || size > capacity)
    return fail(Step::ExportCertificate);
  der.assign(size, 0);
  ULONG got = size;
  if (op.SKF_ExportCertificate(container, SKF_TRUE, der.data(), &got) != SAR_OK || got == 0 || got > size)
    return fail(Step::ExportCertificate);
  der.resize(got);
  return true;
}

void* ukOperator::GetDLLHandle() { return GetDLLHandle(SEAL_SKF_PATH); }

void* ukOperator::GetDLLHandle(const char* path) {
  if (path == nullptr) return nullptr;
  return dlopen(path, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
}

void ukOperator::FreeDllHandle(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

bool ukOperator::InitFunction(void* handle) {
  *this = ukOperator();
  if (handle == nullptr) return false;
  // Binds one name; false when it is missing, which ends the binding.
  auto bind = [handle](auto& fn, const char* name) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) return false;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    return true;
  };
  bool ok = bind(SKF_EnumDev, "SKF_EnumDev") && bind(SKF_ConnectDev, "SKF_ConnectDev") &&
            bind(SKF_EnumApplication, "SKF_EnumApplication") && bind(SKF_OpenApplication, "SKF_OpenApplication") &&
            bind(SKF_VerifyPIN, "SKF_VerifyPIN") && bind(SKF_EnumContainer, "SKF_EnumContainer") &&
            bind(SKF_OpenContainer, "SKF_OpenContainer") && bind(SKF_ExportCertificate, "SKF_ExportCertificate") &&
            bind(SKF_CloseHandle, "SKF_CloseHandle") && bind(SKF_CloseContainer, "SKF_CloseContainer") &&
            bind(SKF_CloseApplication, "SKF_CloseApplication") && bind(SKF_DisConnectDev, "SKF_DisConnectDev") &&
            bind(SKF_ExportPublicKey, "SKF_ExportPublicKey") && bind(SKF_DigestInit, "SKF_DigestInit") &&
            bind(SKF_Digest, "SKF_Digest") && bind(SKF_DigestUpdate, "SKF_DigestUpdate") &&
            bind(SKF_DigestFinal, "SKF_DigestFinal") && bind(SKF_ECCSignData, "SKF_ECCSignData") &&
            bind(SKF_ECCVerify, "SKF_ECCVerify") && bind(SKF_GetFileInfo, "SKF_GetFileInfo") &&
            bind(SKF_ReadFile, "SKF_ReadFile") && bind(SKF_WriteFile, "SKF_WriteFile") &&
            bind(SKF_CreateFile, "SKF_CreateFile") && bind(SKF_EnumFiles, "SKF_EnumFiles");
  // Half a binding is no binding: bound() must not see stray pointers.
  if (!ok) *this = ukOperator();
  return ok;
}

bool ukOperator::bound() const { return SKF_EnumFiles != nullptr; }

void ukOperator::writeLog(const char* path, const unsigned char* data, int len) {
  ::writeLog(path, data, len > 0 ? static_cast<unsigned long long>(len) : 0);
}

int ukOperator::KeyRead(unsigned char* data, unsigned long long* len, char* msg) {
  Session s(*this, Caller::KeyRead, msg);
  auto fail = [&s](Step step) {
    s.fail(step);
    return s.code();
  };
  if (!bound()) return fail(Step::ListDevices);
  if (len == nullptr || (*len != 0 && data == nullptr)) return fail(Step::ReadSeals);
  if (!s.walk(nullptr)) return s.code();

  // The file list's length must be known and not 0; a list that then fails
  // to read counts as empty.
  HAPPLICATION app = s.application;
  ULONG size = 0;
  if (SKF_EnumFiles(app, nullptr, &size) != SAR_OK || size == 0 || size > kNameListSize)
    return fail(Step::ListFiles);
  Names files = s.listNames([this, app](char* list, ULONG* n) { return SKF_EnumFiles(app, list, n); }).value_or(Names());
  if (std::find(files.begin(), files.end(), kSealFiles[0]) == files.end()) return fail(Step::FindSeal);

  const bool query = *len == 0;
  s.pass(query ? tracepoint::kSizingSeals : tracepoint::kReadingSeals);
  uint32_t lengths[3] = {0, 0, 0};
  ULONG lastHeader = SAR_OK;
  for (int i = 0; i < 3; ++i) {
    unsigned char header[kSealHeaderSize] = {0};
    ULONG got = kSealHeaderSize;
    lastHeader = SKF_ReadFile(app, const_cast<char*>(kSealFiles[i]), 0, kSealHeaderSize, header, &got);
    if (lastHeader == SAR_OK && got >= 4) lengths[i] = littleEndian32(header);
  }

  if (query) {
    s.pass(tracepoint::kHeadersRead);
    if (lastHeader != SAR_OK) return fail(Step::ReadSeals);
    unsigned long long sum = 0;
    for (uint32_t l : lengths) sum += l;
    *len = sum;
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(sum >> (8 * i));
    writeLog(tracepoint::kSealTotal, le, sizeof le);
    if (sum > sealcache::kMaxTokenData) return fail(Step::SealTotal);
    s.close();
    s.pass(tracepoint::kClosed);
    return 0;
  }

  if (lastHeader != SAR_OK) return fail(Step::ReadSeals);
  const unsigned long long capacity = *len;
  unsigned long long offset = 0;
  for (int i = 0; i < 3; ++i) {
    if (lengths[i] == 0) continue;
    unsigned long long room = capacity - offset;
    ULONG slot = room < kSealSlotSize ? static_cast<ULONG>(room) : kSealSlotSize;
    if (lengths[i] > slot) return fail(Step::ReadSeals);
    ULONG got = slot;
    if (SKF_ReadFile(app, const_cast<char*>(kSealFiles[i]), kSealHeaderSize, lengths[i], data + offset, &got) !=
            SAR_OK ||
        got != lengths[i])
      return fail(Step::ReadSeals);
    offset += lengths[i];
    s.pass(tracepoint::kSealRead[i]);
  }
  return 0;
}

bool ukOperator::GetSignCert(void* handle, const char* pin, unsigned char* cert, int* certLen, char* msg) {
  return GetSignCert(handle, pin, cert, kSignCertCapacity, certLen, msg);
}

bool ukOperator::GetSignCert(void* handle, const char* pin, unsigned char* cert, int certCapacity, int* certLen,
                             char* msg) {
  return exportSignCert(handle, pin, false, cert, certCapacity, certLen, msg);
}

bool ukOperator::ReadSignCert(void* handle, unsigned char* cert, int certCapacity, int* certLen, char* msg) {
  return exportSignCert(handle, nullptr, true, cert, certCapacity, certLen, msg);
}

bool ukOperator::exportSignCert(void* handle, const char* pin, bool withoutPin, unsigned char* cert, int certCapacity,
                                int* certLen, char* msg) {
  Session s(*this, Caller::GetSignCert, msg);
  s.withoutPin = withoutPin;
  if (!InitFunction(handle)) return s.fail(Step::Bind);
  if (cert == nullptr || certLen == nullptr || certCapacity <= 0) return s.fail(Step::ExportCertificate);
  std::vector<unsigned char> der;
  if (!s.walk(pin) || !s.exportCert(static_cast<size_t>(certCapacity), der)) return false;
  memcpy(cert, der.data(), der.size());
  *certLen = static_cast<int>(der.size());
  return true;
}

bool ukOperator::SignIt(void* handle, const unsigned char* data, int dataLen, const char* pin, unsigned char* sig,
                        int* sigLen, char* msg) {
  if (sig == nullptr) {
    if (sigLen != nullptr) *sigLen = kSignatureSize;
    return true;
  }
  Session s(*this, Caller::SignIt, msg);
  if (!InitFunction(handle)) return s.fail(Step::Bind);
  // The certificate is not read here: OES_Sign has it from GetSignCert.
  if (!s.walk(pin)) return false;

  ECCPUBLICKEYBLOB key;
  memset(&key, 0, sizeof key);
  ULONG keyLen = sizeof key;
  if (SKF_ExportPublicKey(s.container, SKF_TRUE, reinterpret_cast<BYTE*>(&key), &keyLen) != SAR_OK)
    return s.fail(Step::ExportPublicKey);

  unsigned char id[sizeof kUserId];
  memcpy(id, kUserId, sizeof id);
  if (!opened(SKF_DigestInit(s.device, SGD_SM3, &key, id, sizeof kUserId - 1, &s.hash), s.hash))
    return s.fail(Step::Digest);
  unsigned char digest[256] = {0};
  ULONG digestLen = sizeof digest;
  if (dataLen < 0 || (data == nullptr && dataLen > 0) ||
      SKF_Digest(s.hash, const_cast<BYTE*>(data), static_cast<ULONG>(dataLen), digest, &digestLen) != SAR_OK ||
      digestLen != 32)
    return s.fail(Step::Digest);

  ECCSIGNATUREBLOB blob;
  memset(&blob, 0, sizeof blob);
  if (SKF_ECCSignData(s.container, digest, digestLen, &blob) != SAR_OK) return s.fail(Step::SignDigest);
  if (sigLen != nullptr) *sigLen = kSignatureSize;
  memcpy(sig, blob.r + sizeof blob.r - 32, 32);
  memcpy(sig + 32, blob.s + sizeof blob.s - 32, 32);

  if (SKF_ECCVerify(s.device, &key, digest, digestLen, &blob) != SAR_OK) return s.fail(Step::VerifySignature);
  return true;
}
