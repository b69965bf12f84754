/*
 * Measurement, reset, shot sampling and Z-parity expectations for GpuStateVector, each run on the
 * state's own handle and device. Measure and Reset check that the squared norm is finite, then
 * collapse all their qubits with one cuStateVec batch measurement driven by a single random
 * number; Reset then applies X to each qubit found in 1. Sample and SampleCounts both go through
 * DrawShots, which builds a fresh sampler per call from one random number per shot and differs
 * only in the output order asked for. Sampler workspace, when the library has no pool to draw it
 * from, stays in d_sampler_workspace_ between calls until it is too small.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "impl/state/CuDeviceOwners.h"
#include "impl/state/CuStateVector.h"
#include "impl/state/CuStateVectorCheck.h"
#include "impl/state/StateChecks.h"
#include "support/LogAndThrow.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

template <class T>
void GpuStateVector<T>::Measure(const std::vector<long>& idx, const std::vector<long>& ct, Xoshiro256Rng* rng) {
  // Held as a named local so the guard restores the caller's device on every exit, including a
  // throw from a check below.
  const auto device = OnDevice();
  if (!handle_) LogAndThrow("", "Measure: handle_ is null");
  if (!d_state_) LogAndThrow("", "Measure: d_state_ is null");
  if (idx.empty() || ct.size() != idx.size()) LogAndThrow("", "Measure: bad idx/ct sizes");
  if (idx.size() > num_qubits_) LogAndThrow("", "Measure: measuring more qubits than exist");
  std::vector<std::int32_t> ordering;
  ordering.reserve(idx.size());
  for (long q : idx) {
    if (q < 0 || static_cast<std::size_t>(q) >= num_qubits_) LogAndThrow("", "Measure: qubit index out of range");
    ordering.push_back(static_cast<std::int32_t>(q));
  }
  for (long c : ct)
    if (c < 0) LogAndThrow("", "Measure: classical bit index out of range");
  // Any measured bit works here: the sums over its 0 and 1 halves together cover every amplitude,
  // so this is the whole state's squared norm.
  RequireFiniteState("Measure", SquaredNorm(ordering.front()));
  // A single uniform number fixes the joint outcome of every measured qubit at once.
  const double u = rng->NextDouble();
  std::vector<std::int32_t> outcomes(idx.size(), 0);
  // outcomes[i] receives the bit of qubit ordering[i]; the mode zeroes the amplitudes that
  // disagree with the outcome and renormalises the rest.
  VORN_CUSV_CHECK(custatevecBatchMeasure(handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_),
                                         outcomes.data(), ordering.data(), static_cast<std::uint32_t>(ordering.size()),
                                         u, CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO));
  std::size_t top = 0;
  // Classical bits grow to the highest index named, new ones false: ct = {2, 5} on 3 bits gives 6.
  // If an index appears twice in ct, the later outcome wins.
  for (long c : ct) top = std::max(top, static_cast<std::size_t>(c));
  if (top >= classical_bits_.size()) classical_bits_.resize(top + 1, false);
  for (std::size_t i = 0; i < ct.size(); ++i) classical_bits_[static_cast<std::size_t>(ct[i])] = outcomes[i] != 0;
}

template <class T>
void GpuStateVector<T>::Reset(const std::vector<long>& qubits, Xoshiro256Rng* rng) {
  const auto device = OnDevice();
  if (!handle_) LogAndThrow("", "Reset: handle_ is null");
  if (!d_state_) LogAndThrow("", "Reset: d_state_ is null");
  if (qubits.empty()) LogAndThrow("", "Reset: no qubits to reset");
  if (qubits.size() > num_qubits_) LogAndThrow("", "Reset: more targets than qubits");
  std::vector<std::int32_t> ordering;
  ordering.reserve(qubits.size());
  for (long q : qubits) {
    if (q < 0 || static_cast<std::size_t>(q) >= num_qubits_) LogAndThrow("", "Reset: qubit index out of range");
    ordering.push_back(static_cast<std::int32_t>(q));
  }
  const std::uint32_t n = static_cast<std::uint32_t>(num_qubits_);
  RequireFiniteState("Reset", SquaredNorm(ordering.front()));
  const double u = rng->NextDouble();
  std::vector<std::int32_t> outcomes(qubits.size(), 0);
  VORN_CUSV_CHECK(custatevecBatchMeasure(handle_, d_state_, data_type_, n, outcomes.data(), ordering.data(),
                                         static_cast<std::uint32_t>(ordering.size()), u,
                                         CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO));
  // When every outcome is 0 the qubits are already in |0>, and no workspace is taken.
  bool any = false;
  for (std::int32_t o : outcomes) any = any || o != 0;
  if (!any) return;
  // Pauli X; it is symmetric, so column layout reads it the same as row layout.
  static const std::complex<T> x[4] = {{0, 0}, {1, 0}, {1, 0}, {0, 0}};
  // Sized once for a one-target, uncontrolled matrix and reused for each flip below.
  const gpu::DeviceBuffer workspace = gpu::CallWorkspace(HasMemHandler(), stream_, [&](std::size_t* bytes) {
    return custatevecApplyMatrixGetWorkspaceSize(handle_, data_type_, n, x, gpu::Precision<T>::kData,
                                                 CUSTATEVEC_MATRIX_LAYOUT_COL, 0, 1, 0, gpu::Precision<T>::kCompute,
                                                 bytes);
  });
  // Each qubit collapsed to 1 is flipped back to 0. For example, outcomes {1, 0, 1} on qubits {4,
  // 2, 7} apply X to qubits 4 and 7 only.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i] == 0) continue;
    VORN_CUSV_CHECK(custatevecApplyMatrix(handle_, d_state_, data_type_, n, x, gpu::Precision<T>::kData,
                                          CUSTATEVEC_MATRIX_LAYOUT_COL, 0, &ordering[i], 1, nullptr, nullptr, 0,
                                          gpu::Precision<T>::kCompute, workspace.get(), workspace.size()));
  }
}

template <class T>
void GpuStateVector<T>::DrawShots(const std::vector<std::size_t>& qubits, std::size_t nb_samples, Xoshiro256Rng* rng,
                                  std::vector<custatevecIndex_t>& outcomes, custatevecSamplerOutput_t order) {
  const auto device = OnDevice();
  if (!handle_ || !d_state_) LogAndThrow("", "Sample: no qubits allocated");
  // The library takes the shot count as a 32-bit unsigned value.
  if (nb_samples < 1 || nb_samples > std::numeric_limits<std::uint32_t>::max())
    LogAndThrow("", "Sample: shot count must be between 1 and 2^32 - 1, got " + std::to_string(nb_samples));
  // An outcome is one 64-bit index with bit j for qubits[j], so at most 64 qubits fit.
  if (qubits.empty() || qubits.size() > 64) LogAndThrow("", "Sample: between 1 and 64 qubits can be sampled");
  std::vector<std::int32_t> ordering;
  ordering.reserve(qubits.size());
  for (std::size_t q : qubits) {
    RequireQubitInState("Sample", q, num_qubits_);
    ordering.push_back(static_cast<std::int32_t>(q));
  }
  // Shot buffers sized by the shot count live on the heap.
  std::vector<double> randnums(nb_samples);
  // The rng advances by exactly nb_samples draws, in shot order, before any device work.
  for (double& r : randnums) r = rng->NextDouble();
  const std::uint32_t shots = static_cast<std::uint32_t>(nb_samples);
  gpu::SamplerOwner sampler;
  std::size_t bytes = 0;
  // The sampler is destroyed by SamplerOwner on every exit, including a throw from a later check.
  VORN_CUSV_CHECK(custatevecSamplerCreate(handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_),
                                          sampler.out(), shots, &bytes));
  // With the handler set the sampler keeps pool memory of its own.
  const std::size_t own = HasMemHandler() ? 0 : bytes;
  // With own = 0, SamplerWorkspace returns nullptr and allocates nothing.
  VORN_CUSV_CHECK(custatevecSamplerPreprocess(handle_, sampler.get(), SamplerWorkspace(own), own));
  double norm = 0.0;
  VORN_CUSV_CHECK(custatevecSamplerGetSquaredNorm(handle_, sampler.get(), &norm));
  RequireFiniteState("Sample", norm);
  outcomes.resize(nb_samples);
  VORN_CUSV_CHECK(custatevecSamplerSample(handle_, sampler.get(), outcomes.data(), ordering.data(),
                                          static_cast<std::uint32_t>(ordering.size()), randnums.data(), shots, order));
}

template <class T>
void GpuStateVector<T>::Sample(const std::vector<std::size_t>& qubits, std::size_t nb_samples, Xoshiro256Rng* rng) {
  std::vector<custatevecIndex_t> outcomes;
  // Ascending order leaves samples_ sorted by outcome value.
  DrawShots(qubits, nb_samples, rng, outcomes, CUSTATEVEC_SAMPLER_OUTPUT_ASCENDING_ORDER);
  samples_.resize(nb_samples);
  const std::size_t k = qubits.size();
  for (std::size_t s = 0; s < nb_samples; ++s) {
    std::vector<bool>& shot = samples_[s];
    shot.assign(k, false);
    // For qubits {3, 0} and outcome 2 (binary 10), the shot is {false, true}: qubit 3 read 0 and
    // qubit 0 read 1.
    const auto b = static_cast<std::uint64_t>(outcomes[s]);
    for (std::size_t j = 0; j < k; ++j) shot[j] = (b >> j) & 1u;
  }
}

// The outcomes are counted in the order drawn (the library need not sort
// them): in a table by outcome where there are no more outcomes than shots,
// else in a hash map.
template <class T>
std::vector<std::pair<std::uint64_t, std::size_t>> GpuStateVector<T>::SampleCounts(
    const std::vector<std::size_t>& qubits, std::size_t nb_samples, Xoshiro256Rng* rng) {
  std::vector<custatevecIndex_t> outcomes;
  DrawShots(qubits, nb_samples, rng, outcomes, CUSTATEVEC_SAMPLER_OUTPUT_RANDNUM_ORDER);
  std::vector<std::pair<std::uint64_t, std::size_t>> counts;
  const std::size_t k = qubits.size();
  // A table is used when 2^k is no larger than the shot count or 4096, whichever is larger. k = 12
  // always takes the table; k = 16 takes it for 100000 shots (65536 entries) but not for 1000.
  if (k <= kTableCountBits && (std::size_t{1} << k) <= std::max<std::size_t>(nb_samples, 4096)) {
    std::vector<std::size_t> table(std::size_t{1} << k, 0);
    for (custatevecIndex_t b : outcomes) ++table[static_cast<std::uint64_t>(b)];
    // Scanning the table by index yields ascending outcomes with no sort, and zero counts are
    // skipped.
    for (std::size_t b = 0; b < table.size(); ++b)
      if (table[b] != 0) counts.emplace_back(b, table[b]);
    return counts;
  }
  std::unordered_map<std::uint64_t, std::size_t> found;
  for (custatevecIndex_t b : outcomes) ++found[static_cast<std::uint64_t>(b)];
  counts.assign(found.begin(), found.end());
  // Outcomes are unique keys, so this sorts by outcome and matches the table path's order.
  std::sort(counts.begin(), counts.end());
  return counts;
}

template <class T>
void* GpuStateVector<T>::SamplerWorkspace(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  // The buffer never shrinks; a smaller request reuses the larger one.
  if (bytes <= sampler_workspace_bytes_) return d_sampler_workspace_;
  // The old buffer goes first, so a failing cudaMalloc leaves no workspace and a recorded size of
  // 0.
  ReleaseSamplerWorkspace();
  void* fresh = nullptr;
  VORN_CUDA_CHECK(cudaMalloc(&fresh, bytes));
  d_sampler_workspace_ = fresh;
  sampler_workspace_bytes_ = bytes;
  return d_sampler_workspace_;
}

// Queued sampling may still read the workspace: freed once the stream drained.
template <class T>
void GpuStateVector<T>::ReleaseSamplerWorkspace() noexcept {
  if (d_sampler_workspace_ == nullptr) return;
  // Without this wait, cudaFree could release memory that queued sampling still reads.
  if (stream_) cudaStreamSynchronize(stream_);
  cudaFree(d_sampler_workspace_);
  d_sampler_workspace_ = nullptr;
  sampler_workspace_bytes_ = 0;
}

template <class T>
double GpuStateVector<T>::ParityExpectation(const std::vector<std::size_t>& qubits) const {
  const auto device = OnDevice();
  if (!handle_ || !d_state_) LogAndThrow("", "ParityExpectation: no qubits allocated");
  // The empty Z product is the identity, so 1 is returned without a device call or a norm check.
  if (qubits.empty()) return 1.0;
  std::vector<std::int32_t> basis;
  basis.reserve(qubits.size());
  for (std::size_t q : qubits) {
    RequireQubitInState("ParityExpectation", q, num_qubits_);
    basis.push_back(static_cast<std::int32_t>(q));
  }
  double even = 0.0, odd = 0.0;
  // even sums |amplitude|^2 over indices with an even number of 1s among the basis bits, and odd
  // sums the rest. For |0> on one qubit, even = 1 and odd = 0, giving 1.
  VORN_CUSV_CHECK(custatevecAbs2SumOnZBasis(handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_),
                                            &even, &odd, basis.data(), static_cast<std::uint32_t>(basis.size())));
  // even + odd is the squared norm, checked before the difference is trusted.
  RequireFiniteState("ParityExpectation", even + odd);
  return even - odd;
}

// The state's squared norm, reduced on the device (over the halves where
// `bit` is 0 and 1).
template <class T>
double GpuStateVector<T>::SquaredNorm(std::int32_t bit) const {
  // Callers must have checked handle_ and d_state_ first; this function does not.
  double zero = 0.0, one = 0.0;
  VORN_CUSV_CHECK(custatevecAbs2SumOnZBasis(handle_, d_state_, data_type_, static_cast<std::uint32_t>(num_qubits_),
                                            &zero, &one, &bit, 1));
  return zero + one;
}

// The backend asks this for an exact expectation value; it never leaves the device.
template <class T>
double ParityExpectation(const GpuStateVector<T>& sv, const std::vector<std::size_t>& qubits) {
  return sv.ParityExpectation(qubits);
}

}  // namespace orbitra
