#pragma once

// How a flush's queued tasks reach an engine: a task's targets split into
// the groups one application covers, runs checked before they are applied
// as a whole, failures reported as the host's own flush reports them.

#include <cstddef>
#include <deque>
#include <exception>
#include <queue>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/TaskCheck.h"

namespace orbitra {

// f(first target, arity) for each group of `task`'s targets that one
// application of its matrix covers.
template <class Task, class F>
void ForEachTargetGroup(const Task& task, F f) {
  const std::size_t m = MatrixArity(task.matrix.size());
  for (std::size_t i = 0; i < task.targets.size(); i += m) f(i, m);
}

template <class Task>
std::vector<std::size_t> TargetGroup(const Task& task, std::size_t first, std::size_t arity) {
  return {task.targets.begin() + static_cast<long>(first), task.targets.begin() + static_cast<long>(first + arity)};
}

// Hands apply the task for the group of `task`'s targets from target i
// (the task itself when it has one group).
template <class Task, class Apply>
void ApplyTargetGroup(const Task& task, std::size_t i, Apply apply) {
  const std::size_t m = MatrixArity(task.matrix.size());
  if (task.targets.size() == m) return apply(task);
  apply(Task(task.operationName, task.matrix, task.controls, TargetGroup(task, i, m), task.parameters));
}

// What the fusion planner sees of tasks[0, count): one gate per group of a
// task's targets, made by make(task, first target, arity), and for each the
// (task, first target) it came from.
template <class Task, class MakeGate>
auto FusionGatesOf(const std::deque<Task>& tasks, std::size_t count,
                   std::vector<std::pair<std::size_t, std::size_t>>& source, MakeGate make) {
  std::vector<std::invoke_result_t<MakeGate, const Task&, std::size_t, std::size_t>> gates;
  for (std::size_t t = 0; t < count; ++t)
    ForEachTargetGroup(tasks[t], [&](std::size_t i, std::size_t m) {
      gates.push_back(make(tasks[t], i, m));
      source.emplace_back(t, i);
    });
  return gates;
}

// Runs f; a failure surfaces as the host's flush reports it.
template <class F>
void AsApplyGateError(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Exception in applyGate: ") + e.what());
  } catch (...) {
    throw std::runtime_error("Unknown exception in applyGate");
  }
}

// A run applied as a whole by `apply_prefix(k)`: each task is checked by
// `check` first, the valid ones before the first bad task are applied
// together, then the bad one is reported, as the host's flush would after
// applying those before it ("Exception in applyGate: ...").
template <class Task, class Check, class ApplyPrefix>
void ApplyCheckedRun(const std::deque<Task>& tasks, Check check, ApplyPrefix apply_prefix) {
  std::size_t valid = tasks.size();
  std::string why;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    try {
      check(tasks[i]);
    } catch (const std::exception& e) {
      valid = i;
      why = e.what();
      break;
    }
  }
  AsApplyGateError([&] { apply_prefix(valid); });
  if (valid < tasks.size()) throw std::runtime_error("Exception in applyGate: " + why);
}

// The host's gate queue, taken whole.
template <class Task>
std::deque<Task>& QueueStorage(std::queue<Task>& queue) {
  struct Open : std::queue<Task> {
    using std::queue<Task>::c;
  };
  return queue.*&Open::c;
}

}  // namespace orbitra
