// The network library through its exported names, against loopback servers
// run by the test.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_server.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

using SendAndRecvFn = int (*)(const char*, char*);
using SendAndRecvExFn = int (*)(const char*, int, const char*, char*);

// Loads the library at run time and looks both functions up by exported name, so a renamed or
// hidden export shows up as a null pointer that SetUp reports. The handle stays open as long as
// the struct lives, since the pointers are of no use after dlclose.
struct NetLib {
  void* handle = nullptr;
  SendAndRecvFn send = nullptr;
  SendAndRecvExFn sendEx = nullptr;
  NetLib() {
    handle = dlopen(NETLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    // Going on would pass a null handle to dlsym, which glibc takes as a search of the whole
    // process. Stopping here also leaves the dlopen message in place for the dlerror call in
    // SetUp.
    if (handle == nullptr) return;
    send = reinterpret_cast<SendAndRecvFn>(dlsym(handle, "SendAndRecv"));
    sendEx = reinterpret_cast<SendAndRecvExFn>(dlsym(handle, "SendAndRecvEx"));
  }
  ~NetLib() {
    if (handle != nullptr) dlclose(handle);
  }
};

// Loopback servers that do what the test asks: reply, keep silent for a
// while, close at once.
using Server = support::LoopbackServer;

// The text is captured by value because the handler runs after this function has returned.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process.
auto reply(const std::string& text) {
  return [text](int fd, const std::string&) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
}
// Says nothing and waits until the client gives up and closes.
void silentUntilClientCloses(int fd, const std::string&) {
  char c;
  // recv gives 0 when the client closes and -1 on an error, and either ends the loop. Returning
  // sooner would look like a closing peer instead of a silent one.
  while (recv(fd, &c, 1, 0) > 0) {
  }
}
void closeAtOnce(int, const std::string&) {}

class NetLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_NE(lib.send, nullptr);
    ASSERT_NE(lib.sendEx, nullptr);
    // The filler makes writes by the library visible, and the final zero keeps outText inside the
    // array even if the library wrote nothing.
    memset(out, 'x', sizeof out);
    out[sizeof out - 1] = '\0';
  }
  std::string outText() const { return std::string(out); }
  bool outUntouched() const {
    // The last byte is left out because SetUp made it a terminator, not filler.
    for (size_t i = 0; i + 1 < sizeof out; ++i)
      if (out[i] != 'x') return false;
    return true;
  }

  NetLib lib;
  char out[2048];
};

TEST_F(NetLibTest, ExchangesOneRequestAndReply) {
  Server server(reply("the reply"));
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port(), "the request", out), 0);
  EXPECT_EQ(outText(), "the reply");
  EXPECT_EQ(server.request(), "the request");  // bare bytes, no terminator
}

TEST_F(NetLibTest, SendAndRecvTalksToTheServicePort) {
  Server server(reply("12345"), 9990);
  ASSERT_TRUE(server.listening()) << "port 9990 is taken";
  EXPECT_EQ(lib.send("InputPINDlg", out), 0);
  EXPECT_EQ(outText(), "12345");
  EXPECT_EQ(server.request(), "InputPINDlg");
}

TEST_F(NetLibTest, ServiceNotRunningGivesThreeAndLeavesOutAlone) {
  EXPECT_EQ(lib.send("InputPINDlg", out), 3);
  EXPECT_TRUE(outUntouched());
}

TEST_F(NetLibTest, ReplyIsCutAt1023Bytes) {
  // 1500 bytes still fit in the 2048 of out, so a missing cut would show as a longer text rather
  // than overrun the buffer.
  Server server(reply(std::string(1500, 'r')));
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port(), "q", out), 0);
  EXPECT_EQ(outText(), std::string(1023, 'r'));
}

TEST_F(NetLibTest, ReplyStopsAtZeroByte) {
  // The length 5 is needed: built from the literal alone, the string would end after "ab" and the
  // server would send no zero byte.
  Server server(reply(std::string("ab\0cd", 5)));
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port(), "q", out), 0);
  EXPECT_EQ(outText(), "ab");
}

TEST_F(NetLibTest, PeerClosingWithoutReply) {
  {
    Server server(closeAtOnce, 9990);
    ASSERT_TRUE(server.listening());
    // SendAndRecv reports success but writes nothing, whereas SendAndRecvEx below ends the string
    // at its first byte. The order matters, as the second call changes the filler that this check
    // relies on.
    EXPECT_EQ(lib.send("InputPINDlg", out), 0);
    EXPECT_TRUE(outUntouched());
  }
  Server server(closeAtOnce);
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port(), "q", out), 0);
  EXPECT_EQ(outText(), "");  // the empty string is written
}

TEST_F(NetLibTest, OnlyTheLow16BitsOfThePortCount) {
  Server server(reply("low bits"));
  ASSERT_TRUE(server.listening());
  // With port 40000 the argument is 236608; taking off 3 * 65536 = 196608 leaves 40000 again.
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port() + 65536 * 3, "q", out), 0);
  EXPECT_EQ(outText(), "low bits");
}

TEST_F(NetLibTest, AddressMustBeDottedIPv4) {
  for (const char* ip : {"localhost", "http://127.0.0.1:80/", "::1", "127.0.0", "", "127.0.0.1 "}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(lib.sendEx(ip, 80, "q", out), 2);
    EXPECT_TRUE(outUntouched());
  }
  EXPECT_EQ(lib.sendEx(nullptr, 80, "q", out), 2);
}

TEST_F(NetLibTest, RefusedConnectionGivesThree) {
  EXPECT_EQ(lib.sendEx("127.0.0.1", 0, "q", out), 3);
  // A port nobody listens on: bind one, learn its number, close it.
  unsigned short freePort;
  {
    // The inner block ends the probe's life before the connection attempt, so only its number is
    // left.
    Server probe(closeAtOnce);
    freePort = probe.port();
  }
  EXPECT_EQ(lib.sendEx("127.0.0.1", freePort, "q", out), 3);
  EXPECT_TRUE(outUntouched());
}

TEST_F(NetLibTest, MissingRequestGivesFour) {
  Server server(closeAtOnce);
  ASSERT_TRUE(server.listening());
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port(), nullptr, out), 4);
  EXPECT_TRUE(outUntouched());
}

TEST_F(NetLibTest, NoSocketGivesOne) {
  // In a child whose descriptor limit leaves no room for a socket.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The library was loaded before the fork, so the child needs no descriptor to reach it. Results
  // travel through the exit status, with one decimal digit for each function: 1 and 1 give 11.
  // _exit leaves without running the parent's cleanup a second time.
  if (pid == 0) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    char buf[1024];
    int a = lib.send("InputPINDlg", buf);
    int b = lib.sendEx("127.0.0.1", 9, "q", buf);
    _exit(a * 10 + b);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 11);
}

// A signal that wakes the waiting thread (a child ending, a timer) must not
// cost the reply.
void noteSignal(int) {}

TEST_F(NetLibTest, SignalDuringTheWaitDoesNotLoseTheReply) {
  struct sigaction action {};
  action.sa_handler = noteSignal;  // no SA_RESTART: the wait is interrupted
  struct sigaction saved {};
  // The handler must be in place before the poking thread starts, because SIGUSR1 by default ends
  // the process.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  Server server([](int fd, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    send(fd, "late reply", 10, MSG_NOSIGNAL);
  });
  ASSERT_TRUE(server.listening());
  pthread_t caller = pthread_self();
  std::thread poke([caller] {
    // The signals come at about 150, 300 and 450 ms, all ahead of the reply at 600 ms.
    // pthread_kill aims them at the thread inside sendEx, not at the server's.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      pthread_kill(caller, SIGUSR1);
    }
  });
  EXPECT_EQ(lib.sendEx("127.0.0.1", server.port(), "q", out), 0);
  poke.join();
  EXPECT_EQ(outText(), "late reply");
  sigaction(SIGUSR1, &saved, nullptr);
}

// The one slow test: both functions wait the full 20 seconds for a silent
// peer, side by side.
TEST_F(NetLibTest, SilentPeerHitsTheTwentySecondLimit) {
  Server service(silentUntilClientCloses, 9990);
  Server remote(silentUntilClientCloses);
  ASSERT_TRUE(service.listening());
  ASSERT_TRUE(remote.listening());
  char exOut[1024];
  memset(exOut, 'x', sizeof exOut);
  int exResult = -1;
  auto start = std::chrono::steady_clock::now();
  std::thread ex([&] { exResult = lib.sendEx("127.0.0.1", remote.port(), "q", exOut); });
  int result = lib.send("InputPINDlg", out);
  ex.join();
  // Taken after the join, this covers the slower of the two calls. Waiting in parallel gives about
  // 20 seconds; one after the other would give 40 and break the upper bound.
  auto waited = std::chrono::steady_clock::now() - start;
  // The two functions report a timeout differently: SendAndRecv still returns 0 and leaves the
  // buffer alone, SendAndRecvEx returns 5.
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(outUntouched());
  EXPECT_EQ(exResult, 5);
  EXPECT_EQ(exOut[0], 'x');
  EXPECT_GE(waited, std::chrono::seconds(19));
  EXPECT_LT(waited, std::chrono::seconds(25));
}

}  // namespace
