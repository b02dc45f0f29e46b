// The seal cache: the token data of the seal last decoded by listing or
// retrieval, kept in the trace directory so that retrieval and signing need
// not open the token again. An empty or missing file caches nothing; the file
// is not tied to a token, so it answers until listing renews it or the
// provider information empties it.
#pragma once

#include <cstddef>
#include <vector>

namespace sealcache {

// The most token data the token read delivers (the three seal files
// together), and so the most the cache holds when we wrote it. Signing reads
// no more than this.
constexpr size_t kMaxTokenData = 204800;
// Retrieval reads at most this much.
constexpr size_t kRetrievalReadMax = 307200;
// Signing takes the cache as its seal only from this size on: a smaller file
// counts as "nothing cached" and the seal is fetched by identifier.
constexpr size_t kSigningMinSeal = 2000;

// The cached token data for retrieval: false when nothing is cached.
bool loadForRetrieval(std::vector<unsigned char>& data);
// The cached seal for signing, whatever identifier the reader passed: false
// when the file holds fewer than kSigningMinSeal bytes.
bool loadForSigning(std::vector<unsigned char>& seal);
// Replaces the cache with token data that decoded as a seal.
void store(const std::vector<unsigned char>& data);
// Empties the cache (creates it empty when it is missing).
void clear();

}  // namespace sealcache
