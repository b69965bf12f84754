#pragma once

// Circuits for the plan tests: gates as the host queues them, the state in
// the engine's block layout and back, and the plain reference applied gate
// by gate.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "impl/gates/KernelsKQ.h"
#include "impl/plan/GateFusion.h"
#include "reference/DenseReference.h"

namespace plan_test {

struct Op {
  std::vector<reference::cplx> matrix;  // over the targets, row order
  std::vector<std::size_t> targets, controls;
};

// The gates as the flush sees them.
inline std::vector<orbitra::FusionGate> Gates(const std::vector<Op>& ops, const orbitra::FusionLimits& limits) {
  std::vector<orbitra::FusionGate> gates;
  for (const Op& op : ops)
    gates.push_back(orbitra::ApplicationGate(op.matrix, op.controls, op.targets.data(), op.targets.size(), limits));
  return gates;
}

inline orbitra::kernels::Blocks ToBlocks(const reference::State& s) {
  orbitra::kernels::Blocks b(std::max<std::size_t>(1, s.size() / 4));
  for (std::size_t i = 0; i < s.size(); ++i) {
    b[i >> 2].re[i & 3] = s[i].real();
    b[i >> 2].im[i & 3] = s[i].imag();
  }
  return b;
}

inline reference::State FromBlocks(const orbitra::kernels::Blocks& b, std::size_t dim) {
  reference::State s(dim);
  for (std::size_t i = 0; i < dim; ++i) s[i] = {b[i >> 2].re[i & 3], b[i >> 2].im[i & 3]};
  return s;
}

inline reference::State Reference(reference::State s, const std::vector<Op>& ops) {
  for (const Op& op : ops) reference::ApplyK(s, op.matrix, op.targets, op.controls);
  return s;
}

}  // namespace plan_test
