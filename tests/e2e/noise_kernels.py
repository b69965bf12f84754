"""Kernels for the noise tests: each makes the channel it is paired with
visible in the computational basis."""
import cudaq
import numpy as np


@cudaq.kernel
def layers():
    q = cudaq.qvector(3)
    h(q[0])
    x(q[1])
    x(q[2])
    x.ctrl(q[0], q[1])
    ry(0.7, q[2])


@cudaq.kernel
def phase_visible():
    # Dephasing between the two h gates shows as 1s.
    q = cudaq.qvector(2)
    h(q[0])
    h(q[1])
    s(q[0])
    t(q[1])
    h(q[0])
    h(q[1])


@cudaq.kernel
def spread():
    # Most Pauli words have a clear expectation on its state.
    q = cudaq.qvector(4)
    h(q)
    ry(0.6, q[0])
    ry(1.1, q[1])
    ry(-0.5, q[2])
    ry(0.3, q[3])
    x.ctrl(q[0], q[1])
    x.ctrl(q[2], q[3])
    rz(0.7, q[1])
    rz(-0.4, q[3])
    x.ctrl(q[1], q[2])
    rx(0.9, q[0])
    rx(0.5, q[3])


@cudaq.kernel
def two_qubit():
    q = cudaq.qvector(3)
    x(q[2])
    x.ctrl(q[0], q[1])
    rx(0.3, q[2])


@cudaq.kernel
def toffoli():
    q = cudaq.qvector(3)
    h(q[0])
    h(q[1])
    x.ctrl(q[0], q[1], q[2])


@cudaq.kernel
def damped_one():
    q = cudaq.qubit()
    x(q)


@cudaq.kernel
def measured():
    q = cudaq.qvector(2)
    x(q[0])
    mz(q)


@cudaq.kernel
def noise_in_kernel(p: float):
    q = cudaq.qvector(2)
    x(q[0])
    cudaq.apply_noise(cudaq.DepolarizationChannel, p, q[0])
    cudaq.apply_noise(cudaq.BitFlipChannel, p, q[1])
    x.ctrl(q[0], q[1])


@cudaq.kernel
def wide():
    q = cudaq.qvector(4)
    x.ctrl(q[0], q[1], q[2], q[3])


def kraus(*ops):
    return cudaq.KrausChannel([np.asarray(o, dtype=np.complex128) for o in ops])


I2 = np.eye(2)
X = np.array([[0, 1], [1, 0]])
Z = np.diag([1.0, -1.0])


def asymmetric_two_qubit():
    """A channel whose Kraus operators tell its two qubits apart."""
    return kraus(np.sqrt(0.6) * np.kron(I2, I2), np.sqrt(0.3) * np.kron(X, I2), np.sqrt(0.1) * np.kron(Z, X))


def damping_on_first(gamma, qubits=2):
    """Amplitude damping on the first of the qubits: not a mixture of unitaries."""
    a0 = np.array([[1, 0], [0, np.sqrt(1 - gamma)]])
    a1 = np.array([[0, np.sqrt(gamma)], [0, 0]])
    rest = np.eye(2 ** (qubits - 1))
    return kraus(np.kron(a0, rest), np.kron(a1, rest))


@cudaq.kernel
def returns_measurement() -> bool:
    q = cudaq.qubit()
    x(q)
    return mz(q)


@cudaq.kernel
def branches_on_measurement():
    q = cudaq.qvector(2)
    x(q[0])
    if mz(q[0]):
        x(q[1])
    mz(q[1])
