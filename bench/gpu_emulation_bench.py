"""What vorn-gpu asks of the device, on the device emulation (no GPU needed):
the cuStateVec calls of a few cases from the emulation's counters, and the
wall time beside vorn on the CPU. Times on the emulation measure the host
side and the emulation's own arithmetic, not a device. Each case runs in its
own process; medians of --repeats runs.

    .venv/bin/python bench/gpu_emulation_bench.py [--repeats 3] [--only NAME] [--host-observe]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "emulation"))
import vornemu  # noqa: E402

CALLS = ["custatevecApplyMatrix", "custatevecApplyPauliRotation", "custatevecComputeExpectationsOnPauliBasis",
         "custatevecAbs2SumOnZBasis", "custatevecSamplerSample", "cudaMalloc", "cudaMemcpyAsync"]

sys.path.insert(0, str(ROOT / "bench"))
import gpu_cases  # noqa: E402

SIX_TERMS = """
spin = cudaq.spin
h = (0.5 * spin.z(0) * spin.z(1) - 1.5 * spin.x(0) + 0.25 * spin.y(1) * spin.x(3) + 2.0
     + 0.7 * spin.x(2) * spin.y(3) - 0.3 * spin.y(0) * spin.z(2))
@cudaq.kernel
def ansatz(theta: float):
    q = cudaq.qvector(4)
    ry(theta, q[0])
    x.ctrl(q[0], q[1])
    h(q[2])
    rx(0.4, q[3])
    x.ctrl(q[2], q[3])
    rz(0.9, q[1])
def run():
    cudaq.observe(ansatz, h, 0.7{shots})
"""

# Each case: setup code defining `run()`, which does the measured work once.
CASES = {
    "ghz20, 10^6 shots": gpu_cases.GHZ.format(n=20, shots=10**6, bench=gpu_cases.BENCH),
    "observe, 1000 terms, 20 qubits": gpu_cases.OBSERVE.format(n=20, terms=1000),
    "observe, six terms, 4 qubits": SIX_TERMS.format(shots=""),
    "observe, six terms, 4 qubits, 1000 shots": SIX_TERMS.format(shots=", shots_count=1000"),
    "exp_pauli over 6 Paulis": """
@cudaq.kernel
def k():
    q = cudaq.qvector(6)
    exp_pauli(0.37, q, "XYZXYZ")
def run():
    cudaq.get_state(k)
""",
}

WORKER = """
import ctypes, json, statistics, sys, time
import cudaq
cudaq.set_target(sys.argv[1])
emu = ctypes.CDLL(None)
emu.vornemu_calls.restype = ctypes.c_uint64
{setup}
run()
before = {{f: emu.vornemu_calls(f.encode()) for f in {calls!r}}}
run()
calls = {{f: emu.vornemu_calls(f.encode()) - before[f] for f in {calls!r}}}
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    run()
    times.append(time.perf_counter() - t)
print(json.dumps({{"median": statistics.median(times), "calls": calls}}))
"""


def measure(case, target, repeats, env):
    # The host reads a kernel's source from its file.
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(WORKER.format(setup=CASES[case], calls=CALLS))
    try:
        done = subprocess.run([sys.executable, f.name, target, str(repeats)], capture_output=True, text=True, env=env)
    finally:
        os.unlink(f.name)
    if done.returncode != 0:
        raise RuntimeError(f"{case} on {target} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--emulation", default=str(ROOT / "build" / "emulation"))
    parser.add_argument("--only", default="", help="run the cases whose name contains this")
    parser.add_argument("--host-observe", action="store_true",
                        help="observe term by term through the host (CUDAQ_OBSERVE_FROM_SAMPLING=1)")
    args = parser.parse_args()
    env = vornemu.preload_env(args.emulation)
    if args.host_observe:
        env["CUDAQ_OBSERVE_FROM_SAMPLING"] = "1"
    print(f"median of {args.repeats} runs after a warm-up; calls of one run on vorn-gpu")
    for case in (c for c in CASES if args.only in c):
        gpu = measure(case, "vorn-gpu", args.repeats, env)
        cpu = measure(case, "vorn", args.repeats, env)
        calls = ", ".join(f"{f.replace('custatevec', '')} {n}" for f, n in gpu["calls"].items() if n)
        print(f"{case}:\n  vorn-gpu {gpu['median']:9.4f} s   vorn {cpu['median']:9.4f} s   "
              f"ratio {gpu['median'] / cpu['median']:5.2f}\n  calls: {calls or 'none'}")


if __name__ == "__main__":
    main()
