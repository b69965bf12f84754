// Peak resident memory and time of measurement, reset and sampling on a large
// state, against a copy-based measurement measured in the same run.
// Usage: measure_memory_bench [qubits=26] [repetitions=5]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "impl/state/StateVector.h"
#include "support/rng/Xoshiro256Rng.h"

namespace {

using SV = orbitra::StateVector<double, orbitra::Backend::CPU>;

// Scans /proc/self/status for the line that begins with field and parses the number after the
// field name, which the kernel gives in kB; returns -1 if the file cannot be read or no line
// matches.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Resets VmHWM to the current RSS so each phase reports its own peak.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  // The stream state after the flush shows whether the kernel took the write; main checks this on
  // its first call and stops if it failed.
  return static_cast<bool>(out);
}

// Every amplitude gets 1/sqrt(dim), so each basis state has probability 1/dim; with 26 qubits that
// is 2^-13 per amplitude.
void FillUniform(SV& sv) {
  const double a = 1.0 / std::sqrt(static_cast<double>(sv.dim_));
  for (auto& b : sv.data_)
    for (int l = 0; l < 4; ++l) {
      b.re[l] = a;
      b.im[l] = 0.0;
    }
}

// The straightforward algorithm: interleaved copy, choose, collapse, write back.
void CopyMeasure(SV& sv, long q, orbitra::Xoshiro256Rng& rng) {
  std::vector<std::complex<double>> copy;
  // Flat index k lives in block k >> 2 at lane k & 3, so k = 6 reads block 1, lane 2; the copy
  // holds one complex<double> per amplitude, adding about one state size to the peak.
  for (std::size_t k = 0; k < sv.dim_; ++k) copy.emplace_back(sv.data_[k >> 2].re[k & 3], sv.data_[k >> 2].im[k & 3]);
  const double u = rng.NextDouble();
  std::size_t i = 0;
  double sum = 0;
  for (; i < copy.size(); ++i) {
    sum += std::norm(copy[i]);
    if (sum > u) break;
  }
  // Only bit q of the drawn index matters: with q = 13, v is 8192 or 0, and amplitudes whose bit
  // 13 differs are zeroed.
  const std::size_t m = std::size_t{1} << q, v = i & m;
  double norm = 0;
  for (std::size_t k = 0; k < copy.size(); ++k) {
    if ((k & m) == v)
      norm += std::norm(copy[k]);
    else
      copy[k] = 0;
  }
  // On the uniform state half the probability survives, so norm is 0.5 and f is sqrt(2).
  const double f = 1 / std::sqrt(norm);
  for (std::size_t k = 0; k < copy.size(); ++k) {
    sv.data_[k >> 2].re[k & 3] = copy[k].real() * f;
    sv.data_[k >> 2].im[k & 3] = copy[k].imag() * f;
  }
}

struct Phase {
  const char* name;
  double peak_ratio;  // peak RSS / state bytes
  double median_ms;
};

template <class F>
Phase Run(const char* name, SV& sv, int reps, F&& op) {
  const double state_kib = static_cast<double>(sv.data_.size() * sizeof(orbitra::AmplitudeBlock)) / 1024.0;
  std::vector<double> ms;
  double peak = 0;
  for (int r = 0; r < reps; ++r) {
    // The state is refilled before the peak is reset, so the refill's memory does not count
    // towards this phase.
    FillUniform(sv);
    ResetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    peak = std::max(peak, static_cast<double>(StatusKiB("VmHWM:")));
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Median is the middle element after sorting; with five repetitions that is index 2.
  return {name, peak / state_kib, ms[ms.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 26;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!ResetPeak()) {
    std::fprintf(stderr, "cannot reset the peak through /proc/self/clear_refs\n");
    return 1;
  }
  SV sv;
  sv.Resize(n);
  orbitra::Xoshiro256Rng rng(12345);
  const double state_mib = static_cast<double>(sv.data_.size() * sizeof(orbitra::AmplitudeBlock)) / (1 << 20);
  FillUniform(sv);
  // The reset after filling makes base the resident size with the state already allocated and
  // touched.
  ResetPeak();
  const double base = static_cast<double>(StatusKiB("VmHWM:")) / 1024.0;
  std::printf("qubits %zu, state %.0f MiB, resident before %.0f MiB (%.3f x state), %d repetitions\n", n, state_mib,
              base, base / state_mib, reps);

  // Phases run in this order on the shared state and generator; Measure and Reset act on qubit
  // n/2, and Sample reads qubits 0 and n-1.
  const Phase phases[] = {
      Run("Measure (in place)", sv, reps, [&] { sv.Measure({static_cast<long>(n / 2)}, {0}, &rng); }),
      Run("Reset (in place)", sv, reps, [&] { sv.Reset(n / 2, &rng); }),
      Run("Measure (copy baseline)", sv, reps, [&] { CopyMeasure(sv, static_cast<long>(n / 2), rng); }),
      Run("Sample 1000 shots", sv, reps,
          [&] {
            sv.Sample({0, n - 1}, &rng, 1000);
          }),
  };
  std::printf("%-26s %16s %12s %18s\n", "operation", "peak/state", "median ms", "time/baseline");
  // Each row's time is divided by the copy-based measurement, whose own row therefore shows 1.00.
  const double baseline_ms = phases[2].median_ms;
  for (const auto& p : phases)
    std::printf("%-26s %16.3f %12.1f %18.2f\n", p.name, p.peak_ratio, p.median_ms, p.median_ms / baseline_ms);
  return 0;
}
