// The software token: the 24 SKF functions over the store of store.h.
//
// Handles are opaque numbers looked up in a registry, never pointers, so a
// stale, closed or foreign handle is refused instead of dereferenced. Every
// call may be logged (SOFTTOKEN_CALLLOG) and made to fail (SOFTTOKEN_FAIL);
// see README.md.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "osslptr.h"
#include "skfapi.h"
#include "store.h"

// C linkage keeps the function names unmangled so a caller can find them by plain name, and
// default visibility exports them even when the library is built with hidden symbols.
#define SKF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using softstore::Bytes;


// The kind stored with a handle is compared on each lookup, so an application handle passed where
// a container is expected counts as invalid. Adding a kind also needs a case in kindName, or the
// log shows it as "h".
enum class Kind { Device, Application, Container, Hash };

// Gives the key under which a handle of this kind appears in the call log. Log readers look these
// strings up as field names, so changing one breaks them.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Device:
      return "hDev";
    case Kind::Application:
      return "hApp";
    case Kind::Container:
      return "hCon";
    case Kind::Hash:
      return "hHash";
  }
  return "h";
}

// What one open handle stands for. One struct serves all four kinds, and the kind decides which
// members carry meaning: folders use dir, applications add the login state and key, hashes use md
// and finished.
struct Entry {
  Kind kind;
  // The id of the handle this one was opened from, 0 for a device. It is an id and not an Entry
  // pointer because the parent may be closed first; containerApp looks it up again on each use.
  uintptr_t parent = 0;
  softstore::Fd dir;  // device, application or container folder, open
  // Application: set by a right user PIN, cleared by a wrong one.
  bool loggedIn = false;
  // Derived from the PIN by SKF_VerifyPIN and used by SKF_ECCSignData to load the private key. It
  // stays in memory for the length of the login.
  softstore::Kek kek{};
  // Hash.
  MdCtxPtr md;
  // Set once the digest value has been handed out. From then on the context takes no more data and
  // gives no second result.
  bool finished = false;

  explicit Entry(Kind k) : kind(k) {}
  // Wipes the key when the handle is closed or the registry is cleared. OPENSSL_cleanse is used
  // because a plain memset just before the memory is freed may be optimised away.
  ~Entry() { OPENSSL_cleanse(kek.data(), kek.size()); }
};

// Guards g_handles, g_nextId and the entries themselves. Each exported function holds it from
// start to end, directly or through closeOne or enumInApp. It is not recursive, so a helper called
// from those functions must not lock it again.
std::mutex g_lock;
// Owns every open entry. An Entry pointer taken from here is good only while g_lock is held and
// until that id is erased, so no call may keep one for later.
std::map<uintptr_t, std::unique_ptr<Entry>> g_handles;
// Ids are never reused, so a closed handle stays invalid for good.
uintptr_t g_nextId = 0x5001;

// Takes ownership of the entry and returns its id in the form of a handle. All kinds draw on one
// counter, so the first device may be 0x5001 and its application 0x5002, and a number belongs to
// one kind only. The caller must hold g_lock.
HANDLE addHandle(std::unique_ptr<Entry> e) {
  uintptr_t id = g_nextId++;
  g_handles[id] = std::move(e);
  return reinterpret_cast<HANDLE>(id);
}

// Unknown id and wrong kind both give null, which callers turn into SAR_INVALIDHANDLEERR. A null
// handle ends up here too: ids start at 0x5001, so 0 is not found.
Entry* lookup(HANDLE h, Kind kind) {
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_handles.end() || it->second->kind != kind) return nullptr;
  return it->second.get();
}

std::string hexId(uintptr_t id) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(id));
  return buf;
}

// Opens and closes the log for each line, so the variable is read afresh on every call and no
// descriptor is held in between. A failure is silent, which keeps logging from changing the result
// of an SKF call.
void appendLogLine(const std::string& line) {
  const char* path = getenv("SOFTTOKEN_CALLLOG");
  if (path == nullptr || *path == '\0') return;
  // O_APPEND makes each write land at the current end of the file, even with several processes
  // logging. O_NOFOLLOW refuses a path whose last part is a symbolic link.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so concurrent writers never interleave inside a line.
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

// One call: collects what the log line shows and applies the fault switch.
class Call {
 public:
  // The name is kept twice: fn_ is compared with the fault switch, while line_ grows into the log
  // line.
  explicit Call(const char* fn) : fn_(fn), line_(fn) {}

  void handle(Kind k, HANDLE h) { field(kindName(k), hexId(reinterpret_cast<uintptr_t>(h))); }
  // Fields appear in the order they are added. The value goes in as it is, and parseCallLine
  // splits on white space, so a value with a space in it would be read back cut short.
  void field(const char* key, const std::string& value) {
    line_ += ' ';
    line_ += key;
    line_ += '=';
    line_ += value;
  }
  // Names come from the caller, so one that fails validName is logged as "?" and cannot upset the
  // layout of the line. Null is tested as an empty string.
  void name(const char* key, const char* value) {
    std::string v = value != nullptr ? value : "";
    field(key, softstore::validName(v, softstore::kMaxObjectName) ? v : "?");
  }

  // SOFTTOKEN_FAIL="SKF_A,SKF_B:ARG,...": true when this call is to fail.
  // A bare name fails every call of that function; NAME:ARG only the calls
  // for which ARG is one of `args`.
  bool fault(std::initializer_list<std::string> args = {}) const {
    // Read on every call, so a test can switch faults on and off while the library stays loaded.
    const char* spec = getenv("SOFTTOKEN_FAIL");
    if (spec == nullptr) return false;
    std::string s = spec;
    size_t pos = 0;
    // With "SKF_A,SKF_ReadFile:x@0" and a call to SKF_ReadFile, the first item does not match and
    // pos moves past the comma. The second splits at the colon into the function and "x@0", which
    // is then looked for in args. The last item has no comma, so its end is the string's length
    // and the next pos ends the loop.
    while (pos <= s.size()) {
      size_t end = s.find(',', pos);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      pos = end + 1;
      size_t colon = item.find(':');
      std::string fn = item.substr(0, colon);
      if (fn != fn_) continue;
      if (colon == std::string::npos) return true;
      std::string arg = item.substr(colon + 1);
      for (const std::string& a : args)
        if (a == arg) return true;
    }
    return false;
  }

  // Ends the call: writes the log line and passes rc through, so callers can write "return
  // c.done(...)". It has to come after any change to g_handles, since open= is counted here, and
  // while g_lock is still held.
  ULONG done(ULONG rc) {
    char buf[48];
    snprintf(buf, sizeof buf, " rc=0x%08lx open=%zu\n", static_cast<unsigned long>(rc), g_handles.size());
    appendLogLine(line_ + buf);
    return rc;
  }

 private:
  std::string fn_;
  std::string line_;
};

// The two-call list pattern: names NUL-separated, ended by an empty name.
ULONG writeNameList(const std::vector<std::string>& names, LPSTR list, ULONG* size) {
  // Starts at 1 for the closing empty name. For "a" and "bc" it becomes 1 + 2 + 3 = 6, and the
  // bytes written are a, NUL, b, c, NUL, NUL. With no names the list is a single NUL.
  size_t need = 1;
  for (const std::string& n : names) need += n.size() + 1;
  if (list == nullptr) {
    *size = static_cast<ULONG>(need);
    return SAR_OK;
  }
  // Too small a buffer gets the needed size back and no partial list. The two calls are separate,
  // so names added in between can lead here even when the caller used the size from the first
  // call.
  if (*size < need) {
    *size = static_cast<ULONG>(need);
    return SAR_BUFFER_TOO_SMALL;
  }
  char* p = list;
  for (const std::string& n : names) {
    memcpy(p, n.c_str(), n.size() + 1);
    p += n.size() + 1;
  }
  *p = '\0';
  *size = static_cast<ULONG>(need);
  return SAR_OK;
}

// The argument tests can name in the fault switch to fail just one half of a two-call pattern:
// "SKF_EnumDev:fill" lets the size query through and fails the call that passes a buffer.
const char* sizeOrFill(const void* buf) { return buf == nullptr ? "size" : "fill"; }

// The null test must come first, because validName takes a std::string and building one from null
// is undefined. Callers run this before they pass the name to fault() for the same reason.
bool validArg(const char* s, size_t maxLen) { return s != nullptr && softstore::validName(s, maxLen); }

// 32-byte big-endian, right-aligned into a field of `width` bytes.
bool bnToField(const BIGNUM* bn, BYTE* field, size_t width) {
  // For a 64-byte field the first 32 bytes stay zero and the number fills bytes 32 to 63, leading
  // zeros included. A number that needs more than 32 bytes makes BN_bn2binpad return -1, and the
  // result is false.
  memset(field, 0, width);
  return BN_bn2binpad(bn, field + width - 32, 32) == 32;
}

// The SM2 curve as OpenSSL knows it.
EcGroupPtr sm2Group() { return EcGroupPtr(EC_GROUP_new_by_curve_name(NID_sm2)); }

// Public key blob -> SM2 EVP_PKEY; null when the point is not on the curve.
softstore::PkeyPtr blobToKey(const ECCPUBLICKEYBLOB* blob) {
  if (blob == nullptr || blob->BitLen != 256) return nullptr;
  // Each coordinate field is wider than the 32 bytes SM2 uses, with the value on the right. A
  // non-zero byte on the left would mean a larger number, so the blob is refused instead of being
  // cut down.
  for (size_t i = 0; i < 32; ++i)
    if (blob->XCoordinate[i] != 0 || blob->YCoordinate[i] != 0) return nullptr;
  EcKeyPtr ec(EC_KEY_new_by_curve_name(NID_sm2));
  BnPtr x(BN_bin2bn(blob->XCoordinate + 32, 32, nullptr));
  BnPtr y(BN_bin2bn(blob->YCoordinate + 32, 32, nullptr));
  // EC_KEY_set_public_key_affine_coordinates itself checks that the point lies on the curve, so
  // the error path here is also the validity test for foreign keys.
  if (!ec || !x || !y || EC_KEY_set_public_key_affine_coordinates(ec.get(), x.get(), y.get()) != 1) return nullptr;
  softstore::PkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_EC_KEY(key.get(), ec.get()) != 1) return nullptr;
  // After a successful assign the EVP_PKEY owns the EC_KEY. Without the release both smart
  // pointers would free it.
  ec.release();
  return key;
}

// The key's uncompressed point (0x04, x, y) from its SubjectPublicKeyInfo.
bool keyToBlob(EVP_PKEY* key, ECCPUBLICKEYBLOB* blob) {
  X509_PUBKEY* spki = nullptr;
  if (X509_PUBKEY_set(&spki, key) != 1) return false;
  // Must outlive the copies below: point refers to memory inside spki and is not a copy.
  X509PubkeyPtr owner(spki);
  const unsigned char* point = nullptr;
  int len = 0;
  // An uncompressed point is 1 + 32 + 32 = 65 bytes and starts with 0x04. A compressed one is
  // refused, as it does not hold y.
  if (X509_PUBKEY_get0_param(nullptr, &point, &len, nullptr, spki) != 1 || len != 65 || point[0] != 0x04)
    return false;
  memset(blob, 0, sizeof *blob);
  blob->BitLen = 256;
  memcpy(blob->XCoordinate + 32, point + 1, 32);
  memcpy(blob->YCoordinate + 32, point + 33, 32);
  return true;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), curve values from
// OpenSSL's SM2 group.
bool computeZ(const ECCPUBLICKEYBLOB* blob, const unsigned char* id, ULONG idLen, uint8_t z[32]) {
  EcGroupPtr group = sm2Group();
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  if (!group || !p || !a || !b || !gx || !gy || !ctx ||
      EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                      ctx.get()) != 1)
    return false;
  // Six 32-byte numbers in the order the hash needs: a at 0, b at 32, the generator at 64 and 96,
  // the public key at 128 and 160. Numbers are padded to 32 bytes, since a dropped leading zero
  // would shift the rest and change Z.
  uint8_t buf[32 * 6];
  if (BN_bn2binpad(a.get(), buf, 32) != 32 || BN_bn2binpad(b.get(), buf + 32, 32) != 32 ||
      BN_bn2binpad(gx.get(), buf + 64, 32) != 32 || BN_bn2binpad(gy.get(), buf + 96, 32) != 32)
    return false;
  memcpy(buf + 128, blob->XCoordinate + 32, 32);
  memcpy(buf + 160, blob->YCoordinate + 32, 32);
  // The length in bits, high byte first. A 16-byte identifier gives 128, so 0x00 0x80; the largest
  // allowed, 8191 bytes, gives 65528, so 0xFF 0xF8. One byte more would wrap to 0.
  uint8_t entl[2] = {static_cast<uint8_t>((idLen * 8) >> 8), static_cast<uint8_t>(idLen * 8)};
  MdCtxPtr md(EVP_MD_CTX_new());
  unsigned int n = 0;
  return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) == 1 &&
         EVP_DigestUpdate(md.get(), entl, 2) == 1 && EVP_DigestUpdate(md.get(), id, idLen) == 1 &&
         EVP_DigestUpdate(md.get(), buf, sizeof buf) == 1 && EVP_DigestFinal_ex(md.get(), z, &n) == 1 && n == 32;
}

// The application of a container handle, when it is still open.
Entry* containerApp(const Entry* con) {
  auto it = g_handles.find(con->parent);
  return it != g_handles.end() && it->second->kind == Kind::Application ? it->second.get() : nullptr;
}

// Logs the handle before looking it up, so a refused handle shows in the call log as well. Null
// means the caller must answer SAR_INVALIDHANDLEERR.
Entry* openApp(HANDLE h, Call& c) {
  c.handle(Kind::Application, h);
  return lookup(h, Kind::Application);
}

Entry* openContainer(HANDLE h, Call& c) {
  c.handle(Kind::Container, h);
  return lookup(h, Kind::Container);
}

// Paths of an application's files, relative to its folder.
std::string appFilePath(const char* name) { return softstore::join(softstore::filesDir("."), name); }

// The close functions: each takes only its own kind of handle (SKF_CloseHandle
// only hash handles; the others have their own close).
ULONG closeOne(const char* fn, Kind kind, HANDLE h) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c(fn);
  c.handle(kind, h);
  if (lookup(h, kind) == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  // An injected failure returns before the erase, so the handle stays open and keeps counting in
  // open=.
  if (c.fault()) return c.done(SAR_FAIL);
  // Destroys the entry with all it owns. Handles opened from it are left alone: they have their
  // own folder descriptor and must be closed one by one.
  g_handles.erase(reinterpret_cast<uintptr_t>(h));
  return c.done(SAR_OK);
}

// A new handle for the device, application or container folder `dir`. The
// handle keeps the folder open, so what it works on cannot be swapped later.
ULONG openFolder(Call& c, Kind kind, HANDLE parent, softstore::Fd dir, ULONG missing, HANDLE* out) {
  // An empty dir means the folder could not be opened. The caller picks the code for that, since a
  // missing device, application and container are reported differently.
  if (!dir) return c.done(missing);
  auto e = std::make_unique<Entry>(kind);
  e->parent = reinterpret_cast<uintptr_t>(parent);
  e->dir = std::move(dir);
  *out = addHandle(std::move(e));
  // The new handle is logged after the call's inputs, so a line for SKF_OpenApplication reads
  // hDev, name, hApp. A failed open has no such last field.
  c.handle(kind, *out);
  return c.done(SAR_OK);
}

// The store root, checked (softstore::openRoot). False when it is refused:
// a link, another user's or open to others; the reason goes to the call log.
// A store that does not exist is no refusal: it holds no device (root stays
// empty).
bool openStore(Call& c, softstore::Fd& root) {
  softstore::RootCheck check = softstore::openRoot(softstore::rootDir(), false, root);
  if (check == softstore::RootCheck::Ok || check == softstore::RootCheck::Missing) return true;
  c.field("store", softstore::rootCheckName(check));
  return false;
}

// Handles still open when the library goes away show in the call log. A
// static object defined after the registry is destroyed before it.
struct UnloadReport {
  ~UnloadReport() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::string line = "SOFTTOKEN_UNLOAD open=" + std::to_string(g_handles.size());
    for (const auto& h : g_handles) line += std::string(" ") + kindName(h.second->kind) + "=" + hexId(h.first);
    appendLogLine(line + "\n");
    g_handles.clear();
  }
} g_unloadReport;

}  // namespace

SKF_EXPORT ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_EnumDev");
  c.field("present", bPresent ? "1" : "0");
  if (pulSize == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(szNameList)})) return c.done(SAR_FAIL);
  softstore::Fd root;
  std::vector<std::string> names;
  if (!openStore(c, root)) return c.done(SAR_FILEERR);
  if (root) {
    // Each folder directly under the root is one device. With bPresent set, those marked as
    // unplugged are left out; without it they are listed too.
    for (const std::string& d : softstore::listDirs(root.get(), "."))
      if (!bPresent || !softstore::deviceUnplugged(root.get(), d)) names.push_back(d);
  }
  return c.done(writeNameList(names, szNameList, pulSize));
}

SKF_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_ConnectDev");
  c.name("name", szName);
  if (phDev == nullptr || !validArg(szName, softstore::kMaxObjectName)) return c.done(SAR_INVALIDPARAMERR);
  // Faults come after the argument checks, so a wrong argument keeps its own error code even while
  // a fault is set. They come before the store is touched, so an injected failure has no effect on
  // it.
  if (c.fault({szName})) return c.done(SAR_FAIL);
  softstore::Fd root;
  if (!openStore(c, root)) return c.done(SAR_FILEERR);
  // No store, an unplugged device and an unknown name all give SAR_DEVICE_REMOVED; the last comes
  // from openFolder.
  if (!root || softstore::deviceUnplugged(root.get(), szName)) return c.done(SAR_DEVICE_REMOVED);
  return openFolder(c, Kind::Device, nullptr, softstore::openDir(root.get(), szName), SAR_DEVICE_REMOVED, phDev);
}

SKF_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  return closeOne("SKF_DisConnectDev", Kind::Device, hDev);
}

SKF_EXPORT ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_EnumApplication");
  c.handle(Kind::Device, hDev);
  Entry* dev = lookup(hDev, Kind::Device);
  if (dev == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pulSize == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(szAppName)})) return c.done(SAR_FAIL);
  // A device handle stays in the registry when its device is unplugged, so the state is read again
  // here and not taken from the time of the connect.
  if (softstore::deviceUnplugged(dev->dir.get(), ".")) return c.done(SAR_DEVICE_REMOVED);
  return c.done(writeNameList(softstore::listDirs(dev->dir.get(), "."), szAppName, pulSize));
}

SKF_EXPORT ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_OpenApplication");
  c.handle(Kind::Device, hDev);
  c.name("name", szAppName);
  Entry* dev = lookup(hDev, Kind::Device);
  if (dev == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (phApplication == nullptr || !validArg(szAppName, softstore::kMaxObjectName))
    return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({szAppName})) return c.done(SAR_FAIL);
  if (softstore::deviceUnplugged(dev->dir.get(), ".")) return c.done(SAR_DEVICE_REMOVED);
  return openFolder(c, Kind::Application, hDev, softstore::openDir(dev->dir.get(), szAppName),
                    SAR_APPLICATION_NOT_EXISTS, phApplication);
}

SKF_EXPORT ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
  return closeOne("SKF_CloseApplication", Kind::Application, hApplication);
}

SKF_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_VerifyPIN");
  Entry* app = openApp(hApplication, c);
  c.field("type", std::to_string(ulPINType));
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  // Only the user PIN exists on this token.
  if (ulPINType != SKF_USER_PIN || szPIN == nullptr) return c.done(SAR_INVALIDPARAMERR);
  // Looks at no more than kMaxPin + 1 bytes, which is enough to tell a PIN that is too long
  // without running through an unterminated string. A length outside the range costs no try.
  size_t len = strnlen(szPIN, softstore::kMaxPin + 1);
  if (len == 0 || len > softstore::kMaxPin) return c.done(SAR_PIN_LEN_RANGE);
  if (c.fault()) return c.done(SAR_FAIL);
  // Other processes may be trying PINs on the same token: the record is
  // read, judged and written back under one lock, so every try is counted.
  softstore::PinLock pinLock(app->dir.get(), ".");
  if (!pinLock) return c.done(SAR_FILEERR);
  softstore::PinRecord rec;
  if (!softstore::loadPinRecord(app->dir.get(), ".", rec)) return c.done(SAR_FILEERR);
  // Captures rec by reference, so the count given to the caller and to the log is the one after
  // any change below. Exits before this point leave pulRetryCount untouched.
  auto report = [&](ULONG rc) {
    if (pulRetryCount != nullptr) *pulRetryCount = rec.remaining;
    c.field("retry", std::to_string(rec.remaining));
    return c.done(rc);
  };
  // With no tries left the PIN is not even compared, so the right one is refused as well.
  const bool match = rec.remaining != 0 && softstore::pinMatches(rec, szPIN);
  if (!match) {
    // Any failed attempt ends an earlier login on this handle.
    app->loggedIn = false;
    OPENSSL_cleanse(app->kek.data(), app->kek.size());
    // Leaves before the decrement, which would otherwise take the count below 0. With 2 tries
    // left, a wrong PIN gives 1 and SAR_PIN_INCORRECT, the next gives 0 and SAR_PIN_LOCKED, and
    // any later one stops here with the count still 0.
    if (rec.remaining == 0) return report(SAR_PIN_LOCKED);
    --rec.remaining;
    if (!softstore::savePinRecord(app->dir.get(), ".", rec)) return report(SAR_FILEERR);
    return report(rec.remaining == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT);
  }
  if (!softstore::deriveKek(rec, szPIN, app->kek)) return report(SAR_FAIL);
  // A right PIN restores the full count. The record is written only if an earlier try had lowered
  // it, so an ordinary login does not write to the store.
  if (rec.remaining != rec.maxRetries) {
    rec.remaining = rec.maxRetries;
    if (!softstore::savePinRecord(app->dir.get(), ".", rec)) return report(SAR_FILEERR);
  }
  // Set last, once the key is derived and the count is stored, since SKF_ECCSignData takes this
  // flag to mean that kek is usable.
  app->loggedIn = true;
  return report(SAR_OK);
}

// A name list held by an application (its containers or its files).
template <typename ListNames>
ULONG enumInApp(const char* function, HAPPLICATION hApplication, LPSTR list, ULONG* pulSize, ListNames names) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c(function);
  Entry* app = openApp(hApplication, c);
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pulSize == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(list)})) return c.done(SAR_FAIL);
  return c.done(writeNameList(names(app->dir.get()), list, pulSize));
}

SKF_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  // The "." stands for the application folder, whose descriptor is passed along; the path is
  // relative to it.
  return enumInApp("SKF_EnumContainer", hApplication, szContainerName, pulSize,
                   [](int app) { return softstore::listDirs(app, softstore::containersDir(".")); });
}

SKF_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_OpenContainer");
  Entry* app = openApp(hApplication, c);
  c.name("name", szContainerName);
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (phContainer == nullptr || !validArg(szContainerName, softstore::kMaxObjectName))
    return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({szContainerName})) return c.done(SAR_FAIL);
  return openFolder(c, Kind::Container, hApplication,
                    softstore::openDir(app->dir.get(), softstore::containerDir(".", szContainerName)), SAR_FAIL,
                    phContainer);
}

SKF_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
  return closeOne("SKF_CloseContainer", Kind::Container, hContainer);
}

SKF_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_ExportCertificate");
  Entry* con = openContainer(hContainer, c);
  c.field("sign", bSignFlag ? "1" : "0");
  if (con == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pulCertLen == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(pbCert)})) return c.done(SAR_FAIL);
  // Only the signing pair exists in this token's containers.
  Bytes cert;
  // Asking for the encryption certificate and having an empty sign.cer both count as no
  // certificate. The file is read for a size query too, so the length given is the real one.
  if (!bSignFlag || !softstore::readFile(con->dir.get(), "sign.cer", cert) || cert.empty())
    return c.done(SAR_FILE_NOT_EXIST);
  c.field("len", std::to_string(cert.size()));
  if (pbCert == nullptr) {
    *pulCertLen = static_cast<ULONG>(cert.size());
    return c.done(SAR_OK);
  }
  // The capacity is checked before the copy, and the caller learns the length to come back with. A
  // certificate replaced by a longer one between the two calls ends up here.
  if (*pulCertLen < cert.size()) {
    *pulCertLen = static_cast<ULONG>(cert.size());
    return c.done(SAR_BUFFER_TOO_SMALL);
  }
  memcpy(pbCert, cert.data(), cert.size());
  *pulCertLen = static_cast<ULONG>(cert.size());
  return c.done(SAR_OK);
}

SKF_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_ExportPublicKey");
  Entry* con = openContainer(hContainer, c);
  c.field("sign", bSignFlag ? "1" : "0");
  if (con == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pulBlobLen == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(pbBlob)})) return c.done(SAR_FAIL);
  if (!bSignFlag) return c.done(SAR_FAIL);
  // Loaded before the size query is answered, so a container without a usable public key already
  // fails on the first call, although the blob size is fixed.
  softstore::PkeyPtr key = softstore::loadPublicKey(con->dir.get(), "sign.pub");
  if (!key) return c.done(SAR_FAIL);
  if (pbBlob == nullptr) {
    *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
    return c.done(SAR_OK);
  }
  if (*pulBlobLen < sizeof(ECCPUBLICKEYBLOB)) {
    *pulBlobLen = sizeof(ECCPUBLICKEYBLOB);
    return c.done(SAR_BUFFER_TOO_SMALL);
  }
  // Built in a local and then copied, so the caller's buffer is untouched if the conversion fails.
  // memcpy also works when the BYTE buffer is not aligned for the struct.
  ECCPUBLICKEYBLOB blob;
  if (!keyToBlob(key.get(), &blob)) return c.done(SAR_FAIL);
  memcpy(pbBlob, &blob, sizeof blob);
  *pulBlobLen = sizeof blob;
  return c.done(SAR_OK);
}

SKF_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                ULONG ulIDLen, HANDLE* phHash) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_DigestInit");
  c.handle(Kind::Device, hDev);
  c.field("alg", std::to_string(ulAlgID));
  if (lookup(hDev, Kind::Device) == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (phHash == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (ulAlgID != SGD_SM3) return c.done(SAR_NOTSUPPORTYETERR);
  if (c.fault()) return c.done(SAR_FAIL);
  // The entry stays out of the registry until the digest is fully set up. Each early return below
  // frees it through the unique_ptr and leaves no handle behind.
  auto e = std::make_unique<Entry>(Kind::Hash);
  e->parent = reinterpret_cast<uintptr_t>(hDev);
  e->md.reset(EVP_MD_CTX_new());
  if (!e->md || EVP_DigestInit_ex(e->md.get(), EVP_sm3(), nullptr) != 1) return c.done(SAR_HASHERR);
  // With a public key the digest is the signer-bound one: Z comes first.
  if (pPubKey != nullptr) {
    // ENTL holds the identifier's length in bits in 16 bits.
    if (pucID == nullptr || ulIDLen == 0 || ulIDLen > 8191 || !blobToKey(pPubKey)) return c.done(SAR_INVALIDPARAMERR);
    // Z goes in as the first 32 bytes, so the final value is SM3(Z || message), the digest that
    // SKF_ECCSignData and SKF_ECCVerify expect.
    uint8_t z[32];
    if (!computeZ(pPubKey, pucID, ulIDLen, z) || EVP_DigestUpdate(e->md.get(), z, sizeof z) != 1)
      return c.done(SAR_HASHERR);
  }
  *phHash = addHandle(std::move(e));
  c.handle(Kind::Hash, *phHash);
  return c.done(SAR_OK);
}

SKF_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_DigestUpdate");
  c.handle(Kind::Hash, hHash);
  Entry* h = lookup(hHash, Kind::Hash);
  if (h == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  // Null data is fine with length 0; such a call changes nothing and succeeds on an unfinished
  // digest.
  if (pbData == nullptr && ulDataLen != 0) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault()) return c.done(SAR_FAIL);
  // After the final value the OpenSSL context must be initialised again before it can take data.
  // This API has no such step, so the caller needs a new handle.
  if (h->finished) return c.done(SAR_FAIL);
  if (ulDataLen != 0 && EVP_DigestUpdate(h->md.get(), pbData, ulDataLen) != 1) return c.done(SAR_HASHERR);
  return c.done(SAR_OK);
}

namespace {
// DigestFinal and the end of Digest: null output asks for the length.
ULONG finishDigest(Entry* h, const BYTE* data, ULONG dataLen, BYTE* out, ULONG* outLen) {
  if (out == nullptr) {
    *outLen = 32;
    return SAR_OK;
  }
  if (*outLen < 32) {
    *outLen = 32;
    return SAR_BUFFER_TOO_SMALL;
  }
  if (h->finished) return SAR_FAIL;
  unsigned int n = 0;
  if ((dataLen != 0 && EVP_DigestUpdate(h->md.get(), data, dataLen) != 1) ||
      EVP_DigestFinal_ex(h->md.get(), out, &n) != 1 || n != 32)
    return SAR_HASHERR;
  h->finished = true;
  *outLen = 32;
  return SAR_OK;
}
}  // namespace

SKF_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_Digest");
  c.handle(Kind::Hash, hHash);
  c.field("len", std::to_string(ulDataLen));
  Entry* h = lookup(hHash, Kind::Hash);
  if (h == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if ((pbData == nullptr && ulDataLen != 0) || pulHashLen == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(pbHashData)})) return c.done(SAR_FAIL);
  // Data from earlier SKF_DigestUpdate calls counts too: this adds its own data to the running
  // digest and then ends it.
  return c.done(finishDigest(h, pbData, ulDataLen, pbHashData, pulHashLen));
}

SKF_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_DigestFinal");
  c.handle(Kind::Hash, hHash);
  Entry* h = lookup(hHash, Kind::Hash);
  if (h == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pulHashLen == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({sizeOrFill(pHashData)})) return c.done(SAR_FAIL);
  // Passes no data, so the result covers what the updates, and Z if there was one, have put in.
  return c.done(finishDigest(h, nullptr, 0, pHashData, pulHashLen));
}

SKF_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
  return closeOne("SKF_CloseHandle", Kind::Hash, hHandle);
}

SKF_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_ECCSignData");
  Entry* con = openContainer(hContainer, c);
  c.field("len", std::to_string(ulDataLen));
  if (con == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pbData == nullptr || pSignature == nullptr) return c.done(SAR_INVALIDPARAMERR);
  // The data is the 32-byte signer-bound digest, already formed.
  if (ulDataLen != 32) return c.done(SAR_INDATALENERR);
  if (c.fault()) return c.done(SAR_FAIL);
  Entry* app = containerApp(con);
  // Login belongs to the application handle. Opening the same application twice gives two handles,
  // and a PIN verified on one does not allow signing through the other.
  if (app == nullptr || !app->loggedIn) return c.done(SAR_USER_NOT_LOGGED_IN);
  softstore::PkeyPtr key = softstore::loadPrivateKey(con->dir.get(), "sign.key", app->kek);
  if (!key) return c.done(SAR_FAIL);
  // SM2 signing of a precomputed digest: OpenSSL takes tbs as e itself.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // EVP_PKEY_size is the upper bound for a DER signature. derLen goes in as the capacity and comes
  // back as the real length, which varies because DER drops leading zeros of r and s.
  std::vector<uint8_t> der(static_cast<size_t>(EVP_PKEY_size(key.get())) + 16);
  size_t derLen = der.size();
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der.data(), &derLen, pbData, 32) != 1)
    return c.done(SAR_FAIL);
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy and not the buffer's own start.
  const uint8_t* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)));
  if (!sig) return c.done(SAR_FAIL);
  // DER is turned into the fixed layout of the blob: r and s each right-aligned in 64 bytes. The
  // caller's struct is filled only when both fit.
  ECCSIGNATUREBLOB out;
  if (!bnToField(ECDSA_SIG_get0_r(sig.get()), out.r, 64) || !bnToField(ECDSA_SIG_get0_s(sig.get()), out.s, 64))
    return c.done(SAR_FAIL);
  *pSignature = out;
  return c.done(SAR_OK);
}

SKF_EXPORT ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen,
                               ECCSIGNATUREBLOB* pSignature) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_ECCVerify");
  c.handle(Kind::Device, hDev);
  c.field("len", std::to_string(ulDataLen));
  // The device handle only has to be open. The key comes from the caller, so neither a container
  // nor a login is needed.
  if (lookup(hDev, Kind::Device) == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pECCPubKeyBlob == nullptr || pbData == nullptr || pSignature == nullptr) return c.done(SAR_INVALIDPARAMERR);
  if (ulDataLen != 32) return c.done(SAR_INDATALENERR);
  if (c.fault()) return c.done(SAR_FAIL);
  softstore::PkeyPtr key = blobToKey(pECCPubKeyBlob);
  if (!key) return c.done(SAR_INVALIDPARAMERR);
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // Reads the whole 64-byte fields, so non-zero bytes in the left half make a number too large for
  // the curve instead of being ignored.
  BnPtr r(BN_bin2bn(pSignature->r, 64, nullptr)), s(BN_bin2bn(pSignature->s, 64, nullptr));
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return c.done(SAR_FAIL);
  // ECDSA_SIG_set0 took ownership on success, so both must be released or they would be freed
  // twice. On failure they still belong to the smart pointers, which is why this comes after the
  // check.
  r.release();
  s.release();
  // The first call only measures, the second writes. The second moves p forward, so the vector and
  // not p is used afterwards.
  int n = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (n <= 0) return c.done(SAR_FAIL);
  std::vector<uint8_t> der(static_cast<size_t>(n));
  uint8_t* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return c.done(SAR_FAIL);
  // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and a negative value for an error.
  // Only 1 is success, so testing for non-zero would accept errors.
  return c.done(EVP_PKEY_verify(ctx.get(), der.data(), der.size(), pbData, 32) == 1 ? SAR_OK : SAR_FAIL);
}

SKF_EXPORT ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
  return enumInApp("SKF_EnumFiles", hApplication, szFileList, pulSize,
                   [](int app) { return softstore::listFiles(app, softstore::filesDir(".")); });
}

SKF_EXPORT ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_GetFileInfo");
  Entry* app = openApp(hApplication, c);
  c.name("name", szFileName);
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pFileInfo == nullptr || !validArg(szFileName, softstore::kMaxFileName)) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({szFileName})) return c.done(SAR_FAIL);
  Bytes data;
  // Reads the whole file just to learn its size.
  if (!softstore::readFile(app->dir.get(), appFilePath(szFileName), data)) return c.done(SAR_FILE_NOT_EXIST);
  FILEATTRIBUTE info{};
  // Copies the closing NUL as well. This relies on FileName having room for kMaxFileName
  // characters and that NUL, so the two must change together.
  memcpy(info.FileName, szFileName, strlen(szFileName) + 1);
  info.FileSize = static_cast<ULONG>(data.size());
  // Fixed values: the rights passed to SKF_CreateFile are not stored, so they do not show up here.
  info.ReadRights = 0xFF;  // anyone
  info.WriteRights = 0x10;  // the user
  *pFileInfo = info;
  return c.done(SAR_OK);
}

SKF_EXPORT ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                              BYTE* pbOutData, ULONG* pulOutLen) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_ReadFile");
  Entry* app = openApp(hApplication, c);
  c.name("name", szFileName);
  c.field("offset", std::to_string(ulOffset));
  c.field("size", std::to_string(ulSize));
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (pbOutData == nullptr || pulOutLen == nullptr || !validArg(szFileName, softstore::kMaxFileName))
    return c.done(SAR_INVALIDPARAMERR);
  c.field("capacity", std::to_string(*pulOutLen));
  // Two names for the fault switch: "SKF_ReadFile:x" fails every read of x, "SKF_ReadFile:x@1024"
  // only the one that starts at offset 1024. That lets a test break a read in chunks halfway
  // through.
  if (c.fault({szFileName, std::string(szFileName) + "@" + std::to_string(ulOffset)})) return c.done(SAR_FAIL);
  // The length on entry is the capacity; a request that might not fit is
  // refused before anything is written.
  if (*pulOutLen < ulSize) return c.done(SAR_BUFFER_TOO_SMALL);
  Bytes data;
  if (!softstore::readFile(app->dir.get(), appFilePath(szFileName), data)) return c.done(SAR_FILE_NOT_EXIST);
  size_t n = 0;
  // In a 100-byte file, offset 90 with size 32 gives 10 bytes. Offset 100 or more gives 0 bytes
  // and still SAR_OK, so a caller can read until nothing comes back. The comparison also keeps the
  // subtraction from wrapping.
  if (ulOffset < data.size()) n = std::min<size_t>(ulSize, data.size() - ulOffset);
  if (n != 0) memcpy(pbOutData, data.data() + ulOffset, n);
  *pulOutLen = static_cast<ULONG>(n);
  c.field("read", std::to_string(n));
  return c.done(SAR_OK);
}

SKF_EXPORT ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                                ULONG ulWriteRights) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_CreateFile");
  Entry* app = openApp(hApplication, c);
  c.name("name", szFileName);
  c.field("size", std::to_string(ulFileSize));
  (void)ulReadRights;
  (void)ulWriteRights;
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if (!validArg(szFileName, softstore::kMaxFileName)) return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({szFileName})) return c.done(SAR_FAIL);
  if (!app->loggedIn) return c.done(SAR_USER_NOT_LOGGED_IN);
  // Files are small on a token; this one also bounds the zero fill.
  if (ulFileSize > (1u << 20)) return c.done(SAR_NO_ROOM);
  // An existing file is refused and not overwritten. The size limit above is tested first, so a
  // request over 1048576 bytes gets SAR_NO_ROOM even if the name is taken.
  if (softstore::isFile(app->dir.get(), appFilePath(szFileName))) return c.done(SAR_FILE_ALREADY_EXIST);
  // The file is created at its full size, filled with zeros. SKF_WriteFile can only fill in this
  // space, so the caller must ask for the final size here.
  return c.done(softstore::writeAppFile(app->dir.get(), ".", szFileName, Bytes(ulFileSize, 0)) ? SAR_OK
                                                                                              : SAR_FILEERR);
}

SKF_EXPORT ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                               ULONG ulSize) {
  std::lock_guard<std::mutex> guard(g_lock);
  Call c("SKF_WriteFile");
  Entry* app = openApp(hApplication, c);
  c.name("name", szFileName);
  c.field("offset", std::to_string(ulOffset));
  c.field("size", std::to_string(ulSize));
  if (app == nullptr) return c.done(SAR_INVALIDHANDLEERR);
  if ((pbData == nullptr && ulSize != 0) || !validArg(szFileName, softstore::kMaxFileName))
    return c.done(SAR_INVALIDPARAMERR);
  if (c.fault({szFileName})) return c.done(SAR_FAIL);
  if (!app->loggedIn) return c.done(SAR_USER_NOT_LOGGED_IN);
  const std::string path = appFilePath(szFileName);
  Bytes data;
  // The content is read to learn the file's size; the write itself goes through patchFile and
  // touches only the given range.
  if (!softstore::readFile(app->dir.get(), path, data)) return c.done(SAR_FILE_NOT_EXIST);
  // A file keeps the size it was created with.
  if (static_cast<uint64_t>(ulOffset) + ulSize > data.size()) return c.done(SAR_INDATALENERR);
  // Comes after the range check, so an empty write past the end is still an error: in a 100-byte
  // file, offset 100 with size 0 succeeds and offset 101 does not. The sum is taken in 64 bits so
  // that a large offset cannot wrap round to a small one.
  if (ulSize == 0) return c.done(SAR_OK);
  return c.done(softstore::patchFile(app->dir.get(), path, ulOffset, pbData, ulSize) ? SAR_OK : SAR_WRITEFILEERR);
}
