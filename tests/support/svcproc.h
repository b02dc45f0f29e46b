// The built signsvc program as a child process, and the network library's
// SendAndRecv loaded by path as the plug-in loads it.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace svcproc {

using SendAndRecvFn = int (*)(const char* msg, char* out);

// libZAMNetWork, loaded for the lifetime of the object.
class NetLib {
 public:
  explicit NetLib(const char* path) : m_handle(dlopen(path, RTLD_NOW)) {
    if (m_handle) m_send = reinterpret_cast<SendAndRecvFn>(dlsym(m_handle, "SendAndRecv"));
  }
  ~NetLib() {
    if (m_handle) dlclose(m_handle);
  }
  NetLib(const NetLib&) = delete;
  NetLib& operator=(const NetLib&) = delete;
  bool ok() const { return m_send != nullptr; }
  // The reply (empty when none), with the result code in *rc.
  std::string send(const std::string& msg, int* rc = nullptr) const {
    std::vector<char> out(10240, '\0');
    const int r = m_send(msg.c_str(), out.data());
    if (rc) *rc = r;
    out.back() = '\0';
    return std::string(out.data());
  }

 private:
  void* m_handle;
  SendAndRecvFn m_send = nullptr;
};

// signsvc started with the given extra environment (and arguments), stopped
// on destruction.
class Service {
 public:
  Service(const char* path, const std::vector<std::string>& extraEnv, std::vector<std::string> args = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    signal(SIGCHLD, SIG_DFL);  // an inherited "ignore" would reap it unseen
    if (posix_spawn(&m_pid, path, nullptr, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
  }
  ~Service() {
    if (running()) kill(m_pid, SIGTERM);
    if (m_pid > 0 && !m_reaped) waitpid(m_pid, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return m_pid; }
  // Waits for the program to end; its exit status, -1 if it did not end in
  // time or was killed.
  int waitExit(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!m_reaped || !WIFEXITED(m_status)) return -1;
    return WEXITSTATUS(m_status);
  }
  bool running() {
    if (m_pid <= 0 || m_reaped) return false;
    if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_reaped = true;
    return !m_reaped;
  }
  // Waits until the service accepts connections (its first tick is over).
  bool waitListening(const NetLib& net, int timeoutMs = 15000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until && running()) {
      int rc = -1;
      net.send("ZAMKeepToken", &rc);
      if (rc == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A field of /proc/<pid>/status in kB (VmRSS), -1 if not found.
  long statusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  int openFds() const {
    int n = 0;
    const std::string dir = "/proc/" + std::to_string(m_pid) + "/fd/";
    for (int fd = 0; fd < 4096; ++fd)
      if (access((dir + std::to_string(fd)).c_str(), F_OK) == 0) ++n;
    return n;
  }

 private:
  pid_t m_pid = -1;
  int m_status = 0;
  bool m_reaped = false;
};

}  // namespace svcproc
