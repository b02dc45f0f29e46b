#include "tracelog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace trace {
namespace {

std::string parentOf(const char* path) {
  std::string p(path);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
}

// The directory holding `path` is ours alone (see dirTrusted).
bool dirIsOurs(const char* path, uid_t me) {
  struct stat st;
  std::string dir = parentOf(path);
  if (lstat(dir.c_str(), &st) != 0) return false;
  // Group and others may not even read or enter it: the traces show what
  // the plug-in did and the certificates it handled.
  return S_ISDIR(st.st_mode) && st.st_uid == me && (st.st_mode & 077) == 0;
}

// Opens a file in a trusted directory: never through a link, never waiting
// for a FIFO's other end, and keeps it only when it is a regular file of ours
// with no second name (a hard link planted while the directory was open
// would make us write through it). Nothing is truncated before these checks.
int openInTrustedDir(const char* path, int flags, struct stat* st) {
  if (path == nullptr) return -1;
  const uid_t me = geteuid();
  if (!dirIsOurs(path, me)) return -1;
  const int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = open(path, flags | common, 0600);
  // A file of ours that we may write but not read is still written.
  if (fd < 0 && errno == EACCES && (flags & O_ACCMODE) == O_RDWR)
    fd = open(path, (flags & ~O_ACCMODE) | O_WRONLY | common, 0600);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != me || st->st_nlink != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAt(int fd, const unsigned char* data, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = pwrite(fd, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    offset += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// What one trace file is to hold: the data (cut to its bound) and, when cut,
// a line saying how much there was.
struct Content {
  const unsigned char* data;
  size_t dataLen;
  char note[96];
  size_t noteLen;
  size_t total() const { return dataLen + noteLen; }
};

Content contentFor(const char* path, const unsigned char* data, unsigned long long len) {
  static const unsigned char kNoData[] = {'1', '1', '1', '1', '1', '1', '1', '1', '1', '1'};
  Content c{kNoData, sizeof kNoData, {0}, 0};
  if (data == nullptr || len == 0) return c;
  c.data = data;
  if (len <= kTraceMax || std::strcmp(path, kSealCache) == 0) {
    c.dataLen = static_cast<size_t>(len);
    return c;
  }
  c.dataLen = kTraceMax;
  const int n = std::snprintf(c.note, sizeof c.note, "\n[trace cut: %llu octets, the first %zu kept]\n", len,
                              kTraceMax);
  c.noteLen = n > 0 ? static_cast<size_t>(n) : 0;
  return c;
}

// True when the file's bytes from `offset` on start with `want`.
bool sameAt(int fd, const unsigned char* want, size_t len, off_t offset) {
  unsigned char buf[4096];
  while (len > 0) {
    const size_t chunk = len < sizeof buf ? len : sizeof buf;
    const ssize_t n = pread(fd, buf, chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(buf, want, static_cast<size_t>(n)) != 0) return false;
    want += n;
    offset += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool holds(int fd, const struct stat& st, const Content& c) {
  return st.st_size >= 0 && static_cast<unsigned long long>(st.st_size) == c.total() &&
         sameAt(fd, c.data, c.dataLen, 0) &&
         sameAt(fd, reinterpret_cast<const unsigned char*>(c.note), c.noteLen, static_cast<off_t>(c.dataLen));
}

}  // namespace

void createDir() { mkdir(kDir, 0700); }

bool dirTrusted(const char* path) { return path != nullptr && dirIsOurs(path, geteuid()); }

void truncate(const char* path) {
  struct stat st;
  int fd = openInTrustedDir(path, O_WRONLY | O_CREAT, &st);
  if (fd < 0) return;
  if (st.st_size != 0 && ftruncate(fd, 0) != 0) {
    // nothing to report: the cache then keeps what it held
  }
  close(fd);
}

bool readFile(const char* path, size_t max, std::vector<unsigned char>& out) {
  out.clear();
  struct stat st;
  int fd = openInTrustedDir(path, O_RDONLY, &st);
  if (fd < 0) return false;
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  close(fd);
  return true;
}

}  // namespace trace

namespace trace {
namespace {

enum class Written { kNotOpened, kHolds, kFailed };

// Writes one file as writeLog describes: whether it could be opened, and
// whether it holds `c` afterwards.
Written writeFile(const char* path, const Content& c) {
  struct stat st;
  int fd = openInTrustedDir(path, O_RDWR | O_CREAT, &st);
  if (fd < 0) return Written::kNotOpened;
  // Rewriting what is already there would only cost disk writes; and writing
  // in place, then cutting the rest, spares the file system the flush that a
  // file truncated to empty gets when it is closed.
  bool holdsIt = holds(fd, st, c);
  if (!holdsIt && writeAt(fd, c.data, c.dataLen, 0) &&
      writeAt(fd, reinterpret_cast<const unsigned char*>(c.note), c.noteLen, static_cast<off_t>(c.dataLen))) {
    holdsIt = static_cast<unsigned long long>(st.st_size) <= c.total() ||
              ftruncate(fd, static_cast<off_t>(c.total())) == 0;
  }
  close(fd);
  return holdsIt ? Written::kHolds : Written::kFailed;
}

// What this process last wrote (or found) in each trace file, so that a
// call with nothing new to write makes no system call on the files: a
// verification writes six traces, nearly always with what they already hold.
// An inotify watch on the directory says when anything in it may have
// changed since (another process's trace, a file removed or touched, the
// directory itself changed or replaced); then all that is remembered is
// forgotten and the files are looked at again. Without a watch (no
// directory yet, no inotify) nothing is remembered.
//
// A watch is not free: adding the first one and closing the queue at exit
// wait for the kernel's notification bookkeeping (its grace period), some
// milliseconds up to 15 or more, which would double the run of a program
// that checks one document. So a process takes a watch only once it has
// written traces for a while and often (kWatchAfter, kWatchAfterWrites), where
// the system calls it saves outweigh that; until then each trace file is
// looked at when written, as without a watch.
class Remembered {
 public:
  // True when `path` is known to hold `c`.
  bool knows(const std::string& path, const Content& c) {
    if (forked_) reset();
    drain(nullptr);
    if (watch_ < 0) return false;
    auto it = files_.find(path);
    return it != files_.end() && same(it->second, c);
  }
  bool watching() const { return watch_ >= 0; }
  // Counts a trace written without a watch (after knows(), which starts a
  // forked child afresh): true once a watch would pay.
  bool worthWatching() {
    const auto now = std::chrono::steady_clock::now();
    if (writes_++ == 0) firstWrite_ = now;
    return writes_ >= kWatchAfterWrites && now - firstWrite_ >= kWatchAfter;
  }
  // After a file was written in the directory without a watch: a watch from
  // now on. What happened before it is not known, so nothing is remembered
  // yet; the next write of each file looks at it under the watch.
  void watch() {
    if (inotify_ == kNone) inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) inotify_ = kUnavailable;  // not tried again
    if (inotify_ >= 0 && watch_ < 0) {
      watch_ = inotify_add_watch(inotify_, kDir,
                                 IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
      files_.clear();
    }
  }
  // After writing `path`: its own events are ours; `c` is remembered when
  // the file holds it.
  void wrote(const std::string& path, const Content& c, bool holdsIt) {
    drain(path.c_str());
    if (watch_ < 0 || !holdsIt) {
      files_.erase(path);
      return;
    }
    if (files_.size() >= kMaxFiles) files_.clear();
    std::vector<unsigned char>& kept = files_[path];
    kept.assign(c.data, c.data + c.dataLen);
    kept.insert(kept.end(), c.note, c.note + c.noteLen);
  }
  std::mutex& mutex() { return mutex_; }
  static void afterFork() { forked_ = true; }
  Remembered() = default;
  Remembered(const Remembered&) = delete;
  Remembered& operator=(const Remembered&) = delete;
  ~Remembered() {
    if (inotify_ >= 0) close(inotify_);
  }

 private:
  static constexpr size_t kMaxFiles = 64;
  static constexpr unsigned long kWatchAfterWrites = 256;
  static constexpr std::chrono::seconds kWatchAfter{1};
  static constexpr int kNone = -1, kUnavailable = -2;

  static bool same(const std::vector<unsigned char>& kept, const Content& c) {
    return kept.size() == c.total() && std::memcmp(kept.data(), c.data, c.dataLen) == 0 &&
           std::memcmp(kept.data() + c.dataLen, c.note, c.noteLen) == 0;
  }
  // Reads what the watch has to say. An event for any name but `ours`, or
  // for the directory itself, forgets everything; one that ends the watch
  // (the directory gone, moved, or its queue overflowed) drops it too.
  void drain(const char* ours) {
    if (inotify_ < 0 || watch_ < 0) return;
    const char* oursName = ours != nullptr ? std::strrchr(ours, '/') : nullptr;
    if (oursName != nullptr) ++oursName;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = read(inotify_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const bool mine = oursName != nullptr && ev->len > 0 && std::strcmp(ev->name, oursName) == 0 &&
                          (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE)) != 0;
        if (mine) continue;
        files_.clear();
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW | IN_UNMOUNT)) dropWatch();
      }
    }
  }
  void dropWatch() {
    if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
    watch_ = -1;
    files_.clear();
  }
  // A child of fork shares the parent's inotify queue: it makes its own.
  void reset() {
    forked_ = false;
    if (inotify_ >= 0) close(inotify_);
    inotify_ = kNone;
    watch_ = -1;
    files_.clear();
    writes_ = 0;
  }

  std::mutex mutex_;
  int inotify_ = kNone;
  int watch_ = -1;
  std::map<std::string, std::vector<unsigned char>> files_;
  unsigned long writes_ = 0;
  std::chrono::steady_clock::time_point firstWrite_;
  static volatile bool forked_;
};
volatile bool Remembered::forked_ = false;

// Made on first use; released when the plug-in is unloaded (and with it the
// fork handler, which the C library drops with the library that set it).
Remembered& remembered() {
  static Remembered r;
  static const bool handlerSet = pthread_atfork(nullptr, nullptr, &Remembered::afterFork) == 0;
  (void)handlerSet;
  return r;
}

// Only trace files directly in the trace directory are remembered; the seal
// cache is read back and may be emptied, so it is always written.
bool rememberable(const char* path) {
  const size_t dirLen = sizeof kDir - 1;
  return std::strncmp(path, kDir, dirLen) == 0 && path[dirLen] == '/' && std::strchr(path + dirLen + 1, '/') == nullptr &&
         std::strcmp(path, kSealCache) != 0;
}

}  // namespace
}  // namespace trace

void writeLog(const char* path, const unsigned char* data, unsigned long long len) {
  if (path == nullptr) return;
  const trace::Content c = trace::contentFor(path, data, len);
  if (!trace::rememberable(path)) {
    trace::writeFile(path, c);
    return;
  }
  trace::Remembered& r = trace::remembered();
  std::lock_guard<std::mutex> lock(r.mutex());
  const std::string p(path);
  if (r.knows(p, c)) return;
  // Without a directory (or one not ours) this costs what it did before the
  // memory: the one look at the directory.
  const bool watched = r.watching();
  const trace::Written w = trace::writeFile(path, c);
  if (w != trace::Written::kNotOpened && !watched) {
    if (r.worthWatching()) r.watch();
    return;
  }
  r.wrote(p, c, w == trace::Written::kHolds);
}
