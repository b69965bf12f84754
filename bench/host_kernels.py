"""Kernels for the host-level benchmark (see scripts/bench-host)."""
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
    mz(q)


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
    mz(q)


@cudaq.kernel
def ghz(n: int):
    q = cudaq.qvector(n)
    h(q[0])
    for i in range(n - 1):
        x.ctrl(q[i], q[i + 1])
    mz(q)
