#include "peerowner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sockdiag.h"

namespace peerowner {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct LineFree {
  void operator()(char* p) const { std::free(p); }
};

// The tables print each 32-bit word of the address with %08X as it lies in
// memory, so reading the word back and copying its bytes gives the address
// bytes in network order on any byte order.
bool parseAddress(const char* hex, size_t len, bool ipv6, Q_IPV6ADDR* out) {
  const size_t words = ipv6 ? 4 : 1;
  if (len != words * 8) return false;
  std::memset(out, 0, sizeof(*out));
  for (size_t w = 0; w < words; ++w) {
    char part[9];
    std::memcpy(part, hex + w * 8, 8);
    part[8] = '\0';
    char* end = nullptr;
    const unsigned long v = std::strtoul(part, &end, 16);
    if (end != part + 8) return false;
    const uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(out->c + w * 4, &word, 4);
  }
  return true;
}

// The address as the table of the given family shows it: IPv4 as its four
// bytes, IPv6 (including IPv4-mapped addresses) as sixteen.
bool expected(const QHostAddress& a, bool ipv6, Q_IPV6ADDR* out) {
  std::memset(out, 0, sizeof(*out));
  bool isV4 = false;
  const quint32 v4 = a.toIPv4Address(&isV4);
  if (!ipv6) {
    if (!isV4) return false;
    out->c[0] = static_cast<quint8>(v4 >> 24);
    out->c[1] = static_cast<quint8>(v4 >> 16);
    out->c[2] = static_cast<quint8>(v4 >> 8);
    out->c[3] = static_cast<quint8>(v4);
    return true;
  }
  if (isV4) {
    out->c[10] = 0xff;
    out->c[11] = 0xff;
    out->c[12] = static_cast<quint8>(v4 >> 24);
    out->c[13] = static_cast<quint8>(v4 >> 16);
    out->c[14] = static_cast<quint8>(v4 >> 8);
    out->c[15] = static_cast<quint8>(v4);
    return true;
  }
  if (a.protocol() != QAbstractSocket::IPv6Protocol) return false;
  *out = a.toIPv6Address();
  return true;
}

// "ADDR:PORT" at s; advances s past it.
bool parseEndpoint(const char*& s, bool ipv6, Q_IPV6ADDR* addr, unsigned* port) {
  while (*s == ' ') ++s;
  const char* colon = std::strchr(s, ':');
  if (!colon || !parseAddress(s, static_cast<size_t>(colon - s), ipv6, addr)) return false;
  char* end = nullptr;
  const unsigned long p = std::strtoul(colon + 1, &end, 16);
  if (end == colon + 1 || p > 0xffff) return false;
  *port = static_cast<unsigned>(p);
  s = end;
  return true;
}

// Skips `n` blank-separated fields.
bool skipFields(const char*& s, int n) {
  for (int i = 0; i < n; ++i) {
    while (*s == ' ') ++s;
    if (!*s || *s == '\n') return false;
    while (*s && *s != ' ' && *s != '\n') ++s;
  }
  return true;
}

bool readNumber(const char*& s, unsigned long* v) {
  while (*s == ' ') ++s;
  char* end = nullptr;
  *v = std::strtoul(s, &end, 10);
  if (end == s) return false;
  s = end;
  return true;
}

}  // namespace

bool findInTable(const char* path, bool ipv6, const Endpoint& peer, const Endpoint& local, uid_t* owner) {
  Q_IPV6ADDR wantLocal, wantRemote;
  if (!expected(peer.address, ipv6, &wantLocal) || !expected(local.address, ipv6, &wantRemote)) return false;
  // The kernel builds the table anew for each read; large reads keep the
  // table from shifting under the scan as other sockets come and go. (The
  // buffer is declared first so that it outlives the stream.)
  constexpr size_t kBufferSize = 256 * 1024;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "re"));
  if (!f) return false;
  std::setvbuf(f.get(), buffer.get(), _IOFBF, kBufferSize);
  char* raw = nullptr;
  size_t cap = 0;
  bool found = false;
  bool header = true;
  while (!found && getline(&raw, &cap, f.get()) > 0) {
    if (header) {  // column titles
      header = false;
      continue;
    }
    const char* s = raw;
    Q_IPV6ADDR la, ra;
    unsigned lp = 0, rp = 0;
    unsigned long uid = 0, inode = 0;
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (!skipFields(s, 1) || !parseEndpoint(s, ipv6, &la, &lp) || !parseEndpoint(s, ipv6, &ra, &rp)) continue;
    if (lp != peer.port || rp != local.port || std::memcmp(&la, &wantLocal, sizeof la) != 0 ||
        std::memcmp(&ra, &wantRemote, sizeof ra) != 0)
      continue;
    if (!skipFields(s, 4) || !readNumber(s, &uid) || !skipFields(s, 1) || !readNumber(s, &inode)) continue;
    if (inode == 0) continue;
    *owner = static_cast<uid_t>(uid);
    found = true;
  }
  std::unique_ptr<char, LineFree> line(raw);
  return found;
}

namespace {

sockdiag::Endpoint diagEndpoint(const Endpoint& e) {
  bool isV4 = false;
  const quint32 v4 = e.address.toIPv4Address(&isV4);
  if (isV4) return sockdiag::ipv4(v4, e.port);
  const Q_IPV6ADDR v6 = e.address.toIPv6Address();
  in6_addr a;
  static_assert(sizeof a == sizeof v6, "16 bytes both");
  std::memcpy(&a, &v6, sizeof a);
  return sockdiag::ipv6(a, e.port);
}

}  // namespace

bool findOwner(const Endpoint& peer, const Endpoint& local, uid_t* owner) {
  // Asked for every connection: the kernel socket stays open.
  static thread_local sockdiag::Channel channel;
  switch (channel.connectionOwner(diagEndpoint(peer), diagEndpoint(local), owner)) {
    case sockdiag::Result::Found:
      return true;
    case sockdiag::Result::NotFound:
    {
      // A kernel without the TCP part of the diagnostics also answers "no
      // such socket": only when the service's own listener is found does the
      // answer mean what it says.
      uid_t listener = 0;
      if (channel.loopbackListenerOwner(local.port, &listener) != sockdiag::Result::NotFound) return false;
      break;
    }
    case sockdiag::Result::Unavailable:
      break;
  }
  return findInTable("/proc/net/tcp", false, peer, local, owner) ||
         findInTable("/proc/net/tcp6", true, peer, local, owner);
}

}  // namespace peerowner
