// Checks the device emulation against the dense reference, so the GPU tests
// that run on it rest on something proven.

#include <custatevec.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "VornEmu.h"
#include "reference/DenseReference.h"

namespace {

using reference::cplx;
using reference::State;

// Largest amplitude difference accepted between the emulated result and the reference state. Both
// sides compute in double precision on the same start state, so matching results differ only by
// rounding.
constexpr double kTol = 1e-12;
// Upper 1e-9 point of the standard normal: the false-alarm rate of every
// statistical check here.
constexpr double kZ = 5.9978;

// Chi-square critical value at the rate above (Wilson-Hilferty).
double ChiSquareCritical(int df) {
  // Wilson-Hilferty: with k = 2/(9 df), the critical value is df · (1 - k + z·sqrt(k))^3. For df =
  // 3, k ≈ 0.0741 and the bracket is ≈ 0.9259 + 5.9978 · 0.2722 ≈ 2.558, so the value is 3 ·
  // 2.558^3 ≈ 50.2. df must be positive, since zero divides by zero.
  const double k = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - k + kZ * std::sqrt(k), 3.0);
}

// Pearson's statistic is the sum over outcomes of (observed - expected)^2 / expected, with
// expected = n · probs[i]. counts must have at least probs.size() entries, indexed the same way as
// probs.
double ChiSquare(const std::vector<double>& counts, const std::vector<double>& probs, double n) {
  double chi = 0;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    const double e = n * probs[i];
    // An outcome with zero probability has no expected count and would divide by zero, so it is
    // skipped. Counts that land there then add nothing rather than failing the check.
    if (e > 0) chi += (counts[i] - e) * (counts[i] - e) / e;
  }
  return chi;
}

// Pauli matrices in the row-by-row order the reference reads. Stored passes row-layout matrices to
// the library unchanged while the reference applies the same array. kZm is named so as not to
// clash with kZ above.
const reference::Mat2 kX = {0, 1, 1, 0};
const reference::Mat2 kY = {0, cplx(0, -1), cplx(0, 1), 0};
const reference::Mat2 kZm = {1, 0, 0, -1};

// Transpose of a d×d matrix held row by row: entry (r, c) moves to (c, r). Reading the transposed
// array column by column gives back the original rows, which is how Stored hands a matrix to the
// column layout.
std::vector<cplx> Transpose(const std::vector<cplx>& m, std::size_t d) {
  std::vector<cplx> t(d * d);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c) t[c * d + r] = m[r * d + c];
  return t;
}

// Conjugate transpose. The reference applies this whenever the library call is asked for the
// adjoint of the same stored matrix.
std::vector<cplx> Adjoint(const std::vector<cplx>& m, std::size_t d) {
  std::vector<cplx> t = Transpose(m, d);
  for (auto& x : t) x = std::conj(x);
  return t;
}

// Kronecker product a (x) b, a on the more significant bits.
std::vector<cplx> Kron(const std::vector<cplx>& a, std::size_t da, const std::vector<cplx>& b, std::size_t db) {
  // Entry (r, c) of the product is a(r / db, c / db) · b(r % db, c % db). The index of b varies
  // fastest, so b acts on the less significant bits. With da = db = 2, entry (3, 1) is a(1, 0) ·
  // b(1, 1).
  const std::size_t d = da * db;
  std::vector<cplx> k(d * d);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t c = 0; c < d; ++c) k[r * d + c] = a[(r / db) * da + c / db] * b[(r % db) * db + c % db];
  return k;
}

// Returns every subset of items, one per bit mask from 0 to 2^size - 1, in that order; bit i of
// the mask includes items[i]. For {1, 3} this gives {}, {1}, {3}, {1, 3}. The empty subset comes
// first, so uncontrolled gates are covered too. The shift needs fewer than 32 items.
std::vector<std::vector<int>> Subsets(const std::vector<int>& items) {
  std::vector<std::vector<int>> out;
  for (unsigned mask = 0; mask < (1u << items.size()); ++mask) {
    std::vector<int> s;
    for (std::size_t i = 0; i < items.size(); ++i)
      if ((mask >> i) & 1u) s.push_back(items[i]);
    out.push_back(s);
  }
  return out;
}

// Returns the qubits 0..n-1 not in taken, in ascending order: n = 4 and taken {1} give {0, 2, 3}.
// Duplicates in taken change nothing.
std::vector<int> Others(int n, const std::vector<int>& taken) {
  std::vector<int> out;
  for (int q = 0; q < n; ++q)
    if (std::find(taken.begin(), taken.end(), q) == taken.end()) out.push_back(q);
  return out;
}

// Each test gets a freshly reset emulator and its own handle. Buffers recorded in buffers_ are
// freed at the end, after which the emulator must report no live allocations and no live samplers.
// Memory or samplers a test creates outside buffers_ must therefore be released by the test
// itself.
class EmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the handle is created, so limits or armed faults left by an earlier
    // test cannot make creation fail.
    vornemu_reset();
    ASSERT_EQ(custatevecCreate(&handle_), CUSTATEVEC_STATUS_SUCCESS);
  }
  void TearDown() override {
    // Frees come before the counter check, since only then can the live-allocation count reach
    // zero. Each pointer in buffers_ is freed once here, so a test must not also free a buffer it
    // listed there.
    for (void* p : buffers_) EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(custatevecDestroy(handle_), CUSTATEVEC_STATUS_SUCCESS);
    VornEmuCounters c;
    vornemu_counters(&c);
    EXPECT_EQ(c.live_allocations, 0u);
    EXPECT_EQ(c.live_samplers, 0u);
    // Resetting again leaves no fault injection or device settings behind for the next test.
    vornemu_reset();
  }

  // Allocates a device buffer of the state's size, copies the amplitudes in and registers the
  // buffer with TearDown. EXPECT is used rather than ASSERT because ASSERT only works in functions
  // returning void.
  void* Upload(const State& s) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, s.size() * sizeof(cplx)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, s.data(), s.size() * sizeof(cplx), cudaMemcpyHostToDevice), cudaSuccess);
    buffers_.push_back(p);
    return p;
  }
  // Overwrites an existing buffer, which must hold at least s.size() amplitudes. Loops reuse one
  // buffer and call this before each case, so every case starts from the same state.
  void Write(void* sv, const State& s) {
    ASSERT_EQ(cudaMemcpy(sv, s.data(), s.size() * sizeof(cplx), cudaMemcpyHostToDevice), cudaSuccess);
  }
  // Copies dim amplitudes back into a new host state; dim must not exceed the buffer's size.
  State Download(const void* sv, std::size_t dim) {
    State s(dim);
    EXPECT_EQ(cudaMemcpy(s.data(), sv, dim * sizeof(cplx), cudaMemcpyDeviceToHost), cudaSuccess);
    return s;
  }

  // Applies m with a double-precision state, matrix and compute type, and no extra workspace
  // (null, 0). A null control_values takes the library default of controls firing on 1, which is
  // what the gate tests compare against.
  custatevecStatus_t Apply(void* sv, int n, const std::vector<cplx>& m, custatevecMatrixLayout_t layout, int adjoint,
                           const std::vector<int>& targets, const std::vector<int>& controls,
                           const int32_t* control_values = nullptr) {
    return custatevecApplyMatrix(handle_, sv, CUDA_C_64F, n, m.data(), CUDA_C_64F, layout, adjoint, targets.data(),
                                 static_cast<uint32_t>(targets.size()), controls.data(), control_values,
                                 static_cast<uint32_t>(controls.size()), CUSTATEVEC_COMPUTE_64F, nullptr, 0);
  }

  // Created in SetUp and destroyed in TearDown.
  custatevecHandle_t handle_ = nullptr;
  // Device buffers that TearDown frees. Tests that allocate directly may assign the whole list.
  std::vector<void*> buffers_;
  // A fixed seed makes the random states, unitaries and random numbers, and so the statistical
  // checks, the same on every run.
  std::mt19937_64 rng_{20261213};
};

// ---- gate application -------------------------------------------------------

// The matrix as stored for a layout, and the one the reference applies.
struct MatrixCase {
  custatevecMatrixLayout_t layout;
  int adjoint;
};
// The four combinations of layout and adjoint. Every gate test runs each of them with a fresh
// unitary.
constexpr MatrixCase kMatrixCases[] = {
    {CUSTATEVEC_MATRIX_LAYOUT_ROW, 0},
    {CUSTATEVEC_MATRIX_LAYOUT_ROW, 1},
    {CUSTATEVEC_MATRIX_LAYOUT_COL, 0},
    {CUSTATEVEC_MATRIX_LAYOUT_COL, 1},
};

// Returns the array to pass so that the library, reading it in mc.layout, sees m. It is unchanged
// for the row layout and transposed for the column layout. For m = {a, b, c, d} the column layout
// gets {a, c, b, d}; its columns (a, c) and (b, d) rebuild the rows (a, b) and (c, d).
std::vector<cplx> Stored(const std::vector<cplx>& m, std::size_t d, const MatrixCase& mc) {
  return mc.layout == CUSTATEVEC_MATRIX_LAYOUT_ROW ? m : Transpose(m, d);
}

// Covers every target of four qubits, with every subset of the remaining three as controls (eight
// subsets) and all four matrix cases. That gives 4 · 8 · 4 = 128 comparisons, each from the same
// start state.
TEST_F(EmulationTest, OneTargetMatchesReferenceForEveryPlacement) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  for (int t = 0; t < n; ++t) {
    for (const auto& controls : Subsets(Others(n, {t}))) {
      for (const MatrixCase& mc : kMatrixCases) {
        // A new unitary is drawn for each case, so the cases also differ in matrix.
        const auto m = reference::RandomUnitary(2, rng_);
        State want = start;
        // When the library is asked for the adjoint, the reference gets the conjugate transpose of
        // the same m.
        reference::Apply1(want, mc.adjoint ? Adjoint(m, 2) : m, t,
                          std::vector<std::size_t>(controls.begin(), controls.end()));
        // Restores the start state on the device, since the previous case's result is still there.
        Write(sv, start);
        ASSERT_EQ(Apply(sv, n, Stored(m, 2, mc), mc.layout, mc.adjoint, {t}, controls), CUSTATEVEC_STATUS_SUCCESS);
        EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol)
            << "target " << t << " controls " << controls.size() << " layout " << mc.layout << " adj " << mc.adjoint;
      }
    }
  }
}

// targets[0] is the least significant bit of the matrix index: the
// reference's Apply2(m, q0, q1) reads q0 as the most significant.
TEST_F(EmulationTest, TwoTargetsMatchReferenceForEveryPlacement) {
  // Covers every ordered pair of distinct targets among five qubits (20 pairs), each with every
  // subset of the other three as controls (8) and all four matrix cases: 640 comparisons. Running
  // both (a, b) and (b, a) checks which target carries which matrix bit.
  constexpr int n = 5;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      if (a == b) continue;
      for (const auto& controls : Subsets(Others(n, {a, b}))) {
        for (const MatrixCase& mc : kMatrixCases) {
          const auto m = reference::RandomUnitary(4, rng_);
          State want = start;
          // Targets {a, b} make a the least significant matrix bit. The reference's first qubit is
          // the most significant, so it gets b and then a.
          reference::Apply2(want, mc.adjoint ? Adjoint(m, 4) : m, b, a,
                            std::vector<std::size_t>(controls.begin(), controls.end()));
          Write(sv, start);
          ASSERT_EQ(Apply(sv, n, Stored(m, 4, mc), mc.layout, mc.adjoint, {a, b}, controls), CUSTATEVEC_STATUS_SUCCESS);
          EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol)
              << "targets " << a << "," << b << " controls " << controls.size();
        }
      }
    }
  }
}

// A product matrix T2 (x) T1 (x) T0 on targets {t0, t1, t2} is T0 on t0, T1
// on t1 and T2 on t2: checks the index mapping beyond two targets.
TEST_F(EmulationTest, ThreeTargetProductMatchesSeparateApplications) {
  constexpr int n = 5;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  // Target lists are unsorted, so a mapping that quietly sorted the targets would fail.
  const std::vector<std::vector<int>> placements = {{0, 1, 2}, {4, 0, 2}, {3, 4, 1}, {2, 0, 4}};
  for (const auto& t : placements) {
    const auto m0 = reference::RandomUnitary(2, rng_), m1 = reference::RandomUnitary(2, rng_),
               m2 = reference::RandomUnitary(2, rng_);
    // Builds m2 ⊗ m1 ⊗ m0 by the Kron convention above. m0 lands on the least significant matrix
    // bit, which belongs to t[0], and m2 on the most significant, which belongs to t[2].
    const auto m = Kron(m2, 2, Kron(m1, 2, m0, 2), 4);
    // Takes the lowest qubit outside the targets: {0, 1, 2} gives 3, {4, 0, 2} gives 1, {3, 4, 1}
    // gives 0 and {2, 0, 4} gives 1.
    const std::vector<int> controls = {Others(n, t)[0]};
    const std::vector<std::size_t> ref_controls(controls.begin(), controls.end());
    State want = start;
    // Controlled gates on disjoint targets that share one control multiply to the controlled
    // product. Three separate controlled applications therefore equal one controlled product, in
    // any order.
    reference::Apply1(want, m0, t[0], ref_controls);
    reference::Apply1(want, m1, t[1], ref_controls);
    reference::Apply1(want, m2, t[2], ref_controls);
    Write(sv, start);
    ASSERT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, t, controls), CUSTATEVEC_STATUS_SUCCESS);
    EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol);
  }
}

// A control with bit value 0 acts as X, control on 1, X.
TEST_F(EmulationTest, ControlBitValuesSelectTheControllingPattern) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  // Controls are given in unsorted order, so values[k] must be matched to controls[k], not to the
  // k-th lowest qubit.
  const std::vector<int> controls = {3, 0, 1};
  for (unsigned pattern = 0; pattern < 8; ++pattern) {
    // Bit k of pattern becomes the value for controls[k]. Pattern 5 (binary 101) gives {1, 0, 1},
    // so the gate acts where qubit 3 is 1, qubit 0 is 0 and qubit 1 is 1.
    const int32_t values[3] = {int32_t(pattern & 1u), int32_t((pattern >> 1) & 1u), int32_t((pattern >> 2) & 1u)};
    const auto m = reference::RandomUnitary(2, rng_);
    State want = start;
    // Each control that must read 0 is flipped before and after an ordinary control-on-1 gate.
    // This moves the firing value on that qubit from 1 to 0 and leaves the rest of the state as it
    // was.
    for (int k = 0; k < 3; ++k)
      if (values[k] == 0) reference::Apply1(want, kX, controls[k]);
    reference::Apply1(want, m, 2, {3, 0, 1});
    for (int k = 0; k < 3; ++k)
      if (values[k] == 0) reference::Apply1(want, kX, controls[k]);
    Write(sv, start);
    ASSERT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {2}, controls, values), CUSTATEVEC_STATUS_SUCCESS);
    EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol) << "pattern " << pattern;
  }
}

TEST_F(EmulationTest, InitializesEveryDocumentedState) {
  constexpr int n = 3;
  // One zeroed buffer is reused for all four types.
  void* sv = Upload(State(8));
  // h, u and w are the amplitudes of GHZ (two terms), the uniform state (eight terms) and W (three
  // terms).
  const double h = 1 / std::sqrt(2.0), u = 1 / std::sqrt(8.0), w = 1 / std::sqrt(3.0);
  // W puts 1/√3 on the three indices with one bit set (1, 2 and 4); GHZ puts 1/√2 on 000 and 111.
  // All types run on the same buffer in turn. A type that wrote only its nonzero amplitudes would
  // leave the previous type's values behind and fail.
  const std::map<custatevecStateVectorType_t, State> cases = {
      {CUSTATEVEC_STATE_VECTOR_TYPE_ZERO, {1, 0, 0, 0, 0, 0, 0, 0}},
      {CUSTATEVEC_STATE_VECTOR_TYPE_UNIFORM, {u, u, u, u, u, u, u, u}},
      {CUSTATEVEC_STATE_VECTOR_TYPE_GHZ, {h, 0, 0, 0, 0, 0, 0, h}},
      {CUSTATEVEC_STATE_VECTOR_TYPE_W, {0, w, w, 0, w, 0, 0, 0}},
  };
  for (const auto& [type, want] : cases) {
    ASSERT_EQ(custatevecInitializeStateVector(handle_, sv, CUDA_C_64F, n, type), CUSTATEVEC_STATUS_SUCCESS);
    EXPECT_LT(reference::MaxDiff(Download(sv, 8), want), kTol) << type;
  }
  // Type value 4 must be refused with INVALID_VALUE.
  EXPECT_EQ(custatevecInitializeStateVector(handle_, sv, CUDA_C_64F, n, custatevecStateVectorType_t(4)),
            CUSTATEVEC_STATUS_INVALID_VALUE);
}

// ---- what the library rejects -------------------------------------------------

TEST_F(EmulationTest, RejectsWhatTheLibraryRejectsAndLeavesTheStateAlone) {
  // Every case below is a call the library must reject. After each one, the device state must
  // still equal start exactly.
  constexpr int n = 3;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  const auto m2 = reference::RandomUnitary(2, rng_);
  const auto m4 = reference::RandomUnitary(4, rng_);
  // Control bit values other than 0 and 1 must be refused; this one is 2.
  const int32_t bad_value[1] = {2};
  struct Case {
    const char* what;
    std::function<custatevecStatus_t()> call;
    custatevecStatus_t want;
  };
  // Each case changes one or two arguments away from these defaults. A null handle or null state
  // means the fixture's handle and the uploaded state. The layout is taken as an int so that the
  // bad-layout case can send 2.
  const auto apply = [&](const void* m, std::vector<int> t, std::vector<int> c, cudaDataType_t sv_type = CUDA_C_64F,
                         int layout = 1, custatevecComputeType_t compute = CUSTATEVEC_COMPUTE_64F,
                         custatevecHandle_t h = nullptr, void* state = nullptr, const int32_t* values = nullptr) {
    return custatevecApplyMatrix(h != nullptr ? h : handle_, state != nullptr ? state : sv, sv_type, n, m, CUDA_C_64F,
                                 custatevecMatrixLayout_t(layout), 0, t.data(), uint32_t(t.size()), c.data(), values,
                                 uint32_t(c.size()), compute, nullptr, 0);
  };
  const Case cases[] = {
      {"duplicate targets",
       [&] {
         // Two targets need a 4×4 matrix, so m4 is passed and the repeated target is the only
         // thing wrong.
         return apply(m4.data(), {1, 1}, {});
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"target is a control", [&] { return apply(m2.data(), {1}, {1}); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"duplicate controls",
       [&] {
         return apply(m2.data(), {0}, {2, 2});
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"target out of range", [&] { return apply(m2.data(), {n}, {}); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"negative target", [&] { return apply(m2.data(), {-1}, {}); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"control out of range", [&] { return apply(m2.data(), {0}, {n}); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"no target", [&] { return apply(m2.data(), {}, {}); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"null matrix", [&] { return apply(nullptr, {0}, {}); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"bad layout", [&] { return apply(m2.data(), {0}, {}, CUDA_C_64F, 2); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"bad state type", [&] { return apply(m2.data(), {0}, {}, CUDA_R_64F); }, CUSTATEVEC_STATUS_INVALID_VALUE},
      {"bad compute type", [&] { return apply(m2.data(), {0}, {}, CUDA_C_64F, 1, CUSTATEVEC_COMPUTE_32F); },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"control bit value 2",
       [&] { return apply(m2.data(), {0}, {1}, CUDA_C_64F, 1, CUSTATEVEC_COMPUTE_64F, nullptr, nullptr, bad_value); },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"null state",
       [&] {
         return custatevecInitializeStateVector(handle_, nullptr, CUDA_C_64F, n, CUSTATEVEC_STATE_VECTOR_TYPE_ZERO);
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"null handle",
       [&] { return custatevecInitializeStateVector(nullptr, sv, CUDA_C_64F, n, CUSTATEVEC_STATE_VECTOR_TYPE_ZERO); },
       CUSTATEVEC_STATUS_NOT_INITIALIZED},
      {"measure: random number 1",
       [&] {
         // A random number of exactly 1.0 must be refused. Values inside the interval, such as
         // 0.5, pass in the other tests.
         int32_t out[1], bits[1] = {0};
         return custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, bits, 1, 1.0,
                                       CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO);
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"measure: no bits",
       [&] {
         int32_t out[1];
         // Zero bits with a null list must be refused rather than give an empty outcome.
         return custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, nullptr, 0, 0.5,
                                       CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO);
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"measure: duplicate bits",
       [&] {
         int32_t out[2], bits[2] = {1, 1};
         return custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, bits, 2, 0.5,
                                       CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO);
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"measure: reserved collapse",
       [&] {
         int32_t out[1], bits[1] = {0};
         // Batch measurement must refuse CUSTATEVEC_COLLAPSE_RESET.
         return custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, bits, 1, 0.5, CUSTATEVEC_COLLAPSE_RESET);
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
      {"pauli: duplicate bits",
       [&] {
         // The same qubit twice in one Pauli term must be refused, even though Z·Z on one qubit
         // would be the identity.
         const custatevecPauli_t p[2] = {CUSTATEVEC_PAULI_Z, CUSTATEVEC_PAULI_Z};
         const int32_t bits[2] = {0, 0};
         const custatevecPauli_t* ps[1] = {p};
         const int32_t* bs[1] = {bits};
         const uint32_t ns[1] = {2};
         double e;
         return custatevecComputeExpectationsOnPauliBasis(handle_, sv, CUDA_C_64F, n, &e, ps, 1, bs, ns);
       },
       CUSTATEVEC_STATUS_INVALID_VALUE},
  };
  // The cases run in sequence on one buffer without restoring it. A rejected call that wrote
  // anything would show here, at the first exact comparison after it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(reference::MaxDiff(Download(sv, start.size()), start), 0.0) << c.what;
  }
}

TEST_F(EmulationTest, ErrorTextsAreTheDocumentedOnes) {
  // The texts are compared exactly. An unrecognised status code such as 1000 gets the fallback
  // text.
  EXPECT_STREQ(custatevecGetErrorString(CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE),
               "Workspace on device is too small to execute");
  EXPECT_STREQ(custatevecGetErrorString(custatevecStatus_t(1000)), "unrecognized error code");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(cudaGetErrorName(cudaErrorMemoryAllocation), "cudaErrorMemoryAllocation");
}

// ---- measurement and sampling -------------------------------------------------

// Probabilities of the outcomes of `bits` (outcome bit k = bit bits[k]).
std::vector<double> Marginal(const State& s, const std::vector<int>& bits) {
  // Outcome bit k takes qubit bits[k] of each basis index, and every index adds its probability to
  // its outcome. With bits {2, 0}, index 5 (binary 101) has qubit 2 = 1 and qubit 0 = 1, so it
  // adds to outcome 3.
  std::vector<double> p(std::size_t{1} << bits.size(), 0.0);
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t m = 0;
    for (std::size_t k = 0; k < bits.size(); ++k) m |= ((i >> bits[k]) & 1u) << k;
    p[m] += std::norm(s[i]);
  }
  return p;
}

// For each of the four outcomes of qubits 2 and 0, a random number from the middle of that
// outcome's stretch must return that outcome and collapse onto it.
TEST_F(EmulationTest, BatchMeasurePicksByCumulativeProbabilityAndCollapses) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  // Reported in the order {2, 0}; cumulated in the order of the state index,
  // over outcome v with bit 0 = qubit 0 and bit 1 = qubit 2.
  const std::vector<int> bits = {2, 0};
  const std::vector<double> p = Marginal(start, {0, 2});
  double below = 0;
  for (std::size_t v = 0; v < p.size(); ++v) {
    // A number inside outcome v's stretch of the cumulative distribution.
    const double u = below + p[v] / 2;
    // below holds the probability of all earlier outcomes, so v's stretch is [below, below +
    // p[v]). u is the midpoint of that stretch, away from both edges where rounding could tip the
    // choice.
    below += p[v];
    Write(sv, start);
    int32_t out[2] = {-1, -1};
    ASSERT_EQ(custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, bits.data(), 2, u,
                                     CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO),
              CUSTATEVEC_STATUS_SUCCESS);
    // out follows the reported order: out[0] is qubit 2 (bit 1 of v) and out[1] is qubit 0 (bit 0
    // of v). For v = 2, qubit 2 reads 1 and qubit 0 reads 0.
    EXPECT_EQ(out[0], int(v >> 1)) << "qubit 2, outcome " << v;
    EXPECT_EQ(out[1], int(v & 1u)) << "qubit 0, outcome " << v;
    State want = start;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // vi packs qubit 0 and qubit 2 of index i the same way v does. Amplitudes of the chosen
      // outcome are divided by √p[v] and all others zeroed, which is what NORMALIZE_AND_ZERO must
      // produce.
      const std::size_t vi = (i & 1u) | (((i >> 2) & 1u) << 1);
      want[i] = vi == v ? want[i] / std::sqrt(p[v]) : cplx(0, 0);
    }
    EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol) << "outcome " << v;
  }
  // Without collapse the state stays as it was.
  Write(sv, start);
  int32_t out[2];
  ASSERT_EQ(custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, bits.data(), 2, 0.3, CUSTATEVEC_COLLAPSE_NONE),
            CUSTATEVEC_STATUS_SUCCESS);
  // The check uses exact equality: without collapse, no amplitude may change, not even by
  // rounding.
  EXPECT_EQ(reference::MaxDiff(Download(sv, start.size()), start), 0.0);
}

// NVIDIA's documented batch-measure example: amplitudes 0, 0.1i, 0.1+0.1i,
// 0.1+0.2i, 0.2+0.2i, 0.3+0.3i, 0.3+0.4i, 0.4+0.5i; ordering {2, 1, 0} and
// random number 0.5 give {1, 1, 0}, and the state collapses onto index 6.
TEST_F(EmulationTest, BatchMeasureGivesTheDocumentedExample) {
  // The probabilities are 0, 0.01, 0.02, 0.05, 0.08, 0.18, 0.25 and 0.41. Their running sums 0.34
  // and 0.59 bracket 0.5, so index 6 (binary 110) is chosen. Reading qubits 2, 1, 0 of it gives
  // {1, 1, 0}.
  const State start = {cplx(0, 0),     cplx(0, 0.1),   cplx(0.1, 0.1), cplx(0.1, 0.2),
                       cplx(0.2, 0.2), cplx(0.3, 0.3), cplx(0.3, 0.4), cplx(0.4, 0.5)};
  void* sv = Upload(start);
  const int32_t ordering[3] = {2, 1, 0};
  int32_t out[3] = {-1, -1, -1};
  ASSERT_EQ(
      custatevecBatchMeasure(handle_, sv, CUDA_C_64F, 3, out, ordering, 3, 0.5, CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO),
      CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{1, 1, 0}));
  State want(8, cplx(0, 0));
  // The collapse divides index 6's amplitude 0.3 + 0.4i by √0.25 = 0.5, giving 0.6 + 0.8i, and
  // zeroes every other amplitude.
  want[6] = cplx(0.6, 0.8);
  EXPECT_LT(reference::MaxDiff(Download(sv, 8), want), kTol);
}

// Without collapse the state never changes, so 40000 draws all sample one distribution. Their
// counts must pass the chi-square check against the marginal of qubits 1 and 2.
TEST_F(EmulationTest, BatchMeasureOutcomesFollowTheStateStatistically) {
  constexpr int n = 3;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  const std::vector<int> bits = {1, 2};
  const auto p = Marginal(start, bits);
  constexpr int kRuns = 40000;
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<double> counts(4, 0);
  for (int r = 0; r < kRuns; ++r) {
    int32_t out[2];
    ASSERT_EQ(
        custatevecBatchMeasure(handle_, sv, CUDA_C_64F, n, out, bits.data(), 2, uni(rng_), CUSTATEVEC_COLLAPSE_NONE),
        CUSTATEVEC_STATUS_SUCCESS);
    // Packing out[0] into bit 0 and out[1] into bit 1 matches Marginal(start, bits), whose bit k
    // is qubit bits[k].
    ++counts[out[0] | (out[1] << 1)];
  }
  // Four outcomes leave 3 degrees of freedom, with a critical value of about 50.2. A correct
  // emulation fails here only at the 1e-9 rate set by kZ.
  EXPECT_LT(ChiSquare(counts, p, kRuns), ChiSquareCritical(3));
}

struct Sampler {
  custatevecSamplerDescriptor_t s = nullptr;
  void* workspace = nullptr;
};

// Replays on the host the sampler's choice for each random number and requires the same bit
// strings, first in the order of the numbers, then sorted.
TEST_F(EmulationTest, SamplerMapsEachNumberToItsBitStringInTheRequestedOrder) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  // The shot capacity is fixed at creation; asking for more later must be refused.
  constexpr uint32_t kShots = 500;
  custatevecSamplerDescriptor_t sampler;
  size_t ws_size = 0;
  ASSERT_EQ(custatevecSamplerCreate(handle_, sv, CUDA_C_64F, n, &sampler, kShots, &ws_size), CUSTATEVEC_STATUS_SUCCESS);
  void* ws = nullptr;
  // Workspace is allocated only when the sampler asks for some. The test frees it itself, since it
  // is not listed in buffers_.
  if (ws_size > 0) {
    ASSERT_EQ(cudaMalloc(&ws, ws_size), cudaSuccess);
  }
  ASSERT_EQ(custatevecSamplerPreprocess(handle_, sampler, ws, ws_size), CUSTATEVEC_STATUS_SUCCESS);

  std::vector<double> cum(start.size());
  double run = 0;
  // cum[i] is the total probability of indices 0..i; run ends as the total, close to 1.
  for (std::size_t i = 0; i < start.size(); ++i) cum[i] = run += std::norm(start[i]);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<double> r(kShots);
  for (auto& x : r) x = uni(rng_);
  const std::vector<int32_t> ordering = {2, 0, 3};
  std::vector<custatevecIndex_t> got(kShots), sorted(kShots);
  ASSERT_EQ(custatevecSamplerSample(handle_, sampler, got.data(), ordering.data(), 3, r.data(), kShots,
                                    CUSTATEVEC_SAMPLER_OUTPUT_RANDNUM_ORDER),
            CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(custatevecSamplerSample(handle_, sampler, sorted.data(), ordering.data(), 3, r.data(), kShots,
                                    CUSTATEVEC_SAMPLER_OUTPUT_ASCENDING_ORDER),
            CUSTATEVEC_STATUS_SUCCESS);
  std::vector<custatevecIndex_t> want(kShots);
  for (uint32_t k = 0; k < kShots; ++k) {
    // The chosen index is the first whose cumulative sum exceeds r · run. Scaling by run searches
    // against the state's actual total, whatever rounding left in the norm. A number landing
    // exactly on a boundary goes to the next index.
    const std::size_t i = std::upper_bound(cum.begin(), cum.end(), r[k] * run) - cum.begin();
    // Output bit k is qubit ordering[k]: qubit 2 goes to bit 0, qubit 0 to bit 1 and qubit 3 to
    // bit 2. Index 13 (binary 1101) gives 1 | 2 | 4 = 7; index 4 (binary 0100) gives 1.
    want[k] = ((i >> 2) & 1) | (((i >> 0) & 1) << 1) | (((i >> 3) & 1) << 2);
  }
  EXPECT_EQ(got, want);
  // ASCENDING_ORDER must return the same bit strings as RANDNUM_ORDER, only sorted.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);

  custatevecIndex_t one;
  // kShots + 1 exceeds the capacity given at creation, so the call must be refused.
  EXPECT_EQ(custatevecSamplerSample(handle_, sampler, &one, ordering.data(), 3, r.data(), kShots + 1,
                                    CUSTATEVEC_SAMPLER_OUTPUT_RANDNUM_ORDER),
            CUSTATEVEC_STATUS_INVALID_VALUE);
  // A repeated qubit in the ordering must be refused.
  const int32_t dup[2] = {1, 1};
  EXPECT_EQ(
      custatevecSamplerSample(handle_, sampler, &one, dup, 2, r.data(), 1, CUSTATEVEC_SAMPLER_OUTPUT_RANDNUM_ORDER),
      CUSTATEVEC_STATUS_INVALID_VALUE);
  // The sampler is destroyed here; otherwise TearDown's live-sampler check fails.
  EXPECT_EQ(custatevecSamplerDestroy(sampler), CUSTATEVEC_STATUS_SUCCESS);
  if (ws != nullptr) {
    EXPECT_EQ(cudaFree(ws), cudaSuccess);
  }
  // Sampling leaves the state alone.
  EXPECT_EQ(reference::MaxDiff(Download(sv, start.size()), start), 0.0);
}

// With no sampler workspace, 100000 shots over qubits {4, 1, 3} must follow the marginal of those
// qubits.
TEST_F(EmulationTest, SampledFrequenciesFollowTheState) {
  constexpr int n = 5;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  constexpr uint32_t kShots = 100000;
  const std::vector<int32_t> ordering = {4, 1, 3};
  // The second argument sets the workspace size SamplerCreate reports. It is 0 here, so Preprocess
  // runs with none.
  vornemu_set_workspace_sizes(-1, 0);
  custatevecSamplerDescriptor_t sampler;
  // Starting at 1 shows that Create wrote the 0 rather than leaving the value alone.
  size_t ws_size = 1;
  ASSERT_EQ(custatevecSamplerCreate(handle_, sv, CUDA_C_64F, n, &sampler, kShots, &ws_size), CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(ws_size, 0u);
  ASSERT_EQ(custatevecSamplerPreprocess(handle_, sampler, nullptr, 0), CUSTATEVEC_STATUS_SUCCESS);
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  std::vector<double> r(kShots);
  for (auto& x : r) x = uni(rng_);
  std::vector<custatevecIndex_t> shots(kShots);
  ASSERT_EQ(custatevecSamplerSample(handle_, sampler, shots.data(), ordering.data(), 3, r.data(), kShots,
                                    CUSTATEVEC_SAMPLER_OUTPUT_ASCENDING_ORDER),
            CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(custatevecSamplerDestroy(sampler), CUSTATEVEC_STATUS_SUCCESS);
  std::vector<double> counts(8, 0);
  // Each shot is already an outcome index with bit k = qubit ordering[k], the same packing as
  // Marginal(start, {4, 1, 3}). Eight outcomes give 7 degrees of freedom.
  for (auto s : shots) ++counts[s];
  EXPECT_LT(ChiSquare(counts, Marginal(start, {4, 1, 3}), kShots), ChiSquareCritical(7));
}

TEST_F(EmulationTest, SamplerRefusesToSampleBeforePreprocessingOrWithoutWorkspace) {
  void* sv = Upload(reference::RandomState(3, rng_));
  // The sampler now reports needing 512 bytes, and no memory handler is set, so preprocessing
  // without workspace has nowhere to get it.
  vornemu_set_workspace_sizes(-1, 512);
  custatevecSamplerDescriptor_t sampler;
  size_t ws_size = 0;
  ASSERT_EQ(custatevecSamplerCreate(handle_, sv, CUDA_C_64F, 3, &sampler, 4, &ws_size), CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(ws_size, 512u);
  custatevecIndex_t out[4];
  const double r[4] = {0.1, 0.2, 0.3, 0.4};
  const int32_t bits[1] = {0};
  // Sampling before preprocessing is refused with its own status.
  EXPECT_EQ(custatevecSamplerSample(handle_, sampler, out, bits, 1, r, 4, CUSTATEVEC_SAMPLER_OUTPUT_RANDNUM_ORDER),
            CUSTATEVEC_STATUS_SAMPLER_NOT_PREPROCESSED);
  EXPECT_EQ(custatevecSamplerPreprocess(handle_, sampler, nullptr, 0), CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE);
  EXPECT_EQ(custatevecSamplerDestroy(sampler), CUSTATEVEC_STATUS_SUCCESS);
  // A sampler for zero shots is refused. No descriptor is made, so none is left for TearDown to
  // count.
  EXPECT_EQ(custatevecSamplerCreate(handle_, sv, CUDA_C_64F, 3, &sampler, 0, &ws_size),
            CUSTATEVEC_STATUS_INVALID_VALUE);
}

// ---- expectation values -----------------------------------------------------------

TEST_F(EmulationTest, PauliExpectationsMatchReference) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  // Pauli k of a term acts on qubit bits[k], so the two lists must have equal length.
  struct Term {
    std::vector<custatevecPauli_t> paulis;
    std::vector<int32_t> bits;
  };
  const std::vector<Term> terms = {
      {{}, {}},
      {{CUSTATEVEC_PAULI_Z}, {2}},
      {{CUSTATEVEC_PAULI_Z, CUSTATEVEC_PAULI_Z, CUSTATEVEC_PAULI_Z}, {0, 3, 1}},
      {{CUSTATEVEC_PAULI_X, CUSTATEVEC_PAULI_Y}, {1, 3}},
      {{CUSTATEVEC_PAULI_Y, CUSTATEVEC_PAULI_I, CUSTATEVEC_PAULI_Z, CUSTATEVEC_PAULI_X}, {0, 1, 2, 3}},
      {{CUSTATEVEC_PAULI_Y, CUSTATEVEC_PAULI_Y}, {2, 0}},
  };
  // These are parallel arrays of pointers into terms, which must stay alive through the call. The
  // empty term passes a count of 0.
  std::vector<const custatevecPauli_t*> ps;
  std::vector<const int32_t*> bs;
  std::vector<uint32_t> ns;
  for (const Term& t : terms) {
    ps.push_back(t.paulis.data());
    bs.push_back(t.bits.data());
    ns.push_back(uint32_t(t.bits.size()));
  }
  std::vector<double> got(terms.size());
  // All terms go in one call, which writes one real number per term into got.
  ASSERT_EQ(custatevecComputeExpectationsOnPauliBasis(handle_, sv, CUDA_C_64F, n, got.data(), ps.data(),
                                                      uint32_t(terms.size()), bs.data(), ns.data()),
            CUSTATEVEC_STATUS_SUCCESS);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    State p = start;
    for (std::size_t k = 0; k < terms[t].bits.size(); ++k) {
      switch (terms[t].paulis[k]) {
        case CUSTATEVEC_PAULI_X:
          reference::Apply1(p, kX, terms[t].bits[k]);
          break;
        case CUSTATEVEC_PAULI_Y:
          reference::Apply1(p, kY, terms[t].bits[k]);
          break;
        case CUSTATEVEC_PAULI_Z:
          reference::Apply1(p, kZm, terms[t].bits[k]);
          break;
        default:
          break;
      }
    }
    cplx want = 0;
    // want = Σ conj(start[i]) · (P·start)[i]. A Pauli product is Hermitian, so the value is real
    // and only the real part is compared.
    for (std::size_t i = 0; i < p.size(); ++i) want += std::conj(start[i]) * p[i];
    EXPECT_NEAR(got[t], want.real(), kTol) << "term " << t;
  }
}

// Parity measurement, the collapse functions and the probability sums, each
// against the reference state.
TEST_F(EmulationTest, ZBasisMeasurementCollapseAndSumsMatchReference) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  // Parity of qubits 3 and 1; even is the probability that these two qubits agree.
  const int32_t basis[2] = {3, 1};
  double even = 0;
  for (std::size_t i = 0; i < start.size(); ++i)
    if ((((i >> 3) ^ (i >> 1)) & 1u) == 0) even += std::norm(start[i]);
  // keep builds the reference collapse: amplitudes of the given parity are divided by √prob and
  // the others zeroed.
  const auto keep = [&](int parity, double prob) {
    State want = start;
    for (std::size_t i = 0; i < want.size(); ++i)
      want[i] = int(((i >> 3) ^ (i >> 1)) & 1u) == parity ? want[i] / std::sqrt(prob) : cplx(0, 0);
    return want;
  };

  double sums[2] = {-1, -1};
  // sums[0] and sums[1] must be the probabilities of parity 0 and parity 1.
  ASSERT_EQ(custatevecAbs2SumOnZBasis(handle_, sv, CUDA_C_64F, n, &sums[0], &sums[1], basis, 2),
            CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_NEAR(sums[0], even, kTol);
  EXPECT_NEAR(sums[1], 1 - even, kTol);

  for (int parity = 0; parity < 2; ++parity) {
    // Parity 0 occupies [0, even) of the random range and parity 1 occupies [even, 1). u is the
    // midpoint of the wanted one.
    const double u = parity == 0 ? even / 2 : (1 + even) / 2;
    int32_t got = -1;
    Write(sv, start);
    ASSERT_EQ(custatevecMeasureOnZBasis(handle_, sv, CUDA_C_64F, n, &got, basis, 2, u,
                                        CUSTATEVEC_COLLAPSE_NORMALIZE_AND_ZERO),
              CUSTATEVEC_STATUS_SUCCESS);
    EXPECT_EQ(got, parity);
    const State want = keep(parity, parity == 0 ? even : 1 - even);
    EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol);
    Write(sv, start);
    // Collapsing directly, with the parity and its probability as the norm, must give the same
    // state as measuring.
    ASSERT_EQ(custatevecCollapseOnZBasis(handle_, sv, CUDA_C_64F, n, parity, basis, 2, parity == 0 ? even : 1 - even),
              CUSTATEVEC_STATUS_SUCCESS);
    EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol);
  }

  // Marginal of bits {2, 0} where bit 3 reads 1, written to device memory.
  const int32_t order[2] = {2, 0}, mask_bits[1] = {3}, mask_value[1] = {1};
  // Measurement collapsed sv, and the sums below need the start state again.
  Write(sv, start);
  void* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, 4 * sizeof(double)), cudaSuccess);
  buffers_.push_back(out);
  // The mask keeps indices where qubit 3 reads 1. Among those, output bit 0 is qubit 2 and output
  // bit 1 is qubit 0. The sums are not renormalised to the mask, so together they equal the
  // probability that qubit 3 is 1.
  ASSERT_EQ(
      custatevecAbs2SumArray(handle_, sv, CUDA_C_64F, n, static_cast<double*>(out), order, 2, mask_value, mask_bits, 1),
      CUSTATEVEC_STATUS_SUCCESS);
  double got[4];
  ASSERT_EQ(cudaMemcpy(got, out, sizeof(got), cudaMemcpyDeviceToHost), cudaSuccess);
  double want[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < start.size(); ++i)
    if ((i >> 3) & 1u) want[((i >> 2) & 1u) | ((i & 1u) << 1)] += std::norm(start[i]);
  for (int m = 0; m < 4; ++m) EXPECT_NEAR(got[m], want[m], kTol) << m;
  // A mask qubit that also appears in the ordering must be refused.
  const int32_t overlap[1] = {2};
  EXPECT_EQ(custatevecAbs2SumArray(handle_, sv, CUDA_C_64F, n, got, order, 2, mask_value, overlap, 1),
            CUSTATEVEC_STATUS_INVALID_VALUE);

  // Collapse onto bits {2, 0} = (1, 0).
  const int32_t value[2] = {1, 0};
  // p is the probability that qubit 2 = 1 and qubit 0 = 0; it is the norm the collapse divides by.
  double p = 0;
  for (std::size_t i = 0; i < start.size(); ++i)
    if (((i >> 2) & 1u) == 1 && (i & 1u) == 0) p += std::norm(start[i]);
  // value[k] is the wanted value of qubit order[k]. sv still holds start, since the sum calls
  // above leave it unchanged.
  ASSERT_EQ(custatevecCollapseByBitString(handle_, sv, CUDA_C_64F, n, value, order, 2, p), CUSTATEVEC_STATUS_SUCCESS);
  State collapsed = start;
  for (std::size_t i = 0; i < collapsed.size(); ++i)
    collapsed[i] = (((i >> 2) & 1u) == 1 && (i & 1u) == 0) ? collapsed[i] / std::sqrt(p) : cplx(0, 0);
  EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), collapsed), kTol);
}

// exp(i theta P) = cos(theta) + i sin(theta) P, controlled.
TEST_F(EmulationTest, PauliRotationMatchesReference) {
  constexpr int n = 4;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  const double theta = 0.37;
  const custatevecPauli_t paulis[3] = {CUSTATEVEC_PAULI_X, CUSTATEVEC_PAULI_Y, CUSTATEVEC_PAULI_Z};
  const int32_t targets[3] = {0, 3, 1}, controls[1] = {2};
  // Qubit 2 controls the rotation, and null control values make it fire on 1.
  ASSERT_EQ(custatevecApplyPauliRotation(handle_, sv, CUDA_C_64F, n, theta, paulis, targets, 3, controls, nullptr, 1),
            CUSTATEVEC_STATUS_SUCCESS);
  // p = P·start, with P = X on qubit 0, Y on qubit 3 and Z on qubit 1.
  State p = start;
  reference::Apply1(p, kX, 0);
  reference::Apply1(p, kY, 3);
  reference::Apply1(p, kZm, 1);
  State want = start;
  // P does not touch qubit 2, so where qubit 2 is 1, p's amplitudes come only from start's
  // amplitudes with qubit 2 = 1. Applying cos θ + i sin θ P there and leaving the rest unchanged
  // gives the controlled rotation.
  for (std::size_t i = 0; i < want.size(); ++i)
    if ((i >> 2) & 1u) want[i] = std::cos(theta) * start[i] + cplx(0, std::sin(theta)) * p[i];
  EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol);
}

TEST_F(EmulationTest, ReadsAMatrixFromDeviceMemoryAndRefusesWorkOnADestroyedStream) {
  constexpr int n = 3;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  const auto m = reference::RandomUnitary(2, rng_);
  // Upload puts the matrix in device memory and lists it for TearDown. The call below reads the
  // matrix from that device pointer.
  void* dm = Upload(m);
  const int32_t t = 1;
  ASSERT_EQ(custatevecApplyMatrix(handle_, sv, CUDA_C_64F, n, dm, CUDA_C_64F, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, &t, 1,
                                  nullptr, nullptr, 0, CUSTATEVEC_COMPUTE_64F, nullptr, 0),
            CUSTATEVEC_STATUS_SUCCESS);
  State want = start;
  reference::Apply1(want, m, 1);
  EXPECT_LT(reference::MaxDiff(Download(sv, start.size()), want), kTol);

  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // The handle keeps this stream. Once the stream is destroyed underneath it, the next call
  // through the handle must fail with EXECUTION_FAILED.
  ASSERT_EQ(custatevecSetStream(handle_, stream), CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(custatevecInitializeStateVector(handle_, sv, CUDA_C_64F, n, CUSTATEVEC_STATE_VECTOR_TYPE_ZERO),
            CUSTATEVEC_STATUS_EXECUTION_FAILED);
  // The failed call did not bring the stream back: a second destroy reports an invalid handle.
  EXPECT_EQ(cudaStreamDestroy(stream), cudaErrorInvalidResourceHandle);
}

// ---- device memory --------------------------------------------------------------

using EmulationDeathTest = EmulationTest;

TEST_F(EmulationDeathTest, HostTouchOfDeviceMemoryCrashes) {
  // The threadsafe style re-executes the test binary for each death statement and reruns this test
  // up to it, instead of forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 4096), cudaSuccess);
  // Reading device memory from the host must kill the process; the empty pattern accepts any
  // output.
  EXPECT_DEATH({ std::printf("%d\n", static_cast<volatile char*>(p)[0]); }, "");
  // Writes are caught too, anywhere within the 4096 bytes.
  EXPECT_DEATH({ static_cast<volatile char*>(p)[100] = 1; }, "");
  ASSERT_EQ(cudaFree(p), cudaSuccess);
  // After the free the pointer is still not host memory, so reading it must still crash.
  EXPECT_DEATH({ std::printf("%d\n", static_cast<volatile char*>(p)[0]); }, "");
}

TEST_F(EmulationTest, CopiesCheckDirectionsAndBounds) {
  void* d = nullptr;
  void* e = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&e, 64), cudaSuccess);
  // Both buffers go to TearDown; nothing else was listed.
  buffers_ = {d, e};
  char host[128] = "abc";
  EXPECT_EQ(cudaMemcpy(d, host, 128, cudaMemcpyHostToDevice), cudaErrorInvalidValue);  // past the end
  EXPECT_EQ(cudaMemcpy(host, d, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue);   // wrong way round
  // An unknown copy kind is refused with its own error, which also becomes the last error.
  EXPECT_EQ(cudaMemcpy(d, host, 64, cudaMemcpyKind(7)), cudaErrorInvalidMemcpyDirection);
  // Reading the last error clears it, so the second read gives success.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // cudaMemcpyDefault works out the direction from the pointers. host holds "abc" followed by
  // zeros.
  ASSERT_EQ(cudaMemcpy(d, host, 64, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(e, d, 64, cudaMemcpyDeviceToDevice, nullptr), cudaSuccess);
  // After the device-to-device copy, bytes 1 and 2 of e are set to 'z', giving "azz" followed by
  // zeros.
  ASSERT_EQ(cudaMemsetAsync(static_cast<char*>(e) + 1, 'z', 2, nullptr), cudaSuccess);
  char back[64] = {};
  ASSERT_EQ(cudaMemcpy(back, e, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_STREQ(back, "azz");
  VornEmuCounters c;
  vornemu_counters(&c);
  // Only successful copies count: the refused ones add nothing, and the Default copy counts as
  // host-to-device. live_bytes is the two 64-byte buffers.
  EXPECT_EQ(c.h2d_copies, 1u);
  EXPECT_EQ(c.h2d_bytes, 64u);
  EXPECT_EQ(c.d2d_copies, 1u);
  EXPECT_EQ(c.d2h_copies, 1u);
  EXPECT_EQ(c.memset_bytes, 2u);
  EXPECT_EQ(c.live_bytes, 128u);
  // Calls are counted by name whatever their result: three refused copies plus two that worked.
  // cudaMemcpyAsync does not count under this name.
  EXPECT_EQ(vornemu_calls("cudaMemcpy"), 5u);
}

// ---- counters and fault injection ------------------------------------------------

TEST_F(EmulationTest, FailsTheChosenAllocationAndHonoursTheMemoryLimit) {
  // The second cudaMalloc after arming fails, and later ones succeed again.
  vornemu_fail_malloc_at(2);
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 32), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 32), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&c, 32), cudaSuccess);
  buffers_ = {a, c};
  // The device now has 1024 bytes, 64 of them already held by a and c.
  vornemu_set_device_memory(1024);
  size_t free_bytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  EXPECT_EQ(total, 1024u);
  EXPECT_EQ(free_bytes, 1024u - 64u);
  // 1000 bytes exceed the 960 still free.
  EXPECT_EQ(cudaMalloc(&b, 1000), cudaErrorMemoryAllocation);
  VornEmuCounters k;
  vornemu_counters(&k);
  // mallocs counts successes (a and c), while the call count includes both failures.
  EXPECT_EQ(k.mallocs, 2u);
  EXPECT_EQ(k.live_allocations, 2u);
  EXPECT_EQ(vornemu_calls("cudaMalloc"), 4u);
}

TEST_F(EmulationTest, FailsTheChosenCuStateVecCall) {
  constexpr int n = 2;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  const auto m = reference::RandomUnitary(2, rng_);
  // The second cuStateVec call after arming fails with the given status.
  vornemu_fail_custatevec_call_at(2, CUSTATEVEC_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {0}, {}), CUSTATEVEC_STATUS_SUCCESS);
  const State after_one = Download(sv, start.size());
  EXPECT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {0}, {}), CUSTATEVEC_STATUS_EXECUTION_FAILED);
  // The failed call must leave the state exactly as the first call left it.
  EXPECT_EQ(reference::MaxDiff(Download(sv, start.size()), after_one), 0.0);
  EXPECT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {0}, {}), CUSTATEVEC_STATUS_SUCCESS);

  // Armed by name: the first Preprocess call fails. The Create and other calls in between do not
  // count towards it.
  vornemu_fail_call_at("custatevecSamplerPreprocess", 1, CUSTATEVEC_STATUS_ALLOC_FAILED);
  custatevecSamplerDescriptor_t sampler;
  size_t ws = 0;
  vornemu_set_workspace_sizes(-1, 0);
  ASSERT_EQ(custatevecSamplerCreate(handle_, sv, CUDA_C_64F, n, &sampler, 1, &ws), CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(custatevecSamplerPreprocess(handle_, sampler, nullptr, 0), CUSTATEVEC_STATUS_ALLOC_FAILED);
  // The retry succeeds, since the fault fires once.
  EXPECT_EQ(custatevecSamplerPreprocess(handle_, sampler, nullptr, 0), CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(custatevecSamplerDestroy(sampler), CUSTATEVEC_STATUS_SUCCESS);
  // Failed calls count too.
  EXPECT_EQ(vornemu_calls("custatevecApplyMatrix"), 3u);
  EXPECT_EQ(vornemu_calls("custatevecSamplerPreprocess"), 2u);
}

TEST_F(EmulationTest, EmulatesAMachineWithoutDeviceOrPools) {
  vornemu_set_memory_pools_supported(0);
  int v = -1;
  ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMemoryPoolsSupported, 0), cudaSuccess);
  EXPECT_EQ(v, 0);
  cudaMemPool_t pool;
  EXPECT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaErrorNotSupported);
  vornemu_set_device_count(0);
  int count = -1;
  // count is set to 0 along with the NoDevice error.
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  custatevecHandle_t h;
  // With no device, creating a handle must fail too.
  EXPECT_EQ(custatevecCreate(&h), CUSTATEVEC_STATUS_NOT_SUPPORTED);
  // Reset restores the single device.
  vornemu_reset();
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
}

// Without a driver, or with one older than the runtime's major version, the
// runtime reports cudaErrorInsufficientDriver and counts no device; a driver
// of the same major version serves a newer minor runtime.
TEST_F(EmulationTest, EmulatesAMissingOrOldDriver) {
  // No driver (0) and an older driver must both stop the runtime from finding a device. The
  // version query still reports the value that was set.
  for (int driver : {0, 11080}) {
    vornemu_set_driver_version(driver);
    int count = -1, version = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver) << driver;
    EXPECT_EQ(count, 0);
    ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
    EXPECT_EQ(version, driver);
    void* p = nullptr;
    // Allocation fails with the same driver error.
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorInsufficientDriver);
    custatevecHandle_t h;
    EXPECT_EQ(custatevecCreate(&h), CUSTATEVEC_STATUS_NOT_SUPPORTED);
  }
  // Integer division drops the minor part: a runtime version of 12040 gives 12000, the same major
  // version with minor 0.
  vornemu_set_driver_version(CUDART_VERSION / 1000 * 1000);
  int count = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
}

// ---- the memory handler ----------------------------------------------------------------

int PoolAlloc(void* ctx, void** p, size_t size, cudaStream_t stream) {
  // This is the handler's allocation callback. ctx points to the cudaMemPool_t to draw from, so
  // that pool variable must outlive every use of the handler. The runtime's error code is returned
  // as an int.
  return cudaMallocFromPoolAsync(p, size, *static_cast<cudaMemPool_t*>(ctx), stream);
}
int PoolFree(void*, void* p, size_t, cudaStream_t stream) {
  // Frees p on the given stream; ctx and size are not needed.
  return cudaFreeAsync(p, stream);
}

TEST_F(EmulationTest, DrawsMissingWorkspaceFromTheMemoryHandler) {
  constexpr int n = 3;
  const State start = reference::RandomState(n, rng_);
  void* sv = Upload(start);
  const auto m = reference::RandomUnitary(2, rng_);
  // Matrix application now needs 512 bytes of workspace, and the sampler needs 1024.
  vornemu_set_workspace_sizes(512, 1024);

  size_t need = 0;
  ASSERT_EQ(custatevecApplyMatrixGetWorkspaceSize(handle_, CUDA_C_64F, n, m.data(), CUDA_C_64F,
                                                  CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, 1, 0, CUSTATEVEC_COMPUTE_64F, &need),
            CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(need, 512u);
  // No workspace is passed and no memory handler is set, so the call must be refused.
  EXPECT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {0}, {}), CUSTATEVEC_STATUS_INSUFFICIENT_WORKSPACE);
  custatevecDeviceMemHandler_t got;
  // Before any handler is set, the query reports that there is none.
  EXPECT_EQ(custatevecGetDeviceMemHandler(handle_, &got), CUSTATEVEC_STATUS_NO_DEVICE_ALLOCATOR);

  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(custatevecSetStream(handle_, stream), CUSTATEVEC_STATUS_SUCCESS);
  cudaMemPool_t pool;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&pool, 0), cudaSuccess);
  custatevecDeviceMemHandler_t handler{};
  // ctx is the address of the local pool, which stays valid until the test ends.
  handler.ctx = &pool;
  handler.device_alloc = PoolAlloc;
  handler.device_free = PoolFree;
  std::strcpy(handler.name, "test pool");
  ASSERT_EQ(custatevecSetDeviceMemHandler(handle_, &handler), CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(custatevecGetDeviceMemHandler(handle_, &got), CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_STREQ(got.name, "test pool");

  // The missing workspace is now drawn from the handler and given back within the call: one pool
  // allocation and one pool free.
  EXPECT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {0}, {}), CUSTATEVEC_STATUS_SUCCESS);
  VornEmuCounters c;
  vornemu_counters(&c);
  EXPECT_EQ(c.pool_allocs, 1u);
  EXPECT_EQ(c.pool_frees, 1u);

  custatevecSamplerDescriptor_t sampler;
  size_t ws = 0;
  ASSERT_EQ(custatevecSamplerCreate(handle_, sv, CUDA_C_64F, n, &sampler, 2, &ws), CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(custatevecSamplerPreprocess(handle_, sampler, nullptr, 0), CUSTATEVEC_STATUS_SUCCESS);
  vornemu_counters(&c);
  // The state is 8 amplitudes of 16 bytes, 128 bytes. The rest is the sampler's 1024 bytes of
  // workspace, held until the sampler is destroyed.
  EXPECT_EQ(c.live_bytes, 8 * sizeof(cplx) + 1024);  // the sampler keeps its workspace
  ASSERT_EQ(custatevecSamplerDestroy(sampler), CUSTATEVEC_STATUS_SUCCESS);

  // A failing pool shows as the handler's error.
  vornemu_fail_pool_alloc_at(1);
  // The handler's failure surfaces as DEVICE_ALLOCATOR_ERROR.
  EXPECT_EQ(Apply(sv, n, m, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, {0}, {}), CUSTATEVEC_STATUS_DEVICE_ALLOCATOR_ERROR);
  // Synchronising lets stream-ordered frees finish before counting.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  vornemu_counters(&c);
  // Every pool allocation was given back, the sampler workspace included, and only the state
  // buffer remains live.
  EXPECT_EQ(c.pool_allocs, c.pool_frees);
  EXPECT_EQ(c.live_bytes, 8 * sizeof(cplx));
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// ---- stream order, synchronisation and deferred faults ---------------------------

// X on qubit 0 of a 1-qubit |0>, queued on `stream`.
custatevecStatus_t QueueFlip(custatevecHandle_t h, cudaStream_t stream, void* sv) {
  // The X matrix in row layout.
  static const cplx x[4] = {0, 1, 1, 0};
  const int32_t t = 0;
  // Any failure to set the stream is reported as INVALID_VALUE.
  if (custatevecSetStream(h, stream) != CUSTATEVEC_STATUS_SUCCESS) return CUSTATEVEC_STATUS_INVALID_VALUE;
  return custatevecApplyMatrix(h, sv, CUDA_C_64F, 1, x, CUDA_C_64F, CUSTATEVEC_MATRIX_LAYOUT_ROW, 0, &t, 1, nullptr,
                               nullptr, 0, CUSTATEVEC_COMPUTE_64F, nullptr, 0);
}

// A blocking copy on the legacy stream waits for blocking streams, not for
// non-blocking ones: a result read without synchronising the state's own
// non-blocking stream is stale, as on a device.
TEST_F(EmulationTest, WorkRunsWhereTheRuntimeSynchronises) {
  void* sv = Upload({1, 0});
  // The flip is queued once on a default-flag stream and once on a non-blocking stream.
  for (unsigned flags : {cudaStreamDefault, cudaStreamNonBlocking}) {
    Write(sv, {1, 0});
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, flags), cudaSuccess);
    ASSERT_EQ(QueueFlip(handle_, stream, sv), CUSTATEVEC_STATUS_SUCCESS);
    // The work stays queued until something synchronises, so the stream is not yet done.
    EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
    cplx host[2] = {-1, -1};
    // An asynchronous copy behind the gate writes the host at the synchronisation only.
    ASSERT_EQ(cudaMemcpyAsync(host, sv, sizeof(host), cudaMemcpyDeviceToHost, stream), cudaSuccess);
    EXPECT_EQ(host[0], cplx(-1)) << flags;
    // Download is a blocking cudaMemcpy on the legacy stream. It waits for a default-flag stream,
    // so the flip shows, but not for a non-blocking one, so amplitude 1 is still 0.
    const State blocking = Download(sv, 2);
    EXPECT_EQ(blocking[1], flags == cudaStreamDefault ? cplx(1) : cplx(0)) << flags;
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    // Synchronising runs the flip and then the queued copy, so host sees the flipped state in both
    // cases.
    EXPECT_EQ(host[1], cplx(1)) << flags;
    // The handle goes back to the default stream before its stream is destroyed.
    ASSERT_EQ(custatevecSetStream(handle_, nullptr), CUSTATEVEC_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  }
  // A host result of cuStateVec waits for the work queued before it.
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  Write(sv, {1, 0});
  ASSERT_EQ(QueueFlip(handle_, stream, sv), CUSTATEVEC_STATUS_SUCCESS);
  int32_t bit = -1;
  const int32_t q = 0;
  // The result is written to host memory, so the call waits for the queued flip. With random
  // number 0.5 and the state |1⟩, the bit reads 1.
  ASSERT_EQ(custatevecBatchMeasure(handle_, sv, CUDA_C_64F, 1, &bit, &q, 1, 0.5, CUSTATEVEC_COLLAPSE_NONE),
            CUSTATEVEC_STATUS_SUCCESS);
  EXPECT_EQ(bit, 1);
  ASSERT_EQ(custatevecSetStream(handle_, nullptr), CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// cudaFree does not wait for queued work (the header: it "may" synchronise):
// work reaching freed memory, or memory that never was the device's, is an
// illegal address, reported at the next synchronisation and by every call
// after it (sticky).
TEST_F(EmulationTest, UseAfterFreeAndBadPointersFailAtTheNextSynchronisation) {
  struct Case {
    const char* what;
    bool free_first;
  };
  // The first case frees a real allocation while the flip is queued; the second passes host memory
  // as the state.
  for (const Case c : {Case{"freed while queued", true}, Case{"host pointer", false}}) {
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    cplx host_state[2] = {1, 0};
    // In the host-pointer case, sv stays host memory and is never allocated.
    void* sv = host_state;
    if (c.free_first) {
      ASSERT_EQ(cudaMalloc(&sv, 2 * sizeof(cplx)), cudaSuccess);
    }
    ASSERT_EQ(QueueFlip(handle_, stream, sv), CUSTATEVEC_STATUS_SUCCESS) << c.what;
    if (c.free_first) {
      // cudaFree returns success; the fault shows only when the queued work is reached.
      ASSERT_EQ(cudaFree(sv), cudaSuccess) << c.what;
    }
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorIllegalAddress) << c.what;
    void* p = nullptr;
    // The error is sticky: later calls report it as well, an allocation included.
    EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorIllegalAddress) << c.what;
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << c.what;
    // Reading the last error does not clear a sticky error.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << c.what;
    int32_t bit;
    const int32_t q = 0;
    // cuStateVec calls fail as well.
    EXPECT_EQ(custatevecBatchMeasure(handle_, buffers_.empty() ? sv : buffers_[0], CUDA_C_64F, 1, &bit, &q, 1, 0.5,
                                     CUSTATEVEC_COLLAPSE_NONE),
              CUSTATEVEC_STATUS_EXECUTION_FAILED)
        << c.what;
    // The queued work never wrote to host memory.
    EXPECT_EQ(host_state[0], cplx(1)) << c.what;
    vornemu_reset();  // a new process, as far as the device is concerned
    // The handle is still usable after the reset and is moved off the stream before the stream is
    // destroyed.
    ASSERT_EQ(custatevecSetStream(handle_, nullptr), CUSTATEVEC_STATUS_SUCCESS);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  }
}

// A non-sticky fault of device work is reported once, by the next
// synchronisation (or error query), and the device goes on working.
TEST_F(EmulationTest, NonStickyWorkFaultsAreReportedOnce) {
  void* sv = Upload({1, 0});
  // The first queued piece of work fails with cudaErrorLaunchOutOfResources.
  vornemu_fail_work_at(1, cudaErrorLaunchOutOfResources, 0);
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(QueueFlip(handle_, stream, sv), CUSTATEVEC_STATUS_SUCCESS);
  vornemu_synchronize();                                              // the device ran it in the background
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorLaunchOutOfResources);  // found without waiting
  // The query already reported the fault, so synchronisation succeeds.
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(Download(sv, 2)[0], cplx(1));  // the failed work did nothing
  // The device still runs later work: this flip reaches amplitude 1.
  ASSERT_EQ(QueueFlip(handle_, stream, sv), CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(Download(sv, 2)[1], cplx(1));
  ASSERT_EQ(custatevecSetStream(handle_, nullptr), CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// A pool keeps freed memory up to its release threshold across
// synchronisations and gives the rest back; freed blocks are reused.
TEST_F(EmulationTest, PoolsKeepMemoryUpToTheirReleaseThreshold) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  cudaMemPoolProps props{};
  props.allocType = cudaMemAllocationTypePinned;
  props.location.type = cudaMemLocationTypeDevice;
  props.location.id = 0;
  // Threshold 0 gives idle memory back at every synchronisation; 4 MiB lets the pool keep the one
  // idle block.
  for (unsigned long long threshold : {0ull, 4ull * kBlock}) {
    cudaMemPool_t pool;
    ASSERT_EQ(cudaMemPoolCreate(&pool, &props), cudaSuccess);
    ASSERT_EQ(cudaMemPoolSetAttribute(pool, cudaMemPoolAttrReleaseThreshold, &threshold), cudaSuccess);
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    // The reset comes after the pool and stream exist, so the counts read below start from the
    // three rounds.
    vornemu_reset();
    for (int round = 0; round < 3; ++round) {
      void* p = nullptr;
      ASSERT_EQ(cudaMallocFromPoolAsync(&p, kBlock, pool, stream), cudaSuccess);
      ASSERT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    VornEmuCounters c;
    vornemu_counters(&c);
    unsigned long long reserved = 0;
    ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &reserved), cudaSuccess);
    // With threshold 0, each round needs a new block, 3 in all. With 4 MiB, the first block is
    // kept and reused, so there is 1 block, and it stays reserved.
    EXPECT_EQ(c.pool_new_blocks, threshold == 0 ? 3u : 1u) << threshold;
    EXPECT_EQ(reserved, threshold == 0 ? 0u : kBlock) << threshold;
    // Trimming to 0 gives back idle memory whatever the threshold.
    EXPECT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
    ASSERT_EQ(cudaMemPoolGetAttribute(pool, cudaMemPoolAttrReservedMemCurrent, &reserved), cudaSuccess);
    EXPECT_EQ(reserved, 0u);
    // A block freed on a stream is free at once for that stream's later
    // work, for other streams only once the stream has got to the free.
    cudaStream_t other;
    ASSERT_EQ(cudaStreamCreateWithFlags(&other, cudaStreamNonBlocking), cudaSuccess);
    void* first = nullptr;
    void* again = nullptr;
    void* elsewhere = nullptr;
    ASSERT_EQ(cudaMallocFromPoolAsync(&first, kBlock, pool, stream), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(first, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocFromPoolAsync(&again, kBlock, pool, stream), cudaSuccess);
    EXPECT_EQ(again, first) << threshold;
    ASSERT_EQ(cudaFreeAsync(again, stream), cudaSuccess);
    ASSERT_EQ(cudaMallocFromPoolAsync(&elsewhere, kBlock, pool, other), cudaSuccess);
    // other has not reached the frees queued on stream, so neither freed block is available to it
    // and it gets a different one.
    EXPECT_NE(elsewhere, first) << threshold;
    ASSERT_EQ(cudaFreeAsync(elsewhere, other), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(other), cudaSuccess);
    // Synchronising stream completes its frees before the trim.
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaMemPoolTrimTo(pool, 0), cudaSuccess);
    // Destroyed with a block still out: the pool goes when it comes back.
    void* p = nullptr;
    ASSERT_EQ(cudaMallocFromPoolAsync(&p, kBlock, pool, stream), cudaSuccess);
    // The destroy succeeds even though p is still out.
    EXPECT_EQ(cudaMemPoolDestroy(pool), cudaSuccess);
    ASSERT_EQ(cudaFreeAsync(p, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    vornemu_counters(&c);
    // Once p is back, the destroyed pool holds nothing idle.
    EXPECT_EQ(c.pool_idle_bytes, 0u);
  }
  cudaMemPool_t own_default;
  ASSERT_EQ(cudaDeviceGetDefaultMemPool(&own_default, 0), cudaSuccess);
  EXPECT_EQ(cudaMemPoolDestroy(own_default), cudaErrorInvalidValue);  // documented: not the default pool
}

// A handle belongs to the device current at its creation.
TEST_F(EmulationTest, AHandleWorksOnlyOnItsOwnDevice) {
  // With two devices and device 1 current, h is created on device 1 and belongs to it.
  vornemu_set_device_count(2);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  custatevecHandle_t h;
  ASSERT_EQ(custatevecCreate(&h), CUSTATEVEC_STATUS_SUCCESS);
  void* sv = nullptr;
  ASSERT_EQ(cudaMalloc(&sv, 2 * sizeof(cplx)), cudaSuccess);
  EXPECT_EQ(custatevecInitializeStateVector(h, sv, CUDA_C_64F, 1, CUSTATEVEC_STATE_VECTOR_TYPE_ZERO),
            CUSTATEVEC_STATUS_SUCCESS);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  // With device 0 current, the same call through h must fail.
  EXPECT_EQ(custatevecInitializeStateVector(h, sv, CUDA_C_64F, 1, CUSTATEVEC_STATE_VECTOR_TYPE_ZERO),
            CUSTATEVEC_STATUS_EXECUTION_FAILED);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  // Back on device 1, synchronising finishes queued work before the buffer and the handle are
  // released.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaFree(sv), cudaSuccess);
  EXPECT_EQ(custatevecDestroy(h), CUSTATEVEC_STATUS_SUCCESS);
  // Device 0 is made current again, as it was when SetUp created handle_, before TearDown destroys
  // handle_.
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

}  // namespace
