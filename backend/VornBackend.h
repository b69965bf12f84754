#pragma once

#include <bit>
#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <numeric>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/FactoryGates.h"
#include "backend/FiniteCheck.h"
#include "backend/HostAdapter.h"
#include "backend/InitialStatePlacement.h"
#include "backend/NoiseChannel.h"
#include "backend/ParamsToArgs.h"
#include "backend/QubitIdRecovery.h"
#include "backend/SpinTermCheck.h"
#include "backend/TaskCheck.h"
#include "backend/TrajectoryProgram.h"
#include "backend/VornSimulationState.h"
#include "gates/ApplyParameters.h"
#include "gates/GateFactory.h"
#include "gates/Gates.h"
#include "impl/state/CpuParityExpectation.h"
#include "impl/state/StateVector.h"
#include "support/Backend.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

// An engine that counts its shots itself, without a bit vector per shot.
template <class SV>
concept CountsShots = requires(SV& sv, const std::vector<std::size_t>& qubits, Xoshiro256Rng* rng) {
  sv.SampleCounts(qubits, std::size_t{1}, rng);
};

// Plugs the engine into the host's simulator base class. The host keeps all
// bookkeeping; the backend keeps only the state, the generator and the
// gate factory. Abstract: the concrete class supplies clone().
template <class ScalarType, Backend B>
class VornBackend : public HostSimulator<ScalarType> {
 protected:
  using Base = HostSimulator<ScalarType>;
  using GateApplicationTask = typename Base::GateApplicationTask;

 public:
  VornBackend() : rng_(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
    for (int type : kRegisteredGateTypes) gate_factory_.RegisterGate(static_cast<GateType>(type));
  }
  ~VornBackend() override = default;

  // Gates queued before a reset must act before it: flush first, so reset
  // keeps the kernel's program order. A reset draws its outcome: where
  // trajectories are rerun it is recorded as a channel. Where the host
  // defers measurements to one sampling at the end, a reset that changes
  // the state would change what the measurements before it read: they are
  // taken first, and this run becomes one trajectory giving one shot (the
  // host reruns the kernel for the rest). A qubit already in |0> is left
  // as it is.
  void resetQubit(const std::size_t q) override {
    Guarded([&] {
      this->flushGateQueue();
      const bool deferred = DefersMeasurements() && !this->sampleQubits.empty();
      if (deferred && program_.Recording()) Materialize();
      if (!deferred && RecordsRandomSteps()) {
        if (program_.Recording() || !QubitIsZero(q)) EmitSite(ResetSite(q), "reset");
        return;
      }
      if (DefersMeasurements() && !QubitIsZero(q)) {
        one_shot_ = true;
        if (deferred) this->flushAnySamplingTasks(/*force=*/true);
      }
      state_vector_.Reset(q, &rng_);
    });
  }

  // Shot counts by bit string (sampled qubits in the order given), with the
  // <Z...Z> estimate the host reads for expectation values. Without shots
  // (the host passes 0 for an exact expectation) only <Z...Z> is returned,
  // computed from the amplitudes.
  cudaq::ExecutionResult SampleShots(const std::vector<std::size_t>& qubits, const int shots) override {
    if (auto taken = TrajectorySample(qubits, shots)) return std::move(*taken);
    return SampleState(qubits, shots);
  }

  cudaq::ExecutionResult SampleState(const std::vector<std::size_t>& qubits, const int shots) {
    if (shots < 1) return cudaq::ExecutionResult(ParityExpectation(state_vector_, qubits));
    if constexpr (CountsShots<StateVector<ScalarType, B>>) {
      const auto counts = state_vector_.SampleCounts(qubits, static_cast<std::size_t>(shots), &rng_);
      return CountedResult(counts, qubits.size(), shots, HostListsShots());
    }
    state_vector_.Sample(qubits, &rng_, static_cast<std::size_t>(shots));
    const std::vector<std::vector<bool>>& shots_taken = state_vector_.samples_;
    std::unordered_map<std::vector<bool>, std::size_t> counts;
    for (const auto& bits : shots_taken) ++counts[bits];
    cudaq::ExecutionResult result;
    double parity_sum = 0.0;
    for (const auto& [bits, count] : counts) {
      std::string text(bits.size(), '0');
      std::size_t ones = 0;
      for (std::size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) {
          text[k] = '1';
          ++ones;
        }
      parity_sum += (ones & 1 ? -1.0 : 1.0) * static_cast<double>(count);
      result.appendResult(text, count);
    }
    result.expectationValue = parity_sum / static_cast<double>(shots);
    return result;
  }

  // Outcomes as integers (bit k = qubits[k]) with their counts, as an
  // engine that counts its own shots hands them over; counts only where the
  // host lists the shots itself.
  static cudaq::ExecutionResult CountedResult(const std::vector<std::pair<std::uint64_t, std::size_t>>& counts,
                                              std::size_t k, int shots, bool counts_only = false) {
    cudaq::ExecutionResult result;
    double parity_sum = 0.0;
    std::string text(k, '0');
    for (const auto& [bits, count] : counts) {
      for (std::size_t j = 0; j < k; ++j) text[j] = (bits >> j) & 1u ? '1' : '0';
      parity_sum += (std::popcount(bits) & 1 ? -1.0 : 1.0) * static_cast<double>(count);
      if (counts_only)
        result.counts.emplace(text, count);
      else
        result.appendResult(text, count);
    }
    result.expectationValue = parity_sum / static_cast<double>(shots);
    return result;
  }

  // Every channel the host's noise model offers is a set of Kraus
  // operators, which trajectories apply whatever its kind.
  bool isValidNoiseChannel(const cudaq::noise_model_type&) const override { return true; }

  // A channel applied in the kernel (apply_noise), after the gates before it.
  void applyNoise(const cudaq::kraus_channel& channel, const std::vector<std::size_t>& targets) override {
    Guarded([&] {
      this->flushGateQueue();
      EmitSite(MakeNoiseSite(channel, targets, "apply_noise"), "apply_noise");
    });
  }

  // Trajectories per expectation value when the caller sets neither shots
  // nor a number of trajectories.
  static constexpr std::size_t kDefaultTrajectories = 1000;

  std::string name() const override { return "Vorn"; }

  // Every later measurement, reset and sample draws from this seed.
  void setRandomSeed(std::size_t seed) override { rng_.Reseed(static_cast<std::uint64_t>(seed)); }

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
    return Guarded([&] { return Base::mz(q, register_name); });
  }
  using Base::mz;
  // A term on a qubit the state does not have is refused before the host
  // changes basis for it.
  void BeforeSpinMeasure(const cudaq::spin_op& op) override { RequireTermInState(op, state_vector_.num_qubits_); }
  void applyExpPauli(double theta, const std::vector<std::size_t>& controls, const std::vector<std::size_t>& qubits,
                     const cudaq::spin_op_term& term) override {
    Guarded([&] {
      if (!ExpPauliOnEngine(theta, controls, qubits, term)) Base::applyExpPauli(theta, controls, qubits, term);
    });
  }
  // Applies exp_pauli on the engine in place of the host's gates, or says no.
  virtual bool ExpPauliOnEngine(double, const std::vector<std::size_t>&, const std::vector<std::size_t>&,
                                const cudaq::spin_op_term&) {
    return false;
  }
  void deallocateQubits(const std::vector<std::size_t>& qubits) override {
    Guarded([&] { Base::deallocateQubits(qubits); });
  }

  // Back to a simulator holding nothing: no qubits, no context, nothing
  // queued or recorded. The generator keeps its place.
  void DiscardRun() {
    failed_run_ = false;
    EndTrajectories();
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
    state_vector_.ReleaseMemory();
    this->previousStateDimension = 0;
  }

  // True when a new run with `next` would find what a failed run left.
  bool HoldsLeftovers(const cudaq::ExecutionContext* next) {
    // Between the iterations of a batch the host keeps the qubits, at |0...0>.
    const bool continues_batch = next && next->totalIterations > 0 && next->batchIteration > 0;
    return this->HoldsContext() || !this->gateQueue.empty() || !this->sampleQubits.empty() ||
           this->HasDeferredDeallocations() || !this->midCircuitSampleResults.empty() ||
           !this->registerNameToMeasuredQubit.empty() || !this->tracker.allDeallocated() ||
           (!continues_batch && (this->nQubitsAllocated != 0 || state_vector_.num_qubits_ != 0));
  }

 protected:
  void addQubitToState() override { state_vector_.Resize(state_vector_.num_qubits_ + 1); }

  // Several qubits at once grow the state once. With amplitudes, the new
  // qubits take them; on an empty state they become the state as given.
  void addQubitsToState(std::size_t count, const void* data) override {
    if (!data) {
      if (count != 0) state_vector_.Resize(state_vector_.num_qubits_ + count);
      return;
    }
    const auto ids = PendingIds(count);
    PlaceInitialState(count, static_cast<const std::complex<ScalarType>*>(data), ids);
  }

  void addQubitsToState(const cudaq::SimulationState& state) override {
    const auto amplitudes = VornSimulationState<ScalarType>::ReadAmplitudes(state);
    const std::size_t k = state.getNumQubits();
    // The host passes no count: it has already added it to its own.
    const std::size_t added = pending_ ? this->nQubitsAllocated - pending_->counters.allocated : k;
    auto ids = PendingIds(k);
    if (ids.size() != k) ids = DefaultIds(k);
    PlaceInitialState(added, amplitudes.data, ids);
  }

  void deallocateStateImpl() override { state_vector_.Resize(0); }

  // The host computes this before it asks the state to grow; a count that
  // cannot be simulated must not shift past the word.
  std::size_t calculateStateDim(const std::size_t n) override { return n < 64 ? std::size_t{1} << n : 0; }

  // The amplitudes in the host's order, copied out of the engine once.
  std::unique_ptr<cudaq::SimulationState> getSimulationState() override {
    this->flushGateQueue();
    if (program_.Recording()) Materialize();
    return VornSimulationState<ScalarType>::FromEngine(state_vector_);
  }

 public:
  std::unique_ptr<cudaq::SimulationState> createStateFromData(const cudaq::state_data& data) override {
    return VornSimulationState<ScalarType>::Empty()->createFromData(data);
  }

 protected:
  bool measureQubit(const std::size_t q) override {
    // A measurement's outcome is handed back at once: it cannot wait for
    // trajectories that are run later.
    if (program_.Recording() && ReplaysTrajectories())
      throw std::runtime_error(
          "Vorn: a kernel under a noise model cannot measure qubit " + std::to_string(q) +
          " inside observe; observe runs its trajectories at the end (measure in sample or run instead)");
    if (program_.Recording()) Materialize();
    state_vector_.Measure({static_cast<long>(q)}, {0}, &rng_);
    return state_vector_.classical_bits_[0];
  }

  // Without noise the queue is one run of gates. With a noise model it is
  // cut after every gate the model attaches channels to; the runs between
  // keep whatever the engine does with a run (fusion on the CPU).
  void flushGateQueueImpl() override {
    std::deque<GateApplicationTask> tasks;
    tasks.swap(QueueStorage(this->gateQueue));
    this->DeferringGateErrors([&] { FlushTasks(tasks); });
  }

  void FlushTasks(std::deque<GateApplicationTask>& tasks) {
    const cudaq::noise_model* model = this->NoiseModel();
    if (!model || tasks.empty()) {
      if (!tasks.empty()) EmitGates(std::move(tasks));
      this->synchronize();
      return;
    }
    std::deque<GateApplicationTask> run;
    for (auto& task : tasks) {
      run.push_back(task);
      const std::vector<double> params(task.parameters.begin(), task.parameters.end());
      auto sites = SitesFor(*model, task.operationName, task.controls, task.targets, params);
      if (sites.empty()) continue;
      EmitGates(std::exchange(run, {}));
      for (auto& site : sites) EmitSite(std::move(site), task.operationName);
    }
    EmitGates(std::move(run));
    this->synchronize();
  }

  // The host calls this at a measurement ("mz") under a noise model.
  void applyNoiseChannel(const std::string_view gate_name, const std::vector<std::size_t>& controls,
                         const std::vector<std::size_t>& targets, const std::vector<double>& params) override {
    const cudaq::noise_model* model = this->NoiseModel();
    if (!model) return;
    const std::string name(gate_name);
    for (auto& site : SitesFor(*model, name, controls, targets, params)) EmitSite(std::move(site), name);
  }

  // Applies a run of gate tasks in order. As the host's own flush does, a
  // failing task ends the run and surfaces as "Exception in applyGate: ...".
  virtual void ApplyRun(const std::deque<GateApplicationTask>& tasks) {
    for (const auto& task : tasks) AsApplyGateError([&] { applyGate(task); });
  }

  // Runs f; a failure surfaces as the host's flush reports it.
  template <class F>
  static void AsApplyGateError(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("Exception in applyGate: ") + e.what());
    } catch (...) {
      throw std::runtime_error("Unknown exception in applyGate");
    }
  }

  // A run applied as a whole by `apply_prefix(k)`: the tasks are checked
  // first, the valid ones before the first bad task are applied together,
  // then the bad one is reported, as the host's flush would after applying
  // those before it ("Exception in applyGate: ...").
  template <class ApplyPrefix>
  void ApplyCheckedRun(const std::deque<GateApplicationTask>& tasks, std::size_t max_arity, ApplyPrefix apply_prefix) {
    std::size_t valid = tasks.size();
    std::string why;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      try {
        CheckTask(tasks[i].matrix.size(), tasks[i].controls, tasks[i].targets, state_vector_.num_qubits_, max_arity);
        RequireFiniteGate(tasks[i].operationName, tasks[i].parameters, tasks[i].matrix);
      } catch (const std::exception& e) {
        valid = i;
        why = e.what();
        break;
      }
    }
    AsApplyGateError([&] { apply_prefix(valid); });
    if (valid < tasks.size()) throw std::runtime_error("Exception in applyGate: " + why);
  }

  // What the fusion planner sees of tasks[0, count): one gate per group of
  // a task's targets, made by make(task, first target, arity), and for each
  // the (task, first target) it came from.
  template <class MakeGate>
  static auto FusionGatesOf(const std::deque<GateApplicationTask>& tasks, std::size_t count,
                            std::vector<std::pair<std::size_t, std::size_t>>& source, MakeGate make) {
    std::vector<std::invoke_result_t<MakeGate, const GateApplicationTask&, std::size_t, std::size_t>> gates;
    for (std::size_t t = 0; t < count; ++t) {
      const GateApplicationTask& task = tasks[t];
      const std::size_t m = MatrixArity(task.matrix.size());
      for (std::size_t i = 0; i < task.targets.size(); i += m) {
        gates.push_back(make(task, i, m));
        source.emplace_back(t, i);
      }
    }
    return gates;
  }

  // Hands apply the task for the group of `task`'s targets from target i
  // (the task itself when it has one group).
  template <class Apply>
  static void ApplyTargetGroup(const GateApplicationTask& task, std::size_t i, Apply apply) {
    const std::size_t m = MatrixArity(task.matrix.size());
    if (task.targets.size() == m) return apply(task);
    const std::vector<std::size_t> one(task.targets.begin() + static_cast<long>(i),
                                       task.targets.begin() + static_cast<long>(i + m));
    apply(GateApplicationTask(task.operationName, task.matrix, task.controls, one, task.parameters));
  }

  static std::deque<GateApplicationTask>& QueueStorage(std::queue<GateApplicationTask>& queue) {
    struct Open : std::queue<GateApplicationTask> {
      using std::queue<GateApplicationTask>::c;
    };
    return queue.*&Open::c;
  }

  void applyGate(const GateApplicationTask& task) override {
    CheckTask(task.matrix.size(), task.controls, task.targets, state_vector_.num_qubits_);
    RequireFiniteGate(task.operationName, task.parameters, task.matrix);
    if (task.controls.empty())
      applyTask(task);
    else
      applyControlTask(task);
  }

  void setToZeroState() override { state_vector_.SetInitialState(); }

 public:
  // The host hands two-qubit matrices over in its least-significant-first
  // ordering (the first target indexes the low bit), while a two-qubit gate
  // takes its first qubit as the high bit: matrix-route pairs are reversed.
  void applyTask(const GateApplicationTask& task) {
    const auto [gate, stride, reversed] = TaskGate(task);
    for (std::size_t i = 0; i < task.targets.size(); i += stride) {
      const std::size_t q0 = task.targets[reversed ? i + 1 : i];
      const std::size_t q1 = stride == 2 ? task.targets[reversed ? i : i + 1] : 0;
      ApplyParameters<ScalarType, B> p(state_vector_, q0, q1);
      gate->Apply(p);
    }
  }

  void applyControlTask(const GateApplicationTask& task) {
    const auto [gate, stride, reversed] = TaskGate(task);
    std::vector<int> qubits(task.controls.begin(), task.controls.end());
    for (std::size_t i = 0; i < task.targets.size(); i += stride) {
      qubits.resize(task.controls.size());
      if (stride == 1) {
        qubits.push_back(static_cast<int>(task.targets[i]));
      } else {
        qubits.push_back(static_cast<int>(task.targets[reversed ? i + 1 : i]));
        qubits.push_back(static_cast<int>(task.targets[reversed ? i : i + 1]));
      }
      ApplyParameters<ScalarType, B> p(state_vector_, task.controls[0], task.targets[i]);
      gate->Control(p, qubits);
    }
  }

 private:
  struct ResolvedGate {
    std::shared_ptr<BaseOperationAbstract<ScalarType, B>> gate;
    std::size_t stride;  // targets per application
    bool reversed;       // a host matrix over a pair: first target is the low bit
  };

  // One gate per task, applied to each of its targets: the factory's cached
  // gate for the names it serves, otherwise one built from the task's matrix.
  ResolvedGate TaskGate(const GateApplicationTask& task) {
    const std::size_t stride = task.matrix.size() == 4 ? 1 : 2;
    const auto found = factory_gate_map_.find(task.operationName);
    if (found != factory_gate_map_.end())
      return {gate_factory_.CreateGate(found->second, paramsToArgs(task.parameters)), stride, false};
    if (stride == 1)
      return {
          std::make_shared<Gate1Q<ScalarType, B>>(std::span<const std::complex<ScalarType>, 4>(task.matrix.data(), 4)),
          stride, false};
    return {
        std::make_shared<Gate2Q<ScalarType, B>>(std::span<const std::complex<ScalarType>, 16>(task.matrix.data(), 16)),
        stride, true};
  }

 protected:
  // The channels the model attaches to an operation, on its controls then
  // its targets.
  std::vector<NoiseSite> SitesFor(const cudaq::noise_model& model, const std::string& name,
                                  const std::vector<std::size_t>& controls, const std::vector<std::size_t>& targets,
                                  const std::vector<double>& params) {
    std::vector<NoiseSite> sites;
    const auto channels = model.get_channels(name, targets, controls, params);
    if (channels.empty()) return sites;
    std::vector<std::size_t> qubits(controls);
    qubits.insert(qubits.end(), targets.begin(), targets.end());
    for (const auto& channel : channels) sites.push_back(MakeNoiseSite(channel, qubits, "\"" + name + "\""));
    return sites;
  }

  // A kernel that measures into registers has its samples sorted into them
  // by the host, which reads only the counts and lists the shots itself.
  bool HostListsShots() const {
    const auto* ctx = this->Context();
    return ctx && ctx->name == "sample" && !ctx->explicitMeasurements && !this->registerNameToMeasuredQubit.empty();
  }

  // The sample context in which the host defers every measurement to one
  // sampling of the final state.
  bool DefersMeasurements() const {
    const auto* ctx = this->Context();
    return ctx && ctx->name == "sample" && !ctx->hasConditionalsOnMeasureResults;
  }
  // Expectation values come from one run of the kernel: its random steps
  // are rerun there once per trajectory.
  bool ReplaysTrajectories() const {
    const auto* ctx = this->Context();
    return ctx && ctx->name == "observe";
  }

  // The expectation of every term straight from the amplitudes is this
  // observe's answer: no shots (the host passes them as the context's, -1
  // for none), no noise model and no random steps recorded.
  int ObserveShots() const {
    const auto* ctx = this->Context();
    return ctx && ctx->shots > 0 ? static_cast<int>(ctx->shots) : 0;
  }
  bool ObservesExactly() const {
    return ObserveShots() < 1 && !this->HasNoiseModel() && !program_.Recording() && state_vector_.num_qubits_ != 0;
  }

  bool QubitIsZero(std::size_t q) const {
    if (q >= state_vector_.num_qubits_) return false;
    return std::real(state_vector_.ReducedDensityMatrix({q})[3]) <= 1e-24;
  }

  void EmitGates(std::deque<GateApplicationTask>&& run) {
    if (run.empty()) return;
    if (program_.Recording())
      program_.AddGates(std::move(run));
    else
      ApplyRun(run);
  }

  // Random steps are recorded, to be rerun per trajectory, where one run of
  // the kernel serves many shots or an expectation value; otherwise this run
  // is one trajectory and takes them as they come.
  bool RecordsRandomSteps() {
    if (program_.Recording()) return true;
    if (one_shot_) return false;
    return ReplaysTrajectories() || (DefersMeasurements() && this->getNumShotsToExec() > 1);
  }

  // A random step: applied now on this run's one trajectory, or recorded
  // after the state is saved at the first. A state too large to save twice
  // makes this run one trajectory instead (one shot per run of the kernel).
  void EmitSite(NoiseSite site, const std::string& where) {
    for (std::size_t a = 0; a < site.qubits.size(); ++a) {
      if (site.qubits[a] >= state_vector_.num_qubits_)
        throw std::invalid_argument("Noise channel on " + where + ": qubit " + std::to_string(site.qubits[a]) +
                                    " is not in the state of " + std::to_string(state_vector_.num_qubits_) + " qubits");
      for (std::size_t b = a + 1; b < site.qubits.size(); ++b)
        if (site.qubits[a] == site.qubits[b])
          throw std::invalid_argument("Noise channel on " + where + ": qubit " + std::to_string(site.qubits[a]) +
                                      " is named twice");
    }
    if (RecordsRandomSteps()) {
      if (!program_.Recording()) {
        try {
          state_vector_.SaveSnapshot();
          program_.Start();
        } catch (const std::bad_alloc&) {
          if (ReplaysTrajectories()) throw;
        }
      }
      if (program_.Recording()) {
        program_.AddSite(std::move(site));
        return;
      }
    }
    if (DefersMeasurements()) one_shot_ = true;
    ApplyNoiseSite(site, state_vector_, rng_);
  }

  // Runs the recorded steps once on the saved state, which the live state
  // still is: this run becomes one trajectory, from here on taken as it comes.
  void Materialize() {
    RunTrajectory();
    program_.Clear();
    state_vector_.DropSnapshot();
    if (DefersMeasurements()) one_shot_ = true;
  }

  // One trajectory through the recorded steps. The unitary a mixture draws
  // joins the gates around it (most draws are the identity, which adds
  // nothing), so a stretch up to the next operator that must be weighed by
  // the state is applied as one run, fused like any flush. Against applying
  // the recorded runs between sites one by one, with depolarizing noise
  // after every gate of the 20-layer benchmark circuit: 1.6 against 1.8 ms
  // per trajectory at 12 qubits, 4.5 against 9 at 14, 19 against 36 at 16.
  void RunTrajectory() {
    std::deque<GateApplicationTask> run;
    for (const auto& step : program_.Steps()) {
      if (!step.site) {
        for (const auto& task : step.gates) run.push_back(task);
        continue;
      }
      const NoiseSite& site = *step.site;
      if (site.mixture) {
        const std::size_t pick = DrawMixture(site, rng_.NextDouble());
        if (site.identity[pick]) continue;
        const auto& factors = site.factors[pick];
        for (const auto& f : factors)
          run.emplace_back("noise", std::vector<std::complex<ScalarType>>(f.matrix.begin(), f.matrix.end()),
                           std::vector<std::size_t>{}, std::vector<std::size_t>{f.qubit}, std::vector<ScalarType>{});
        if (factors.empty())
          run.emplace_back("noise", std::vector<std::complex<ScalarType>>(site.ops[pick].begin(), site.ops[pick].end()),
                           std::vector<std::size_t>{}, site.qubits, std::vector<ScalarType>{});
        continue;
      }
      if (!run.empty()) ApplyRun(std::exchange(run, {}));
      ApplyNoiseSite(site, state_vector_, rng_);
    }
    if (!run.empty()) ApplyRun(run);
  }

  // Shots that the state as it stands cannot give: each trajectory's when
  // random steps were recorded, or one shot taken by measurement when this
  // run is a single trajectory (and every measurement it defers is one).
  std::optional<cudaq::ExecutionResult> TrajectorySample(const std::vector<std::size_t>& qubits, int shots) {
    if (replaying_) return std::nullopt;
    if (program_.Recording()) return ReplaySample(qubits, shots);
    const auto* ctx = this->Context();
    if (DefersMeasurements() && shots >= 1 && (one_shot_ || ctx->explicitMeasurements)) return OneShotSample(qubits);
    return std::nullopt;
  }

  std::optional<cudaq::ExecutionResult> OneShotSample(const std::vector<std::size_t>& qubits) {
    for (std::size_t q : qubits)
      if (q >= state_vector_.num_qubits_) return std::nullopt;  // refused by the sampling path
    std::string text(qubits.size(), '0');
    std::size_t ones = 0;
    for (std::size_t k = 0; k < qubits.size(); ++k) {
      state_vector_.Measure({static_cast<long>(qubits[k])}, {0}, &rng_);
      if (state_vector_.classical_bits_[0]) {
        text[k] = '1';
        ++ones;
      }
    }
    cudaq::ExecutionResult result;
    result.appendResult(text, 1);
    result.expectationValue = ones & 1 ? -1.0 : 1.0;
    return result;
  }

  // Reruns the recorded steps from the saved state once per trajectory and
  // pools what each gives: shots spread evenly over the trajectories (one
  // each unless fewer trajectories were asked for), or the mean of exact
  // <Z...Z>. The state is left as saved, the steps still recorded.
  cudaq::ExecutionResult ReplaySample(const std::vector<std::size_t>& qubits, int shots) {
    const auto* ctx = this->Context();
    const std::size_t asked = ctx && ctx->numberTrajectories ? *ctx->numberTrajectories : 0;
    const std::size_t n_shots = shots > 0 ? static_cast<std::size_t>(shots) : 0;
    std::size_t trajectories = asked ? asked : (n_shots ? n_shots : kDefaultTrajectories);
    if (n_shots) trajectories = std::min(trajectories, n_shots);
    replaying_ = true;
    struct Done {
      bool& flag;
      ~Done() { flag = false; }
    } done{replaying_};
    std::unordered_map<std::string, std::size_t> counts;
    double sum = 0.0;
    for (std::size_t t = 0; t < trajectories; ++t) {
      state_vector_.LoadSnapshot();
      RunTrajectory();
      if (!n_shots) {
        sum += ParityExpectation(state_vector_, qubits);
        continue;
      }
      const std::size_t take = n_shots / trajectories + (t < n_shots % trajectories ? 1 : 0);
      if (take == 0) continue;
      cudaq::ExecutionResult part = SampleShots(qubits, static_cast<int>(take));
      for (const auto& [bits, count] : part.counts) counts[bits] += count;
      sum += part.expectationValue.value_or(0.0) * static_cast<double>(take);
    }
    state_vector_.LoadSnapshot();
    if (!n_shots) return cudaq::ExecutionResult(sum / static_cast<double>(trajectories));
    cudaq::ExecutionResult result;
    for (const auto& [bits, count] : counts) result.appendResult(bits, count);
    result.expectationValue = sum / static_cast<double>(n_shots);
    return result;
  }

  void EndTrajectories() {
    program_.Clear();
    one_shot_ = false;
    replaying_ = false;
    if (state_vector_.HasSnapshot()) state_vector_.DropSnapshot();
  }

 private:
  // What the host had before the allocation in progress.
  struct Pending {
    typename Base::AllocationCounters counters;
    std::vector<std::size_t> ids;
  };

  using Base::Guarded;

 protected:
  // A run that threw leaves the host's bookkeeping behind: its context (on
  // 0.13), its qubit ids and count, queued gates, pending samples and
  // measurement records, and the state. Whatever a new run finds of that is
  // discarded before it starts.
  void RunStarts(cudaq::ExecutionContext* next) override {
    if (failed_run_ || HoldsLeftovers(next)) DiscardRun();
    EndTrajectories();
  }
  void RunFinalized() override { EndTrajectories(); }

  // A run that threw is over: its context is let go now, the rest discarded
  // when the next run starts.
  void RunFailed() override {
    if (this->Context()) {
      failed_run_ = true;
      this->ForgetContext();
    }
  }

 private:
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

  std::vector<std::size_t> DefaultIds(std::size_t k) const {
    std::vector<std::size_t> ids(k);
    std::iota(ids.begin(), ids.end(), state_vector_.num_qubits_);
    return ids;
  }
  std::vector<std::size_t> PendingIds(std::size_t k) const { return pending_ ? pending_->ids : DefaultIds(k); }

  // The engine grows by `added` qubits and qubits `ids` take `data`. A
  // fresh state takes the amplitudes as they are; otherwise the product is
  // formed in the host's order and handed to the engine.
  void PlaceInitialState(std::size_t added, const std::complex<ScalarType>* data, const std::vector<std::size_t>& ids) {
    const std::size_t m = state_vector_.num_qubits_, total = m + added, k = ids.size();
    if (k < 64) RequireFiniteAmplitudes("Initial state", data, std::size_t{1} << k);
    bool fresh = m == 0 && total == k;
    for (std::size_t j = 0; fresh && j < k; ++j) fresh = ids[j] == j;
    if (fresh) {
      state_vector_.ImportAmplitudes(k, data);
      return;
    }
    RequireStateMemory(total, AmplitudeBytes(total, sizeof(ScalarType)) + AmplitudeBytes(m, sizeof(ScalarType)));
    std::vector<std::complex<ScalarType>> old(std::size_t{1} << m, 1);
    if (m != 0) state_vector_.ExportAmplitudes(old.data());
    std::vector<std::complex<ScalarType>> placed(std::size_t{1} << total);
    PlaceOnQubits(old.data(), m, data, ids, total, placed.data());
    state_vector_.ImportAmplitudes(total, placed.data());
  }

 protected:
  StateVector<ScalarType, B> state_vector_;
  Xoshiro256Rng rng_;
  GateFactory<ScalarType, B> gate_factory_;
  std::optional<Pending> pending_;
  bool failed_run_ = false;
  TrajectoryProgram<GateApplicationTask> program_;
  bool one_shot_ = false;   // this run is one trajectory, giving one shot
  bool replaying_ = false;  // rerunning recorded steps: sample the state as it is
};

}  // namespace orbitra
