// Trace files and the seal cache in the fixed trace directory.
//
// The directory is shared by every user of the machine, so it is used only
// when it is a real directory owned by us and closed to group and others, and
// files in it are opened without following links. Otherwise tracing and the
// seal cache behave as if the directory did not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trace {
constexpr char kDir[] = "/tmp/zamlog";
constexpr char kSealCache[] = "/tmp/zamlog/daxinfo";

// Creates the directory (mode 0700) unless something is there already.
void createDir();
// True when the directory holding `path` may be trusted (see above).
bool dirTrusted(const char* path);
// Empties (or creates empty) a file; nothing happens when it cannot be opened.
void truncate(const char* path);
// Reads at most `max` bytes; false when the file cannot be opened.
bool readFile(const char* path, size_t max, std::vector<unsigned char>& out);
}  // namespace trace

// Whole-file write: the given bytes, or "1111111111" when none are given.
void writeLog(const char* path, const unsigned char* data, unsigned long long len);
