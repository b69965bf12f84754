"""The benchmark's circuits as CUDA-Q kernels, written as a CUDA-Q user
would; they build the same circuits as circuits.py (the peer-circuit test
compares the final states). No kernel measures: cudaq.sample then measures
every qubit at the end."""
import cudaq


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
def qft(n: int):
    q = cudaq.qvector(n)
    x(q[0])
    x(q[n - 1])
    for i in range(n):
        j = n - 1 - i
        h(q[j])
        for k in range(j):
            r1.ctrl(3.141592653589793 / (2.0**(j - k)), q[k], q[j])
    for i in range(n // 2):
        swap(q[i], q[n - 1 - i])


@cudaq.kernel
def ghz(n: int):
    q = cudaq.qvector(n)
    h(q[0])
    for i in range(n - 1):
        x.ctrl(q[i], q[i + 1])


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
