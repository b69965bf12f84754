#pragma once

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "backend/NoiseSite.h"

namespace orbitra {

// What a run does from its first random step on (a noise channel or a
// reset), kept so that it can be rerun once per trajectory from the state
// saved at that step: runs of gates, each applied as one flush would, and
// the sites between them.
template <class Task>
class TrajectoryProgram {
 public:
  struct Step {
    std::deque<Task> gates;
    std::optional<NoiseSite> site;
  };

  void AddGates(std::deque<Task>&& gates) {
    if (!gates.empty()) steps_.push_back(Step{std::move(gates), std::nullopt});
  }
  void AddSite(NoiseSite site) { steps_.push_back(Step{{}, std::move(site)}); }
  const std::vector<Step>& Steps() const { return steps_; }
  void Clear() { steps_.clear(); }

 private:
  std::vector<Step> steps_;
};

}  // namespace orbitra
