"""Kernels for the host-level benchmarks (scripts/bench-host, bench-compare;
the peer benchmark shares QFT and GHZ). No kernel measures: cudaq.sample
measures every qubit at the end, and get_state can read the same kernels."""
import random

import cudaq


@cudaq.kernel
def layered(n: int, depth: int, angles: list[float]):
    q = cudaq.qvector(n)
    a = 0
    for layer in range(depth):
        for i in range(n):
            h(q[i])
            rx(angles[a], q[i])
            ry(angles[a + 1], q[i])
            rz(angles[a + 2], q[i])
            a += 3
        for i in range(layer % 2, n - 1, 2):
            x.ctrl(q[i], q[i + 1])
        for i in range(1 - layer % 2, n - 1, 2):
            z.ctrl(q[i], q[i + 1])


@cudaq.kernel
def qft(n: int):
    q = cudaq.qvector(n)
    x(q[0])
    x(q[n - 1])
    for i in range(n):
        j = n - 1 - i
        h(q[j])
        for k in range(j):
            r1.ctrl(3.141592653589793 / (2.0 ** (j - k)), q[k], q[j])
    for i in range(n // 2):
        swap(q[i], q[n - 1 - i])


@cudaq.kernel
def ghz(n: int):
    q = cudaq.qvector(n)
    h(q[0])
    for i in range(n - 1):
        x.ctrl(q[i], q[i + 1])


def layered_angles(max_qubits=26, depth=20):
    """Seeded angles enough for the layered kernel up to max_qubits."""
    rng = random.Random(7)
    return [rng.uniform(-3.14, 3.14) for _ in range(3 * max_qubits * depth)]


def run(kind, n, angles):
    """One sampled run of a kernel on n qubits: 1000 shots, GHZ 100 000."""
    if kind == "layered":
        return cudaq.sample(layered, n, 20, angles, shots_count=1000)
    if kind == "qft":
        return cudaq.sample(qft, n, shots_count=1000)
    return cudaq.sample(ghz, n, shots_count=100000)
