#include "dax_sm3.h"

#include <cstring>

// Five sets of rounds, chosen at run time (see chooseRounds): the portable
// ones; on x86-64 the same source built for BMI2 (rotates that keep their
// source), the BMI2 rounds with the message expansion on AVX2's vector unit,
// and AVX-512VL; on 64-bit Arm the SM3 instructions of Armv8.2.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SEAL_SM3_X86 1
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__)
#define SEAL_SM3_ARM 1
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <atomic>
#include <chrono>
#include <iterator>

#include "dax_x509.h"
#include "tracelog.h"

namespace {

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t load_be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void store_be32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

// T_j rotated left by j mod 32, so that no round rotates a constant.
constexpr uint32_t rotlc(uint32_t x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }
struct RoundConstants {
  uint32_t k[64];
  constexpr RoundConstants() : k() {
    for (unsigned j = 0; j < 64; ++j) k[j] = rotlc(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
  }
};
constexpr RoundConstants kRound;

// One round. The caller renames the eight words from round to round, so only
// B, D, F and H are written: D takes TT1 (the new A), H takes P0(TT2) (the new
// E), B and F are rotated in place (the new C and G). WJ is W[j], WPJ is
// W'[j] = W[j] ^ W[j+4]. Terms are summed so that the ones depending on the
// previous round's A and E come last and the rest overlaps with that chain.
// a12 + T_j is made on its own: compilers otherwise fold the late E into one
// three-term LEA, which takes two cycles on many cores where an ADD takes one.
#if defined(__GNUC__) || defined(__clang__)
#define SM3_KEEP(x) __asm__("" : "+r"(x))
#else
#define SM3_KEEP(x) (void)0
#endif
#define SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, j, WJ, WPJ)     \
  do {                                                           \
    const uint32_t a12 = rotl(A, 12);                            \
    uint32_t a12k = a12 + kRound.k[j];                           \
    SM3_KEEP(a12k);                                              \
    const uint32_t ss1 = rotl(a12k + E, 7);                      \
    const uint32_t ss2 = ss1 ^ a12;                              \
    const uint32_t tt1 = (D + (WPJ)) + FF(A, B, C) + ss2;        \
    const uint32_t tt2 = (H + (WJ)) + GG(E, F, G) + ss1;         \
    B = rotl(B, 9);                                              \
    D = tt1;                                                     \
    F = rotl(F, 19);                                             \
    H = p0(tt2);                                                 \
  } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Four rounds bring the names back to where they started. W(j) and WP(j) are
// defined by the function that uses them.
#define SM3_ROUNDS4(FF, GG, j)                                                     \
  SM3_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j), W(j), WP(j));                     \
  SM3_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1, W((j) + 1), WP((j) + 1));     \
  SM3_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2, W((j) + 2), WP((j) + 2));     \
  SM3_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3, W((j) + 3), WP((j) + 3))

// The 64 rounds: FA/GA for rounds 0-15, FB/GB for 16-63; BEFORE4(j) runs
// before rounds j to j+3.
#define SM3_ALL_ROUNDS(BEFORE4, ROUNDS4, FA, GA, FB, GB)\
  BEFORE4(0);                                           \
  ROUNDS4(FA, GA, 0);                                   \
  BEFORE4(4);                                           \
  ROUNDS4(FA, GA, 4);                                   \
  BEFORE4(8);                                           \
  ROUNDS4(FA, GA, 8);                                   \
  BEFORE4(12);                                          \
  ROUNDS4(FA, GA, 12);                                  \
  BEFORE4(16);                                          \
  ROUNDS4(FB, GB, 16);                                  \
  BEFORE4(20);                                          \
  ROUNDS4(FB, GB, 20);                                  \
  BEFORE4(24);                                          \
  ROUNDS4(FB, GB, 24);                                  \
  BEFORE4(28);                                          \
  ROUNDS4(FB, GB, 28);                                  \
  BEFORE4(32);                                          \
  ROUNDS4(FB, GB, 32);                                  \
  BEFORE4(36);                                          \
  ROUNDS4(FB, GB, 36);                                  \
  BEFORE4(40);                                          \
  ROUNDS4(FB, GB, 40);                                  \
  BEFORE4(44);                                          \
  ROUNDS4(FB, GB, 44);                                  \
  BEFORE4(48);                                          \
  ROUNDS4(FB, GB, 48);                                  \
  BEFORE4(52);                                          \
  ROUNDS4(FB, GB, 52);                                  \
  BEFORE4(56);                                          \
  ROUNDS4(FB, GB, 56);                                  \
  BEFORE4(60);                                          \
  ROUNDS4(FB, GB, 60)

// V(i+1) = ABCDEFGH ^ V(i).
inline void feedForward(uint32_t state[8], uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                        uint32_t g, uint32_t h) {
  state[0] ^= a;
  state[1] ^= b;
  state[2] ^= c;
  state[3] ^= d;
  state[4] ^= e;
  state[5] ^= f;
  state[6] ^= g;
  state[7] ^= h;
}

inline uint32_t expandWord(const uint32_t* w, int j) {
  return p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
}

// Words j+4 to j+7 of the expansion, made just before rounds j to j+3.
#define EXPAND4(j)                         \
  if ((j) >= 12) {                         \
    w[(j) + 4] = expandWord(w, (j) + 4);   \
    w[(j) + 5] = expandWord(w, (j) + 5);   \
    w[(j) + 6] = expandWord(w, (j) + 6);   \
    w[(j) + 7] = expandWord(w, (j) + 7);   \
  }

// One block. The expansion runs interleaved with the rounds (words j+4 to
// j+7 are made just before rounds j to j+3 need them): the rounds, bound by
// the latency of their A and E chains, get independent work to overlap, and
// compilers cannot turn the expansion into a vector loop whose overlapping
// loads and stores stall on store forwarding.
#define SM3_COMPRESS1_BODY                                   \
  uint32_t w[68];                                            \
  for (int j = 0; j < 16; ++j) w[j] = load_be32(block + 4 * j); \
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3]; \
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7]; \
  SM3_ALL_ROUNDS(EXPAND4, SM3_ROUNDS4, FF0, GG0, FF1, GG1);  \
  feedForward(state, a, b, c, d, e, f, g, h)

#define W(j) w[j]
#define WP(j) (w[j] ^ w[(j) + 4])
void compress1(uint32_t state[8], const unsigned char* block) { SM3_COMPRESS1_BODY; }

#ifdef SEAL_SM3_X86
// The same rounds built for BMI2: the compiler's rotates become RORX, which
// keeps its source and so saves the copies the rounds would otherwise make.
__attribute__((target("bmi2"))) void compress1Bmi2(uint32_t state[8], const unsigned char* block) {
  SM3_COMPRESS1_BODY;
}
#endif
#undef WP
#undef W
#undef SM3_COMPRESS1_BODY

#ifdef SEAL_SM3_X86

// The BMI2 rounds with the message expansion on the vector unit. The scalar
// expansion costs about ten integer operations a round, which the rounds'
// own two dozen then wait behind on the integer ports; on the vector ports
// it runs beside them. Four words are made at a time although W[j+3] needs
// W[j]: lane 3 is made with 0 in W[j]'s place and then corrected, since P1
// is linear: P1(x ^ rotl(W[j], 15)) = P1(x) ^ P1(rotl(W[j], 15)).
#define SM3_VTARGET __attribute__((target("avx2,bmi2")))

SM3_VTARGET inline __m128i vrotl(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}
SM3_VTARGET inline __m128i vp1(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(x, vrotl(x, 15)), vrotl(x, 23));
}
// W[j..j+3] from W[j-16..j-1], held as w0 = W[j-16..j-13] to w3 = W[j-4..j-1].
SM3_VTARGET inline __m128i vexpand(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  const __m128i w9 = _mm_alignr_epi8(w2, w1, 12);   // W[j-9..j-6]
  const __m128i w13 = _mm_alignr_epi8(w1, w0, 12);  // W[j-13..j-10]
  const __m128i w6 = _mm_alignr_epi8(w3, w2, 8);    // W[j-6..j-3]
  const __m128i w3z = _mm_srli_si128(w3, 4);        // W[j-3..j-1], 0
  const __m128i x = _mm_xor_si128(_mm_xor_si128(w0, w9), vrotl(w3z, 15));
  const __m128i y = _mm_xor_si128(_mm_xor_si128(vp1(x), vrotl(w13, 7)), w6);
  return _mm_xor_si128(y, vp1(vrotl(_mm_slli_si128(y, 12), 15)));
}

// Words j+4 to j+7 and W'[j..j+3], made before rounds j to j+3 need them;
// v0..v3 hold the last sixteen words.
#define VEXPAND4(j)                                                          \
  if ((j) >= 12) {                                                           \
    const __m128i vn = vexpand(v0, v1, v2, v3);                              \
    _mm_store_si128(reinterpret_cast<__m128i*>(w + (j) + 4), vn);            \
    _mm_store_si128(reinterpret_cast<__m128i*>(wp + (j)), _mm_xor_si128(v3, vn)); \
    v0 = v1;                                                                 \
    v1 = v2;                                                                 \
    v2 = v3;                                                                 \
    v3 = vn;                                                                 \
  }

// Loads the block's sixteen words into v0..v3 and w, and W'[0..11] into wp.
#define SM3_VSCHEDULE_START \
  alignas(16) uint32_t w[68]; \
  alignas(16) uint32_t wp[64]; \
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12); \
  __m128i v0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), swap); \
  __m128i v1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16)), swap); \
  __m128i v2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 32)), swap); \
  __m128i v3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 48)), swap); \
  _mm_store_si128(reinterpret_cast<__m128i*>(w), v0); \
  _mm_store_si128(reinterpret_cast<__m128i*>(w + 4), v1); \
  _mm_store_si128(reinterpret_cast<__m128i*>(w + 8), v2); \
  _mm_store_si128(reinterpret_cast<__m128i*>(w + 12), v3); \
  _mm_store_si128(reinterpret_cast<__m128i*>(wp), _mm_xor_si128(v0, v1)); \
  _mm_store_si128(reinterpret_cast<__m128i*>(wp + 4), _mm_xor_si128(v1, v2)); \
  _mm_store_si128(reinterpret_cast<__m128i*>(wp + 8), _mm_xor_si128(v2, v3));

#define W(j) w[j]
#define WP(j) wp[j]
SM3_VTARGET void compress1VectorSchedule(uint32_t state[8], const unsigned char* block) {
  SM3_VSCHEDULE_START
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  SM3_ALL_ROUNDS(VEXPAND4, SM3_ROUNDS4, FF0, GG0, FF1, GG1);
  feedForward(state, a, b, c, d, e, f, g, h);
}

#undef WP
#undef W

// The same rounds on AVX-512VL, each 32-bit word in the low lane of a vector
// register. What makes it faster is not width but the instructions: a
// rotate that keeps its source (VPROLD) and three-input logic (VPTERNLOGD)
// for FF, GG and the two XORs of P0 shorten the E chain of a round from
// seven dependent operations to five. The words come from the vector
// schedule above, read from memory straight into vector registers. Chosen
// at run time where the CPU has it.
#define SM3_TARGET __attribute__((target("avx512f,avx512vl,bmi2")))

#define V_ADD(x, y) _mm_add_epi32((x), (y))
#define V_ROL(x, n) _mm_rol_epi32((x), (n))
#define V_XOR3(x, y, z) _mm_ternarylogic_epi32((x), (y), (z), 0x96)
#define V_MAJ(x, y, z) _mm_ternarylogic_epi32((x), (y), (z), 0xE8)
#define V_CHOOSE(x, y, z) _mm_ternarylogic_epi32((x), (y), (z), 0xCA)
#define V_P0(x) V_XOR3((x), V_ROL((x), 9), V_ROL((x), 17))
#define V_WORD(v) _mm_cvtsi32_si128(static_cast<int>(v))
#define V_VALUE(x) static_cast<uint32_t>(_mm_cvtsi128_si32(x))

#define V_ROUND(A, B, C, D, E, F, G, H, FF, GG, j)                                   \
  do {                                                                              \
    const __m128i a12 = V_ROL(A, 12);                                               \
    /* a12 + T first: compilers would otherwise add T after the late E */         \
    __m128i a12k = V_ADD(a12, V_WORD(kRound.k[j]));                                 \
    __asm__("" : "+v"(a12k));                                                       \
    const __m128i ss1 = V_ROL(V_ADD(a12k, E), 7);                                   \
    const __m128i ss2 = _mm_xor_si128(ss1, a12);                                    \
    const __m128i tt1 = V_ADD(V_ADD(V_ADD(D, _mm_loadu_si32(&wp[j])), FF(A, B, C)), ss2); \
    const __m128i tt2 = V_ADD(V_ADD(V_ADD(H, _mm_loadu_si32(&w[j])), GG(E, F, G)), ss1);      \
    B = V_ROL(B, 9);                                                                \
    D = tt1;                                                                        \
    F = V_ROL(F, 19);                                                               \
    H = V_P0(tt2);                                                                  \
  } while (0)

#define V_ROUNDS4(FF, GG, j)                        \
  V_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j));     \
  V_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1); \
  V_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2); \
  V_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3)

SM3_TARGET void compress1Avx512(uint32_t state[8], const unsigned char* block) {
  SM3_VSCHEDULE_START
  __m128i a = V_WORD(state[0]), b = V_WORD(state[1]), c = V_WORD(state[2]), d = V_WORD(state[3]);
  __m128i e = V_WORD(state[4]), f = V_WORD(state[5]), g = V_WORD(state[6]), h = V_WORD(state[7]);
  SM3_ALL_ROUNDS(VEXPAND4, V_ROUNDS4, V_XOR3, V_XOR3, V_MAJ, V_CHOOSE);
  feedForward(state, V_VALUE(a), V_VALUE(b), V_VALUE(c), V_VALUE(d), V_VALUE(e), V_VALUE(f), V_VALUE(g), V_VALUE(h));
}

#undef V_ROUNDS4
#undef V_ROUND
#undef V_VALUE
#undef VEXPAND4
#undef SM3_VSCHEDULE_START
#endif

#undef SM3_ALL_ROUNDS
#undef SM3_ROUNDS4
#undef SM3_ROUND
#undef EXPAND4

#ifdef SEAL_SM3_ARM
// The SM3 instructions of Armv8.2 (FEAT_SM3): one instruction each for SS1,
// TT1 with the new A..D and TT2 with the new E..H, and two for four words of
// the expansion. A..D are kept as one vector {D, C, B, A} and E..H as
// {H, G, F, E}, the order the instructions take them in (A and E in lane 3).
#define SM3_ARM_TARGET __attribute__((target("arch=armv8.2-a+sm4")))

SM3_ARM_TARGET inline uint32x4_t armReversed(uint32x4_t x) {
  x = vrev64q_u32(x);
  return vextq_u32(x, x, 2);
}

// Round j + L of a group of four, whose W and W' are in w and wp and whose
// rotated constants in k; TT1/TT2 are the A forms (rounds 0-15) or the B forms.
#define ARM_ROUND(TT1, TT2, L)                                             \
  do {                                                                     \
    const uint32x4_t ss1 = vsm3ss1q_u32(abcd, efgh, vdupq_laneq_u32(k, L)); \
    abcd = TT1(abcd, ss1, wp, L);                                          \
    efgh = TT2(efgh, ss1, w, L);                                           \
  } while (0)
#define ARM_ROUNDS4(TT1, TT2) \
  ARM_ROUND(TT1, TT2, 0);     \
  ARM_ROUND(TT1, TT2, 1);     \
  ARM_ROUND(TT1, TT2, 2);     \
  ARM_ROUND(TT1, TT2, 3)

SM3_ARM_TARGET void compress1ArmSm3(uint32_t state[8], const unsigned char* block) {
  // W[0..67] four words a vector: v[i] = W[4i..4i+3].
  uint32x4_t v[17];
  for (int i = 0; i < 4; ++i) v[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(block + 16 * i)));
  for (int i = 4; i < 17; ++i) {
    // From W[j-16..j-13], W[j-9..j-6] and W[j-3..j-1]; then W[j-6..j-3] and
    // W[j-13..j-10], with W[j+3]'s use of W[j] completed.
    const uint32x4_t part = vsm3partw1q_u32(v[i - 4], vextq_u32(v[i - 3], v[i - 2], 3), v[i - 1]);
    v[i] = vsm3partw2q_u32(part, vextq_u32(v[i - 2], v[i - 1], 2), vextq_u32(v[i - 4], v[i - 3], 3));
  }
  const uint32x4_t abcd0 = armReversed(vld1q_u32(state));
  const uint32x4_t efgh0 = armReversed(vld1q_u32(state + 4));
  uint32x4_t abcd = abcd0, efgh = efgh0;
  for (int g = 0; g < 16; ++g) {
    const uint32x4_t w = v[g], wp = veorq_u32(v[g], v[g + 1]), k = vld1q_u32(kRound.k + 4 * g);
    if (g < 4) {
      ARM_ROUNDS4(vsm3tt1aq_u32, vsm3tt2aq_u32);
    } else {
      ARM_ROUNDS4(vsm3tt1bq_u32, vsm3tt2bq_u32);
    }
  }
  vst1q_u32(state, armReversed(veorq_u32(abcd, abcd0)));
  vst1q_u32(state + 4, armReversed(veorq_u32(efgh, efgh0)));
}

#undef ARM_ROUNDS4
#undef ARM_ROUND
#endif

using Rounds = mySM3::Rounds;

bool available(Rounds r) {
#ifdef SEAL_SM3_X86
  __builtin_cpu_init();  // the first digest may run before libgcc's own constructor
#endif
  switch (r) {
    case Rounds::Portable: return true;
#ifdef SEAL_SM3_X86
    case Rounds::Bmi2: return __builtin_cpu_supports("bmi2");
    case Rounds::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("bmi2");
    case Rounds::VectorSchedule: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
    case Rounds::Bmi2:
    case Rounds::VectorSchedule:
    case Rounds::Avx512: return false;
#endif
#ifdef SEAL_SM3_ARM
    case Rounds::ArmSm3: return (getauxval(AT_HWCAP) & HWCAP_SM3) != 0;
#else
    case Rounds::ArmSm3: return false;
#endif
  }
  return false;
}

using Compress1 = void (*)(uint32_t state[8], const unsigned char* block);

Compress1 compressFor(Rounds rounds) {
  switch (rounds) {
#ifdef SEAL_SM3_X86
    case Rounds::Avx512: return compress1Avx512;
    case Rounds::Bmi2: return compress1Bmi2;
    case Rounds::VectorSchedule: return compress1VectorSchedule;
#endif
#ifdef SEAL_SM3_ARM
    case Rounds::ArmSm3: return compress1ArmSm3;
#endif
    default: return compress1;
  }
}

void compressWith(Rounds rounds, uint32_t state[8], const unsigned char* data, size_t blocks) {
  const Compress1 compress = compressFor(rounds);
  for (; blocks > 0; --blocks, data += 64) compress(state, data);
}

// Which rounds are fastest depends on the core more than on its features:
// the AVX-512 rounds are the fastest on Intel's cores and run at half speed
// on AMD's, whose simple vector operations take two cycles; the vector
// schedule pays where integer ports are short. So the first digest
// times each set the CPU has on a few blocks, in turns, and keeps the
// fastest (the least of several tries, so that an interruption does not
// decide). All sets give the same digests; this costs some tens of
// microseconds once per process.
Rounds chooseRounds() {
  constexpr Rounds kAll[] = {Rounds::Portable, Rounds::Bmi2, Rounds::VectorSchedule, Rounds::Avx512,
                             Rounds::ArmSm3};
  constexpr size_t kBlocks = 8;
  constexpr int kTries = 5;
  unsigned char data[64 * kBlocks];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
  double best[std::size(kAll)];
  for (double& b : best) b = -1;
  for (int t = 0; t < kTries; ++t) {
    for (size_t k = 0; k < std::size(kAll); ++k) {
      if (!available(kAll[k])) continue;
      uint32_t state[8] = {};
      const auto start = std::chrono::steady_clock::now();
      compressWith(kAll[k], state, data, kBlocks);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The state is used, so the work is not optimised away.
      data[0] = static_cast<unsigned char>(data[0] ^ (state[0] & 1));
      if (best[k] < 0 || took < best[k]) best[k] = took;
    }
  }
  size_t chosen = 0;
  for (size_t k = 1; k < std::size(kAll); ++k)
    if (best[k] >= 0 && best[k] < best[chosen]) chosen = k;
  return kAll[chosen];
}

// -1 until the first digest chooses.
std::atomic<int> gRounds{-1};

Rounds currentRounds() {
  int r = gRounds.load(std::memory_order_relaxed);
  if (r < 0) {
    r = static_cast<int>(chooseRounds());
    int expected = -1;
    gRounds.compare_exchange_strong(expected, r, std::memory_order_relaxed);
    r = gRounds.load(std::memory_order_relaxed);
  }
  return static_cast<Rounds>(r);
}

// Whole blocks straight from the input.
void compressBlocks(uint32_t state[8], const unsigned char* data, size_t blocks) {
  compressWith(currentRounds(), state, data, blocks);
}

const unsigned char kPadding[64] = {0x80};

// ENTL, the identifier "1234567812345678", a, b, Gx and Gy of the SM2 curve.
const unsigned char kZPrefix[146] = {
    0x00, 0x80, '1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8',
    // a
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    // b
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    // Gx
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    // Gy
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};
static_assert(sizeof(kZPrefix) == 146, "Z prefix is 146 octets");

// Feeds a length beyond the signed 32-bit range of sm3_update in pieces, so
// that no caller's length is ever cut.
void update_all(mySM3::sm3_context* ctx, const unsigned char* data, unsigned long len) {
  constexpr unsigned long kPiece = 1ul << 30;
  while (len > 0) {
    const unsigned long n = len < kPiece ? len : kPiece;
    mySM3::sm3_update(ctx, data, static_cast<int>(n));
    data += n;
    len -= n;
  }
}

}  // namespace

bool mySM3::roundsAvailable(Rounds r) { return available(r); }
mySM3::Rounds mySM3::rounds() { return currentRounds(); }
bool mySM3::useRounds(Rounds r) {
  if (!available(r)) return false;
  gRounds.store(static_cast<int>(r), std::memory_order_relaxed);
  return true;
}

void mySM3::sm3_starts(sm3_context* ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  ctx->state[0] = 0x7380166Fu;
  ctx->state[1] = 0x4914B2B9u;
  ctx->state[2] = 0x172442D7u;
  ctx->state[3] = 0xDA8A0600u;
  ctx->state[4] = 0xA96F30BCu;
  ctx->state[5] = 0x163138AAu;
  ctx->state[6] = 0xE38DEE4Du;
  ctx->state[7] = 0xB0FB0E4Eu;
}

void mySM3::sm3_process(sm3_context* ctx, const unsigned char data[64]) { compressBlocks(ctx->state, data, 1); }

void mySM3::sm3_update(sm3_context* ctx, const unsigned char* input, int ilen) {
  if (ilen <= 0 || input == nullptr) return;
  const uint32_t n = static_cast<uint32_t>(ilen);
  const uint32_t left = ctx->total[0] & 0x3F;
  const uint32_t fill = 64 - left;
  ctx->total[0] += n;
  if (ctx->total[0] < n) ctx->total[1]++;

  uint32_t rest = n;
  if (left != 0 && rest >= fill) {
    std::memcpy(ctx->buffer + left, input, fill);
    compressBlocks(ctx->state, ctx->buffer, 1);
    input += fill;
    rest -= fill;
  } else if (left != 0) {
    std::memcpy(ctx->buffer + left, input, rest);
    return;
  }
  compressBlocks(ctx->state, input, rest / 64);
  input += rest & ~63u;
  rest &= 63u;
  if (rest > 0) std::memcpy(ctx->buffer, input, rest);
}

void mySM3::sm3_finish(sm3_context* ctx, unsigned char output[32]) {
  const uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
  const uint32_t low = ctx->total[0] << 3;
  unsigned char msglen[8];
  store_be32(msglen, high);
  store_be32(msglen + 4, low);

  const uint32_t last = ctx->total[0] & 0x3F;
  const uint32_t padn = (last < 56) ? (56 - last) : (120 - last);
  sm3_update(ctx, kPadding, static_cast<int>(padn));
  sm3_update(ctx, msglen, 8);
  for (int i = 0; i < 8; ++i) store_be32(output + 4 * i, ctx->state[i]);
}

void mySM3::sm3(const unsigned char* input, int ilen, unsigned char output[32]) {
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, input, ilen);
  sm3_finish(&ctx, output);
}

bool mySM3::getsm3DigestWithoutCert(const unsigned char* data, unsigned long dataLen, unsigned char* out,
                                    int* outLen) {
  if (out != nullptr) {
    sm3_context ctx;
    sm3_starts(&ctx);
    if (data != nullptr) update_all(&ctx, data, dataLen);
    sm3_finish(&ctx, out);
  }
  if (outLen != nullptr) *outLen = 32;
  return true;
}

bool mySM3::getsm3Digest(const unsigned char* msg, unsigned long msgLen, const unsigned char* cert,
                         unsigned long certLen, unsigned char* out, int* outLen) {
  ECCPUBLICKEYBLOB blob;
  if (!dax_x509::getPublicStructFromCert(cert, certLen, &blob)) return false;
  return getsm3DigestWithKey(msg, msgLen, blob, out, outLen);
}

// The trace points of the signer-bound digest.
constexpr auto kDigestStarted = trace::file("getsm3Digest_1");
constexpr auto kDigestDone = trace::file("getsm3Digest_2");

bool mySM3::getsm3DigestWithKey(const unsigned char* msg, unsigned long msgLen, const ECCPUBLICKEYBLOB& key,
                                unsigned char* out, int* outLen) {
  unsigned char z[32];
  signerZ(key, z);
  return getsm3DigestWithZ(msg, msgLen, z, out, outLen);
}

void mySM3::signerZ(const ECCPUBLICKEYBLOB& key, unsigned char z[32]) {
  unsigned char zin[210];
  std::memcpy(zin, kZPrefix, sizeof(kZPrefix));
  std::memcpy(zin + 146, key.XCoordinate + 32, 32);
  std::memcpy(zin + 178, key.YCoordinate + 32, 32);
  sm3(zin, sizeof(zin), z);
}

bool mySM3::getsm3DigestWithZ(const unsigned char* msg, unsigned long msgLen, const unsigned char z[32],
                              unsigned char* out, int* outLen) {
  // Z and the message are hashed as one stream, without a joined copy.
  dax_x509::writeLog(kDigestStarted, nullptr, 0);
  sm3_context ctx;
  sm3_starts(&ctx);
  sm3_update(&ctx, z, 32);
  if (msg != nullptr) update_all(&ctx, msg, msgLen);
  unsigned char e[32];
  sm3_finish(&ctx, e);
  dax_x509::writeLog(kDigestDone, nullptr, 0);

  if (outLen != nullptr) *outLen = 32;
  if (out != nullptr) std::memcpy(out, e, 32);
  return true;
}
