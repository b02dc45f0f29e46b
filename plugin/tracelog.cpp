/*
 * Keeps small whole-file traces and reads files back, touching a file only after its directory and
 * the opened file pass ownership and type checks. writeLog, trace::truncate and trace::readFile
 * share openInTrustedDir, which calls dirTrusted before opening. The writing functions return
 * nothing, so a refused or failed trace goes unnoticed by the caller.
 */
#include "tracelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace trace {
namespace {

std::string parentOf(const char* path) {
  std::string p(path);
  auto slash = p.rfind('/');
  // "/a/b" gives "/a", "/a" keeps the slash and gives "/", and a bare "a" gives ".".
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash == 0 ? 1 : slash);
}

// Opens a file in a trusted directory, never through a link.
int openInTrustedDir(const char* path, int flags) {
  if (path == nullptr || !dirTrusted(path)) return -1;
  int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st;
  // Checked on the descriptor, not the path, so the result holds for the file actually opened.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const unsigned char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void createDir() { mkdir(kDir, 0700); }

bool dirTrusted(const char* path) {
  struct stat st;
  std::string dir = parentOf(path);
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void truncate(const char* path) {
  int fd = openInTrustedDir(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd >= 0) close(fd);
}

bool readFile(const char* path, size_t max, std::vector<unsigned char>& out) {
  out.clear();
  int fd = openInTrustedDir(path, O_RDONLY);
  if (fd < 0) return false;
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the unread tail; a read error also ends here, returning the bytes so far.
  out.resize(got);
  close(fd);
  return true;
}

}  // namespace trace

void writeLog(const char* path, const unsigned char* data, unsigned long long len) {
  static const unsigned char kNoData[] = {'1', '1', '1', '1', '1', '1', '1', '1', '1', '1'};
  int fd = trace::openInTrustedDir(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return;
  if (data != nullptr && len > 0)
    trace::writeAll(fd, data, static_cast<size_t>(len));
  else
    trace::writeAll(fd, kNoData, sizeof kNoData);
  close(fd);
}
