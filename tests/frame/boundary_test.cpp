// The C boundary of the plug-in, through its exports loaded by path: an
// exception inside any entry point reaches the reader as 4376 with its text,
// and every call leaves OpenSSL's error queue of the reader's thread as the
// reader had it.
#include <openssl/err.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "fault_hook.h"
#include "plugin.h"
#include "support.h"

// ---- allocation failures provoked from outside ----
//
// This program replaces the global allocation functions, which the loaded
// plug-in uses too; armed, the allocation after the next g_allocationsLeft
// ones throws std::bad_alloc, as an exhausted heap does.
namespace {
// At 0 the next allocation fails; a positive value counts down by one for each allocation. Both
// variables are plain ones, so arming and the armed call belong on one thread.
long g_allocationsLeft = -1;  // -1: never fail
// Tells a call that met the failure from one that finished before the counter ran out.
bool g_allocationFailed = false;
}  // namespace

// With the counter at 2, two allocations succeed and the third throws. The default array and
// nothrow forms of new forward to this one, so they are counted as well.
void* operator new(std::size_t n) {
  if (g_allocationsLeft == 0) {
    // Disarmed before the throw: one arming gives one failure, and the code that handles the
    // exception can allocate again.
    g_allocationsLeft = -1;
    g_allocationFailed = true;
    throw std::bad_alloc();
  }
  if (g_allocationsLeft > 0) --g_allocationsLeft;
  // malloc may answer a request for 0 octets with null, while operator new must return a pointer,
  // so at least 1 is asked for.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete have to match the malloc above; the sized one is what compilers may call
// when they know the type's size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using support::Bytes;

// The reader's own entry on the queue before it calls the plug-in.
constexpr int kMarkerReason = 42;

// Clears first, so that the marker is the sole entry and whatever turns up beside it came from the
// call under test.
void pushMarker() {
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, kMarkerReason, "the reader's own entry");
}

// The queue holds the marker and nothing else; emptied afterwards.
::testing::AssertionResult onlyMarkerLeft() {
  // ERR_get_error takes entries off from the oldest on, so reading the queue also empties it for
  // the next step. A call that cleared the whole queue is caught too, since then no marker is
  // found.
  std::vector<unsigned long> left;
  while (unsigned long e = ERR_get_error()) left.push_back(e);
  if (left.size() == 1 && ERR_GET_LIB(left[0]) == ERR_LIB_USER && ERR_GET_REASON(left[0]) == kMarkerReason)
    return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << left.size() << " entries instead of the marker alone:";
  for (unsigned long e : left) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    failure << " [" << text << "]";
  }
  return failure;
}

// Asks for the length with a null buffer first, then for the text. The buffer has one octet more
// than the length, so its pointer is valid even for an empty text.
std::string message(const PluginLibrary& lib, unsigned long long code) {
  int len = 0;
  EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, nullptr, &len), 0);
  std::vector<unsigned char> buf(static_cast<size_t>(len) + 1);
  EXPECT_EQ(OES_FN(lib, OES_GetErrMessage)(code, buf.data(), &len), 0);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(len));
}

const unsigned char* p(const Bytes& b) { return b.data(); }
// The interface takes lengths as int, so this narrows the size; the test data is far below that
// limit.
int n(const Bytes& b) { return static_cast<int>(b.size()); }

// Replaces the content, and empty data leaves a file of length zero. The directory must exist, as
// a stream does not create it. A failed ASSERT here ends only this function and not the calling
// test.
void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Length queries of the decoding entry points on the given bytes.
int sealImage(const PluginLibrary& l, const Bytes& seal) {
  int len = 0, w = 0, h = 0;
  return OES_FN(l, OES_GetSealImage)(p(seal), n(seal), 0, nullptr, &len, &w, &h);
}
int sealInfo(const PluginLibrary& l, const Bytes& seal) {
  // One length for each of the eleven values, so that no answer overwrites another.
  int len[11] = {0};
  return OES_FN(l, OES_GetSealInfo)(p(seal), n(seal), nullptr, &len[0], nullptr, &len[1], nullptr, &len[2], nullptr,
                                    &len[3], nullptr, &len[4], nullptr, &len[5], nullptr, &len[6], nullptr, &len[7],
                                    nullptr, &len[8], nullptr, &len[9], nullptr, &len[10]);
}
int signImage(const PluginLibrary& l, const Bytes& sig) {
  int len = 0, w = 0, h = 0;
  return OES_FN(l, OES_GetSignImage)(p(sig), n(sig), 0, nullptr, &len, &w, &h);
}
// The version has no length of its own; the other eight values are asked for by length only.
int signInfo(const PluginLibrary& l, const Bytes& sig) {
  long long version = 0;
  int len[8] = {0};
  return OES_FN(l, OES_GetSignInfo)(p(sig), n(sig), &version, &len[0], nullptr, &len[1], nullptr, &len[2], nullptr,
                                    &len[3], nullptr, &len[4], nullptr, &len[5], nullptr, &len[6], nullptr, &len[7]);
}
using support::verify;

// A token store of our own holding no device, and a fresh trace directory
// with an empty seal cache.
class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << dlerror();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // literal.
    char tmpl[] = "/tmp/boundary-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    store = tmpl;
    // Set before the first call into the plug-in, so that a device store on the machine running
    // the tests is not picked up.
    setenv("SOFTTOKEN_STORE", store.c_str(), 1);
    unsetenv("SOFTTOKEN_FAIL");
    // Removes what an earlier test or run cached, since a seal left there would change the answer
    // of OES_GetSeal.
    std::filesystem::remove_all("/tmp/zamlog");
    int a = 0, b = 0, c = 0, d = 0;
    // Comes after the removal: tests write the cache file into this directory with writeFile,
    // which cannot create it, and nothing else in the fixture brings it back.
    ASSERT_EQ(OES_FN(lib, OES_GetProviderInfo)(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d), 0);
  }
  void TearDown() override {
    // The variable goes first, so the environment never names a store that is already deleted.
    unsetenv("SOFTTOKEN_STORE");
    std::filesystem::remove_all(store);
    ERR_clear_error();
  }

  PluginLibrary lib;
  std::string store;
};

// Every export with null pointers wherever it takes one, and what it answers
// to them when nothing is thrown.
struct EntryCall {
  const char* name;
  // Takes the library as an argument, so the table does not depend on which build of the plug-in
  // is loaded.
  std::function<int(const PluginLibrary&)> call;
  // Not an error for every export: several have nothing to check and answer 0 even to null
  // pointers.
  int normally;
};

std::vector<EntryCall> everyEntryPoint() {
  return {
      {"OES_GetProviderInfo",
       [](const PluginLibrary& l) {
         return OES_FN(l, OES_GetProviderInfo)(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
      {"OES_GetSealList", [](const PluginLibrary& l) { return OES_FN(l, OES_GetSealList)(nullptr, nullptr); },
       OES_BAD_PARAMETER},
      {"OES_GetSeal", [](const PluginLibrary& l) { return OES_FN(l, OES_GetSeal)(nullptr, 0, nullptr, nullptr); },
       OES_BAD_PARAMETER},
      {"OES_GetSealImage",
       [](const PluginLibrary& l) {
         return OES_FN(l, OES_GetSealImage)(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
      {"OES_GetSealInfo",
       [](const PluginLibrary& l) {
         // Twenty-four arguments: the seal and its length, then eleven pairs of buffer and length.
         return OES_FN(l, OES_GetSealInfo)(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
      {"OES_GetSignImage",
       [](const PluginLibrary& l) {
         return OES_FN(l, OES_GetSignImage)(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
      {"OES_GetSignDateTime", [](const PluginLibrary& l) { return OES_FN(l, OES_GetSignDateTime)(nullptr, nullptr); },
       OES_BAD_PARAMETER},
      {"OES_GetSignMethod", [](const PluginLibrary& l) { return OES_FN(l, OES_GetSignMethod)(nullptr, nullptr); },
       OES_BAD_PARAMETER},
      {"OES_GetDigestMethod", [](const PluginLibrary& l) { return OES_FN(l, OES_GetDigestMethod)(nullptr, nullptr); },
       OES_BAD_PARAMETER},
      {"OES_Digest",
       [](const PluginLibrary& l) { return OES_FN(l, OES_Digest)(nullptr, 0, nullptr, 0, nullptr, nullptr); },
       OES_UNSUPPORTED_ALGORITHM},
      {"OES_Verify",
       [](const PluginLibrary& l) {
         // Null data counts here as a signature that does not decode, so the code differs from the
         // parameter error most other entries give.
         return OES_FN(l, OES_Verify)(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
       },
       OES_BAD_SIGNATURE_DATA},
      {"OES_GetErrMessage",
       [](const PluginLibrary& l) { return OES_FN(l, OES_GetErrMessage)(OES_BAD_PARAMETER, nullptr, nullptr); }, 0},
      {"OES_Login", [](const PluginLibrary& l) { return OES_FN(l, OES_Login)(nullptr, 0); }, 0},
      {"OES_Logout", [](const PluginLibrary& l) { return OES_FN(l, OES_Logout)(); }, 0},
      {"OES_GetSignInfo",
       [](const PluginLibrary& l) {
         return OES_FN(l, OES_GetSignInfo)(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr);
       },
       OES_BAD_PARAMETER},
      {"OES_ProtectSign", [](const PluginLibrary& l) { return OES_FN(l, OES_ProtectSign)(); }, 0},
      {"OES_CancelSeal", [](const PluginLibrary& l) { return OES_FN(l, OES_CancelSeal)(); }, 0},
      {"OES_Sign",
       [](const PluginLibrary& l) {
         return OES_FN(l, OES_Sign)(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
  };
}

// ---- an exception thrown inside each entry point (test build) ----

class ThrowingEntryTest : public ::testing::Test {
 protected:
  // Both checks are ASSERTs, because calling through a null function pointer in the test body
  // would end the whole program.
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << dlerror();
    arm = lib.get<FaultArmFn>(kFaultArmName);
    ASSERT_NE(arm, nullptr);
  }
  void TearDown() override { ERR_clear_error(); }

  // A separate build of the plug-in that exports the arming function.
  PluginLibrary lib{FAULT_PLUGIN_PATH};
  // Points into the loaded library and is valid only while lib is.
  FaultArmFn* arm = nullptr;
};

TEST_F(ThrowingEntryTest, EveryEntryPointAnswers4376AndLeavesTheQueueAsFound) {
  const std::vector<EntryCall> entries = everyEntryPoint();
  // Catches an entry dropped from the table, which would otherwise go untested without notice. A
  // new export needs a row above and a new count here.
  ASSERT_EQ(entries.size(), 18u);
  for (const EntryCall& e : entries) {
    SCOPED_TRACE(e.name);
    // The third kind is thrown without being an exception object of the standard library, so a
    // handler for std::exception alone would let it through to the caller.
    for (Fault fault : {Fault::badAlloc, Fault::runtimeError, Fault::notAnException}) {
      SCOPED_TRACE(static_cast<int>(fault));
      // The marker goes in before arming, so that the armed throw meets a queue that already holds
      // the reader's entry.
      pushMarker();
      arm(static_cast<int>(fault));
      EXPECT_EQ(e.call(lib), OES_INTERNAL_ERROR);
      EXPECT_TRUE(onlyMarkerLeft()) << "the fault point's own entry must be gone";
    }
    // Unarmed, the same call gives its usual answer: the 4376 came from the throw.
    pushMarker();
    // This also shows that one arming lasts for one call only.
    EXPECT_EQ(e.call(lib), e.normally);
    EXPECT_TRUE(onlyMarkerLeft());
  }
  // The text is fetched through OES_GetErrMessage, itself one of the entry points just tested, so
  // it has to work again after the faults.
  EXPECT_EQ(message(lib, OES_INTERNAL_ERROR), "发生原因未知的内部错误");
}

TEST(ProductPlugin, HasNoFaultPoint) {
  PluginLibrary lib;
  ASSERT_TRUE(lib.loaded()) << dlerror();
  // Looking up a name the library does not export gives null, which is the expected answer here.
  EXPECT_EQ(lib.get<FaultArmFn>(kFaultArmName), nullptr);
}

// ---- failed allocations deep inside the product's entry points ----

// Calls that allocate on the way (the entry points' own containers; OpenSSL
// allocates with malloc), answering 0 when nothing fails.
struct WorkingCall {
  const char* name;
  std::function<int(const PluginLibrary&)> call;
};

// Moves a single failure through the whole call, so that each allocation on the way fails once and
// every cleanup path between them is taken.
TEST_F(BoundaryTest, EveryFailedAllocationInsideAnEntryPointGives4376) {
  const Bytes seal = support::sampleSeal();
  const Bytes signature = support::sampleSignature();
  // With the seal in the cache, OES_GetSeal can succeed although the store holds no device.
  writeFile("/tmp/zamlog/daxinfo", seal);
  // Allocated here: while armed, only the plug-in may allocate.
  const Bytes id = support::bytes(support::sealSpec().esID);
  // As large as the seal, so the copy fits exactly; allocated once and reused by each attempt.
  Bytes out(seal.size());

  const std::vector<WorkingCall> calls = {
      {"OES_GetSeal from the cache",
       [&](const PluginLibrary& l) {
         // Set again for each attempt, because the call writes to it and a changed value could
         // make the next one fail for another reason.
         int len = n(out);
         return OES_FN(l, OES_GetSeal)(p(id), n(id), out.data(), &len);
       }},
      {"OES_Verify", [&](const PluginLibrary& l) { return verify(l, signature); }},
      {"OES_GetSignInfo", [&](const PluginLibrary& l) { return signInfo(l, signature); }},
  };

  for (const WorkingCall& c : calls) {
    SCOPED_TRACE(c.name);
    // The first allocation fails, then the second, and so on, until the call
    // gets through without a failure.
    long before = 0;
    // A call with three allocations runs four times: with 0, 1 and 2 it fails, with 3 it gets
    // through and the loop ends.
    for (;; ++before) {
      // Allocates a message of its own, so it has to stand before the arming, like pushMarker.
      SCOPED_TRACE(before);
      pushMarker();
      // Reset for each attempt; a value left from the last one would keep the loop from ending.
      g_allocationFailed = false;
      g_allocationsLeft = before;
      const int rc = c.call(lib);
      // Needed above all on the last attempt: with three allocations and a counter of 3, the call
      // returns with the counter at 0, and the next allocation of the test itself would throw.
      g_allocationsLeft = -1;
      EXPECT_TRUE(onlyMarkerLeft());
      if (!g_allocationFailed) {
        EXPECT_EQ(rc, 0);
        break;
      }
      EXPECT_EQ(rc, OES_INTERNAL_ERROR);
      // Bounds the loop if a call never gets through, for example because it allocates more after
      // each failure.
      ASSERT_LT(before, 10000) << "no end of allocations";
    }
    EXPECT_GT(before, 0) << "the call allocated nothing, so no failure was injected";
  }
}

// ---- the error queue after a failing call of each kind (product build) ----

struct FailingCall {
  const char* what;
  std::function<int(const PluginLibrary&)> call;
  // The code the call must return, so a case cannot pass by failing at some other point with a
  // different answer.
  int code;
};

TEST_F(BoundaryTest, AFailingCallLeavesTheQueueAsFound) {
  // Starts like a SEQUENCE of five octets, but the letters inside form no valid content.
  const Bytes garbage = support::bytes("\x30\x05garbage that is no DER");
  // A SEQUENCE with the object identifier of PKCS #7 signed data and an empty content element:
  // enough to be taken for a digital signature, too little to decode as one.
  const Bytes signedDataHead = support::unhex("300D06092A864886F70D010702A000");
  testpki::SealSpec badMaker = support::sealSpec();
  // Well-formed DER, a SEQUENCE holding the integer 1, but no certificate. The seal around it
  // decodes, so the failure comes only when the certificate is read.
  badMaker.makerCert = support::unhex("3003020101");
  const Bytes sealBadMaker = testpki::makeSignedSeal(badMaker, support::pki().makerKey.get());
  Bytes tampered = support::sampleSignature();
  // Flips one bit in the last octet. All lengths stay right, so the signature still decodes and
  // fails only when its value is checked.
  tampered.back() ^= 0x01;
  testpki::SignatureSpec badCert = support::signatureSpec();
  badCert.cert = support::unhex("3003020101");
  const Bytes sigBadCert = testpki::makeSignedSignature(badCert, support::pki().signerKey.get());
  const unsigned char sm3[] = "1.2.156.10197.1.401";

  auto getSeal = [](const PluginLibrary& l) {
    int len = 0;
    return OES_FN(l, OES_GetSeal)(reinterpret_cast<const unsigned char*>("S1"), 2, nullptr, &len);
  };
  const unsigned char digest[32] = {0};
  // The output buffer decides how far the call gets: without one it ends at the PIN request, with
  // one at reading the certificate from the token.
  auto sign = [&](const PluginLibrary& l, unsigned char* out) {
    int len = 4096;
    const unsigned char id[] = "S1";
    return OES_FN(l, OES_Sign)(id, 2, id, 2, digest, 32, nullptr, 0, nullptr, 0, out, &len);
  };

  const std::vector<FailingCall> cases = {
      {"provider information without a length",
       [](const PluginLibrary& l) {
         // Three lengths are valid and the last is null, so a check of the first few pointers
         // alone would miss it.
         int a = 0;
         return OES_FN(l, OES_GetProviderInfo)(nullptr, &a, nullptr, &a, nullptr, &a, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
      {"seal list without a token",
       [](const PluginLibrary& l) {
         int len = 0;
         return OES_FN(l, OES_GetSealList)(nullptr, &len);
       },
       OES_KEY_READ_FAILED},
      {"seal with nothing cached and no token", getSeal, OES_KEY_READ_FAILED},
      {"seal from a cache that does not decode",
       [&](const PluginLibrary& l) {
         writeFile("/tmp/zamlog/daxinfo", garbage);
         // The result is kept while the cache file is emptied again, so that neither the second
         // run of this case nor the cases after it start from the broken cache.
         const int rc = getSeal(l);
         writeFile("/tmp/zamlog/daxinfo", {});
         return rc;
       },
       OES_BAD_SEAL_DATA},
      {"seal picture of no seal", [&](const PluginLibrary& l) { return sealImage(l, garbage); }, OES_BAD_SEAL_DATA},
      {"seal information of no seal", [&](const PluginLibrary& l) { return sealInfo(l, garbage); }, OES_BAD_SEAL_DATA},
      {"seal information with a maker certificate that does not decode",
       [&](const PluginLibrary& l) { return sealInfo(l, sealBadMaker); }, OES_BAD_SEAL_DATA},
      {"signature picture of no signature", [&](const PluginLibrary& l) { return signImage(l, garbage); },
       OES_BAD_SIGNATURE_DATA},
      {"signature information of no signature", [&](const PluginLibrary& l) { return signInfo(l, garbage); },
       OES_BAD_SIGNATURE_DATA},
      {"signature information of a broken digital signature",
       [&](const PluginLibrary& l) { return signInfo(l, signedDataHead); }, OES_BAD_SIGNATURE_DATA},
      {"signing time without a length",
       [](const PluginLibrary& l) { return OES_FN(l, OES_GetSignDateTime)(nullptr, nullptr); }, OES_BAD_PARAMETER},
      {"digest by an unknown method",
       [](const PluginLibrary& l) {
         int len = 32;
         unsigned char out[32] = {0};
         return OES_FN(l, OES_Digest)(out, 1, reinterpret_cast<const unsigned char*>("MD5"), 3, out, &len);
       },
       OES_UNSUPPORTED_ALGORITHM},
      {"digest into a buffer too small",
       [&](const PluginLibrary& l) {
         // One octet less than the 32 of an SM3 digest, the smallest shortage there can be.
         int len = 31;
         unsigned char out[32] = {0};
         return OES_FN(l, OES_Digest)(out, 1, sm3, 19, out, &len);
       },
       OES_BAD_PARAMETER},
      {"verification of no signature", [&](const PluginLibrary& l) { return verify(l, garbage); },
       OES_BAD_SIGNATURE_DATA},
      {"verification of a broken digital signature", [&](const PluginLibrary& l) { return verify(l, signedDataHead); },
       OES_BAD_SIGNATURE_DATA},
      {"verification of a tampered value", [&](const PluginLibrary& l) { return verify(l, tampered); },
       OES_VERIFY_FAILED},
      {"verification with a certificate that does not decode",
       [&](const PluginLibrary& l) { return verify(l, sigBadCert); }, OES_VERIFY_FAILED},
      {"message into a buffer too small",
       [](const PluginLibrary& l) {
         // Expected to answer 0 despite the short buffer; the case is here for the state of the
         // queue, not for an error code.
         unsigned char out[4];
         int len = sizeof out;
         return OES_FN(l, OES_GetErrMessage)(OES_BAD_PARAMETER, out, &len);
       },
       0},
      {"signing without a length",
       [&](const PluginLibrary& l) {
         return OES_FN(l, OES_Sign)(digest, 2, digest, 2, digest, 32, nullptr, 0, nullptr, 0, nullptr, nullptr);
       },
       OES_BAD_PARAMETER},
      {"signing when no service answers the PIN request", [&](const PluginLibrary& l) { return sign(l, nullptr); },
       OES_SERVICE_UNREACHABLE},
      {"signing without a token",
       [&](const PluginLibrary& l) {
         // The same size as the length that sign announces; the two have to change together.
         unsigned char out[4096];
         return sign(l, out);
       },
       OES_CERT_READ_FAILED},
  };
  // The cases run in the order of the table and share one store and cache, so a case that changes
  // either must put it back.
  for (const FailingCall& c : cases) {
    SCOPED_TRACE(c.what);
    pushMarker();
    EXPECT_EQ(c.call(lib), c.code);
    EXPECT_TRUE(onlyMarkerLeft());
    // With an empty queue the plug-in leaves it empty.
    ERR_clear_error();
    // The code was checked above; this second run is only about the queue. It also means that each
    // case has to be repeatable.
    c.call(lib);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
