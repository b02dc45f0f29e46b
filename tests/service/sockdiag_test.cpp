// The socket owner lookups against real sockets: our own, another user's
// (a child under uid 65534), and sockets that no longer have an owner.
#include "sockdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "foreign.h"

namespace {

struct Fd {
  int fd;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

sockaddr_in v4(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  return a;
}

uint16_t portOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(a).sin_port);
}

Fd listener(int family, const char* address, uint16_t port = 0, bool v6only = false) {
  Fd s(socket(family, SOCK_STREAM, 0));
  const int on = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a = v4(0, port);
    inet_pton(AF_INET, address, &a.sin_addr);
    rc = bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int only = v6only;
    setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a.sin6_addr);
    rc = bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(rc, 0) << address;
  EXPECT_EQ(listen(s.fd, 16), 0);
  return s;
}

// A connected pair: the client (of the given family) and the accepted end.
struct Pair {
  Fd client, server;
  uint16_t clientPort = 0;
};

Pair connectTo(int listenFd, int clientFamily) {
  Pair p;
  p.client = Fd(socket(clientFamily, SOCK_STREAM, 0));
  const uint16_t port = portOf(listenFd);
  int rc;
  if (clientFamily == AF_INET) {
    const sockaddr_in a = v4(INADDR_LOOPBACK, port);
    rc = connect(p.client.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    rc = connect(p.client.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  EXPECT_EQ(rc, 0);
  p.server = Fd(accept(listenFd, nullptr, nullptr));
  p.clientPort = portOf(p.client.fd);
  return p;
}

sockdiag::Result ownerOf(const Pair& p, uint16_t servicePort, uid_t* owner) {
  return sockdiag::connectionOwner(sockdiag::ipv4(INADDR_LOOPBACK, p.clientPort),
                                   sockdiag::ipv4(INADDR_LOOPBACK, servicePort), owner);
}

TEST(SockDiag, OwnConnectionFoundOverIpv4AndIpv4MappedIpv6) {
  Fd l = listener(AF_INET, "127.0.0.1");
  for (const int family : {AF_INET, AF_INET6}) {
    Pair p = connectTo(l.fd, family);
    uid_t owner = 12345;
    ASSERT_EQ(ownerOf(p, portOf(l.fd), &owner), sockdiag::Result::Found) << family;
    EXPECT_EQ(owner, geteuid());
    // Asked with the mapped form of the addresses, the answer is the same.
    in6_addr mapped{};
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped);
    owner = 12345;
    ASSERT_EQ(sockdiag::connectionOwner(sockdiag::ipv6(mapped, p.clientPort), sockdiag::ipv6(mapped, portOf(l.fd)),
                                        &owner),
              sockdiag::Result::Found);
    EXPECT_EQ(owner, geteuid());
  }
}

// Only the exact pair counts: the service's own end, another port, another
// address, or the pair turned round are not the client's socket.
TEST(SockDiag, OnlyTheExactPairIsFound) {
  Fd l = listener(AF_INET, "127.0.0.1");
  Pair p = connectTo(l.fd, AF_INET);
  const uint16_t service = portOf(l.fd);
  uid_t owner = 0;
  const auto ask = [&](uint32_t selfAddr, uint16_t selfPort, uint32_t peerAddr, uint16_t peerPort) {
    return sockdiag::connectionOwner(sockdiag::ipv4(selfAddr, selfPort), sockdiag::ipv4(peerAddr, peerPort), &owner);
  };
  const uint32_t lo = INADDR_LOOPBACK;
  EXPECT_EQ(ask(lo, p.clientPort, lo, service), sockdiag::Result::Found);
  EXPECT_EQ(ask(lo, static_cast<uint16_t>(p.clientPort + 1), lo, service), sockdiag::Result::NotFound);
  EXPECT_EQ(ask(lo, p.clientPort, lo, static_cast<uint16_t>(service + 1)), sockdiag::Result::NotFound);
  EXPECT_EQ(ask(lo + 1, p.clientPort, lo, service), sockdiag::Result::NotFound);
  // The service's own accepted socket is found as itself, never as the client.
  EXPECT_EQ(ask(lo, service, lo, p.clientPort), sockdiag::Result::Found);
  // No far end: the listener, which is no connection.
  EXPECT_EQ(ask(lo, service, 0, 0), sockdiag::Result::NotFound);
}

// A client that has closed its socket (or whose entry is only TIME_WAIT) has
// no owner any more.
TEST(SockDiag, ClosedClientHasNoOwner) {
  Fd l = listener(AF_INET, "127.0.0.1");
  Pair p = connectTo(l.fd, AF_INET);
  const uint16_t service = portOf(l.fd);
  close(p.client.fd);
  p.client.fd = -1;
  uid_t owner = 0;
  EXPECT_EQ(ownerOf(p, service, &owner), sockdiag::Result::NotFound);
  char b;
  EXPECT_EQ(recv(p.server.fd, &b, 1, 0), 0);
  close(p.server.fd);  // the client's side is in TIME_WAIT now
  p.server.fd = -1;
  EXPECT_EQ(ownerOf(p, service, &owner), sockdiag::Result::NotFound);
}

// The listener that a connection to 127.0.0.1:port reaches, in each way a
// program can listen there.
TEST(SockDiag, LoopbackListenerInEveryForm) {
  struct Case {
    int family;
    const char* address;
    bool v6only;
  };
  for (const Case& c : {Case{AF_INET, "127.0.0.1", false}, Case{AF_INET, "0.0.0.0", false},
                        Case{AF_INET6, "::", false}, Case{AF_INET6, "::ffff:127.0.0.1", false}}) {
    const uint16_t port = foreign::freePort();
    Fd l = listener(c.family, c.address, port, c.v6only);
    uid_t owner = 12345;
    ASSERT_EQ(sockdiag::loopbackListenerOwner(port, &owner), sockdiag::Result::Found) << c.address;
    EXPECT_EQ(owner, geteuid());
  }
  // An IPv6-only listener does not take IPv4 connections; nothing listens.
  const uint16_t port = foreign::freePort();
  {
    Fd l = listener(AF_INET6, "::", port, true);
    uid_t owner = 0;
    EXPECT_EQ(sockdiag::loopbackListenerOwner(port, &owner), sockdiag::Result::NotFound);
  }
  uid_t owner = 0;
  EXPECT_EQ(sockdiag::loopbackListenerOwner(port, &owner), sockdiag::Result::NotFound);
}

// Another user's sockets are found with their owner.
TEST(SockDiag, AnotherUsersListenerAndConnection) {
  if (!foreign::canSwitchUser()) GTEST_SKIP() << "needs root to run a process under another user id";
  const uint16_t port = foreign::freePort();
  foreign::Listener squatter(port);
  ASSERT_TRUE(squatter.listening());
  uid_t owner = 0;
  ASSERT_EQ(sockdiag::loopbackListenerOwner(port, &owner), sockdiag::Result::Found);
  EXPECT_EQ(owner, foreign::kOtherUser);
  // Our connection to it is ours.
  Fd c(socket(AF_INET, SOCK_STREAM, 0));
  const sockaddr_in a = v4(INADDR_LOOPBACK, port);
  ASSERT_EQ(connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(sockdiag::connectionOwner(sockdiag::ipv4(INADDR_LOOPBACK, portOf(c.fd)),
                                      sockdiag::ipv4(INADDR_LOOPBACK, port), &owner),
            sockdiag::Result::Found);
  EXPECT_EQ(owner, geteuid());
}

// The socket tables, read where the kernel has no socket diagnostics, give
// the same owners: connections over IPv4 and mapped IPv6, only the exact
// pair, the listener in each form a program can take, another user's.
TEST(SockDiag, SocketTablesGiveTheSameOwners) {
  Fd l = listener(AF_INET, "127.0.0.1");
  const uint16_t service = portOf(l.fd);
  for (const int family : {AF_INET, AF_INET6}) {
    Pair p = connectTo(l.fd, family);
    uid_t owner = 12345;
    ASSERT_EQ(sockdiag::tables::connectionOwner(sockdiag::ipv4(INADDR_LOOPBACK, p.clientPort),
                                                sockdiag::ipv4(INADDR_LOOPBACK, service), &owner),
              sockdiag::Result::Found)
        << family;
    EXPECT_EQ(owner, geteuid());
    EXPECT_EQ(sockdiag::tables::connectionOwner(sockdiag::ipv4(INADDR_LOOPBACK, p.clientPort),
                                                sockdiag::ipv4(INADDR_LOOPBACK, static_cast<uint16_t>(service + 1)),
                                                &owner),
              sockdiag::Result::NotFound);
    EXPECT_EQ(sockdiag::tables::connectionOwner(sockdiag::ipv4(INADDR_LOOPBACK, service),
                                                sockdiag::ipv4(0, 0), &owner),
              sockdiag::Result::NotFound)
        << "the listener is no connection";
  }
  for (const char* address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    const uint16_t port = foreign::freePort();
    Fd other = listener(std::strchr(address, ':') ? AF_INET6 : AF_INET, address, port);
    uid_t owner = 12345;
    ASSERT_EQ(sockdiag::tables::loopbackListenerOwner(port, &owner), sockdiag::Result::Found) << address;
    EXPECT_EQ(owner, geteuid());
  }
  uid_t owner = 0;
  EXPECT_EQ(sockdiag::tables::loopbackListenerOwner(foreign::freePort(), &owner), sockdiag::Result::NotFound);
  if (foreign::canSwitchUser()) {
    const uint16_t port = foreign::freePort();
    foreign::Listener squatter(port);
    ASSERT_TRUE(squatter.listening());
    ASSERT_EQ(sockdiag::tables::loopbackListenerOwner(port, &owner), sockdiag::Result::Found);
    EXPECT_EQ(owner, foreign::kOtherUser);
  }
}

}  // namespace
