// A stand-in server on 127.0.0.1 for the tests: it takes one connection at a
// time, reads the request (one read, or until `complete` says it is whole),
// keeps it and then does what the test asks: send a set reply, stay silent,
// close at once. The PIN service stand-in is one on port 9990 with a set
// reply; the service tests' remote seal servers are ones too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace support {

class LoopbackServer {
 public:
  // Called with the connection and the request; the connection is closed
  // when it returns.
  using Behaviour = std::function<void(int fd, const std::string& request)>;
  // Whether what has arrived is the whole request; unset: the first read is.
  using Complete = std::function<bool(const std::string& received)>;

  // `port` 0: one the system chooses (see port()).
  explicit LoopbackServer(Behaviour behaviour, int port = 0, Complete complete = {})
      : behaviour_(std::move(behaviour)), complete_(std::move(complete)) {
    start(port);
  }
  // Sends the set reply (nothing when it is empty) to every request.
  explicit LoopbackServer(std::string reply, int port = 0, Complete complete = {})
      : complete_(std::move(complete)), reply_(std::move(reply)) {
    start(port);
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool listening() const { return listening_; }
  unsigned short port() const { return port_; }
  void setReply(const std::string& r) {
    std::lock_guard<std::mutex> g(m_);
    reply_ = r;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  // The latest request; empty when none came.
  std::string request() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_.empty() ? std::string() : requests_.back();
  }

 private:
  void start(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 128) == 0;
    socklen_t len = sizeof a;
    if (listening_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    if (listening_) thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      do {
        pollfd q{c, POLLIN, 0};
        const ssize_t n = poll(&q, 1, 2000) > 0 ? recv(c, buf, sizeof buf, 0) : 0;
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      } while (complete_ && !complete_(request));
      std::string reply;
      {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(request);
        reply = reply_;
      }
      if (behaviour_) behaviour_(c, request);
      else if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  Behaviour behaviour_;
  Complete complete_;
  int fd_ = -1;
  bool listening_ = false;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::string reply_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The signing service's stand-in: a set reply on the service port.
class PinServer : public LoopbackServer {
 public:
  explicit PinServer(std::string reply, int port = 9990) : LoopbackServer(std::move(reply), port) {}
};

}  // namespace support
