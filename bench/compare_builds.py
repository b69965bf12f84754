"""Two builds of the plug-in through the CUDA-Q host, side by side: the
host-benchmark kernels (layered random, QFT, GHZ with 100 000 shots) at
every even size from 2 qubits up, each run in a fresh process, the two
builds interleaved; prints medians and old/new ratios (above 1: the new
build is faster). The new build runs with default threads and with one.
Run it through scripts/bench-compare."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(kind, n):
    sys.path.insert(0, HERE)
    import cudaq
    import host_kernels as hk

    cudaq.set_target("vorn")
    angles = hk.layered_angles()

    def call(w):
        return hk.run(kind, w, angles)

    call(min(n, 4))  # compiles the kernel
    if n <= 20:
        call(n)
    times = []
    # Small runs repeat for a second (at most 1000 times); a run over five
    # seconds counts once.
    while len(times) < 1000 and (sum(times) < 1.0 or len(times) < 3) and sum(times) < 5.0:
        t0 = time.perf_counter()
        call(n)
        times.append(time.perf_counter() - t0)
    print(json.dumps(statistics.median(times)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--old-python", required=True, help="python of the environment with the old build installed")
    ap.add_argument("--new-python", default=sys.executable)
    ap.add_argument("--kinds", default="layered,qft,ghz")
    ap.add_argument("--min-qubits", type=int, default=2, help="smallest size")
    ap.add_argument("--max-qubits", type=int, default=26, help="largest size (layered and QFT stop at 24)")
    ap.add_argument("--repeats", type=int, default=3, help="processes per build and case")
    args = ap.parse_args()
    confs = [("old", args.old_python, None), ("new", args.new_python, None), ("new, 1 thread", args.new_python, "1")]
    for kind in args.kinds.split(","):
        for n in range(args.min_qubits + args.min_qubits % 2, args.max_qubits + 1, 2):
            if kind != "ghz" and n > 24:
                continue
            times = {c[0]: [] for c in confs}
            for _ in range(args.repeats):
                for name, python, threads in confs:
                    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
                    if threads:
                        env["OMP_NUM_THREADS"] = threads
                    out = subprocess.run([python, __file__, "--child", kind, str(n)], env=env, capture_output=True,
                                         text=True, check=True).stdout
                    times[name].append(json.loads(out.strip().split("\n")[-1]))
            old = statistics.median(times["old"])
            cells = [f"old {old * 1e3:10.2f} ms"]
            for name in ("new", "new, 1 thread"):
                t = statistics.median(times[name])
                cells.append(f"{name} {t * 1e3:10.2f} ms ({old / t:5.2f}x)")
            print(f"{kind:8s} {n:3d}  " + "  ".join(cells), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main()
