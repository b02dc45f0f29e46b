// The software token's on-disk store, shared by the token library and the
// token maker.
//
// Layout below the store root (dirs 0700, files 0600):
//   <device>/                      one folder per device
//   <device>/unplugged             present: the device counts as removed
//   <device>/<app>/pin             user PIN record (salted hash, retry counter)
//   <device>/<app>/pin.lock        empty; held (flock) while a PIN is checked and counted
//   <device>/<app>/files/<name>    application files
//   <device>/<app>/containers/<name>/sign.pub   signing public key (DER SubjectPublicKeyInfo)
//   <device>/<app>/containers/<name>/sign.key   signing private key, PKCS#8 encrypted under
//                                               a key derived from the user PIN
//   <device>/<app>/containers/<name>/sign.cer   signing certificate (DER)
#pragma once

#include <fcntl.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "osslptr.h"

namespace softstore {

using ::PkeyPtr;

using Bytes = std::vector<uint8_t>;

// Names become path components, so only a small safe alphabet is taken:
// letters, digits, '.', '_' and '-', not starting with '.'.
constexpr size_t kMaxObjectName = 64;  // devices, applications, containers
constexpr size_t kMaxFileName = 31;    // FILEATTRIBUTE holds 32 bytes with the NUL
bool validName(const std::string& name, size_t maxLen);

// SOFTTOKEN_STORE, else $XDG_DATA_HOME/softtoken, else ~/.local/share/softtoken.
std::string rootDir();

// An owned file descriptor (a directory, or the PIN lock), closed with it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What opening the store root found. Only Ok gives a usable root.
enum class RootCheck {
  Ok,
  Missing,       // no such directory (and not to be created)
  Link,          // the root is a link, or a link of another user lies on the way
  NotDirectory,  // the root or a step on the way is not a directory
  NotOwned,      // the root belongs to another user
  OpenToOthers,  // group or others have some access to the root
  Unusable,      // it could not be opened or made for another reason
};
const char* rootCheckName(RootCheck check);

// Opens the store root for use. Every step of the path is opened without
// following a link; a link on the way (not the root itself) is followed
// only when it belongs to root or to the effective user, since no one else
// can have planted it. The root must be a real directory of the effective
// user that group and others cannot use. With `create`, a missing root and
// missing parents are made with mode 0700.
RootCheck openRoot(const std::string& path, bool create, Fd& root);

// Below, `at` is an open directory (AT_FDCWD: paths as given) and a path is
// taken relative to it. Inside a checked root only the user can have put a
// link, so only the last step of a path is opened without following one.
std::string join(const std::string& a, const std::string& b);
// The directory, opened for reading; not a link.
Fd openDir(int at, const std::string& path);
bool isDir(int at, const std::string& path);
bool isFile(int at, const std::string& path);
// Sorted names of the subdirectories (or regular files) that are valid names.
std::vector<std::string> listDirs(int at, const std::string& path);
std::vector<std::string> listFiles(int at, const std::string& path);
// Creates the directory and its missing parents with mode 0700.
bool makeDirs(int at, const std::string& path);
// Whole-file read without following a link; false when it cannot be read.
bool readFile(int at, const std::string& path, Bytes& out);
// Replaces the file atomically (temporary file, then rename), mode 0600.
bool writeFile(int at, const std::string& path, const uint8_t* data, size_t len);
// Rewrites part of an existing file in place.
bool patchFile(int at, const std::string& path, size_t offset, const uint8_t* data, size_t len);

inline bool isDir(const std::string& path) { return isDir(AT_FDCWD, path); }
inline bool isFile(const std::string& path) { return isFile(AT_FDCWD, path); }
inline std::vector<std::string> listDirs(const std::string& path) { return listDirs(AT_FDCWD, path); }
inline std::vector<std::string> listFiles(const std::string& path) { return listFiles(AT_FDCWD, path); }
inline bool makeDirs(const std::string& path) { return makeDirs(AT_FDCWD, path); }
inline bool readFile(const std::string& path, Bytes& out) { return readFile(AT_FDCWD, path, out); }
inline bool writeFile(const std::string& path, const uint8_t* data, size_t len) {
  return writeFile(AT_FDCWD, path, data, len);
}
inline bool writeFile(const std::string& path, const Bytes& data) {
  return writeFile(AT_FDCWD, path, data.data(), data.size());
}
inline bool patchFile(const std::string& path, size_t offset, const uint8_t* data, size_t len) {
  return patchFile(AT_FDCWD, path, offset, data, len);
}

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
bool loadPinRecord(int at, const std::string& appDir, PinRecord& rec);
bool savePinRecord(int at, const std::string& appDir, const PinRecord& rec);
inline bool loadPinRecord(const std::string& appDir, PinRecord& rec) { return loadPinRecord(AT_FDCWD, appDir, rec); }
inline bool savePinRecord(const std::string& appDir, const PinRecord& rec) {
  return savePinRecord(AT_FDCWD, appDir, rec);
}
// An exclusive lock on the application's PIN record, held while it lives
// (flock on "pin.lock" in the application folder): checking a PIN and
// counting the try are one step for all processes. Waits for the holder.
class PinLock {
 public:
  PinLock(int at, const std::string& appDir);
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  Fd fd_;
};
// Constant-time comparison against the stored hash.
bool pinMatches(const PinRecord& rec, const char* pin);

// Key that protects the container keys, derived from the PIN; wipe it after use.
using Kek = std::array<uint8_t, 32>;
bool deriveKek(const PinRecord& rec, const char* pin, Kek& kek);

bool savePrivateKey(const std::string& path, EVP_PKEY* key, const Kek& kek);
PkeyPtr loadPrivateKey(int at, const std::string& path, const Kek& kek);
bool savePublicKey(const std::string& path, EVP_PKEY* key);
PkeyPtr loadPublicKey(int at, const std::string& path);
inline PkeyPtr loadPublicKey(const std::string& path) { return loadPublicKey(AT_FDCWD, path); }

// Paths of the layout above.
std::string deviceDir(const std::string& root, const std::string& dev);
std::string appDir(const std::string& devDir, const std::string& app);
std::string filesDir(const std::string& appDir);
std::string containersDir(const std::string& appDir);
std::string containerDir(const std::string& appDir, const std::string& con);
bool deviceUnplugged(int at, const std::string& devDir);
inline bool deviceUnplugged(const std::string& devDir) { return deviceUnplugged(AT_FDCWD, devDir); }

// Building a store (the token maker). Each returns false with nothing half-made
// left behind that the token would take for valid. createDevice opens the
// root as the token does (openRoot, made when missing) and refuses the same
// roots, so no token is written where another user could reach it.
bool createDevice(const std::string& root, const std::string& dev, bool unplugged);
bool createApplication(const std::string& devDir, const std::string& app, const char* pin, uint32_t maxRetries);
bool createContainer(const std::string& appDir, const std::string& con, EVP_PKEY* key, const Bytes& certDer,
                     const char* pin);
bool writeAppFile(int at, const std::string& appDir, const std::string& name, const Bytes& data);
inline bool writeAppFile(const std::string& appDir, const std::string& name, const Bytes& data) {
  return writeAppFile(AT_FDCWD, appDir, name, data);
}

}  // namespace softstore
