/*
 * Single-qubit gate kernels on double-precision amplitude blocks of four lanes, with one Kernels1Q
 * specialisation per Kernel1Q kind so that structured matrices do less work than a full complex
 * 2x2 product. Each kind gives three forms. InBlock<Bit>, reached as Update_1 or Update_2, handles
 * a target on lane bit 0 or 1. Update_ handles a target that pairs whole blocks j and j + b, and
 * Update_nosimd handles single amplitudes a and a + s. The matrix is read only from
 * G1Coefficients, and Lanes<Bit> picks the per-lane vectors; the block-level and scalar forms of
 * X, Y, Z and H read no coefficient.
 */
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "impl/gates/G1Matrix256d.h"
#include "impl/gates/KernelKind.h"
#include "impl/gates/ScalarComplex.h"
#include "impl/gates/SimdComplex.h"
#include "impl/state/AmplitudeBlock.h"

namespace orbitra::kernels {

using C1 = G1Coefficients<double>;

// Entry k (k = r + 2c) with the same value in all four lanes. A block-level update needs nothing
// per lane, because every lane of d[j] meets the same lane of d[j + b].
inline simd::Cv B(const C1& c, int k) {
  return simd::LoadPair(c.b[k][0], c.b[k][1]);
}
// Lane 0 is enough, since the broadcast holds the same value in every lane.
inline scalar::C S(const C1& c, int k) {
  return {c.b[k][0][0], c.b[k][1][0]};
}

// Target bit 0 pairs lanes (0,1),(2,3); bit 1 pairs (0,2),(1,3).
template <int Bit>
struct Lanes;
// Bit 0 alternates across lanes, so a lane's partner is its neighbour. D and O hand lane 0 the
// entries e0 and e2 and lane 1 the entries e3 and e1.
template <>
struct Lanes<0> {
  static constexpr int kHigh = 0b1010;  // lanes whose target bit is 1
  static __m256d Partner(__m256d v) { return simd::SwapPairs(v); }
  static simd::Cv Partner(simd::Cv v) { return simd::SwapPairs(v); }
  static simd::Cv D(const C1& c) { return simd::LoadPair(c.d1[0], c.d1[1]); }
  static simd::Cv O(const C1& c) { return simd::LoadPair(c.o1[0], c.o1[1]); }
};
// Bit 1 splits the block into halves, so lane l pairs with lane l ^ 2.
template <>
struct Lanes<1> {
  static constexpr int kHigh = 0b1100;
  static __m256d Partner(__m256d v) { return simd::SwapHalves(v); }
  static simd::Cv Partner(simd::Cv v) { return simd::SwapHalves(v); }
  static simd::Cv D(const C1& c) { return simd::LoadPair(c.d2[0], c.d2[1]); }
  static simd::Cv O(const C1& c) { return simd::LoadPair(c.o2[0], c.o2[1]); }
};

// Update_1 / Update_2 are the in-block kernel for target bit 0 / 1.
template <class K>
struct InBlockNames {
  // k selects the one block to transform; the two names differ only in which lane bit is the
  // target.
  static void Update_1(const C1& c, AmplitudeBlock* d, std::size_t k) { K::template InBlock<0>(c, d[k]); }
  static void Update_2(const C1& c, AmplitudeBlock* d, std::size_t k) { K::template InBlock<1>(c, d[k]); }
};

// Any matrix: a0' = e0 a0 + e2 a1, a1' = e1 a0 + e3 a1.
template <Kernel1Q Kind>
struct Kernels1Q : InBlockNames<Kernels1Q<Kind>> {
  // One product per operand instead of a branch per lane. A bit-0 lane computes e0 z + e2 partner
  // and a bit-1 lane computes e3 z + e1 partner, because D and O already hold the entry each lane
  // needs.
  template <int Bit>
  static void InBlock(const C1& c, AmplitudeBlock& blk) {
    using L = Lanes<Bit>;
    const simd::Cv z = simd::Load(blk);
    simd::Store(blk, simd::Add(simd::Mul(L::D(c), z), simd::Mul(L::O(c), L::Partner(z))));
  }
  // d[j] holds the target-bit-0 amplitudes and d[j + b] the matching bit-1 ones, lane for lane.
  // Both blocks are loaded before either store, so the second row still reads the old p.
  static void Update_(const C1& c, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + b]);
    simd::Store(d[j], simd::Add(simd::Mul(B(c, 0), p), simd::Mul(B(c, 2), q)));
    simd::Store(d[j + b], simd::Add(simd::Mul(B(c, 1), p), simd::Mul(B(c, 3), q)));
  }
  // Same two rows on one amplitude pair; a has the target bit clear and a + s has it set.
  static void Update_nosimd(const C1& c, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C a0 = scalar::Get(d, a), a1 = scalar::Get(d, a + s);
    const scalar::C e0 = S(c, 0), e1 = S(c, 1), e2 = S(c, 2), e3 = S(c, 3);
    scalar::Put(d, a, scalar::Add(scalar::Mul(e0.re, e0.im, a0), scalar::Mul(e2.re, e2.im, a1)));
    scalar::Put(d, a + s, scalar::Add(scalar::Mul(e1.re, e1.im, a0), scalar::Mul(e3.re, e3.im, a1)));
  }
};

template <>
struct Kernels1Q<Kernel1Q::X> : InBlockNames<Kernels1Q<Kernel1Q::X>> {
  template <int Bit>
  static void InBlock(const C1&, AmplitudeBlock& blk) {
    // X only exchanges each lane with its partner.
    simd::Store(blk, Lanes<Bit>::Partner(simd::Load(blk)));
  }
  static void Update_(const C1&, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + b]);
    simd::Store(d[j], q);
    simd::Store(d[j + b], p);
  }
  static void Update_nosimd(const C1&, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C a0 = scalar::Get(d, a), a1 = scalar::Get(d, a + s);
    scalar::Put(d, a, a1);
    scalar::Put(d, a + s, a0);
  }
};

// a0' = -i a1, a1' = i a0: exchanges and sign flips only.
template <>
struct Kernels1Q<Kernel1Q::Y> : InBlockNames<Kernels1Q<Kernel1Q::Y>> {
  template <int Bit>
  static void InBlock(const C1&, AmplitudeBlock& blk) {
    using L = Lanes<Bit>;
    const simd::Cv z = simd::Load(blk);
    // Worked for bit 0: lane 0 gets re = im(a1) and im = -re(a1), which is -i a1; lane 1 gets re =
    // -im(a0) and im = re(a0), which is i a0. So the real part is negated on kHigh lanes and the
    // imaginary part on the others.
    const __m256d re = simd::Flip(L::Partner(z.im), simd::SignMask<L::kHigh>());
    const __m256d im = simd::Flip(L::Partner(z.re), simd::SignMask<0b1111 ^ L::kHigh>());
    simd::Store(blk, {re, im});
  }
  static void Update_(const C1&, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + b]);
    const __m256d neg = _mm256_set1_pd(-0.0);
    // d[j] = (im q, -re q) = -i q, and d[j + b] = (-im p, re p) = i p.
    simd::Store(d[j], {q.im, simd::Flip(q.re, neg)});
    simd::Store(d[j + b], {simd::Flip(p.im, neg), p.re});
  }
  static void Update_nosimd(const C1&, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C a0 = scalar::Get(d, a), a1 = scalar::Get(d, a + s);
    scalar::Put(d, a, scalar::MinusI(a1));
    scalar::Put(d, a + s, scalar::PlusI(a0));
  }
};

template <>
struct Kernels1Q<Kernel1Q::Z> : InBlockNames<Kernels1Q<Kernel1Q::Z>> {
  template <int Bit>
  static void InBlock(const C1&, AmplitudeBlock& blk) {
    // Negates only the kHigh lanes, the amplitudes whose target bit is 1.
    simd::Store(blk, simd::Flip(simd::Load(blk), simd::SignMask<Lanes<Bit>::kHigh>()));
  }
  static void Update_(const C1&, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    // Only the bit-1 block changes; d[j] is left as it is.
    simd::Store(d[j + b], simd::Neg(simd::Load(d[j + b])));
  }
  static void Update_nosimd(const C1&, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    scalar::Put(d, a + s, scalar::Neg(scalar::Get(d, a + s)));
  }
};

// Block-level and scalar H use this constant rather than the stored matrix.
inline constexpr double kHadamard = 0.7071067811865475;

template <>
struct Kernels1Q<Kernel1Q::H> : InBlockNames<Kernels1Q<Kernel1Q::H>> {
  template <int Bit>
  static void InBlock(const C1& c, AmplitudeBlock& blk) {
    using L = Lanes<Bit>;
    const simd::Cv z = simd::Load(blk);
    // Unlike the other H forms, this one reads the stored matrix, but only the real parts of D and
    // O.
    simd::Store(blk, simd::RealCombine(L::D(c).re, z, L::O(c).re, L::Partner(z)));
  }
  static void Update_(const C1&, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + b]);
    // Each output costs one add or subtract and one scale, instead of two complex products.
    const __m256d h = _mm256_set1_pd(kHadamard);
    simd::Store(d[j], simd::Scale(h, simd::Add(p, q)));
    simd::Store(d[j + b], simd::Scale(h, simd::Sub(p, q)));
  }
  static void Update_nosimd(const C1&, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C a0 = scalar::Get(d, a), a1 = scalar::Get(d, a + s);
    scalar::Put(d, a, scalar::Scale(kHadamard, scalar::Add(a0, a1)));
    scalar::Put(d, a + s, scalar::Scale(kHadamard, scalar::Sub(a0, a1)));
  }
};

// diag(1, e3): the target-bit-0 lanes are kept as they are, e0 is not read.
template <>
struct Kernels1Q<Kernel1Q::Phase> : InBlockNames<Kernels1Q<Kernel1Q::Phase>> {
  template <int Bit>
  static void InBlock(const C1& c, AmplitudeBlock& blk) {
    using L = Lanes<Bit>;
    const simd::Cv z = simd::Load(blk);
    // Every lane is multiplied by its diagonal entry. The blend then keeps the product only on
    // kHigh lanes, where the entry is e3, so the e0 product on low lanes is thrown away.
    const simd::Cv p = simd::Mul(L::D(c), z);
    simd::Store(blk, {_mm256_blend_pd(z.re, p.re, L::kHigh), _mm256_blend_pd(z.im, p.im, L::kHigh)});
  }
  static void Update_(const C1& c, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    // Only the bit-1 block is scaled, by e3.
    simd::Store(d[j + b], simd::Mul(B(c, 3), simd::Load(d[j + b])));
  }
  static void Update_nosimd(const C1& c, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C e3 = S(c, 3);
    scalar::Put(d, a + s, scalar::Mul(e3.re, e3.im, scalar::Get(d, a + s)));
  }
};

// Real diagonal, imaginary off-diagonal.
template <>
struct Kernels1Q<Kernel1Q::RX> : InBlockNames<Kernels1Q<Kernel1Q::RX>> {
  template <int Bit>
  static void InBlock(const C1& c, AmplitudeBlock& blk) {
    using L = Lanes<Bit>;
    const simd::Cv z = simd::Load(blk);
    // Only re(e0) and re(e3) through D and im(e2) and im(e1) through O enter, so the other parts
    // count as zero.
    simd::Store(blk, simd::RealPlusImag(L::D(c).re, z, L::O(c).im, L::Partner(z)));
  }
  static void Update_(const C1& c, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + b]);
    // Row 0 pairs re(e0) with p and im(e2) with q. Row 1 pairs re(e3) with q and im(e1) with p, so
    // the operand order differs between the two stores.
    simd::Store(d[j], simd::RealPlusImag(B(c, 0).re, p, B(c, 2).im, q));
    simd::Store(d[j + b], simd::RealPlusImag(B(c, 3).re, q, B(c, 1).im, p));
  }
  static void Update_nosimd(const C1& c, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C a0 = scalar::Get(d, a), a1 = scalar::Get(d, a + s);
    scalar::Put(d, a, scalar::RealPlusImag(S(c, 0).re, a0, S(c, 2).im, a1));
    scalar::Put(d, a + s, scalar::RealPlusImag(S(c, 3).re, a1, S(c, 1).im, a0));
  }
};

// A real matrix.
template <>
struct Kernels1Q<Kernel1Q::RY> : InBlockNames<Kernels1Q<Kernel1Q::RY>> {
  template <int Bit>
  static void InBlock(const C1& c, AmplitudeBlock& blk) {
    using L = Lanes<Bit>;
    const simd::Cv z = simd::Load(blk);
    // Only the real parts of D and O are read, so any imaginary part of the stored matrix is
    // dropped.
    simd::Store(blk, simd::RealCombine(L::D(c).re, z, L::O(c).re, L::Partner(z)));
  }
  static void Update_(const C1& c, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    const simd::Cv p = simd::Load(d[j]), q = simd::Load(d[j + b]);
    // Row 0 weights p by re(e0) and q by re(e2); row 1 uses re(e1) and re(e3).
    simd::Store(d[j], simd::RealCombine(B(c, 0).re, p, B(c, 2).re, q));
    simd::Store(d[j + b], simd::RealCombine(B(c, 1).re, p, B(c, 3).re, q));
  }
  static void Update_nosimd(const C1& c, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C a0 = scalar::Get(d, a), a1 = scalar::Get(d, a + s);
    scalar::Put(d, a, scalar::RealCombine(S(c, 0).re, a0, S(c, 2).re, a1));
    scalar::Put(d, a + s, scalar::RealCombine(S(c, 1).re, a0, S(c, 3).re, a1));
  }
};

// A diagonal matrix.
template <>
struct Kernels1Q<Kernel1Q::RZ> : InBlockNames<Kernels1Q<Kernel1Q::RZ>> {
  template <int Bit>
  static void InBlock(const C1& c, AmplitudeBlock& blk) {
    // Each lane is scaled by its own diagonal entry, e0 or e3; no off-diagonal entry is read.
    simd::Store(blk, simd::Mul(Lanes<Bit>::D(c), simd::Load(blk)));
  }
  static void Update_(const C1& c, AmplitudeBlock* d, std::size_t j, std::size_t b) {
    // Every block has one fixed target-bit value, so broadcast e0 and e3 are enough and the blocks
    // need not be loaded together.
    simd::Store(d[j], simd::Mul(B(c, 0), simd::Load(d[j])));
    simd::Store(d[j + b], simd::Mul(B(c, 3), simd::Load(d[j + b])));
  }
  static void Update_nosimd(const C1& c, AmplitudeBlock* d, std::size_t a, std::size_t s) {
    const scalar::C e0 = S(c, 0), e3 = S(c, 3);
    scalar::Put(d, a, scalar::Mul(e0.re, e0.im, scalar::Get(d, a)));
    scalar::Put(d, a + s, scalar::Mul(e3.re, e3.im, scalar::Get(d, a + s)));
  }
};

}  // namespace orbitra::kernels
