// What the plug-in keeps for the process about octets it is given again and
// again (a certificate's DER): a bounded table, looked up by the whole
// octets, so that a hit is exactly what a fresh computation over the same
// octets would give. At most kMaxEntries entries of at most kMaxOctets
// octets each, the oldest replaced first. Entries are shared, so a thread
// still using one is not disturbed when it is replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

template <typename V, size_t kMaxEntries, size_t kMaxOctets = 16 * 1024>
class KeptByOctets {
 public:
  // Whether octets of this length can be kept at all.
  static bool fits(const unsigned char* p, size_t n) { return p != nullptr && n > 0 && n <= kMaxOctets; }

  // The value kept for these octets, or null.
  std::shared_ptr<const V> find(const unsigned char* p, size_t n) const {
    if (!fits(p, n)) return nullptr;
    const uint64_t digest = octetDigest(p, n);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
      if (e.digest == digest && e.octets.size() == n && std::memcmp(e.octets.data(), p, n) == 0) return e.value;
    return nullptr;
  }

  // Keeps `value` for these octets; false (nothing kept) when they are too
  // many or none.
  bool keep(const unsigned char* p, size_t n, std::shared_ptr<const V> value) {
    if (!fits(p, n) || !value) return false;
    Entry e{std::vector<unsigned char>(p, p + n), octetDigest(p, n), std::move(value)};
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() < kMaxEntries) {
      entries_.push_back(std::move(e));
    } else {
      entries_[next_] = std::move(e);
      next_ = (next_ + 1) % kMaxEntries;
    }
    return true;
  }

 private:
  struct Entry {
    std::vector<unsigned char> octets;  // compared in full: a hit is the same octets
    uint64_t digest;                    // of the octets, for the lookup
    std::shared_ptr<const V> value;
  };
  // A 64-bit digest of the octets (FNV-1a over 8-octet words), only to find
  // an entry quickly; the octets themselves decide.
  static uint64_t octetDigest(const unsigned char* p, size_t n) {
    uint64_t h = 0xCBF29CE484222325ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      h = (h ^ w) * 0x100000001B3ull;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};
