#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/BatchTrajectories.h"
#include "backend/FactoryGates.h"
#include "backend/FiniteCheck.h"
#include "backend/InitialStatePlacement.h"
#include "backend/NoiseChannel.h"
#include "backend/ParamsToArgs.h"
#include "backend/RunRecovery.h"
#include "backend/SpinTermCheck.h"
#include "backend/StateSampling.h"
#include "backend/TaskCheck.h"
#include "backend/TaskDispatch.h"
#include "backend/TaskGate.h"
#include "backend/TermBases.h"
#include "backend/TrajectoryRunner.h"
#include "backend/VornSimulationState.h"
#include "gates/ApplyParameters.h"
#include "gates/GateFactory.h"
#include "gates/Gates.h"
#if !defined(VORN_GPU_ONLY)
#include "impl/state/CpuParityExpectation.h"
#endif
#include "impl/state/StateVector.h"
#include "support/Backend.h"
#include "support/Settings.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

// Plugs an engine into the host's simulator base class. The host keeps all
// bookkeeping; the backend keeps the state, the generator and the gate
// factory, and hands each host entry to the part that does the work:
//   allocation and recovery after a failed run   backend/RunRecovery.h
//   a flush's tasks to the engine                backend/TaskDispatch.h
//   a task's gate: factory-made or its matrix    backend/TaskGate.h
//   noise channels and resets by trajectories    backend/TrajectoryRunner.h,
//                                                backend/NoiseChannel.h
//   shots into the host's result                 backend/StateSampling.h
//   release differences, observe                 backend/HostAdapter.h
// Abstract: the plug-in supplies clone() and what its engine does
// differently (VornCPU.h, VornGPU.h).
template <class ScalarType, Backend B>
class VornBackend : public RecoveringSimulator<ScalarType> {
 protected:
  using Base = RecoveringSimulator<ScalarType>;
  using GateApplicationTask = typename Base::GateApplicationTask;

 public:
  VornBackend() : rng_(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())) {
    for (auto type : kRegisteredGateTypes) gate_factory_.RegisterGate(static_cast<GateType>(type));
    try {
      branch_bytes_ = settings::BranchMibFromEnvironment() << 20;
    } catch (const std::invalid_argument& e) {
      RefuseRuns(e.what());
    }
  }
  ~VornBackend() override = default;

  std::string name() const override { return "Vorn"; }

  // Every later measurement, reset and sample draws from this seed.
  void setRandomSeed(std::size_t seed) override { rng_.Reseed(static_cast<std::uint64_t>(seed)); }

  // ---- State growth. Every run allocates before anything else: a bad
  // setting stops it there.
 protected:
  void addQubitToState() override {
    RequireSettings();
    state_vector_.Resize(state_vector_.num_qubits_ + 1);
  }

  // Several qubits at once grow the state once. With amplitudes, the new
  // qubits take them; on an empty state they become the state as given.
  void addQubitsToState(std::size_t count, const void* data) override {
    RequireSettings();
    if (!data) {
      if (count != 0) state_vector_.Resize(state_vector_.num_qubits_ + count);
      return;
    }
    PlaceInitialState(state_vector_, count, static_cast<const std::complex<ScalarType>*>(data),
                      this->PendingIds(count));
  }

  void addQubitsToState(const cudaq::SimulationState& state) override {
    RequireSettings();
    const auto amplitudes = VornSimulationState<ScalarType>::ReadAmplitudes(state);
    const std::size_t k = state.getNumQubits();
    // The host passes no count: it has already added it to its own.
    auto ids = this->PendingIds(k);
    if (ids.size() != k) ids = this->DefaultIds(k);
    PlaceInitialState(state_vector_, this->PendingCount(k), amplitudes.data, ids);
  }

  void deallocateStateImpl() override { state_vector_.Resize(0); }
  void setToZeroState() override { state_vector_.SetInitialState(); }

  // The host computes this before it asks the state to grow; a count that
  // cannot be simulated must not shift past the word.
  std::size_t calculateStateDim(const std::size_t n) override { return n < 64 ? std::size_t{1} << n : 0; }

  // A bad VORN_* setting, found when the plug-in was made: every run fails
  // at its first qubit, never a silent fallback to another path.
  void RefuseRuns(std::string why) { bad_setting_ = std::move(why); }

  // ---- Gates. Without noise the queue is one run of gates. With a noise
  // model it is cut after every gate the model attaches channels to; the
  // runs between keep whatever the engine does with a run (fusion).
  void flushGateQueueImpl() override {
    std::deque<GateApplicationTask> tasks;
    tasks.swap(QueueStorage(this->gateQueue));
    this->DeferringGateErrors([&] { FlushTasks(tasks); });
  }

  void applyGate(const GateApplicationTask& task) override {
    CheckTask(task.matrix.size(), task.controls, task.targets, state_vector_.num_qubits_);
    RequireFiniteGate(task.operationName, task.parameters, task.matrix);
    if (task.controls.empty())
      applyTask(task);
    else
      applyControlTask(task);
  }

  // A run of tasks in order. Where the engine fuses it, the run is checked
  // first and applied as a whole; otherwise task by task. Either way a
  // failing task ends the run as the host's flush would end it.
  virtual void ApplyRun(const std::deque<GateApplicationTask>& tasks) {
    if (!FusesRun(tasks)) {
      for (const auto& task : tasks) AsApplyGateError([&] { applyGate(task); });
      return;
    }
    ApplyCheckedRun(
        tasks,
        [&](const GateApplicationTask& task) {
          CheckTask(task.matrix.size(), task.controls, task.targets, state_vector_.num_qubits_, MaxArity());
          RequireFiniteGate(task.operationName, task.parameters, task.matrix);
        },
        [&](std::size_t valid) { ApplyFused(tasks, valid); });
  }
  // The engine's fused path: whether it takes this run, the widest task it
  // takes, and tasks[0, count) applied as products.
  virtual bool FusesRun(const std::deque<GateApplicationTask>&) const { return false; }
  virtual std::size_t MaxArity() const { return 2; }
  virtual void ApplyFused(const std::deque<GateApplicationTask>&, std::size_t) {}

 public:
  // The host hands two-qubit matrices over in its least-significant-first
  // ordering (the first target indexes the low bit), while a two-qubit gate
  // takes its first qubit as the high bit: matrix-route pairs are reversed.
  void applyTask(const GateApplicationTask& task) {
    const auto [gate, stride, reversed] = ResolveTaskGate(gate_factory_, task);
    for (std::size_t i = 0; i < task.targets.size(); i += stride) {
      const std::size_t q0 = task.targets[reversed ? i + 1 : i];
      const std::size_t q1 = stride == 2 ? task.targets[reversed ? i : i + 1] : 0;
      ApplyParameters<ScalarType, B> p(state_vector_, q0, q1);
      gate->Apply(p);
    }
  }

  void applyControlTask(const GateApplicationTask& task) {
    const auto [gate, stride, reversed] = ResolveTaskGate(gate_factory_, task);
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

  void applyExpPauli(double theta, const std::vector<std::size_t>& controls, const std::vector<std::size_t>& qubits,
                     const cudaq::spin_op_term& term) override {
    this->Guarded([&] {
      if (!ExpPauliOnEngine(theta, controls, qubits, term)) Base::applyExpPauli(theta, controls, qubits, term);
    });
  }

 protected:
  // Applies exp_pauli on the engine in place of the host's gates, or says no.
  virtual bool ExpPauliOnEngine(double, const std::vector<std::size_t>&, const std::vector<std::size_t>&,
                                const cudaq::spin_op_term&) {
    return false;
  }

  // ---- Noise. Every channel the host's noise model offers is a set of
  // Kraus operators, which trajectories apply whatever its kind.
 public:
  bool isValidNoiseChannel(const cudaq::noise_model_type&) const override { return true; }

  // A channel applied in the kernel (apply_noise), after the gates before it.
  void applyNoise(const cudaq::kraus_channel& channel, const std::vector<std::size_t>& targets) override {
    this->Guarded([&] {
      this->flushGateQueue();
      RandomStep(MakeNoiseSite(channel, targets, "apply_noise"), "apply_noise");
    });
  }

 protected:
  // The host calls this at a measurement ("mz") under a noise model.
  void applyNoiseChannel(const std::string_view gate_name, const std::vector<std::size_t>& controls,
                         const std::vector<std::size_t>& targets, const std::vector<double>& params) override {
    const cudaq::noise_model* model = this->NoiseModel();
    if (!model) return;
    const std::string name(gate_name);
    for (auto& site : SitesFor(*model, name, controls, targets, params)) RandomStep(std::move(site), name);
  }

  // ---- Measurement, reset and sampling.
  bool measureQubit(const std::size_t q) override {
    trajectories_.BeforeMeasure(q);
    return MeasureOnEngine(q);
  }

  // The engine's measurement and reset of one qubit, one draw each.
  virtual bool MeasureOnEngine(std::size_t q) {
    state_vector_.Measure({static_cast<long>(q)}, {0}, &rng_);
    return state_vector_.classical_bits_[0];
  }
  virtual void ResetOnEngine(std::size_t q) { state_vector_.Reset(q, &rng_); }
  // One trajectory's step through a site (NoiseSite.h).
  virtual void ApplySiteOnEngine(const NoiseSite& site) { ApplyNoiseSite(site, state_vector_, rng_); }
  // The weighed site's Kraus weights on the state; one of its operators.
  virtual std::vector<double> WeighOnEngine(const NoiseSite& site) { return KrausWeights(site, state_vector_); }
  virtual void ApplyKrausOnEngine(const NoiseSite& site, std::size_t pick, double weight) {
    ApplyKraus(site, pick, weight, state_vector_);
  }
  // The state kept aside for trajectories to start from.
  virtual void SaveOnEngine() { state_vector_.SaveSnapshot(); }
  virtual void LoadOnEngine() { state_vector_.LoadSnapshot(); }
  // Branch states of the trajectory tree, on a stack: false where the
  // memory for one more is refused.
  virtual bool PushOnEngine() {
    try {
      state_vector_.PushBranch();
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  virtual void LoadTopOnEngine() { state_vector_.LoadBranch(); }
  virtual void PopOnEngine() { state_vector_.PopBranch(); }
  // The amplitudes in the host's order, for get_state.
  virtual std::unique_ptr<cudaq::SimulationState> StateOfEngine() {
    return VornSimulationState<ScalarType>::FromEngine(state_vector_);
  }

 public:
  // Gates queued before a reset must act before it: flush first, so reset
  // keeps the kernel's program order. A reset draws its outcome, so it is a
  // random step of the trajectories (TrajectoryRunner::Reset).
  void resetQubit(const std::size_t q) override {
    this->Guarded([&] {
      this->flushGateQueue();
      const bool deferred = DefersMeasurements() && !this->sampleQubits.empty();
      using Action = typename TrajectoryRunner<RandomStepEngine>::ResetAction;
      switch (trajectories_.Reset(deferred, QubitIsZero(q))) {
        case Action::kNone:
          return;
        case Action::kSite:
          return RandomStep(ResetSite(q), "reset");
        case Action::kNowAfterDeferredShots:
          this->flushAnySamplingTasks(/*force=*/true);
          [[fallthrough]];
        case Action::kNow:
          ResetOnEngine(q);
      }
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
    if constexpr (CountsShots<StateVector<ScalarType, B>>)
      return SampleCounted(state_vector_, qubits, static_cast<std::size_t>(shots), rng_, HostListsShots());
    else
      return SampleShotByShot(state_vector_, qubits, static_cast<std::size_t>(shots), rng_);
  }

#if VORN_HOST_BATCHES
  // The host's pre-sampled trajectories, each from |0...0>: those that take
  // the same unitaries run once, and those that part share the run up to
  // there, as the trajectories of a replay do.
  std::vector<cudaq::sample_result> SampleBatch(const cudaq::ptsbe::PTSBatch& batch) override {
    RequireSettings();
    this->flushGateQueue();
    const std::size_t n = StateQubits();
    for (std::size_t q : batch.measureQubits)
      if (q >= n)
        throw std::invalid_argument("Vorn: the batch measures qubit " + std::to_string(q) + " of " + std::to_string(n));
    BatchPlan<GateApplicationTask> plan = PlanBatch<ScalarType, GateApplicationTask>(batch);
    std::vector<cudaq::sample_result> results(batch.trajectories.size());
    setToZeroState();
    trajectories_.RunGiven(std::move(plan.program), std::move(plan.draws),
                           [&](const std::vector<std::size_t>& members) {
                             for (std::size_t m : members) {
                               const std::size_t t = plan.trajectories[m];
                               results[t] = cudaq::sample_result(
                                   SampleShots(batch.measureQubits, static_cast<int>(batch.trajectories[t].num_shots)));
                             }
                           });
    return results;
  }
#endif

  // ---- State access.
 protected:
  // The amplitudes in the host's order, copied out of the engine once.
  std::unique_ptr<cudaq::SimulationState> getSimulationState() override {
    this->flushGateQueue();
    trajectories_.BeforeStateRead();
    return StateOfEngine();
  }

 public:
  std::unique_ptr<cudaq::SimulationState> createStateFromData(const cudaq::state_data& data) override {
    return VornSimulationState<ScalarType>::Empty()->createFromData(data);
  }

  // ---- Observe (the host's loop or the engine's, backend/HostAdapter.h).
  // A term on a qubit the state does not have is refused before the host
  // changes basis for it.
  void BeforeSpinMeasure(const cudaq::spin_op& op) override {
    RequireTermInState(op, StateQubits());
  }

 protected:
  // The expectation of every term straight from the amplitudes is this
  // observe's answer: no shots (the host passes them as the context's, -1
  // for none), no noise model and no random steps recorded.
  int ObserveShots() const {
    const auto* ctx = this->Context();
    return ctx && ctx->shots > 0 ? static_cast<int>(ctx->shots) : 0;
  }
  // Under a noise model that too where no random step was recorded (the
  // state is the run's one pure state), and for each trajectory's state as
  // the trajectories are replayed.
  bool ObservesExactly() const {
    if (ObserveShots() >= 1 || StateQubits() == 0) return false;
    using Mode = typename TrajectoryRunner<RandomStepEngine>::Mode;
    return trajectories_.CurrentMode() == Mode::kReplaying || !trajectories_.Recording();
  }

  // Every term from one set of trajectories: each trajectory's state
  // evaluated exactly on every term, or sampled in each term's basis with
  // its share of the shots. Under a noise model with nothing recorded, the
  // one state is sampled so, all shots on each term: the basis changes are
  // the engine's own, never gates the noise model would attach channels to.
  std::optional<std::vector<cudaq::ExecutionResult>> TermsByTrajectories(const cudaq::spin_op& op) override {
    const int shots = ObserveShots();
    const bool recorded = trajectories_.Recording();
    if (!recorded && !(shots > 0 && this->HasNoiseModel())) return std::nullopt;
    const TermBases bases(op);
    const std::size_t n = bases.terms.size();
    std::vector<double> sums(n, 0.0);
    std::vector<cudaq::CountsDictionary> counts(n);
    auto each = [&](std::size_t take, std::size_t alike) {
      if (take == 0) {
        const std::optional<std::vector<double>> values = this->TermExpectations(op);
        if (!values || values->size() != n) throw std::logic_error("Vorn: no exact term values for a trajectory");
        for (std::size_t i = 0; i < n; ++i) sums[i] += (*values)[i] * static_cast<double>(alike);
        return;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const auto& term = bases.terms[i];
        if (term.measured.empty()) continue;
        ChangeBasis(term.before);
        const cudaq::ExecutionResult part = SampleShots(term.measured, static_cast<int>(take));
        for (const auto& [bits, count] : part.counts) counts[i][bits] += count;
        sums[i] += part.expectationValue.value_or(0.0) * static_cast<double>(take);
      }
      ChangeBasis(bases.after);
    };
    std::size_t trajectories = 1;
    if (recorded)
      trajectories = trajectories_.EachTrajectory(shots, each);
    else
      each(shots, 1);
    const double over = shots > 0 ? static_cast<double>(shots) : static_cast<double>(trajectories);
    std::vector<cudaq::ExecutionResult> results;
    for (std::size_t i = 0; i < n; ++i) {
      const double e = bases.terms[i].measured.empty() ? 1.0 : sums[i] / over;
      results.emplace_back(std::move(counts[i]), e);
    }
    return results;
  }
  // Random steps are being recorded for trajectories, not yet run.
  bool RecordsSteps() const {
    return trajectories_.Recording();
  }

  // ---- The run's shape, read off its context.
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

  // Shots that the state as it stands cannot give (TrajectoryRunner::Sample).
  std::optional<cudaq::ExecutionResult> TrajectorySample(const std::vector<std::size_t>& qubits, int shots) {
    const auto* ctx = this->Context();
    return trajectories_.Sample(qubits, shots, ctx && ctx->explicitMeasurements);
  }

  // ---- Recovery hooks (backend/RunRecovery.h).
  void EndRandomSteps() override {
    trajectories_.End();
  }
  void ReleaseEngineMemory() override {
    state_vector_.ReleaseMemory();
  }
  std::size_t EngineQubits() const override {
    return StateQubits();
  }
  // Qubits of the whole state (an engine may hold a part of it).
  virtual std::size_t StateQubits() const {
    return state_vector_.num_qubits_;
  }

  void RequireSettings() const {
    if (!bad_setting_.empty()) throw std::invalid_argument(bad_setting_);
  }

  virtual bool QubitIsZero(std::size_t q) {
    if (q >= state_vector_.num_qubits_) return false;
    return std::real(state_vector_.ReducedDensityMatrix({q})[3]) <= 1e-24;
  }

 private:
  void FlushTasks(std::deque<GateApplicationTask>& tasks) {
    const cudaq::noise_model* model = this->NoiseModel();
    if (!model || tasks.empty()) {
      if (!tasks.empty()) trajectories_.Gates(std::move(tasks));
      this->synchronize();
      return;
    }
    std::deque<GateApplicationTask> run;
    for (auto& task : tasks) {
      run.push_back(task);
      const std::vector<double> params(task.parameters.begin(), task.parameters.end());
      auto sites = SitesFor(*model, task.operationName, task.controls, task.targets, params);
      if (sites.empty()) continue;
      trajectories_.Gates(std::exchange(run, {}));
      for (auto& site : sites) RandomStep(std::move(site), task.operationName);
    }
    trajectories_.Gates(std::move(run));
    this->synchronize();
  }

  // One-qubit turns of basis, straight to the engine as one run.
  void ChangeBasis(const std::vector<TermBases::Change>& changes) {
    if (changes.empty()) return;
    std::deque<GateApplicationTask> run;
    for (const auto& c : changes)
      run.emplace_back("basis", std::vector<std::complex<ScalarType>>(c.matrix.begin(), c.matrix.end()),
                       std::vector<std::size_t>{}, std::vector<std::size_t>{c.qubit}, std::vector<ScalarType>{});
    ApplyRun(run);
  }

  // A random step on qubits of the state, each named once, to the runner.
  void RandomStep(NoiseSite site, const std::string& where) {
    RequireSiteInState(site, StateQubits(), where);
    trajectories_.Site(std::move(site));
  }

  // The backend as its trajectory runner sees it.
  struct RandomStepEngine {
    using Task = GateApplicationTask;
    using Result = cudaq::ExecutionResult;
    VornBackend& b;

    bool DefersMeasurements() const { return b.DefersMeasurements(); }
    bool ReplaysTrajectories() const { return b.ReplaysTrajectories(); }
    std::size_t ShotsToExec() const { return b.getNumShotsToExec(); }
    std::size_t AskedTrajectories() const {
      const auto* ctx = b.Context();
      return ctx && ctx->numberTrajectories ? *ctx->numberTrajectories : 0;
    }
    void SaveSnapshot() { b.SaveOnEngine(); }
    void LoadSnapshot() { b.LoadOnEngine(); }
    void DropSnapshot() { b.state_vector_.DropSnapshot(); }
    bool HasSnapshot() const { return b.state_vector_.HasSnapshot(); }
    void ApplyRun(const std::deque<Task>& run) { b.ApplyRun(run); }
    void ApplySite(const NoiseSite& site) { b.ApplySiteOnEngine(site); }
    double Uniform() { return b.rng_.NextDouble(); }
    std::vector<double> Weights(const NoiseSite& site) { return b.WeighOnEngine(site); }
    void ApplyKraus(const NoiseSite& site, std::size_t pick, double weight) {
      b.ApplyKrausOnEngine(site, pick, weight);
    }
    bool PushState() { return b.PushOnEngine(); }
    void LoadTop() { b.LoadTopOnEngine(); }
    void PopState() { b.PopOnEngine(); }
    std::size_t StateBytes() const { return sizeof(std::complex<ScalarType>) << b.state_vector_.num_qubits_; }
    std::size_t BranchBytes() const { return b.branch_bytes_; }
    Task NoiseTask(const NoiseSite::Matrix& m, std::vector<std::size_t> qubits) {
      return Task("noise", std::vector<std::complex<ScalarType>>(m.begin(), m.end()), {}, std::move(qubits), {});
    }
    Result SampleState(const std::vector<std::size_t>& qubits, int shots) { return b.SampleShots(qubits, shots); }
    std::optional<Result> MeasureShot(const std::vector<std::size_t>& qubits) {
      return MeasureOneShot(b.state_vector_, qubits, b.rng_);
    }
  };

 protected:
  StateVector<ScalarType, B> state_vector_;
  Xoshiro256Rng rng_;
  GateFactory<ScalarType, B> gate_factory_;

 private:
  std::string bad_setting_;
  // VORN_BRANCH_MIB in bytes.
  std::size_t branch_bytes_ = settings::kDefaultBranchMib << 20;
  RandomStepEngine random_steps_{*this};
  TrajectoryRunner<RandomStepEngine> trajectories_{random_steps_};
};

}  // namespace orbitra
