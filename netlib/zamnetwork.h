// One request and one reply over a fresh TCP connection.
#pragma once

#define ZAMNETWORK_EXPORT __attribute__((visibility("default")))

extern "C" {
// To the signing service on 127.0.0.1:9990. `out` (at least 1024 bytes) gets
// the reply only when one arrived.
ZAMNETWORK_EXPORT int SendAndRecv(const char* msg, char* out);
// To ip:port (dotted IPv4). Result codes 0 to 5.
ZAMNETWORK_EXPORT int SendAndRecvEx(const char* ip, int port, const char* msg, char* out);
}

class ZAMNETWORK_EXPORT ZAMNetWork {
 public:
  ZAMNetWork();
};
