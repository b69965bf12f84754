/*
 * Applies two-qubit gates in place to a state held as AmplitudeBlocks of four complex lanes, with
 * one kernel set per Kernel2Q kind. The general template multiplies by any 4x4 matrix. The CX, CZ
 * and CRX specialisations instead exchange, negate or mix only the amplitudes whose q0 bit is 1.
 * Each set has one entry per placement of the qubits, named q0 first and q1 second, where a digit
 * is the lane bit plus one and u means block level: Update_ works on four blocks (both at block
 * level), 1u/u1/2u/u2 on blocks j and j + s, 12/21 on one block, and Update_nosimd on single
 * amplitudes. Every kernel reads all its inputs before it writes any output.
 */
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "impl/gates/KernelKind.h"
#include "impl/gates/ScalarComplex.h"
#include "impl/gates/SimdComplex.h"
#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

// A run of coefficient vectors of G2Coefficients: v[m][0] real, v[m][1]
// imaginary parts, four lanes each.
using Vecs = const double (*)[2][4];

inline simd::Cv V(Vecs v, int m) {
  return simd::LoadPair(v[m][0], v[m][1]);
}
// Reads lane 0 only; the scalar path uses broadcast entries, whose four lanes are equal.
inline scalar::C S(Vecs v, int m) {
  return {v[m][0][0], v[m][1][0]};
}
// Adds as (a + b) + (c + d), so the two inner sums do not depend on each other.
inline simd::Cv Sum4(simd::Cv a, simd::Cv b, simd::Cv c, simd::Cv d) {
  return simd::Add(simd::Add(a, b), simd::Add(c, d));
}

// Partner lanes of the block-pair kernels: bit 0 (1u, u1) or bit 1 (2u, u2).
template <int X>
inline simd::Cv Flip(simd::Cv z) {
  // X = 1 pairs lanes 0-1 and 2-3 (lane bit 0); any other X pairs 0-2 and 1-3 (lane bit 1).
  if constexpr (X == 1)
    return simd::SwapPairs(z);
  else
    return simd::SwapHalves(z);
}

// Any 4x4 matrix. Update_ takes the broadcast entries (v[4c + r] = M[r][c]);
// the block-pair and in-block kernels their per-lane group.
template <Kernel2Q Kind>
struct Kernels2Q {
  // Blocks k, k + s1, k + s0 and k + s0 + s1 become x[0..3], so s1 sets bit 0 of the matrix index
  // and s0 sets bit 1. All four blocks are loaded first because each output row reads every input.
  // Row r sums V(b, 4c + r) x[c]; for example, row 2 uses entries 2, 6, 10 and 14.
  static void Update_(Vecs b, AmplitudeBlock* d, std::size_t k, std::size_t s1, std::size_t s0) {
    AmplitudeBlock* blk[4] = {d + k, d + k + s1, d + k + s0, d + k + s0 + s1};
    simd::Cv x[4];
    for (int i = 0; i < 4; ++i) x[i] = simd::Load(*blk[i]);
    for (int r = 0; r < 4; ++r)
      simd::Store(*blk[r], Sum4(simd::Mul(V(b, r), x[0]), simd::Mul(V(b, 4 + r), x[1]), simd::Mul(V(b, 8 + r), x[2]),
                                simd::Mul(V(b, 12 + r), x[3])));
  }

  // One qubit sits on lane bit X - 1 and the other at block level with stride s. Each output block
  // sums per-lane products of p, p with partner lanes swapped, q, and q swapped. Entries 0-3 build
  // d[j] and entries 4-7 build d[j + s], so each lane can carry its own matrix row.
  template <int X>
  static void TwoBlock(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + s]);
    const simd::Cv pf = Flip<X>(p), qf = Flip<X>(q);
    simd::Store(d[j],
                Sum4(simd::Mul(V(g, 0), p), simd::Mul(V(g, 1), pf), simd::Mul(V(g, 2), q), simd::Mul(V(g, 3), qf)));
    simd::Store(d[j + s],
                Sum4(simd::Mul(V(g, 4), p), simd::Mul(V(g, 5), pf), simd::Mul(V(g, 6), q), simd::Mul(V(g, 7), qf)));
  }
  // 1u and u1 run identical code, as do 2u and u2, so any difference between them comes only from
  // g.
  static void Update_1u(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { TwoBlock<1>(g, d, j, s); }
  static void Update_u1(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { TwoBlock<1>(g, d, j, s); }
  static void Update_2u(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { TwoBlock<2>(g, d, j, s); }
  static void Update_u2(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { TwoBlock<2>(g, d, j, s); }

  // Output lane l sums g0[l] z[l], g1[l] z[l^1], g2[l] z[l^2] and g3[l] z[l^3]. For lane 2 that is
  // z2, z3, z0, z1.
  static void InBlock(Vecs g, AmplitudeBlock& blk) {
    const simd::Cv z = simd::Load(blk);
    simd::Store(blk, Sum4(simd::Mul(V(g, 0), z), simd::Mul(V(g, 1), simd::SwapPairs(z)),
                          simd::Mul(V(g, 2), simd::SwapHalves(z)), simd::Mul(V(g, 3), simd::Reverse(z))));
  }
  static void Update_12(Vecs g, AmplitudeBlock* d, std::size_t k) { InBlock(g, d[k]); }
  static void Update_21(Vecs g, AmplitudeBlock* d, std::size_t k) { InBlock(g, d[k]); }

  // Amplitudes a, a + b, a + c, a + b + c (b = 2^q1, c = 2^q0).
  static void Update_nosimd(Vecs bc, AmplitudeBlock* d, std::size_t a, std::size_t b, std::size_t c) {
    const std::size_t idx[4] = {a, a + b, a + c, a + b + c};
    scalar::C x[4];
    for (int i = 0; i < 4; ++i) x[i] = scalar::Get(d, idx[i]);
    scalar::C y[4];
    // Uses the same column-major layout as Update_: y[r] sums M[r][col] x[col], with M[r][col] at
    // entry 4 * col + r.
    for (int r = 0; r < 4; ++r) {
      scalar::C t[4];
      for (int col = 0; col < 4; ++col) {
        const scalar::C e = S(bc, 4 * col + r);
        t[col] = scalar::Mul(e.re, e.im, x[col]);
      }
      y[r] = scalar::Add(scalar::Add(t[0], t[1]), scalar::Add(t[2], t[3]));
    }
    for (int i = 0; i < 4; ++i) scalar::Put(d, idx[i], y[i]);
  }
};

// Controlled X with q0 the control: exchanges only.
template <>
struct Kernels2Q<Kernel2Q::CX> {
  // Blocks k and k + s1 have q0 = 0 and are left alone; the two q0 = 1 blocks trade places, and
  // the coefficients are ignored.
  static void Update_(Vecs, AmplitudeBlock* d, std::size_t k, std::size_t s1, std::size_t s0) {
    const simd::Cv x2 = simd::Load(d[k + s0]), x3 = simd::Load(d[k + s0 + s1]);
    simd::Store(d[k + s0], x3);
    simd::Store(d[k + s0 + s1], x2);
  }
  // _mm256_blend_pd takes its second operand in the lanes set in Mask, so exactly those lanes
  // trade places between d[j] and d[j + s].
  template <int Mask>
  static void Exchange(AmplitudeBlock* d, std::size_t j, std::size_t s) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + s]);
    simd::Store(d[j], {_mm256_blend_pd(p.re, q.re, Mask), _mm256_blend_pd(p.im, q.im, Mask)});
    simd::Store(d[j + s], {_mm256_blend_pd(q.re, p.re, Mask), _mm256_blend_pd(q.im, p.im, Mask)});
  }
  // Here q0 is on the lanes: 0b1010 selects lanes 1 and 3 (lane bit 0 = 1), and 0b1100 selects
  // lanes 2 and 3 (lane bit 1 = 1).
  static void Update_1u(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) { Exchange<0b1010>(d, j, s); }
  static void Update_2u(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) { Exchange<0b1100>(d, j, s); }
  // Here q0 is at block level, so only d[j + s] has q0 = 1. Within it, q1 on lane bit 0 swaps
  // lanes pairwise; u2 swaps halves for lane bit 1.
  static void Update_u1(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) {
    simd::Store(d[j + s], simd::SwapPairs(simd::Load(d[j + s])));
  }
  static void Update_u2(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) {
    simd::Store(d[j + s], simd::SwapHalves(simd::Load(d[j + s])));
  }
  // Lanes 1 <-> 3 (q0 on bit 0) and 2 <-> 3 (q0 on bit 1).
  static void Update_12(Vecs, AmplitudeBlock* d, std::size_t k) {
    const simd::Cv z = simd::Load(d[k]), h = simd::SwapHalves(z);
    // SwapHalves puts z3 in lane 1 and z1 in lane 3, and the blend keeps only those two lanes.
    simd::Store(d[k], {_mm256_blend_pd(z.re, h.re, 0b1010), _mm256_blend_pd(z.im, h.im, 0b1010)});
  }
  static void Update_21(Vecs, AmplitudeBlock* d, std::size_t k) {
    const simd::Cv z = simd::Load(d[k]), p = simd::SwapPairs(z);
    simd::Store(d[k], {_mm256_blend_pd(z.re, p.re, 0b1100), _mm256_blend_pd(z.im, p.im, 0b1100)});
  }
  static void Update_nosimd(Vecs, AmplitudeBlock* d, std::size_t a, std::size_t b, std::size_t c) {
    const scalar::C x2 = scalar::Get(d, a + c), x3 = scalar::Get(d, a + b + c);
    scalar::Put(d, a + c, x3);
    scalar::Put(d, a + b + c, x2);
  }
};

// Controlled Z: negates the amplitudes with both bits 1.
template <>
struct Kernels2Q<Kernel2Q::CZ> {
  // Only one of the four blocks has both bits 1, so only that block is negated and the
  // coefficients are ignored.
  static void Update_(Vecs, AmplitudeBlock* d, std::size_t k, std::size_t s1, std::size_t s0) {
    simd::Store(d[k + s0 + s1], simd::Neg(simd::Load(d[k + s0 + s1])));
  }
  // Negates the lanes set in Lanes; for example, 0b1010 negates lanes 1 and 3.
  template <int Lanes>
  static void FlipLanes(AmplitudeBlock& blk) {
    simd::Store(blk, simd::Flip(simd::Load(blk), simd::SignMask<Lanes>()));
  }
  // d[j + s] is the side where the block-level bit is 1; inside it, the lanes whose lane-level bit
  // is set take the sign.
  static void Update_1u(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) { FlipLanes<0b1010>(d[j + s]); }
  static void Update_u1(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) { FlipLanes<0b1010>(d[j + s]); }
  static void Update_2u(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) { FlipLanes<0b1100>(d[j + s]); }
  static void Update_u2(Vecs, AmplitudeBlock* d, std::size_t j, std::size_t s) { FlipLanes<0b1100>(d[j + s]); }
  // Lane 3 is the only lane with both lane bits set, so both orders negate it.
  static void Update_12(Vecs, AmplitudeBlock* d, std::size_t k) { FlipLanes<0b1000>(d[k]); }
  static void Update_21(Vecs, AmplitudeBlock* d, std::size_t k) { FlipLanes<0b1000>(d[k]); }
  static void Update_nosimd(Vecs, AmplitudeBlock* d, std::size_t a, std::size_t b, std::size_t c) {
    scalar::Put(d, a + b + c, scalar::Neg(scalar::Get(d, a + b + c)));
  }
};

// Controlled RX: where q0 = 1, a real diagonal and an imaginary off-diagonal.
// In the per-lane groups the q0 = 0 lanes carry 1 and 0, so they come out as
// they went in.
template <>
struct Kernels2Q<Kernel2Q::CRX> {
  // Only the two q0 = 1 blocks change, and both are loaded before either is stored.
  static void Update_(Vecs b, AmplitudeBlock* d, std::size_t k, std::size_t s1, std::size_t s0) {
    const simd::Cv x2 = simd::Load(d[k + s0]), x3 = simd::Load(d[k + s0 + s1]);
    // M22 = e10, M23 = e14, M32 = e11, M33 = e15.
    simd::Store(d[k + s0], simd::RealPlusImag(V(b, 10).re, x2, V(b, 14).im, x3));
    simd::Store(d[k + s0 + s1], simd::RealPlusImag(V(b, 15).re, x3, V(b, 11).im, x2));
  }
  // Here q0 is on the lanes and q1 at block level. It uses TwoBlock's group layout (entries 0, 2,
  // 4, 6) without the swapped-lane terms, since CRX mixes only across q1. The body does not depend
  // on X; which lanes hold q0 = 1 comes only from g's per-lane values.
  template <int X>
  static void Across(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + s]);
    simd::Store(d[j], simd::RealPlusImag(V(g, 0).re, p, V(g, 2).im, q));
    simd::Store(d[j + s], simd::RealPlusImag(V(g, 6).re, q, V(g, 4).im, p));
  }
  // Here q0 is at block level, so d[j] (q0 = 0) is untouched. Only d[j + s] mixes with its partner
  // lanes across q1, using TwoBlock's entries 6 and 7.
  template <int X>
  static void Within(Vecs g, AmplitudeBlock& q) {
    const simd::Cv z = simd::Load(q);
    simd::Store(q, simd::RealPlusImag(V(g, 6).re, z, V(g, 7).im, Flip<X>(z)));
  }
  static void Update_1u(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { Across<1>(g, d, j, s); }
  static void Update_2u(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { Across<2>(g, d, j, s); }
  static void Update_u1(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { Within<1>(g, d[j + s]); }
  static void Update_u2(Vecs g, AmplitudeBlock* d, std::size_t j, std::size_t s) { Within<2>(g, d[j + s]); }
  // q1 is on lane bit 1, so the partner is z with halves swapped (InBlock's entry 2). Update_21
  // uses entry 1 and SwapPairs for q1 on lane bit 0.
  static void Update_12(Vecs g, AmplitudeBlock* d, std::size_t k) {
    const simd::Cv z = simd::Load(d[k]);
    simd::Store(d[k], simd::RealPlusImag(V(g, 0).re, z, V(g, 2).im, simd::SwapHalves(z)));
  }
  static void Update_21(Vecs g, AmplitudeBlock* d, std::size_t k) {
    const simd::Cv z = simd::Load(d[k]);
    simd::Store(d[k], simd::RealPlusImag(V(g, 0).re, z, V(g, 1).im, simd::SwapPairs(z)));
  }
  static void Update_nosimd(Vecs bc, AmplitudeBlock* d, std::size_t a, std::size_t b, std::size_t c) {
    const scalar::C x2 = scalar::Get(d, a + c), x3 = scalar::Get(d, a + b + c);
    // Uses the same entries as Update_, read from lane 0.
    scalar::Put(d, a + c, scalar::RealPlusImag(S(bc, 10).re, x2, S(bc, 14).im, x3));
    scalar::Put(d, a + b + c, scalar::RealPlusImag(S(bc, 15).re, x3, S(bc, 11).im, x2));
  }
};

}  // namespace orbitra::kernels
