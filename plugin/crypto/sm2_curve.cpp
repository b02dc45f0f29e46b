#include "sm2_curve.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(SEAL_SM2_PORTABLE)
#include <x86intrin.h>
#endif

// Everything in this file works on public values and may take as long as
// its inputs make it take (branches on data, early exits): see the header.

namespace sm2curve {
namespace {

__extension__ typedef unsigned __int128 u128;
using u64 = uint64_t;

// p = 2^256 - 2^224 - 2^96 + 2^64 - 1, n the order of G; little-endian limbs.
constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
constexpr u64 kN[4] = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
// 2^512 mod p (into Montgomery form) and 2^256 mod p (one in Montgomery form).
constexpr Fe kR2 = {{0x0000000200000003ull, 0x00000002FFFFFFFFull, 0x0000000100000001ull, 0x0000000400000002ull}};
constexpr Fe kOne = {{0x0000000000000001ull, 0x00000000FFFFFFFFull, 0x0000000000000000ull, 0x0000000100000000ull}};
// b as a plain number (G is in the table of its multiples below).
constexpr Fe kB = {{0xDDBCBD414D940E93ull, 0xF39789F515AB8F92ull, 0x4D5A9E4BCF6509A7ull, 0x28E9FA9E9D9F5E34ull}};

// ---- 256-bit numbers ----

bool isZero(const u64 a[4]) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
bool equal(const u64 a[4], const u64 b[4]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}
// a >= b
bool atLeast(const u64 a[4], const u64 b[4]) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}
// out = a + b; the carry out.
u64 add4(u64 out[4], const u64 a[4], const u64 b[4]) {
  u64 c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 v = static_cast<u128>(a[i]) + b[i] + c;
    out[i] = static_cast<u64>(v);
    c = static_cast<u64>(v >> 64);
  }
  return c;
}
// out = a - b; the borrow out.
u64 sub4(u64 out[4], const u64 a[4], const u64 b[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 v = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = static_cast<u64>(v);
    borrow = static_cast<u64>(v >> 64) & 1;
  }
  return borrow;
}

// Unsigned big-endian octets into limbs: false when the value needs more
// than 32 octets.
bool load(const unsigned char* in, size_t len, u64 out[4]) {
  while (len > 0 && *in == 0) {
    ++in;
    --len;
  }
  if (len > 32) return false;
  std::memset(out, 0, 4 * sizeof(u64));
  for (size_t i = 0; i < len; ++i) {
    const size_t bit = 8 * (len - 1 - i);
    out[bit / 64] |= static_cast<u64>(in[i]) << (bit % 64);
  }
  return true;
}

// ---- the field ----

// Add and subtract with carry: the x86-64 intrinsics where there are
// (GCC keeps their carries in the flags), 128-bit arithmetic elsewhere.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(SEAL_SM2_PORTABLE)
inline u64 addc(u64 a, u64 b, unsigned char& carry) {
  unsigned long long out;
  carry = _addcarry_u64(carry, a, b, &out);
  return out;
}
inline u64 subb(u64 a, u64 b, unsigned char& borrow) {
  unsigned long long out;
  borrow = _subborrow_u64(borrow, a, b, &out);
  return out;
}
#else
inline u64 addc(u64 a, u64 b, unsigned char& carry) {
  const u128 v = static_cast<u128>(a) + b + carry;
  carry = static_cast<unsigned char>(v >> 64);
  return static_cast<u64>(v);
}
inline u64 subb(u64 a, u64 b, unsigned char& borrow) {
  const u128 v = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<unsigned char>((v >> 64) & 1);
  return static_cast<u64>(v);
}
#endif

// Field elements are kept below 2^256 rather than below p (lazy
// reduction): each operation folds a carry out of the fourth limb back with
// 2^256 = c (mod p), c = 2^256 - p = 2^224 + 2^96 - 2^64 + 1, instead of
// comparing with p and subtracting it each time. Comparisons bring the
// values below p first (canonical).

// t + h*c for a small h (the fifth limb of a value); the carry out.
inline unsigned char foldUp(u64& t0, u64& t1, u64& t2, u64& t3, u64 h) {
  // + h + h*2^96 - h*2^64 + h*2^224; h*2^96 - h*2^64 = ((h << 32) - h) * 2^64
  unsigned char c = 0;
  t0 = addc(t0, h, c);
  t1 = addc(t1, (h << 32) - h, c);
  t2 = addc(t2, 0, c);
  t3 = addc(t3, h << 32, c);
  return c;
}
// t - h*c for h 0 or 1 (a borrow out of the fourth limb); the borrow out.
inline unsigned char foldDown(u64& t0, u64& t1, u64& t2, u64& t3, u64 h) {
  unsigned char b = 0;
  t0 = subb(t0, h, b);
  t1 = subb(t1, (h << 32) - h, b);
  t2 = subb(t2, 0, b);
  t3 = subb(t3, h << 32, b);
  return b;
}
// t (a fifth limb t4 of 0 or 1, t below 2^256 + p) below 2^256: the fold
// adds c to t - 2^256 < p, which stays below 2^256.
inline void finish(Fe& out, u64 t0, u64 t1, u64 t2, u64 t3, u64 t4) {
  foldUp(t0, t1, t2, t3, t4);
  out = Fe{{t0, t1, t2, t3}};
}

// A step of Montgomery reduction, which uses the special form of p:
// p = -1 mod 2^64, so the step's multiplier m is the low limb itself, and
//   t + m*p = t - m + m*2^64 - m*2^96 - m*2^224 + m*2^256,
// whose low limb is 0; divided by 2^64 that is the upper limbs plus
// m*(1 + 2^192) minus m*(2^32 + 2^160): one chain of additions and one of
// subtractions of m and its halves shifted by 32, no multiplication.
inline void reduceStep(u64& t0, u64& t1, u64& t2, u64& t3, u64& t4, u64 t5) {
  const u64 m = t0, lo = m << 32, hi = m >> 32;
  unsigned char c = 0;
  t1 = addc(t1, m, c);
  t2 = addc(t2, 0, c);
  t3 = addc(t3, 0, c);
  t4 = addc(t4, m, c);
  t5 = addc(t5, 0, c);
  c = 0;
  t1 = subb(t1, lo, c);
  t2 = subb(t2, hi, c);
  t3 = subb(t3, lo, c);
  t4 = subb(t4, hi, c);
  t5 = subb(t5, 0, c);
  t0 = t1;
  t1 = t2;
  t2 = t3;
  t3 = t4;
  t4 = t5;
}

// t (eight limbs, below 2^512) / 2^256 mod p, below 2^256: the low half
// reduced alone by four steps, (low + M p) / 2^256 at most p, then the high
// half added: below 2^256 + p, which one fold brings below 2^256.
inline void reduceWide(Fe& out, u64 t0, u64 t1, u64 t2, u64 t3, u64 t4, u64 t5, u64 t6, u64 t7) {
  u64 w4 = 0;
  reduceStep(t0, t1, t2, t3, w4, 0);
  reduceStep(t0, t1, t2, t3, w4, 0);
  reduceStep(t0, t1, t2, t3, w4, 0);
  reduceStep(t0, t1, t2, t3, w4, 0);
  unsigned char c = 0;
  t0 = addc(t0, t4, c);
  t1 = addc(t1, t5, c);
  t2 = addc(t2, t6, c);
  t3 = addc(t3, t7, c);
  w4 = addc(w4, 0, c);
  finish(out, t0, t1, t2, t3, w4);
}

// The Montgomery product a*b/2^256 mod p: the full product, row by row in
// 128-bit sums (a*b + two limbs never passes 2^128), then reduceWide.
inline void mul(Fe& out, const Fe& a, const Fe& b) {
  const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3];
  u64 t[8];
  u128 v = static_cast<u128>(a.v[0]) * b0;
  t[0] = static_cast<u64>(v);
  v = static_cast<u128>(a.v[0]) * b1 + static_cast<u64>(v >> 64);
  t[1] = static_cast<u64>(v);
  v = static_cast<u128>(a.v[0]) * b2 + static_cast<u64>(v >> 64);
  t[2] = static_cast<u64>(v);
  v = static_cast<u128>(a.v[0]) * b3 + static_cast<u64>(v >> 64);
  t[3] = static_cast<u64>(v);
  t[4] = static_cast<u64>(v >> 64);
#pragma GCC unroll 3
  for (int i = 1; i < 4; ++i) {
    const u64 ai = a.v[i];
    v = static_cast<u128>(ai) * b0 + t[i];
    t[i] = static_cast<u64>(v);
    v = static_cast<u128>(ai) * b1 + t[i + 1] + static_cast<u64>(v >> 64);
    t[i + 1] = static_cast<u64>(v);
    v = static_cast<u128>(ai) * b2 + t[i + 2] + static_cast<u64>(v >> 64);
    t[i + 2] = static_cast<u64>(v);
    v = static_cast<u128>(ai) * b3 + t[i + 3] + static_cast<u64>(v >> 64);
    t[i + 3] = static_cast<u64>(v);
    t[i + 4] = static_cast<u64>(v >> 64);
  }
  reduceWide(out, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]);
}

// a^2/2^256 mod p: the six cross products once and doubled, the four
// squares, then reduceWide as for mul. Ten
// multiplications instead of sixteen; doubling a point squares five times.
inline void sqr(Fe& out, const Fe& a) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  u128 v;
  // Cross products a_i a_j (i < j) at limbs i + j.
  v = static_cast<u128>(a0) * a1;
  u64 t1 = static_cast<u64>(v);
  v = static_cast<u128>(a0) * a2 + static_cast<u64>(v >> 64);
  u64 t2 = static_cast<u64>(v);
  v = static_cast<u128>(a0) * a3 + static_cast<u64>(v >> 64);
  u64 t3 = static_cast<u64>(v);
  u64 t4 = static_cast<u64>(v >> 64);
  v = static_cast<u128>(a1) * a2 + t3;
  t3 = static_cast<u64>(v);
  v = static_cast<u128>(a1) * a3 + t4 + static_cast<u64>(v >> 64);
  t4 = static_cast<u64>(v);
  u64 t5 = static_cast<u64>(v >> 64);
  v = static_cast<u128>(a2) * a3 + t5;
  t5 = static_cast<u64>(v);
  u64 t6 = static_cast<u64>(v >> 64);
  // Doubled.
  u64 t7 = t6 >> 63;
  t6 = (t6 << 1) | (t5 >> 63);
  t5 = (t5 << 1) | (t4 >> 63);
  t4 = (t4 << 1) | (t3 >> 63);
  t3 = (t3 << 1) | (t2 >> 63);
  t2 = (t2 << 1) | (t1 >> 63);
  t1 <<= 1;
  // The squares on the diagonal.
  const u128 s0 = static_cast<u128>(a0) * a0, s1 = static_cast<u128>(a1) * a1;
  const u128 s2 = static_cast<u128>(a2) * a2, s3 = static_cast<u128>(a3) * a3;
  unsigned char c = 0;
  u64 r0 = static_cast<u64>(s0);
  t1 = addc(t1, static_cast<u64>(s0 >> 64), c);
  t2 = addc(t2, static_cast<u64>(s1), c);
  t3 = addc(t3, static_cast<u64>(s1 >> 64), c);
  t4 = addc(t4, static_cast<u64>(s2), c);
  t5 = addc(t5, static_cast<u64>(s2 >> 64), c);
  t6 = addc(t6, static_cast<u64>(s3), c);
  t7 = addc(t7, static_cast<u64>(s3 >> 64), c);
  reduceWide(out, r0, t1, t2, t3, t4, t5, t6, t7);
}

// a + b: a carry out is folded back; should that carry again (the sum of
// the low limbs was p or more), the second fold cannot.
inline void add(Fe& out, const Fe& a, const Fe& b) {
  unsigned char c = 0;
  u64 t0 = addc(a.v[0], b.v[0], c);
  u64 t1 = addc(a.v[1], b.v[1], c);
  u64 t2 = addc(a.v[2], b.v[2], c);
  u64 t3 = addc(a.v[3], b.v[3], c);
  if (foldUp(t0, t1, t2, t3, c)) foldUp(t0, t1, t2, t3, 1);
  out = Fe{{t0, t1, t2, t3}};
}

// a - b: a borrow out (-2^256 = -c) is folded back; should that borrow
// again (the difference was below c), the second fold cannot.
inline void sub(Fe& out, const Fe& a, const Fe& b) {
  unsigned char w = 0;
  u64 t0 = subb(a.v[0], b.v[0], w);
  u64 t1 = subb(a.v[1], b.v[1], w);
  u64 t2 = subb(a.v[2], b.v[2], w);
  u64 t3 = subb(a.v[3], b.v[3], w);
  if (foldDown(t0, t1, t2, t3, w)) foldDown(t0, t1, t2, t3, 1);
  out = Fe{{t0, t1, t2, t3}};
}

// k*a mod p for a small k (at most 8): the fifth limb h of the product is
// folded back, twice (the first fold, adding less than 2^228 to the low
// limbs, may carry once more; the second then adds c to less than 2^228 and
// cannot). Cheaper than the two or three additions it replaces in a doubling.
inline void mulSmall(Fe& out, const Fe& a, u64 k) {
  u128 v = static_cast<u128>(a.v[0]) * k;
  u64 t0 = static_cast<u64>(v);
  v = static_cast<u128>(a.v[1]) * k + static_cast<u64>(v >> 64);
  u64 t1 = static_cast<u64>(v);
  v = static_cast<u128>(a.v[2]) * k + static_cast<u64>(v >> 64);
  u64 t2 = static_cast<u64>(v);
  v = static_cast<u128>(a.v[3]) * k + static_cast<u64>(v >> 64);
  u64 t3 = static_cast<u64>(v);
  const u64 h = static_cast<u64>(v >> 64);
  if (foldUp(t0, t1, t2, t3, h)) foldUp(t0, t1, t2, t3, 1);
  out = Fe{{t0, t1, t2, t3}};
}

// The value below p (below 2^256 < 2p, so one subtraction at most).
Fe canonical(const Fe& a) {
  Fe out = a;
  if (atLeast(out.v, kP)) sub4(out.v, out.v, kP);
  return out;
}
// 0 mod p: 0 or p itself.
bool feIsZero(const Fe& a) { return isZero(a.v) || equal(a.v, kP); }
bool feEqual(const Fe& a, const Fe& b) { return equal(canonical(a).v, canonical(b).v); }

// A plain number below p into Montgomery form.
Fe toMont(const Fe& a) {
  Fe out;
  mul(out, a, kR2);
  return out;
}

// a^(p-2) = 1/a (a not zero); only for making tables, so plain binary powering.
Fe invert(const Fe& a) {
  u64 e[4];
  const u64 two[4] = {2, 0, 0, 0};
  sub4(e, kP, two);
  Fe acc = kOne;
  for (int bit = 255; bit >= 0; --bit) {
    sqr(acc, acc);
    if ((e[bit / 64] >> (bit % 64)) & 1) mul(acc, acc, a);
  }
  return acc;
}

// ---- points ----

// Jacobian (X, Y, Z): x = X/Z^2, y = Y/Z^3; Z = 0 is the point at infinity.
struct Jacobian {
  Fe x, y, z;
};

bool atInfinity(const Jacobian& p) { return feIsZero(p.z); }

// Doubling for a = -3 (a of this curve is p - 3): 3M + 5S. The point at
// infinity stays there (Z3 = 0 when Z = 0).
void dbl(Jacobian& out, const Jacobian& p) {
  Fe delta, gamma, beta, alpha, t, u;
  sqr(delta, p.z);
  sqr(gamma, p.y);
  mul(beta, p.x, gamma);
  sub(t, p.x, delta);
  add(u, p.x, delta);
  mul(alpha, t, u);
  mulSmall(alpha, alpha, 3);  // 3 (X - delta)(X + delta)
  add(t, p.y, p.z);
  sqr(t, t);
  sub(t, t, gamma);
  sub(out.z, t, delta);  // (Y + Z)^2 - gamma - delta; p.y and p.z are read no more
  mulSmall(beta, beta, 4);
  sqr(t, alpha);
  add(u, beta, beta);
  sub(out.x, t, u);  // alpha^2 - 8 beta
  sub(t, beta, out.x);
  mul(t, alpha, t);
  sqr(gamma, gamma);
  mulSmall(gamma, gamma, 8);  // 8 gamma^2
  sub(out.y, t, gamma);
}

// The end both additions share, from U1 = X1 Z2^2, S1 = Y1 Z2^3,
// H = U2 - U1, r = S2 - S1 and Z1 Z2: equal points are doubled, opposite
// ones give the point at infinity. `out` is written last, so it may be `p`
// and the inputs may be p's own coordinates.
void addFinish(Jacobian& out, const Jacobian& p, const Fe& u1, const Fe& s1, const Fe& h, const Fe& r,
               const Fe& z1z2) {
  if (feIsZero(h)) {
    if (feIsZero(r)) {
      dbl(out, p);
    } else {
      out = Jacobian{kOne, kOne, {{0, 0, 0, 0}}};
    }
    return;
  }
  Fe hh, hhh, v, t, y, z;
  sqr(hh, h);
  mul(hhh, h, hh);
  mul(v, u1, hh);
  sqr(t, r);
  sub(t, t, hhh);
  sub(t, t, v);
  sub(t, t, v);  // X3 = r^2 - H^3 - 2V
  mul(y, s1, hhh);
  mul(z, z1z2, h);
  sub(v, v, t);
  mul(v, r, v);
  out.x = t;
  sub(out.y, v, y);  // Y3 = r (V - X3) - S1 H^3
  out.z = z;         // Z3 = Z1 Z2 H
}

// out = p + (x2, y2), the second point affine: 8M + 3S.
void addAffine(Jacobian& out, const Jacobian& p, const AffinePoint& q) {
  if (atInfinity(p)) {
    out.x = q.x;
    out.y = q.y;
    out.z = kOne;
    return;
  }
  Fe z1z1, u2, s2, h, r;
  sqr(z1z1, p.z);
  mul(u2, q.x, z1z1);
  mul(s2, q.y, p.z);
  mul(s2, s2, z1z1);
  sub(h, u2, p.x);
  sub(r, s2, p.y);
  addFinish(out, p, p.x, p.y, h, r, p.z);
}

// out = p + q, both Jacobian (for making tables): 12M + 4S.
void addJacobian(Jacobian& out, const Jacobian& p, const Jacobian& q) {
  if (atInfinity(p)) {
    out = q;
    return;
  }
  if (atInfinity(q)) {
    out = p;
    return;
  }
  Fe z1z1, z2z2, u1, u2, s1, s2, h, r, z1z2;
  sqr(z1z1, p.z);
  sqr(z2z2, q.z);
  mul(u1, p.x, z2z2);
  mul(u2, q.x, z1z1);
  mul(s1, p.y, q.z);
  mul(s1, s1, z2z2);
  mul(s2, q.y, p.z);
  mul(s2, s2, z1z1);
  sub(h, u2, u1);
  sub(r, s2, s1);
  mul(z1z2, p.z, q.z);
  addFinish(out, p, u1, s1, h, r, z1z2);
}

// Affine forms of `count` Jacobian points, none at infinity, with one
// inversion for all of them (Montgomery's trick: prefix products of Z, one
// inversion, then back). `prefix` is a workspace of `count` elements.
void normalize(const Jacobian* j, AffinePoint* out, int count, Fe* prefix) {
  prefix[0] = j[0].z;
  for (int i = 1; i < count; ++i) mul(prefix[i], prefix[i - 1], j[i].z);
  Fe inv = invert(prefix[count - 1]);
  for (int i = count - 1; i >= 0; --i) {
    Fe zinv = inv;
    if (i > 0) {
      mul(zinv, inv, prefix[i - 1]);
      mul(inv, inv, j[i].z);
    }
    Fe z2, z3;
    sqr(z2, zinv);
    mul(z3, z2, zinv);
    mul(out[i].x, j[i].x, z2);
    mul(out[i].y, j[i].y, z3);
  }
}

// For each piece i of a scalar, the odd multiples Q_i, 3Q_i, ...,
// (2k-1)Q_i of Q_i = 2^(kPartBits i) q, q affine of order n, in Jacobian
// form into `j` (kParts * k of them, piece after piece). None is the point
// at infinity: each is (2m-1) 2^(kPartBits i) q with a factor below n.
void pieceMultiples(const AffinePoint& q, Jacobian* j, int k) {
  Jacobian start{q.x, q.y, kOne};
  for (int piece = 0; piece < kParts; ++piece) {
    Jacobian* row = j + piece * k;
    row[0] = start;
    Jacobian twice;
    dbl(twice, start);
    for (int i = 1; i < k; ++i) addJacobian(row[i], row[i - 1], twice);
    for (int d = 0; d < kPartBits && piece + 1 < kParts; ++d) dbl(start, start);
  }
}

bool onCurve(const Fe& x, const Fe& y, const Fe& bMont) {
  // y^2 = x^3 - 3x + b
  Fe y2, x3, t;
  sqr(y2, y);
  sqr(x3, x);
  mul(x3, x3, x);
  add(t, x, x);
  add(t, t, x);
  sub(x3, x3, t);
  add(x3, x3, bMont);
  return feEqual(x3, y2);
}

// For each piece, the odd multiples up to 127 Q_i of Q_i = 2^(kPartBits i) G
// for digits of width 8 (16 KiB). The doublings are those of the public
// key's part (needed there in any case), so the base point's part costs one
// addition per nonzero digit, about 28. A constant made by
// sm2_base_table.py, so that no process spends the 256 point operations and
// the inversion on it (a third of a first verification); the field test
// compares it with OpenSSL's multiples of G.
constexpr int kBaseWindow = 8;
constexpr int kBaseTable = 1 << (kBaseWindow - 2);
#include "sm2_base_table.inc"

static_assert(kPartBits == 64, "a piece is one limb");
constexpr int kDigits = kPartBits + 1;

// `count` (at most 16) bits of the limb k from bit `pos` on.
u64 bitsAt(u64 k, int pos, int count) {
  const u64 v = pos < 64 ? k >> pos : 0;
  return v & ((u64{1} << count) - 1);
}

// Signed digits of width w (wNAF) of the limb k, at most 65 of them: each
// nonzero digit odd and below 2^(w-1) in magnitude, at least w-1 zeros
// after it. Runs of equal bits are skipped a bit at a time, a digit takes w
// bits at once. Returns the number of digits.
int wnaf(u64 k, int w, int16_t digits[kDigits]) {
  constexpr int kLen = kDigits;
  std::memset(digits, 0, sizeof(int16_t) * kDigits);
  int carry = 0, last = -1, bit = 0;
  while (bit < kLen) {
    if (static_cast<int>(bitsAt(k, bit, 1)) == carry) {
      ++bit;
      continue;
    }
    const int now = w < kLen - bit ? w : kLen - bit;
    int word = static_cast<int>(bitsAt(k, bit, now)) + carry;
    carry = (word >> (w - 1)) & 1;
    word -= carry << w;
    digits[bit] = static_cast<int16_t>(word);
    last = bit;
    bit += now;
  }
  return last + 1;
}

void addDigit(Jacobian& acc, const AffinePoint* odd, int d) {
  if (d > 0) {
    addAffine(acc, acc, odd[d / 2]);
  } else {
    AffinePoint neg = odd[(-d) / 2];
    const Fe zero = {{0, 0, 0, 0}};
    sub(neg.y, zero, neg.y);
    addAffine(acc, acc, neg);
  }
}

}  // namespace

int decodePublicKey(const unsigned char* x, size_t xLen, const unsigned char* y, size_t yLen, PublicKey* key) {
  u64 xv[4], yv[4];
  if (!load(x, xLen, xv) || !load(y, yLen, yv)) return -1;
  // Below 2^256 < 2p, so one subtraction brings it below p.
  if (atLeast(xv, kP)) sub4(xv, xv, kP);
  if (atLeast(yv, kP)) sub4(yv, yv, kP);
  Fe fx, fy;
  std::memcpy(fx.v, xv, sizeof xv);
  std::memcpy(fy.v, yv, sizeof yv);
  const AffinePoint q{toMont(fx), toMont(fy)};
  if (!onCurve(q.x, q.y, toMont(kB))) return 0;
  Jacobian j[kParts * kKeyTable];
  Fe prefix[kParts * kKeyTable];
  pieceMultiples(q, j, kKeyTable);
  normalize(j, &key->odd[0][0], kParts * kKeyTable, prefix);
  return 1;
}

int verify(const PublicKey& key, const unsigned char* e, size_t eLen, const unsigned char* r, size_t rLen,
           const unsigned char* s, size_t sLen) {
  u64 rv[4], sv[4];
  if (!load(r, rLen, rv) || isZero(rv) || atLeast(rv, kN)) return 0;
  if (!load(s, sLen, sv) || isZero(sv) || atLeast(sv, kN)) return 0;
  u64 t[4];
  // t = (r + s) mod n; the sum of two values below n may pass 2^256.
  if (add4(t, rv, sv) != 0 || atLeast(t, kN)) sub4(t, t, kN);
  if (isZero(t)) return 0;

  // [s]G + [t]P as the sum over the pieces i of [s_i]G_i + [t_i]P_i, with
  // s_i, t_i the i-th 64 bits of s and t and G_i, P_i their points times
  // 2^(64 i): 64 doublings shared by all of them.
  int16_t ds[kParts][kDigits], dt[kParts][kDigits];
  int top = 0;
  for (int i = 0; i < kParts; ++i) {
    const int ls = wnaf(sv[i], kBaseWindow, ds[i]), lt = wnaf(t[i], kKeyWindow, dt[i]);
    top = ls > top ? ls : top;
    top = lt > top ? lt : top;
  }
  Jacobian acc{kOne, kOne, {{0, 0, 0, 0}}};
  for (int col = top - 1; col >= 0; --col) {
    if (!atInfinity(acc)) dbl(acc, acc);
    for (int i = 0; i < kParts; ++i) {
      if (dt[i][col] != 0) addDigit(acc, key.odd[i], dt[i][col]);
      if (ds[i][col] != 0) addDigit(acc, kBaseOdd[i], ds[i][col]);
    }
  }
  if (atInfinity(acc)) return -1;

  // (e + x1) mod n = r with x1 in [0, p) holds exactly when x1 is
  // c = (r - e) mod n or c + n (where below p). x1 = X/Z^2, so each
  // candidate is tested as X = c Z^2, without an inversion.
  u64 ev[4] = {0, 0, 0, 0};
  load(e, eLen < 32 ? eLen : 32, ev);
  if (atLeast(ev, kN)) sub4(ev, ev, kN);
  u64 c[4];
  if (sub4(c, rv, ev) != 0) add4(c, c, kN);
  Fe z2;
  sqr(z2, acc.z);
  for (int round = 0; round < 2; ++round) {
    if (atLeast(c, kP)) break;
    Fe cf, rhs;
    std::memcpy(cf.v, c, sizeof c);
    mul(rhs, toMont(cf), z2);
    if (feEqual(rhs, acc.x)) return 1;
    if (add4(c, c, kN) != 0) break;
  }
  return 0;
}

}  // namespace sm2curve
