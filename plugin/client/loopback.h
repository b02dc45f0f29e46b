// The plug-in's client of the signing service on the loopback address: one
// request, one reply, through the network library loaded by path.
#pragma once

#include <cstddef>

// Sends `request` to the signing service and puts the reply, zero-terminated,
// into `reply`, which holds `capacity` bytes. The buffer is left as the caller
// gave it when no reply arrives (service not running, library missing, empty
// reply) and also when the reply and its terminating zero do not fit: a PIN
// that does not fit is refused whole rather than cut into another PIN.
//
// Returns true when the user's own service answered (also with a reply that
// did not fit), false when it could not be reached or sent nothing back, so
// that the caller can tell an unreachable service from a short answer.
//
// Any local user can listen on the service's port while the service is not
// running, answer the PIN request with wrong PINs and so lock the token. So
// nothing is sent unless the socket listening on 127.0.0.1:9990 belongs to
// the user running the plug-in, and a reply counts only if that is still so
// once it has arrived; otherwise the buffer stays as given, as when the
// service is not running, and the trace file "SendAndReceive_owner" names
// the owner found.
bool SendAndReceive(const char* request, char* reply, size_t capacity);

// The same through the network library at `libraryPath`.
bool SendAndReceiveVia(const char* libraryPath, const char* request, char* reply, size_t capacity);
