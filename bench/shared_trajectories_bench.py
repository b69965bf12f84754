"""Noisy sampling where trajectories share their draws: the layered circuit
of bench/peers/circuits.py under depolarizing noise (p1 after each rotation,
p2 as a two-qubit channel after each CX and CZ), one trajectory per shot on
`vorn`, median of 3 runs in one process. At low noise most shots draw no
error and share one trajectory's state.

  OMP_NUM_THREADS=1 .venv/bin/python bench/shared_trajectories_bench.py 16 1e-4 1e-3 1000
"""
import statistics
import sys
import time
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "peers"))
sys.path.insert(0, str(HERE))

import cudaq  # noqa: E402
from circuits import LAYERED_DEPTH, layered_params  # noqa: E402
import cudaq_kernels  # noqa: E402


def main():
    n, p1, p2, shots = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    cudaq.set_target("vorn")
    noise = cudaq.NoiseModel()
    for g in ("rx", "ry", "rz"):
        noise.add_all_qubit_channel(g, cudaq.DepolarizationChannel(p1))
    for g in ("x", "z"):
        noise.add_all_qubit_channel(g, cudaq.Depolarization2(p2), num_controls=1)
    kinds, angles = layered_params(n)
    cudaq.set_random_seed(5)
    times = []
    for _ in range(3):
        start = time.perf_counter()
        cudaq.sample(cudaq_kernels.layered, n, LAYERED_DEPTH, kinds, angles, shots_count=shots, noise_model=noise)
        times.append(time.perf_counter() - start)
    print(f"n={n} p1={p1} p2={p2} shots={shots}: median {statistics.median(times):.3f} s "
          f"(runs {', '.join(f'{t:.3f}' for t in times)})")


if __name__ == "__main__":
    main()
