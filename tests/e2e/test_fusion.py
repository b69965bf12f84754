"""Gate fusion through the host: states of eight qubits and more are flushed
as fused products. Every gate kind inside a fused flush, whole circuits,
circuits undone by their inverse, wide custom operations, and a failing task
in the middle of a flush."""
import math
import os
import random
import subprocess
import sys

import cudaq
import numpy as np
import pytest

from conftest import assert_matches_distribution, exact_probabilities, sample, state_on
from kernels import make_kernel
from test_gates import GATES

N = 12  # at or above the size where the flush fuses

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench"))
import host_kernels  # noqa: E402


def spread(text, mapping):
    for old, new in mapping.items():
        text = text.replace(f"q[{old}]", f"q[{new}]")
    return text


# The three gate qubits inside one block (0, 1, 2) and far apart (0, 5, 11).
PLACEMENTS = [{0: 0, 1: 1, 2: 2}, {0: 0, 1: 5, 2: 11}]


@pytest.mark.parametrize("placement", range(len(PLACEMENTS)))
@pytest.mark.parametrize("gate", GATES)
def test_every_gate_inside_a_fused_flush(gate, placement):
    m = PLACEMENTS[placement]
    a, b, c = m[0], m[1], m[2]
    body = f"""
q = cudaq.qvector({N})
ry(0.7, q[{a}])
ry(1.9, q[{b}])
ry(2.6, q[{c}])
rz(0.4, q[{a}])
rz(1.3, q[{b}])
rz(2.2, q[{c}])
{spread(gate, m)}
h(q[{a}])
h(q[{b}])
rx(0.9, q[{c}])
mz(q)
"""
    counts = sample("vorn", make_kernel(body))
    assert_matches_distribution(counts, exact_probabilities(make_kernel(body.replace("mz(q)", ""))))


def layered_body(rng, n, depth):
    lines = [f"q = cudaq.qvector({n})"]
    for layer in range(depth):
        for i in range(n):
            lines.append(f"{rng.choice(['rx', 'ry'])}({rng.uniform(-3, 3):.6f}, q[{i}])")
            lines.append(f"rz({rng.uniform(-3, 3):.6f}, q[{i}])")
        for i in range(layer % 2, n - 1, 2):
            lines.append(f"x.ctrl(q[{i}], q[{i + 1}])")
        for i in range(1 - layer % 2, n - 1, 2):
            lines.append(f"z.ctrl(q[{i}], q[{i + 1}])")
    return lines


def qft_body(n):
    lines = [f"q = cudaq.qvector({n})", "x(q[0])", "h(q[2])", f"x(q[{n - 1}])"]
    for j in reversed(range(n)):
        lines.append(f"h(q[{j}])")
        for k in range(j):
            lines.append(f"r1.ctrl({math.pi / 2 ** (j - k):.17g}, q[{k}], q[{j}])")
    for i in range(n // 2):
        lines.append(f"swap(q[{i}], q[{n - 1 - i}])")
    return lines


@pytest.mark.parametrize("name", ["layered", "qft"])
def test_whole_circuits_match_exact(name):
    lines = layered_body(random.Random(3), N, 6) if name == "layered" else qft_body(N)
    body = "\n".join(lines + ["mz(q)"])
    counts = sample("vorn", make_kernel(body))
    assert_matches_distribution(counts, exact_probabilities(make_kernel("\n".join(lines))))


INVERSE = {"s": "sdg", "sdg": "s", "t": "tdg", "tdg": "t"}


def undone_body(rng, n):
    """Random gates, then their inverses in reverse order, then X on a
    pattern: every shot must read the pattern."""
    gates = []
    for _ in range(120):
        qs = [f"q[{i}]" for i in rng.sample(range(n), 4)]
        kind = rng.random()
        angle = rng.uniform(-3, 3)
        if kind < 0.3:
            g = rng.choice(["rx", "ry", "rz", "r1"])
            gates.append((f"{g}({angle:.6f}, {qs[0]})", f"{g}({-angle:.6f}, {qs[0]})"))
        elif kind < 0.5:
            g = rng.choice(["x", "y", "z", "h", "s", "t", "sdg", "tdg"])
            gates.append((f"{g}({qs[0]})", f"{INVERSE.get(g, g)}({qs[0]})"))
        elif kind < 0.75:
            g = rng.choice(["r1", "rx", "rz"])
            gates.append((f"{g}.ctrl({angle:.6f}, {qs[1]}, {qs[0]})", f"{g}.ctrl({-angle:.6f}, {qs[1]}, {qs[0]})"))
        elif kind < 0.9:
            g = rng.choice(["x", "z", "h"])
            gates.append((f"{g}.ctrl([{qs[1]}, {qs[2]}], {qs[0]})",) * 2)
        else:
            gates.append((f"swap({qs[0]}, {qs[1]})",) * 2)
    pattern = [rng.random() < 0.5 for _ in range(n)]
    lines = [f"q = cudaq.qvector({n})"] + [g for g, _ in gates] + [u for _, u in reversed(gates)]
    lines += [f"x(q[{i}])" for i in range(n) if pattern[i]] + ["mz(q)"]
    return "\n".join(lines), "".join("1" if p else "0" for p in pattern)


@pytest.mark.parametrize("n", [N, 14, 17])
def test_circuit_then_its_inverse_returns_to_a_basis_state(n):
    body, pattern = undone_body(random.Random(n), n)
    counts = sample("vorn", make_kernel(body), shots=200)
    assert counts == {pattern: 200}


RNG = np.random.default_rng(8)
_g = RNG.normal(size=(8, 8)) + 1j * RNG.normal(size=(8, 8))
U3Q, _ = np.linalg.qr(_g)
cudaq.register_operation("vorn_custom_3q", U3Q.flatten())


@pytest.mark.parametrize("width", [3, 4, N])
@pytest.mark.parametrize("call", ["vorn_custom_3q(q[2], q[0], q[1])", "vorn_custom_3q.ctrl(q[3], q[1], q[2], q[0])"])
def test_three_qubit_custom_operation_matches_qpp(width, call):
    if "q[3]" in call and width < 4:
        pytest.skip("the controlled form needs four qubits")
    body = "\n".join([f"q = cudaq.qvector({width})"] + [f"ry({0.3 + 0.5 * i:.2f}, q[{i}])" for i in range(width)] +
                     [call, "h(q[0])", "mz(q)"])
    counts = sample("vorn", make_kernel(body))
    assert_matches_distribution(counts, exact_probabilities(make_kernel(body.replace("\nmz(q)", ""))))


cudaq.register_operation("vorn_fusion_2q", np.array([0, 0, 1j, 0, 1, 0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0], dtype=complex))


def test_failing_task_inside_a_flush_surfaces_and_the_next_run_is_right():
    bad = make_kernel(f"""
q = cudaq.qvector({N})
x(q[0])
h(q[1])
vorn_fusion_2q(q[2], q[2])
x(q[3])
mz(q)
""")
    with pytest.raises(RuntimeError, match="^Exception in applyGate: .*Qubit 2 is named twice"):
        cudaq.sample(bad, shots_count=10)
    good = make_kernel(f"q = cudaq.qvector({N})\nx(q[0])\nx.ctrl(q[0], q[4])\nmz(q)")
    assert sample("vorn", good, shots=50) == {"10001" + "0" * (N - 5): 50}


@pytest.mark.parametrize("n", [16, 18])
@pytest.mark.parametrize("name", ["layered", "qft", "ghz"])
def test_rotation_passes_give_the_state_of_qpp(name, n):
    """From 16 qubits a flush of one-qubit gates, diagonals and permutations
    runs as rotation passes and diagonal tables: the benchmark's own
    @cudaq.kernel circuits, amplitude by amplitude against qpp-cpu."""
    args = {"layered": (n, 8, host_kernels.layered_angles(n, 8)), "qft": (n,), "ghz": (n,)}[name]
    kernel = getattr(host_kernels, name)
    got, want = state_on("vorn", kernel, *args), state_on("qpp-cpu", kernel, *args)
    assert np.max(np.abs(got - want)) < 1e-10


def test_remapped_flush_gives_the_state_of_one_gate_at_a_time(tmp_path):
    """From 22 qubits a flush whose gates reach above the cache-resident chunk
    exchanges index bits to bring them in, and ends in the host's order: the
    layered circuit's state, amplitude by amplitude, against the same run
    with fusion off (every gate on its own). Each in its own process; the
    remapped one on the AVX2 kernels, the path that remaps."""
    n, depth = 22, 4
    script = tmp_path / "gate_by_gate.py"
    script.write_text(
        "import sys, cudaq, numpy as np\n"
        f"sys.path.insert(0, {os.path.join(os.path.dirname(host_kernels.__file__))!r})\n"
        "import host_kernels\n"
        "cudaq.set_target('vorn')\n"
        f"args = ({n}, {depth}, host_kernels.layered_angles({n}, {depth}))\n"
        "np.save(sys.argv[1], np.array(cudaq.get_state(host_kernels.layered, *args), dtype=complex))\n")
    def state(**env):
        out = tmp_path / "state.npy"
        subprocess.run([sys.executable, str(script), str(out)], check=True, env=dict(os.environ, **env))
        return np.load(out)

    got, want = state(VORN_SIMD="avx2"), state(VORN_FUSION="0")
    assert np.max(np.abs(got - want)) < 1e-10
