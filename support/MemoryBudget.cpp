#include "support/MemoryBudget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "support/Logger.h"

namespace orbitra {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// "MemAvailable:  123456 kB" from /proc/meminfo.
std::uint64_t SystemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return kUnlimited;
}

// The address-space limit less what the process has mapped already.
std::uint64_t AddressSpaceHeadroom() {
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kUnlimited;
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  if (!(in >> pages)) return kUnlimited;
  const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return lim.rlim_cur > mapped ? lim.rlim_cur - mapped : 0;
}

std::uint64_t ReadNumber(const char* path) {
  std::ifstream in(path);
  std::uint64_t v = 0;
  if (in >> v) return v;
  return kUnlimited;  // absent, or "max"
}

// cgroup v2: memory.max less memory.current of this process's group.
std::uint64_t ControlGroupHeadroom() {
  const std::uint64_t max = ReadNumber("/sys/fs/cgroup/memory.max");
  if (max == kUnlimited) return kUnlimited;
  const std::uint64_t current = ReadNumber("/sys/fs/cgroup/memory.current");
  if (current == kUnlimited) return kUnlimited;
  return max > current ? max - current : 0;
}

}  // namespace

std::uint64_t AvailableHostBytes() {
  return std::min({SystemAvailable(), AddressSpaceHeadroom(), ControlGroupHeadroom()});
}

void RefuseWith(const std::string& text) {
  // A logging failure must not take the place of the refusal itself.
  try {
    Logger::GetInstance().Log(text, Logger::Level::Error);
  } catch (...) {
  }
  throw OutOfMemory(text);
}

void Refuse(const std::string& subject, const std::string& bytes, std::uint64_t available) {
  RefuseWith(subject + " " + bytes + "; about " + FormatBytes(static_cast<long double>(available)) + " is available");
}

}  // namespace orbitra
