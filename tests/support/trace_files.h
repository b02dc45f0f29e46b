// What the plug-in left in the trace directory, for the checks that no PIN
// ever reaches a file.
#pragma once

#include <dirent.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace support {

constexpr char kTraceDir[] = "/tmp/zamlog";

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names of the files in the trace directory that contain `needle`.
inline std::string traceFilesContaining(const std::string& needle) {
  std::string found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(kTraceDir), closedir);
  if (!dir) return found;
  while (dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (readAll(std::string(kTraceDir) + "/" + name).find(needle) != std::string::npos) found += name + " ";
  }
  return found;
}

}  // namespace support
