#include "loopback.h"

#include <openssl/crypto.h>

#include <QLibrary>
#include <QString>
#include <cstring>
#include <memory>
#include <vector>

#include "sealconfig.h"

namespace {
// What the network library is given to write the reply into; it writes at
// most 1024 bytes, the reply and its terminating zero.
constexpr size_t kReceiveArea = 512000;

using SendAndRecvFn = int (*)(const char*, char*);

// The reply may be a PIN: wiped before the memory is given back.
struct WipedArea {
  std::vector<char> bytes = std::vector<char>(kReceiveArea, '\0');
  ~WipedArea() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct Unloader {
  void operator()(QLibrary* lib) const {
    lib->unload();
    delete lib;
  }
};
}  // namespace

void SendAndReceiveVia(const char* libraryPath, const char* request, char* reply, size_t capacity) {
  if (libraryPath == nullptr || request == nullptr || reply == nullptr || capacity == 0) return;
  std::unique_ptr<QLibrary> lib(new QLibrary(QString::fromLocal8Bit(libraryPath)));
  if (!lib->load()) return;
  std::unique_ptr<QLibrary, Unloader> loaded(lib.release());
  auto fn = reinterpret_cast<SendAndRecvFn>(loaded->resolve("SendAndRecv"));
  if (fn == nullptr) return;

  WipedArea area;
  fn(request, area.bytes.data());  // judged only by what arrived
  loaded.reset();

  const size_t n = strnlen(area.bytes.data(), area.bytes.size());
  if (n == 0 || n >= capacity) return;
  std::memcpy(reply, area.bytes.data(), n + 1);
}

void SendAndReceive(const char* request, char* reply, size_t capacity) {
  SendAndReceiveVia(SEAL_NETLIB_PATH, request, reply, capacity);
}
