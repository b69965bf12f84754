"""Whole programs on each Vorn target against qpp-cpu: mid-circuit measurement
with branches, reset, late allocation, observe, argument broadcasting, and a
seeded generator of random circuits."""
import math
import random

import cudaq
import numpy as np
import pytest

from conftest import (assert_matches_distribution, assert_same_distribution, exact_probabilities, sample,
                      samples_branching_kernels, term_count, use_target)
from kernels import make_kernel

MID_CIRCUIT = [
    # Branch on a measurement, then allocate a fresh qubit.
    """
q = cudaq.qvector(2)
h(q[0])
b = mz(q[0])
if b:
    x(q[1])
r = cudaq.qubit()
x.ctrl(q[1], r)
ry(0.8, r)
mz(q)
mz(r)
""",
    # Reset of an entangled qubit, then reuse it. Reset collapses the state
    # once per run; the branch makes the host run every shot on its own.
    """
q = cudaq.qvector(3)
h(q[0])
x.ctrl(q[0], q[1])
reset(q[0])
ry(1.2, q[0])
x.ctrl(q[1], q[2])
if mz(q[2]):
    x(q[0])
mz(q)
""",
    # Repeat-until-success style loop.
    """
q = cudaq.qvector(2)
ry(1.0, q[1])
for i in range(3):
    h(q[0])
    if mz(q[0]):
        x(q[0])
        ry(0.5, q[1])
mz(q[1])
""",
]


@samples_branching_kernels
@pytest.mark.parametrize("body", MID_CIRCUIT)
def test_mid_circuit_programs_match_qpp(target, body):
    kernel = make_kernel(body)
    assert_same_distribution(sample(target, kernel, shots=4000), sample("qpp-cpu", kernel, shots=4000))


def test_observe_matches_exact_expectation(target):
    spin = cudaq.spin
    hamiltonian = (5.907 - 2.1433 * spin.x(0) * spin.x(1) - 2.1433 * spin.y(0) * spin.y(1) + 0.21829 * spin.z(0) -
                   6.125 * spin.z(1) + 0.5 * spin.z(0) * spin.z(1))
    kernel = make_kernel("q = cudaq.qvector(2)\nx(q[0])\nry(theta, q[1])\nx.ctrl(q[1], q[0])", "theta: float")
    shots = 20000
    cudaq.set_target("qpp-cpu")
    exact = cudaq.observe(kernel, hamiltonian, 0.59).expectation()
    use_target(target)
    estimate = cudaq.observe(kernel, hamiltonian, 0.59, shots_count=shots).expectation()
    # Each term is estimated from its own shots with variance at most c^2/shots;
    # 6.5 standard deviations bound a false alarm well below ALPHA * 1000.
    sigma = math.sqrt(sum(c * c for c in [2.1433, 2.1433, 0.21829, 6.125, 0.5]) / shots)
    assert abs(estimate - exact) < 6.5 * sigma, (estimate, exact)
    # Without shots the host asks for exact <Z...Z> values per term.
    assert abs(cudaq.observe(kernel, hamiltonian, 0.59).expectation() - exact) < 1e-10


def test_every_term_of_a_random_operator_matches_qpp(target):
    # Words over all qubits, lanes and blocks alike, on an entangled state
    # with complex amplitudes; each term's expectation as the host reports it.
    rng = np.random.default_rng(29)
    spin, n = cudaq.spin, 7
    make = [spin.x, spin.y, spin.z]
    hamiltonian = 0.5 * spin.i(0)
    while term_count(hamiltonian) < 101:
        term = float(rng.normal())
        for q in rng.choice(n, size=rng.integers(1, n + 1), replace=False):
            term = term * make[rng.integers(3)](int(q))
        hamiltonian += term
    body = f"q = cudaq.qvector({n})\n" + "".join(
        f"ry({rng.uniform(-3, 3)!r}, q[{i}])\nrz({rng.uniform(-3, 3)!r}, q[{i}])\n" for i in range(n))
    body += "".join(f"x.ctrl(q[{i}], q[{i + 1}])\nrx({rng.uniform(-3, 3)!r}, q[{i + 1}])\n" for i in range(n - 1))
    kernel = make_kernel(body)
    cudaq.set_target("qpp-cpu")
    want = cudaq.observe(kernel, hamiltonian)
    use_target(target)
    got = cudaq.observe(kernel, hamiltonian)
    assert abs(got.expectation() - want.expectation()) < 1e-10
    for term in hamiltonian:
        if not term.is_identity():
            assert abs(got.expectation(term) - want.expectation(term)) < 1e-12, term.get_pauli_word(n)


def test_broadcast_over_parameter_sets(target):
    kernel = make_kernel("q = cudaq.qvector(2)\nry(theta, q[0])\nx.ctrl(q[0], q[1])\nmz(q)", "theta: float")
    thetas = [0.0, 0.9, math.pi]
    results = cudaq.sample(kernel, thetas, shots_count=20000)
    assert len(results) == 3
    for theta, result in zip(thetas, results):
        p1 = math.sin(theta / 2) ** 2
        assert_matches_distribution(dict(result.items()), {k: v for k, v in {"00": 1 - p1, "11": p1}.items() if v > 1e-15})


# --- random circuits -------------------------------------------------------

ONE = ["x", "y", "z", "h", "s", "t", "sdg", "tdg", "vorn_rand_1q"]
ROT = ["rx", "ry", "rz", "r1"]


def random_body(rng, n, with_measurement):
    lines = [f"q = cudaq.qvector({n})"]
    if with_measurement:
        # Resets and measurements collapse the state once per run; a branch on
        # a measurement makes the host run every shot on its own.
        lines += ["if mz(q[0]):", "    x(q[0])"]
    width = n
    extras = 0
    for _ in range(rng.randint(4, 20)):
        kind = rng.random()
        qs = [f"q[{i}]" for i in rng.sample(range(width), min(width, 4))]
        if kind < 0.25:
            lines.append(f"{rng.choice(ONE)}({qs[0]})")
        elif kind < 0.45:
            lines.append(f"{rng.choice(ROT)}({rng.uniform(-math.pi, math.pi):.6f}, {qs[0]})")
        elif kind < 0.55:
            lines.append(f"u3({rng.uniform(0, 3):.5f}, {rng.uniform(-3, 3):.5f}, {rng.uniform(-3, 3):.5f}, {qs[0]})")
        elif kind < 0.75 and width >= 2:
            ctrls = qs[1:1 + rng.randint(1, min(3, len(qs) - 1))]
            ctrl = ctrls[0] if len(ctrls) == 1 else "[" + ", ".join(ctrls) + "]"
            gate = rng.choice(["x", "y", "z", "h", "s", "t"] + ROT)
            angle = f"{rng.uniform(-3, 3):.5f}, " if gate in ROT else ""
            lines.append(f"{gate}.ctrl({angle}{ctrl}, {qs[0]})")
        elif kind < 0.85 and width >= 2:
            lines.append(f"{rng.choice(['swap', 'vorn_rand_2q'])}({qs[0]}, {qs[1]})")
        elif kind < 0.9 and width >= 3:
            lines.append(f"swap.ctrl({qs[2]}, {qs[0]}, {qs[1]})")
        elif with_measurement and kind < 0.95:
            lines.append(f"if mz({qs[0]}):")
            lines.append(f"    x({qs[-1]})")
            if extras < 2 and rng.random() < 0.5:
                # A fresh qubit after a measurement must not disturb the others.
                lines.append(f"extra{extras} = cudaq.qubit()")
                lines.append(f"x.ctrl({qs[0]}, extra{extras})")
                lines.append(f"mz(extra{extras})")
                extras += 1
        elif with_measurement:
            lines.append(f"reset({qs[0]})")
        else:
            lines.append(f"h({qs[0]})")
    lines.append("mz(q)")
    return "\n".join(lines)


cudaq.register_operation("vorn_rand_1q", np.array([0.28 + 0.96j, 0, 0, 0.6 - 0.8j]))  # diagonal phases
cudaq.register_operation("vorn_rand_2q", np.array([
    0.5, 0.5, 0.5, 0.5,
    0.5, 0.5j, -0.5, -0.5j,
    0.5, -0.5, 0.5, -0.5,
    0.5, -0.5j, -0.5, 0.5j]))  # the two-qubit Fourier transform


@pytest.mark.parametrize("seed", range(24))
def test_random_unitary_circuits_match_exact(target, seed):
    rng = random.Random(1000 + seed)
    n = 1 + seed % 10
    body = random_body(rng, n, with_measurement=False)
    counts = sample(target, make_kernel(body))
    assert_matches_distribution(counts, exact_probabilities(make_kernel(body.replace("\nmz(q)", ""))))


@samples_branching_kernels
@pytest.mark.parametrize("seed", range(8))
def test_random_circuits_with_measurement_match_qpp(target, seed):
    rng = random.Random(5000 + seed)
    n = 2 + seed % 6
    body = random_body(rng, n, with_measurement=True)
    kernel = make_kernel(body)
    assert_same_distribution(sample(target, kernel, shots=3000), sample("qpp-cpu", kernel, shots=3000))


# Not unitary: halves every amplitude, so the state's norm falls to 1/4.
cudaq.register_operation("vorn_half", np.array([0.5, 0, 0, 0.5]))

AFTER_NON_UNITARY = [
    # A mid-circuit measurement of |+> / 2 is still 50/50 (it records q[1]).
    """
q = cudaq.qvector(2)
h(q[0])
vorn_half(q[0])
if mz(q[0]):
    x(q[1])
mz(q[1])
""",
    # Reset of one half of a Bell pair that lost norm leaves the other half
    # 0 or 1 with equal chance (copied to q[2]; the branch makes the host run
    # every shot on its own).
    """
q = cudaq.qvector(3)
h(q[0])
x.ctrl(q[0], q[1])
vorn_half(q[1])
reset(q[0])
if mz(q[1]):
    x(q[2])
mz(q[2])
""",
]


@samples_branching_kernels
@pytest.mark.parametrize("body", AFTER_NON_UNITARY)
def test_measurement_and_reset_after_a_non_unitary_operation_match_qpp(target, body):
    kernel = make_kernel(body)
    counts = sample(target, kernel, shots=4000)
    assert_same_distribution(counts, sample("qpp-cpu", kernel, shots=4000))
    # The last bit is the final reading: fair, as on qpp-cpu.
    last = {"0": 0, "1": 0}
    for bits, c in counts.items():
        last[bits[-1]] += c
    assert_matches_distribution(last, {"0": 0.5, "1": 0.5})
