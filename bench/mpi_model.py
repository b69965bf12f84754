"""A model, not a measurement: the time per layer of the layered circuit on
2^g ranks, from four inputs:

  c   seconds of local work per amplitude per memory pass on one rank of one
      core (measured: scripts/bench-mpi; --ns-per-amplitude-pass)
  p   memory passes per layer over a rank's slice at that n and g (the
      fusion planner on the rank's stretches between exchanges:
      build/bench/global_plan_bench n:g)
  e   exchanges per layer at that g (the same planner run)
  B   link bandwidth per rank, each way (full duplex, pairwise exchange)

  time per layer = 2^(n-g) * p * c  +  e * 2^(n-g-1) * 16 bytes / B

with no overlap of compute and communication, latency neglected (messages
of at least 2^25 bytes here), every rank the same work, and the exchange
running at B. Weak scaling keeps 2^30 amplitudes (16 GiB) per rank, n = 32
to 40 on 4 to 1,024 ranks; strong scaling keeps n = 36 on 4 to 1,024 ranks.

  .venv/bin/python bench/mpi_model.py --ns-per-amplitude-pass 1.8
"""
import argparse
import os
import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
LINKS = (12.5e9, 25e9, 50e9)


def planned_per_layer(cases):
    """{(n, g): (exchanges, passes) per layer of the layered circuit}, from the planner."""
    exe = ROOT / os.environ.get("VORN_BUILD_DIR", "build") / "bench" / "global_plan_bench"
    out = subprocess.run([str(exe)] + [f"{n}:{g}" for n, g in cases], capture_output=True, text=True,
                         check=True).stdout
    got = {}
    for line in out.splitlines():
        m = re.match(r"\| layered, depth \d+ \| (\d+) \| (\d+) \| \d+ \| ([\d.]+) .*\| ([\d.]+) \(([\d.]+)\) \|$",
                     line)
        if m:
            got[(int(m[1]), int(m[2]).bit_length() - 1)] = (float(m[3]), float(m[4]), float(m[5]))
    return got


def table(title, cases, c, e):
    rows = [f"### {title}", "",
            "| n | ranks | amplitudes per rank | passes per layer (one process of n qubits) | compute per layer, s | exchanges per layer | "
            "GiB sent per rank "
            "per layer | " + " | ".join(f"layer at {b / 1e9:g} GB/s, s (comm share)" for b in LINKS) + " |",
            "|---" * (7 + len(LINKS)) + "|"]
    for n, g in cases:
        local = n - g
        ex, passes, whole = e[(n, g)]
        comp = 2**local * passes * c
        sent = ex * 2 ** (local - 1) * 16
        cells = []
        for b in LINKS:
            comm = sent / b
            cells.append(f"{comp + comm:.2f} ({comm / (comp + comm):.0%})")
        rows.append(f"| {n} | {2**g} | 2^{local} | {passes:.2f} ({whole:.2f}) | {comp:.2f} | {ex:.2f} | {sent / 2**30:.1f} | "
                    + " | ".join(cells) + " |")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ns-per-amplitude-pass", type=float, required=True,
                    help="measured local work per amplitude per memory pass on a rank of one core, in ns")
    args = ap.parse_args()
    c = args.ns_per_amplitude_pass * 1e-9
    weak = [(30 + g, g) for g in (2, 4, 6, 8, 10)]
    strong = [(36, g) for g in (2, 4, 6, 8, 10)]
    e = planned_per_layer(weak + strong)
    print("\n".join([f"Model (c = {args.ns_per_amplitude_pass} ns per amplitude per pass per rank):", ""]
                    + table("Weak scaling: 2^30 amplitudes (16 GiB) per rank", weak, c, e) + [""]
                    + table("Strong scaling: n = 36", strong, c, e)))


if __name__ == "__main__":
    main()
