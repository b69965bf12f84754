#pragma once

#include <algorithm>
#include <bit>
#include <complex>
#include <cstddef>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/FiniteCheck.h"
#include "common/SimulationState.h"
#include "support/MemoryBudget.h"

namespace orbitra {

// The state the host hands to users (get_state, amplitudes, overlap, a
// kernel's initial state): the amplitudes in host memory in the host's own
// order, index i at i, qubit q = bit q of i. Filled by one copy out of any
// engine offering ExportAmplitudes, or from user data.
template <class T>
class VornSimulationState : public cudaq::SimulationState {
 public:
  // One copy out of the engine's layout, after checking that it fits.
  template <class Engine>
  static std::unique_ptr<VornSimulationState> FromEngine(const Engine& engine) {
    auto state =
        std::unique_ptr<VornSimulationState>(new VornSimulationState(engine.num_qubits_, "Copying out the state of"));
    if (state->size_ != 0) engine.ExportAmplitudes(state->data_.get());
    return state;
  }

  // No amplitudes: what the host asks to make states from user data.
  static std::unique_ptr<VornSimulationState> Empty() {
    return std::unique_ptr<VornSimulationState>(new VornSimulationState(0, ""));
  }

  const std::complex<T>* Data() const noexcept { return data_.get(); }
  std::size_t Size() const noexcept { return size_; }

  Tensor getTensor(std::size_t tensorIdx = 0) const override {
    if (tensorIdx != 0) Fail("tensor index " + std::to_string(tensorIdx) + " out of range: the state has one tensor");
    return Tensor{data_.get(), {size_}, getPrecision()};
  }
  std::vector<Tensor> getTensors() const override { return {getTensor(0)}; }
  std::size_t getNumTensors() const override { return 1; }
  std::size_t getNumQubits() const override { return num_qubits_; }

  // |<this|other>|, as the host's own state-vector states report it.
  std::complex<double> overlap(const cudaq::SimulationState& other) override {
    if (other.getNumQubits() != num_qubits_)
      Fail("overlap of states of " + std::to_string(num_qubits_) + " and " + std::to_string(other.getNumQubits()) +
           " qubits");
    const HostCopy b = ReadAmplitudes(other);
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < size_; ++i)
      sum += std::conj(std::complex<double>(data_[i])) * std::complex<double>(b.data[i]);
    return std::abs(sum);
  }

  // basisState[q] is the value of qubit q.
  std::complex<double> getAmplitude(const std::vector<int>& basisState) override {
    if (basisState.size() != num_qubits_)
      Fail("getAmplitude with an invalid number of bits in the basis state: expected " + std::to_string(num_qubits_) +
           ", provided " + std::to_string(basisState.size()));
    std::size_t index = 0;
    for (std::size_t q = 0; q < basisState.size(); ++q) {
      if (basisState[q] != 0 && basisState[q] != 1)
        Fail("getAmplitude with an invalid basis state: only qubit states 0 and 1 are supported");
      index |= static_cast<std::size_t>(basisState[q]) << q;
    }
    return data_[index];
  }

  void dump(std::ostream& os) const override {
    for (std::size_t i = 0; i < size_; ++i) os << std::complex<double>(data_[i]) << '\n';
  }

  precision getPrecision() const override { return sizeof(T) == sizeof(float) ? precision::fp32 : precision::fp64; }

  void destroyState() override {
    data_.reset();
    size_ = 0;
  }

  std::complex<double> operator()(std::size_t tensorIdx, const std::vector<std::size_t>& indices) override {
    if (tensorIdx != 0 || indices.size() != 1 || indices[0] >= size_)
      Fail("invalid element extraction: a state of " + std::to_string(size_) +
           " amplitudes takes tensor 0 and one index below that");
    return data_[indices[0]];
  }

  void toHost(std::complex<double>* out, std::size_t numElements) const override { CopyOut(out, numElements); }
  void toHost(std::complex<float>* out, std::size_t numElements) const override { CopyOut(out, numElements); }

  // Amplitudes of any array-like host or device state, converted to T where
  // needed; `data` points into `other` itself when no copy is required.
  struct HostCopy {
    const std::complex<T>* data = nullptr;
    std::vector<std::complex<T>> owned;
  };
  static HostCopy ReadAmplitudes(const cudaq::SimulationState& other) {
    HostCopy copy;
    if (auto* own = dynamic_cast<const VornSimulationState*>(&other)) {
      copy.data = own->data_.get();
      return copy;
    }
    if (!other.isArrayLike() || other.getNumTensors() != 1)
      Fail("only state-vector states can be read; this one is held as " + std::to_string(other.getNumTensors()) +
           " tensors");
    const std::size_t n = other.getNumElements();
    const Tensor t = other.getTensor(0);
    const bool same = (t.fp_precision == precision::fp64) == (sizeof(T) == sizeof(double));
    if (!other.isDeviceData() && same) {
      copy.data = static_cast<const std::complex<T>*>(t.data);
      return copy;
    }
    RequireStateMemory(QubitsOf(n), static_cast<long double>(n) * sizeof(std::complex<T>));
    copy.owned.resize(n);
    const_cast<cudaq::SimulationState&>(other).toHost(copy.owned.data(), n);
    copy.data = copy.owned.data();
    return copy;
  }

  // 2^n amplitudes make n qubits; any other count is refused.
  static std::size_t QubitsOf(std::size_t size) {
    if (size == 0 || !std::has_single_bit(size))
      Fail("state data must hold 2^n amplitudes, got " + std::to_string(size));
    return static_cast<std::size_t>(std::countr_zero(size));
  }

 protected:
  std::unique_ptr<cudaq::SimulationState> createFromSizeAndPtr(std::size_t size, void* data,
                                                               std::size_t dataType) override {
    // dataType is the index in cudaq::state_data: 0, 2 double data; 1, 3 float.
    if (dataType == 0 || dataType == 2) return FromConverted(size, static_cast<const std::complex<double>*>(data));
    if (dataType == 1 || dataType == 3) return FromConverted(size, static_cast<const std::complex<float>*>(data));
    Fail("state data of this kind cannot make a state-vector state");
  }

 private:
  struct Free {
    void operator()(std::complex<T>* p) const noexcept { ::operator delete (p, std::align_val_t{64}); }
  };

  // Storage for 2^n amplitudes, left uninitialised: the caller fills it.
  VornSimulationState(std::size_t n, const char* purpose) : num_qubits_(n), size_(n == 0 ? 0 : std::size_t{1} << n) {
    if (size_ == 0) return;
    CheckFits(std::string(purpose) + " " + std::to_string(n) + (n == 1 ? " qubit needs" : " qubits needs"),
              static_cast<long double>(size_) * sizeof(std::complex<T>), AvailableHostBytes());
    data_.reset(static_cast<std::complex<T>*>(::operator new (size_ * sizeof(std::complex<T>), std::align_val_t{64})));
  }

  template <class U>
  static std::unique_ptr<cudaq::SimulationState> FromConverted(std::size_t size, const std::complex<U>* data) {
    RequireFiniteAmplitudes("State data", data, size);
    auto state = std::unique_ptr<VornSimulationState>(new VornSimulationState(QubitsOf(size), "A state of"));
    // A copy: the user's buffer may go away while the state lives.
    for (std::size_t i = 0; i < size; ++i) state->data_[i] = std::complex<T>(data[i]);
    return state;
  }

  template <class U>
  void CopyOut(std::complex<U>* out, std::size_t count) const {
    if (count > size_)
      Fail("toHost of " + std::to_string(count) + " elements from a state of " + std::to_string(size_));
    for (std::size_t i = 0; i < count; ++i) out[i] = std::complex<U>(data_[i]);
  }

  [[noreturn]] static void Fail(const std::string& why) { throw std::runtime_error("[vorn-state] " + why + "."); }

  std::size_t num_qubits_;
  std::size_t size_;
  std::unique_ptr<std::complex<T>[], Free> data_;
};

}  // namespace orbitra
