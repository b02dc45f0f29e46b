#include "zamnetwork.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

enum Result { kOk = 0, kSocket = 1, kAddress = 2, kConnect = 3, kSend = 4, kReceive = 5 };

constexpr int kReceiveBuffer = 1024;  // at most 1023 bytes, so the zero always fits
constexpr int kReceiveSeconds = 20;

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

  timeval limit;
  limit.tv_sec = kReceiveSeconds;
  limit.tv_usec = 0;
  int flags = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? MSG_WAITALL : 0;
  received = recv(fd, reply, kReceiveBuffer - 1, flags);
  close(fd);
  reply[received > 0 ? received : 0] = '\0';
  return kOk;
}

}  // namespace

ZAMNetWork::ZAMNetWork() {}

extern "C" int SendAndRecv(const char* msg, char* out) {
  char reply[kReceiveBuffer];
  ssize_t received = -1;
  int rc = exchange("127.0.0.1", 9990, msg, reply, received);
  if (rc != kOk) return rc;
  if (received > 0 && out != nullptr) strcpy(out, reply);
  return kOk;
}

extern "C" int SendAndRecvEx(const char* ip, int port, const char* msg, char* out) {
  char reply[kReceiveBuffer];
  ssize_t received = -1;
  int rc = exchange(ip, static_cast<unsigned short>(port & 0xffff), msg, reply, received);
  if (rc != kOk) return rc;
  if (received < 0) return kReceive;
  if (out != nullptr) strcpy(out, reply);
  return kOk;
}
