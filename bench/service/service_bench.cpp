// Requests a second that signsvc answers (a trivial request: no dialog, no
// relay) next to a minimal single-threaded C server speaking the same
// protocol (one request per connection, the reply, the close), both on
// loopback in this network namespace, with the TCP table empty and with
// 20 000 TIME_WAIT entries in it.
//
// signsvc listens on the fixed port 9990, and clearing TIME_WAIT entries
// needs CAP_NET_ADMIN, so run it as root in a private network namespace:
//   tests/isolated build/bench/service/service_bench --benchmark_enable_random_interleaving=true ...
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr uint16_t kServicePort = 9990;
constexpr int kTimeWaitEntries = 20000;
constexpr char kRequest[] = "ZAMKeepToken";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int connectTo(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) close(s);
  return -1;
}

// One request: connect, send, read until the server closes.
bool request(uint16_t port) {
  const int s = connectTo(port);
  if (s < 0) return false;
  bool ok = send(s, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kRequest - 1);
  char buf[256];
  ssize_t n;
  while ((n = recv(s, buf, sizeof buf, 0)) > 0) {
  }
  ok = ok && n == 0;
  close(s);
  return ok;
}

int listenOn(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return -1;
  }
  return s;
}

uint16_t portOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The minimal server, in a process of its own as signsvc is.
class MinimalServer {
 public:
  MinimalServer() {
    const int l = listenOn(0);
    if (l < 0) return;
    m_port = portOf(l);
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      char buf[1024];
      for (;;) {
        const int c = accept(l, nullptr, nullptr);
        if (c < 0) continue;
        (void)!recv(c, buf, sizeof buf, 0);
        close(c);  // the reply to this request is empty
      }
    }
    close(l);
  }
  ~MinimalServer() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  uint16_t port() const { return m_pid > 0 ? m_port : 0; }

 private:
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

class Signsvc {
 public:
  Signsvc() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string program(SIGNSVC_PATH);
    char* argv[] = {&program[0], nullptr};
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_pid = fork();
    if (m_pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the benchmark
      dup2(devNull, 1);
      dup2(devNull, 2);
      execve(SIGNSVC_PATH, argv, envp.data());
      _exit(127);
    }
    if (devNull >= 0) close(devNull);
    // It listens after its first one-second tick.
    for (int i = 0; i < 300 && m_pid > 0 && !m_up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      m_up = request(kServicePort);
    }
  }
  ~Signsvc() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool up() const { return m_up; }

 private:
  pid_t m_pid = -1;
  bool m_up = false;
};

// TIME_WAIT entries in the kernel's TCP table: made by connections whose
// server side closes first, removed through the socket diagnostics.
class TimeWaitTable {
 public:
  // Leaves the table with no TIME_WAIT entry at all (also none from the
  // benchmark's own requests), then makes `entries` new ones.
  bool reset(int entries) {
    if (!clear()) return false;
    // A new connection whose pair of ends is held by a TIME_WAIT entry
    // recycles that entry, and connections pick from the even local ports
    // only: spread over many far ends, the pairs stay apart.
    constexpr int kListeners = 16;
    int listeners[kListeners];
    uint16_t ports[kListeners];
    bool ok = true;
    for (int i = 0; i < kListeners; ++i) {
      listeners[i] = listenOn(0);
      ok = ok && listeners[i] >= 0;
      ports[i] = ok ? portOf(listeners[i]) : 0;
    }
    for (int i = 0; i < entries && ok; ++i) {
      const int l = listeners[i % kListeners];
      const int c = connectTo(ports[i % kListeners]);
      const int s = c >= 0 ? accept(l, nullptr, nullptr) : -1;
      ok = c >= 0 && s >= 0;
      if (s >= 0) close(s);
      char b;
      if (c >= 0) {
        (void)!recv(c, &b, 1, 0);
        close(c);
      }
    }
    for (const int l : listeners)
      if (l >= 0) close(l);
    if (!ok || count() < entries)
      std::fprintf(stderr, "made %d of %d TIME_WAIT entries\n", count(), entries);
    return ok && count() >= entries;
  }
  int count() { return static_cast<int>(walk().size()); }
  // Connections just closed reach TIME_WAIT a moment later: a few rounds.
  bool clear() {
    for (int round = 0; round < 20; ++round) {
      const std::vector<inet_diag_sockid> ids = walk();
      if (ids.empty()) return true;
      destroy(ids);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:

  // One IPv4 TCP request of the socket diagnostics.
  static bool ask(int nl, uint16_t type, uint16_t flags, uint32_t states, const inet_diag_sockid& id) {
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } m{};
    m.h.nlmsg_len = sizeof m;
    m.h.nlmsg_type = type;
    m.h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    m.r.sdiag_family = AF_INET;
    m.r.sdiag_protocol = IPPROTO_TCP;
    m.r.idiag_states = states;
    m.r.id = id;
    return send(nl, &m, sizeof m, 0) == static_cast<ssize_t>(sizeof m);
  }

  // The IPv4 TIME_WAIT entries.
  static std::vector<inet_diag_sockid> walk() {
    std::vector<inet_diag_sockid> ids;
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl >= 0 && ask(nl, SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, 1u << TCP_TIME_WAIT, inet_diag_sockid{})) {
      alignas(nlmsghdr) static char buf[1 << 16];
      bool more = true;
      while (more) {
        ssize_t len = recv(nl, buf, sizeof buf, 0);
        if (len <= 0) break;
        int left = static_cast<int>(len);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
          if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
            more = false;
            break;
          }
          const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          if (d->idiag_state == TCP_TIME_WAIT) ids.push_back(d->id);
        }
      }
    }
    if (nl >= 0) close(nl);
    return ids;
  }

  // Without acknowledgements the kernel answers only failures, which go
  // unread with the socket.
  static void destroy(const std::vector<inet_diag_sockid>& ids) {
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return;
    for (const inet_diag_sockid& id : ids) ask(nl, SOCK_DESTROY, 0, ~0u, id);
    close(nl);
  }
};

Signsvc* g_signsvc = nullptr;
MinimalServer* g_minimal = nullptr;
TimeWaitTable g_table;

// range(0): 0 signsvc, 1 the minimal server; range(1): TIME_WAIT entries.
void BM_Request(benchmark::State& state) {
  const uint16_t port = state.range(0) == 0 ? kServicePort : g_minimal->port();
  // A failed set-up or request ends the whole run: Google Benchmark cannot
  // aggregate repetitions of which some were cut short.
  if (state.thread_index() == 0 && !g_table.reset(static_cast<int>(state.range(1)))) {
    std::fprintf(stderr, "cannot set up the TCP table (needs CAP_NET_ADMIN)\n");
    std::exit(2);
  }
  for (auto _ : state)
    if (!request(port)) {
      std::fprintf(stderr, "a request to port %u failed: %s\n", port, std::strerror(errno));
      std::exit(3);
    }
  state.SetItemsProcessed(state.iterations());
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"server", "timewait"});
  for (const int64_t entries : {0, kTimeWaitEntries})
    for (const int64_t server : {0, 1}) b->Args({server, entries});
  // Fixed counts: each request leaves a TIME_WAIT entry that the next
  // set-up clears, so the runs stay bounded.
  b->UseRealTime()->Iterations(8000);
}
BENCHMARK(BM_Request)->Apply(arguments);
// 16 clients at once, for the record: 16 x 1000 requests, empty table.
BENCHMARK(BM_Request)->Args({0, 0})->Args({1, 0})->ArgNames({"server", "timewait"})->UseRealTime()->Threads(16)->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  MinimalServer minimal;
  Signsvc signsvc;
  if (!signsvc.up() || minimal.port() == 0) {
    std::fprintf(stderr, "signsvc (port %u) or the minimal server did not come up\n", kServicePort);
    return 1;
  }
  g_signsvc = &signsvc;
  g_minimal = &minimal;
  benchmark::RunSpecifiedBenchmarks();
  g_table.clear();
  benchmark::Shutdown();
  return 0;
}
