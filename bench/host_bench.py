"""Host-level benchmark driver: each (target, threads) runs in its own
process so OMP_NUM_THREADS takes effect; prints medians and ratios."""
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPEATS = int(os.environ.get("VORN_BENCH_REPEATS", "5"))
BUDGET = float(os.environ.get("VORN_BENCH_BUDGET", "30"))

CASES = {
    "layered random circuit, 20 qubits, depth 20 (1000 shots)": ("layered", 20),
    "QFT, 20 qubits (1000 shots)": ("qft", 20),
    "GHZ, 24 qubits, 100000 shots": ("ghz", 24),
}


def run_case(target, case):
    import cudaq  # noqa: imported in the child only
    sys.path.insert(0, HERE)
    import host_kernels as hk

    # "nvidia:fp64" selects a target with an option.
    target_name, _, option = target.partition(":")
    if option:
        cudaq.set_target(target_name, option=option)
    else:
        cudaq.set_target(target_name)
    name, n = CASES[case]
    angles = hk.layered_angles()

    def call(width):
        return hk.run(name, width, angles)

    call(4)  # compiles the kernel; the timed runs reuse it
    times = []
    # Slow configurations get fewer runs: stop after BUDGET seconds.
    while len(times) < REPEATS and sum(times) < BUDGET:
        t0 = time.perf_counter()
        call(n)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def child_main():
    target, case = sys.argv[2], sys.argv[3]
    print(json.dumps(run_case(target, case)))


def measure(target, case, threads):
    env = dict(os.environ)
    if threads:
        env["OMP_NUM_THREADS"] = str(threads)
    else:
        env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, __file__, "--child", target, case], env=env, capture_output=True,
                         text=True, check=True).stdout.strip().split("\n")[-1]
    return json.loads(out)


def main():
    print(f"median of up to {REPEATS} runs (fewer once {BUDGET:.0f} s are spent); ratio = qpp-cpu time / vorn time")
    for case in CASES:
        vorn = measure("vorn", case, 1)
        qpp1 = measure("qpp-cpu", case, 1)
        qppd = measure("qpp-cpu", case, 0)
        print(f"{case}:")
        print(f"  vorn (1 thread)            {vorn:9.3f} s")
        print(f"  qpp-cpu (1 thread)         {qpp1:9.3f} s   ratio {qpp1 / vorn:6.1f}")
        print(f"  qpp-cpu (default threads)  {qppd:9.3f} s   ratio {qppd / vorn:6.1f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main()
    else:
        main()
