/*
 * Loads a seal plug-in as a shared library, binds its C entry points to function pointers and
 * turns their raw outputs into strings, octets and small structs. Calls that return
 * variable-length data run twice: once with null buffers to learn the lengths, once with buffers
 * to fill, and both lengths are checked before a caller sees the result. The bound pointers are
 * called without a null check, so load must have returned true before any other method runs.
 * Methods return the plug-in's own code, 0 for success, or kBadOutput when a length breaks the
 * rules here; failure turns such a code into readable text.
 */
#include "oesplugin.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "cliconv.h"

namespace {
// Anything longer than this is not a length a seal plug-in can mean.
constexpr int kMaxOutput = 64 * 1024 * 1024;

// Zero is a valid length, a negative one is not. The check has to come before bufferFor, whose
// cast to size_t would turn -1 into a huge number.
bool plausible(int len) { return len >= 0 && len <= kMaxOutput; }

// A buffer for an announced length; never empty, so that a zero-length output
// still gets a non-null pointer and the call stays a filling call.
Bytes bufferFor(int len) { return Bytes(static_cast<size_t>(len) + 1); }

// Buffers for several outputs at once; false when a length is not plausible.
template <int N>
bool buffersFor(const int (&len)[N], Bytes (&buf)[N], int (&stored)[N]) {
  // Each stored length starts as the announced one, because the plug-in reads it as the room
  // available and overwrites it with what it wrote. On false the arrays are only partly set, so
  // the caller must give up.
  for (int i = 0; i < N; ++i) {
    if (!plausible(len[i])) return false;
    buf[i] = bufferFor(len[i]);
    stored[i] = len[i];
  }
  return true;
}

// After the filling call: the plug-in must not have stored more than it asked for.
bool finish(Bytes& buf, int announced, int stored) {
  // The comparison is with the announced length, not the buffer's size, which is one larger. With
  // 10 announced the buffer has 11 bytes: 8 stored is cut to 8, while 11 stored is refused
  // although it would fit.
  if (stored < 0 || stored > announced) return false;
  buf.resize(static_cast<size_t>(stored));
  return true;
}
}  // namespace

// Closing the library invalidates the bound function pointers, so nothing may call them after
// this. A failed dlopen leaves the handle null and there is nothing to close.
OesPlugin::~OesPlugin() {
  if (handle_ != nullptr) dlclose(handle_);
}

// Fn is deduced from the member that receives the pointer, so the cast follows that member's
// declared type. dlsym knows only the name: a wrong signature in the declaration is not noticed
// here.
template <typename Fn>
bool OesPlugin::bind(Fn*& slot, const char* name) {
  dlerror();
  void* sym = dlsym(handle_, name);
  if (sym == nullptr) {
    error_ = std::string("the plug-in has no entry point ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn*>(sym);
  return true;
}

bool OesPlugin::load(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
  // RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded afterwards.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Kept in a variable because reading dlerror also clears it; a second call would return null.
    const char* why = dlerror();
    error_ = "cannot load the plug-in " + path + ": " + (why != nullptr ? why : "unknown reason");
    return false;
  }
  // The chain stops at the first missing name, which is the one error_ reports; the slots after it
  // are not bound. The library stays open until the destructor.
  return bind(getProviderInfo_, "OES_GetProviderInfo") && bind(getSealList_, "OES_GetSealList") &&
         bind(getSeal_, "OES_GetSeal") && bind(getSealImage_, "OES_GetSealImage") &&
         bind(getSealInfo_, "OES_GetSealInfo") && bind(getSignImage_, "OES_GetSignImage") &&
         bind(getSignDateTime_, "OES_GetSignDateTime") && bind(getSignMethod_, "OES_GetSignMethod") &&
         bind(getDigestMethod_, "OES_GetDigestMethod") && bind(digest_, "OES_Digest") &&
         bind(verify_, "OES_Verify") && bind(getErrMessage_, "OES_GetErrMessage") &&
         bind(login_, "OES_Login") && bind(logout_, "OES_Logout") && bind(getSignInfo_, "OES_GetSignInfo") &&
         bind(protectSign_, "OES_ProtectSign") && bind(cancelSeal_, "OES_CancelSeal") &&
         bind(sign_, "OES_Sign");
}

std::string OesPlugin::message(int code) {
  // kBadOutput is produced on this side, so the plug-in is not asked to explain it.
  if (code == kBadOutput) return "the plug-in reported an output length that does not fit its buffer";
  int len = 0;
  // The return code is not looked at: if no length is stored, len stays 0 and the text comes out
  // empty.
  getErrMessage_(static_cast<unsigned long long>(code), nullptr, &len);
  if (!plausible(len)) return "";
  Bytes buf = bufferFor(len);
  int stored = len;
  getErrMessage_(static_cast<unsigned long long>(code), buf.data(), &stored);
  if (!finish(buf, len, stored)) return "";
  return toText(buf);
}

std::string OesPlugin::failure(const char* call, int code) {
  return std::string(call) + " failed (" + cliconv::codeText(code, message(code)) + ")";
}

int OesPlugin::providerInfo(ProviderInfo& out) {
  int l[4] = {0, 0, 0, 0};
  int rc = getProviderInfo_(nullptr, &l[0], nullptr, &l[1], nullptr, &l[2], nullptr, &l[3]);
  if (rc != 0) return rc;
  for (int len : l)
    if (!plausible(len)) return kBadOutput;
  Bytes b[4] = {bufferFor(l[0]), bufferFor(l[1]), bufferFor(l[2]), bufferFor(l[3])};
  int s[4] = {l[0], l[1], l[2], l[3]};
  rc = getProviderInfo_(b[0].data(), &s[0], b[1].data(), &s[1], b[2].data(), &s[2], b[3].data(), &s[3]);
  if (rc != 0) return rc;
  // All four outputs are checked before out is assigned, so a failure leaves the caller's struct
  // as it was.
  for (int i = 0; i < 4; ++i)
    if (!finish(b[i], l[i], s[i])) return kBadOutput;
  out = {toText(b[0]), toText(b[1]), toText(b[2]), toText(b[3])};
  return 0;
}

namespace {
using TextFn = int (*)(unsigned char*, int*);

// Shared by the entry points whose only output is one text. out is written only on success.
int fetchText(TextFn fn, std::string& out) {
  int len = 0;
  int rc = fn(nullptr, &len);
  if (rc != 0) return rc;
  if (!plausible(len)) return OesPlugin::kBadOutput;
  Bytes buf = bufferFor(len);
  int stored = len;
  rc = fn(buf.data(), &stored);
  if (rc != 0) return rc;
  if (!finish(buf, len, stored)) return OesPlugin::kBadOutput;
  out = toText(buf);
  return 0;
}
}  // namespace

int OesPlugin::signMethod(std::string& out) { return fetchText(getSignMethod_, out); }
int OesPlugin::digestMethod(std::string& out) { return fetchText(getDigestMethod_, out); }
int OesPlugin::signDateTime(std::string& out) { return fetchText(getSignDateTime_, out); }

int OesPlugin::sealList(std::vector<SealEntry>& out) {
  std::string list;
  int rc = fetchText(getSealList_, list);
  if (rc != 0) return rc;
  // Entries are "id\0name\0", the list ends with one more zero byte.
  out.clear();
  size_t pos = 0;
  // For "1\0A\02\0B\0\0" the first round finds idEnd 1 and nameEnd 3 and moves pos to 4, the
  // second moves it to 8, where the closing zero ends the loop. This needs the zero bytes to
  // survive toText. An empty id also ends the list.
  while (pos < list.size() && list[pos] != '\0') {
    size_t idEnd = list.find('\0', pos);
    // An id without its zero byte is an error, and out then keeps the entries read so far. A last
    // name without one is accepted and runs to the end of the text.
    if (idEnd == std::string::npos) return kBadOutput;
    size_t nameEnd = list.find('\0', idEnd + 1);
    if (nameEnd == std::string::npos) nameEnd = list.size();
    out.push_back({list.substr(pos, idEnd - pos), list.substr(idEnd + 1, nameEnd - idEnd - 1)});
    pos = nameEnd + 1;
  }
  return 0;
}

int OesPlugin::seal(const std::string& id, Bytes& out) {
  const auto* idp = reinterpret_cast<const unsigned char*>(id.c_str());
  const int idLen = static_cast<int>(id.size());
  int len = 0;
  int rc = getSeal_(idp, idLen, nullptr, &len);
  if (rc != 0) return rc;
  if (!plausible(len)) return kBadOutput;
  Bytes buf = bufferFor(len);
  int stored = len;
  rc = getSeal_(idp, idLen, buf.data(), &stored);
  if (rc != 0) return rc;
  if (!finish(buf, len, stored)) return kBadOutput;
  out = std::move(buf);
  return 0;
}

namespace {
using ImageFn = int (*)(const unsigned char*, int, int, unsigned char*, int*, int*, int*);

// Width and height are passed to both calls, and the values left after the filling call are the
// ones kept.
int fetchImage(ImageFn fn, const Bytes& in, OesPlugin::Picture& out) {
  const int inLen = static_cast<int>(in.size());
  int len = 0, w = 0, h = 0;
  int rc = fn(in.data(), inLen, 0, nullptr, &len, &w, &h);
  if (rc != 0) return rc;
  if (!plausible(len)) return OesPlugin::kBadOutput;
  Bytes buf = bufferFor(len);
  int stored = len;
  rc = fn(in.data(), inLen, 0, buf.data(), &stored, &w, &h);
  if (rc != 0) return rc;
  if (!finish(buf, len, stored)) return OesPlugin::kBadOutput;
  out.data = std::move(buf);
  out.width = w;
  out.height = h;
  return 0;
}
}  // namespace

int OesPlugin::sealImage(const Bytes& seal, Picture& out) { return fetchImage(getSealImage_, seal, out); }
int OesPlugin::signImage(const Bytes& signature, Picture& out) {
  return fetchImage(getSignImage_, signature, out);
}

int OesPlugin::sealInfo(const Bytes& seal, SealInfo& out) {
  constexpr int kN = 11;
  constexpr int kMaker = 9;
  // Lengths the plug-in does not store stay at -1, which tells a seal that
  // does not decode (nothing stored) from a maker certificate that does not.
  int l[kN];
  std::fill(std::begin(l), std::end(l), -1);
  const int sealLen = static_cast<int>(seal.size());
  int rc = getSealInfo_(seal.data(), sealLen, nullptr, &l[0], nullptr, &l[1], nullptr, &l[2], nullptr, &l[3],
                        nullptr, &l[4], nullptr, &l[5], nullptr, &l[6], nullptr, &l[7], nullptr, &l[8], nullptr,
                        &l[9], nullptr, &l[10]);
  // A maker certificate that does not decode still delivers the other ten
  // outputs; the caller gets them along with the code.
  if (rc != 0 && rc != OES_BAD_SEAL_DATA) return rc;
  if (rc == OES_BAD_SEAL_DATA && l[0] < 0) return rc;
  // A maker certificate that does not decode leaves the maker's name out.
  if (rc == OES_BAD_SEAL_DATA && l[kMaker] < 0) l[kMaker] = 0;
  Bytes b[kN];
  int s[kN];
  // A maker length set to 0 gets a one-byte buffer and ends as an empty name. Any other length
  // still at -1 is not plausible and ends the call with kBadOutput.
  if (!buffersFor(l, b, s)) return kBadOutput;
  rc = getSealInfo_(seal.data(), sealLen, b[0].data(), &s[0], b[1].data(), &s[1], b[2].data(), &s[2],
                    b[3].data(), &s[3], b[4].data(), &s[4], b[5].data(), &s[5], b[6].data(), &s[6], b[7].data(),
                    &s[7], b[8].data(), &s[8], b[9].data(), &s[9], b[10].data(), &s[10]);
  if (rc != 0 && rc != OES_BAD_SEAL_DATA) return rc;
  for (int i = 0; i < kN; ++i)
    if (!finish(b[i], l[i], s[i])) return kBadOutput;
  out.id = toText(b[0]);
  out.version = toText(b[1]);
  out.vendorId = toText(b[2]);
  out.type = toText(b[3]);
  out.name = toText(b[4]);
  out.holderCert = b[5];
  out.validStart = toText(b[6]);
  out.validEnd = toText(b[7]);
  out.created = toText(b[8]);
  out.maker = toText(b[9]);
  out.makerAlgorithm = toText(b[10]);
  // This may be OES_BAD_SEAL_DATA with out filled, so a nonzero result does not always mean that
  // there is no data. When nothing could be decoded the same code comes back with out untouched.
  return rc;
}

int OesPlugin::signInfo(const Bytes& signature, SignInfo& out) {
  constexpr int kN = 7;
  // Lengths start at 0 here, not at -1 as in sealInfo, because any nonzero code ends the call; an
  // output whose length is never stored comes out empty.
  int l[kN] = {};
  long long version = 0;
  int versionLen = 0;
  const int sigLen = static_cast<int>(signature.size());
  int rc = getSignInfo_(signature.data(), sigLen, &version, &versionLen, nullptr, &l[0], nullptr, &l[1], nullptr,
                        &l[2], nullptr, &l[3], nullptr, &l[4], nullptr, &l[5], nullptr, &l[6]);
  if (rc != 0) return rc;
  Bytes b[kN];
  int s[kN];
  if (!buffersFor(l, b, s)) return kBadOutput;
  rc = getSignInfo_(signature.data(), sigLen, &version, &versionLen, b[0].data(), &s[0], b[1].data(), &s[1],
                    b[2].data(), &s[2], b[3].data(), &s[3], b[4].data(), &s[4], b[5].data(), &s[5], b[6].data(),
                    &s[6]);
  if (rc != 0) return rc;
  for (int i = 0; i < kN; ++i)
    if (!finish(b[i], l[i], s[i])) return kBadOutput;
  out.version = version;
  out.seal = b[0];
  out.time = toText(b[1]);
  out.dataHash = b[2];
  out.property = toText(b[3]);
  out.cert = b[4];
  out.method = toText(b[5]);
  out.value = b[6];
  return 0;
}

int OesPlugin::digest(const Bytes& data, const std::string& method, Bytes& out) {
  // Lengths cross the plug-in interface as int, so larger data is refused before the cast could
  // change its size.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return kBadOutput;
  // The plug-in reads the method's first 19 bytes whatever length is passed;
  // pad so that a shorter text is never read past its end.
  std::string m = method;
  if (m.size() < 32) m.resize(32, '\0');
  const auto* mp = reinterpret_cast<const unsigned char*>(m.data());
  const int dataLen = static_cast<int>(data.size());
  // The length passed is that of the unpadded method: a 3-character name is handed over as 32
  // readable bytes with length 3.
  const int mLen = static_cast<int>(method.size());
  int len = 0;
  int rc = digest_(data.data(), dataLen, mp, mLen, nullptr, &len);
  if (rc != 0) return rc;
  if (!plausible(len)) return kBadOutput;
  Bytes buf = bufferFor(len);
  int stored = len;
  rc = digest_(data.data(), dataLen, mp, mLen, buf.data(), &stored);
  if (rc != 0) return rc;
  if (!finish(buf, len, stored)) return kBadOutput;
  out = std::move(buf);
  return 0;
}

int OesPlugin::sign(const std::string& sealId, const std::string& property, const Bytes& digest, Bytes& out) {
  const auto* idp = reinterpret_cast<const unsigned char*>(sealId.c_str());
  const auto* pp = reinterpret_cast<const unsigned char*>(property.data());
  const int idLen = static_cast<int>(sealId.size());
  const int pLen = static_cast<int>(property.size());
  const int dLen = static_cast<int>(digest.size());
  // The length query asks the user for the PIN; the filling call signs again
  // with it and delivers the signature.
  int len = 0;
  int rc = sign_(idp, idLen, pp, pLen, digest.data(), dLen, nullptr, 0, nullptr, 0, nullptr, &len);
  if (rc != 0) return rc;
  if (!plausible(len)) return kBadOutput;
  Bytes buf = bufferFor(len);
  int stored = len;
  rc = sign_(idp, idLen, pp, pLen, digest.data(), dLen, nullptr, 0, nullptr, 0, buf.data(), &stored);
  if (rc != 0) return rc;
  // The filling call makes a new signature, whose length may differ from the first one's: a
  // shorter one is trimmed, a longer one is refused.
  if (!finish(buf, len, stored)) return kBadOutput;
  out = std::move(buf);
  return 0;
}

// A single call is enough, as there is no output to size. The plug-in is given only the
// signature's octets, all other inputs being null with length 0, and its code is returned
// unchanged.
int OesPlugin::verify(const Bytes& signature) {
  return verify_(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, signature.data(),
                 static_cast<int>(signature.size()));
}
