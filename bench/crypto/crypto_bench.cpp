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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dax_sm3.h"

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

// ---- SM3 ----

void BM_Sm3_Ours(benchmark::State& state) {
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    mySM3::sm3(data.data(), static_cast<int>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3_OpenSSL(benchmark::State& state) {
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  unsigned int len = 0;
  const EVP_MD* md = EVP_sm3();
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

constexpr char kSm3Oid[] = "1.2.156.10197.1.401";

// A reader's two calls: the length query, then the filling call.
void BM_OesDigest_AsReaderCalls(benchmark::State& state) {
  auto* digest = OES_FN(plugin(), OES_Digest);
  if (digest == nullptr) return state.SkipWithError("plug-in not loaded");
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  const auto* method = reinterpret_cast<const unsigned char*>(kSm3Oid);
  unsigned char out[32];
  for (auto _ : state) {
    int len = 0;
    if (digest(data.data(), static_cast<int>(data.size()), method, 19, nullptr, &len) != 0 ||
        digest(data.data(), static_cast<int>(data.size()), method, 19, out, &len) != 0)
      return state.SkipWithError("OES_Digest failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The filling call alone: what a reader pays once the length query costs
// nothing.
void BM_OesDigest_FillingCallOnly(benchmark::State& state) {
  auto* digest = OES_FN(plugin(), OES_Digest);
  if (digest == nullptr) return state.SkipWithError("plug-in not loaded");
  const Bytes data = input(static_cast<size_t>(state.range(0)));
  const auto* method = reinterpret_cast<const unsigned char*>(kSm3Oid);
  unsigned char out[32];
  for (auto _ : state) {
    int len = 32;
    if (digest(data.data(), static_cast<int>(data.size()), method, 19, out, &len) != 0)
      return state.SkipWithError("OES_Digest failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#define SEAL_SM3_SIZES Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK(BM_Sm3_Ours)->SEAL_SM3_SIZES;
BENCHMARK(BM_Sm3_OpenSSL)->SEAL_SM3_SIZES;
BENCHMARK(BM_OesDigest_AsReaderCalls)->SEAL_SM3_SIZES;
BENCHMARK(BM_OesDigest_FillingCallOnly)->SEAL_SM3_SIZES;

// ---- verification ----

// One signed electronic signature, with what OpenSSL needs to check it.
struct Signed {
  testpki::PkeyPtr key;
  Bytes cert, tbs, signature, rsDer;
};

// Two signers, each with a seal whose picture has the given size, so that
// calls can alternate between two certificates: each OES_Verify call then
// decodes its certificate, as each EVP call parses it.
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

bool evpVerify(EVP_PKEY* key, const Bytes& rsDer, const unsigned char* msg, size_t msgLen) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = md != nullptr && pctx != nullptr &&
            EVP_PKEY_CTX_set1_id(pctx, testpki::kSm2Id, std::strlen(testpki::kSm2Id)) == 1;
  if (ok) EVP_MD_CTX_set_pkey_ctx(md, pctx);
  ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
       EVP_DigestVerify(md, rsDer.data(), rsDer.size(), msg, msgLen) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
  return ok;
}

void BM_Verify_OesVerify(benchmark::State& state) {
  auto* verify = OES_FN(plugin(), OES_Verify);
  if (verify == nullptr) return state.SkipWithError("plug-in not loaded");
  const Fixture& f = fixture(state.range(0));
  int i = 0;
  for (auto _ : state) {
    const Bytes& sig = f.s[i ^= 1].signature;
    if (verify(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(), static_cast<int>(sig.size())) !=
        0)
      return state.SkipWithError("signature not valid");
  }
}

// The same signature over and over: the certificate's key is taken once.
void BM_Verify_OesVerifySameSignature(benchmark::State& state) {
  auto* verify = OES_FN(plugin(), OES_Verify);
  if (verify == nullptr) return state.SkipWithError("plug-in not loaded");
  const Bytes& sig = fixture(state.range(0)).s[0].signature;
  for (auto _ : state) {
    if (verify(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, sig.data(), static_cast<int>(sig.size())) !=
        0)
      return state.SkipWithError("signature not valid");
  }
}

void BM_Verify_EvpCertEachCall(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  int i = 0;
  for (auto _ : state) {
    const Signed& x = f.s[i ^= 1];
    const unsigned char* p = x.cert.data();
    testpki::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(x.cert.size())));
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr || !evpVerify(key, x.rsDer, x.tbs.data(), x.tbs.size()))
      return state.SkipWithError("signature not valid");
  }
}

void BM_Verify_EvpKeyKept(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  int i = 0;
  for (auto _ : state) {
    const Signed& x = f.s[i ^= 1];
    if (!evpVerify(x.key.get(), x.rsDer, x.tbs.data(), x.tbs.size())) return state.SkipWithError("signature not valid");
  }
}

// What `openssl speed sm2` times for a verification: the key kept, the
// identifier set once, a fresh verification of a 20-octet message per call.
void BM_Verify_SpeedLoop(benchmark::State& state) {
  const Signed& x = fixture(0).s[0];
  const Bytes msg(20, 0x42);
  const Bytes rs = testpki::rawToDer(testpki::signMessage(x.key.get(), msg));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(x.key.get(), nullptr);
  if (md == nullptr || pctx == nullptr ||
      EVP_PKEY_CTX_set1_id(pctx, testpki::kSm2Id, std::strlen(testpki::kSm2Id)) != 1) {
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    return state.SkipWithError("no SM2 context");
  }
  EVP_MD_CTX_set_pkey_ctx(md, pctx);
  for (auto _ : state) {
    if (EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, x.key.get()) != 1 ||
        EVP_DigestVerify(md, rs.data(), rs.size(), msg.data(), msg.size()) != 1) {
      state.SkipWithError("signature not valid");
      break;
    }
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_CTX_free(pctx);
}

// `openssl speed sm2` itself, one second of signing and one of verifying per
// iteration; the time reported is that of one verification.
void BM_Verify_OpensslSpeed(benchmark::State& state) {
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

BENCHMARK(BM_Verify_OesVerify)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(BM_Verify_OesVerifySameSignature)->Arg(1 << 10);
BENCHMARK(BM_Verify_EvpCertEachCall)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(BM_Verify_EvpKeyKept)->Arg(1 << 10)->Arg(16 << 10);
BENCHMARK(BM_Verify_SpeedLoop);
BENCHMARK(BM_Verify_OpensslSpeed)->UseManualTime()->Iterations(1);

// Where the traces go, for the record of the run.
std::string traceSetting() {
  if (!trace::dirTrusted("/tmp/zamlog/x")) return "none (/tmp/zamlog missing or not ours alone)";
  struct statfs fs;
  if (statfs(trace::kDir, &fs) != 0) return "unknown";
  return fs.f_type == 0x01021994 ? "/tmp/zamlog on tmpfs (memory)" : "/tmp/zamlog on disk";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("traces", traceSetting());
  benchmark::AddCustomContext("plug-in", pluginPath());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
