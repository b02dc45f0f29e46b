// The built plug-in as a reader drives it, for every test folder: loaded by
// path (plugin_loader.h), with the entry points' two-call protocols written
// once. Header only: PLUGIN_PATH is each test program's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin_loader.h"

namespace support {

using PluginBytes = std::vector<unsigned char>;

// OES_Verify of a signed value; the ten arguments before it are not read.
inline int verify(const PluginLibrary& lib, const PluginBytes& sig) {
  return OES_FN(lib, OES_Verify)(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(),
                                 static_cast<int>(sig.size()));
}

// The text of a code (OES_GetErrMessage, length query then filling call).
inline std::string message(const PluginLibrary& lib, int code) {
  auto fn = OES_FN(lib, OES_GetErrMessage);
  int len = 0;
  fn(static_cast<unsigned long long>(code), nullptr, &len);
  std::string text(static_cast<size_t>(std::max(len, 0)), '\0');
  fn(static_cast<unsigned long long>(code), reinterpret_cast<unsigned char*>(&text[0]), &len);
  text.resize(static_cast<size_t>(std::max(len, 0)));
  return text;
}

// OES_GetProviderInfo as a reader calls it at start: makes the trace
// directory and empties the seal cache.
inline int start(const PluginLibrary& lib) {
  int a = 0, b = 0, c = 0, d = 0;
  return OES_FN(lib, OES_GetProviderInfo)(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d);
}

// What OES_GetSignInfo hands out.
struct SignInfo {
  long long version = 0;
  int versionLen = 0;
  PluginBytes seal, time, hash, property, cert, method, value;
};

// OES_GetSignInfo with a length query and a filling call into buffers of
// exactly the announced lengths; the filling call must store the same lengths.
inline int signInfo(const PluginLibrary& lib, const PluginBytes& sig, SignInfo& out) {
  auto fn = OES_FN(lib, OES_GetSignInfo);
  const int n = static_cast<int>(sig.size());
  int l[7] = {-1, -1, -1, -1, -1, -1, -1};
  SignInfo r;
  int rc = fn(sig.data(), n, &r.version, &r.versionLen, nullptr, &l[0], nullptr, &l[1], nullptr, &l[2], nullptr,
              &l[3], nullptr, &l[4], nullptr, &l[5], nullptr, &l[6]);
  if (rc != 0) return rc;
  PluginBytes* parts[7] = {&r.seal, &r.time, &r.hash, &r.property, &r.cert, &r.method, &r.value};
  int again[7];
  for (int i = 0; i < 7; ++i) {
    EXPECT_GE(l[i], 0) << "output " << i;
    parts[i]->assign(static_cast<size_t>(std::max(l[i], 0)), 0);
    again[i] = l[i];
  }
  rc = fn(sig.data(), n, &r.version, &r.versionLen, r.seal.data(), &again[0], r.time.data(), &again[1],
          r.hash.data(), &again[2], r.property.data(), &again[3], r.cert.data(), &again[4], r.method.data(),
          &again[5], r.value.data(), &again[6]);
  if (rc != 0) return rc;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(again[i], l[i]) << "output " << i << " changed its length";
  out = std::move(r);
  return 0;
}

// The arguments of OES_Sign that a reader gives (the unread ones are null).
struct SignArgs {
  std::string sealId;
  PluginBytes property;
  PluginBytes digest;
};

inline int sign(const PluginLibrary& lib, const SignArgs& a, unsigned char* out, int* len) {
  return OES_FN(lib, OES_Sign)(reinterpret_cast<const unsigned char*>(a.sealId.data()),
                               static_cast<int>(a.sealId.size()), a.property.data(),
                               static_cast<int>(a.property.size()), a.digest.data(),
                               static_cast<int>(a.digest.size()), nullptr, 0, nullptr, 0, out, len);
}

// The two calls of OES_Sign as a reader makes them, and the one rule for
// their lengths: the filling call stores at most what the length query
// announced (a DER value is 70 to 72 octets, and the filling call makes a
// new one), exactly that much when the value is the 64 octets r||s, and
// writes nothing past what it stored. `announced` receives the query's answer.
inline int signPair(const PluginLibrary& lib, const SignArgs& a, PluginBytes& sig, int* announced = nullptr) {
  int reported = -1;
  int rc = sign(lib, a, nullptr, &reported);
  if (announced != nullptr) *announced = reported;
  if (rc != 0) return rc;
  EXPECT_GT(reported, 0);
  constexpr size_t kSlack = 16;
  sig.assign(static_cast<size_t>(std::max(reported, 0)) + kSlack, 0xCC);
  int stored = reported;
  rc = sign(lib, a, sig.data(), &stored);
  if (rc != 0) return rc;
  EXPECT_GT(stored, 0);
  EXPECT_LE(stored, reported) << "more than the length query announced";
  stored = std::min(std::max(stored, 0), reported);
  EXPECT_EQ(PluginBytes(sig.begin() + stored, sig.end()), PluginBytes(sig.size() - static_cast<size_t>(stored), 0xCC))
      << "written past the stored length";
  sig.resize(static_cast<size_t>(stored));
  SignInfo info;
  if (signInfo(lib, sig, info) == 0 && info.value.size() == 64) {
    EXPECT_EQ(stored, reported) << "an r||s value has one length: both calls must give it";
  }
  return 0;
}

}  // namespace support
