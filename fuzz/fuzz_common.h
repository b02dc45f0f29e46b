// What the fuzz targets share: decode, encode again, and require that the
// encoding decodes to a record with the same encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

template <typename T>
std::vector<unsigned char> fuzzEncode(const T* rec, int (*i2d)(const T*, unsigned char**)) {
  const int len = i2d(rec, nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  if (i2d(rec, &p) != len || p != out.data() + len) abort();
  return out;
}

// decode(encode(x)) == x, compared through the encodings.
template <typename T>
void fuzzRoundTrip(const T* rec, T* (*d2i)(T**, const unsigned char**, long),
                   int (*i2d)(const T*, unsigned char**), void (*release)(T*)) {
  const std::vector<unsigned char> first = fuzzEncode(rec, i2d);
  if (first.empty()) abort();  // whatever decodes must encode
  const unsigned char* p = first.data();
  T* again = d2i(nullptr, &p, static_cast<long>(first.size()));
  if (again == nullptr || p != first.data() + first.size()) abort();
  if (fuzzEncode(again, i2d) != first) abort();
  release(again);
}

// The two calls of an entry point that hands out elements: with no buffers
// `call` gives the lengths in `len`; with buffers of those lengths (one octet
// spare) it must succeed and give the same lengths again. False when the
// first call fails; after true, `bufs` holds the elements.
template <size_t N, typename Call>
bool fuzzTwoCalls(std::array<int, N>& len, std::array<std::vector<unsigned char>, N>& bufs, Call call) {
  if (call(nullptr) != 0) return false;
  const std::array<int, N> first = len;
  for (size_t i = 0; i < N; ++i) {
    if (first[i] < 0) abort();
    bufs[i].resize(static_cast<size_t>(first[i]) + 1);
  }
  if (call(&bufs) != 0 || len != first) abort();
  return true;
}
