// What a pure function of some octets gave, kept per process for the next
// document with the same octets (a batch meets the same signer and seal over
// and over). Keyed by the whole octets, so equal keys mean equal inputs;
// bounded, and emptied when full, so that odd inputs cannot grow it.
#pragma once

#include <map>
#include <mutex>

#include "bytes.h"

template <typename T, size_t kMax = 64>
class Memo {
 public:
  // The value kept for `key`, or make(key) kept and returned; the reference
  // holds until the next get (which may empty the memo).
  template <typename Make>
  const T& get(const Bytes& key, Make make) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = kept_.find(key);
    if (it != kept_.end()) return it->second;
    if (kept_.size() >= kMax) kept_.clear();
    return kept_.emplace(key, make(key)).first->second;
  }

 private:
  std::mutex lock_;
  std::map<Bytes, T> kept_;
};
