// What verify=seal and verify=trust cost over verify=signature, through
// OES_Verify of the plug-in loaded by path, on the same signed values (V1 and
// V4 of one signer, V1 of two signers in turn), with anchors and CRLs of a
// PKI made with the OpenSSL command line; and the trust level against the
// signature level plus one chain check that OpenSSL's X509_verify_cert makes
// directly of the same certificates, steadily and on the first call after
// the anchor or CRL file changed.
//
// The level is the plug-in's settings file at its fixed place in the build
// root: the run writes it between timed runs and puts back what was there at
// the end. Never run it beside the tests of the plug-in.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cli_pki.h"
#include "cli_pki_documents.h"
#include "plugin.h"
#include "sealconf.h"
#include "testpki.h"

namespace {

using testpki::Bytes;
using support::cliPki;
namespace fs = std::filesystem;

const PluginLibrary& plugin() {
  static const PluginLibrary lib;
  return lib;
}

// ---- the settings file and the administrator's files ----

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Anchors (root and intermediate) and CRLs (the intermediate's and the
// root's) in directories of their own, as an administrator keeps them.
struct Place {
  std::string dir;
  Place() {
    if (cliPki().dir.empty()) return;
    dir = cliPki().dir + "/bench";
    fs::create_directories(dir + "/anchors");
    fs::create_directories(dir + "/crl");
    for (const char* f : {"root.pem", "inter.pem"})
      fs::copy_file(cliPki().path(f), dir + "/anchors/" + f, fs::copy_options::overwrite_existing);
    for (const char* f : {"inter.crl", "root.crl"})
      fs::copy_file(cliPki().path(f), dir + "/crl/" + f, fs::copy_options::overwrite_existing);
  }
};
const Place& place() {
  static const Place p;
  return p;
}

// What the settings file held before the run, put back at its end.
struct Original {
  std::optional<std::string> text;
  Original() {
    if (fs::exists(sealconf::kPath)) text = readFile(sealconf::kPath);
  }
  void restore() const {
    std::error_code ec;
    if (text)
      writeFile(sealconf::kPath, *text);
    else
      fs::remove(sealconf::kPath, ec);
  }
};

enum Level { kSignature, kSeal, kTrust };
const char* const kLevelNames[] = {"signature", "seal", "trust"};

void setLevel(Level l) {
  fs::create_directories(fs::path(sealconf::kPath).parent_path());
  writeFile(sealconf::kPath, std::string("verify=") + kLevelNames[l] + "\ntrust-anchors=" + place().dir +
                                 "/anchors\ncrl=" + place().dir + "/crl\n");
}

// The same bytes written again: a new modification time, so the plug-in
// sees a changed file.
void touch(const std::string& path) { writeFile(path, readFile(path)); }

// ---- signed values ----

const Bytes kPicture(1024, 0x5A);

Bytes v1(const std::string& signer, const std::string& maker) {
  return support::signatureV1(signer,
                              support::sealV1(signer, maker, [](testpki::SealSpec& s) { s.pictureData = kPicture; }));
}
Bytes v4(const std::string& signer, const std::string& maker) {
  return support::v4(signer, maker, [](testpki::SealV4Spec& s) { s.pictureData = kPicture; });
}

// One case: the values verified in turn and their signers' certificates.
struct Docs {
  const char* name;
  std::vector<Bytes> values;
  std::vector<std::string> signers;
};
const std::vector<Docs>& docs() {
  static const std::vector<Docs> d = [] {
    std::vector<Docs> out;
    if (cliPki().dir.empty()) return out;
    out.push_back({"V1, one signer", {v1("signer", "maker")}, {"signer"}});
    out.push_back({"V4, one signer", {v4("signer", "maker")}, {"signer"}});
    // The seal maker's certificate allows signing too: a second signer of the PKI.
    out.push_back({"V1, two signers in turn", {v1("signer", "maker"), v1("maker", "maker")}, {"signer", "maker"}});
    return out;
  }();
  return d;
}

// ---- one chain check, done directly ----

// A certificate whose SM2 signatures OpenSSL checks with the default
// identifier (OpenSSL takes it from the certificate being checked).
testpki::X509Ptr withId(const Bytes& der) {
  const unsigned char* p = der.data();
  testpki::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  if (!x || id == nullptr || ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16) != 1) {
    ASN1_OCTET_STRING_free(id);
    return nullptr;
  }
  X509_set0_distinguishing_id(x.get(), id);
  return x;
}

// The anchors in a store, the signers' certificates parsed once; a check is
// X509_verify_cert of one signer's chain to the root, times not checked (the
// plug-in judges them against the signing time itself).
struct Chains {
  X509_STORE* store = X509_STORE_new();
  std::vector<testpki::X509Ptr> leaves;
  explicit Chains(const Docs& d) {
    for (const char* a : {"root", "inter"}) {
      testpki::X509Ptr x = withId(cliPki().cert(a));
      if (x) X509_STORE_add_cert(store, x.get());
    }
    for (const std::string& s : d.signers) leaves.push_back(withId(cliPki().cert(s)));
  }
  ~Chains() { X509_STORE_free(store); }
  Chains(const Chains&) = delete;
  Chains& operator=(const Chains&) = delete;
  bool check(size_t i) const {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509* leaf = leaves[i % leaves.size()].get();
    bool ok = ctx != nullptr && leaf != nullptr && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1;
    if (ok) {
      X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx), X509_V_FLAG_NO_CHECK_TIME);
      ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    return ok;
  }
};

// ---- timing ----

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// One side of a comparison: an untimed setup, then `calls` calls of the work.
struct Side {
  std::function<void()> setup;
  std::function<bool(size_t)> work;  // the call's number; false: it failed
};

// Runs the sides one right after the other, in turns (the order rotating),
// and gives for each side its time per call of every round, in
// microseconds. Rounds a few hundred microseconds apart see the same load on
// a shared machine. Empty when a work failed.
std::vector<std::vector<double>> runSides(benchmark::State& state, int calls, const std::vector<Side>& sides) {
  std::vector<std::vector<double>> times(sides.size());
  size_t first = 0, n = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < sides.size(); ++k) {
      const size_t s = (first + k) % sides.size();
      sides[s].setup();
      bool ok = true;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) ok &= sides[s].work(n + static_cast<size_t>(i));
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      if (!ok) {
        state.SkipWithError((std::string("a call failed: side ") + std::to_string(s)).c_str());
        return {};
      }
      times[s].push_back(us / calls);
    }
    first = (first + 1) % sides.size();
    n += static_cast<size_t>(calls);
  }
  return times;
}

// The median over the rounds of a[i] / b[i].
double ratioOf(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return median(r);
}

bool verifies(const Docs& d, size_t i) { return support::verify(plugin(), d.values[i % d.values.size()]) == 0; }

// The peer of the trust level: the signature level, then one chain check.
Side signatureAndChain(const Docs& d, const Chains& chains) {
  return {[] { setLevel(kSignature); }, [&d, &chains](size_t i) { return verifies(d, i) && chains.check(i); }};
}

bool ready(benchmark::State& state) {
  if (!plugin().loaded()) state.SkipWithError("the plug-in does not load");
  else if (docs().empty()) state.SkipWithError("make_test_pki.sh failed");
  else return true;
  return false;
}

constexpr int kCalls = 8;

// A level against the signature level on the same values, in turns.
// ratio_to_signature: the level's time over the signature level's.
void BM_Level_vs_Signature(benchmark::State& state) {
  if (!ready(state)) return;
  const Docs& d = docs()[static_cast<size_t>(state.range(0))];
  const Level level = static_cast<Level>(state.range(1));
  state.SetLabel(std::string(d.name) + ", verify=" + kLevelNames[level]);
  auto work = [&](size_t i) { return verifies(d, i); };
  const auto t = runSides(state, kCalls, {{[&] { setLevel(level); }, work}, {[] { setLevel(kSignature); }, work}});
  if (t.empty()) return;
  state.counters["level_us"] = median(t[0]);
  state.counters["signature_us"] = median(t[1]);
  state.counters["ratio_to_signature"] = ratioOf(t[0], t[1]);
}

// The trust level against the signature level followed by one chain check
// of the signer's certificate with X509_verify_cert: the claim "at most a
// chain check more" holds when ratio (the latter's time over the trust
// level's) is at least 1. chain_us is that chain check alone.
void BM_Trust_vs_SignatureAndChain(benchmark::State& state) {
  if (!ready(state)) return;
  const Docs& d = docs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(d.name);
  const Chains chains(d);
  auto none = [] {};
  const auto t = runSides(state, kCalls,
                          {{[] { setLevel(kTrust); }, [&](size_t i) { return verifies(d, i); }},
                           signatureAndChain(d, chains),
                           {none, [&](size_t i) { return chains.check(i); }}});
  if (t.empty()) return;
  state.counters["trust_us"] = median(t[0]);
  state.counters["signature_and_chain_us"] = median(t[1]);
  state.counters["chain_us"] = median(t[2]);
  state.counters["ratio"] = ratioOf(t[1], t[0]);
}

// The first trust-level call after the anchor (0) or CRL (1) file was
// written again, which drops every kept chain result, against a steady
// trust-level call and against the signature level plus one chain check.
// ratio: (signature + chain) over the first call.
void BM_FirstAfterChange(benchmark::State& state) {
  if (!ready(state)) return;
  const Docs& d = docs()[static_cast<size_t>(state.range(0))];
  const bool crl = state.range(1) == 1;
  state.SetLabel(std::string(d.name) + (crl ? ", CRL file changed" : ", anchor file changed"));
  const std::string changed = place().dir + (crl ? "/crl/inter.crl" : "/anchors/inter.pem");
  const Chains chains(d);
  setLevel(kTrust);
  const auto t = runSides(
      state, 1,
      {{[&] {
          setLevel(kTrust);
          touch(changed);
        },
        [&](size_t i) { return verifies(d, i); }},
       {[] { setLevel(kTrust); }, [&](size_t i) { return verifies(d, i); }},
       signatureAndChain(d, chains)});
  if (t.empty()) return;
  state.counters["first_us"] = median(t[0]);
  state.counters["steady_us"] = median(t[1]);
  state.counters["signature_and_chain_us"] = median(t[2]);
  state.counters["ratio"] = ratioOf(t[2], t[0]);
}

BENCHMARK(BM_Level_vs_Signature)->ArgsProduct({{0, 1, 2}, {kSeal, kTrust}});
BENCHMARK(BM_Trust_vs_SignatureAndChain)->DenseRange(0, 2);
BENCHMARK(BM_FirstAfterChange)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const Original original;
  benchmark::AddCustomContext("settings file", sealconf::kPath);
  benchmark::AddCustomContext("traces", fs::is_directory("/tmp/zamlog") ? "/tmp/zamlog" : "none (/tmp/zamlog missing)");
  if (plugin().loaded()) support::start(plugin());
  benchmark::RunSpecifiedBenchmarks();
  original.restore();
  benchmark::Shutdown();
  return 0;
}
