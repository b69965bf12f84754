#pragma once

#include <array>
#include <cstdint>

#include "impl/gates/BaseMatrix.h"

namespace orbitra {

// The 4x4 matrix as the two-qubit kernels read it. Entry e(4c + r) = M[r][c];
// the local index of an amplitude is 2 * bit(q0) + bit(q1).
//
// Per-lane groups: for a kernel over blocks P (and Q), term m of destination
// block d sits at [4d + m] with the sources P[l], P[l^x], Q[l], Q[l^x]
// (x = 1 for the bit-0 kernels, 2 for the bit-1 ones). The in-block groups
// hold four terms with the sources z[l], z[l^1], z[l^2], z[l^3].
template <class T>
struct alignas(32) G2Coefficients {
  T b[16][2][4] = {};  // broadcast re/im of every entry
  T g1u[8][2][4] = {};
  T gu1[8][2][4] = {};
  T g2u[8][2][4] = {};
  T gu2[8][2][4] = {};
  T g12[4][2][4] = {};
  T g21[4][2][4] = {};
};

template <class T>
class alignas(32) G2Matrix256d : public BaseMatrix<T, 16> {
 public:
  G2Matrix256d() {
    // Local index of lane l in P and in Q for each block-pair kernel.
    TwoBlock(
        index_1u_, 1, [](int l) { return 2 * (l & 1); }, [](int l) { return 2 * (l & 1) + 1; });
    TwoBlock(
        index_u1_, 1, [](int l) { return l & 1; }, [](int l) { return 2 + (l & 1); });
    TwoBlock(
        index_2u_, 2, [](int l) { return 2 * (l >> 1); }, [](int l) { return 2 * (l >> 1) + 1; });
    TwoBlock(
        index_u2_, 2, [](int l) { return l >> 1; }, [](int l) { return 2 + (l >> 1); });
    OneBlock(index_12_, [](int l) { return 2 * (l & 1) + (l >> 1); });
    OneBlock(index_21_, [](int l) { return l; });
  }

  void set(const std::array<T, 16>& re) override { set(re, std::array<T, 16>{}); }

  void set(const std::array<T, 16>& re, const std::array<T, 16>& im) override {
    for (int k = 0; k < 16; ++k)
      for (int l = 0; l < 4; ++l) {
        v_.b[k][0][l] = re[k];
        v_.b[k][1][l] = im[k];
      }
    Permute(re, im, index_1u_, v_.g1u);
    Permute(re, im, index_u1_, v_.gu1);
    Permute(re, im, index_2u_, v_.g2u);
    Permute(re, im, index_u2_, v_.gu2);
    Permute(re, im, index_12_, v_.g12);
    Permute(re, im, index_21_, v_.g21);
  }

  const G2Coefficients<T>& Coefficients() const { return v_; }

 private:
  // One table per coefficient vector; lane l takes entry table[3 - l].
  using Index = std::array<std::int64_t, 4>;

  template <class RP, class RQ>
  static void TwoBlock(Index (&tables)[8], int x, RP rp, RQ rq) {
    for (int d = 0; d < 2; ++d)
      for (int m = 0; m < 4; ++m)
        for (int l = 0; l < 4; ++l) {
          const int dst = d == 0 ? rp(l) : rq(l);
          const int src_lane = (m & 1) ? (l ^ x) : l;
          const int src = m < 2 ? rp(src_lane) : rq(src_lane);
          tables[4 * d + m][3 - l] = 4 * src + dst;
        }
  }

  template <class R>
  static void OneBlock(Index (&tables)[4], R r) {
    for (int m = 0; m < 4; ++m)
      for (int l = 0; l < 4; ++l) tables[m][3 - l] = 4 * r(l ^ m) + r(l);
  }

  template <std::size_t V>
  static void Permute(const std::array<T, 16>& re, const std::array<T, 16>& im, const Index (&tables)[V],
                      T (&out)[V][2][4]) {
    for (std::size_t v = 0; v < V; ++v)
      for (int l = 0; l < 4; ++l) {
        out[v][0][l] = re[tables[v][3 - l]];
        out[v][1][l] = im[tables[v][3 - l]];
      }
  }

  G2Coefficients<T> v_;
  alignas(32) Index index_1u_[8];
  alignas(32) Index index_u1_[8];
  alignas(32) Index index_2u_[8];
  alignas(32) Index index_u2_[8];
  alignas(32) Index index_12_[4];
  alignas(32) Index index_21_[4];
};

}  // namespace orbitra
