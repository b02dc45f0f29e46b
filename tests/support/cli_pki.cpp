#include "cli_pki.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace support {
namespace {

struct Made : CliPki {
  Made() {
    std::string t = std::filesystem::temp_directory_path().string() + "/clipki-XXXXXX";
    if (mkdtemp(&t[0]) == nullptr) return;
    const std::string cmd = "sh '" SEAL_SUPPORT_DIR "/make_test_pki.sh' '" + t + "'";
    if (std::system(cmd.c_str()) == 0) {
      dir = t;
    } else {
      std::filesystem::remove_all(t);
    }
  }
  ~Made() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

testpki::Bytes CliPki::cert(const std::string& name) const {
  FILE* f = std::fopen(path(name + ".pem").c_str(), "rb");
  if (f == nullptr) return {};
  testpki::X509Ptr x(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return x ? testpki::certDer(x.get()) : testpki::Bytes();
}

testpki::PkeyPtr CliPki::key(const std::string& name) const {
  FILE* f = std::fopen(path(name + ".key").c_str(), "rb");
  if (f == nullptr) return nullptr;
  testpki::PkeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return k;
}

const CliPki& cliPki() {
  static const Made made;
  return made;
}

}  // namespace support
