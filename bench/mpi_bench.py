"""One state split over two MPI ranks against one process of two threads, on
the same machine: the layered circuit (depth 20) and the QFT of
bench/peers/circuits.py, each as

  (a) mpiexec -np 2, OMP_NUM_THREADS=1, target vorn with option mgpu
  (b) one process, OMP_NUM_THREADS=2, target vorn

one after the other (never both at once: at 30 qubits (b) holds 16 GiB and
each rank of (a) 8 GiB). Each run is timed inside the script around
cudaq.sample with 100 shots, `--repeats` times in one process (the first
run pays for the state's pages); the median is reported, with the peak
resident memory (VmHWM) of every rank against the slice, 2^(n-g) * 16
bytes. The planner's exchanges per layer (build/bench/global_plan_bench)
go below the timings. Run through scripts/bench-mpi.

  scripts/bench-mpi                      # 24 26 28 30 qubits, 3 repeats
  scripts/bench-mpi --sizes 24 26 --repeats 1
"""
import argparse
import datetime
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
SHOTS = 100
# Every size measured is split: the default (25) would run 24 qubits whole
# on every rank.
SPLIT_QUBITS = "20"


def status_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def worker(args):
    """One configuration, in this process (a rank, or the single process)."""
    sys.path.insert(0, str(HERE / "peers"))
    sys.path.insert(0, str(HERE))
    import cudaq

    if args.option == "mgpu":
        cudaq.mpi.initialize()
        cudaq.set_target("vorn", option="mgpu")
        rank = cudaq.mpi.rank()
    else:
        cudaq.set_target("vorn")
        rank = 0
    from circuits import LAYERED_DEPTH, layered_params
    import cudaq_kernels

    n = args.n
    if args.circuit == "layered":
        kinds, angles = layered_params(n)
        run = lambda: cudaq.sample(cudaq_kernels.layered, n, LAYERED_DEPTH, kinds, angles, shots_count=SHOTS)
    else:
        run = lambda: cudaq.sample(cudaq_kernels.qft, n, shots_count=SHOTS)
    before = status_kib("VmRSS")
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        counts = run()
        times.append(time.perf_counter() - start)
    out = {"rank": rank, "times": times, "rss_before_kib": before, "hwm_kib": status_kib("VmHWM"),
           "simulator": cudaq.get_target().simulator, "distinct": len(counts)}
    pathlib.Path(args.out, f"rank{rank}.json").write_text(json.dumps(out))
    if args.option == "mgpu":
        cudaq.mpi.finalize()


def mpi_env():
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from mpi_runner import mpi_environment
    return mpi_environment()


def launch(circuit, n, ranks, repeats, env_mpi, timeout):
    """Runs one configuration; returns every rank's report."""
    with tempfile.TemporaryDirectory() as out:
        me = [sys.executable, str(HERE / "mpi_bench.py"), "--worker", "--circuit", circuit, "--n", str(n),
              "--repeats", str(repeats), "--out", out]
        if ranks > 1:
            cmd = ["mpiexec", "-np", str(ranks)] + me + ["--option", "mgpu"]
            env = dict(env_mpi, OMP_NUM_THREADS="1", VORN_SPLIT_QUBITS=SPLIT_QUBITS)
        else:
            cmd = me
            env = dict(os.environ, OMP_NUM_THREADS="2")
        done = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)} exited with {done.returncode}:\n{done.stdout}\n{done.stderr}")
        return [json.loads(p.read_text()) for p in sorted(pathlib.Path(out).glob("rank*.json"))]


def gib(kib):
    return kib / 2**20


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[24, 26, 28, 30])
    ap.add_argument("--circuits", nargs="+", default=["layered", "qft"], choices=["layered", "qft"])
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=1800, help="seconds for one configuration's runs")
    ap.add_argument("--out", help="Markdown report (default bench/results/mpi-<date>.md)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--circuit", help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--option", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args)

    env_mpi = mpi_env()
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                            text=True).stdout.strip()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    lines = [f"# Split state on 2 ranks against one process ({datetime.date.today()})", "",
             f"Commit {commit}; {cpu}, {os.cpu_count()} cores; `scripts/bench-mpi "
             f"--sizes {' '.join(map(str, args.sizes))} --repeats {args.repeats}`. "
             f"(a) `mpiexec -np 2`, OMP_NUM_THREADS=1, `vorn` option `mgpu`, VORN_SPLIT_QUBITS={SPLIT_QUBITS}; "
             f"(b) one process, OMP_NUM_THREADS=2, `vorn`. Time of `cudaq.sample(..., shots_count={SHOTS})` "
             f"inside the script, median of {args.repeats} in one process (the first pays for the state's "
             "pages); the time of (a) is rank 0's. Peak memory is VmHWM of each rank at the end, against "
             "the slice, 2^(n-1) * 16 bytes; `before` is the resident size before the first run "
             "(Python and CUDA-Q). `load` is the machine's 1-minute load average "
             "before the pair (it is shared: above 0 means others were running).", "",
             "| circuit | n | (a) 2 ranks x 1 thread, s | (b) 1 process x 2 threads, s | (a)/(b) | "
             "(a) peak per rank, GiB | slice, GiB | peak / slice | (a) before, GiB | (peak - before) / slice | "
             "(b) peak, GiB | runs (a); (b), s | load |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    print("\n".join(lines), flush=True)
    for n in args.sizes:
        for circuit in args.circuits:
            t0, load = time.time(), os.getloadavg()[0]
            a = launch(circuit, n, 2, args.repeats, env_mpi, args.timeout)
            b = launch(circuit, n, 1, args.repeats, env_mpi, args.timeout)
            assert all(r["simulator"] == "VornMPI" for r in a) and b[0]["simulator"] == "Vorn", (a, b)
            ta = statistics.median(a[0]["times"])
            tb = statistics.median(b[0]["times"])
            slice_gib = 2 ** (n - 1) * 16 / 2**30
            peak = max(r["hwm_kib"] for r in a)
            runs = "; ".join(", ".join(f"{t:.2f}" for t in r["times"]) for r in (a[0], b[0]))
            before = max(r["rss_before_kib"] for r in a)
            row = (f"| {circuit} | {n} | {ta:.2f} | {tb:.2f} | {ta / tb:.2f} | {gib(peak):.2f} | {slice_gib:.2f} | "
                   f"{gib(peak) / slice_gib:.2f} | {gib(before):.2f} | {gib(peak - before) / slice_gib:.2f} | "
                   f"{gib(b[0]['hwm_kib']):.2f} | {runs} | {load:.1f} |")
            lines.append(row)
            print(row, f"<!-- {time.time() - t0:.0f} s -->", flush=True)

    plan = subprocess.run([str(ROOT / os.environ.get("VORN_BUILD_DIR", "build") / "bench" / "global_plan_bench")]
                          + [str(n) for n in args.sizes], capture_output=True, text=True, check=True).stdout
    lines += ["", "## Exchanges planned (build/bench/global_plan_bench)", "",
              "The same gate lists planned as the engine plans one flush; an exchange sends half the slice, "
              "2^(n-g-1) * 16 bytes, each way.", "", plan.rstrip()]
    print("\n".join(lines[-6:]))
    out = pathlib.Path(args.out) if args.out else HERE / "results" / f"mpi-{datetime.date.today()}.md"
    out.write_text("\n".join(lines) + "\n")
    print(f"written to {out}")


if __name__ == "__main__":
    main()
