// SendAndReceive against a stand-in service on 127.0.0.1:9990, through the
// built network library loaded by path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "loopback.h"
#include "loopback_server.h"

namespace {

constexpr size_t kPinBuffer = 50;  // what OES_Sign passes

// Taking the array by reference keeps sizeof buf at the full 50, and strnlen stops there even if
// no NUL was written. The string alone can't tell a refused reply from no reply, since both read
// as empty, so the return value goes out through answered.
std::string ask(char (&buf)[kPinBuffer], bool* answered = nullptr) {
  const bool a = SendAndReceive("InputPINDlg", buf, sizeof buf);
  if (answered) *answered = a;
  return std::string(buf, strnlen(buf, sizeof buf));
}

TEST(Loopback, RepliesThatFitArriveUnchanged) {
  // The 49-character reply is the longest that fits: with its NUL at index 49 it fills all 50
  // bytes.
  for (const std::string& reply : {std::string("USERCANCELED"), std::string("12345"), std::string(49, 'p'),
                                   std::string("中文密码ab")}) {
    support::PinServer server(reply);
    ASSERT_TRUE(server.listening());
    char buf[kPinBuffer] = {0};
    bool answered = false;
    EXPECT_EQ(ask(buf, &answered), reply);
    EXPECT_TRUE(answered);
    EXPECT_EQ(buf[reply.size()], '\0');
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "InputPINDlg");
  }
}

TEST(Loopback, RepliesThatDoNotFitAreRefusedWhole) {
  // 50 is the shortest length refused, because it leaves no room for the NUL.
  for (size_t n : {size_t{50}, size_t{51}, size_t{1023}, size_t{3000}}) {
    support::PinServer server(std::string(n, 'x'));
    ASSERT_TRUE(server.listening());
    // Eight guard bytes follow the capacity. The call must therefore be given kPinBuffer, not
    // sizeof buf, which is 58 here.
    char buf[kPinBuffer + 8];
    std::memset(buf, 0, kPinBuffer);
    std::memset(buf + kPinBuffer, 0x5A, 8);
    EXPECT_TRUE(SendAndReceive("InputPINDlg", buf, kPinBuffer)) << "an answer, if unusable";
    EXPECT_EQ(std::string(buf, strnlen(buf, kPinBuffer)), "") << n;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[kPinBuffer + i], 0x5A) << "written past the capacity";
  }
}

TEST(Loopback, ServerClosingWithoutReplyLeavesBufferAsGiven) {
  support::PinServer server("");
  ASSERT_TRUE(server.listening());
  char buf[kPinBuffer] = {0};
  // Starts as true so that the check below proves the call returned false.
  bool answered = true;
  EXPECT_EQ(ask(buf, &answered), "");
  EXPECT_FALSE(answered);
  EXPECT_EQ(server.requests().size(), 1u);
}

// Needs port 9990 free, so no PinServer may be alive here.
TEST(Loopback, NoServiceReturnsAtOnce) {
  char buf[kPinBuffer] = {0};
  const auto start = std::chrono::steady_clock::now();
  bool answered = true;
  EXPECT_EQ(ask(buf, &answered), "");
  EXPECT_FALSE(answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Loopback, MissingOrUnsuitableLibraryLeavesBufferAsGiven) {
  // With a service listening, a false result below must come from the library path, and the empty
  // request list shows that nothing was sent.
  support::PinServer server("12345");
  ASSERT_TRUE(server.listening());
  for (const char* lib : {"/nonexistent/libZAMNetWork.so.1.0.0", PLUGIN_PATH}) {
    char buf[kPinBuffer] = {0};
    EXPECT_FALSE(SendAndReceiveVia(lib, "InputPINDlg", buf, sizeof buf)) << lib;
    EXPECT_EQ(buf[0], '\0') << lib;
  }
  EXPECT_TRUE(server.requests().empty());
  char tiny[1] = {0};
  EXPECT_FALSE(SendAndReceive("InputPINDlg", tiny, 0));  // no room at all: nothing written, nothing sent
  EXPECT_EQ(tiny[0], '\0');
}

}  // namespace
