#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <vector>

#include "impl/gates/KernelKind.h"
#include "support/Backend.h"

namespace orbitra {

// The seam between the gate library and an engine. The gate library holds a
// gate's matrix in an EngineMatrix and applies it through Engine1Q/Engine2Q;
// each engine specialises these three templates.
//
// EngineMatrix<T, N, B>:
//   void Set(const std::array<std::complex<T>, K>& rows);  // K = 4^N, row order
//   std::complex<T> Entry(std::size_t r, std::size_t c) const;
//
// Engine1Q<T, B> (static members):
//   Apply(const EngineMatrix<T,1,B>&, Kernel1Q, StateVector<T,B>&, std::size_t t)
//   Control(const EngineMatrix<T,1,B>&, Kernel1Q, StateVector<T,B>&, const std::vector<int>& qubits)
//       qubits = controls..., target
//   ParallelX / ParallelY / ParallelZ(StateVector<T,B>&, const std::vector<std::size_t>& targets)
//   ParallelP(const EngineMatrix<T,1,B>&, T lambda, StateVector<T,B>&, const std::vector<std::size_t>&)
//
// Engine2Q<T, B> (static members):
//   Apply(const EngineMatrix<T,2,B>&, Kernel2Q, StateVector<T,B>&, std::size_t q0, std::size_t q1)
//   Control(const EngineMatrix<T,2,B>&, Kernel2Q, StateVector<T,B>&, const std::vector<int>& qubits)
//       qubits = controls..., q0, q1
template <class T, std::size_t N, Backend B>
class EngineMatrix;

template <class T, Backend B>
struct Engine1Q;

template <class T, Backend B>
struct Engine2Q;

}  // namespace orbitra
