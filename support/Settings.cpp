/*
 * Reads Vorn's environment variables and turns them into settings. Each Parse function takes the
 * raw text, with null or empty meaning unset and giving the default. It checks the text with
 * ParseCount or exact string matches, then either returns the value or logs it and throws
 * std::invalid_argument through Refuse. Each FromEnvironment function fetches its variable with
 * getenv and passes it to the matching parser. ParseThreads never throws: it falls back to the
 * cores and returns a warning text for the caller to pass to Warn.
 */
#include "support/Settings.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/Logger.h"
#include "support/SimdPath.h"

namespace orbitra::settings {

namespace {

// A non-negative whole number in decimal digits only, without sign or
// spaces (numbers past a billion read as a billion); false for anything else.
bool ParseCount(const std::string& text, std::size_t* out) {
  constexpr std::size_t kCap = 1000000000;
  if (text.empty()) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Capping after every digit keeps the running value bounded however long the text is. For
    // example, "99999999999" reads as 1000000000, so a later range check sees a billion and not a
    // wrapped number.
    v = std::min(kCap, v * 10 + static_cast<std::size_t>(c - '0'));
  }
  *out = v;
  return true;
}

[[noreturn]] void Refuse(const char* name, const char* value, const std::string& takes) {
  const std::string text = std::string(name) + "=\"" + value + "\" is not a valid setting: " + takes;
  // A logging failure is swallowed so that the invalid_argument below is still thrown.
  try {
    Logger::GetInstance().Log(text, Logger::Level::Error);
  } catch (...) {
  }
  throw std::invalid_argument(text);
}

}  // namespace

Fusion ParseFusion(const char* value) {
  if (value == nullptr || *value == '\0') return {};
  std::size_t k = 0;
  if (!ParseCount(value, &k) || k > kMaxFusionWidth)
    Refuse("VORN_FUSION", value,
           "use 0 (fusion off) or 1 to 5 (the widest fused product, in qubits), or leave it unset (up to 5)");
  // "0" turns fusion off but leaves max_width at kMaxFusionWidth, so a returned width is never
  // zero.
  if (k == 0) return {false, kMaxFusionWidth};
  return {true, k};
}

Fusion ParseGpuFusion(const char* value) {
  if (value == nullptr || *value == '\0') return {true, kDefaultGpuFusionWidth};
  std::size_t k = 0;
  if (!ParseCount(value, &k) || k > kMaxGpuFusionWidth)
    Refuse("VORN_GPU_FUSION", value,
           "use 0 (fusion off) or 1 to " + std::to_string(kMaxGpuFusionWidth) +
               " (the widest fused product, in qubits), or leave it unset (up to " +
               std::to_string(kDefaultGpuFusionWidth) + ")");
  // As in ParseFusion, "0" turns fusion off but keeps the default width rather than zero.
  if (k == 0) return {false, kDefaultGpuFusionWidth};
  return {true, k};
}

bool ParseRotations(const char* value) {
  if (value == nullptr || *value == '\0') return true;
  const std::string v = value;
  if (v == "1") return true;
  if (v == "0") return false;
  Refuse("VORN_ROTATIONS", value, "use 0 (rotation passes off) or 1 (on), or leave it unset (on)");
}

Simd ParseSimd(const char* value, bool cpu_has_avx512) {
  // Unset picks the widest kernels the CPU has.
  if (value == nullptr || *value == '\0') return cpu_has_avx512 ? Simd::kAvx512 : Simd::kAvx2;
  const std::string v = value;
  if (v == "avx2") return Simd::kAvx2;
  if (v == "avx512") {
    if (cpu_has_avx512) return Simd::kAvx512;
    // An explicit "avx512" on a CPU without it is refused, not quietly lowered to avx2.
    Refuse("VORN_SIMD", value, "this CPU lacks AVX-512 (F, DQ and VL); use avx2, or leave it unset");
  }
  Refuse("VORN_SIMD", value,
         "use avx2 (AVX2 kernels only) or avx512 (AVX-512 kernels where Vorn has them), or leave it unset (the "
         "widest the CPU has)");
}

Threads ParseThreads(const char* value, std::size_t cores) {
  if (value == nullptr || *value == '\0') return {cores, ""};
  std::string first = value;
  // Only the first entry of a list counts. For example, " 8 ,2" becomes " 8 ", and the trim below
  // makes it "8".
  first = first.substr(0, first.find(','));
  // OpenMP runtimes allow spaces around the number.
  const auto begin = first.find_first_not_of(" \t"), end = first.find_last_not_of(" \t");
  // A first entry of only blanks becomes empty, which ParseCount rejects.
  first = begin == std::string::npos ? "" : first.substr(begin, end - begin + 1);
  std::size_t n = 0;
  // Zero or text that is not a number falls back to the cores with a warning.
  if (!ParseCount(first, &n) || n == 0)
    return {cores, std::string("OMP_NUM_THREADS=\"") + value +
                       "\" is not a positive whole number (or a list starting with one); Vorn uses " +
                       std::to_string(cores) + (cores == 1 ? " thread" : " threads") + ", the cores it may run on"};
  // The count is capped at the cores: "16" on 4 cores gives 4.
  return {n < cores ? n : cores, ""};
}

Fusion FusionFromEnvironment() {
  return ParseFusion(std::getenv("VORN_FUSION"));
}

Fusion GpuFusionFromEnvironment() {
  return ParseGpuFusion(std::getenv("VORN_GPU_FUSION"));
}

std::size_t ParseSplitQubits(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultSplitQubits;
  std::size_t k = 0;
  // Both bounds are checked after parsing, so "0" and "61" are refused alike.
  if (!ParseCount(value, &k) || k < 1 || k > 60)
    Refuse("VORN_SPLIT_QUBITS", value,
           "use 1 to 60 (the fewest qubits a state split over the ranks has), or leave it unset (" +
               std::to_string(kDefaultSplitQubits) + ")");
  return k;
}

std::size_t ParseTransferBytes(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultTransferBytes;
  std::size_t k = 0;
  // There is no upper bound here beyond ParseCount's cap of a billion.
  if (!ParseCount(value, &k) || k < 128)
    Refuse("VORN_TRANSFER_BYTES", value,
           "use a whole number of bytes of at least 128, or leave it unset (" + std::to_string(kDefaultTransferBytes) +
               ")");
  return k;
}

std::size_t ParseBranchMib(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultBranchMib;
  std::size_t k = 0;
  // 0 is accepted here and means no branch states are kept.
  if (!ParseCount(value, &k) || k > kMaxBranchMib)
    Refuse("VORN_BRANCH_MIB", value,
           "use a whole number of MiB from 0 (no branch states kept) to " + std::to_string(kMaxBranchMib) +
               ", or leave it unset (" + std::to_string(kDefaultBranchMib) + ")");
  return k;
}

std::size_t BranchMibFromEnvironment() {
  return ParseBranchMib(std::getenv("VORN_BRANCH_MIB"));
}

std::size_t TransferBytesFromEnvironment() {
  return ParseTransferBytes(std::getenv("VORN_TRANSFER_BYTES"));
}

std::size_t SplitQubitsFromEnvironment() {
  return ParseSplitQubits(std::getenv("VORN_SPLIT_QUBITS"));
}

bool RotationsFromEnvironment() {
  return ParseRotations(std::getenv("VORN_ROTATIONS"));
}

Simd SimdFromEnvironment() {
  return ParseSimd(std::getenv("VORN_SIMD"), simd::CpuHasAvx512());
}

void Warn(const std::string& text) {
  try {
    Logger::GetInstance().Log(text, Logger::Level::Warning);
  } catch (...) {
  }
}

}  // namespace orbitra::settings
