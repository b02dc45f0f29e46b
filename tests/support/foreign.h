// Another local user as an attacker: a child process switched to uid 65534
// that holds a listening socket on 127.0.0.1 and answers every connection
// with a set reply (or none), reporting each connection to the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace foreign {

constexpr uid_t kOtherUser = 65534;

// Switching to another user needs root.
inline bool canSwitchUser() { return geteuid() == 0; }

class Listener {
 public:
  explicit Listener(uint16_t port, std::string reply = std::string()) : m_reply(std::move(reply)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    signal(SIGCHLD, SIG_DFL);  // an inherited "ignore" would reap it unseen
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      serve(fds[1], port);  // never returns
    }
    close(fds[1]);
    m_events = fds[0];
    if (m_pid < 0) return;
    // The first byte says whether it listens.
    pollfd p{m_events, POLLIN, 0};
    char c = 0;
    m_listening = poll(&p, 1, 10000) == 1 && read(m_events, &c, 1) == 1 && c == 'L';
  }
  ~Listener() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_events >= 0) close(m_events);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return m_listening; }
  // Connections accepted so far.
  int connections() {
    char buf[256];
    for (;;) {
      pollfd p{m_events, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      const ssize_t n = read(m_events, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) m_connections += buf[i] == 'C';
    }
    return m_connections;
  }

 private:
  // In the child: only system calls from here on.
  [[noreturn]] void serve(int events, uint16_t port) {
    if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
      (void)!write(events, "E", 1);
      _exit(1);
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
      (void)!write(events, "E", 1);
      _exit(1);
    }
    (void)!write(events, "L", 1);
    for (;;) {
      const int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      (void)!write(events, "C", 1);
      char buf[1024];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 2000) == 1) (void)!recv(c, buf, sizeof buf, 0);
      if (!m_reply.empty()) (void)!send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  std::string m_reply;
  pid_t m_pid = -1;
  int m_events = -1;
  bool m_listening = false;
  int m_connections = 0;
};

// A free port on 127.0.0.1 (free when asked; good enough for a test).
inline uint16_t freePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

}  // namespace foreign
