// Trace files and the seal cache in the fixed trace directory.
//
// The directory is shared by every user of the machine, so it is used only
// when it is a real directory owned by us that no one else may read, write or
// enter, and files in it are opened without following links and without
// blocking (a FIFO planted under a trace name while the directory was open to
// others must not hang the reader). Only regular files of ours with no other
// name are read or written. Otherwise tracing and the seal cache behave as if
// the directory did not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trace {
constexpr char kDir[] = "/tmp/zamlog";

// The path of a file in the trace directory, made at compile time from kDir
// and the file's name: constexpr auto kFile = trace::file("name").
template <size_t N>
struct Path {
  char text[sizeof kDir + N] = {};
  constexpr operator const char*() const { return text; }
};
template <size_t N>
constexpr Path<N> file(const char (&name)[N]) {
  Path<N> path;
  size_t at = 0;
  for (size_t i = 0; i + 1 < sizeof kDir; ++i) path.text[at++] = kDir[i];
  path.text[at++] = '/';
  for (size_t i = 0; i < N; ++i) path.text[at++] = name[i];
  return path;
}

inline constexpr Path<sizeof "daxinfo"> kSealCachePath = file("daxinfo");
constexpr const char* kSealCache = kSealCachePath.text;

// A trace file holds at most this many octets of the given data; longer data
// (a hostile document's certificate field, say) is cut and a line saying so
// ends the file. The seal cache is no trace and is written whole.
constexpr size_t kTraceMax = 64 * 1024;

// Creates the directory (mode 0700) unless something is there already.
void createDir();
// True when the directory holding `path` may be trusted (see above).
bool dirTrusted(const char* path);
// Empties (or creates empty) a file; nothing happens when it cannot be opened.
void truncate(const char* path);
// Reads at most `max` bytes; false when the file cannot be opened.
bool readFile(const char* path, size_t max, std::vector<unsigned char>& out);
}  // namespace trace

// Whole-file write: the given bytes, or "1111111111" when none are given. A
// file that already holds exactly that is left as it is, so that repeated
// traces cost no disk writes.
void writeLog(const char* path, const unsigned char* data, unsigned long long len);
