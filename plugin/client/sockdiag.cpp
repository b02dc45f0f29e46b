#include "sockdiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace sockdiag {
namespace {

// The kernel gives the loopback device this index in every network namespace.
constexpr uint32_t kLoopbackIndex = 1;

// An IPv4-mapped IPv6 endpoint as the IPv4 one it stands for.
Endpoint plain(const Endpoint& e) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (e.family != AF_INET6 || std::memcmp(e.address, kMapped, sizeof kMapped) != 0) return e;
  Endpoint v4;
  v4.family = AF_INET;
  std::memcpy(v4.address, e.address + 12, 4);
  v4.port = e.port;
  return v4;
}

size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  const Endpoint x = plain(a), y = plain(b);
  return x.family == y.family && x.port == y.port && std::memcmp(x.address, y.address, addressSize(x.family)) == 0;
}

Endpoint fromReply(int family, const __be32* address, __be16 port) {
  Endpoint e;
  e.family = family;
  std::memcpy(e.address, address, addressSize(family));
  e.port = ntohs(port);
  return e;
}

int openChannel() {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // The kernel answers at once; the limit only guards against the unforeseen.
  const timeval limit{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One request for one socket (no dump): the kernel looks the socket up by its
// address pair as it would for an arriving packet and answers with that one
// socket or an error. Answers to earlier requests on the socket (one that
// timed out) are skipped by their sequence number.
Result queryOne(int fd, uint32_t seq, const inet_diag_req_v2& request, inet_diag_msg* reply) {
  if (fd < 0) return Result::Unavailable;
  const uint32_t kSeq = seq;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = kSeq;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return Result::Unavailable;

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Result::Unavailable;
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Result::Unavailable;
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // No such socket; anything else means the family cannot answer.
        return error == ENOENT ? Result::NotFound : Result::Unavailable;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Result::Unavailable;
      std::memcpy(reply, NLMSG_DATA(h), sizeof *reply);
      return Result::Found;
    }
  }
}

inet_diag_req_v2 requestFor(const Endpoint& self, const Endpoint& peer) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<__u8>(self.family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(self.port);
  r.id.idiag_dport = htons(peer.port);
  std::memcpy(r.id.idiag_src, self.address, addressSize(self.family));
  std::memcpy(r.id.idiag_dst, peer.address, addressSize(peer.family));
  r.id.idiag_if = kLoopbackIndex;
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

}  // namespace

Endpoint ipv4(uint32_t addressHostOrder, uint16_t port) {
  Endpoint e;
  e.family = AF_INET;
  const uint32_t n = htonl(addressHostOrder);
  std::memcpy(e.address, &n, 4);
  e.port = port;
  return e;
}

Endpoint ipv6(const in6_addr& address, uint16_t port) {
  Endpoint e;
  e.family = AF_INET6;
  std::memcpy(e.address, &address, 16);
  e.port = port;
  return e;
}

namespace {

Result connectionOwnerOn(int fd, uint32_t seq, const Endpoint& selfGiven, const Endpoint& peerGiven, uid_t* owner) {
  // The kernel finds an IPv6 socket on IPv4-mapped addresses through the IPv4
  // request too, so a mixed pair is asked as IPv4.
  const Endpoint self = plain(selfGiven), peer = plain(peerGiven);
  if (self.family != peer.family || (self.family != AF_INET && self.family != AF_INET6)) return Result::NotFound;
  inet_diag_msg reply{};
  const Result r = queryOne(fd, seq, requestFor(self, peer), &reply);
  if (r != Result::Found) return r;
  // A closed socket (no inode) or a TIME_WAIT entry has no owner; a listener
  // is not the connection.
  const int family = reply.idiag_family;
  if ((family != AF_INET && family != AF_INET6) || reply.idiag_inode == 0 || reply.idiag_state == TCP_TIME_WAIT ||
      reply.idiag_state == TCP_LISTEN ||
      !sameEndpoint(fromReply(family, reply.id.idiag_src, reply.id.idiag_sport), self) ||
      !sameEndpoint(fromReply(family, reply.id.idiag_dst, reply.id.idiag_dport), peer))
    return Result::NotFound;
  *owner = reply.idiag_uid;
  return Result::Found;
}

Result listenerOwnerOn(int fd, uint32_t seq, uint16_t port, uid_t* owner) {
  // No far end: the kernel's lookup falls through to the listener that a
  // connection from this host to 127.0.0.1:port would reach.
  inet_diag_msg reply{};
  const Result r = queryOne(fd, seq, requestFor(ipv4(INADDR_LOOPBACK, port), ipv4(INADDR_ANY, 0)), &reply);
  if (r != Result::Found) return r;
  if (reply.idiag_state != TCP_LISTEN || reply.idiag_inode == 0 || ntohs(reply.id.idiag_sport) != port)
    return Result::NotFound;
  *owner = reply.idiag_uid;
  return Result::Found;
}

// One row of the kernel's socket table of a family.
struct Row {
  Endpoint local, remote;
  unsigned state = 0;
  uid_t uid = 0;
  unsigned long inode = 0;
};

// "0100007F:2706": each 32-bit word of the address as it lies in memory,
// printed as a native integer, then the port in host order.
bool parseEndpoint(const char* hex, unsigned port, int family, Endpoint* e) {
  const size_t words = addressSize(family) / 4;
  if (std::strlen(hex) != words * 8 || port > 0xffff) return false;
  e->family = family;
  for (size_t i = 0; i < words; ++i) {
    const std::string word(hex + 8 * i, 8);
    const uint32_t w = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
    std::memcpy(e->address + 4 * i, &w, 4);
  }
  e->port = static_cast<uint16_t>(port);
  return true;
}

bool readTable(const char* path, int family, std::vector<Row>* rows) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  std::getline(f, line);  // the heading
  while (std::getline(f, line)) {
    char local[33] = {}, remote[33] = {};
    unsigned localPort = 0, remotePort = 0, state = 0, uid = 0;
    unsigned long inode = 0;
    Row r;
    if (std::sscanf(line.c_str(), " %*d: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %u %*d %lu", local,
                    &localPort, remote, &remotePort, &state, &uid, &inode) != 7 ||
        !parseEndpoint(local, localPort, family, &r.local) || !parseEndpoint(remote, remotePort, family, &r.remote))
      return false;
    r.state = state;
    r.uid = uid;
    r.inode = inode;
    rows->push_back(r);
  }
  return true;
}

bool readTables(std::vector<Row>* rows) {
  return readTable("/proc/net/tcp", AF_INET, rows) && readTable("/proc/net/tcp6", AF_INET6, rows);
}

bool isWildcard(const Endpoint& e) {
  static const unsigned char kZero[16] = {};
  return std::memcmp(e.address, kZero, addressSize(e.family)) == 0;
}

}  // namespace

namespace tables {

Result connectionOwner(const Endpoint& self, const Endpoint& peer, uid_t* owner) {
  std::vector<Row> rows;
  if (!readTables(&rows)) return Result::Unavailable;
  for (const Row& r : rows) {
    if (r.state == TCP_LISTEN || r.state == TCP_TIME_WAIT || r.inode == 0) continue;
    if (sameEndpoint(r.local, self) && sameEndpoint(r.remote, peer)) {
      *owner = r.uid;
      return Result::Found;
    }
  }
  return Result::NotFound;
}

Result loopbackListenerOwner(uint16_t port, uid_t* owner) {
  std::vector<Row> rows;
  if (!readTables(&rows)) return Result::Unavailable;
  // As the kernel chooses: the listener bound to 127.0.0.1, else an IPv4
  // wildcard, else an IPv6 one.
  const Endpoint loopback = ipv4(INADDR_LOOPBACK, port);
  const Row* best = nullptr;
  int bestRank = 0;
  for (const Row& r : rows) {
    if (r.state != TCP_LISTEN || r.inode == 0 || r.local.port != port) continue;
    const int rank = sameEndpoint(r.local, loopback) ? 3 : !isWildcard(r.local) ? 0 : r.local.family == AF_INET ? 2 : 1;
    if (rank > bestRank) {
      best = &r;
      bestRank = rank;
    }
  }
  if (best == nullptr) return Result::NotFound;
  *owner = best->uid;
  return Result::Found;
}

}  // namespace tables

Result connectionOwner(const Endpoint& self, const Endpoint& peer, uid_t* owner) {
  Channel channel;
  return channel.connectionOwner(self, peer, owner);
}

Result loopbackListenerOwner(uint16_t port, uid_t* owner) {
  Channel channel;
  return channel.loopbackListenerOwner(port, owner);
}

Channel::~Channel() {
  if (m_fd >= 0) close(m_fd);
}

Result Channel::connectionOwner(const Endpoint& self, const Endpoint& peer, uid_t* owner) {
  if (m_fd < 0) m_fd = openChannel();
  if (m_fd < 0) return tables::connectionOwner(self, peer, owner);
  return connectionOwnerOn(m_fd, ++m_seq, self, peer, owner);
}

Result Channel::loopbackListenerOwner(uint16_t port, uid_t* owner) {
  if (m_fd < 0) m_fd = openChannel();
  if (m_fd < 0) return tables::loopbackListenerOwner(port, owner);
  return listenerOwnerOn(m_fd, ++m_seq, port, owner);
}

}  // namespace sockdiag
