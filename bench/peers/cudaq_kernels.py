"""The benchmark's circuits as CUDA-Q kernels, written as a CUDA-Q user
would; they build the same circuits as circuits.py (the peer-circuit test
compares the final states). No kernel measures: cudaq.sample then measures
every qubit at the end. QFT and GHZ are the host benchmark's own."""
import os
import sys

import cudaq

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from host_kernels import ghz, qft  # noqa: E402,F401


@cudaq.kernel
def layered(n: int, depth: int, kinds: list[int], angles: list[float]):
    q = cudaq.qvector(n)
    a = 0
    for layer in range(depth):
        for i in range(n):
            if kinds[a] == 0:
                rx(angles[2 * a], q[i])
            else:
                ry(angles[2 * a], q[i])
            rz(angles[2 * a + 1], q[i])
            a += 1
        for i in range(layer % 2, n - 1, 2):
            x.ctrl(q[i], q[i + 1])
        for i in range((layer + 1) % 2, n - 1, 2):
            z.ctrl(q[i], q[i + 1])


@cudaq.kernel
def layered_damped(n: int, depth: int, kinds: list[int], angles: list[float], gamma: float):
    """The layered circuit with amplitude damping on every qubit after every
    layer (a separate kernel: the noiseless one stays as the tables time it)."""
    q = cudaq.qvector(n)
    a = 0
    for layer in range(depth):
        for i in range(n):
            if kinds[a] == 0:
                rx(angles[2 * a], q[i])
            else:
                ry(angles[2 * a], q[i])
            rz(angles[2 * a + 1], q[i])
            a += 1
        for i in range(layer % 2, n - 1, 2):
            x.ctrl(q[i], q[i + 1])
        for i in range((layer + 1) % 2, n - 1, 2):
            z.ctrl(q[i], q[i + 1])
        for i in range(n):
            cudaq.apply_noise(cudaq.AmplitudeDampingChannel, gamma, q[i])


@cudaq.kernel
def one_gate(n: int, kind: int, a: int, b: int, angle: float, copies: int):
    """`copies` times one gate; kind -1 applies nothing: the run's fixed cost."""
    q = cudaq.qvector(n)
    for _ in range(copies):
        if kind == 0:
            h(q[a])
        elif kind == 1:
            rx(angle, q[a])
        elif kind == 2:
            x.ctrl(q[a], q[b])
        elif kind == 3:
            r1.ctrl(angle, q[a], q[b])
