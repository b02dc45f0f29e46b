// An output file written in full before it appears: a temporary file in the
// target's folder, renamed over the target at the end. It is removed when the
// writing fails, when the owner is destroyed before committing, and when the
// program is interrupted (SIGINT, SIGTERM, SIGHUP) meanwhile, so that no
// half-written or temporary file is ever left behind. One at a time per
// process: the signal handler knows one temporary file.
#pragma once

#include <string>

class SafeOutput {
 public:
  SafeOutput() = default;
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // Creates the temporary file; false with the reason when the target's
  // folder is missing or not writable, or the target is not a regular file.
  // Called before any costly or irreversible work, to find those early.
  bool open(const std::string& target, std::string& error);
  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  // Flushes, gives the file the usual mode and renames it over the target.
  bool commit(std::string& error);
  // Removes the temporary file (also done by the destructor).
  void discard();

 private:
  std::string target_, temp_;
  int fd_ = -1;
};
