/*
 * Loads the software token with dlopen, binds its SKF functions into one table shared by the whole
 * test program, builds a token around a fresh key, and wraps opening and closing in a scoped
 * session. SetUp must pass first, since it proves the library loaded. makeToken comes next,
 * because Session opens exactly the DEV1, APP1 and CON1 that it creates.
 */
#include "token_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "soft_token.h"
#include "store.h"

const SkfLib& skf() {
  static SkfLib lib = [] {
    SkfLib l;
    l.handle = dlopen(SEAL_SKF_PATH, RTLD_NOW | RTLD_LOCAL);
    // A failed load returns the table with its function pointers still null; SetUp checks the
    // handle so that no test calls through them.
    if (l.handle == nullptr) return l;
#define SKF_BIND(name) l.name = reinterpret_cast<PFN_##name>(dlsym(l.handle, #name));
    SKF_BIND(SKF_EnumDev)
    SKF_BIND(SKF_ConnectDev)
    SKF_BIND(SKF_EnumApplication)
    SKF_BIND(SKF_OpenApplication)
    SKF_BIND(SKF_VerifyPIN)
    SKF_BIND(SKF_EnumContainer)
    SKF_BIND(SKF_OpenContainer)
    SKF_BIND(SKF_ExportCertificate)
    SKF_BIND(SKF_CloseHandle)
    SKF_BIND(SKF_CloseContainer)
    SKF_BIND(SKF_CloseApplication)
    SKF_BIND(SKF_DisConnectDev)
    SKF_BIND(SKF_ExportPublicKey)
    SKF_BIND(SKF_DigestInit)
    SKF_BIND(SKF_Digest)
    SKF_BIND(SKF_DigestUpdate)
    SKF_BIND(SKF_DigestFinal)
    SKF_BIND(SKF_ECCSignData)
    SKF_BIND(SKF_ECCVerify)
    SKF_BIND(SKF_GetFileInfo)
    SKF_BIND(SKF_ReadFile)
    SKF_BIND(SKF_WriteFile)
    SKF_BIND(SKF_CreateFile)
    SKF_BIND(SKF_EnumFiles)
#undef SKF_BIND
    return l;
  }();
  return lib;
}

void TokenTest::SetUp() {
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  support::TokenTest::SetUp();
}

void TokenTest::makeToken(const std::vector<std::pair<std::string, Bytes>>& files, uint32_t retries) {
  key = testpki::generateKey();
  ASSERT_TRUE(key);
  testpki::CertSpec certSpec;
  certSpec.commonName = "Soft Token Signer";
  testpki::X509Ptr cert = testpki::makeSelfSigned(key.get(), certSpec);
  ASSERT_TRUE(cert);
  certDer = testpki::certDer(cert.get());

  sealmaker::TokenSpec spec;
  spec.store = store();
  spec.devices = {"DEV1"};
  spec.application = "APP1";
  spec.container = "CON1";
  spec.pin = kPin;
  spec.maxRetries = retries;
  spec.identity = sealmaker::GivenIdentity{key.get(), certDer, {}, {}};  // no seal: the files below are the test's
  spec.extraFiles = files;
  ASSERT_TRUE(support::madeToken(spec));
}

std::vector<std::string> TokenTest::logLines() const {
  std::vector<std::string> lines;
  std::ifstream in(logPath());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Session::Session(const SkfLib& lib, bool login, const char* pin) : lib_(lib) {
  // An early return leaves the later handles null, and the destructor closes only those that are
  // set.
  if (lib.SKF_ConnectDev(const_cast<char*>("DEV1"), &dev) != SAR_OK) return;
  if (lib.SKF_OpenApplication(dev, const_cast<char*>("APP1"), &app) != SAR_OK) return;
  // A refused PIN does not stop the session: the container is still opened and the test reads
  // loginRc and retries.
  if (login) loginRc = lib.SKF_VerifyPIN(app, SKF_USER_PIN, const_cast<char*>(pin), &retries);
  lib.SKF_OpenContainer(app, const_cast<char*>("CON1"), &con);
}

Session::~Session() {
  if (con != nullptr) lib_.SKF_CloseContainer(con);
  if (app != nullptr) lib_.SKF_CloseApplication(app);
  if (dev != nullptr) lib_.SKF_DisConnectDev(dev);
}

std::vector<std::string> splitNames(const char* list, size_t size) {
  std::vector<std::string> names;
  size_t i = 0;
  // For "DEV1\0DEV2\0\0" with size 11, i goes 0, 5, 10 and stops at the empty name. Each name must
  // have its NUL within size.
  while (i < size && list[i] != '\0') {
    std::string n(list + i);
    i += n.size() + 1;
    names.push_back(n);
  }
  return names;
}
