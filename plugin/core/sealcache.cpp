#include "sealcache.h"

#include "tracelog.h"

namespace sealcache {

bool loadForRetrieval(std::vector<unsigned char>& data) {
  return trace::readFile(trace::kSealCache, kRetrievalReadMax, data) && !data.empty();
}

bool loadForSigning(std::vector<unsigned char>& seal) {
  return trace::readFile(trace::kSealCache, kMaxTokenData, seal) && seal.size() >= kSigningMinSeal;
}

void store(const std::vector<unsigned char>& data) {
  // Never empty here (only decoded data is stored); an empty write would
  // leave the placeholder of a trace without data instead.
  if (!data.empty()) writeLog(trace::kSealCache, data.data(), data.size());
}

void clear() { trace::truncate(trace::kSealCache); }

}  // namespace sealcache
