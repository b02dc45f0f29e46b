// Load on the built signsvc: 10 000 requests, part of them from 50 clients at
// once and part connecting and closing without a request. Every request must
// get its reply, and the process must not grow with the number of
// connections (each closed socket is released).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <mutex>

#include "loopback_server.h"
#include "svcproc.h"

namespace {

constexpr int kClients = 50;
constexpr int kPerClient = 140;      // 7 000 requests from 50 clients at once
constexpr int kConnectOnly = 3000;   // connect and close without a request
const std::string kList = "seal-1;seal-2;seal-3";

int connectLoopback(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) close(s);
  return -1;
}

// One request; the reply up to the service's close, false if it never closed.
bool request(const std::string& msg, std::string* reply) {
  const int s = connectLoopback(9990);
  if (s < 0) return false;
  timeval tv{20, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
  reply->clear();
  char buf[2048];
  bool closed = false;
  for (;;) {
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n > 0) {
      reply->append(buf, static_cast<size_t>(n));
      continue;
    }
    closed = n == 0;
    break;
  }
  close(s);
  return closed;
}

// The remote seal server: answers every seal list query with kList. The
// envelope is a JSON object, whole once it ends with its closing brace.
class SealServer {
 public:
  uint16_t port() const { return m_server.port(); }
  int relays() const { return static_cast<int>(m_server.requests().size()); }

 private:
  support::LoopbackServer m_server{"{\"COM\":1,\"DATA\":\"" + kList + "\"}", 0,
                                    [](const std::string& got) { return !got.empty() && got.back() == '}'; }};
};

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
  }
  return out;
}

struct Round {
  int requests = 0;
  int failures = 0;
  double seconds = 0;
};

// kClients threads of requests (seal list queries and keep-alives, the first
// relayed, the second answered empty) while another thread connects and
// closes without sending.
Round run() {
  std::atomic<int> requests{0}, failures{0};
  std::mutex logMutex;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      std::string reply;
      for (int i = 0; i < kPerClient; ++i) {
        const bool list = (i + c) % 2 == 0;
        const bool closed = request(list ? "GetSealList?" : "ZAMKeepToken", &reply);
        ++requests;
        if (!closed || reply != (list ? kList : "")) {
          ++failures;
          std::lock_guard<std::mutex> lock(logMutex);
          if (failures <= 5)
            std::cerr << (list ? "seal list" : "keep") << (closed ? " closed" : " not closed") << ", reply '"
                      << reply << "'\n";
        }
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kConnectOnly; ++i) {
      const int s = connectLoopback(9990);
      if (s < 0) ++failures;
      else close(s);
      ++requests;
    }
  });
  for (auto& t : threads) t.join();
  Round r;
  r.requests = requests;
  r.failures = failures;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

TEST(Load, TenThousandRequestsAllAnsweredMemoryFlat) {
  svcproc::NetLib net(NETLIB_PATH);
  ASSERT_TRUE(net.ok());
  svcproc::Service service(SIGNSVC_PATH, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(service.waitListening(net));
  SealServer seal;
  const std::string token = "{\"TOKEN\":\"load\",\"SERVERIP\":\"127.0.0.1\",\"SERVERPORT\":\"" +
                            std::to_string(seal.port()) + "\"}";
  std::string reply;
  ASSERT_TRUE(request("ZAMSendToken?TOKEN=" + base64(token) + "&", &reply));

  // A first round settles the allocator and Qt's caches.
  const Round warm = run();
  ASSERT_EQ(warm.failures, 0);
  for (int i = 0; i < 200 && service.openFds() > 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long rssBefore = service.statusKb("VmRSS");
  const int fdsBefore = service.openFds();

  const Round r = run();
  // Connections closed by their clients may still wait in the service's
  // queue; let it catch up before looking.
  for (int i = 0; i < 200 && service.openFds() > fdsBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long rssAfter = service.statusKb("VmRSS");
  const int fdsAfter = service.openFds();
  EXPECT_EQ(r.requests, kClients * kPerClient + kConnectOnly);
  EXPECT_EQ(r.failures, 0);
  EXPECT_TRUE(service.running());
  std::cout << "signsvc load: " << r.requests << " requests (" << kClients * kPerClient << " from " << kClients
            << " clients at once, half relayed to the seal server; " << kConnectOnly
            << " connect-and-close) in " << r.seconds << " s = " << static_cast<long>(r.requests / r.seconds)
            << " requests/s; VmRSS " << rssBefore << " kB -> " << rssAfter << " kB; fds " << fdsBefore << " -> "
            << fdsAfter << std::endl;
  // The service is not dumpable: only root may look at its descriptors.
  if (fdsBefore == 0) std::cout << "signsvc load: descriptors not counted (run as root to count them)" << std::endl;
#ifndef SEAL_SANITIZED
  // The message list keeps at most its newest 10 000 lines (a few hundred
  // bytes each); a socket kept per connection would cost far more. (Under
  // AddressSanitizer freed memory stays in quarantine, so RSS tells nothing.)
  EXPECT_LT(rssAfter - rssBefore, 6 * 1024);
#endif
  EXPECT_LE(fdsAfter, fdsBefore + 2);
}

}  // namespace
