/*
 * Reads seal files, exports the signing certificate and signs data on a token through function
 * pointers taken from a loaded library. GetSignCert and SignIt rebind those pointers from the
 * handle on each call, while KeyRead takes no handle and relies on an earlier successful
 * InitFunction. Each operation keeps its token handles in a Session, whose destructor closes them
 * through the same pointers, so binding has to come before the Session and must not be repeated
 * while one is open. Certificate export and signing share the steps in Session::openSigning and
 * Session::exportCert; KeyRead has its own sequence, with numbered results and a trace file per
 * step.
 */
#include "ukoperator.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "oes_common.h"
#include "sealconfig.h"
#include "tracelog.h"

namespace {

// Seal files as KeyRead sees them.
constexpr size_t kNameListSize = 200;     // KeyRead's device, application and file lists
constexpr ULONG kSignListSize = 256;      // GetSignCert's and SignIt's lists
// A seal file starts with this many header bytes: the first four give the data length, and the
// data is read from offset 8.
constexpr ULONG kSealHeaderSize = 8;
constexpr ULONG kSealSlotSize = 56312;
// Caps the sum found by KeyRead's length query; the read checks each file against kSealSlotSize
// instead.
constexpr unsigned long long kMaxSealTotal = 204800;
// The order sets the packing order in the caller's buffer and pairs each file with the same index
// in kDataTraces.
const char* const kSealFiles[3] = {"PIC1", "PIC2", "PIC3"};
const char* const kDataTraces[3] = {"/tmp/zamlog/KeyRead_11", "/tmp/zamlog/KeyRead_12", "/tmp/zamlog/KeyRead_13"};
constexpr char kUserId[] = "1234567812345678";

// Writes a failure text from the start of the message buffer, never past it.
void setMessage(char* msg, const char* text) {
  if (msg == nullptr) return;
  size_t n = strnlen(text, oes::kTokenMessageSize - 1);
  memcpy(msg, text, n);
  msg[n] = '\0';
}

// Names of a NUL-separated list ended by an empty name. `size` bytes are
// valid; a name running into the end of them ends there.
std::vector<std::string> splitNames(const char* list, size_t size) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < size && list[pos] != '\0') {
    size_t n = strnlen(list + pos, size - pos);
    names.emplace_back(list + pos, n);
    // Steps over the name and its NUL: for "A\0BC\0\0" pos goes 0, 2, 5 and stops at the empty
    // name. A name that runs to the end puts pos past size, which also ends the loop.
    pos += n + 1;
  }
  return names;
}

void tracePoint(const char* path) { ukOperator::writeLog(path, nullptr, 0); }

uint32_t littleEndian32(const unsigned char* p) {
  // The bytes 10 27 00 00 (hex) give 0x2710, which is 10000. The casts keep the shift by 24 out of
  // signed int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Failure texts that differ between GetSignCert and SignIt.
struct OpenTexts {
  const char* connect;
  const char* enumContainer;
};
constexpr OpenTexts kCertTexts = {"打开签章设备失败", "列举签章证书失败"};
constexpr OpenTexts kSignTexts = {"连接签章设备失败", "列举证书失败"};

}  // namespace

// Token handles opened by one operation; closes them, on every path, in the
// order hash, container, application, device.
struct ukOperator::Session {
  explicit Session(const ukOperator& op) : op(op) {}
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Closes what is open; also called early by the paths that trace after closing.
  void close() {
    // Handles are released before the ones they were obtained from: the container came from the
    // application, and the application and hash from the device.
    if (hash != nullptr) op.SKF_CloseHandle(hash);
    if (container != nullptr) op.SKF_CloseContainer(container);
    if (application != nullptr) op.SKF_CloseApplication(application);
    if (device != nullptr) op.SKF_DisConnectDev(device);
    // Clearing the handles makes a second close do nothing, so the destructor can follow an early
    // close.
    hash = container = application = device = nullptr;
  }

  // The device, its first application, the PIN and its first container, as
  // GetSignCert and SignIt open them. False with the text in msg.
  bool openSigning(const char* pin, const OpenTexts& texts, char* msg);
  // The container's signing certificate, refused when longer than `capacity`.
  bool exportCert(size_t capacity, std::vector<unsigned char>& der, char* msg);

  // Supplies the close functions. InitFunction must not run on this object while a session holds
  // handles, because it resets the pointers that close calls.
  const ukOperator& op;
  DEVHANDLE device = nullptr;
  HAPPLICATION application = nullptr;
  HCONTAINER container = nullptr;
  HANDLE hash = nullptr;
};

bool ukOperator::Session::openSigning(const char* pin, const OpenTexts& texts, char* msg) {
  char list[kSignListSize + 1];  // the extra zero ends a list that fills the buffer

  memset(list, 0, sizeof list);
  ULONG size = kSignListSize;
  if (op.SKF_EnumDev(SKF_TRUE, list, &size) != SAR_OK) {
    setMessage(msg, "列举签章设备失败");
    return false;
  }
  // The whole list is split because the number of devices matters here; for applications and
  // containers below, the first name is enough, and list itself serves as that name.
  std::vector<std::string> names = splitNames(list, kSignListSize);
  if (names.empty()) {
    setMessage(msg, "未找到签章设备");
    return false;
  }
  if (names.size() > 1) {
    setMessage(msg, "请确保只有一把USBKEY与计算机连接");
    return false;
  }
  if (op.SKF_ConnectDev(&names[0][0], &device) != SAR_OK || device == nullptr) {
    // A handle value left by a failed call must not reach close, so it is dropped; the application
    // and container steps do the same.
    device = nullptr;
    setMessage(msg, texts.connect);
    return false;
  }

  memset(list, 0, sizeof list);
  // The call above may have changed size, so the full capacity is stated again before each
  // listing.
  size = kSignListSize;
  // An empty list leaves nothing to open: reported as a failed listing.
  if (op.SKF_EnumApplication(device, list, &size) != SAR_OK || list[0] == '\0') {
    setMessage(msg, "列举签章应用失败");
    return false;
  }
  if (op.SKF_OpenApplication(device, list, &application) != SAR_OK || application == nullptr) {
    application = nullptr;
    setMessage(msg, "打开签章应用失败");
    return false;
  }

  // Filled by the library and not passed on. A null PIN fails before SKF_VerifyPIN is called, so
  // it uses up no try.
  ULONG retries = 0;
  // The library's prototype is not const-correct; it does not write the PIN.
  if (pin == nullptr || op.SKF_VerifyPIN(application, SKF_USER_PIN, const_cast<char*>(pin), &retries) != SAR_OK) {
    setMessage(msg, "认证签章设备PIN码失败");
    return false;
  }

  memset(list, 0, sizeof list);
  size = kSignListSize;
  if (op.SKF_EnumContainer(application, list, &size) != SAR_OK || list[0] == '\0') {
    setMessage(msg, texts.enumContainer);
    return false;
  }
  if (op.SKF_OpenContainer(application, list, &container) != SAR_OK || container == nullptr) {
    container = nullptr;
    setMessage(msg, "获取签章证书失败");
    return false;
  }
  return true;
}

bool ukOperator::Session::exportCert(size_t capacity, std::vector<unsigned char>& der, char* msg) {
  ULONG size = 0;
  // With a null buffer the call reports the needed size, so an oversized certificate is refused
  // before anything is allocated or copied.
  if (op.SKF_ExportCertificate(container, SKF_TRUE, nullptr, &size) != SAR_OK || size == 0 || size > capacity) {
    setMessage(msg, "获取签章证书失败");
    return false;
  }
  der.assign(size, 0);
  ULONG got = size;
  // The second call may return fewer bytes than announced, and the vector is then shrunk to them;
  // more than announced counts as a failure.
  if (op.SKF_ExportCertificate(container, SKF_TRUE, der.data(), &got) != SAR_OK || got == 0 || got > size) {
    setMessage(msg, "获取签章证书失败");
    return false;
  }
  der.resize(got);
  return true;
}

bool ukOperator::bindFor(void* handle, char* msg) {
  if (InitFunction(handle)) return true;
  setMessage(msg, "初始化设备动态库失败");
  return false;
}

void* ukOperator::GetDLLHandle() { return GetDLLHandle(SEAL_SKF_PATH); }

void* ukOperator::GetDLLHandle(const char* path) {
  if (path == nullptr) return nullptr;
  // RTLD_NODELETE keeps the library mapped after FreeDllHandle's dlclose, and RTLD_GLOBAL offers
  // its symbols to libraries loaded later.
  return dlopen(path, RTLD_LAZY | RTLD_GLOBAL | RTLD_NODELETE);
}

void ukOperator::FreeDllHandle(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

bool ukOperator::InitFunction(void* handle) {
  *this = ukOperator();
  // The pointers were cleared above, so a null handle leaves the object unbound even if it was
  // bound before.
  if (handle == nullptr) return false;
  // Binds one name; false when it is missing, which ends the binding.
  auto bind = [handle](auto& fn, const char* name) {
    void* sym = dlsym(handle, name);
    if (sym == nullptr) return false;
    // fn is a reference, so its type is stripped to the plain pointer type before the cast.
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

// InitFunction leaves either all pointers set or none, so testing one of them is enough.
bool ukOperator::bound() const { return SKF_EnumFiles != nullptr; }

void ukOperator::writeLog(const char* path, const unsigned char* data, int len) {
  ::writeLog(path, data, len > 0 ? static_cast<unsigned long long>(len) : 0);
}

int ukOperator::KeyRead(unsigned char* data, unsigned long long* len, char* msg) {
  // Indexed by the return code, so the order of the texts must match the codes passed to fail.
  static const char* const kTexts[] = {
      "",
      "列举签章设备失败",
      "未找到签章设备",
      "请确保只有一个签章设备与计算机连接",
      "连接签章设备失败",
      "枚举签章设备中的应用发生错误",
      "打开签章设备中的应用发生错误",
      "枚举签章设备中的文件时发生错误",
      "当前设备中不存在电子印章信息",
      "读取签章设备中的印章信息时发生错误",
      "UK中的印章数据长度有误",
  };
  auto fail = [msg](int code) {
    setMessage(msg, kTexts[code]);
    return code;
  };
  // An unbound object gives the same code as a failed device listing.
  if (!bound()) return fail(1);
  if (len == nullptr || (*len != 0 && data == nullptr)) return fail(9);

  char list[kNameListSize + 1];  // the extra zero ends a list that fills the buffer
  // Learns a list's length, refusing one longer than the buffer, then reads it.
  auto readList = [&list](auto&& enumerate, bool& filled) {
    ULONG size = 0;
    filled = false;
    if (enumerate(static_cast<char*>(nullptr), &size) != SAR_OK || size > kNameListSize) return false;
    memset(list, 0, sizeof list);
    if (size == 0) return true;
    filled = enumerate(list, &size) == SAR_OK;
    return true;
  };
  bool filled = false;

  tracePoint("/tmp/zamlog/KeyRead_1");
  tracePoint("/tmp/zamlog/KeyRead_2");
  ULONG size = 0;
  if (SKF_EnumDev(SKF_TRUE, nullptr, &size) != SAR_OK || size > kNameListSize) return fail(1);
  tracePoint("/tmp/zamlog/KeyRead_3");
  memset(list, 0, sizeof list);
  if (size > 0 && SKF_EnumDev(SKF_TRUE, list, &size) != SAR_OK) return fail(1);
  std::vector<std::string> devices = splitNames(list, kNameListSize);
  if (devices.empty()) return fail(2);
  if (devices.size() != 1) return fail(3);

  Session s(*this);
  tracePoint("/tmp/zamlog/KeyRead_4");
  if (SKF_ConnectDev(&devices[0][0], &s.device) != SAR_OK || s.device == nullptr) {
    s.device = nullptr;
    return fail(4);
  }
  tracePoint("/tmp/zamlog/KeyRead_5");

  DEVHANDLE dev = s.device;
  if (!readList([this, dev](char* l, ULONG* n) { return SKF_EnumApplication(dev, l, n); }, filled) || !filled ||
      list[0] == '\0')
    return fail(5);
  tracePoint("/tmp/zamlog/KeyRead_6");
  if (SKF_OpenApplication(s.device, list, &s.application) != SAR_OK || s.application == nullptr) {
    s.application = nullptr;
    return fail(6);
  }
  tracePoint("/tmp/zamlog/KeyRead_7");

  HAPPLICATION app = s.application;
  size = 0;
  if (SKF_EnumFiles(app, nullptr, &size) != SAR_OK || size == 0 || size > kNameListSize) return fail(7);
  // A list that fails to read counts as empty.
  readList([this, app](char* l, ULONG* n) { return SKF_EnumFiles(app, l, n); }, filled);
  // When the length query inside readList fails, list still holds the application name from the
  // earlier step; clearing it keeps that name from being taken for a file name.
  if (!filled) memset(list, 0, sizeof list);
  bool hasSeal = false;
  for (const std::string& name : splitNames(list, kNameListSize)) {
    // "PIC1" alone decides whether a seal exists; the other two files are optional in the listing.
    if (name == kSealFiles[0]) {
      hasSeal = true;
      break;
    }
  }
  if (!hasSeal) return fail(8);

  const bool query = *len == 0;
  tracePoint(query ? "/tmp/zamlog/KeyRead_8" : "/tmp/zamlog/KeyRead_10");
  uint32_t lengths[3] = {0, 0, 0};
  // Overwritten on each pass, so after the loop it holds the status of "PIC3". A failed header
  // read of "PIC1" or "PIC2" leaves that length at 0, and the file counts as empty.
  ULONG lastHeader = SAR_OK;
  for (int i = 0; i < 3; ++i) {
    unsigned char header[kSealHeaderSize] = {0};
    ULONG got = kSealHeaderSize;
    lastHeader = SKF_ReadFile(app, const_cast<char*>(kSealFiles[i]), 0, kSealHeaderSize, header, &got);
    if (lastHeader == SAR_OK && got >= 4) lengths[i] = littleEndian32(header);
  }

  if (query) {
    tracePoint("/tmp/zamlog/KeyRead_9");
    if (lastHeader != SAR_OK) return fail(9);
    // Summed in 64 bits, since three 32-bit lengths could overflow 32. The caller's *len gets the
    // sum before the limit check, so it is set even when code 10 is returned.
    unsigned long long sum = 0;
    for (uint32_t l : lengths) sum += l;
    *len = sum;
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(sum >> (8 * i));
    writeLog("/tmp/zamlog/KeyRead_15", le, sizeof le);
    if (sum > kMaxSealTotal) return fail(10);
    // Closes the token now, so the last trace is written after the handles are released.
    s.close();
    tracePoint("/tmp/zamlog/KeyRead_16");
    return 0;
  }

  if (lastHeader != SAR_OK) return fail(9);
  const unsigned long long capacity = *len;
  unsigned long long offset = 0;
  for (int i = 0; i < 3; ++i) {
    if (lengths[i] == 0) continue;
    unsigned long long room = capacity - offset;
    // With capacity 1000 and a "PIC1" of 600 bytes, room for "PIC2" is 400, so a length of 401
    // fails. As each accepted length fits its slot, offset never passes capacity and the
    // subtraction above cannot wrap.
    ULONG slot = room < kSealSlotSize ? static_cast<ULONG>(room) : kSealSlotSize;
    if (lengths[i] > slot) return fail(9);
    // Goes in as the space available and comes back as the bytes read, which must equal the
    // declared length.
    ULONG got = slot;
    if (SKF_ReadFile(app, const_cast<char*>(kSealFiles[i]), kSealHeaderSize, lengths[i], data + offset, &got) !=
            SAR_OK ||
        got != lengths[i])
      return fail(9);
    offset += lengths[i];
    tracePoint(kDataTraces[i]);
  }
  return 0;
}

bool ukOperator::GetSignCert(void* handle, const char* pin, unsigned char* cert, int* certLen, char* msg) {
  return GetSignCert(handle, pin, cert, kSignCertCapacity, certLen, msg);
}

bool ukOperator::GetSignCert(void* handle, const char* pin, unsigned char* cert, int certCapacity, int* certLen,
                             char* msg) {
  if (!bindFor(handle, msg)) return false;
  if (cert == nullptr || certLen == nullptr || certCapacity <= 0) {
    setMessage(msg, "获取签章证书失败");
    return false;
  }
  Session s(*this);
  std::vector<unsigned char> der;
  if (!s.openSigning(pin, kCertTexts, msg) || !s.exportCert(static_cast<size_t>(certCapacity), der, msg))
    return false;
  // Fits because exportCert refused anything above certCapacity; cert and certLen stay untouched
  // on failure.
  memcpy(cert, der.data(), der.size());
  *certLen = static_cast<int>(der.size());
  return true;
}

bool ukOperator::SignIt(void* handle, const unsigned char* data, int dataLen, const char* pin, unsigned char* sig,
                        int* sigLen, char* msg) {
  // The size query ends before binding, so it works even with a null library handle.
  if (sig == nullptr) {
    if (sigLen != nullptr) *sigLen = kSignatureSize;
    return true;
  }
  if (!bindFor(handle, msg)) return false;
  Session s(*this);
  // The certificate is not used here, but a token that cannot export it does not sign.
  std::vector<unsigned char> der;
  if (!s.openSigning(pin, kSignTexts, msg) || !s.exportCert(kSignCertCapacity, der, msg)) return false;

  ECCPUBLICKEYBLOB key;
  memset(&key, 0, sizeof key);
  ULONG keyLen = sizeof key;
  if (SKF_ExportPublicKey(s.container, SKF_TRUE, reinterpret_cast<BYTE*>(&key), &keyLen) != SAR_OK) {
    setMessage(msg, "获取签章公钥失败");
    return false;
  }

  unsigned char id[sizeof kUserId];
  memcpy(id, kUserId, sizeof id);
  // The signer id goes in without its terminator, as 16 bytes. Together with the public key it
  // lets the library put Z in front of the data.
  if (SKF_DigestInit(s.device, SGD_SM3, &key, id, sizeof kUserId - 1, &s.hash) != SAR_OK || s.hash == nullptr) {
    s.hash = nullptr;
    setMessage(msg, "计算摘要失败");
    return false;
  }
  unsigned char digest[256] = {0};
  ULONG digestLen = sizeof digest;
  // The sign of dataLen is tested before the cast, which would turn -1 into a huge length. Null
  // data is accepted with length 0.
  if (dataLen < 0 || (data == nullptr && dataLen > 0) ||
      SKF_Digest(s.hash, const_cast<BYTE*>(data), static_cast<ULONG>(dataLen), digest, &digestLen) != SAR_OK ||
      digestLen != 32) {
    setMessage(msg, "计算摘要失败");
    return false;
  }

  ECCSIGNATUREBLOB blob;
  memset(&blob, 0, sizeof blob);
  if (SKF_ECCSignData(s.container, digest, digestLen, &blob) != SAR_OK) {
    setMessage(msg, "计算签名失败");
    return false;
  }
  if (sigLen != nullptr) *sigLen = kSignatureSize;
  // r and s sit right-aligned in larger big-endian fields, so the last 32 bytes are taken: in a
  // 64-byte field, bytes 32 to 63.
  memcpy(sig, blob.r + sizeof blob.r - 32, 32);
  memcpy(sig + 32, blob.s + sizeof blob.s - 32, 32);

  // Checks the new signature against the exported key. sig and sigLen are already written here, so
  // their content counts only when the function returns true.
  if (SKF_ECCVerify(s.device, &key, digest, digestLen, &blob) != SAR_OK) {
    setMessage(msg, "验证数字签名失败");
    return false;
  }
  return true;
}
