// The software token through its exported SKF functions.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "calllog.h"
#include "sealmaker.h"
#include "store.h"
#include "token_fixture.h"

namespace {

// The SKF functions take non-const char pointers even for names they only read, so literals need
// this cast.
char* cstr(const char* s) { return const_cast<char*>(s); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Compares whole structures byte for byte, so the unused upper halves of the coordinates count too
// and must be zero to match blobOf.
Bytes blobBytes(const ECCPUBLICKEYBLOB& b) {
  const auto* p = reinterpret_cast<const unsigned char*>(&b);
  return Bytes(p, p + sizeof b);
}

// Builds the blob the token should export for this key. The public point is the uncompressed form
// of 65 bytes: a tag byte, 32 bytes of X from offset 1 and 32 bytes of Y from offset 33. The
// blob's coordinate fields are 64 bytes wide and right-aligned, hence the + 32. For a point of
// another size the coordinates stay zero.
ECCPUBLICKEYBLOB blobOf(EVP_PKEY* key) {
  Bytes point = testpki::publicPoint(key);
  ECCPUBLICKEYBLOB blob{};
  blob.BitLen = 256;
  if (point.size() == 65) {
    memcpy(blob.XCoordinate + 32, point.data() + 1, 32);
    memcpy(blob.YCoordinate + 32, point.data() + 33, 32);
  }
  return blob;
}

// Z as GM/T 0009 writes it, from the curve constants of GM/T 0003.5 typed in
// here, hashed with OpenSSL's SM3: independent of the token's own Z.
Bytes referenceDigest(EVP_PKEY* key, const std::string& id, const Bytes& msg) {
  static const char* kCurve[] = {
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",  // a
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",  // b
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",  // xG
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",  // yG
  };
  Bytes zin = {static_cast<unsigned char>((id.size() * 8) >> 8), static_cast<unsigned char>(id.size() * 8)};
  zin.insert(zin.end(), id.begin(), id.end());
  for (const char* hexText : kCurve) {
    // Two hex digits make one byte, so each 64-digit constant adds 32 bytes. The order a, b, xG,
    // yG is part of the hashed input and must stay.
    for (size_t i = 0; i < 64; i += 2)
      zin.push_back(static_cast<unsigned char>(std::stoi(std::string(hexText + i, 2), nullptr, 16)));
  }
  Bytes point = testpki::publicPoint(key);
  // Skips the point's leading tag byte; only X and Y go into the hash.
  zin.insert(zin.end(), point.begin() + 1, point.end());
  auto sm3 = [](const Bytes& in) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
  };
  // Two hashes: the first turns the identifier, curve and public key into the 32-byte Z, the
  // second runs over Z followed by the message. That binds the digest to the signer.
  Bytes e = sm3(zin);
  e.insert(e.end(), msg.begin(), msg.end());
  return sm3(e);
}

// Turns the token's signature into the 64-byte r and s that the OpenSSL helpers work with. Only
// the last 32 bytes of each 64-byte field carry the number.
Bytes rsOf(const ECCSIGNATUREBLOB& sig) {
  Bytes rs(64);
  memcpy(rs.data(), sig.r + 32, 32);
  memcpy(rs.data() + 32, sig.s + 32, 32);
  return rs;
}

// Searches raw bytes, so NULs inside the content do not end the search. An empty needle would be
// found in any non-empty content, so callers must not pass one.
bool contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Everything below `dir`: each entry's path with its kind, owner and mode,
// and the bytes of regular files.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> all;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable directory from throwing: iteration just
  // ends, and a missing one gives an empty map. The directory itself is not an entry, only what
  // lies below it.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // lstat describes a link itself rather than its target, so a link swapped for a real file or
    // directory shows up as a difference.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    // st_mode holds the file type along with the permission bits, so a changed type and a changed
    // mode both alter the text that is compared.
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    Bytes content;
    if (S_ISREG(st.st_mode) && softstore::readFile(it->path().string(), content))
      what += " " + std::string(content.begin(), content.end());
    all[it->path().string()] = what;
  }
  return all;
}

// Runs `act` in a child process as another local user (nobody); true when it
// succeeded there.
bool asNobody(const std::function<bool()>& act) {
  // The identity change has to happen in a child, since a process that has given up root cannot
  // take it back for the remaining tests. Whatever act changes in memory stays in the child; only
  // files and the exit status reach the parent.
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Ends a child that hangs, so that the parent's waitpid returns.
    alarm(30);
    // The order matters: once setuid has dropped root, the process may no longer change its
    // groups. The && chain also keeps act from running under a half-changed identity.
    bool ok = setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && act();
    // _exit skips the exit handlers and library destructors inherited from the parent, which would
    // otherwise run a second time in the child.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal, the alarm included, has not exited normally and counts as a
  // failure.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// ---- name lists ----

class SoftTokenEnumTest : public TokenTest {};

// Walks through the three ways to call a list function: a null buffer to ask for the size, a
// buffer one byte short, and one larger than needed.
TEST_F(SoftTokenEnumTest, DeviceListFollowsTheSizeRules) {
  makeToken();
  addDevice("DEV2");
  ULONG size = 0;
  ASSERT_EQ(lib.SKF_EnumDev(SKF_TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 11u);  // "DEV1\0DEV2\0\0"

  // Four spare bytes filled with 'x' lie behind the 11 needed, so that a write past the list can
  // be seen.
  std::vector<char> list(size + 4, 'x');
  ULONG small = size - 1;
  EXPECT_EQ(lib.SKF_EnumDev(SKF_TRUE, list.data(), &small), SAR_BUFFER_TOO_SMALL);
  // The refused call must replace the capacity of 10 with the 11 bytes needed, so that a caller
  // can retry without asking again.
  EXPECT_EQ(small, size);
  EXPECT_EQ(list[0], 'x') << "a refused list writes nothing";

  ULONG big = static_cast<ULONG>(list.size());
  ASSERT_EQ(lib.SKF_EnumDev(SKF_TRUE, list.data(), &big), SAR_OK);
  // The capacity passed in is 15, and what comes back is the length used, 11.
  EXPECT_EQ(big, size);
  EXPECT_EQ(splitNames(list.data(), size), (std::vector<std::string>{"DEV1", "DEV2"}));
  EXPECT_EQ(list[size - 1], '\0');
  EXPECT_EQ(list[size], 'x') << "nothing past the list";
}

// The present-only flag decides whether an unplugged device is listed. Connecting to it fails
// whichever way it was found.
TEST_F(SoftTokenEnumTest, UnpluggedDeviceIsListedOnlyWhenAllAreAsked) {
  makeToken();
  addDevice("GONE", true);
  char list[64];
  ULONG size = sizeof list;
  ASSERT_EQ(lib.SKF_EnumDev(SKF_TRUE, list, &size), SAR_OK);
  EXPECT_EQ(splitNames(list, size), std::vector<std::string>{"DEV1"});
  size = sizeof list;
  ASSERT_EQ(lib.SKF_EnumDev(SKF_FALSE, list, &size), SAR_OK);
  EXPECT_EQ(splitNames(list, size), (std::vector<std::string>{"DEV1", "GONE"}));

  DEVHANDLE dev = nullptr;
  EXPECT_EQ(lib.SKF_ConnectDev(cstr("GONE"), &dev), SAR_DEVICE_REMOVED);
  // A name the store does not hold gets the same answer as an unplugged device.
  EXPECT_EQ(lib.SKF_ConnectDev(cstr("NOSUCH"), &dev), SAR_DEVICE_REMOVED);
}

// No token is made here, so the store holds no device. The list is then just its closing NUL, and
// the size 1 from the query serves as an exactly fitting capacity for the second call.
TEST_F(SoftTokenEnumTest, EmptyStoreGivesAnEmptyList) {
  ULONG size = 0;
  ASSERT_EQ(lib.SKF_EnumDev(SKF_TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 1u);
  char list[4] = {'x', 'x', 'x', 'x'};
  ASSERT_EQ(lib.SKF_EnumDev(SKF_TRUE, list, &size), SAR_OK);
  EXPECT_EQ(list[0], '\0');
  EXPECT_EQ(splitNames(list, size).size(), 0u);
}

TEST_F(SoftTokenEnumTest, ApplicationContainerAndFileListsFollowTheSameRules) {
  makeToken({{"PIC1", sealFile(bytesOf("seal"))}, {"AAA", bytesOf("x")}, {"PIC2", sealFile({})}});
  Session s(lib, false);
  // The container is opened last, so a non-null handle shows that the device and application
  // handles used below are good too.
  ASSERT_NE(s.con, nullptr);
  struct Case {
    const char* what;
    std::function<ULONG(LPSTR, ULONG*)> call;
    std::vector<std::string> names;
  };
  // Puts three functions with different handles behind one signature, so that the same checks run
  // on each. The lambdas refer to the session, which must outlive the table.
  const std::vector<Case> cases = {
      {"applications", [&](LPSTR l, ULONG* n) { return lib.SKF_EnumApplication(s.dev, l, n); }, {"APP1"}},
      {"containers", [&](LPSTR l, ULONG* n) { return lib.SKF_EnumContainer(s.app, l, n); }, {"CON1"}},
      {"files", [&](LPSTR l, ULONG* n) { return lib.SKF_EnumFiles(s.app, l, n); }, {"AAA", "PIC1", "PIC2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG size = 0;
    ASSERT_EQ(c.call(nullptr, &size), SAR_OK);
    // One byte for the closing NUL plus each name with its own. The files need 4 + 5 + 5 + 1 = 15;
    // they are also expected in name order, although PIC1 was handed to makeToken before AAA.
    size_t need = 1;
    for (const auto& n : c.names) need += n.size() + 1;
    EXPECT_EQ(size, need);
    // No spare bytes this time: the buffer has exactly the queried size, which must be enough.
    std::vector<char> list(size, 'x');
    ULONG small = size - 1;
    EXPECT_EQ(c.call(list.data(), &small), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(list[0], 'x');
    ASSERT_EQ(c.call(list.data(), &size), SAR_OK);
    EXPECT_EQ(splitNames(list.data(), size), c.names);
    EXPECT_EQ(c.call(list.data(), nullptr), SAR_INVALIDPARAMERR);
  }
}

TEST_F(SoftTokenEnumTest, NamesThatLeaveTheStoreAreRefused) {
  makeToken();
  DEVHANDLE dev = nullptr;
  // The expected code is the parameter error, not the SAR_DEVICE_REMOVED that a well-formed but
  // unknown name gets. So the names must be refused for their form, not because nothing was found
  // under them.
  for (const char* name : {"../store", "..", "", "DEV1/APP1", ".hidden"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lib.SKF_ConnectDev(cstr(name), &dev), SAR_INVALIDPARAMERR);
  }
  EXPECT_EQ(lib.SKF_ConnectDev(nullptr, &dev), SAR_INVALIDPARAMERR);
  Session s(lib, false);
  HAPPLICATION app = nullptr;
  EXPECT_EQ(lib.SKF_OpenApplication(s.dev, cstr("../DEV1"), &app), SAR_INVALIDPARAMERR);
  // A well-formed name that is absent has its own code for an application, while an absent
  // container gives the plain SAR_FAIL.
  EXPECT_EQ(lib.SKF_OpenApplication(s.dev, cstr("NOAPP"), &app), SAR_APPLICATION_NOT_EXISTS);
  HCONTAINER con = nullptr;
  EXPECT_EQ(lib.SKF_OpenContainer(s.app, cstr("../../APP1"), &con), SAR_INVALIDPARAMERR);
  EXPECT_EQ(lib.SKF_OpenContainer(s.app, cstr("NOCON"), &con), SAR_FAIL);
  BYTE buf[8];
  ULONG len = sizeof buf;
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("../pin"), 0, 8, buf, &len), SAR_INVALIDPARAMERR);
}

// ---- handles ----

class SoftTokenHandleTest : public TokenTest {};

// Calls each function with a null handle, an invented one, a closed one and open handles of the
// wrong kinds. Everything needed is opened first, because the probes must find all four kinds of
// handle alive.
TEST_F(SoftTokenHandleTest, BadClosedAndForeignHandlesAreRefused) {
  makeToken({{"PIC1", sealFile(bytesOf("seal"))}});
  Session s(lib);
  ASSERT_EQ(s.loginRc, SAR_OK);
  HANDLE hash = nullptr;
  ECCPUBLICKEYBLOB blob = blobOf(key.get());
  ASSERT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &blob, reinterpret_cast<unsigned char*>(cstr("1234567812345678")),
                               16, &hash),
            SAR_OK);

  // A device handle that was closed, and one that never existed.
  DEVHANDLE closedDev = nullptr;
  // Opened next to the session's own device handle, so closing it leaves s.dev usable while this
  // value becomes stale.
  ASSERT_EQ(lib.SKF_ConnectDev(cstr("DEV1"), &closedDev), SAR_OK);
  ASSERT_EQ(lib.SKF_DisConnectDev(closedDev), SAR_OK);
  HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xdeadbeef));

  // One function under test. The handle is the argument that varies, and good names the handle
  // left out of the foreign-handle round.
  struct Probe {
    const char* what;
    std::function<ULONG(HANDLE)> call;
    HANDLE good;  // the one kind of handle the function takes
  };
  // These buffers are shared by the lambdas through references. The calls may overwrite size and
  // len, so the lambdas that pass a capacity set it anew each time.
  char list[256];
  ULONG size = 0;
  BYTE buf[512];
  ULONG len = 0;
  ECCSIGNATUREBLOB sig{};
  FILEATTRIBUTE info{};
  BYTE digest[32] = {};
  HANDLE out = nullptr;
  const std::vector<Probe> probes = {
      {"EnumApplication", [&](HANDLE h) { size = sizeof list; return lib.SKF_EnumApplication(h, list, &size); }, s.dev},
      {"OpenApplication", [&](HANDLE h) { return lib.SKF_OpenApplication(h, cstr("APP1"), &out); }, s.dev},
      {"DigestInit", [&](HANDLE h) { return lib.SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &out); }, s.dev},
      {"ECCVerify", [&](HANDLE h) { return lib.SKF_ECCVerify(h, &blob, digest, 32, &sig); }, s.dev},
      {"VerifyPIN", [&](HANDLE h) { return lib.SKF_VerifyPIN(h, SKF_USER_PIN, cstr(kPin), &len); }, s.app},
      {"EnumContainer", [&](HANDLE h) { size = sizeof list; return lib.SKF_EnumContainer(h, list, &size); }, s.app},
      {"OpenContainer", [&](HANDLE h) { return lib.SKF_OpenContainer(h, cstr("CON1"), &out); }, s.app},
      {"EnumFiles", [&](HANDLE h) { size = sizeof list; return lib.SKF_EnumFiles(h, list, &size); }, s.app},
      {"GetFileInfo", [&](HANDLE h) { return lib.SKF_GetFileInfo(h, cstr("PIC1"), &info); }, s.app},
      {"ReadFile", [&](HANDLE h) { len = sizeof buf; return lib.SKF_ReadFile(h, cstr("PIC1"), 0, 8, buf, &len); }, s.app},
      {"WriteFile", [&](HANDLE h) { return lib.SKF_WriteFile(h, cstr("PIC1"), 0, buf, 1); }, s.app},
      {"CreateFile", [&](HANDLE h) { return lib.SKF_CreateFile(h, cstr("NEW"), 4, 0xFF, 0x10); }, s.app},
      {"ExportCertificate", [&](HANDLE h) { len = sizeof buf; return lib.SKF_ExportCertificate(h, 1, buf, &len); }, s.con},
      {"ExportPublicKey", [&](HANDLE h) { len = sizeof buf; return lib.SKF_ExportPublicKey(h, 1, buf, &len); }, s.con},
      {"ECCSignData", [&](HANDLE h) { return lib.SKF_ECCSignData(h, digest, 32, &sig); }, s.con},
      {"Digest", [&](HANDLE h) { len = 32; return lib.SKF_Digest(h, digest, 4, nullptr, &len); }, hash},
      {"DigestUpdate", [&](HANDLE h) { return lib.SKF_DigestUpdate(h, digest, 4); }, hash},
      {"DigestFinal", [&](HANDLE h) { len = 32; return lib.SKF_DigestFinal(h, nullptr, &len); }, hash},
      // The close functions last: a foreign handle must survive them.
      {"CloseHandle", [&](HANDLE h) { return lib.SKF_CloseHandle(h); }, hash},
      {"CloseContainer", [&](HANDLE h) { return lib.SKF_CloseContainer(h); }, s.con},
      {"CloseApplication", [&](HANDLE h) { return lib.SKF_CloseApplication(h); }, s.app},
      {"DisConnectDev", [&](HANDLE h) { return lib.SKF_DisConnectDev(h); }, s.dev},
  };
  const std::vector<HANDLE> all = {s.dev, s.app, s.con, hash};
  // Six refused calls per probe: null, invented and closed, then the three open handles of other
  // kinds.
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(p.call(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(p.call(bogus), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(p.call(closedDev), SAR_INVALIDHANDLEERR);
    // The matching handle is skipped because the call could succeed with it, and for the close
    // functions that would end a handle that later probes still need.
    for (HANDLE h : all)
      if (h != p.good) {
        EXPECT_EQ(p.call(h), SAR_INVALIDHANDLEERR) << "foreign handle";
      }
  }
  // Every real handle is still open after the probes.
  EXPECT_EQ(lib.SKF_CloseHandle(hash), SAR_OK);
  // Once closed, the handle must be treated like one that never existed.
  EXPECT_EQ(lib.SKF_CloseHandle(hash), SAR_INVALIDHANDLEERR) << "closed twice";
}

// Opens the same device, application and container twice. Each open has to give a handle of its
// own, or closing one session would pull the objects from under the other.
TEST_F(SoftTokenHandleTest, HandlesOfOpenedObjectsAreDistinct) {
  makeToken();
  Session a(lib, false), b(lib, false);
  ASSERT_NE(a.con, nullptr);
  ASSERT_NE(b.con, nullptr);
  EXPECT_NE(a.dev, b.dev);
  EXPECT_NE(a.app, b.app);
  EXPECT_NE(a.con, b.con);
}

// ---- user PIN ----

class SoftTokenPinTest : public TokenTest {};

// Follows the counter through three rounds: wrong tries spread over two sessions, a right PIN that
// resets it, and wrong tries until it locks.
TEST_F(SoftTokenPinTest, WrongPinLowersTheCounterUntilItLocks) {
  makeToken();
  {
    Session s(lib, true, "000000");
    EXPECT_EQ(s.loginRc, SAR_PIN_INCORRECT);
    // One wrong try of three leaves 2.
    EXPECT_EQ(s.retries, kRetries - 1);
  }
  {
    // The counter survives closing the application and a right PIN resets it.
    Session s(lib, true, "111111");
    EXPECT_EQ(s.loginRc, SAR_PIN_INCORRECT);
    // This is a new session, yet the count goes on from 2 down to 1, so it has to be kept in the
    // store and not with the handle.
    EXPECT_EQ(s.retries, kRetries - 2);
    ULONG left = 0;
    EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr(kPin), &left), SAR_OK);
    EXPECT_EQ(left, kRetries);
  }
  Session s(lib, false);
  // A value the counter cannot reach, so an output that was never written would show.
  ULONG left = 99;
  // Runs for i = 1 and 2, leaving 2 and then 1. The third wrong try comes after the loop because
  // it returns a different code.
  for (uint32_t i = 1; i < kRetries; ++i) {
    EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr("999999"), &left), SAR_PIN_INCORRECT);
    EXPECT_EQ(left, kRetries - i);
  }
  // The try that uses up the counter already reports the lock, not a wrong PIN.
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr("999999"), &left), SAR_PIN_LOCKED);
  EXPECT_EQ(left, 0u);
  // Locked: the right PIN no longer opens it, and signing stays refused.
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr(kPin), &left), SAR_PIN_LOCKED);
  EXPECT_EQ(left, 0u);
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig{};
  // The container was opened without a login and no PIN was accepted since, so signing is refused
  // for want of a login.
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
}

// Starts logged in. A later wrong PIN on the same application must end that login, which shows in
// the signature being refused although the counter is not used up.
TEST_F(SoftTokenPinTest, WrongPinLogsOut) {
  makeToken();
  Session s(lib);
  ASSERT_EQ(s.loginRc, SAR_OK);
  ULONG left = 0;
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr("135790"), &left), SAR_PIN_INCORRECT);
  BYTE digest[32] = {1};
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
}

// Arguments refused for their form or PIN type must leave the counter alone: a null PIN, an empty
// one, one of 65 characters and the administrator type.
TEST_F(SoftTokenPinTest, BadPinArgumentsDoNotCount) {
  makeToken();
  Session s(lib, false);
  ULONG left = 0;
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, nullptr, &left), SAR_INVALIDPARAMERR);
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr(""), &left), SAR_PIN_LEN_RANGE);
  std::string longPin(65, '1');
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, &longPin[0], &left), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_ADMIN_PIN, cstr(kPin), &left), SAR_INVALIDPARAMERR);
  // Four refused calls stand against a counter of three. Had each one counted, the PIN would be
  // locked by now and the right one refused.
  EXPECT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr(kPin), &left), SAR_OK);
  EXPECT_EQ(left, kRetries);
}

// Uses one right and one wrong PIN, then searches each file of the store and the call log for
// both, and the store for the private key as well.
TEST_F(SoftTokenPinTest, NoPinOrPlainKeyInTheStoreOrTheLog) {
  makeToken();
  {
    Session s(lib);
    ASSERT_EQ(s.loginRc, SAR_OK);
    // A wrong guess may be a near miss of the real PIN, so it must not be written down either.
    Session w(lib, true, "864200");
  }
  Bytes keyDer = testpki::privateKeyToDer(key.get());
  // An empty needle would match any non-empty file, so the search below means something only with
  // real key bytes.
  ASSERT_FALSE(keyDer.empty());
  for (const auto& e : std::filesystem::recursive_directory_iterator(store())) {
    struct stat st;
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    SCOPED_TRACE(e.path().string());
    if (S_ISDIR(st.st_mode)) {
      // Directories are for the owner alone, and so are files, which also lack the execute bit.
      // Links would fail the mode check, as lstat does not follow them.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      continue;
    }
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Bytes content;
    ASSERT_TRUE(softstore::readFile(e.path().string(), content));
    EXPECT_FALSE(contains(content, kPin));
    EXPECT_FALSE(contains(content, "864200"));
    EXPECT_FALSE(contains(content, std::string(keyDer.begin(), keyDer.end())));
    // Catches a key kept as PEM text, whose base64 the DER search above would miss. The header of
    // an encrypted key reads BEGIN ENCRYPTED PRIVATE KEY and does not match.
    EXPECT_FALSE(contains(content, "BEGIN PRIVATE KEY"));
  }
  Bytes log;
  // The log has to be readable, or the two searches would pass on empty content.
  ASSERT_TRUE(softstore::readFile(logPath(), log));
  EXPECT_FALSE(contains(log, kPin));
  EXPECT_FALSE(contains(log, "864200"));
}

TEST_F(SoftTokenPinTest, ConcurrentWrongPinsGetNoMoreTriesThanTheCounter) {
  // Many processes guessing at once, as a program that starts a signing
  // process per guess would: every guess must be counted.
  constexpr uint32_t kTries = 10;
  // Four guesses for each try allowed, so most of the children have to meet a locked PIN.
  constexpr int kProcesses = 40;
  makeToken({}, kTries);
  struct Attempt {
    ULONG rc = SAR_FAIL;
    ULONG left = 99;
  };
  // The first pipe is a starting gate: nothing is written to it, and the children wait for its
  // end. The second carries one result record from each child back to the parent.
  int go[2], results[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(120);
      // Each child must drop its own copy of the gate's write end. While one copy is open
      // anywhere, the read below does not see the end of the pipe and nobody starts.
      close(go[1]);
      close(results[0]);
      char start;
      if (read(go[0], &start, 1) < 0) _exit(1);  // returns when the parent closes its end
      Attempt a;
      DEVHANDLE dev = nullptr;
      HAPPLICATION app = nullptr;
      // Gives 900000 to 900039, a different PIN per child and none of them kPin.
      std::string wrong = std::to_string(900000 + i);
      if (lib.SKF_ConnectDev(cstr("DEV1"), &dev) == SAR_OK && lib.SKF_OpenApplication(dev, cstr("APP1"), &app) == SAR_OK)
        a.rc = lib.SKF_VerifyPIN(app, SKF_USER_PIN, &wrong[0], &a.left);
      // The record is far below PIPE_BUF, so each write is atomic and the children's records do
      // not mix. A child that could not open the application sends its initial SAR_FAIL, which the
      // tally below reports as an error.
      _exit(write(results[1], &a, sizeof a) == sizeof a ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The parent needs neither of these ends. Its copy of the results write end in particular must
  // go, or the reading loop would wait forever after the last child has exited.
  close(go[0]);
  close(results[1]);
  close(go[1]);  // all at once
  std::vector<Attempt> attempts;
  Attempt a;
  while (read(results[0], &a, sizeof a) == sizeof a) attempts.push_back(a);
  close(results[0]);
  // Reaped only after the results are read; the statuses are not needed, since a child that failed
  // to report is missing from the count below.
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  ASSERT_EQ(attempts.size(), static_cast<size_t>(kProcesses));

  // A multiset keeps duplicates. Two processes that both read the counter before either wrote it
  // back would report the same number left, and that must not vanish in the comparison.
  std::multiset<ULONG> leftAfterCountedTry;
  size_t locked = 0;
  for (const Attempt& t : attempts) {
    if (t.rc == SAR_PIN_INCORRECT) {
      leftAfterCountedTry.insert(t.left);
      continue;
    }
    EXPECT_EQ(t.rc, SAR_PIN_LOCKED);
    EXPECT_EQ(t.left, 0u);
    ++locked;
  }
  std::multiset<ULONG> expected;
  // With ten tries the first nine wrong ones leave 9 down to 1, each value exactly once. The tenth
  // reports the lock and is counted there.
  for (ULONG left = 1; left < kTries; ++left) expected.insert(left);
  EXPECT_EQ(leftAfterCountedTry, expected) << "each try counted once, none past the counter";
  // 40 - 9 = 31.
  EXPECT_EQ(locked, static_cast<size_t>(kProcesses) - (kTries - 1)) << "the last counted try and every later one";
  softstore::PinRecord rec;
  // Reads the stored record directly, so the check does not rest on what the token reports about
  // itself.
  ASSERT_TRUE(softstore::loadPinRecord(softstore::appDir(softstore::deviceDir(store(), "DEV1"), "APP1"), rec));
  EXPECT_EQ(rec.remaining, 0u);
  Session s(lib);
  EXPECT_EQ(s.loginRc, SAR_PIN_LOCKED) << "locked for the right PIN too";
}

// ---- store root ----

// The store root the token is pointed at, prepared by an attacker: another
// local user (nobody) working in a directory everyone may write to, as /tmp,
// or a mistake of the user that lets others in. The token must refuse it,
// say why in the call log, and leave the user's token as it was.
class SoftTokenStoreRootTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    char tmpl[] = "/tmp/softtoken-shared-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    shared = tmpl;
    // The leading 1 is the sticky bit: everyone may create entries, but only an entry's owner, the
    // directory's owner or root may remove or rename them. chmod is needed because mkdtemp makes
    // the directory for its owner alone.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  }
  void TearDown() override {
    // The path is still empty if SetUp failed before the directory was made.
    if (!shared.empty()) std::filesystem::remove_all(shared);
    TokenTest::TearDown();
  }

  // The store's devices as the token lists them; SAR_OK or the failure.
  ULONG devices(std::vector<std::string>& names) const {
    char list[256];
    ULONG size = sizeof list;
    ULONG rc = lib.SKF_EnumDev(SKF_TRUE, list, &size);
    // On failure the list is emptied, so names left from an earlier call cannot pass for a result.
    names = rc == SAR_OK ? splitNames(list, size) : std::vector<std::string>();
    return rc;
  }

  std::string shared;
};

// Each case plants a root, points the token at it, expects both calls and the token maker to
// refuse it, compares the files before and after, and then undoes the planting to show that the
// user's store still works.
TEST_F(SoftTokenStoreRootTest, PlantedForeignOrOpenRootsAreRefused) {
  makeToken({{"PIC1", sealFile(bytesOf("seal"))}});
  // The directory that holds the user's store; cases without another user plant their roots in it.
  const std::string own = dir;
  // plant prepares the root and returns whether that worked. root is appended to shared or own
  // according to inShared, and refusal is the word expected in the store field of the call log.
  struct Case {
    const char* what;
    bool byOtherUser;
    std::function<bool(const std::string& shared, const std::string& own)> plant;
    bool inShared;  // where the root given to the token lies
    const char* root;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"another user's link to a token of theirs", true,
       [](const std::string& sh, const std::string&) {
         // The target is private to its owner and holds a device of the name the test asks for, so
         // a token that followed the link would find a DEV1 there.
         return mkdir((sh + "/evil").c_str(), 0700) == 0 &&
                sealmaker::addDevice(sh + "/evil", "DEV1", false, nullptr) &&
                symlink("evil", (sh + "/store").c_str()) == 0;
       },
       true, "/store", "link"},
      {"another user's link to the user's store", true,
       [](const std::string& sh, const std::string& mine) {
         // The link leads to the very store that is otherwise accepted; the link alone must be
         // reason enough to refuse.
         return symlink((mine + "/store").c_str(), (sh + "/store").c_str()) == 0;
       },
       true, "/store", "link"},
      {"another user's link on the way", true,
       [](const std::string& sh, const std::string& mine) { return symlink(mine.c_str(), (sh + "/up").c_str()) == 0; },
       true, "/up/store", "link"},
      {"the user's own link as the root", false,
       [](const std::string&, const std::string& mine) {
         // A link as the root itself is refused even when the user made it.
         // OrdinaryRootsStillServe shows the other side: the user's own link further up the path
         // is accepted.
         return symlink((mine + "/store").c_str(), (mine + "/alias").c_str()) == 0;
       },
       false, "/alias", "link"},
      {"another user's directory", true,
       [](const std::string& sh, const std::string&) {
         // Mode 0700 leaves the owner as the only thing wrong with this directory.
         return mkdir((sh + "/theirs").c_str(), 0700) == 0 &&
                sealmaker::addDevice(sh + "/theirs", "DEV1", false, nullptr);
       },
       true, "/theirs", "not-owned"},
      {"another user's directory open to all", true,
       [](const std::string& sh, const std::string&) {
         // Both the owner and the mode are wrong here, and the expected word names the owner.
         // chmod follows mkdir because the umask may take bits from the mode given to mkdir.
         return mkdir((sh + "/open").c_str(), 0700) == 0 && chmod((sh + "/open").c_str(), 0777) == 0;
       },
       true, "/open", "not-owned"},
      {"the user's store open to the group", false,
       [](const std::string&, const std::string& mine) { return chmod((mine + "/store").c_str(), 0750) == 0; }, false,
       "/store", "open-to-others"},
      {"the user's store open to others", false,
       [](const std::string&, const std::string& mine) { return chmod((mine + "/store").c_str(), 0701) == 0; }, false,
       "/store", "open-to-others"},
      {"the user's store writable by all", false,
       [](const std::string&, const std::string& mine) { return chmod((mine + "/store").c_str(), 0777) == 0; }, false,
       "/store", "open-to-others"},
      {"a file as the root", false,
       [](const std::string&, const std::string& mine) {
         return softstore::writeFile(mine + "/file", bytesOf("x"));
       },
       false, "/file", "not-a-directory"},
  };
  // Taken once and compared after each case. It holds what lies below the store, not the store
  // directory's own mode, so the cases that change that mode do not disturb the comparison.
  const auto tokenBefore = snapshot(store());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without root the cases that need a second user are reported and skipped; the user's own
    // mistakes are still tested.
    if (c.byOtherUser && geteuid() != 0) {
      std::cout << "left out, becoming another user needs root: " << c.what << "\n";
      continue;
    }
    ASSERT_TRUE(c.byOtherUser ? asNobody([&] { return c.plant(shared, own); }) : c.plant(shared, own));
    const std::string root = (c.inShared ? shared : own) + c.root;
    // Taken after planting, so it contains the planted entries and any later difference comes from
    // the token or the token maker.
    const auto sharedBefore = snapshot(shared);
    // The library stays loaded throughout; the calls that follow must go by the new value of the
    // variable.
    setenv("SOFTTOKEN_STORE", root.c_str(), 1);
    // Emptied so that the log holds just the EnumDev and ConnectDev calls made below, which is the
    // count of two expected.
    clearLog();

    std::vector<std::string> names;
    EXPECT_EQ(devices(names), SAR_FILEERR);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(lib.SKF_ConnectDev(cstr("DEV1"), &dev), SAR_FILEERR);
    EXPECT_EQ(dev, nullptr);
    const std::vector<softtoken::LoggedCall> calls = softtoken::readCallLog(logPath());
    ASSERT_EQ(calls.size(), 2u);
    for (const softtoken::LoggedCall& call : calls) EXPECT_EQ(call.get("store"), c.refusal) << call.function;
    // The token maker refuses the same root: no token goes where others reach it.
    EXPECT_FALSE(sealmaker::addDevice(root, "NEW", false, nullptr));

    EXPECT_EQ(snapshot(shared), sharedBefore) << "nothing written into the planted root";
    EXPECT_EQ(snapshot(store()), tokenBefore) << "the user's token untouched";

    // The attack undone, the user's store serves again.
    std::filesystem::remove_all(own + "/alias");
    // The plantings in the user's own directory go by name. A case that did not make this file
    // loses nothing, as remove_all accepts a path that is absent.
    std::filesystem::remove_all(own + "/file");
    // remove_all deletes a link itself and does not follow it, so clearing the links that point at
    // the user's store leaves the store intact.
    for (const auto& e : std::filesystem::directory_iterator(shared)) std::filesystem::remove_all(e.path());
    // Restores the mode that the open-to-others cases changed; for the others it makes no
    // difference.
    ASSERT_EQ(chmod(store().c_str(), 0700), 0);
    setenv("SOFTTOKEN_STORE", store().c_str(), 1);
    EXPECT_EQ(devices(names), SAR_OK);
    // Just DEV1: a NEW device written by the token maker through one of the links would appear
    // here as well.
    EXPECT_EQ(names, std::vector<std::string>{"DEV1"});
  }
}

// The counterpart of the refusals: a link the user made on the way to the root, a root that is
// missing, and one the token maker creates.
TEST_F(SoftTokenStoreRootTest, OrdinaryRootsStillServe) {
  makeToken();
  std::vector<std::string> names;
  // The user's own link on the way (a home folder moved elsewhere, say).
  ASSERT_EQ(symlink(dir.c_str(), (dir + "/via").c_str()), 0);
  // via points back at dir, so the path passes through a link but ends at the real store
  // directory.
  setenv("SOFTTOKEN_STORE", (dir + "/via/store").c_str(), 1);
  EXPECT_EQ(devices(names), SAR_OK);
  EXPECT_EQ(names, std::vector<std::string>{"DEV1"});
  {
    Session s(lib);
    EXPECT_EQ(s.loginRc, SAR_OK);
  }
  // A root that is not there: no device, and the token makes nothing.
  const std::string none = dir + "/none";
  setenv("SOFTTOKEN_STORE", none.c_str(), 1);
  // A missing root is treated as an empty store, not as a file error; connecting then fails as for
  // any unknown device.
  EXPECT_EQ(devices(names), SAR_OK);
  EXPECT_TRUE(names.empty());
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(lib.SKF_ConnectDev(cstr("DEV1"), &dev), SAR_DEVICE_REMOVED);
  EXPECT_FALSE(std::filesystem::exists(none));
  // The token maker makes a missing root, and its parents, closed to others.
  const std::string fresh = dir + "/fresh/store";
  ASSERT_TRUE(sealmaker::addDevice(fresh, "DEV2", false, nullptr));
  // Both levels were missing, so both have to be created with the closed mode, not just the last
  // one.
  for (const std::string& d : {dir + "/fresh", fresh}) {
    struct stat st;
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  setenv("SOFTTOKEN_STORE", fresh.c_str(), 1);
  EXPECT_EQ(devices(names), SAR_OK);
  EXPECT_EQ(names, std::vector<std::string>{"DEV2"});
}

// ---- files ----

class SoftTokenFileTest : public TokenTest {};

TEST_F(SoftTokenFileTest, ReadHonoursTheCapacityAndTheFileEnd) {
  // sealFile puts 8 bytes in front of the 10 given, which is why the header case reads 0 to 8 and
  // the data starts at 8.
  Bytes data = sealFile(bytesOf("0123456789"));  // 18 bytes
  makeToken({{"PIC1", data}});
  Session s(lib, false);
  struct Case {
    ULONG offset, size, capacity;
    ULONG rc;
    size_t got;  // bytes returned (when rc is SAR_OK)
  };
  // The capacity is checked against the size asked for, not against what the file holds: 56313
  // into 56312 is refused although only 18 bytes exist. In the last case offset plus size wraps to
  // 0x10 in 32 bits, so an end computed that way would look like a place inside the file; the read
  // has to return nothing.
  const Case cases[] = {
      {0, 8, 8, SAR_OK, 8},             // the header
      {8, 10, 56312, SAR_OK, 10},       // the data, large capacity
      {8, 100, 100, SAR_OK, 10},        // past the end: what there is
      {18, 4, 4, SAR_OK, 0},            // at the end
      {40, 4, 4, SAR_OK, 0},            // beyond the end
      {0, 18, 17, SAR_BUFFER_TOO_SMALL, 0},
      {0, 56313, 56312, SAR_BUFFER_TOO_SMALL, 0},
      {0xFFFFFFF0u, 0x20, 0x20, SAR_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size << " capacity " << c.capacity);
    // One byte more than the capacity, filled with 0xAA, to catch a write past the end. At least
    // two bytes are allocated.
    std::vector<BYTE> out(std::max<size_t>(c.capacity, 1) + 1, 0xAA);
    ULONG len = c.capacity;
    ASSERT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC1"), c.offset, c.size, out.data(), &len), c.rc);
    if (c.rc != SAR_OK) {
      // Unlike the name lists, a refused read leaves the length as it was passed in.
      EXPECT_EQ(len, c.capacity);
      EXPECT_EQ(out[0], 0xAA) << "nothing written";
      continue;
    }
    ASSERT_EQ(len, c.got);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.got, data.begin() + c.offset));
    EXPECT_EQ(out[c.got], 0xAA) << "nothing past what was read";
  }
  BYTE out[8];
  ULONG len = sizeof out;
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC9"), 0, 8, out, &len), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC1"), 0, 8, nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC1"), 0, 8, out, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SoftTokenFileTest, InfoCreateAndWrite) {
  makeToken({{"PIC1", sealFile(bytesOf("abc"))}});
  Session s(lib, false);
  FILEATTRIBUTE info{};
  ASSERT_EQ(lib.SKF_GetFileInfo(s.app, cstr("PIC1"), &info), SAR_OK);
  EXPECT_STREQ(info.FileName, "PIC1");
  // 8 bytes of header and the 3 given make 11.
  EXPECT_EQ(info.FileSize, 11u);
  EXPECT_EQ(lib.SKF_GetFileInfo(s.app, cstr("NONE"), &info), SAR_FILE_NOT_EXIST);

  BYTE data[4] = {1, 2, 3, 4};
  // Reading and file info work without a login, creating a file does not. The same call is made
  // again after the PIN.
  EXPECT_EQ(lib.SKF_CreateFile(s.app, cstr("NEW"), 6, 0xFF, 0x10), SAR_USER_NOT_LOGGED_IN);
  ULONG left = 0;
  ASSERT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr(kPin), &left), SAR_OK);
  ASSERT_EQ(lib.SKF_CreateFile(s.app, cstr("NEW"), 6, 0xFF, 0x10), SAR_OK);
  EXPECT_EQ(lib.SKF_CreateFile(s.app, cstr("NEW"), 6, 0xFF, 0x10), SAR_FILE_ALREADY_EXIST);
  // 2 + 4 = 6 just reaches the created size. One byte further on, 3 + 4 = 7 is refused, since a
  // write does not enlarge the file.
  ASSERT_EQ(lib.SKF_WriteFile(s.app, cstr("NEW"), 2, data, 4), SAR_OK);
  EXPECT_EQ(lib.SKF_WriteFile(s.app, cstr("NEW"), 3, data, 4), SAR_INDATALENERR) << "past the created size";
  EXPECT_EQ(lib.SKF_WriteFile(s.app, cstr("NONE"), 0, data, 1), SAR_FILE_NOT_EXIST);
  BYTE out[6];
  ULONG len = sizeof out;
  ASSERT_EQ(lib.SKF_ReadFile(s.app, cstr("NEW"), 0, 6, out, &len), SAR_OK);
  // The two bytes never written read as zero. The refused write must not have stored a part
  // either: at offset 3 it would have left 0, 0, 1, 1, 2, 3.
  EXPECT_EQ(Bytes(out, out + len), (Bytes{0, 0, 1, 2, 3, 4}));
}

// ---- certificate, public key, digest, signature ----

class SoftTokenCryptoTest : public TokenTest {};

// Needs no login, as both exports are public data. Each follows the size query, short buffer and
// full read pattern of the name lists.
TEST_F(SoftTokenCryptoTest, CertificateAndPublicKeyExport) {
  makeToken();
  Session s(lib, false);
  ULONG len = 0;
  ASSERT_EQ(lib.SKF_ExportCertificate(s.con, SKF_TRUE, nullptr, &len), SAR_OK);
  ASSERT_EQ(len, certDer.size());
  Bytes cert(len + 1, 0xAA);
  ULONG small = len - 1;
  EXPECT_EQ(lib.SKF_ExportCertificate(s.con, SKF_TRUE, cert.data(), &small), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cert[0], 0xAA);
  ASSERT_EQ(lib.SKF_ExportCertificate(s.con, SKF_TRUE, cert.data(), &len), SAR_OK);
  EXPECT_EQ(Bytes(cert.begin(), cert.begin() + len), certDer);
  EXPECT_EQ(lib.SKF_ExportCertificate(s.con, SKF_FALSE, nullptr, &len), SAR_FILE_NOT_EXIST) << "no encryption pair";

  ECCPUBLICKEYBLOB blob{};
  ULONG blobLen = 0;
  ASSERT_EQ(lib.SKF_ExportPublicKey(s.con, SKF_TRUE, nullptr, &blobLen), SAR_OK);
  // 4 bytes of BitLen and two coordinates of 64 bytes each.
  EXPECT_EQ(blobLen, 132u);
  blobLen = 131;
  EXPECT_EQ(lib.SKF_ExportPublicKey(s.con, SKF_TRUE, reinterpret_cast<BYTE*>(&blob), &blobLen),
            SAR_BUFFER_TOO_SMALL);
  blobLen = 132;
  ASSERT_EQ(lib.SKF_ExportPublicKey(s.con, SKF_TRUE, reinterpret_cast<BYTE*>(&blob), &blobLen), SAR_OK);
  // The export is compared with a blob built from the test's own key pair, so a wrong alignment or
  // byte order would show.
  EXPECT_EQ(blobBytes(blob), blobBytes(blobOf(key.get())));
}

// Computes the digest in the token and again in referenceDigest, for identifiers of 16, 18 and 1
// bytes, so that the length field in Z varies too.
TEST_F(SoftTokenCryptoTest, SignerBoundDigestMatchesAnIndependentComputation) {
  makeToken();
  Session s(lib, false);
  ECCPUBLICKEYBLOB blob = blobOf(key.get());
  const Bytes msg = bytesOf("content to be signed, long enough to span two SM3 blocks of 64 bytes each......");
  struct Case {
    std::string id;
  };
  for (const std::string id : {"1234567812345678", "ALICE123@YAHOO.COM", "x"}) {
    SCOPED_TRACE(id);
    HANDLE hash = nullptr;
    ASSERT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &blob, reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())),
                                 static_cast<ULONG>(id.size()), &hash),
              SAR_OK);
    // Larger than a digest, so the 32 expected below has to come from the token and cannot be the
    // capacity handed in.
    BYTE out[256];
    ULONG len = sizeof out;
    ASSERT_EQ(lib.SKF_Digest(hash, const_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), out, &len), SAR_OK);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(Bytes(out, out + 32), referenceDigest(key.get(), id, msg));
    // One complete digest ends the handle's use; it can still be closed, but new data needs a new
    // DigestInit.
    EXPECT_EQ(lib.SKF_Digest(hash, const_cast<BYTE*>(msg.data()), 1, out, &len), SAR_FAIL) << "already finished";
    EXPECT_EQ(lib.SKF_CloseHandle(hash), SAR_OK);
  }

  // In pieces through Update and Final: the same value.
  HANDLE hash = nullptr;
  ASSERT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &blob, reinterpret_cast<unsigned char*>(cstr("1234567812345678")), 16,
                               &hash),
            SAR_OK);
  // The split after 5 bytes falls inside an SM3 block, so the token must carry the partial block
  // over to the next call.
  ASSERT_EQ(lib.SKF_DigestUpdate(hash, const_cast<BYTE*>(msg.data()), 5), SAR_OK);
  ASSERT_EQ(lib.SKF_DigestUpdate(hash, const_cast<BYTE*>(msg.data()) + 5, static_cast<ULONG>(msg.size() - 5)), SAR_OK);
  BYTE out[32];
  // One byte short. The refusal must report 32 and leave the digest unfinished, because the same
  // handle is then finished with the corrected length and has to give the right value.
  ULONG len = 31;
  EXPECT_EQ(lib.SKF_DigestFinal(hash, out, &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(lib.SKF_DigestFinal(hash, out, &len), SAR_OK);
  EXPECT_EQ(Bytes(out, out + 32), referenceDigest(key.get(), "1234567812345678", msg));
  EXPECT_EQ(lib.SKF_CloseHandle(hash), SAR_OK);
}

TEST_F(SoftTokenCryptoTest, PlainDigestAndBadDigestArguments) {
  makeToken();
  Session s(lib, false);
  HANDLE hash = nullptr;
  // Without a key and identifier the digest is plain SM3 of the data, with no Z in front.
  ASSERT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  BYTE abc[] = {'a', 'b', 'c'};
  BYTE out[32];
  ULONG len = 0;
  // Asking for the size passes the data too, but must not consume it. If this call or the refused
  // one after it fed the hash, the final call would cover "abc" more than once and miss the
  // expected value.
  ASSERT_EQ(lib.SKF_Digest(hash, abc, 3, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 32u);
  len = 31;
  EXPECT_EQ(lib.SKF_Digest(hash, abc, 3, out, &len), SAR_BUFFER_TOO_SMALL);
  len = 32;
  ASSERT_EQ(lib.SKF_Digest(hash, abc, 3, out, &len), SAR_OK);
  // GM/T 0004 example 1.
  const Bytes expected = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
                          0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  EXPECT_EQ(Bytes(out, out + 32), expected);
  EXPECT_EQ(lib.SKF_CloseHandle(hash), SAR_OK);

  ECCPUBLICKEYBLOB blob = blobOf(key.get());
  unsigned char* id = reinterpret_cast<unsigned char*>(cstr("1234567812345678"));
  EXPECT_EQ(lib.SKF_DigestInit(s.dev, 2, &blob, id, 16, &hash), SAR_NOTSUPPORTYETERR);
  // A key without an identifier cannot give Z, so a null or empty one is refused, although both
  // may be absent together as above.
  EXPECT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &blob, nullptr, 16, &hash), SAR_INVALIDPARAMERR);
  EXPECT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &blob, id, 0, &hash), SAR_INVALIDPARAMERR);
  ECCPUBLICKEYBLOB offCurve = blob;
  // Changing the lowest bit of Y moves the point off the curve while its size and layout stay
  // right, so the token has to test the curve equation itself.
  offCurve.YCoordinate[63] ^= 1;
  EXPECT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &offCurve, id, 16, &hash), SAR_INVALIDPARAMERR);
  ECCPUBLICKEYBLOB wrongBits = blob;
  wrongBits.BitLen = 512;
  EXPECT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &wrongBits, id, 16, &hash), SAR_INVALIDPARAMERR);
}

// Signs with the token and verifies twice: with OpenSSL under the certificate's key, over the
// message itself, and with the token under the key it exports, over the digest. The two keys must
// therefore belong together.
TEST_F(SoftTokenCryptoTest, SignatureVerifiesWithOpenSsl) {
  makeToken();
  Session s(lib);
  ASSERT_EQ(s.loginRc, SAR_OK);
  ECCPUBLICKEYBLOB blob{};
  ULONG blobLen = sizeof blob;
  ASSERT_EQ(lib.SKF_ExportPublicKey(s.con, SKF_TRUE, reinterpret_cast<BYTE*>(&blob), &blobLen), SAR_OK);
  testpki::X509Ptr cert = testpki::certFromDer(certDer);
  ASSERT_TRUE(cert);
  EVP_PKEY* certKey = X509_get0_pubkey(cert.get());

  // Several messages, so that r or s below 2^248 shows up as a leading zero sometimes.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Bytes msg = bytesOf("message " + std::to_string(i));
    HANDLE hash = nullptr;
    ASSERT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, &blob, reinterpret_cast<unsigned char*>(cstr("1234567812345678")),
                                 16, &hash),
              SAR_OK);
    BYTE digest[256];
    ULONG len = sizeof digest;
    ASSERT_EQ(lib.SKF_Digest(hash, msg.data(), static_cast<ULONG>(msg.size()), digest, &len), SAR_OK);
    ASSERT_EQ(lib.SKF_CloseHandle(hash), SAR_OK);
    ECCSIGNATUREBLOB sig;
    // Filled with 0xAA so that the zeros required in the upper halves have to be written by the
    // token.
    memset(&sig, 0xAA, sizeof sig);
    ASSERT_EQ(lib.SKF_ECCSignData(s.con, digest, 32, &sig), SAR_OK);
    for (int j = 0; j < 32; ++j) {
      ASSERT_EQ(sig.r[j], 0) << "r right-aligned";
      ASSERT_EQ(sig.s[j], 0) << "s right-aligned";
    }
    EXPECT_TRUE(testpki::verifyMessage(certKey, msg, rsOf(sig))) << "OpenSSL's SM2 over the message";
    EXPECT_EQ(lib.SKF_ECCVerify(s.dev, &blob, digest, 32, &sig), SAR_OK);
    ECCSIGNATUREBLOB bad = sig;
    // One bit of s is changed, then one bit of the digest with the signature intact; verification
    // must notice either.
    bad.s[63] ^= 1;
    EXPECT_EQ(lib.SKF_ECCVerify(s.dev, &blob, digest, 32, &bad), SAR_FAIL);
    digest[0] ^= 1;
    EXPECT_EQ(lib.SKF_ECCVerify(s.dev, &blob, digest, 32, &sig), SAR_FAIL);
  }
}

// The other direction: OpenSSL signs and the token verifies. No login is made, since verifying
// uses only the public key.
TEST_F(SoftTokenCryptoTest, VerifyAcceptsOpenSslSignaturesOfADigest) {
  makeToken();
  Session s(lib, false);
  ECCPUBLICKEYBLOB blob = blobOf(key.get());
  Bytes digest = referenceDigest(key.get(), "1234567812345678", bytesOf("abc"));
  Bytes rs = testpki::signDigest(key.get(), digest);
  ASSERT_EQ(rs.size(), 64u);
  ECCSIGNATUREBLOB sig{};
  // Puts the compact 32 + 32 bytes into the right halves of the 64-byte fields, the reverse of
  // rsOf.
  memcpy(sig.r + 32, rs.data(), 32);
  memcpy(sig.s + 32, rs.data() + 32, 32);
  EXPECT_EQ(lib.SKF_ECCVerify(s.dev, &blob, digest.data(), 32, &sig), SAR_OK);
  // A digest of the wrong length gets its own code, distinct from the SAR_FAIL of a signature that
  // does not match.
  EXPECT_EQ(lib.SKF_ECCVerify(s.dev, &blob, digest.data(), 31, &sig), SAR_INDATALENERR);
}

TEST_F(SoftTokenCryptoTest, SigningNeedsTheUserPinAndADigest) {
  makeToken();
  Session s(lib, false);
  // One byte more than a digest, so the call with length 33 stays inside the buffer.
  BYTE digest[33] = {1};
  ECCSIGNATUREBLOB sig{};
  // The same arguments succeed at the end of this sequence, so the missing login is the only
  // reason for this refusal.
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
  ULONG left = 0;
  ASSERT_EQ(lib.SKF_VerifyPIN(s.app, SKF_USER_PIN, cstr(kPin), &left), SAR_OK);
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, digest, 33, &sig), SAR_INDATALENERR);
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, digest, 31, &sig), SAR_INDATALENERR);
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(lib.SKF_ECCSignData(s.con, digest, 32, &sig), SAR_OK);

  // The login belongs to the application it was made on.
  Session other(lib, false);
  // Same device, application and container names, but opened through other handles, so the login
  // on s.app does not carry over.
  EXPECT_EQ(lib.SKF_ECCSignData(other.con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
  // A container whose application was closed signs no more.
  HCONTAINER con = nullptr;
  ASSERT_EQ(lib.SKF_OpenContainer(s.app, cstr("CON1"), &con), SAR_OK);
  HAPPLICATION app = s.app;
  ASSERT_EQ(lib.SKF_CloseApplication(app), SAR_OK);
  // Keeps the session's destructor from closing the handle a second time.
  s.app = nullptr;
  // The container handle itself stays valid, so the answer is a missing login and not a bad
  // handle, and closing it still works.
  EXPECT_EQ(lib.SKF_ECCSignData(con, digest, 32, &sig), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(lib.SKF_CloseContainer(con), SAR_OK);
}

// ---- fault switch and call log ----

class SoftTokenSwitchTest : public TokenTest {};

// The session is opened before the switch is set, so only the calls under test can be hit.
TEST_F(SoftTokenSwitchTest, NamedFunctionFailsOnlyWhereAsked) {
  makeToken({{"PIC1", sealFile(bytesOf("one"))}, {"PIC3", sealFile({})}});
  Session s(lib, false);
  // Three forms in one list: a function for one file, a function for the call that fills a buffer,
  // and a bare name, which hits the function whatever its arguments.
  setenv("SOFTTOKEN_FAIL", "SKF_ReadFile:PIC3,SKF_EnumFiles:fill,SKF_ExportCertificate", 1);
  BYTE out[16];
  ULONG len = sizeof out;
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC1"), 0, 8, out, &len), SAR_OK);
  len = sizeof out;
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC3"), 0, 8, out, &len), SAR_FAIL);
  ULONG size = 0;
  EXPECT_EQ(lib.SKF_EnumFiles(s.app, nullptr, &size), SAR_OK);
  char list[64];
  size = sizeof list;
  EXPECT_EQ(lib.SKF_EnumFiles(s.app, list, &size), SAR_FAIL);
  EXPECT_EQ(lib.SKF_ExportCertificate(s.con, SKF_TRUE, nullptr, &len), SAR_FAIL);

  // Replaces the list above as a whole. @8 limits the fault to reads at offset 8, and size is the
  // opposite of fill: the size query fails while the call with a buffer works.
  setenv("SOFTTOKEN_FAIL", "SKF_ReadFile:PIC1@8,SKF_EnumDev:size", 1);
  len = sizeof out;
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC1"), 0, 8, out, &len), SAR_OK);
  len = sizeof out;
  EXPECT_EQ(lib.SKF_ReadFile(s.app, cstr("PIC1"), 8, 3, out, &len), SAR_FAIL);
  EXPECT_EQ(lib.SKF_EnumDev(SKF_TRUE, nullptr, &size), SAR_FAIL);
  size = sizeof list;
  EXPECT_EQ(lib.SKF_EnumDev(SKF_TRUE, list, &size), SAR_OK);

  unsetenv("SOFTTOKEN_FAIL");
  EXPECT_EQ(lib.SKF_ExportCertificate(s.con, SKF_TRUE, nullptr, &len), SAR_OK);
}

// When the container cannot be opened, the session still holds a device and an application. Its
// destructor must close those two, and the last logged call then has to show no open handles.
TEST_F(SoftTokenSwitchTest, FailingOpenLeavesNothingOpen) {
  makeToken();
  setenv("SOFTTOKEN_FAIL", "SKF_OpenContainer", 1);
  {
    Session s(lib, false);
    EXPECT_NE(s.app, nullptr);
    EXPECT_EQ(s.con, nullptr);
  }
  std::vector<std::string> lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("open=0"), std::string::npos) << lines.back();
}

TEST_F(SoftTokenSwitchTest, CallLogRecordsEveryCallInOrder) {
  makeToken({{"PIC1", sealFile(bytesOf("one"))}});
  // Drops what was logged so far, so that the indices below count from the session's first call.
  clearLog();
  {
    Session s(lib);
    ASSERT_EQ(s.loginRc, SAR_OK);
    HANDLE hash = nullptr;
    ASSERT_EQ(lib.SKF_DigestInit(s.dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(lib.SKF_CloseHandle(hash), SAR_OK);
  }
  const std::vector<softtoken::LoggedCall> calls = softtoken::readCallLog(logPath());
  // The closing calls come from the session's destructor, which goes from the container to the
  // application to the device.
  EXPECT_EQ(softtoken::calledFunctions(calls),
            (std::vector<std::string>{"SKF_ConnectDev", "SKF_OpenApplication", "SKF_VerifyPIN", "SKF_OpenContainer",
                                      "SKF_DigestInit", "SKF_CloseHandle", "SKF_CloseContainer",
                                      "SKF_CloseApplication", "SKF_DisConnectDev"}));
  ASSERT_EQ(calls.size(), 9u);
  for (const softtoken::LoggedCall& c : calls) EXPECT_EQ(c.rc, SAR_OK) << c.function;
  // The handles show: what is closed is what was opened.
  EXPECT_EQ(calls[3].get("hCon"), calls[6].get("hCon"));
  EXPECT_EQ(calls[4].get("hHash"), calls[5].get("hHash"));
  EXPECT_EQ(calls[1].get("hApp"), calls[7].get("hApp"));
  EXPECT_EQ(calls[0].get("hDev"), calls[8].get("hDev"));
  EXPECT_EQ(calls[0].get("name"), "DEV1");
  EXPECT_EQ(calls[2].get("retry"), std::to_string(kRetries));
  // At DigestInit the device, application, container and digest are open; the PIN check in between
  // opens nothing.
  EXPECT_EQ(calls[4].open, 4u);
  EXPECT_EQ(calls.back().open, 0u);
}

// A fault made by the switch must be logged like any other result, and the failed connect must
// leave the handle null, which the second line shows as hDev=0x0.
TEST_F(SoftTokenSwitchTest, FailedCallsAreLoggedWithTheirResult) {
  makeToken();
  clearLog();
  setenv("SOFTTOKEN_FAIL", "SKF_ConnectDev:DEV1", 1);
  DEVHANDLE dev = nullptr;
  EXPECT_EQ(lib.SKF_ConnectDev(cstr("DEV1"), &dev), SAR_FAIL);
  EXPECT_EQ(lib.SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  // The whole line is compared, which fixes the log's format: function, arguments, result in hex,
  // and the number of handles open afterwards.
  EXPECT_EQ(lines[0], "SKF_ConnectDev name=DEV1 rc=0x0a000001 open=0");
  EXPECT_EQ(lines[1], "SKF_DisConnectDev hDev=0x0 rc=0x0a000005 open=0");
}

TEST_F(SoftTokenSwitchTest, HandlesLeftOpenShowAtUnload) {
  makeToken();
  clearLog();
  // The library stays loaded for the whole test program, so its unloading can only be watched in a
  // child that exits.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DEVHANDLE dev = nullptr;
    lib.SKF_ConnectDev(cstr("DEV1"), &dev);
    exit(0);  // runs the library's destructor with the device still open
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::vector<std::string> lines = logLines();
  // One line for the connect and one from the unload.
  ASSERT_EQ(lines.size(), 2u);
  // Checks only the start of the line, because the handle's value after 0x is not known in
  // advance.
  EXPECT_EQ(lines[1].rfind("SOFTTOKEN_UNLOAD open=1 hDev=0x", 0), 0u) << lines[1];
}
