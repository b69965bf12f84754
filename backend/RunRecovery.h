#pragma once

// Allocation that can be undone, and the recovery after a failed run: the
// host's bookkeeping as the backend keeps it consistent across failures.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/HostAdapter.h"
#include "backend/QubitIdRecovery.h"

namespace orbitra {

// A run that throws leaves the host's bookkeeping behind: its context (on
// 0.13), its qubit ids and count, queued gates, pending samples and
// measurement records, and the engine's state. Whatever a new run finds of
// that is discarded before it starts; a failed allocation is undone at once.
template <class ScalarType>
class RecoveringSimulator : public HostSimulator<ScalarType> {
  using Base = HostSimulator<ScalarType>;

 public:
  // The host takes the new qubits' ids and counts them before it asks for
  // the state to grow, and keeps both when that fails: undone here, so the
  // next allocation and the next run see the bookkeeping as it was.
  std::size_t allocateQubit() override {
    return Undoable(1, [&] { return Base::allocateQubit(); });
  }
  std::vector<std::size_t> allocateQubits(
      std::size_t count, const void* state = nullptr,
      cudaq::simulation_precision precision = cudaq::simulation_precision::fp32) override {
    return Undoable(count, [&] { return Base::allocateQubits(count, state, precision); });
  }
  std::vector<std::size_t> allocateQubits(std::size_t count, const cudaq::SimulationState* state) override {
    if (!state) return allocateQubits(count);
    return Undoable(count, [&] { return Base::allocateQubits(count, state); });
  }

  // The entries through which a run can fail (with those the adapter
  // guards). A failure ends the run: its context is let go at once (nobody
  // resets it, and its owner frees it, so a later run without a context must
  // not read it) and the rest is discarded when the next run starts.
  bool mz(const std::size_t q, const std::string& register_name) override {
    return this->Guarded([&] { return Base::mz(q, register_name); });
  }
  using Base::mz;
  void deallocateQubits(const std::vector<std::size_t>& qubits) override {
    this->Guarded([&] { Base::deallocateQubits(qubits); });
  }

  // Back to a simulator holding nothing: no qubits, no context, nothing
  // queued or recorded. The generator keeps its place.
  void DiscardRun() {
    failed_run_ = false;
    EndRandomSteps();
    this->ForgetContext();
    while (!this->gateQueue.empty()) this->gateQueue.pop();
    this->sampleQubits.clear();
    this->registerNameToMeasuredQubit.clear();
    this->midCircuitSampleResults.clear();
    this->lastMidCircuitRegisterName.clear();
    this->vectorRegisters.clear();
    this->ClearRunLists();
    this->outputLog.clear();
    ReturnAllIds(this->tracker);
    this->deallocateState();
    ReleaseEngineMemory();
    this->previousStateDimension = 0;
  }

  // True when a new run with `next` would find what a failed run left.
  bool HoldsLeftovers(const cudaq::ExecutionContext* next) {
    // Between the iterations of a batch the host keeps the qubits, at |0...0>.
    const bool continues_batch = next && next->totalIterations > 0 && next->batchIteration > 0;
    return this->HoldsContext() || !this->gateQueue.empty() || !this->sampleQubits.empty() ||
           this->HasDeferredDeallocations() || !this->midCircuitSampleResults.empty() ||
           !this->registerNameToMeasuredQubit.empty() || !this->tracker.allDeallocated() ||
           (!continues_batch && (this->nQubitsAllocated != 0 || EngineQubits() != 0));
  }

 protected:
  // The engine's part of a run: its random steps end; a discarded run's
  // memory goes.
  virtual void EndRandomSteps() = 0;
  virtual void ReleaseEngineMemory() = 0;
  virtual std::size_t EngineQubits() const = 0;

  void RunStarts(cudaq::ExecutionContext* next) override {
    if (failed_run_ || HoldsLeftovers(next)) DiscardRun();
    EndRandomSteps();
  }
  void RunFinalized() override { EndRandomSteps(); }

  // A run that threw is over: its context is let go now, the rest discarded
  // when the next run starts.
  void RunFailed() override {
    if (this->Context()) {
      failed_run_ = true;
      this->ForgetContext();
    }
  }

  // The ids the allocation in progress hands its new qubits; outside one,
  // the k after the engine's qubits.
  std::vector<std::size_t> PendingIds(std::size_t k) const { return pending_ ? pending_->ids : DefaultIds(k); }
  std::vector<std::size_t> DefaultIds(std::size_t k) const {
    std::vector<std::size_t> ids(k);
    for (std::size_t j = 0; j < k; ++j) ids[j] = EngineQubits() + j;
    return ids;
  }
  // Qubits the allocation in progress adds (the host counts them before it
  // asks the state to grow), or `k` outside one.
  std::size_t PendingCount(std::size_t k) const {
    return pending_ ? this->nQubitsAllocated - pending_->counters.allocated : k;
  }

 private:
  // What the host had before the allocation in progress.
  struct Pending {
    typename Base::AllocationCounters counters;
    std::vector<std::size_t> ids;
  };

  template <class Allocate>
  auto Undoable(std::size_t count, Allocate allocate) {
    // A run without a context after a failed run with one: the failed run's
    // qubits can be nobody's.
    if (failed_run_) DiscardRun();
    pending_ = Pending{this->SaveCounters(), PeekNextIds(this->tracker, count)};
    try {
      auto ids = allocate();
      pending_.reset();
      return ids;
    } catch (...) {
      // The engine's own state is unchanged by a failed growth.
      const Pending p = std::move(*pending_);
      pending_.reset();
      this->RestoreCounters(p.counters);
      ReturnIds(this->tracker, p.ids);
      RunFailed();
      throw;
    }
  }

  std::optional<Pending> pending_;
  bool failed_run_ = false;
};

}  // namespace orbitra
