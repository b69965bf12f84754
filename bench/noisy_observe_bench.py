"""Noisy observe of a many-term operator against a one-term one on the
layered circuit (depolarizing noise after every gate, as the peers benchmark
has it), medians of a few runs. Run with the environment's interpreter:

    OMP_NUM_THREADS=1 .venv/bin/python bench/noisy_observe_bench.py --qubits 16 --trajectories 20
"""
import argparse
import os
import statistics
import sys
import time

import cudaq

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "peers"))
import circuits  # noqa: E402
import cudaq_kernels as k  # noqa: E402
from sim_cudaq import noise_model  # noqa: E402


def pauli_sum(n, terms, seed):
    """`terms` random Pauli words on n qubits (three letters each), seeded:
    the peers benchmark's operators (circuits.pauli_terms)."""
    make = {"x": cudaq.spin.x, "y": cudaq.spin.y, "z": cudaq.spin.z}
    op = None
    for coef, letters in circuits.pauli_terms(n, terms, seed):
        word = None
        for q, c in letters:
            f = make[c](q)
            word = f if word is None else word * f
        word = coef * word
        op = word if op is None else op + word
    return op


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qubits", type=int, default=16)
    ap.add_argument("--trajectories", type=int, default=20)
    ap.add_argument("--terms", type=int, default=100)
    ap.add_argument("--shots", type=int, default=0, help="shots instead of trajectories")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--p1", type=float, default=0.001)
    ap.add_argument("--p2", type=float, default=0.01)
    args = ap.parse_args()
    cudaq.set_target("vorn")
    n = args.qubits
    case = {"kind": "layered", "n": n, "shots": 1, "noise": [args.p1, args.p2]}
    model = noise_model(cudaq, case)
    kinds, angles = circuits.layered_params(n)
    kernel_args = (n, circuits.LAYERED_DEPTH, kinds, angles)
    asked = {"shots_count": args.shots} if args.shots else {"num_trajectories": args.trajectories}
    times = {}
    for terms in (1, args.terms):
        op = pauli_sum(n, terms, seed=terms)
        cudaq.observe(k.layered, op, *kernel_args, noise_model=model, **asked)  # warm-up
        runs = []
        for _ in range(args.reps):
            t0 = time.perf_counter()
            cudaq.observe(k.layered, op, *kernel_args, noise_model=model, **asked)
            runs.append(time.perf_counter() - t0)
        times[terms] = statistics.median(runs)
        print(f"{terms:4d} terms: median {times[terms]:.3f} s of {args.reps} ({asked})")
    print(f"ratio {args.terms} / 1 terms: {times[args.terms] / times[1]:.2f}")


if __name__ == "__main__":
    main()
