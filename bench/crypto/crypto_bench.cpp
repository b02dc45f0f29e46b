// The plug-in's digest and verification next to OpenSSL doing the same work,
// in one run:
// - SM3: our mySM3::sm3 and OES_Digest as a reader calls it (a length query
//   with a null output, then the filling call), against EVP SM3;
// - verification: OES_Verify against EVP_DigestVerify of the same signed
//   octets with the certificate parsed on every call and with the key kept,
//   against a loop like that of `openssl speed sm2`, and against `openssl
//   speed sm2` itself.
// The plug-in is loaded by path, as a reader loads it: the one built here, or
// the one SEAL_BENCH_PLUGIN names (to compare two builds). Its trace directory is
// taken as it is: whether traces are written, and to what kind of file
// system, is printed with the results (run it once with /tmp/zamlog present
// on a disk-backed /tmp, once without).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dax_sm3.h"
#include "sm2_curve.h"

namespace {
const char* pluginPath() {
  const char* chosen = std::getenv("SEAL_BENCH_PLUGIN");
  return chosen != nullptr && *chosen != 0 ? chosen : SEAL_BUILT_PLUGIN;
}
}  // namespace
#define PLUGIN_PATH pluginPath()
#include "plugin_loader.h"
#include "testpki.h"
#include "tracelog.h"

namespace {

using testpki::Bytes;

const PluginLibrary& plugin() {
  static const PluginLibrary lib;
  return lib;
}

Bytes input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
  return b;
}

// ---- pairs ----

// One side of a comparison: `calls` calls of the work, timed together.
template <typename F>
double timedRun(F& work, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Runs our work and OpenSSL's one right after the other, in turns, and
// reports the median over the pairs of their time over ours ("ratio": above
// 1 ours is faster) and each side's median time per call in microseconds.
// Pairs a few hundred microseconds apart see the same load on a shared
// machine, which repetitions seconds apart do not. A work returning false
// stops the benchmark with an error.
template <typename Ours, typename Theirs>
void runPair(benchmark::State& state, int calls, Ours ours, Theirs theirs) {
  bool failed = false;
  auto oursChecked = [&] { failed |= !ours(); };
  auto theirsChecked = [&] { failed |= !theirs(); };
  std::vector<double> ratios, oursTimes, theirsTimes;
  bool oursFirst = true;
  for (auto _ : state) {
    double a, b;
    if (oursFirst) {
      a = timedRun(oursChecked, calls);
      b = timedRun(theirsChecked, calls);
    } else {
      b = timedRun(theirsChecked, calls);
      a = timedRun(oursChecked, calls);
    }
    oursFirst = !oursFirst;
    if (failed) return state.SkipWithError("work failed");
    ratios.push_back(b / a);
    oursTimes.push_back(a / calls);
    theirsTimes.push_back(b / calls);
  }
  state.counters["ratio"] = median(ratios);
  state.counters["ours_us"] = median(oursTimes);
  state.counters["openssl_us"] = median(theirsTimes);
}

// Calls per timed run, so that a run of small inputs lasts some 50 us.
int callsFor(int64_t bytes) { return bytes >= (64 << 10) ? 1 : static_cast<int>((64 << 10) / bytes); }

// ---- SM3 ----

constexpr char kSm3Oid[] = "1.2.156.10197.1.401";
const auto* const kSm3Method = reinterpret_cast<const unsigned char*>(kSm3Oid);

bool evpSm3(const Bytes& data, unsigned char out[32]) {
  unsigned int len = 0;
  const bool ok = EVP_Digest(data.data(), data.size(), out, &len, EVP_sm3(), nullptr) == 1;
  benchmark::DoNotOptimize(out);
  return ok;
}

bool oursSm3(const Bytes& data, unsigned char out[32]) {
  mySM3::sm3(data.data(), static_cast<int>(data.size()), out);
  benchmark::DoNotOptimize(out);
  return true;
}

// A reader's two calls: the length query, then the filling call.
bool digestAsReaderCalls(const Bytes& data, unsigned char out[32]) {
  static auto* const digest = OES_FN(plugin(), OES_Digest);
  int len = 0;
  const bool ok = digest != nullptr &&
                  digest(data.data(), static_cast<int>(data.size()), kSm3Method, 19, nullptr, &len) == 0 &&
                  digest(data.data(), static_cast<int>(data.size()), kSm3Method, 19, out, &len) == 0;
  benchmark::DoNotOptimize(out);
  return ok;
}

// The filling call alone: what a reader pays when the length query costs
// nothing.
bool digestFillingCallOnly(const Bytes& data, unsigned char out[32]) {
  static auto* const digest = OES_FN(plugin(), OES_Digest);
  int len = 32;
  const bool ok =
      digest != nullptr && digest(data.data(), static_cast<int>(data.size()), kSm3Method, 19, out, &len) == 0;
  benchmark::DoNotOptimize(out);
  return ok;
}

template <bool (*Ours)(const Bytes&, unsigned char*)>
void BM_Sm3Pair(benchmark::State& state) {
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  unsigned char a[32], b[32];
  runPair(state, callsFor(state.range(0)), [&] { return Ours(data, a); }, [&] { return evpSm3(data, b); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Our SM3 on one chosen set of rounds (in this program's copy of the code;
// the plug-in keeps its own choice), skipped where the CPU lacks it: what a
// CPU without AVX-512 gets is the BMI2 or the portable case.
template <mySM3::Rounds kRounds>
void BM_Sm3RoundsPair(benchmark::State& state) {
  const mySM3::Rounds before = mySM3::rounds();
  if (!mySM3::useRounds(kRounds)) return state.SkipWithError("this CPU lacks these rounds");
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  unsigned char a[32], b[32];
  runPair(state, callsFor(state.range(0)), [&] { return oursSm3(data, a); }, [&] { return evpSm3(data, b); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  mySM3::useRounds(before);
}

#define SEAL_SM3_SIZES Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK_TEMPLATE(BM_Sm3Pair, oursSm3)->Name("Sm3_vs_EVP")->SEAL_SM3_SIZES;
BENCHMARK_TEMPLATE(BM_Sm3Pair, digestAsReaderCalls)->Name("OesDigestAsReaderCalls_vs_EVP")->SEAL_SM3_SIZES;
BENCHMARK_TEMPLATE(BM_Sm3Pair, digestFillingCallOnly)->Name("OesDigestFillingCallOnly_vs_EVP")->SEAL_SM3_SIZES;
BENCHMARK_TEMPLATE(BM_Sm3RoundsPair, mySM3::Rounds::Portable)->Name("Sm3Portable_vs_EVP")->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Sm3RoundsPair, mySM3::Rounds::Bmi2)->Name("Sm3Bmi2_vs_EVP")->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Sm3RoundsPair, mySM3::Rounds::Avx512)->Name("Sm3Avx512_vs_EVP")->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Sm3RoundsPair, mySM3::Rounds::VectorSchedule)->Name("Sm3VectorSchedule_vs_EVP")->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Sm3RoundsPair, mySM3::Rounds::ArmSm3)->Name("Sm3ArmInstructions_vs_EVP")->Arg(4 << 10)->Arg(1 << 20);

// ---- verification ----

// One signed electronic signature, with what OpenSSL needs to check it.
struct Signed {
  testpki::PkeyPtr key;
  Bytes cert, tbs, signature, rsDer;
};

// Two signers, each with a seal whose picture has the given size. Calls
// alternate between the two, so that each OES_Verify call decodes its
// certificate, as each EVP call with the certificate parses it.
struct Fixture {
  Signed s[2];
  explicit Fixture(size_t pictureBytes) {
    testpki::PkeyPtr maker = testpki::generateKey();
    testpki::X509Ptr makerCert = testpki::makeSelfSigned(maker.get(), testpki::CertSpec{});
    for (int i = 0; i < 2; ++i) {
      Signed& x = s[i];
      x.key = testpki::generateKey();
      testpki::CertSpec cs;
      cs.commonName = "Signer " + std::to_string(i);
      cs.serial = 10 + i;
      x.cert = testpki::certDer(testpki::issueCert(x.key.get(), cs, makerCert.get(), maker.get()).get());
      testpki::SealSpec seal;
      seal.makerCert = testpki::certDer(makerCert.get());
      seal.certList = {x.cert};
      seal.pictureData = input(pictureBytes);
      testpki::SignatureSpec sig;
      sig.seal = testpki::makeSignedSeal(seal, maker.get());
      sig.dataHash = Bytes(32, static_cast<unsigned char>(0x30 + i));
      sig.propertyInfo = "bench";
      sig.cert = x.cert;
      x.tbs = testpki::encodeToSign(sig);
      sig.signature = testpki::signMessage(x.key.get(), x.tbs);
      x.signature = testpki::encodeSignature(sig);
      x.rsDer = testpki::rawToDer(sig.signature);
    }
  }
};
const Fixture& fixture(int64_t pictureBytes) {
  static const Fixture small(1 << 10), large(16 << 10);
  return pictureBytes <= (1 << 10) ? small : large;
}

bool oesVerify(const Bytes& sig) {
  static auto* const verify = OES_FN(plugin(), OES_Verify);
  return verify != nullptr && verify(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(),
                                     static_cast<int>(sig.size())) == 0;
}

bool evpVerify(EVP_PKEY* key, const Bytes& rsDer, const Bytes& msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = md != nullptr && pctx != nullptr &&
            EVP_PKEY_CTX_set1_id(pctx, testpki::kSm2Id, std::strlen(testpki::kSm2Id)) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, rsDer.data(), rsDer.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

bool evpVerifyParsingTheCertificate(const Signed& x) {
  const unsigned char* p = x.cert.data();
  testpki::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(x.cert.size())));
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
  return key != nullptr && evpVerify(key, x.rsDer, x.tbs);
}

// What `openssl speed sm2` times for a verification: the key kept, the
// identifier set once, a fresh verification of a 20-octet message per call.
class SpeedLoop {
 public:
  SpeedLoop() : md_(EVP_MD_CTX_new()) {
    const Signed& x = fixture(0).s[0];
    key_ = x.key.get();
    rs_ = testpki::rawToDer(testpki::signMessage(key_, msg_));
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key_, nullptr);
    if (md_ != nullptr && pctx != nullptr &&
        EVP_PKEY_CTX_set1_id(pctx, testpki::kSm2Id, std::strlen(testpki::kSm2Id)) == 1) {
      EVP_MD_CTX_set_pkey_ctx(md_, pctx);
      pctx_ = pctx;
    } else {
      EVP_PKEY_CTX_free(pctx);
    }
  }
  ~SpeedLoop() {
    EVP_MD_CTX_free(md_);
    EVP_PKEY_CTX_free(pctx_);
  }
  SpeedLoop(const SpeedLoop&) = delete;
  SpeedLoop& operator=(const SpeedLoop&) = delete;
  bool operator()() {
    return pctx_ != nullptr && EVP_DigestVerifyInit(md_, nullptr, EVP_sm3(), nullptr, key_) == 1 &&
           EVP_DigestVerify(md_, rs_.data(), rs_.size(), msg_.data(), msg_.size()) == 1;
  }

 private:
  EVP_MD_CTX* md_;
  EVP_PKEY_CTX* pctx_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  const Bytes msg_ = Bytes(20, 0x42);
  Bytes rs_;
};

enum class Against { kEvpParsingTheCertificate, kEvpKeyKept, kSpeedLoop };

// One signer over and over (the seals of one document, the documents of one
// signer): its traces already hold what each call would write.
void BM_VerifyOneSignerPair(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  SpeedLoop speed;
  runPair(state, 1, [&] { return oesVerify(f.s[0].signature); }, [&] { return speed(); });
}
BENCHMARK(BM_VerifyOneSignerPair)->Name("OesVerifyOneSigner_vs_SpeedLoop")->Arg(1 << 10);

template <Against kind>
void BM_VerifyPair(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  SpeedLoop speed;
  int ours = 0, theirs = 0;
  runPair(
      state, 1, [&] { return oesVerify(f.s[ours ^= 1].signature); },
      [&] {
        const Signed& x = f.s[theirs ^= 1];
        switch (kind) {
          case Against::kEvpParsingTheCertificate: return evpVerifyParsingTheCertificate(x);
          case Against::kEvpKeyKept: return evpVerify(x.key.get(), x.rsDer, x.tbs);
          case Against::kSpeedLoop: break;
        }
        return speed();
      });
}

BENCHMARK_TEMPLATE(BM_VerifyPair, Against::kEvpParsingTheCertificate)
    ->Name("OesVerify_vs_EvpParsingTheCertificate")
    ->Arg(1 << 10)
    ->Arg(16 << 10);
BENCHMARK_TEMPLATE(BM_VerifyPair, Against::kEvpKeyKept)->Name("OesVerify_vs_EvpKeyKept")->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK_TEMPLATE(BM_VerifyPair, Against::kSpeedLoop)->Name("OesVerify_vs_SpeedLoop")->Arg(1 << 10)->Arg(16 << 10);

// The curve arithmetic alone: sm2curve::verify with the key decoded (what
// a known signer costs besides SM3 and decoding), and decoding a key with
// its tables (what a signer seen for the first time in a process adds),
// against the speed loop.
struct CurveCase {
  sm2curve::PublicKey key;
  Bytes x, y, e, r, s;
  CurveCase() {
    const Signed& signer = fixture(0).s[0];
    const Bytes point = testpki::publicPoint(signer.key.get());
    x.assign(point.begin() + 1, point.begin() + 33);
    y.assign(point.begin() + 33, point.end());
    e = Bytes(32, 0x5A);
    const Bytes rs = testpki::signDigest(signer.key.get(), e);
    r.assign(rs.begin(), rs.begin() + 32);
    s.assign(rs.begin() + 32, rs.end());
    sm2curve::decodePublicKey(x.data(), 32, y.data(), 32, &key);
  }
};

void BM_CurvePair(benchmark::State& state) {
  static const CurveCase c;
  SpeedLoop speed;
  runPair(
      state, 1, [&] { return sm2curve::verify(c.key, c.e.data(), 32, c.r.data(), 32, c.s.data(), 32) == 1; },
      [&] { return speed(); });
}
BENCHMARK(BM_CurvePair)->Name("Sm2CurveVerify_vs_SpeedLoop");

void BM_CurveKeyPair(benchmark::State& state) {
  static const CurveCase c;
  SpeedLoop speed;
  sm2curve::PublicKey key;
  runPair(
      state, 1,
      [&] {
        const bool ok = sm2curve::decodePublicKey(c.x.data(), 32, c.y.data(), 32, &key) == 1;
        benchmark::DoNotOptimize(key);
        return ok;
      },
      [&] { return speed(); });
}
BENCHMARK(BM_CurveKeyPair)->Name("Sm2CurveDecodeKey_vs_SpeedLoop");

// Against `openssl speed sm2`, which runs as a process of its own and so
// cannot be paired: OES_Verify, the loop that stands in for it, and the real
// thing, each on its own.
void BM_OesVerify(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  int i = 0;
  for (auto _ : state)
    if (!oesVerify(f.s[i ^= 1].signature)) return state.SkipWithError("signature not valid");
}

void BM_SpeedLoop(benchmark::State& state) {
  SpeedLoop speed;
  for (auto _ : state)
    if (!speed()) return state.SkipWithError("signature not valid");
}

// One second of signing and one of verifying per iteration; the time
// reported is that of one verification.
void BM_OpensslSpeed(benchmark::State& state) {
  for (auto _ : state) {
    FILE* p = popen("openssl speed -seconds 1 -mr sm2 2>/dev/null", "r");
    if (p == nullptr) return state.SkipWithError("cannot run openssl");
    double verifies = 0;
    char line[256];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      // +F7:index:bits:name:signs per second:verifications per second
      if (std::strncmp(line, "+F7:", 4) != 0) continue;
      const char* last = std::strrchr(line, ':');
      if (last != nullptr) verifies = std::atof(last + 1);
    }
    pclose(p);
    if (verifies <= 0) return state.SkipWithError("no rate from openssl speed");
    state.SetIterationTime(1.0 / verifies);
  }
}

BENCHMARK(BM_OesVerify)->Arg(1 << 10);
BENCHMARK(BM_SpeedLoop);
BENCHMARK(BM_OpensslSpeed)->UseManualTime()->Iterations(1);

// Where the traces go, for the record of the run.
std::string traceSetting() {
  if (!trace::dirTrusted("/tmp/zamlog/x")) return "none (/tmp/zamlog missing or not ours alone)";
  struct statfs fs;
  if (statfs(trace::kDir, &fs) != 0) return "unknown";
  return fs.f_type == 0x01021994 ? "/tmp/zamlog on tmpfs (memory)" : "/tmp/zamlog on disk";
}

// The CPU's model and the features that decide which code runs.
std::string cpuLine(const char* key) {
  FILE* f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return "unknown";
  char line[8192];
  std::string found = "unknown";
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) != 0) continue;
    const char* colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    found = colon + 1;
    break;
  }
  std::fclose(f);
  while (!found.empty() && (found.back() == '\n' || found.back() == ' ')) found.pop_back();
  while (!found.empty() && found.front() == ' ') found.erase(found.begin());
  return found;
}
std::string cpuFeatures() {
  const std::string flags = " " + cpuLine("flags") + " ";
  std::string out;
  for (const char* f : {"bmi2", "adx", "avx2", "avx512f", "avx512vl", "sha_ni", "sm3", "asimd"})
    if (flags.find(std::string(" ") + f + " ") != std::string::npos) out += std::string(out.empty() ? "" : " ") + f;
  return out.empty() ? "none of bmi2 adx avx2 avx512f avx512vl" : out;
}
const char* roundsName(mySM3::Rounds r) {
  switch (r) {
    case mySM3::Rounds::Portable: return "portable";
    case mySM3::Rounds::Bmi2: return "bmi2";
    case mySM3::Rounds::Avx512: return "avx512";
    case mySM3::Rounds::VectorSchedule: return "vector schedule";
    case mySM3::Rounds::ArmSm3: return "arm sm3 instructions";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("traces", traceSetting());
  benchmark::AddCustomContext("plug-in", pluginPath());
  benchmark::AddCustomContext("cpu", cpuLine("model name"));
  benchmark::AddCustomContext("cpu features", cpuFeatures());
  benchmark::AddCustomContext("sm3 rounds chosen", roundsName(mySM3::rounds()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
