// The trace directory is shared by every user of the machine: it is used only
// when it is ours, a real directory and closed to others, and nothing in it is
// opened through a link. Also the traces of verification as another user
// would have them: FIFOs and links planted under trace names while the
// directory was open to others, and a signature whose certificate field is
// huge.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin.h"
#include "support.h"
#include "tracelog.h"

namespace {

const char kDir[] = "/tmp/zamlog";
const char kCache[] = "/tmp/zamlog/daxinfo";
const char kElsewhere[] = "/tmp/zamlog-test-elsewhere";

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const char* path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
std::string inDir(const char* name) { return std::string(kDir) + "/" + name; }
std::string text(const support::Bytes& b) { return std::string(b.begin(), b.end()); }

const char* const kVerifyTraces[] = {"getPublicStructFromCert_1", "getPublicStructFromCert_2",
                                     "getPublicStructFromCert_2_1", "getPublicStructFromCert_5",
                                     "getsm3Digest_1", "getsm3Digest_2"};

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

class TraceDirTest : public ::testing::Test {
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
  void providerInfo() {
    int a, b, c, d;
    ASSERT_EQ(OES_FN(lib, OES_GetProviderInfo)(nullptr, &a, nullptr, &b, nullptr, &c, nullptr, &d), 0);
  }
  int verify(const support::Bytes& sig) { return support::verify(lib, sig); }
  // FIFOs under the given names, made the way another user would while the
  // directory was open to everyone (as uid 65534 when we may switch to it,
  // otherwise as ourselves); the directory is then closed again.
  void plantFifos(const std::vector<std::string>& paths) {
    ASSERT_EQ(mkdir(kDir, 0700), 0);
    ASSERT_EQ(chmod(kDir, 0777), 0);
    const bool asOther = geteuid() == 0;
    ASSERT_TRUE(finishesWithin(std::chrono::seconds(10), [&] {
      if (asOther && (setgid(65534) != 0 || setuid(65534) != 0)) return 1;
      for (const std::string& p : paths)
        if (mkfifo(p.c_str(), 0666) != 0) return 2;
      return 0;
    }));
    ASSERT_EQ(chmod(kDir, 0700), 0);
  }
  // An untrusted directory holding a planted cache: the plug-in neither
  // empties nor reads it, and writes no trace into it.
  void expectDirectoryIgnored() {
    providerInfo();
    EXPECT_EQ(slurp(kCache), "planted seal");
    std::vector<unsigned char> data;
    EXPECT_FALSE(trace::readFile(kCache, 100, data));
    writeLog("/tmp/zamlog/KeyRead_1", nullptr, 0);
    EXPECT_FALSE(exists("/tmp/zamlog/KeyRead_1"));
  }
  PluginLibrary lib;
};

TEST_F(TraceDirTest, ProviderInformationCreatesAPrivateDirectory) {
  mode_t old = umask(0);
  providerInfo();
  umask(old);
  struct stat st;
  ASSERT_EQ(lstat(kDir, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(kCache, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TraceDirTest, WriteLogReplacesTheWholeFile) {
  trace::createDir();
  const std::string path = std::string(kDir) + "/sample";
  writeLog(path.c_str(), reinterpret_cast<const unsigned char*>("first, longer content"), 21);
  writeLog(path.c_str(), reinterpret_cast<const unsigned char*>("second"), 6);
  EXPECT_EQ(slurp(path.c_str()), "second");
  writeLog(path.c_str(), nullptr, 0);
  EXPECT_EQ(slurp(path.c_str()), "1111111111");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(TraceDirTest, MissingDirectoryMeansNoTrace) {
  writeLog("/tmp/zamlog/sample", reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_FALSE(exists(kDir));
  std::vector<unsigned char> data;
  EXPECT_FALSE(trace::readFile(kCache, 100, data));
}

TEST_F(TraceDirTest, LinkInPlaceOfTheDirectoryIsNotFollowed) {
  ASSERT_EQ(mkdir(kElsewhere, 0700), 0);
  const std::string planted = std::string(kElsewhere) + "/daxinfo";
  spit(planted.c_str(), "planted seal");
  ASSERT_EQ(symlink(kElsewhere, kDir), 0);

  providerInfo();  // must neither empty nor create through the link
  EXPECT_EQ(slurp(planted.c_str()), "planted seal");
  std::vector<unsigned char> data;
  EXPECT_FALSE(trace::readFile(kCache, 100, data));
  writeLog("/tmp/zamlog/KeyRead_1", nullptr, 0);
  EXPECT_FALSE(exists((std::string(kElsewhere) + "/KeyRead_1").c_str()));
}

TEST_F(TraceDirTest, LinkInPlaceOfATraceFileIsNotFollowed) {
  trace::createDir();
  const std::string victim = std::string(kElsewhere);
  spit(victim.c_str(), "precious");
  ASSERT_EQ(symlink(kElsewhere, kCache), 0);
  ASSERT_EQ(symlink(kElsewhere, "/tmp/zamlog/KeyRead_1"), 0);

  providerInfo();
  writeLog("/tmp/zamlog/KeyRead_1", reinterpret_cast<const unsigned char*>("trace"), 5);
  EXPECT_EQ(slurp(kElsewhere), "precious");
  std::vector<unsigned char> data;
  EXPECT_FALSE(trace::readFile(kCache, 100, data));
}

TEST_F(TraceDirTest, DirectoryOpenToOthersIsNotUsed) {
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  ASSERT_EQ(chmod(kDir, 0777), 0);
  spit(kCache, "planted seal");
  expectDirectoryIgnored();
}

// The traces show what the plug-in did and the certificates it handled, so
// a directory that anyone but us may read or enter is not used either.
TEST_F(TraceDirTest, DirectoryOthersMayReadOrEnterIsNotUsed) {
  for (mode_t mode : {0755, 0750, 0705, 0711, 0701, 0710, 0740, 0704}) {
    SCOPED_TRACE(mode);
    clean();
    ASSERT_EQ(mkdir(kDir, 0700), 0);
    ASSERT_EQ(chmod(kDir, mode), 0);
    spit(kCache, "planted seal");
    expectDirectoryIgnored();
  }
  clean();
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  writeLog("/tmp/zamlog/KeyRead_1", nullptr, 0);
  EXPECT_EQ(slurp("/tmp/zamlog/KeyRead_1"), "1111111111");
}

// What a trace holds is bounded; the seal cache is no trace and is kept whole.
TEST_F(TraceDirTest, LongTraceIsCutWithANote) {
  trace::createDir();
  std::string data(trace::kTraceMax * 3 + 7, 'x');
  for (size_t i = 0; i < data.size(); i += 97) data[i] = static_cast<char>('a' + i % 26);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  writeLog("/tmp/zamlog/getPublicStructFromCert_1", bytes, data.size());
  const std::string kept = slurp("/tmp/zamlog/getPublicStructFromCert_1");
  EXPECT_EQ(kept, data.substr(0, trace::kTraceMax) + "\n[trace cut: " + std::to_string(data.size()) +
                      " octets, the first " + std::to_string(trace::kTraceMax) + " kept]\n");
  // Exactly the bound is not cut; a shorter trace replaces the long one.
  writeLog("/tmp/zamlog/getPublicStructFromCert_1", bytes, trace::kTraceMax);
  EXPECT_EQ(slurp("/tmp/zamlog/getPublicStructFromCert_1"), data.substr(0, trace::kTraceMax));
  writeLog("/tmp/zamlog/getPublicStructFromCert_1", bytes, 5);
  EXPECT_EQ(slurp("/tmp/zamlog/getPublicStructFromCert_1"), data.substr(0, 5));

  writeLog(kCache, bytes, data.size());
  EXPECT_EQ(slurp(kCache), data);
}

// A trace that already holds what would be written is not written again
// (a rewrite on a disk-backed /tmp costs more than the verification itself).
TEST_F(TraceDirTest, UnchangedTraceIsNotWrittenAgain) {
  trace::createDir();
  const char path[] = "/tmp/zamlog/getsm3Digest_1";
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  auto mtime = [&] {
    struct stat st;
    EXPECT_EQ(stat(path, &st), 0);
    return st.st_mtime;
  };
  writeLog(path, reinterpret_cast<const unsigned char*>("same"), 4);
  ASSERT_EQ(utimensat(AT_FDCWD, path, old, 0), 0);
  writeLog(path, reinterpret_cast<const unsigned char*>("same"), 4);
  EXPECT_EQ(mtime(), 1000000000);
  writeLog(path, reinterpret_cast<const unsigned char*>("samf"), 4);
  EXPECT_NE(mtime(), 1000000000);
  EXPECT_EQ(slurp(path), "samf");

  writeLog(path, nullptr, 0);
  ASSERT_EQ(utimensat(AT_FDCWD, path, old, 0), 0);
  writeLog(path, nullptr, 0);
  EXPECT_EQ(mtime(), 1000000000);
  writeLog(path, reinterpret_cast<const unsigned char*>("1111111111 and more"), 19);
  EXPECT_EQ(slurp(path), "1111111111 and more");
}

TEST_F(TraceDirTest, DirectoryOfAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  ASSERT_EQ(mkdir(kDir, 0755), 0);
  spit(kCache, "planted seal");
  ASSERT_EQ(chown(kCache, 65534, 65534), 0);
  ASSERT_EQ(chown(kDir, 65534, 65534), 0);
  expectDirectoryIgnored();
}

// Without a reader the open of a FIFO for writing would wait for one; with a
// reader it would succeed and the trace would go to the other user. Either
// way the plug-in must go on at once with its normal result and write nothing.
TEST_F(TraceDirTest, FifoUnderATraceNameNeitherBlocksNorReceives) {
  const support::Bytes sig = support::sampleSignature();
  std::vector<std::string> paths = {kCache};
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
      if (trace::readFile(kCache, 1000, cache)) return 3;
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
TEST_F(TraceDirTest, HardLinkUnderATraceNameIsNotWrittenThrough) {
  ASSERT_EQ(mkdir(kDir, 0700), 0);
  ASSERT_EQ(mkdir(kElsewhere, 0700), 0);
  const std::string precious = std::string(kElsewhere) + "/precious";
  std::ofstream(precious, std::ios::binary) << "precious";
  ASSERT_EQ(link(precious.c_str(), kCache), 0);
  ASSERT_EQ(link(precious.c_str(), inDir("getPublicStructFromCert_1").c_str()), 0);
  providerInfo();
  EXPECT_EQ(verify(support::sampleSignature()), 0);
  EXPECT_EQ(slurp(precious.c_str()), "precious");
}

// A signed document may carry a certificate field of any size; what reaches
// the trace file is bounded, and the file says that it was cut.
TEST_F(TraceDirTest, HugeCertificateFieldIsCutInTheTrace) {
  trace::createDir();
  const auto& pki = support::pki();
  support::Bytes padded = pki.signerDer;  // octets after the certificate are not read
  padded.resize(pki.signerDer.size() + (4u << 20), 0x5A);
  support::Bytes junk(3u << 20, 0xA5);
  struct Case {
    const char* what;
    support::Bytes cert;
    int result;
  } cases[] = {{"certificate followed by 4 MiB", padded, 0}, {"3 MiB that are no certificate", junk, 4386}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testpki::SignatureSpec spec = support::signatureSpec();
    spec.cert = c.cert;
    EXPECT_EQ(verify(testpki::makeSignedSignature(spec, pki.signerKey.get())), c.result);
    const std::string kept = slurp(inDir("getPublicStructFromCert_1").c_str());
    ASSERT_GT(kept.size(), trace::kTraceMax);
    EXPECT_LT(kept.size(), trace::kTraceMax + 100);
    EXPECT_EQ(kept.substr(0, trace::kTraceMax), text(c.cert).substr(0, trace::kTraceMax));
    const std::string note = kept.substr(trace::kTraceMax);
    EXPECT_NE(note.find("cut"), std::string::npos) << note;
    EXPECT_NE(note.find(std::to_string(c.cert.size())), std::string::npos) << note;
  }
}

// An ordinary signature leaves the usual traces, and verifying it again
// writes none of them anew: they already hold what it would write.
TEST_F(TraceDirTest, OrdinarySignatureTracesAreWrittenOnce) {
  trace::createDir();
  const auto& pki = support::pki();
  const support::Bytes sig = support::sampleSignature();
  ASSERT_EQ(verify(sig), 0);
  const std::string digits = "1111111111";
  const std::string expected[] = {text(pki.signerDer), digits, text(testpki::publicPoint(pki.signerKey.get())),
                                  digits, digits, digits};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(slurp(inDir(kVerifyTraces[i]).c_str()), expected[i]) << kVerifyTraces[i];

  // Back-date every trace; a rewrite would move its time to now.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const char* t : kVerifyTraces) ASSERT_EQ(utimensat(AT_FDCWD, inDir(t).c_str(), old, 0), 0);
  ASSERT_EQ(verify(sig), 0);
  for (size_t i = 0; i < 6; ++i) {
    struct stat st;
    ASSERT_EQ(stat(inDir(kVerifyTraces[i]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << kVerifyTraces[i] << " written again";
    EXPECT_EQ(slurp(inDir(kVerifyTraces[i]).c_str()), expected[i]) << kVerifyTraces[i];
  }
}

}  // namespace

namespace {

// Open inotify queues of this process.
int inotifyQueues() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (readlink(link, target, sizeof target - 1) > 0 && std::string(target) == "anon_inode:inotify") ++n;
  }
  return n;
}

// Verifies until the process has traced for longer than it takes before it
// watches the directory (a second and some hundred traces).
void traceLongEnough(const std::function<int()>& verifyOnce) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  int calls = 0;
  while (calls < 100 || std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(verifyOnce(), 0);
    ++calls;
  }
}

// Verification remembers what its traces hold and writes nothing when they
// hold it already; what another process does to them meanwhile is seen: a
// trace changed, removed, or the whole directory made anew is written again
// by the next verification, as it would be without the memory. Both in a
// process that has just begun (the files looked at on each write) and in one
// that has traced long enough to watch the directory.
TEST_F(TraceDirTest, TracesChangedByOthersAreWrittenAgain) {
  const auto& pki = support::pki();
  const support::Bytes sig = support::sampleSignature();
  const std::string cert = inDir("getPublicStructFromCert_1"), digest = inDir("getsm3Digest_2");
  auto inChild = [](const std::function<void()>& f) {
    ASSERT_TRUE(finishesWithin(std::chrono::seconds(10), [&] {
      f();
      return 0;
    }));
  };
  for (bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "after tracing long enough to watch" : "early in the process");
    clean();
    trace::createDir();
    if (warm) traceLongEnough([&] { return verify(sig); });
    ASSERT_EQ(verify(sig), 0);
    ASSERT_EQ(slurp(cert.c_str()), text(pki.signerDer));

    inChild([&] { spit(cert.c_str(), "changed by another process"); });
    ASSERT_EQ(verify(sig), 0);
    EXPECT_EQ(slurp(cert.c_str()), text(pki.signerDer));

    inChild([&] { unlink(digest.c_str()); });
    ASSERT_EQ(verify(sig), 0);
    EXPECT_EQ(slurp(digest.c_str()), "1111111111");

    clean();
    trace::createDir();
    ASSERT_EQ(verify(sig), 0);
    for (const char* t : kVerifyTraces) EXPECT_TRUE(exists(inDir(t).c_str())) << t;
  }
}

// A watch costs milliseconds to take and to give back at exit, more than a
// short run spends in all: a process that checks a few documents takes none;
// one that goes on tracing does.
TEST_F(TraceDirTest, OnlyALongTracingProcessWatchesTheDirectory) {
  trace::createDir();
  const support::Bytes sig = support::sampleSignature();
  EXPECT_TRUE(finishesWithin(std::chrono::seconds(20), [&] {
    for (int i = 0; i < 20; ++i)
      if (verify(sig) != 0) return 1;
    if (inotifyQueues() != 0) return 2;
    traceLongEnough([&] { return verify(sig); });
    return inotifyQueues() == 1 ? 0 : 3;
  }));
}

}  // namespace
