"""Fixed cost of one run through the CUDA-Q host: allocate n qubits, draw
one shot, return. Each (target, n) runs in its own process, which also gives
its peak resident memory and what it still holds, idle, after the runs. The
baseline, measured in the same run, is a plain
NumPy pass of the same size: a fresh 2^n complex128 array written with zeros
and read once
(the memory traffic any simulator pays to bring up a state it has not held
before). Prints medians and ratios.

  VORN_BENCH_SIZES  qubit counts (default "20 24 26")
  VORN_BENCH_TARGETS  targets to time (default "vorn")
  VORN_BENCH_REPEATS  runs per case (default 7)
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import time

SIZES = [int(s) for s in os.environ.get("VORN_BENCH_SIZES", "20 24 26").split()]
TARGETS = os.environ.get("VORN_BENCH_TARGETS", "vorn").split()
REPEATS = int(os.environ.get("VORN_BENCH_REPEATS", "7"))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def child(target, n):
    if target == "numpy":
        import numpy as np

        def call(width):
            a = np.empty(1 << width, dtype=np.complex128)
            a.fill(0.0)
            a[0] = 1.0
            return float(np.vdot(a, a).real)
    else:
        import cudaq

        @cudaq.kernel
        def alloc(width: int):
            q = cudaq.qvector(width)
            mz(q)

        cudaq.set_target(target)

        def call(width):
            return cudaq.sample(alloc, width, shots_count=1)

    call(4)  # compiles the kernel; the timed runs reuse it
    before = rss_kib()
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        call(n)
        times.append(time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    idle = rss_kib() - before  # what the idle process still holds: no state is live
    state_kib = (16 << n) / 1024
    # The first run finds no memory kept from an earlier one of this size.
    return {"first": times[0], "median": statistics.median(times), "peak_over_state": (peak - before) / state_kib,
            "idle_mib": idle / 1024}


def measure(target, n):
    out = subprocess.run([sys.executable, __file__, "--child", target, str(n)], capture_output=True, text=True,
                         check=True).stdout.strip().split("\n")[-1]
    return json.loads(out)


def main():
    print(f"median of {REPEATS} runs (and the first run alone); ratio = median / NumPy baseline median;")
    print("peak = (peak RSS - RSS before the runs) / state size; idle = RSS after the runs - RSS before them")
    for n in SIZES:
        base = measure("numpy", n)
        rows = [("numpy zero+read", base)] + [(t, measure(t, n)) for t in TARGETS]
        for label, r in rows:
            print(f"{n:2d} qubits  {label:16s} median {r['median'] * 1e3:8.1f} ms  first {r['first'] * 1e3:8.1f} ms"
                  f"  ratio {r['median'] / base['median']:5.2f}  peak {r['peak_over_state']:4.2f}"
                  f"  idle {r['idle_mib']:7.1f} MiB")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]))))
    else:
        main()
