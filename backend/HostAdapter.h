#pragma once

// The one place that knows which CUDA-Q release the plug-in is built
// against. The build detects the release from the installed package and
// defines VORN_CUDAQ_MINOR (13, 14 or 15); everything else reaches the host
// through HostSimulator below.
//
// What differs:
// - 0.13: the simulator holds the run's context (setExecutionContext /
//   resetExecutionContext) and its deferred deallocations and batch qubit
//   count; a failed allocation leaves the host's counters advanced.
// - 0.14: the host pre-samples trajectories (cudaq.ptsbe) and hands them
//   over as one batch (sampleWithPTSBE) where the simulator takes them so.
//   The context is the host's thread-local one; the host configures,
//   finalizes and ends a run (finalize and end also after a kernel threw),
//   rolls back its counters after a failed allocation (not the qubit ids),
//   and sample() takes a third argument.
// - 0.15: the noise model is the simulator's own member; a run is finalized
//   per policy (sample, observe, other); measureSpinOp returns its result;
//   the base class no longer makes states from data. An engine that computes
//   Pauli expectations itself is handed the whole operator of an observe run
//   (canHandleObserve / observe); earlier releases measure term by term.

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "nvqir/CircuitSimulator.h"

// From 0.14 the host pre-samples noisy trajectories itself (cudaq.ptsbe) and
// hands a simulator that takes them as a batch the whole batch at once.
#if VORN_CUDAQ_MINOR >= 14 && __has_include("cudaq/ptsbe/PTSBESamplerImpl.h")
#define VORN_HOST_BATCHES 1
#include "cudaq/ptsbe/PTSBESamplerImpl.h"
#else
#define VORN_HOST_BATCHES 0
#endif

#ifndef VORN_CUDAQ_MINOR
#error "VORN_CUDAQ_MINOR is set by the build from the CUDA-Q release it finds"
#endif
#if VORN_CUDAQ_MINOR < 13 || VORN_CUDAQ_MINOR > 15
#error "Vorn supports CUDA-Q 0.13, 0.14 and 0.15"
#endif

namespace orbitra {

inline constexpr int kCudaqMinor = VORN_CUDAQ_MINOR;

// Between the host's simulator base class and the backend: the entries
// whose names or signatures changed between releases are overridden here
// and forwarded to hooks with one meaning on every release.
template <class ScalarType>
class HostSimulator : public nvqir::CircuitSimulatorBase<ScalarType>
#if VORN_HOST_BATCHES
    ,
                      public cudaq::ptsbe::BatchSimulator
#endif
{
 protected:
  using HostBase = nvqir::CircuitSimulatorBase<ScalarType>;

 public:
#if VORN_HOST_BATCHES
  // The host's pre-sampled trajectories, one result per trajectory, in the
  // batch's order (qubits allocated and the context set by the host).
  std::vector<cudaq::sample_result> sampleWithPTSBE(const cudaq::ptsbe::PTSBatch& batch) override {
    return Guarded([&] { return SampleBatch(batch); });
  }
  virtual std::vector<cudaq::sample_result> SampleBatch(const cudaq::ptsbe::PTSBatch& batch) = 0;
#endif

  // True where the host itself gives back its qubit count and state
  // dimension after the state failed to grow.
  static constexpr bool kHostRollsBackAllocation = VORN_CUDAQ_MINOR >= 14;

#if VORN_CUDAQ_MINOR == 13
  void setExecutionContext(cudaq::ExecutionContext* context) override {
    RunStarts(context);
    HostBase::setExecutionContext(context);
  }
  void resetExecutionContext() override {
    Guarded([&] {
      HostBase::resetExecutionContext();
      RunFinalized();
    });
  }
  void deallocate(const std::size_t q) override {
    Guarded([&] { HostBase::deallocate(q); });
  }
  void measureSpinOp(const cudaq::spin_op& op) override {
    Guarded([&] {
      BeforeSpinMeasure(op);
      if (!TakeTermByTrajectories(op)) HostBase::measureSpinOp(op);
    });
  }
  cudaq::ExecutionResult sample(const std::vector<std::size_t>& qubits, const int shots) override {
    return SampleShots(qubits, shots);
  }
#else
  // The host finalizes and ends a run whether or not its kernel threw.
  void endExecution() override {
    HostBase::endExecution();
    RunFinalized();
  }
  // Sequential data is what the host asks of simulators that buffer their
  // samples, which this one does not.
  cudaq::ExecutionResult sample(const std::vector<std::size_t>& qubits, const int shots, bool) override {
    return SampleShots(qubits, shots);
  }
#endif

#if VORN_CUDAQ_MINOR == 14
  void configureExecutionContext(cudaq::ExecutionContext& context) override {
    RunStarts(&context);
    HostBase::configureExecutionContext(context);
  }
  void finalizeExecutionContext(cudaq::ExecutionContext& context) override {
    Guarded([&] { HostBase::finalizeExecutionContext(context); });
  }
  void measureSpinOp(const cudaq::spin_op& op) override {
    Guarded([&] {
      BeforeSpinMeasure(op);
      if (!TakeTermByTrajectories(op)) HostBase::measureSpinOp(op);
    });
  }
#endif

#if VORN_CUDAQ_MINOR < 15
 private:
  // These releases hand the simulator one term at a time. Where the run has
  // trajectories, the term is evaluated on them as the whole operator is
  // from 0.15 (its basis changed by the engine, out of the noise model's
  // reach), its result left on the context as the host's measurement would.
  bool TakeTermByTrajectories(const cudaq::spin_op& op) {
    cudaq::ExecutionContext* ctx = Context();
    if (!ctx || op.num_terms() != 1) return false;
    this->flushGateQueue();
    const std::optional<std::vector<cudaq::ExecutionResult>> pooled = TermsByTrajectories(op);
    if (!pooled) return false;
    cudaq::ExecutionResult result = pooled->front();
    ctx->expectationValue = result.expectationValue;
    ctx->result = cudaq::sample_result(result);
    return true;
  }

 public:
#endif

#if VORN_CUDAQ_MINOR == 15
  // No hook at configuration (it is not virtual): a run's leftovers are
  // found at its first allocation instead (see RunStarts' callers).
  using HostBase::finalizeExecutionContext;
  cudaq::sample_result finalizeExecutionContext(const cudaq::sample_policy& policy) override {
    return Guarded([&] { return HostBase::finalizeExecutionContext(policy); });
  }
  cudaq::observe_result finalizeExecutionContext(const cudaq::observe_policy& policy) override {
    return Guarded([&] { return HostBase::finalizeExecutionContext(policy); });
  }
  void finalizeExecutionContext(const cudaq::other_policies& policy, cudaq::ExecutionContext& context) override {
    Guarded([&] { HostBase::finalizeExecutionContext(policy, context); });
  }
  cudaq::SpinMeasureResult measureSpinOp(const cudaq::spin_op& op) override {
    return Guarded([&] {
      BeforeSpinMeasure(op);
      // Without qubits the host answers 0 for the whole operator, where its
      // own loop would still count the identity terms.
      const cudaq::ExecutionContext* ctx = Context();
      if (this->nQubitsAllocated == 0 && ctx && ctx->canHandleObserve) {
        cudaq::observe_result r = observe(op);
        return cudaq::SpinMeasureResult(r.expectation(), r.raw_data());
      }
      return HostBase::measureSpinOp(op);
    });
  }

  // The host asks this when a run is configured and at every allocation, and
  // the two answers must agree: it depends on nothing that changes within a
  // run. CUDAQ_OBSERVE_FROM_SAMPLING=1 keeps the host's term-by-term path.
  bool canHandleObserve() override {
    return ComputesObserve() && !this->shouldObserveFromSampling(false);
  }

  // The whole operator at the end of an observe run, with one result per
  // term as the host's own loop gives: straight from the amplitudes where
  // that is the answer; else every term from one set of the run's
  // trajectories; else each term sampled by the engine or, failing that,
  // measured by the host.
  cudaq::observe_result observe(const cudaq::spin_op& op) override {
    BeforeSpinMeasure(op);
    this->flushGateQueue();
    const std::optional<std::vector<double>> values = TermExpectations(op);
    const std::optional<std::vector<cudaq::ExecutionResult>> pooled = values ? std::nullopt : TermsByTrajectories(op);
    double sum = 0.0;
    std::vector<cudaq::ExecutionResult> results;
    std::size_t i = 0;
    for (const auto& term : op) {
      const double coefficient = term.evaluate_coefficient().real();
      const std::size_t index = i++;
      if (term.is_identity()) {
        sum += coefficient;
        continue;
      }
      if (values) {
        const double e = (*values)[index];
        results.emplace_back(cudaq::CountsDictionary{}, term.get_term_id(), e);
        sum += coefficient * e;
        continue;
      }
      if (pooled) {
        const cudaq::ExecutionResult& taken = (*pooled)[index];
        const double e = taken.expectationValue.value_or(0.0);
        results.emplace_back(taken.counts, term.get_term_id(), e);
        sum += coefficient * e;
        continue;
      }
      if (std::optional<cudaq::ExecutionResult> taken = TermShots(term)) {
        const double e = taken->expectationValue.value_or(0.0);
        results.emplace_back(taken->counts, term.get_term_id(), e);
        sum += coefficient * e;
        continue;
      }
      auto [e, data] = MeasureTerm(term);
      results.emplace_back(data.to_map(), term.get_term_id(), e);
      sum += coefficient * e;
    }
    return cudaq::observe_result(sum, op, cudaq::sample_result(sum, results));
  }

 private:
  // The host's measurement of one term (basis change, sampling or exact
  // parity, basis restored), which would hand the whole operator back to
  // observe while the context says the simulator takes it.
  cudaq::SpinMeasureResult MeasureTerm(const cudaq::spin_op_term& term) {
    cudaq::ExecutionContext* ctx = Context();
    struct Restore {
      cudaq::ExecutionContext* ctx;
      bool value;
      ~Restore() {
        if (ctx) ctx->canHandleObserve = value;
      }
    } restore{ctx, ctx && ctx->canHandleObserve};
    if (ctx) ctx->canHandleObserve = false;
    return HostBase::measureSpinOp(cudaq::spin_op(term));
  }

 public:
#endif

  // Checks a term before the host changes basis for it.
  virtual void BeforeSpinMeasure(const cudaq::spin_op&) {}

  // Whether the engine computes Pauli expectations itself (used from 0.15).
  virtual bool ComputesObserve() const {
    return false;
  }
  // <term> for each term of `op` in its order (1 for the identity), from the
  // state as it stands, or nothing where that is not the run's answer.
  virtual std::optional<std::vector<double>> TermExpectations(const cudaq::spin_op&) {
    return std::nullopt;
  }
  // Every term's result (counts where the run has shots, and <term>; 1 for
  // the identity) from one set of the run's trajectories, or nothing where
  // the run has none.
  virtual std::optional<std::vector<cudaq::ExecutionResult>> TermsByTrajectories(const cudaq::spin_op&) {
    return std::nullopt;
  }
  // One term sampled in its basis with the run's shots (counts and <term>),
  // as the host's measurement of it gives them, or nothing where the engine
  // leaves that to the host.
  virtual std::optional<cudaq::ExecutionResult> TermShots(const cudaq::spin_op_term&) {
    return std::nullopt;
  }

  // The run's context, or null between runs.
  cudaq::ExecutionContext* Context() const {
#if VORN_CUDAQ_MINOR == 13
    return this->executionContext;
#else
    return cudaq::getExecutionContext();
#endif
  }

  // Whether the run has a noise model that may attach channels.
  bool HasNoiseModel() const {
    const cudaq::noise_model* model = NoiseModel();
#if VORN_CUDAQ_MINOR >= 15
    return model && !model->empty();
#else
    return model != nullptr;
#endif
  }

  // The noise model of the run, or null.
  const cudaq::noise_model* NoiseModel() const {
#if VORN_CUDAQ_MINOR >= 15
    return this->getNoiseModel();
#else
    const auto* ctx = Context();
    return ctx ? ctx->noiseModel : nullptr;
#endif
  }

 protected:
  // A new run with `next` is about to start (0.13, 0.14), or a failed one
  // must be cleared before the next allocation (every release).
  virtual void RunStarts(cudaq::ExecutionContext* next) = 0;
  // The host has finalized (0.13) or ended (0.14+) the run.
  virtual void RunFinalized() = 0;
  // An entry through which the run can fail threw.
  virtual void RunFailed() = 0;
  virtual cudaq::ExecutionResult SampleShots(const std::vector<std::size_t>& qubits, int shots) = 0;

  template <class F>
  auto Guarded(F f) {
    try {
      return f();
    } catch (...) {
      RunFailed();
      throw;
    }
  }

  // Runs a flush of gates taken off the queue. From 0.15 an error inside a
  // kernel is kept on the context for the launcher to throw, and nothing
  // runs after it; elsewhere it leaves as it is.
  template <class F>
  void DeferringGateErrors(F flush) {
#if VORN_CUDAQ_MINOR >= 15
    if (HostBase::kernelExecutionDeferred()) return;
    try {
      flush();
    } catch (...) {
      auto* ctx = cudaq::getExecutionContext();
      if (!ctx || !ctx->inKernelLaunch) throw;
      if (!ctx->deferredKernelException) ctx->deferredKernelException = std::current_exception();
    }
#else
    flush();
#endif
  }

  // Lets go of a failed run's context where the simulator holds it; from
  // 0.14 the host lets go of its own.
  void ForgetContext() {
#if VORN_CUDAQ_MINOR == 13
    this->executionContext = nullptr;
#endif
  }

  // True where a context the simulator holds was never reset.
  bool HoldsContext() const {
#if VORN_CUDAQ_MINOR == 13
    return this->executionContext != nullptr;
#else
    return false;
#endif
  }

  // The host's per-run lists that a discarded run must not leave behind.
  void ClearRunLists() {
#if VORN_CUDAQ_MINOR == 13
    this->deferredDeallocation.clear();
    this->batchModeCurrentNumQubits = 0;
#endif
#if VORN_CUDAQ_MINOR >= 15
    this->internalResult = {};
#endif
  }
  bool HasDeferredDeallocations() const {
#if VORN_CUDAQ_MINOR == 13
    return !this->deferredDeallocation.empty();
#else
    return false;
#endif
  }

  // The host's allocation counters, as they were before an allocation.
  struct AllocationCounters {
    std::size_t allocated = 0, dimension = 0, previous_dimension = 0, batch_qubits = 0;
  };
  AllocationCounters SaveCounters() const {
    AllocationCounters c{this->nQubitsAllocated, this->stateDimension, this->previousStateDimension, 0};
#if VORN_CUDAQ_MINOR == 13
    c.batch_qubits = this->batchModeCurrentNumQubits;
#endif
    return c;
  }
  void RestoreCounters([[maybe_unused]] const AllocationCounters& c) {
    if constexpr (!kHostRollsBackAllocation) {
      this->nQubitsAllocated = c.allocated;
      this->stateDimension = c.dimension;
      this->previousStateDimension = c.previous_dimension;
#if VORN_CUDAQ_MINOR == 13
      this->batchModeCurrentNumQubits = c.batch_qubits;
#endif
    }
  }
};

}  // namespace orbitra
