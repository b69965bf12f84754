"""Per-call time of a small sampling run through the CUDA-Q host: 5 qubits,
10 gates, all measured, 1000 shots. Each target runs in its own process
(warmed up, then timed call by call); the processes of all targets take
turns, several rounds, so load on a shared machine hits them alike. Prints
the median over rounds of each round's median per call, and each target's
time over Vorn's. qpp-cpu, the host's own CPU simulator, is the same-run
baseline; "qulacs" runs the same circuit natively (Qulacs from .bench-venv,
which scripts/bench-peers installs), its 1000 shots counted into a dict.

  VORN_BENCH_TARGETS  targets (default "vorn qpp-cpu"; "qulacs" as well)
  VORN_BENCH_ROUNDS   rounds (default 5)
  VORN_BENCH_CALLS    timed calls per round (default 2000)
  VORN_BENCH_SHOTS    shots per call (default 1000)
"""
import json
import os
import statistics
import subprocess
import sys
import time

TARGETS = os.environ.get("VORN_BENCH_TARGETS", "vorn qpp-cpu").split()
ROUNDS = int(os.environ.get("VORN_BENCH_ROUNDS", "5"))
CALLS = int(os.environ.get("VORN_BENCH_CALLS", "2000"))
SHOTS = int(os.environ.get("VORN_BENCH_SHOTS", "1000"))
QULACS_PYTHON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".bench-venv", "bin", "python")


def qulacs_child():
    import collections

    from qulacs import QuantumCircuit, QuantumState

    def run():
        c = QuantumCircuit(5)
        for q in range(3):
            c.add_H_gate(q)
        c.add_RX_gate(3, 0.3)
        c.add_RY_gate(4, 0.7)
        for q in range(4):
            c.add_CNOT_gate(q, q + 1)
        c.add_RZ_gate(0, 0.5)
        s = QuantumState(5)
        c.update_quantum_state(s)
        return collections.Counter(s.sampling(SHOTS, 7))

    for _ in range(50):
        run()
    times = []
    for _ in range(CALLS):
        t0 = time.perf_counter()
        run()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def child(target):
    if target == "qulacs":
        return qulacs_child()
    import cudaq

    @cudaq.kernel
    def small():
        q = cudaq.qvector(5)
        h(q[0])
        h(q[1])
        h(q[2])
        rx(0.3, q[3])
        ry(0.7, q[4])
        x.ctrl(q[0], q[1])
        x.ctrl(q[1], q[2])
        x.ctrl(q[2], q[3])
        x.ctrl(q[3], q[4])
        rz(0.5, q[0])
        mz(q)

    cudaq.set_target(target)
    cudaq.set_random_seed(7)
    for _ in range(50):
        cudaq.sample(small, shots_count=SHOTS)
    times = []
    for _ in range(CALLS):
        t0 = time.perf_counter()
        cudaq.sample(small, shots_count=SHOTS)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    per = {t: [] for t in TARGETS}
    for _ in range(ROUNDS):
        for t in TARGETS:
            python = QULACS_PYTHON if t == "qulacs" else sys.executable
            out = subprocess.run([python, __file__, "--child", t], capture_output=True, text=True,
                                 check=True).stdout.strip().split("\n")[-1]
            per[t].append(json.loads(out))
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"5 qubits, 10 gates, {SHOTS} shots: per-call medians over {ROUNDS} rounds of {CALLS} calls"
          f" (load average {load})")
    base = statistics.median(per[TARGETS[0]])
    for t in TARGETS:
        m = statistics.median(per[t])
        print(f"  {t:10s} {m * 1e6:8.1f} us   {m / base:6.2f} x {TARGETS[0]}")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2])))
    else:
        main()
