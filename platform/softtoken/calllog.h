// Reads the software token's call log (SOFTTOKEN_CALLLOG), for tests that
// check which SKF calls were made, in which order, and what stayed open.
// One line per call: "SKF_Name key=value ... rc=0x0a000001 open=2"; the
// last line of a process may be "SOFTTOKEN_UNLOAD open=N <kind>=<handle>...".
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace softtoken {

struct LoggedCall {
  std::string function;                       // "SKF_ReadFile", or "SOFTTOKEN_UNLOAD"
  std::map<std::string, std::string> fields;  // hDev, hApp, hCon, hHash, name, offset, size, retry, ...
  unsigned long rc = 0;                       // not set for SOFTTOKEN_UNLOAD
  unsigned long open = 0;                     // handles open after the call

  bool has(const std::string& key) const { return fields.count(key) != 0; }
  std::string get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

inline LoggedCall parseCallLine(const std::string& line) {
  LoggedCall call;
  std::istringstream in(line);
  in >> call.function;
  for (std::string word; in >> word;) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "rc")
      call.rc = std::strtoul(value.c_str(), nullptr, 16);
    else if (key == "open")
      call.open = std::strtoul(value.c_str(), nullptr, 10);
    else
      call.fields[key] = value;
  }
  return call;
}

// Every call in the file, in order; empty when there is no file.
inline std::vector<LoggedCall> readCallLog(const std::string& path) {
  std::vector<LoggedCall> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) calls.push_back(parseCallLine(line));
  return calls;
}

// The functions called, in order, keeping only those named in `only` (all when empty).
inline std::vector<std::string> calledFunctions(const std::vector<LoggedCall>& calls,
                                                const std::vector<std::string>& only = {}) {
  std::vector<std::string> names;
  for (const LoggedCall& c : calls) {
    bool keep = only.empty();
    for (const std::string& o : only) keep = keep || c.function == o;
    if (keep) names.push_back(c.function);
  }
  return names;
}

}  // namespace softtoken
