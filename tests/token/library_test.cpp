// 4377 from the entry points when the token library at its install path is
// missing or lacks a function, and the binding through the internal library.
//
// The install path is fixed, so each case runs in a fresh run of this test
// program with a mount namespace of its own, in which the library is hidden
// or replaced; the file itself is never touched. A fresh program is needed
// because a library once loaded stays loaded (RTLD_NODELETE).
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "oes_common.h"
#include "plugin_loader.h"
#include "sealconfig.h"
#include "token_env.h"
#include "ukoperator.h"

namespace {

using tokenenv::Bytes;

constexpr int kNoNamespace = -100000;
constexpr int kChildDied = -200000;  // the fresh run sent no code

enum class Library { Missing, LacksAFunction };

std::string parentDir(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The child's half, run before the tests when the program is started for it:
// load the plug-in from UKOP_CHILD_PLUGIN, call one entry point, send its code.
__attribute__((constructor)) void runChildCase() {
  const char* entry = getenv("UKOP_CHILD_ENTRY");
  const char* fdText = getenv("UKOP_CHILD_FD");
  const char* plugin = getenv("UKOP_CHILD_PLUGIN");
  if (entry == nullptr || fdText == nullptr || plugin == nullptr) return;
  int rc = kNoNamespace;
  if (void* lib = dlopen(plugin, RTLD_NOW | RTLD_LOCAL)) {
    int len = 0;
    const unsigned char id[] = {'S', '1'};
    if (strcmp(entry, "list") == 0) {
      if (auto fn = reinterpret_cast<decltype(&OES_GetSealList)>(dlsym(lib, "OES_GetSealList"))) rc = fn(nullptr, &len);
    } else if (auto fn = reinterpret_cast<decltype(&OES_GetSeal)>(dlsym(lib, "OES_GetSeal"))) {
      rc = fn(id, 2, nullptr, &len);
    }
  }
  ssize_t n = write(atoi(fdText), &rc, sizeof rc);
  _exit(n == sizeof rc ? 0 : 1);
}

bool privateMounts() {
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Runs `entry` ("list" or "seal") of the plug-in in a fresh run of this
// program that sees no token library, or the stub, at the install path.
// Returns the entry point's code, kNoNamespace when no private mount
// namespace could be made, or kChildDied. `scratch` is an empty directory for the plug-in.
int inChild(Library what, const char* entry, const std::string& scratch) {
  int fds[2];
  if (pipe(fds) != 0) return kNoNamespace;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string plugin = PLUGIN_PATH;
    bool ready = privateMounts();
    if (ready && what == Library::Missing) {
      // The plug-in stays reachable elsewhere; its folder is covered.
      ready = mount(parentDir(PLUGIN_PATH).c_str(), scratch.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              mount("tmpfs", parentDir(SEAL_SKF_PATH).c_str(), "tmpfs", 0, "mode=0755") == 0;
      plugin = scratch + std::string(PLUGIN_PATH).substr(parentDir(PLUGIN_PATH).size());
    } else if (ready) {
      ready = mount(SKF_STUB_PATH, SEAL_SKF_PATH, nullptr, MS_BIND, nullptr) == 0;
    }
    if (ready) {
      setenv("UKOP_CHILD_ENTRY", entry, 1);
      setenv("UKOP_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
      setenv("UKOP_CHILD_PLUGIN", plugin.c_str(), 1);
      execl("/proc/self/exe", "token_test", static_cast<char*>(nullptr));
    }
    int rc = kNoNamespace;
    ssize_t n = write(fds[1], &rc, sizeof rc);
    _exit(n == sizeof rc ? 0 : 1);
  }
  close(fds[1]);
  int rc = kNoNamespace;
  if (pid > 0 && read(fds[0], &rc, sizeof rc) != sizeof rc) rc = kChildDied;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return rc;
}

int sealList(const PluginLibrary& lib) {
  int len = 0;
  return OES_FN(lib, OES_GetSealList)(nullptr, &len);
}

class LibraryTest : public tokenenv::TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    addToken();
    putFile("PIC1", tokenenv::sealFile(tokenenv::makeSeal("S1", "A")));
    putFile("PIC3", tokenenv::sealFile({}));
  }
};

struct LibraryCase {
  const char* name;
  Library what;
};
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }


class LibraryMissingTest : public LibraryTest, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(LibraryMissingTest, EntryPointsReport4377) {
  const Library what = GetParam().what;
  const std::string scratch = dir + "/libs";
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  int rc = inChild(what, "list", scratch);
  if (rc == kNoNamespace) GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  EXPECT_EQ(rc, 4377);
  // Nothing cached: OES_GetSeal goes to the token library too.
  EXPECT_EQ(inChild(what, "seal", scratch), 4377);
  EXPECT_TRUE(calls().empty());
  // The library itself is untouched: this process still reads the token.
  PluginLibrary lib;
  EXPECT_EQ(sealList(lib), 0);
}

INSTANTIATE_TEST_SUITE_P(Token, LibraryMissingTest,
                         ::testing::Values(LibraryCase{"Missing", Library::Missing},
                                           LibraryCase{"LacksAFunction", Library::LacksAFunction}),
                         [](const ::testing::TestParamInfo<LibraryCase>& i) { return std::string(i.param.name); });

TEST(Binding, GetDLLHandleAndInitFunction) {
  ukOperator op;
  EXPECT_EQ(op.GetDLLHandle("/nonexistent/roda5.1.0.so"), nullptr);
  EXPECT_EQ(op.GetDLLHandle(nullptr), nullptr);
  EXPECT_FALSE(op.InitFunction(nullptr));

  void* stub = op.GetDLLHandle(SKF_STUB_PATH);
  ASSERT_NE(stub, nullptr) << dlerror();
  EXPECT_FALSE(op.InitFunction(stub));
  // A failed binding leaves nothing half-bound behind.
  unsigned long long len = 0;
  char msg[oes::kTokenMessageSize];
  EXPECT_EQ(op.KeyRead(nullptr, &len, msg), 1);
  op.FreeDllHandle(stub);

  void* real = op.GetDLLHandle();
  ASSERT_NE(real, nullptr) << dlerror();
  EXPECT_TRUE(op.InitFunction(real));
  op.FreeDllHandle(real);
  op.FreeDllHandle(nullptr);
}

}  // namespace
