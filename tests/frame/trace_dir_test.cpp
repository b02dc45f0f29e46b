// The trace directory is shared by every user of the machine: it is used only
// when it is ours, a real directory and closed to others, and nothing in it is
// opened through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "plugin_loader.h"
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

}  // namespace
