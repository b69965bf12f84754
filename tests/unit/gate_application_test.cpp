/*
 * Checks each one- and two-qubit gate class's Apply, Inverse, Power, Control and Parallel against
 * a dense reference on random states of up to seven qubits. Load copies a reference state into the
 * state vector's blocks of four amplitudes, with separate real and imaginary lanes. Read copies it
 * back and also checks that unused lanes stay zero. Case1 and Case2 records hold a gate factory
 * plus flags for exact comparison and power support, and the parameterised fixtures run every test
 * once per record. Expected results come from the reference applied to the gate's own Matrix() or
 * its adjoint, so the kernels are checked against each gate's matrix.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gates/Gates.h"
#include "reference/DenseReference.h"

namespace {

using namespace orbitra;
constexpr Backend kCpu = Backend::CPU;
template <template <class, Backend> class G>
using C = G<double, kCpu>;
using G1 = C<Gate1Q>;
using G2 = C<Gate2Q>;
using SV = StateVector<double, kCpu>;
using AP = ApplyParameters<double, kCpu>;
using cplx = std::complex<double>;
// Bounds every loop over state size; the tests cover 1 (or 2 for pairs) through 7 qubits.
constexpr std::size_t kMaxQubits = 7;

void Load(SV& sv, const reference::State& s) {
  // n becomes the smallest exponent with 2^n >= s.size(), so s.size() must be a power of two.
  std::size_t n = 0;
  while ((std::size_t{1} << n) < s.size()) ++n;
  sv.Resize(n);
  // Amplitude i goes to block i >> 2, lane i & 3; amplitude 6 lands in block 1, lane 2.
  for (std::size_t i = 0; i < s.size(); ++i) {
    sv.data_[i >> 2].re[i & 3] = s[i].real();
    sv.data_[i >> 2].im[i & 3] = s[i].imag();
  }
}

// A one-qubit state's block has two unused lanes; they must stay zero.
reference::State Read(const SV& sv) {
  reference::State s(sv.dim_);
  for (std::size_t i = 0; i < sv.dim_; ++i) s[i] = cplx(sv.data_[i >> 2].re[i & 3], sv.data_[i >> 2].im[i & 3]);
  // Padding runs from dim_ to four lanes per block; with n = 1 that is lanes 2 and 3 of block 0,
  // and a kernel writing there fails even when the real amplitudes agree.
  for (std::size_t i = sv.dim_; i < 4 * sv.data_.size(); ++i) {
    EXPECT_EQ(sv.data_[i >> 2].re[i & 3], 0.0);
    EXPECT_EQ(sv.data_[i >> 2].im[i & 3], 0.0);
  }
  return s;
}

::testing::AssertionResult Same(const reference::State& got, const reference::State& want, bool exact) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Gates flagged exact must match with == on every amplitude; the others may differ by up to
    // 1e-12 in absolute value. The first mismatch is reported with its index.
    const bool ok = exact ? got[i] == want[i] : std::abs(got[i] - want[i]) <= 1e-12;
    if (!ok)
      return ::testing::AssertionFailure()
             << "amplitude " << i << ": got " << got[i] << ", want " << want[i] << (exact ? " (exact)" : "");
  }
  return ::testing::AssertionSuccess();
}

// Copies the container returned by Matrix() or GetPower()->Matrix() into a plain vector for the
// reference helpers and Adjoint.
std::vector<cplx> Rows(const auto& m) {
  return std::vector<cplx>(m.begin(), m.end());
}

std::vector<cplx> Adjoint(const std::vector<cplx>& m) {
  // Only 2×2 and 4×4 row-major matrices are expected: 4 entries give d = 2, any other size is
  // treated as 4×4. Result entry (r, c) is the conjugate of entry (c, r).
  const std::size_t d = m.size() == 4 ? 2 : 4;
  std::vector<cplx> a(m.size());
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c) a[r * d + c] = std::conj(m[c * d + r]);
  return a;
}

// Every subset of up to three of `pool`.
std::vector<std::vector<std::size_t>> ControlSets(const std::vector<std::size_t>& pool) {
  // Starting from the empty set, each pool qubit extends a copy of every existing set still under
  // size 3. k freezes the count so sets added in the same pass aren't extended again. A pool of 4
  // gives 1 + 4 + 6 + 4 = 15 sets.
  std::vector<std::vector<std::size_t>> out{{}};
  for (std::size_t q : pool) {
    const std::size_t k = out.size();
    for (std::size_t i = 0; i < k; ++i)
      if (out[i].size() < 3) {
        out.push_back(out[i]);
        out.back().push_back(q);
      }
  }
  return out;
}

// Qubits 0..n-1 not in used, ascending; the tests draw control sets from them.
std::vector<std::size_t> Others(std::size_t n, std::set<std::size_t> used) {
  std::vector<std::size_t> v;
  for (std::size_t q = 0; q < n; ++q)
    if (!used.count(q)) v.push_back(q);
  return v;
}

// Controls come first and the gate's own qubits last, converted to int, in the list handed to
// Control.
std::vector<int> QubitList(const std::vector<std::size_t>& controls, std::vector<std::size_t> own) {
  std::vector<int> q(controls.begin(), controls.end());
  for (std::size_t o : own) q.push_back(static_cast<int>(o));
  return q;
}

// Target lists for Parallel: all qubits up and down, the ends, and one qubit.
std::vector<std::vector<std::size_t>> TargetLists(std::size_t n) {
  // For n = 1 all three lists are {0}; for n = 3 the extra fourth list is {2, 0, 1}.
  std::vector<std::size_t> up(n), down(n);
  for (std::size_t q = 0; q < n; ++q) up[q] = q, down[q] = n - 1 - q;
  std::vector<std::vector<std::size_t>> lists{up, down, {n - 1}};
  if (n > 2) lists.push_back({n - 1, 0, n / 2});
  return lists;
}

struct Case1 {
  std::string name;
  std::function<std::unique_ptr<G1>()> make;
  bool exact = false;      // only exchanges, negations and swaps of parts
  bool has_power = false;  // Power applies GetPower(t)
};

template <class G, class... A>
std::function<std::unique_ptr<G1>()> Make1(A... a) {
  // Captures the constructor arguments by value, so each call of the returned function builds a
  // fresh gate.
  return [=] { return std::make_unique<G>(a...); };
}

std::vector<Case1> Cases1() {
  std::mt19937_64 rng(7);
  const auto u = reference::RandomUnitary(2, rng);
  // Flags are positional: the third value sets exact and the fourth has_power, and records that
  // give neither keep both false. Matrix wraps a random unitary from a fixed seed, captured by
  // value.
  return {
      {"ID", Make1<C<GateID>>()},
      {"X", Make1<C<GateX>>(), true, true},
      {"Y", Make1<C<GateY>>(), true, true},
      {"Z", Make1<C<GateZ>>(), true, true},
      {"H", Make1<C<GateH>>(), false, true},
      {"HXY", Make1<C<GateHXY>>()},
      {"HYZ", Make1<C<GateHYZ>>()},
      {"S", Make1<C<GateS>>(), false, true},
      {"T", Make1<C<GateT>>(), false, true},
      {"SDG", Make1<C<GateSDG>>(), false, true},
      {"TDG", Make1<C<GateTDG>>(), false, true},
      {"P", Make1<C<GateP>>(0.83), false, true},
      {"U1", Make1<C<GateU1>>(-2.1), false, true},
      {"PowerZ", Make1<C<GatePowerZ>>(0.3), false, true},
      {"RX", Make1<C<GateRX>>(1.3), false, true},
      {"RY", Make1<C<GateRY>>(-0.7), false, true},
      {"RZ", Make1<C<GateRZ>>(2.5), false, true},
      {"RNZ", Make1<C<GateRNZ>>(2.5)},
      {"U3", Make1<C<GateU3>>(0.9, -1.1, 0.4), false, true},
      {"U2", Make1<C<GateU2>>(0.3, 1.7), false, true},
      {"U", Make1<C<GateU>>(0.9, -1.1, 0.4, 0.25), false, true},
      {"R", Make1<C<GateR>>(1.2, 0.6), false, true},
      {"PowerX", Make1<C<GatePowerX>>(0.3)},
      {"PowerY", Make1<C<GatePowerY>>(-0.6)},
      {"PowerH", Make1<C<GatePowerH>>(0.45)},
      {"SX", Make1<C<GateSX>>()},
      {"Matrix", [u] { return std::make_unique<G1>(std::span<const cplx, 4>(u.data(), 4)); }},
  };
}

struct Case2 {
  std::string name;
  std::function<std::unique_ptr<G2>()> make;
  bool exact = false;
};

template <class G, class... A>
std::function<std::unique_ptr<G2>()> Make2(A... a) {
  return [=] { return std::make_unique<G>(a...); };
}

std::vector<Case2> Cases2() {
  std::mt19937_64 rng(11);
  const auto u = reference::RandomUnitary(4, rng);
  // The third value sets exact; only CX, CY, CZ and SWAP are compared bit for bit.
  return {
      {"CX", Make2<C<GateCX>>(), true},
      {"CY", Make2<C<GateCY>>(), true},
      {"CZ", Make2<C<GateCZ>>(), true},
      {"CH", Make2<C<GateCH>>()},
      {"CP", Make2<C<GateCP>>(0.7)},
      {"CS", Make2<C<GateCS>>()},
      {"CT", Make2<C<GateCT>>()},
      {"CRX", Make2<C<GateCRX>>(1.9)},
      {"CRY", Make2<C<GateCRY>>(-0.8)},
      {"CRZ", Make2<C<GateCRZ>>(0.35)},
      {"CR", Make2<C<GateCR>>(1.1, -0.3)},
      {"CU", Make2<C<GateCU>>(0.4, 1.2, -2.0, 0.6)},
      {"CU3", Make2<C<GateCU3>>(0.4, 1.2, -2.0)},
      {"CU2", Make2<C<GateCU2>>(1.2, -2.0)},
      {"SWAP", Make2<C<GateSWAP>>(), true},
      {"RXX", Make2<C<GateRXX>>(0.75)},
      {"RYY", Make2<C<GateRYY>>(-1.4)},
      {"RZZ", Make2<C<GateRZZ>>(2.2)},
      {"RZX", Make2<C<GateRZX>>(0.5)},
      {"XXplusYY", Make2<C<GateXXplusYY>>(1.3, 0.4)},
      {"Matrix", [u] { return std::make_unique<G2>(std::span<const cplx, 16>(u.data(), 16)); }},
  };
}

class SingleQubitApplication : public ::testing::TestWithParam<Case1> {
 protected:
  // Each test instance gets its own generator at a fixed seed, so every parameter sees the same
  // random sequence.
  std::mt19937_64 rng_{20261213};
};

TEST_P(SingleQubitApplication, ApplyInverseAndPowerOnEveryPosition) {
  const Case1& cs = GetParam();
  auto g = cs.make();
  const auto m = Rows(g->Matrix());
  for (std::size_t n = 1; n <= kMaxQubits; ++n)
    for (std::size_t t = 0; t < n; ++t) {
      SCOPED_TRACE("n=" + std::to_string(n) + " t=" + std::to_string(t));
      const auto s = reference::RandomState(n, rng_);
      SV sv;
      Load(sv, s);
      AP p(sv, t, t);

      auto want = s;
      reference::Apply1(want, m, t);
      g->Apply(p);
      EXPECT_TRUE(Same(Read(sv), want, cs.exact));

      Load(sv, s);
      want = s;
      reference::Apply1(want, Adjoint(m), t);
      g->Inverse(p);
      EXPECT_TRUE(Same(Read(sv), want, cs.exact));

      // A fractional and an integer power are both tried. For gates without has_power, want stays
      // equal to s, so their Power must leave the state unchanged; the comparison always uses the
      // tolerance.
      for (double power : {0.37, 2.0}) {
        Load(sv, s);
        want = s;
        if (cs.has_power) reference::Apply1(want, Rows(g->GetPower(power)->Matrix()), t);
        g->Power(p, power);
        EXPECT_TRUE(Same(Read(sv), want, false)) << "power " << power;
      }
    }
}

TEST_P(SingleQubitApplication, ControlUnderZeroToThreeControls) {
  const Case1& cs = GetParam();
  auto g = cs.make();
  const auto m = Rows(g->Matrix());
  const bool is_id = cs.name == "ID";  // its Control does nothing by definition
  for (std::size_t n = 1; n <= kMaxQubits; ++n)
    for (std::size_t t = 0; t < n; ++t)
      for (const auto& ctl : ControlSets(Others(n, {t}))) {
        SCOPED_TRACE("n=" + std::to_string(n) + " t=" + std::to_string(t) +
                     " controls=" + ::testing::PrintToString(ctl));
        const auto s = reference::RandomState(n, rng_);
        SV sv;
        Load(sv, s);
        // With one control the caller hands (control, target) in the record.
        AP p(sv, ctl.size() == 1 ? ctl[0] : t, t);
        auto want = s;
        // For ID the expected state stays the input.
        if (!is_id) reference::Apply1(want, m, t, ctl);
        g->Control(p, QubitList(ctl, {t}));
        EXPECT_TRUE(Same(Read(sv), want, cs.exact));
      }
}

TEST_P(SingleQubitApplication, ParallelMatchesOneTargetAfterAnother) {
  const Case1& cs = GetParam();
  auto g = cs.make();
  const auto m = Rows(g->Matrix());
  const bool is_id = cs.name == "ID";
  for (std::size_t n = 1; n <= kMaxQubits; ++n)
    for (const auto& targets : TargetLists(n)) {
      SCOPED_TRACE("n=" + std::to_string(n) + " targets=" + ::testing::PrintToString(targets));
      const auto s = reference::RandomState(n, rng_);
      SV sv;
      Load(sv, s);
      // The qubits given to the record are placeholders; Parallel takes its qubits from targets.
      AP p(sv, 0, 0);
      auto want = s;
      if (!is_id)
        for (std::size_t t : targets) reference::Apply1(want, m, t);
      g->Parallel(p, targets);
      EXPECT_TRUE(Same(Read(sv), want, cs.exact));
      if (!is_id) {
        // Parallel is expected to leave target_ at the last list entry; this is not checked for
        // ID.
        EXPECT_EQ(p.target_, targets.back());
      }
    }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, SingleQubitApplication, ::testing::ValuesIn(Cases1()),
                         [](const auto& info) { return info.param.name; });

class TwoQubitApplication : public ::testing::TestWithParam<Case2> {
 protected:
  std::mt19937_64 rng_{1213};
};

TEST_P(TwoQubitApplication, ApplyAndInverseOnEveryOrderedPair) {
  const Case2& cs = GetParam();
  auto g = cs.make();
  const auto m = Rows(g->Matrix());
  for (std::size_t n = 2; n <= kMaxQubits; ++n)
    for (std::size_t q0 = 0; q0 < n; ++q0)
      for (std::size_t q1 = 0; q1 < n; ++q1) {
        if (q0 == q1) continue;
        SCOPED_TRACE("n=" + std::to_string(n) + " pair=(" + std::to_string(q0) + "," + std::to_string(q1) + ")");
        const auto s = reference::RandomState(n, rng_);
        SV sv;
        Load(sv, s);
        AP p(sv, q0, q1);
        auto want = s;
        reference::Apply2(want, m, q0, q1);
        g->Apply(p);
        EXPECT_TRUE(Same(Read(sv), want, cs.exact));

        Load(sv, s);
        want = s;
        reference::Apply2(want, Adjoint(m), q0, q1);
        g->Inverse(p);
        EXPECT_TRUE(Same(Read(sv), want, cs.exact));

        // Two-qubit gates have no power of their own.
        Load(sv, s);
        g->Power(p, 0.5);
        // Every two-qubit class must leave the state bit-identical under Power.
        EXPECT_TRUE(Same(Read(sv), s, true));
      }
}

TEST_P(TwoQubitApplication, ControlUnderZeroToThreeControls) {
  const Case2& cs = GetParam();
  auto g = cs.make();
  const auto m = Rows(g->Matrix());
  for (std::size_t n = 2; n <= kMaxQubits; ++n)
    for (std::size_t q0 = 0; q0 < n; ++q0)
      for (std::size_t q1 = 0; q1 < n; ++q1) {
        if (q0 == q1) continue;
        // Controls come from qubits outside the pair; at n = 7 the pool has 5 qubits, giving 1 + 5
        // + 10 + 10 = 26 sets.
        for (const auto& ctl : ControlSets(Others(n, {q0, q1}))) {
          SCOPED_TRACE("n=" + std::to_string(n) + " pair=(" + std::to_string(q0) + "," + std::to_string(q1) +
                       ") controls=" + ::testing::PrintToString(ctl));
          const auto s = reference::RandomState(n, rng_);
          SV sv;
          Load(sv, s);
          AP p(sv, q0, q1);
          auto want = s;
          reference::Apply2(want, m, q0, q1, ctl);
          g->Control(p, QubitList(ctl, {q0, q1}));
          EXPECT_TRUE(Same(Read(sv), want, cs.exact));
        }
      }
}

TEST_P(TwoQubitApplication, ParallelTakesConsecutivePairs) {
  const Case2& cs = GetParam();
  auto g = cs.make();
  const auto m = Rows(g->Matrix());
  for (std::size_t n = 2; n <= kMaxQubits; ++n) {
    // Lists are taken two at a time as pairs, in order; {n-1, 2, 0, 3, 1, 4} gives (n-1, 2), (0,
    // 3), (1, 4). The reference loop skips any unpaired last entry.
    std::vector<std::vector<std::size_t>> lists{{0, 1}, {n - 1, 0}};
    if (n >= 4) lists.push_back({0, 1, 2, 3});
    if (n >= 5) lists.push_back({n - 1, 2, 0, 3, 1, 4});
    for (const auto& targets : lists) {
      SCOPED_TRACE("n=" + std::to_string(n) + " targets=" + ::testing::PrintToString(targets));
      const auto s = reference::RandomState(n, rng_);
      SV sv;
      Load(sv, s);
      AP p(sv, 0, 0);
      auto want = s;
      for (std::size_t i = 0; i + 1 < targets.size(); i += 2) reference::Apply2(want, m, targets[i], targets[i + 1]);
      g->Parallel(p, targets);
      EXPECT_TRUE(Same(Read(sv), want, cs.exact));
      // After Parallel the record holds the last pair: target_ its first entry, control_ its
      // second.
      EXPECT_EQ(p.target_, targets[targets.size() - 2]);
      EXPECT_EQ(p.control_, targets.back());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, TwoQubitApplication, ::testing::ValuesIn(Cases2()),
                         [](const auto& info) { return info.param.name; });

// Y's one-pass version must reproduce Y applied target by target exactly,
// including the order in which real and imaginary parts are negated.
TEST(ParallelY, EqualsRepeatedYBitForBit) {
  std::mt19937_64 rng(99);
  C<GateY> y;
  for (std::size_t n = 1; n <= kMaxQubits; ++n)
    for (const auto& targets : TargetLists(n)) {
      const auto s = reference::RandomState(n, rng);
      SV one, many;
      Load(one, s);
      Load(many, s);
      AP p1(one, 0, 0), p2(many, 0, 0);
      y.Parallel(p1, targets);
      // The reference path moves target_ before each Apply; because the comparison is exact, any
      // change in operation order inside Parallel that alters rounding fails the test.
      for (std::size_t t : targets) {
        p2.target_ = t;
        y.Apply(p2);
      }
      EXPECT_TRUE(Same(Read(one), Read(many), true)) << "n=" << n;
    }
}

}  // namespace
