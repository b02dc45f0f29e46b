// The trace files of verification as another user of the machine would have
// them: FIFOs and links planted under trace names while the directory was
// open to others, and a signature whose certificate field is huge. Through
// the exported entry points of the built plug-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_loader.h"
#include "support.h"
#include "tracelog.h"

using support::Bytes;

namespace {

const char kElsewhere[] = "/tmp/zamlog-test-elsewhere";
const char* const kVerifyTraces[] = {"getPublicStructFromCert_1", "getPublicStructFromCert_2",
                                     "getPublicStructFromCert_2_1", "getPublicStructFromCert_5",
                                     "getsm3Digest_1", "getsm3Digest_2"};

std::string inDir(const char* name) { return std::string(trace::kDir) + "/" + name; }

Bytes slurp(const std::string& path) {
  std::vector<unsigned char> out;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return support::bytes("<missing>");
  unsigned char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  close(fd);
  return out;
}

// Runs `f` in a child process: true when it returns 0 within the limit. A
// child still blocked by then is killed, so that a hang shows as a failure.
bool finishesWithin(std::chrono::seconds limit, const std::function<int()>& f) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(f());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TraceAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << dlerror();
    clean();
  }
  void TearDown() override { clean(); }
  static void clean() {
    // The tests own the fixed directory while they run (they hold its lock).
    ASSERT_EQ(system("rm -rf /tmp/zamlog /tmp/zamlog-test-elsewhere"), 0);
  }
  int verify(const Bytes& sig) {
    return OES_FN(lib, OES_Verify)(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(),
                                   static_cast<int>(sig.size()));
  }
  void providerInfo() {
    int a, b, c, d;
    OES_FN(lib, OES_GetProviderInfo)(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d);
  }
  // FIFOs under the given names, made the way another user would while the
  // directory was open to everyone (as uid 65534 when we may switch to it,
  // otherwise as ourselves); the directory is then closed again.
  void plantFifos(const std::vector<std::string>& paths) {
    ASSERT_EQ(mkdir(trace::kDir, 0700), 0);
    ASSERT_EQ(chmod(trace::kDir, 0777), 0);
    const bool asOther = geteuid() == 0;
    ASSERT_TRUE(finishesWithin(std::chrono::seconds(10), [&] {
      if (asOther && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
      for (const std::string& p : paths)
        if (mkfifo(p.c_str(), 0666) != 0) return 2;
      return 0;
    }));
    ASSERT_EQ(chmod(trace::kDir, 0700), 0);
  }
  PluginLibrary lib;
};

// Without a reader the open of a FIFO for writing would wait for one; with a
// reader it would succeed and the trace would go to the other user. Either
// way the plug-in must go on at once with its normal result and write nothing.
TEST_F(TraceAttack, FifoUnderATraceNameNeitherBlocksNorReceives) {
  const Bytes sig = support::sampleSignature();
  std::vector<std::string> paths = {trace::kSealCache};
  for (const char* t : kVerifyTraces) paths.push_back(inDir(t));
  for (bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader holds each FIFO open" : "no reader");
    clean();
    plantFifos(paths);
    std::vector<int> readers;
    if (withReader)
      for (const std::string& p : paths) readers.push_back(open(p.c_str(), O_RDONLY | O_NONBLOCK));

    EXPECT_TRUE(finishesWithin(std::chrono::seconds(20), [&] {
      providerInfo();
      std::vector<unsigned char> cache;
      if (trace::readFile(trace::kSealCache, 1000, cache)) return 3;
      return verify(sig) == 0 ? 0 : 4;
    })) << "blocked, or not the normal result";

    for (const std::string& p : paths) {
      struct stat st;
      ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
      EXPECT_TRUE(S_ISFIFO(st.st_mode)) << p;
    }
    for (int fd : readers) {
      ASSERT_GE(fd, 0);
      char c;
      EXPECT_LE(read(fd, &c, 1), 0) << "a trace went into the FIFO";
      close(fd);
    }
  }
}

// A hard link planted under a trace name would have us overwrite (or empty)
// the file it names, which is ours.
TEST_F(TraceAttack, HardLinkUnderATraceNameIsNotWrittenThrough) {
  ASSERT_EQ(mkdir(trace::kDir, 0700), 0);
  ASSERT_EQ(mkdir(kElsewhere, 0700), 0);
  const std::string precious = std::string(kElsewhere) + "/precious";
  std::ofstream(precious, std::ios::binary) << "precious";
  ASSERT_EQ(link(precious.c_str(), trace::kSealCache), 0);
  ASSERT_EQ(link(precious.c_str(), inDir("getPublicStructFromCert_1").c_str()), 0);
  providerInfo();
  EXPECT_EQ(verify(support::sampleSignature()), 0);
  EXPECT_EQ(slurp(precious), support::bytes("precious"));
}

// A signed document may carry a certificate field of any size; what reaches
// the trace file is bounded, and the file says that it was cut.
TEST_F(TraceAttack, HugeCertificateFieldIsCutInTheTrace) {
  trace::createDir();
  const auto& pki = support::pki();
  Bytes padded = pki.signerDer;  // octets after the certificate are not read
  padded.resize(pki.signerDer.size() + (4u << 20), 0x5A);
  Bytes junk(3u << 20, 0xA5);
  struct Case {
    const char* what;
    Bytes cert;
    int result;
  } cases[] = {{"certificate followed by 4 MiB", padded, 0}, {"3 MiB that are no certificate", junk, 4386}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testpki::SignatureSpec spec = support::signatureSpec();
    spec.cert = c.cert;
    EXPECT_EQ(verify(testpki::makeSignedSignature(spec, pki.signerKey.get())), c.result);
    const Bytes kept = slurp(inDir("getPublicStructFromCert_1"));
    ASSERT_GT(kept.size(), trace::kTraceMax);
    EXPECT_LT(kept.size(), trace::kTraceMax + 100);
    EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + trace::kTraceMax, c.cert.begin()));
    const std::string note(kept.begin() + trace::kTraceMax, kept.end());
    EXPECT_NE(note.find("cut"), std::string::npos) << note;
    EXPECT_NE(note.find(std::to_string(c.cert.size())), std::string::npos) << note;
  }
}

// An ordinary signature leaves the usual traces, and verifying it again
// writes none of them anew: they already hold what it would write.
TEST_F(TraceAttack, OrdinarySignatureTracesAreWrittenOnce) {
  trace::createDir();
  const auto& pki = support::pki();
  const Bytes sig = support::sampleSignature();
  ASSERT_EQ(verify(sig), 0);
  const Bytes digits = support::bytes("1111111111");
  const Bytes expected[] = {pki.signerDer, digits, testpki::publicPoint(pki.signerKey.get()), digits, digits, digits};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(slurp(inDir(kVerifyTraces[i])), expected[i]) << kVerifyTraces[i];

  // Back-date every trace; a rewrite would move its time to now.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* t : kVerifyTraces) ASSERT_EQ(utimensat(AT_FDCWD, inDir(t).c_str(), old, 0), 0);
  ASSERT_EQ(verify(sig), 0);
  for (size_t i = 0; i < 6; ++i) {
    struct stat st;
    ASSERT_EQ(stat(inDir(kVerifyTraces[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << kVerifyTraces[i] << " written again";
    EXPECT_EQ(slurp(inDir(kVerifyTraces[i])), expected[i]) << kVerifyTraces[i];
  }
}

}  // namespace
