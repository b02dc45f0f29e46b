#include "safeoutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The one temporary file of the process, for the signal handler: a fixed
// buffer, since a handler may only call async-signal-safe functions.
char g_temp[4096];
volatile sig_atomic_t g_armed = 0;

void onSignal(int sig) {
  if (g_armed) unlink(g_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

void installHandlers() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  installed = true;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

SafeOutput::~SafeOutput() { discard(); }

bool SafeOutput::open(const std::string& target, std::string& error) {
  discard();
  struct stat st;
  if (target.empty() || target.back() == '/' || (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
    error = "cannot write " + target + ": not a regular file";
    return false;
  }
  const std::string folder = folderOf(target);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "cannot write " + target + ": the folder " + folder + " does not exist";
    return false;
  }
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Hidden, and named after the target, so that a user who sees it knows what it is.
  std::string name = (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + ".XXXXXX";
  if (name.size() >= sizeof g_temp) {
    error = "cannot write " + target + ": the name is too long";
    return false;
  }
  // Made in the handler's own buffer, armed before the file exists, so that
  // a signal right after its creation still removes it.
  installHandlers();
  g_armed = 0;
  std::memcpy(g_temp, name.c_str(), name.size() + 1);
  g_armed = 1;
  fd_ = mkostemp(g_temp, O_CLOEXEC);
  if (fd_ < 0) {
    g_armed = 0;
    error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  temp_.assign(g_temp);
  target_ = target;
  return true;
}

bool SafeOutput::commit(std::string& error) {
  if (fd_ < 0) {
    error = "cannot write " + target_;
    return false;
  }
  // mkstemp made it private; a document gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  const bool written = fchmod(fd_, 0666 & ~mask) == 0 && fsync(fd_) == 0;
  const int closed = close(fd_);
  fd_ = -1;
  if (!written || closed != 0 || std::rename(temp_.c_str(), target_.c_str()) != 0) {
    error = "cannot write " + target_ + ": " + std::strerror(errno);
    discard();
    return false;
  }
  g_armed = 0;
  temp_.clear();
  return true;
}

void SafeOutput::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) {
    unlink(temp_.c_str());
    g_armed = 0;
    temp_.clear();
  }
}
