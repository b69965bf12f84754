#pragma once

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/HostMpiComm.h"
#include "backend/SampleResult.h"
#include "backend/TaskDispatch.h"
#include "backend/ThreadInstance.h"
#include "backend/VornCPU.h"
#include "impl/plan/GlobalQubitPlan.h"
#include "impl/state/SplitStateVector.h"
#include "support/MemoryBudget.h"
#include "support/Settings.h"

namespace orbitra {

// The CPU simulator with one state over the MPI ranks (option "mgpu" of
// target vorn, the host's name for splitting a state): each rank runs the
// same program on its own VornMPI; a state of VORN_SPLIT_QUBITS or more is
// split (impl/state/SplitStateVector.h), smaller ones are simulated whole on
// every rank. Each rank's slice runs as the CPU plug-in runs a state:
// fusion, rotation passes, threads. Communication goes through the host's
// MPI plug-in only.
class VornMPI : public VornCPU<double> {
  using Base = VornCPU<double>;
  using Task = Base::GateApplicationTask;

 public:
  VornMPI() {
    try {
      split_qubits_ = settings::SplitQubitsFromEnvironment();
      transfer_bytes_ = settings::TransferBytesFromEnvironment();
    } catch (const std::invalid_argument& e) {
      this->RefuseRuns(e.what());
    }
    // Swaps of the slice's bits run as swap gates of a flush: bringing the
    // layout home before a draw costs as many passes as the fused swaps,
    // not a dense pass per swap.
    split_.SetLocalSwaps([this](const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
      static const std::vector<std::complex<double>> swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
      std::deque<Task> run;
      for (const auto& [a, b] : pairs)
        run.emplace_back("swap", swap, std::vector<std::size_t>{}, std::vector<std::size_t>{a, b},
                         std::vector<double>{});
      Base::ApplyRun(run);
    });
  }
  ~VornMPI() override = default;

  std::string name() const override { return "VornMPI"; }
  static VornMPI* ThreadInstance() { return orbitra::ThreadInstance<VornMPI>(); }
  nvqir::CircuitSimulator* clone() override { return ThreadInstance(); }

  // A seed set by the program is set on every rank alike; without one each
  // rank's clock differs, and rank 0's stream is taken at the split.
  void setRandomSeed(std::size_t seed) override {
    seeded_ = true;
    Base::setRandomSeed(seed);
  }

  // Index-bit exchanges and bytes sent by this rank since the state split.
  std::size_t Exchanges() const { return split_.exchanges_; }
  std::size_t BytesSent() const { return split_.bytes_sent_; }

 protected:
  // ---- Growth: whole up to the split size, then split, then each rank
  // grows its slice.
  void addQubitToState() override { Grow(1); }
  void addQubitsToState(std::size_t count, const void* data) override {
    if (!data) return Grow(count);
    RequireComm();
    if (split_.IsSplit())
      throw std::invalid_argument("vorn (option mgpu): an initial state cannot be added to a state split over ranks");
    Base::addQubitsToState(count, data);
    MaybeSplit();
  }
  void addQubitsToState(const cudaq::SimulationState& state) override {
    RequireComm();
    if (split_.IsSplit())
      throw std::invalid_argument("vorn (option mgpu): an initial state cannot be added to a state split over ranks");
    Base::addQubitsToState(state);
    MaybeSplit();
  }
  void deallocateStateImpl() override {
    if (split_.IsSplit()) return split_.Unsplit();
    Base::deallocateStateImpl();
  }
  void setToZeroState() override {
    if (split_.IsSplit()) return split_.SetZeroState();
    Base::setToZeroState();
  }
  std::size_t StateQubits() const override { return split_.Qubits(); }

  // ---- Gates: each flush's gates on logical qubits, checked, then run in
  // stretches between the index-bit swaps the planner chose for the whole
  // flush; a stretch runs on the slice as the CPU plug-in runs a flush.
  void ApplyRun(const std::deque<Task>& tasks) override {
    if (!split_.IsSplit()) return Base::ApplyRun(tasks);
    const std::size_t n = split_.Qubits();
    ApplyCheckedRun(
        tasks,
        [&](const Task& task) {
          CheckTask(task.matrix.size(), task.controls, task.targets, n, kMaxArity);
          RequireFiniteGate(task.operationName, task.parameters, task.matrix);
        },
        [&](std::size_t valid) {
          split_.RunGates(
              tasks, valid,
              [](const Task& task, auto matrix, std::vector<std::size_t> targets, std::vector<std::size_t> controls) {
                // A gate reduced to its local part is a matrix, no longer the
                // factory's named gate.
                const bool same = matrix == task.matrix;
                return Task(same ? task.operationName : "vorn_split_diagonal", std::move(matrix), std::move(controls),
                            std::move(targets), same ? task.parameters : decltype(task.parameters){});
              },
              [&](std::deque<Task>&& stretch) { Base::ApplyRun(stretch); });
        });
  }

  // ---- Measurement, reset, noise, snapshots, state.
  bool MeasureOnEngine(std::size_t q) override {
    if (!split_.IsSplit()) return Base::MeasureOnEngine(q);
    return split_.Measure(q, &this->rng_);
  }
  void ResetOnEngine(std::size_t q) override {
    if (!split_.IsSplit()) return Base::ResetOnEngine(q);
    split_.Reset(q, &this->rng_);
  }
  void ApplySiteOnEngine(const NoiseSite& site) override {
    if (!split_.IsSplit()) return Base::ApplySiteOnEngine(site);
    ApplyNoiseSite(site, split_, this->rng_);
  }
  std::vector<double> WeighOnEngine(const NoiseSite& site) override {
    if (!split_.IsSplit()) return Base::WeighOnEngine(site);
    return KrausWeights(site, split_);
  }
  void ApplyKrausOnEngine(const NoiseSite& site, std::size_t pick, double weight) override {
    if (!split_.IsSplit()) return Base::ApplyKrausOnEngine(site, pick, weight);
    ApplyKraus(site, pick, weight, split_);
  }
  // A split state keeps no branch states: each part reruns its path from
  // the saved state, as every rank does alike.
  bool PushOnEngine() override { return !split_.IsSplit() && Base::PushOnEngine(); }
  void SaveOnEngine() override {
    Base::SaveOnEngine();
    split_.SaveLayout();
  }
  void LoadOnEngine() override {
    Base::LoadOnEngine();
    split_.LoadLayout();
  }
  bool QubitIsZero(std::size_t q) override {
    if (!split_.IsSplit()) return Base::QubitIsZero(q);
    return split_.QubitIsZero(q);
  }

  // The whole state on every rank, where it fits in one rank's memory.
  std::unique_ptr<cudaq::SimulationState> StateOfEngine() override {
    if (!split_.IsSplit()) return Base::StateOfEngine();
    const std::size_t n = split_.Qubits();
    RequireStateMemory(n, AmplitudeBytes(n, sizeof(double)));
    struct Whole {
      SplitStateVector* split;
      std::size_t num_qubits_;
      void ExportAmplitudes(std::complex<double>* out) const { split->ExportAmplitudes(out); }
    };
    return VornSimulationState<double>::FromEngine(Whole{&split_, n});
  }

 public:
  cudaq::ExecutionResult SampleShots(const std::vector<std::size_t>& qubits, const int shots) override {
    if (!split_.IsSplit()) return Base::SampleShots(qubits, shots);
    if (auto taken = this->TrajectorySample(qubits, shots)) return std::move(*taken);
    if (shots < 1) return cudaq::ExecutionResult(split_.Parity(qubits));
    for (std::size_t q : qubits)
      if (q >= split_.Qubits()) throw std::out_of_range("Index out of range.");
    const auto drawn = split_.SampleIndices(&this->rng_, static_cast<std::size_t>(shots));
    return IndexedShots(drawn, qubits, static_cast<std::size_t>(shots));
  }

 protected:
  // Each term's local sum, reduced once for all terms.
  std::optional<std::vector<double>> TermExpectations(const cudaq::spin_op& op) override {
    if (!split_.IsSplit()) return Base::TermExpectations(op);
    if (!this->ObservesExactly()) return std::nullopt;
    std::vector<double> local;
    std::vector<bool> identity;
    for (const auto& term : op) {
      const auto [x, z] = TermMasks(term, split_.Qubits());
      identity.push_back((x | z) == 0);
      local.push_back(identity.back() ? 0.0 : split_.LocalPauli(x, z));
    }
    std::vector<double> values = split_.SumInRankOrder(local);
    for (std::size_t i = 0; i < values.size(); ++i)
      if (identity[i]) values[i] = 1.0;
    return values;
  }

 private:
  RankComm& RequireComm() {
    this->RequireSettings();
    if (!comm_) comm_ = HostMpiComm::Open();
    return *comm_;
  }

  // The fewest qubits a split state has: the setting, and room for a gate's
  // qubits beside the bits that stay inside a block.
  std::size_t SplitPoint() const {
    const auto g = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(comm_->Size())));
    return std::max(split_qubits_, g + 4);
  }

  void Grow(std::size_t count) {
    RequireComm();
    while (count > 0 && !split_.IsSplit()) {
      const std::size_t n = this->state_vector_.num_qubits_;
      const bool splits = comm_->Size() > 1;
      const std::size_t step = !splits || n >= SplitPoint() ? count : std::min(count, SplitPoint() - n);
      Agreed([&] { Base::addQubitsToState(step, nullptr); },
             [&] { this->state_vector_.Resize(this->state_vector_.num_qubits_ - step); });
      count -= step;
      MaybeSplit();
      if (!splits) break;
    }
    if (count == 0) return;
    const global_plan::Layout before = split_.Layout();
    Agreed([&] { split_.Grow(count); }, [&] { split_.Shrink(before); });
  }

  void MaybeSplit() {
    if (split_.IsSplit() || comm_->Size() == 1 || this->state_vector_.num_qubits_ < SplitPoint()) return;
    if (!seeded_) {
      double draw = this->rng_.NextDouble();
      comm_->Broadcast(&draw, sizeof draw, 0);
      this->rng_.Reseed(std::bit_cast<std::uint64_t>(draw));
      seeded_ = true;
    }
    // Where another rank could not split, the run fails; what this rank kept
    // of the state goes with it.
    Agreed([&] { split_.Split(*comm_, transfer_bytes_); }, [&] { split_.Unsplit(); });
  }

  // Runs `f` on every rank and fails on all, with the first failing rank's
  // message, where it failed on any; `undo` takes back what f did on a
  // rank where it succeeded. Ranks never part ways: the next collective
  // call would wait forever.
  template <class F, class Undo>
  void Agreed(F f, Undo undo) {
    constexpr std::size_t kText = 512;
    char mine[kText] = {};
    try {
      f();
    } catch (const std::exception& e) {
      std::strncpy(mine, e.what()[0] ? e.what() : "failed", kText - 1);
    } catch (...) {
      std::strncpy(mine, "failed", kText - 1);
    }
    std::vector<char> all(kText * static_cast<std::size_t>(comm_->Size()));
    comm_->Allgather(mine, kText, all.data());
    for (int r = 0; r < comm_->Size(); ++r) {
      const char* text = all.data() + kText * static_cast<std::size_t>(r);
      if (text[0] == '\0') continue;
      if (mine[0] == '\0') undo();
      throw std::runtime_error(std::string(text, strnlen(text, kText)));
    }
  }

  std::unique_ptr<RankComm> comm_;
  SplitStateVector split_{this->state_vector_};
  std::size_t split_qubits_ = settings::kDefaultSplitQubits;
  std::size_t transfer_bytes_ = settings::kDefaultTransferBytes;
  bool seeded_ = false;
};

}  // namespace orbitra
