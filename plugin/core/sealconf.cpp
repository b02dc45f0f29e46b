#include "sealconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tracelog.h"

namespace sealconf {
namespace {

constexpr char kSignatureValue[] = "signature-value";
constexpr char kVerify[] = "verify";
constexpr char kTrustAnchors[] = "trust-anchors";
constexpr char kCrl[] = "crl";
// Echoed values are cut to this many characters in the trace, and the trace
// names at most this many ignored lines.
constexpr size_t kEchoMax = 40;
constexpr int kReportLines = 20;

// A value as it may appear in a trace line: printable ASCII only, cut short.
std::string echo(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= kEchoMax) {
      out += "...";
      break;
    }
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return out;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The file's text. False when there is none to use; `problem` says why unless
// the file simply does not exist. Opened without following a link and
// without blocking on a FIFO; only a regular file of at most kMaxSize bytes.
bool readText(const char* path, std::string& text, std::string& problem) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    problem = errno == ELOOP ? "the file is a symbolic link; ignored" : "the file cannot be opened; ignored";
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) problem = "not a regular file; ignored";
  std::vector<char> buf(kMaxSize + 1);
  size_t got = 0;
  while (ok && got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      problem = "the file cannot be read; ignored";
    }
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (ok && got > kMaxSize) {
    ok = false;
    problem = "the file is larger than " + std::to_string(kMaxSize) + " bytes; ignored";
  }
  if (ok) text.assign(buf.data(), got);
  return ok;
}

}  // namespace

Settings parse(const std::string& text, std::string* problems) {
  Settings s;
  std::string report;
  int reported = 0, unreported = 0;
  auto ignore = [&](const std::string& line) {
    if (reported < kReportLines) {
      report += line + "\n";
      ++reported;
    } else {
      ++unreported;
    }
  };
  size_t pos = 0;
  for (int lineNo = 1; pos < text.size(); ++lineNo) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    const size_t eq = line.find('=');
    const std::string name = trim(line.substr(0, eq));
    const bool known = name == kSignatureValue || name == kVerify || name == kTrustAnchors || name == kCrl;
    if (eq == std::string::npos || !known) {
      ignore(where + "unknown setting \"" + echo(name) + "\"; ignored");
      continue;
    }
    const std::string value = trim(line.substr(eq + 1));
    if (name == kTrustAnchors) {
      s.trustAnchors = value;
    } else if (name == kCrl) {
      s.crl = value;
    } else if (name == kVerify) {
      // The last line counts, also for a bad value after a good one.
      s.verifyInvalid = false;
      if (lower(value) == "signature") {
        s.verify = Verify::Signature;
      } else if (lower(value) == "seal") {
        s.verify = Verify::Seal;
      } else if (lower(value) == "trust") {
        s.verify = Verify::Trust;
      } else {
        s.verifyInvalid = true;
        ignore(where + "verify \"" + echo(value) + "\" is none of signature, seal, trust; verification refuses");
      }
    } else if (lower(value) == "der") {
      s.signatureValue = SignatureValue::Der;
    } else if (lower(value) == "rs64") {
      s.signatureValue = SignatureValue::Rs64;
    } else {
      ignore(where + "signature-value \"" + echo(value) + "\" is neither der nor rs64; ignored");
    }
  }
  if (unreported > 0) report += "and " + std::to_string(unreported) + " more lines ignored\n";
  if (problems != nullptr) *problems = report;
  return s;
}

Settings read(const char* path, std::string* problems) {
  std::string text, problem;
  if (path != nullptr && readText(path, text, problem)) return parse(text, problems);
  Settings s;
  // A file that is there but refused may ask for more checks than the
  // default: verification refuses rather than check less.
  if (!problem.empty()) {
    s.verifyInvalid = true;
    problem += "; verification refuses";
  }
  if (problems != nullptr) *problems = problem.empty() ? std::string() : problem + "\n";
  return s;
}

Settings load() {
  std::string problems;
  Settings s = read(kPath, &problems);
  if (!problems.empty()) {
    const std::string line = std::string(kPath) + "\n" + problems;
    writeLog(kTrace, reinterpret_cast<const unsigned char*>(line.data()), line.size());
  }
  return s;
}

}  // namespace sealconf
