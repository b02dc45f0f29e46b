/*
 * Keeps a token store as plain directories and files. openRoot walks to the root and hands back a
 * checked directory handle, and the path helpers take such a handle, or AT_FDCWD, as their base.
 * Whole files go through readFile and writeFile, the latter replacing by rename. A PIN leads to
 * two separate values by way of PinRecord: a stored hash that pinMatches compares, and an unstored
 * key from deriveKek that encrypts a container's private key. createApplication therefore has to
 * run before createContainer, which needs the saved record and the same PIN.
 */
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace softstore {
namespace {

std::string toHex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Inverse of toHex, and as strict: lower-case digits only and an even length. "a7" gives 10 * 16 +
// 7 = 167. An empty string is accepted and gives no bytes; on false, out may hold the bytes
// decoded so far.
bool fromHex(const std::string& s, Bytes& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      char c = s[j];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// The PIN is measured with strlen, so it must not be null. The same PIN, salt and iteration count
// give the same output, which is what lets a stored hash be checked later.
bool pbkdf2(const char* pin, const Bytes& salt, uint32_t iterations, uint8_t* out, size_t outLen) {
  return PKCS5_PBKDF2_HMAC(pin, static_cast<int>(strlen(pin)), salt.data(), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(outLen), out) == 1;
}

// A directory that cannot be opened gives an empty list, just like one with no matching entries.
std::vector<std::string> listEntries(int at, const std::string& path, bool dirs, size_t maxLen) {
  std::vector<std::string> names;
  int fd = openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes the descriptor over only when it succeeds; after that closedir closes it, so
    // a close here belongs to the failure path alone.
    close(fd);
    return names;
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Besides foreign names this drops ".", ".." and the dot-prefixed temporary files of
    // writeFile.
    if (!validName(name, maxLen)) continue;
    struct stat st;
    // The entry itself is examined, so a symbolic link is neither a directory nor a regular file
    // here and is left out.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The steps of a path, empty ones (doubled or trailing slashes) left out.
std::vector<std::string> pathSteps(const std::string& path) {
  std::vector<std::string> steps;
  size_t pos = 0;
  // The bound is inclusive so that the piece after the last slash gets its turn. "/a//b/" gives
  // "a" and "b"; "." and ".." are kept as ordinary steps.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) steps.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return steps;
}

// An O_PATH handle serves as a base for further *at calls without needing read permission on the
// directory. O_DIRECTORY makes the open fail on a link, which O_PATH with O_NOFOLLOW alone would
// open as the link itself.
Fd openPathOnly(int at, const char* name) { return Fd(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); }

}  // namespace

// Barring a leading dot rules out "." and "..", and the alphabet has no slash, so a valid name is
// exactly one path component. The length is counted in bytes.
bool validName(const std::string& name, size_t maxLen) {
  if (name.empty() || name.size() > maxLen || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string rootDir() {
  const char* store = getenv("SOFTTOKEN_STORE");
  if (store != nullptr && *store != '\0') return store;
  const char* xdg = getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over and HOME is tried instead, while SOFTTOKEN_STORE is
  // taken as it stands, relative or not.
  if (xdg != nullptr && *xdg == '/') return join(xdg, "softtoken");
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') return join(join(home, ".local/share"), "softtoken");
  // With no usable variable the path is empty, which openRoot reports as Missing.
  return std::string();
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and then lose it. The source is
  // emptied afterwards so that just one object closes the number.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

const char* rootCheckName(RootCheck check) {
  switch (check) {
    case RootCheck::Ok:
      return "ok";
    case RootCheck::Missing:
      return "missing";
    case RootCheck::Link:
      return "link";
    case RootCheck::NotDirectory:
      return "not-a-directory";
    case RootCheck::NotOwned:
      return "not-owned";
    case RootCheck::OpenToOthers:
      return "open-to-others";
    case RootCheck::Unusable:
      return "unusable";
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // when an enumerator is added without a name.
  return "unusable";
}

RootCheck openRoot(const std::string& path, bool create, Fd& root) {
  // Whatever the caller held is closed first, so on every result but Ok root is left empty.
  root = Fd();
  if (path.empty()) return RootCheck::Missing;
  // Walked by hand, one step at a time, so that each link met is judged by
  // its owner before it is followed; the kernel never follows one for us.
  std::vector<std::string> todo = pathSteps(path);
  std::reverse(todo.begin(), todo.end());  // next step at the back
  Fd cur = openPathOnly(AT_FDCWD, path[0] == '/' ? "/" : ".");
  if (!cur) return RootCheck::Unusable;
  int linksFollowed = 0;
  while (!todo.empty()) {
    const std::string step = todo.back();
    todo.pop_back();
    // Taken after the pop, so it is true only for the path's own final step: the steps of a link's
    // target are stacked above the ones that remain.
    const bool last = todo.empty();
    struct stat st;
    if (fstatat(cur.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return RootCheck::Unusable;
      if (!create) return RootCheck::Missing;
      // EEXIST means that someone else made the entry since the look. The second fstatat then
      // judges whatever is there now, link or directory.
      if (mkdirat(cur.get(), step.c_str(), 0700) != 0 && errno != EEXIST) return RootCheck::Unusable;
      if (fstatat(cur.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return RootCheck::Unusable;
    }
    if (S_ISLNK(st.st_mode)) {
      if (last || (st.st_uid != 0 && st.st_uid != geteuid()) || ++linksFollowed > 40) return RootCheck::Link;
      char target[4096];
      ssize_t n = readlinkat(cur.get(), step.c_str(), target, sizeof target);
      // readlinkat cuts a long target short without an error, so a full buffer may be a truncated
      // path and is refused. It adds no NUL either, hence the explicit length below.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return RootCheck::Unusable;
      std::string to(target, static_cast<size_t>(n));
      std::vector<std::string> more = pathSteps(to);
      todo.insert(todo.end(), more.rbegin(), more.rend());
      // An absolute target starts again from the top, whereas a relative one goes on from cur, the
      // directory that holds the link.
      if (to[0] == '/') {
        cur = openPathOnly(AT_FDCWD, "/");
        if (!cur) return RootCheck::Unusable;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return RootCheck::NotDirectory;
    Fd next = openPathOnly(cur.get(), step.c_str());
    // Swapped for something else since the look: judged as what it is now.
    if (!next) return errno == ENOTDIR || errno == ELOOP ? RootCheck::Link : RootCheck::Unusable;
    if (fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return RootCheck::Link;
    cur = std::move(next);
  }
  // An O_PATH handle cannot be read, so the directory is opened again for reading. Using "."
  // reaches the same directory without looking its name up again, and the checks below apply to
  // the very handle that is returned.
  Fd dir(openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir || fstat(dir.get(), &st) != 0) return RootCheck::Unusable;
  if (!S_ISDIR(st.st_mode)) return RootCheck::NotDirectory;
  if (st.st_uid != geteuid()) return RootCheck::NotOwned;
  // Any group or other bit is enough to refuse: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return RootCheck::OpenToOthers;
  root = std::move(dir);
  return RootCheck::Ok;
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

Fd openDir(int at, const std::string& path) {
  return Fd(openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Unlike isFile this follows a link in the last step, so a link to a directory counts as one.
bool isDir(int at, const std::string& path) {
  struct stat st;
  return fstatat(at, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(int at, const std::string& path) {
  struct stat st;
  return fstatat(at, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> listDirs(int at, const std::string& path) {
  return listEntries(at, path, true, kMaxObjectName);
}
std::vector<std::string> listFiles(int at, const std::string& path) {
  return listEntries(at, path, false, kMaxFileName);
}

bool makeDirs(int at, const std::string& path) {
  if (path.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. "/a/b" makes "/a" and then "/a/b", where
    // npos as the length takes the whole path and ends the loop.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdirat(at, cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST above is also what a regular file of that name gives, so the final path is checked to
  // be a directory.
  return isDir(at, path);
}

bool readFile(int at, const std::string& path, Bytes& out) {
  Fd f(openat(at, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return false;
  struct stat st;
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The size is fixed here: a file that shrinks meanwhile makes read return 0 and the call fail,
  // with out partly filled. An empty file succeeds with empty out.
  out.assign(static_cast<size_t>(st.st_size), 0);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(f.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool writeFile(int at, const std::string& path, const uint8_t* data, size_t len) {
  // A leading dot keeps a half-written file out of every listing.
  size_t slash = path.rfind('/');
  // The temporary name stays in the target's directory, as rename cannot cross file systems:
  // "app/pin" is written as "app/.pin.tmp".
  std::string tmp = slash == std::string::npos ? "." + path + ".tmp"
                                               : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
  // A leftover from an interrupted write would make the O_EXCL open below fail.
  unlinkat(at, tmp.c_str(), 0);
  bool ok = false;
  {
    Fd f(openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) return false;
    size_t put = 0;
    while (put < len) {
      ssize_t n = write(f.get(), data + put, len - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so that the final name does not come to stand for
    // contents that never reached the disk.
    ok = put == len && fsync(f.get()) == 0;
  }
  if (ok && renameat(at, tmp.c_str(), at, path.c_str()) == 0) return true;
  unlinkat(at, tmp.c_str(), 0);
  return false;
}

// The file must exist, as nothing is created or truncated here. There is no temporary copy: when a
// later write fails, the bytes already written stay changed.
bool patchFile(int at, const std::string& path, size_t offset, const uint8_t* data, size_t len) {
  Fd f(openat(at, path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return false;
  size_t put = 0;
  while (put < len) {
    ssize_t n = pwrite(f.get(), data + put, len - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

// Takes a PIN of 1 to kMaxPin bytes and at least one try. The salts are drawn before the hash is
// computed, and the && chain depends on that order.
bool makePinRecord(const char* pin, uint32_t maxRetries, PinRecord& rec) {
  size_t len = pin != nullptr ? strlen(pin) : 0;
  if (len == 0 || len > kMaxPin || maxRetries == 0) return false;
  rec.iterations = kPinIterations;
  rec.salt.assign(16, 0);
  rec.kekSalt.assign(16, 0);
  rec.hash.assign(32, 0);
  rec.remaining = rec.maxRetries = maxRetries;
  return RAND_bytes(rec.salt.data(), 16) == 1 && RAND_bytes(rec.kekSalt.data(), 16) == 1 &&
         pbkdf2(pin, rec.salt, rec.iterations, rec.hash.data(), rec.hash.size());
}

// Reads the single line of seven fields in the order savePinRecord writes them, so both must
// change together. On false, rec may be partly overwritten and must not be used.
bool loadPinRecord(int at, const std::string& appDir, PinRecord& rec) {
  Bytes raw;
  if (!readFile(at, join(appDir, "pin"), raw)) return false;
  std::istringstream in(std::string(raw.begin(), raw.end()));
  std::string tag, salt, hash, kekSalt;
  if (!(in >> tag >> rec.iterations >> salt >> hash >> kekSalt >> rec.remaining >> rec.maxRetries)) return false;
  return tag == "pbkdf2-sha256" && rec.iterations > 0 && fromHex(salt, rec.salt) && fromHex(hash, rec.hash) &&
         rec.hash.size() == 32 && fromHex(kekSalt, rec.kekSalt) && rec.remaining <= rec.maxRetries;
}

bool savePinRecord(int at, const std::string& appDir, const PinRecord& rec) {
  std::ostringstream out;
  out << "pbkdf2-sha256 " << rec.iterations << ' ' << toHex(rec.salt) << ' ' << toHex(rec.hash) << ' '
      << toHex(rec.kekSalt) << ' ' << rec.remaining << ' ' << rec.maxRetries << '\n';
  std::string s = out.str();
  return writeFile(at, join(appDir, "pin"), reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The lock sits on its own file because savePinRecord replaces "pin" by rename, and a lock on
// "pin" would stay with the old file. If locking fails fd_ is emptied, so test the object before
// relying on it; closing the descriptor releases the lock.
PinLock::PinLock(int at, const std::string& appDir)
    : fd_(openat(at, join(appDir, "pin.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
  if (!fd_) return;
  int rc;
  do {
    rc = flock(fd_.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fd_ = Fd();
}

// Only compares: rec.remaining is neither consulted nor changed, so counting tries is up to the
// caller.
bool pinMatches(const PinRecord& rec, const char* pin) {
  uint8_t h[32];
  bool ok = rec.hash.size() == sizeof h && pbkdf2(pin, rec.salt, rec.iterations, h, sizeof h) &&
            CRYPTO_memcmp(h, rec.hash.data(), sizeof h) == 0;
  OPENSSL_cleanse(h, sizeof h);
  return ok;
}

// Uses kekSalt rather than salt, so the stored hash is not the key. It does not check the PIN; a
// wrong one simply yields another key, hence pinMatches comes first in createContainer.
bool deriveKek(const PinRecord& rec, const char* pin, Kek& kek) {
  return pbkdf2(pin, rec.kekSalt, rec.iterations, kek.data(), kek.size());
}

// The container key is a PKCS#8 PEM encrypted with AES-256 under the hex form
// of the PIN-derived key, so the store alone does not give the key away.
namespace {
struct Passphrase {
  // Two hex digits for each of the 32 key bytes, plus the NUL that loadPrivateKey needs. Copying
  // is deleted so that no second buffer escapes the wipe in the destructor.
  char text[65];
  explicit Passphrase(const Kek& kek) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kek.size(); ++i) {
      text[2 * i] = digits[kek[i] >> 4];
      text[2 * i + 1] = digits[kek[i] & 15];
    }
    text[64] = '\0';
  }
  ~Passphrase() { OPENSSL_cleanse(text, sizeof text); }
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
};

Bytes bioBytes(BIO* bio) {
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // The memory still belongs to the BIO, so the bytes are copied out before it is freed.
  return n > 0 ? Bytes(p, p + n) : Bytes();
}
}  // namespace

bool savePrivateKey(const std::string& path, EVP_PKEY* key, const Kek& kek) {
  Passphrase pass(kek);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.text, 64, nullptr,
                                            nullptr) != 1)
    return false;
  return writeFile(path, bioBytes(bio.get()));
}

PkeyPtr loadPrivateKey(int at, const std::string& path, const Kek& kek) {
  Bytes raw;
  if (!readFile(at, path, raw)) return nullptr;
  Passphrase pass(kek);
  BioPtr bio(BIO_new_mem_buf(raw.data(), static_cast<int>(raw.size())));
  if (!bio) return nullptr;
  // With no callback, OpenSSL takes the last argument as a NUL-terminated passphrase.
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass.text));
}

bool savePublicKey(const std::string& path, EVP_PKEY* key) {
  // The first call only measures. The second moves the pointer it is given past the output, which
  // is why it gets p and not the vector's own pointer.
  int n = i2d_PUBKEY(key, nullptr);
  if (n <= 0) return false;
  Bytes der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  if (i2d_PUBKEY(key, &p) != n) return false;
  return writeFile(path, der);
}

PkeyPtr loadPublicKey(int at, const std::string& path) {
  Bytes der;
  if (!readFile(at, path, der)) return nullptr;
  const uint8_t* p = der.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

std::string deviceDir(const std::string& root, const std::string& dev) { return join(root, dev); }
std::string appDir(const std::string& devDir, const std::string& app) { return join(devDir, app); }
std::string filesDir(const std::string& appDir) { return join(appDir, "files"); }
std::string containersDir(const std::string& appDir) { return join(appDir, "containers"); }
std::string containerDir(const std::string& appDir, const std::string& con) {
  return join(containersDir(appDir), con);
}
// Only the presence of the entry counts; its contents are not read.
bool deviceUnplugged(int at, const std::string& devDir) {
  struct stat st;
  return fstatat(at, join(devDir, "unplugged").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool createDevice(const std::string& root, const std::string& dev, bool unplugged) {
  if (!validName(dev, kMaxObjectName)) return false;
  Fd rootDir;
  if (openRoot(root, true, rootDir) != RootCheck::Ok) return false;
  if (mkdirat(rootDir.get(), dev.c_str(), 0700) != 0 && errno != EEXIST) return false;
  Fd dir = openDir(rootDir.get(), dev);
  if (!dir) return false;
  if (unplugged) return writeFile(dir.get(), "unplugged", reinterpret_cast<const uint8_t*>("1\n"), 2);
  // Plugs an existing device back in. The result is ignored because the marker is normally absent.
  unlinkat(dir.get(), "unplugged", 0);
  return true;
}

// The PIN is checked before any directory is made, and the record is written last. Running it
// again on an existing application draws a new kekSalt, after which keys saved under the old one
// no longer decrypt.
bool createApplication(const std::string& devDir, const std::string& app, const char* pin, uint32_t maxRetries) {
  if (!validName(app, kMaxObjectName)) return false;
  std::string dir = appDir(devDir, app);
  PinRecord rec;
  return makePinRecord(pin, maxRetries, rec) && makeDirs(filesDir(dir)) && makeDirs(containersDir(dir)) &&
         savePinRecord(dir, rec);
}

bool createContainer(const std::string& appDir, const std::string& con, EVP_PKEY* key, const Bytes& certDer,
                     const char* pin) {
  if (!validName(con, kMaxObjectName) || key == nullptr) return false;
  PinRecord rec;
  // Without this check a mistyped PIN would encrypt the key under a value that the real PIN can
  // never reproduce.
  if (!loadPinRecord(appDir, rec) || !pinMatches(rec, pin)) return false;
  Kek kek;
  bool ok = deriveKek(rec, pin, kek);
  std::string dir = containerDir(appDir, con);
  // The steps are chained through ok instead of returning early, so the key is wiped below on
  // failure too. An empty certDer just leaves sign.cer out.
  ok = ok && makeDirs(dir) && savePrivateKey(join(dir, "sign.key"), key, kek) &&
       savePublicKey(join(dir, "sign.pub"), key) && (certDer.empty() || writeFile(join(dir, "sign.cer"), certDer));
  OPENSSL_cleanse(kek.data(), kek.size());
  return ok;
}

bool writeAppFile(int at, const std::string& appDir, const std::string& name, const Bytes& data) {
  return validName(name, kMaxFileName) && makeDirs(at, filesDir(appDir)) &&
         writeFile(at, join(filesDir(appDir), name), data.data(), data.size());
}

}  // namespace softstore
