// The built signsvc under a real X server (xvfb-run), its PIN dialog answered
// with xdotool as a person would, the reply checked through the network
// library's SendAndRecv, as the seal plug-in receives it.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "svcproc.h"

namespace {

// Runs the answer-pin script; its exit status. The PIN goes to it through
// the environment, never on a command line (the shell's included).
// `action` as answer-pin takes it: "type", "cancel" or "type-cancel".
int answerPin(const std::string& pin, const char* action = "type") {
  setenv("SEAL_PIN", pin.c_str(), 1);
  const std::string cmd = std::string("SEAL_PIN_ACTION=") + action + " '" ANSWER_PIN "' 20";
  int rc = std::system(cmd.c_str());
  unsetenv("SEAL_PIN");
  return rc;
}

int visibleWindows(const char* title) {
  const std::string cmd = std::string("xdotool search --onlyvisible --name '^") + title + "$' 2>/dev/null | wc -l";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int n = -1;
  if (fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

// Where `text` lies in the readable memory of process `pid`, as Latin-1 bytes
// or as the UTF-16 of a QString; -1 when the memory cannot be read.
int copiesInMemory(pid_t pid, const std::string& text) {
  std::string utf16;
  for (char c : text) utf16 += std::string{c, '\0'};
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  if (!maps || !mem) return -1;
  int found = 0;
  bool readSome = false;
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.empty() || perms[0] != 'r' || line.find("[vvar") != std::string::npos) continue;
    const unsigned long long from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const unsigned long long to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    // Far larger than the program's memory: a sanitizer's shadow.
    if (to - from > (1ull << 32)) continue;
    std::string bytes(static_cast<size_t>(to - from), '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(from));
    if (!mem.read(&bytes[0], static_cast<std::streamsize>(bytes.size()))) continue;
    readSome = true;
    for (const std::string& needle : {text, utf16})
      for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++found;
  }
  return readSome ? found : -1;
}

const char kPinTitle[] = "请输入USBKEY的PIN码";
const char kWindowTitle[] = "同步签章服务程序";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_TRUE(net.ok());
    ASSERT_TRUE(service.waitListening(net));
  }
  // The PIN request on a thread of its own, as the plug-in sends it, while
  // answer-pin runs and ends on this one.
  std::future<std::string> askPin() {
    return std::async(std::launch::async, [this] { return net.send("InputPINDlg"); });
  }
  svcproc::NetLib net{NETLIB_PATH};
  svcproc::Service service{SIGNSVC_PATH, {}};
};

TEST_F(EndToEnd, WindowHidesAfterStartAndServes) {
  EXPECT_EQ(visibleWindows(kWindowTitle), 0);
  int rc = -1;
  EXPECT_EQ(net.send("hello", &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(service.running());
}

TEST_F(EndToEnd, PinTypedIntoDialogIsTheReply) {
  auto reply = askPin();
  EXPECT_EQ(answerPin("e2e-1234"), 0);
  EXPECT_EQ(reply.get(), "e2e-1234");
  // The window came up with the dialog and went away with it.
  EXPECT_EQ(visibleWindows(kPinTitle), 0);
  EXPECT_TRUE(service.running());
}

// Once the reply is out, no copy of what was typed is left in the service:
// neither the text the dialog gave nor the bytes written, also when the user
// typed the PIN and then cancelled.
TEST_F(EndToEnd, NoCopyOfThePinOutlivesTheReply) {
  const struct {
    const char* action;
    const char* pin;
    const char* reply;
  } cases[] = {{"type", "Zq7wX9pLm3", "Zq7wX9pLm3"}, {"type-cancel", "Hv4kR8tNc2", "USERCANCELED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto reply = askPin();
    EXPECT_EQ(answerPin(c.pin, c.action), 0);
    EXPECT_EQ(reply.get(), c.reply);
    const int copies = copiesInMemory(service.pid(), c.pin);
    if (copies < 0) GTEST_SKIP() << "the service's memory cannot be read here";
    EXPECT_EQ(copies, 0);
  }
}

TEST_F(EndToEnd, CancelledDialog) {
  auto reply = askPin();
  EXPECT_EQ(answerPin("", "cancel"), 0);
  EXPECT_EQ(reply.get(), "USERCANCELED");
}

// Two dialogs at once: both answered, each reply to its own client, and the
// program still runs and serves when the last dialog has closed.
TEST_F(EndToEnd, OverlappingDialogsBothAnswered) {
  auto first = askPin();
  for (int i = 0; i < 100 && visibleWindows(kPinTitle) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto second = askPin();
  for (int i = 0; i < 100 && visibleWindows(kPinTitle) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(visibleWindows(kPinTitle), 2);
  EXPECT_EQ(answerPin("pinA1"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(answerPin("pinB2"), 0);
  const std::set<std::string> replies{first.get(), second.get()};
  EXPECT_EQ(replies, (std::set<std::string>{"pinA1", "pinB2"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(service.running());
  int rc = -1;
  net.send("ZAMKeepToken", &rc);
  EXPECT_EQ(rc, 0);
}

// No core dump of the service and no reading of its memory by the user's
// other programs: the kernel then gives its /proc files to root instead of
// to the user it runs as. Run as uid 65534 when the test runs as root, who
// owns the files either way.
TEST(ServiceProcess, IsNotDumpable) {
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(127);
    char platform[] = "QT_QPA_PLATFORM=offscreen";
    char* const argv[] = {const_cast<char*>(SIGNSVC_PATH), nullptr};
    char* const envp[] = {platform, nullptr};
    execve(SIGNSVC_PATH, argv, envp);
    _exit(127);
  }
  // Past the start of main once its first tick has listened, or it ended.
  svcproc::NetLib net{NETLIB_PATH};
  int rc = -1, status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 100 && rc != 0 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    net.send("ZAMKeepToken", &rc);
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 127)
    GTEST_SKIP() << "uid " << user << " cannot run " << SIGNSVC_PATH;
  struct stat st {};
  const int statRc = stat(("/proc/" + std::to_string(pid) + "/fd").c_str(), &st);
  kill(pid, SIGTERM);
  if (ended != pid) waitpid(pid, nullptr, 0);
  ASSERT_EQ(rc, 0) << "the service did not start";
  ASSERT_EQ(statRc, 0);
  EXPECT_NE(st.st_uid, user);
}

}  // namespace
