"""Side-by-side benchmark: Vorn (through the CUDA-Q host) against qsim, Qulacs
and Qiskit Aer (natively, from the benchmark's own environment) and the
host's qpp-cpu, on the same circuits, with one thread and with all cores;
and the layered circuit with depolarizing noise at two levels, with
amplitude damping, and a noisy expectation value of many terms against one,
against the same peers' trajectory methods and the host's
density-matrix-cpu.

Each (simulator, threads) is one worker process (worker.py) whose thread
settings are fixed at start; the driver asks the workers in turn, so the
repetitions of every simulator are interleaved, and reports medians. Run it
through scripts/bench-peers."""
import argparse
import datetime
import json
import os
import platform
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import circuits  # noqa: E402

SIMS = ["vorn", "qsim", "qulacs", "aer", "qpp-cpu", "density-matrix-cpu"]
LABEL = {"vorn": "Vorn", "qsim": "qsim", "qulacs": "Qulacs", "aer": "Aer", "qpp-cpu": "qpp-cpu",
         "density-matrix-cpu": "density-matrix-cpu"}
CUDAQ_SIMS = ("vorn", "qpp-cpu", "density-matrix-cpu")
# qpp-cpu has no noise; density-matrix-cpu runs only the noisy cases.
NOISELESS_ONLY, NOISY_ONLY = ("qpp-cpu",), ("density-matrix-cpu",)
PARTS = ("tables", "gates", "memory", "series", "noisy")
STATE_BYTES = 16  # one complex double
ENGINE_DIRS = ("backend", "gates", "from_proto", "impl", "support", "targets", "CMakeLists.txt")

# qpp-cpu is about two orders of magnitude slower than the rest: it runs
# only the cases up to these sizes (by circuit kind; "fixed" is the run with
# no gate) and not the memory run.
QPP_MAX_QUBITS = {"layered": 16, "qft": 16, "ghz": 16, "gate": 16, "fixed": 26}

# Qulacs and Aer take 7 to 18 times Vorn's time on the layered circuit
# (minutes a run at 28 qubits): the series stops them here.
SLOW_PEER_MAX_QUBITS = 26

# In the noisy part Qulacs and Aer take seconds a trajectory at 20 qubits
# (6 to 18 times Vorn, from 2026-12-13): they stop here.
NOISY_SLOW_PEER_MAX_QUBITS = 16

# density-matrix-cpu holds 4^n complex doubles; beyond this it is not tried.
DENSITY_MATRIX_MAX_BYTES = 4 * 2**30


def python_for(sim):
    venv = os.environ.get("VORN_VENV", ".venv") if sim in CUDAQ_SIMS else ".bench-venv"
    return os.path.join(ROOT, venv, "bin", "python")


class WorkerProc:
    """A worker.py process for one simulator at a fixed thread count."""

    def __init__(self, sim, threads, env=None):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), **(env or {}))
        self.sim, self.threads = sim, threads
        self.p = subprocess.Popen([python_for(sim), os.path.join(HERE, "worker.py"), sim, str(threads)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self._read()

    def _read(self):
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.sim} worker ({self.threads} threads) exited with {self.p.wait()}")
        answer = json.loads(line)
        if "error" in answer:
            raise RuntimeError(f"{self.sim} worker ({self.threads} threads): {answer['error']}")
        return answer

    def ask(self, timeout=None, **req):
        """The answer to one request; TimeoutError (and the worker stopped)
        if it takes longer than `timeout` seconds."""
        self.p.stdin.write(json.dumps(req) + "\n")
        self.p.stdin.flush()
        if timeout is not None and not select.select([self.p.stdout], [], [], timeout)[0]:
            self.p.kill()
            self.p.wait()
            raise TimeoutError(f"{self.sim} worker: no answer in {timeout:.0f} s")
        return self._read()

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            self.p.wait()


def size_kind(case):
    return "fixed" if case["kind"] == "gate" and not case.get("gate") else case["kind"]


def skip_reason(sim, case):
    """Why a simulator does not run a case, known before any run."""
    if sim == "qpp-cpu" and case["n"] > QPP_MAX_QUBITS[size_kind(case)]:
        return "too slow"
    if sim in ("qulacs", "aer") and case["kind"] == "layered" and case["n"] > SLOW_PEER_MAX_QUBITS:
        return f"stops at {SLOW_PEER_MAX_QUBITS} qubits"
    if sim in NOISY_ONLY and not circuits.noisy(case):
        return "noisy cases only"
    if sim in NOISELESS_ONLY and circuits.noisy(case):
        return "no noise"
    if sim == "qulacs" and case.get("observe"):
        return "no noisy expectation values"
    if sim in ("qulacs", "aer") and circuits.noisy(case) and case["n"] > NOISY_SLOW_PEER_MAX_QUBITS:
        return f"stops at {NOISY_SLOW_PEER_MAX_QUBITS} qubits"
    if sim == "density-matrix-cpu" and 4 ** case["n"] * STATE_BYTES > DENSITY_MATRIX_MAX_BYTES:
        return f"too big ({fmt_bytes(4 ** case['n'] * STATE_BYTES)} density matrix)"
    return None


def fmt_bytes(b):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if b < 1024 or unit == "PiB":
            return f"{b:.0f} {unit}"
        b /= 1024


def plan(quick):
    """What to run. The quick plan exercises every part at small sizes (a
    smoke test whose numbers mean little); the full plan is the benchmark."""
    if quick:
        return {
            "circuits": [("layered", 12, 1000), ("qft", 12, 1000), ("qft", 14, 1000), ("ghz", 14, 10000)],
            "fixed": [14, 16], "gate_n": 14, "gate_copies": 4, "memory_n": 18, "series": [10, 12, 14],
            "reps": 3, "min_reps": 2, "budget": 2.0, "series_reps": 2,
            "noisy": [(6, 200), (10, 50)], "noisy_damping": [(6, 200), (10, 50)], "noisy_shots": 200,
            "noisy_observe": (8, 50, (1, 100)), "noisy_reps": 2, "noisy_min_reps": 1,
            "noisy_budget": 2.0, "noisy_run_limit": 20.0, "dm_limit": 20.0,
        }
    return {
        "circuits": [("layered", 20, 1000), ("qft", 20, 1000), ("qft", 24, 1000), ("ghz", 24, 100000)],
        "fixed": [24, 26], "gate_n": 24, "gate_copies": 10, "memory_n": 26, "series": [16, 18, 20, 22, 24, 26, 28, 30],
        "reps": 5, "min_reps": 3, "budget": 20.0, "series_reps": 3,
        # Noisy cases: (qubits, shots timed), at both depolarizing levels and
        # with amplitude damping, each reported per noisy_shots shots. Every
        # shot is its own trajectory (or shares one only where its draws
        # agree), so time grows about in proportion to shots: the larger cases
        # time fewer and scale the time up.
        # Aer takes about 0.1 s a trajectory at 16 qubits and qsim about 3 s
        # at 24: the whole noisy part stays near 20 minutes. Vorn weighs
        # amplitude damping with a pass over the state at every site (2 s a
        # trajectory at 20 qubits, half a minute at 24 when each shot runs
        # alone): it stops at 20 qubits, timed on fewer shots.
        "noisy": [(12, 500), (16, 100), (20, 50), (24, 8)],
        "noisy_damping": [(12, 500), (16, 100), (20, 25)], "noisy_shots": 1000,
        # Noisy observe: (qubits, trajectories, the operators' term counts).
        "noisy_observe": (16, 100, (1, 100)),
        "noisy_reps": 3, "noisy_min_reps": 2, "noisy_budget": 30.0,
        # A run not done in this long (seconds; the longest expected take
        # about 25) is stopped and the case and larger ones of its kind called
        # too slow for that simulator at that thread count: Qulacs with two
        # threads on a busy machine has taken 50 times its one-thread time.
        "noisy_run_limit": 90.0,
        # density-matrix-cpu: one run is stopped after this long (seconds) and
        # the case called too slow (at 12 qubits it takes minutes).
        "dm_limit": 30.0,
    }


def gate_cases(n, copies):
    """The per-gate sweep: runs of `copies` times one gate, and the same run
    with no gate (copies 0) to subtract."""
    lo, hi = 0, n - 1
    out = [{"kind": "gate", "n": n, "shots": 1, "copies": 0}]
    for g in ("h", "rx"):
        out += [{"kind": "gate", "n": n, "shots": 1, "gate": g, "qubits": [q], "copies": copies} for q in (lo, hi)]
    for g in ("cx", "cp"):
        out += [{"kind": "gate", "n": n, "shots": 1, "gate": g, "qubits": list(p), "copies": copies}
                for p in ((lo, lo + 1), (hi - 1, hi), (lo, hi))]
    return out


def noisy_cases(plan):
    """The noisy sampling cases: by size, each depolarizing level, then
    amplitude damping by size."""
    def scaled(case):
        if case["shots"] != plan["noisy_shots"]:
            case["scaled_to"] = plan["noisy_shots"]
        return case

    out = [scaled({"kind": "layered", "n": n, "shots": shots, "noise": list(level)})
           for n, shots in plan["noisy"] for level in circuits.NOISE_LEVELS]
    out += [scaled({"kind": "layered", "n": n, "shots": shots, "damping": circuits.DAMPING_GAMMA})
            for n, shots in plan.get("noisy_damping", [])]
    return out


def observe_cases(plan):
    """Noisy observe at today's depolarizing level, one case per term count."""
    if "noisy_observe" not in plan:
        return []
    n, trajectories, terms = plan["noisy_observe"]
    return [{"kind": "layered", "n": n, "shots": trajectories, "noise": list(circuits.NOISE_LEVELS[0]),
             "observe": t} for t in terms]


def sim_case(sim, case):
    """The case as a simulator runs it: qsim's fuser merges repeated copies
    of a gate into one and cannot be turned off, so it runs a gate once. A
    density matrix is evolved once whatever the shots, so it runs a scaled
    case at its full number of shots."""
    if sim == "qsim" and case.get("copies", 0) > 1:
        return dict(case, copies=1)
    if sim == "density-matrix-cpu" and "scaled_to" in case:
        return {**{k: v for k, v in case.items() if k != "scaled_to"}, "shots": case["scaled_to"]}
    return case


# The per-gate sweep's workers apply gates one by one where a simulator can
# be told to (Aer is told per run; Qulacs and qpp-cpu do not fuse).
NO_FUSION_ENV = {"VORN_FUSION": "0"}


class Bench:
    def __init__(self, sims, plan, thread_counts, log, deadline=None):
        self.sims, self.plan, self.thread_counts = sims, plan, thread_counts
        self.log = log
        self.deadline = deadline  # time.time() after which no new runs start
        self.cut = False
        self.times = {}  # (threads, sim, case key) -> [seconds]
        self.skipped = {}  # (sim, case key) -> why, found by a run (at every thread count)
        self.probed = {}  # (threads, sim, case key) -> [seconds] of a probe, not yet taken by measure
        self.slow = {}  # (threads, sim, case key) -> why: a run went over the noisy part's limit
        self.first_call = {}  # (threads, sim) -> {kind: seconds}
        self.info = {}
        self.memory_case, self.memory_runs = None, {}

    def load(self, path):
        """Takes the measurements of an earlier run (its .json); the parts run
        now measure afresh."""
        with open(path) as f:
            old = json.load(f)
        wanted = {circuits.key(sim_case(s, c)) for c in self.plan_cases() for s in self.sims}
        for e in old["times"]:
            if circuits.key(e["case"]) in wanted:
                self.times[(e["threads"], e["sim"], circuits.key(e["case"]))] = e["seconds"]
        for e in old.get("skipped", []):
            if circuits.key(e["case"]) in wanted:
                self.skipped[(e["sim"], circuits.key(e["case"]))] = e["reason"]
        for e in old.get("slow", []):
            if circuits.key(e["case"]) in wanted:
                self.slow[(e["threads"], e["sim"], circuits.key(e["case"]))] = e["reason"]
        for e in old["first_call"]:
            self.first_call[(e["threads"], e["sim"])] = e["seconds"]
        self.info.update(old.get("info", {}))
        if old["memory"]["case"]:
            self.memory_case, self.memory_runs = old["memory"]["case"], old["memory"]["runs"]
        return old["meta"]

    def table_cases(self):
        p = self.plan
        return ([{"kind": k, "n": n, "shots": sh} for k, n, sh in p["circuits"]]
                + [{"kind": "gate", "n": n, "shots": 1} for n in p["fixed"]])

    def plan_cases(self):
        p = self.plan
        return (self.table_cases() + gate_cases(p["gate_n"], p["gate_copies"])
                + [{"kind": "layered", "n": n, "shots": 1000} for n in p["series"]] + noisy_cases(p)
                + observe_cases(p))

    def sims_for(self, noisy):
        return [s for s in self.sims if s not in (NOISELESS_ONLY if noisy else NOISY_ONLY)]

    def skip(self, sim, case):
        return skip_reason(sim, case) or self.skipped.get((sim, circuits.key(sim_case(sim, case))))

    def part_of(self, case):
        if circuits.noisy(case):
            return "noisy"
        if case["kind"] == "gate" and "copies" in case:
            return "gates"
        return "tables" if case in self.table_cases() else "series"

    def forget(self, part):
        """Drops loaded measurements of a part that is run again."""
        self.times = {k: v for k, v in self.times.items() if self.part_of(dict(k[2])) != part}
        self.slow = {k: v for k, v in self.slow.items() if self.part_of(dict(k[2])) != part}
        self.skipped = {k: v for k, v in self.skipped.items() if self.part_of(dict(k[1])) != part}
        if part == "memory":
            self.memory_case, self.memory_runs = None, {}

    def out_of_time(self):
        if self.deadline is not None and time.time() > self.deadline:
            self.cut = True
        return self.cut

    def measure(self, workers, threads, cases, reps, min_reps, budget, limit=None):
        """Times every case on every worker, interleaved: each repetition asks
        each simulator for each case in turn. A simulator stops repeating once
        it has min_reps runs and has spent `budget` seconds on these cases, or
        once it has spent 1.5 × budget (a run that long needs fewer repeats).
        A run not done in `limit` seconds stops its worker (the caller starts
        another), and the simulator runs no more of these cases nor, at this
        thread count, larger ones of the same kind."""
        todo = {}
        for sim in workers:
            mine = [sim_case(sim, c) for c in cases if not self.skip(sim, c) and not self.too_slow(threads, sim, c)
                    and (threads, sim, circuits.key(sim_case(sim, c))) not in self.times]
            if mine:
                todo[sim] = mine
        spent = dict.fromkeys(todo, 0.0)
        for sim, mine in todo.items():  # a probe's run counts as the first repetition
            for c in mine:
                ts = self.probed.pop((threads, sim, circuits.key(c)), None)
                if ts:
                    self.times[(threads, sim, circuits.key(c))] = ts
                    spent[sim] += sum(ts)
        for rep in range(reps):
            active = [sim for sim in todo if not (rep >= min_reps and spent[sim] >= budget
                                                  or rep >= 1 and spent[sim] >= 1.5 * budget)]
            if not active or self.out_of_time():
                break
            for sim in active:
                for c in todo[sim]:
                    ts = self.times.setdefault((threads, sim, circuits.key(c)), [])
                    if len(ts) > rep or workers[sim].p.poll() is not None:
                        continue
                    try:
                        t = workers[sim].ask(op="time", case=c, timeout=limit)["t"]
                    except TimeoutError:
                        self.slow[(threads, sim, circuits.key(c))] = f"too slow (a run over {fmt_time(limit)})"
                        spent[sim] += limit
                        self.log(f"  {LABEL[sim]}, {threads} thread(s): {describe(c)}: a run over {fmt_time(limit)}")
                        continue
                    ts.append(t)
                    spent[sim] += t
        if todo:
            self.log(f"  {threads} thread(s), {describe(cases[0])}"
                     f"{f' and {len(cases) - 1} more' if len(cases) > 1 else ''}: "
                     + ", ".join(f"{LABEL[s]} {spent[s]:.1f} s" for s in todo)
                     + f" (load average {os.getloadavg()[0]:.1f})")

    def too_slow(self, threads, sim, case):
        """Why a simulator is not run on a case at a thread count: a run of it,
        or of a smaller case of the same kind, went over the time limit."""
        for (t, s, k), why in self.slow.items():
            c = dict(k)
            if (t, s) == (threads, sim) and c["n"] <= case["n"] and (
                    bool(c.get("damping")), c.get("observe")) == (bool(case.get("damping")), case.get("observe")):
                return why
        return None

    def median(self, threads, sim, case):
        ts = self.times.get((threads, sim, circuits.key(sim_case(sim, case))))
        return statistics.median(ts) if ts else None

    def scaled_median(self, threads, sim, case):
        """The median per the case's reported shots (noisy cases timed on fewer)."""
        t = self.median(threads, sim, case)
        if t is None or "scaled_to" not in case:
            return t
        return t * case["scaled_to"] / sim_case(sim, case)["shots"]

    def per_gate(self, threads, sim, case, base):
        """Seconds per copy of the gate: runs with and without it, medians."""
        g, f = self.median(threads, sim, case), self.median(threads, sim, base)
        if g is None or f is None:
            return None
        return max(g - f, 0.0) / sim_case(sim, case)["copies"]

    def _start(self, thread_counts, env=None, sims=None):
        workers = {}
        for threads in thread_counts:
            for s in sims or self.sims_for(noisy=False):
                workers[(threads, s)] = WorkerProc(s, threads, env)
        return workers

    def _close(self, workers):
        for (threads, s), w in workers.items():
            if w.p.poll() is None:
                answer = w.ask(op="info")
                self.first_call[(threads, s)] = {**self.first_call.get((threads, s), {}), **answer.pop("first_call")}
                self.info[s] = answer
            w.close()

    def run_tables(self):
        """The circuits and the fixed cost, one thread count at a time."""
        p = self.plan
        for threads in self.thread_counts:
            self.log(f"{threads} thread(s): circuits, fixed cost")
            workers = self._start([threads])
            mine = {s: workers[(threads, s)] for s in self.sims_for(noisy=False)}
            try:
                for kind, n, shots in p["circuits"]:
                    self.measure(mine, threads, [{"kind": kind, "n": n, "shots": shots}],
                                 p["reps"], p["min_reps"], p["budget"])
                for n in p["fixed"]:
                    self.measure(mine, threads, [{"kind": "gate", "n": n, "shots": 1}], 2 * p["reps"],
                                 p["min_reps"], p["budget"])
            finally:
                self._close(workers)

    def run_gates(self):
        """The per-gate sweep, in workers that do not fuse gates."""
        p = self.plan
        for threads in self.thread_counts:
            self.log(f"{threads} thread(s): per gate, {p['gate_copies']} copies a run")
            workers = self._start([threads], NO_FUSION_ENV)
            try:
                self.measure({s: workers[(threads, s)] for s in self.sims_for(noisy=False)}, threads,
                             gate_cases(p["gate_n"], p["gate_copies"]), p["reps"], p["min_reps"], 3 * p["budget"])
            finally:
                self._close(workers)

    def run_series(self):
        """The layered circuit against qubit count, both thread counts side
        by side at each size, smallest first."""
        p = self.plan
        self.log("layered circuit against qubit count")
        workers = self._start(self.thread_counts)
        try:
            for n in p["series"]:
                # The largest sizes take long enough for one run to count.
                big = n >= max(p["series"]) - 2
                for threads in self.thread_counts:
                    mine = {s: workers[(threads, s)] for s in self.sims_for(noisy=False)}
                    self.measure(mine, threads, [{"kind": "layered", "n": n, "shots": 1000}],
                                 p["series_reps"], 1 if big else p["min_reps"], 0.0 if big else p["budget"])
        finally:
            self._close(workers)

    def run_memory(self):
        """Peak resident growth of one GHZ run (1000 shots), each simulator
        in a fresh process (all threads) after a small warm-up run."""
        n, threads = self.plan["memory_n"], max(self.thread_counts)
        self.log(f"memory: GHZ on {n} qubits, a fresh process per simulator")
        self.memory_case = {"kind": "ghz", "n": n, "shots": 1000}
        for sim in self.sims_for(noisy=False):
            if sim == "qpp-cpu" or self.out_of_time():
                continue
            w = WorkerProc(sim, threads)
            try:
                self.memory_runs[sim] = w.ask(op="memory", case=self.memory_case)
            finally:
                w.close()

    def run_noisy(self):
        """The noisy layered circuit, one thread count at a time, after
        density-matrix-cpu has shown it can run the cases; the observe cases
        of all term counts are timed interleaved."""
        p = self.plan
        sims, cases, observe = self.sims_for(noisy=True), noisy_cases(p), observe_cases(p)
        if "density-matrix-cpu" in sims:
            self.probe("density-matrix-cpu", cases + observe, p["dm_limit"])
        sims = [s for s in sims if any(not self.skip(s, c) for c in cases + observe)]
        for threads in self.thread_counts:
            self.log(f"{threads} thread(s): noisy layered circuit")
            workers = self._start([threads], sims=sims)
            mine = {s: workers[(threads, s)] for s in sims}
            try:
                for group in [[c] for c in cases] + ([observe] if observe else []):
                    self.measure(mine, threads, group, p["noisy_reps"], p["noisy_min_reps"], p["noisy_budget"],
                                 p.get("noisy_run_limit"))
                    for s in sims:
                        if mine[s].p.poll() is not None:  # stopped after a run over the limit
                            mine[s] = workers[(threads, s)] = WorkerProc(s, threads)
            finally:
                self._close(workers)

    def probe(self, sim, cases, limit):
        """One run of each case, smallest first, with all threads: a run not
        done in `limit` seconds is stopped, and the case and every larger one
        are too slow; a run in time is kept as the first repetition."""
        threads = max(self.thread_counts)
        slow = None
        for c in sorted(cases, key=lambda c: c["n"]):
            c = sim_case(sim, c)
            k = circuits.key(c)
            if self.skip(sim, c) or (threads, sim, k) in self.times or self.out_of_time():
                continue
            if slow:
                self.skipped[(sim, k)] = slow
                continue
            self.log(f"  {LABEL[sim]}: one run of {describe(c)} ({threads} threads, at most {limit:.0f} s)")
            w = WorkerProc(sim, threads)
            try:
                w.ask(op="warm", case=c)
                self.probed[(threads, sim, k)] = [w.ask(op="time", case=c, timeout=limit)["t"]]
                continue
            except TimeoutError:
                pass
            finally:
                w.close()
            slow = f"too slow (one run at {c['n']} qubits, {threads} threads: not done in {fmt_time(limit)})"
            self.skipped[(sim, k)] = slow
            self.log(f"  {LABEL[sim]}: {slow}")


def describe(case):
    kind, n = case["kind"], case["n"]
    if kind == "gate":
        if not case.get("gate"):
            return f"fixed cost, {n} qubits" + (" (per-gate baseline)" if "copies" in case else "")
        return f"{case['gate'].upper()} on {','.join(map(str, case['qubits']))}"
    name = {"layered": "layered random", "qft": "QFT", "ghz": "GHZ"}[kind]
    depth = f", depth {circuits.LAYERED_DEPTH}" if kind == "layered" else ""
    noise = ", depolarizing noise p1 {:g} / p2 {:g}".format(*case["noise"]) if case.get("noise") else ""
    if case.get("damping"):
        noise += f", amplitude damping {case['damping']:g}"
    if case.get("observe"):
        terms = case["observe"]
        return (f"noisy observe, {name}, {n} qubits{depth}{noise}, {terms} term{'s' if terms > 1 else ''}, "
                f"{case['shots']} trajectories")
    shots = case.get("scaled_to", case["shots"])
    shots = f"{shots:,}".replace(",", " ") if shots >= 10000 else str(shots)
    timed = f" (timed on {case['shots']})" if "scaled_to" in case else ""
    return f"{name}, {n} qubits{depth}{noise}, {shots} shots{timed}"


def fmt_time(t):
    if t is None:
        return "—"
    if t == 0:
        return "0"
    if t >= 100:
        return f"{t:.0f} s"
    if t >= 10:
        return f"{t:.1f} s"
    if t >= 1:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:#.3g}".rstrip(".") + " ms"
    return f"{t * 1e6:#.3g}".rstrip(".") + " µs"


def machine():
    model, flags = "unknown CPU", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    simd = "/".join(name for flag, name in (("avx2", "AVX2"), ("fma", "FMA"), ("avx512f", "AVX-512F")) if flag in flags)
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 2**20
    return f"{model} ({simd}), {len(os.sched_getaffinity(0))} cores, {mem:.0f} GiB, Linux {platform.release()}"


def git_commit():
    try:
        rev = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                             check=True).stdout.strip()
        # Only the engine's sources count; edits to benchmarks or docs do not change what runs.
        dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--",
                                *ENGINE_DIRS], capture_output=True, text=True).stdout.strip()
        return rev + (" (with uncommitted changes)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, few repetitions: a smoke test of a few minutes")
    ap.add_argument("--sims", default=",".join(SIMS), help="comma-separated subset of " + ",".join(SIMS))
    ap.add_argument("--threads", default=None, help="comma-separated thread counts (default: 1 and all cores)")
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"), help="folder for the results")
    ap.add_argument("--parts", default=",".join(PARTS),
                    help="comma-separated subset of " + ",".join(PARTS) + " (default: all)")
    ap.add_argument("--merge", metavar="JSON", help="an earlier run's .json: keep its results for the parts not run")
    ap.add_argument("--time-limit", type=float, default=None, metavar="MIN",
                    help="start no new runs after this many minutes; what was measured is still reported")
    args = ap.parse_args()

    sims = [s for s in args.sims.split(",") if s]
    if "vorn" not in sims or any(s not in SIMS for s in sims):
        ap.error(f"--sims must include vorn and name only {', '.join(SIMS)}")
    if any(x not in PARTS for x in args.parts.split(",") if x):
        ap.error(f"--parts names only {', '.join(PARTS)}")
    cores = len(os.sched_getaffinity(0))
    thread_counts = [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, cores})
    p = plan(args.quick)

    start = time.time()
    stamp = datetime.datetime.now()
    load_start = os.getloadavg()

    def log(msg):
        print(f"[{time.time() - start:7.1f} s] {msg}", flush=True)

    bench = Bench(sims, p, thread_counts, log, start + 60 * args.time_limit if args.time_limit else None)
    parts = [x for x in args.parts.split(",") if x]
    merged, earlier = None, None
    if args.merge:
        earlier = bench.load(args.merge)
        merged = (f"{', '.join(parts) or 'nothing'} measured on {stamp.strftime('%Y-%m-%d %H:%M')}; the rest "
                  f"in the run of {earlier['date']} ({earlier['elapsed'] / 60:.1f} min)")
        for part in parts:
            bench.forget(part)
    # The parts the files show: those run, and those of the run merged into.
    had = earlier.get("parts", PARTS) if earlier else []
    shown = [x for x in PARTS if x in parts or x in had]
    os.makedirs(args.out, exist_ok=True)
    base = os.path.join(args.out, f"peers-{stamp.strftime('%Y-%m-%d')}" + ("-quick" if args.quick else ""))
    if set(shown) != set(PARTS):
        base += "-" + "-".join(shown)  # a run of some parts gets files of its own
    import report  # matplotlib is imported only here

    def write():
        meta = {
            "date": stamp.strftime("%Y-%m-%d %H:%M"), "mode": "quick" if args.quick else "full",
            "machine": machine(), "commit": git_commit(), "elapsed": time.time() - start,
            "load": (load_start, os.getloadavg()), "plan": p, "threads": thread_counts, "sims": sims,
            "cores": cores, "cut": bench.cut, "time_limit": args.time_limit, "merged": merged, "parts": shown,
        }
        report.write(base, meta, bench)

    # Results are rewritten after each phase, so a run cut short keeps what it measured.
    phases = {"tables": bench.run_tables, "gates": bench.run_gates, "memory": bench.run_memory,
              "series": bench.run_series, "noisy": bench.run_noisy}
    for part in parts:
        phases[part]()
        write()
    if not parts and args.merge:
        report.write(base, earlier, bench)  # the earlier run's report again, with this version's layout
    log(f"wrote {base}.md and the files beside it" + (" (cut short by --time-limit)" if bench.cut else ""))


if __name__ == "__main__":
    main()
