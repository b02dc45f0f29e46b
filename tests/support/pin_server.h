// A stand-in for the signing service on 127.0.0.1:9990: it answers every
// request with a set reply (or closes without one) and keeps the requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sealtest {

// Serves canned replies on loopback from a background thread, one connection at a time: wait,
// accept, a single read, record, answer, close. The thread starts only when bind and listen both
// succeed, so a test checks listening() before relying on the replies. The test and serving
// threads share reply_ and requests_ under the mutex, while the atomic stop flag ends the loop at
// destruction.
class PinServer {
 public:
  explicit PinServer(std::string reply, int port = 9990) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~PinServer() {
    stop_ = true;
    // An idle loop sees stop_ within about 50 ms; a connection in progress is finished first. The
    // socket closes after the join because serve() still polls it.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  PinServer(const PinServer&) = delete;
  PinServer& operator=(const PinServer&) = delete;

  bool listening() const { return listening_; }
  void setReply(const std::string& r) {
    std::lock_guard<std::mutex> g(m_);
    reply_ = r;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The request is short and sent in one piece; the client then waits.
      char buf[2048];
      pollfd q{c, POLLIN, 0};
      ssize_t n = poll(&q, 1, 2000) > 0 ? recv(c, buf, sizeof buf, 0) : 0;
      std::string reply;
      {
        std::lock_guard<std::mutex> g(m_);
        // A client that sends nothing within two seconds is still recorded, as an empty string.
        requests_.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
        reply = reply_;
      }
      // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE.
      if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace sealtest
