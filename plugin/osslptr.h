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
