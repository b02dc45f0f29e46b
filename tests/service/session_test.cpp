// One service per user and session, with the built signsvc under a real X
// server: a second start shows the running one's window and ends; the
// program's own options.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "svcproc.h"

namespace {

const char kWindowTitle[] = "同步签章服务程序";

std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

std::string visibleWindow(const char* title) {
  int status = 0;
  std::string id = run(std::string("xdotool search --onlyvisible --name '^") + title + "$' 2>/dev/null", &status);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The session's lock in a runtime folder: named after the display.
std::string lockPath(const std::string& runtime) {
  std::string display = std::getenv("DISPLAY");
  for (char& c : display)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  return runtime + "/signsvc-" + display + ".lock";
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_TRUE(net.ok());
    char tmpl[] = "/tmp/session-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);  // made 0700, as the user's runtime folder is
    runtime = tmpl;
    env = {"XDG_RUNTIME_DIR=" + runtime};
  }
  void TearDown() override { std::filesystem::remove_all(runtime); }
  std::string runtime;
  std::vector<std::string> env;
  svcproc::NetLib net{NETLIB_PATH};
};

TEST_F(Session, SecondStartShowsTheRunningServiceAndEnds) {
  svcproc::Service first(SIGNSVC_PATH, env);
  ASSERT_TRUE(first.waitListening(net));
  EXPECT_TRUE(std::filesystem::exists(lockPath(runtime)));
  EXPECT_EQ(visibleWindow(kWindowTitle), "") << "hidden behind the tray after its first second";

  svcproc::Service second(SIGNSVC_PATH, env);
  EXPECT_EQ(second.waitExit(10000), 0);
  std::string window;
  for (int i = 0; i < 100 && (window = visibleWindow(kWindowTitle)).empty(); ++i) usleep(50000);
  ASSERT_NE(window, "") << "the running service shows its window";
  EXPECT_TRUE(first.running());
  int rc = -1;
  net.send("ZAMKeepToken", &rc);
  EXPECT_EQ(rc, 0) << "the first one still serves";

  // Its window carries the application icon.
  int status = -1;
  const std::string icon = run("xprop -id " + window + " _NET_WM_ICON 2>&1 | head -c 200", &status);
  EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL)"), std::string::npos) << icon;

  // Once it has gone (killed: its socket file stays behind, stale), a start
  // serves again.
  kill(first.pid(), SIGTERM);
  first.waitExit(10000);
  ASSERT_FALSE(first.running());
  svcproc::Service third(SIGNSVC_PATH, env);
  EXPECT_TRUE(third.waitListening(net));
}

// The session held by a service that does not answer (here: the lock alone):
// the start says so and fails instead of adding a second service.
TEST_F(Session, HeldButSilentSessionIsReported) {
  const std::string lock = lockPath(runtime);
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0) << lock;
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  int status = -1;
  const std::string out = run("XDG_RUNTIME_DIR='" + runtime + "' '" SIGNSVC_PATH "' 2>&1", &status);
  close(fd);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("does not answer"), std::string::npos) << out;
}

// A runtime folder that others may enter (here /tmp) could hold another
// user's socket or lock: it is not used, the service says so and serves.
TEST_F(Session, SharedRuntimeFolderIsNotTrusted) {
  int status = -1;
  const std::string out = run("XDG_RUNTIME_DIR=/tmp timeout 4 '" SIGNSVC_PATH "' 2>&1", &status);
  EXPECT_EQ(status, 124) << "it ran until stopped: " << out;
  EXPECT_NE(out.find("/tmp is not a private folder of this user; a second start will not be noticed"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(lockPath("/tmp")));
}

// The program's options, with or without a display.
TEST(Options, HelpVersionAndUnknownOptions) {
  const struct {
    const char* args;
    bool withDisplay;
    int status;
    const char* says;
  } cases[] = {
      {"--version", false, 0, "signsvc 1.0.0"},
      {"-v", true, 0, "signsvc 1.0.0"},
      {"--help", false, 0, "Usage: "},
      {"-h", true, 0, "--version"},
      {"--bogus", true, 2, "signsvc: Unknown option 'bogus'"},
      {"--bogus", false, 2, "Try 'signsvc --help'"},
      {"extra", true, 2, "Unexpected argument 'extra'"},
      {"extra --help", true, 2, "Unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const std::string cmd = std::string(c.withDisplay ? "" : "env -u DISPLAY -u WAYLAND_DISPLAY ") +
                            "'" SIGNSVC_PATH "' " + c.args + " 2>&1";
    const std::string out = run(cmd, &status);
    EXPECT_EQ(status, c.status) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
}

}  // namespace
