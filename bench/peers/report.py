"""Writes a run of bench.py as markdown tables, a PNG plot and the raw times
(JSON)."""
import json
import os
import subprocess

import circuits
import trajectories
from bench import (DENSITY_MATRIX_MAX_BYTES, LABEL, NOISELESS_ONLY, NOISY_ONLY, NOISY_SLOW_PEER_MAX_QUBITS, PARTS,
                   QPP_MAX_QUBITS, STATE_BYTES, describe, fmt_bytes, fmt_time, gate_cases, noisy_cases, observe_cases,
                   skip_reason)

GATE_NOTE = """\
Time per gate: a run applying the gate {copies} times, minus the same run
without it, divided by {copies} (medians). Gates are applied one by one:
Vorn with VORN_FUSION=0, Aer with `fusion_enable=False`; Qulacs and qpp-cpu
do not fuse. qsim's fuser merges repeated gates and cannot be turned off,
so qsim runs the gate once and its figure is the difference of two runs
(noisier). Qubit k is bit k of the amplitude index."""

QPP_KIND = {"layered": "layered", "qft": "QFT", "ghz": "GHZ", "gate": "single gates", "fixed": "the fixed cost"}

HOW = """\
## How it was measured

- **Same circuits.** Each circuit is one gate list (bench/peers/circuits.py),
  built with each simulator's own API (Cirq circuits for qsim, a Qulacs
  `QuantumCircuit`, a Qiskit `QuantumCircuit`, CUDA-Q kernels in
  bench/peers/cudaq_kernels.py); tests/e2e/test_peer_circuits.py checks that
  all of them end in the same state. Layered random: per layer an RX or RY
  (seeded choice and angle) and an RZ on every qubit, then CX on the pairs of
  one parity and CZ on the other (brickwork). QFT of |1 0 … 0 1> with
  controlled phases and the final swaps. GHZ: H and a CX chain. Every run
  ends with all qubits sampled `shots` times.
- **What is timed** (wall clock, `time.perf_counter`, around one call; the
  circuit is built beforehand):
  Vorn and qpp-cpu: `cudaq.sample(kernel, args…, shots_count=…)` on the
  target; qsim: `QSimSimulator.run(circuit, repetitions=…)`; Qulacs:
  `QuantumState(n)`, `circuit.update_quantum_state(state)`,
  `state.sampling(shots)`; Aer: `AerSimulator.run(circuit, shots=…).result()`.
- **Warm-up.** Each worker runs every kind of circuit twice at 6 qubits
  before it is timed; CUDA-Q compiles a kernel on its first call, and that
  first-call cost is excluded from the times and listed below.
- **Repetitions.** Each simulator at each thread count is one process whose
  threads are fixed at start; the driver asks them in turn, so repetitions
  are interleaved; the tables give medians. Up to {reps} repetitions ({reps2}
  for the fixed cost); a simulator stops early once it has run
  {min_reps} and spent {budget:.0f} s on a case, or once it has spent
  {budget15:.0f} s (three times these on the whole per-gate sweep); the
  layered circuit at the two largest sizes runs once.
  The raw times are in the .json file beside this one.
- **Fixed cost of a run**: allocate n qubits, apply nothing, draw one shot.
  **Per gate**: see the note under its tables.
- **Precision.** Double everywhere except qsim: qsimcirq keeps
  single-precision amplitudes only (half the bytes per sweep).
- **Threads.** qsim: its `t` option (qsimcirq's default is one thread);
  Qulacs: OMP_NUM_THREADS; Aer: `max_parallel_threads`; Vorn and qpp-cpu:
  OMP_NUM_THREADS. Every worker also has OMP_NUM_THREADS set to its count.
- **Defaults kept.** qsim's gate fusion (`max_fused_gate_size` 2) and Aer's
  fusion are on as shipped; Qulacs runs the circuit as built (no optimiser).
- **qpp-cpu** is about two orders of magnitude slower than the others, so
  it runs only {qpp}, and not the memory run; its other cells say
  "skipped".
- **Noise.** The machine is shared with other jobs while the benchmark
  runs; the load average is given above. Read ratios, not single numbers.
"""


NOISE_NOTE = """\
**Noise.** Depolarizing: after every one-qubit gate (RX, RY, RZ) a
depolarizing channel with p1 on its qubit; after every two-qubit gate (CX,
CZ) a two-qubit depolarizing channel with p2 on both of its qubits; at two
levels, p1 = {p1} / p2 = {p2} and p1 = {lo1} / p2 = {lo2}. p is the chance of
an error: one of the 3 (or 15) Pauli products other than the identity, each
equally likely (p1/3 each, or p2/15 each). Amplitude damping: after every
layer (after its last CZ), on every qubit, Kraus operators [[1, 0], [0,
√(1-γ)]] and [[0, √γ], [0, 0]] with γ = {gamma}, no depolarizing noise; which
one acts depends on the state, so a trajectory simulator must weigh them by
‖K ψ‖². Each simulator's own channels, given the parameters that mean this:

- Vorn and density-matrix-cpu: a `cudaq.NoiseModel` with
  `add_all_qubit_channel(g, cudaq.DepolarizationChannel(p1))` for g in rx,
  ry, rz and `add_all_qubit_channel(g, cudaq.Pauli2([p2/15] * 15), 1)` for
  g in x, z (CX and CZ are x and z with one control), passed as
  `cudaq.sample(…, noise_model=…)`. Not `cudaq.Depolarization2(p2)`: in
  CUDA-Q 0.13 its Kraus operators are those of two independent one-qubit
  depolarizing channels (an error on one qubit with (1-p)p/3 each, on both
  with (p/3)² each; {d2:.4f} in all at p2 = {p2}), not the two-qubit channel.
  Amplitude damping: `cudaq.apply_noise(cudaq.AmplitudeDampingChannel, γ,
  q[i])` in the kernel after each layer (an empty noise model passed).
- qsim: `cirq.depolarize(p1)` and `cirq.depolarize(p2, n_qubits=2)` after
  each gate (Cirq's p is the same), `cirq.amplitude_damp(γ)` (the same γ);
  `QSimSimulator.run(circuit, repetitions=shots)` runs one trajectory per
  repetition. qsimcirq translates a circuit on every call (0.7 to 0.9 s for
  this one, more than 100 of its 16-qubit trajectories); the noisy runs keep
  it translated (`circuit_memoization_size`, translated before timing), as
  the CUDA-Q targets keep their compiled kernel.
- Qulacs: `DepolarizingNoise(q, p1)` and `TwoQubitDepolarizingNoise(a, b,
  p2)` after each gate (Qulacs' prob is the same);
  `NoiseSimulator(circuit, QuantumState(n)).execute(shots)` (timed with its
  construction), which draws every shot's noise and simulates each distinct
  draw once. With `AmplitudeDampingNoise(q, γ)` (the same γ) the
  NoiseSimulator's counts do not follow the exact distribution (it does not
  weigh the Kraus operators by the state), so Qulacs runs the damping cases
  one shot at a time: a fresh `QuantumState`, `update_quantum_state` (which
  weighs them), one sample.
- Aer: a `NoiseModel` with `depolarizing_error(4/3 p1, 1)` on rx, ry, rz and
  `depolarizing_error(16/15 p2, 2)` on cx, cz: Aer's parameter λ mixes in
  I/2^k, which holds the identity too, so the error chance is λ(4^k-1)/4^k
  ({a1:.6g} and {a2:.6g} at today's level). Amplitude damping:
  `amplitude_damping_error(γ)` (the same γ) appended to the circuit after
  each layer. `AerSimulator(method="statevector",
  precision="double").run(circuit, shots=…, noise_model=…)`, one trajectory
  per shot.

tests/e2e/test_peer_circuits.py checks every one of them against the exact
noisy distribution (a density matrix, at 4 qubits with p1 = 0.1 / p2 = 0.2,
and with γ = 0.3), and each noisy expectation value against tr(ρH).

**Distinct trajectories** are counted apart from every simulator: each of
1000 shots draws its choice at every depolarizing site with a seeded NumPy
generator (bench/peers/trajectories.py), and shots whose draws agree
everywhere count as one trajectory (the noiseless one among them). In
brackets: how many of them the timed shots had, where fewer were timed.
"Runs if shared" is the work of simulating each distinct trajectory once
where trajectories that agree up to a site share the gates before it, in
runs of the whole circuit (1000 without sharing). The draws depend on the
seed; a simulator's own draws give other counts of the same size.
Amplitude damping's draws depend on the state, so nothing is counted; a
shot never jumps with chance at least (1-γ)^(n × depth), given in the cell.
{scaled}Up to {reps} repetitions; a simulator stops once it has
run {min_reps} and spent {budget:.0f} s on a case, or once it has spent {budget15:.0f} s.
Qulacs and Aer stop at {slow} qubits (seconds a trajectory beyond). A run
not done in {run_limit} is stopped: that simulator is too slow for the case,
and for the larger ones of its kind, at that thread count.
density-matrix-cpu first runs each case once with all threads, smallest
first; a run not done in {limit:.0f} s is stopped, and that case and the larger
ones are too slow; a density matrix over {dm_max} is not tried."""

OBSERVE_NOTE = """\
**Noisy observe**: the layered circuit at {n} qubits with depolarizing noise
p1 = {p1} / p2 = {p2}, the expectation value of a sum of {terms} Pauli words
(three letters each on distinct qubits, seeded coefficients in [-1, 1);
`circuits.pauli_terms`), against a one-word operator, {traj} trajectories.
Vorn: `cudaq.observe(kernel, op, …, noise_model=…,
num_trajectories={traj})`; qsim: `simulate_expectation_values` with
`ev_noisy_repetitions` = {traj} (qsimcirq's noisy expectation values, every
observable evaluated on each trajectory); Aer: `save_expectation_value` of a
`SparsePauliOp` at the end, `shots={traj}` with the noise model (averaged
over the shots' trajectories). Qulacs offers no noisy expectation values.
The same trajectories' work for any operator, so the ratio is the cost of
the terms. Distinct trajectories among the {traj}, drawn as above: {distinct}
({runs:.0f} runs if shared)."""


def ratio_cell(t, base):
    if t is None:
        return "—"
    if base is None or base <= 0:
        return fmt_time(t)
    return f"{fmt_time(t)} ({t / base:.2f}×)"


def table(rows, sims, note=None):
    """rows: (label, {sim: seconds or None or a string}); peers get their
    ratio to Vorn on the same row."""
    out = ["| | " + " | ".join(LABEL[s] for s in sims) + " |", "|---" * (len(sims) + 1) + "|"]
    for label, vals in rows:
        base = vals.get("vorn")
        cells = []
        for s in sims:
            v = vals.get(s)
            if isinstance(v, str):
                cells.append(v)
            elif s == "vorn":
                cells.append(fmt_time(v))
            else:
                cells.append(ratio_cell(v, base if isinstance(base, float) else None))
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    if note:
        out += ["", note]
    return "\n".join(out)


def cell(bench, threads, sim, case):
    if skip_reason(sim, case):
        return "skipped"
    return bench.median(threads, sim, case)


def noisy_cell(bench, threads, sim, case):
    why = bench.skip(sim, case) or bench.too_slow(threads, sim, case)
    return f"skipped: {why}" if why else bench.scaled_median(threads, sim, case)


def threads_label(threads, cores):
    return "1 thread" if threads == 1 else f"{threads} threads" + (" (all cores)" if threads == cores else "")


def write(base, meta, bench):
    """The .md, the .json and, with the series, the .png; sections only for
    the parts the run had (all, for a merged run)."""
    shown = meta.get("parts", PARTS)
    mem_case, mem = bench.memory_case, bench.memory_runs
    p, cores = meta["plan"], meta["cores"]
    sims = [s for s in meta["sims"] if s not in NOISY_ONLY]
    noisy_sims = [s for s in meta["sims"] if s not in NOISELESS_ONLY]
    md = [f"# Peer benchmark, {meta['date']} ({meta['mode']} run)", ""]
    md.append(f"- Machine: {meta['machine']}")
    md.append(f"- Vorn: commit {meta['commit']}, through the CUDA-Q host")
    for s in meta["sims"]:
        info = bench.info.get(s)
        if not info:
            continue
        md.append(f"- {LABEL[s]}: {info.get('version', '?')}, {info.get('precision', '?')} precision")
    (l1, l5, _), (e1, e5, _) = meta["load"]
    md.append(f"- The run took {meta['elapsed'] / 60:.1f} min; load average (1 min, 5 min) "
              f"{l1:.2f}, {l5:.2f} at the start and {e1:.2f}, {e5:.2f} at the end, on a machine shared "
              f"with other jobs")
    md.append("- Cells: median time, and in brackets the peer's time divided by Vorn's at the same "
              "thread count (above 1: Vorn is faster)")
    if meta.get("merged"):
        md.append(f"- Merged: {meta['merged']}")
    if meta["cut"]:
        md.append(f"- **Cut short** by `--time-limit {meta['time_limit']:g}`: cells with — were not run")
    md.append("")

    circuit_cases = [{"kind": k, "n": n, "shots": s} for k, n, s in p["circuits"]]
    fixed_cases = [{"kind": "gate", "n": n, "shots": 1} for n in p["fixed"]]
    for threads in meta["threads"] if "tables" in shown else []:
        md += [f"## Circuits and the fixed cost of a run, {threads_label(threads, cores)}", ""]
        rows = [(describe(c), {s: cell(bench, threads, s, c) for s in sims}) for c in circuit_cases + fixed_cases]
        md += [table(rows, sims), ""]

    gates = gate_cases(p["gate_n"], p["gate_copies"])
    for threads in meta["threads"] if "gates" in shown else []:
        md += [f"## Per gate, {p['gate_n']} qubits, {threads_label(threads, cores)}", ""]
        rows = []
        for c in gates[1:]:
            vals = {s: "skipped" if skip_reason(s, c) else bench.per_gate(threads, s, c, gates[0]) for s in sims}
            rows.append((describe(c), vals))
        md += [table(rows, sims, GATE_NOTE.format(copies=p["gate_copies"])), ""]

    if "series" in shown:
        md += [f"## Layered random circuit (depth {circuits.LAYERED_DEPTH}, 1000 shots) against qubit count", "",
               f"![time against qubit count]({base.rsplit('/', 1)[-1]}.png)", ""]
    for threads in meta["threads"] if "series" in shown else []:
        md += [f"{threads_label(threads, cores)}:", ""]
        rows = []
        for n in p["series"]:
            c = {"kind": "layered", "n": n, "shots": 1000}
            rows.append((f"{n} qubits", {s: cell(bench, threads, s, c) for s in sims}))
        md += [table(rows, sims), ""]
    passes = meta.setdefault("passes", vorn_passes()) if "series" in shown else None
    if passes:
        md += ["Vorn's memory passes per layer (one pass reads and writes the whole state; "
               "`build/bench/remap_bench --passes` plans the same circuit as the plug-in's flush does):", "",
               "| qubits | " + " | ".join(str(n) for n in p["series"] if str(n) in passes) + " |",
               "|---|" + "---|" * sum(str(n) in passes for n in p["series"]),
               "| without remapping | " + " | ".join(f"{passes[str(n)][0]:.2f}" for n in p["series"]
                                                   if str(n) in passes) + " |",
               "| with remapping | " + " | ".join(f"{passes[str(n)][1]:.2f}" for n in p["series"]
                                                if str(n) in passes) + " |"]
        if all(len(passes[str(n)]) > 2 for n in p["series"] if str(n) in passes):
            md += ["| the plug-in's plan on this CPU | " + " | ".join(f"{passes[str(n)][2]:.2f}" for n in p["series"]
                                                                     if str(n) in passes) + " |"]
        md += [""]

    if "noisy" in shown and "noisy" in p and (bench.skipped or any(circuits.noisy(dict(k[2])) for k in bench.times)):
        md += noisy_section(meta, bench, noisy_sims)
    if mem_case:
        md += memory_section(meta, mem_case, mem)
    md += first_call_section(bench, meta["sims"])
    md.append(HOW.format(reps=p["reps"], reps2=2 * p["reps"], budget=p["budget"], budget15=1.5 * p["budget"],
                         min_reps=p["min_reps"], gate_n=p["gate_n"],
                         qpp=", ".join(f"{QPP_KIND[k]} up to {v} qubits" for k, v in QPP_MAX_QUBITS.items())))
    with open(base + ".md", "w") as f:
        f.write("\n".join(md))

    with open(base + ".json", "w") as f:
        json.dump({"meta": meta, "info": bench.info, "memory": {"case": mem_case, "runs": mem},
                   "first_call": [{"threads": t, "sim": s, "seconds": fc} for (t, s), fc in bench.first_call.items()],
                   "skipped": [{"sim": s, "case": dict(k), "reason": r} for (s, k), r in bench.skipped.items()],
                   "slow": [{"threads": t, "sim": s, "case": dict(k), "reason": r}
                            for (t, s, k), r in getattr(bench, "slow", {}).items()],
                   "times": [{"threads": t, "sim": s, "case": dict(k), "seconds": ts}
                             for (t, s, k), ts in bench.times.items()]}, f, indent=1)

    if "series" in shown:
        plot(base + ".png", meta, bench)


def vorn_passes():
    """Memory passes per layer of the layered circuit by qubit count, without
    and with remapping, from the engine's planner; {} without the build."""
    build = os.environ.get("VORN_BUILD_DIR", "build")
    tool = os.path.join(os.path.dirname(__file__), "..", "..", build, "bench", "remap_bench")
    try:
        out = subprocess.run([tool, "--passes"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    rows = [line.split() for line in out.splitlines()]
    return {r[0]: [float(x) for x in r[1:]] for r in rows if len(r) in (3, 4) and r[0].isdigit()}


def noisy_label(c):
    """A noisy case's row: qubits, the noise, the shots reported (and timed)."""
    if c.get("damping"):
        noise = f"amplitude damping {c['damping']:g}"
    else:
        noise = "p1 {:g} / p2 {:g}".format(*c["noise"])
    shots = c.get("scaled_to", c["shots"])
    timed = f" (timed on {c['shots']})" if "scaled_to" in c else ""
    return f"{c['n']} qubits, {noise}, {shots} shots{timed}"


def trajectory_cells(c):
    """The distinct-trajectory and shared-work cells of a noisy case."""
    shots = c.get("scaled_to", c["shots"])
    if c.get("damping"):
        return f"depends on the state (≥ {trajectories.noiseless_bound(c):.0%} never jump)", "—"
    full = trajectories.summary(c, shots)
    distinct = str(full["distinct"])
    if "scaled_to" in c:
        timed = trajectories.summary(c, c["shots"])
        distinct += f" ({timed['distinct']} of {c['shots']})"
    return distinct, f"{full['runs']:.0f}"


def noisy_table(bench, threads, sims, cases):
    head = ["", "distinct trajectories", "runs if shared"] + [LABEL[s] for s in sims]
    out = ["| " + " | ".join(head) + " |", "|---" * len(head) + "|"]
    for c in cases:
        base = bench.scaled_median(threads, "vorn", c)
        cells = []
        for s in sims:
            v = noisy_cell(bench, threads, s, c)
            if isinstance(v, str) or s == "vorn":
                cells.append(v if isinstance(v, str) else fmt_time(v))
            else:
                cells.append(ratio_cell(v, base))
        out.append(f"| {noisy_label(c)} | " + " | ".join(trajectory_cells(c)) + " | " + " | ".join(cells) + " |")
    return "\n".join(out)


def observe_table(bench, threads, sims, cases):
    """Rows: each term count, then each simulator's many-term time over its
    one-term time."""
    rows = [(f"{c['observe']} term{'s' if c['observe'] > 1 else ''}",
             {s: noisy_cell(bench, threads, s, c) for s in sims}) for c in cases]
    ratios = {}
    for s in sims:
        one, many = (bench.median(threads, s, c) if not bench.skip(s, c) else None for c in (cases[0], cases[-1]))
        ratios[s] = f"{many / one:.2f}" if one and many else "—"
    rows.append((f"{cases[-1]['observe']} terms / 1 term", ratios))
    return table(rows, sims)


def goals(meta, bench):
    """Rows (what, threads, measured, goal, met) for the noisy goals: today's
    level at least 2 times qsim, the low level at 16 and 20 qubits 5 times on
    1 thread and 10 on 2, amplitude damping qsim's speed, and observe's many
    terms at most 1.5 times one."""
    p = meta["plan"]
    cases, observe = noisy_cases(p), observe_cases(p)
    today, low = (list(level) for level in circuits.NOISE_LEVELS)
    out = []

    def speed(c, threads):
        v, q = bench.scaled_median(threads, "vorn", c), bench.scaled_median(threads, "qsim", c)
        return q / v if v and q and not bench.skip("qsim", c) else None

    for threads in meta["threads"]:
        for c in cases:
            if c.get("noise") == today:
                bound = 2.0 if threads in (1, 2) else None
            elif c.get("noise") == low:
                bound = {1: 5.0, 2: 10.0}.get(threads) if c["n"] in (16, 20) else None
            else:
                bound = 1.0 if threads in (1, 2) else None
            if bound is None:
                continue
            r = speed(c, threads)
            out.append((f"qsim / Vorn, {noisy_label(c)}", threads, r, f"≥ {bound:g}", r is not None and r >= bound))
        if observe and not bench.skip("vorn", observe[-1]):
            one, many = (bench.median(threads, "vorn", c) for c in (observe[0], observe[-1]))
            r = many / one if one and many else None
            out.append((f"Vorn's observe, {observe[-1]['observe']} terms / 1 term", threads, r, "≤ 1.5",
                        r is not None and r <= 1.5))
    return out


def noisy_section(meta, bench, sims):
    p, cores = meta["plan"], meta["cores"]
    cases, observe = noisy_cases(p), observe_cases(p)
    md = []
    for threads in meta["threads"]:
        md += [f"## Noisy layered random circuit (depth {circuits.LAYERED_DEPTH}), {threads_label(threads, cores)}",
               "", noisy_table(bench, threads, sims, cases), ""]
    if observe:
        obs_sims = [s for s in sims if s != "density-matrix-cpu" or any(not bench.skip(s, c) for c in observe)]
        for threads in meta["threads"]:
            md += [f"## Noisy observe, {observe[0]['n']} qubits, {threads_label(threads, cores)}", "",
                   observe_table(bench, threads, obs_sims, observe), ""]
    rows = goals(meta, bench)
    if rows:
        md += ["## Goals for the noisy runs", "",
               "Speed against qsim (qsim's time over Vorn's) at the same thread count, and the cost of "
               "many terms in Vorn's noisy observe.", "",
               "| | threads | measured | goal | met |", "|---|---|---|---|---|"]
        md += [f"| {what} | {t} | {'—' if r is None else f'{r:.2f}'} | {goal} | "
               f"{'—' if r is None else 'yes' if met else '**no**'} |" for what, t, r, goal, met in rows]
        md.append("")
    scaled = [c for c in cases if "scaled_to" in c]
    note = ""
    if scaled:
        note = (f"Rows timed on fewer shots (the row says how many) have their times scaled to "
                f"{scaled[0]['scaled_to']}: each shot is one trajectory (or shares one where its draws "
                "agree), so time grows about in proportion to shots; the fixed costs of a run are scaled "
                "too, and so is the trajectory the shots share where most draw no error, against a "
                "simulator that shares (density-matrix-cpu would run "
                f"all {scaled[0]['scaled_to']}). ")
    (p1, p2), (lo1, lo2) = circuits.NOISE_LEVELS
    md += [NOISE_NOTE.format(p1=p1, p2=p2, lo1=lo1, lo2=lo2, gamma=circuits.DAMPING_GAMMA,
                             d2=1 - (1 - p2) ** 2, a1=4 * p1 / 3, a2=16 * p2 / 15, scaled=note,
                             reps=p["noisy_reps"], min_reps=p["noisy_min_reps"], budget=p["noisy_budget"],
                             budget15=1.5 * p["noisy_budget"], slow=NOISY_SLOW_PEER_MAX_QUBITS,
                             run_limit=fmt_time(p.get("noisy_run_limit")) if p.get("noisy_run_limit") else "any time",
                             limit=p["dm_limit"], dm_max=fmt_bytes(DENSITY_MATRIX_MAX_BYTES)), ""]
    if observe:
        drawn = trajectories.summary(observe[0], observe[0]["shots"])
        md += [OBSERVE_NOTE.format(n=observe[0]["n"], p1=p1, p2=p2, terms=observe[-1]["observe"],
                                   traj=observe[0]["shots"], distinct=drawn["distinct"], runs=drawn["runs"]), ""]
    return md


def memory_section(meta, mem_case, mem):
    n = mem_case["n"]
    state = 2**n * STATE_BYTES
    md = [f"## Peak resident memory, {describe(mem_case)}", "",
           f"Each simulator in a fresh process ({max(meta['threads'])} threads) after a warm-up at 6 qubits: "
           f"growth of the peak resident set during the run, against the double-precision state "
           f"(2^{n} × {STATE_BYTES} bytes = {state / 2**20:.0f} MiB).", "",
           "| | peak growth | × state | run time |", "|---|---|---|---|"]
    for s in meta["sims"]:
        if s in NOISY_ONLY:
            continue
        if s not in mem:
            md.append(f"| {LABEL[s]} | skipped | | |")
            continue
        grow = mem[s]["peak"] - mem[s]["before"]
        md.append(f"| {LABEL[s]} | {grow / 2**20:.0f} MiB | {grow / state:.2f} | {fmt_time(mem[s]['t'])} |")
    md.append("")
    return md


FIRST_CALL_KINDS = {"layered": "layered", "qft": "qft", "ghz": "ghz", "gate": "gate", "layered+noise": "noisy layered",
                    "layered+damping": "damped layered", "layered+observe": "noisy observe"}


def first_call_section(bench, sims):
    kinds = [k for k in FIRST_CALL_KINDS if any(k in fc for fc in bench.first_call.values())]
    md = ["## First-call cost (excluded from the times above)", "",
           "First call minus second call of each circuit kind at 6 qubits, per worker (CUDA-Q compiles "
           "a kernel on its first call; for the others the difference is noise, shown as 0 where negative).", "",
           "| | threads | " + " | ".join(FIRST_CALL_KINDS[k] for k in kinds) + " |", "|---" * (len(kinds) + 2) + "|"]
    for (threads, s), fc in sorted(bench.first_call.items(), key=lambda kv: (sims.index(kv[0][1]), kv[0][0])):
        md.append(f"| {LABEL[s]} | {threads} | " + " | ".join(fmt_time(max(fc[k], 0.0)) if k in fc else "—"
                                                           for k in kinds) + " |")
    md.append("")
    return md


def plot(path, meta, bench):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"vorn": "tab:red", "qsim": "tab:blue", "qulacs": "tab:green", "aer": "tab:purple",
               "qpp-cpu": "tab:gray"}
    fig, ax = plt.subplots(figsize=(9.5, 5))
    series = meta["plan"]["series"]
    for s in meta["sims"]:
        for threads in meta["threads"]:
            pts = [(n, bench.median(threads, s, {"kind": "layered", "n": n, "shots": 1000})) for n in series]
            pts = [(n, t) for n, t in pts if t is not None]
            if not pts:
                continue
            one = threads == 1
            ax.plot([n for n, _ in pts], [t for _, t in pts], color=colours[s], marker="o" if one else "s",
                    linestyle="-" if one else "--", label=f"{LABEL[s]}, {threads_label(threads, meta['cores'])}")
    ax.set_yscale("log")
    ax.set_xticks(series)
    ax.set_xlabel("qubits")
    ax.set_ylabel("median time per run (s)")
    ax.set_title(f"Layered random circuit, depth {circuits.LAYERED_DEPTH}, 1000 shots ({meta['date']})")
    ax.grid(True, which="both", alpha=0.3)
    if ax.lines:
        ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
