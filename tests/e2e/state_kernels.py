"""Kernels for the state, seeding and recovery tests."""
import cudaq


@cudaq.kernel
def product(a: float, b: float):
    q = cudaq.qvector(3)
    rx(a, q[0])
    x(q[1])
    ry(b, q[2])
    rz(a + b, q[2])


@cudaq.kernel
def entangled(theta: float):
    q = cudaq.qvector(4)
    h(q[0])
    for i in range(3):
        x.ctrl(q[i], q[i + 1])
    ry(theta, q[3])
    s(q[1])
    t.ctrl(q[3], q[2])


@cudaq.kernel
def after_measurement():
    q = cudaq.qvector(3)
    h(q[0])
    ry(0.7, q[1])
    if mz(q[0]):
        x(q[2])
    x.ctrl(q[1], q[2])
    rx(0.3, q[0])


@cudaq.kernel
def mid_circuit_sampled():
    q = cudaq.qvector(3)
    h(q[0])
    h(q[1])
    b = mz(q[0])
    if b:
        x(q[2])
    reset(q[1])
    ry(1.1, q[1])
    mz(q)


@cudaq.kernel
def from_amplitudes(v: list[complex]):
    q = cudaq.qvector(v)
    h(q[0])
    x.ctrl(q[0], q[1])


@cudaq.kernel
def from_state(s: cudaq.State):
    q = cudaq.qvector(s)
    ry(0.4, q[0])


@cudaq.kernel
def amplitudes_after_live(v: list[complex]):
    a = cudaq.qvector(2)
    x(a[0])
    ry(0.4, a[1])
    q = cudaq.qvector(v)
    h(q[0])
    x.ctrl(a[1], q[1])


@cudaq.kernel
def state_after_live(s: cudaq.State):
    a = cudaq.qubit()
    h(a)
    q = cudaq.qvector(s)
    x.ctrl(a, q[0])


@cudaq.kernel
def wide(n: int):
    q = cudaq.qvector(n)
    h(q[0])


@cudaq.kernel
def bell():
    q = cudaq.qvector(2)
    h(q[0])
    x.ctrl(q[0], q[1])


@cudaq.kernel
def bell_measured():
    q = cudaq.qvector(2)
    h(q[0])
    x.ctrl(q[0], q[1])
    mz(q)


@cudaq.kernel
def ansatz(theta: float):
    q = cudaq.qvector(2)
    x(q[0])
    ry(theta, q[1])
    x.ctrl(q[1], q[0])


# Failing kernels. Each queues a gate before it fails, so a leftover would
# show in the next run.
@cudaq.kernel
def rejected_gate(n: int):
    q = cudaq.qvector(n)
    x(q[0])
    swap(q[1], q[1])
    mz(q)


@cudaq.kernel
def wrong_pauli_word():
    q = cudaq.qvector(2)
    x(q[0])
    exp_pauli(0.5, q, "XXX")


@cudaq.kernel
def too_many_qubits(n: int):
    a = cudaq.qvector(2)
    x(a[0])
    q = cudaq.qvector(n)
    mz(q)
