#pragma once

// Noise and resets by trajectories: what a run does from its first random
// step on is recorded once and rerun per trajectory, or, where that cannot
// serve, the run itself becomes one trajectory.
//
// Modes:
//   Live       no random step yet: gates go straight to the engine.
//   Recording  the state was saved at the first random step; gates and
//              steps since are recorded, to be rerun per trajectory.
//   Replaying  the recorded steps are being rerun from the saved state, one
//              trajectory after another, and each state sampled as it is.
//   OneShot    this run is one trajectory, giving one shot: random steps
//              are taken as they come and measurements deferred to the end
//              are taken one by one (the host reruns the kernel per shot).
//
// Transitions:
//   Live -> Recording    a random step where one run serves many
//                        trajectories (observe; sample with more than one
//                        shot and deferred measurements): the state is saved.
//   Live -> OneShot      a random step or a reset of a qubit not in |0>
//                        where measurements are deferred and the step is not
//                        recorded (no room to save the state, or one shot).
//   Recording -> Replaying  Sample at the end of the run.
//   Replaying -> Recording  the replay is over, or failed part way.
//   Recording -> OneShot    the live state is needed (a measurement, the
//                        state, a reset before deferred measurements) where
//                        measurements are deferred: the steps are run once.
//   Recording -> Live    the same elsewhere.
//   any -> Live          End: the run starts, ends or is discarded.
//
// The engine is the simulator as the runner sees it:
//   Task, Result                   a queued gate; a sampling result with
//                                  `counts`, `expectationValue`,
//                                  `appendResult` and a constructor from
//                                  an expectation value
//   DefersMeasurements()           sampling at the end takes every measure
//   ReplaysTrajectories()          one run gives an expectation value
//   ShotsToExec(), AskedTrajectories()  (0 for none asked)
//   SaveSnapshot(), LoadSnapshot(), DropSnapshot(), HasSnapshot()
//   ApplyRun(tasks), ApplySite(site), Uniform()
//   NoiseTask(matrix, qubits)      a gate task of a drawn unitary
//   SampleState(qubits, shots)     shots of the state as it is (<Z..Z> at 0)
//   MeasureShot(qubits)            one shot by measurement, or nothing

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/NoiseSite.h"
#include "backend/TrajectoryProgram.h"

namespace orbitra {

template <class Engine>
class TrajectoryRunner {
 public:
  using Task = typename Engine::Task;
  using Result = typename Engine::Result;
  // A trajectory's draws at the mixtures that are not the identity: (step,
  // operator), in step order.
  using Draws = std::vector<std::pair<std::size_t, std::size_t>>;

  enum class Mode { kLive, kRecording, kReplaying, kOneShot };

  // What a reset turns into.
  enum class ResetAction {
    kNone,                  // a qubit in |0> at a step that would be recorded
    kSite,                  // a random step (through Site)
    kNow,                   // collapse the live state
    kNowAfterDeferredShots  // take the deferred measurements, then collapse
  };

  // Trajectories per expectation value when the caller sets neither shots
  // nor a number of trajectories.
  static constexpr std::size_t kDefaultTrajectories = 1000;
  // Trajectories that draw ahead together, grouped by what they drew.
  static constexpr std::size_t kDrawBatch = std::size_t{1} << 16;

  explicit TrajectoryRunner(Engine& engine) : engine_(engine) {}

  Mode CurrentMode() const { return mode_; }
  // Steps since the first random one are recorded, not yet run.
  bool Recording() const { return mode_ == Mode::kRecording || mode_ == Mode::kReplaying; }

  // A run of gates: recorded, or applied.
  void Gates(std::deque<Task>&& run) {
    if (run.empty()) return;
    if (Recording())
      program_.AddGates(std::move(run));
    else
      engine_.ApplyRun(run);
  }

  // A random step: recorded after the state is saved at the first, or
  // applied now on this run's one trajectory. A state too large to save
  // twice makes a sampling run one trajectory instead (one shot per run of
  // the kernel); an expectation value cannot be had that way.
  void Site(NoiseSite site) {
    if (RecordsRandomSteps()) {
      if (!Recording()) {
        try {
          engine_.SaveSnapshot();
          mode_ = Mode::kRecording;
        } catch (const std::bad_alloc&) {
          if (engine_.ReplaysTrajectories()) throw;
        }
      }
      if (Recording()) {
        program_.AddSite(std::move(site));
        return;
      }
    }
    if (engine_.DefersMeasurements()) mode_ = Mode::kOneShot;
    engine_.ApplySite(site);
  }

  // A reset of a qubit, `deferred_pending` when measurements taken before
  // it wait for the sampling at the end. Where the host defers measurements
  // a reset that changes the state would change what those read: they are
  // taken first, and the run becomes one trajectory.
  ResetAction Reset(bool deferred_pending, bool qubit_is_zero) {
    if (deferred_pending && Recording()) ToOneTrajectory();
    if (!deferred_pending && RecordsRandomSteps())
      return Recording() || !qubit_is_zero ? ResetAction::kSite : ResetAction::kNone;
    if (engine_.DefersMeasurements() && !qubit_is_zero) {
      mode_ = Mode::kOneShot;
      if (deferred_pending) return ResetAction::kNowAfterDeferredShots;
    }
    return ResetAction::kNow;
  }

  // Before qubit q is measured mid-run: its outcome is handed back at once,
  // so recorded steps run now (an expectation value's trajectories cannot).
  void BeforeMeasure(std::size_t q) {
    if (Recording() && engine_.ReplaysTrajectories())
      throw std::runtime_error(
          "Vorn: a kernel under a noise model cannot measure qubit " + std::to_string(q) +
          " inside observe; observe runs its trajectories at the end (measure in sample or run instead)");
    if (Recording()) ToOneTrajectory();
  }

  // Before the live state is read: recorded steps run once.
  void BeforeStateRead() {
    if (Recording()) ToOneTrajectory();
  }

  // Shots that the state as it stands cannot give: each trajectory's when
  // steps were recorded, or one shot by measurement where the run is one
  // trajectory (or every measurement it defers is one); nothing otherwise.
  std::optional<Result> Sample(const std::vector<std::size_t>& qubits, int shots, bool explicit_measurements) {
    if (mode_ == Mode::kReplaying) return std::nullopt;
    if (Recording()) return Replay(qubits, shots);
    if (engine_.DefersMeasurements() && shots >= 1 && (mode_ == Mode::kOneShot || explicit_measurements))
      return engine_.MeasureShot(qubits);
    return std::nullopt;
  }

  // Back to Live, nothing recorded, nothing saved.
  void End() {
    program_.Clear();
    mode_ = Mode::kLive;
    if (engine_.HasSnapshot()) engine_.DropSnapshot();
  }

 private:
  // Random steps are recorded, to be rerun per trajectory, where one run of
  // the kernel serves many shots or an expectation value.
  bool RecordsRandomSteps() const {
    if (Recording()) return true;
    if (mode_ == Mode::kOneShot) return false;
    return engine_.ReplaysTrajectories() || (engine_.DefersMeasurements() && engine_.ShotsToExec() > 1);
  }

  // Runs the recorded steps once on the saved state, which the live state
  // still is: this run becomes one trajectory, from here on taken as it comes.
  void ToOneTrajectory() {
    RunTrajectory();
    program_.Clear();
    engine_.DropSnapshot();
    mode_ = engine_.DefersMeasurements() ? Mode::kOneShot : Mode::kLive;
  }

  // One trajectory through the recorded steps. The unitary a mixture draws
  // joins the gates around it (most draws are the identity, which adds
  // nothing), so a stretch up to the next operator that must be weighed by
  // the state is applied as one run, fused like any flush. Against applying
  // the recorded runs between sites one by one, with depolarizing noise
  // after every gate of the 20-layer benchmark circuit: 1.6 against 1.8 ms
  // per trajectory at 12 qubits, 4.5 against 9 at 14, 19 against 36 at 16.
  // With `drawn`, the mixtures take those draws instead of drawing.
  void RunTrajectory(const Draws* drawn = nullptr) {
    std::deque<Task> run;
    std::size_t next = 0;
    const auto& steps = program_.Steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      if (!step.site) {
        for (const auto& task : step.gates) run.push_back(task);
        continue;
      }
      const NoiseSite& site = *step.site;
      if (site.mixture) {
        std::size_t pick = 0;
        if (!drawn) {
          pick = DrawMixture(site, engine_.Uniform());
          if (site.identity[pick]) continue;
        } else if (next < drawn->size() && (*drawn)[next].first == i) {
          pick = (*drawn)[next++].second;
        } else {
          continue;
        }
        const auto& factors = site.factors[pick];
        for (const auto& f : factors) run.push_back(engine_.NoiseTask(f.matrix, {f.qubit}));
        if (factors.empty()) run.push_back(engine_.NoiseTask(site.ops[pick], site.qubits));
        continue;
      }
      if (!run.empty()) engine_.ApplyRun(std::exchange(run, {}));
      engine_.ApplySite(site);
    }
    if (!run.empty()) engine_.ApplyRun(run);
  }

  // Where every recorded random step is a mixture of unitaries, what a
  // trajectory draws does not depend on the state, so all trajectories can
  // draw before any runs.
  bool DrawsAhead() const {
    for (const auto& step : program_.Steps())
      if (step.site && !step.site->mixture) return false;
    return true;
  }

  // One trajectory's draws, the identities left out.
  Draws Draw() {
    Draws out;
    const auto& steps = program_.Steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].site) continue;
      const std::size_t pick = DrawMixture(*steps[i].site, engine_.Uniform());
      if (!steps[i].site->identity[pick]) out.emplace_back(i, pick);
    }
    return out;
  }

  // Reruns the recorded steps from the saved state once per trajectory and
  // pools what each gives: shots spread evenly over the trajectories (one
  // each unless fewer trajectories were asked for), or the mean of exact
  // <Z...Z>.
  Result Replay(const std::vector<std::size_t>& qubits, int shots) {
    const std::size_t n_shots = shots > 0 ? static_cast<std::size_t>(shots) : 0;
    std::unordered_map<std::string, std::size_t> counts;
    double sum = 0.0;
    const std::size_t trajectories = EachTrajectory(shots, [&](std::size_t take, std::size_t alike) {
      Result part = engine_.SampleState(qubits, static_cast<int>(take));
      sum += part.expectationValue.value_or(0.0) * static_cast<double>(take ? take : alike);
      for (const auto& [bits, count] : part.counts) counts[bits] += count;
    });
    if (!n_shots) return Result(sum / static_cast<double>(trajectories));
    Result result;
    for (const auto& [bits, count] : counts) result.appendResult(bits, count);
    result.expectationValue = sum / static_cast<double>(n_shots);
    return result;
  }

 public:
  // Reruns the recorded steps from the saved state and hands each
  // trajectory's state to `each(take, alike)`: `take` shots of it (`shots`
  // spread evenly over the trajectories, one each unless fewer trajectories
  // were asked for; 0 for exact values where `shots` is below 1), and
  // `alike`, how many trajectories it stands for. Where the draws do not
  // depend on the state, every trajectory draws first and those that drew
  // alike run once, with all their shots: each shot is still a draw from
  // its own trajectory's state, so the counts are those of one trajectory
  // per share. Returns the number of trajectories. The state is left as
  // saved and the steps still recorded; where a trajectory fails, the steps
  // are still recorded.
  template <class Each>
  std::size_t EachTrajectory(int shots, Each&& each) {
    if (mode_ != Mode::kRecording) throw std::logic_error("Vorn: trajectories replayed with no steps recorded");
    const std::size_t asked = engine_.AskedTrajectories();
    const std::size_t n_shots = shots > 0 ? static_cast<std::size_t>(shots) : 0;
    std::size_t trajectories = asked ? asked : (n_shots ? n_shots : kDefaultTrajectories);
    if (n_shots) trajectories = std::min(trajectories, n_shots);
    mode_ = Mode::kReplaying;
    struct Done {
      Mode& mode;
      ~Done() { mode = Mode::kRecording; }
    } done{mode_};
    auto share = [&](std::size_t t) { return n_shots / trajectories + (t < n_shots % trajectories ? 1 : 0); };
    if (!DrawsAhead()) {
      for (std::size_t t = 0; t < trajectories; ++t) {
        engine_.LoadSnapshot();
        RunTrajectory();
        each(share(t), std::size_t{1});
      }
      distinct_ = trajectories;
    } else {
      distinct_ = 0;
      // A batch at a time, which bounds the draws held at once.
      for (std::size_t first = 0; first < trajectories; first += kDrawBatch) {
        // In the order first drawn, so a seed gives the same run order.
        std::map<Draws, std::size_t> seen;
        std::vector<const Draws*> order;
        std::vector<std::size_t> takes, alike;
        for (std::size_t t = first; t < std::min(trajectories, first + kDrawBatch); ++t) {
          const auto [it, fresh] = seen.emplace(Draw(), order.size());
          if (fresh) {
            order.push_back(&it->first);
            takes.push_back(0);
            alike.push_back(0);
          }
          takes[it->second] += share(t);
          ++alike[it->second];
        }
        for (std::size_t k = 0; k < order.size(); ++k) {
          engine_.LoadSnapshot();
          RunTrajectory(order[k]);
          each(takes[k], alike[k]);
        }
        distinct_ += order.size();
      }
    }
    engine_.LoadSnapshot();
    return trajectories;
  }

  // Trajectories run by the last replay: the distinct ones where they drew
  // ahead.
  std::size_t DistinctTrajectories() const { return distinct_; }

 private:
  Engine& engine_;
  TrajectoryProgram<Task> program_;
  std::size_t distinct_ = 0;
  Mode mode_ = Mode::kLive;
};

}  // namespace orbitra
