#include "zamnetwork.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

enum Result { kOk = 0, kSocket = 1, kAddress = 2, kConnect = 3, kSend = 4, kReceive = 5 };

constexpr int kReceiveBuffer = 1024;  // at most 1023 bytes, so the zero always fits
constexpr int kReceiveSeconds = 20;

// A reply may be the user's PIN: the buffer is wiped however the call ends,
// as every other hop wipes its copy.
struct ReplyBuffer {
  char text[kReceiveBuffer];
  ReplyBuffer() = default;
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  ~ReplyBuffer() { explicit_bzero(text, sizeof text); }
};

timeval asTimeval(long long micros) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(micros / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  return tv;
}

long long nowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// One receive of at most 1023 bytes that waits for all of them, the peer's
// close or the 20-second limit. A signal that interrupts the wait does not
// end it: the receive goes on for the rest of the limit, so a reply is never
// lost to, say, a child process ending in the caller. Returns the byte count,
// 0 when the peer closed without a reply, -1 on error or timeout with nothing.
ssize_t receiveReply(int fd, char (&reply)[kReceiveBuffer]) {
  const long long deadline = nowMicros() + kReceiveSeconds * 1000000LL;
  timeval limit = asTimeval(kReceiveSeconds * 1000000LL);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
    return recv(fd, reply, kReceiveBuffer - 1, 0);

  size_t total = 0;
  bool closed = false;
  for (;;) {
    ssize_t n = recv(fd, reply + total, kReceiveBuffer - 1 - total, MSG_WAITALL);
    if (n == 0) {
      closed = true;
      break;
    }
    if (n < 0 && errno != EINTR) break;  // the limit struck, or an error
    if (n > 0) total += static_cast<size_t>(n);
    if (total == kReceiveBuffer - 1) break;
    // Woken early (a signal, or a partial wait): go on for the time left.
    const long long left = deadline - nowMicros();
    if (left <= 0) break;
    limit = asTimeval(left);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) break;
  }
  if (total > 0) return static_cast<ssize_t>(total);
  return closed ? 0 : -1;
}

// Sends `msg` to ip:port and receives once. `received` is the count the
// receive reported (-1 on error); `reply` holds it zero-terminated.
int exchange(const char* ip, unsigned short port, const char* msg, char (&reply)[kReceiveBuffer],
             ssize_t& received) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kSocket;

  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (ip == nullptr || inet_pton(AF_INET, ip, &addr.sin_addr) <= 0) {
    close(fd);
    return kAddress;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return kConnect;
  }
  // MSG_NOSIGNAL: a peer that has gone must give code 4, not kill the host
  // process with SIGPIPE.
  if (msg == nullptr || send(fd, msg, strlen(msg), MSG_NOSIGNAL) < 0) {
    close(fd);
    return kSend;
  }

  received = receiveReply(fd, reply);
  close(fd);
  reply[received > 0 ? received : 0] = '\0';
  return kOk;
}

}  // namespace

ZAMNetWork::ZAMNetWork() {}

extern "C" int SendAndRecv(const char* msg, char* out) {
  ReplyBuffer reply;
  ssize_t received = -1;
  int rc = exchange("127.0.0.1", 9990, msg, reply.text, received);
  if (rc != kOk) return rc;
  if (received > 0 && out != nullptr) strcpy(out, reply.text);
  return kOk;
}

extern "C" int SendAndRecvEx(const char* ip, int port, const char* msg, char* out) {
  ReplyBuffer reply;
  ssize_t received = -1;
  int rc = exchange(ip, static_cast<unsigned short>(port & 0xffff), msg, reply.text, received);
  if (rc != kOk) return rc;
  if (received < 0) return kReceive;
  if (out != nullptr) strcpy(out, reply.text);
  return kOk;
}
