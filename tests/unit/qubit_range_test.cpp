// The CPU engine's parity and measurement paths at qubit positions past the
// state and past the word (63, 64 and beyond): refused before any shift, the
// state left as it was. And states holding a NaN or an infinity: refused
// before a probability is read from them.
#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "impl/state/CpuParityExpectation.h"
#include "impl/state/StateVector.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using orbitra::Xoshiro256Rng;
using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;
using cplx = std::complex<double>;

std::vector<cplx> Read(const SV& sv) {
  std::vector<cplx> out(sv.dim_);
  sv.ExportAmplitudes(out.data());
  return out;
}

// 2 is the first position past a two-qubit state. 63, 64 and 65 sit around the word width, and the
// largest size_t is the extreme.
const std::size_t kPast[] = {2, 63, 64, 65, 127, 1000, std::numeric_limits<std::size_t>::max()};

TEST(QubitRange, ParityIsRefusedForEveryQubitPastTheState) {
  SV sv;
  // The amplitudes sit at indices 0 and 2, so the expectation of Z on qubit 1 is 0.36 - 0.64 =
  // -0.28.
  const std::vector<cplx> state = {0.6, 0, cplx(0, 0.8), 0};  // qubit 1 set with probability 0.64
  sv.ImportAmplitudes(2, state.data());
  EXPECT_NEAR(orbitra::ParityExpectation(sv, {1}), 0.36 - 0.64, 1e-15);
  for (std::size_t q : kPast) {
    // Z64 once read as Z0 (1 << 64 wraps on x86): a plausible, wrong value.
    for (const std::vector<std::size_t>& qubits : {std::vector<std::size_t>{q}, std::vector<std::size_t>{1, q}}) {
      // Both {q} and {1, q} must fail: a valid qubit listed first does not let the bad one
      // through, and the message names q.
      try {
        orbitra::ParityExpectation(sv, qubits);
        ADD_FAILURE() << q << ": no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ParityExpectation: qubit " + std::to_string(q) + " is not in the state of 2 qubits");
      }
    }
  }
  // None of the refused calls may have changed an amplitude.
  EXPECT_EQ(Read(sv), state);
}

TEST(QubitRange, MeasureResetAndSampleRefuseEveryQubitPastTheState) {
  SV sv;
  const std::vector<cplx> state = {0.6, 0, 0, 0.8};
  sv.ImportAmplitudes(2, state.data());
  // The classical bits are preset so the test can confirm a refused Measure writes none of them.
  sv.classical_bits_ = {true, false};
  Xoshiro256Rng rng(3);
  for (std::size_t q : kPast) {
    // Measure takes long qubit indices. Positions above long's maximum are clamped to that
    // maximum, which is still past the state.
    const long as_long = q > static_cast<std::size_t>(std::numeric_limits<long>::max())
                             ? std::numeric_limits<long>::max()
                             : static_cast<long>(q);
    EXPECT_THROW(sv.Measure({as_long}, {0}, &rng), std::out_of_range) << q;
    EXPECT_THROW(sv.Measure({0, as_long}, {0, 1}, &rng), std::out_of_range) << q;
    EXPECT_THROW(sv.Reset(q, &rng), std::out_of_range) << q;
    // The valid qubit 0 comes first here as well.
    EXPECT_THROW(sv.Sample({0, q}, &rng, 10), std::out_of_range) << q;
    EXPECT_EQ(Read(sv), state) << q;
    EXPECT_EQ(sv.classical_bits_, (std::vector<bool>{true, false})) << q;
  }
}

TEST(QubitRange, StatesHoldingNonFiniteAmplitudesAreNotRead) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<cplx> state;
  } states[] = {
      {"NaN", {cplx(nan, 0), 0, 0, 1}},
      {"infinity", {0, cplx(0, -inf), 0, 1}},
      {"squares past the range", {1e200, 1e200, 0, 0}},
  };
  for (const auto& c : states) {
    SV sv;
    sv.ImportAmplitudes(2, c.state.data());
    Xoshiro256Rng rng(5);
    // Each operation's message is its own name followed by this tail.
    const std::string tail = ": the state holds amplitudes that are not finite numbers (NaN or infinity)";
    const struct {
      const char* op;
      std::function<void()> call;
    } ops[] = {
        {"Sample",
         [&] {
           sv.Sample({0, 1}, &rng, 100);
         }},
        {"Measure", [&] { sv.Measure({0}, {0}, &rng); }},
        {"Reset", [&] { sv.Reset(1, &rng); }},
        {"ParityExpectation", [&] { orbitra::ParityExpectation(sv, {0}); }},
    };
    for (const auto& op : ops) {
      try {
        op.call();
        ADD_FAILURE() << c.name << ", " << op.op << ": no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), op.op + tail) << c.name;
      }
    }
    // A refused Sample leaves no samples recorded.
    EXPECT_TRUE(sv.samples_.empty()) << c.name;
  }
}

}  // namespace
