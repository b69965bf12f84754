"""Cases of the GPU benchmarks, as the source of a module defining `run()`,
which does the measured work once (the host reads a kernel's source from its
file, so each case is written out and run in its own process). Shared by
bench/gpu_bench.py (a real device) and bench/gpu_emulation_bench.py."""
import os

BENCH = os.path.dirname(os.path.abspath(__file__))

LAYERED = """
import sys
sys.path.insert(0, {bench!r})
from host_kernels import layered, layered_angles
angles = layered_angles({n})
cudaq.sample(layered, 4, 20, angles, shots_count=10)  # compiles the kernel
def run():
    cudaq.sample(layered, {n}, 20, angles, shots_count=1000)
"""

GHZ = """
import sys
sys.path.insert(0, {bench!r})
from host_kernels import ghz
cudaq.sample(ghz, 4, shots_count=10)
def run():
    cudaq.sample(ghz, {n}, shots_count={shots})
"""

OBSERVE = """
import numpy as np
rng = np.random.default_rng(19)
h = 0.75 * cudaq.spin.i(0)
make = [cudaq.spin.x, cudaq.spin.y, cudaq.spin.z]
while h.term_count < {terms} + 1:
    term = float(rng.normal())
    for q in rng.choice({n}, size=rng.integers(1, 7), replace=False):
        term = term * make[rng.integers(3)](int(q))
    h += term
@cudaq.kernel
def ansatz(n: int, theta: float):
    q = cudaq.qvector(n)
    for i in range(n):
        ry(theta * (i + 1), q[i])
    for i in range(n - 1):
        x.ctrl(q[i], q[i + 1])
cudaq.observe(ansatz, 0.5 * cudaq.spin.z(0), 2, 0.1)
def run():
    cudaq.observe(ansatz, h, {n}, 0.1)
"""

# Mid-circuit measurements and resets: the host runs the kernel once per shot.
DYNAMIC = """
@cudaq.kernel
def rounds(n: int, k: int) -> int:
    q = cudaq.qvector(n)
    a = cudaq.qubit()
    h(q)
    total = 0
    for r in range(k):
        for i in range(n - 1):
            x.ctrl(q[i], a)
            x.ctrl(q[i + 1], a)
            if mz(a):
                total += 1
                x(q[i + 1])
            reset(a)
    return total
cudaq.run(rounds, 3, 1, shots_count=10)
def run():
    cudaq.run(rounds, {n}, 3, shots_count={shots})
"""


def cases(max_qubits=30):
    """(name, qubits, source) of the device benchmark's cases."""
    out = []
    for n in (26, 28, 30):
        if n <= max_qubits:
            out.append((f"layered depth 20, {n} qubits, 1000 shots", n, LAYERED.format(n=n, bench=BENCH)))
    out.append(("observe, 1000 terms, 20 qubits", 20, OBSERVE.format(n=20, terms=1000)))
    out.append(("dynamic circuit, 16 qubits, 3 rounds, 1000 shots", 17, DYNAMIC.format(n=16, shots=1000)))
    out.append(("GHZ, 20 qubits, 10^6 shots", 20, GHZ.format(n=20, shots=10**6, bench=BENCH)))
    return out
