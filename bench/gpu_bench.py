"""vorn-gpu on a real device beside the host's own GPU target (nvidia), in
both precisions where a case has them: layered circuits at 26 to 30 qubits,
a 1000-term observe, a dynamic circuit run once per shot, 10^6-shot
sampling. Repetitions are interleaved (vorn-gpu, then the host's target, in
turn), each in a fresh process that runs the case once untimed and once
timed, so only one state is on the device at a time. Prints medians and
ratios (host time / vorn-gpu time). Without an NVIDIA GPU it says so and
does nothing.

    scripts/bench-gpu [--repeats 5] [--only TEXT] [--max-qubits 30] [--baseline nvidia]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gpu_cases  # noqa: E402

WORKER = """
import json, sys, time
import cudaq
cudaq.set_target(sys.argv[1], option=sys.argv[2])
{source}
run()
t = time.perf_counter()
run()
print(json.dumps(time.perf_counter() - t))
"""

AMPLITUDE_BYTES = {"fp64": 16, "fp32": 8}


def nvidia_smi(*args):
    try:
        out = subprocess.run(["nvidia-smi", *args], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout if out.returncode == 0 else None


def device_count():
    # The host counts devices the same way before it offers its GPU targets.
    out = nvidia_smi("-L")
    return 0 if out is None else sum(1 for line in out.splitlines() if line.startswith("GPU "))


def free_device_bytes():
    out = nvidia_smi("--query-gpu=memory.free", "--format=csv,noheader,nounits")
    return int(out.split()[0]) << 20 if out else None


def time_once(source, target, precision, env):
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(WORKER.format(source=source))
    try:
        done = subprocess.run([sys.executable, f.name, target, precision], capture_output=True, text=True, env=env)
    finally:
        os.unlink(f.name)
    if done.returncode != 0:
        raise RuntimeError(f"{target} ({precision}) failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--only", default="", help="run the cases whose name contains this")
    parser.add_argument("--max-qubits", type=int, default=30)
    parser.add_argument("--baseline", default="nvidia", help="the target vorn-gpu is compared with")
    parser.add_argument("--env", action="append", default=[],
                        help="NAME=VALUE for the measured processes (e.g. to run on an emulation)")
    args = parser.parse_args()
    env = dict(os.environ, **dict(kv.split("=", 1) for kv in args.env))
    if device_count() == 0 and not args.env:
        print("bench-gpu: no CUDA device found (nvidia-smi lists none); nothing measured. "
              "Run it on a machine with an NVIDIA GPU.")
        return
    free = free_device_bytes()
    print(f"median of {args.repeats} interleaved runs; ratio = {args.baseline} time / vorn-gpu time")
    for name, qubits, source in gpu_cases.cases(args.max_qubits):
        if args.only not in name:
            continue
        precisions = ("fp64", "fp32") if name.startswith("layered") else ("fp64",)
        for precision in precisions:
            need = AMPLITUDE_BYTES[precision] << qubits
            if free is not None and need * 1.05 > free:
                print(f"{name} ({precision}): skipped, the state needs {need / 2**30:.1f} GiB, "
                      f"{free / 2**30:.1f} GiB is free")
                continue
            vorn, base = [], []
            for _ in range(args.repeats):
                vorn.append(time_once(source, "vorn-gpu", precision, env))
                base.append(time_once(source, args.baseline, precision, env))
            v, b = statistics.median(vorn), statistics.median(base)
            print(f"{name} ({precision}):\n  vorn-gpu {v:9.4f} s   {args.baseline} {b:9.4f} s   ratio {b / v:6.2f}")


if __name__ == "__main__":
    main()
