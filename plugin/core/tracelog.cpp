#include "tracelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

void writeLog(const char* path, const unsigned char* data, unsigned long long len) {
  struct stat st;
  int fd = trace::openInTrustedDir(path, O_RDWR | O_CREAT, &st);
  if (fd < 0) return;
  const trace::Content c = trace::contentFor(path, data, len);
  // Rewriting what is already there would only cost disk writes; and writing
  // in place, then cutting the rest, spares the file system the flush that a
  // file truncated to empty gets when it is closed.
  if (!trace::holds(fd, st, c) && trace::writeAt(fd, c.data, c.dataLen, 0) &&
      trace::writeAt(fd, reinterpret_cast<const unsigned char*>(c.note), c.noteLen, static_cast<off_t>(c.dataLen)) &&
      static_cast<unsigned long long>(st.st_size) > c.total()) {
    if (ftruncate(fd, static_cast<off_t>(c.total())) != 0) {
      // a trace never decides anything; a longer stale tail is all that is left
    }
  }
  close(fd);
}
