// Throughput of our SM3 next to OpenSSL's EVP SM3, and the cost of our SM2
// verification next to OpenSSL's EVP SM2 verification of the same signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <vector>

#include "dax_sm2.h"
#include "dax_sm3.h"
#include "testpki.h"

namespace {

std::vector<unsigned char> input(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
  return b;
}

void BM_Sm3_Ours(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  for (auto _ : state) {
    mySM3::sm3(data.data(), static_cast<int>(data.size()), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sm3_OpenSSL(benchmark::State& state) {
  const auto data = input(static_cast<size_t>(state.range(0)));
  unsigned char out[32];
  unsigned int len = 0;
  const EVP_MD* md = EVP_sm3();
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sm3_Ours)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Sm3_OpenSSL)->Arg(64)->Arg(4096)->Arg(1 << 20);

// One signer, one digest, one signature for both verifiers.
struct Fixture {
  testpki::PkeyPtr key;
  testpki::X509Ptr cert;
  testpki::Bytes certDer, digest, rs, der;
  Fixture() {
    key = testpki::generateKey();
    cert = testpki::makeSelfSigned(key.get(), testpki::CertSpec{});
    certDer = testpki::certDer(cert.get());
    digest = testpki::Bytes(32, 0x3C);
    rs = testpki::signDigest(key.get(), digest);
    der = testpki::rawToDer(rs);
  }
};
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Sm2Verify_Ours(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    bool ok = mySM2::verifySM2Signature(f.digest.data(), f.digest.size(), f.certDer.data(), f.certDer.size(),
                                        f.rs.data(), f.rs.size());
    if (!ok) state.SkipWithError("signature not valid");
    benchmark::DoNotOptimize(ok);
  }
}

// The same work on OpenSSL's side: read the certificate, take its key, verify
// the signature of the given digest.
void BM_Sm2Verify_OpenSSL(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    const unsigned char* p = f.certDer.data();
    testpki::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(f.certDer.size())));
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, f.der.data(), f.der.size(), f.digest.data(), f.digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) state.SkipWithError("signature not valid");
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_Sm2Verify_Ours);
BENCHMARK(BM_Sm2Verify_OpenSSL);

}  // namespace

BENCHMARK_MAIN();
