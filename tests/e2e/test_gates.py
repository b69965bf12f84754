"""Every built-in gate the host dispatches, with controls and adjoints, on
target (vorn, vorn-gpu) against qpp-cpu."""
import cudaq
import numpy as np
import pytest

from conftest import assert_matches_distribution, exact_probabilities, sample
from kernels import make_kernel

# Every test here runs on vorn's single-precision build as well.
ALSO_FP32_CPU = True

# A generic starting state on three qubits, so that phases and amplitudes of
# every basis state matter.
PREPARE = """
q = cudaq.qvector(3)
ry(0.7, q[0])
ry(1.9, q[1])
ry(2.6, q[2])
rz(0.4, q[0])
rz(1.3, q[1])
rz(2.2, q[2])
"""
# Closing layer that turns phases into populations.
CLOSE = """
h(q[0])
h(q[1])
rx(0.9, q[2])
mz(q)
"""

GATES = [
    "x(q[1])", "y(q[1])", "z(q[1])", "h(q[1])", "s(q[1])", "t(q[1])", "sdg(q[1])", "tdg(q[1])",
    "rx(0.8, q[2])", "ry(-1.1, q[0])", "rz(2.3, q[1])", "r1(0.6, q[0])", "u3(0.3, 1.2, -0.7, q[2])",
    "swap(q[0], q[2])", "swap(q[2], q[1])",
    "s.adj(q[0])", "t.adj(q[2])", "rx.adj(0.8, q[1])", "u3.adj(0.3, 1.2, -0.7, q[0])",
    "x.ctrl(q[0], q[2])", "x.ctrl(q[2], q[0])", "x.ctrl([q[0], q[1]], q[2])", "x.ctrl([q[2], q[0]], q[1])",
    "y.ctrl(q[1], q[0])", "z.ctrl(q[0], q[1])", "h.ctrl(q[2], q[1])", "s.ctrl(q[0], q[2])",
    "t.ctrl(q[1], q[2])", "rx.ctrl(0.5, q[0], q[1])", "ry.ctrl(1.5, q[2], q[0])", "rz.ctrl(-0.9, q[1], q[2])",
    "r1.ctrl(0.7, q[0], q[2])", "rx.ctrl(0.5, [q[0], q[2]], q[1])", "h.ctrl([q[0], q[1]], q[2])",
    "swap.ctrl(q[0], q[1], q[2])", "z.ctrl([q[1], q[2]], q[0])",
]


def check_against_exact(target, gate):
    body = PREPARE + gate + "\n" + CLOSE
    counts = sample(target, make_kernel(body))
    assert_matches_distribution(counts, exact_probabilities(make_kernel(body.replace("mz(q)", ""))))


@pytest.mark.parametrize("gate", GATES)
def test_gate_matches_exact_distribution(target, gate):
    check_against_exact(target, gate)


cudaq.register_operation("vorn_custom_1q", np.array([0.6, 0.8j, 0.8j, 0.6], dtype=complex))
# A two-qubit unitary without symmetry: a permutation with phases.
cudaq.register_operation("vorn_custom_2q", np.array([
    0, 0, 1j, 0,
    1, 0, 0, 0,
    0, 0, 0, -1,
    0, np.exp(0.3j), 0, 0], dtype=complex))


@pytest.mark.parametrize("gate", [
    "vorn_custom_1q(q[0])", "vorn_custom_1q(q[2])", "vorn_custom_2q(q[0], q[1])", "vorn_custom_2q(q[2], q[0])",
    "vorn_custom_1q.ctrl(q[1], q[0])", "vorn_custom_2q.ctrl(q[1], q[0], q[2])",
])
def test_custom_operation_matches_exact_distribution(target, gate):
    check_against_exact(target, gate)


@pytest.mark.parametrize("body, expected", [
    ("q = cudaq.qvector(4)\nx(q[0])\nx(q[3])\nmz(q)", "1001"),
    ("q = cudaq.qvector(3)\nx(q[0])\nswap(q[0], q[2])\nmz(q)", "001"),
    ("q = cudaq.qvector(3)\nx(q[0])\nx(q[1])\nx.ctrl([q[0], q[1]], q[2])\nmz(q)", "111"),
    ("q = cudaq.qvector(3)\nx(q[1])\nx.ctrl([q[0], q[1]], q[2])\nmz(q)", "010"),
    ("q = cudaq.qvector(5)\nx(q[4])\nx.ctrl(q[4], q[0])\ny(q[2])\nz(q[2])\nmz(q)", "10101"),
])
def test_deterministic_kernels_agree_exactly(target, body, expected):
    kernel = make_kernel(body)
    assert sample(target, kernel, shots=300) == {expected: 300}
    assert sample("qpp-cpu", kernel, shots=300) == {expected: 300}
