#pragma once

// A state of n qubits split over R = 2^g ranks. This rank holds, in its CPU
// state vector (the slice), the 2^L amplitudes (L = n - g) whose global
// index bits are the rank's. Physical index bits [0, L) are the slice's,
// bits [L, n) the rank's (bit L + j is bit j of the rank number); a layout
// says which logical qubit sits at which physical bit. A logical qubit
// moves between a global and a local bit by an index-bit exchange: each
// rank trades half its slice with the partner that differs in that rank
// bit.
//
// Whatever draws a random number (measurement, reset, sampling, noise)
// reads its sums from every rank in rank order, so every rank draws the same
// outcome; sums are added chunk by chunk in index order as on one process,
// so a state whose slices are whole chunks gives the same outcomes as one
// process for the same seed (impl/state/SplitMeasurement.h).

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "impl/plan/GlobalQubitPlan.h"
#include "impl/state/Blocks.h"
#include "impl/state/CpuParityExpectation.h"
#include "impl/state/CpuStateVector.h"
#include "support/ParallelFor.h"
#include "support/RankComm.h"
#include "support/rng/Xoshiro256Rng.h"

namespace orbitra {

class SplitStateVector {
 public:
  using Matrix = std::vector<std::complex<double>>;
  static constexpr std::size_t kMaxChannelQubits = CpuStateVector<double>::kMaxChannelQubits;
  // Bytes of one exchange's send and receive buffers together; a larger
  // exchange goes in pieces of this size.
  static constexpr std::size_t kDefaultTransferBytes = std::size_t{1} << 26;
  // Runs of the moving half at least this long are sent from where they
  // lie; shorter ones are packed first (fewer, larger messages).
  static constexpr std::size_t kDirectRunBytes = std::size_t{1} << 20;

  explicit SplitStateVector(CpuStateVector<double>& slice) : slice_(slice) {}

  bool IsSplit() const { return comm_ != nullptr; }
  std::size_t Qubits() const { return IsSplit() ? slice_.num_qubits_ + g_ : slice_.num_qubits_; }
  std::size_t LocalQubits() const { return slice_.num_qubits_; }
  const global_plan::Layout& Layout() const { return layout_; }
  std::size_t exchanges_ = 0;  // index-bit exchanges since the split
  std::size_t bytes_sent_ = 0;

  // Splits the whole state the slice holds over the ranks of `comm` (a
  // power of two, more than one): each keeps its part.
  void Split(RankComm& comm, std::size_t transfer_bytes = kDefaultTransferBytes) {
    const auto ranks = static_cast<std::size_t>(comm.Size());
    const std::size_t g = static_cast<std::size_t>(std::countr_zero(ranks));
    const std::size_t n = slice_.num_qubits_;
    if (n < g + 3)
      throw std::invalid_argument("A state of " + std::to_string(n) + " qubits cannot be split over " +
                                  std::to_string(ranks) + " ranks");
    const std::size_t local = n - g, dim = std::size_t{1} << local;
    std::vector<std::complex<double>> whole(std::size_t{1} << n);
    slice_.ExportAmplitudes(whole.data());
    slice_.ImportAmplitudes(local, whole.data() + static_cast<std::size_t>(comm.Rank()) * dim);
    comm_ = &comm;
    g_ = g;
    rank_ = static_cast<std::size_t>(comm.Rank());
    transfer_blocks_ = std::max<std::size_t>(1, transfer_bytes / (2 * sizeof(AmplitudeBlock)));
    layout_ = global_plan::Layout::Identity(n, local);
  }

  // Whole again, and empty.
  void Unsplit() {
    slice_.Resize(0);
    kernels::Blocks().swap(out_);
    kernels::Blocks().swap(in_);
    comm_ = nullptr;
    g_ = 0;
    layout_ = {};
  }

  // `count` more qubits in |0>, each at a new top local bit.
  // Where the slice cannot grow, nothing changes.
  void Grow(std::size_t count) {
    const std::size_t local = slice_.num_qubits_;
    slice_.Resize(local + count);
    for (auto& p : layout_.position)
      if (p >= local) p += count;
    for (std::size_t c = 0; c < count; ++c) layout_.position.push_back(local + c);
    layout_.local = local + count;
  }

  // Back to `before`, a layout this state had before it grew.
  void Shrink(const global_plan::Layout& before) {
    slice_.Resize(before.local);
    layout_ = before;
  }

  // |0...0>: only rank 0 holds amplitude.
  void SetZeroState() {
    slice_.SetInitialState();
    if (rank_ != 0) std::fill(slice_.data_.data(), slice_.data_.data() + slice_.data_.size(), AmplitudeBlock{});
    layout_ = global_plan::Layout::Identity(Qubits(), slice_.num_qubits_);
  }

  std::size_t PositionOf(std::size_t logical) const { return layout_.position.at(logical); }
  bool IsLocal(std::size_t logical) const { return PositionOf(logical) < slice_.num_qubits_; }
  // The rank's bit at a global position.
  bool RankBit(std::size_t position) const { return ((rank_ >> (position - slice_.num_qubits_)) & 1u) != 0; }

  // The positions a and b trade their logical qubits.
  void SwapPositions(std::size_t a, std::size_t b) {
    SwapPositionsOnly(a, b);
    layout_.Swap(a, b);
  }

  void ApplySwaps(const std::vector<std::pair<std::size_t, std::size_t>>& swaps) {
    for (const auto& [a, b] : swaps) SwapPositions(a, b);
  }

  // Brings these logical qubits to local bits.
  void MakeLocal(const std::vector<std::size_t>& logical) {
    bool all = true;
    for (std::size_t q : logical) all = all && IsLocal(q);
    if (all) return;
    global_plan::GateNeed need;
    need.local = logical;
    for (const auto& s : global_plan::PlanGlobalSwaps(layout_, {need})) SwapPositionsOnly(s.a, s.b);
  }

  // Logical qubit q at physical bit q: slices in index order. The local
  // swaps that end it go to the slice together.
  void ToIdentity() {
    auto copy = layout_;
    const auto swaps = global_plan::PlanToIdentity(copy);
    std::vector<std::pair<std::size_t, std::size_t>> local;
    for (auto [a, b] : swaps) {
      if (a > b) std::swap(a, b);
      if (b >= slice_.num_qubits_) {
        LocalSwaps(std::exchange(local, {}));
        SwapPositions(a, b);
        continue;
      }
      local.emplace_back(a, b);
      layout_.Swap(a, b);
    }
    LocalSwaps(local);
  }

  // How the slice swaps pairs of its bits (in order); the plug-in hands
  // them to its own flush, whose swap gates fuse into few passes. Without
  // one, each pair is a pass of the dense kernel.
  void SetLocalSwaps(std::function<void(const std::vector<std::pair<std::size_t, std::size_t>>&)> f) {
    local_swaps_ = std::move(f);
  }

  // Every rank's values, in rank order.
  std::vector<double> Gathered(const std::vector<double>& mine) const {
    std::vector<double> all(mine.size() * static_cast<std::size_t>(comm_->Size()));
    comm_->Allgather(mine.data(), mine.size() * sizeof(double), all.data());
    return all;
  }

  // One basis index per target (ascending, in [0, total)), as one process
  // draws them from the whole state in index order; (index, count) pairs,
  // ascending, the same on every rank. The layout is brought to the
  // identity first: index order is the host's.
  std::vector<std::pair<std::size_t, std::size_t>> Draw(const std::vector<double>& unit_targets, const char* what,
                                                        double* total_out = nullptr);

  // nb_samples shots as one process draws them: a state small enough for
  // one process's table draw is gathered and drawn from whole (on every
  // rank alike), a larger one by chunks across the ranks.
  std::vector<std::pair<std::size_t, std::size_t>> SampleIndices(Xoshiro256Rng* rng, std::size_t nb_samples);

  bool Measure(std::size_t q, Xoshiro256Rng* rng);

  // Measured, and flipped to |0> where it gave 1; one draw, as one process.
  void Reset(std::size_t q, Xoshiro256Rng* rng);

  // The reduced density matrix of these logical qubits, summed over the
  // ranks (the same on each).
  Matrix ReducedDensityMatrix(const std::vector<std::size_t>& logical);

  void ApplyMatrix(const std::vector<std::size_t>& logical, const Matrix& matrix);

  // P(qubit = 1) is zero.
  bool QubitIsZero(std::size_t q);

  // <Z...Z> on these logical qubits.
  double Parity(const std::vector<std::size_t>& qubits);

  // <P> of the Pauli word with X on x, Z on z (logical masks; Y on both),
  // local sums for every term reduced once by the caller.
  double LocalPauli(std::uint64_t x, std::uint64_t z);

  std::vector<double> SumInRankOrder(const std::vector<double>& mine) const {
    const std::vector<double> all = Gathered(mine);
    std::vector<double> out(mine.size(), 0.0);
    for (std::size_t r = 0; r < static_cast<std::size_t>(comm_->Size()); ++r)
      for (std::size_t i = 0; i < mine.size(); ++i) out[i] += all[r * mine.size() + i];
    return out;
  }
  double SumInRankOrder(double mine) const { return SumInRankOrder(std::vector<double>{mine})[0]; }

  // The whole state in plain order into out[0, 2^n).
  void ExportAmplitudes(std::complex<double>* out) {
    ToIdentity();
    const std::size_t dim = Dim();
    std::vector<std::complex<double>> mine(dim);
    slice_.ExportAmplitudes(mine.data());
    comm_->Allgather(mine.data(), dim * sizeof(std::complex<double>), out);
  }

  // Runs tasks[0, count) (gates on logical qubits: `matrix`, `targets`,
  // `controls`) in stretches between the index-bit swaps planned for all of
  // them: each stretch goes to apply(std::deque<Task>&&) with every task on
  // the slice's bits, made by remake(task, matrix, targets, controls). A
  // control on a rank bit is dropped where the bit is 1 and drops the task
  // where it is 0; a diagonal gate keeps its targets where they are, its
  // entries on rank bits fixed by the rank (no exchange for either).
  template <class Task, class Remake, class Apply>
  void RunGates(const std::deque<Task>& tasks, std::size_t count, Remake remake, Apply apply) {
    const std::vector<global_plan::GateNeed> needs = NeedsOf(tasks, count);
    global_plan::Layout planned = layout_;
    const auto swaps = global_plan::PlanGlobalSwaps(planned, needs);
    std::deque<Task> stretch;
    std::size_t next = 0;
    for (std::size_t t = 0; t < count; ++t) {
      if (next < swaps.size() && swaps[next].before == t) {
        if (!stretch.empty()) apply(std::exchange(stretch, {}));
        for (; next < swaps.size() && swaps[next].before == t; ++next) SwapPositions(swaps[next].a, swaps[next].b);
      }
      const Task& task = tasks[t];
      std::vector<std::size_t> controls;
      bool runs = true;
      for (std::size_t c : task.controls) {
        const std::size_t p = PositionOf(c);
        if (p < slice_.num_qubits_)
          controls.push_back(p);
        else
          runs = runs && RankBit(p);
      }
      if (!runs) continue;
      std::vector<std::size_t> targets;
      for (std::size_t q : task.targets) targets.push_back(PositionOf(q));
      auto matrix = task.matrix;
      if (needs[t].local.empty() && !RestrictDiagonal(matrix, targets, controls)) continue;
      stretch.push_back(remake(task, std::move(matrix), std::move(targets), std::move(controls)));
    }
    if (!stretch.empty()) apply(std::move(stretch));
  }

  // What each of tasks[0, count) needs of the layout: the targets of a
  // gate local, unless it is diagonal; its controls anywhere.
  template <class Task>
  static std::vector<global_plan::GateNeed> NeedsOf(const std::deque<Task>& tasks, std::size_t count) {
    std::vector<global_plan::GateNeed> needs(count);
    for (std::size_t t = 0; t < count; ++t) {
      auto& into = IsDiagonal(tasks[t].matrix) ? needs[t].any : needs[t].local;
      into.assign(tasks[t].targets.begin(), tasks[t].targets.end());
      needs[t].any.insert(needs[t].any.end(), tasks[t].controls.begin(), tasks[t].controls.end());
    }
    return needs;
  }

  // The state kept aside with the slice: the layout it had.
  void SaveLayout() { saved_layout_ = layout_; }
  void LoadLayout() { layout_ = saved_layout_; }

 private:
  template <class Matrix>
  static bool IsDiagonal(const Matrix& m) {
    const std::size_t d = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(m.size()))));
    for (std::size_t r = 0; r < d; ++r)
      for (std::size_t c = 0; c < d; ++c)
        if (r != c && m[r * d + c] != typename Matrix::value_type(0)) return false;
    return true;
  }

  // A diagonal gate with its targets on rank bits fixed by this rank: the
  // diagonal over its local targets. With none left it is one factor for
  // the slice (where the local controls are 1), put on a control as a
  // phase, or on bit 0 as a multiple of the identity. False when nothing is
  // left to do (the factor is 1).
  template <class Matrix>
  bool RestrictDiagonal(Matrix& matrix, std::vector<std::size_t>& targets, std::vector<std::size_t>& controls) const {
    using E = typename Matrix::value_type;
    const std::size_t k = targets.size(), d = std::size_t{1} << k;
    std::size_t fixed_mask = 0, fixed_value = 0;
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < k; ++j) {
      if (targets[j] < slice_.num_qubits_) {
        kept.push_back(j);
        continue;
      }
      fixed_mask |= std::size_t{1} << j;
      if (RankBit(targets[j])) fixed_value |= std::size_t{1} << j;
    }
    if (fixed_mask == 0) return true;
    const std::size_t kd = std::size_t{1} << kept.size();
    std::vector<E> entries(kd);
    for (std::size_t i = 0; i < kd; ++i) {
      std::size_t full = fixed_value;
      for (std::size_t j = 0; j < kept.size(); ++j)
        if ((i >> j) & 1u) full |= std::size_t{1} << kept[j];
      entries[i] = matrix[full * d + full];
    }
    std::vector<std::size_t> local_targets;
    for (std::size_t j : kept) local_targets.push_back(targets[j]);
    if (local_targets.empty()) {
      const E factor = entries[0];
      if (factor == E(1)) return false;
      if (!controls.empty()) {
        local_targets.push_back(controls.back());
        controls.pop_back();
        entries = {E(1), factor};
      } else {
        local_targets.push_back(0);
        entries = {factor, factor};
      }
    }
    const std::size_t nd = entries.size();
    Matrix out(nd * nd, E(0));
    for (std::size_t i = 0; i < nd; ++i) out[i * nd + i] = entries[i];
    matrix = std::move(out);
    targets = std::move(local_targets);
    return true;
  }

  std::size_t Dim() const { return slice_.num_qubits_ == 0 ? 0 : std::size_t{1} << slice_.num_qubits_; }

  std::vector<std::size_t> Positions(const std::vector<std::size_t>& logical) const {
    std::vector<std::size_t> out;
    for (std::size_t q : logical) out.push_back(PositionOf(q));
    return out;
  }

  void LocalSwaps(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    if (pairs.empty()) return;
    if (local_swaps_) return local_swaps_(pairs);
    static const Matrix swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    for (const auto& [a, b] : pairs) slice_.ApplyMatrix({a, b}, swap);
  }

  // A planned swap whose layout change the planner has already made.
  void SwapPositionsOnly(std::size_t a, std::size_t b) {
    if (a > b) std::swap(a, b);
    const std::size_t local = slice_.num_qubits_;
    if (b < local) {
      LocalSwaps({{a, b}});
    } else {
      if (a >= local) throw std::logic_error("SplitStateVector: two global bits cannot be swapped");
      ExchangeBit(a, b - local);
    }
  }

  double LocalNorm() const { return OrderedSum(cpu_measure::ChunkTotals(slice_.data_.data(), slice_.data_.size())); }

  // P(0), P(1) of local bit p over the whole state, as one process adds them.
  std::pair<double, double> QubitProbabilities(std::size_t p) const;

  // Keeps the part where logical q (at its identity bit) is `one`,
  // normalised over the whole state.
  void Project(std::size_t q, bool one);

  // Trades local bit p (2 or more: whole blocks) with global bit L + j:
  // blocks whose bit p differs from this rank's bit j go to the partner,
  // whose matching blocks take their place.
  void ExchangeBit(std::size_t p, std::size_t j) {
    if (p < 2) throw std::logic_error("SplitStateVector: bits 0 and 1 lie inside a block");
    const int partner = static_cast<int>(rank_ ^ (std::size_t{1} << j));
    const std::size_t sent_bit = ((rank_ >> j) & 1u) ^ 1u;
    AmplitudeBlock* d = slice_.data_.data();
    const std::size_t nblocks = slice_.data_.size();
    const std::size_t run = std::size_t{1} << (p - 2);
    const std::size_t half = nblocks / 2;
    const std::size_t piece = std::min(transfer_blocks_, half);
    // The moving half is runs of `run` blocks with bit (p - 2) = sent_bit:
    // block k of it lies at slot(k).
    auto slot = [&](std::size_t k) { return (k / run) * 2 * run + sent_bit * run + k % run; };
    // Kept from one exchange to the next: a fresh buffer costs a page fault
    // per page on every exchange.
    if (in_.size() < piece) in_ = kernels::Blocks(piece);
    if (run * sizeof(AmplitudeBlock) >= kDirectRunBytes) {
      // Long runs go out straight from the slice: only what comes in is
      // copied, into the place of what went out.
      for (std::size_t first = 0; first < half;) {
        const std::size_t at = slot(first), count = std::min(piece, run - first % run);
        comm_->Exchange(partner, d + at, in_.data(), count * sizeof(AmplitudeBlock));
        std::memcpy(d + at, in_.data(), count * sizeof(AmplitudeBlock));
        first += count;
      }
    } else {
      if (out_.size() < piece) out_ = kernels::Blocks(piece);
      auto copy = [&](std::size_t first, std::size_t count, bool out) {
        for (std::size_t k = 0; k < count;) {
          const std::size_t at = slot(first + k), len = std::min(count - k, run - (first + k) % run);
          if (out)
            std::memcpy(out_.data() + k, d + at, len * sizeof(AmplitudeBlock));
          else
            std::memcpy(d + at, in_.data() + k, len * sizeof(AmplitudeBlock));
          k += len;
        }
      };
      for (std::size_t first = 0; first < half; first += piece) {
        const std::size_t count = std::min(piece, half - first);
        copy(first, count, true);
        comm_->Exchange(partner, out_.data(), in_.data(), count * sizeof(AmplitudeBlock));
        copy(first, count, false);
      }
    }
    ++exchanges_;
    bytes_sent_ += half * sizeof(AmplitudeBlock);
  }

  // Every rank's (index, count) pairs, in rank order (indices ascend).
  std::vector<std::pair<std::size_t, std::size_t>> GatherPairs(
      const std::vector<std::pair<std::size_t, std::size_t>>& mine) const;

  CpuStateVector<double>& slice_;
  RankComm* comm_ = nullptr;
  std::size_t g_ = 0, rank_ = 0, transfer_blocks_ = 1;
  global_plan::Layout layout_, saved_layout_;
  std::function<void(const std::vector<std::pair<std::size_t, std::size_t>>&)> local_swaps_;
  kernels::Blocks out_, in_;
};

}  // namespace orbitra

#include "impl/state/SplitMeasurement.h"
