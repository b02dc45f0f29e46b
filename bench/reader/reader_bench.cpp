// oeshost verify run as a program, as a user runs it, each case paired in
// the same run with its peer over the same bytes:
//   BatchVerify/J   N small signed documents in one run with J workers
//                   (verify --strict), against their own work: openssl dgst
//                   -sm3 over the documents' files in one process, plus two
//                   SM2 verifications each (the signer's and the seal
//                   maker's) with the key kept
//   LargeVerify     oeshost verify --strict of one large document against
//                   openssl dgst -sm3 over its bytes; also its peak memory
// Signing the documents needs the PIN service stand-in on 127.0.0.1:9990:
// run it inside tests/isolated.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"
#include "ofdpackage.h"
#include "soft_token.h"
#include "support.h"

namespace {

constexpr char kPin[] = "12345678";

struct Run {
  int exit = -1;
  double seconds = 0;
  double maxRssMiB = 0;
};

// A program run to its end with its output thrown away: exit code, wall
// time and the child's peak resident memory.
Run runProgram(const std::vector<std::string>& args, const std::string& store) {
  const support::TokenCommand command(args, store);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  // fork, not posix_spawn: a child that shares our memory until it starts the
  // program would report our peak memory as its own.
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvpe(command.argv()[0], command.argv(), command.envp());
    _exit(127);
  }
  if (pid < 0) return r;
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.maxRssMiB = use.ru_maxrss / 1024.0;
  return r;
}

Run oeshost(std::vector<std::string> args, const std::string& store) {
  args.insert(args.begin(), {OESHOST_PATH, "--plugin", PLUGIN_PATH});
  return runProgram(args, store);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The token, the PIN service and the signed documents, made once.
struct Fixture {
  std::string dir, store, error;
  std::vector<std::string> small;  // signed documents under 100 KB
  std::string large;               // a signed document of kLargeMiB
  std::unique_ptr<support::PinServer> pin;
};

size_t largeMiB() {
  const char* v = std::getenv("READER_BENCH_LARGE_MIB");
  return v != nullptr && std::atoi(v) > 0 ? static_cast<size_t>(std::atoi(v)) : 200;
}
// READER_BENCH_SMALL documents in a batch (256 by default): more of them
// spread the run's fixed start over more documents.
int smallDocuments() {
  static const int n = [] {
    const char* v = std::getenv("READER_BENCH_SMALL");
    return v != nullptr && std::atoi(v) > 1 ? std::atoi(v) : 256;
  }();
  return n;
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    // READER_BENCH_DIR keeps the documents there, to look at them after the run.
    std::string tmpl = std::getenv("READER_BENCH_DIR") != nullptr ? std::string(std::getenv("READER_BENCH_DIR")) + "/run.XXXXXX"
                                                                  : "/tmp/reader-bench.XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      f.error = "cannot make a folder";
      return f;
    }
    f.dir = tmpl;
    support::SoftToken t = support::makeSoftToken(f.dir, support::oneSealToken(kPin, support::pki().seal));
    f.store = t.store;
    f.pin = std::make_unique<support::PinServer>(kPin);
    if (!t.error.empty() || !f.pin->listening()) {
      f.error = t.error.empty() ? "port 9990 is taken (run inside tests/isolated)" : t.error;
      return f;
    }
    const std::string sample = f.dir + "/sample.ofd", signedOne = f.dir + "/small.ofd";
    // An e-invoice-sized document: a page of text and a 40 KB picture.
    Bytes picture(40 << 10);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    OfdPackage p;
    std::string error;
    if (oeshost({"sample", sample}, f.store).exit != 0 || !p.read(sample, error)) {
      f.error = "cannot write the sample: " + error;
      return f;
    }
    p.put("Doc_0/Res/picture.png", picture);
    if (!p.write(sample, error) ||
        oeshost({"sign", sample, "--at", "100,150", "-o", signedOne}, f.store).exit != 0) {
      f.error = "cannot sign the small document " + error;
      return f;
    }
    for (int i = 0; i < smallDocuments(); ++i) {
      f.small.push_back(f.dir + "/small-" + std::to_string(i) + ".ofd");
      std::filesystem::copy_file(signedOne, f.small.back());
    }
    // The large one: a picture that does not compress, as scans are. Made in
    // a child process: 200 MiB left resident here would make every run
    // forked from here copy its page tables first.
    const std::string largeSample = f.dir + "/large-sample.ofd";
    f.large = f.dir + "/large.ofd";
    const pid_t maker = fork();
    if (maker == 0) {
      p.put("Doc_0/Res/scan.jpg", support::incompressible(largeMiB() << 20));
      const bool ok = p.write(largeSample, error) &&
                      oeshost({"sign", largeSample, "--at", "100,150", "-o", f.large}, f.store).exit == 0;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      f.error = "cannot sign the large document";
      return f;
    }
    std::filesystem::remove(largeSample);
    return f;
  }();
  return f;
}

// One SM2 verification with the key kept; the peer's share of a document is two.
class Sm2Once {
 public:
  Sm2Once() : message_(support::pki().seal), signature_(testpki::signMessage(support::pki().signerKey.get(), message_)) {}
  bool operator()() const { return testpki::verifyMessage(support::pki().signerKey.get(), message_, signature_); }

 private:
  Bytes message_, signature_;
};

void BM_BatchVerify(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const int jobs = static_cast<int>(state.range(0));
  std::vector<std::string> verifyArgs = {"verify", "--strict", "-j", std::to_string(jobs)};
  verifyArgs.insert(verifyArgs.end(), f.small.begin(), f.small.end());
  std::vector<std::string> dgstArgs = {"openssl", "dgst", "-sm3"};
  // The documents' own files, unpacked once, for the peer's SM3.
  static std::vector<std::string> files = [&] {
    std::vector<std::string> out;
    OfdPackage p;
    std::string error;
    p.read(f.small.front(), error);
    int n = 0;
    for (const auto& e : p.entries()) {
      out.push_back(f.dir + "/entry-" + std::to_string(n++));
      writeWholeFile(out.back(), e.data);
    }
    return out;
  }();
  for (int i = 0; i < smallDocuments(); ++i) dgstArgs.insert(dgstArgs.end(), files.begin(), files.end());
  Sm2Once sm2;
  std::vector<double> ratios, ours, theirs, starts;
  bool oursFirst = true;
  for (auto _ : state) {
    Run a, b;
    double sm2Seconds = 0;
    auto peer = [&] {
      b = runProgram(dgstArgs, f.store);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 2 * smallDocuments(); ++i) benchmark::DoNotOptimize(sm2());
      sm2Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (oursFirst) {
      a = oeshost(verifyArgs, f.store);
      peer();
    } else {
      peer();
      a = oeshost(verifyArgs, f.store);
    }
    oursFirst = !oursFirst;
    // The run's fixed part: start-up, plug-in load and the first document's
    // first-use costs, as a run over one document pays them.
    const Run one = oeshost({"verify", "--strict", f.small.front()}, f.store);
    if (a.exit != 0 || b.exit != 0 || one.exit != 0) return state.SkipWithError("a run failed");
    starts.push_back(one.seconds * 1e3);
    const double peerSeconds = b.seconds + sm2Seconds;
    ratios.push_back(a.seconds / peerSeconds);
    ours.push_back(a.seconds / smallDocuments() * 1e3);
    theirs.push_back(peerSeconds / smallDocuments() * 1e3);
  }
  // ratio: oeshost's time over its own SM3 and SM2 work (target: at most 1.5
  // per document with one worker); documents per second for the scaling.
  state.counters["ratio_to_own_work"] = median(ratios);
  state.counters["ms_per_document"] = median(ours);
  state.counters["own_work_ms_per_document"] = median(theirs);
  state.counters["documents_per_s"] = 1e3 / median(ours);
  // One document's run, and the rate of the documents beyond it: what J
  // workers share out, without the start that no worker can share.
  state.counters["one_document_run_ms"] = median(starts);
  state.counters["documents_per_s_beyond_start"] =
      (smallDocuments() - 1) / (median(ours) * smallDocuments() - median(starts)) * 1e3;
  state.counters["cores"] = std::thread::hardware_concurrency();
}

void BM_LargeVerify(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  std::vector<double> ratios, ours, theirs, rss;
  bool oursFirst = true;
  for (auto _ : state) {
    Run a, b;
    if (oursFirst) {
      a = oeshost({"verify", "--strict", f.large}, f.store);
      b = runProgram({"openssl", "dgst", "-sm3", f.large}, f.store);
    } else {
      b = runProgram({"openssl", "dgst", "-sm3", f.large}, f.store);
      a = oeshost({"verify", "--strict", f.large}, f.store);
    }
    oursFirst = !oursFirst;
    if (a.exit != 0 || b.exit != 0) return state.SkipWithError("a run failed");
    ratios.push_back(a.seconds / b.seconds);
    ours.push_back(a.seconds);
    theirs.push_back(b.seconds);
    rss.push_back(a.maxRssMiB);
  }
  // ratio: oeshost's time over openssl dgst's (target: within 1.1).
  state.counters["ratio_to_openssl_dgst"] = median(ratios);
  state.counters["oeshost_s"] = median(ours);
  state.counters["openssl_dgst_s"] = median(theirs);
  state.counters["peak_MiB"] = *std::max_element(rss.begin(), rss.end());
  state.counters["document_MiB"] = static_cast<double>(std::filesystem::file_size(f.large)) / (1 << 20);
}

BENCHMARK(BM_BatchVerify)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LargeVerify)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("documents", std::to_string(smallDocuments()) + " small, one of " +
                                               std::to_string(largeMiB()) + " MiB");
  benchmark::RunSpecifiedBenchmarks();
  if (!fixture().dir.empty() && std::getenv("READER_BENCH_DIR") == nullptr) std::filesystem::remove_all(fixture().dir);
  benchmark::Shutdown();
  return 0;
}
