// Owner of any OpenSSL object that has a plain free function, for
// std::unique_ptr: OpenSslPtr<BIGNUM, BN_free>.
#pragma once

#include <memory>

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T, Free>>;

#include <openssl/err.h>

// Leaves OpenSSL's error queue of the calling thread as it was found: what
// a failed step of ours pushed there is taken off again when this goes, the
// caller's own entries stay. Nests (the marks are counted).
class OpenSslErrorMark {
 public:
  OpenSslErrorMark() noexcept { ERR_set_mark(); }
  ~OpenSslErrorMark() { ERR_pop_to_mark(); }
  OpenSslErrorMark(const OpenSslErrorMark&) = delete;
  OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
};
