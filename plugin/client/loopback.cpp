#include "loopback.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <QLibrary>
#include <QString>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sealconfig.h"
#include "sockdiag.h"
#include "tracelog.h"

namespace {
// What the network library is given to write the reply into; it writes at
// most 1024 bytes, the reply and its terminating zero.
constexpr size_t kReceiveArea = 512000;

using SendAndRecvFn = int (*)(const char*, char*);

// The service's fixed address, where the network library's SendAndRecv goes.
constexpr uint16_t kServicePort = 9990;
constexpr auto kOwnerTrace = trace::file("SendAndReceive_owner");

std::string describeUser(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    text += std::string(" (") + pw.pw_name + ")";
  return text;
}

// True when the socket listening on the service's port is our own user's.
// Otherwise the trace file says who holds it (or that no owner was found).
bool serviceIsOurs(const char* when) {
  uid_t holder = 0;
  const sockdiag::Result r = sockdiag::loopbackListenerOwner(kServicePort, &holder);
  if (r == sockdiag::Result::Found && holder == geteuid()) return true;
  std::string line = "127.0.0.1:" + std::to_string(kServicePort) + " ";
  if (r == sockdiag::Result::Found)
    line += "is held by " + describeUser(holder) + ", not by " + describeUser(geteuid());
  else if (r == sockdiag::Result::NotFound)
    line += "has no listener";
  else
    line += "has a listener of unknown owner (no socket diagnostics)";
  line += std::string("; ") + when + "\n";
  writeLog(kOwnerTrace, reinterpret_cast<const unsigned char*>(line.data()), line.size());
  return false;
}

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

bool SendAndReceiveVia(const char* libraryPath, const char* request, char* reply, size_t capacity) {
  if (libraryPath == nullptr || request == nullptr || reply == nullptr || capacity == 0) return false;
  std::unique_ptr<QLibrary> lib(new QLibrary(QString::fromLocal8Bit(libraryPath)));
  if (!lib->load()) return false;
  std::unique_ptr<QLibrary, Unloader> loaded(lib.release());
  auto fn = reinterpret_cast<SendAndRecvFn>(loaded->resolve("SendAndRecv"));
  if (fn == nullptr) return false;

  if (!serviceIsOurs("the request was not sent")) return false;
  WipedArea area;
  fn(request, area.bytes.data());  // judged only by what arrived
  loaded.reset();
  // A listener that took the port between the check and the connection
  // still holds it once the reply is in, or has gone: either way the reply
  // is not our service's.
  if (!serviceIsOurs("the reply was dropped")) return false;

  const size_t n = strnlen(area.bytes.data(), area.bytes.size());
  if (n == 0) return false;  // closed without a reply, or none within the limit
  if (n < capacity) std::memcpy(reply, area.bytes.data(), n + 1);
  return true;
}

bool SendAndReceive(const char* request, char* reply, size_t capacity) {
  return SendAndReceiveVia(SEAL_NETLIB_PATH, request, reply, capacity);
}
