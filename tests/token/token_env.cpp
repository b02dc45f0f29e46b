/*
 * Builds a software token in a store of its own for each test and afterwards checks what the code
 * under test did to it. A test runs SetUp, adds a token, puts seal files on it and perhaps sets a
 * fault; calls(), called() and closedInOrder() then read the token's call log back. The void
 * helpers use ASSERT, which ends the helper and not the test that called it. The free functions at
 * the end work on the trace directory and the seal cache, which do not belong to the store.
 */
#include "token_env.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "soft_token.h"
#include "store.h"
#include "tracelog.h"

namespace tokenenv {

Bytes makeSeal(const std::string& esID, const std::string& name) {
  // Starts from the shared spec and signs last, because the maker's signature has to cover the
  // changed esID and name.
  testpki::SealSpec spec = support::sealSpec();
  spec.esID = esID;
  spec.name = name;
  return testpki::makeSignedSeal(spec, support::pki().makerKey.get());
}

void TokenTest::SetUp() {
  support::TokenTest::SetUp();
  // The trace directory is not part of the test's own store, so files from an earlier test would
  // still be there.
  resetTraceDir();
}

void TokenTest::addApplication(const std::string& dev, const std::string& app) {
  std::string error;
  ASSERT_TRUE(sealmaker::addApplication(store(), dev, app, kPin, kRetries, &error)) << error;
}

void TokenTest::addToken(const std::string& dev, bool unplugged) {
  sealmaker::TokenSpec spec;
  spec.store = store();
  spec.devices = {dev};
  // An unplugged device is listed in both places: it exists in the store but does not count as
  // present.
  if (unplugged) spec.unplugged = {dev};
  spec.application = "APP1";
  spec.container = "CON1";
  spec.pin = kPin;
  spec.maxRetries = kRetries;
  spec.identity = support::pkiSigner();
  ASSERT_TRUE(support::madeToken(spec));
}

std::string TokenTest::appDir(const std::string& dev) const {
  return softstore::appDir(softstore::deviceDir(store(), dev), "APP1");
}

void TokenTest::putFile(const std::string& name, const Bytes& data, const std::string& dev) {
  std::string error;
  ASSERT_TRUE(sealmaker::putFile(store(), dev, "APP1", name, data, &error)) << error;
}

// All three files are written even for empty data, so an empty slot is still a file and not a
// missing one.
void TokenTest::putSeals(const Bytes& pic1, const Bytes& pic2, const Bytes& pic3) {
  putFile("PIC1", sealFile(pic1));
  putFile("PIC2", sealFile(pic2));
  putFile("PIC3", sealFile(pic3));
}

void OperatorTest::SetUp() {
  TokenTest::SetUp();
  handle = op.GetDLLHandle();
  ASSERT_NE(handle, nullptr) << dlerror();
  memset(msg, 'x', sizeof msg);
}

void OperatorTest::TearDown() {
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may be null here.
  op.FreeDllHandle(handle);
  TokenTest::TearDown();
}

// Reads DEV1's stored PIN record directly and not through the token library, so asking adds
// nothing to the call log.
uint32_t TokenTest::pinTriesLeft() const {
  softstore::PinRecord rec;
  EXPECT_TRUE(softstore::loadPinRecord(appDir(), rec));
  return rec.remaining;
}

std::vector<softtoken::LoggedCall> TokenTest::calls() const { return softtoken::readCallLog(logPath()); }

bool TokenTest::called(const std::string& fn) const {
  for (const softtoken::LoggedCall& c : calls())
    if (c.function == fn) return true;
  return false;
}

::testing::AssertionResult TokenTest::closedInOrder() const {
  // Maps each opening function to the name its handle has in the log. The closing map uses the
  // same names, so a digest handle from SKF_DigestInit is matched with SKF_CloseHandle.
  static const std::map<std::string, std::string> kOpens = {{"SKF_ConnectDev", "hDev"},
                                                            {"SKF_OpenApplication", "hApp"},
                                                            {"SKF_OpenContainer", "hCon"},
                                                            {"SKF_DigestInit", "hHash"}};
  static const std::map<std::string, std::string> kCloses = {{"SKF_DisConnectDev", "hDev"},
                                                             {"SKF_CloseApplication", "hApp"},
                                                             {"SKF_CloseContainer", "hCon"},
                                                             {"SKF_CloseHandle", "hHash"}};
  // Used as a stack. The kind is part of each entry because handles of different kinds could have
  // equal ids.
  std::vector<std::string> open;  // kind=id, in opening order
  const std::vector<softtoken::LoggedCall> log = calls();
  for (const softtoken::LoggedCall& c : log) {
    // A failed open yields no handle to close, so only successful ones are pushed.
    if (kOpens.count(c.function) != 0 && c.rc == SAR_OK) {
      const std::string& kind = kOpens.at(c.function);
      open.push_back(kind + "=" + c.get(kind));
    } else if (kCloses.count(c.function) != 0) {
      const std::string& kind = kCloses.at(c.function);
      const std::string handle = kind + "=" + c.get(kind);
      // With hDev=1 and then hApp=2 open, closing hDev=1 first finds hApp=2 on top and fails.
      // Closing a handle twice fails here too.
      if (open.empty() || open.back() != handle)
        return ::testing::AssertionFailure() << "out of order: " << c.function << " " << handle
                                             << (open.empty() ? "" : " while " + open.back() + " is the last open");
      if (c.rc != SAR_OK) return ::testing::AssertionFailure() << "close failed: " << c.function << " " << handle;
      open.pop_back();
    }
  }
  if (!open.empty()) return ::testing::AssertionFailure() << "left open: " << open.back();
  // The token's own count after its last call also covers handles from functions that are not in
  // the two maps. An empty log passes.
  if (!log.empty() && log.back().open != 0)
    return ::testing::AssertionFailure() << "token still holds " << log.back().open << " handles after "
                                         << log.back().function;
  return ::testing::AssertionSuccess();
}

void resetTraceDir() {
  std::filesystem::remove_all(trace::kDir);
  trace::createDir();
}

bool readTrace(const std::string& name, Bytes& out) {
  std::string path = std::string(trace::kDir) + "/" + name;
  return trace::readFile(path.c_str(), 1 << 20, out);
}

bool traceExists(const std::string& name) {
  return std::filesystem::exists(std::string(trace::kDir) + "/" + name);
}

void writeCache(const Bytes& data) {
  // Truncates first, so a shorter cache keeps no tail of a longer one.
  std::ofstream out(trace::kSealCache, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes readCache() {
  Bytes out;
  trace::readFile(trace::kSealCache, 1 << 20, out);
  return out;
}

}  // namespace tokenenv
