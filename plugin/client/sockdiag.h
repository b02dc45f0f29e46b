// Which local user owns a TCP socket, asked of the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) for exactly one socket, so the cost does
// not grow with the number of sockets on the machine.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

namespace sockdiag {

enum class Result {
  Found,        // *owner is set
  NotFound,     // no such socket, or one without an owner (closed, TIME_WAIT)
  Unavailable,  // the kernel offers no socket diagnostics here
};

// A TCP endpoint: an IPv4 address, or an IPv6 one (IPv4-mapped included).
struct Endpoint {
  int family = AF_INET;  // AF_INET or AF_INET6
  unsigned char address[16] = {0};  // 4 or 16 bytes, network order
  uint16_t port = 0;                // host order
};

Endpoint ipv4(uint32_t addressHostOrder, uint16_t port);
Endpoint ipv6(const in6_addr& address, uint16_t port);

// Owner of the established connection whose own end is `self` and whose far
// end is `peer`. An IPv4 pair also finds an IPv6 socket speaking through
// IPv4-mapped addresses.
Result connectionOwner(const Endpoint& self, const Endpoint& peer, uid_t* owner);

// Owner of the socket that a connection to 127.0.0.1:port would reach now:
// the listener bound to that address, or else a wildcard one.
Result loopbackListenerOwner(uint16_t port, uid_t* owner);

// The same lookups read from the kernel's socket tables (/proc/net/tcp and
// tcp6), which cost time with the number of sockets on the machine. Used
// where the kernel offers no socket diagnostics (a kernel built without
// them, a user-mode emulator such as the arm64 test runs use).
namespace tables {
Result connectionOwner(const Endpoint& self, const Endpoint& peer, uid_t* owner);
Result loopbackListenerOwner(uint16_t port, uid_t* owner);
}  // namespace tables

// The same lookups over one kernel socket kept open, for a program that
// asks for every connection it takes (the functions above open and close
// their own). Not for use by several threads at once.
class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  Result connectionOwner(const Endpoint& self, const Endpoint& peer, uid_t* owner);
  Result loopbackListenerOwner(uint16_t port, uid_t* owner);

 private:
  int m_fd = -1;
  uint32_t m_seq = 0;
};

}  // namespace sockdiag
