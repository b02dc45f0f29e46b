// The software token's on-disk store, shared by the token library and the
// token maker.
//
// Layout below the store root (dirs 0700, files 0600):
//   <device>/                      one folder per device
//   <device>/unplugged             present: the device counts as removed
//   <device>/<app>/pin             user PIN record (salted hash, retry counter)
//   <device>/<app>/files/<name>    application files
//   <device>/<app>/containers/<name>/sign.pub   signing public key (DER SubjectPublicKeyInfo)
//   <device>/<app>/containers/<name>/sign.key   signing private key, PKCS#8 encrypted under
//                                               a key derived from the user PIN
//   <device>/<app>/containers/<name>/sign.cer   signing certificate (DER)
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace softstore {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

using Bytes = std::vector<uint8_t>;

// Names become path components, so only a small safe alphabet is taken:
// letters, digits, '.', '_' and '-', not starting with '.'.
constexpr size_t kMaxObjectName = 64;  // devices, applications, containers
constexpr size_t kMaxFileName = 31;    // FILEATTRIBUTE holds 32 bytes with the NUL
bool validName(const std::string& name, size_t maxLen);

// SOFTTOKEN_STORE, else $XDG_DATA_HOME/softtoken, else ~/.local/share/softtoken.
std::string rootDir();

std::string join(const std::string& a, const std::string& b);
bool isDir(const std::string& path);
bool isFile(const std::string& path);
// Sorted names of the subdirectories (or regular files) that are valid names.
std::vector<std::string> listDirs(const std::string& path);
std::vector<std::string> listFiles(const std::string& path);
// Creates the directory and its missing parents with mode 0700.
bool makeDirs(const std::string& path);
// Whole-file read without following a link; false when it cannot be read.
bool readFile(const std::string& path, Bytes& out);
// Replaces the file atomically (temporary file, then rename), mode 0600.
bool writeFile(const std::string& path, const uint8_t* data, size_t len);
inline bool writeFile(const std::string& path, const Bytes& data) {
  return writeFile(path, data.data(), data.size());
}
// Rewrites part of an existing file in place.
bool patchFile(const std::string& path, size_t offset, const uint8_t* data, size_t len);

// The user PIN record of an application. The PIN itself is never stored.
struct PinRecord {
  uint32_t iterations = 0;
  Bytes salt;     // for the verification hash
  Bytes hash;     // PBKDF2-HMAC-SHA256(PIN, salt)
  Bytes kekSalt;  // for the key that encrypts the container keys
  uint32_t remaining = 0;
  uint32_t maxRetries = 0;
};
constexpr uint32_t kPinIterations = 20000;
constexpr size_t kMaxPin = 64;

bool makePinRecord(const char* pin, uint32_t maxRetries, PinRecord& rec);
bool loadPinRecord(const std::string& appDir, PinRecord& rec);
bool savePinRecord(const std::string& appDir, const PinRecord& rec);
// Constant-time comparison against the stored hash.
bool pinMatches(const PinRecord& rec, const char* pin);

// Key that protects the container keys, derived from the PIN; wipe it after use.
using Kek = std::array<uint8_t, 32>;
bool deriveKek(const PinRecord& rec, const char* pin, Kek& kek);

bool savePrivateKey(const std::string& path, EVP_PKEY* key, const Kek& kek);
PkeyPtr loadPrivateKey(const std::string& path, const Kek& kek);
bool savePublicKey(const std::string& path, EVP_PKEY* key);
PkeyPtr loadPublicKey(const std::string& path);

// Paths of the layout above.
std::string deviceDir(const std::string& root, const std::string& dev);
std::string appDir(const std::string& devDir, const std::string& app);
std::string filesDir(const std::string& appDir);
std::string containersDir(const std::string& appDir);
std::string containerDir(const std::string& appDir, const std::string& con);
bool deviceUnplugged(const std::string& devDir);

// Building a store (the token maker). Each returns false with nothing half-made
// left behind that the token would take for valid.
bool createDevice(const std::string& root, const std::string& dev, bool unplugged);
bool createApplication(const std::string& devDir, const std::string& app, const char* pin, uint32_t maxRetries);
bool createContainer(const std::string& appDir, const std::string& con, EVP_PKEY* key, const Bytes& certDer,
                     const char* pin);
bool writeAppFile(const std::string& appDir, const std::string& name, const Bytes& data);

}  // namespace softstore
