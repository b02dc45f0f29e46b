// Which local user owns the far end of a loopback TCP connection.
//
// TCP carries no peer credentials, so the owner of the client's own socket
// (whose local end is the connection's peer address and port and whose
// remote end is the service's side) is asked of the kernel: one socket
// diagnostics request for exactly that socket. Only where that interface is
// missing are the kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6)
// read, which costs time in proportion to every socket on the machine.
#pragma once

#include <sys/types.h>

#include <QHostAddress>
#include <QString>

namespace peerowner {

struct Endpoint {
  QHostAddress address;
  quint16 port = 0;
};

// Looks for the socket bound to `peer` and connected to `local` in one table
// text (the format of /proc/net/tcp or, with `ipv6`, /proc/net/tcp6). Entries
// that belong to no open socket any more (inode 0, such as TIME_WAIT) have no
// owner and are not matched.
bool findInTable(const char* path, bool ipv6, const Endpoint& peer, const Endpoint& local, uid_t* owner);

// Socket diagnostics, or both kernel tables (IPv4 first) where the kernel
// cannot answer. False when no owner is found.
bool findOwner(const Endpoint& peer, const Endpoint& local, uid_t* owner);

}  // namespace peerowner
