#pragma once

#include <array>
#include <cstdint>

#include "impl/gates/BaseMatrix.h"

namespace orbitra {

// The 2x2 matrix M = [[e0, e2], [e1, e3]] as the single-qubit kernels read it:
// every vector is four doubles, lane 0 first, built once when the matrix is set.
template <class T>
struct alignas(32) G1Coefficients {
  T b[4][2][4] = {};  // broadcast: b[k][0] = re(ek), b[k][1] = im(ek) in every lane
  T d1[2][4] = {};    // (e0, e3, e0, e3): diagonal entry per lane, target bit 0
  T o1[2][4] = {};    // (e2, e1, e2, e1): off-diagonal entry per lane, target bit 0
  T d2[2][4] = {};    // (e0, e0, e3, e3): target bit 1
  T o2[2][4] = {};    // (e2, e2, e1, e1): target bit 1
};

template <class T>
class alignas(32) G1Matrix256d : public BaseMatrix<T, 4> {
 public:
  void set(const std::array<T, 4>& re) override { set(re, std::array<T, 4>{}); }

  void set(const std::array<T, 4>& re, const std::array<T, 4>& im) override {
    for (int k = 0; k < 4; ++k)
      for (int l = 0; l < 4; ++l) {
        v_.b[k][0][l] = re[k];
        v_.b[k][1][l] = im[k];
      }
    Permute(re, im, d1_index_, v_.d1);
    Permute(re, im, o1_index_, v_.o1);
    Permute(re, im, d2_index_, v_.d2);
    Permute(re, im, o2_index_, v_.o2);
  }

  const G1Coefficients<T>& Coefficients() const { return v_; }

 private:
  using Index = std::array<std::int64_t, 4>;

  // Lane l takes entry table[3 - l] (the tables are written high lane first).
  static void Permute(const std::array<T, 4>& re, const std::array<T, 4>& im, const Index& table, T (&out)[2][4]) {
    for (int l = 0; l < 4; ++l) {
      out[0][l] = re[table[3 - l]];
      out[1][l] = im[table[3 - l]];
    }
  }

  G1Coefficients<T> v_;
  alignas(32) Index d1_index_{3, 0, 3, 0};
  alignas(32) Index o1_index_{1, 2, 1, 2};
  alignas(32) Index d2_index_{3, 3, 0, 0};
  alignas(32) Index o2_index_{1, 1, 2, 2};
};

}  // namespace orbitra
