// The trajectory runner's modes, driven directly through the sequences the
// host's runs produce, on an engine that writes down what it is asked.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/TrajectoryRunner.h"

namespace {

using orbitra::NoiseSite;

struct Task {
  std::string name;
};

struct Result {
  Result() = default;
  explicit Result(double e) : expectationValue(e) {}
  void appendResult(const std::string& bits, std::size_t count) { counts[bits] += count; }
  std::map<std::string, std::size_t> counts;
  std::optional<double> expectationValue;
};

// The run's shape is set by the test; every call that touches the state is
// logged in order.
struct Engine {
  using Task = ::Task;
  using Result = ::Result;

  bool defers = false, replays = false;
  std::size_t shots = 1, asked = 0;
  bool snapshot_fits = true;
  int fail_on_run = -1;  // ApplyRun call that throws
  double uniform = 0.5;
  std::vector<double> uniforms;  // taken in turn, where set, in place of `uniform`
  std::size_t next_uniform = 0;
  bool value_from_run = false;  // <Z..Z> of a trajectory: 1 after a drawn unitary, else 0
  std::string last_run;

  std::function<void()> on_sample;

  std::vector<std::string> log;
  bool snapshot = false;
  int runs = 0;

  bool DefersMeasurements() const { return defers; }
  bool ReplaysTrajectories() const { return replays; }
  std::size_t ShotsToExec() const { return shots; }
  std::size_t AskedTrajectories() const { return asked; }
  void SaveSnapshot() {
    if (!snapshot_fits) throw std::bad_alloc();
    snapshot = true;
    log.push_back("save");
  }
  void LoadSnapshot() { log.push_back("load"); }
  void DropSnapshot() {
    snapshot = false;
    log.push_back("drop");
  }
  bool HasSnapshot() const { return snapshot; }
  void ApplyRun(const std::deque<Task>& run) {
    if (runs++ == fail_on_run) throw std::runtime_error("Exception in applyGate: bad");
    std::string names;
    for (const auto& t : run) names += t.name;
    last_run = names;
    log.push_back("run " + names);
  }
  void ApplySite(const NoiseSite&) { log.push_back("site"); }
  std::vector<double> weights = {1.0};  // of every weighed site's operators
  std::size_t branch_bytes = 1 << 20, depth = 0;
  std::vector<double> Weights(const NoiseSite&) {
    log.push_back("weigh");
    return weights;
  }
  void ApplyKraus(const NoiseSite&, std::size_t pick, double) { log.push_back("kraus " + std::to_string(pick)); }
  bool PushState() {
    log.push_back("push");
    ++depth;
    return true;
  }
  void LoadTop() { log.push_back("top"); }
  void PopState() {
    log.push_back("pop");
    --depth;
  }
  std::size_t StateBytes() const { return 16; }
  std::size_t BranchBytes() const { return branch_bytes; }
  double Uniform() { return uniforms.empty() ? uniform : uniforms[next_uniform++ % uniforms.size()]; }
  Task NoiseTask(const NoiseSite::Matrix&, const std::vector<std::size_t>& qubits) {
    std::string name(1, 'n');
    name += std::to_string(qubits[0]);
    return {name};
  }
  Result SampleState(const std::vector<std::size_t>&, int n) {
    log.push_back("sample " + std::to_string(n));
    if (on_sample) on_sample();
    Result r(n > 0 ? 1.0 : value_from_run ? (last_run.find('n') != std::string::npos ? 1.0 : 0.0) : 0.5);
    if (n > 0) r.appendResult("0", static_cast<std::size_t>(n));
    return r;
  }
  std::optional<Result> MeasureShot(const std::vector<std::size_t>&) {
    log.push_back("measure");
    Result r(1.0);
    r.appendResult("0", 1);
    return r;
  }
};

using Runner = orbitra::TrajectoryRunner<Engine>;
using Mode = Runner::Mode;
using Action = Runner::ResetAction;

std::deque<Task> Gates(const std::string& names) {
  std::deque<Task> run;
  for (char c : names) run.push_back({std::string(1, c)});
  return run;
}

NoiseSite Weighed() {
  NoiseSite s;
  s.qubits = {0};
  s.ops = {{1, 0, 0, 1}};
  return s;
}

// A bit flip on qubit 1: identity with probability 0.9, X otherwise.
NoiseSite BitFlip() {
  NoiseSite s;
  s.qubits = {1};
  s.mixture = true;
  s.ops = {{1, 0, 0, 1}, {0, 1, 1, 0}};
  s.probabilities = {0.9, 0.1};
  s.identity = {true, false};
  s.factors = {{}, {{1, {0, 1, 1, 0}}}};
  return s;
}

TEST(TrajectoryRunner, GatesRunLiveUntilTheFirstRandomStep) {
  Engine e;
  e.replays = true;
  Runner r(e);
  r.Gates(Gates("ab"));
  EXPECT_EQ(r.CurrentMode(), Mode::kLive);
  r.Site(Weighed());
  EXPECT_EQ(r.CurrentMode(), Mode::kRecording);
  r.Gates(Gates("c"));
  EXPECT_EQ(e.log, (std::vector<std::string>{"run ab", "save"}));
}

// observe: one run records; the expectation is the mean over trajectories,
// all from the saved state, which those that choose alike share; the state
// is left as saved.
TEST(TrajectoryRunner, ObserveReplaysTheTrajectoriesFromTheSavedState) {
  Engine e;
  e.replays = true;
  e.asked = 3;
  Runner r(e);
  r.Site(Weighed());
  r.Gates(Gates("x"));
  const Result got = *r.Sample({0}, 0, false);
  EXPECT_DOUBLE_EQ(*got.expectationValue, 0.5);
  EXPECT_EQ(e.log, (std::vector<std::string>{"save", "load", "weigh", "kraus 0", "run x", "sample 0", "load"}));
  EXPECT_EQ(r.DistinctTrajectories(), 1u);
  EXPECT_EQ(r.CurrentMode(), Mode::kRecording);
  r.End();
  EXPECT_EQ(r.CurrentMode(), Mode::kLive);
  EXPECT_FALSE(e.snapshot);
}

// Shots spread evenly over fewer trajectories; the drawn unitary of a
// mixture joins the gates around it in one run, the identity adds nothing.
TEST(TrajectoryRunner, SampleSpreadsShotsAndFusesDrawnUnitariesIntoTheRun) {
  Engine e;
  e.defers = true;
  e.shots = 5;
  e.asked = 2;
  Runner r(e);
  r.Site(BitFlip());
  r.Gates(Gates("y"));
  e.uniforms = {0.95, 0.1};  // X, then the identity
  const Result got = *r.Sample({0, 1}, 5, false);
  EXPECT_EQ(got.counts.at("0"), 5u);
  EXPECT_EQ(e.log, (std::vector<std::string>{"save", "load", "push", "run n1y", "sample 3", "top", "pop", "run y",
                                             "sample 2", "load"}));
  e.uniforms.clear();
  e.log.clear();
  e.uniform = 0.1;  // identity
  r.Sample({0}, 1, false);
  EXPECT_EQ(e.log, (std::vector<std::string>{"load", "run y", "sample 1", "load"}));
}

// Every trajectory draws its mixtures before any runs; those that chose
// alike run once, with their shots together or their exact value counted
// once per trajectory, and those that part share the run up to there.
TEST(TrajectoryRunner, TrajectoriesThatChooseAlikeRunOnce) {
  Engine e;
  e.defers = true;
  e.shots = 6;
  Runner r(e);
  r.Site(BitFlip());
  r.Gates(Gates("y"));
  r.Site(BitFlip());
  // Per trajectory, two draws: (I, I) (X, I) (I, I) (I, I) (X, I) (I, X).
  e.uniforms = {0.1, 0.2, 0.95, 0.3, 0.4, 0.5, 0.6, 0.7, 0.99, 0.1, 0.2, 0.97};
  const Result got = *r.Sample({0}, 6, false);
  EXPECT_EQ(got.counts.at("0"), 6u);
  EXPECT_EQ(r.DistinctTrajectories(), 3u);
  // The smaller part first, from the state kept where they part; the
  // largest last, from the live state.
  EXPECT_EQ(e.log, (std::vector<std::string>{"save", "load", "push", "run n1y", "sample 2", "top", "pop", "run y",
                                             "push", "run n1", "sample 1", "top", "pop", "sample 3", "load"}));
  EXPECT_EQ(e.depth, 0u);
  r.End();

  Engine o;
  o.replays = true;
  o.asked = 4;
  o.value_from_run = true;
  Runner ro(o);
  ro.Site(BitFlip());
  ro.Gates(Gates("y"));
  o.uniforms = {0.95, 0.1, 0.1, 0.1};  // X, I, I, I
  EXPECT_DOUBLE_EQ(*ro.Sample({0}, 0, false)->expectationValue, 0.25);
  EXPECT_EQ(ro.DistinctTrajectories(), 2u);
}

// A site weighed by the state splits a group by what its members draw
// there. Where no branch state may be kept, a part reruns its path from
// the saved state, taking the choices the path took.
TEST(TrajectoryRunner, AWeighedSiteSplitsTheGroupAndPartsRerunWithoutRoom) {
  NoiseSite two = Weighed();
  two.ops = {{1, 0, 0, 0}, {0, 0, 0, 1}};
  for (const std::size_t room : {std::size_t{1} << 20, std::size_t{0}}) {
    Engine e;
    e.defers = true;
    e.shots = 4;
    e.weights = {0.5, 0.5};
    e.branch_bytes = room;
    Runner r(e);
    r.Site(BitFlip());
    r.Gates(Gates("a"));
    r.Site(two);
    r.Gates(Gates("b"));
    // Draws at the mixture: X I I I; then at the weighed site, the one
    // with X draws 1, the other three 0 1 0.
    e.uniforms = {0.95, 0.1, 0.2, 0.3, 0.7, 0.1, 0.6, 0.2};
    EXPECT_EQ(r.Sample({0}, 4, false)->counts.at("0"), 4u);
    EXPECT_EQ(r.DistinctTrajectories(), 3u);
    std::vector<std::string> want;
    if (room) {
      want = {"save", "load", "push",    "run n1a", "weigh",    "kraus 1", "run b", "sample 1",
              "top",  "pop",  "run a",   "weigh",   "push",     "kraus 1", "run b", "sample 1",
              "top",  "pop",  "kraus 0", "run b",   "sample 2", "load"};
      EXPECT_EQ(r.Reruns(), 0u);
    } else {
      want = {"save",    "load",  "run n1a",  "weigh", "kraus 1", "run b",   "sample 1", "load",     "run a", "weigh",
              "kraus 1", "run b", "sample 1", "load",  "run a",   "kraus 0", "run b",    "sample 2", "load"};
      EXPECT_EQ(r.Reruns(), 2u);
    }
    EXPECT_EQ(e.log, want) << room;
    EXPECT_EQ(e.depth, 0u);
  }
}

// While replaying, the engine's own sampling, which asks the runner first,
// takes the state as it is.
TEST(TrajectoryRunner, ReplayingSamplesTheStateAsItIs) {
  Engine e;
  e.replays = true;
  e.asked = 2;
  Runner r(e);
  r.Site(Weighed());
  int asked_back = 0;
  e.on_sample = [&] {
    EXPECT_EQ(r.CurrentMode(), Mode::kReplaying);
    EXPECT_FALSE(r.Sample({0}, 0, false).has_value());
    ++asked_back;
  };
  r.Sample({0}, 0, false);
  EXPECT_EQ(asked_back, 1);
  EXPECT_EQ(r.CurrentMode(), Mode::kRecording);
}

// A trajectory that fails part way ends the replay: the runner is back to
// recording with the state saved and no branch state left kept, and the
// next run's End clears it.
TEST(TrajectoryRunner, AFailureInTheMiddleOfAReplayLeavesItRecording) {
  Engine e;
  e.replays = true;
  e.asked = 4;
  e.fail_on_run = 0;  // the first part's run, with the branch state kept
  Runner r(e);
  r.Site(BitFlip());
  r.Gates(Gates("g"));
  e.uniforms = {0.95, 0.1, 0.1, 0.1};
  EXPECT_THROW(r.Sample({0}, 0, false), std::runtime_error);
  EXPECT_EQ(r.CurrentMode(), Mode::kRecording);
  EXPECT_TRUE(e.snapshot);
  EXPECT_EQ(e.depth, 0u);
  r.End();
  EXPECT_EQ(r.CurrentMode(), Mode::kLive);
  EXPECT_FALSE(e.snapshot);
  // The next run starts clean: gates go live.
  e.log.clear();
  r.Gates(Gates("h"));
  EXPECT_EQ(e.log, (std::vector<std::string>{"run h"}));
}

// A measurement in a sampling run needs the live state: the recorded steps
// run once and the run becomes one trajectory; its later steps are taken as
// they come and its shot is measured.
TEST(TrajectoryRunner, AMidRunMeasurementTurnsASampleRunIntoOneShot) {
  Engine e;
  e.defers = true;
  e.shots = 100;
  Runner r(e);
  r.Site(Weighed());
  r.Gates(Gates("a"));
  r.BeforeMeasure(0);
  EXPECT_EQ(r.CurrentMode(), Mode::kOneShot);
  r.Site(Weighed());
  r.Gates(Gates("b"));
  ASSERT_TRUE(r.Sample({0}, 100, false).has_value());
  EXPECT_EQ(e.log, (std::vector<std::string>{"save", "site", "run a", "drop", "site", "run b", "measure"}));
}

TEST(TrajectoryRunner, ObserveRefusesAMidRunMeasurementAfterARandomStep) {
  Engine e;
  e.replays = true;
  Runner r(e);
  r.BeforeMeasure(3);  // nothing recorded yet: allowed
  r.Site(Weighed());
  try {
    r.BeforeMeasure(3);
    FAIL() << "no refusal";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("cannot measure qubit 3 inside observe"), std::string::npos);
  }
}

// Reading the state runs the recorded steps once; outside a sampling run
// the runner is then live again.
TEST(TrajectoryRunner, ReadingTheStateRunsTheStepsOnce) {
  Engine e;
  e.replays = true;
  Runner r(e);
  r.Site(Weighed());
  r.BeforeStateRead();
  EXPECT_EQ(r.CurrentMode(), Mode::kLive);
  EXPECT_EQ(e.log, (std::vector<std::string>{"save", "site", "drop"}));
}

// No room to save the state: a sampling run becomes one trajectory, an
// expectation value cannot be had.
TEST(TrajectoryRunner, AStateTooLargeToSaveMakesOneShotOrFails) {
  Engine sample;
  sample.defers = true;
  sample.shots = 10;
  sample.snapshot_fits = false;
  Runner r(sample);
  r.Site(Weighed());
  EXPECT_EQ(r.CurrentMode(), Mode::kOneShot);
  EXPECT_EQ(sample.log, (std::vector<std::string>{"site"}));

  Engine observe;
  observe.replays = true;
  observe.snapshot_fits = false;
  Runner o(observe);
  EXPECT_THROW(o.Site(Weighed()), std::bad_alloc);
  EXPECT_EQ(o.CurrentMode(), Mode::kLive);
}

TEST(TrajectoryRunner, ResetTurnsIntoWhatTheRunNeeds) {
  struct Case {
    const char* what;
    bool defers, replays;
    std::size_t shots;
    bool recording, deferred_pending, zero;
    Action action;
    Mode mode;
  };
  const Case cases[] = {
      {"observe, qubit in |0>", false, true, 1, false, false, true, Action::kNone, Mode::kLive},
      {"observe, qubit not in |0>", false, true, 1, false, false, false, Action::kSite, Mode::kLive},
      {"observe, recording", false, true, 1, true, false, true, Action::kSite, Mode::kRecording},
      {"sample of many shots", true, false, 50, false, false, false, Action::kSite, Mode::kLive},
      {"sample of one shot", true, false, 1, false, false, false, Action::kNow, Mode::kOneShot},
      {"sample, |0> of one shot", true, false, 1, false, false, true, Action::kNow, Mode::kLive},
      {"sample, measurements pending", true, false, 50, false, true, false, Action::kNowAfterDeferredShots,
       Mode::kOneShot},
      {"sample, pending while recording", true, false, 50, true, true, false, Action::kNowAfterDeferredShots,
       Mode::kOneShot},
      {"run (no deferral)", false, false, 1, false, false, false, Action::kNow, Mode::kLive},
  };
  for (const auto& c : cases) {
    Engine e;
    e.defers = c.defers;
    e.replays = c.replays;
    e.shots = c.shots;
    Runner r(e);
    if (c.recording) r.Site(Weighed());
    EXPECT_EQ(r.Reset(c.deferred_pending, c.zero), c.action) << c.what;
    EXPECT_EQ(r.CurrentMode(), c.mode) << c.what;
  }
}

}  // namespace
