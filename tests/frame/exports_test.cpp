// The export tables are part of the interface: the reader resolves the OES_
// names, the callers of the network library its two functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace {

// Runs the command through the shell and collects its standard output, one entry per non-empty
// line, so order and duplicates do not count in the comparisons below. A failed popen gives an
// empty set, which matches none of the expected ones.
std::set<std::string> run(const std::string& command) {
  std::set<std::string> lines;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return lines;
  char buf[512];
  while (fgets(buf, sizeof buf, pipe.get())) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

// --defined-only drops the symbols the library merely imports, and just-symbols prints bare names,
// so the result compares directly with a set of names. Set equality then fails on an extra export
// as well as on a missing one.
std::set<std::string> definedDynamicSymbols(const char* library) {
  return run(std::string(NM_PROGRAM) + " -D --defined-only --format=just-symbols " + library);
}

TEST(Exports, PluginExportsExactlyTheEntryPoints) {
  const std::set<std::string> expected = {
      "OES_GetProviderInfo", "OES_GetSealList",   "OES_GetSeal",         "OES_GetSealImage",
      "OES_GetSealInfo",     "OES_GetSignImage",  "OES_GetSignDateTime", "OES_GetSignMethod",
      "OES_GetDigestMethod", "OES_Digest",        "OES_Verify",          "OES_GetErrMessage",
      "OES_Login",           "OES_Logout",        "OES_GetSignInfo",     "OES_ProtectSign",
      "OES_CancelSeal",      "OES_Sign"};
  EXPECT_EQ(definedDynamicSymbols(PLUGIN_PATH), expected);
}

TEST(Exports, NetworkLibraryExportsItsTwoFunctionsAndTheClass) {
  // The mangled names are the complete-object (C1) and base-object (C2) constructors of
  // ZAMNetWork; the C++ ABI gives one constructor both symbols.
  const std::set<std::string> expected = {"SendAndRecv", "SendAndRecvEx", "_ZN10ZAMNetWorkC1Ev",
                                          "_ZN10ZAMNetWorkC2Ev"};
  EXPECT_EQ(definedDynamicSymbols(NETLIB_PATH), expected);
}

TEST(Exports, NetworkLibraryNeedsOnlyTheCRuntime) {
#ifdef SEAL_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes are added to every library";
#endif
  // sed keeps the NEEDED lines and cuts each to the name in brackets: "[libc.so.6]" becomes
  // "libc.so.6".
  auto needed = run(std::string("readelf -d ") + NETLIB_PATH + " | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'");
  // The C library's own loader counts with it: on arm64 the stack protector's
  // guard lives there.
  for (auto it = needed.begin(); it != needed.end();) it = it->rfind("ld-linux", 0) == 0 ? needed.erase(it) : ++it;
  EXPECT_EQ(needed, std::set<std::string>{"libc.so.6"});
  auto soname = run(std::string("readelf -d ") + NETLIB_PATH + " | sed -n 's/.*(SONAME).*\\[\\(.*\\)\\]/\\1/p'");
  EXPECT_EQ(soname, std::set<std::string>{"libZAMNetWork.so.1"});
  // The soname carries just the major number, while the file itself must bear the full one.
  EXPECT_NE(std::string(NETLIB_PATH).find("libZAMNetWork.so.1.0.0"), std::string::npos);
}

}  // namespace
