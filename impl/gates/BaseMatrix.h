#pragma once

#include <array>
#include <cstddef>

namespace orbitra {

// A gate matrix laid out for an engine's kernels; K entries in column order.
template <class T, std::size_t K>
class BaseMatrix {
 public:
  virtual ~BaseMatrix() = default;
  // A real matrix: every imaginary part is 0.
  virtual void set(const std::array<T, K>& re) = 0;
  virtual void set(const std::array<T, K>& re, const std::array<T, K>& im) = 0;
};

}  // namespace orbitra
