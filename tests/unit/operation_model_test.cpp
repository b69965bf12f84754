/*
 * Tests for the gate operation model, checked against hand-traced basis states: the bounds checks
 * of ApplyParameters and their exact messages, calls through the BaseOperationAbstract pointer,
 * the single-control shortcut and the multi-control path of Control, the row order of generic gate
 * entries, and Parallel on empty and odd-length lists. The helpers read and write amplitudes
 * straight from the state's block layout, where amplitude i sits in block i >> 2 at lane i & 3.
 * This lets a test set up a basis state and find its single nonzero amplitude without importing or
 * exporting.
 */
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gates/Gates.h"
#include "reference/DenseReference.h"

namespace {

using namespace orbitra;
constexpr Backend kCpu = Backend::CPU;
template <template <class, Backend> class G>
using C = G<double, kCpu>;
using SV = StateVector<double, kCpu>;
using AP = ApplyParameters<double, kCpu>;
using Op = BaseOperationAbstract<double, kCpu>;
using cplx = std::complex<double>;

// Index 5, for example, is block 1, lane 1.
cplx Amp(const SV& sv, std::size_t i) {
  return {sv.data_[i >> 2].re[i & 3], sv.data_[i >> 2].im[i & 3]};
}

// |i> on n qubits.
void Basis(SV& sv, std::size_t n, std::size_t i) {
  sv.Resize(n);
  // Only amplitude 0 is cleared, so this gives |i> on a state whose other amplitudes are already
  // zero. For i = 0 the next line writes the 1 back.
  sv.data_[0].re[0] = 0;
  sv.data_[i >> 2].re[i & 3] = 1;
}

// The one basis state carrying the amplitude (rounding residue aside), or dim_.
std::size_t OnlyNonZero(const SV& sv) {
  // dim_ stands for "none found". A second amplitude above the threshold also returns dim_, so
  // dim_ means zero amplitudes or several.
  std::size_t found = sv.dim_;
  for (std::size_t i = 0; i < sv.dim_; ++i)
    if (std::abs(Amp(sv, i)) > 1e-12) {
      if (found != sv.dim_) return sv.dim_;
      found = i;
    }
  return found;
}

TEST(ApplyParameters, RefusesPositionsOutsideTheState) {
  SV sv;
  sv.Resize(3);
  // Every in-range pair is accepted, including pairs where the target equals the control.
  for (std::size_t t = 0; t < 3; ++t)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NO_THROW(AP(sv, t, c));
  const std::string target =
      "ApplyParameters => The number of target qubit is out of bounds (larger than the number of qubits in the state "
      "vector).";
  const std::string control =
      "ApplyParameters => The number of control qubit is out of bounds (larger than the number of qubits in the "
      "state vector).";
  struct Row {
    std::size_t t, c;
    const std::string& text;
  };
  // The target is checked first: row {3, 3} must report the target message, not the control one.
  for (const Row& r : {Row{3, 0, target}, Row{0, 3, control}, Row{3, 3, target}, Row{99, 1, target}}) {
    try {
      AP p(sv, r.t, r.c);
      ADD_FAILURE() << "accepted " << r.t << "," << r.c;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), r.text);
    }
  }
}

TEST(OperationModel, BasePointerReachesTheConcreteOperations) {
  std::shared_ptr<Op> x = std::make_shared<C<GateX>>();
  SV sv;
  Basis(sv, 3, 0b001);
  AP p(sv, 0, 2);  // single control: (control, target)
  // 0b001 becomes 0b101: bit 2 is flipped because bit 0 is set.
  x->Control(p, {0, 2});
  EXPECT_EQ(OnlyNonZero(sv), 0b101u);

  // RX(pi) takes |0> to -i|1>; after SetParams(0) it is the identity.
  std::shared_ptr<Op> rx = std::make_shared<C<GateRX>>(std::acos(-1.0));
  AP q(sv, 1, 1);
  // RX(pi) on bit 1 takes 0b101 to 0b111, with amplitude -i.
  rx->Apply(q);
  EXPECT_EQ(OnlyNonZero(sv), 0b111u);
  // With angle 0 the same call must leave 0b111 in place. A stale angle would move the amplitude
  // back to 0b101.
  rx->SetParams({0.0});
  rx->Apply(q);
  EXPECT_EQ(OnlyNonZero(sv), 0b111u);

  // No power of its own: the state is left as it is.
  std::shared_ptr<Op> hxy = std::make_shared<C<GateHXY>>();
  const cplx before = Amp(sv, 0b111);
  hxy->Power(q, 0.5);
  // The comparison is exact: Power may not touch the amplitude even by rounding.
  EXPECT_EQ(Amp(sv, 0b111), before);
}

TEST(OperationModel, SingleControlShortcutActsOnTheRecordedPair) {
  C<GateX> x;
  SV sv;
  // The list's entries are not read on the shortcut; an empty list takes it too.
  Basis(sv, 3, 0b100);
  AP p(sv, 2, 0);
  // With AP(sv, 2, 0), bit 0 is flipped under bit 2: 0b100 becomes 0b101.
  x.Control(p, {});
  EXPECT_EQ(OnlyNonZero(sv), 0b101u);
  // Two controls enumerate: X on 1 only where bits 0 and 2 are set.
  x.Control(p, {0, 2, 1});
  EXPECT_EQ(OnlyNonZero(sv), 0b111u);
  // Controls 1 and 2 are both set, so target 0 is cleared: 0b111 becomes 0b110.
  x.Control(p, {1, 2, 0});
  EXPECT_EQ(OnlyNonZero(sv), 0b110u);
  x.Control(p, {0, 2, 1});  // control 0 is now clear
  EXPECT_EQ(OnlyNonZero(sv), 0b110u);
}

TEST(OperationModel, GenericGatesTakeRowOrderEntries) {
  const cplx i(0, 1);
  const cplx xs[4] = {0, 1, 1, 0}, ys[4] = {0, -i, i, 0};
  C<Gate1Q> gx{std::span<const cplx, 4>(xs)}, gy{std::span<const cplx, 4>(ys)};
  SV sv;
  Basis(sv, 2, 0);
  AP p(sv, 1, 1);
  // Y's entry at row 1, column 0 is i, so Y|0> = i|1>. Reading the entries in column order would
  // give -i instead.
  gy.Apply(p);
  EXPECT_EQ(Amp(sv, 0b10), i);
  gx.Apply(p);
  // X moves the amplitude i back to index 0 unchanged.
  EXPECT_EQ(Amp(sv, 0b00), i);
  EXPECT_EQ(OnlyNonZero(sv), 0u);
}

TEST(OperationModel, EmptyParallelListsAndOddPairs) {
  SV sv;
  Basis(sv, 3, 0b011);
  AP p(sv, 1, 2);
  const std::string text = "Number of qubits for apply in parallel must be > 0";
  const std::vector<std::size_t> none;
  std::unique_ptr<C<Gate1Q>> strict[] = {std::make_unique<C<GateX>>(), std::make_unique<C<GateZ>>(),
                                         std::make_unique<C<GateT>>()};
  // X, Z and T must reject an empty list with this exact text.
  for (auto& g : strict) {
    try {
      g->Parallel(p, none);
      ADD_FAILURE() << "empty list accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  // Y, H and SWAP return quietly on an empty list: the state and p's recorded pair stay as they
  // were.
  C<GateY>().Parallel(p, none);
  C<GateH>().Parallel(p, none);
  C<GateSWAP>().Parallel(p, none);
  EXPECT_EQ(OnlyNonZero(sv), 0b011u);
  EXPECT_EQ(p.target_, 1u);
  EXPECT_EQ(p.control_, 2u);

  // An unpaired last entry is left alone.
  C<GateSWAP>().Parallel(p, {1, 2, 0});
  EXPECT_EQ(OnlyNonZero(sv), 0b101u);
  EXPECT_EQ(p.target_, 1u);
  EXPECT_EQ(p.control_, 2u);
}

}  // namespace
