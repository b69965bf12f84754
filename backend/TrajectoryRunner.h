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
//   Weights(site), ApplyKraus(site, pick, weight)  a weighed site's Kraus
//                                  weights on the state; one of its
//                                  operators applied, renormalised
//   PushState(), LoadTop(), PopState()  branch states kept on a stack;
//                                  PushState is false where refused
//   StateBytes(), BranchBytes()    one state's bytes; the bound on those
//                                  kept at once
//   NoiseTask(matrix, qubits)      a gate task of a drawn unitary
//   SampleState(qubits, shots)     shots of the state as it is (<Z..Z> at 0)
//   MeasureShot(qubits)            one shot by measurement, or nothing

#include <algorithm>
#include <cstddef>
#include <deque>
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

  // One trajectory through the recorded steps, drawing as it goes. The
  // unitary a mixture draws joins the gates around it (most draws are the
  // identity, which adds nothing), so a stretch up to the next operator that
  // must be weighed by the state is applied as one run, fused like any
  // flush. Against applying the recorded runs between sites one by one, with
  // depolarizing noise after every gate of the 20-layer benchmark circuit:
  // 1.6 against 1.8 ms per trajectory at 12 qubits, 4.5 against 9 at 14, 19
  // against 36 at 16.
  void RunTrajectory() {
    std::deque<Task> run;
    const auto& steps = program_.Steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      if (!step.site) {
        for (const auto& task : step.gates) run.push_back(task);
        continue;
      }
      const NoiseSite& site = *step.site;
      if (site.mixture) {
        const std::size_t pick = DrawMixture(site, engine_.Uniform());
        if (!site.identity[pick]) AddUnitary(site, pick, run);
        continue;
      }
      if (!run.empty()) engine_.ApplyRun(std::exchange(run, {}));
      engine_.ApplySite(site);
    }
    if (!run.empty()) engine_.ApplyRun(run);
  }

  // Unitary `pick` of a mixture, queued with the gates around it.
  void AddUnitary(const NoiseSite& site, std::size_t pick, std::deque<Task>& run) {
    const auto& factors = site.factors[pick];
    for (const auto& f : factors) run.push_back(engine_.NoiseTask(f.matrix, {f.qubit}));
    if (factors.empty()) run.push_back(engine_.NoiseTask(site.ops[pick], site.qubits));
  }

  // One trajectory's draws at the mixtures, the identities left out. What a
  // mixture draws does not depend on the state, so every trajectory draws
  // these before any runs.
  Draws Draw() {
    Draws out;
    const auto& steps = program_.Steps();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (!steps[i].site || !steps[i].site->mixture) continue;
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

  // ---- The tree of trajectories.
  //
  // The trajectories of a batch start as one group at the saved state. A
  // group runs the recorded steps while its members choose alike; where
  // they part, at a mixture whose pre-drawn unitaries differ or at a site
  // weighed by the state where each member draws by the weights there, the
  // state is saved and each part grows from it in turn, depth first. The
  // largest part goes last, from the live state with no copy back, so the
  // smaller parts recurse and the depth stays below log2 of the batch. A
  // part whose branch state could not be kept (the setting's bound, or no
  // memory) is brought there by rerunning the path from the nearest state
  // that was kept.

  // A choice on the current path that changed the state: unitary `pick` of
  // the mixture at `step`, or Kraus operator `pick` of weight `weight` at
  // a weighed site.
  struct Choice {
    std::size_t step, pick;
    double weight;  // 0 for a mixture's unitary
  };
  // A branch state kept: the path's state before `step`, reached by
  // `choices` choices.
  struct Kept {
    std::size_t step, choices;
  };
  static constexpr std::size_t kIdentity = static_cast<std::size_t>(-1);

  // A group's members who took the same choice at one site.
  struct Part {
    std::size_t pick;
    std::vector<std::size_t> members;
  };

  // Grows `members` (indices into draws_, all with `cursor` draws behind
  // them) from the live state before step `pos`, with `run` queued, and
  // hands every leaf to `leaf(members)`.
  template <class Leaf>
  void Grow(std::vector<std::size_t> members, std::size_t cursor, std::size_t pos, std::deque<Task> run, Leaf& leaf) {
    const auto& steps = program_.Steps();
    for (std::size_t i = pos; i < steps.size(); ++i) {
      const auto& step = steps[i];
      if (!step.site) {
        for (const auto& task : step.gates) run.push_back(task);
        continue;
      }
      const NoiseSite& site = *step.site;
      std::vector<Part> parts;
      std::vector<double> weights;
      auto join = [&parts](std::size_t pick, std::size_t t) {
        auto it = std::find_if(parts.begin(), parts.end(), [pick](const Part& p) { return p.pick == pick; });
        if (it == parts.end()) it = parts.insert(parts.end(), Part{pick, {}});
        it->members.push_back(t);
      };
      if (site.mixture) {
        for (std::size_t t : members) {
          const Draws& d = draws_[t];
          join(cursor < d.size() && d[cursor].first == i ? d[cursor].second : kIdentity, t);
        }
      } else {
        if (!run.empty()) engine_.ApplyRun(std::exchange(run, {}));
        weights = engine_.Weights(site);
        for (std::size_t t : members) join(PickWeighed(weights, engine_.Uniform()), t);
      }
      if (parts.size() > 1) {
        if (!run.empty()) engine_.ApplyRun(std::exchange(run, {}));
        std::stable_sort(parts.begin(), parts.end(),
                         [](const Part& a, const Part& b) { return a.members.size() < b.members.size(); });
        const std::size_t depth = choices_.size();
        const bool kept = Keep(i);
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
          if (k > 0) BackTo(i, kept);
          std::deque<Task> next;
          const std::size_t c = Take(site, i, parts[k].pick, weights, cursor, next);
          Grow(std::move(parts[k].members), c, i + 1, std::move(next), leaf);
          choices_.resize(depth);
        }
        BackTo(i, kept);
        if (kept) Release();
        members = std::move(parts.back().members);
      }
      cursor = Take(site, i, parts.back().pick, weights, cursor, run);
    }
    if (!run.empty()) engine_.ApplyRun(run);
    leaf(members);
  }

  // Takes choice `pick` at site `i`: a mixture's unitary is queued on
  // `run`, a weighed operator applied now. Returns the members' next draw.
  std::size_t Take(const NoiseSite& site, std::size_t i, std::size_t pick, const std::vector<double>& weights,
                   std::size_t cursor, std::deque<Task>& run) {
    if (site.mixture) {
      if (pick == kIdentity) return cursor;
      AddUnitary(site, pick, run);
      choices_.push_back({i, pick, 0.0});
      return cursor + 1;
    }
    engine_.ApplyKraus(site, pick, weights[pick]);
    choices_.push_back({i, pick, weights[pick]});
    return cursor;
  }

  // Keeps the live state, before step `i`, as a branch state where the
  // bound and the memory allow.
  bool Keep(std::size_t i) {
    const std::size_t bytes = engine_.StateBytes();
    if (kept_bytes_ + bytes > engine_.BranchBytes() || !engine_.PushState()) return false;
    kept_.push_back({i, choices_.size()});
    kept_bytes_ += bytes;
    return true;
  }
  void Release() {
    engine_.PopState();
    kept_.pop_back();
    kept_bytes_ -= engine_.StateBytes();
  }
  // After a tree, finished or failed: no branch state kept, no draws held.
  void DropTree() {
    while (!kept_.empty()) Release();
    draws_.clear();
    choices_.clear();
  }

  // The live state back to the path's state before step `i`: the branch
  // state kept there, or the path rerun from the nearest one kept (the
  // saved state at the start where none is).
  void BackTo(std::size_t i, bool kept) {
    if (kept) return engine_.LoadTop();
    const Kept from = kept_.empty() ? Kept{0, 0} : kept_.back();
    if (kept_.empty())
      engine_.LoadSnapshot();
    else
      engine_.LoadTop();
    ++reruns_;
    const auto& steps = program_.Steps();
    std::deque<Task> run;
    std::size_t c = from.choices;
    for (std::size_t j = from.step; j < i; ++j) {
      const auto& step = steps[j];
      if (!step.site) {
        for (const auto& task : step.gates) run.push_back(task);
        continue;
      }
      if (c >= choices_.size() || choices_[c].step != j) continue;  // a mixture's identity
      const Choice& choice = choices_[c++];
      if (step.site->mixture) {
        AddUnitary(*step.site, choice.pick, run);
      } else {
        if (!run.empty()) engine_.ApplyRun(std::exchange(run, {}));
        engine_.ApplyKraus(*step.site, choice.pick, choice.weight);
      }
    }
    if (!run.empty()) engine_.ApplyRun(run);
  }

 public:
  // Reruns the recorded steps from the saved state and hands each
  // trajectory's state to `each(take, alike)`: `take` shots of it (`shots`
  // spread evenly over the trajectories, one each unless fewer trajectories
  // were asked for; 0 for exact values where `shots` is below 1), and
  // `alike`, how many trajectories it stands for. Trajectories that chose
  // alike all the way run once, with all their shots: each shot is still a
  // draw from its own trajectory's state, so the counts are those of one
  // trajectory per share. Returns the number of trajectories. The state is
  // left as saved and the steps still recorded; where a trajectory fails,
  // the steps are still recorded.
  template <class Each>
  std::size_t EachTrajectory(int shots, Each&& each) {
    if (mode_ != Mode::kRecording) throw std::logic_error("Vorn: trajectories replayed with no steps recorded");
    const std::size_t asked = engine_.AskedTrajectories();
    const std::size_t n_shots = shots > 0 ? static_cast<std::size_t>(shots) : 0;
    std::size_t trajectories = asked ? asked : (n_shots ? n_shots : kDefaultTrajectories);
    if (n_shots) trajectories = std::min(trajectories, n_shots);
    mode_ = Mode::kReplaying;
    struct Done {
      TrajectoryRunner& r;
      ~Done() {
        r.DropTree();
        r.mode_ = Mode::kRecording;
      }
    } done{*this};
    auto share = [&](std::size_t t) { return n_shots / trajectories + (t < n_shots % trajectories ? 1 : 0); };
    distinct_ = reruns_ = 0;
    // A batch at a time, which bounds the draws held at once.
    for (std::size_t first = 0; first < trajectories; first += kDrawBatch) {
      const std::size_t count = std::min(trajectories - first, kDrawBatch);
      draws_.clear();
      for (std::size_t t = 0; t < count; ++t) draws_.push_back(Draw());
      std::vector<std::size_t> members(count);
      for (std::size_t t = 0; t < count; ++t) members[t] = t;
      auto leaf = [&](const std::vector<std::size_t>& group) {
        std::size_t take = 0;
        for (std::size_t t : group) take += share(first + t);
        each(take, group.size());
        ++distinct_;
      };
      engine_.LoadSnapshot();
      Grow(std::move(members), 0, 0, {}, leaf);
    }
    engine_.LoadSnapshot();
    return trajectories;
  }

  // Trajectories chosen elsewhere (the host's pre-sampled batches): each
  // draws[t] names the unitaries trajectory t takes at the mixtures of
  // `program`, which runs from the live state. The trajectories grow as one
  // tree, as a replay's do; `leaf(members)` is handed each distinct one's
  // state with the trajectories it stands for. Ends back in Live with
  // nothing saved.
  template <class Leaf>
  void RunGiven(TrajectoryProgram<Task>&& program, std::vector<Draws>&& draws, Leaf&& leaf) {
    if (mode_ != Mode::kLive) throw std::logic_error("Vorn: a batch of trajectories inside a run");
    struct Done {
      TrajectoryRunner& r;
      ~Done() {
        r.DropTree();
        r.End();
      }
    } done{*this};
    distinct_ = reruns_ = 0;
    if (draws.empty()) return;
    engine_.SaveSnapshot();
    program_ = std::move(program);
    draws_ = std::move(draws);
    mode_ = Mode::kReplaying;
    std::vector<std::size_t> members(draws_.size());
    for (std::size_t t = 0; t < members.size(); ++t) members[t] = t;
    auto each = [&](const std::vector<std::size_t>& group) {
      leaf(group);
      ++distinct_;
    };
    Grow(std::move(members), 0, 0, {}, each);
  }

  // Trajectories run by the last replay, each distinct one once.
  std::size_t DistinctTrajectories() const { return distinct_; }
  // Times the last replay rebuilt a branch state it could not keep.
  std::size_t Reruns() const { return reruns_; }

 private:
  Engine& engine_;
  TrajectoryProgram<Task> program_;
  std::vector<Draws> draws_;
  std::vector<Choice> choices_;
  std::vector<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t distinct_ = 0, reruns_ = 0;
  Mode mode_ = Mode::kLive;
};

}  // namespace orbitra
